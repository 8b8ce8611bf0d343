// The quarantine index ".vtquaridx": a header, four list-end slots and the
// item slots, linked into an item list and a free list. Every change goes
// through a journal first, so that a writer that dies half-way leaves
// either the old or the new state; the journal (and the scratch file of an
// interrupted rotation) is repaired by whoever takes the index lock next.
// An add keeps its journal at the end of the item file, synced with the
// content in one go, and writes the index without a sync; those records
// stay until a checkpoint (every few adds, and before any other change)
// has synced the index, and the next open applies them again, so a power
// loss in between loses no committed item.
#include "protection/quarantine/quar_internal.h"

#include "core/base/byte_order.h"
#include "core/base/full_io.h"
#include "core/base/ownership.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

const unsigned char kQuarMagic[16] = {0xE7, 0, 'V', 'T', 'Q', 'u', 'a', 'r', 'a', 'u', 'Q', 'T', 'V', 0, 0x7E, 0};

void (*lq_crash_hook)(const char *point) = nullptr;

uint32_t hdr_u32(const unsigned char *h, size_t off)
{
    return vt::get_le32(h + off);
}
void hdr_set_u32(unsigned char *h, size_t off, uint32_t v)
{
    vt::put_le32(h + off, v);
}
uint64_t hdr_u64(const unsigned char *h, size_t off)
{
    return vt::get_le64(h + off);
}
void hdr_set_u64(unsigned char *h, size_t off, uint64_t v)
{
    vt::put_le64(h + off, v);
}
int32_t slot_next(const lq_slot *s)
{
    return static_cast<int32_t>(vt::get_le32(s->rec + kSlotNext));
}
int32_t slot_prev(const lq_slot *s)
{
    return static_cast<int32_t>(vt::get_le32(s->rec + kSlotPrev));
}
void slot_set_next(lq_slot *s, int32_t v)
{
    vt::put_le32(s->rec + kSlotNext, static_cast<uint32_t>(v));
}
void slot_set_prev(lq_slot *s, int32_t v)
{
    vt::put_le32(s->rec + kSlotPrev, static_cast<uint32_t>(v));
}
uint64_t slot_id(const lq_slot *s)
{
    return vt::get_le64(s->rec + kSlotId);
}
uint32_t slot_state(const lq_slot *s)
{
    return vt::get_le32(s->rec + kSlotState);
}
uint32_t slot_count(const libquar2_quarantine *q)
{
    return hdr_u32(q->header, kHdrSlotCount);
}

off_t lq_slot_offset(int64_t number)
{
    return static_cast<off_t>(kQuarHeaderSize + kQuarSlotSize * number);
}

// The values of the four list-end slots in an empty index.
void lq_new_list_slot(unsigned char *rec, int number)
{
    memset(rec, 0, kQuarSlotSize);
    static const int32_t links[4][2] = {{1, -1}, {-1, 0}, {3, -1}, {-1, 2}};
    vt::put_le32(rec + kSlotNext, static_cast<uint32_t>(links[number][0]));
    vt::put_le32(rec + kSlotPrev, static_cast<uint32_t>(links[number][1]));
}

void lq_new_header(unsigned char *h, const char *name)
{
    memset(h, 0, kQuarHeaderSize);
    memcpy(h, kQuarMagic, sizeof kQuarMagic);
    hdr_set_u32(h, kHdrVersion, kQuarVersion);
    strncpy(reinterpret_cast<char *>(h + kHdrName), name, 15);
    hdr_set_u64(h, kHdrNextId, 1);
}

std::string lq_scratch_path(const libquar2_quarantine *q)
{
    return std::string(q->index_path) + ".b";
}

