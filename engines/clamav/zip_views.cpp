// Reading every view of the zips in a layer (see zip_views.h). The records,
// all little-endian: a local header (30 bytes, name, extra fields) before
// each member's data, a data descriptor after it when flag bit 3 defers the
// sizes; the directory, one entry per member (46 bytes, name, extra fields,
// comment); for ZIP64 an end record (56 bytes) and its locator (20 bytes);
// the end record (22 bytes and a comment).
#include "engines/clamav/zip_views.h"

#include "engines/clamav/byte_search.h"
#include "engines/clamav/zip_streams.h"

#include "core/base/byte_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace vt_clamav {

namespace {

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
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint32_t kZip64Value = 0xFFFFFFFF; // a 4-byte field that defers to the ZIP64 extra field
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDescriptor = 0x0008;
// The methods libclamav's zip parser decodes: stored, deflated, Deflate64, bzip2.
constexpr uint16_t kDecodedByLibclamav[] = {kStored, kDeflated, 9, kBzip2};
constexpr const char kUnaccounted[] = "the local headers do not lead to the directory";
// End records looked at beyond the last one: a zip appended to another or a
// forged record in a comment is one or two; more is itself a sign.
constexpr size_t kMaxEndRecords = 16;
// Distinct descriptions kept per member: local header, directory, a second
// directory and a ZIP64 one tell all a reader can follow.
constexpr size_t kMaxDescriptions = 4;
// A name is kept up to the longest path Linux takes; all names of a layer
// up to what ten thousand members of ordinary names hold, many times over.
constexpr size_t kMaxName = 4096;
constexpr size_t kMaxNameBytes = 8u << 20;
// Directory entries read, and bytes searched for data descriptors, per
// layer: a few times what the layer can hold, so that directories that
// overlap or name each other cannot multiply the work.
constexpr uint64_t kWorkPerByte = 4;
// Zips whose place is noted, per layer.
constexpr size_t kMaxSpans = 64;
// Steps (records, searches) between two looks at the clock.
constexpr uint32_t kStepsPerClockCheck = 1024;

bool signature_at(const unsigned char *data, size_t size, uint64_t at, uint32_t signature, size_t record)
{
    return at <= size && size - at >= record && vt::get_le32(data + at) == signature;
}

// The 8-byte values of a ZIP64 extra field, in the order the record's
// 4-byte fields that say kZip64Value come.
struct zip64_fields {
    uint64_t *targets[3] = {};
};

void read_zip64_extra(vt::byte_reader extra, const zip64_fields &wanted)
{
    uint16_t id = 0, length = 0;
    vt::byte_reader field(nullptr, 0);
    while (extra.le16(id) && extra.le16(length) && extra.sub(length, field)) {
        if (id != kZip64Extra)
            continue;
        for (uint64_t *target : wanted.targets)
            if (target != nullptr && !field.le64(*target))
                return;
        return;
    }
}

// What a record's fields say of a member's data.
member_description describe(uint16_t method, uint16_t flags, uint32_t compressed, uint32_t uncompressed, zip_view view)
{
    member_description d;
    d.method = method;
    d.encrypted = (flags & kFlagEncrypted) != 0;
    d.compressed = compressed;
    d.uncompressed = uncompressed;
    d.views = view;
    return d;
}

bool same_data(const member_description &a, const member_description &b)
{
    return a.method == b.method && a.encrypted == b.encrypted && a.compressed == b.compressed &&
           a.uncompressed == b.uncompressed;
}

// A member of a method the engine decodes that states fewer bytes than
// libclamav scans: whether its data truly gives that little is seen by
// decoding it (stored data as it lies), up to the sixth byte out.
bool small_but_decodable(const member_description &d)
{
    return (d.method == kStored || decoded_here(d.method)) && d.compressed > 0 && d.uncompressed < kSmallestScanned;
}

// Compressed input a probe reads at most: a stream that gives under six
// bytes ends within a few dozen; one that needs more is taken to give more.
constexpr size_t kProbeInput = 4096;

// Decodes a member's first bytes; the inflater, which most members need, is
// kept for the layer.
class probe {
public:
    probe() = default;
    probe(const probe &) = delete;
    probe &operator=(const probe &) = delete;
    ~probe()
    {
        if (inflate_ready_)
            inflateEnd(&z_);
    }

