// Reading a member of a zip that libclamav did not scan, under one
// description of its data (zip_views.h), as a reader that follows that
// description extracts it; the engine has no decompressor of its own.
// Stored data is the data as it lies; deflated data is inflated by zlib's
// raw inflate (what readers that follow the directory use, and what minizip
// and libarchive use for deflate themselves) and bzip2 data by libbz2, each
// to the end of its stream, wherever the records say it ends; any other
// method is decoded by libarchive's streaming reader from the member's local
// header, which follows that header's method, so a description whose method
// the local header does not share cannot be read at all. Each member's data
// goes into an unlinked temporary file (where libclamav puts what it
// unpacks) for libclamav to scan, cut at the size limit; the shorter lengths
// a reader that stops where the records say would give are named beside it.
//
// The layer's bytes are outside input: nothing is allocated from a size the
// zip states, and every read stops at the size limit or the deadline, and
// where members overlap at the bound on the members that decode one byte
// (decode_counts.h).
#pragma once

#include "engines/clamav/decode_counts.h"
#include "engines/clamav/zip_views.h"

#include "core/base/ownership.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vt_clamav {

// The slowest rate, in bytes a second, at which libclamav is taken to
// scan the data of a member read again. A member is handed to libclamav
// only when the time left lets it be scanned at that rate: libclamav's own
// time limit starts anew with each scan it is handed and is the engine's,
// shared by every scan, so it cannot stop the last member's scan at the
// object's deadline. An object whose members are scanned more slowly than
// this may overrun its deadline by the difference in that last scan.
constexpr uint64_t kSlowestScanRate = 4u << 20;

struct read_limits {
    uint64_t max_member_size = 0; // a member's data beyond this is cut off
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // The members each byte of the layer was decoded for, the member read
    // now counted as under way; null: not counted.
    decode_counts *counts = nullptr;
};

enum class read_status {
    whole,       // the member's data, all of it
    unreadable,  // no library here decodes it (a method, damaged data, no file for it)
    encrypted,   // its data is encrypted
    size_limit,  // cut at max_member_size
    time_limit,  // the deadline passed, or the data read cannot be scanned before it at kSlowestScanRate
    overlapping, // its data was decoded for as many other members as decode_counts allows
};

struct member_data {
    vt::unique_fd fd; // the data read (all of it, or the part before the limit), at offset 0
    uint64_t size = 0;
    read_status status = read_status::unreadable;
    std::string detail; // why it is unreadable
    // What a reader that stops at the stated unpacked size, or at the
    // stated compressed size, gives where that is less than `size` and not
    // less than kSmallestScanned: the first bytes of the data, longest first.
    std::vector<uint64_t> shorter;
};

// An unlinked file for data the engine unpacks, in the folder libclamav
// unpacks into ($TMPDIR, else /tmp); invalid when none can be made.
vt::unique_fd scratch_file();

// Puts data the engine unpacks into the file of `out`, cut at the size
// limit, for as long as libclamav could scan it before the deadline.
class member_writer {
public:
    // Makes the file; without one, ready() is false and `out` says why.
    member_writer(member_data &out, const read_limits &limits);
    member_writer(const member_writer &) = delete;
    member_writer &operator=(const member_writer &) = delete;

    bool ready() const { return out_.fd.valid(); }
    // Appends `n` bytes; false when the reading must stop (cut at the
    // limit, too late to be scanned, or the data cannot be kept), with the
    // status set.
    bool put(const void *bytes, size_t n);

private:
    bool scannable_in_time() const;

    member_data &out_;
    const read_limits &limits_;
};

// Reads member `m` of layer[0, size) as `d` describes its data. The
// reading stops (time_limit) once the deadline has passed or what it read
// could not be scanned in the time left at kSlowestScanRate.
member_data read_member(const unsigned char *layer, size_t size, const zip_member &m, const member_description &d,
                        const read_limits &limits);

} // namespace vt_clamav
