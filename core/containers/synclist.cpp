// Locked list: a circular doubly linked list whose head owns a mutex. Every
// record on the list points at that mutex, so a record can be unlinked
// knowing only itself. The list never allocates records.
#include <vtux/queue.h>

#include <cerrno>
#include <cstdlib>

namespace {

void reset(synclist *record)
{
    record->prev = record->next = record;
    __atomic_store_n(&record->lock, nullptr, __ATOMIC_RELEASE);
}

// Unlinks a record whose list lock is held.
void unlink(synclist *record)
{
    record->prev->next = record->next;
    record->next->prev = record->prev;
    reset(record);
}

// Links record between before and before->next; list lock held.
void link_after(synclist *list, synclist *before, synclist *record)
{
    record->prev = before;
    record->next = before->next;
    before->next->prev = record;
    before->next = record;
    __atomic_store_n(&record->lock, list->lock, __ATOMIC_RELEASE);
}

} // namespace

extern "C" {

int synclist_init(synclist *list)
{
    if (list == nullptr)
        return -EINVAL;
    auto *m = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (m == nullptr)
        return -ENOMEM;
    pthread_mutex_init(m, nullptr);
    list->prev = list->next = list;
    list->lock = m;
    return 0;
}

int synclist_uninit(synclist *list)
{
    if (list == nullptr || list->lock == nullptr)
        return 0;
    if (pthread_mutex_trylock(list->lock) != 0)
        return -EBUSY;
    pthread_mutex_unlock(list->lock);
    pthread_mutex_destroy(list->lock);
    free(list->lock);
    list->lock = nullptr;
    return 0;
}

int synclist_is_empty(synclist *list)
{
    if (list == nullptr || list->lock == nullptr)
        return 1;
    pthread_mutex_lock(list->lock);
    int empty = list->next == list;
    pthread_mutex_unlock(list->lock);
    return empty;
}

void synclist_add_head(synclist *list, synclist *record)
{
    if (list == nullptr || list->lock == nullptr || record == nullptr)
        return;
    pthread_mutex_lock(list->lock);
    link_after(list, list, record);
    pthread_mutex_unlock(list->lock);
}

void synclist_add_tail(synclist *list, synclist *record)
{
    if (list == nullptr || list->lock == nullptr || record == nullptr)
        return;
    pthread_mutex_lock(list->lock);
    link_after(list, list->prev, record);
    pthread_mutex_unlock(list->lock);
}

synclist *synclist_remove_head(synclist *list)
{
    if (list == nullptr || list->lock == nullptr)
        return nullptr;
    pthread_mutex_lock(list->lock);
    synclist *first = list->next == list ? nullptr : list->next;
    if (first != nullptr)
        unlink(first);
    pthread_mutex_unlock(list->lock);
    return first;
}

synclist *synclist_remove_tail(synclist *list)
{
    if (list == nullptr || list->lock == nullptr)
        return nullptr;
    pthread_mutex_lock(list->lock);
    synclist *last = list->prev == list ? nullptr : list->prev;
    if (last != nullptr)
        unlink(last);
    pthread_mutex_unlock(list->lock);
    return last;
}

int synclist_remove_item(synclist *record)
{
    if (record == nullptr)
        return 0;
    // The record may leave its list between reading its lock and taking it:
    // what counts is the lock it names once the lock is held.
    pthread_mutex_t *lock = __atomic_load_n(&record->lock, __ATOMIC_ACQUIRE);
    while (lock != nullptr) {
        pthread_mutex_lock(lock);
        if (record->lock == lock) {
            unlink(record);
            pthread_mutex_unlock(lock);
            return 0;
        }
        pthread_mutex_unlock(lock);
        lock = __atomic_load_n(&record->lock, __ATOMIC_ACQUIRE);
    }
    return 0;
}

int synclist_lock(synclist *list)
{
    if (list == nullptr || list->lock == nullptr)
        return -EINVAL;
    return -pthread_mutex_lock(list->lock);
}

int synclist_unlock(synclist *list)
{
    if (list == nullptr || list->lock == nullptr)
        return -EINVAL;
    return -pthread_mutex_unlock(list->lock);
}

} // extern "C"
