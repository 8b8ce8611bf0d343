// The public quarantine operations: configuration from the registry,
// opening by name, adding files, walking, selecting and deleting items.
#include "protection/quarantine/quar_internal.h"

#include "core/base/byte_order.h"
#include "core/base/full_io.h"
#include "core/base/ownership.h"
#include "core/registry/xreg_owners.h"
#include "core/base/private_file.h"
#include "core/base/test_hooks.h"
#include "core/settings/entry_keys.h"
#include "core/text/safe_path.h"

#include <vtux/util.h>
#include <vtux/xreg.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMaxQdirs = 256;
// Metadata streams larger than this are not read from an item file.
constexpr uint32_t kMaxMetadata = 16u << 20;

std::mutex g_config_mutex;
libquar2_qdir *g_qdirs[kMaxQdirs];
int g_qdir_count = 0;
int g_init_count = 0;

void free_entry(libquar2_qdir *e)
{
    if (e == nullptr)
        return;
    free(e->path);
    free(e->name);
    free(e);
}

// Groups of digits and a unit letter; trailing digits without a unit do
// not count.
template <typename Unit>
bool parse_groups(const char *text, size_t max_digits, uint64_t &sum, Unit unit)
{
    sum = 0;
    uint64_t number = 0;
    size_t digits = 0;
    for (const char *p = text; *p; ++p) {
        if (*p >= '0' && *p <= '9') {
            if (++digits > max_digits)
                return false;
            number = number * 10 + uint64_t(*p - '0');
            continue;
        }
        if (digits == 0)
            return false;
        uint64_t value = 0;
        if (!unit(static_cast<char>(*p | 0x20), number, value) || value > UINT64_MAX - sum)
            return false;
        sum += value;
        number = 0;
        digits = 0;
    }
    return true;
}

void slot_init_info(lq_item_info &info, uint32_t sid, uint64_t id, lq_filedata *md)
{
    info.sid = sid;
    info.uuid = id;
    info.metadata = md;
}

} // namespace

bool lq_parse_size(const char *text, uint64_t *result)
{
    uint64_t sum = 0;
    bool ok = parse_groups(text, 14, sum, [](char unit, uint64_t n, uint64_t &v) {
        switch (unit) {
        case 'b':
            v = n;
            return n < 1024;
        case 'k':
            v = n << 10;
            return n < 1024;
        case 'm':
            v = n << 20;
            return n < 1048576;
        case 'g':
            v = n << 30;
            return n <= UINT32_MAX;
        default:
            return false;
        }
    });
    if (ok)
        *result = sum;
    return ok;
}

bool lq_parse_duration(const char *text, uint32_t *result)
{
    uint64_t sum = 0;
    bool ok = parse_groups(text, 4, sum, [](char unit, uint64_t n, uint64_t &v) {
        switch (unit) {
        case 's':
            v = n;
            return n < 60;
        case 'm':
            v = n * 60;
            return n < 60;
        case 'h':
            v = n * 3600;
            return n < 24;
        case 'd':
            v = n * 86400;
            return n < 7;
        case 'w':
            v = n * 604800;
            return true;
        default:
            return false;
        }
    });
    // A total past 32 bits is refused rather than wrapped: a wrapped age
    // would purge items long before their time.
    if (ok && sum > UINT32_MAX)
        ok = false;
    if (ok)
        *result = static_cast<uint32_t>(sum);
    return ok;
}

bool lq_item_selected(const lq_quarfile *item, uint32_t selector, const void *pattern)
{
    if (selector == VTQ_SELECT_UNIQUE_ID)
        return pattern != nullptr && item->id == *static_cast<const uint64_t *>(pattern);
    if (selector >= 0xFFF00000u || (selector & VTQ_PARAMTYPE_MASK) != VTQ_PT_STRING || pattern == nullptr)
        return false;
    lq_param *p = lq_filedata_get_param(item->metadata, selector);
    return p != nullptr && p->value.text != nullptr && globcmp(p->value.text, static_cast<const char *>(pattern)) == 0;
}

