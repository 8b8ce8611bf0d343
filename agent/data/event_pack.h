// The event pack file: keyed events where a new event replaces or yields to
// an older one with the same key. Version 1 is the sequential event file;
// version 2 has a fixed table of N slots, a pool of T = (A + 1) x N blocks
// of B bytes and a block map (one byte per block):
//   0 version word 2 | 4 EVENT_PACK_HEADER (24) | 28 map (T) |
//   28 + T slots, each 508 + 52 x A bytes | then the blocks.
// A slot holds the 500-byte record header, the data run {first, last} and,
// per attachment, its 44-byte header and run. All numbers little-endian.
//
// How a version-2 file stays whole through a crash: an entry's bytes go
// into free blocks first, then its slot is written, and only then are the
// entries-in-use count (a new slot) or the old entry's blocks (a replaced
// one) changed. A replaced slot is first copied to a small journal beside
// the file ("<file>.jnl", cleared once the slot is whole), so that a slot
// write cut short is completed at the next open. Opening checks every slot and its runs and rebuilds the
// block map from the slots, so a block marked by an add that never
// finished is free again. A file that fails these checks is not opened.
#pragma once

#include "agent/data/file_event.h"

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct EVENT_PACK_HEADER {
    uint32_t headerSize = 24;
    uint32_t slotCount = 5000;         // N
    uint32_t attachmentsPerEntry = 5;  // A
    uint32_t blockSize = 20480;        // B
    uint32_t mapLength = 5000;
    uint32_t entriesInUse = 0;         // U
};

inline constexpr size_t kPackHeaderSize = 24;

void EncodePackHeader(const EVENT_PACK_HEADER &header, unsigned char out[kPackHeaderSize]);
// Decodes and checks the limits (24; N 1-50000 and not below U; A 1-50;
// B 1-204800; map length 1-50000).
bool DecodePackHeader(const unsigned char in[kPackHeaderSize], EVENT_PACK_HEADER &header);

class CEventPackFile {
public:
    // FindSlot results besides a slot number.
    static constexpr int kNotStored = -1;
    static constexpr int kClosed = -2;
    static constexpr int kBadSlot = -3;
    static constexpr int kFull = -21;

    CEventPackFile() = default;
    ~CEventPackFile();
    CEventPackFile(const CEventPackFile &) = delete;
    CEventPackFile &operator=(const CEventPackFile &) = delete;

    // Opens an existing file (any version; `version` is then ignored), or
    // starts a new one of `version` (0 means 1) when the file does not
    // exist or `create` is set (an existing file is then emptied). False
    // for a file that fails the checks; it is left as it is.
    bool Open(const wchar_t *path, int version, bool create);
    // As Open, without starting a file that does not exist or is empty
    // (false, errno ENOENT; an empty file is left as it is).
    bool OpenExisting(const wchar_t *path);
    // Closes; with `remove` the file (and its journal) is deleted.
    void Close(bool remove);
    bool IsOpen() const { return version_ != 0; }
    int Version() const { return version_; }
    const EVENT_PACK_HEADER &Header() const { return header_; }
    const std::wstring &Path() const { return path_; }

    // Stores the event with the keyed match. True when stored, and when the
    // match decided not to store it. `key_list` is accepted for its callers;
    // the key list is always kept.
    bool AddEvent(CFileEvent *event, bool key_list = true);
    // Copies every entry of the open source with the keyed match. True when
    // the source was read to its end; false when a failure or a full target
    // stopped it (the target then holds whole entries only).
    bool Merge(CEventPackFile &source);

    // Reading: the next entry's header and data block into the event; with
    // `skip_rest` the rest of the current entry is stepped over first.
    bool ReadNext(CFileEvent *event, bool skip_rest);
    // The current entry's next attachment, without taking it.
    bool PeekAttachment(std::wstring &name, uint32_t &size);
    // Writes the current entry's next attachment to the file (folders
    // made); the attachment is then taken.
    bool ExtractAttachment(const wchar_t *path);
    // Version 1: at the end of the file; version 2: every entry read.
    bool AtEnd() const;
    bool Rewind();

    // Offsets (-1 for version 1, -2 closed, -3 out of range).
    int64_t MapOffset(int64_t block) const;
    int64_t SlotOffset(int64_t slot) const;
    int64_t DataRunOffset(int64_t slot) const;
    int64_t AttachmentHeaderOffset(int64_t slot, int64_t j) const;
    int64_t AttachmentRunOffset(int64_t slot, int64_t j) const;
    int64_t BlockOffset(int64_t block) const;

    // The slot for a new header: a matching slot, U for a new entry, or one
    // of the results above; with the stored entry's data size and count.
    int FindSlot(const EVENT_RECORD_HEADER &header, uint32_t &stored_data_size, uint32_t &stored_count);
    // The in-memory block map (version 2).
    const std::vector<uint8_t> &Map() const { return map_; }

