// The shared message queue between the receivers and the plug-ins'
// workers: its places and cursors, and the wake-up of the readers that wait
// for lines. Every message is stored once; each plug-in's worker walks the
// queue with its own cursor and takes a private copy; the last reader the
// message waits for takes the message itself.
//
// A sender is answered once its line has its place here, before any plug-in
// stored it, so that the order of the lines is the order of the answers: a
// receiver reserves the place under the lock, answers, and then puts the
// message there without the lock and counts the fill, which tells it
// whether a waiting reader is to be woken. Several receivers queue up for
// the lock: taken once per message rather than twice, it holds them up half
// as often. The rules that make this safe are in logd_queue_internal.h.
#include "daemons/vtlogd/logd_queue_internal.h"

#include "core/base/steady_clock.h"

#include <algorithm>
#include <chrono>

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

std::atomic<uint64_t> g_queue_serial{0};

} // namespace

queue_reader *reader_at(logd_queue *q, int reader)
{
    if (reader < 0 || static_cast<size_t>(reader) >= q->readers.size())
        return nullptr;
    return q->readers[static_cast<size_t>(reader)].get();
}

bool ready(const queue_entry *e)
{
    return e != nullptr && e->message.load(std::memory_order_acquire) != nullptr;
}

bool takes_kind(const queue_reader &r, logd_line_kind kind)
{
    return !r.takes_known || vt_log::takes_message(r.takes, kind.source, kind.type);
}

void unwait(logd_queue *q, queue_entry *e, std::vector<int>::iterator reader)
{
    q->readers[static_cast<size_t>(*reader)]->backlog--;
    e->waiting.erase(reader);
}

void unlink_entry(logd_queue *q, queue_entry *e)
{
    for (auto &r : q->readers)
        if (r->cursor == e)
            r->cursor = e->next;
    (e->prev != nullptr ? e->prev->next : q->head) = e->next;
    (e->next != nullptr ? e->next->prev : q->tail) = e->prev;
    q->count--;
}

logd_queue *logd_queue_create(uint32_t maximum, uint32_t cycle)
{
    auto *q = new logd_queue;
    q->maximum = maximum;
    q->cycle = cycle;
    q->serial = ++g_queue_serial;
    q->last_size_check = vt_steady::now_ns();
    return q;
}

