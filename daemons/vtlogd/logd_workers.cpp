// The plug-ins' workers and their lifecycle: the worker table, starting the
// workers, pausing them for a reload and stopping them, and handing a
// plug-in its messages; one worker's thread is in logd_worker.cpp. A plug-in
// stuck in one call stops only itself (logd_queue_pace.cpp).
//
// A worker is only ever stopped between two calls of its plug-in:
// - A reload pauses every worker at its next call's end (logd_pause_workers;
//   the run is closed, the messages it had not handed over stay in hand)
//   and replaces the plug-ins only once all of them are paused. The workers
//   inside a long call are asked first and the others only once those have
//   paused, so that a relay's mail does not stop the plain log meanwhile;
//   one of the others found inside a long call by then (it began it while
//   the first were waited for, or it was young when they were sorted) lets
//   every paused worker go on again and is waited for as the first are. A
//   call longer than the pause may wait makes it give up and let every
//   worker go on, and the daemon tries again once that call has returned.
//   Ended after a pause, a worker leaves what it held to the next worker of
//   its reader.
// - A stop raises plugin_threads_done and waits for the workers in slices,
//   asking the caller each time whether to wait on. At the final stop each
//   worker first hands its plug-in everything queued for it (the receivers
//   are gone by then), a plug-in that counted as stuck too once its call has
//   returned. When the caller stops waiting, the stop gives up on the
//   workers still running through their call state (logd_rows::control):
//   what each held and had not handed over counts as lost, and each ends as
//   soon as its current call (if any) returns, having closed its plug-in's
//   open run. One that has not ended when the stop's last wait is over is
//   left behind (its plug-in is not called again, nothing it may still touch
//   is released, and the lines it handed over whose fate its plug-in had not
//   settled count as of unknown fate).
// - The final stop's last lines (the stop's losses, queued by the daemon,
//   and the stop line) go the same way: a worker is started again for each
//   plug-in whose worker ended, hands it what was queued, then the stop line
//   and its uninit, and is waited for, given up on and left behind as
//   above. The daemon's main thread never calls a plug-in at a stop, so a
//   plug-in whose file hangs while it is idle holds the stop no longer than
//   one whose file hangs while it writes.
//
// Threads: the worker table, the row controls, the active readers, g_drain
// and g_last change only on the main thread while no worker runs (or, for
// g_drain and g_last, before the stop flag is raised), but a control's
// `call`, `uninitialised` and `pause_asked` (atomics that the main thread
// and its worker share); the carried messages are written by a worker as it
// ends and read by the main thread after it ended or by the next worker at
// its start. A row's running flag is set by its worker under the row's
// mutex and cleared by the thread that joined it; `parked` and `ended`
// change under the row's mutex, whose condition (on the monotonic clock)
// tells of each change.
#include "daemons/vtlogd/logd_workers_internal.h"

#include "core/base/steady_clock.h"

#include <vtux/gettext.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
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

} // namespace

logd_plugin *logd_rows::plugin_at(int position)
{
    if (logd_current == nullptr || position < 0 || static_cast<size_t>(position) >= logd_current->plugins.size())
        return nullptr;
    logd_plugin *p = &logd_current->plugins[static_cast<size_t>(position)];
    return p->iface != nullptr ? p : nullptr;
}

using namespace logd_rows;

bool logd_plugin_takes(int position, uint32_t source, uint32_t type)
{
    logd_plugin *p = plugin_at(position);
    if (p == nullptr || p->iface->handle_message == nullptr)
        return false;
    for (const msg_spec &spec : logd_current->specs) {
        logger_config_t *c = spec.configs[static_cast<size_t>(position)];
        if (c != nullptr && covers(c, source, type))
            return true;
    }
    return false;
}

std::vector<vt_log::take> logd_plugin_takes(int position)
{
    std::vector<vt_log::take> takes;
    logd_plugin *p = plugin_at(position);
    if (p == nullptr || p->iface->handle_message == nullptr)
        return takes;
    for (const msg_spec &spec : logd_current->specs)
        if (logger_config_t *c = spec.configs[static_cast<size_t>(position)])
            takes.push_back({c->source_mask, c->kind_mask});
    return takes;
}

namespace {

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

// Set for the final stop, before the stop flag: workers then drain their readers.
std::atomic<bool> g_drain{false};
// Set for the stop's last lines, with g_drain: a worker that has drained
// its reader then hands its plug-in the stop line and uninitialises it.
std::atomic<bool> g_last{false};

// One per row of plugin_threads.
std::vector<std::unique_ptr<control>> g_controls;
// What the worker of a reader held when it was ended, for the next one;
// workers that end together write it under the lock.
std::map<int, std::vector<logger_msg_t *>> g_carried;
std::mutex g_carried_lock;

} // namespace

