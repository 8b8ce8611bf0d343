// The logging client: one process-wide endpoint on "vtlogd"; every request
// goes through the watchdog-aware sender with the tag "#VTLOGD" and is
// abandoned after its first time-out.
#include "core/log/log_internal.h"
#include "core/log/log_takes.h"
#include "core/ipc/request_owner.h"
#include "core/log/log_request_owner.h"

#include <vtux/daemon.h>
#include <vtux/libmon.h>
#include <vtux/lipc.h>
#include <vtux/request.h>
#include <vtux/sync.h>
#include <vtux/xreg.h>

#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <pthread.h>
#include <vector>

namespace {

vt_once_guard g_guard;
lipc_handle *g_client = nullptr;
uint32_t g_source_id = 0;

constexpr const char *kTag = "#VTLOGD";

// What the logger's configurations take (vt_log::kTakesKey), read again when
// it is older than this: a reload of the logger reaches the clients within
// about that time.
constexpr int64_t kTakesRefreshMs = 500;

struct takes_cache {
    std::mutex mutex;
    int64_t read_at_ms = INT64_MIN;
    bool everything = true; // no (readable) value: send everything
    std::vector<vt_log::take> takes;
};
takes_cache g_takes;

// A child of fork must not read the registry over the connections it shares
// with its parent: the first read after a fork lets the registry client drop
// them. The lock may have been held by a thread that the child does not have.
std::atomic<bool> g_forked{false};
const int g_fork_watch = pthread_atfork(nullptr, nullptr, [] {
    new (&g_takes.mutex) std::mutex;
    g_forked.store(true, std::memory_order_relaxed);
});

int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// True when some configuration of the logger takes a message of this source
// and kind, or when the logger publishes nothing (an older one, or none).
bool logger_takes(uint32_t source, uint32_t type)
{
    std::lock_guard<std::mutex> lock(g_takes.mutex);
    if (g_forked.exchange(false, std::memory_order_relaxed)) {
        libxreg_after_fork();
        g_takes.read_at_ms = INT64_MIN;
    }
    int64_t now = monotonic_ms();
    if (g_takes.read_at_ms == INT64_MIN || now - g_takes.read_at_ms >= kTakesRefreshMs) {
        char *text = nullptr;
        g_takes.everything = xreg_get_string2(vt_log::kTakesKey, &text) != 0 || text == nullptr ||
                             !vt_log::parse_takes(text, &g_takes.takes);
        free(text);
        g_takes.read_at_ms = now;
    }
    return g_takes.everything || vt_log::takes_message(g_takes.takes, source, type);
}

bool source_may_send(uint32_t source, uint32_t type)
{
    if (source == LOG_SRC_VTTESTD)
        return true;
    uint32_t cls = LOG_SRC_CLASS(source);
    if (type == LOG_MSG_MALWARE)
        return cls == LOG_SRC_CLASS_FILE || cls == LOG_SRC_CLASS_MAIL || cls == LOG_SRC_CLASS_PROXY;
    if (type == LOG_MSG_SPAM || type == LOG_MSG_CONTENTFILTER)
        return cls == LOG_SRC_CLASS_MAIL;
    return true;
}

// Sends a serialised log request already known to be taken (the caller
// asked logger_takes) and waits for its acknowledgement; the sender's
// result. The caller has checked that the client is open.
core_error_code send_taken(const void *stream, uint32_t length)
{
    vt::request_tree tree;
    core_error_code rc = log_stream_tree(stream, length, vt::out(tree));
    if (rc != VT_OK)
        return rc;
    uint32_t zero = 0;
    vt::request_tree reply;
    return libmon_send_request(g_client, kTag, nullptr, &zero, tree.get(), vt::out(reply), 0, liblogng_cancel_callback);
}

} // namespace

extern "C" {

int liblogng_cancel_callback(uintptr_t)
{
    return 1;
}

core_error_code liblogng_init(uint32_t source_id)
{
    if (pthread_enter_once(&g_guard) != 0)
        return VT_OK;
    core_error_code rc = libmon_init();
    if (rc == VT_OK) {
        lipc_handle *client = nullptr;
        if (LIPC_client_init(&client, daemon_sockpath2("vtlogd")) != VT_OK)
            rc = VT_EUNKNOWN;
        else if (LIPC_client_start(client) != VT_OK) {
            LIPC_client_uninit(client);
            rc = VT_EUNKNOWN;
        } else {
            g_client = client;
            g_source_id = source_id;
        }
    }
    pthread_enter_once_done(&g_guard);
    return rc;
}

core_error_code liblogng_uninit(void)
{
    if (pthread_leave_once(&g_guard) != 0)
        return static_cast<core_error_code>(-1);
    libmon_uninit();
    lipc_handle *client = g_client;
    g_client = nullptr;
    if (client == nullptr)
        return VT_OK;
    LIPC_client_stop(client);
    return LIPC_client_uninit(client);
}

core_error_code liblogng_after_fork(void)
{
    if (g_client == nullptr)
        return VT_OK;
    return lipc_ctl(g_client, LIPC_CTL_AFTER_FORK, 1);
}

core_error_code liblogng_send_request(liblog_request *request)
{
    if (request == nullptr || g_client == nullptr)
        return VT_EINVAL;
    // A message that no configuration of the logger takes is not sent: it
    // would be acknowledged and then written nowhere.
    uint32_t source = 0, type = 0;
    if (liblog_request_get_param(request, LOG_P_SOURCE, &source) == VT_OK &&
        liblog_request_get_param(request, LOG_P_TYPE, &type) == VT_OK && !logger_takes(source, type))
        return VT_OK;
    void *stream = nullptr;
    int length = 0;
    if (liblog_request_to_stream(request, &stream, &length) != 0)
        return VT_ENOMEM;
    core_error_code rc = send_taken(stream, static_cast<uint32_t>(length));
    free(stream);
    return rc;
}

void liblogng_set_source(uint32_t source_id)
{
    g_source_id = source_id;
}

int liblogng_log_string(uint32_t type, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = liblogng_log_stringv(type, format, args);
    va_end(args);
    return rc;
}

int liblogng_log_stringv(uint32_t type, const char *format, va_list args)
{
    // A line that would not be sent is not formatted either: daemons log
    // debugging lines on hot paths that no configuration usually takes.
    if (!source_may_send(g_source_id, type))
        return -1;
    if (g_client == nullptr || !logger_takes(g_source_id, type))
        return 0;
    char text[LIBLOG_MAX_TEXT + 1];
    text[0] = '\0';
    vsnprintf(text, sizeof text, format, args);
    // Serialised straight away: the bytes are what a request made with
    // liblog_request_create and this text would give.
    unsigned char stream[kLogTextStreamMax];
    size_t length = log_text_stream(g_source_id, type, text, strlen(text), stream, sizeof stream);
    if (length == 0)
        return -1;
    send_taken(stream, static_cast<uint32_t>(length)); // taken: asked above
    return 0;
}

liblog_request *liblog_request_create(uint32_t type)
{
    uint32_t source = g_source_id;
    if (!source_may_send(source, type))
        return nullptr;
    vt::log_request_ptr request(liblog_request_new());
    if (!request)
        return nullptr;
    if (liblog_request_set_param(request.get(), LOG_P_SOURCE, reinterpret_cast<const void *>(uintptr_t{source}),
                                 nullptr) != VT_OK ||
        liblog_request_set_param(request.get(), LOG_P_TYPE, reinterpret_cast<const void *>(uintptr_t{type}), nullptr) !=
            VT_OK)
        return nullptr;
    return request.release();
}

} // extern "C"
