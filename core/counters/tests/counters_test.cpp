// Counters flushed to a real registry daemon: kinds and texts, rates over
// time set through the clock seam, and the value operations.
#include <vtux/counters.h>
#include <vtux/xreg.h>

#include "core/base/clock.h"

#include <vt_test/daemon_process.h>
#include <vt_test/settings_file.h>

#include <gtest/gtest.h>

#include <sys/time.h>

#include <ctime>
#include <string>

namespace {

// Runs the counters against a registry daemon started afresh for each case in a temporary install,
// and checks the text that a flush leaves there. SetUp builds from the bottom up, with the
// settings file, the daemon, the client library and then the counters, and TearDown goes back in
// reverse. Rates are made exact by setting the clock and moving it on by known amounts; one case
// leaves the system clock in place.
class Counters : public ::testing::Test {
protected:
    vt_test::TempInstall install;
    vt_test::DaemonProcess regd{install, VT_TEST_BIN_DIR "/vtregd", "vtregd", "vtregd.pid"};

    void SetUp() override
    {
        install.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/VTUX", ""}}));
        ASSERT_EQ(0, regd.start().status);
        ASSERT_EQ(0, libxreg_init());
        vtcounter_init();
    }
    void TearDown() override
    {
        // Done even where a case never set the clock, so that a set time cannot carry over into
        // the next case.
        vt_clock::disarm();
        vtcounter_uninit();
        libxreg_uninit();
        regd.stop();
    }

    static std::string shown(const char *name)
    {
        // "<absent>" keeps a missing value apart from an empty text, which is what an unknown kind
        // stores. The buffer is larger than the 256 bytes a flush formats into.
        char text[300] = {};
        std::string key = std::string(VTCOUNTER_KEY) + "/" + name;
        return xreg_get_string(key.c_str(), text, sizeof text) == 0 ? text : "<absent>";
    }
};

TEST_F(Counters, RatesBetweenTwoFlushes)
{
    const time_t t0 = 1700000000; // whole hours and minutes apart below
    struct Case {
        const char *name;
        int kind;
        int64_t later_s;
        unsigned later_ms;
        const char *first, *second;
    } const cases[] = {
        {"per-second", VTCOUNTER_PER_SECOND, 5, 0, "0.00 objects/s", "2.00 objects/s"},
        {"per-ms", VTCOUNTER_PER_MS, 0, 4, "0.00 objects/ms", "2.50 objects/ms"},
        {"per-minute", VTCOUNTER_PER_MINUTE, 120, 0, "0.00 objects/min", "5.00 objects/min"},
        {"per-hour-same-hour", VTCOUNTER_PER_HOUR, 1800, 0, "0.00 objects/h", "0.00 objects/h"},
        {"per-hour", VTCOUNTER_PER_HOUR, 7200, 0, "0.00 objects/h", "5.00 objects/h"},
        {"count", VTCOUNTER_COUNT, 5, 0, "0.00 objects", "10.00 objects"},
        {"fixed", VTCOUNTER_FIXED_RATE, 5, 0, "0.00 objects/s", "0.00 objects/s"},
        {"unknown-kind", 3, 5, 0, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vtcounter *counter = vtcounter_create(c.name, c.kind, 0);
        ASSERT_NE(nullptr, counter);
        // Rounds down to a full hour, here by 800 seconds to 1699999200. From there 1800 seconds
        // stay within the hour, and 7200 seconds pass exactly two.
        vt_clock::arm(t0 - t0 % 3600);
        // The first flush sets the starting point for the rate, so it shows 0.00 in the rows with
        // a unit.
        EXPECT_EQ(0, vtcounter_flush_counter(counter));
        EXPECT_EQ(c.first, shown(c.name));
        // Ten steps in each row give 10 / 5 s = 2.00, 10 / 4 ms = 2.50, 10 / 2 min = 5.00 and 10 /
        // 2 h = 5.00.
        for (int i = 0; i < 10; i++)
            vtcounter_increment(counter);
        vt_clock::advance(c.later_s);
        vt_clock::sleep_ms(c.later_ms);
        EXPECT_EQ(0, vtcounter_flush_counter(counter));
        EXPECT_EQ(c.second, shown(c.name));
    }
}

TEST_F(Counters, WithoutTheSeamTheSystemClockCounts)
{
    // Read the clock the counter reads, the time of day to the millisecond:
    // time() may still show the last second after it has turned.
    auto now_ms = [] {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        return int64_t{tv.tv_sec} * 1000 + tv.tv_usec / 1000;
    };
    // This kind stores last_time in plain milliseconds, so it can be compared directly with the
    // two readings around the flush.
    vtcounter *c = vtcounter_create("system", VTCOUNTER_PER_MS, 0);
    int64_t before = now_ms();
    vtcounter_flush_counter(c);
    int64_t after = now_ms();
    EXPECT_GE(c->last_time, before);
    EXPECT_LE(c->last_time, after);
}

TEST_F(Counters, FlushWritesEveryCounter)
{
    vtcounter *a = vtcounter_create("a", VTCOUNTER_COUNT, 3);
    vtcounter *b = vtcounter_create("b", VTCOUNTER_COUNT, 4);
    vtcounter_flush();
    EXPECT_EQ("3.00 objects", shown("a"));
    EXPECT_EQ("4.00 objects", shown("b"));
    // Destroying the counter leaves its registry value in place, so the old text is still found
    // after the next flush.
    vtcounter_destroy(a);
    vtcounter_set(b, 9);
    vtcounter_flush();
    EXPECT_EQ("3.00 objects", shown("a")) << "a destroyed counter is no longer written";
    EXPECT_EQ("9.00 objects", shown("b"));
}

TEST_F(Counters, ValueOperations)
{
    vtcounter *c = vtcounter_create("ops", VTCOUNTER_COUNT, 5);
    EXPECT_EQ(c, vtcounter_create("ops", VTCOUNTER_PER_HOUR, 99)) << "the existing counter, unchanged";
    // The kind and start value passed for an existing name are ignored.
    EXPECT_EQ(VTCOUNTER_COUNT, c->kind);
    EXPECT_EQ(5, vtcounter_get(c));
    // The value calls return what was there before: 5 while the counter goes to 6, then 6 while it
    // is set to 1, then 1 while it drops to 0.
    EXPECT_EQ(5, vtcounter_increment(c));
    EXPECT_EQ(6, vtcounter_set(c, 1));
    EXPECT_EQ(1, vtcounter_decrement(c));
    EXPECT_EQ(0, vtcounter_decrement(c)) << "at 0";
    EXPECT_EQ(0, vtcounter_get(c));
    vtcounter_set(c, -4);
    EXPECT_EQ(0, vtcounter_decrement(c)) << "below 0";
    // Set accepts negative values; the decrement returned 0 but left -4 in place, which the reset
    // then reports.
    EXPECT_EQ(-4, vtcounter_get(c));
    EXPECT_EQ(-4, vtcounter_reset(c));
    EXPECT_EQ(0, vtcounter_get(c));
    EXPECT_EQ(nullptr, vtcounter_create(nullptr, 0, 0));
    EXPECT_EQ(0, vtcounter_get(nullptr));
    EXPECT_EQ(0, vtcounter_increment(nullptr));
    EXPECT_EQ(0, vtcounter_flush_counter(nullptr));
    vtcounter_destroy(nullptr);
}

} // namespace
