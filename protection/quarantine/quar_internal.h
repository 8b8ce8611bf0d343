// Library-internal parts of the quarantine store: the index, its journal,
// item files and the pieces that the operations, restore and resend share.
// Results are VT_OK or the error named; the index calls expect the caller to
// hold the index lock unless they say they take it.
#pragma once

#include "core/base/ownership.h"
#include "protection/quarantine/quar_items.h"

#include <vtux/fileutil.h>
#include <vtux/quarantine.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

constexpr uint32_t kQuarVersion = 0x02020001u; // written into index, journal and items; newer ones are refused
constexpr size_t kQuarHeaderSize = 136;        // index header
constexpr size_t kQuarSlotSize = 64;           // one slot record
constexpr size_t kQuarMinIndex = kQuarHeaderSize + 4 * kQuarSlotSize; // 392: header and list slots
constexpr size_t kJournalHeadSize = 36;                               // journal head: magic, version, count, table CRC
constexpr size_t kJournalRecordSize = 20;                             // one entry of the journal's table
constexpr uint32_t kJournalMaxRecords = 150;                          // most records one change writes
constexpr unsigned char kScrambleKey = 0xA5;                          // XOR key of item content
constexpr size_t kTrailerTailSize = 12;   // end of an item's add record: image length, magic
constexpr uint64_t kCheckpointEvery = 64; // adds between two syncs of the index

// The last 8 bytes of an item file that still carries the record of its add.
inline constexpr unsigned char kTrailerMagic[8] = {'V', 'T', 'Q', 'A', 'D', 'D', 0, 0x7E};

// The 16 bytes that open an index, a journal and an item file.
extern const unsigned char kQuarMagic[16];

// Index header fields (offsets in the 136-byte header).
enum : size_t {
    kHdrVersion = 24,
    kHdrName = 28,
    kHdrSlotCount = 44,
    kHdrItemCount = 48,
    kHdrFreeCount = 52,
    kHdrTotalSize = 56,
    kHdrNextId = 64,
    // In the reserved bytes while adds are in flight: the unique id below
    // which every add is synced into the index. On the disk 0, the format's
    // reserved value, says that all are; in memory the header holds the
    // next unique id then.
    kHdrCheckpoint = 72,
};

// Slot fields (offsets in the 64-byte slot).
enum : size_t {
    kSlotSize = 0,
    kSlotTime = 8,
    kSlotState = 16,
    kSlotNext = 20,
    kSlotPrev = 24,
    kSlotId = 28,
};

// One slot record read from the index, and its number.
struct lq_slot {
    unsigned char rec[64];
    unsigned char *record;
    int32_t number;
};

// One journal record: a new write position, or bytes written there.
struct lq_journal_record {
    uint32_t kind; // 0 position, 1 data
    uint64_t offset;
    std::vector<unsigned char> data;
    uint32_t crc;
};

// The records of one change, in order.
struct lq_journal {
    std::vector<lq_journal_record> records;
};

// Field access on header and slot records (little-endian words at the
// offsets above): the value read (hdr_u32, hdr_u64 in quar_items.h), or the
// word written in place.
void hdr_set_u32(unsigned char *h, size_t off, uint32_t v);
void hdr_set_u64(unsigned char *h, size_t off, uint64_t v);
// The slot's next and previous slot numbers (-1 for none), set in place.
int32_t slot_next(const lq_slot *s);
int32_t slot_prev(const lq_slot *s);
void slot_set_next(lq_slot *s, int32_t v);
void slot_set_prev(lq_slot *s, int32_t v);
// The unique id of the slot's item.
uint64_t slot_id(const lq_slot *s);
// The slot's state: 0 free, else in use.
uint32_t slot_state(const lq_slot *s);
// The number of item slots of the index header held in memory.
uint32_t slot_count(const libquar2_quarantine *q);
// Where slot `number` starts in the index file (0 to 3 are the list ends).
off_t lq_slot_offset(int64_t number);
// Fills `rec` with list-end slot `number` (0 to 3) of an empty index.
void lq_new_list_slot(unsigned char *rec, int number);
// Fills `h` with the header of an empty index of the quarantine `name`.
void lq_new_header(unsigned char *h, const char *name);
// The scratch file a rotation writes its new index into.
std::string lq_scratch_path(const libquar2_quarantine *q);

// Points a test can stop a writer at; only tests set the hook.
extern void (*lq_crash_hook)(const char *point);
inline void lq_crash_point(const char *point)
{
    if (lq_crash_hook != nullptr)
        lq_crash_hook(point);
}

// ---- the index (qindex.cpp) ----