bool logd_rows::stopping()
{
    return __atomic_load_n(&plugin_threads_done, __ATOMIC_ACQUIRE) != 0;
}

bool logd_rows::draining()
{
    return g_drain.load(std::memory_order_acquire);
}

bool logd_rows::saying_stopped()
{
    return g_last.load(std::memory_order_acquire) && draining();
}

bool logd_rows::pausing(const control &ctl)
{
    return ctl.pause_asked.load(std::memory_order_acquire) && !draining();
}

control &logd_rows::control_of(const plugin_thread_t *row)
{
    return *g_controls[static_cast<size_t>(row - plugin_threads)];
}

void logd_rows::carry(int reader, logger_msg_t *const *messages, size_t count)
{
    std::lock_guard<std::mutex> lock(g_carried_lock);
    g_carried[reader].assign(messages, messages + count);
}

std::vector<logger_msg_t *> logd_rows::take_carried(int reader)
{
    std::lock_guard<std::mutex> lock(g_carried_lock);
    std::vector<logger_msg_t *> messages;
    auto carried = g_carried.find(reader);
    if (carried != g_carried.end()) {
        messages = std::move(carried->second);
        g_carried.erase(carried);
    }
    return messages;
}

namespace {

// The row's mutex and a condition on the monotonic clock.
void init_row_sync(plugin_thread_t &row)
{
    pthread_mutex_init(&row.mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&row.cond, &attr);
    pthread_condattr_destroy(&attr);
}

// Waits on the row's condition (its mutex held) until `deadline` (vt_steady
// nanoseconds); false once the deadline has passed.
bool wait_row(plugin_thread_t &row, int64_t deadline)
{
    if (vt_steady::now_ns() >= deadline)
        return false;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(deadline % 1'000'000'000);
    pthread_cond_timedwait(&row.cond, &row.mutex, &ts);
    return true;
}

// Wakes whatever waits on the row's condition.
void signal_row(plugin_thread_t &row)
{
    pthread_mutex_lock(&row.mutex);
    pthread_cond_broadcast(&row.cond);
    pthread_mutex_unlock(&row.mutex);
}

} // namespace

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

bool logd_plugin_gets_stop_line(int position)
{
    logd_plugin *p = plugin_at(position);
    return p != nullptr && p->iface->daemon_stopped != nullptr &&
           !select_configs(position, LOG_SRC_VTLOGD, LOG_MSG_INFO).empty();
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
    g_controls.clear();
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
            logd_queue_set_takes(logd_the_queue, plugin_threads[r].reader,
                                 logd_plugin_takes(plugin_threads[r].position));
        for (int r = 0; r < rows; r++) {
            g_active_readers.push_back(plugin_threads[r].reader);
            g_controls.push_back(std::make_unique<control>());
        }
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
            logd_warn(logd_tag::warning, VT_("plugin '%s' has failed to initialize and will not be used\n"),
                      row.iface->name != nullptr ? row.iface->name : "");
        }
    }
    if (ready == 0) {
        logd_warn(logd_tag::error, "%s", VT_("none of the loaded plugins has successfully initialized. Aborting\n"));
        return VT_EFAULT;
    }
    if (first_start)
        for (int r = 0; r < rows; r++)
            logd_dispatch_started(plugin_threads[r].position);
    return VT_OK;
}

void logd_init_again()
{
    for (int r = 0; r < logd_thread_count; r++) {
        plugin_thread_t &row = plugin_threads[r];
        // A plug-in without init cannot fail it: it runs again.
        if (!row.initialised && (row.iface->init == nullptr || row.iface->init() == 0))
            row.initialised = 1;
    }
}

namespace {

// Starts the worker of the row (its worker has ended, its plug-in is
// initialised) and waits until it runs; false when no thread could be made.
bool start_worker(int r)
{
    plugin_thread_t &row = plugin_threads[r];
    init_row_sync(row);
    control &ctl = *g_controls[static_cast<size_t>(r)];
    ctl.call.store(kIdle);
    ctl.parked = false;
    ctl.ended = false;
    ctl.detached = false;
    ctl.in_doubt = 0;
    ctl.uninitialised.store(false, std::memory_order_relaxed);
    ctl.pause_asked.store(false, std::memory_order_relaxed);
    row.running = 0;
    if (pthread_create(&row.thread, nullptr, plugin_thread_func, &row) != 0) {
        pthread_mutex_destroy(&row.mutex);
        pthread_cond_destroy(&row.cond);
        return false;
    }
    pthread_mutex_lock(&row.mutex);
    while (!row.running)
        pthread_cond_wait(&row.cond, &row.mutex);
    pthread_mutex_unlock(&row.mutex);
    return true;
}

} // namespace

