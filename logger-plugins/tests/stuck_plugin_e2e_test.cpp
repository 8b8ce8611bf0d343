// vtlogd with plainlog beside a plug-in that does not come back from its
// calls: alert mails to a relay that takes connections and never answers,
// database rows into a file that another connection holds locked. Every
// line is answered at once and reaches the plain log, the daemon says which
// plug-in is stuck and how many of its lines it dropped, and when it works
// again; "-k" ends the daemon in its time with the plug-in still inside
// its call.
#include "core/base/run_delay.h"
#include "logger-plugins/tablelog/tests/sqlite_rows.h"

#include <vt_test/log_message.h>
#include <vt_test/logger_stack.h>
#include <vt_test/poll.h>
#include <vt_test/settings_file.h>
#include <vt_test/smtp_server.h>
#include <vt_test/temp_install.h>

#include <vtux/xreg.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vt_test::poll_until;
using vt_test::read_lines;
using vt_test::SettingsKeys;

const std::string kGlobal = "/VTUX/LoggerDaemon/Config/GlobalPluginSettings/";
const std::string kTuning = "/VTUX/LoggerDaemon/Config/PerformanceTunning/";
// The stuck plug-in takes the file daemon's information lines, as an
// administrator's "email add vtfiled.info" sets it up.
constexpr uint32_t kAlertSource = LOG_SRC_VTFILED;
const std::string kAlertEntry = "vtfiled.info";
constexpr int kAlertLines = 300;
// Then one line a second of another source for this long.
constexpr auto kQuietLoad = 60s;

class StuckPlugIn : public ::testing::Test {
protected:
    vt_test::TempInstall inst;
    vt_test::LoggerStack stack{inst};
    std::string log = inst.path("var/log/all.log");
    std::vector<std::string> sent; // the texts answered, in order

    // plainlog takes every line; `plugin` loaded with its keys. The queue
    // holds `queue_size` lines, trimmed every 5 seconds (the shortest cycle).
    void start(const std::string &plugin, const SettingsKeys &plugin_keys, int queue_size = 100)
    {
        SettingsKeys k = vt_test::join({
            vt_test::LoggerStack::spec("*.*", "plainlog", {{"Path", log}}),
            plugin_keys,
            {{kTuning + "MsgQMaxSize", std::to_string(queue_size)}, {kTuning + "MsgQGCCycle", "5"}},
        });
        vt_test::RunResult r = stack.start({"plainlog", plugin}, k);
        ASSERT_EQ(0, r.status) << r.err;
        ASSERT_TRUE(poll_until([&] { return read_lines(log).size() == 1; })); // the started line
    }
    SettingsKeys smtp_keys(const vt_test::SmtpServer &relay, const std::string &timeout) const
    {
        inst.write_file("etc/templates/.keep", "");
        return vt_test::join({
            {{kGlobal + "smtp/TemplatePath", inst.path("etc/templates")},
             {kGlobal + "smtp/Servers", ""},
             {kGlobal + "smtp/Servers/" + relay.address(), ""},
             {kGlobal + "smtp/Timeout", timeout},
             {kGlobal + "smtp/MailFrom", "alerts@vantrel.test"}},
            vt_test::LoggerStack::spec(kAlertEntry, "smtp", {{"DestEmails", ""}, {"DestEmails/admin@vantrel.test", ""}}),
        });
    }
    SettingsKeys tablelog_keys(const std::string &db) const
    {
        return vt_test::join({
            {{kGlobal + "tablelog/BackendPath", VT_TEST_LIB_DIR},
             {kGlobal + "tablelog/Backends", ""},
             {kGlobal + "tablelog/Backends/sqlite", ""},
             {kGlobal + "tablelog/Backends/sqlite/Path", db}},
            vt_test::LoggerStack::spec(kAlertEntry, "tablelog", {{"ActiveBackends", ""}, {"ActiveBackends/sqlite", "y"}}),
        });
    }

    // Sends one information line; how long its answer took (an hour when
    // it was not answered).
    Clock::duration send(uint32_t source, const std::string &text)
    {
        auto began = Clock::now();
        if (vt_test::send_log(vt_test::log_text(source, text)) != VT_OK)
            return 1h;
        sent.push_back(text);
        return Clock::now() - began;
    }
    // The plain log's lines that hold `text`.
    std::vector<std::string> logged(const std::string &text) const
    {
        std::vector<std::string> found;
        for (const std::string &line : read_lines(log))
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }

