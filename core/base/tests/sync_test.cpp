/*
 * Tests the once guard, the atomic operations and the counting events, first by single calls and
 * then under threads. Module wraps the guard the way its users do, and its counters show how often
 * setup and teardown ran. The event tests share a fixture that initialises its events before each
 * test and releases them afterwards. Threads are joined before the plain results they wrote are
 * read.
 */
#include <vtux/sync.h>

#include <vt_test/thread_waits.h>
#include <vt_test/time_factor.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// A module in the shape every client module has: init and uninit around one
// static guard.
struct Module {
    vt_once_guard guard{};
    std::atomic<int> setups{0};
    std::atomic<int> teardowns{0};
    std::atomic<bool> ready{false};

    void init()
    {
        // A nonzero return means that the setup is already done; a caller arriving during it waits
        // inside this call until the done call below.
        if (pthread_enter_once(&guard) != 0)
            return;
        setups++;
        // Long enough that the other threads arrive while this one works.
        for (int spin = 0; spin < 2000000; spin++)
            asm volatile("" ::: "memory");
        // Must be set before the done call, which lets the waiting threads go on to read it.
        ready = true;
        pthread_enter_once_done(&guard);
    }
    void uninit()
    {
        // Zero comes back for the last user alone; earlier leavers just lower the count.
        if (pthread_leave_once(&guard) == 0) {
            ready = false;
            teardowns++;
        }
    }
};

TEST(OnceGuard, ConcurrentInitsSetUpOnceAndWaitForIt)
{
    Module module;
    constexpr int kThreads = 8;
    std::atomic<int> arrived{0};
    std::atomic<int> saw_unready{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&] {
            arrived++;
            // Spins until the eight threads have started, so that their init calls overlap instead
            // of running one after another.
            while (arrived < kThreads) {
            }
            module.init();
            if (!module.ready)
                saw_unready++;
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(module.setups, 1);
    EXPECT_EQ(saw_unready, 0);
    EXPECT_EQ(module.guard.users, kThreads);
    // Seven of the eight users leave without a teardown; the eighth, below, causes it and puts the
    // guard back to state 0, from which init sets up again.
    for (int i = 0; i < kThreads - 1; i++)
        module.uninit();
    EXPECT_EQ(module.teardowns, 0);
    module.uninit();
    EXPECT_EQ(module.teardowns, 1);
    EXPECT_EQ(module.guard.state, 0);
    module.init();
    EXPECT_EQ(module.setups, 2);
}

TEST(OnceGuard, UninitWithoutInitCountsNoUser)
{
    Module module;
    // The count must stay at 0 here. If it fell to -1, the init and uninit that follow would not
    // balance to a last user.
    module.uninit();
    EXPECT_EQ(module.guard.users, 0);
    module.init();
    module.uninit();
    EXPECT_EQ(module.teardowns, 1) << "the one user is the last one";
    module.uninit();
    module.init();
    EXPECT_EQ(module.setups, 2);
}

TEST(Atomics, ResultsOfEachOperation)
{
    volatile int32_t word = 5;
    // Increment and decrement return the new value, while the exchange calls return the old one.
    EXPECT_EQ(atomic_increment(&word), 6);
    EXPECT_EQ(atomic_decrement(&word), 5);
    EXPECT_EQ(atomic_exchange_add(&word, 10), 5);
    EXPECT_EQ(word, 15);
    EXPECT_EQ(atomic_exchange(&word, 3), 15);
    // The new value comes before the expected one: 9 is stored only if the word is 4. It is 3, so
    // it stays and 3 is returned; the next attempt expects 3 and succeeds, also returning 3.
    EXPECT_EQ(atomic_compare_exchange(&word, 9, 4), 3);
    EXPECT_EQ(word, 3);
    EXPECT_EQ(atomic_compare_exchange(&word, 9, 3), 3);
    EXPECT_EQ(word, 9);
}

TEST(Atomics, IncrementsFromManyThreadsAreNotLost)
{
    volatile int32_t word = 0;
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&] {
            for (int n = 0; n < 100000; n++)
                atomic_increment(&word);
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(word, 400000);
}

class Events : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto &e : events_)
            ASSERT_EQ(__vtevent_init(&e, nullptr), 0);
    }
    void TearDown() override
    {
        for (auto &e : events_)
            vtevent_uninit(&e);
    }
    // One more than the sixteen a multiple wait accepts, so the refusal can be tested with real
    // events.
    vtevent events_[17];
};

TEST_F(Events, TwoSignalsSatisfyTwoWaitsWithoutBlocking)
{
    // Signals are counted, not merged: two sets pay for two waits, and the third wait times out.
    vtevent_set(&events_[0]);
    vtevent_set(&events_[0]);
    EXPECT_EQ(vtevent_wait_single(&events_[0], 0), 0);
    EXPECT_EQ(vtevent_wait_single(&events_[0], 0), 0);
    EXPECT_EQ(vtevent_wait_single(&events_[0], 0), VTEVENT_TIMEDOUT);
}

