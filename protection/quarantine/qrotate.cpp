// Rotation and trimming of a quarantine index. A rotation writes the new
// index into a scratch file beside it (header last) and only then copies it
// over the index, so that a crash leaves either the old index or a complete
// scratch file, which the next open copies again.
#include "protection/quarantine/quar_internal.h"

#include "core/base/byte_order.h"
#include "core/base/full_io.h"
#include "core/base/ownership.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Applies a quarantine's age, count and size limits in two ways, both on an index whose lock the
// caller holds. Rotation loads the item slots into memory, sorts them oldest first, drops what the
// limits exclude and writes a compact new index. Trimming instead deletes single items from the
// old end of the list through journaled changes, which suits the few items an add pushes out.
// Either way an item's file is unlinked only after the index has stopped naming it.
core_error_code lq_index_rotate(libquar2_qdir *entry, libquar2_quarantine *q)
{
    int64_t file_size = lq_fd_size(q->fd);
    if (file_size < int64_t(kQuarMinIndex))
        return VT_EFAULT;
    // Neither the file size nor the header's slot count is relied on alone: a 1032-byte file whose
    // header claims 32 slots yields (1032 - 392) / 64 = 10.
    int64_t n = std::min<int64_t>((file_size - int64_t(kQuarMinIndex)) / int64_t(kQuarSlotSize), slot_count(q));
    struct Item {
        unsigned char rec[kQuarSlotSize];
    };
    std::vector<Item> items;
    try {
        items.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc &) {
        return VT_EFAULT;
    }
    if (n > 0 && !vt::pread_full(q->fd, items.data(), size_t(n) * kQuarSlotSize, lq_slot_offset(4)))
        return VT_EFAULT;
    auto in_use = [](const Item &i) { return vt::get_le32(i.rec + kSlotState) != 0; };
    auto time_of = [](const Item &i) { return static_cast<int64_t>(vt::get_le64(i.rec + kSlotTime)); };
    // Free slots compare equal and sort behind the used ones; stable sorting keeps items of the
    // same second in slot order.
    auto order = [&](const Item &a, const Item &b) {
        if (in_use(a) != in_use(b))
            return in_use(a);
        return in_use(a) && time_of(a) < time_of(b);
    };
    int64_t count = std::min<int64_t>(hdr_u32(q->header, kHdrItemCount), n);
    if (count != 0)
        std::stable_sort(items.begin(), items.end(), order);
    std::vector<uint64_t> removed;
    uint64_t total = 0;
    time_t now = time(nullptr);
    int64_t first = count;
    // The bound stays at first while count falls, so every candidate is visited.
    for (int64_t i = 0; i < first; ++i) {
        Item &it = items[size_t(i)];
        uint64_t id = vt::get_le64(it.rec + kSlotId);
        if (!in_use(it)) {
            --count;
        } else if (entry->max_age != 0 &&
                   static_cast<int32_t>(uint32_t(now) - uint32_t(time_of(it))) >= int64_t(entry->max_age)) {
            // The signed difference makes a time in the future negative, so such an item is kept.
            // Clearing the state lets the next sort move the record out of the way.
            vt::put_le32(it.rec + kSlotState, 0);
            removed.push_back(id);
            --count;
        } else if (access(lq_item_path(q, id).c_str(), F_OK) != 0) {
            vt::put_le32(it.rec + kSlotState, 0);
            --count;
        } else {
            total += vt::get_le64(it.rec + kSlotSize);
        }
    }
    // Survivors become items[0] to items[count - 1], still oldest first; the dropping and copying
    // below rely on that.
    if (count != 0)
        std::stable_sort(items.begin(), items.begin() + first, order);
    size_t oldest = 0;
    auto drop_oldest = [&]() {
        Item &it = items[oldest++];
        removed.push_back(vt::get_le64(it.rec + kSlotId));
        total -= vt::get_le64(it.rec + kSlotSize);
        --count;
    };
    // Zero means no limit. With 5 items and a limit of 3, two are dropped, leaving oldest = 2 and
    // count = 3.
    while (entry->max_entries != 0 && count > int64_t(entry->max_entries))
        drop_oldest();
    while (entry->max_size != 0 && total > entry->max_size && count > 0)
        drop_oldest();

    // The new index image: header, list slots, the kept items relinked.
    std::vector<unsigned char> image(kQuarMinIndex + kQuarSlotSize * size_t(count), 0);
    for (int i = 0; i < 4; ++i)
        lq_new_list_slot(image.data() + lq_slot_offset(i), i);
    unsigned char *s0 = image.data() + lq_slot_offset(0), *s1 = image.data() + lq_slot_offset(1);
    // With 3 items in slots 4 to 6, list slot 0 points forward to 4 and list slot 1 back to 6;
    // slot 5 gets next 6 and previous 4. With none, the two ends point at each other.
    vt::put_le32(s0 + kSlotNext, static_cast<uint32_t>(count ? 4 : 1));
    vt::put_le32(s1 + kSlotPrev, static_cast<uint32_t>(count ? count + 3 : 0));
    for (int64_t i = 0; i < count; ++i) {
        unsigned char *r = image.data() + lq_slot_offset(i + 4);
        memcpy(r, items[oldest + size_t(i)].rec, kQuarSlotSize);
        vt::put_le32(r + kSlotNext, static_cast<uint32_t>(i == count - 1 ? 1 : i + 5));
        vt::put_le32(r + kSlotPrev, static_cast<uint32_t>(i == 0 ? 0 : i + 3));
    }
    unsigned char h[kQuarHeaderSize];
    lq_new_header(h, q->name);
    hdr_set_u32(h, kHdrSlotCount, uint32_t(count));
    hdr_set_u32(h, kHdrItemCount, uint32_t(count));
    hdr_set_u64(h, kHdrTotalSize, total);
    // Item files are named by id, so restarting the ids could make a later add overwrite a kept
    // item's file.
    hdr_set_u64(h, kHdrNextId, hdr_u64(q->header, kHdrNextId));
    memcpy(image.data(), h, sizeof h);

    // Scratch copy, complete and synced, header written last.
    std::string scratch = lq_scratch_path(q);
    vt::unique_fd sfd(lq_open_owned(scratch.c_str(), O_RDWR | O_NOFOLLOW, 0600));
    if (!sfd)
        return VT_EFAULT;
    // Without a sync between body and header, a power loss could leave a valid header above
    // missing slots.
    bool ok = vt::pwrite_full(sfd.get(), image.data() + kQuarHeaderSize, image.size() - kQuarHeaderSize,
                            kQuarHeaderSize) &&
              fdatasync(sfd.get()) == 0;
    lq_crash_point("rotate-scratch-body");
    ok = ok && vt::pwrite_full(sfd.get(), image.data(), kQuarHeaderSize, 0) && fdatasync(sfd.get()) == 0;
    sfd.reset();
    if (!ok) {
        unlink(scratch.c_str());
        return VT_EFAULT;
    }
    lq_crash_point("rotate-scratch-done");
    // Copy back into the same file (other users keep their descriptors),
    // still under the lock; a crash in here is finished from the scratch.
    size_t half = image.size() / 2;
    ok = vt::pwrite_full(q->fd, image.data() + half, image.size() - half, static_cast<off_t>(half));
    lq_crash_point("rotate-copy");
    ok = ok && vt::pwrite_full(q->fd, image.data(), half, 0) && ftruncate(q->fd, off_t(image.size())) == 0 &&
         fdatasync(q->fd) == 0;
    if (!ok)
        return VT_EFAULT; // the scratch stays and repairs the index at the next lock
    // Only now is the index itself synced; removing the scratch earlier would leave nothing to
    // repair from.
    unlink(scratch.c_str());
    // The copies in memory must match the new file, because later calls follow their links and
    // counts.
    memcpy(q->header, h, sizeof h);
    for (int i = 0; i < 4; ++i)
        memcpy(q->list_slots[i]->rec, image.data() + lq_slot_offset(i), kQuarSlotSize);
    for (uint64_t id : removed)
        unlink(lq_item_path(q, id).c_str());
    return VT_OK;
}