    // The start of the daemon's line that says `plugin` is stuck.
    static std::string stuck_line(const std::string &plugin)
    {
        return "VTLOGD ERROR: plugin '" + plugin + "' is stuck: ";
    }
    // The plug-in takes the first alert line and does not come back: the
    // daemon says so. The other alert lines follow, then one line a second
    // of another source for a minute, as a quiet daemon logs while the
    // peer stays hung (the plug-in's calls end and hang again, and the
    // queue's size check comes round). Each line is answered within a
    // second, and every one reaches the plain log.
    void stays_stuck(const std::string &plugin)
    {
        const std::string stuck = stuck_line(plugin);
        ASSERT_LE(send(kAlertSource, "alert 0"), vt_test::scaled(1000ms));
        EXPECT_TRUE(poll_until([&] { return logged(stuck).size() == 1; }));
        for (int n = 1; n < kAlertLines; n++)
            ASSERT_LE(send(kAlertSource, "alert " + std::to_string(n)), vt_test::scaled(1000ms)) << n;
        // The pace and the length of the load, not limits: not scaled.
        auto next = Clock::now();
        for (auto end = next + kQuietLoad; next < end; next += 1s) {
            std::this_thread::sleep_until(next);
            ASSERT_LE(send(LOG_SRC_VTSCAND, "other " + std::to_string(sent.size())), vt_test::scaled(1000ms));
        }
        EXPECT_TRUE(poll_until([&] { return texts_logged().size() == sent.size(); }));
        std::map<std::string, int> seen;
        for (const std::string &text : texts_logged())
            seen[text]++;
        for (const std::string &text : sent)
            EXPECT_EQ(seen[text], 1) << text;
        EXPECT_EQ(logged(stuck).size(), 1u) << "said once";
    }
    // The texts of the information lines in the plain log but the daemon's
    // own, in order.
    std::vector<std::string> texts_logged() const
    {
        std::vector<std::string> texts;
        for (const std::string &line : read_lines(log)) {
            size_t at = line.find(" INFO: ");
            if (at != std::string::npos && line.find(" VTLOGD ") == std::string::npos)
                texts.push_back(line.substr(at + 7));
        }
        return texts;
    }
    // The number of lines the daemon told the plug-in lost, once it says it
    // works again (the losses are told before that); -1 before.
    long long dropped_when_back(const std::string &plugin) const
    {
        std::regex lost("VTLOGD ERROR: plugin '" + plugin + "' lost (\\d+) line\\(s\\): ");
        const std::string back = "VTLOGD INFO: plugin '" + plugin + "' works again";
        long long dropped = 0;
        bool is_back = false;
        std::smatch m;
        for (const std::string &line : read_lines(log)) {
            if (std::regex_search(line, m, lost))
                dropped += std::stoll(m[1]);
            is_back = is_back || line.find(back) != std::string::npos;
        }
        return is_back ? dropped : -1;
    }
    // The lines of `plugin` the daemon reported as dropped by its queue
    // (`lost`), as given up by the plug-in itself (`undelivered`) and as
    // handed over with their fate unknown at a stop (`unknown`), in every
    // report so far.
    struct Reported {
        long long lost = 0, undelivered = 0, unknown = 0;
    };
    Reported reported(const std::string &plugin) const
    {
        std::regex lost("VTLOGD ERROR: plugin '" + plugin + "' lost (\\d+) line\\(s\\): ");
        std::regex undelivered("VTLOGD ERROR: plugin '" + plugin + "' could not deliver (\\d+) line\\(s\\): ");
        std::regex unknown("VTLOGD ERROR: plugin '" + plugin +
                           "' was handed (\\d+) line\\(s\\) whose fate is unknown: ");
        Reported r;
        std::smatch m;
        for (const std::string &line : read_lines(log)) {
            if (std::regex_search(line, m, lost))
                r.lost += std::stoll(m[1]);
            else if (std::regex_search(line, m, undelivered))
                r.undelivered += std::stoll(m[1]);
            else if (std::regex_search(line, m, unknown))
                r.unknown += std::stoll(m[1]);
        }
        return r;
    }
};