TEST_F(Events, TimeOutWaitsAtLeastItsTime)
{
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vtevent_wait_single(&events_[0], 60), VTEVENT_TIMEDOUT);
    vtevent *two[] = {&events_[0], &events_[1]};
    EXPECT_EQ(vtevent_wait_multiple(2, two, 60), VTEVENT_TIMEDOUT);
    // The two waits of 60 ms run one after the other, hence 120 ms in total.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
}

TEST_F(Events, MultipleWaitCountsOutsideOneToSixteenAreRefused)
{
    vtevent *all[17];
    for (int i = 0; i < 17; i++)
        all[i] = &events_[i];
    EXPECT_EQ(vtevent_wait_multiple(17, all, 0), -1);
    EXPECT_EQ(vtevent_wait_multiple(0, all, 0), -1);
    // Index 15 is the last one a full wait of sixteen can report.
    vtevent_set(&events_[15]);
    EXPECT_EQ(vtevent_wait_multiple(16, all, 0), 15);
}

TEST_F(Events, MultipleWaitReturnsTheSignalledIndexAndConsumesOneSignal)
{
    vtevent *two[] = {&events_[0], &events_[1]};
    vtevent_set(&events_[1]);
    EXPECT_EQ(vtevent_wait_multiple(2, two, 0), 1);
    EXPECT_EQ(vtevent_wait_multiple(2, two, 0), VTEVENT_TIMEDOUT);
}

TEST_F(Events, BlockedMultipleWaitIsWokenBySetFromAnotherThread)
{
    vtevent *two[] = {&events_[0], &events_[1]};
    // Starts at a value that no wait here is expected to return. It is a plain int, read only
    // after the join.
    int result = -2;
    std::atomic<pid_t> waiter_id{0};
    std::jthread waiter([&] {
        waiter_id = vt_test::thread_id();
        result = vtevent_wait_multiple(2, two, -1);
    });
    // Blocked: it waits on a core of its own, to which either event hands
    // its signal.
    EXPECT_TRUE(vt_test::poll_until([&] { return waiter_id != 0; }));
    // The set must come after the waiter has gone to sleep; earlier, the signal would merely be
    // stored and the wake-up path not tested.
    EXPECT_TRUE(vt_test::poll_until_blocked(getpid(), waiter_id,
                                            [](const vt_test::blocked_call &call) { return call.futex_wait(); }));
    vtevent_set(&events_[1]);
    waiter.join();
    EXPECT_EQ(result, 1);
    // The signal went to the waiter, not onto the event as well.
    EXPECT_EQ(vtevent_wait_single(&events_[1], 0), VTEVENT_TIMEDOUT);
}

TEST_F(Events, NoSignalIsLostUnderContention)
{
    constexpr int kConsumers = 4;
    constexpr int kPerConsumer = 2000;
    constexpr int kProducers = 3;
    std::atomic<int> timeouts{0};
    std::atomic<int> taken[3] = {0, 0, 0};
    std::vector<std::jthread> threads;
    for (int c = 0; c < kConsumers; c++) {
        threads.emplace_back([&, c] {
            vtevent *pair[] = {&events_[0], &events_[1]};
            for (int n = 0; n < kPerConsumer; n++) {
                // A long limit turns a lost signal into a counted timeout instead of a test that
                // hangs.
                const int wait_ms = vt_test::scaled_ms(10000);
                // Even consumers use the pair, odd ones event 2. The result is mapped to the
                // event's index, so it can pick the slot in taken.
                int r = c % 2 == 0 ? vtevent_wait_multiple(2, pair, wait_ms)
                                   : (vtevent_wait_single(&events_[2], wait_ms) == 0 ? 2 : VTEVENT_TIMEDOUT);
                if (r == VTEVENT_TIMEDOUT)
                    timeouts++;
                else
                    taken[r]++;
            }
        });
    }
    // Half the consumers wait on events 0 and 1 together, the other half on
    // event 2 alone; each group gets exactly its share of signals.
    const int total = kConsumers * kPerConsumer;
    // Two of the four consumers take 2000 each, so event 2 needs 4000 of the 8000 signals.
    const int single_share = (kConsumers / 2) * kPerConsumer;
    for (int p = 0; p < kProducers; p++) {
        threads.emplace_back([&, p] {
            // Producer p sends numbers p, p + 3, p + 6 and so on, so the three together cover 0 to
            // 7999 once each. Those below 4000 go to event 2, the rest alternate between events 0
            // and 1.
            for (int n = p; n < total; n += kProducers) {
                int target = n < single_share ? 2 : n % 2;
                vtevent_set(&events_[target]);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(timeouts, 0);
    EXPECT_EQ(taken[0] + taken[1] + taken[2], total);
    // No event may keep a surplus signal, which would mean one was delivered twice.
    for (auto &e : events_)
        EXPECT_EQ(vtevent_wait_single(&e, 0), VTEVENT_TIMEDOUT);
}

} // namespace
