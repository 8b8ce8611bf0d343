// The shared message queue between the receivers and the plug-ins'
// workers. Every message is stored once; each plug-in's worker walks the
// queue with its own cursor and takes a private copy; the last reader the
// message waits for frees it.
//
// A sender is answered once its line has its place here, before any plug-in
// stored it: whatever waits in the queue is lost if the daemon dies. So the
// queue holds about one second of a working plug-in's work and no more.
// Each worker measures how many messages its plug-in handles per second of
// its own time; when a working reader has that many (at least a run's worth,
// at most the queue's maximum) still to take, the queue is full and
// receivers stop taking requests until it has caught up. Senders then wait
// for their answer: nothing is dropped for it, and the size check never
// drops a line that a working plug-in has still to take.
//
// A plug-in that does not come back from a call would make every sender
// wait for it. So one whose worker has been inside one call for longer than
// logd_stuck_after counts as stuck and holds nobody back: its lines wait
// until the size and age checks drop them (counted for it), and it counts as
// working again once a call of its has returned in time and it is back
// within its room. A receiver waiting for room waits at most until the
// plug-in behind it would count as stuck. Both changes become reports that
// the daemon logs through its plug-ins (logd_queue_watch).
//
// Receivers make the messages and the workers are done with them: freed on
// a worker, every message would take the allocator's lock of the receiver
// that made it while that receiver allocates the next one. So a worker gives
// its messages back (logd_queue_give_back) and each goes home to the thread
// that made it, which frees it when it next queues a message; places are
// reused rather than freed.
//
// Threads and locks: one mutex covers the queue. Receivers reserve and push
// under it and wait for room on `room`; each worker takes, gives back and
// notes its work under it and waits for messages on its reader's condition;
// the main loop's size, age and stuck checks take it too. It is never held
// across a plug-in's call or a wait for a peer. Without it: a receiver puts
// the message in the place it reserved (nobody else touches a place before
// its message is there, and readers look for it under the lock) and counts
// the fill, which tells it whether a waiting reader is to be woken; read
// without it are `full` (by receivers that find room) and each reader's call
// watch (the start of its worker's current call, written by the worker
// alone; the stuck flag, written under the lock and read by the worker at
// the stop). Several receivers queue up for the lock: taken once per
// message rather than twice, it holds them up half as often.
#include "daemons/vtlogd/logd.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

struct queue_home;

struct queue_entry {
    int64_t queued_at;
    uint64_t number; // order of reservation, counting from 1
    // Null: a place whose message is still being prepared. Its receiver puts
    // the message there without the lock; readers look under the lock.
    std::atomic<logger_msg_t *> message{nullptr};
    std::vector<int> waiting; // reader numbers that still have to take it
    queue_home *home = nullptr; // the thread that reserved it, which frees its message
    queue_entry *prev = nullptr;
    queue_entry *next = nullptr;
};

// A thread that queues messages. Entries whose message every reader is done
// with come back to it (chained by `next`), and it frees that message when it
// reserves its next place, so that allocating and freeing stay on one thread.
struct queue_home {
    queue_entry *spent = nullptr;
    bool reserved = false; // since the last expiry pass
};

struct queue_reader {
    std::string name;
    queue_entry *cursor = nullptr; // null: at the end
    // Entries whose message this reader took for good, in the order taken,
    // until it gives the messages back (chained by `next`).
    queue_entry *lent = nullptr;
    queue_entry *lent_tail = nullptr;
    std::condition_variable cond;
    uint64_t wake_at = 0;    // while it waits on `cond`: the fill count that wakes it (0: not waiting)
    bool pacing = false;     // a worker takes for it: its backlog can make the queue full
    bool stuck = false;      // its plug-in is stuck
    uint64_t dropped = 0;    // its lines dropped by the size and age checks since it became stuck
    logd_call_watch watch;
    // The plug-in's measured pace: messages per second of its own time
    // (0: not measured yet), and the work noted since the last measure.
    uint64_t per_second = 0;
    uint64_t noted_messages = 0;
    int64_t noted_ns = 0;
};