core_error_code logd_start_threads(bool retry)
{
    if (retry)
        logd_init_again();
    logd_queue_interrupt(logd_the_queue, false);
    for (int r = 0; r < logd_thread_count; r++) {
        if (!plugin_threads[r].initialised)
            continue;
        if (!start_worker(r)) {
            logd_stop_threads();
            return VT_EFAULT;
        }
    }
    return VT_OK;
}

namespace {

// Waits up to `ms` for the row's worker to end and joins it (one left
// behind before was detached: its end is enough); true when it has.
bool join_within(plugin_thread_t &row, control &ctl, long ms)
{
    const int64_t deadline = vt_steady::now_ns() + ms * 1'000'000;
    pthread_mutex_lock(&row.mutex);
    while (!ctl.ended && wait_row(row, deadline)) {
    }
    bool ended = ctl.ended;
    pthread_mutex_unlock(&row.mutex);
    if (!ended)
        return false;
    if (!ctl.detached)
        pthread_join(row.thread, nullptr);
    row.running = 0;
    pthread_mutex_destroy(&row.mutex);
    pthread_cond_destroy(&row.cond);
    return true;
}

} // namespace

namespace {

// Waits for the workers of `rows` (running) to end, asking `keep_waiting`
// every tenth of a second whether to wait on; then gives up on those still
// running (see logd_stop_threads) and leaves behind those that have not
// ended within `settle` after that.
void end_workers(const std::vector<int> &rows, const std::function<bool()> &keep_waiting,
                 std::chrono::milliseconds settle)
{
    bool waiting = true;
    std::vector<int> given_up;
    for (int r : rows) {
        plugin_thread_t &row = plugin_threads[r];
        control &ctl = *g_controls[static_cast<size_t>(r)];
        while (!join_within(row, ctl, waiting ? 100 : 0) && waiting)
            waiting = keep_waiting();
        if (!row.running)
            continue;
        // The caller waits no more. What the worker holds after its call is
        // lost (between calls it counts that itself); the line inside its
        // call and its plug-in's open run are delivered or not, which only
        // the plug-in knows once its call returns.
        uint64_t was = ctl.call.exchange(kAbandoned, std::memory_order_acq_rel);
        ctl.in_doubt = was >> kRunShift;
        if ((was & kModeBits) == kCalling) {
            logd_queue_note_lost(logd_the_queue, row.reader, logd_loss::stop, (was >> kHeldShift) & kHeldMask);
            ctl.in_doubt += (was & kLineInCall) != 0 ? 1 : 0;
        }
        given_up.push_back(r);
    }
    const int64_t end = vt_steady::now_ns() + std::chrono::nanoseconds(settle).count();
    for (int r : given_up) {
        plugin_thread_t &row = plugin_threads[r];
        control &ctl = *g_controls[static_cast<size_t>(r)];
        if (join_within(row, ctl, std::max<int64_t>(0, end - vt_steady::now_ns()) / 1'000'000))
            continue;
        logd_queue_note_unknown(logd_the_queue, row.reader, std::exchange(ctl.in_doubt, 0));
        // It may never come back; the process may end under it.
        if (!ctl.detached && pthread_detach(row.thread) == 0)
            ctl.detached = true;
    }
}

// Lowers the flags of a stop once no worker is left behind (one that is
// must find them raised if it ever comes back); true when it did.
bool lower_stop_flags()
{
    if (logd_workers_left_behind())
        return false;
    __atomic_store_n(&plugin_threads_done, 0, __ATOMIC_RELEASE);
    g_drain.store(false, std::memory_order_release);
    g_last.store(false, std::memory_order_release);
    for (auto &ctl : g_controls)
        ctl->pause_asked.store(false, std::memory_order_release);
    return true;
}

} // namespace