TEST_F(StuckPlugIn, AHungMailRelayStopsOnlyTheAlertMails)
{
    vt_test::SmtpServer relay;
    relay.silent_on("GREETING");
    // Each mail gives up after 2 seconds, and the next one hangs again.
    ASSERT_NO_FATAL_FAILURE(start("smtp", smtp_keys(relay, "2")));
    ASSERT_NO_FATAL_FAILURE(stays_stuck("smtp"));
    relay.speak_again();
    ASSERT_LE(send(kAlertSource, "alert after the relay came back"), vt_test::scaled(1000ms));
    EXPECT_TRUE(poll_until([&] {
        std::vector<std::string> mails = relay.messages();
        return std::any_of(mails.begin(), mails.end(), [](const std::string &m) {
            return m.find("alert after the relay came back") != std::string::npos;
        });
    }));
    // The size check dropped lines it had not taken; no more than were sent.
    EXPECT_TRUE(poll_until([&] { return dropped_when_back("smtp") > 0; }));
    EXPECT_LE(dropped_when_back("smtp"), static_cast<long long>(sent.size()));
}

// A relay that takes connections and says nothing for 30 seconds while 20
// alerts are sent, each mail given 12 seconds and the queue holding 10
// lines: some mails are given up, some lines are dropped by the size
// check, the rest arrive once the relay speaks again. Each alert arrives
// once or is counted in a reported line, and the counts add up to the
// alerts sent, no more and no fewer, also after the stop.
// The first alert goes alone, and the others only once the plug-in is
// stuck on it: sent together, they could all be in the worker's hand
// before its first call, where no size check reaches them. The first
// call's 12 seconds hold the others in the queue for two rounds of the
// size check (every 5 seconds) after the plug-in counts as stuck.
TEST_F(StuckPlugIn, EveryAlertOfAHungRelayArrivesOrIsReported)
{
    constexpr int kAlerts = 20;
    // The hang's length is the scene, not a limit: not scaled.
    constexpr auto kHang = 30s;
    vt_test::SmtpServer relay;
    relay.silent_on("GREETING");
    ASSERT_NO_FATAL_FAILURE(start("smtp", smtp_keys(relay, "12"), 10));
    const auto hung = Clock::now();
    auto alert = [](int n) { return "alert " + std::to_string(n) + " of " + std::to_string(kAlerts); };
    ASSERT_LE(send(kAlertSource, alert(1)), vt_test::scaled(1000ms));
    ASSERT_TRUE(poll_until([&] { return logged(stuck_line("smtp")).size() == 1; }));
    for (int n = 2; n <= kAlerts; n++)
        ASSERT_LE(send(kAlertSource, alert(n)), vt_test::scaled(1000ms)) << n;
    std::this_thread::sleep_until(hung + kHang);
    relay.speak_again();
    // Each alert's mails at the relay (one address: one mail a line).
    auto arrived = [&] {
        std::map<int, int> mails;
        for (const std::string &m : relay.messages())
            for (int n = 1; n <= kAlerts; n++)
                if (m.find(alert(n)) != std::string::npos)
                    mails[n]++;
        return mails;
    };
    auto accounted = [&] {
        Reported r = reported("smtp");
        return static_cast<long long>(arrived().size()) + r.lost + r.undelivered;
    };
    EXPECT_TRUE(poll_until([&] { return accounted() >= kAlerts; }));
    // A report or mail that comes late is still counted.
    vt_test::RunResult stopped = stack.logd.stop();
    EXPECT_EQ(0, stopped.status) << stopped.out << stopped.err;
    Reported r = reported("smtp");
    std::map<int, int> mails = arrived();
    EXPECT_EQ(kAlerts, static_cast<long long>(mails.size()) + r.lost + r.undelivered)
        << mails.size() << " arrived, " << r.lost << " dropped, " << r.undelivered << " given up";
    for (const auto &[n, count] : mails)
        EXPECT_EQ(1, count) << alert(n);
    // The hang outlasted the plug-in's time-out, and the backlog the queue.
    EXPECT_GT(r.undelivered, 0);
    EXPECT_GT(r.lost, 0);
}

