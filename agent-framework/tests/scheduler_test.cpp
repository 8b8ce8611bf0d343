/*
 * Tests CScheduler at two levels. The first test calls IsDue directly with a fixed local time, so
 * each timing kind is checked without threads or waiting. The others run a live scheduler: Init,
 * AddCommand, Start, then polling until the handler is seen at work, and at last Stop,
 * RemoveCommand or the destructor. Recorder is the context passed to its own Handler, and its
 * flags let a test hold a run open and see whether the scheduler asked it to end.
 */
#include <agentfw/scheduler.h>

#include <gtest/gtest.h>
#include <vt_test/poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Words not given stay zero from the value initialisation. The loop checks no bound, so the list
// must fit the word array.
SCHED_TIMING Timing(std::initializer_list<int32_t> words)
{
    SCHED_TIMING t{};
    int i = 0;
    for (int32_t w : words)
        t.word[i++] = w;
    return t;
}

// Takes a calendar month from 1 to 12 and returns the time, while parts gets the same moment
// broken down again by localtime_r, with the weekday filled in.
time_t Local(int year, int mon, int day, int hour, int min, int sec, struct tm *parts)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    // A negative value makes mktime work out daylight saving itself, so the hour stays as given in
    // any time zone.
    t.tm_isdst = -1;
    time_t r = mktime(&t);
    localtime_r(&r, parts);
    return r;
}

TEST(Scheduler, DueTestTable)
{
    CScheduler s;
    struct tm parts;
    // Wednesday 2025-01-15 10:05:30.
    time_t now = Local(2025, 1, 15, 10, 5, 30, &parts);
    // A lastRun of -1 stands for a command that never ran. With period 5, now - 4 is too early and
    // now - 5 is due; a last run in the future is due too, so setting the clock back cannot stall
    // a command. The weekly flags start at word 3 with Sunday, which puts Wednesday at word 6. The
    // once rows use struct tm counting: month 0, day 15, year 125 is 15 January 2025.
    struct Case {
        const char *name;
        SCHED_TIMING timing;
        time_t lastRun;
        bool due;
    } cases[] = {
        {"periodic never ran", Timing({0, 5}), -1, true},
        {"periodic within period", Timing({0, 5}), now - 4, false},
        {"periodic period passed", Timing({0, 5}), now - 5, true},
        {"periodic long overdue", Timing({0, 5}), now - 500, true},
        {"periodic clock went back", Timing({0, 5}), now + 100, true},
        {"daily this minute", Timing({2, 10, 5}), -1, true},
        {"daily already ran this minute", Timing({2, 10, 5}), now - 20, false},
        {"daily ran yesterday", Timing({2, 10, 5}), now - 86400, true},
        {"daily other minute", Timing({2, 10, 4}), -1, false},
        {"daily in the future", Timing({2, 11, 5}), -1, false},
        {"weekly on Wednesday", Timing({3, 10, 5, 0, 0, 0, 1, 0, 0, 0}), -1, true},
        {"weekly not on Wednesday", Timing({3, 10, 5, 1, 1, 1, 0, 1, 1, 1}), -1, false},
        {"monthly on the 15th of January", Timing({4, 10, 5, 15, 1}), -1, true},
        {"monthly on the 15th, January off", Timing({4, 10, 5, 15, 0, 1}), -1, false},
        {"monthly on another day", Timing({4, 10, 5, 14, 1}), -1, false},
        {"once at this date", Timing({1, 10, 5, 0, 15, 125}), -1, true},
        {"once at another date", Timing({1, 10, 5, 0, 16, 125}), -1, false},
        {"at start never ran", Timing({7}), -1, true},
        {"unknown kind", Timing({9, 5}), -1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CScheduler::Command command;
        command.timing = c.timing;
        command.lastRun = c.lastRun;
        EXPECT_EQ(s.IsDue(command, now, parts), c.due);
    }
    // A command of group 2 is not due while the filter asks for group 1.
    CScheduler::Command other;
    other.timing = Timing({0, 5});
    other.group = 2;
    s.groupFilter = 1;
    EXPECT_FALSE(s.IsDue(other, now, parts));
}

// Shared between the test and the thread running the handler, hence the atomics and the mutex
// around runs. A test sets block before Start to keep the run inside the handler.
struct Recorder {
    std::mutex mutex;
    std::vector<Clock::time_point> runs;
    std::atomic<int> stops{0};
    std::atomic<bool> block{false};
    std::atomic<bool> ignoreStop{false};
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};

    static void Handler(_tag_SCHED_COMMAND command, void *context)
    {
        auto *self = static_cast<Recorder *>(context);
        // A stop request arrives while another call may be waiting in the loop below. It clears
        // block to release that call and returns before runs is touched, so Count gives real
        // starts only.
        if (command == SCHED_STOP) {
            ++self->stops;
            if (!self->ignoreStop)
                self->block = false;
            return;
        }
        {
            // The lock ends with this scope; held during the wait below, it would make Count hang.
            std::lock_guard<std::mutex> lock(self->mutex);
            self->runs.push_back(Clock::now());
        }
        // Set after the push, so a test that sees inside can rely on the run being counted.
        self->inside = true;
        while (self->block)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        self->inside = false;
        self->finished = true;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return runs.size();
    }
};

