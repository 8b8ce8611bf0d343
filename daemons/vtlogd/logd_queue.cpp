// The shared message queue and the plug-ins' worker threads. Every message
// is stored once; each plug-in's worker walks the queue with its own cursor
// and takes a private copy; the last reader the message waits for frees it.
//
// A sender is answered once its line has its place here, before any plug-in
// stored it: whatever waits in the queue is lost if the daemon dies. So the
// queue holds about one second of the plug-ins' work and no more. Each
// worker measures how many messages its plug-in handles per second of its
// own time; when a running worker has that many (at least a run's worth, at
// most the queue's maximum) still to take, the queue is full and receivers
// stop taking requests until the workers have caught up. Senders then wait
// for their answer: nothing is dropped for it, and the size check never
// finds a running plug-in behind by more than the maximum.
//
// Receivers make the messages and the workers are done with them: freed on
// a worker, every message would take the allocator's lock of the receiver
// that made it while that receiver allocates the next one. So a worker gives
// its messages back (logd_queue_give_back) and each goes home to the thread
// that made it, which frees it when it next queues a message; places are
// reused rather than freed.
#include "daemons/vtlogd/logd.h"

#include <vtux/gettext.h>

#include <time.h>
#include <unistd.h>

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
    logger_msg_t *message; // null: a place whose message is still being prepared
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
    unsigned wake_after = 0; // while it waits on `cond`: messages still to come before it is woken
    bool wake = false;       // enough came while it waited: logd_queue_wake wakes it
    bool pacing = false;     // a worker takes for it: its backlog can make the queue full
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
    // Set under `mutex`; read without it by receivers that find room.
    std::atomic<bool> full{false};
    std::condition_variable room; // signalled when `full` is cleared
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

// Sets or clears `full` (the caller holds the lock). It is set when a
// running reader's backlog reaches its room and cleared once every running
// reader is an eighth below it, so that receivers held back are not woken
// for every message taken.
void update_full(logd_queue *q)
{
    bool was_full = q->full.load(std::memory_order_relaxed);
    bool full = false;
    for (auto &r : q->readers) {
        if (!r->pacing)
            continue;
        uint64_t room = room_of(q, *r);
        uint64_t limit = was_full ? room - room / 8 : room;
        if (backlog_of(q, *r) >= limit) {
            full = true;
            break;
        }
    }
    q->full.store(full, std::memory_order_release);
    if (was_full && !full)
        q->room.notify_all();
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
    e->message = nullptr;
    e->home = nullptr;
    e->prev = nullptr;
    e->next = std::exchange(q->spare, e);
    q->spare_count++;
}

// Removes an entry for every reader (size and age checks; the caller then
// updates `full`).
void drop_entry(logd_queue *q, queue_entry *e)
{
    unlink_entry(q, e);
    logd_msg_free(e->message);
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
        if (logger_msg_t *earlier = std::exchange(tl_home.to_free, e->message))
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
        logd_msg_free(e->message);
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
    e->message = nullptr;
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

bool logd_queue_fill(logd_queue *q, queue_entry *place, logger_msg_t *message)
{
    if (message != nullptr) {
        place->message = message;
    } else {
        unlink_entry(q, place);
        keep_spare(q, place);
    }
    // A reader that is busy finds the entry by itself; one that waits at a
    // place given up may have later messages to take.
    bool wake = false;
    for (auto &r : q->readers)
        if (r->wake_after > 0 && --r->wake_after == 0)
            r->wake = wake = true;
    return wake;
}

bool logd_queue_push(logd_queue *q, logger_msg_t *message, const std::vector<int> &readers)
{
    return logd_queue_fill(q, logd_queue_reserve(q, readers), message);
}

void logd_queue_wake(logd_queue *q)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    for (auto &r : q->readers)
        if (r->wake) {
            r->wake = false;
            r->cond.notify_all();
        }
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
    if (!w.empty()) {
        int rc = logd_msg_dup(message, e->message);
        return rc == 0 ? VT_OK : static_cast<core_error_code>(rc);
    }
    *message = e->message;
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
    return e != nullptr && e->message != nullptr;
}

} // namespace

