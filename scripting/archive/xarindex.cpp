// The entry indexes of an archive: entries found by their id or by the
// device and inode of the file they came from, so that a file met twice is
// stored once (a hard link) and an entry named by id is found quickly.
#include <vtux/xar.h>

#include "scripting/archive/xar_internal.h"
#include "scripting/vfile/vt_fail.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using vt_fail::fail;

extern "C" {

VT_EXPORT vtxar_arcidx *vtxar_arcidx_new(int kind)
{
    if (kind != VTXAR_ARCIDX_DEVINO && kind != VTXAR_ARCIDX_UID) {
        fail(VT_EINVAL);
        return nullptr;
    }
    auto *index = static_cast<vtxar_arcidx *>(calloc(1, sizeof(vtxar_arcidx)));
    if (index == nullptr) {
        fail(VT_ENOMEM);
        return nullptr;
    }
    index->kind = kind;
    index->sorted = 1;
    return index;
}

VT_EXPORT void vtxar_arcidx_free(vtxar_arcidx *index)
{
    if (index == nullptr)
        return;
    free(index->entries);
    free(index);
}

VT_EXPORT int vtxar_arcidx_add(vtxar_arcidx *index, xaradent *entry)
{
    if (index == nullptr || entry == nullptr)
        return 0;
    if (index->count == index->capacity) {
        size_t capacity = index->capacity < 16 ? 16 : index->capacity * 2;
        void *grown = realloc(index->entries, capacity * sizeof(xaradent *));
        if (grown == nullptr) {
            fail(VT_ENOMEM);
            return 0;
        }
        index->entries = static_cast<xaradent **>(grown);
        index->capacity = capacity;
    }
    index->entries[index->count++] = entry;
    index->sorted = 0;
    return 1;
}

VT_EXPORT xaradent *vtxar_arcidx_find_uid(vtxar_arcidx *index, uint64_t id)
{
    if (index == nullptr || index->kind != VTXAR_ARCIDX_UID) {
        errno = EINVAL;
        return nullptr;
    }
    auto less = [](const xaradent *a, const xaradent *b) { return a->id < b->id; };
    if (!index->sorted) {
        std::sort(index->entries, index->entries + index->count, less);
        index->sorted = 1;
    }
    xaradent **end = index->entries + index->count;
    xaradent **at = std::lower_bound(index->entries, end, id,
                                     [](const xaradent *e, uint64_t key) { return e->id < key; });
    if (at == end || (*at)->id != id) {
        fail(VT_ENOENT);
        return nullptr;
    }
    return *at;
}

VT_EXPORT xaradent *vtxar_arcidx_find_devino(vtxar_arcidx *index, uint64_t device, uint64_t inode)
{
    if (index == nullptr || index->kind != VTXAR_ARCIDX_DEVINO) {
        errno = EINVAL;
        return nullptr;
    }
    auto less = [](const xaradent *a, const xaradent *b) {
        return a->device != b->device ? a->device < b->device : a->inode < b->inode;
    };
    if (!index->sorted) {
        std::sort(index->entries, index->entries + index->count, less);
        index->sorted = 1;
    }
    xaradent key;
    key.device = device;
    key.inode = inode;
    xaradent **end = index->entries + index->count;
    xaradent **at = std::lower_bound(index->entries, end, &key, less);
    if (at == end || (*at)->device != device || (*at)->inode != inode) {
        fail(VT_ENOENT);
        return nullptr;
    }
    return *at;
}

} // extern "C"

// Drops every entry of the index whose id is at least `first` (entries that
// a failed add is about to remove from the directory).
void vtxar_arcidx_forget_from(vtxar_arcidx *index, uint64_t first)
{
    if (index == nullptr)
        return;
    size_t kept = 0;
    for (size_t i = 0; i < index->count; ++i)
        if (index->entries[i]->id < first)
            index->entries[kept++] = index->entries[i];
    index->count = kept;
}
