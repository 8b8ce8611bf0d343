// Reading every view of a zip layer (see zip_views.h). The records, all
// little-endian: a local header (30 bytes, name, extra fields) before each
// member's data, a data descriptor after it when flag bit 3 defers the sizes;
// the directory, one entry per member (46 bytes, name, extra fields,
// comment); for ZIP64 an end record (56 bytes) and its locator (20 bytes);
// the end record (22 bytes and a comment).
#include "engines/clamav/zip_views.h"

#include "core/base/byte_reader.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace vt_clamav {

namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kEntrySignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kLocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr size_t kLocalSize = 30;
constexpr size_t kEntrySize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kLocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint32_t kZip64Value = 0xFFFFFFFF; // a 4-byte field that defers to the ZIP64 extra field
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
constexpr const char kUnaccounted[] = "the local headers do not lead to the directory";
// End records looked at beyond the last one: a zip appended to another or a
// forged record in a comment is one or two; more is itself a sign.
constexpr size_t kMaxEndRecords = 16;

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

class collector {
public:
    collector(const unsigned char *data, size_t size, size_t max_members, zip_views &out)
        : data_(data), size_(size), max_(max_members), out_(out)
    {
    }

    bool local_header_at(uint64_t at) const { return signature_at(data_, size_, at, kLocalSignature, kLocalSize); }

    // Adds what one view says of the member whose local header is (said to
    // be) at `offset`; false when the cap is reached.
    bool add(uint64_t offset, const std::string &name, uint16_t method, uint16_t flags, uint64_t compressed,
             uint64_t uncompressed, zip_view view)
    {
        auto it = index_.find(offset);
        if (it == index_.end()) {
            if (out_.members.size() >= max_) {
                out_.truncated = true;
                return false;
            }
            index_.emplace(offset, out_.members.size());
            zip_member m;
            m.local_offset = offset;
            m.local_header = local_header_at(offset);
            m.name = name;
            m.method = method;
            m.flags = flags;
            m.compressed = compressed;
            m.uncompressed = uncompressed;
            m.views = view;
            out_.members.push_back(std::move(m));
            return true;
        }
        zip_member &m = out_.members[it->second];
        m.views |= view;
        if (m.name != name || m.method != method || m.flags != flags || m.compressed != compressed ||
            m.uncompressed != uncompressed)
            m.differs = true;
        return true;
    }