// Opens (with VTQ_CREATE: creates, and rotates by the entry's limits) the
// index of a quarantine folder, repairing what a crashed writer left;
// VT_OK with the index in *result, else VT_EFAULT.
core_error_code lq_index_open(libquar2_qdir *entry, uint32_t flags, libquar2_quarantine **result);
// Closes the index and frees it with everything it holds (null is ignored).
void lq_index_free(libquar2_quarantine *q);
// Reads slot `number`: a list slot (0-3) of the index, or a new item slot
// that lq_slot_release frees; null when out of range or unreadable.
lq_slot *lq_slot_load(libquar2_quarantine *q, int32_t number);
// Reads the slot's record again from the index; 0 or -1.
int lq_slot_reload(libquar2_quarantine *q, lq_slot *slot);
// Frees an item slot from lq_slot_load; list slots and null are left alone.
void lq_slot_release(lq_slot *slot);
// Reads `length` bytes at `offset` of slot `number` into buffer; VT_OK,
// VT_EINVAL beyond the slot, VT_EFAULT when the read fails.
core_error_code lq_index_read_at(libquar2_quarantine *q, int32_t number, size_t offset, size_t length, void *buffer);
// Adds the slot's record at its place to the journal; VT_OK or the journal's error.
core_error_code lq_slot_journal(libquar2_quarantine *q, const lq_slot *slot, lq_journal *j);
// Adds the header and the four list slots held in memory to the journal.
core_error_code lq_index_journal_head(libquar2_quarantine *q, lq_journal *j);
// Unlinks item slot `number` (copied to `copy` unless null) and appends it to
// the free list, in one journaled change; VT_OK, VT_EINVAL for a list slot,
// VT_EFAULT for a free slot, a broken list or a failed write.
core_error_code lq_slot_delete(libquar2_quarantine *q, int32_t number, unsigned char *copy);
// Adds 32 free slots to the index through the journal `j`; VT_OK or VT_EFAULT.
core_error_code lq_index_grow(libquar2_quarantine *q, lq_journal *j);
// Called per slot of a walk; non-zero stops the walk as a failure.
typedef int (*lq_walk_callback)(const unsigned char *record, int32_t number, void *user);
// Walks list 0 (items) or 2 (free slots) forward (direction >= 0) or back,
// without the lock; VT_EFAULT for a broken list or a stopped walk.
core_error_code lq_list_walk(libquar2_quarantine *q, int list, int direction, lq_walk_callback cb, void *user);
// The slot numbers of a list, oldest first, read under the lock, and (when
// `ids` is given) the unique id each slot held then; VT_OK or an error with
// both empty.
core_error_code lq_list_collect(libquar2_quarantine *q, int list, std::vector<int32_t> &result,
                                std::vector<uint64_t> *ids = nullptr);
// The quarantine open at `handle` (into *q) and its items as
// lq_list_collect(*q, 0, ...) gives them, for a walk over every item;
// VT_EFAULT when the handle holds no quarantine.
core_error_code lq_handle_items(libquar2_qdir *handle, libquar2_quarantine **q, std::vector<int32_t> &numbers,
                                std::vector<uint64_t> *ids = nullptr);
// ---- rotation and trimming (qrotate.cpp) ----

// Rewrites the index with only the items the entry's limits keep (age,
// count, size; items whose file is gone are dropped), crash-safe through a
// scratch copy, and removes the files of the dropped items; VT_OK or VT_EFAULT.
core_error_code lq_index_rotate(libquar2_qdir *entry, libquar2_quarantine *q);
// Removes the oldest items until the entry's limits hold; VT_OK or the error.
core_error_code lq_index_trim(libquar2_qdir *entry);

// ---- the index, continued (qindex.cpp) ----

// Empties the index and then removes every item file; VT_OK or VT_EFAULT.
core_error_code lq_index_reset(libquar2_quarantine *q);
// Makes every add so far part of the synced index: syncs it, clears the
// checkpoint on the disk (synced too) and cuts the add records off the item
// files. Every change but an add runs it first; VT_OK or VT_EFAULT.
core_error_code lq_index_checkpoint(libquar2_quarantine *q);
// Applies the add records of items from `from` on (all adds not yet
// checkpointed, or the one a writer left unapplied); VT_OK or VT_EFAULT.
core_error_code lq_index_redo_adds(libquar2_quarantine *q, uint64_t from);
// Checks a whole index image (header, counts, both lists); for the fuzzer.
core_error_code lq_index_verify_image(const unsigned char *bytes, size_t length);

// ---- the journal (qjournal.cpp) ----