lq_filedata *lq_item_metadata_parse(const unsigned char *bytes, size_t length)
{
    if (length < kItemHeaderSize)
        return nullptr;
    uint32_t n = vt::get_le32(bytes + 48);
    if (n > length - kItemHeaderSize || n > kMaxMetadata)
        return nullptr;
    return lq_filedata_fromstream(bytes + kItemHeaderSize, static_cast<int32_t>(n));
}

namespace {

// Makes every add so far part of the synced index, so that item files are
// at rest (without the record of their add) before anyone reads them.
// `locked`: the caller holds the index lock (its header copy may be stale).
core_error_code settle_adds(libquar2_quarantine *q, bool locked)
{
    if (!locked) {
        if (lq_index_lock_refresh(q) != VT_OK)
            return VT_EFAULT;
        core_error_code rc = lq_index_checkpoint(q);
        lq_index_unlock(q);
        return rc;
    }
    if (!vt::pread_full(q->fd, q->header, kQuarHeaderSize, 0))
        return VT_EFAULT;
    return lq_index_checkpoint(q);
}

} // namespace

lq_quarfile *lq_quarfile_open(libquar2_quarantine *q, int32_t number, int lock)
{
    if (lock && lq_index_lock_light(q) != VT_OK)
        return nullptr;
    unsigned char rec[kQuarSlotSize];
    bool ok = number >= 4 && uint32_t(number) < slot_count(q) + 4 &&
              lq_index_read_at(q, number, 0, kQuarSlotSize, rec) == VT_OK;
    if (lock)
        lq_index_unlock(q);
    uint64_t id = vt::get_le64(rec + kSlotId);
    if (!ok || vt::get_le32(rec + kSlotState) == 0 || id == 0)
        return nullptr;
    lq_quarfile_ptr item(static_cast<lq_quarfile *>(calloc(1, sizeof(lq_quarfile))));
    if (!item)
        return nullptr;
    item->id = id;
    item->hdr = item->header;
    item->path = strdup(lq_item_path(q, id).c_str());
    vt::unique_fd fd(item->path ? vt::open_existing_plain(item->path, O_RDONLY) : -1);
    struct stat st {};
    unsigned char head[kItemHeaderSize];
    if (!fd || fstat(fd.get(), &st) != 0 || !vt::pread_full(fd.get(), head, sizeof head, 0))
        return nullptr;
    // An item that still carries the record of its add is settled first:
    // readers see only the item's own bytes.
    uint64_t end = kItemHeaderSize + uint64_t(vt::get_le32(head + 48)) + vt::get_le32(head + 44);
    lq_journal added;
    uint64_t stored = 0;
    if (uint64_t(st.st_size) > end && lq_item_trailer_read(fd.get(), &added, &stored) == VT_OK &&
        (settle_adds(q, !lock) != VT_OK || fstat(fd.get(), &st) != 0 || uint64_t(st.st_size) != stored))
        return nullptr;
    if ((item->stream = fdopen(fd.get(), "rb")) == nullptr)
        return nullptr;
    fd.release(); // the stream has it
    uint32_t n = 0;
    std::vector<unsigned char> md;
    ok = fread(item->header, 1, kItemHeaderSize, item->stream) == kItemHeaderSize;
    if (ok) {
        n = vt::get_le32(item->header + 48);
        ok = n <= kMaxMetadata && uint64_t(n) <= uint64_t(st.st_size) - kItemHeaderSize;
    }
    if (ok) {
        md.resize(n);
        ok = n == 0 || fread(md.data(), 1, n, item->stream) == n;
    }
    if (ok)
        item->metadata = lq_filedata_fromstream(md.data(), static_cast<int32_t>(n));
    item->metadata_length = n;
    if (!ok || item->metadata == nullptr)
        return nullptr;
    return item.release();
}