    // True when the member's data, in[0, size) to the end of the layer,
    // decodes under `d` (its local header's `flags`) to kSmallestScanned
    // bytes or more, or may: its stream goes on past kProbeInput bytes.
    bool gives_enough(const member_description &d, uint16_t flags, const unsigned char *in, size_t size)
    {
        if (d.method == kDeflated)
            return inflates_enough(in, size);
        std::string why;
        std::unique_ptr<member_stream> stream = open_stream(d.method, flags, in, size, why);
        if (!stream)
            return false; // nothing decodes: no reader gives anything
        const size_t header = stream->header();
        size_t left = size - header;
        if (!stream->ends_itself())
            left = static_cast<size_t>(std::min<uint64_t>(left, d.compressed > header ? d.compressed - header : 0));
        stream->feed(in + header, std::min(left, kProbeInput));
        unsigned char out[kSmallestScanned];
        size_t total = 0;
        bool ended = false, going = true;
        while (total < sizeof out) {
            size_t made = 0;
            going = stream->step(out + total, sizeof out - total, made, ended);
            total += made;
            if (!going || (made == 0 && stream->input_left() == 0))
                break;
        }
        return total >= sizeof out || (going && stream->input_left() == 0 && left > kProbeInput);
    }

private:
    bool inflates_enough(const unsigned char *in, size_t size)
    {
        if (!inflate_ready_ ? inflateInit2(&z_, -MAX_WBITS) != Z_OK : inflateReset(&z_) != Z_OK)
            return true; // cannot tell: kept, to be read
        inflate_ready_ = true;
        unsigned char out[kSmallestScanned];
        z_.next_in = const_cast<Bytef *>(in);
        z_.avail_in = static_cast<uInt>(std::min(size, kProbeInput));
        z_.next_out = out;
        z_.avail_out = sizeof out;
        int rc = Z_OK;
        while (z_.avail_out > 0 && (rc = inflate(&z_, Z_NO_FLUSH)) == Z_OK) {
        }
        return z_.avail_out == 0 || (rc == Z_BUF_ERROR && size > kProbeInput);
    }

    z_stream z_{};
    bool inflate_ready_ = false;
};

class collector {
public:
    collector(const unsigned char *data, size_t size, const zip_limits &limits, zip_views &out)
        : data_(data), size_(size), limits_(limits), out_(out), entries_left_(kWorkPerByte * (size / kEntrySize + 1)),
          search_left_(kWorkPerByte * (size + 1))
    {}

    // True once a limit stopped the views.
    bool stopped() const { return out_.truncated || out_.timed_out; }

    bool local_header_at(uint64_t at) const { return signature_at(data_, size_, at, kLocalSignature, kLocalSize); }

    // Walks every chain of local headers in the layer, from each local
    // header that no walk before it passed over: the members a streaming
    // reader extracts, and those libclamav takes one header at a time.
    void walk_every_zip()
    {
        uint64_t at = 0;
        while (at < size_ && size_ - at >= kLocalSize && step()) {
            const uint64_t start = find_next(data_, at, size_, {kLocalBytes, 4});
            if (start == size_)
                return;
            uint64_t end = walk_local_headers(start);
            if (end == start) {
                at = start + 1;
                continue;
            }
            if (walks_++ == 0) {
                first_walk_start_ = start;
                first_walk_end_ = end;
            }
            if (walked_.size() < kMaxSpans)
                walked_.push_back({start, end});
            at = end;
        }
    }

    // The end records of the layer, last first, at most `cap`; `more` when
    // there are others before them.
    std::vector<uint64_t> end_records(size_t cap, bool &more)
    {
        std::vector<uint64_t> found;
        more = false;
        if (size_ < kEndSize)
            return found;
        for (size_t before = size_ - kEndSize + 1; before > 0 && step();) {
            const size_t at = find_last(data_, before, size_, {kEndBytes, 4});
            if (at == SIZE_MAX)
                break;
            before = at;
            if (found.size() == cap) {
                more = true;
                break;
            }
            found.push_back(at);
        }
        return found;
    }