    // Where a member that defers its sizes to a data descriptor ends: the
    // first descriptor (with its signature, as streaming writers put it)
    // whose compressed size is the distance from `start`, as a streaming
    // reader looks for it. False when there is none.
    bool find_descriptor(uint64_t start, uint64_t &compressed, uint64_t &uncompressed, uint64_t &next) const
    {
        for (uint64_t at = start; at < size_ && size_ - at >= 16;) {
            const void *hit = memmem(data_ + at, size_ - at, "PK\x07\x08", 4);
            if (hit == nullptr)
                return false;
            at = static_cast<uint64_t>(static_cast<const unsigned char *>(hit) - data_);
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

    // Walks the local headers from the start; the offset where the walk
    // stopped.
    uint64_t walk_local_headers()
    {
        uint64_t at = 0;
        while (local_header_at(at)) {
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
            uint64_t compressed = compressed32, uncompressed = uncompressed32;
            bool zip64 = compressed32 == kZip64Value || uncompressed32 == kZip64Value;
            if (zip64) {
                // A local header's ZIP64 field holds both sizes.
                read_zip64_extra(extra, {{&uncompressed, &compressed, nullptr}});
                zip64_local_ = true;
            }
            uint64_t data_start = size_ - r.left();
            uint64_t next = 0;
            if ((flags & kFlagDescriptor) != 0 && compressed == 0) {
                if (!find_descriptor(data_start, compressed, uncompressed, next))
                    break;
            } else {
                if (compressed > size_ - data_start)
                    break;
                next = data_start + compressed;
                // A descriptor may follow even when the header gave the sizes.
                if ((flags & kFlagDescriptor) != 0 && signature_at(data_, size_, next, kDescriptorSignature, 16))
                    next += zip64 ? 24 : 16;
            }
            std::string member_name(reinterpret_cast<const char *>(name_bytes), name_length);
            if (!add(at, member_name, method, flags, compressed, uncompressed, kLocalWalk))
                break;
            data_ranges_.push_back({data_start, data_start + compressed});
            at = next;
        }
        return at;
    }

    // Reads the directory at `start`, at most `entries` entries. A reader
    // that places the directory by its size takes each member `shift` bytes
    // further than its offset says (a stub, or a zip before this one), where
    // a local header lies there. True when all `entries` were read whole.
    bool read_directory(uint64_t start, uint64_t entries, uint64_t shift, zip_view view)
    {
        if (start > size_)
            return false;
        vt::byte_reader directory(data_ + start, size_ - start);
        uint64_t walked = 0;
        std::unordered_map<uint64_t, bool> named;
        for (; walked < entries; walked++) {
            vt::byte_reader entry(nullptr, 0), name(nullptr, 0), extra(nullptr, 0), comment(nullptr, 0);
            uint32_t signature = 0, crc = 0, compressed32 = 0, uncompressed32 = 0, attributes = 0, offset32 = 0;
            uint16_t made = 0, needed = 0, flags = 0, method = 0, time = 0, date = 0, name_length = 0,
                     extra_length = 0, comment_length = 0, disk = 0, internal = 0;
            if (!directory.sub(kEntrySize, entry) || !entry.le32(signature) || signature != kEntrySignature ||
                !entry.le16(made) || !entry.le16(needed) || !entry.le16(flags) || !entry.le16(method) ||
                !entry.le16(time) || !entry.le16(date) || !entry.le32(crc) || !entry.le32(compressed32) ||
                !entry.le32(uncompressed32) || !entry.le16(name_length) || !entry.le16(extra_length) ||
                !entry.le16(comment_length) || !entry.le16(disk) || !entry.le16(internal) ||
                !entry.le32(attributes) || !entry.le32(offset32))
                break;
            const unsigned char *name_bytes = nullptr;
            if (!directory.bytes(name_length, name_bytes) || !directory.sub(extra_length, extra) ||
                !directory.sub(comment_length, comment))
                break;
            uint64_t compressed = compressed32, uncompressed = uncompressed32, offset = offset32;
            read_zip64_extra(extra, {{uncompressed32 == kZip64Value ? &uncompressed : nullptr,
                                      compressed32 == kZip64Value ? &compressed : nullptr,
                                      offset32 == kZip64Value ? &offset : nullptr}});
            if (shift != 0 && offset <= UINT64_MAX - shift && local_header_at(offset + shift))
                offset += shift;
            // Entries that repeat one member unpack it again for every
            // reader but libclamav.
            if (!named.emplace(offset, true).second)
                repeated_ = true;
            if (!add(offset, std::string(reinterpret_cast<const char *>(name_bytes), name_length), method, flags,
                     compressed, uncompressed, view))
                return false;
            note_data_range(offset, compressed);
        }
        return walked == entries;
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
                          : locator >= kZip64EndSize &&
                                  signature_at(data_, locator, locator - kZip64EndSize, kZip64EndSignature,
                                               kZip64EndSize)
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

    // The data of the member whose local header is at `offset`, as far as
    // it lies in the layer: an end record there belongs to a zip inside it.
    void note_data_range(uint64_t offset, uint64_t compressed)
    {
        if (!local_header_at(offset))
            return;
        uint64_t start = offset + kLocalSize + vt::get_le16(data_ + offset + 26) + vt::get_le16(data_ + offset + 28);
        if (start < size_)
            data_ranges_.push_back({start, start + std::min<uint64_t>(compressed, size_ - start)});
    }

    bool inside_member_data(uint64_t at) const
    {
        return std::any_of(data_ranges_.begin(), data_ranges_.end(),
                           [&](const std::pair<uint64_t, uint64_t> &r) { return at >= r.first && at < r.second; });
    }

    // The end records of the layer, last first, at most `cap`; `more` when
    // there are others before them.
    std::vector<uint64_t> end_records(size_t cap, bool &more) const
    {
        std::vector<uint64_t> found;
        more = false;
        if (size_ < kEndSize)
            return found;
        for (size_t limit = size_ - kEndSize + 1; limit > 0;) {
            const void *hit = memrchr(data_, 'P', limit);
            if (hit == nullptr)
                break;
            size_t at = static_cast<size_t>(static_cast<const unsigned char *>(hit) - data_);
            limit = at;
            if (vt::get_le32(data_ + at) != kEndSignature)
                continue;
            if (found.size() == cap) {
                more = true;
                break;
            }
            found.push_back(at);
        }
        return found;
    }

    bool zip64_local() const { return zip64_local_; }
    bool repeated() const { return repeated_; }
    uint64_t directory_start() const { return directory_start_; }

private:
    const unsigned char *data_;
    size_t size_;
    size_t max_;
    zip_views &out_;
    std::unordered_map<uint64_t, size_t> index_;
    std::vector<std::pair<uint64_t, uint64_t>> data_ranges_;
    bool zip64_local_ = false;
    bool repeated_ = false;
    uint64_t directory_start_ = UINT64_MAX;
};

const char *plain_member_fault(const zip_member &m)
{
    if ((m.views & (kLocalWalk | kDirectoryAtOffset)) != (kLocalWalk | kDirectoryAtOffset))
        return "a member is named by one reader's view only";
    if (m.differs)
        return "the local header and the directory describe a member differently";
    if ((m.flags & kFlagEncrypted) != 0)
        return "a member is encrypted";
    if (m.method != kStored && m.method != kDeflated)
        return "a member is packed with a method libclamav may not unpack";
    if (m.method == kStored && m.compressed != m.uncompressed)
        return "a stored member's sizes disagree";
    return nullptr;
}

} // namespace

zip_views read_zip_views(const unsigned char *data, size_t size, size_t max_members)
{
    zip_views v;
    if (data == nullptr)
        return v;
    collector c(data, size, max_members, v);
    uint64_t walk_end = c.walk_local_headers();
    bool more_ends = false;
    std::vector<uint64_t> ends = c.end_records(kMaxEndRecords + 1, more_ends);
    v.truncated = more_ends;
    // The last end record whose comment ends inside the layer.
    size_t main = ends.size();
    for (size_t i = 0; i < ends.size(); i++)
        if (vt::get_le16(data + ends[i] + 20) <= size - ends[i] - kEndSize) {
            main = i;
            break;
        }
    bool one_directory = false;
    size_t others = 0;
    if (main < ends.size())
        one_directory = c.read_directories(c.read_end(ends[main]), true);
    for (size_t i = 0; i < ends.size(); i++) {
        if (i == main || c.inside_member_data(ends[i]))
            continue;
        others++;
        c.read_directories(c.read_end(ends[i]), false);
    }
    v.found = !v.members.empty() || main < ends.size();
    std::sort(v.members.begin(), v.members.end(),
              [](const zip_member &a, const zip_member &b) { return a.local_offset < b.local_offset; });

    auto why = [&]() -> const char * {
        if (v.truncated)
            return "the zip names more members than are looked at";
        if (main >= ends.size())
            return "the zip has no end record";
        if (!one_directory)
            return "the end record's offset and size lead to different directories, or to none whole";
        if (others != 0)
            return "the zip holds more than one end record";
        if (c.repeated())
            return "two directory entries name one member";
        if (c.zip64_local())
            return "a member's local header gives its sizes in a ZIP64 field";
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
    // Bytes after the last member a walk reaches that start no record: no
    // reader extracts them as a member.
    v.unaccounted = walk_end < size && walk_end != c.directory_start() &&
                    !signature_at(data, size, walk_end, kEntrySignature, 4) &&
                    !signature_at(data, size, walk_end, kEndSignature, 4) &&
                    !signature_at(data, size, walk_end, kZip64EndSignature, 4) && !(v.found && walk_end == 0);
    if (v.plain)
        v.expected = static_cast<uint64_t>(std::count_if(v.members.begin(), v.members.end(), [](const zip_member &m) {
            return m.uncompressed >= kSmallestScanned;
        }));
    return v;
}

} // namespace vt_clamav