// Both commands run at once because neither has run before. The hourly one must then stay at one
// run while the other reaches three.
TEST(Scheduler, PeriodicRunsFromStartToStart)
{
    Recorder every, hourly;
    CScheduler s;
    s.Init();
    EXPECT_EQ(s.AddCommand(Timing({0, 1}), &Recorder::Handler, &every, 0), 1);
    EXPECT_EQ(s.AddCommand(Timing({0, 3600}), &Recorder::Handler, &hourly, 0), 2);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(vt_test::poll_until([&] { return every.Count() >= 3; }));
    s.Stop();
    EXPECT_EQ(hourly.Count(), 1u);
    // If the first run starts at 10.95 s and the others at 11.0 and 12.0, the distance is 1.05 s,
    // still above the limit.
    std::lock_guard<std::mutex> lock(every.mutex);
    // Schedules have whole-second resolution: the third start lies at least
    // two second boundaries after the first.
    EXPECT_GE(every.runs[2] - every.runs[0], std::chrono::milliseconds(900));
}

TEST(Scheduler, RunningCommandIsNotStartedAgain)
{
    Recorder r;
    r.block = true;
    CScheduler s;
    s.Init();
    s.AddCommand(Timing({0, 1}), &Recorder::Handler, &r, 0);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(vt_test::poll_until([&] { return r.inside.load(); }));
    // Read once the run has begun, so a later change could only come from a second start.
    time_t first = s.GetLastRun(1);
    // The period passes twice over while the run is still going on.
    EXPECT_FALSE(vt_test::poll_until([&] { return r.Count() != 1u || s.GetLastRun(1) != first; }, 2500));
    EXPECT_EQ(r.Count(), 1u);
    EXPECT_EQ(s.GetLastRun(1), first);
    r.block = false;
    ASSERT_TRUE(vt_test::poll_until([&] { return r.Count() >= 2; }));
    s.Stop();
}

TEST(Scheduler, StopAsksRunningCommandToFinish)
{
    Recorder r;
    r.block = true;
    CScheduler s;
    s.Init();
    s.AddCommand(Timing({0, 60}), &Recorder::Handler, &r, 0);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(vt_test::poll_until([&] { return r.inside.load(); }));
    auto start = Clock::now();
    EXPECT_EQ(s.Stop(), 0);
    EXPECT_LT(Clock::now() - start, vt_test::scaled(std::chrono::seconds(5)));
    EXPECT_EQ(r.stops, 1);
    // Checked without polling: Stop must have waited for the handler to end.
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(s.IsRunning());
    EXPECT_EQ(s.GetLastRun(1), 0); // commands dropped with the stop
}

TEST(Scheduler, RemoveCommand)
{
    Recorder r;
    r.block = true;
    CScheduler s;
    s.Init();
    // Removing an id that was never added must do no harm to the commands that follow.
    s.RemoveCommand(42);
    int id = s.AddCommand(Timing({0, 60}), &Recorder::Handler, &r, 0);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(vt_test::poll_until([&] { return r.inside.load(); }));
    // Removing a running command sends it SCHED_STOP and waits for it, so the checks below need no
    // polling.
    s.RemoveCommand(id);
    EXPECT_EQ(r.stops, 1);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(s.GetLastRun(id), 0);
    s.Stop();
}

TEST(Scheduler, AtStartCommandRunsOnceAndGoes)
{
    Recorder r;
    CScheduler s;
    s.Init();
    int id = s.AddCommand(Timing({7}), &Recorder::Handler, &r, 0);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(vt_test::poll_until([&] { return r.finished.load(); }));
    // Polled separately, since finished is set inside the handler, before the scheduler can drop
    // the command. A last run of 0 means the id is gone.
    ASSERT_TRUE(vt_test::poll_until([&] { return s.GetLastRun(id) == 0; }));
    EXPECT_EQ(r.Count(), 1u);
    s.Stop();
}

TEST(Scheduler, OverrunningCommandIsLeftToEndByItself)
{
    // The handler ignores SCHED_STOP; the stop gives up after its wait and
    // the scheduler can go while the worker still runs.
    auto r = std::make_unique<Recorder>();
    r->block = true;
    r->ignoreStop = true;
    auto start = Clock::now();
    {
        CScheduler s;
        s.Init();
        s.AddCommand(Timing({0, 60}), &Recorder::Handler, r.get(), 0);
        ASSERT_TRUE(s.Start());
        ASSERT_TRUE(vt_test::poll_until([&] { return r->inside.load(); }));
    }
    // No Stop was called: leaving the scope destroyed the scheduler, and that took at least the
    // full stop wait.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(CScheduler::kStopWaitMs));
    EXPECT_EQ(r->stops, 1);
    EXPECT_TRUE(r->inside);
    // The worker still uses the Recorder, so it must be released and seen to finish before r is
    // freed.
    r->block = false;
    ASSERT_TRUE(vt_test::poll_until([&] { return r->finished.load(); }));
}

} // namespace