core_error_code logd_queue_pop(logd_queue *q, int reader, logger_msg_t **message, long microseconds)
{
    std::unique_lock<std::mutex> lock(q->mutex);
    if (reader < 0 || static_cast<size_t>(reader) >= q->readers.size())
        return VT_EINVAL;
    queue_reader &r = *q->readers[static_cast<size_t>(reader)];
    reclaim_lent(q, r);
    skip_foreign(r, reader);
    if (!ready(r.cursor)) {
        using namespace std::chrono;
        auto deadline = system_clock::time_point(seconds(now_seconds() + 1)) + std::chrono::microseconds(microseconds);
        r.wake_after = 1;
        r.cond.wait_until(lock, deadline);
        r.wake_after = 0;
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
    r.wake_after = lines;
    r.cond.wait_for(lock, wait, [&] { return r.wake_after == 0; });
    r.wake_after = 0;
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
                if (e == nullptr || e->message != messages[i])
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

void logd_queue_trim_size(logd_queue *q)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    int64_t now = now_seconds();
    if (q->count > q->maximum && now - q->last_size_check > static_cast<int64_t>(q->cycle))
        while (q->count > q->maximum && ready(q->head))
            drop_entry(q, q->head);
    q->last_size_check = now;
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

void logd_queue_note_work(logd_queue *q, int reader, uint64_t messages, std::chrono::nanoseconds spent)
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
}

bool logd_queue_wait_room(logd_queue *q, std::chrono::milliseconds wait)
{
    if (!q->full.load(std::memory_order_acquire))
        return true;
    std::unique_lock<std::mutex> lock(q->mutex);
    return q->room.wait_for(lock, wait, [q] { return !q->full.load(std::memory_order_relaxed); });
}

uint64_t logd_queue_backlog(logd_queue *q)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    uint64_t most = 0;
    for (auto &r : q->readers)
        if (r->pacing)
            most = std::max(most, backlog_of(q, *r));
    return most;
}

size_t logd_queue_size(logd_queue *q)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    return q->count;
}

// ---- workers and the plug-in lifecycle

plugin_thread_t *plugin_threads = nullptr;
volatile int plugin_threads_done = 0;
logd_settings *logd_current = nullptr;
logd_queue *logd_the_queue = nullptr;
int logd_thread_count = 0;

namespace {

bool covers(const logger_config_t *c, uint32_t source, uint32_t type)
{
    return (source & c->source_mask) == source && (c->kind_mask & type) == type;
}

std::vector<logger_config_t *> select_configs(int position, uint32_t source, uint32_t type)
{
    std::vector<logger_config_t *> out;
    for (const msg_spec &spec : logd_current->specs) {
        logger_config_t *c = spec.configs[static_cast<size_t>(position)];
        if (c != nullptr && covers(c, source, type))
            out.push_back(c);
    }
    return out;
}

logd_plugin *plugin_at(int position)
{
    if (logd_current == nullptr || position < 0 || static_cast<size_t>(position) >= logd_current->plugins.size())
        return nullptr;
    logd_plugin *p = &logd_current->plugins[static_cast<size_t>(position)];
    return p->iface != nullptr ? p : nullptr;
}

void dispatch_daemon_event(int position, bool started)
{
    logd_plugin *p = plugin_at(position);
    if (p == nullptr)
        return;
    auto call = started ? p->iface->daemon_started : p->iface->daemon_stopped;
    if (call == nullptr)
        return;
    std::vector<logger_config_t *> configs = select_configs(position, LOG_SRC_VTLOGD, LOG_MSG_INFO);
    if (!configs.empty())
        call(configs.data(), static_cast<unsigned>(configs.size()));
}

} // namespace

// After a run of messages a worker gathers the next run: it sleeps until
// this many lines have come or this time has passed, so that receivers do
// not wake it for every line; a line waits at most that long to go out.
constexpr unsigned kGatherLines = 64;
constexpr std::chrono::microseconds kGatherWait{2000};
// A run ends after this long even while lines keep coming: what a plug-in
// keeps for the end of its run (a transaction, a buffered write) is then
// stored under sustained load too, and the run's time gives its pace.
constexpr std::chrono::milliseconds kLongestRun{100};

