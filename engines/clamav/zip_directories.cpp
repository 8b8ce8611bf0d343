// The end records and the directories they lead to (see zip_view_parts.h).
#include "engines/clamav/zip_view_parts.h"

namespace vt_clamav::views {

directory_reader::directory_reader(const unsigned char *data, size_t size, budget &work, member_table &members)
    : data_(data), size_(size), work_(work), members_(members)
{}

end_record directory_reader::read_end(uint64_t at) const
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
    // Behind a prefix the locator's offset is short by it; the record is
    // then the one right before the locator.
    uint64_t record = signature_at(data_, locator, named, kZip64EndSignature, kZip64EndSize) ? named
                      : locator >= kZip64EndSize &&
                              signature_at(data_, locator, locator - kZip64EndSize, kZip64EndSignature, kZip64EndSize)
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

bool directory_reader::read_directories(const end_record &e, bool main)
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

// Reads the directory at `start`, at most `entries` entries, once for each
// start, count and shift. A reader that places the directory by its size
// takes each member `shift` bytes further than its offset says (a stub, or a
// zip before this one), where a local header lies there. True when all
// `entries` were read whole.
bool directory_reader::read_directory(uint64_t start, uint64_t entries, uint64_t shift, zip_view view)
{
    if (start > size_)
        return false;
    for (const directory_read &done : reads_)
        if (done.start == start && done.entries == entries && done.shift == shift)
            return done.whole;
    const uint32_t read = static_cast<uint32_t>(reads_.size() + 1);
    vt::byte_reader directory(data_ + start, size_ - start);
    uint64_t walked = 0;
    for (; walked < entries && work_.step() && work_.entry(); walked++) {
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
        read_zip64_extra(extra, uncompressed32 == kZip64Value ? &d.uncompressed : nullptr,
                         compressed32 == kZip64Value ? &d.compressed : nullptr,
                         offset32 == kZip64Value ? &offset : nullptr);
        if (shift != 0 && offset <= UINT64_MAX - shift && members_.local_header_at(offset + shift))
            offset += shift;
        if (!members_.add(offset, std::string_view(reinterpret_cast<const char *>(name_bytes), name_length), d, read))
            break;
    }
    reads_.push_back({start, entries, shift, walked == entries});
    return walked == entries;
}

} // namespace vt_clamav::views
