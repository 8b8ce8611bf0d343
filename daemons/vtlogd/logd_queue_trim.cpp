// Trimming by size and age, and the count of every line lost. The size
// check cuts the queue back to its maximum once a cycle, oldest first, but
// never drops a line that a working plug-in has still to take (that plug-in
// holds receivers back instead); the age check drops lines queued longer ago
// than MsgQTTL, whoever waits for them. Neither passes an unfilled place.
//
// Every line a plug-in does not get (dropped by a check, left at a stop or
// by a reload that removed the plug-in), every message a plug-in took and
// could not deliver, and every line a stop left with a plug-in without
// knowing its fate counts for that plug-in, and each count is reported once
// (logd_queue_watch): once its losses have settled (none for a second) or,
// while they go on, every ten seconds; at once when the plug-in works again
// and at a stop. A count of lines dropped for size or age names the limit
// in force when they were dropped.
#include "daemons/vtlogd/logd_queue_internal.h"

#include "core/base/steady_clock.h"

#include <algorithm>

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;

// Takes a filled entry out of the list, frees its message and keeps the
// entry for reuse (the caller holds the lock).
void free_entry(logd_queue *q, queue_entry *e)
{
    unlink_entry(q, e);
    logd_msg_free(e->message.load(std::memory_order_relaxed));
    keep_spare(q, e);
}

// Takes the reader off the entry, and frees a filled entry that nobody
// waits for any more (an unfilled place stays for its receiver to fill);
// true when the reader was waiting for it (the caller holds the lock).
bool leave_entry(logd_queue *q, queue_entry *e, int reader)
{
    auto &w = e->waiting;
    auto mine = std::find(w.begin(), w.end(), reader);
    if (mine == w.end())
        return false;
    unwait(q, e, mine);
    if (w.empty() && ready(e))
        free_entry(q, e);
    return true;
}

// Removes an entry for every reader; each reader that had still to take it
// counts it lost (the caller holds the lock, and updates `full` after).
void drop_entry(logd_queue *q, queue_entry *e, logd_loss kind, int64_t now, uint32_t limit)
{
    while (!e->waiting.empty()) {
        count_loss(q, e->waiting.front(), kind, 1, now, limit);
        unwait(q, e, e->waiting.begin());
    }
    free_entry(q, e);
}

// True when a working reader has still to take the entry: such a reader
// holds receivers back instead of losing its lines.
bool awaited_by_working(const logd_queue *q, const queue_entry *e)
{
    for (int reader : e->waiting)
        if (working(*q->readers[static_cast<size_t>(reader)]))
            return true;
    return false;
}

void start_loss(reader_losses &l, int64_t now)
{
    if (l.first_at == 0)
        l.first_at = now;
    l.last_at = now;
}

} // namespace

void count_loss(logd_queue *q, int reader, logd_loss kind, uint64_t count, int64_t now, uint32_t limit)
{
    if (count == 0)
        return;
    reader_losses &l = q->readers[static_cast<size_t>(reader)]->losses;
    uint32_t *named = kind == logd_loss::size ? &l.size_limit : kind == logd_loss::age ? &l.age_limit : nullptr;
    if (named != nullptr) {
        // Lines dropped under another limit are told with that one.
        if (l.by_queue[static_cast<int>(kind)] > 0 && *named != limit)
            report_losses(q, reader, now, true);
        *named = limit;
    }
    l.by_queue[static_cast<int>(kind)] += count;
    start_loss(l, now);
}

void report_losses(logd_queue *q, int reader, int64_t now, bool all)
{
    queue_reader &r = *q->readers[static_cast<size_t>(reader)];
    reader_losses &l = r.losses;
    if (l.first_at == 0)
        return;
    if (!all && now - l.last_at < q->loss_settled_ns && now - l.first_at < q->loss_every_ns)
        return;
    auto report = [&](logd_news news, logd_loss kind, uint64_t count, std::string reason) {
        logd_plugin_report lost = news_about(r, reader, news);
        lost.loss = kind;
        lost.count = count;
        lost.limit = kind == logd_loss::size ? l.size_limit : kind == logd_loss::age ? l.age_limit : 0;
        lost.reason = std::move(reason);
        q->reports.push_back(std::move(lost));
    };
    for (int kind = 0; kind < logd_loss_kinds; kind++)
        if (l.by_queue[kind] > 0)
            report(logd_news::lost, static_cast<logd_loss>(kind), l.by_queue[kind], {});
    for (auto &[reason, count] : l.undelivered)
        report(logd_news::undelivered, logd_loss::size, count, std::move(reason));
    if (l.unknown > 0)
        report(logd_news::fate_unknown, logd_loss::size, l.unknown, {});
    l = reader_losses{};
}

