// The watchdog-aware request sender and the heartbeat. A request that its
// daemon cannot take is handed to the watchdog with the daemon's tag and the
// transport error; one thread of the process at a time takes that path.
//
// No one waits for ever on the watchdog: a diverted report waits for its
// answer within a budget (the sender's, or kDivertBudgetMs), and a watchdog
// that does not answer within it leaves the sender with the failure it had.
// The other senders never spin behind the report: one whose daemon answers
// does not wait at all, unless the report is about that same daemon (which
// the watchdog is likely restarting); one whose daemon failed as well waits
// on a condition for the report to end, within its own budget, and then
// tries its daemon again.
#include <vtux/libmon.h>
#include <vtux/sync.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/ipc/lipc_server_process.h"
#include "core/ipc/request_owner.h"

namespace {

using Clock = std::chrono::steady_clock;

// What a diverted report waits for the watchdog in all (connect, send and
// answer) when its sender set no time: longer than a recovery the watchdog
// completes (its forward to the daemon waits up to 120 s, and a daemon
// with a large signature database takes a minute to start under load).
constexpr int kDivertBudgetMs = 300000;

vt_once_guard g_guard;
lipc_handle *g_watchdog = nullptr;

// The one report of the process with the watchdog, and the daemon endpoint
// whose request it is. `busy` changes under the mutex; every request reads
// it first without the mutex, so that none takes a lock shared by all while
// no report is under way.
struct diversion {
    std::mutex mutex;
    std::condition_variable ended;
    std::atomic<bool> busy{false};
    lipc_handle *about = nullptr;
};
diversion g_diversion;

std::mutex g_st_mutex;
int g_st_users = 0;
lipc_handle *g_watchdog_st = nullptr;

struct saved {
    void *data = nullptr;
    uint32_t length = 0;
    ~saved() { clear(); }
    void clear()
    {
        free(data);
        data = nullptr;
        length = 0;
    }
    core_error_code save(request_node *tree)
    {
        clear();
        return requestSaveTree(tree, &data, &length);
    }
};

struct watch_state {
    std::mutex mutex;
    std::condition_variable wake;
    lipc_handle *endpoint = nullptr;
    std::thread thread;
    bool stop = false;
    char name[LIBMON_NAME_SIZE] = {};
    saved heartbeat; // the serialised watch request
    // A heartbeat still waiting for its answer when the thread ended; its
    // connection is the watched one and must outlive it (libmon_unwatch_me).
    lipc_request *outstanding = nullptr;
};
watch_state g_watch;

long seconds_now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec);
}

// The end of a wait, or none.
struct deadline {
    Clock::time_point at = Clock::time_point::max();

    static deadline in_ms(int ms) { return deadline{Clock::now() + std::chrono::milliseconds(ms)}; }
    bool none() const { return at == Clock::time_point::max(); }
    bool passed() const { return !none() && Clock::now() >= at; }
    // A time-out of `budget` milliseconds (-1: none) cut to what is left.
    int cut(int budget) const
    {
        if (none())
            return budget;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count();
        left = std::max<long long>(left, 0);
        return budget < 0 || left < budget ? static_cast<int>(left) : budget;
    }
    // Sleeps `seconds`, or until the end when that comes first.
    void sleep(long seconds) const
    {
        std::this_thread::sleep_until(std::min(at, Clock::now() + std::chrono::seconds(seconds)));
    }
};

struct callback {
    libmon_cancel_callback cancel;
    uintptr_t argument;
};

void destroy(lipc_handle *endpoint, lipc_request **rq)
{
    if (*rq != nullptr) {
        LIPC_client_destroy_request(endpoint, *rq);
        *rq = nullptr;
    }
}