    struct end_record {
        uint64_t at = 0;
        uint64_t entries = 0;
        uint64_t directory_size = 0;
        uint64_t directory_offset = 0;
        uint64_t records_start = 0; // where the records after the directory begin
        bool zip64 = false;         // a locator precedes it
        bool zip64_read = false;    // and names a ZIP64 end record that could be read
    };

    end_record read_end(uint64_t at) const
    {
        end_record e;
        e.at = at;
        e.entries = vt::get_le16(data_ + at + 10);
        e.directory_size = vt::get_le32(data_ + at + 12);
        e.directory_offset = vt::get_le32(data_ + at + 16);
        e.records_start = at;
        if (at < kLocatorSize || vt::get_le32(data_ + at - kLocatorSize) != kLocatorSignature)
            return e;
        e.zip64 = true;
        uint64_t locator = at - kLocatorSize;
        uint64_t named = vt::get_le64(data_ + locator + 8);
        // Behind a prefix the locator's offset is short by it; the record
        // is then the one right before the locator.
        uint64_t record = signature_at(data_, locator, named, kZip64EndSignature, kZip64EndSize) ? named
                          : locator >= kZip64EndSize && signature_at(data_, locator, locator - kZip64EndSize,
                                                                     kZip64EndSignature, kZip64EndSize)
                              ? locator - kZip64EndSize
                              : UINT64_MAX;
        if (record == UINT64_MAX)
            return e;
        e.zip64_read = true;
        e.entries = vt::get_le64(data_ + record + 32);
        e.directory_size = vt::get_le64(data_ + record + 40);
        e.directory_offset = vt::get_le64(data_ + record + 48);
        e.records_start = record;
        return e;
    }

    // Every directory one end record leads to; true when the one at its
    // offset and the one its size places are the same and read whole.
    bool read_directories(const end_record &e, bool main)
    {
        uint64_t by_size = e.directory_size <= e.records_start ? e.records_start - e.directory_size : UINT64_MAX;
        uint64_t shift = by_size != UINT64_MAX && by_size > e.directory_offset ? by_size - e.directory_offset : 0;
        zip_view at_offset = main ? (e.zip64_read ? kZip64Directory : kDirectoryAtOffset) : kFurtherEnd;
        zip_view sized = main ? kDirectoryBySize : kFurtherEnd;
        bool whole = read_directory(e.directory_offset, e.entries, 0, at_offset);
        bool same = by_size == e.directory_offset;
        if (by_size != UINT64_MAX && !same)
            read_directory(by_size, e.entries, shift, sized);
        // The classic record's own values, when a ZIP64 record stood in for
        // them: readers that ignore ZIP64 follow these.
        if (e.zip64_read) {
            uint64_t offset32 = vt::get_le32(data_ + e.at + 16);
            uint64_t entries16 = vt::get_le16(data_ + e.at + 10);
            if (offset32 != kZip64Value && offset32 != e.directory_offset)
                read_directory(offset32, entries16, 0, kDirectoryAtOffset);
        }
        if (main)
            directory_start_ = e.directory_offset;
        return whole && same && !e.zip64;
    }

    // An end record inside the data of a member belongs to a zip inside it.
    bool inside_member_data(uint64_t at) const
    {
        return std::any_of(out_.members.begin(), out_.members.end(), [&](const zip_member &m) {
            return m.local_header && at >= m.data_start && at < data_end(m);
        });
    }

    bool zip64_local() const { return zip64_local_; }
    bool zip64_entry() const { return zip64_entry_; }
    bool repeated() const { return repeated_; }
    uint64_t directory_start() const { return directory_start_; }
    size_t walks() const { return walks_; }
    // The local header chains walked, at most kMaxSpans: where each starts
    // and where its walk ended.
    const std::vector<zip_span> &walked() const { return walked_; }
    // Where the walk of the local headers from the start of the layer
    // ended; 0 when the layer does not start with one.
    uint64_t walk_from_start_end() const { return walks_ > 0 && first_walk_start_ == 0 ? first_walk_end_ : 0; }

private:
    // Counts one step of work; false (the views time out) once the
    // deadline has passed.
    bool step()
    {
        if (out_.timed_out)
            return false;
        if (++steps_ % kStepsPerClockCheck == 0 && std::chrono::steady_clock::now() > limits_.deadline)
            out_.timed_out = true;
        return !out_.timed_out;
    }

