// Pacing and the stuck policy. Whatever waits in the queue is lost if the
// daemon dies, so the queue holds about one second of a working plug-in's
// work and no more. Each worker measures how many messages its plug-in
// handles per second of its own time; when a working reader has that many
// (at least a run's worth, at most the queue's maximum) still to take, the
// queue is full and receivers stop taking requests until it has caught up
// a little: until the lines it takes in half of logd_hold_most have come
// free, so that each such wait is short. Senders then wait for their
// answer: nothing is dropped for it, and the size check never drops a line
// that a working plug-in has still to take. A reader's backlog is the
// lines its plug-in takes, never the lines queued for the others between
// them: a relay that takes one line in twenty is measured by those it
// takes.
//
// A plug-in that keeps receivers waiting is slower than the lines it is
// sent come, and holding every sender to its pace would slow every other
// plug-in's lines too. So a working plug-in whose room is full counts as
// behind at once when its pace would keep receivers waiting longer than
// logd_hold_most before its room comes free (it frees its places a run at
// a time: a mail plug-in, at tens of milliseconds a mail or more, always
// would), and otherwise once they have waited that long in one go (its
// pace is not known yet, or it has become slower than measured): like a
// stuck one it holds nobody back, and its lines wait until the size and
// age checks drop them (counted for it and reported); it keeps pace again,
// and holds receivers back again, once it is back within its room. Its
// pace outlives a reload, so that it is judged at once after one too.
// Falling behind is reported with the wait, once each time. A worker
// paused by a reload holds nobody back while it waits.
//
// A plug-in that does not come back from a call would make every sender
// wait for it. So one whose worker has been inside one call for longer than
// logd_stuck_after counts as stuck and holds nobody back: its lines wait
// until the size and age checks drop them (counted for it and reported), and
// it counts as working again once a call of its has returned in time and it
// is back within its room. Both changes become reports that the daemon logs
// through its plug-ins (logd_queue_watch).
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
// stop: one worker's run, so that a slow plug-in still gets whole runs; a
// worker frees the places of its lines a run at a time.
constexpr uint64_t kLeastRoom = 64;
// A pace is measured over at least this much of a plug-in's own time, or
// over this many messages (a fast plug-in is known after a few runs).
constexpr int64_t kPaceWindowNs = 250'000'000;
constexpr uint64_t kPaceWindowMessages = 1024;

// How many messages the reader may have waiting: about one second of its
// plug-in's work, the queue's maximum while that is not known yet.
uint64_t room_of(const logd_queue *q, const queue_reader &r)
{
    uint64_t most = std::max<uint64_t>(q->maximum, 1);
    if (r.per_second == 0)
        return most;
    return std::min(std::max(r.per_second, kLeastRoom), most);
}

// How far a full reader's backlog goes down before receivers go on: an
// eighth of its room, but no more than it takes in half of logd_hold_most,
// so that receivers held back are neither woken for every message taken
// nor kept long.
uint64_t slack_of(const logd_queue *q, const queue_reader &r)
{
    uint64_t slack = room_of(q, r) / 8;
    if (r.per_second != 0)
        slack = std::min(slack, static_cast<uint64_t>(static_cast<double>(r.per_second) * 1e-9 *
                                                     static_cast<double>(q->hold_most_ns) / 2));
    return std::max<uint64_t>(slack, 1);
}

// The backlog below which a working reader lets receivers go on again.
uint64_t caught_up_below(const logd_queue *q, const queue_reader &r)
{
    return room_of(q, r) - slack_of(q, r);
}