struct logd_queue {
    std::mutex mutex;
    queue_entry *head = nullptr;
    queue_entry *tail = nullptr;
    size_t count = 0;
    uint32_t maximum = 0;
    uint32_t cycle = 0;
    int64_t last_size_check = 0;
    uint64_t last_number = 0; // of the newest place
    std::vector<std::unique_ptr<queue_reader>> readers;
    std::vector<std::unique_ptr<queue_home>> homes;
    uint64_t serial = 0;          // tells this queue from one made later at the same address
    queue_entry *spare = nullptr; // entries without a message, for reuse (chained by `next`)
    size_t spare_count = 0;
    // Set under `mutex` when it changes; read without it by receivers that
    // find room (a line of its own, which every receive reads).
    alignas(64) std::atomic<bool> full{false};
    // Messages put in their places (and places given up) so far, counted
    // without the lock, and the lowest count a waiting reader waits for
    // (set under `mutex`; none: UINT64_MAX). A fill that reaches it wakes
    // readers through logd_queue_wake. Each on a line of its own.
    alignas(64) std::atomic<uint64_t> filled{0};
    alignas(64) std::atomic<uint64_t> next_wake{UINT64_MAX};
    std::condition_variable room; // signalled when `full` is cleared
    std::vector<logd_plugin_report> reports; // not yet handed to the daemon
};

namespace {

// How often logd_queue_lock tries the lock before it waits: a few
// microseconds, longer than others hold it.
constexpr int kLockTries = 200;

// A pause between two tries of a lock that another processor holds.
inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The most entries kept for reuse; more are freed.
constexpr size_t kMostSpare = 1024;

std::atomic<uint64_t> g_queue_serial{0};

// The calling thread's home in the queue it queued into last, and the
// message of its own that came home while it held the lock (freed by
// logd_queue_unlock, once the lock is let go).
struct thread_home {
    uint64_t serial = 0;
    queue_home *home = nullptr;
    logger_msg_t *to_free = nullptr;
};
thread_local thread_home tl_home;

int64_t now_seconds()
{
    return static_cast<int64_t>(time(nullptr));
}

// The fewest messages a running plug-in may have waiting before receivers
// stop: one worker's run, so that a slow plug-in still gets whole runs.
constexpr uint64_t kLeastRoom = 64;
// A pace is measured over at least this much of a plug-in's own time.
constexpr int64_t kPaceWindowNs = 250'000'000;

// How many messages the reader may have waiting: about one second of its
// plug-in's work, the queue's maximum while that is not known yet.
uint64_t room_of(const logd_queue *q, const queue_reader &r)
{
    uint64_t most = std::max<uint64_t>(q->maximum, 1);
    if (r.per_second == 0)
        return most;
    return std::min(std::max(r.per_second, kLeastRoom), most);
}

// The places the reader has still to pass (an upper bound: places given up
// or taken for good by others count until it passes them).
uint64_t backlog_of(const logd_queue *q, const queue_reader &r)
{
    return r.cursor == nullptr ? 0 : q->last_number - r.cursor->number + 1;
}

// A reader whose backlog holds receivers back: its worker runs and its
// plug-in is not stuck.
bool working(const queue_reader &r)
{
    return r.pacing && !r.stuck;
}

// The backlog below which a working reader lets receivers go on again: an
// eighth below its room, so that receivers held back are not woken for
// every message taken.
uint64_t caught_up_below(const logd_queue *q, const queue_reader &r)
{
    uint64_t room = room_of(q, r);
    return room - room / 8;
}

// Sets or clears `full` (the caller holds the lock). It is set when a
// working reader's backlog reaches its room and cleared once every working
// reader is back below caught_up_below.
void update_full(logd_queue *q)
{
    bool was_full = q->full.load(std::memory_order_relaxed);
    bool full = false;
    for (auto &r : q->readers) {
        if (!working(*r))
            continue;
        uint64_t limit = was_full ? caught_up_below(q, *r) : room_of(q, *r);
        if (backlog_of(q, *r) >= limit) {
            full = true;
            break;
        }
    }
    if (full == was_full)
        return;
    q->full.store(full, std::memory_order_release);
    if (!full)
        q->room.notify_all();
}


// Counts every working reader whose worker has been inside one call for
// logd_stuck_after by `now` as stuck, with a report (the caller holds the
// lock).
void mark_stuck(logd_queue *q, int64_t now)
{
    bool marked = false;
    for (size_t i = 0; i < q->readers.size(); i++) {
        queue_reader &r = *q->readers[i];
        int64_t since = r.watch.since.load(std::memory_order_relaxed);
        if (!working(r) || since == 0 || now - since < logd_stuck_after_ns)
            continue;
        r.stuck = true;
        r.dropped = 0;
        q->reports.push_back({r.name, static_cast<int>(i), true, 0});
        marked = true;
    }
    if (marked)
        update_full(q);
}

// The earliest moment at which a working reader inside a call would count
// as stuck (nanoseconds of logd_steady_ns), or none.
int64_t next_stuck(const logd_queue *q)
{
    int64_t next = INT64_MAX;
    for (auto &r : q->readers) {
        int64_t since = r->watch.since.load(std::memory_order_relaxed);
        if (working(*r) && since != 0)
            next = std::min(next, since + logd_stuck_after_ns);
    }
    return next;
}

// Takes an entry out of the queue; a reader whose cursor is on it (one that
// passes it by, or waits at a place given up) moves on to the next.
void unlink_entry(logd_queue *q, queue_entry *e)
{
    for (auto &r : q->readers)
        if (r->cursor == e)
            r->cursor = e->next;
    (e->prev != nullptr ? e->prev->next : q->head) = e->next;
    (e->next != nullptr ? e->next->prev : q->tail) = e->prev;
    q->count--;
}

// Keeps an entry whose message is gone or elsewhere for reuse (the caller
// holds the lock).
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

// Removes an entry for every reader (size and age checks; the caller then
// updates `full`); each reader that had still to take it counts it dropped.
void drop_entry(logd_queue *q, queue_entry *e)
{
    for (int reader : e->waiting)
        q->readers[static_cast<size_t>(reader)]->dropped++;
    unlink_entry(q, e);
    logd_msg_free(e->message.load(std::memory_order_relaxed));
    keep_spare(q, e);
}

// The calling thread's home in the queue, made on its first reservation
// (the caller holds the lock).
queue_home *caller_home(logd_queue *q)
{
    if (tl_home.serial != q->serial) {
        q->homes.push_back(std::make_unique<queue_home>());
        tl_home.serial = q->serial;
        tl_home.home = q->homes.back().get();
    }
    return tl_home.home;
}

// An entry for a new place (the caller holds the lock): one that came home
// (its message is freed once the lock is let go), a spare one, or a new one.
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

// Frees a list of entries chained by `next` with their messages.
void free_with_messages(queue_entry *e)
{
    while (e != nullptr) {
        queue_entry *next = e->next;
        logd_msg_free(e->message.load(std::memory_order_relaxed));
        delete e;
        e = next;
    }
}

} // namespace

