// The hook of the watchdog's test build (vtmond_seamed): each fixed wait
// the environment names in the form of the end-to-end tests
// (VTMOND_HEARTBEAT_TIMEOUT_MS, VTMOND_STATS_INTERVAL_MS,
// VTMOND_IDLE_WAIT_TURNS, VTMOND_FORWARD_TIMEOUT_MS: a number from 1 to
// 99999999) takes that length; the others keep the product's.
#include "core/base/test_hooks.h"
#include "core/text/parse_number.h"

#include <cstdlib>

namespace vt::hook {
inline namespace hooked {

int watchdog_wait(watchdog_waits which, int product)
{
    const char *name = which == watchdog_waits::heartbeat_timeout_ms ? "VTMOND_HEARTBEAT_TIMEOUT_MS"
                       : which == watchdog_waits::stats_interval_ms  ? "VTMOND_STATS_INTERVAL_MS"
                       : which == watchdog_waits::idle_wait_turns    ? "VTMOND_IDLE_WAIT_TURNS"
                                                                     : "VTMOND_FORWARD_TIMEOUT_MS";
    int n = 0;
    return vt::parse_number(getenv(name), 1, 99999999, &n, vt::kCNumber) ? n : product;
}

} // namespace hooked
} // namespace vt::hook
