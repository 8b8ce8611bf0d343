// A local-IPC server in the test process that stands in for a daemon: the
// watchdog "vtmond" (where clients divert what their daemon did not take),
// or any daemon whose client is under test. It records the request-tree
// parameters the watchdog reads and answers with what the test chooses.
// Header-only: only tests that link the core library include it.
#pragma once

#include <vt_test/poll.h>

#include <vtux/liblog.h>
#include <vtux/lipc.h>
#include <vtux/request.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vt_test {

// What the stand-in saw of one request.
struct SeenRequest {
    std::string tag;                       // REQUEST_PARAM_DAEMON_TAG
    uint32_t transport_error = 0;          // REQUEST_PARAM_TRANSPORT_ERROR
    bool has_error = false;                // whether that parameter was there
    uint32_t watch_state = 0xFFFFFFFF;     // REQUEST_PARAM_WATCH_STATE, when there
    std::vector<unsigned char> log_stream; // REQUEST_PARAM_LOG_REQUEST bytes
    const void *connection = nullptr;      // the connection it came over (compared, never used)
};

// The text of the log line a stand-in logger took (empty when its bytes are
// no log request or carry none), and its source in `*source` when given (0
// when it carries none).
inline std::string logged_text(const SeenRequest &seen, uint32_t *source = nullptr)
{
    if (source != nullptr)
        *source = 0;
    liblog_request *r = nullptr;
    if (liblog_request_from_stream(&r, seen.log_stream.data(), static_cast<int>(seen.log_stream.size())) != VT_OK)
        return "";
    const char *text = nullptr;
    std::string found = liblog_request_get_param(r, LOG_P_MESSAGE, &text) == VT_OK && text != nullptr ? text : "";
    if (source != nullptr && liblog_request_get_param(r, LOG_P_SOURCE, source) != VT_OK)
        *source = 0;
    liblog_request_destroy(r);
    return found;
}

class StandInDaemon {
public:
    // Builds the reply to a request tree (null when the payload was no tree):
    // a tree the stand-in sends and frees, nullptr for an empty tree, or
    // `*silent` set to leave the request unanswered until the stand-in goes.
    using Replier = std::function<request_node *(request_node *tree, bool *silent)>;

    // Listens on the socket `name` (below VTSOCKPATH) from a thread of its own.
    explicit StandInDaemon(const char *name = "vtmond", Replier replier = nullptr)
        : replier_(std::move(replier))
    {
        if (LIPC_server_init(&server_, name) == VT_OK && LIPC_server_start(server_) == VT_OK)
            thread_ = std::thread([this] { loop(); });
    }
    ~StandInDaemon()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (lipc_connection *c : held_)
            LIPC_server_destroy_request(server_, c);
        if (server_ != nullptr)
            LIPC_server_uninit(server_);
    }
    StandInDaemon(const StandInDaemon &) = delete;
    StandInDaemon &operator=(const StandInDaemon &) = delete;

    // True when the socket is listening.
    bool listening() const { return thread_.joinable(); }
    // The requests seen so far, oldest first.
    std::vector<SeenRequest> seen()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // True once `count` requests were seen, false when not within `ms`
    // (scaled).
    bool wait_for(size_t count, int ms = 10000)
    {
        return poll_until([&] { return seen().size() >= count; }, ms);
    }

private:
    void loop()
    {
        while (!stop_) {
            lipc_connection *c = nullptr;
            void *payload = nullptr;
            uint32_t length = 0, z1 = 0, z2 = 0;
            if (LIPC_server_recv_request(server_, &c, &z1, &z2, &payload, &length, 50) != VT_OK)
                continue;
            request_node *tree = nullptr;
            SeenRequest s;
            s.connection = c;
            if (requestLoadTree(&tree, payload, static_cast<int32_t>(length)) == VT_OK)
                record(tree, &s);
            else
                tree = nullptr;
            bool silent = false;
            request_node *reply = replier_ ? replier_(tree, &silent) : nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                seen_.push_back(std::move(s));
            }
            if (silent) {
                held_.push_back(c);
            } else {
                if (reply == nullptr)
                    requestInitRoot(&reply);
                void *out = nullptr;
                uint32_t out_length = 0;
                requestSaveTree(reply, &out, &out_length);
                LIPC_server_send_request_reply(server_, c, nullptr, out, out_length, scaled_ms(1000));
                free(out);
                LIPC_server_destroy_request(server_, c);
            }
            if (reply != nullptr)
                __requestFreeNode(reply, 1, 1);
            if (tree != nullptr)
                __requestFreeNode(tree, 1, 1);
        }
    }

    static void record(request_node *tree, SeenRequest *s)
    {
        char tag[256] = {};
        if (requestGetParameter(tree, REQUEST_PARAM_DAEMON_TAG, tag, sizeof tag - 1) == VT_OK)
            s->tag = tag;
        s->has_error =
            requestGetParameter(tree, REQUEST_PARAM_TRANSPORT_ERROR, &s->transport_error, sizeof s->transport_error) ==
            VT_OK;
        requestGetParameter(tree, REQUEST_PARAM_WATCH_STATE, &s->watch_state, sizeof s->watch_state);
        request_blob blob{};
        if (requestGetParameter(tree, REQUEST_PARAM_LOG_REQUEST, &blob, sizeof blob) == VT_OK) {
            auto *p = static_cast<unsigned char *>(blob.data);
            s->log_stream.assign(p, p + blob.length);
        }
    }

    Replier replier_;
    lipc_handle *server_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<SeenRequest> seen_;
    std::vector<lipc_connection *> held_;
};

} // namespace vt_test