bool logd_stop_threads(bool final_stop, const std::function<bool()> &keep_waiting, std::chrono::milliseconds settle)
{
    g_drain.store(final_stop, std::memory_order_release);
    __atomic_store_n(&plugin_threads_done, 1, __ATOMIC_RELEASE);
    logd_queue_interrupt(logd_the_queue, true);
    std::vector<int> rows;
    for (int r = 0; r < logd_thread_count; r++) {
        plugin_thread_t &row = plugin_threads[r];
        if (!row.running)
            continue;
        signal_row(row); // a paused worker
        if (row.iface->wake_thread != nullptr)
            row.iface->wake_thread();
        rows.push_back(r);
    }
    end_workers(rows, keep_waiting, settle);
    return lower_stop_flags();
}

bool logd_say_stopped(const std::function<bool()> &keep_waiting, std::chrono::milliseconds settle)
{
    g_drain.store(true, std::memory_order_release);
    g_last.store(true, std::memory_order_release);
    __atomic_store_n(&plugin_threads_done, 1, __ATOMIC_RELEASE);
    logd_queue_interrupt(logd_the_queue, true);
    std::vector<int> rows;
    for (int r = 0; r < logd_thread_count; r++)
        if (!plugin_threads[r].running && plugin_threads[r].initialised && start_worker(r))
            rows.push_back(r);
    end_workers(rows, keep_waiting, settle);
    return lower_stop_flags();
}

std::vector<int> logd_readers_of_ended_workers()
{
    std::vector<int> readers;
    for (int r = 0; r < logd_thread_count; r++)
        if (!plugin_threads[r].running && plugin_threads[r].initialised)
            readers.push_back(plugin_threads[r].reader);
    return readers;
}

void logd_stop_threads()
{
    logd_stop_threads(
        false, [] { return true; }, std::chrono::milliseconds(0));
}

void logd_resume_workers()
{
    for (auto &ctl : g_controls)
        ctl->pause_asked.store(false, std::memory_order_release);
    logd_queue_interrupt(logd_the_queue, false);
    for (int r = 0; r < logd_thread_count; r++)
        if (plugin_threads[r].running)
            signal_row(plugin_threads[r]);
}

namespace {

// A call this old is a long one: a mail's, a locked database's; a plug-in
// that writes a file makes calls of microseconds.
constexpr int64_t kLongCallNs = 20'000'000;

// Whether the worker of `row` has been inside its current call for longer
// than kLongCallNs at `now` (vt_steady::coarse_ns).
bool in_long_call(const plugin_thread_t &row, int64_t now)
{
    logd_call_watch *watch = logd_queue_call_watch(logd_the_queue, row.reader);
    int64_t since = watch != nullptr ? watch->since.load(std::memory_order_relaxed) : 0;
    return since != 0 && now - since > kLongCallNs;
}

// How a wait for workers to pause ended.
enum class pause_end {
    paused,    // every one of them has paused (or ended)
    long_call, // one still to pause is inside a long call
    given_up,  // the time is up, or the caller waits no more
};

// Asks the running workers of `rows` to pause at their next call's end and
// waits, in slices, asking `keep_waiting` each time, until each has paused
// or ended, or `end` (vt_steady nanoseconds) has come. A worker that is
// still inside a call once that call has become a long one ends the wait
// (pause_end::long_call): it was not inside it long enough to be asked
// first, or began it while those were waited for, and the workers that
// have paused meanwhile must not wait for it.
pause_end pause_rows(const std::vector<int> &rows, int64_t end, const std::function<bool()> &keep_waiting)
{
    for (int r : rows)
        g_controls[static_cast<size_t>(r)]->pause_asked.store(true, std::memory_order_release);
    for (int r : rows) {
        plugin_thread_t &row = plugin_threads[r];
        control &ctl = *g_controls[static_cast<size_t>(r)];
        pause_end result = pause_end::paused;
        pthread_mutex_lock(&row.mutex);
        while (!ctl.parked && !ctl.ended) {
            int64_t now = vt_steady::now_ns();
            if (now >= end) {
                result = pause_end::given_up;
                break;
            }
            wait_row(row, std::min(end, now + 10'000'000));
            if (ctl.parked || ctl.ended)
                break;
            pthread_mutex_unlock(&row.mutex);
            if (in_long_call(row, vt_steady::coarse_ns()))
                result = pause_end::long_call;
            else if (!keep_waiting())
                result = pause_end::given_up;
            pthread_mutex_lock(&row.mutex);
            if (result != pause_end::paused)
                break;
        }
        pthread_mutex_unlock(&row.mutex);
        if (result != pause_end::paused)
            return result;
    }
    return pause_end::paused;
}

// The first stage: asks the workers of `rows`, each seen inside a long
// call, to pause, and waits, in slices, asking `keep_waiting` each time,
// until they all have (or have ended) or `end` has come. A worker may have
// been seen so only because a loaded machine held it off the processor in
// the middle of a short call: one that pauses while another of them is
// still inside its call is let go on, and added to `released`, to be asked
// again with the others.
bool pause_long_calls(std::vector<int> rows, std::vector<int> &released, int64_t end,
                      const std::function<bool()> &keep_waiting)
{
    for (int r : rows)
        g_controls[static_cast<size_t>(r)]->pause_asked.store(true, std::memory_order_release);
    while (true) {
        std::vector<int> in_call, paused;
        for (int r : rows) {
            plugin_thread_t &row = plugin_threads[r];
            const control &ctl = *g_controls[static_cast<size_t>(r)];
            pthread_mutex_lock(&row.mutex);
            (ctl.ended ? released : ctl.parked ? paused : in_call).push_back(r);
            pthread_mutex_unlock(&row.mutex);
        }
        if (in_call.empty())
            return true; // every one of them has paused: they stay so
        for (int r : paused) {
            g_controls[static_cast<size_t>(r)]->pause_asked.store(false, std::memory_order_release);
            signal_row(plugin_threads[r]);
            released.push_back(r);
        }
        rows = in_call;
        const int64_t now = vt_steady::now_ns();
        if (now >= end)
            return false;
        plugin_thread_t &row = plugin_threads[rows.front()];
        const control &ctl = *g_controls[static_cast<size_t>(rows.front())];
        pthread_mutex_lock(&row.mutex);
        wait_row(row, std::min(end, now + 10'000'000));
        const bool waiting = !ctl.parked && !ctl.ended;
        pthread_mutex_unlock(&row.mutex);
        if (waiting && !keep_waiting())
            return false;
    }
}

} // namespace

