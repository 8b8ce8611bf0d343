// The hook of the update tests' build (install_faults.h): two countdowns
// over the installation's file operations, one failing an operation, one
// ending the process in its place. Unarmed, each is one relaxed load.
#include "webservices/update/tests/install_faults.h"

#include "core/base/test_hooks.h"

#include <unistd.h>

#include <atomic>

namespace vt_update {

namespace {

std::atomic<int> g_countdown{0};
std::atomic<bool> g_fired{false};
std::atomic<int> g_exit_countdown{0};

} // namespace

void fault_arm(int n)
{
    g_fired = false;
    g_countdown = n > 0 ? n : 0;
}

bool fault_fired()
{
    return g_fired;
}

void fault_arm_exit(int n)
{
    g_exit_countdown = n > 0 ? n : 0;
}

} // namespace vt_update

namespace vt::hook {
inline namespace hooked {

bool install_step_failed()
{
    using namespace vt_update;
    if (g_exit_countdown.load(std::memory_order_relaxed) > 0 && g_exit_countdown.fetch_sub(1) == 1)
        _exit(kFaultExitStatus);
    if (g_countdown.load(std::memory_order_relaxed) <= 0 || g_countdown.fetch_sub(1) != 1)
        return false;
    g_fired = true;
    return true;
}

} // namespace hooked
} // namespace vt::hook
