// The watchdog-aware request sender and the heartbeat. A request that its
// daemon cannot take is handed to the watchdog with the daemon's tag and the
// transport error; one thread at a time takes that path, and the others
// pause meanwhile instead of failing against a daemon being restarted.
#include <vtux/libmon.h>
#include <vtux/sync.h>

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/ipc/request_owner.h"

namespace {

vt_once_guard g_guard;
lipc_handle *g_watchdog = nullptr;
volatile int32_t g_diverting = 0;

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

void sleep_seconds(long seconds)
{
    timespec pause{seconds, 0};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

struct callback {
    libmon_cancel_callback cancel;
    uintptr_t argument;
};

// One exchange with an endpoint, with the busy and time-out handling.
core_error_code exchange(lipc_handle *endpoint, const void *payload, uint32_t length, int budget, const callback &cb,
                         lipc_request **rq, void **reply, uint32_t *reply_length)
{
    long start = seconds_now();
    uint32_t zero = 0;
    *rq = nullptr;
    core_error_code rc =
        LIPC_client_send_request(endpoint, rq, nullptr, nullptr, payload, length, &zero, reply, reply_length, budget);
    for (;;) {
        if (rc == VT_EAGAIN) {
            if (*rq != nullptr) {
                LIPC_client_destroy_request(endpoint, *rq);
                *rq = nullptr;
            }
            if (budget < 0) {
                sleep_seconds(1);
                rc = LIPC_client_send_request(endpoint, rq, nullptr, nullptr, payload, length, &zero, reply,
                                              reply_length, budget);
                continue;
            }
            long whole = budget / 1000;
            long passed = seconds_now() - start;
            if (passed < whole)
                sleep_seconds(whole - passed);
            rc = VT_ETIMEOUT;
        }
        if (rc == VT_ETIMEOUT && budget >= 0) {
            if (cb.cancel != nullptr && cb.cancel(cb.argument) != 0) {
                if (*rq != nullptr) {
                    LIPC_client_destroy_request(endpoint, *rq);
                    *rq = nullptr;
                }
                return VT_EABORT;
            }
            start = seconds_now();
            if (*rq != nullptr)
                rc = lipc_client_wait_reply(endpoint, *rq, &zero, reply, reply_length, budget);
            else
                rc = LIPC_client_send_request(endpoint, rq, nullptr, nullptr, payload, length, &zero, reply,
                                              reply_length, budget);
            continue;
        }
        return rc;
    }
}

void destroy(lipc_handle *endpoint, lipc_request **rq)
{
    if (*rq != nullptr) {
        LIPC_client_destroy_request(endpoint, *rq);
        *rq = nullptr;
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
// exchange's result, with the request in *rq and the reply bytes in *data.
core_error_code send_tree(lipc_handle *endpoint, request_node *tree, int budget, const callback &cb, lipc_request **rq,
                          void **data, uint32_t *length)
{
    saved out;
    core_error_code rc = out.save(tree);
    if (rc != VT_OK)
        return rc;
    return exchange(endpoint, out.data, out.length, budget, cb, rq, data, length);
}

core_error_code divert(lipc_handle *watchdog, request_node *tree, const char *tag, core_error_code error, int budget,
                       const callback &cb, request_node **reply)
{
    if (watchdog == nullptr)
        return VT_EUNKNOWN; // the watchdog endpoint could not be created
    if (tag != nullptr)
        requestAddParameter(tree, REQUEST_PARAM_DAEMON_TAG, tag);
    uint32_t transport_error = error;
    requestAddParameter(tree, REQUEST_PARAM_TRANSPORT_ERROR, &transport_error);
    lipc_request *rq = nullptr;
    void *data = nullptr;
    uint32_t length = 0;
    core_error_code rc = send_tree(watchdog, tree, budget, cb, &rq, &data, &length);
    if (rc == VT_EABORT)
        return rc;
    if (rc != VT_OK) {
        destroy(watchdog, &rq);
        return VT_EUNKNOWN;
    }
    rc = load_reply(data, length, reply);
    destroy(watchdog, &rq);
    if (rc != VT_OK)
        return rc;
    return has_verdict(*reply) ? VT_EFAULT : VT_OK;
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
    for (;;) {
        while (__atomic_load_n(&g_diverting, __ATOMIC_ACQUIRE) != 0) {
            sched_yield();
            usleep(250);
        }
        lipc_request *rq = nullptr;
        void *data = nullptr;
        uint32_t length = 0;
        core_error_code rc = send_tree(client, tree, budget, cb, &rq, &data, &length);
        if (rc == VT_EABORT)
            return rc;
        if (rc == VT_OK) {
            rc = load_reply(data, length, reply);
            destroy(client, &rq);
            return rc;
        }
        // A request that failed on waiting again still holds its record.
        destroy(client, &rq);
        if (atomic_compare_exchange(&g_diverting, 1, 0) != 0)
            continue; // another thread diverts: wait for it, then try the daemon again
        // A tag taken from the tree is there already.
        rc = divert(g_watchdog, tree, tag, rc, budget, cb, reply);
        __atomic_store_n(&g_diverting, 0, __ATOMIC_RELEASE);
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
    rc = lipc_client_transact(client, nullptr, nullptr, out.data, out.length, zero, &data, &length);
    if (rc != VT_OK) {
        if (g_watchdog_st == nullptr)
            return VT_EUNKNOWN;
        if (tag != nullptr)
            requestAddParameter(tree, REQUEST_PARAM_DAEMON_TAG, tag);
        uint32_t transport_error = rc;
        requestAddParameter(tree, REQUEST_PARAM_TRANSPORT_ERROR, &transport_error);
        rc = out.save(tree);
        if (rc != VT_OK)
            return rc;
        rc = lipc_client_transact(g_watchdog_st, nullptr, nullptr, out.data, out.length, zero, &data, &length);
        if (rc != VT_OK)
            return VT_EUNKNOWN;
        rc = load_reply(data, length, reply);
        free(data);
        if (rc != VT_OK)
            return rc;
        return has_verdict(*reply) ? VT_EFAULT : VT_OK;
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