// One exchange with an endpoint, with the busy and time-out handling, all
// of it before `end`: VT_ETIMEOUT once that has passed. *server (when not
// null) is the process that took the request last (lipc::client_send).
core_error_code exchange(lipc_handle *endpoint, const void *payload, uint32_t length, int budget, const callback &cb,
                         const deadline &end, lipc_request **rq, void **reply, uint32_t *reply_length, pid_t *server)
{
    long start = seconds_now();
    *rq = nullptr;
    auto send = [&] {
        return lipc::client_send(endpoint, rq, payload, length, reply, reply_length, end.cut(budget), server);
    };
    core_error_code rc = send();
    for (;;) {
        if (rc == VT_EAGAIN) {
            destroy(endpoint, rq);
            if (end.passed())
                return VT_ETIMEOUT;
            if (budget < 0) {
                end.sleep(1);
                rc = send();
                continue;
            }
            long whole = budget / 1000;
            long passed = seconds_now() - start;
            if (passed < whole)
                end.sleep(whole - passed);
            rc = VT_ETIMEOUT;
        }
        if (rc == VT_ETIMEOUT && (budget >= 0 || !end.none())) {
            if (end.passed())
                return VT_ETIMEOUT;
            if (budget >= 0 && cb.cancel != nullptr && cb.cancel(cb.argument) != 0) {
                destroy(endpoint, rq);
                return VT_EABORT;
            }
            start = seconds_now();
            if (*rq != nullptr)
                rc = lipc::client_wait(endpoint, *rq, reply, reply_length, end.cut(budget), server);
            else
                rc = send();
            continue;
        }
        return rc;
    }
}

// Loads a reply payload; an empty one gives no tree.
core_error_code load_reply(const void *data, uint32_t length, request_node **reply)
{
    *reply = nullptr;
    if (length == 0)
        return VT_OK;
    core_error_code rc = requestLoadTree(reply, data, static_cast<int32_t>(length));
    if (rc != VT_OK)
        *reply = nullptr;
    return rc;
}

bool has_verdict(request_node *tree)
{
    void *p = nullptr;
    return tree != nullptr && requestGetPointerToParameter(tree, REQUEST_PARAM_VERDICT, &p) == VT_OK;
}

// Serialises the tree and exchanges it over the endpoint within the budget:
// exchange's result, with the request in *rq, the reply bytes in *data and
// the process that took it in *server (when not null).
core_error_code send_tree(lipc_handle *endpoint, request_node *tree, int budget, const callback &cb,
                          const deadline &end, lipc_request **rq, void **data, uint32_t *length, pid_t *server)
{
    if (server != nullptr)
        *server = 0;
    saved out;
    core_error_code rc = out.save(tree);
    if (rc != VT_OK)
        return rc;
    return exchange(endpoint, out.data, out.length, budget, cb, end, rq, data, length, server);
}

// Marks the process's one report as under way, about the daemon of
// `client`; false while another is.
bool begin_diversion(lipc_handle *client)
{
    std::lock_guard<std::mutex> lock(g_diversion.mutex);
    if (g_diversion.busy)
        return false;
    g_diversion.busy = true;
    g_diversion.about = client;
    return true;
}

void end_diversion()
{
    {
        std::lock_guard<std::mutex> lock(g_diversion.mutex);
        g_diversion.busy = false;
        g_diversion.about = nullptr;
    }
    g_diversion.ended.notify_all();
}

// Waits while a report is with the watchdog (with `any`; else only while
// it is about the daemon of `client`), at most until `end`. With a budget,
// the cancel callback is asked after each, as after a time-out. VT_OK once
// no such report is under way, VT_ETIMEOUT at `end`, VT_EABORT when the
// callback gave up.
core_error_code wait_for_diversion(lipc_handle *client, bool any, int budget, const callback &cb, const deadline &end)
{
    if (!g_diversion.busy.load(std::memory_order_acquire))
        return VT_OK;
    std::unique_lock<std::mutex> lock(g_diversion.mutex);
    auto clear = [&] { return !g_diversion.busy || (!any && g_diversion.about != client); };
    while (!clear()) {
        Clock::time_point until = end.at;
        if (budget >= 0)
            until = std::min(until, Clock::now() + std::chrono::milliseconds(budget));
        if (g_diversion.ended.wait_until(lock, until, clear))
            break;
        if (end.passed())
            return VT_ETIMEOUT;
        if (budget >= 0 && cb.cancel != nullptr) {
            lock.unlock();
            bool give_up = cb.cancel(cb.argument) != 0;
            lock.lock();
            if (give_up)
                return VT_EABORT;
        }
    }
    return VT_OK;
}

// What the watchdog may take of a sender's time in all. A sender with a
// cancel callback is asked after each budget whether to go on waiting, up
// to kDivertBudgetMs (or one budget, when that is longer); one without
// waits the time-out its tree gives, else kDivertBudgetMs.
int divert_budget(request_node *tree, int budget, bool has_callback)
{
    if (has_callback)
        return std::max(budget, kDivertBudgetMs);
    uint32_t custom = 0;
    if (requestGetParameter(tree, REQUEST_PARAM_TIMEOUT_MS, &custom, sizeof custom) == VT_OK)
        return static_cast<int>(std::min<uint32_t>(custom, INT32_MAX));
    return kDivertBudgetMs;
}

