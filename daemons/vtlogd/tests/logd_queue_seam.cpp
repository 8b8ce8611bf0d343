// The queue's test seam (logd_queue_seam.h).
#include "daemons/vtlogd/tests/logd_queue_seam.h"

#include <algorithm>
#include <atomic>

namespace {
// Lets tests stop the queue at chosen points and look at or tune its private state. The queue's
// pause calls go through one process-wide hook, whichever queue makes them; the other functions
// each take the queue's own mutex, so a reading may be stale once returned.
std::atomic<logd_pause_hook> g_pause_hook{nullptr};
} // namespace

namespace vt::hook {
inline namespace hooked {

void logger_queue_paused(int site)
{
    // Loaded once, so the pointer tested is the one called even if a test clears the hook
    // meanwhile.
    if (logd_pause_hook hook = g_pause_hook.load(std::memory_order_acquire))
        hook(static_cast<logd_pause_site>(site));
}

} // namespace hooked
} // namespace vt::hook

void logd_seam_set_pause_hook(logd_pause_hook hook)
{
    g_pause_hook.store(hook, std::memory_order_release);
}

size_t logd_queue_size(logd_queue *q)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    return q->count;
}

size_t logd_queue_spares(logd_queue *q)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    return q->spare_count;
}

bool logd_queue_stuck(logd_queue *q, int reader)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    queue_reader *r = reader_at(q, reader);
    // An index without a reader gives false, not an error.
    return r != nullptr && r->stuck;
}

uint64_t logd_queue_backlog(logd_queue *q)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    // The largest single backlog, not the sum: working readers at 3 and 5 give 5, and none working
    // gives 0.
    uint64_t most = 0;
    for (auto &r : q->readers)
        if (working(*r))
            most = std::max(most, r->backlog);
    return most;
}

bool logd_queue_waiting(logd_queue *q, int reader)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    queue_reader *r = reader_at(q, reader);
    return r != nullptr && r->wake_at != 0;
}

void logd_queue_set_loss_report_times(logd_queue *q, std::chrono::milliseconds settled,
                                      std::chrono::milliseconds every)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    // Kept as a nanosecond count: 5 ms becomes 5000000.
    q->loss_settled_ns = std::chrono::nanoseconds(settled).count();
    q->loss_every_ns = std::chrono::nanoseconds(every).count();
}

void logd_queue_set_hold_most(logd_queue *q, std::chrono::milliseconds most)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    q->hold_most_ns = std::chrono::nanoseconds(most).count();
}