logd_queue *logd_queue_create(uint32_t maximum, uint32_t cycle)
{
    auto *q = new logd_queue;
    q->maximum = maximum;
    q->cycle = cycle;
    q->serial = ++g_queue_serial;
    q->last_size_check = now_seconds();
    return q;
}

void logd_queue_destroy(logd_queue *q)
{
    if (q == nullptr)
        return;
    while (q->head != nullptr)
        drop_entry(q, q->head);
    // What readers took is theirs; what came home was not freed yet.
    for (auto &r : q->readers)
        while (r->lent != nullptr)
            delete std::exchange(r->lent, r->lent->next);
    for (auto &home : q->homes)
        free_with_messages(home->spent);
    while (q->spare != nullptr)
        delete std::exchange(q->spare, q->spare->next);
    delete q;
}

int logd_queue_add_reader(logd_queue *q, const char *name)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    for (size_t i = 0; i < q->readers.size(); i++)
        if (q->readers[i]->name == name)
            return static_cast<int>(i);
    try {
        auto r = std::make_unique<queue_reader>();
        r->name = name;
        // A new reader starts after what is queued: those entries do not
        // wait for it.
        r->cursor = nullptr;
        q->readers.push_back(std::move(r));
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return static_cast<int>(q->readers.size() - 1);
}

void logd_queue_lock(logd_queue *q)
{
    // Others hold the lock for a few microseconds at most (a worker's run
    // of takes): a receiver that finds it taken tries again for a while
    // instead of sleeping at once, which would put a sleep and a wake-up
    // into a sender's round trip.
    for (int i = 0; i < kLockTries; i++) {
        if (q->mutex.try_lock())
            return;
        relax();
    }
    q->mutex.lock();
}

void logd_queue_unlock(logd_queue *q)
{
    q->mutex.unlock();
    if (logger_msg_t *m = std::exchange(tl_home.to_free, nullptr))
        logd_msg_free(m);
}