int lq_quarfile_close(lq_quarfile *item)
{
    if (item == nullptr)
        return 0;
    if (item->stream != nullptr)
        fclose(item->stream);
    free(item->path);
    lq_filedata_destroy(item->metadata);
    free(item);
    return 0;
}

extern "C" {

core_error_code libquar2_init(void)
{
    std::lock_guard<std::mutex> guard(g_config_mutex);
    if (g_init_count > 0) {
        ++g_init_count;
        return VT_OK;
    }
    std::vector<char> base(4096, 0);
    vt::xreg_enum_ptr en;
    if (XRegGetValue(LOCAL_MACHINE, "/VTUX/Quarantine/BasePath", base.data(), 4096) != 0 ||
        XRegEnumOpen2(LOCAL_MACHINE, "/VTUX/Quarantine/Directories", vt::out(en)) != 0)
        return VT_EFAULT;
    core_error_code rc = VT_OK;
    for (;;) {
        char name[100] = {};
        int r = XRegEnumRead2(LOCAL_MACHINE, en.get(), name, sizeof name);
        if (r == XREG_ENOMORE)
            break;
        if (r != 0) {
            rc = VT_EFAULT;
            break;
        }
        if (g_qdir_count >= kMaxQdirs)
            continue; // the table is full; further directories are not served
        // A quarantine is the folder of its name below BasePath, where items
        // are written and deleted as root: "." or ".." would be BasePath
        // itself or the folder above it. Such a name is no quarantine, and
        // its users are told that no quarantine of that name exists.
        if (!vt::safe_path_component(name, vt::kEntryName))
            continue;
        auto *e = static_cast<libquar2_qdir *>(calloc(1, sizeof(libquar2_qdir)));
        std::string dir = std::string(base.data()) + "/" + name;
        if (e == nullptr || (e->path = strdup(dir.c_str())) == nullptr || (e->name = strdup(name)) == nullptr) {
            free_entry(e);
            rc = VT_EFAULT;
            break;
        }
        auto value = [&](const char *leaf, const char *fallback) {
            char buf[50] = {};
            std::string key = std::string("/VTUX/Quarantine/Directories/") + name + "/" + leaf;
            if (XRegGetValue(LOCAL_MACHINE, key.c_str(), buf, sizeof buf) != 0)
                return std::string(fallback);
            return std::string(buf);
        };
        if (!lq_parse_size(value(vt::kQuarantineLimitKeys[vt::kQuarantineMaxSize].path, "0b").c_str(), &e->max_size))
            e->max_size = 0;
        unsigned entries = 0;
        if (sscanf(value(vt::kQuarantineLimitKeys[vt::kQuarantineMaxEntries].path, "0").c_str(), "%u", &entries) == 1)
            e->max_entries = entries;
        if (!lq_parse_duration(value(vt::kQuarantineLimitKeys[vt::kQuarantineTTL].path, "0s").c_str(), &e->max_age))
            e->max_age = 0;
        g_qdirs[g_qdir_count++] = e;
    }
    if (rc == VT_OK)
        g_init_count = 1;
    return rc;
}

core_error_code libquar2_uninit(void)
{
    std::lock_guard<std::mutex> guard(g_config_mutex);
    if (g_init_count > 1) {
        --g_init_count;
        return VT_OK;
    }
    g_init_count = 0;
    for (int i = 0; i < g_qdir_count; ++i) {
        libquar2_qdir *e = g_qdirs[i];
        if (e->quarantine != nullptr)
            libquar2_close_quarantine(e);
        // An entry whose quarantine a user still holds stays valid for him.
        if (e->quarantine == nullptr)
            free_entry(e);
        g_qdirs[i] = nullptr;
    }
    g_qdir_count = 0;
    return VT_OK;
}

core_error_code libquar2_get_qdirs(libquar2_qdir ***table, int *count)
{
    std::lock_guard<std::mutex> guard(g_config_mutex);
    if (g_init_count > 0 && table != nullptr && count != nullptr) {
        *table = g_qdirs;
        *count = g_qdir_count;
    }
    return VT_OK;
}

core_error_code libquar2_open_quarantine(const char *name, uint32_t flags, libquar2_qdir **handle)
{
    if (name == nullptr || handle == nullptr)
        return VT_ENOENT;
    std::lock_guard<std::mutex> guard(g_config_mutex);
    for (int i = 0; i < g_qdir_count; ++i) {
        libquar2_qdir *e = g_qdirs[i];
        if (strcasecmp(e->name, name) != 0)
            continue;
        if (e->quarantine != nullptr) {
            if (lq_reclock_acquire(e->quarantine->lock) != 0)
                return VT_ENOENT;
            ++e->quarantine->refcount;
            lq_reclock_release(e->quarantine->lock);
        } else {
            if (lq_index_open(e, flags, &e->quarantine) != VT_OK) {
                e->quarantine = nullptr;
                return VT_ENOENT;
            }
            e->quarantine->refcount = 2;
        }
        *handle = e;
        return VT_OK;
    }
    return VT_ENOENT;
}

core_error_code libquar2_close_quarantine(libquar2_qdir *handle)
{
    if (handle == nullptr || handle->quarantine == nullptr)
        return VT_OK;
    libquar2_quarantine *q = handle->quarantine;
    // A closed quarantine is at rest: its adds synced into the index and
    // every item file without the record of its add.
    if (lq_index_lock_refresh(q) == VT_OK) {
        lq_index_checkpoint(q);
        lq_index_unlock(q);
    }
    if (lq_reclock_acquire(q->lock) != 0)
        return VT_OK;
    int32_t left = q->refcount > 0 ? --q->refcount : 0;
    lq_reclock_release(q->lock);
    if (left == 0) {
        // The entry itself stays in the configuration table until uninit,
        // so that the table never points at freed memory.
        handle->quarantine = nullptr;
        lq_index_free(q);
    }
    return VT_OK;
}

core_error_code libquar2_add_file(libquar2_qdir *handle, const char *path, lq_filedata *metadata, uint32_t flags)
{
    if (handle == nullptr || handle->quarantine == nullptr || path == nullptr || metadata == nullptr)
        return VT_EFAULT;
    libquar2_quarantine *q = handle->quarantine;
    lq_journal_ptr journal(lq_journal_create());
    if (!journal)
        return VT_ENOMEM;
    lq_journal *j = journal.get();
    if (lq_index_lock_refresh(q) != VT_OK)
        return VT_EFAULT;
    core_error_code rc = VT_OK;
    vt::unique_fd src, dst;
    vt::malloc_ptr<unsigned char> stream;
    std::string item_path;
    bool item_created = false, indexed = false;
    lq_slot_ptr n_slot, f_slot, p_slot;
    do {
        if (hdr_u32(q->header, kHdrFreeCount) == 0 && (rc = lq_index_grow(q, j)) != VT_OK)
            break;
        rc = VT_EFAULT;
        time_t now = time(nullptr);
        // The source is checked on the descriptor that is read: a link or
        // FIFO swapped in after a check by name is neither followed nor waited on.
        struct stat st {};
        src.reset(vt::open_existing_plain(path, O_RDONLY));
        if (!src || fstat(src.get(), &st) != 0)
            break;
        uint32_t size32 = static_cast<uint32_t>(st.st_size);
        auto put = [&](uint32_t id, const void *v) {
            return lq_filedata_set_param(metadata, id, v) == 0 || lq_filedata_add_param(metadata, id, v) == 0;
        };
        if (!put(QPN_I_SIZE, reinterpret_cast<const void *>(intptr_t(int32_t(size32)))) ||
            !put(QPN_I_TIMESTAMP, reinterpret_cast<const void *>(intptr_t(int32_t(now)))) || !put(QPN_SZ_OFNAME, path))
            break;
        int32_t md_length = 0;
        unsigned char *bytes = nullptr;
        int streamed = lq_filedata_tostream(metadata, &bytes, &md_length);
        stream.reset(bytes);
        if (streamed != 0)
            break;
        uint64_t item_size = uint64_t(st.st_size) + uint64_t(md_length) + kItemHeaderSize;
        // An item that the size limit would trim away at once is refused:
        // removing the source and keeping nothing would lose it.
        if (handle->max_size != 0 && item_size > handle->max_size)
            break;
        int32_t n = slot_next(q->list_slots[2]);
        if (n < 4)
            break;
        n_slot.reset(lq_slot_load(q, n));
        if (!n_slot || slot_state(n_slot.get()) != 0)
            break;
        f_slot.reset(lq_slot_load(q, slot_next(n_slot.get())));
        p_slot.reset(lq_slot_load(q, slot_prev(q->list_slots[1])));
        if (!f_slot || !p_slot || p_slot->number == n || f_slot->number == n || f_slot->number == p_slot->number)
            break;
        uint64_t id = hdr_u64(q->header, kHdrNextId);
        item_path = lq_item_path(q, id);
        // The whole item (with the record of its add) is synced before the
        // index names it, so a crash never leaves an indexed item without
        // its content. Private whatever the umask: only the product user (and root) may read
        // what was taken out of circulation.
        dst.reset(lq_open_owned(item_path.c_str(), O_RDWR, 0600));
        if (!dst)
            break;
        item_created = true;
        unsigned char head[kItemHeaderSize] = {};
        memcpy(head, kQuarMagic, sizeof kQuarMagic);
        memcpy(head + 24, q->header + kHdrVersion, 4);
        memcpy(head + 28, q->header + kHdrName, 16);
        vt::put_le32(head + 44, size32);
        vt::put_le32(head + 48, static_cast<uint32_t>(md_length));
        if (write(dst.get(), head, sizeof head) != ssize_t(sizeof head) ||
            write(dst.get(), stream.get(), size_t(md_length)) != md_length)
            break;
        unsigned char block[8192];
        uint64_t copied = 0;
        bool copy_ok = true;
        for (;;) {
            ssize_t got = read(src.get(), block, sizeof block);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                copy_ok = false;
                break;
            }
            if (got == 0)
                break;
            vt::hook::quarantined_content(block, size_t(got), copied);
            lq_scramble(block, size_t(got));
            if (write(dst.get(), block, size_t(got)) != got) {
                copy_ok = false;
                break;
            }
            copied += uint64_t(got);
            lq_crash_point("add-content");
        }
        if (!copy_ok || copied != uint64_t(st.st_size))
            break;
        lq_crash_point("add-item-written");

        // Take N off the free list ...
        lq_slot *s2 = q->list_slots[2], *s1 = q->list_slots[1];
        slot_set_next(s2, slot_next(n_slot.get()));
        slot_set_prev(f_slot.get(), 2);
        slot_set_next(n_slot.get(), -1);
        slot_set_prev(n_slot.get(), -1);
        hdr_set_u32(q->header, kHdrFreeCount, hdr_u32(q->header, kHdrFreeCount) - 1);
        if ((rc = lq_index_journal_head(q, j)) != VT_OK || (rc = lq_slot_journal(q, f_slot.get(), j)) != VT_OK ||
            (rc = lq_slot_journal(q, n_slot.get(), j)) != VT_OK)
            break;
        // ... and link it in as the newest item.
        slot_set_prev(n_slot.get(), p_slot->number);
        slot_set_next(n_slot.get(), 1);
        hdr_set_u64(n_slot->rec, kSlotSize, item_size);
        hdr_set_u64(n_slot->rec, kSlotTime, static_cast<uint64_t>(int64_t(int32_t(now))));
        hdr_set_u32(n_slot->rec, kSlotState, 1);
        hdr_set_u64(n_slot->rec, kSlotId, id);
        slot_set_next(p_slot.get(), n);
        slot_set_prev(s1, n);
        hdr_set_u32(q->header, kHdrItemCount, hdr_u32(q->header, kHdrItemCount) + 1);
        hdr_set_u64(q->header, kHdrTotalSize, hdr_u64(q->header, kHdrTotalSize) + item_size);
        hdr_set_u64(q->header, kHdrNextId, id + 1 == 0 ? 1 : id + 1);
        if ((rc = lq_index_journal_head(q, j)) != VT_OK || (rc = lq_slot_journal(q, p_slot.get(), j)) != VT_OK ||
            (rc = lq_slot_journal(q, n_slot.get(), j)) != VT_OK)
            break;
        // One durable point: the record of the add is written after the
        // item's content and synced with it. The index slots follow without a
        // sync; the next lock after a crash, or the next open after a power
        // loss, applies the record again from the item file.
        if ((rc = lq_item_trailer_write(j, dst.get(), item_size)) != VT_OK)
            break;
        item_created = false; // committed: the item stays whatever follows
        rc = lq_journal_apply(j, q->fd, false);
        lq_crash_point("journal-applied");
        if (rc != VT_OK)
            break;
        indexed = true;
        lq_crash_point("add-indexed");
        if (id + 1 - hdr_u64(q->header, kHdrCheckpoint) >= kCheckpointEvery && (rc = lq_index_checkpoint(q)) != VT_OK)
            break;
        rc = lq_index_trim(handle);
        if (rc != VT_OK)
            break; // the item is complete and stays; so does the source
        if (!(flags & VTQ_JUST_COPY))
            unlink(path);
    } while (false);
    dst.reset();
    src.reset();
    if (rc != VT_OK && item_created && !indexed)
        unlink(item_path.c_str());
    lq_index_unlock(q);
    return rc;
}

