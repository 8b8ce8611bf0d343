// The watchdog's log lines (source "VTMOND"), sent by a thread of their own,
// and the lines about a quiet daemon held until it runs again.
#include "daemons/vtmond/mond.h"

#include <vtux/liblog.h>

#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Log lines are sent by a thread of their own: while the logger daemon is
// down a line is diverted to this very watchdog, whose main loop must stay
// free to take it.
//
// Lines about a quiet daemon (one whose reports say "#": the logger, whom
// the lines would go through) are held instead: they cannot reach it while
// it is down, and the failed sending would report it failing once more.
// A recovery that started the daemon again sends them, so the log tells of
// the logger's recoveries as it tells of every other daemon's.
struct LogQueue {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::pair<uint32_t, std::string>> lines;
    struct held_line {
        std::string daemon;
        uint32_t type;
        std::string text;
    };
    std::vector<held_line> held;
    bool stop = false;
    bool running = false;
    std::thread sender;
};

LogQueue g_log;
constexpr size_t kMaxQueuedLines = 1000;
// Lines held about quiet daemons: a few recoveries' worth; a daemon that
// cannot be started again adds a line each time it is tried.
constexpr size_t kMaxHeldLines = 16;

void log_sender()
{
    std::unique_lock<std::mutex> lock(g_log.lock);
    for (;;) {
        g_log.wake.wait(lock, [] { return g_log.stop || !g_log.lines.empty(); });
        if (g_log.lines.empty())
            return;
        auto line = std::move(g_log.lines.front());
        g_log.lines.pop_front();
        lock.unlock();
        liblogng_log_string(line.first, "%s", line.second.c_str());
        lock.lock();
    }
}

} // namespace

void mond_log_start()
{
    std::lock_guard<std::mutex> lock(g_log.lock);
    if (g_log.running)
        return;
    g_log.stop = false;
    try {
        g_log.sender = std::thread(log_sender);
        g_log.running = true;
    } catch (...) {
    }
}

void mond_log_stop()
{
    {
        std::lock_guard<std::mutex> lock(g_log.lock);
        if (!g_log.running)
            return;
        g_log.stop = true;
    }
    g_log.wake.notify_all();
    g_log.sender.join();
    g_log.running = false;
}

void mond_log_text(uint32_t type, const char *text)
{
    {
        std::lock_guard<std::mutex> lock(g_log.lock);
        if (g_log.running) {
            if (g_log.lines.size() < kMaxQueuedLines)
                g_log.lines.emplace_back(type, text);
            g_log.wake.notify_one();
            return;
        }
    }
    liblogng_log_string(type, "%s", text);
}

void mond_log(uint32_t type, const mond_daemon *about, const char *format, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (about != nullptr && about->quiet) {
        std::lock_guard<std::mutex> lock(g_log.lock);
        if (g_log.held.size() < kMaxHeldLines)
            g_log.held.push_back({about->name, type, text});
        return;
    }
    mond_log_text(type, text);
}

void mond_log_held(const mond_daemon *about)
{
    std::vector<LogQueue::held_line> lines;
    {
        std::lock_guard<std::mutex> lock(g_log.lock);
        auto of_it = std::stable_partition(g_log.held.begin(), g_log.held.end(), [&](const LogQueue::held_line &l) {
            return strcasecmp(l.daemon.c_str(), about->name.c_str()) != 0;
        });
        std::move(of_it, g_log.held.end(), std::back_inserter(lines));
        g_log.held.erase(of_it, g_log.held.end());
    }
    for (const LogQueue::held_line &l : lines)
        mond_log_text(l.type, l.text.c_str());
}
