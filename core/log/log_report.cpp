// Background sender of the lines a daemon's own machinery logs: callers
// never wait for the logger daemon, which may be waiting on them (the
// registry daemon serves the logger's settings; a local-IPC listener must
// keep accepting). One thread per process, started with the first line; a
// full queue drops lines and counts them, so a flood of refusals costs a
// bounded amount of memory. A line the logger daemon did not take in three
// tries is counted too, and the next line sent tells how many went.
#include "core/log/log_internal.h"
#include "core/ipc/request_owner.h"
#include "core/log/log_request_owner.h"

#include <vtux/daemon.h>
#include <vtux/lipc.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

#include <pthread.h>

namespace {

constexpr size_t kQueueMax = 256;
constexpr int kSendTimeoutMs = 5000;
// A line the logger daemon did not take in time is sent again (it may be
// busy with the very peers a line is about) before it counts as dropped.
constexpr int kSendAttempts = 3;

struct Reporter {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<uint32_t, std::string>> lines;
    unsigned dropped = 0; // not queued: the queue was full
    unsigned unsent = 0;  // not taken by the logger in kSendAttempts tries
    bool started = false;
    lipc_handle *own_client = nullptr; // used by the sender thread only
};

std::atomic<int (*)(uint32_t, const char *)> g_sink{nullptr};

Reporter &reporter()
{
    // Never destroyed: the sender thread lives as long as the process.
    static Reporter *r = new Reporter;
    return *r;
}

// Sends one line; false when the logger daemon's own socket did not take
// it (the process's own client, where it has one, counts its failures).
bool send_line(Reporter &r, uint32_t type, const std::string &text)
{
    vt::log_request_ptr request(liblog_request_create(type));
    if (!request)
        return false;
    liblog_request_set_param(request.get(), LOG_P_MESSAGE, text.c_str(), nullptr);
    if (liblogng_send_request(request.get()) != VT_EINVAL) // the process's own client took it
        return true;
    bool sent = false;
    vt::malloc_ptr<void> stream; // the tree refers to it: declared first, freed last
    vt::request_tree tree;
    if (log_request_tree(request.get(), vt::out(tree), vt::out(stream)) == VT_OK) {
        if (r.own_client == nullptr && LIPC_client_init(&r.own_client, daemon_sockpath2("vtlogd")) == VT_OK)
            LIPC_client_start(r.own_client);
        void *bytes = nullptr;
        uint32_t length = 0;
        if (r.own_client != nullptr && requestSaveTree(tree.get(), &bytes, &length) == VT_OK) {
            lipc_request *pending = nullptr;
            void *reply = nullptr;
            uint32_t reply_length = 0;
            sent = LIPC_client_send_request(r.own_client, &pending, nullptr, nullptr, bytes, length, nullptr, &reply,
                                            &reply_length, kSendTimeoutMs) == VT_OK;
            if (pending != nullptr)
                LIPC_client_destroy_request(r.own_client, pending);
        }
        free(bytes);
    }
    return sent;
}

void *sender_thread(void *)
{
    Reporter &r = reporter();
    std::unique_lock<std::mutex> lock(r.mutex);
    while (true) {
        r.wake.wait(lock, [&] { return !r.lines.empty(); });
        auto [type, text] = std::move(r.lines.front());
        r.lines.pop_front();
        // The lines sent before it that the logger did not take are told
        // as it goes.
        const unsigned carried = std::exchange(r.unsent, 0);
        if (carried != 0)
            text += " (" + std::to_string(carried) + " earlier lines were not taken by the logger)";
        lock.unlock();
        int (*sink)(uint32_t, const char *) = g_sink.load();
        bool sent = sink != nullptr && sink(type, text.c_str()) != 0;
        for (int attempt = 0; attempt < kSendAttempts && !sent; attempt++)
            sent = send_line(r, type, text);
        lock.lock();
        if (!sent)
            r.unsent += carried + 1; // told with the next line sent, with those this one carried
    }
    return nullptr;
}

} // namespace

core_error_code log_stream_tree(const void *stream, uint32_t length, request_node **tree)
{
    vt::request_tree made;
    core_error_code rc = requestInitRoot(vt::out(made));
    if (rc != VT_OK)
        return rc;
    request_blob blob{const_cast<void *>(stream), length};
    rc = requestAddParameter(made.get(), REQUEST_PARAM_LOG_REQUEST, &blob);
    if (rc == VT_OK)
        *tree = made.release();
    return rc;
}

core_error_code log_request_tree(liblog_request *request, request_node **tree, void **stream)
{
    int length = 0;
    *stream = nullptr;
    if (liblog_request_to_stream(request, stream, &length) != 0)
        return VT_ENOMEM;
    core_error_code rc = log_stream_tree(*stream, static_cast<uint32_t>(length), tree);
    if (rc != VT_OK) {
        free(*stream);
        *stream = nullptr;
    }
    return rc;
}

void log_report(uint32_t type, const std::string &text)
{
    Reporter &r = reporter();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.lines.size() >= kQueueMax) {
        r.dropped++;
        return;
    }
    try {
        if (r.dropped != 0) {
            r.lines.emplace_back(type, text + " (" + std::to_string(r.dropped) + " earlier lines were dropped)");
            r.dropped = 0;
        } else {
            r.lines.emplace_back(type, text);
        }
        if (!r.started) {
            pthread_t thread;
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            r.started = pthread_create(&thread, &attr, sender_thread, nullptr) == 0;
            pthread_attr_destroy(&attr);
        }
    } catch (const std::exception &) {
        r.dropped++;
        return;
    }
    r.wake.notify_one();
}

void liblogng_set_report_sink(int (*sink)(uint32_t type, const char *text))
{
    g_sink = sink;
}