namespace {

core_error_code load_list_slots(libquar2_quarantine *q)
{
    for (int i = 0; i < 4; ++i) {
        if (q->list_slots[i] == nullptr) {
            q->list_slots[i] = new (std::nothrow) lq_slot{};
            if (q->list_slots[i] == nullptr)
                return VT_ENOMEM;
            q->list_slots[i]->record = q->list_slots[i]->rec;
            q->list_slots[i]->number = i;
        }
        if (!vt::pread_full(q->fd, q->list_slots[i]->rec, kQuarSlotSize, lq_slot_offset(i)))
            return VT_EFAULT;
    }
    return VT_OK;
}

bool header_sane(const unsigned char *h, const char *name)
{
    if (memcmp(h, kQuarMagic, sizeof kQuarMagic) != 0 || hdr_u32(h, kHdrVersion) > kQuarVersion || h[43] != 0)
        return false;
    if (name != nullptr && strcmp(reinterpret_cast<const char *>(h + kHdrName), name) != 0)
        return false;
    uint64_t used = uint64_t(hdr_u32(h, kHdrItemCount)) + hdr_u32(h, kHdrFreeCount);
    return hdr_u32(h, kHdrSlotCount) >= used;
}

// A rotation writes its complete new index into the scratch file (header
// last) before it overwrites the index in place. A scratch file with a
// valid header is therefore complete, and copying it again finishes a
// copy-back that a crash interrupted; any other scratch file is left over
// from a rotation that had not yet touched the index.
core_error_code recover_scratch(libquar2_quarantine *q)
{
    std::string path = lq_scratch_path(q);
    vt::unique_fd sfd(lq_open_existing(path.c_str(), O_RDONLY));
    if (!sfd && (errno == ELOOP || errno == EINVAL)) // not a file a rotation left: removed, never followed
        return unlink(path.c_str()) == 0 || errno == ENOENT ? VT_OK : VT_EFAULT;
    if (!sfd)
        return errno == ENOENT ? VT_OK : VT_EFAULT;
    int64_t size = lq_fd_size(sfd.get());
    unsigned char h[kQuarHeaderSize];
    bool complete = size >= int64_t(kQuarMinIndex) && vt::pread_full(sfd.get(), h, sizeof h, 0) &&
                    header_sane(h, q->name) && hdr_u32(h, kHdrFreeCount) == 0 &&
                    size == int64_t(kQuarMinIndex + kQuarSlotSize * uint64_t(hdr_u32(h, kHdrSlotCount)));
    core_error_code rc = VT_OK;
    if (complete) {
        std::vector<unsigned char> block(65536);
        for (int64_t at = 0; at < size && rc == VT_OK;) {
            size_t n = static_cast<size_t>(std::min<int64_t>(int64_t(block.size()), size - at));
            if (!vt::pread_full(sfd.get(), block.data(), n, at) || !vt::pwrite_full(q->fd, block.data(), n, at))
                rc = VT_EFAULT;
            at += int64_t(n);
        }
        if (rc == VT_OK && (ftruncate(q->fd, size) != 0 || fdatasync(q->fd) != 0))
            rc = VT_EFAULT;
    }
    sfd.reset();
    if (rc == VT_OK)
        unlink(path.c_str());
    return rc;
}

// A journal left by a writer that died: a complete one is applied (the
// change it describes had begun), an incomplete one is dropped (the index
// was not yet touched).
core_error_code recover_journal(libquar2_quarantine *q)
{
    if (access(q->journal_path, F_OK) != 0)
        return errno == ENOENT ? VT_OK : VT_EFAULT;
    lq_journal j;
    if (lq_journal_read(&j, q->journal_path) == VT_OK && lq_journal_apply(&j, q->fd, true) != VT_OK)
        return VT_EFAULT;
    unlink(q->journal_path);
    return VT_OK;
}

core_error_code recover(libquar2_quarantine *q)
{
    core_error_code rc = recover_scratch(q);
    return rc == VT_OK ? recover_journal(q) : rc;
}

// True when the add record `j` read from item `id` is that add's own: the
// last header it writes names id + 1 as the next unique id.
bool record_of_add(const lq_journal &j, uint64_t id)
{
    bool at_header = false;
    const unsigned char *last = nullptr;
    for (const lq_journal_record &r : j.records) {
        if (r.kind == 0)
            at_header = r.offset == 0;
        else if (at_header && r.data.size() == kQuarHeaderSize)
            last = r.data.data();
        else
            at_header = false;
    }
    return last != nullptr && hdr_u64(last, kHdrNextId) == (id + 1 == 0 ? 1 : id + 1);
}

// Reads the next unique id and the checkpoint from the index file.
bool read_ids(const libquar2_quarantine *q, uint64_t *next, uint64_t *checkpoint)
{
    unsigned char h[kQuarHeaderSize];
    if (!vt::pread_full(q->fd, h, sizeof h, 0))
        return false;
    *next = hdr_u64(h, kHdrNextId);
    *checkpoint = hdr_u64(h, kHdrCheckpoint);
    return true;
}

// The refresh after a writer died past an add's durable point: its record
// is applied from the item file (and any that follow it).
core_error_code redo_unapplied_adds(libquar2_quarantine *q)
{
    uint64_t next = 0, checkpoint = 0;
    if (!read_ids(q, &next, &checkpoint))
        return VT_EFAULT;
    return lq_index_redo_adds(q, next);
}

} // namespace

