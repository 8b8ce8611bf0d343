/*
 * Counts file operations down and, when an armed count runs out, fails that operation or ends the
 * process before it touches the disk. Every wrapper calls inject() once first, so a whole copy
 * counts as one operation.
 */
#include "webservices/update/fault_inject.h"

#include "core/base/full_io.h"
#include "webservices/util/file_copy.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace vt_update {

namespace {

std::atomic<int> g_countdown{0};
std::atomic<bool> g_fired{false};
std::atomic<int> g_exit_countdown{0};

bool inject()
{
    // The exit countdown goes first, and an operation can count towards both.
    if (g_exit_countdown.load(std::memory_order_relaxed) > 0 && g_exit_countdown.fetch_sub(1) == 1)
        _exit(kFaultExitStatus);
    if (g_countdown.load(std::memory_order_relaxed) <= 0)
        return false;
    // fetch_sub returns the old value: armed with 3, calls see 3, 2, 1, and the third fails.
    if (g_countdown.fetch_sub(1) != 1)
        return false;
    g_fired = true;
    errno = EIO;
    return true;
}

} // namespace

void fault_arm(int n)
{
    // Cleared before arming, so a failure that follows at once is not lost.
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

int op_unlink(const char *path)
{
    return inject() ? -1 : unlink(path);
}

int op_rename(const char *from, const char *to)
{
    return inject() ? -1 : rename(from, to);
}

int op_link(const char *from, const char *to)
{
    return inject() ? -1 : link(from, to);
}

int op_copy(const char *from, const char *to)
{
    if (inject())
        return -1;
    return file_copy(from, to) == 0 ? 0 : -1;
}

int op_copy_mode(const char *from, const char *to)
{
    if (inject())
        return -1;
    return file_copy_mode(from, to) == 0 ? 0 : -1;
}

int op_sync(const char *path)
{
    if (inject())
        return -1;
    return vt::sync_path(path) ? 0 : -1;
}

} // namespace vt_update
