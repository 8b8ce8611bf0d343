// How long the calling thread has waited for a processor. On a loaded
// machine a thread that is ready to run can wait long for one; whoever
// judges a wait by the clock can tell that part from the rest.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace vt_sched {

// The calling thread's total time spent runnable but waiting for a
// processor, in ns; -1 when the kernel does not tell.
inline int64_t thread_run_delay_ns()
{
    int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[96];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    unsigned long long running = 0, waiting = 0;
    if (std::sscanf(text, "%llu %llu", &running, &waiting) != 2)
        return -1;
    return static_cast<int64_t>(waiting);
}

} // namespace vt_sched
