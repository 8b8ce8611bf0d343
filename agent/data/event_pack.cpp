// Event pack files. The design note at the head of event_pack.h says how a
// version-2 file stays whole; the functions below keep to this order for
// every change of an entry:
//   1. blocks for the new data and attachments are taken from the free
//      blocks (the old entry's blocks stay taken) and marked in the map;
//   2. the bytes are written into them;
//   3. a replaced slot's new and old images go to the journal;
//   4. the slot is written (the replacement is now in the file) and the
//      journal cleared;
//   5. a new slot raises the entries-in-use count (the new entry is now in
//      the file);
//   6. the replaced entry's blocks are freed in the map.
// A crash before 4 (or 5) leaves the old state plus marked blocks without
// an owner, which the next open frees; a crash inside 4 is completed from
// the journal.
#include "agent/data/event_pack.h"

#include "agent-framework/config/file_ut.h"
#include "agent/data/pack_data_file.h"
#include "core/base/byte_order.h"
#include "core/base/full_io.h"
#include "core/base/ownership.h"

#include <agentfw/portability.h>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kMaxSlots = 50000;
constexpr uint32_t kMaxAttachments = 50;
constexpr uint32_t kMaxBlockSize = 204800;
constexpr uint32_t kMaxMapLength = 50000;
constexpr off_t kMapStart = 28;
constexpr uint32_t kJournalMagic = 0x314E4A56; // "VJN1"
// Slots read at once when a file is opened.
constexpr size_t kSlotReadBytes = 262144;

// Bytes of one slot: 508 + 52 x A.
off_t SlotSize(const EVENT_PACK_HEADER &h)
{
    return 508 + 52 * static_cast<off_t>(h.attachmentsPerEntry);
}

// A run read back from its two words (compared as signed numbers).
CEventPackFile::Run GetRun(const unsigned char *at)
{
    return {static_cast<int32_t>(vt::get_le32(at)), static_cast<int32_t>(vt::get_le32(at + 4))};
}