bool logd_pause_workers(std::chrono::milliseconds within, const std::function<bool()> &keep_waiting)
{
    const int64_t end = vt_steady::now_ns() + std::chrono::nanoseconds(within).count();
    for (;;) {
        // The workers inside a long call are asked first, and the others go
        // on meanwhile: a mail of a slow relay lasts far longer than the
        // plain log's calls, which would otherwise write nothing until it
        // ends. The others are asked once those have paused, and pause
        // within microseconds, unless one of them is found inside a long
        // call by then: every worker then goes on again, and the workers
        // are sorted anew, that one among the first.
        std::vector<int> long_calls, others;
        const int64_t now = vt_steady::coarse_ns();
        for (int r = 0; r < logd_thread_count; r++)
            if (plugin_threads[r].running)
                (in_long_call(plugin_threads[r], now) ? long_calls : others).push_back(r);
        pause_end result = pause_end::given_up;
        if (pause_long_calls(long_calls, others, end, keep_waiting)) {
            // Workers that wait for lines are woken to pause.
            logd_queue_interrupt(logd_the_queue, true);
            result = pause_rows(others, end, keep_waiting);
        }
        if (result == pause_end::paused)
            return true;
        logd_resume_workers();
        if (result == pause_end::given_up)
            return false;
    }
}

const plugin_thread_t *logd_plugin_in_call_longer_than(std::chrono::milliseconds limit)
{
    int64_t now = vt_steady::coarse_ns();
    for (int r = 0; r < logd_thread_count; r++) {
        plugin_thread_t &row = plugin_threads[r];
        if (!row.running)
            continue;
        logd_call_watch *watch = logd_queue_call_watch(logd_the_queue, row.reader);
        int64_t since = watch != nullptr ? watch->since.load(std::memory_order_relaxed) : 0;
        if (since != 0 && now - since > std::chrono::nanoseconds(limit).count())
            return &row;
    }
    return nullptr;
}

void logd_release_reader(int reader)
{
    logd_queue_drop_reader(logd_the_queue, reader, logd_loss::removed);
    std::vector<logger_msg_t *> carried = take_carried(reader);
    logd_queue_note_lost(logd_the_queue, reader, logd_loss::removed, carried.data(), carried.size());
    logd_queue_give_back(logd_the_queue, reader, carried.data(), carried.size());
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
        if (!row.running && row.initialised && row.iface->uninit != nullptr &&
            !g_controls[static_cast<size_t>(r)]->uninitialised.load(std::memory_order_acquire))
            row.iface->uninit();
        row.initialised = 0;
    }
}

void logd_stop_plugins()
{
    logd_uninit_plugins();
    // A worker left behind still reads its record.
    if (!logd_workers_left_behind())
        logd_free_threads();
}