// ---- slots ----

lq_slot *lq_slot_load(libquar2_quarantine *q, int32_t number)
{
    if (number < 0 || uint32_t(number) >= slot_count(q) + 4u)
        return nullptr;
    if (number < 4) {
        if (q->list_slots[number] == nullptr && load_list_slots(q) != VT_OK)
            return nullptr;
        return q->list_slots[number];
    }
    auto *s = new (std::nothrow) lq_slot{};
    if (s == nullptr)
        return nullptr;
    s->record = s->rec;
    s->number = number;
    if (!vt::pread_full(q->fd, s->rec, kQuarSlotSize, lq_slot_offset(number))) {
        delete s;
        return nullptr;
    }
    return s;
}

int lq_slot_reload(libquar2_quarantine *q, lq_slot *slot)
{
    return vt::pread_full(q->fd, slot->rec, kQuarSlotSize, lq_slot_offset(slot->number)) ? 0 : -1;
}

void lq_slot_release(lq_slot *slot)
{
    if (slot != nullptr && slot->number >= 4)
        delete slot;
}

core_error_code lq_index_read_at(libquar2_quarantine *q, int32_t number, size_t offset, size_t length, void *buffer)
{
    if (number < 0 || offset + length > kQuarSlotSize)
        return VT_EINVAL;
    return vt::pread_full(q->fd, buffer, length, lq_slot_offset(number) + static_cast<off_t>(offset)) ? VT_OK
                                                                                                      : VT_EFAULT;
}

core_error_code lq_slot_journal(libquar2_quarantine *, const lq_slot *slot, lq_journal *j)
{
    core_error_code rc = lq_journal_seek(j, static_cast<uint64_t>(lq_slot_offset(slot->number)));
    return rc == VT_OK ? lq_journal_data(j, slot->rec, kQuarSlotSize) : rc;
}

core_error_code lq_index_journal_head(libquar2_quarantine *q, lq_journal *j)
{
    // With every add synced the header names no checkpoint on the disk.
    unsigned char h[kQuarHeaderSize];
    memcpy(h, q->header, sizeof h);
    if (hdr_u64(h, kHdrCheckpoint) == hdr_u64(h, kHdrNextId))
        hdr_set_u64(h, kHdrCheckpoint, 0);
    core_error_code rc = lq_journal_seek(j, 0);
    if (rc == VT_OK)
        rc = lq_journal_data(j, h, kQuarHeaderSize);
    for (int i = 0; i < 4 && rc == VT_OK; ++i)
        rc = lq_slot_journal(q, q->list_slots[i], j);
    return rc;
}

// ---- open, lock ----

