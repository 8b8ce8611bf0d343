// The plug-ins' worker threads and their lifecycle: each worker takes runs
// of messages from its reader of the queue and hands them to its plug-in,
// telling the queue when the call it is in began, so that a plug-in stuck in
// one call stops only itself (logd_queue.cpp).
//
// A stop raises plugin_threads_done and waits for the workers in slices,
// asking the caller each time whether to wait on: a reload waits for a
// plug-in's call to end (it cannot replace a plug-in while that runs), but
// not past the daemon's own stop; the final stop waits only a part of the
// daemon's stop time. At the final stop each worker first hands its plug-in
// everything queued for it (the receivers are gone by then), a plug-in that
// counted as stuck too once its call has returned: whether it still counts
// as stuck depends on its room and on how its runs end, not on whether it
// can write now, and its lines are lost only to the size and age checks.
// A worker still inside a call when the wait ends is left behind: its
// plug-in is not called again, and nothing it may still touch is released.
//
// Threads: the worker table, the active readers and g_drain change only on
// the main thread while no worker runs (or, for g_drain, before the stop
// flag is raised); a row's running flag is set by its worker under the
// row's mutex and cleared by the thread that joined it.
#include "daemons/vtlogd/logd.h"

#include <vtux/gettext.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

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

// Set for the final stop, before the stop flag: workers then drain their readers.
std::atomic<bool> g_drain{false};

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
// kGatherWake lines have come or kGatherWait has passed, and takes them
// kGatherLines at a time under the queue's lock. A line waits at most
// kGatherWait to go out; under load the worker is woken about that often
// rather than every few dozen lines, since each wake-up puts it on a
// processor that a sender or a receiver was using.
constexpr unsigned kGatherLines = 64;
constexpr unsigned kGatherWake = 1024;
constexpr std::chrono::microseconds kGatherWait{2000};
// A run ends after this long even while lines keep coming: what a plug-in
// keeps for the end of its run (a transaction, a buffered write) is then
// stored under sustained load too, and the run's time gives its pace.
constexpr std::chrono::milliseconds kLongestRun{100};
constexpr int64_t kLongestRunNs = std::chrono::nanoseconds(kLongestRun).count();

