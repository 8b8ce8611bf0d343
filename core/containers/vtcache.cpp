// Bounded keyed cache: a red-black tree maps keys to entries, and the
// entries form a list from the oldest to the newest. Room for a new entry is
// made at the newest end of that list (the most recently added entries go
// first), which is what the daemons using the cache rely on.
#include <vtux/vtcache.h>

#include "core/base/pthread_lock.h"

#include <cstdlib>
#include <cstring>

struct vtcache_entry {
    uintptr_t key;
    void *value;
    uint32_t size; // VTCACHE_UNLIMITED: never counted, never discarded for size
    vtcache_entry *newer;
    vtcache_entry *older;
};

namespace {

void unlink_entry(vtcache *c, vtcache_entry *e)
{
    (e->newer != nullptr ? e->newer->older : c->newest) = e->older;
    (e->older != nullptr ? e->older->newer : c->oldest) = e->newer;
    c->count--;
    if (e->size != VTCACHE_UNLIMITED)
        c->size -= e->size;
}

// Removes an entry from the tree and the list and runs delete_proc.
void discard(vtcache *c, vtcache_entry *e)
{
    unlink_entry(c, e);
    vtrb_tree_delete(c->tree, e->key, nullptr);
    if (c->delete_proc != nullptr)
        c->delete_proc(e->key, e->value);
    free(e);
}

vtcache_entry *lookup(vtcache *c, uintptr_t key)
{
    void *e = nullptr;
    return vtrb_tree_find(c->tree, key, &e) == VT_OK ? static_cast<vtcache_entry *>(e) : nullptr;
}

// Every operation runs under the cache's lock.
class Locked : public vt::PthreadLock {
public:
    explicit Locked(vtcache *c) : vt::PthreadLock(&c->lock) {}
};

} // namespace

extern "C" {

core_error_code vtcache_init(vtcache *cache, uint32_t max_count, uint32_t max_size)
{
    if (cache == nullptr || max_count == 0 || max_size == 0)
        return VT_EINVAL;
    memset(static_cast<void *>(cache), 0, sizeof *cache);
    cache->max_count = max_count;
    cache->max_size = max_size;
    if (vtrb_tree_init(&cache->tree) != VT_OK)
        return VT_ENOMEM;
    pthread_mutex_init(&cache->lock, nullptr);
    return VT_OK;
}

core_error_code vtcache_uninit(vtcache *cache)
{
    if (cache == nullptr || cache->tree == nullptr)
        return VT_OK;
    vtcache_flush(cache);
    vtrb_tree_uninit(cache->tree);
    pthread_mutex_destroy(&cache->lock);
    memset(static_cast<void *>(cache), 0, sizeof *cache);
    return VT_OK;
}

core_error_code vtcache_add(vtcache *cache, uintptr_t key, void *value, uint32_t size, void **out)
{
    if (cache == nullptr)
        return VT_EINVAL;
    Locked hold(cache);
    const bool sized = cache->max_size != VTCACHE_UNLIMITED && size != VTCACHE_UNLIMITED;
    // Refused before anything is discarded: a failed add changes nothing.
    if (sized && size > cache->max_size)
        return VT_EINVAL;
    auto *e = static_cast<vtcache_entry *>(malloc(sizeof(vtcache_entry)));
    if (e == nullptr)
        return VT_ENOMEM;
    *e = vtcache_entry{key, value, size, nullptr, nullptr};
    if (cache->max_count != VTCACHE_UNLIMITED && cache->count + 1ull > cache->max_count && cache->newest != nullptr)
        discard(cache, cache->newest);
    if (sized) {
        for (vtcache_entry *d = cache->newest; d != nullptr && uint64_t{cache->size} + size > cache->max_size;) {
            vtcache_entry *older = d->older;
            if (d->size != VTCACHE_UNLIMITED)
                discard(cache, d);
            d = older;
        }
    }
    void *present = nullptr;
    if (vtrb_tree_insert(cache->tree, key, e, &present) != VT_OK) {
        free(e);
        return VT_EUNKNOWN;
    }
    if (present != nullptr) {
        free(e);
        if (out != nullptr)
            *out = static_cast<vtcache_entry *>(present)->value;
        return VT_EEXIST;
    }
    e->older = cache->newest;
    (cache->newest != nullptr ? cache->newest->newer : cache->oldest) = e;
    cache->newest = e;
    cache->count++;
    if (size != VTCACHE_UNLIMITED)
        cache->size += size;
    return VT_OK;
}

void *vtcache_find(vtcache *cache, uintptr_t key)
{
    if (cache == nullptr)
        return nullptr;
    Locked hold(cache);
    vtcache_entry *e = lookup(cache, key);
    return e != nullptr ? e->value : nullptr;
}

void *vtcache_remove(vtcache *cache, uintptr_t key)
{
    if (cache == nullptr)
        return nullptr;
    Locked hold(cache);
    vtcache_entry *e = lookup(cache, key);
    if (e == nullptr)
        return nullptr;
    unlink_entry(cache, e);
    vtrb_tree_delete(cache->tree, key, nullptr);
    void *value = e->value;
    free(e);
    return value;
}

core_error_code vtcache_flush(vtcache *cache)
{
    if (cache == nullptr)
        return VT_OK;
    Locked hold(cache);
    while (cache->oldest != nullptr)
        discard(cache, cache->oldest);
    return VT_OK;
}

void vtcache_set_delete_proc(vtcache *cache, vtcache_delete_fn callback)
{
    if (cache != nullptr)
        cache->delete_proc = callback;
}

} // extern "C"