core_error_code lq_index_lock_refresh(libquar2_quarantine *q)
{
    if (lq_reclock_acquire(q->lock) != 0)
        return VT_EFAULT;
    // Every change of the index ends with fdatasync (one per change instead
    // of synchronous writes of each piece), so there is nothing to sync here.
    core_error_code rc = recover(q);
    if (rc == VT_OK)
        rc = redo_unapplied_adds(q);
    unsigned char h[kQuarHeaderSize];
    if (rc == VT_OK && !vt::pread_full(q->fd, h, sizeof h, 0))
        rc = VT_EFAULT;
    if (rc == VT_OK) {
        memcpy(q->header, h, sizeof h);
        // An index without a checkpoint has every add synced into it.
        if (hdr_u64(q->header, kHdrCheckpoint) == 0)
            hdr_set_u64(q->header, kHdrCheckpoint, hdr_u64(q->header, kHdrNextId));
        rc = load_list_slots(q);
    }
    if (rc != VT_OK) {
        lq_reclock_release(q->lock);
        return VT_EFAULT;
    }
    return VT_OK;
}

core_error_code lq_index_lock_light(libquar2_quarantine *q)
{
    if (lq_reclock_acquire(q->lock) != 0)
        return VT_EFAULT;
    if (recover(q) != VT_OK) {
        lq_reclock_release(q->lock);
        return VT_EFAULT;
    }
    return VT_OK;
}

core_error_code lq_index_unlock(libquar2_quarantine *q)
{
    return lq_reclock_release(q->lock) == 0 ? VT_OK : VT_EFAULT;
}

void lq_index_free(libquar2_quarantine *q)
{
    if (q == nullptr)
        return;
    for (lq_slot *&s : q->list_slots) {
        delete s;
        s = nullptr;
    }
    if (q->lock != nullptr)
        lq_reclock_destroy(q->lock);
    if (q->fd >= 0)
        close(q->fd);
    free(q->name);
    free(q->directory);
    free(q->index_path);
    free(q->journal_path);
    delete q;
}

namespace {

core_error_code create_new_index(libquar2_quarantine *q)
{
    if (strlen(q->name) > 15)
        return VT_EFAULT;
    lq_new_header(q->header, q->name);
    lq_journal j;
    core_error_code rc = lq_journal_data(&j, q->header, kQuarHeaderSize);
    unsigned char rec[kQuarSlotSize];
    for (int i = 0; i < 4 && rc == VT_OK; ++i) {
        lq_new_list_slot(rec, i);
        rc = lq_journal_data(&j, rec, sizeof rec);
    }
    if (rc == VT_OK && lseek(q->fd, 0, SEEK_SET) != 0)
        rc = VT_EFAULT;
    if (rc == VT_OK)
        rc = lq_journal_commit(q, &j);
    if (rc == VT_OK)
        rc = load_list_slots(q);
    return rc;
}

char *dup_text(const std::string &s)
{
    return strdup(s.c_str());
}

} // namespace

