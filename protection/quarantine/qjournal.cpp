// The journal of the quarantine index: every change is written to it (one
// write, one sync; CRCs reject a partly written one) before it is applied
// to the index, so a writer that dies half-way leaves the old or the new state.
#include "protection/quarantine/quar_internal.h"

#include "core/base/byte_order.h"
#include "core/base/full_io.h"
#include "core/base/ownership.h"

#include <vtux/checksum.h>

#include <cstring>
#include <fcntl.h>
#include <map>
#include <new>
#include <unistd.h>

// Gives null when memory runs out instead of throwing. The result belongs to the caller, who hands
// it to lq_journal_destroy.
lq_journal *lq_journal_create()
{
    return new (std::nothrow) lq_journal;
}

void lq_journal_destroy(lq_journal *j)
{
    delete j;
}

// Drops the records but keeps the object, so it can be filled again; null is accepted.
void lq_journal_clear(lq_journal *j)
{
    if (j != nullptr)
        j->records.clear();
}

// Adds a kind 0 record, which sets the position for the data records after it; no file is touched
// until lq_journal_apply. Data records advance that position themselves, so adjacent pieces such
// as the header and the four list slots need only one seek before the first.
core_error_code lq_journal_seek(lq_journal *j, uint64_t offset)
{
    if (j->records.size() >= kJournalMaxRecords)
        return VT_EFAULT;
    try {
        j->records.push_back({0, offset, {}, 0});
    } catch (const std::bad_alloc &) {
        return VT_ENOMEM;
    }
    return VT_OK;
}

// Adds a kind 1 record holding a copy of the bytes and their CRC. Because of the copy the caller
// may change its buffer afterwards: lq_slot_delete journals the same slot twice with different
// contents. The length limit exists because crc32_buffer takes an int.
core_error_code lq_journal_data(lq_journal *j, const void *bytes, size_t length)
{
    if (j->records.size() >= kJournalMaxRecords || length > INT32_MAX)
        return VT_EFAULT;
    try {
        const auto *b = static_cast<const unsigned char *>(bytes);
        j->records.push_back({1, 0, std::vector<unsigned char>(b, b + length),
                              crc32_buffer(bytes, static_cast<int>(length))});
    } catch (const std::bad_alloc &) {
        return VT_ENOMEM;
    }
    return VT_OK;
}

// Serializes the journal into two buffers that are stored back to back: `head` is the fixed part
// plus one table entry per record, `data` the contents of the kind 1 records in table order. The
// data carries no offsets, so a reader finds each piece by adding up the lengths in the table.
void lq_journal_image(const lq_journal *j, std::vector<unsigned char> &head, std::vector<unsigned char> &data)
{
    head.assign(kJournalHeadSize + kJournalRecordSize * j->records.size(), 0);
    unsigned char *table = head.data() + kJournalHeadSize;
    memcpy(head.data(), kQuarMagic, sizeof kQuarMagic);
    vt::put_le32(head.data() + 24, kQuarVersion);
    vt::put_le32(head.data() + 28, static_cast<uint32_t>(j->records.size()));
    for (size_t i = 0; i < j->records.size(); ++i) {
        const lq_journal_record &r = j->records[i];
        unsigned char *t = table + kJournalRecordSize * i;
        vt::put_le32(t, r.kind);
        // The 64-bit offset is split into two words, low one first: 0x100000010 is stored as 0x10
        // and 1. Fields that a kind does not use keep the zeros from assign.
        if (r.kind == 0) {
            vt::put_le32(t + 4, static_cast<uint32_t>(r.offset));
            vt::put_le32(t + 8, static_cast<uint32_t>(r.offset >> 32));
        } else {
            vt::put_le32(t + 12, static_cast<uint32_t>(r.data.size()));
            vt::put_le32(t + 16, r.crc);
        }
    }
    // Taken once the table is full, as it covers every entry, including the CRCs of the data
    // records.
    vt::put_le32(head.data() + 32,
                 crc32_buffer(table, static_cast<int>(kJournalRecordSize * j->records.size())));
    data.clear();
    for (const lq_journal_record &r : j->records)
        if (r.kind == 1)
            data.insert(data.end(), r.data.begin(), r.data.end());
}

