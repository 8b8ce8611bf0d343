// What the tests of the update daemon share: a watcher of the update
// hand-shake key that records every value written there (and can answer
// "Pending" with "Go" as the watchdog does), the log requests a stand-in
// logger daemon received, decoded, an address where no server listens, and
// patch packages as an update delivers them.
#pragma once

#include "scripting/patch/tests/patch_maker.h"

#include <vtux/liblog.h>
#include <vtux/xreg.h>

#include <vt_test/http_server.h>
#include <vt_test/stand_in_daemon.h>
#include <vt_test/temp_install.h>
#include <vt_test/update_server.h>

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

// A patch package and its signature (made with the update server's key) as
// the two files an update location lists: "patches/<name>" and
// "patches/<name>.sig". Built in the scratch folder `work`.
inline std::vector<vt_test::UpdateFile> patch_package(const vt_test::UpdateServer &srv, const std::string &work,
                                                      const std::string &name, int id, int priority,
                                                      const std::string &summary, bool good_signature = true)
{
    patch_test::PackageDesc desc;
    desc.id = id;
    desc.priority = priority;
    desc.summary = summary;
    desc.text = summary + ", at length";
    std::string path = work + "/" + name;
    if (!patch_test::write_package(desc, path, work + "/stage-" + name))
        return {};
    std::string signed_text = patch_test::sha256_hex(path);
    std::string sig = good_signature ? srv.key().sign(signed_text) : vt_test::UpdateSigningKey().sign(signed_text);
    return {{'+', "patches/" + name, vt_test::TempInstall::read_file(path)}, {'+', "patches/" + name + ".sig", sig}};
}

// One log request as the logger daemon received it.
struct LogLine {
    uint32_t type = 0;
    std::string text;
    bool has_number = false;
    uint32_t number = 0;
    std::string version, url, product;              // new-version reports
    std::string patch, priority, summary, description; // new-patch reports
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
        line.patch = text_param(r, LOG_P_PATCH_ID);
        line.priority = text_param(r, LOG_P_PATCH_PRIORITY);
        line.summary = text_param(r, LOG_P_PATCH_SUMMARY);
        line.description = text_param(r, LOG_P_PATCH_DESCRIPTION);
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