core_error_code lq_index_open(libquar2_qdir *entry, uint32_t flags, libquar2_quarantine **result)
{
    auto *q = new (std::nothrow) libquar2_quarantine{};
    if (q == nullptr)
        return VT_EFAULT;
    q->fd = -1;
    q->min_size = int64_t(kQuarMinIndex);
    q->hdr = q->header;
    std::string index = std::string(entry->path) + "/.vtquaridx";
    q->name = dup_text(entry->name);
    q->directory = dup_text(entry->path);
    q->index_path = dup_text(index);
    q->journal_path = dup_text(index + ".j");
    if (!q->name || !q->directory || !q->index_path || !q->journal_path) {
        lq_index_free(q);
        return VT_EFAULT;
    }
    q->fd = lq_open_existing(q->index_path, O_RDWR | O_NOFOLLOW);
    if (q->fd < 0 && errno == ENOENT && (flags & VTQ_CREATE) && strlen(q->name) <= 15) {
        lq_crash_point("index-missing");
        // Another process may be creating it at the same moment: the second
        // one opens the first one's file rather than replacing it (its
        // items would be lost), and whoever takes the lock first while the
        // file is still empty fills it (below).
        q->fd = lq_open_or_create_owned(q->index_path, O_RDWR | O_NOFOLLOW, 0600);
    }
    if (q->fd < 0 || lq_reclock_create(&q->lock, q->fd, 0, int64_t(kQuarHeaderSize)) != 0) {
        lq_index_free(q);
        return VT_EFAULT;
    }
    if (lq_reclock_acquire(q->lock) != 0) {
        lq_index_free(q);
        return VT_EFAULT;
    }
    // Repair first, then measure: a crash while the index was being created
    // leaves a short file and a journal that completes it; a file still
    // empty is new (made by this open or by another one that has not yet
    // taken the lock) and is filled now.
    core_error_code rc = recover(q);
    int64_t size = lq_fd_size(q->fd);
    bool created = rc == VT_OK && size == 0 && (flags & VTQ_CREATE);
    if (rc == VT_OK && !created && size < q->min_size)
        rc = VT_EFAULT;
    if (rc == VT_OK && created) {
        rc = create_new_index(q);
    } else if (rc == VT_OK) {
        // Adds since the last checkpoint are applied again from their item
        // files (after a power loss the index may hold only part of them),
        // then synced into the index.
        uint64_t next = 0, checkpoint = 0;
        if (!read_ids(q, &next, &checkpoint) || lq_index_redo_adds(q, checkpoint != 0 ? checkpoint : next) != VT_OK ||
            !vt::pread_full(q->fd, q->header, kQuarHeaderSize, 0) || load_list_slots(q) != VT_OK ||
            !header_sane(q->header, q->name))
            rc = VT_EFAULT;
        if (rc == VT_OK && hdr_u64(q->header, kHdrCheckpoint) == 0)
            hdr_set_u64(q->header, kHdrCheckpoint, hdr_u64(q->header, kHdrNextId));
        if (rc == VT_OK)
            rc = lq_index_checkpoint(q);
        if (rc == VT_OK && (flags & VTQ_CREATE) && (entry->max_size || entry->max_entries || entry->max_age))
            rc = lq_index_rotate(entry, q);
    }
    lq_reclock_release(q->lock);
    if (rc != VT_OK) {
        lq_index_free(q);
        return VT_EFAULT;
    }
    q->refcount = 1;
    *result = q;
    return VT_OK;
}

// ---- delete, grow ----

core_error_code lq_slot_delete(libquar2_quarantine *q, int32_t number, unsigned char *copy)
{
    if (number < 4)
        return VT_EINVAL;
    lq_slot_ptr s(lq_slot_load(q, number));
    if (!s)
        return VT_EFAULT;
    // Item slot objects are per call; list slot objects stay.
    lq_slot_ptr prev, next, last_free;
    lq_slot *tail = q->list_slots[3];
    if (slot_state(s.get()) == 0)
        return VT_EFAULT;
    prev.reset(lq_slot_load(q, slot_prev(s.get())));
    next.reset(lq_slot_load(q, slot_next(s.get())));
    if (!prev || !next || prev->number == number || next->number == number)
        return VT_EFAULT;
    if (copy != nullptr)
        memcpy(copy, s->rec, kQuarSlotSize);
    slot_set_next(prev.get(), slot_next(s.get()));
    slot_set_prev(next.get(), slot_prev(s.get()));
    uint64_t size = hdr_u64(s->rec, kSlotSize);
    memset(s->rec, 0, kQuarSlotSize);
    slot_set_next(s.get(), -1);
    slot_set_prev(s.get(), -1);
    hdr_set_u32(q->header, kHdrItemCount, hdr_u32(q->header, kHdrItemCount) - 1);
    hdr_set_u64(q->header, kHdrTotalSize, hdr_u64(q->header, kHdrTotalSize) - size);
    lq_journal j;
    core_error_code rc;
    if ((rc = lq_slot_journal(q, prev.get(), &j)) != VT_OK || (rc = lq_slot_journal(q, s.get(), &j)) != VT_OK ||
        (rc = lq_slot_journal(q, next.get(), &j)) != VT_OK || (rc = lq_index_journal_head(q, &j)) != VT_OK)
        return rc;
    // The list slots may be among prev/next; take the free tail afresh.
    int32_t last = slot_prev(tail);
    if (last == number)
        return VT_EFAULT;
    last_free.reset(lq_slot_load(q, last));
    if (!last_free)
        return VT_EFAULT;
    slot_set_next(s.get(), 3);
    slot_set_prev(s.get(), last);
    slot_set_prev(tail, number);
    slot_set_next(last_free.get(), number);
    hdr_set_u32(q->header, kHdrFreeCount, hdr_u32(q->header, kHdrFreeCount) + 1);
    if ((rc = lq_slot_journal(q, last_free.get(), &j)) != VT_OK || (rc = lq_slot_journal(q, s.get(), &j)) != VT_OK ||
        (rc = lq_slot_journal(q, tail, &j)) != VT_OK || (rc = lq_index_journal_head(q, &j)) != VT_OK)
        return rc;
    return lq_journal_commit(q, &j);
}

