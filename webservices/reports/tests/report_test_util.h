// What the report tests share: the query fields of a recorded request, a
// loopback server whose answers a test can hold back, and the trace file
// through which a test sees that a stop was asked for.
#pragma once

#include "webservices/http/ws_trace.h"

#include <vt_test/http_server.h>
#include <vt_test/poll.h>
#include <vt_test/temp_install.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace report_test {

// The query fields of a request target, values as sent (still encoded).
inline std::map<std::string, std::string> query(const vt_test::HttpRequest &request)
{
    std::map<std::string, std::string> out;
    std::string target = request.path();
    size_t q = target.find('?');
    if (q == std::string::npos)
        return out;
    std::string rest = target.substr(q + 1);
    size_t start = 0;
    while (start < rest.size()) {
        size_t amp = rest.find('&', start);
        std::string field = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        size_t eq = field.find('=');
        if (!field.empty())
            out[field.substr(0, eq)] = eq == std::string::npos ? "" : field.substr(eq + 1);
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
    return out;
}

// Holds every answer back until released.
class Gate {
public:
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_open; });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

// The library trace goes to a file of the test while this lives (and is
// switched off at its end).
class TraceFile {
public:
    explicit TraceFile(const vt_test::TempInstall &tmp) : m_path(tmp.path("wslib.trace"))
    {
        m_http = vt_ws::http_trace_path();
        m_wslib = vt_ws::wslib_trace_path();
        vt_ws::set_trace_paths(tmp.path("http.trace"), m_path);
    }
    ~TraceFile()
    {
        vt_ws::g_wslib_debug = 0;
        vt_ws::set_trace_paths(m_http, m_wslib);
    }
    std::string text() const { return vt_test::TempInstall::read_file(m_path); }
    // True once the trace holds the text (within a deadline).
    bool shows(const std::string &text) const
    {
        return vt_test::poll_until([&] { return this->text().find(text) != std::string::npos; }, 10000);
    }

private:
    std::string m_path, m_http, m_wslib;
};

} // namespace report_test