queue_entry *logd_queue_reserve(logd_queue *q, const std::vector<int> &readers)
{
    queue_home *home = caller_home(q);
    home->reserved = true;
    queue_entry *e = fresh_entry(q, home);
    e->queued_at = now_seconds();
    e->number = ++q->last_number;
    e->message.store(nullptr, std::memory_order_relaxed);
    e->waiting.assign(readers.begin(), readers.end());
    e->home = home;
    e->next = nullptr;
    e->prev = q->tail;
    (q->tail != nullptr ? q->tail->next : q->head) = e;
    q->tail = e;
    q->count++;
    for (auto &r : q->readers)
        if (r->cursor == nullptr)
            r->cursor = e;
    if (!q->full.load(std::memory_order_relaxed))
        update_full(q);
    return e;
}

namespace {

// Counts a place filled or given up; true when a waiting reader waits for
// no more than that and this fill is the one to wake it (logd_queue_wake
// then does): the first fill to reach the lowest awaited count takes it, so
// the fills after it, until the woken reader runs, leave the lock alone.
// The count is made before the lowest awaited count is read, and a reader
// sets that before it reads the count: one of the two sees the other.
bool count_fill(logd_queue *q)
{
    uint64_t filled = q->filled.fetch_add(1, std::memory_order_seq_cst) + 1;
    uint64_t next = q->next_wake.load(std::memory_order_seq_cst);
    return filled >= next && q->next_wake.compare_exchange_strong(next, UINT64_MAX, std::memory_order_seq_cst);
}

// Sets the lowest fill count a waiting reader waits for (the caller holds
// the lock). A fill that came before the store compared its count with an
// older value and may have woken nobody: readers whose count has come by
// the look after the store are woken here.
void set_next_wake(logd_queue *q)
{
    for (;;) {
        uint64_t next = UINT64_MAX;
        for (auto &r : q->readers)
            if (r->wake_at != 0)
                next = std::min(next, r->wake_at);
        q->next_wake.store(next, std::memory_order_seq_cst);
        uint64_t filled = q->filled.load(std::memory_order_seq_cst);
        if (filled < next)
            return;
        for (auto &r : q->readers)
            if (r->wake_at != 0 && filled >= r->wake_at) {
                r->wake_at = 0;
                r->cond.notify_all();
            }
    }
}

// Waits on the reader's condition (the caller holds the lock through
// `lock`) until `lines` places were filled since the count `seen` or
// `deadline` has come.
template <class Deadline>
void wait_fills(logd_queue *q, queue_reader &r, std::unique_lock<std::mutex> &lock, uint64_t seen, unsigned lines,
                Deadline deadline)
{
    r.wake_at = seen + lines;
    set_next_wake(q);
    // Woken, its wake_at is 0.
    r.cond.wait_until(lock, deadline, [&] {
        return r.wake_at == 0 || q->filled.load(std::memory_order_seq_cst) >= r.wake_at;
    });
    r.wake_at = 0;
    set_next_wake(q);
}

// Puts a message in its place, or gives the place up (null); the caller
// holds the lock.
bool fill_locked(logd_queue *q, queue_entry *place, logger_msg_t *message)
{
    if (message != nullptr) {
        place->message.store(message, std::memory_order_release);
    } else {
        unlink_entry(q, place);
        keep_spare(q, place);
    }
    return count_fill(q);
}

} // namespace

bool logd_queue_fill(logd_queue *q, queue_entry *place, logger_msg_t *message)
{
    // Nobody but its receiver touches a place's message before it is there,
    // so a message goes in without the lock; giving a place up unlinks it.
    if (message != nullptr) {
        place->message.store(message, std::memory_order_release);
        return count_fill(q);
    }
    std::lock_guard<std::mutex> lock(q->mutex);
    return fill_locked(q, place, nullptr);
}

bool logd_queue_push(logd_queue *q, logger_msg_t *message, const std::vector<int> &readers)
{
    return fill_locked(q, logd_queue_reserve(q, readers), message);
}

void logd_queue_wake(logd_queue *q)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    // Wakes every reader whose count has come and sets the count for those
    // still waiting.
    set_next_wake(q);
}