namespace {
// Expects a non-empty list: on an empty one the next slot is list end 1, which lq_slot_delete
// refuses. The record is copied out because its id is still needed to name the file.
core_error_code remove_oldest(libquar2_quarantine *q)
{
    unsigned char copy[kQuarSlotSize];
    core_error_code rc = lq_slot_delete(q, slot_next(q->list_slots[0]), copy);
    if (rc == VT_OK)
        unlink(lq_item_path(q, vt::get_le64(copy + kSlotId)).c_str());
    return rc;
}
} // namespace

core_error_code lq_index_trim(libquar2_qdir *entry)
{
    libquar2_quarantine *q = entry->quarantine;
    core_error_code rc = VT_OK;
    // Each pass reads the header in memory again, so these loops end only because a deletion
    // lowers its totals.
    while (rc == VT_OK && entry->max_size != 0 && hdr_u64(q->header, kHdrTotalSize) > entry->max_size &&
           hdr_u32(q->header, kHdrItemCount) > 0)
        rc = remove_oldest(q);
    while (rc == VT_OK && entry->max_entries != 0 && hdr_u32(q->header, kHdrItemCount) > entry->max_entries)
        rc = remove_oldest(q);
    // Adds append at the new end, so checking stops at the first item young enough. With a limit
    // of 3600, an age of 3600 seconds stays and 3601 goes.
    while (rc == VT_OK && entry->max_age != 0 && hdr_u32(q->header, kHdrItemCount) > 0) {
        unsigned char t[8];
        rc = lq_index_read_at(q, slot_next(q->list_slots[0]), kSlotTime, 8, t);
        if (rc != VT_OK || difftime(time(nullptr), time_t(int64_t(vt::get_le64(t)))) <= double(entry->max_age))
            break;
        rc = remove_oldest(q);
    }
    return rc;
}