core_error_code lq_index_grow(libquar2_quarantine *q, lq_journal *j)
{
    uint32_t s = slot_count(q);
    if (s > INT32_MAX - 100)
        return VT_EFAULT;
    unsigned char block[32 * kQuarSlotSize] = {};
    for (int i = 0; i < 32; ++i) {
        unsigned char *r = block + kQuarSlotSize * size_t(i);
        int32_t k = int32_t(s) + 4 + i;
        vt::put_le32(r + kSlotNext, static_cast<uint32_t>(i == 31 ? 3 : k + 1));
        vt::put_le32(r + kSlotPrev, static_cast<uint32_t>(i == 0 ? 2 : k - 1));
    }
    // Written where the slots belong, not at the end of the file: a crash
    // after an earlier growth may have left bytes beyond the last slot.
    // The block is not journaled: it must be on the disk before the journal
    // that makes the header count it, or a power loss in between would leave
    // a header naming free slots that the file does not hold.
    if (!vt::pwrite_full(q->fd, block, sizeof block, lq_slot_offset(int64_t(s) + 4)) || fdatasync(q->fd) != 0)
        return VT_EFAULT;
    slot_set_next(q->list_slots[2], int32_t(s) + 4);
    slot_set_prev(q->list_slots[3], int32_t(s) + 35);
    hdr_set_u32(q->header, kHdrSlotCount, s + 32);
    hdr_set_u32(q->header, kHdrFreeCount, 32);
    core_error_code rc = lq_index_journal_head(q, j);
    return rc == VT_OK ? lq_journal_commit(q, j) : rc;
}

// ---- walks ----

core_error_code lq_list_walk(libquar2_quarantine *q, int list, int direction, lq_walk_callback cb, void *user)
{
    uint32_t count = slot_count(q);
    int32_t head = direction >= 0 ? list : list + 1, far = direction >= 0 ? list + 1 : list;
    lq_slot *start = q->list_slots[head];
    int32_t at = direction >= 0 ? slot_next(start) : slot_prev(start);
    uint64_t seen = 0;
    unsigned char rec[kQuarSlotSize];
    while (at != far && at >= 0 && uint32_t(at) < count + 4) {
        if (at < 4)
            return VT_EFAULT; // a link into the other list
        if (++seen > count)
            return VT_EFAULT;
        if (!vt::pread_full(q->fd, rec, sizeof rec, lq_slot_offset(at)))
            return VT_EFAULT;
        if (cb != nullptr && cb(rec, at, user) != 0)
            return VT_EFAULT;
        at = static_cast<int32_t>(direction >= 0 ? vt::get_le32(rec + kSlotNext) : vt::get_le32(rec + kSlotPrev));
    }
    return VT_OK;
}

