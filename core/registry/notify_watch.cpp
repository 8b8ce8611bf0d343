#include "core/registry/notify_watch.h"

#include "core/base/clock.h"
#include "core/text/format.h"

#include <vtux/log_types.h>

namespace vt {

namespace {

// A registry that is down answers a try at once, so trying more often
// would only turn an outage into a busy loop of failed connections.
constexpr int64_t kRetryEveryMs = 1000;

// What a place() that failed could not do, by whether the registry answered
// (refused) and the step: creating the key, writing the signal value, the
// placement. Each with the key and the registry's answer.
constexpr const char *kFailures[2][3] = {
    {"the registry daemon could not be asked to create the key \"%s\": %s",
     "the registry daemon could not be asked to write the key \"%s\": %s",
     "the registry daemon could not be asked to place a notification on the key \"%s\": %s"},
    {"the registry daemon refused to create the key \"%s\": %s",
     "the registry daemon refused to write the key \"%s\": %s",
     "the registry daemon refused to place a notification on the key \"%s\": %s"},
};

// Results that mean no registry daemon answered; every other failure is
// its answer (full, not allowed, a bad name).
bool unreachable(int rc)
{
    switch (rc) {
    case XREG_EINIT:
    case XREG_ECONNLOST:
    case XREG_ECONNECT:
    case XREG_ESEND:
    case XREG_ERECV:
    case XREG_ETIMEOUT:
    case XREG_ENODAEMON:
        return true;
    default:
        return false;
    }
}

} // namespace

void registry_link::watch_lost()
{
    if (lost_.fetch_add(1) == 0 && log_ != nullptr)
        log_(LOG_MSG_ERROR, "lost the registry daemon; its notifications are placed again once it answers");
}

void registry_link::watch_back()
{
    if (lost_.fetch_sub(1) == 1 && log_ != nullptr)
        log_(LOG_MSG_INFO, "registered with the registry daemon again");
}

void registry_link::watch_dropped()
{
    lost_.fetch_sub(1);
}

void registry_link::watch_refused(const std::string &what)
{
    if (log_ != nullptr)
        log_(LOG_MSG_ERROR, what.c_str());
}

notify_watch::notify_watch(registry_link &link, const char *key, uint32_t notify_type, const char *signal_value)
    : link_(link), key_(key), notify_type_(notify_type), has_signal_value_(signal_value != nullptr),
      signal_value_(signal_value != nullptr ? signal_value : "")
{
}

notify_watch::~notify_watch()
{
    cancel();
}

int notify_watch::place()
{
    if (handle_ != nullptr)
        xreg_notify_cancel(handle_);
    handle_ = nullptr;
    int step = has_signal_value_ ? 1 : 0;
    int rc = has_signal_value_ ? xreg_set_string(key_.c_str(), signal_value_.c_str()) : xreg_add_key(key_.c_str());
    if (rc == 0) {
        step = 2;
        rc = xreg_notify_place(key_.c_str(), notify_type_, &handle_);
    }
    if (rc != 0) {
        handle_ = nullptr;
        failure_ = vt::format(kFailures[unreachable(rc) ? 0 : 1][step], key_.c_str(), XRegErrString(rc));
        if (unreachable(rc))
            lose();
        else
            refuse();
        return rc;
    }
    failure_.clear();
    refused_ = false;
    if (lost_) {
        lost_ = false;
        link_.watch_back();
    }
    return 0;
}

notify_watch::poll_result notify_watch::poll(int wait_ms)
{
    if (handle_ != nullptr) {
        int rc = xreg_notify_wait(handle_, wait_ms, nullptr, nullptr, nullptr, nullptr);
        if (rc == 0)
            return poll_result::fired;
        if (rc == XREG_ETIMEOUT)
            return poll_result::quiet;
        // The connection is gone (or carries what is no notification): a
        // later wait on this handle would only send the old placement to a
        // registry that may no longer hold its key.
        xreg_notify_cancel(handle_);
        handle_ = nullptr;
        lose();
        return poll_result::quiet;
    }
    if (!lost_ && !refused_)
        return poll_result::quiet;
    if (vt_clock::steady_ms() - last_try_ms_ >= kRetryEveryMs && place() == 0)
        return poll_result::placed_again;
    if (wait_ms > 0)
        vt_clock::sleep_ms(static_cast<unsigned>(wait_ms));
    return poll_result::quiet;
}

void notify_watch::cancel()
{
    if (handle_ != nullptr)
        xreg_notify_cancel(handle_);
    handle_ = nullptr;
    refused_ = false;
    if (lost_) {
        lost_ = false;
        link_.watch_dropped();
    }
}

void notify_watch::refuse()
{
    last_try_ms_ = vt_clock::steady_ms();
    if (lost_) { // it answers again: the outage is over
        lost_ = false;
        link_.watch_back();
    }
    if (!refused_) {
        refused_ = true;
        link_.watch_refused(failure_);
    }
}

void notify_watch::lose()
{
    last_try_ms_ = vt_clock::steady_ms();
    if (!lost_) {
        lost_ = true;
        link_.watch_lost();
    }
}

} // namespace vt