    uint64_t data_end(const zip_member &m) const
    {
        uint64_t longest = 0;
        for (const member_description &d : m.descriptions)
            longest = std::max(longest, d.compressed);
        return m.data_start + std::min<uint64_t>(longest, size_ - std::min<uint64_t>(m.data_start, size_));
    }

    // Where the data of the member whose local header is at `offset`
    // starts: after the header's name and extra fields, whatever any
    // directory says of them.
    uint64_t data_start_of(uint64_t offset) const
    {
        return offset + kLocalSize + vt::get_le16(data_ + offset + 26) + vt::get_le16(data_ + offset + 28);
    }

    // Whether a description gives anything to scan from the member whose
    // local header is at `offset` (`local`: one lies there).
    bool gives_data(uint64_t offset, bool local, const member_description &d)
    {
        if (holds_nothing(d))
            return false;
        if (!small_but_decodable(d))
            return true;
        if (!local)
            return d.compressed >= kSmallestScanned; // not readable anyway: it counts if it could hold more
        uint64_t start = data_start_of(offset);
        if (start >= size_)
            return false;
        if (d.method == kStored)
            return std::min<uint64_t>(d.compressed, size_ - start) >= kSmallestScanned;
        // A compressed stream ends itself, wherever its records say it ends.
        return small_probe_.gives_enough(d, vt::get_le16(data_ + offset + 6), data_ + start, size_ - start);
    }

    // Adds what one view (directory read `read`, 0 for the local walk) says
    // of the member whose local header is (said to be) at `offset`; false
    // when a limit stops the views.
    bool add(uint64_t offset, std::string_view name, const member_description &d, uint32_t read)
    {
        auto it = index_.find(offset);
        const bool local = it != index_.end() ? out_.members[it->second.index].local_header : local_header_at(offset);
        const bool data = gives_data(offset, local, d);
        if (it == index_.end()) {
            if (!data)
                return true; // nothing to scan under this view: not kept
            if (out_.members.size() >= limits_.max_members) {
                out_.truncated = true;
                return false;
            }
            zip_member m;
            m.local_offset = offset;
            m.local_header = local;
            m.data_start = local ? data_start_of(offset) : 0;
            m.views = d.views;
            m.descriptions.push_back(d);
            if (!keep_name(name, m.name))
                return false;
            index_.emplace(offset, slot{out_.members.size(), read});
            out_.members.push_back(std::move(m));
            return true;
        }
        zip_member &m = out_.members[it->second.index];
        // Entries that repeat one member unpack it again for every reader
        // but libclamav.
        if (read != 0 && it->second.read == read)
            repeated_ = true;
        it->second.read = read;
        m.views |= d.views;
        if (!data) {
            m.empty_elsewhere = true;
            return true;
        }
        auto same = std::find_if(m.descriptions.begin(), m.descriptions.end(),
                                 [&](const member_description &known) { return same_data(known, d); });
        if (same != m.descriptions.end())
            same->views |= d.views;
        else if (m.descriptions.size() < kMaxDescriptions)
            m.descriptions.push_back(d);
        else
            m.overdescribed = true;
        if (m.other_name.empty() && name.substr(0, kMaxName) != m.name)
            return keep_name(name, m.other_name);
        return true;
    }

    // Keeps a name (cut to kMaxName) within the layer's bound on names;
    // false when that bound is reached.
    bool keep_name(std::string_view name, std::string &kept)
    {
        name = name.substr(0, kMaxName);
        if (name_bytes_ + name.size() > kMaxNameBytes) {
            out_.truncated = true;
            return false;
        }
        name_bytes_ += name.size();
        kept.assign(name);
        return true;
    }

