// Every common reader's view of a zip layer. Readers disagree on where a
// zip's members are: libclamav reads the central directory at the offset the
// last end record gives, other readers place it by the end record's size,
// behind a ZIP64 end record, or do without it and walk the local headers
// from the start (data descriptors included) as a streaming reader does; a
// zip appended to another, or an end record forged inside a comment, gives
// yet another directory. An attacker picks the reader that finds the
// payload, so the engine collects the members named by every view, keyed by
// where their local header lies, and tells whether the views agree on an
// ordinary zip that libclamav unpacks whole ("plain").
//
// The layer's bytes are outside input: every record is checked against what
// is left before it is read, each walk is bounded by the layer, member counts
// by `max_members`, and nothing is allocated from a size the zip states.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vt_clamav {

// libclamav does not scan a member of five bytes or fewer.
constexpr uint64_t kSmallestScanned = 6;

// The views, as bits of zip_member::views.
enum zip_view : uint8_t {
    kLocalWalk = 1,      // local headers walked in order from the start of the layer
    kDirectoryAtOffset = 2, // the directory at the offset the end record gives
    kDirectoryBySize = 4,   // the directory that ends where the end record (or ZIP64 end record) begins
    kZip64Directory = 8,    // the directory a ZIP64 end record names
    kFurtherEnd = 16,       // the directory of any other end record in the layer
};

struct zip_member {
    uint64_t local_offset = 0; // of its local header in the layer (or where a directory says it is)
    bool local_header = false; // a local header lies there
    std::string name;          // as the first view that named it gives it
    uint16_t method = 0;
    uint16_t flags = 0;
    uint64_t compressed = 0;   // as the first view gave them
    uint64_t uncompressed = 0;
    uint8_t views = 0;         // zip_view bits of every view that named it
    bool differs = false;      // two views gave it another name, method, flags or sizes
};

struct zip_views {
    bool found = false; // some view names members: a local header at the start, or an end record
    // Every view agrees on one ordinary zip that libclamav unpacks whole:
    // one end record whose offset and size place the same directory at the
    // end of the members, no ZIP64 record, every member named by the local
    // walk and that directory alike, stored or deflated, not encrypted, its
    // data inside the layer without overlap, sizes that libclamav reads in
    // the local header or from a data descriptor that matches the directory.
    bool plain = false;
    // Why the layer is not plain (for the log); null when it is.
    const char *why = nullptr;
    // More members than `max_members`: the rest were not collected.
    bool truncated = false;
    // The walk of the local headers stops at bytes that start no record:
    // they belong to no member any reader extracts (data hidden behind a
    // member whose sizes lie).
    bool unaccounted = false;
    // Ordered by local_offset, one per local header offset.
    std::vector<zip_member> members;
    // Members of a plain layer that libclamav should enter: files of
    // kSmallestScanned bytes or more.
    uint64_t expected = 0;
};

// Reads every view of the zip in data[0, size); collects at most
// `max_members` members.
zip_views read_zip_views(const unsigned char *data, size_t size, size_t max_members);

} // namespace vt_clamav
