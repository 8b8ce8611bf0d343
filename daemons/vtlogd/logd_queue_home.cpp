// Homing of messages. Receivers make the messages and the workers are done
// with them: freed on a worker, every message would take the allocator's
// lock of the receiver that made it while that receiver allocates the next
// one. So a worker gives its messages back (logd_queue_give_back) and each
// goes home to the thread that made it, which frees it when it next queues a
// message; places are reused rather than freed.
#include "daemons/vtlogd/logd_queue_internal.h"
#include "daemons/vtlogd/logd_region.h"

#include <malloc.h>

#include <algorithm>

namespace {

// The most entries kept for reuse; more are freed.
constexpr size_t kMostSpare = 1024;
// What a busy thread keeps of the messages that came home to it, at each
// pass of logd_queue_free_idle: as many as it queued since the last pass
// (it reuses about that many before the next), and at least a few. It
// frees one each time it queues one, and one comes home for each handled,
// so without a bound a backlog that drained (a plug-in stuck for a minute)
// would stay allocated for as long as the thread keeps queueing.
constexpr size_t kFewestSpent = 8;
// Freed in one pass, this many messages are worth giving their pages back.
constexpr size_t kTrimAfter = 64;
// The fewest spare entries kept at a pass of logd_queue_free_idle, however
// few places the queue held since the last one.
constexpr size_t kFewestSpare = 16;

// The calling thread's home in the queue it queued into last, and the
// message of its own that came home while it held the lock (freed by
// logd_queue_unlock, once the lock is let go).
struct thread_home {
    uint64_t serial = 0;
    queue_home *home = nullptr;
    logger_msg_t *to_free = nullptr;
};
thread_local thread_home tl_home;

} // namespace

void keep_spare(logd_queue *q, queue_entry *e)
{
    if (q->spare_count >= kMostSpare) {
        delete e;
        return;
    }
    e->message.store(nullptr, std::memory_order_relaxed);
    e->home = nullptr;
    e->prev = nullptr;
    e->next = std::exchange(q->spare, e);
    q->spare_count++;
}

queue_home *caller_home(logd_queue *q)
{
    if (tl_home.serial != q->serial) {
        q->homes.push_back(std::make_unique<queue_home>());
        tl_home.serial = q->serial;
        tl_home.home = q->homes.back().get();
    }
    return tl_home.home;
}

queue_entry *fresh_entry(logd_queue *q, queue_home *home)
{
    if (queue_entry *e = home->spent) {
        home->spent = e->next;
        if (logger_msg_t *earlier = std::exchange(tl_home.to_free, e->message.load(std::memory_order_relaxed)))
            logd_msg_free(earlier);
        return e;
    }
    if (queue_entry *e = q->spare) {
        q->spare = e->next;
        q->spare_count--;
        return e;
    }
    return new queue_entry{};
}

void free_with_messages(queue_entry *e)
{
    while (e != nullptr) {
        queue_entry *next = e->next;
        logd_msg_free(e->message.load(std::memory_order_relaxed));
        delete e;
        e = next;
    }
}

void logd_queue_unlock(logd_queue *q)
{
    q->mutex.unlock();
    if (logger_msg_t *m = std::exchange(tl_home.to_free, nullptr))
        logd_msg_free(m);
}

void logd_queue_give_back(logd_queue *q, int reader, logger_msg_t **messages, size_t count)
{
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        if (queue_reader *r = reader_at(q, reader)) {
            for (size_t i = 0; i < count; i++) {
                queue_entry *e = r->lent;
                if (e == nullptr || e->message.load(std::memory_order_relaxed) != messages[i])
                    continue; // a copy: the reader's own
                r->lent = e->next;
                if (r->lent == nullptr)
                    r->lent_tail = nullptr;
                e->next = std::exchange(e->home->spent, e);
                messages[i] = nullptr;
            }
        }
    }
    for (size_t i = 0; i < count; i++)
        logd_msg_free(messages[i]);
}

void logd_queue_free_idle(logd_queue *q)
{
    queue_entry *idle = nullptr;
    size_t freed = 0;
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        // A thread that queued nothing since the last pass would not free
        // what came home to it for as long as it stays idle; a busy one
        // keeps a few to reuse.
        for (auto &home : q->homes) {
            const size_t keep = home->reserved == 0 ? 0 : std::max<size_t>(home->reserved, kFewestSpent);
            queue_entry **rest = &home->spent;
            for (size_t kept = 0; kept < keep && *rest != nullptr; kept++)
                rest = &(*rest)->next;
            while (*rest != nullptr) {
                queue_entry *e = *rest;
                *rest = e->next;
                e->next = std::exchange(idle, e);
                freed++;
            }
            home->reserved = 0;
        }
        // Spare entries beyond what the queue held at its fullest since the
        // last pass: the lines a stuck plug-in lost leave up to kMostSpare
        // of them, made while its backlog grew and spread over the
        // receivers' arenas, where each would hold a page for good.
        const size_t keep_spares = std::max(q->peak_count, kFewestSpare);
        while (q->spare_count > keep_spares) {
            queue_entry *e = std::exchange(q->spare, q->spare->next);
            q->spare_count--;
            e->next = std::exchange(idle, e);
            freed++;
        }
        q->peak_count = q->count;
    }
    free_with_messages(idle);
    logd_region_trim();
    // A backlog's messages were made by the receivers' threads, in their
    // own arenas of the allocator, which keeps freed pages there between
    // the messages still alive: given back to the system, or the memory
    // of every stuck minute stays with the daemon.
    if (freed >= kTrimAfter)
        malloc_trim(0);
}