    // Where a member that defers its sizes to a data descriptor ends: the
    // first descriptor (with its signature, as streaming writers put it)
    // whose compressed size is the distance from `start`, as a streaming
    // reader looks for it. False when there is none.
    bool find_descriptor(uint64_t start, uint64_t &compressed, uint64_t &uncompressed, uint64_t &next)
    {
        for (uint64_t at = start; at < size_ && size_ - at >= 16 && step();) {
            // Searched a window further at a time, within the layer's budget.
            const uint64_t reach = std::min<uint64_t>(size_, at + std::min<uint64_t>(search_left_, 1u << 20));
            const uint64_t hit = find_next(data_, at, reach, "PK\x07\x08");
            search_left_ -= hit - at + (hit < reach);
            if (hit == reach) {
                if (reach == size_)
                    return false;
                if (search_left_ == 0) {
                    out_.truncated = true;
                    return false;
                }
                at = reach - 3; // a signature across the window's edge
                continue;
            }
            at = hit;
            uint64_t distance = at - start;
            if (size_ - at >= 16 && vt::get_le32(data_ + at + 8) == distance) {
                compressed = distance;
                uncompressed = vt::get_le32(data_ + at + 12);
                next = at + 16;
                return true;
            }
            if (size_ - at >= 24 && vt::get_le64(data_ + at + 8) == distance) {
                compressed = distance;
                uncompressed = vt::get_le64(data_ + at + 16);
                next = at + 24;
                return true;
            }
            at++;
        }
        return false;
    }

    // Walks the local headers from `at` on, as a streaming reader does;
    // the offset where the walk stopped (`at` when no header parses there).
    uint64_t walk_local_headers(uint64_t at)
    {
        while (local_header_at(at) && step()) {
            vt::byte_reader r(data_ + at, size_ - at);
            uint32_t signature = 0, crc = 0, compressed32 = 0, uncompressed32 = 0;
            uint16_t version = 0, flags = 0, method = 0, time = 0, date = 0, name_length = 0, extra_length = 0;
            vt::byte_reader extra(nullptr, 0);
            const unsigned char *name_bytes = nullptr;
            if (!r.le32(signature) || !r.le16(version) || !r.le16(flags) || !r.le16(method) || !r.le16(time) ||
                !r.le16(date) || !r.le32(crc) || !r.le32(compressed32) || !r.le32(uncompressed32) ||
                !r.le16(name_length) || !r.le16(extra_length) || !r.bytes(name_length, name_bytes) ||
                !r.sub(extra_length, extra))
                break;
            member_description d = describe(method, flags, compressed32, uncompressed32, kLocalWalk);
            bool zip64 = compressed32 == kZip64Value || uncompressed32 == kZip64Value;
            if (zip64) {
                // A local header's ZIP64 field holds both sizes.
                read_zip64_extra(extra, {{&d.uncompressed, &d.compressed, nullptr}});
                zip64_local_ = true;
            }
            uint64_t data_start = size_ - r.left();
            uint64_t next = 0;
            if ((flags & kFlagDescriptor) != 0 && d.compressed == 0) {
                if (!find_descriptor(data_start, d.compressed, d.uncompressed, next))
                    break;
            } else {
                if (d.compressed > size_ - data_start)
                    break;
                next = data_start + d.compressed;
                // A descriptor may follow even when the header gave the sizes.
                if ((flags & kFlagDescriptor) != 0 && signature_at(data_, size_, next, kDescriptorSignature, 16))
                    next += zip64 ? 24 : 16;
            }
            if (!add(at, std::string_view(reinterpret_cast<const char *>(name_bytes), name_length), d, 0))
                break;
            at = next;
        }
        return at;
    }

