// A registry notification that a daemon keeps through restarts of the
// registry daemon.
//
// A restarted registry has forgotten every placement and every key below
// "/temp", so a wait on the old placement never succeeds again, and the
// signal keys that the console and the watchdog write are gone. A watch
// cancels a placement whose wait fails other than by time-out; later polls,
// at most once a second, write the signal key again and place a new
// notification. A daemon's watches share one registry_link, which writes
// one line to the daemon's log when the first of them loses the registry
// and one when the last of them is placed again, however many passes the
// outage lasts. A registry that answers, but refuses the key or the
// placement (it is full, XREG_ENOMEM, or the key is not the caller's to
// write), has not been lost: the watch says what it refused (failure(), and
// one line through the link) and tries again as after a loss, but counts
// for no outage.
//
// Static library of its own (linked by the daemons, over the registry
// client's C interface). A watch and its link are used from one thread at a
// time; the link may be shared by watches polled from several threads.
#pragma once

#include <vtux/xreg.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace vt {

// A daemon's standing with the registry, shared by its watches.
class registry_link {
public:
    // Where a daemon's lines go: LOG_MSG_ERROR for the loss, LOG_MSG_INFO
    // for the return (the types of <vtux/log_types.h>).
    using log_fn = void (*)(uint32_t type, const char *text);

    explicit registry_link(log_fn log) : log_(log) {}
    registry_link(const registry_link &) = delete;
    registry_link &operator=(const registry_link &) = delete;

    // One more watch without its notification; the first logs the loss.
    void watch_lost();
    // One lost watch placed again; the last logs the return.
    void watch_back();
    // One lost watch given up by its owner (cancelled): no longer counted,
    // and nothing logged.
    void watch_dropped();
    // A watch the registry refused: `what` (notify_watch::failure()) as an
    // error line.
    void watch_refused(const std::string &what);

private:
    log_fn log_;
    std::atomic<int> lost_{0};
};

// One notification on one key.
class notify_watch {
public:
    enum class poll_result {
        quiet,        // nothing arrived (or the watch waits to be placed again)
        fired,        // a notification arrived
        placed_again, // placed anew after a loss: what changed meanwhile went unseen
    };

    // `notify_type`: XRNT_KEYONLY or XRNT_SUBKEYS. `signal_value`: written
    // to the key before each placement; null: the key is only created when
    // it is missing (its value kept).
    notify_watch(registry_link &link, const char *key, uint32_t notify_type, const char *signal_value);
    ~notify_watch();
    notify_watch(const notify_watch &) = delete;
    notify_watch &operator=(const notify_watch &) = delete;

    // Cancels the placement in force, writes the key and places a new
    // notification. 0, or the registry's result; later polls keep trying
    // after a failure, which counts as a loss when the registry could not
    // be reached, and is told once (watch_refused) when it refused.
    int place();
    // What the last place() that failed could not do, naming the key and
    // the registry's answer ("the registry daemon refused to create the key
    // \"/k\": <XRegErrString>"); empty after one that succeeded.
    const std::string &failure() const { return failure_; }
    // Waits up to `wait_ms` for a notification. A failed wait cancels the
    // placement (a loss). While the watch is lost, a poll places it again
    // once a second has passed since the last try, and otherwise only waits
    // out `wait_ms`. A watch never placed, or cancelled, stays quiet.
    poll_result poll(int wait_ms);
    // Gives the placement up; the watch stays quiet until the next place().
    void cancel();
    // The placed notification, or null.
    xreg_notify_handle handle() const { return handle_; }

private:
    // Marks the watch lost (once) and notes the time of the failed try.
    void lose();
    // Marks the watch refused (told once) and notes the time of the try.
    void refuse();

    registry_link &link_;
    std::string key_;
    uint32_t notify_type_;
    bool has_signal_value_;
    std::string signal_value_;
    xreg_notify_handle handle_ = nullptr;
    bool lost_ = false;
    bool refused_ = false;
    std::string failure_;
    int64_t last_try_ms_ = 0;
};

} // namespace vt
