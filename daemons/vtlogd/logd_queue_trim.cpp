// Trimming by size and age, and the count of every line lost. The size
// check cuts the queue back to its maximum once a cycle, oldest first, but
// never drops a line that a working plug-in has still to take (that plug-in
// holds receivers back instead); the age check drops lines queued longer ago
// than MsgQTTL, whoever waits for them. Neither passes an unfilled place.
//
// Every line a plug-in does not get (dropped by a check, left at a stop or
// by a reload that removed the plug-in) and every message a plug-in took and
// could not deliver counts for that plug-in, and each count is reported
// once (logd_queue_watch): once its losses have settled (none for a second)
// or, while they go on, every ten seconds; at once when the plug-in works
// again and at a stop.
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
    w.erase(mine);
    if (w.empty() && ready(e))
        free_entry(q, e);
    return true;
}

// Removes an entry for every reader; each reader that had still to take it
// counts it lost (the caller holds the lock, and updates `full` after).
void drop_entry(logd_queue *q, queue_entry *e, logd_loss kind, int64_t now)
{
    for (int reader : e->waiting) {
        queue_reader &r = *q->readers[static_cast<size_t>(reader)];
        if (counts_for(r, e))
            count_loss(r, kind, 1, now);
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

bool counts_for(const queue_reader &r, const queue_entry *e)
{
    const logger_msg_t *m = e->message.load(std::memory_order_relaxed);
    return !r.takes_known || m == nullptr || vt_log::takes_message(r.takes, m->source_id, m->type);
}

void count_loss(queue_reader &r, logd_loss kind, uint64_t count, int64_t now)
{
    if (count == 0)
        return;
    r.losses.by_queue[static_cast<int>(kind)] += count;
    start_loss(r.losses, now);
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
        logd_plugin_report lost;
        lost.plugin = r.name;
        lost.reader = reader;
        lost.news = news;
        lost.loss = kind;
        lost.count = count;
        lost.reason = std::move(reason);
        q->reports.push_back(std::move(lost));
    };
    for (int kind = 0; kind < logd_loss_kinds; kind++)
        if (l.by_queue[kind] > 0)
            report(logd_news::lost, static_cast<logd_loss>(kind), l.by_queue[kind], {});
    for (auto &[reason, count] : l.undelivered)
        report(logd_news::undelivered, logd_loss::size, count, std::move(reason));
    l = reader_losses{};
}

// While a plug-in is stuck, every line queued after it waits for it too,
// also the lines it would pass by: a minute of a hung relay kept every line
// of that minute in the queue, not only the alert lines, and in memory that
// did not all come back. Its reader leaves those places at once; a place
// nobody else waits for is freed, and one that others wait for goes to the
// last of them whole instead of as a copy.
void logd_queue_pass_untaken(logd_queue *q)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    for (size_t i = 0; i < q->readers.size(); i++) {
        queue_reader &r = *q->readers[i];
        if (!r.stuck || !r.takes_known || r.cursor == nullptr)
            continue;
        // The places it has not looked at yet, found from the newest back
        // (the list is not empty: its cursor is on it).
        queue_entry *e = q->tail;
        while (e != r.cursor && e->prev != nullptr && e->prev->number > r.passed_untaken)
            e = e->prev;
        if (e->number <= r.passed_untaken)
            continue;
        bool all_filled = true;
        while (e != nullptr) {
            queue_entry *next = e->next;
            if (!ready(e)) {
                all_filled = false;
            } else {
                if (all_filled)
                    r.passed_untaken = e->number;
                if (!counts_for(r, e))
                    leave_entry(q, e, static_cast<int>(i));
            }
            e = next;
        }
    }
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
        drop_entry(q, q->head, logd_loss::size, now);
    update_full(q);
}

void logd_queue_expire(logd_queue *q, uint32_t age)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    int64_t now = vt_steady::now_ns();
    while (ready(q->head) && now - q->head->queued_at > static_cast<int64_t>(age) * kNsPerSecond)
        drop_entry(q, q->head, logd_loss::age, now);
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
        // Judged before the entry may be freed.
        const bool counts = counts_for(*r, e);
        if (leave_entry(q, e, reader))
            lost += counts ? 1 : 0;
        e = next;
    }
    r->cursor = nullptr;
    r->pacing = false;
    count_loss(*r, kind, lost, now);
    update_full(q);
}

void logd_queue_note_lost(logd_queue *q, int reader, logd_loss kind, uint64_t count)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    if (queue_reader *r = reader_at(q, reader))
        count_loss(*r, kind, count, vt_steady::now_ns());
}

void logd_queue_note_lost(logd_queue *q, int reader, logd_loss kind, logger_msg_t *const *messages, size_t count)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    queue_reader *r = reader_at(q, reader);
    if (r == nullptr)
        return;
    uint64_t lost = 0;
    for (size_t i = 0; i < count; i++)
        lost += !r->takes_known || vt_log::takes_message(r->takes, messages[i]->source_id, messages[i]->type) ? 1 : 0;
    count_loss(*r, kind, lost, vt_steady::now_ns());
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

void logd_queue_set_takes(logd_queue *q, int reader, std::vector<vt_log::take> takes)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    if (queue_reader *r = reader_at(q, reader)) {
        r->takes = std::move(takes);
        r->takes_known = true;
    }
}