core_error_code lq_handle_items(libquar2_qdir *handle, libquar2_quarantine **q, std::vector<int32_t> &numbers,
                                std::vector<uint64_t> *ids)
{
    if (handle == nullptr || handle->quarantine == nullptr)
        return VT_EFAULT;
    *q = handle->quarantine;
    return lq_list_collect(*q, 0, numbers, ids);
}

core_error_code lq_list_collect(libquar2_quarantine *q, int list, std::vector<int32_t> &result,
                                std::vector<uint64_t> *ids)
{
    result.clear();
    if (ids != nullptr)
        ids->clear();
    core_error_code rc = lq_index_lock_refresh(q);
    if (rc != VT_OK)
        return rc;
    uint32_t capacity = hdr_u32(q->header, list == 0 ? kHdrItemCount : kHdrFreeCount);
    struct Ctx {
        std::vector<int32_t> *out;
        std::vector<uint64_t> *ids;
        uint32_t capacity;
    } ctx{&result, ids, capacity};
    try {
        result.reserve(capacity);
        if (ids != nullptr)
            ids->reserve(capacity);
        rc = lq_list_walk(
            q, list, 1,
            [](const unsigned char *record, int32_t number, void *user) {
                auto *c = static_cast<Ctx *>(user);
                if (c->out->size() >= c->capacity)
                    return 1;
                c->out->push_back(number);
                if (c->ids != nullptr)
                    c->ids->push_back(vt::get_le64(record + kSlotId));
                return 0;
            },
            &ctx);
    } catch (const std::bad_alloc &) {
        rc = VT_ENOMEM;
    }
    lq_index_unlock(q);
    if (rc != VT_OK) {
        result.clear();
        if (ids != nullptr)
            ids->clear();
    }
    return rc;
}

// ---- redo, checkpoint, reset ----

core_error_code lq_index_redo_adds(libquar2_quarantine *q, uint64_t from)
{
    // Bounded by the checkpoint interval in use, with room for indexes that
    // other processes filled between their checkpoints.
    uint64_t id = from;
    for (uint64_t n = 0; n < 64 * kCheckpointEvery && id != 0; ++n, id = id + 1 == 0 ? 1 : id + 1) {
        vt::unique_fd fd(lq_open_existing(lq_item_path(q, id).c_str(), O_RDONLY));
        if (!fd)
            break;
        lq_journal j;
        uint64_t size = 0;
        if (lq_item_trailer_read(fd.get(), &j, &size) != VT_OK || !record_of_add(j, id))
            break;
        if (lq_journal_apply(&j, q->fd, false) != VT_OK)
            return VT_EFAULT;
    }
    return VT_OK;
}

core_error_code lq_index_checkpoint(libquar2_quarantine *q)
{
    static const unsigned char kNoCheckpoint[8] = {};
    uint64_t next = hdr_u64(q->header, kHdrNextId), checkpoint = hdr_u64(q->header, kHdrCheckpoint);
    if (checkpoint == 0)
        return VT_OK;
    if (checkpoint == next) {
        // Nothing to sync; only an index that an older writer left at rest
        // may still name its checkpoint.
        unsigned char on_disk[8];
        if (!vt::pread_full(q->fd, on_disk, sizeof on_disk, kHdrCheckpoint))
            return VT_EFAULT;
        if (memcmp(on_disk, kNoCheckpoint, sizeof on_disk) == 0)
            return VT_OK;
        return vt::pwrite_full(q->fd, kNoCheckpoint, sizeof kNoCheckpoint, kHdrCheckpoint) && fdatasync(q->fd) == 0
                   ? VT_OK
                   : VT_EFAULT;
    }
    // The adds first, then the mark that they are all synced: the records
    // may only go once both are on the disk.
    if (fdatasync(q->fd) != 0)
        return VT_EFAULT;
    hdr_set_u64(q->header, kHdrCheckpoint, next);
    if (!vt::pwrite_full(q->fd, kNoCheckpoint, sizeof kNoCheckpoint, kHdrCheckpoint) || fdatasync(q->fd) != 0)
        return VT_EFAULT;
    // Records can only be left by the adds that a redo looks at; a
    // checkpoint further back (or ahead, in a damaged header) names no
    // range worth visiting id by id.
    constexpr uint64_t kWindow = 64 * kCheckpointEvery;
    uint64_t from = checkpoint;
    if (next - checkpoint > kWindow)
        from = next > kWindow ? next - kWindow : 1;
    for (uint64_t id = from; id != next; id = id + 1 == 0 ? 1 : id + 1) {
        vt::unique_fd fd(lq_open_existing(lq_item_path(q, id).c_str(), O_RDWR));
        lq_journal j;
        uint64_t size = 0;
        if (fd && lq_item_trailer_read(fd.get(), &j, &size) == VT_OK && ftruncate(fd.get(), off_t(size)) != 0)
            return VT_EFAULT;
    }
    return VT_OK;
}