void *plugin_thread_func(void *record)
{
    auto *row = static_cast<plugin_thread_t *>(record);
    pthread_mutex_lock(&row->mutex);
    row->running = 1;
    pthread_cond_broadcast(&row->cond);
    pthread_mutex_unlock(&row->mutex);
    // From now on this plug-in's backlog holds senders back; no longer once
    // the worker has ended.
    logd_queue_pace(logd_the_queue, row->reader, true);
    logd_plugin *plugin = plugin_at(row->position);
    logger_plugin_batch_t batch = plugin != nullptr ? plugin->batch : nullptr;
    auto done = [] { return __atomic_load_n(&plugin_threads_done, __ATOMIC_ACQUIRE) != 0; };
    logger_msg_t *taken[kGatherLines];
    bool after_run = false;
    while (!done()) {
        size_t count = 0;
        core_error_code rc;
        if (after_run) {
            after_run = false;
            logd_queue_gather(logd_the_queue, row->reader, kGatherLines, kGatherWait);
            rc = logd_queue_take(logd_the_queue, row->reader, taken, kGatherLines, &count);
        } else {
            rc = logd_queue_pop(logd_the_queue, row->reader, &taken[0], 100000);
            count = rc == VT_OK ? 1 : 0;
        }
        if (count == 0 && rc == VT_ETIMEOUT)
            continue;
        // Everything queued by now goes to the plug-in in one run; the
        // queue's lock is taken once per handful of messages.
        auto started = std::chrono::steady_clock::now();
        uint64_t handled = 0;
        bool run = count > 0 && batch != nullptr;
        if (run)
            batch(1);
        while (count > 0) {
            for (size_t i = 0; i < count; i++)
                logd_dispatch_message(row->position, taken[i]);
            logd_queue_give_back(logd_the_queue, row->reader, taken, count);
            handled += count;
            count = 0;
            if (rc == VT_OK && !done() && std::chrono::steady_clock::now() - started < kLongestRun)
                rc = logd_queue_take(logd_the_queue, row->reader, taken, kGatherLines, &count);
        }
        if (run)
            batch(0);
        if (handled > 0)
            logd_queue_note_work(logd_the_queue, row->reader, handled, std::chrono::steady_clock::now() - started);
        if (rc != VT_OK && rc != VT_ETIMEOUT) {
            usleep(50000);
            break;
        }
        after_run = true;
    }
    logd_queue_pace(logd_the_queue, row->reader, false);
    return nullptr;
}

core_error_code logd_dispatch_message(int position, logger_msg_t *message)
{
    logd_plugin *p = plugin_at(position);
    if (p == nullptr)
        return VT_EINVAL;
    if (p->iface->handle_message == nullptr)
        return VT_OK;
    std::vector<logger_config_t *> configs;
    try {
        configs = select_configs(position, message->source_id, message->type);
    } catch (const std::bad_alloc &) {
        return VT_ENOMEM;
    }
    if (configs.empty())
        return VT_EINVAL;
    p->iface->handle_message(message, configs.data(), static_cast<unsigned>(configs.size()));
    return VT_OK;
}

void logd_dispatch_started(int position)
{
    dispatch_daemon_event(position, true);
}

void logd_dispatch_stopped(int position)
{
    dispatch_daemon_event(position, false);
}

namespace {
// The reader numbers of the workers, kept in step with plugin_threads.
std::vector<int> g_active_readers;
} // namespace

const std::vector<int> &logd_active_readers()
{
    return g_active_readers;
}

void logd_free_threads()
{
    free(plugin_threads);
    plugin_threads = nullptr;
    logd_thread_count = 0;
    g_active_readers.clear();
}

