// The pieces that read the views of the zips in one layer, which
// read_zip_views (zip_views.cpp) puts together: the walks of the local
// headers (zip_walks.cpp), the search of the end records and the reading of
// the directories they lead to, ZIP64 records and shifted prefixes included
// (zip_directories.cpp), and the table of members every view adds to
// (zip_member_table.cpp). All of them spend one budget: every loop over the
// layer's bytes calls its step() in its condition, so that the deadline and
// the bounds on work hold for the views as a whole.
//
// The records, all little-endian: a local header (30 bytes, name, extra
// fields) before each member's data, a data descriptor after it when flag
// bit 3 defers the sizes; the directory, one entry per member (46 bytes,
// name, extra fields, comment); for ZIP64 an end record (56 bytes) and its
// locator (20 bytes); the end record (22 bytes and a comment).
#pragma once

#include "engines/clamav/zip_views.h"

#include "core/base/byte_order.h"
#include "core/base/byte_reader.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vt_clamav::views {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kEntrySignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kLocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr char kLocalBytes[] = "PK\x03\x04";
constexpr char kEndBytes[] = "PK\x05\x06";
constexpr size_t kLocalSize = 30;
constexpr size_t kEntrySize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kLocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr uint32_t kZip64Value = 0xFFFFFFFF; // a 4-byte field that defers to the ZIP64 extra field

// True when data[at, at + record) lies in data[0, size) and starts with
// `signature`.
inline bool signature_at(const unsigned char *data, size_t size, uint64_t at, uint32_t signature, size_t record)
{
    return at <= size && size - at >= record && vt::get_le32(data + at) == signature;
}

// Fills the targets (null: not wanted) with the 8-byte values of the ZIP64
// field among `extra`, in their order; leaves them as they are where the
// field is missing or short.
void read_zip64_extra(vt::byte_reader extra, uint64_t *first, uint64_t *second, uint64_t *third);

// What a record's fields say of a member's data, as `view` sees it.
member_description describe(uint16_t method, uint16_t flags, uint32_t compressed, uint32_t uncompressed, zip_view view);

// The work the views of one layer may do: steps, each counted, with the
// clock read every so many; directory entries read and bytes searched for
// data descriptors, each bounded by a few times what the layer can hold, so
// that directories that overlap or name each other cannot multiply the
// work. A budget spent marks the views timed out or truncated.
class budget {
public:
    budget(size_t size, const zip_limits &limits, zip_views &out);

    // Counts one step; false (the views time out) once the deadline has
    // passed.
    bool step();
    // Takes one directory entry; false (the views are truncated) when none
    // is left.
    bool entry();
    // The bytes that may still be searched for data descriptors.
    uint64_t search_left() const { return search_left_; }
    // Counts `n` bytes searched (at most search_left()).
    void searched(uint64_t n) { search_left_ -= n; }
    // Marks the views truncated: a bound on work or on what is kept was met.
    void truncate() { out_.truncated = true; }
    // True once a limit stopped the views.
    bool stopped() const { return out_.truncated || out_.timed_out; }

private:
    const zip_limits &limits_;
    zip_views &out_;
    uint64_t entries_left_;
    uint64_t search_left_;
    uint64_t steps_ = 0;
};

// Decodes a member's first bytes to tell whether its data gives anything to
// scan; the inflater, which most members need, is kept for the layer.
class probe {
public:
    probe() = default;
    probe(const probe &) = delete;
    probe &operator=(const probe &) = delete;
    ~probe();

    // True when the member's data, in[0, size) to the end of the layer,
    // decodes under `d` (its local header's `flags`) to kSmallestScanned
    // bytes or more, or may: its stream goes on past what a probe reads.
    bool gives_enough(const member_description &d, uint16_t flags, const unsigned char *in, size_t size);

private:
    bool inflates_enough(const unsigned char *in, size_t size);

    z_stream z_{};
    bool inflate_ready_ = false;
};

// The members every view names (zip_views::members), one per offset of its
// local header, with every distinct description of its data; only members
// with data to scan are kept, at most the limit's number, their names within
// a bound per layer.
class member_table {
public:
    member_table(const unsigned char *data, size_t size, const zip_limits &limits, zip_views &out, budget &work);

