// Reading the members of a zip layer that libclamav did not scan, through
// libarchive (a well-kept reader Debian ships; the engine has no zip
// decompressor of its own), in both of its modes: streaming, from one local
// header on, as a streaming reader extracts a zip; seekable, through the
// directory, as most readers extract it. Each member's data goes into an
// anonymous file of its own for libclamav to scan, cut at the size limit.
//
// The layer's bytes are outside input and libarchive reads them from memory;
// nothing is allocated from a size the zip states, and every read stops at
// the size limit or the deadline.
#pragma once

#include "core/base/ownership.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vt_clamav {

struct read_limits {
    uint64_t max_member_size = 0; // a member's data beyond this is cut off
    std::chrono::steady_clock::time_point deadline;
};

enum class read_status {
    whole,      // the member's data, all of it
    unreadable, // libarchive cannot read it (a method it lacks, damaged data, no member there)
    encrypted,  // its data is encrypted
    size_limit, // cut at max_member_size
    time_limit, // the deadline passed
};

struct member_data {
    std::string name;
    vt::unique_fd fd; // the data read (all of it, or the part before the limit), at offset 0
    uint64_t size = 0;
    read_status status = read_status::unreadable;
    std::string detail; // libarchive's reason when unreadable
};

// The first member of `bytes`, read in streaming mode: `bytes` starts at the
// member's local header and runs to the end of the layer.
member_data read_streaming_member(const unsigned char *bytes, size_t size, const read_limits &limits);

// Every member libarchive's seekable reader finds in the layer, in its
// order, each handed to `each`, which returns false to stop. False when the
// directory could not be read at all.
bool read_seekable_members(const unsigned char *layer, size_t size, const read_limits &limits,
                           const std::function<bool(member_data &)> &each);

} // namespace vt_clamav