// Adds the tag (when given), the transport error and the daemon process
// that failed the request (when one took it) to the caller's tree: the
// watchdog acts on that process, not on one started since.
void add_report_parameters(request_node *tree, const char *tag, core_error_code error, pid_t daemon)
{
    if (tag != nullptr)
        requestAddParameter(tree, REQUEST_PARAM_DAEMON_TAG, tag);
    uint32_t transport_error = error;
    requestAddParameter(tree, REQUEST_PARAM_TRANSPORT_ERROR, &transport_error);
    if (daemon > 0) {
        uint32_t process = static_cast<uint32_t>(daemon);
        requestAddParameter(tree, REQUEST_PARAM_DAEMON_PROCESS, &process);
    }
}

// The watchdog's reply, loaded: VT_EFAULT for a verdict, else VT_OK (or
// the load's code).
core_error_code watchdog_reply(const void *data, uint32_t length, request_node **reply)
{
    core_error_code rc = load_reply(data, length, reply);
    if (rc != VT_OK)
        return rc;
    return has_verdict(*reply) ? VT_EFAULT : VT_OK;
}

core_error_code divert(lipc_handle *watchdog, request_node *tree, const char *tag, core_error_code error, pid_t daemon,
                       int budget, const callback &cb, const deadline &end, request_node **reply)
{
    if (watchdog == nullptr)
        return VT_EUNKNOWN; // the watchdog endpoint could not be created
    add_report_parameters(tree, tag, error, daemon);
    lipc_request *rq = nullptr;
    void *data = nullptr;
    uint32_t length = 0;
    core_error_code rc = send_tree(watchdog, tree, budget, cb, end, &rq, &data, &length, nullptr);
    if (rc == VT_EABORT)
        return rc;
    if (rc != VT_OK) {
        // Unreachable, or no answer within the budget: the request (and
        // with it its connection) is dropped, and the watchdog's late
        // answer goes nowhere.
        destroy(watchdog, &rq);
        return VT_EUNKNOWN;
    }
    rc = watchdog_reply(data, length, reply);
    destroy(watchdog, &rq);
    return rc;
}

// The watch request: watch state 1 and the daemon's name, serialised.
core_error_code libmon_watch_request(saved *request)
{
    vt::request_tree tree;
    core_error_code rc = requestInitRoot(vt::out(tree));
    if (rc != VT_OK)
        return rc;
    uint32_t state = 1;
    requestAddParameter(tree.get(), REQUEST_PARAM_WATCH_STATE, &state);
    requestAddParameter(tree.get(), REQUEST_PARAM_DAEMON_TAG, g_watch.name);
    return request->save(tree.get());
}

void libmon_watch_thread()
{
    lipc_request *outstanding = nullptr;
    saved &request = g_watch.heartbeat;
    std::unique_lock<std::mutex> lock(g_watch.mutex);
    while (!g_watch.stop) {
        lock.unlock();
        uint32_t zero = 0;
        core_error_code rc;
        if (outstanding == nullptr) {
            rc = libmon_watch_request(&request);
            if (rc == VT_OK)
                rc = LIPC_client_send_request(g_watch.endpoint, &outstanding, nullptr, nullptr, request.data,
                                              request.length, &zero, nullptr, nullptr, 1000);
        } else {
            rc = lipc_client_wait_reply(g_watch.endpoint, outstanding, &zero, nullptr, nullptr, 1000);
        }
        if (rc != VT_ETIMEOUT)
            destroy(g_watch.endpoint, &outstanding);
        lock.lock();
        g_watch.wake.wait_for(lock, std::chrono::seconds(1), [] { return g_watch.stop; });
    }
    g_watch.outstanding = outstanding;
}

} // namespace