namespace {

// What a listing reads of an item at once: the header and most metadata.
constexpr size_t kPeekBytes = 4096;

// The metadata of the item with unique id `id` (taken from its slot under
// the index lock), read from its file with one read and no lock: the file is
// named by the id alone, so an item removed since fails to open and a slot
// used again names another file. Null when the file cannot be read or its
// metadata does not parse; `unsettled` is set (and null returned) when the
// file still carries the record of its add.
lq_filedata *peek_metadata(libquar2_quarantine *q, uint64_t id, bool *unsettled)
{
    // One read of the first page mostly tells all a listing needs: a read
    // that comes back short has seen the whole file, and so its size. Only a
    // page that comes back full asks fstat for the size, and for the type. A
    // name that is not a regular file either fails the read (a FIFO, which
    // O_NONBLOCK keeps from hanging the open, or a folder) or gives bytes
    // that are checked as any item's are.
    vt::unique_fd fd(::open(lq_item_path(q, id).c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return nullptr;
    std::vector<unsigned char> bytes(kPeekBytes);
    ssize_t got = vt::pread_upto(fd.get(), bytes.data(), bytes.size(), 0);
    if (got < 0)
        return nullptr;
    uint64_t size = uint64_t(got);
    if (size == bytes.size()) {
        struct stat st {};
        if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return nullptr;
        size = uint64_t(st.st_size);
    }
    if (size < kItemHeaderSize)
        return nullptr;
    bytes.resize(std::min<uint64_t>(size, bytes.size()));
    uint32_t n = vt::get_le32(bytes.data() + 48);
    if (n > kMaxMetadata || uint64_t(n) > size - kItemHeaderSize)
        return nullptr;
    if (size > kItemHeaderSize + uint64_t(n) + vt::get_le32(bytes.data() + 44)) {
        *unsettled = true;
        return nullptr;
    }
    if (kItemHeaderSize + n > bytes.size()) {
        size_t had = bytes.size();
        bytes.resize(kItemHeaderSize + n);
        if (!vt::pread_full(fd.get(), bytes.data() + had, bytes.size() - had, off_t(had)))
            return nullptr;
    }
    return lq_item_metadata_parse(bytes.data(), bytes.size());
}

core_error_code walk_items(libquar2_qdir *handle, uint32_t selector, const void *pattern, bool filter,
                           libquar2_item_callback callback)
{
    libquar2_quarantine *q = nullptr;
    std::vector<int32_t> numbers;
    std::vector<uint64_t> ids;
    core_error_code rc = lq_handle_items(handle, &q, numbers, &ids);
    if (rc != VT_OK)
        return rc;
    for (size_t i = 0; i < numbers.size(); ++i) {
        // An item still carrying the record of its add is opened the
        // ordinary way, which settles it under the lock.
        bool unsettled = false;
        lq_quarfile view{};
        view.id = ids[i];
        view.metadata = peek_metadata(q, ids[i], &unsettled);
        lq_quarfile_ptr item(unsettled ? lq_quarfile_open(q, numbers[i], 1) : nullptr);
        const lq_quarfile *found = item ? item.get() : view.metadata != nullptr ? &view : nullptr;
        bool selected = found != nullptr && (!filter || lq_item_selected(found, selector, pattern));
        if (selected && callback != nullptr) {
            lq_item_info info{};
            slot_init_info(info, uint32_t(numbers[i]), found->id, found->metadata);
            callback(&info);
        }
        lq_filedata_destroy(view.metadata);
        if (selected && filter && selector == VTQ_SELECT_UNIQUE_ID)
            break;
    }
    return VT_OK;
}

} // namespace

core_error_code libquar2_list(libquar2_qdir *handle, libquar2_item_callback callback)
{
    return walk_items(handle, 0, nullptr, false, callback);
}

core_error_code libquar2_search(libquar2_qdir *handle, uint32_t selector, const void *pattern,
                                libquar2_item_callback callback)
{
    return walk_items(handle, selector, pattern, true, callback);
}

core_error_code libquar2_list_su(libquar2_qdir *handle, const siduuid *list, int count, libquar2_item_callback callback)
{
    if (handle == nullptr || handle->quarantine == nullptr)
        return VT_EFAULT;
    for (int i = 0; list != nullptr && i < count; ++i) {
        lq_quarfile_ptr item(lq_quarfile_open(handle->quarantine, int32_t(list[i].sid), 1));
        lq_item_info info{};
        if (item && item->id == list[i].uuid) {
            slot_init_info(info, list[i].sid, item->id, item->metadata);
            if (callback)
                callback(&info);
        } else {
            lq_filedata *empty = lq_filedata_create();
            slot_init_info(info, 0, 0, empty);
            if (callback)
                callback(&info);
            lq_filedata_destroy(empty);
        }
    }
    return VT_OK;
}

core_error_code libquar2_build_siduuid_list(libquar2_qdir *handle, siduuid **list, int *count)
{
    if (list == nullptr || count == nullptr)
        return 0;
    *list = nullptr;
    *count = 0;
    if (handle == nullptr || handle->quarantine == nullptr)
        return 0;
    libquar2_quarantine *q = handle->quarantine;
    if (lq_index_lock_refresh(q) != VT_OK)
        return 0;
    std::vector<siduuid> found;
    core_error_code rc = lq_list_walk(
        q, 0, 1,
        [](const unsigned char *rec, int32_t number, void *user) {
            static_cast<std::vector<siduuid> *>(user)->push_back({uint32_t(number), vt::get_le64(rec + kSlotId)});
            return 0;
        },
        &found);
    lq_index_unlock(q);
    if (rc != VT_OK || found.empty())
        return 0;
    auto *out = static_cast<siduuid *>(malloc(found.size() * sizeof(siduuid)));
    if (out == nullptr)
        return 0;
    memcpy(out, found.data(), found.size() * sizeof(siduuid));
    *list = out;
    *count = int(found.size());
    return 0;
}

core_error_code libquar2_parse_siduuid_list(const char *const *texts, int count, siduuid **list)
{
    if (list == nullptr || count < 0)
        return VT_EINVAL;
    auto *out = static_cast<siduuid *>(calloc(size_t(count) + 1, sizeof(siduuid)));
    if (out == nullptr)
        return VT_ENOMEM;
    for (int i = 0; texts != nullptr && i < count; ++i) {
        const char *text = texts[i];
        const char *colon = text ? strchr(text, ':') : nullptr;
        if (colon == nullptr)
            continue;
        // Parsed from copies: the caller's texts are never written to.
        std::string sid(text, colon);
        unsigned s = 0;
        unsigned long long u = 0;
        if (sscanf(sid.c_str(), "%u", &s) != 1)
            s = 0;
        if (sscanf(colon + 1, "%llu", &u) != 1)
            u = 0;
        out[i].sid = s;
        out[i].uuid = u;
    }
    *list = out;
    return VT_OK;
}

core_error_code libquar2_delete(libquar2_qdir *handle, uint32_t selector, const void *pattern,
                                libquar2_delete_callback callback)
{
    libquar2_quarantine *q = nullptr;
    std::vector<int32_t> numbers;
    core_error_code rc = lq_handle_items(handle, &q, numbers);
    if (rc != VT_OK)
        return rc;
    for (int32_t number : numbers) {
        if (lq_index_lock_refresh(q) != VT_OK)
            continue;
        lq_quarfile_ptr item(lq_quarfile_open(q, number, 0));
        bool selected = item && lq_item_selected(item.get(), selector, pattern);
        if (selected) {
            if (callback != nullptr)
                callback(item->path);
            if (lq_slot_delete(q, number, nullptr) == VT_OK)
                unlink(item->path);
        }
        item.reset();
        lq_index_unlock(q);
        if (selected && selector == VTQ_SELECT_UNIQUE_ID)
            break;
    }
    return VT_OK;
}

core_error_code libquar2_delete_su(libquar2_qdir *handle, const siduuid *list, int count,
                                   libquar2_delete_callback callback)
{
    if (handle == nullptr || handle->quarantine == nullptr)
        return VT_EFAULT;
    libquar2_quarantine *q = handle->quarantine;
    core_error_code rc = lq_index_lock_refresh(q);
    if (rc != VT_OK)
        return rc;
    for (int i = 0; list != nullptr && i < count; ++i) {
        lq_quarfile_ptr item(lq_quarfile_open(q, int32_t(list[i].sid), 0));
        if (item && item->id == list[i].uuid) {
            if (callback != nullptr)
                callback(item->path);
            if (lq_slot_delete(q, int32_t(list[i].sid), nullptr) == VT_OK)
                unlink(item->path);
        }
    }
    lq_index_unlock(q);
    return VT_OK;
}

core_error_code libquar2_purge_quarantine(libquar2_qdir *handle)
{
    if (handle == nullptr || handle->quarantine == nullptr)
        return VT_EFAULT;
    libquar2_quarantine *q = handle->quarantine;
    core_error_code rc = lq_index_lock_refresh(q);
    if (rc != VT_OK)
        return rc;
    rc = lq_index_reset(q);
    lq_index_unlock(q);
    return rc;
}

core_error_code libquar2_check(libquar2_qdir *handle)
{
    if (handle == nullptr || handle->quarantine == nullptr)
        return VT_OK;
    libquar2_quarantine *q = handle->quarantine;
    if (lq_index_lock_refresh(q) != VT_OK)
        return VT_OK;
    uint64_t counted = 0;
    auto count = [](const unsigned char *, int32_t, void *user) {
        ++*static_cast<uint64_t *>(user);
        return 0;
    };
    for (int list = 0; list <= 2; list += 2) {
        lq_list_walk(q, list, 1, count, &counted);
        lq_list_walk(q, list, -1, count, &counted);
    }
    lq_index_unlock(q);
    return VT_OK;
}

} // extern "C"