core_error_code lq_index_reset(libquar2_quarantine *q)
{
    if (lq_index_checkpoint(q) != VT_OK)
        return VT_EFAULT;
    // Collect the items, commit the empty index, then remove their files:
    // a crash leaves either every item or none in the index, never a slot
    // whose file has gone.
    std::vector<uint64_t> ids;
    core_error_code rc = lq_list_walk(
        q, 0, 1,
        [](const unsigned char *rec, int32_t, void *user) {
            static_cast<std::vector<uint64_t> *>(user)->push_back(vt::get_le64(rec + kSlotId));
            return 0;
        },
        &ids);
    if (rc != VT_OK) {
        // A damaged list: fall back to every slot in use.
        ids.clear();
        unsigned char rec[kQuarSlotSize];
        for (uint32_t i = 4; i < slot_count(q) + 4; ++i)
            if (vt::pread_full(q->fd, rec, sizeof rec, lq_slot_offset(i)) && vt::get_le32(rec + kSlotState) != 0)
                ids.push_back(vt::get_le64(rec + kSlotId));
    }
    lq_new_header(q->header, q->name);
    for (int i = 0; i < 4; ++i)
        lq_new_list_slot(q->list_slots[i]->rec, i);
    lq_journal j;
    rc = lq_index_journal_head(q, &j);
    if (rc == VT_OK)
        rc = lq_journal_commit(q, &j);
    if (rc != VT_OK || ftruncate(q->fd, off_t(kQuarMinIndex)) != 0 || fdatasync(q->fd) != 0)
        return VT_EFAULT;
    for (uint64_t id : ids)
        unlink(lq_item_path(q, id).c_str());
    return VT_OK;
}

core_error_code lq_index_verify_image(const unsigned char *bytes, size_t length)
{
    if (length < kQuarMinIndex || !header_sane(bytes, nullptr))
        return VT_EFAULT;
    uint64_t count = hdr_u32(bytes, kHdrSlotCount);
    if ((length - kQuarMinIndex) / kQuarSlotSize < count)
        return VT_EFAULT;
    for (int list = 0; list <= 2; list += 2) {
        for (int dir = 1; dir >= -1; dir -= 2) {
            int32_t far = dir > 0 ? list + 1 : list;
            const unsigned char *start = bytes + lq_slot_offset(dir > 0 ? list : list + 1);
            int32_t at = static_cast<int32_t>(vt::get_le32(start + (dir > 0 ? kSlotNext : kSlotPrev)));
            uint64_t seen = 0;
            while (at != far && at >= 4 && uint64_t(at) < count + 4) {
                if (++seen > count)
                    return VT_EFAULT;
                const unsigned char *r = bytes + lq_slot_offset(at);
                at = static_cast<int32_t>(vt::get_le32(r + (dir > 0 ? kSlotNext : kSlotPrev)));
            }
            if (at != far)
                return VT_EFAULT;
        }
    }
    return VT_OK;
}