    // Reads the directory at `start`, at most `entries` entries, once for
    // each start, count and shift. A reader that places the directory by
    // its size takes each member `shift` bytes further than its offset says
    // (a stub, or a zip before this one), where a local header lies there.
    // True when all `entries` were read whole.
    bool read_directory(uint64_t start, uint64_t entries, uint64_t shift, zip_view view)
    {
        if (start > size_)
            return false;
        for (const directory_read &done : reads_)
            if (done.start == start && done.entries == entries && done.shift == shift)
                return done.whole;
        const uint32_t read = static_cast<uint32_t>(reads_.size() + 1);
        vt::byte_reader directory(data_ + start, size_ - start);
        uint64_t walked = 0;
        for (; walked < entries && step(); walked++) {
            if (entries_left_-- == 0) {
                out_.truncated = true;
                break;
            }
            vt::byte_reader entry(nullptr, 0), extra(nullptr, 0), comment(nullptr, 0);
            uint32_t signature = 0, crc = 0, compressed32 = 0, uncompressed32 = 0, attributes = 0, offset32 = 0;
            uint16_t made = 0, needed = 0, flags = 0, method = 0, time = 0, date = 0, name_length = 0, extra_length = 0,
                     comment_length = 0, disk = 0, internal = 0;
            if (!directory.sub(kEntrySize, entry) || !entry.le32(signature) || signature != kEntrySignature ||
                !entry.le16(made) || !entry.le16(needed) || !entry.le16(flags) || !entry.le16(method) ||
                !entry.le16(time) || !entry.le16(date) || !entry.le32(crc) || !entry.le32(compressed32) ||
                !entry.le32(uncompressed32) || !entry.le16(name_length) || !entry.le16(extra_length) ||
                !entry.le16(comment_length) || !entry.le16(disk) || !entry.le16(internal) || !entry.le32(attributes) ||
                !entry.le32(offset32))
                break;
            const unsigned char *name_bytes = nullptr;
            if (!directory.bytes(name_length, name_bytes) || !directory.sub(extra_length, extra) ||
                !directory.sub(comment_length, comment))
                break;
            member_description d = describe(method, flags, compressed32, uncompressed32, view);
            uint64_t offset = offset32;
            if (compressed32 == kZip64Value || uncompressed32 == kZip64Value || offset32 == kZip64Value)
                zip64_entry_ = true;
            read_zip64_extra(extra, {{uncompressed32 == kZip64Value ? &d.uncompressed : nullptr,
                                      compressed32 == kZip64Value ? &d.compressed : nullptr,
                                      offset32 == kZip64Value ? &offset : nullptr}});
            if (shift != 0 && offset <= UINT64_MAX - shift && local_header_at(offset + shift))
                offset += shift;
            if (!add(offset, std::string_view(reinterpret_cast<const char *>(name_bytes), name_length), d, read))
                break;
        }
        reads_.push_back({start, entries, shift, walked == entries});
        return walked == entries;
    }

    struct slot {
        size_t index = 0;  // in out_.members
        uint32_t read = 0; // the directory read that last named it
    };
    struct directory_read {
        uint64_t start = 0, entries = 0, shift = 0;
        bool whole = false;
    };

    const unsigned char *data_;
    size_t size_;
    const zip_limits &limits_;
    zip_views &out_;
    std::unordered_map<uint64_t, slot> index_;
    std::vector<directory_read> reads_; // at most three per end record looked at
    std::vector<zip_span> walked_;
    probe small_probe_;
    uint64_t entries_left_;
    uint64_t search_left_;
    uint64_t steps_ = 0;
    size_t name_bytes_ = 0;
    size_t walks_ = 0;
    uint64_t first_walk_start_ = 0;
    uint64_t first_walk_end_ = 0;
    bool zip64_local_ = false;
    bool zip64_entry_ = false;
    bool repeated_ = false;
    uint64_t directory_start_ = UINT64_MAX;
};

const char *plain_member_fault(const zip_member &m)
{
    if ((m.views & (kLocalWalk | kDirectoryAtOffset)) != (kLocalWalk | kDirectoryAtOffset))
        return "a member is named by one reader's view only";
    if (m.descriptions.size() != 1 || m.empty_elsewhere || m.overdescribed || !m.other_name.empty())
        return "the local header and the directory describe a member differently";
    const member_description &d = m.descriptions.front();
    if (d.encrypted)
        return "a member is encrypted";
    if (std::find(std::begin(kDecodedByLibclamav), std::end(kDecodedByLibclamav), d.method) ==
        std::end(kDecodedByLibclamav))
        return "a member is packed with a method libclamav does not unpack";
    if (d.method == kStored && d.compressed != d.uncompressed)
        return "a stored member's sizes disagree";
    // Kept, so its data gives more than it states: libclamav may stop at
    // the stated size.
    if (d.uncompressed < kSmallestScanned)
        return "a member states fewer bytes than its data gives";
    return nullptr;
}

} // namespace

