// Pacing and the stuck policy. Whatever waits in the queue is lost if the
// daemon dies, so the queue holds about one second of a working plug-in's
// work and no more. Each worker measures how many messages its plug-in
// handles per second of its own time; when a working reader has that many
// (at least a run's worth, at most the queue's maximum) still to take, the
// queue is full and receivers stop taking requests until it has caught up.
// Senders then wait for their answer: nothing is dropped for it, and the
// size check never drops a line that a working plug-in has still to take.
//
// A plug-in that does not come back from a call would make every sender
// wait for it. So one whose worker has been inside one call for longer than
// logd_stuck_after counts as stuck and holds nobody back: its lines wait
// until the size and age checks drop them (counted for it and reported), and
// it counts as working again once a call of its has returned in time and it
// is back within its room. A receiver waiting for room waits at most until
// the plug-in behind it would count as stuck. Both changes become reports
// that the daemon logs through its plug-ins (logd_queue_watch).
//
// Read without the lock: `full` (by receivers that find room) and each
// reader's call watch (the start of its worker's current call, written by
// the worker alone).
#include "daemons/vtlogd/logd_queue_internal.h"

#include "core/base/steady_clock.h"

#include <algorithm>
#include <chrono>

namespace {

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

// The backlog below which a working reader lets receivers go on again: an
// eighth below its room, so that receivers held back are not woken for
// every message taken.
uint64_t caught_up_below(const logd_queue *q, const queue_reader &r)
{
    uint64_t room = room_of(q, r);
    return room - room / 8;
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
        logd_plugin_report news;
        news.plugin = r.name;
        news.reader = static_cast<int>(i);
        news.news = logd_news::stuck;
        q->reports.push_back(std::move(news));
        marked = true;
    }
    if (marked)
        update_full(q);
}

// The earliest moment at which a working reader inside a call would count
// as stuck (steady nanoseconds), or none.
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

} // namespace

uint64_t backlog_of(const logd_queue *q, const queue_reader &r)
{
    return r.cursor == nullptr ? 0 : q->last_number - r.cursor->number + 1;
}

bool working(const queue_reader &r)
{
    return r.pacing && !r.stuck;
}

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

void logd_queue_pace(logd_queue *q, int reader, bool pacing)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    if (queue_reader *r = reader_at(q, reader)) {
        r->pacing = pacing;
        update_full(q);
    }
}

void logd_queue_note_work(logd_queue *q, int reader, uint64_t messages, std::chrono::nanoseconds spent, bool moved)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    queue_reader *r = reader_at(q, reader);
    if (r == nullptr)
        return;
    r->noted_messages += messages;
    r->noted_ns += spent.count();
    if (r->noted_ns >= kPaceWindowNs && r->noted_messages > 0) {
        r->per_second =
            std::max<uint64_t>(1, r->noted_messages * 1'000'000'000ull / static_cast<uint64_t>(r->noted_ns));
        r->noted_messages = 0;
        r->noted_ns = 0;
        update_full(q);
    }
    // Working again: it answers in time and no longer needs more than its
    // room, so that holding receivers back for it costs them little. What it
    // lost while stuck is reported before the news that it works again.
    if (r->stuck && moved && backlog_of(q, *r) < caught_up_below(q, *r)) {
        r->stuck = false;
        report_losses(q, reader, vt_steady::now_ns(), true);
        logd_plugin_report news;
        news.plugin = r->name;
        news.reader = reader;
        news.news = logd_news::works_again;
        q->reports.push_back(std::move(news));
    }
}

bool logd_queue_wait_room(logd_queue *q, std::chrono::milliseconds wait)
{
    if (!q->full.load(std::memory_order_acquire))
        return true;
    std::unique_lock<std::mutex> lock(q->mutex);
    const int64_t end = vt_steady::now_ns() + std::chrono::nanoseconds(wait).count();
    for (;;) {
        int64_t now = vt_steady::now_ns();
        mark_stuck(q, now);
        if (!q->full.load(std::memory_order_relaxed))
            return true;
        if (now >= end)
            return false;
        q->room.wait_until(lock, vt_steady::at_ns(std::min(end, next_stuck(q))));
    }
}

logd_call_watch *logd_queue_call_watch(logd_queue *q, int reader)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    queue_reader *r = reader_at(q, reader);
    return r != nullptr ? &r->watch : nullptr;
}

std::vector<logd_plugin_report> logd_queue_watch(logd_queue *q, bool everything)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    int64_t now = vt_steady::now_ns();
    mark_stuck(q, now);
    for (size_t i = 0; i < q->readers.size(); i++)
        report_losses(q, static_cast<int>(i), now, everything);
    return std::exchange(q->reports, {});
}