core_error_code lq_journal_write(lq_journal *j, const char *path)
{
    // One write and one sync: the CRCs of the table and of every data
    // record reject a journal that was only partly written, so syncing its
    // pieces one by one would add device flushes and no safety.
    std::vector<unsigned char> head, data;
    lq_journal_image(j, head, data);
    vt::unique_fd fd(lq_open_owned(path, O_RDWR, 0600));
    if (!fd)
        return VT_EFAULT;
    bool ok = vt::pwrite_full(fd.get(), head.data(), head.size(), 0);
    lq_crash_point("journal-table");
    // A journal made of seeks alone has no data part, so that write is skipped.
    ok = ok && (data.empty() || vt::pwrite_full(fd.get(), data.data(), data.size(), off_t(head.size()))) &&
         fdatasync(fd.get()) == 0;
    fd.reset();
    // The index has not been touched yet, so removing the file simply abandons the change.
    if (!ok) {
        unlink(path);
        return VT_EFAULT;
    }
    lq_crash_point("journal-written");
    return VT_OK;
}

// Appends the journal image behind the item content, followed by a tail with the image length and
// a magic, so that a reader can find the image from the end of the file. With 1000 bytes of
// content and an image of 300, the image starts at 1000 and the tail at 1300.
core_error_code lq_item_trailer_write(lq_journal *j, int fd, uint64_t item_size)
{
    std::vector<unsigned char> head, data;
    lq_journal_image(j, head, data);
    size_t image = head.size() + data.size();
    if (image > UINT32_MAX)
        return VT_EFAULT;
    unsigned char tail[kTrailerTailSize];
    vt::put_le32(tail, static_cast<uint32_t>(image));
    memcpy(tail + 4, kTrailerMagic, sizeof kTrailerMagic);
    data.insert(data.end(), tail, tail + sizeof tail);
    // The item content and the record of its add reach the disk with one
    // sync: this is the add's durable point.
    bool ok = vt::pwrite_full(fd, head.data(), head.size(), off_t(item_size));
    lq_crash_point("journal-table");
    ok = ok && vt::pwrite_full(fd, data.data(), data.size(), off_t(item_size + head.size())) && fdatasync(fd) == 0;
    if (!ok)
        return VT_EFAULT;
    lq_crash_point("journal-written");
    return VT_OK;
}

// Works backwards from the end of the file: tail, image length, image. On success `item_size` is
// the length of the content alone, to which lq_index_checkpoint truncates the file; on failure it
// is not set and the journal is left empty.
core_error_code lq_item_trailer_read(int fd, lq_journal *j, uint64_t *item_size)
{
    lq_journal_clear(j);
    int64_t size = lq_fd_size(fd);
    unsigned char tail[kTrailerTailSize];
    // The size is tested first, since a shorter file would make the offset of the tail negative.
    if (size < int64_t(kItemHeaderSize + kTrailerTailSize + kJournalHeadSize) ||
        !vt::pread_full(fd, tail, sizeof tail, off_t(size) - off_t(sizeof tail)) ||
        memcmp(tail + 4, kTrailerMagic, sizeof kTrailerMagic) != 0)
        return VT_EFAULT;
    uint32_t image = vt::get_le32(tail);
    // The largest image holds 150 records of at most one header each.
    constexpr uint32_t kMaxImage = kJournalHeadSize + kJournalMaxRecords * (kJournalRecordSize + kQuarHeaderSize);
    // The length comes from the file, so it is bounded before memory is allocated for it, and the
    // image must leave room for the item header in front of it.
    if (image > kMaxImage || int64_t(image) > size - int64_t(kItemHeaderSize + sizeof tail))
        return VT_EFAULT;
    std::vector<unsigned char> bytes(image);
    off_t at = off_t(size) - off_t(sizeof tail) - off_t(image);
    if (!vt::pread_full(fd, bytes.data(), bytes.size(), at) || lq_journal_parse(j, bytes.data(), bytes.size()) != VT_OK) {
        lq_journal_clear(j);
        return VT_EFAULT;
    }
    *item_size = uint64_t(at);
    return VT_OK;
}