    struct Run {
        int32_t first = 0;
        int32_t last = -1;
    };

private:
    struct SlotRecord {
        EVENT_RECORD_HEADER header;
        Run data;
        std::vector<EVENT_ATTACHMENT_HEADER> attachments;
        std::vector<Run> runs;
    };
    // Bytes to copy into the file: in memory, or read with pread from a
    // descriptor at `offset`.
    struct ByteSource {
        int fd = -1;
        off_t offset = 0;
        const unsigned char *memory = nullptr;
        uint32_t size = 0;
    };
    struct Entry {
        unsigned char header[kRecordHeaderSize];
        EVENT_RECORD_HEADER decoded;
        ByteSource data;
        std::vector<EVENT_ATTACHMENT_HEADER> attachments;
        std::vector<ByteSource> bytes;
    };

    // Open and OpenExisting; false (errno EBADMSG for a file that fails the
    // checks) leaves the object closed.
    bool OpenFile(const wchar_t *path, int version, bool create, bool must_exist);
    // Writes the start of a new, empty file of the version (0 means 1).
    bool StartFile(int version);
    // True (and the file started again) when it holds only the beginning of
    // a new file, as a crash while it was started leaves it.
    bool IsNewFilePrefix(off_t size);
    // Reads the header, completes a journaled slot, checks every slot and
    // rebuilds the block map from them.
    bool LoadVersion2();
    // Completes a slot write that the journal shows cut short; false only
    // when writing fails.
    bool ReplayJournal();
    // Checks and decodes the bytes of one slot (SlotSize of them).
    bool DecodeSlot(const unsigned char *bytes, SlotRecord &record) const;
    // A run fit for `bytes`: empty for 0, else inside the blocks and just long enough.
    bool RunValid(const Run &run, uint32_t bytes) const;
    int32_t BlocksFor(uint32_t bytes) const;
    // The lowest block that starts `blocks` free blocks; -1 when none does.
    int FindFreeRun(int32_t blocks) const;
    // Sets the map bytes of blocks first to last, in memory and in the file.
    bool MarkBlocks(int32_t first, int32_t last, uint8_t value);
    // Frees the blocks that a slot's entry owns (an empty attachment owns none).
    void FreeEntryBlocks(const SlotRecord &record);
    // Copies the source's bytes into the file at `to`; false when the source
    // ends early or a write fails.
    bool CopyBytes(const ByteSource &from, off_t to);
    // Stores a whole entry (at the end of a version-1 file, in `slot` of a
    // version-2 one); on failure the file holds what it held before.
    bool WriteEntry(Entry &entry, int slot);
    bool WriteEntryVersion1(Entry &entry);
    bool WriteEntryVersion2(Entry &entry, int slot);
    // Records a slot's new and old images before the slot is written.
    bool WriteJournal(int slot, const std::vector<unsigned char> &image, const std::vector<unsigned char> &old);
    // Adds the slot to (or takes it from) the two key indexes, once they
    // are built.
    void IndexSlot(int slot, bool add);
    // Builds the key indexes from the slots when they are not built yet:
    // a file that is only read (a copy, an upload) never needs them.
    void EnsureIndex();
    // Merge into a version-1 file: whole entries gathered into large writes.
    bool AppendSequential(CEventPackFile &source);
    // The key of a header: code, (subcode,) and the three texts in lower case.
    static std::string KeyText(const EVENT_RECORD_HEADER &header, bool with_subcode);
    // Reads the next entry (header, and where its bytes lie) and makes it the
    // current one; false at the end or for an entry that fails the checks.
    bool ReadEntryVersion2(Entry &entry);
    bool ReadEntryVersion1(Entry &entry);

    std::wstring path_;
    std::string narrow_;
    int version_ = 0;
    CDataFile file_;
    CDataFile journal_;
    EVENT_PACK_HEADER header_;
    uint32_t blocks_ = 0; // T
    std::vector<uint8_t> map_;
    int32_t lowest_free_ = 0;

    std::vector<SlotRecord> keys_;
    std::unordered_map<std::string, std::set<int>> by_key_;
    std::unordered_map<std::string, std::set<int>> by_key_any_subcode_;
    bool indexed_ = false; // the two indexes hold every slot of keys_

    // Reading.
    off_t record_start_ = 0;
    off_t position_ = 0; // version 1: where the next read starts
    int current_ = -1;
    uint32_t attachments_read_ = 0;
    SlotRecord current_record_;
};

// Copies a pack file: the same version as a file copy, another version by
// merging into a new file. The target appears whole or not at all.
bool CopyPackFile(const wchar_t *target, int target_version, const wchar_t *source);
// Opens (or starts) the file, adds the event and closes.
bool AddEventToPackFile(const wchar_t *path, CFileEvent *event);
// Merges one existing file into another.
bool MergePackFile(const wchar_t *target, const wchar_t *source);
