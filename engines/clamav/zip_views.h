// Every common reader's view of the zips in one layer. Readers disagree on
// where a zip is and what its members are: libclamav reads the central
// directory at the offset the last end record gives, and in a layer that is
// not itself a zip it takes each local header on its own, leaving every
// member whose sizes follow in a data descriptor; other readers find the end
// record from the end and place the directory by its size, so that a zip
// behind a stub, a launcher, an image or a spanning marker opens for them;
// streaming readers walk the local headers from the first one, data
// descriptors included; a ZIP64 end record, a zip appended to another or an
// end record forged inside a comment gives yet another directory. And each
// view may describe a member's data differently (method, sizes): a reader
// decodes what the view it follows describes. An attacker picks the reader
// that finds the payload, so the engine collects every member any view
// names, keyed by where its local header lies, with every distinct
// description of its data, and tells whether the views agree on an ordinary
// zip that libclamav's zip parser unpacks whole ("plain").
//
// The layer's bytes are outside input: every record is checked against what
// is left before it is read, each walk is bounded by the layer, the members
// kept by the file-count limit (members with nothing to scan are not kept:
// folders, empty members and repeats of one member bound the work, never
// what is refused), the work on directories and descriptors by the layer's
// size, every loop by the deadline; nothing is allocated from a size the zip
// states.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vt_clamav {

// libclamav does not scan a member of five bytes or fewer.
constexpr uint64_t kSmallestScanned = 6;

// The views, as bits of zip_member::views and member_description::views.
enum zip_view : uint8_t {
    kLocalWalk = 1,         // local headers walked in order from a local header on
    kDirectoryAtOffset = 2, // the directory at the offset the end record gives
    kDirectoryBySize = 4,   // the directory that ends where the end record (or ZIP64 end record) begins
    kZip64Directory = 8,    // the directory a ZIP64 end record names
    kFurtherEnd = 16,       // the directory of any other end record in the layer
};

// Zip methods the engine names.
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
constexpr uint16_t kBzip2 = 12;

// How one or more views describe a member's data: what a reader that
// follows them decodes from the member's data start on.
struct member_description {
    uint16_t method = 0;
    bool encrypted = false;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint8_t views = 0; // zip_view bits of the views that describe it so
};

struct zip_member {
    uint64_t local_offset = 0;    // of its local header in the layer (or where a directory says it is)
    bool local_header = false;    // a local header lies there
    uint64_t data_start = 0;      // after the local header, as every reader finds it (when there is one)
    std::string name;             // as the first view that named it gives it (cut to 4 KiB)
    std::string other_name;       // another name a view gives it, or empty
    uint8_t views = 0;            // zip_view bits of every view that named it
    bool empty_elsewhere = false; // a view describes no data for it
    bool overdescribed = false;   // more distinct descriptions than are kept
    std::vector<member_description> descriptions; // distinct; at least one with data to scan
};

// Where one zip lies in the layer: from the local header its walk started
// at to the end of the first end record after its members.
struct zip_span {
    uint64_t start = 0;
    uint64_t end = 0;
};

struct zip_limits {
    size_t max_members = SIZE_MAX; // members kept, at most (the file-count limit)
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

struct zip_views {
    bool found = false; // a local header or an end record that leads to members or a directory
    // Every view agrees on one ordinary zip at the start of the layer that
    // libclamav's zip parser unpacks whole: one end record whose offset and
    // size place the same directory at the end of the members, no ZIP64
    // record, every member named by the local walk and that directory alike,
    // with one description, a method libclamav decodes, not encrypted, its
    // data inside the layer without overlap, sizes that libclamav reads in
    // the local header or from a data descriptor that matches the directory,
    // none in a ZIP64 field, and none stating fewer bytes than libclamav
    // scans where the data gives more.
    bool plain = false;
    // Why the layer is not plain (for the log); null when it is.
    const char *why = nullptr;
    // More members than `max_members`, more end records than are looked
    // at, or more directory entries or descriptor searching than the
    // layer's size allows: the rest were not collected.
    bool truncated = false;
    // The deadline passed: the rest were not collected.
    bool timed_out = false;
    // The walk of the local headers from the start of the layer stops at
    // bytes that start no record: they belong to no member any reader
    // extracts (data hidden behind a member whose sizes lie).
    bool unaccounted = false;
    // Ordered by local_offset, one per offset, each with data to scan.
    std::vector<zip_member> members;
    // The zips the walks of the local headers found, at most 64: a zip that
    // is a member of a container libclamav unpacks is also a layer of its
    // own.
    std::vector<zip_span> spans;
};

// True when the description gives nothing to scan whatever the data: no
// data at all. A stated unpacked size decides nothing: a compressed stream
// ends where its data says, and readers that decode to its end give that.
bool holds_nothing(const member_description &d);

// True when data[0, size) holds a zip record that may start a zip (a local
// header or an end record): the cheap test before the views are read.
bool holds_zip_records(const unsigned char *data, size_t size);

// Reads every view of the zips in data[0, size).
zip_views read_zip_views(const unsigned char *data, size_t size, const zip_limits &limits);

} // namespace vt_clamav