void logd_queue_trim_size(logd_queue *q)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    int64_t now = vt_steady::now_ns();
    // Counted from the last check that was due, not from the last call: the
    // main loop calls several times a second, and a cycle must come round.
    if (now - q->last_size_check <= static_cast<int64_t>(q->cycle) * kNsPerSecond)
        return;
    q->last_size_check = now;
    while (q->count > q->maximum && ready(q->head) && !awaited_by_working(q, q->head))
        drop_entry(q, q->head, logd_loss::size, now, q->maximum);
    update_full(q);
}

void logd_queue_set_limits(logd_queue *q, uint32_t maximum, uint32_t cycle)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    q->maximum = maximum;
    q->cycle = cycle;
    update_full(q);
}

void logd_queue_expire(logd_queue *q, uint32_t age)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    int64_t now = vt_steady::now_ns();
    while (ready(q->head) && now - q->head->queued_at > static_cast<int64_t>(age) * kNsPerSecond)
        drop_entry(q, q->head, logd_loss::age, now, age);
    update_full(q);
}

void logd_queue_drop_reader(logd_queue *q, int reader, logd_loss kind)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    queue_reader *r = reader_at(q, reader);
    if (r == nullptr)
        return;
    int64_t now = vt_steady::now_ns();
    uint64_t lost = 0;
    for (queue_entry *e = q->head; e != nullptr;) {
        queue_entry *next = e->next;
        lost += leave_entry(q, e, reader) ? 1 : 0;
        e = next;
    }
    r->cursor = nullptr;
    r->pacing = false;
    count_loss(q, reader, kind, lost, now);
    update_full(q);
}

void logd_queue_note_lost(logd_queue *q, int reader, logd_loss kind, uint64_t count)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    if (reader_at(q, reader) != nullptr)
        count_loss(q, reader, kind, count, vt_steady::now_ns());
}

void logd_queue_note_lost(logd_queue *q, int reader, logd_loss kind, logger_msg_t *const *messages, size_t count)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    queue_reader *r = reader_at(q, reader);
    if (r == nullptr)
        return;
    uint64_t lost = 0;
    for (size_t i = 0; i < count; i++)
        lost += takes_kind(*r, {messages[i]->source_id, messages[i]->type}) ? 1 : 0;
    count_loss(q, reader, kind, lost, vt_steady::now_ns());
}

void logd_queue_note_undelivered(logd_queue *q, int reader, uint64_t count, const char *reason)
{
    if (count == 0)
        return;
    std::lock_guard<std::mutex> lock(q->mutex);
    queue_reader *r = reader_at(q, reader);
    if (r == nullptr)
        return;
    auto &list = r->losses.undelivered;
    auto same = std::find_if(list.begin(), list.end(), [&](const auto &u) { return u.first == reason; });
    if (same != list.end())
        same->second += count;
    else
        list.emplace_back(reason, count);
    start_loss(r->losses, vt_steady::now_ns());
}

void logd_queue_note_unknown(logd_queue *q, int reader, uint64_t count)
{
    if (count == 0)
        return;
    std::lock_guard<std::mutex> lock(q->mutex);
    if (queue_reader *r = reader_at(q, reader)) {
        r->losses.unknown += count;
        start_loss(r->losses, vt_steady::now_ns());
    }
}

void logd_queue_set_takes(logd_queue *q, int reader, std::vector<vt_log::take> takes)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    queue_reader *r = reader_at(q, reader);
    if (r == nullptr)
        return;
    r->takes = std::move(takes);
    r->takes_known = true;
    // What it was queued under settings that a reload changed and no longer
    // takes, it would pass by: it waits for none of that.
    for (queue_entry *e = q->head; e != nullptr;) {
        queue_entry *next = e->next;
        if (!takes_kind(*r, e->kind))
            leave_entry(q, e, reader);
        e = next;
    }
    update_full(q);
}