namespace {

// Moves the reader's cursor past entries queued while its plug-in was not
// counted.
void skip_foreign(queue_reader &r, int reader)
{
    while (r.cursor != nullptr) {
        auto &w = r.cursor->waiting;
        if (std::find(w.begin(), w.end(), reader) != w.end())
            break;
        r.cursor = r.cursor->next;
    }
}

// Takes the entry at the reader's cursor (the caller holds the lock and has
// seen one there): the last reader it waits for gets the message itself,
// any other a copy. VT_OK or the error of the copy; an entry taken by its
// last reader is unlinked and lent to it until it gives the message back.
core_error_code take_at_cursor(logd_queue *q, queue_reader &r, int reader, logger_msg_t **message)
{
    queue_entry *e = r.cursor;
    r.cursor = e->next;
    auto &w = e->waiting;
    w.erase(std::find(w.begin(), w.end(), reader));
    logger_msg_t *held = e->message.load(std::memory_order_relaxed);
    if (!w.empty()) {
        int rc = logd_msg_dup(message, held);
        return rc == 0 ? VT_OK : static_cast<core_error_code>(rc);
    }
    *message = held;
    unlink_entry(q, e);
    e->next = nullptr;
    (r.lent_tail != nullptr ? r.lent_tail->next : r.lent) = e;
    r.lent_tail = e;
    return VT_OK;
}

// Entries lent to the reader whose messages it did not give back (it freed
// them itself) become spare before it takes more (the caller holds the lock).
void reclaim_lent(logd_queue *q, queue_reader &r)
{
    while (r.lent != nullptr)
        keep_spare(q, std::exchange(r.lent, r.lent->next));
    r.lent_tail = nullptr;
}

// True when the entry is there and its message is ready to be taken.
bool ready(const queue_entry *e)
{
    return e != nullptr && e->message.load(std::memory_order_acquire) != nullptr;
}

} // namespace

core_error_code logd_queue_pop(logd_queue *q, int reader, logger_msg_t **message, long microseconds)
{
    std::unique_lock<std::mutex> lock(q->mutex);
    if (reader < 0 || static_cast<size_t>(reader) >= q->readers.size())
        return VT_EINVAL;
    queue_reader &r = *q->readers[static_cast<size_t>(reader)];
    reclaim_lent(q, r);
    // Counted before the look: a message put in place after it has counted.
    uint64_t seen = q->filled.load(std::memory_order_seq_cst);
    skip_foreign(r, reader);
    if (!ready(r.cursor)) {
        using namespace std::chrono;
        auto deadline = system_clock::time_point(seconds(now_seconds() + 1)) + std::chrono::microseconds(microseconds);
        wait_fills(q, r, lock, seen, 1, deadline);
        skip_foreign(r, reader);
        if (!ready(r.cursor))
            return VT_ETIMEOUT;
    }
    core_error_code rc = take_at_cursor(q, r, reader, message);
    if (q->full.load(std::memory_order_relaxed))
        update_full(q);
    return rc;
}

void logd_queue_gather(logd_queue *q, int reader, unsigned lines, std::chrono::microseconds wait)
{
    std::unique_lock<std::mutex> lock(q->mutex);
    if (reader < 0 || static_cast<size_t>(reader) >= q->readers.size() || lines == 0)
        return;
    queue_reader &r = *q->readers[static_cast<size_t>(reader)];
    wait_fills(q, r, lock, q->filled.load(std::memory_order_seq_cst), lines, std::chrono::steady_clock::now() + wait);
}

core_error_code logd_queue_take(logd_queue *q, int reader, logger_msg_t **messages, size_t most, size_t *count)
{
    *count = 0;
    core_error_code rc = VT_OK;
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        if (reader < 0 || static_cast<size_t>(reader) >= q->readers.size())
            return VT_EINVAL;
        queue_reader &r = *q->readers[static_cast<size_t>(reader)];
        reclaim_lent(q, r);
        while (*count < most && rc == VT_OK) {
            skip_foreign(r, reader);
            if (!ready(r.cursor))
                break;
            rc = take_at_cursor(q, r, reader, &messages[*count]);
            if (rc == VT_OK)
                ++*count;
        }
        if (q->full.load(std::memory_order_relaxed))
            update_full(q);
    }
    if (rc != VT_OK)
        return rc;
    return *count > 0 ? VT_OK : VT_ETIMEOUT;
}

void logd_queue_give_back(logd_queue *q, int reader, logger_msg_t **messages, size_t count)
{
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        if (reader >= 0 && static_cast<size_t>(reader) < q->readers.size()) {
            queue_reader &r = *q->readers[static_cast<size_t>(reader)];
            for (size_t i = 0; i < count; i++) {
                queue_entry *e = r.lent;
                if (e == nullptr || e->message.load(std::memory_order_relaxed) != messages[i])
                    continue; // a copy: the reader's own
                r.lent = e->next;
                if (r.lent == nullptr)
                    r.lent_tail = nullptr;
                e->next = std::exchange(e->home->spent, e);
                messages[i] = nullptr;
            }
        }
    }
    for (size_t i = 0; i < count; i++)
        logd_msg_free(messages[i]);
}