// A new empty journal (delete with lq_journal_destroy), or null.
lq_journal *lq_journal_create();
// Frees a journal (null is ignored).
void lq_journal_destroy(lq_journal *j);
// Drops every record (null is ignored).
void lq_journal_clear(lq_journal *j);
// Adds a record that moves the write position to `offset`; VT_OK, VT_EFAULT
// when the journal is full, VT_ENOMEM.
core_error_code lq_journal_seek(lq_journal *j, uint64_t offset);
// Adds a record of bytes written at the position; VT_OK, VT_EFAULT when the
// journal is full or the record too long, VT_ENOMEM.
core_error_code lq_journal_data(lq_journal *j, const void *bytes, size_t length);
// Writes the journal file (one write, one sync); VT_OK, or VT_EFAULT with
// the file removed.
core_error_code lq_journal_write(lq_journal *j, const char *path);
// Reads and checks a journal file into `j`; VT_OK, or VT_EFAULT with `j` empty.
core_error_code lq_journal_read(lq_journal *j, const char *path);
// The journal file format over a buffer (what lq_journal_read checks).
core_error_code lq_journal_parse(lq_journal *j, const unsigned char *bytes, size_t length);
// Applies the records to the file at `fd` from its current position, syncs
// it (when `sync`) and empties the journal; VT_OK or VT_EFAULT.
core_error_code lq_journal_apply(lq_journal *j, int fd, bool sync);
// Write, apply, remove: one journaled change of the index (after a checkpoint).
core_error_code lq_journal_commit(libquar2_quarantine *q, lq_journal *j);
// The journal file image: head with the record table, and the data bytes.
void lq_journal_image(const lq_journal *j, std::vector<unsigned char> &head, std::vector<unsigned char> &data);
// Appends the journal of an add after the item's `item_size` bytes in its
// file and syncs the file (the add's durable point); VT_OK or VT_EFAULT.
core_error_code lq_item_trailer_write(lq_journal *j, int fd, uint64_t item_size);
// Reads the add record at the end of an item file into `j` and the item's
// own size; VT_OK, or VT_EFAULT (no complete record) with `j` empty.
core_error_code lq_item_trailer_read(int fd, lq_journal *j, uint64_t *item_size);

// ---- files (qfiles.cpp) ----

// The size of the descriptor's file, -1 when fstat fails.
int64_t lq_fd_size(int fd);
// Makes a folder and its missing parents for the product user and group;
// 0, or -1 with errno (ENOTDIR when a component is no folder).
int lq_mkdir_owned(const char *path);
// Creates (truncating) a file for the product user and group, its folders
// too; the descriptor, or -1.
int lq_open_owned(const char *path, int flags, mode_t mode);
// Opens a file, creating it for the product user and group (its folders
// too) only when missing: an existing one is kept, never replaced; the
// descriptor, or -1.
int lq_open_or_create_owned(const char *path, int flags, mode_t mode);
// Opens an existing file (never creating or truncating it); the descriptor, or -1.
int lq_open_existing(const char *path, int flags);
// fopen that makes missing folders, and a new file, the product user's; null on failure.
FILE *lq_fopen_owned(const char *path, const char *mode);
// Replaces the content of an existing file with a copy of `source`, synced; 0 or -1.
int lq_copy_into(const char *source, const char *destination);
// Gives a descriptor's file the product user and group.
bool lq_own_fd(int fd);
// The file of item `id`: "<folder>/<quarantine name>_<id>".
std::string lq_item_path(const libquar2_quarantine *q, uint64_t id);

// ---- items (quarantine.cpp, restore.cpp, smtp.cpp) ----

// Builds a quarfile from an item file's bytes; for the fuzzer and tests.
lq_filedata *lq_item_metadata_parse(const unsigned char *bytes, size_t length);

// Writes the item's original content to `destination` (folders made for
// the product user); VT_OK, or VT_EFAULT with the reason in `status`.
core_error_code lq_quarfile_extract(lq_quarfile *item, const char *destination, lq_restore_status *status);
// Sends a mail item over the session's connection; VT_OK or VT_EFAULT.
core_error_code smtp_session_send_item(smtp_session *session, lq_quarfile *item, uint32_t flags);
// The reason of the session's last failure, for the restore and resend reports.
const char *smtp_session_message(const smtp_session *session);

// Configuration text parsers; false when the text does not parse.
bool lq_parse_size(const char *text, uint64_t *result);
bool lq_parse_duration(const char *text, uint32_t *result);
// Selector test on one item: true when it matches `pattern`.
bool lq_item_selected(const lq_quarfile *item, uint32_t selector, const void *pattern);

// Seconds without an exchange after which an SMTP session sends NOOP.
extern int lq_smtp_idle_seconds;
// Seconds an SMTP session's connection with its greeting, or one mail, may
// take in all before it fails (300).
extern int lq_smtp_mail_seconds;

// Owners of what the calls above hand out.
using lq_slot_ptr = vt::c_ptr<lq_slot, lq_slot_release>;
using lq_journal_ptr = vt::c_ptr<lq_journal, lq_journal_destroy>;
using lq_quarfile_ptr = vt::c_ptr<lq_quarfile, lq_quarfile_close>;