void *plugin_thread_func(void *record)
{
    auto *row = static_cast<plugin_thread_t *>(record);
    pthread_mutex_lock(&row->mutex);
    row->running = 1;
    pthread_cond_broadcast(&row->cond);
    pthread_mutex_unlock(&row->mutex);
    logd_queue *queue = logd_the_queue;
    logd_call_watch *watch = logd_queue_call_watch(queue, row->reader);
    // From now on this plug-in's backlog holds senders back while it works;
    // no longer once the worker has ended.
    logd_queue_pace(queue, row->reader, true);
    logd_plugin *plugin = plugin_at(row->position);
    logger_plugin_batch_t batch = plugin != nullptr ? plugin->batch : nullptr;
    auto done = [] { return __atomic_load_n(&plugin_threads_done, __ATOMIC_ACQUIRE) != 0; };
    auto draining = [] { return g_drain.load(std::memory_order_acquire); };
    logger_msg_t *taken[kGatherLines];
    bool after_run = false;
    for (;;) {
        bool stopping = done();
        if (stopping && !draining())
            break;
        size_t count = 0;
        core_error_code rc;
        if (stopping) {
            rc = logd_queue_take(queue, row->reader, taken, kGatherLines, &count);
            if (count == 0)
                break; // everything it was handed has gone to its plug-in
        } else if (after_run) {
            after_run = false;
            logd_queue_gather(queue, row->reader, kGatherWake, kGatherWait);
            rc = logd_queue_take(queue, row->reader, taken, kGatherLines, &count);
        } else {
            rc = logd_queue_pop(queue, row->reader, &taken[0], 100000);
            count = rc == VT_OK ? 1 : 0;
        }
        if (count == 0 && rc == VT_ETIMEOUT)
            continue;
        // Everything queued by now goes to the plug-in in one run; the
        // queue's lock is taken once per handful of messages. The watch holds
        // when the plug-in's current call began: one reading of the cheap
        // clock a call (at hundreds of thousands of lines a second the
        // precise one cost a quarter of the worker's time), whose few
        // milliseconds are nothing beside the stuck limit; the run's length,
        // which gives the plug-in's pace, is read off the precise clock.
        const int64_t started = logd_steady_ns();
        int64_t mark = logd_coarse_ns();
        watch->since.store(mark, std::memory_order_relaxed);
        // Whether the plug-in's last call of the run returned in time; a line
        // that no configuration of its takes is no call.
        bool moved = false;
        auto returned = [&](bool called) {
            int64_t now = logd_coarse_ns();
            if (called)
                moved = now - mark < logd_stuck_after_ns;
            mark = now;
            watch->since.store(now, std::memory_order_relaxed);
        };
        const int64_t run_began = mark;
        uint64_t handled = 0;
        bool run = count > 0 && batch != nullptr;
        if (run) {
            batch(1);
            returned(true);
        }
        while (count > 0) {
            for (size_t i = 0; i < count; i++)
                returned(logd_dispatch_message(row->position, taken[i]) == VT_OK);
            logd_queue_give_back(queue, row->reader, taken, count);
            handled += count;
            count = 0;
            if (rc == VT_OK && (!done() || draining()) && mark - run_began < kLongestRunNs)
                rc = logd_queue_take(queue, row->reader, taken, kGatherLines, &count);
        }
        if (run) {
            batch(0);
            returned(true);
        }
        watch->since.store(0, std::memory_order_relaxed);
        if (handled > 0)
            logd_queue_note_work(queue, row->reader, handled, std::chrono::nanoseconds(logd_steady_ns() - started),
                                 moved);
        if (rc != VT_OK && rc != VT_ETIMEOUT) {
            usleep(50000);
            break;
        }
        after_run = true;
    }
    logd_queue_pace(queue, row->reader, false);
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

namespace {

// The realtime clock `ms` milliseconds from now, for pthread_timedjoin_np.
timespec realtime_in(long ms)
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_nsec += ms * 1000000L;
    t.tv_sec += t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    return t;
}

// Joins the row's worker if it has ended by `deadline`; true when it had.
bool join_by(plugin_thread_t &row, const timespec &deadline)
{
    if (pthread_timedjoin_np(row.thread, nullptr, &deadline) != 0)
        return false;
    row.running = 0;
    pthread_mutex_destroy(&row.mutex);
    pthread_cond_destroy(&row.cond);
    return true;
}

} // namespace

bool logd_stop_threads(bool final_stop, const std::function<bool()> &keep_waiting)
{
    g_drain.store(final_stop, std::memory_order_release);
    __atomic_store_n(&plugin_threads_done, 1, __ATOMIC_RELEASE);
    for (int r = 0; r < logd_thread_count; r++)
        if (plugin_threads[r].running && plugin_threads[r].iface->wake_thread != nullptr)
            plugin_threads[r].iface->wake_thread();
    bool waiting = true;
    for (int r = 0; r < logd_thread_count; r++) {
        plugin_thread_t &row = plugin_threads[r];
        if (!row.running)
            continue;
        // Once the caller stops waiting, a worker that has ended by now is
        // still joined; one inside its plug-in stays.
        while (!join_by(row, realtime_in(waiting ? 100 : 0)) && waiting)
            waiting = keep_waiting();
    }
    if (logd_workers_left_behind())
        return false;
    __atomic_store_n(&plugin_threads_done, 0, __ATOMIC_RELEASE);
    g_drain.store(false, std::memory_order_release);
    return true;
}

void logd_stop_threads()
{
    logd_stop_threads(false, [] { return true; });
}

bool logd_workers_left_behind()
{
    for (int r = 0; r < logd_thread_count; r++)
        if (plugin_threads[r].running != 0)
            return true;
    return false;
}

void logd_uninit_plugins()
{
    for (int r = 0; r < logd_thread_count; r++) {
        plugin_thread_t &row = plugin_threads[r];
        if (row.initialised && !row.running && row.iface->uninit != nullptr)
            row.iface->uninit();
        row.initialised = 0;
    }
}

void logd_stop_plugins(bool final_stop)
{
    if (final_stop)
        for (int r = 0; r < logd_thread_count; r++)
            if (!plugin_threads[r].running)
                logd_dispatch_stopped(plugin_threads[r].position);
    logd_uninit_plugins();
    // A worker left behind still reads its record.
    if (!logd_workers_left_behind())
        logd_free_threads();
}
