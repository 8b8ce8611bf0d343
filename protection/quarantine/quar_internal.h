// Library-internal parts of the quarantine store: the index, its journal,
// item files and the pieces that the operations, restore and resend share.
#pragma once

#include <vtux/fileutil.h>
#include <vtux/quarantine.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

constexpr uint32_t kQuarVersion = 0x02020001u;
constexpr size_t kQuarHeaderSize = 136;
constexpr size_t kQuarSlotSize = 64;
constexpr size_t kQuarMinIndex = kQuarHeaderSize + 4 * kQuarSlotSize; // 392
constexpr size_t kItemHeaderSize = 64;
constexpr size_t kJournalHeadSize = 36;
constexpr size_t kJournalRecordSize = 20;
constexpr uint32_t kJournalMaxRecords = 150;
constexpr unsigned char kScrambleKey = 0xA5;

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

struct lq_slot {
    unsigned char rec[64];
    unsigned char *record;
    int32_t number;
};

struct lq_journal_record {
    uint32_t kind; // 0 position, 1 data
    uint64_t offset;
    std::vector<unsigned char> data;
    uint32_t crc;
};

struct lq_journal {
    std::vector<lq_journal_record> records;
};

// Field access on header and slot records.
uint32_t hdr_u32(const unsigned char *h, size_t off);
void hdr_set_u32(unsigned char *h, size_t off, uint32_t v);
uint64_t hdr_u64(const unsigned char *h, size_t off);
void hdr_set_u64(unsigned char *h, size_t off, uint64_t v);
int32_t slot_next(const lq_slot *s);
int32_t slot_prev(const lq_slot *s);
void slot_set_next(lq_slot *s, int32_t v);
void slot_set_prev(lq_slot *s, int32_t v);
uint64_t slot_id(const lq_slot *s);
uint32_t slot_state(const lq_slot *s);
uint32_t slot_count(const libquar2_quarantine *q);

// Points a test can stop a writer at; only tests set the hook.
extern void (*lq_crash_hook)(const char *point);
inline void lq_crash_point(const char *point)
{
    if (lq_crash_hook != nullptr)
        lq_crash_hook(point);
}

core_error_code lq_index_open(libquar2_qdir *entry, uint32_t flags, libquar2_quarantine **result);
void lq_index_free(libquar2_quarantine *q);
core_error_code lq_index_lock_refresh(libquar2_quarantine *q);
// The lock with repair but without re-reading header and list slots, for
// readers of one slot.
core_error_code lq_index_lock_light(libquar2_quarantine *q);
core_error_code lq_index_unlock(libquar2_quarantine *q);
lq_slot *lq_slot_load(libquar2_quarantine *q, int32_t number);
int lq_slot_reload(libquar2_quarantine *q, lq_slot *slot);
void lq_slot_release(lq_slot *slot);
core_error_code lq_index_read_at(libquar2_quarantine *q, int32_t number, size_t offset, size_t length, void *buffer);
core_error_code lq_slot_journal(libquar2_quarantine *q, const lq_slot *slot, lq_journal *j);
core_error_code lq_index_journal_head(libquar2_quarantine *q, lq_journal *j);
lq_journal *lq_journal_create();
void lq_journal_destroy(lq_journal *j);
void lq_journal_clear(lq_journal *j);
core_error_code lq_journal_seek(lq_journal *j, uint64_t offset);
core_error_code lq_journal_data(lq_journal *j, const void *bytes, size_t length);
core_error_code lq_journal_write(lq_journal *j, const char *path);
core_error_code lq_journal_read(lq_journal *j, const char *path);
// The journal file format over a buffer (what lq_journal_read checks).
core_error_code lq_journal_parse(lq_journal *j, const unsigned char *bytes, size_t length);
core_error_code lq_journal_apply(lq_journal *j, int fd);
// Write, apply, remove: one journaled change of the index.
core_error_code lq_journal_commit(libquar2_quarantine *q, lq_journal *j);
core_error_code lq_slot_delete(libquar2_quarantine *q, int32_t number, unsigned char *copy);
core_error_code lq_index_grow(libquar2_quarantine *q, lq_journal *j);
typedef int (*lq_walk_callback)(const unsigned char *record, int32_t number, void *user);
core_error_code lq_list_walk(libquar2_quarantine *q, int list, int direction, lq_walk_callback cb, void *user);
core_error_code lq_list_collect(libquar2_quarantine *q, int list, std::vector<int32_t> &result);
core_error_code lq_index_rotate(libquar2_qdir *entry, libquar2_quarantine *q);
core_error_code lq_index_trim(libquar2_qdir *entry);
core_error_code lq_index_reset(libquar2_quarantine *q);
// Checks a whole index image (header, counts, both lists); for the fuzzer.
core_error_code lq_index_verify_image(const unsigned char *bytes, size_t length);

int lq_mkdir_owned(const char *path);
int lq_open_owned(const char *path, int flags, mode_t mode);
int lq_open_existing(const char *path, int flags);
FILE *lq_fopen_owned(const char *path, const char *mode);
int lq_copy_into(const char *source, const char *destination);
// Gives a descriptor's file the product user and group.
bool lq_own_fd(int fd);

std::string lq_item_path(const libquar2_quarantine *q, uint64_t id);
void lq_scramble(unsigned char *bytes, size_t length);

// One item opened for reading.
struct lq_quarfile {
    unsigned char header[64];
    uint64_t id;
    char *path;
    FILE *stream;
    unsigned char *hdr;
    lq_filedata *metadata;
    uint32_t metadata_length;
};

lq_quarfile *lq_quarfile_open(libquar2_quarantine *q, int32_t number, int lock);
int lq_quarfile_close(lq_quarfile *item);
// Builds a quarfile from an item file's bytes; for the fuzzer and tests.
lq_filedata *lq_item_metadata_parse(const unsigned char *bytes, size_t length);

core_error_code lq_quarfile_extract(lq_quarfile *item, const char *destination, lq_restore_status *status);
core_error_code smtp_session_send_item(smtp_session *session, lq_quarfile *item, uint32_t flags);
// The reason of the session's last failure, for the restore and resend reports.
const char *smtp_session_message(const smtp_session *session);

// Configuration text parsers; false when the text does not parse.
bool lq_parse_size(const char *text, uint64_t *result);
bool lq_parse_duration(const char *text, uint32_t *result);
// Selector test on one item.
bool lq_item_selected(const lq_quarfile *item, uint32_t selector, const void *pattern);

// Seconds without an exchange after which an SMTP session sends NOOP.
extern int lq_smtp_idle_seconds;