// How long the reader, at its measured pace, keeps receivers waiting once
// its room is full: until it has taken its slack, and at least until it has
// handled the run it holds; 0 while its pace is not known.
int64_t catch_up_ns(const logd_queue *q, const queue_reader &r)
{
    if (r.per_second == 0)
        return 0;
    uint64_t lines = std::max(slack_of(q, r), kLeastRoom);
    return static_cast<int64_t>(lines * 1'000'000'000ull / r.per_second);
}

// The backlog at which the reader makes the queue full, or, when it is full
// already, below which it lets receivers go on.
uint64_t limit_of(const logd_queue *q, const queue_reader &r, bool full)
{
    return full ? caught_up_below(q, r) : room_of(q, r);
}

// Counts every working reader whose worker has been inside one call for
// logd_stuck_after by `now` as stuck, with a report (the caller holds the
// lock). A reader that fell behind still counts as stuck (and is told so)
// when its call goes on that long.
void mark_stuck(logd_queue *q, int64_t now)
{
    bool marked = false;
    for (size_t i = 0; i < q->readers.size(); i++) {
        queue_reader &r = *q->readers[i];
        int64_t since = r.watch.since.load(std::memory_order_relaxed);
        if (!r.pacing || r.stuck || since == 0 || now - since < logd_stuck_after_ns)
            continue;
        r.stuck = true;
        q->reports.push_back(news_about(r, static_cast<int>(i), logd_news::stuck));
        marked = true;
    }
    if (marked)
        update_full(q);
}

// Counts every working reader that makes the queue full as behind when its
// room has kept receivers waiting for the queue's hold_most_ns in one go by
// `now`, or would at its pace, with a report (the caller holds the lock and
// has a receiver waiting); one that had nobody waiting for it yet has them
// from now on.
void mark_behind(logd_queue *q, int64_t now)
{
    bool marked = false;
    for (size_t i = 0; i < q->readers.size(); i++) {
        queue_reader &r = *q->readers[i];
        if (!working(r) || r.backlog < limit_of(q, r, true))
            continue;
        if (r.held_since == 0)
            r.held_since = now;
        if (now - r.held_since < q->hold_most_ns && catch_up_ns(q, r) <= q->hold_most_ns)
            continue;
        r.behind = true;
        logd_plugin_report news = news_about(r, static_cast<int>(i), logd_news::behind);
        news.waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(now - r.held_since));
        q->reports.push_back(std::move(news));
        r.held_since = 0;
        marked = true;
    }
    if (marked)
        update_full(q);
}

// The earliest moment at which a working reader would count as stuck (its
// call) or as behind (its room) (steady nanoseconds), or none.
int64_t next_stuck(const logd_queue *q)
{
    int64_t next = INT64_MAX;
    for (auto &r : q->readers) {
        int64_t since = r->watch.since.load(std::memory_order_relaxed);
        if (working(*r) && since != 0)
            next = std::min(next, since + logd_stuck_after_ns);
        if (working(*r) && r->held_since != 0)
            next = std::min(next, r->held_since + q->hold_most_ns);
    }
    return next;
}

} // namespace

logd_plugin_report news_about(const queue_reader &r, int reader, logd_news news)
{
    logd_plugin_report report;
    report.plugin = r.name;
    report.reader = reader;
    report.news = news;
    return report;
}

bool working(const queue_reader &r)
{
    return r.pacing && !r.stuck && !r.behind;
}

void update_full(logd_queue *q)
{
    bool was_full = q->full.load(std::memory_order_relaxed);
    bool full = false;
    for (auto &r : q->readers) {
        if (!working(*r))
            continue;
        if (r->backlog >= limit_of(q, *r, was_full))
            full = true;
        else
            r->held_since = 0; // it holds nobody: a wait for it begins anew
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
        r->held_since = 0;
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
    if ((r->noted_ns >= kPaceWindowNs || r->noted_messages >= kPaceWindowMessages) && r->noted_messages > 0 &&
        r->noted_ns > 0) {
        r->per_second =
            std::max<uint64_t>(1, r->noted_messages * 1'000'000'000ull / static_cast<uint64_t>(r->noted_ns));
        r->noted_messages = 0;
        r->noted_ns = 0;
        update_full(q);
    }
    // Working again: it answers in time and no longer needs more than its
    // room, so that holding receivers back for it costs them little. What it
    // lost while stuck or behind is reported before the news.
    const bool caught_up = r->backlog < caught_up_below(q, *r);
    if ((r->stuck && moved && caught_up) || (!r->stuck && r->behind && caught_up)) {
        logd_plugin_report news = news_about(*r, reader, r->stuck ? logd_news::works_again : logd_news::keeps_pace);
        r->stuck = false;
        r->behind = false;
        report_losses(q, reader, vt_steady::now_ns(), true);
        q->reports.push_back(std::move(news));
        update_full(q);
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
        mark_behind(q, now);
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