bool holds_nothing(const member_description &d)
{
    return d.compressed == 0;
}

bool holds_zip_records(const unsigned char *data, size_t size)
{
    // One pass, from one "P" to the next (memchr looks no further than the
    // byte it finds).
    for (size_t at = 0; data != nullptr && size >= 4 && at <= size - 4;) {
        const void *hit = memchr(data + at, 'P', size - 3 - at);
        if (hit == nullptr)
            return false;
        at = static_cast<size_t>(static_cast<const unsigned char *>(hit) - data);
        if (memcmp(data + at, kLocalBytes, 4) == 0 || memcmp(data + at, kEndBytes, 4) == 0)
            return true;
        at++;
    }
    return false;
}

zip_views read_zip_views(const unsigned char *data, size_t size, const zip_limits &limits)
{
    zip_views v;
    if (data == nullptr)
        return v;
    collector c(data, size, limits, v);
    c.walk_every_zip();
    bool more_ends = false;
    std::vector<uint64_t> ends = c.end_records(kMaxEndRecords + 1, more_ends);
    v.truncated = v.truncated || more_ends;
    // The last end record whose comment ends inside the layer.
    size_t main = ends.size();
    for (size_t i = 0; i < ends.size(); i++)
        if (vt::get_le16(data + ends[i] + 20) <= size - ends[i] - kEndSize) {
            main = i;
            break;
        }
    bool one_directory = false;
    size_t others = 0;
    if (main < ends.size() && !c.stopped())
        one_directory = c.read_directories(c.read_end(ends[main]), true);
    for (size_t i = 0; i < ends.size() && !c.stopped(); i++) {
        if (i == main || c.inside_member_data(ends[i]))
            continue;
        others++;
        c.read_directories(c.read_end(ends[i]), false);
    }
    v.found = !v.members.empty() || main < ends.size() || c.walks() > 0;
    // Each walk's zip ends with the first end record after its members.
    for (const zip_span &walk : c.walked()) {
        uint64_t end = UINT64_MAX;
        for (uint64_t at : ends)
            if (at >= walk.end && at < end)
                end = at;
        if (end != UINT64_MAX)
            v.spans.push_back({walk.start, std::min<uint64_t>(size, end + kEndSize + vt::get_le16(data + end + 20))});
    }
    std::sort(v.members.begin(), v.members.end(),
              [](const zip_member &a, const zip_member &b) { return a.local_offset < b.local_offset; });

    const uint64_t walk_end = c.walk_from_start_end();
    auto why = [&]() -> const char * {
        if (v.timed_out)
            return "the scan's time ran out while the zip was read";
        if (v.truncated)
            return "the zip names more members than are looked at";
        if (main >= ends.size())
            return "the zip has no end record";
        if (!one_directory)
            return "the end record's offset and size lead to different directories, or to none whole";
        if (others != 0)
            return "the zip holds more than one end record";
        if (c.walks() != 1)
            return "local headers lie apart from the zip's members";
        if (c.repeated())
            return "two directory entries name one member";
        if (c.zip64_local())
            return "a member's local header gives its sizes in a ZIP64 field";
        // libclamav passes over such a member in silence.
        if (c.zip64_entry())
            return "a directory entry gives a member's sizes or place in a ZIP64 field";
        if (walk_end != c.directory_start())
            return kUnaccounted;
        if (vt::get_le16(data + ends[main] + 20) != size - ends[main] - kEndSize)
            return "bytes follow the end record";
        for (const zip_member &m : v.members)
            if (const char *fault = plain_member_fault(m))
                return fault;
        return nullptr;
    };
    v.why = why();
    v.plain = v.why == nullptr;
    // Bytes after the last member the walk from the start reaches that
    // start no record: no reader extracts them as a member.
    v.unaccounted = walk_end != 0 && walk_end < size && walk_end != c.directory_start() &&
                    !signature_at(data, size, walk_end, kEntrySignature, 4) &&
                    !signature_at(data, size, walk_end, kEndSignature, 4) &&
                    !signature_at(data, size, walk_end, kZip64EndSignature, 4);
    return v;
}

} // namespace vt_clamav