// Rebuilds the records from an image. A failure may leave the records read so far in `j`, which is
// why both callers clear it then.
core_error_code lq_journal_parse(lq_journal *j, const unsigned char *bytes, size_t length)
{
    j->records.clear();
    if (length < kJournalHeadSize || memcmp(bytes, kQuarMagic, sizeof kQuarMagic) != 0)
        return VT_EFAULT;
    uint32_t version = vt::get_le32(bytes + 24), count = vt::get_le32(bytes + 28);
    // Limiting the count here also keeps the table size small enough for the int cast below.
    if (version > kQuarVersion || count > kJournalMaxRecords)
        return VT_EFAULT;
    size_t table_size = kJournalRecordSize * count;
    if (length - kJournalHeadSize < table_size)
        return VT_EFAULT;
    const unsigned char *table = bytes + kJournalHeadSize;
    if (crc32_buffer(table, static_cast<int>(table_size)) != vt::get_le32(bytes + 32))
        return VT_EFAULT;
    // `at` never passes `length`, so the subtraction in the bounds check below cannot wrap around.
    size_t at = kJournalHeadSize + table_size;
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char *t = table + kJournalRecordSize * i;
        uint32_t kind = vt::get_le32(t);
        if (kind == 0) {
            uint64_t offset = uint64_t(vt::get_le32(t + 4)) | uint64_t(vt::get_le32(t + 8)) << 32;
            if (offset > (uint64_t(1) << 40))
                return VT_EFAULT;
            j->records.push_back({0, offset, {}, 0});
        } else if (kind == 1) {
            uint32_t n = vt::get_le32(t + 12), crc = vt::get_le32(t + 16);
            if (n > length - at || crc32_buffer(bytes + at, static_cast<int>(n)) != crc)
                return VT_EFAULT;
            j->records.push_back({1, 0, std::vector<unsigned char>(bytes + at, bytes + at + n), crc});
            at += n;
        } else {
            return VT_EFAULT;
        }
    }
    return VT_OK;
}

// An empty file goes to the parser too, which rejects it for its length before looking at any
// byte. recover_journal takes any failure here as a journal to be dropped.
core_error_code lq_journal_read(lq_journal *j, const char *path)
{
    lq_journal_clear(j);
    vt::unique_fd fd(lq_open_existing(path, O_RDONLY | O_NOFOLLOW));
    if (!fd)
        return VT_EFAULT;
    int64_t size = lq_fd_size(fd.get());
    // The largest journal holds 150 records of at most one header each.
    constexpr int64_t kMaxJournal = kJournalHeadSize + kJournalMaxRecords * (kJournalRecordSize + kQuarHeaderSize);
    core_error_code rc = VT_EFAULT;
    if (size >= 0 && size <= kMaxJournal) {
        std::vector<unsigned char> bytes(static_cast<size_t>(size));
        if (bytes.empty() || vt::pread_full(fd.get(), bytes.data(), bytes.size(), 0))
            rc = lq_journal_parse(j, bytes.data(), bytes.size());
    }
    fd.reset();
    if (rc != VT_OK)
        lq_journal_clear(j);
    return rc;
}

// Until the first seek record the position is the descriptor's current offset; create_new_index
// relies on this and moves it to 0 beforehand. Records hold final bytes, not differences, so
// applying them twice gives the same result, which lets recovery repeat an interrupted apply. The
// journal is emptied only on success.
core_error_code lq_journal_apply(lq_journal *j, int fd, bool sync)
{
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0)
        return VT_EFAULT;
    // The records overlap (header and list slots come several times); the
    // bytes they leave are written once, one write per contiguous run.
    std::map<uint64_t, unsigned char> bytes;
    for (const lq_journal_record &r : j->records) {
        if (r.kind == 0) {
            at = static_cast<off_t>(r.offset);
        } else {
            // A later record replaces the bytes of an earlier one: of the two headers that
            // lq_slot_delete journals, the second, with the raised free count, is the one written.
            for (size_t i = 0; i < r.data.size(); ++i)
                bytes[uint64_t(at) + i] = r.data[i];
            at += static_cast<off_t>(r.data.size());
        }
    }
    std::vector<unsigned char> run;
    for (auto it = bytes.begin(); it != bytes.end();) {
        uint64_t start = it->first, next = start;
        run.clear();
        // Bytes at 0, 1, 2, 8 and 9 become two writes, three bytes at 0 and two at 8.
        for (; it != bytes.end() && it->first == next; ++it, ++next)
            run.push_back(it->second);
        if (!vt::pwrite_full(fd, run.data(), run.size(), static_cast<off_t>(start)))
            return VT_EFAULT;
    }
    // lq_index_redo_adds passes false and leaves the sync to a later checkpoint.
    if (sync && fdatasync(fd) != 0)
        return VT_EFAULT;
    lq_journal_clear(j);
    return VT_OK;
}

core_error_code lq_journal_commit(libquar2_quarantine *q, lq_journal *j)
{
    // Adds not yet synced into the index are replayed from their item files
    // after a power loss; any other change makes them part of the index first.
    core_error_code rc = lq_index_checkpoint(q);
    if (rc != VT_OK)
        return rc;
    rc = lq_journal_write(j, q->journal_path);
    if (rc != VT_OK)
        return rc;
    rc = lq_journal_apply(j, q->fd, true);
    lq_crash_point("journal-applied");
    // Removed only once the index is synced. After a failed apply the journal stays, and
    // recover_journal applies it when the lock is next taken.
    if (rc == VT_OK)
        unlink(q->journal_path);
    return rc;
}