void logd_queue_destroy(logd_queue *q)
{
    if (q == nullptr)
        return;
    while (q->head != nullptr) {
        queue_entry *e = q->head;
        unlink_entry(q, e);
        logd_msg_free(e->message.load(std::memory_order_relaxed));
        delete e;
    }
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

queue_entry *logd_queue_reserve(logd_queue *q, const std::vector<int> &readers, logd_line_kind kind)
{
    // A line that no plug-in takes needs no place: nobody waits for it.
    auto takes = [&](int reader) {
        const queue_reader *r = reader_at(q, reader);
        return r != nullptr && takes_kind(*r, kind);
    };
    if (std::none_of(readers.begin(), readers.end(), takes))
        return nullptr;
    queue_home *home = caller_home(q);
    home->reserved++;
    queue_entry *e = fresh_entry(q, home);
    e->queued_at = vt_steady::coarse_ns();
    e->number = ++q->last_number;
    e->kind = kind;
    e->message.store(nullptr, std::memory_order_relaxed);
    e->waiting.clear();
    for (int reader : readers)
        if (takes(reader)) {
            e->waiting.push_back(reader);
            q->readers[static_cast<size_t>(reader)]->backlog++;
        }
    e->home = home;
    e->next = nullptr;
    e->prev = q->tail;
    (q->tail != nullptr ? q->tail->next : q->head) = e;
    q->tail = e;
    q->count++;
    q->peak_count = std::max(q->peak_count, q->count);
    for (auto &r : q->readers)
        if (r->cursor == nullptr)
            r->cursor = e;
    if (!q->full.load(std::memory_order_relaxed))
        update_full(q);
    return e;
}

namespace {

// The filler's half of the wake-up rule, after its message is stored:
// counts the fill, then reads the lowest awaited count. True when a waiting
// reader waits for no more than that and this fill is the one to wake it
// (logd_queue_wake then does): the first fill to reach the lowest awaited
// count takes it, so the fills after it, until the woken reader runs, leave
// the lock alone.
bool count_fill(logd_queue *q)
{
    uint64_t filled = q->filled.fetch_add(1, std::memory_order_seq_cst) + 1;
    logd_pause_point(logd_pause_site::fill_counted);
    uint64_t next = q->next_wake.load(std::memory_order_seq_cst);
    return filled >= next && q->next_wake.compare_exchange_strong(next, UINT64_MAX, std::memory_order_seq_cst);
}

// The reader's half (the caller holds the lock): publishes the lowest fill
// count a waiting reader waits for, then reads the count again; readers
// whose count has come meanwhile are woken here, since a fill that counted
// before the publication compared its count with an older value.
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
// `lock`) until `lines` places were filled since the count `seen`, the queue
// is interrupted, or `deadline` (steady clock) has come.
void wait_fills(logd_queue *q, queue_reader &r, std::unique_lock<std::mutex> &lock, uint64_t seen, unsigned lines,
                vt_steady::clock::time_point deadline)
{
    if (q->interrupted)
        return;
    logd_pause_point(logd_pause_site::reader_looked);
    r.wake_at = seen + lines;
    set_next_wake(q);
    // Woken, its wake_at is 0.
    r.cond.wait_until(lock, deadline, [&] {
        return r.wake_at == 0 || q->interrupted || q->filled.load(std::memory_order_seq_cst) >= r.wake_at;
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
        while (!place->waiting.empty())
            unwait(q, place, place->waiting.begin());
        unlink_entry(q, place);
        keep_spare(q, place);
        if (q->full.load(std::memory_order_relaxed))
            update_full(q);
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
        logd_pause_point(logd_pause_site::fill_stored);
        return count_fill(q);
    }
    std::lock_guard<std::mutex> lock(q->mutex);
    return fill_locked(q, place, nullptr);
}

bool logd_queue_push(logd_queue *q, logger_msg_t *message, const std::vector<int> &readers)
{
    queue_entry *place = logd_queue_reserve(q, readers, {message->source_id, message->type});
    if (place == nullptr) {
        logd_msg_free(message);
        return false;
    }
    return fill_locked(q, place, message);
}

void logd_queue_wake(logd_queue *q)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    // Wakes every reader whose count has come and sets the count for those
    // still waiting.
    set_next_wake(q);
}

void logd_queue_interrupt(logd_queue *q, bool on)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    q->interrupted = on;
    if (!on)
        return;
    for (auto &r : q->readers)
        if (r->wake_at != 0) {
            r->wake_at = 0;
            r->cond.notify_all();
        }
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
    unwait(q, e, std::find(w.begin(), w.end(), reader));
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

} // namespace

core_error_code logd_queue_pop(logd_queue *q, int reader, logger_msg_t **message, long microseconds)
{
    const auto deadline = vt_steady::clock::now() + std::chrono::microseconds(microseconds);
    std::unique_lock<std::mutex> lock(q->mutex);
    queue_reader *r = reader_at(q, reader);
    if (r == nullptr)
        return VT_EINVAL;
    reclaim_lent(q, *r);
    // Counted before the look: a message put in place after it has counted.
    uint64_t seen = q->filled.load(std::memory_order_seq_cst);
    skip_foreign(*r, reader);
    if (!ready(r->cursor)) {
        wait_fills(q, *r, lock, seen, 1, deadline);
        skip_foreign(*r, reader);
        if (!ready(r->cursor))
            return VT_ETIMEOUT;
    }
    core_error_code rc = take_at_cursor(q, *r, reader, message);
    if (q->full.load(std::memory_order_relaxed))
        update_full(q);
    return rc;
}

void logd_queue_gather(logd_queue *q, int reader, unsigned lines, std::chrono::microseconds wait)
{
    const auto deadline = vt_steady::clock::now() + wait;
    std::unique_lock<std::mutex> lock(q->mutex);
    queue_reader *r = reader_at(q, reader);
    if (r == nullptr || lines == 0)
        return;
    wait_fills(q, *r, lock, q->filled.load(std::memory_order_seq_cst), lines, deadline);
}

core_error_code logd_queue_take(logd_queue *q, int reader, logger_msg_t **messages, size_t most, size_t *count)
{
    *count = 0;
    core_error_code rc = VT_OK;
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        queue_reader *r = reader_at(q, reader);
        if (r == nullptr)
            return VT_EINVAL;
        reclaim_lent(q, *r);
        while (*count < most && rc == VT_OK) {
            skip_foreign(*r, reader);
            if (!ready(r->cursor))
                break;
            rc = take_at_cursor(q, *r, reader, &messages[*count]);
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
