// What the tests read of a blocked thread: the object a futex wait is on,
// whether the wait ends by itself, and what a poll waits for.
#include <vt_test/thread_waits.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Each round blocks a new thread in one way, waits until /proc shows that wait, compares it with
// the case's expectations, then releases and joins the thread. The mutex, condition and pipe are
// shared by all rounds, so each round must leave them as it found them.
TEST(ThreadWaits, TellWhatABlockedThreadWaitsIn)
{
    std::mutex mutex;
    std::condition_variable condition;
    bool released = false;
    std::mutex taken; // held by the test while a thread waits to lock it
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct Case {
        const char *what;
        std::function<void()> wait; // until released
        const void *object;         // the futex wait's object, or null for the poll
        size_t size;
        bool timed;
    };
    const Case cases[] = {
        {"a condition without a time limit",
         [&] {
             std::unique_lock<std::mutex> lock(mutex);
             condition.wait(lock, [&] { return released; });
         },
         &condition, sizeof condition, false},
        {"a condition with one",
         [&] {
             std::unique_lock<std::mutex> lock(mutex);
             condition.wait_for(lock, std::chrono::minutes(10), [&] { return released; });
         },
         &condition, sizeof condition, true},
        {"a lock", [&] { std::lock_guard<std::mutex> lock(taken); }, &taken, sizeof taken, false},
        {"a poll of one descriptor",
         [&] {
             pollfd p{fds[0], POLLIN, 0};
             // The limit sits well above the 1000 ms asked for below, and equals the 600000 ms
             // that must not count as more.
             poll(&p, 1, 600000);
         },
         nullptr, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        released = false;
        // Locked before the thread starts, so that the lock case is sure to block; the other cases
        // ignore it.
        taken.lock();
        std::atomic<pid_t> tid{0};
        std::thread waiter([&] {
            tid = vt_test::thread_id();
            c.wait();
        });
        // Until the thread has stored its number, tid is 0 and names no task to read.
        ASSERT_TRUE(vt_test::poll_until([&] { return tid != 0; }));
        auto expected = [&](const vt_test::blocked_call &call) {
            // The futex word may lie anywhere inside the object, so the match is on the object's
            // address range, not on its start.
            return c.object != nullptr ? call.waits_on(c.object, c.size) : call.polls(1, 1000);
        };
        EXPECT_TRUE(vt_test::poll_until_blocked(getpid(), tid, expected));
        std::optional<vt_test::blocked_call> call = vt_test::blocked_call_of(getpid(), tid);
        ASSERT_TRUE(call.has_value());
        EXPECT_EQ(call->timed(), c.timed);
        EXPECT_EQ(call->futex_wait(), c.object != nullptr);
        EXPECT_FALSE(call->waits_on(&released, sizeof released));
        EXPECT_FALSE(call->polls(2, 1000));
        EXPECT_FALSE(call->polls(1, 600000)) << "a time-out of just that is not more";
        {
            // Set under the mutex, so a waiter cannot test the old value and then miss the
            // notification.
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        // All three releases are made in every round, whichever of them the thread waits for.
        condition.notify_all();
        taken.unlock();
        ASSERT_EQ(write(fds[1], "x", 1), 1);
        waiter.join();
        char byte;
        pollfd p{fds[0], POLLIN, 0};
        // Polling does not consume the byte, so it is still in the pipe after the join. Left
        // there, it would make a later round's poll return at once. The zero time-out keeps the
        // test from blocking.
        if (poll(&p, 1, 0) == 1)
            ASSERT_EQ(read(fds[0], &byte, 1), 1);
        EXPECT_FALSE(vt_test::blocked_call_of(getpid(), tid).has_value()) << "the thread has ended";
    }
    close(fds[0]);
    close(fds[1]);
}

// Every thread waiting on an object counts, and a thread that runs waits on
// nothing.
TEST(ThreadWaits, CountTheThreadsWaitingOnAnObject)
{
    std::mutex mutex;
    std::condition_variable condition, other;
    bool released = false;
    std::atomic<bool> spin{true};
    std::atomic<pid_t> spinner_id{0};
    std::thread spinner([&] {
        spinner_id = vt_test::thread_id();
        // An empty loop makes no system call, so the thread has no blocked call to report.
        while (spin) {
        }
    });
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++)
        waiters.emplace_back([&] {
            std::unique_lock<std::mutex> lock(mutex);
            condition.wait(lock, [&] { return released; });
        });
    // A thread still queueing for the mutex waits on the mutex's address, so three is reached only
    // when all are inside the condition's wait.
    EXPECT_TRUE(vt_test::poll_until_waiting_on(condition, 3));
    EXPECT_EQ(vt_test::threads_waiting_on(&other, sizeof other), 0);
    ASSERT_TRUE(vt_test::poll_until([&] { return spinner_id != 0; }));
    EXPECT_FALSE(vt_test::blocked_call_of(getpid(), spinner_id).has_value());
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    condition.notify_all();
    for (std::thread &t : waiters)
        t.join();
    // The joined threads have left /proc/self/task, so none is counted.
    EXPECT_EQ(vt_test::threads_waiting_on(&condition, sizeof condition), 0);
    // Must come before the join, which would otherwise never return.
    spin = false;
    spinner.join();
}

} // namespace
