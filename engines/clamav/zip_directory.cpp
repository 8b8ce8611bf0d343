// Reading a zip's central directory (see zip_directory.h). The records, all
// little-endian: the end record (22 bytes and a comment) at the end of the
// archive; before it, for ZIP64, a locator (20 bytes) naming the ZIP64 end
// record (56 bytes and more); before those, the directory: one entry per
// member (46 bytes, then name, extra fields and comment).
#include "engines/clamav/zip_directory.h"

#include "core/base/byte_reader.h"

namespace vt_clamav {

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kLocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kEntrySignature = 0x02014b50;
constexpr size_t kEndSize = 22;
constexpr size_t kLocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kEntrySize = 46;
constexpr size_t kMaxComment = 0xFFFF;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint32_t kZip64Size = 0xFFFFFFFF; // the 4-byte size that defers to the ZIP64 extra field

// The last end record whose comment ends inside the layer, as readers find
// it: searched backwards over the largest comment there can be.
bool find_end(const unsigned char *data, size_t size, size_t &at)
{
    if (size < kEndSize)
        return false;
    size_t last = size - kEndSize;
    size_t lowest = last > kMaxComment ? last - kMaxComment : 0;
    for (size_t p = last + 1; p-- > lowest;)
        if (vt::get_le32(data + p) == kEndSignature && vt::get_le16(data + p + 20) <= last - p) {
            at = p;
            return true;
        }
    return false;
}

struct end_values {
    uint64_t entries = 0;
    uint64_t directory_size = 0;
    size_t directory_end = 0; // where the records after the directory begin
};

// The ZIP64 end record the locator before `end` names, read over the
// classic values. False when a locator is there but its record cannot be
// read inside the layer.
bool read_zip64_end(const unsigned char *data, size_t end, end_values &v)
{
    if (end < kLocatorSize || vt::get_le32(data + end - kLocatorSize) != kLocatorSignature)
        return true; // no ZIP64 end record: the classic values stand
    size_t locator = end - kLocatorSize;
    uint64_t named = vt::get_le64(data + locator + 8);
    // Usually the record lies where the locator says; behind a prefix (a
    // self-extracting stub) the offsets are short by the prefix, and the
    // record is the one right before the locator.
    auto record_at = [&](uint64_t at) {
        return at <= locator && locator - at >= kZip64EndSize && vt::get_le32(data + at) == kZip64EndSignature;
    };
    size_t record = 0;
    if (record_at(named))
        record = static_cast<size_t>(named);
    else if (locator >= kZip64EndSize && record_at(locator - kZip64EndSize))
        record = locator - kZip64EndSize;
    else
        return false;
    vt::byte_reader r(data + record, locator - record);
    uint32_t signature = 0;
    uint64_t record_size = 0, entries_here = 0;
    const unsigned char *skipped = nullptr;
    if (!r.le32(signature) || signature != kZip64EndSignature || !r.le64(record_size) || !r.bytes(12, skipped) ||
        !r.le64(entries_here) || !r.le64(v.entries) || !r.le64(v.directory_size))
        return false;
    v.directory_end = record;
    return true;
}

// The uncompressed size in an entry's ZIP64 extra field; false when the
// extra fields hold none.
bool zip64_size(vt::byte_reader extra, uint64_t &size)
{
    uint16_t id = 0, length = 0;
    vt::byte_reader field(nullptr, 0);
    while (extra.le16(id) && extra.le16(length) && extra.sub(length, field))
        if (id == kZip64Extra)
            return field.le64(size);
    return false;
}

} // namespace

zip_directory read_zip_directory(const unsigned char *data, size_t size)
{
    zip_directory d;
    size_t end = 0;
    if (data == nullptr || !find_end(data, size, end))
        return d;
    d.found = true;
    end_values v;
    v.entries = vt::get_le16(data + end + 10);
    v.directory_size = vt::get_le32(data + end + 12);
    v.directory_end = end;
    if (!read_zip64_end(data, end, v) || v.directory_size > v.directory_end)
        return d;
    // The directory ends where the records after it begin; its offset as
    // written is ignored, since a prefix before the archive shifts it.
    size_t start = v.directory_end - static_cast<size_t>(v.directory_size);
    vt::byte_reader directory(data + start, static_cast<size_t>(v.directory_size));
    uint64_t walked = 0;
    // Each entry takes at least 46 bytes of the directory, so the walk ends
    // within its size whatever the end record counts.
    for (; walked < v.entries; walked++) {
        // The fixed part: signature, 16 bytes of versions, flags, method,
        // time and CRC, the two sizes, the three lengths, 12 bytes of disk,
        // attributes and offset; then name, extra fields and comment.
        vt::byte_reader entry(nullptr, 0), name(nullptr, 0), extra(nullptr, 0), comment(nullptr, 0);
        uint32_t signature = 0, compressed = 0, uncompressed = 0;
        uint16_t name_length = 0, extra_length = 0, comment_length = 0;
        const unsigned char *skipped = nullptr;
        if (!directory.sub(kEntrySize, entry) || !entry.le32(signature) || signature != kEntrySignature ||
            !entry.bytes(16, skipped) || !entry.le32(compressed) || !entry.le32(uncompressed) ||
            !entry.le16(name_length) || !entry.le16(extra_length) || !entry.le16(comment_length) ||
            !directory.sub(name_length, name) || !directory.sub(extra_length, extra) ||
            !directory.sub(comment_length, comment))
            break;
        uint64_t bytes = uncompressed;
        bool known = uncompressed != kZip64Size || zip64_size(extra, bytes);
        if (!known || bytes >= kSmallestScanned)
            d.members++;
    }
    d.intact = walked == v.entries;
    return d;
}

} // namespace vt_clamav
