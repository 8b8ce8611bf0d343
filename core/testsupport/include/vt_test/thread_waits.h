// Knowing that a thread waits before a test wakes it. A test that makes a
// thread wait and then wakes it shows the wake-up only when the thread is in
// its wait first; one that takes "it has not finished yet" for "it waits"
// may wake a thread that has not begun, which then never waits (the test
// shows nothing) or waits for what already came (the test fails on a loaded
// machine). Where the code keeps no count of its waiters, the kernel tells
// what a blocked thread waits in (/proc/<pid>/task/<tid>/syscall): the
// system call and its arguments. A thread in a futex wait on a word inside
// an object waits on that object: a mutex, a condition variable or a
// semaphore keeps its futex words inside it, and the sanitizers'
// interceptors hand the same objects down.
#pragma once

#include "vt_test/poll.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vt_test {

// The system call a thread is blocked in, with its arguments.
struct blocked_call {
    long number = -1; // SYS_futex, SYS_poll, ...
    uint64_t args[6] = {};
    // A futex wait (a lock, a condition, a semaphore) on a word within
    // [object, object + size).
    bool waits_on(const void *object, size_t size) const;
    // A futex wait on any word.
    bool futex_wait() const;
    // A wait that ends by itself: a futex wait with a time-out, or a poll
    // (poll, ppoll, epoll) that is given one.
    bool timed() const;
    // A poll (poll or ppoll) of `descriptors` descriptors; `more_than_ms`:
    // with a time-out of more than that many milliseconds (poll), or with
    // one at all (ppoll, whose time-out this file does not show).
    bool polls(uint64_t descriptors, int more_than_ms) const;
};

// The calling thread's number, for a thread to tell a test who it is.
pid_t thread_id();

// What thread `tid` of process `pid` is blocked in; nothing while it runs
// (or is between two system calls), once it is gone, or when the process may
// not be read.
std::optional<blocked_call> blocked_call_of(pid_t pid, pid_t tid);

// How many threads of this process are blocked in a futex wait on a word
// within [object, object + size).
int threads_waiting_on(const void *object, size_t size);

// Polls (poll_until) until at least `count` threads of this process wait on
// `object`; false when they still do not after `ms` (scaled).
template <class T>
bool poll_until_waiting_on(const T &object, int count = 1, int ms = 20000)
{
    return poll_until([&] { return threads_waiting_on(&object, sizeof object) >= count; }, ms);
}

// Polls until thread `tid` of process `pid` is blocked in a call that
// `accepts` (a predicate on blocked_call) takes; false when it still is not
// after `ms` (scaled).
template <class Accepts>
bool poll_until_blocked(pid_t pid, pid_t tid, Accepts &&accepts, int ms = 20000)
{
    return poll_until(
        [&] {
            std::optional<blocked_call> call = blocked_call_of(pid, tid);
            return call.has_value() && accepts(*call);
        },
        ms);
}

} // namespace vt_test
