// Reading what a blocked thread waits in from /proc. The kernel gives a
// blocked thread's system call as its number and six arguments in hex
// ("202 0x7f..a0 0x189 0x0 0x0 0x0 0xffffffff <sp> <pc>"), "running" while
// it runs, and -1 when it is blocked outside a system call.
#include <vt_test/thread_waits.h>

#include <dirent.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vt_test {

namespace {

// The futex operations that wait: a wait, a wait with a bit mask (glibc's
// conditions and timed locks), the priority-inheriting locks and their
// requeue.
bool futex_waits(uint64_t op)
{
    switch (static_cast<int>(op) & FUTEX_CMD_MASK) {
    case FUTEX_WAIT:
    case FUTEX_WAIT_BITSET:
    case FUTEX_LOCK_PI:
    case FUTEX_LOCK_PI2:
    case FUTEX_WAIT_REQUEUE_PI:
        return true;
    default:
        return false;
    }
}

} // namespace

bool blocked_call::futex_wait() const
{
    return number == SYS_futex && futex_waits(args[1]);
}

bool blocked_call::waits_on(const void *object, size_t size) const
{
    const auto begin = reinterpret_cast<uintptr_t>(object);
    return futex_wait() && args[0] >= begin && args[0] < begin + size;
}

bool blocked_call::timed() const
{
    switch (number) {
    case SYS_futex:
        return futex_wait() && args[3] != 0;
#ifdef SYS_poll
    case SYS_poll:
        return static_cast<int>(args[2]) >= 0;
#endif
    case SYS_ppoll:
        return args[2] != 0;
#ifdef SYS_epoll_wait
    case SYS_epoll_wait:
#endif
    case SYS_epoll_pwait:
        return static_cast<int>(args[3]) >= 0;
    default:
        return false;
    }
}

bool blocked_call::polls(uint64_t descriptors, int more_than_ms) const
{
#ifdef SYS_poll
    if (number == SYS_poll)
        return args[1] == descriptors && static_cast<int>(args[2]) > more_than_ms;
#endif
    // ppoll's time-out is behind a pointer into the thread's memory.
    return number == SYS_ppoll && args[1] == descriptors && args[2] != 0;
}

pid_t thread_id()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

std::optional<blocked_call> blocked_call_of(pid_t pid, pid_t tid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall";
    FILE *file = fopen(path.c_str(), "re");
    if (file == nullptr)
        return std::nullopt;
    blocked_call call;
    uint64_t *a = call.args;
    const int fields = fscanf(file, "%ld %" SCNx64 " %" SCNx64 " %" SCNx64 " %" SCNx64 " %" SCNx64 " %" SCNx64,
                              &call.number, &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]);
    fclose(file);
    if (fields != 7 || call.number < 0)
        return std::nullopt;
    return call;
}

int threads_waiting_on(const void *object, size_t size)
{
    const pid_t self = getpid();
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return 0;
    int waiting = 0;
    while (const dirent *e = readdir(tasks)) {
        if (e->d_name[0] == '.')
            continue;
        std::optional<blocked_call> call = blocked_call_of(self, static_cast<pid_t>(atoi(e->d_name)));
        waiting += call.has_value() && call->waits_on(object, size) ? 1 : 0;
    }
    closedir(tasks);
    return waiting;
}

} // namespace vt_test