namespace {

// True when a working reader has still to take the entry: such a reader
// holds receivers back instead of losing its lines.
bool awaited_by_working(const logd_queue *q, const queue_entry *e)
{
    for (int reader : e->waiting)
        if (working(*q->readers[static_cast<size_t>(reader)]))
            return true;
    return false;
}

} // namespace

void logd_queue_trim_size(logd_queue *q)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    int64_t now = now_seconds();
    // Counted from the last check that was due, not from the last call: the
    // main loop calls several times a second, and a cycle must come round.
    if (now >= q->last_size_check && now - q->last_size_check <= static_cast<int64_t>(q->cycle))
        return;
    q->last_size_check = now;
    while (q->count > q->maximum && ready(q->head) && !awaited_by_working(q, q->head))
        drop_entry(q, q->head);
    update_full(q);
}

void logd_queue_expire(logd_queue *q, uint32_t age)
{
    queue_entry *idle = nullptr;
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        int64_t now = now_seconds();
        while (ready(q->head) && q->head->queued_at <= now && now - q->head->queued_at > static_cast<int64_t>(age))
            drop_entry(q, q->head);
        update_full(q);
        // A thread that queued nothing since the last pass would not free
        // what came home to it for as long as it stays idle.
        for (auto &home : q->homes) {
            while (!home->reserved && home->spent != nullptr) {
                queue_entry *e = home->spent;
                home->spent = e->next;
                e->next = std::exchange(idle, e);
            }
            home->reserved = false;
        }
    }
    free_with_messages(idle);
}

void logd_queue_pace(logd_queue *q, int reader, bool pacing)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    if (reader < 0 || static_cast<size_t>(reader) >= q->readers.size())
        return;
    q->readers[static_cast<size_t>(reader)]->pacing = pacing;
    update_full(q);
}

void logd_queue_note_work(logd_queue *q, int reader, uint64_t messages, std::chrono::nanoseconds spent, bool moved)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    if (reader < 0 || static_cast<size_t>(reader) >= q->readers.size())
        return;
    queue_reader &r = *q->readers[static_cast<size_t>(reader)];
    r.noted_messages += messages;
    r.noted_ns += spent.count();
    if (r.noted_ns >= kPaceWindowNs && r.noted_messages > 0) {
        r.per_second = std::max<uint64_t>(1, r.noted_messages * 1'000'000'000ull / static_cast<uint64_t>(r.noted_ns));
        r.noted_messages = 0;
        r.noted_ns = 0;
        update_full(q);
    }
    // Working again: it answers in time and no longer needs more than its
    // room, so that holding receivers back for it costs them little.
    if (r.stuck && moved && backlog_of(q, r) < caught_up_below(q, r)) {
        r.stuck = false;
        q->reports.push_back({r.name, reader, false, r.dropped});
        r.dropped = 0;
    }
}

bool logd_queue_wait_room(logd_queue *q, std::chrono::milliseconds wait)
{
    if (!q->full.load(std::memory_order_acquire))
        return true;
    using namespace std::chrono;
    std::unique_lock<std::mutex> lock(q->mutex);
    const int64_t end = logd_steady_ns() + duration_cast<nanoseconds>(wait).count();
    for (;;) {
        int64_t now = logd_steady_ns();
        mark_stuck(q, now);
        if (!q->full.load(std::memory_order_relaxed))
            return true;
        if (now >= end)
            return false;
        q->room.wait_for(lock, nanoseconds(std::min(end, next_stuck(q)) - now));
    }
}

uint64_t logd_queue_backlog(logd_queue *q)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    uint64_t most = 0;
    for (auto &r : q->readers)
        if (working(*r))
            most = std::max(most, backlog_of(q, *r));
    return most;
}

int64_t logd_coarse_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t logd_steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

logd_call_watch *logd_queue_call_watch(logd_queue *q, int reader)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    if (reader < 0 || static_cast<size_t>(reader) >= q->readers.size())
        return nullptr;
    return &q->readers[static_cast<size_t>(reader)]->watch;
}

bool logd_queue_stuck(logd_queue *q, int reader)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    return reader >= 0 && static_cast<size_t>(reader) < q->readers.size() &&
           q->readers[static_cast<size_t>(reader)]->stuck;
}

std::vector<logd_plugin_report> logd_queue_watch(logd_queue *q)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    mark_stuck(q, logd_steady_ns());
    return std::exchange(q->reports, {});
}

size_t logd_queue_size(logd_queue *q)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    return q->count;
}

