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
    // As Open, without starting a file that does not exist.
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

    bool OpenFile(const wchar_t *path, int version, bool create, bool must_exist);
    bool StartFile(int version);
    bool IsNewFilePrefix(off_t size);
    bool LoadVersion2();
    bool ReplayJournal();
    // Reads and checks slot `slot`; its raw header bytes into `raw` when given.
    bool ReadSlot(int slot, SlotRecord &record, unsigned char *raw = nullptr) const;
    bool RunValid(const Run &run, uint32_t bytes) const;
    int32_t BlocksFor(uint32_t bytes) const;
    int FindFreeRun(int32_t blocks) const;
    bool WriteMap(int32_t first, int32_t last, uint8_t value);
    bool CopyBytes(const ByteSource &from, off_t to);
    bool WriteEntry(Entry &entry, int slot);
    bool WriteEntryVersion1(Entry &entry);
    bool WriteEntryVersion2(Entry &entry, int slot);
    bool WriteJournal(int slot, const std::vector<unsigned char> &image, const std::vector<unsigned char> &old);
    void IndexSlot(int slot, bool add);
    static std::string KeyText(const EVENT_RECORD_HEADER &header, bool with_subcode);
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
