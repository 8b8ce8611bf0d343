// What a logger plug-in took and could not deliver, kept for the daemon's
// call of the plug-in's logger_plugin_undelivered: any thread of the
// plug-in adds a loss with its reason; the daemon's call takes the count
// since its previous call, with the reason of the latest loss, and starts
// again from 0. The count is an atomic, so the daemon's call after every
// message costs one load while nothing was lost; a loss and a take share a
// lock only to keep a count and its reason together, held for a copy of a
// short text.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace logger_plugins {

class undelivered_count {
public:
    // Adds `messages` lost, for the reason that `format` makes.
    void add(uint64_t messages, const char *format, ...) __attribute__((format(printf, 3, 4)))
    {
        if (messages == 0)
            return;
        std::lock_guard<std::mutex> hold(mutex_);
        va_list args;
        va_start(args, format);
        vsnprintf(reason_, sizeof reason_, format, args);
        va_end(args);
        count_.fetch_add(messages, std::memory_order_release);
    }

    // The messages lost since the previous take, the count set back to 0;
    // when there were any, the latest reason in `reason` (cut to `size`
    // bytes with its terminating NUL).
    uint64_t take(char *reason, size_t size)
    {
        if (count_.load(std::memory_order_acquire) == 0)
            return 0;
        std::lock_guard<std::mutex> hold(mutex_);
        uint64_t lost = count_.exchange(0, std::memory_order_acq_rel);
        if (lost > 0 && reason != nullptr && size > 0)
            snprintf(reason, size, "%s", reason_);
        return lost;
    }

private:
    std::mutex mutex_;
    std::atomic<uint64_t> count_{0};
    char reason_[256] = {};
};

} // namespace logger_plugins