// The text with ASCII letters in lower case, as the key compares them.
std::string Lower(const char *text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

void EncodePackHeader(const EVENT_PACK_HEADER &h, unsigned char out[kPackHeaderSize])
{
    vt::put_le32(out + 0, h.headerSize);
    vt::put_le32(out + 4, h.slotCount);
    vt::put_le32(out + 8, h.attachmentsPerEntry);
    vt::put_le32(out + 12, h.blockSize);
    vt::put_le32(out + 16, h.mapLength);
    vt::put_le32(out + 20, h.entriesInUse);
}

bool DecodePackHeader(const unsigned char in[kPackHeaderSize], EVENT_PACK_HEADER &h)
{
    h.headerSize = vt::get_le32(in + 0);
    h.slotCount = vt::get_le32(in + 4);
    h.attachmentsPerEntry = vt::get_le32(in + 8);
    h.blockSize = vt::get_le32(in + 12);
    h.mapLength = vt::get_le32(in + 16);
    h.entriesInUse = vt::get_le32(in + 20);
    return h.headerSize == kPackHeaderSize && h.slotCount >= 1 && h.slotCount <= kMaxSlots &&
           h.entriesInUse <= h.slotCount && h.attachmentsPerEntry >= 1 &&
           h.attachmentsPerEntry <= kMaxAttachments && h.blockSize >= 1 && h.blockSize <= kMaxBlockSize &&
           h.mapLength >= 1 && h.mapLength <= kMaxMapLength;
}

CEventPackFile::~CEventPackFile()
{
    Close(false);
}

// ---------------------------------------------------------------------------
// Offsets

int64_t CEventPackFile::MapOffset(int64_t block) const
{
    if (version_ == 0)
        return -2;
    if (version_ == 1)
        return -1;
    return block < 0 || block >= blocks_ ? -3 : kMapStart + block;
}

int64_t CEventPackFile::SlotOffset(int64_t slot) const
{
    if (version_ == 0)
        return -2;
    if (version_ == 1)
        return -1;
    if (slot < 0 || slot > header_.slotCount)
        return -3;
    return kMapStart + blocks_ + slot * SlotSize(header_);
}

int64_t CEventPackFile::DataRunOffset(int64_t slot) const
{
    if (version_ != 2)
        return SlotOffset(slot);
    if (slot < 0 || slot >= header_.slotCount)
        return -3;
    return SlotOffset(slot) + 500;
}

int64_t CEventPackFile::AttachmentHeaderOffset(int64_t slot, int64_t j) const
{
    int64_t at = DataRunOffset(slot);
    if (at < 0)
        return at;
    return j < 0 || j >= header_.attachmentsPerEntry ? -3 : at + 8 + 52 * j;
}

int64_t CEventPackFile::AttachmentRunOffset(int64_t slot, int64_t j) const
{
    int64_t at = AttachmentHeaderOffset(slot, j);
    return at < 0 ? at : at + 44;
}

int64_t CEventPackFile::BlockOffset(int64_t block) const
{
    int64_t area = SlotOffset(header_.slotCount);
    if (area < 0)
        return area;
    return block < 0 || block >= blocks_ ? -3 : area + block * static_cast<int64_t>(header_.blockSize);
}

// ---------------------------------------------------------------------------
// Opening and closing

bool CEventPackFile::Open(const wchar_t *path, int version, bool create)
{
    return OpenFile(path, version, create, false);
}

bool CEventPackFile::OpenExisting(const wchar_t *path)
{
    return OpenFile(path, 0, false, true);
}

bool CEventPackFile::OpenFile(const wchar_t *path, int version, bool create, bool must_exist)
{
    Close(false);
    if (path == nullptr || *path == L'\0' || version < 0 || version > 2 || !NarrowAgentPath(narrow_, path))
        return false;
    bool opened = file_.Open(narrow_, O_RDWR | (create ? O_CREAT : 0));
    // A file that exists but cannot be opened is never replaced.
    if (!opened && !create && !must_exist && errno == ENOENT)
        opened = file_.Open(narrow_, O_RDWR | O_CREAT | O_EXCL);
    if (!opened) {
        narrow_.clear();
        return false;
    }
    bool ok;
    off_t size = file_.Size();
    if (create && size > 0)
        ok = file_.Truncate(0) && StartFile(version);
    else if (size == 0 && must_exist) {
        // An empty file is one whose writer was stopped before its first
        // word, and only that writer knows the version it was starting: a
        // reader that started it (as version 1) would leave the store a file
        // that never replaces a keyed event. It counts as not there yet.
        ok = false;
        errno = ENOENT;
    } else if (size == 0)
        ok = StartFile(version);
    else if (size > 0 && IsNewFilePrefix(size))
        ok = true;
    else {
        uint32_t word = 0;
        ok = size >= 4 && CFileEvent::ReadVersion(file_, word);
        if (ok && word == 1) {
            version_ = 1;
            record_start_ = position_ = 4;
        } else if (!ok || word != 2) {
            ok = false;
            errno = EBADMSG;
        } else {
            ok = LoadVersion2();
        }
    }
    if (!ok) {
        int saved = errno;
        file_.Close();
        journal_.Close();
        version_ = 0;
        narrow_.clear();
        keys_.clear();
        by_key_.clear();
        by_key_any_subcode_.clear();
        indexed_ = false;
        map_.clear();
        errno = saved;
        return false;
    }
    path_ = path;
    current_ = -1;
    attachments_read_ = 0;
    return true;
}

// A file that a crash left while it was being started holds a beginning of
// a new file's bytes; it is started again.
bool CEventPackFile::IsNewFilePrefix(off_t size)
{
    EVENT_PACK_HEADER fresh;
    uint32_t t = (fresh.attachmentsPerEntry + 1) * fresh.slotCount;
    off_t v2_size = kMapStart + t;
    if (size >= v2_size)
        return false;
    std::vector<unsigned char> image(static_cast<size_t>(kMapStart), 0);
    vt::put_le32(image.data(), 2);
    EncodePackHeader(fresh, image.data() + 4);
    std::vector<unsigned char> content(static_cast<size_t>(size));
    if (!file_.ReadAt(0, content.data(), content.size()))
        return false;
    int version = 0;
    if (size < 4) {
        unsigned char one[4] = {1, 0, 0, 0};
        if (memcmp(content.data(), one, static_cast<size_t>(size)) == 0)
            version = 1;
    }
    if (version == 0) {
        size_t head = std::min(content.size(), image.size());
        if (memcmp(content.data(), image.data(), head) != 0)
            return false;
        for (size_t i = head; i < content.size(); ++i)
            if (content[i] != 0)
                return false;
        version = 2;
    }
    return file_.Truncate(0) && StartFile(version);
}

bool CEventPackFile::StartFile(int version)
{
    if (version == 0)
        version = 1;
    keys_.clear();
    by_key_.clear();
    by_key_any_subcode_.clear();
    indexed_ = true; // no slot yet
    if (version == 1) {
        unsigned char word[4];
        vt::put_le32(word, 1);
        if (!file_.WriteAt(0, word, sizeof word))
            return false;
        RememberSequentialEnd(file_, 4);
        version_ = 1;
        record_start_ = position_ = 4;
        return true;
    }
    header_ = EVENT_PACK_HEADER{};
    blocks_ = (header_.attachmentsPerEntry + 1) * header_.slotCount;
    unsigned char head[kMapStart];
    vt::put_le32(head, 2);
    EncodePackHeader(header_, head + 4);
    // The version and header in one write, then the map's zeros.
    if (!file_.WriteAt(0, head, sizeof head) || !file_.Truncate(kMapStart + blocks_))
        return false;
    map_.assign(blocks_, 0);
    lowest_free_ = 0;
    version_ = 2;
    record_start_ = kMapStart + blocks_;
    return true;
}

bool CEventPackFile::LoadVersion2()
{
    // A check that fails means the file is not a whole pack file (EBADMSG);
    // a write that fails keeps its own errno.
    auto damaged = [] {
        errno = EBADMSG;
        return false;
    };
    unsigned char head[kPackHeaderSize];
    if (!file_.ReadAt(4, head, sizeof head) || !DecodePackHeader(head, header_))
        return damaged();
    blocks_ = (header_.attachmentsPerEntry + 1) * header_.slotCount;
    // The header can announce a map of 2.55 million blocks and 50 000 slots
    // in use whatever the file holds: the map, and the record header of the
    // last slot in use, must lie inside the file before anything is
    // allocated for them.
    if (file_.Size() < kMapStart + blocks_)
        return damaged();
    std::vector<uint8_t> on_disk(blocks_);
    if (!file_.ReadAt(kMapStart, on_disk.data(), on_disk.size()))
        return damaged();
    version_ = 2; // the offsets below need it
    if (!ReplayJournal())
        return false;
    if (header_.entriesInUse > 0 &&
        file_.Size() < SlotOffset(header_.entriesInUse - 1) + static_cast<off_t>(kRecordHeaderSize))
        return damaged();
    // The map is rebuilt from the slots: a block counts as taken only when
    // an entry in use owns it, and no block may have two owners.
    map_.assign(blocks_, 0);
    keys_.assign(header_.entriesInUse, SlotRecord{});
    // The slots are read many at a time; bytes past the end of the file
    // read as the zeros they stand for.
    const size_t slot_size = static_cast<size_t>(SlotSize(header_));
    const uint32_t per_read = static_cast<uint32_t>(std::max<size_t>(1, kSlotReadBytes / slot_size));
    std::vector<unsigned char> chunk;
    size_t got = 0;
    for (uint32_t i = 0; i < header_.entriesInUse; ++i) {
        const size_t within = (i % per_read) * slot_size;
        if (within == 0) {
            uint32_t count = std::min(per_read, header_.entriesInUse - i);
            chunk.assign(count * slot_size, 0);
            ssize_t n = file_.ReadSome(SlotOffset(static_cast<int>(i)), chunk.data(), chunk.size());
            if (n < 0)
                return damaged();
            got = static_cast<size_t>(n);
        }
        SlotRecord &r = keys_[i];
        // A slot needs at least its record header in the file.
        if (got < within + kRecordHeaderSize || !DecodeSlot(chunk.data() + within, r))
            return damaged();
        auto take = [&](const Run &run) {
            for (int32_t b = run.first; b <= run.last; ++b) {
                if (map_[static_cast<size_t>(b)] != 0)
                    return false;
                map_[static_cast<size_t>(b)] = 1;
            }
            return true;
        };
        if (r.header.dataSize > 0 && !take(r.data))
            return damaged();
        for (size_t j = 0; j < r.runs.size(); ++j)
            if (r.attachments[j].fileSize > 0 && !take(r.runs[j]))
                return damaged();
    }
    if (on_disk != map_ && !file_.WriteAt(kMapStart, map_.data(), map_.size()))
        return false;
    by_key_.clear();
    by_key_any_subcode_.clear();
    indexed_ = false; // built when a write first needs it
    const void *free_block = memchr(map_.data(), 0, map_.size());
    lowest_free_ = free_block ? static_cast<int32_t>(static_cast<const uint8_t *>(free_block) - map_.data())
                              : static_cast<int32_t>(blocks_);
    record_start_ = kMapStart + blocks_;
    return true;
}

void CEventPackFile::Close(bool remove)
{
    file_.Close();
    journal_.Close();
    if (remove && !narrow_.empty()) {
        ForgetSequentialEnd(narrow_);
        RemoveDataFile(narrow_);
        RemoveDataFile(narrow_ + ".jnl");
    }
    version_ = 0;
    path_.clear();
    narrow_.clear();
    header_ = EVENT_PACK_HEADER{};
    blocks_ = 0;
    map_.clear();
    map_.shrink_to_fit();
    keys_.clear();
    by_key_.clear();
    by_key_any_subcode_.clear();
    indexed_ = false;
    current_ = -1;
    attachments_read_ = 0;
    record_start_ = position_ = 0;
}

// ---------------------------------------------------------------------------
// Slots, runs and the map

int32_t CEventPackFile::BlocksFor(uint32_t bytes) const
{
    return static_cast<int32_t>((static_cast<uint64_t>(bytes) + header_.blockSize - 1) / header_.blockSize);
}

bool CEventPackFile::RunValid(const Run &run, uint32_t bytes) const
{
    if (bytes == 0)
        return run.last < run.first;
    return run.first >= 0 && run.first <= run.last && static_cast<uint32_t>(run.last) < blocks_ &&
           run.last - run.first + 1 == BlocksFor(bytes);
}

bool CEventPackFile::DecodeSlot(const unsigned char *bytes, SlotRecord &r) const
{
    if (!DecodeRecordHeader(bytes, r.header) || !RecordHeaderSane(r.header) ||
        r.header.attachmentCount > header_.attachmentsPerEntry)
        return false;
    r.data = GetRun(bytes + 500);
    if (r.header.dataSize > 0 && !RunValid(r.data, r.header.dataSize))
        return false;
    r.attachments.assign(r.header.attachmentCount, EVENT_ATTACHMENT_HEADER{});
    r.runs.assign(r.header.attachmentCount, Run{});
    for (uint32_t j = 0; j < r.header.attachmentCount; ++j) {
        const unsigned char *a = bytes + 508 + 52 * j;
        if (!DecodeAttachmentHeader(a, r.attachments[j]) || !AttachmentHeaderSane(r.attachments[j]))
            return false;
        r.runs[j] = GetRun(a + 44);
        if (!RunValid(r.runs[j], r.attachments[j].fileSize))
            return false;
    }
    return true;
}

int CEventPackFile::FindFreeRun(int32_t n) const
{
    int32_t t = static_cast<int32_t>(blocks_);
    int32_t i = lowest_free_;
    while (n > 0 && i + n <= t) {
        const void *p = memchr(map_.data() + i, 0, static_cast<size_t>(t - i));
        if (p == nullptr)
            return -1;
        i = static_cast<int32_t>(static_cast<const uint8_t *>(p) - map_.data());
        if (i + n > t)
            return -1;
        int32_t j = i;
        while (j < i + n && map_[static_cast<size_t>(j)] == 0)
            ++j;
        if (j == i + n)
            return i;
        i = j + 1;
    }
    return -1;
}

bool CEventPackFile::MarkBlocks(int32_t first, int32_t last, uint8_t value)
{
    if (first < 0 || first > last || static_cast<uint32_t>(last) >= blocks_)
        return false;
    size_t n = static_cast<size_t>(last - first + 1);
    memset(map_.data() + first, value, n);
    if (value == 0 && first < lowest_free_)
        lowest_free_ = first;
    if (value != 0 && lowest_free_ >= first && lowest_free_ <= last) {
        const void *p = memchr(map_.data() + last, 0, map_.size() - static_cast<size_t>(last));
        lowest_free_ = p ? static_cast<int32_t>(static_cast<const uint8_t *>(p) - map_.data())
                         : static_cast<int32_t>(blocks_);
    }
    return file_.WriteAt(kMapStart + first, map_.data() + first, n);
}

void CEventPackFile::FreeEntryBlocks(const SlotRecord &r)
{
    if (r.header.dataSize > 0)
        MarkBlocks(r.data.first, r.data.last, 0);
    for (size_t j = 0; j < r.runs.size(); ++j)
        if (r.attachments[j].fileSize > 0)
            MarkBlocks(r.runs[j].first, r.runs[j].last, 0);
}

std::string CEventPackFile::KeyText(const EVENT_RECORD_HEADER &h, bool with_subcode)
{
    std::string key(reinterpret_cast<const char *>(&h.code), sizeof h.code);
    if (with_subcode)
        key.append(reinterpret_cast<const char *>(&h.subcode), sizeof h.subcode);
    key += Lower(h.sourceId);
    key += '\0';
    key += Lower(h.objectGuid);
    key += '\0';
    key += Lower(h.hardwareId);
    return key;
}

void CEventPackFile::EnsureIndex()
{
    if (indexed_)
        return;
    by_key_.clear();
    by_key_any_subcode_.clear();
    indexed_ = true;
    for (size_t i = 0; i < keys_.size(); ++i)
        IndexSlot(static_cast<int>(i), true);
}

void CEventPackFile::IndexSlot(int slot, bool add)
{
    if (!indexed_)
        return;
    const EVENT_RECORD_HEADER &h = keys_[static_cast<size_t>(slot)].header;
    for (bool with_subcode : {true, false}) {
        auto &index = with_subcode ? by_key_ : by_key_any_subcode_;
        std::string key = KeyText(h, with_subcode);
        if (add) {
            index[key].insert(slot);
        } else {
            auto it = index.find(key);
            if (it != index.end()) {
                it->second.erase(slot);
                if (it->second.empty())
                    index.erase(it);
            }
        }
    }
}

int CEventPackFile::FindSlot(const EVENT_RECORD_HEADER &h, uint32_t &stored_data_size, uint32_t &stored_count)
{
    stored_data_size = stored_count = 0;
    if (version_ == 0)
        return kClosed;
    if (version_ == 1)
        return 0;
    if (h.flags & kEventKeyFlags) {
        EnsureIndex();
        bool with_subcode = (h.flags & (EVENT_FLAG_REPLACE | EVENT_FLAG_KEEP_FIRST)) != 0;
        auto &index = with_subcode ? by_key_ : by_key_any_subcode_;
        auto it = index.find(KeyText(h, with_subcode));
        if (it != index.end() && !it->second.empty()) {
            int slot = *it->second.begin();
            const EVENT_RECORD_HEADER &stored = keys_[static_cast<size_t>(slot)].header;
            if (h.flags & EVENT_FLAG_KEEP_FIRST)
                return kNotStored;
            // A later event does not replace the stored, earlier one.
            if (strcasecmp(h.dateTime, stored.dateTime) > 0)
                return kNotStored;
            stored_data_size = stored.dataSize;
            stored_count = stored.attachmentCount;
            return slot;
        }
    }
    return header_.entriesInUse < header_.slotCount ? static_cast<int>(header_.entriesInUse) : kFull;
}

// ---------------------------------------------------------------------------
// The journal of replaced slots

bool CEventPackFile::WriteJournal(int slot, const std::vector<unsigned char> &image,
                                  const std::vector<unsigned char> &old)
{
    if (!journal_.IsOpen() && !journal_.Open(narrow_ + ".jnl", O_RDWR | O_CREAT))
        return false;
    struct stat st;
    if (fstat(file_.Fd(), &st) != 0)
        return false;
    std::vector<unsigned char> record(24 + 2 * image.size() + 4);
    vt::put_le32(record.data(), kJournalMagic);
    vt::put_le64(record.data() + 4, static_cast<uint64_t>(st.st_ino));
    vt::put_le32(record.data() + 12, static_cast<uint32_t>(slot));
    vt::put_le32(record.data() + 16, static_cast<uint32_t>(image.size()));
    vt::put_le32(record.data() + 20, 0);
    memcpy(record.data() + 24, image.data(), image.size());
    memcpy(record.data() + 24 + image.size(), old.data(), old.size());
    size_t body = record.size() - 4;
    vt::put_le32(record.data() + body, static_cast<uint32_t>(crc32(0, record.data(), static_cast<uInt>(body))));
    return journal_.WriteAt(0, record.data(), record.size());
}

bool CEventPackFile::ReplayJournal()
{
    std::string path = narrow_ + ".jnl";
    if (!journal_.Open(path, O_RDWR))
        return errno == ENOENT;
    off_t size = journal_.Size();
    size_t slot_size = static_cast<size_t>(SlotSize(header_));
    unsigned char head[24];
    if (size < 28 || !journal_.ReadAt(0, head, sizeof head))
        return true;
    uint32_t slot = vt::get_le32(head + 12);
    uint32_t length = vt::get_le32(head + 16);
    struct stat st;
    if (vt::get_le32(head) != kJournalMagic || length < kRecordHeaderSize || length > slot_size ||
        slot >= header_.entriesInUse || fstat(file_.Fd(), &st) != 0 ||
        vt::get_le64(head + 4) != static_cast<uint64_t>(st.st_ino) || size < static_cast<off_t>(28 + 2 * length))
        return true;
    std::vector<unsigned char> record(24 + 2 * length + 4);
    if (!journal_.ReadAt(0, record.data(), record.size()))
        return true;
    size_t body = record.size() - 4;
    if (vt::get_le32(record.data() + body) != static_cast<uint32_t>(crc32(0, record.data(), static_cast<uInt>(body))))
        return true; // cut short: the slot write had not begun
    const unsigned char *image = record.data() + 24;
    const unsigned char *old = image + length;
    std::vector<unsigned char> now(length, 0);
    int64_t at = SlotOffset(slot);
    if (file_.ReadSome(at, now.data(), length) < 0)
        return false;
    if (memcmp(now.data(), image, length) == 0)
        return journal_.WriteAt(0, "\0\0\0\0", 4);
    // The slot holds the start of the new image and the rest of the old one
    // when its write was cut short; anything else is not this journal's.
    size_t k = 0;
    while (k < length && now[k] == image[k])
        ++k;
    if (memcmp(now.data() + k, old + k, length - k) != 0)
        return journal_.WriteAt(0, "\0\0\0\0", 4);
    return file_.WriteAt(at, image, length) && journal_.WriteAt(0, "\0\0\0\0", 4);
}