extern "C" {

core_error_code libmon_init(void)
{
    if (pthread_enter_once(&g_guard) != 0)
        return VT_OK;
    lipc_handle *endpoint = nullptr;
    if (LIPC_client_init(&endpoint, LIBMON_WATCHDOG_SOCKET) == VT_OK)
        g_watchdog = endpoint;
    pthread_enter_once_done(&g_guard);
    return VT_OK;
}

core_error_code libmon_uninit(void)
{
    if (pthread_leave_once(&g_guard) != 0)
        return static_cast<core_error_code>(-1);
    lipc_handle *endpoint = g_watchdog;
    g_watchdog = nullptr;
    return endpoint != nullptr ? LIPC_client_uninit(endpoint) : VT_OK;
}

core_error_code libmon_send_request(lipc_handle *client, const char *tag, void *, uint32_t *zero, request_node *tree,
                                    request_node **reply, uintptr_t cancel_argument, libmon_cancel_callback cancel)
{
    if (zero == nullptr || tree == nullptr || reply == nullptr)
        return VT_EINVAL;
    *zero = 0;
    *reply = nullptr;
    int budget = -1;
    if (cancel != nullptr) {
        budget = LIBMON_DEFAULT_BUDGET_MS;
        uint32_t custom = 0;
        if (requestGetParameter(tree, REQUEST_PARAM_TIMEOUT_MS, &custom, sizeof custom) == VT_OK)
            budget = static_cast<int>(custom);
    }
    callback cb{cancel, cancel_argument};
    std::string own_tag;
    if (tag == nullptr) {
        void *p = nullptr;
        if (requestGetPointerToParameter(tree, REQUEST_PARAM_DAEMON_TAG, &p) != VT_OK || p == nullptr)
            return VT_EINVAL;
        own_tag = static_cast<const char *>(p);
    }
    // All this call may wait for the watchdog: for others' reports to end
    // and for the answer to its own.
    const deadline watchdog_time = deadline::in_ms(divert_budget(tree, budget, cancel != nullptr));
    for (;;) {
        // The watchdog is likely restarting the daemon a report is about:
        // its other requests wait for that instead of failing against it.
        // Once the wait is over the daemon is tried all the same.
        if (wait_for_diversion(client, false, budget, cb, watchdog_time) == VT_EABORT)
            return VT_EABORT;
        lipc_request *rq = nullptr;
        void *data = nullptr;
        uint32_t length = 0;
        pid_t daemon = 0;
        core_error_code rc = send_tree(client, tree, budget, cb, deadline{}, &rq, &data, &length, &daemon);
        if (rc == VT_EABORT)
            return rc;
        if (rc == VT_OK) {
            rc = load_reply(data, length, reply);
            destroy(client, &rq);
            return rc;
        }
        // A request that failed on waiting again still holds its record.
        destroy(client, &rq);
        if (watchdog_time.passed())
            return VT_EUNKNOWN; // its time for the watchdog went on others' reports
        if (!begin_diversion(client)) {
            // Another thread's report is with the watchdog: wait for it to
            // end, then try the daemon again.
            rc = wait_for_diversion(client, true, budget, cb, watchdog_time);
            if (rc == VT_OK)
                continue;
            return rc == VT_EABORT ? rc : VT_EUNKNOWN;
        }
        // A tag taken from the tree is there already.
        rc = divert(g_watchdog, tree, tag, rc, daemon, budget, cb, watchdog_time, reply);
        end_diversion();
        return rc;
    }
}

core_error_code libmon_init_st(void)
{
    std::lock_guard<std::mutex> lock(g_st_mutex);
    if (++g_st_users == 1 && LIPC_client_init(&g_watchdog_st, LIBMON_WATCHDOG_SOCKET) != VT_OK) {
        g_watchdog_st = nullptr;
        return VT_EUNKNOWN;
    }
    return VT_OK;
}

core_error_code libmon_uninit_st(void)
{
    std::lock_guard<std::mutex> lock(g_st_mutex);
    if (g_st_users > 0)
        g_st_users--;
    if (g_st_users != 0)
        return static_cast<core_error_code>(g_st_users);
    if (g_watchdog_st != nullptr)
        LIPC_client_uninit(g_watchdog_st);
    g_watchdog_st = nullptr;
    return VT_OK;
}

core_error_code libmon_send_request_st(lipc_handle *client, const char *tag, void *, uint32_t *zero, request_node *tree,
                                       request_node **reply)
{
    if (zero == nullptr || tree == nullptr || reply == nullptr)
        return VT_EINVAL;
    *zero = 0;
    *reply = nullptr;
    if (tag == nullptr) {
        void *p = nullptr;
        core_error_code rc = requestGetPointerToParameter(tree, REQUEST_PARAM_DAEMON_TAG, &p);
        if (rc != VT_OK)
            return rc;
    }
    {
        std::lock_guard<std::mutex> lock(g_st_mutex);
        if (g_st_users == 0 && g_watchdog_st == nullptr &&
            LIPC_client_init(&g_watchdog_st, LIBMON_WATCHDOG_SOCKET) != VT_OK)
            g_watchdog_st = nullptr;
    }
    saved out;
    core_error_code rc = out.save(tree);
    if (rc != VT_OK)
        return rc;
    void *data = nullptr;
    uint32_t length = 0;
    pid_t daemon = 0;
    rc = lipc::client_transact(client, out.data, out.length, &data, &length, &daemon);
    if (rc != VT_OK) {
        if (g_watchdog_st == nullptr)
            return VT_EUNKNOWN;
        add_report_parameters(tree, tag, rc, daemon);
        rc = out.save(tree);
        if (rc != VT_OK)
            return rc;
        // The report waits for the watchdog within a budget, as the other
        // variant's does; a busy watchdog is not tried again.
        lipc_request *rq = nullptr;
        rc = LIPC_client_send_request(g_watchdog_st, &rq, nullptr, nullptr, out.data, out.length, zero, &data, &length,
                                      divert_budget(tree, -1, false));
        if (rc != VT_OK) {
            destroy(g_watchdog_st, &rq);
            return VT_EUNKNOWN;
        }
        rc = watchdog_reply(data, length, reply);
        destroy(g_watchdog_st, &rq);
        return rc;
    }
    // The loaded tree copies what it keeps, so the reply copy is released.
    rc = load_reply(data, length, reply);
    free(data);
    return rc;
}

core_error_code libmon_watch_me(const char *name)
{
    std::lock_guard<std::mutex> lock(g_watch.mutex);
    if (g_watch.thread.joinable())
        return VT_OK;
    lipc_handle *endpoint = nullptr;
    if (LIPC_client_init(&endpoint, LIBMON_WATCHDOG_SOCKET) != VT_OK)
        return VT_EUNKNOWN;
    g_watch.endpoint = endpoint;
    snprintf(g_watch.name, sizeof g_watch.name, "%s", name != nullptr ? name : "");
    g_watch.stop = false;
    try {
        g_watch.thread = std::thread(libmon_watch_thread);
    } catch (const std::system_error &) {
        LIPC_client_uninit(endpoint);
        g_watch.endpoint = nullptr;
        return VT_EUNKNOWN;
    }
    return VT_OK;
}

core_error_code libmon_unwatch_me(void)
{
    {
        std::lock_guard<std::mutex> lock(g_watch.mutex);
        g_watch.stop = true;
    }
    g_watch.wake.notify_all();
    if (g_watch.thread.joinable())
        g_watch.thread.join();
    std::lock_guard<std::mutex> lock(g_watch.mutex);
    if (g_watch.endpoint != nullptr) {
        // The watchdog takes the close of the watched connection for a
        // crash unless the goodbye came first, so the goodbye goes over that
        // connection: after the answer to a heartbeat still on its way
        // (dropping that heartbeat would close the connection), both within
        // the one budget.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LIBMON_DEFAULT_BUDGET_MS);
        auto budget_left = [&deadline] {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            return static_cast<int>(std::max<long long>(0, left.count()));
        };
        if (g_watch.outstanding != nullptr) {
            uint32_t zero = 0;
            lipc_client_wait_reply(g_watch.endpoint, g_watch.outstanding, &zero, nullptr, nullptr, budget_left());
            destroy(g_watch.endpoint, &g_watch.outstanding);
        }
        vt::request_tree tree;
        if (budget_left() > 0 && requestInitRoot(vt::out(tree)) == VT_OK) {
            uint32_t state = 0;
            requestAddParameter(tree.get(), REQUEST_PARAM_WATCH_STATE, &state);
            requestAddParameter(tree.get(), REQUEST_PARAM_DAEMON_TAG, g_watch.name);
            saved out;
            if (out.save(tree.get()) == VT_OK) {
                lipc_request *rq = nullptr;
                uint32_t zero = 0;
                LIPC_client_send_request(g_watch.endpoint, &rq, nullptr, nullptr, out.data, out.length, &zero, nullptr,
                                         nullptr, budget_left());
                destroy(g_watch.endpoint, &rq);
            }
        }
        LIPC_client_uninit(g_watch.endpoint);
        g_watch.endpoint = nullptr;
    }
    g_watch.name[0] = '\0';
    g_watch.heartbeat.clear();
    return VT_OK;
}

} // extern "C"