// A relay that answers each step of the dialogue 100 ms late (about 0.7 s a
// mail: slower than the alerts come, yet never stuck) holds up none of the
// other lines. Once the first mail has shown the plug-in's pace, four
// senders send, one line in 20 an alert: every call is answered, the lines
// that are no alerts are all written while most alert mails are still to
// go, and the daemon names the plug-in that fell behind, once. At the
// stop every alert is mailed or told, and the counts add up to the alerts
// sent.
TEST_F(StuckPlugIn, ASlowRelayHoldsUpOnlyTheAlertMails)
{
    constexpr int kSenders = 4;
    // More alerts than its worker holds (64) and its room (64) together.
    constexpr int kEach = 1200;
    constexpr int kEvery = 20;
    constexpr int kAlerts = kSenders * kEach / kEvery;
    vt_test::SmtpServer relay;
    for (const char *verb : {"GREETING", "EHLO", "HELO", "MAIL", "RCPT", "DATA", ".", "QUIT", "RSET"})
        relay.delay_on(verb, 100ms);
    // The queue holds every line: its size check is not at stake.
    ASSERT_NO_FATAL_FAILURE(start("smtp", smtp_keys(relay, "60"), 100000));
    auto mailed = [&] {
        size_t n = 0;
        for (const std::string &m : relay.messages())
            n += m.find("alert ") != std::string::npos ? 1 : 0;
        return n;
    };
    ASSERT_EQ(vt_test::send_log(vt_test::log_text(kAlertSource, "alert first")), VT_OK);
    ASSERT_TRUE(poll_until([&] { return mailed() == 1; }));
    std::atomic<int> failed{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; t++)
        senders.emplace_back([&, t] {
            for (int n = 0; n < kEach; n++) {
                bool alert = n % kEvery == kEvery - 1;
                std::string text = (alert ? "alert " : "other ") + std::to_string(t) + "." + std::to_string(n);
                failed += vt_test::send_log(vt_test::log_text(alert ? kAlertSource : LOG_SRC_VTSCAND, text)) != VT_OK;
            }
        });
    for (std::thread &s : senders)
        s.join();
    EXPECT_EQ(failed, 0);
    ASSERT_TRUE(poll_until([&] { return logged(" INFO: other ").size() == kSenders * (kEach - kEach / kEvery); }));
    EXPECT_LT(mailed(), kAlerts / 2u) << "the other lines went at the pace of the alert mails";
    EXPECT_TRUE(poll_until([&] { return logged("plugin 'smtp' falls behind").size() == 1; }));
    vt_test::RunResult stopped = stack.logd.stop();
    EXPECT_EQ(0, stopped.status) << stopped.out << stopped.err;
    EXPECT_EQ(logged("plugin 'smtp' falls behind").size(), 1u) << "told once";
    Reported r = reported("smtp");
    EXPECT_LE(static_cast<long long>(mailed()) + r.lost + r.undelivered, kAlerts + 1);
    EXPECT_GE(static_cast<long long>(mailed()) + r.lost + r.undelivered + r.unknown, kAlerts + 1)
        << mailed() << " mailed, " << r.lost << " lost, " << r.undelivered << " given up, " << r.unknown
        << " of unknown fate";
}

// Senders that send one line each kSendEvery (a line in kAlertEvery an
// alert) for `length` while a reload is asked for every `reload_every`
// (none for 0): how many of the lines that are no alerts were answered a
// second, in each `window` of that time, and the longest any call was kept
// waiting by the daemon.
struct Paced {
    std::vector<double> others_a_second;
    Clock::duration longest{0};
    size_t calls = 0;
    size_t kept_long = 0; // calls kept waiting longer than `long_call`
    int failed = 0;
};

