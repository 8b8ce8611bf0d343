// What the tests of the update daemon share: a watcher of the update
// hand-shake key that records every value written there (and can answer
// "Pending" with "Go" as the watchdog does), the log requests a stand-in
// logger daemon received, decoded, and an address where no server listens.
#pragma once

#include <vtux/liblog.h>
#include <vtux/xreg.h>

#include <vt_test/http_server.h>
#include <vt_test/stand_in_daemon.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace uprad_test {

constexpr const char *kHandshake = "/temp/upra/update_status";

// "127.0.0.1:<port>" where nothing listens: an update server that is down.
inline std::string closed_address()
{
    return "127.0.0.1:" + std::to_string(vt_test::closed_port());
}

// Watches "/temp/upra/update_status" from a thread of its own through a
// notification that carries each value. `on_value` runs on that thread for
// every value, in order, before the next one is read.
class HandshakeWatcher {
public:
    using OnValue = std::function<void(const std::string &)>;

    explicit HandshakeWatcher(OnValue on_value = nullptr, bool answer_go = false)
        : on_value_(std::move(on_value)), answer_go_(answer_go)
    {
        xreg_add_key(kHandshake);
        if (xreg_notify_place(kHandshake, XRNT_SUBKEYS | XRNT_WITHVALUE, &handle_) == 0)
            thread_ = std::thread([this] { loop(); });
    }
    ~HandshakeWatcher()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (handle_ != nullptr)
            xreg_notify_cancel(handle_);
    }
    HandshakeWatcher(const HandshakeWatcher &) = delete;
    HandshakeWatcher &operator=(const HandshakeWatcher &) = delete;

    bool watching() const { return thread_.joinable(); }
    // Every value seen so far, oldest first.
    std::vector<std::string> values()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_;
    }

private:
    void loop()
    {
        while (!stop_) {
            char *value = nullptr;
            uint32_t type = 0, size = 0;
            if (xreg_notify_wait(handle_, 50, nullptr, &type, &value, &size) != 0)
                continue;
            std::string text = value != nullptr ? value : "";
            free(value);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                values_.push_back(text);
            }
            if (on_value_)
                on_value_(text);
            if (answer_go_ && text == "Pending")
                xreg_set_string(kHandshake, "Go");
        }
    }

    OnValue on_value_;
    bool answer_go_;
    xreg_notify_handle handle_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> values_;
};

// One log request as the logger daemon received it.
struct LogLine {
    uint32_t type = 0;
    std::string text;
    bool has_number = false;
    uint32_t number = 0;
    std::string version, url, product; // new-version reports
};

inline std::string text_param(liblog_request *r, uint32_t id)
{
    const char *text = nullptr;
    return liblog_request_get_param(r, id, &text) == VT_OK && text != nullptr ? text : "";
}

// The log requests a stand-in "vtlogd" received, in order.
inline std::vector<LogLine> log_lines(vt_test::StandInDaemon &logd)
{
    std::vector<LogLine> out;
    for (const vt_test::SeenRequest &s : logd.seen()) {
        liblog_request *r = nullptr;
        if (liblog_request_from_stream(&r, s.log_stream.data(), static_cast<int>(s.log_stream.size())) != VT_OK)
            continue;
        LogLine line;
        liblog_request_get_param(r, LOG_P_TYPE, &line.type);
        line.text = text_param(r, LOG_P_MESSAGE);
        line.has_number = liblog_request_get_param(r, LOG_P_NUMBER, &line.number) == VT_OK;
        line.version = text_param(r, LOG_P_NEW_VERSION);
        line.url = text_param(r, LOG_P_URL);
        line.product = text_param(r, LOG_P_PRODUCT);
        liblog_request_destroy(r);
        out.push_back(line);
    }
    return out;
}

// How many received lines hold `text`.
inline size_t count_lines(vt_test::StandInDaemon &logd, const std::string &text)
{
    size_t n = 0;
    for (const LogLine &l : log_lines(logd))
        n += l.text.find(text) != std::string::npos;
    return n;
}

} // namespace uprad_test