core_error_code logd_start_plugins(bool first_start)
{
    logd_settings *ctx = logd_current;
    size_t count = ctx->plugins.size();
    logd_free_threads();
    plugin_threads = static_cast<plugin_thread_t *>(calloc(count > 0 ? count : 1, sizeof(plugin_thread_t)));
    if (plugin_threads == nullptr)
        return VT_ENOMEM;
    ctx->receive_hooks.assign(count, nullptr);
    int rows = 0;
    for (size_t i = 0; i < count; i++) {
        logger_plugin_interface_t *iface = ctx->plugins[i].iface;
        if (iface == nullptr || (iface->handle_message == nullptr && iface->receive_hook == nullptr))
            continue;
        ctx->receive_hooks[i] = iface->receive_hook;
        int reader = logd_queue_add_reader(logd_the_queue, iface->name != nullptr ? iface->name : "");
        if (reader < 0)
            return VT_EUNKNOWN;
        plugin_thread_t &row = plugin_threads[rows++];
        row.reader = reader;
        row.position = static_cast<int>(i);
        row.iface = iface;
    }
    logd_thread_count = rows;
    try {
        for (int r = 0; r < rows; r++)
            g_active_readers.push_back(plugin_threads[r].reader);
    } catch (const std::bad_alloc &) {
        return VT_ENOMEM;
    }
    if (static_cast<size_t>(rows) != count)
        return VT_EFAULT;
    int ready = 0;
    for (int r = 0; r < rows; r++) {
        plugin_thread_t &row = plugin_threads[r];
        if (row.iface->init == nullptr || row.iface->init() == 0) {
            row.initialised = 1;
            ready++;
        } else {
            logd_warn(VT_("WARNING: plugin '%s' has failed to initialize and will not be used\n"),
                      row.iface->name != nullptr ? row.iface->name : "");
        }
    }
    if (ready == 0) {
        logd_warn("%s", VT_("ERROR: none of the loaded plugins has successfully initialized. Aborting\n"));
        return VT_EFAULT;
    }
    if (first_start)
        for (int r = 0; r < rows; r++)
            logd_dispatch_started(plugin_threads[r].position);
    return VT_OK;
}

core_error_code logd_start_threads(bool retry)
{
    for (int r = 0; r < logd_thread_count; r++) {
        plugin_thread_t &row = plugin_threads[r];
        if (!row.initialised) {
            // A plug-in without init cannot fail it: on a retry it runs again.
            if (!retry || (row.iface->init != nullptr && row.iface->init() != 0))
                continue;
            row.initialised = 1;
        }
        pthread_mutex_init(&row.mutex, nullptr);
        pthread_cond_init(&row.cond, nullptr);
        row.running = 0;
        if (pthread_create(&row.thread, nullptr, plugin_thread_func, &row) != 0) {
            logd_stop_threads();
            return VT_EFAULT;
        }
        pthread_mutex_lock(&row.mutex);
        while (!row.running) {
            timespec deadline{};
            clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_sec += 1;
            pthread_cond_timedwait(&row.cond, &row.mutex, &deadline);
        }
        pthread_mutex_unlock(&row.mutex);
    }
    return VT_OK;
}

void logd_stop_threads()
{
    __atomic_store_n(&plugin_threads_done, 1, __ATOMIC_RELEASE);
    for (int r = 0; r < logd_thread_count; r++) {
        plugin_thread_t &row = plugin_threads[r];
        if (!row.running)
            continue;
        if (row.iface->wake_thread != nullptr)
            row.iface->wake_thread();
        pthread_join(row.thread, nullptr);
        row.running = 0;
        pthread_mutex_destroy(&row.mutex);
        pthread_cond_destroy(&row.cond);
    }
    __atomic_store_n(&plugin_threads_done, 0, __ATOMIC_RELEASE);
}

void logd_uninit_plugins()
{
    for (int r = 0; r < logd_thread_count; r++) {
        plugin_thread_t &row = plugin_threads[r];
        if (row.initialised && row.iface->uninit != nullptr)
            row.iface->uninit();
        row.initialised = 0;
    }
}

void logd_stop_plugins(bool final_stop)
{
    if (final_stop)
        for (int r = 0; r < logd_thread_count; r++)
            logd_dispatch_stopped(plugin_threads[r].position);
    logd_uninit_plugins();
    logd_free_threads();
}