Paced send_paced(Clock::duration length, Clock::duration window, std::chrono::milliseconds reload_every,
                 Clock::duration long_call)
{
    constexpr int kSenders = 4;
    constexpr auto kSendEvery = 2ms;
    constexpr int kAlertEvery = 20;
    const auto begin = Clock::now();
    const auto end = begin + length;
    std::vector<std::vector<Clock::time_point>> answered(kSenders);
    std::vector<Clock::duration> longest(kSenders, Clock::duration{0});
    std::vector<size_t> calls(kSenders, 0), kept_long(kSenders, 0);
    std::atomic<int> failed{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; t++)
        senders.emplace_back([&, t] {
            // A sender held up does not make up for it: its pace is the
            // rate it is let to send at.
            int n = 0;
            for (auto next = begin; next < end; next = std::max(next + kSendEvery, Clock::now()), n++) {
                std::this_thread::sleep_until(next);
                const bool alert = n % kAlertEvery == kAlertEvery - 1;
                const std::string text = (alert ? "alert " : "other ") + std::to_string(t) + "." + std::to_string(n);
                const auto began = Clock::now();
                const int64_t own_wait_before = vt_sched::thread_run_delay_ns();
                if (vt_test::send_log(vt_test::log_text(alert ? kAlertSource : LOG_SRC_VTSCAND, text)) != VT_OK) {
                    failed++;
                    continue;
                }
                const auto now = Clock::now();
                // What the daemon kept it waiting, not the sender's own wait
                // for a processor, which grows with the machine's load.
                const int64_t own_wait_after = vt_sched::thread_run_delay_ns();
                const auto own_wait = std::chrono::nanoseconds(
                    own_wait_before < 0 || own_wait_after < 0 ? 0 : own_wait_after - own_wait_before);
                const auto kept = now - began - own_wait;
                longest[t] = std::max(longest[t], kept);
                calls[t]++;
                kept_long[t] += kept > long_call;
                if (!alert)
                    answered[t].push_back(now);
            }
        });
    std::atomic<bool> done{false};
    std::thread storm([&] {
        if (reload_every.count() == 0)
            return;
        int asked = 0;
        for (auto next = begin; !done; next += reload_every) {
            std::this_thread::sleep_until(next);
            xreg_set_string("/temp/UpdateSettings/vtlogd", std::to_string(++asked).c_str());
        }
    });
    for (std::thread &s : senders)
        s.join();
    done = true;
    storm.join();
    Paced paced;
    std::vector<int> counts(static_cast<size_t>(length / window), 0);
    for (int t = 0; t < kSenders; t++) {
        paced.longest = std::max(paced.longest, longest[t]);
        paced.calls += calls[t];
        paced.kept_long += kept_long[t];
        for (Clock::time_point at : answered[t]) {
            auto in = static_cast<size_t>((at - begin) / window);
            if (in < counts.size())
                counts[in]++;
        }
    }
    for (int count : counts)
        paced.others_a_second.push_back(count / std::chrono::duration<double>(window).count());
    paced.failed = failed;
    return paced;
}