    // True when a local header lies at `at`.
    bool local_header_at(uint64_t at) const;
    // Where the data of the member whose local header is at `offset`
    // starts: after the header's name and extra fields, whatever any
    // directory says of them.
    uint64_t data_start_of(uint64_t offset) const;
    // Adds what one view (directory read `read`, 0 for the local walk) says
    // of the member whose local header is (said to be) at `offset`; false
    // when a limit stops the views.
    bool add(uint64_t offset, std::string_view name, const member_description &d, uint32_t read);
    // True when `at` lies in the data of a member with a local header: an
    // end record there belongs to a zip inside it.
    bool inside_member_data(uint64_t at) const;
    // True when two entries of one directory read name one member.
    bool repeated() const { return repeated_; }

private:
    struct slot {
        size_t index = 0;  // in out_.members
        uint32_t read = 0; // the directory read that last named it
    };

    uint64_t data_end(const zip_member &m) const;
    bool gives_data(uint64_t offset, bool local, const member_description &d);
    bool keep_name(std::string_view name, std::string &kept);

    const unsigned char *data_;
    size_t size_;
    const zip_limits &limits_;
    zip_views &out_;
    budget &work_;
    std::unordered_map<uint64_t, slot> index_;
    probe small_probe_;
    size_t name_bytes_ = 0;
    bool repeated_ = false;
};

// The walks of the local headers, as streaming readers take them: every
// chain of local headers in the layer, each from a local header no walk
// before it passed over.
class local_walks {
public:
    local_walks(const unsigned char *data, size_t size, budget &work, member_table &members);

    // Walks every chain, adding each member it passes to the table.
    void walk_every_zip();
    // The number of chains walked.
    size_t walks() const { return walks_; }
    // The chains walked, at most kMaxSpans: where each starts and where
    // its walk ended.
    const std::vector<zip_span> &walked() const { return walked_; }
    // Where the walk from the start of the layer ended; 0 when the layer
    // does not start with a local header.
    uint64_t from_start_end() const { return walks_ > 0 && first_start_ == 0 ? first_end_ : 0; }
    // True when a walked header gave its sizes in a ZIP64 field.
    bool zip64_local() const { return zip64_local_; }

private:
    uint64_t walk(uint64_t at);
    bool find_descriptor(uint64_t start, uint64_t &compressed, uint64_t &uncompressed, uint64_t &next);

    const unsigned char *data_;
    size_t size_;
    budget &work_;
    member_table &members_;
    std::vector<zip_span> walked_;
    size_t walks_ = 0;
    uint64_t first_start_ = 0;
    uint64_t first_end_ = 0;
    bool zip64_local_ = false;
};

// The end records of data[0, size), last first, at most `cap`; `more` set
// when there are others before them.
std::vector<uint64_t> find_end_records(const unsigned char *data, size_t size, budget &work, size_t cap, bool &more);

// What one end record (and the ZIP64 end record its locator names) says of
// its directory.
struct end_record {
    uint64_t at = 0;
    uint64_t entries = 0;
    uint64_t directory_size = 0;
    uint64_t directory_offset = 0;
    uint64_t records_start = 0; // where the records after the directory begin
    bool zip64 = false;         // a locator precedes it
    bool zip64_read = false;    // and names a ZIP64 end record that could be read
};

// The directories end records lead to, each read once for a start, count
// and shift, every entry added to the table.
class directory_reader {
public:
    directory_reader(const unsigned char *data, size_t size, budget &work, member_table &members);

    // The end record at `at` (which holds kEndSize bytes).
    end_record read_end(uint64_t at) const;
    // Reads every directory the end record leads to (`main`: the layer's
    // own, whose views are named as such; else kFurtherEnd); true when the
    // one at its offset and the one its size places are the same and read
    // whole, with no ZIP64 record.
    bool read_directories(const end_record &e, bool main);
    // Where the main end record places its directory (UINT64_MAX: none
    // read).
    uint64_t directory_start() const { return directory_start_; }
    // True when an entry gave a member's sizes or offset in a ZIP64 field.
    bool zip64_entry() const { return zip64_entry_; }

private:
    struct directory_read {
        uint64_t start = 0, entries = 0, shift = 0;
        bool whole = false;
    };

    bool read_directory(uint64_t start, uint64_t entries, uint64_t shift, zip_view view);

    const unsigned char *data_;
    size_t size_;
    budget &work_;
    member_table &members_;
    std::vector<directory_read> reads_; // at most three per end record looked at
    uint64_t directory_start_ = UINT64_MAX;
    bool zip64_entry_ = false;
};

} // namespace vt_clamav::views