// A relay slower than the alerts come, at any speed from 50 to 200 ms a
// mail, and a reload asked for every 50 ms: the alert plug-in falls behind
// at once when its room fills, after every reload too, and holds nobody
// back. Each relay is met by a daemon started anew whose alert plug-in has
// its pace (its first mails went out) and has caught up, as after a quiet
// while. The lines that are no alerts go, in the median second (time factor
// applied), at no less than half the rate they go at (in the median second)
// with a relay that answers at once and no reloads, and in every second at
// no less than a quarter of it: a busy machine slows a second now and
// then, while a daemon that held its senders behind a relay of 100 ms a
// mail would keep them to a third of it throughout. The daemon keeps no call
// waiting a second, and no more than one call in 200 more than 100 ms: a
// daemon that held its senders up behind the relay would keep most of them
// waiting a mail's time, while a busy machine now and then leaves one of the
// daemon's threads without a processor that long (the sender's own waits
// for one are not counted).
TEST_F(StuckPlugIn, ARelayOfAnySpeedHoldsUpNoOtherLineThroughAReloadStorm)
{
    constexpr int kFirstAlerts = 8;
    const Clock::duration window = vt_test::scaled(1000ms);
    vt_test::SmtpServer relay;
    ASSERT_NO_FATAL_FAILURE(start("smtp", smtp_keys(relay, "60"), 2000));
    ASSERT_EQ(0, libxreg_init());
    auto paced_after_first_mails = [&](int mail_ms, Clock::duration length, std::chrono::milliseconds reload_every) {
        for (const char *verb : {"GREETING", "EHLO", "HELO", "MAIL", "RCPT", "DATA", ".", "QUIT", "RSET"})
            relay.delay_on(verb, std::chrono::milliseconds(mail_ms / 7));
        EXPECT_EQ(0, stack.restart_logger().status);
        const size_t mailed = relay.messages().size();
        for (int n = 0; n < kFirstAlerts; n++)
            EXPECT_EQ(VT_OK, vt_test::send_log(vt_test::log_text(kAlertSource, "first " + std::to_string(n))));
        EXPECT_TRUE(poll_until([&] { return relay.messages().size() == mailed + kFirstAlerts; }));
        // The length of the load, not a limit, but at least a few windows.
        return send_paced(std::max(length, 3 * window), window, reload_every, vt_test::scaled(100ms));
    };
    Paced idle = paced_after_first_mails(0, 3s, 0ms);
    ASSERT_EQ(idle.failed, 0);
    std::sort(idle.others_a_second.begin(), idle.others_a_second.end());
    const double idle_rate = idle.others_a_second[idle.others_a_second.size() / 2];
    for (int mail_ms : {50, 100, 200}) {
        const Paced stormy = paced_after_first_mails(mail_ms, 30s, 50ms);
        EXPECT_EQ(stormy.failed, 0) << mail_ms << " ms a mail";
        EXPECT_LE(stormy.longest, vt_test::scaled(1000ms)) << mail_ms << " ms a mail";
        EXPECT_LE(stormy.kept_long * 200, stormy.calls)
            << mail_ms << " ms a mail: " << stormy.kept_long << " of " << stormy.calls << " calls kept over 100 ms";
        std::vector<double> rates = stormy.others_a_second;
        std::sort(rates.begin(), rates.end());
        EXPECT_GE(rates[rates.size() / 2], idle_rate / 2)
            << mail_ms << " ms a mail, in the median window; with an idle relay: " << idle_rate;
        for (size_t in = 0; in < stormy.others_a_second.size(); in++)
            EXPECT_GE(stormy.others_a_second[in], idle_rate / 4)
                << mail_ms << " ms a mail, window " << in << "; with an idle relay: " << idle_rate;
    }
    libxreg_uninit();
}

TEST_F(StuckPlugIn, ALockedDatabaseStopsOnlyItsRows)
{
    const std::string db = inst.path("var/log/rows.db");
    ASSERT_NO_FATAL_FAILURE(start("tablelog", tablelog_keys(db)));
    tablelog_test::WriteLock lock(db);
    ASSERT_TRUE(lock.held()) << lock.error();
    ASSERT_NO_FATAL_FAILURE(stays_stuck("tablelog"));
    lock.release();
    ASSERT_LE(send(kAlertSource, "alert after the lock went"), vt_test::scaled(1000ms));
    EXPECT_TRUE(poll_until([&] {
        return !tablelog_test::query(db, "SELECT TID FROM tablelog_events WHERE inf_msg = 'alert after the lock went'")
                    .empty();
    }));
    EXPECT_TRUE(poll_until([&] { return dropped_when_back("tablelog") > 0; }));
    EXPECT_LE(dropped_when_back("tablelog"), static_cast<long long>(sent.size()));
}

// "-k" waits 5 seconds (vtlogd(8)); the alert plug-in is inside a wait of
// 60 for the relay's greeting, and plainlog was handed lines just before.
TEST_F(StuckPlugIn, StopEndsInItsTimeWithTheRelayHung)
{
    vt_test::SmtpServer relay;
    relay.silent_on("GREETING");
    ASSERT_NO_FATAL_FAILURE(start("smtp", smtp_keys(relay, "60")));
    ASSERT_LE(send(kAlertSource, "alert 0"), vt_test::scaled(1000ms));
    ASSERT_TRUE(poll_until([&] { return relay.connections() == 1; }));
    // Fewer than the queue holds: the stop alone is at stake.
    for (int n = 0; n < 60; n++)
        ASSERT_LE(send(LOG_SRC_VTSCAND, "other " + std::to_string(n)), vt_test::scaled(1000ms));
    vt_test::RunResult stopped = stack.logd.stop();
    EXPECT_EQ(0, stopped.status) << stopped.out << stopped.err;
    EXPECT_EQ(texts_logged(), sent);
    ASSERT_FALSE(read_lines(log).empty());
    EXPECT_EQ(read_lines(log).back().substr(20), "VTLOGD INFO: Vantrel Logger Daemon has stopped");
}

} // namespace
