// Lines through vtlogd beside a slow alert relay: 4 sender threads send
// their lines through the logging client, one line in 20 an alert that the
// smtp plug-in mails (the others only the text log takes), to the SMTP
// stand-in. The peer is the same run with a relay that answers at once; the
// slow relay spreads its time a mail over the 7 replies of a mail's
// dialogue (700 ms, 100 ms a reply, unless --mail-ms says otherwise: slower
// than the alerts come, yet never stuck). With --reload-every, vtlogd is
// told to reload its settings that often while the senders send, in both
// runs. For each relay: lines per second until every line is answered and
// in the text log, each call's wait p50 / p99 / max, the calls that failed,
// the alerts mailed by then and the reloads asked for; the ratio of lines
// per second (slow over idle) per round. The relays take turns at going
// first; each figure is min / median / max over the rounds, with the load.
// Before the load, alerts for more than a quarter of a second of the slow
// relay's time are mailed (in both runs): the plug-in then has its pace, as
// in a daemon that has been running. Run by hand:
//   log_relay_bench [--rounds N] [--lines N] [--mail-ms N] [--reload-every MS] [--short]
// --short: 2 rounds of 400 lines, the same paths, for CTest.
#include "bench/bench_stats.h"

#include <vt_test/log_message.h>
#include <vt_test/logger_stack.h>
#include <vt_test/settings_file.h>
#include <vt_test/smtp_server.h>
#include <vt_test/temp_install.h>

#include <vtux/xreg.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSenders = 4;
constexpr int kEvery = 20;
// The replies of one mail's dialogue: greeting, EHLO, MAIL, RCPT, DATA,
// the message's end and QUIT.
constexpr int kRepliesAMail = 7;
const std::string kGlobal = "/VTUX/LoggerDaemon/Config/GlobalPluginSettings/";

double percentile(const std::vector<double> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

struct Pass {
    double rate = 0;                  // lines per second
    double p50 = 0, p99 = 0, max = 0; // a call's wait, milliseconds
    int failed = 0;
    size_t mailed = 0; // alerts mailed when the last line was in the text log
    int reloads = 0;   // reloads asked for while the senders sent
    bool complete = true;
};

// Asks vtlogd to reload its settings every `every` until `done`; how many
// times it asked.
int reload_storm(std::chrono::milliseconds every, const std::atomic<bool> &done)
{
    int asked = 0;
    for (auto next = Clock::now(); !done; next += every) {
        std::this_thread::sleep_until(next);
        asked += xreg_set_string("/temp/UpdateSettings/vtlogd", std::to_string(asked + 1).c_str()) == 0;
    }
    return asked;
}

// One pass against `relay`: the daemons started anew on it, `warm_up`
// alerts mailed, then `lines` lines from kSenders threads, and a reload
// asked for every `reload_every` while they send (none for 0).
Pass run_pass(vt_test::TempInstall &inst, vt_test::LoggerStack &stack, vt_test::SmtpServer &relay, int lines,
              int warm_up, std::chrono::milliseconds reload_every)
{
    const std::string log = inst.path("var/log/all.log");
    inst.write_file("etc/templates/.keep", "");
    unlink(log.c_str());
    vt_test::SettingsKeys keys = vt_test::join({
        vt_test::LoggerStack::spec("*.*", "plainlog", {{"Path", log}}),
        {{kGlobal + "smtp/TemplatePath", inst.path("etc/templates")},
         {kGlobal + "smtp/Servers", ""},
         {kGlobal + "smtp/Servers/" + relay.address(), ""},
         {kGlobal + "smtp/Timeout", "60"},
         {kGlobal + "smtp/MailFrom", "alerts@vantrel.test"}},
        vt_test::LoggerStack::spec("vtfiled.info", "smtp", {{"DestEmails", ""}, {"DestEmails/admin@vantrel.test", ""}}),
    });
    Pass pass;
    size_t mailed_before = relay.messages().size();
    if (stack.restart({"plainlog", "smtp"}, keys).status != 0) {
        fprintf(stderr, "could not start vtregd and vtlogd\n");
        pass.complete = false;
        return pass;
    }
    while (vt_test::read_lines(log).size() < 1)
        std::this_thread::sleep_for(5ms);
    // The first alerts, mailed before the load, give the plug-in its pace, as
    // a daemon that has been running has it: enough for more than the
    // quarter of a second of the slow relay's time over which the daemon
    // measures it.
    for (int n = 0; n < warm_up; n++)
        if (vt_test::send_log(vt_test::log_text(LOG_SRC_VTFILED, "alert first " + std::to_string(n))) != VT_OK) {
            pass.complete = false;
            return pass;
        }
    for (auto end = Clock::now() + 60s;
         relay.messages().size() < mailed_before + static_cast<size_t>(warm_up) && Clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(1s);
    mailed_before = relay.messages().size();
    std::vector<std::vector<double>> waits(kSenders);
    std::atomic<int> failed{0};
    const int each = lines / kSenders;
    std::atomic<bool> sent_all{false};
    std::thread storm;
    if (reload_every.count() > 0 && libxreg_init() == 0)
        storm = std::thread([&] { pass.reloads = reload_storm(reload_every, sent_all); });
    auto start = Clock::now();
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; t++)
        senders.emplace_back([&, t] {
            waits[t].reserve(static_cast<size_t>(each));
            for (int n = 0; n < each; n++) {
                bool alert = n % kEvery == kEvery - 1;
                std::string text = (alert ? "alert " : "other ") + std::to_string(t) + "." + std::to_string(n);
                auto began = Clock::now();
                failed +=
                    vt_test::send_log(vt_test::log_text(alert ? LOG_SRC_VTFILED : LOG_SRC_VTSCAND, text)) != VT_OK;
                waits[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
            }
        });
    for (std::thread &s : senders)
        s.join();
    sent_all = true;
    if (storm.joinable()) {
        storm.join();
        libxreg_uninit();
    }
    const size_t want = 2 + static_cast<size_t>(each * kSenders);
    while (vt_test::read_lines(log).size() < want && Clock::now() - start < 1200s)
        std::this_thread::sleep_for(1ms);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    pass.complete = vt_test::read_lines(log).size() >= want;
    pass.mailed = relay.messages().size() - mailed_before;
    std::vector<double> all;
    for (auto &w : waits)
        all.insert(all.end(), w.begin(), w.end());
    std::sort(all.begin(), all.end());
    pass.rate = static_cast<double>(each * kSenders) / seconds;
    pass.p50 = percentile(all, 0.5);
    pass.p99 = percentile(all, 0.99);
    pass.max = all.empty() ? 0 : all.back();
    pass.failed = failed;
    return pass;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 5, lines = 4000, mail_ms = 700, reload_ms = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = atoi(argv[++i]);
        else if (strcmp(argv[i], "--lines") == 0 && i + 1 < argc)
            lines = atoi(argv[++i]);
        else if (strcmp(argv[i], "--mail-ms") == 0 && i + 1 < argc)
            mail_ms = atoi(argv[++i]);
        else if (strcmp(argv[i], "--reload-every") == 0 && i + 1 < argc)
            reload_ms = atoi(argv[++i]);
        else if (strcmp(argv[i], "--short") == 0) {
            rounds = vt_bench::kShortRounds;
            lines = 400;
        } else {
            fprintf(stderr, "usage: %s [--rounds N] [--lines N] [--mail-ms N] [--reload-every MS] [--short]\n",
                    argv[0]);
            return 2;
        }
    }
    if (rounds <= 0 || lines < kSenders * kEvery || mail_ms < kRepliesAMail || reload_ms < 0) {
        fprintf(stderr,
                "rounds must be positive, lines at least %d, --mail-ms at least %d, --reload-every not negative\n",
                kSenders * kEvery, kRepliesAMail);
        return 2;
    }
    const auto reload_every = std::chrono::milliseconds(reload_ms);
    const int mail_time = mail_ms / kRepliesAMail * kRepliesAMail;
    const int warm_up = (300 + mail_time - 1) / mail_time;
    vt_test::TempInstall inst;
    vt_test::LoggerStack stack(inst);
    vt_test::SmtpServer idle, slow;
    for (const char *verb : {"GREETING", "EHLO", "HELO", "MAIL", "RCPT", "DATA", ".", "QUIT", "RSET"})
        slow.delay_on(verb, std::chrono::milliseconds(mail_ms / kRepliesAMail));
    printf("%d rounds of %d lines from %d senders, 1 in %d an alert, the slow relay %d ms a mail, ", rounds, lines,
           kSenders, kEvery, mail_time);
    if (reload_ms > 0)
        printf("a reload every %d ms", reload_ms);
    else
        printf("no reloads");
    printf("; load average before: %s\n", vt_bench::load_average().c_str());
    printf("%5s %6s %10s %9s %9s %9s %7s %7s %7s\n", "round", "relay", "lines/s", "p50 ms", "p99 ms", "max ms",
           "failed", "mailed", "reloads");
    std::vector<double> rate[2], p50[2], p99[2], most[2], failed[2], ratio;
    bool complete = true;
    for (int round = 0; round < rounds; round++) {
        Pass pass[2];
        for (int k = 0; k < 2; k++) {
            int which = (k + round) % 2;
            pass[which] = run_pass(inst, stack, which == 0 ? idle : slow, lines, warm_up, reload_every);
            complete = complete && pass[which].complete;
            printf("%5d %6s %10.0f %9.2f %9.2f %9.2f %7d %7zu %7d\n", round + 1, which == 0 ? "idle" : "slow",
                   pass[which].rate, pass[which].p50, pass[which].p99, pass[which].max, pass[which].failed,
                   pass[which].mailed, pass[which].reloads);
        }
        for (int w = 0; w < 2; w++) {
            rate[w].push_back(pass[w].rate);
            p50[w].push_back(pass[w].p50);
            p99[w].push_back(pass[w].p99);
            most[w].push_back(pass[w].max);
            failed[w].push_back(pass[w].failed);
        }
        ratio.push_back(pass[1].rate / std::max(pass[0].rate, 1e-9));
    }
    stack.logd.stop();
    stack.regd.stop();
    const char *names[2] = {"idle relay", "slow relay"};
    for (int w = 0; w < 2; w++) {
        std::string n = names[w];
        vt_bench::print_spread((n + ": lines/s").c_str(), rate[w], "%.0f");
        vt_bench::print_spread((n + ": wait p50 ms").c_str(), p50[w]);
        vt_bench::print_spread((n + ": wait p99 ms").c_str(), p99[w]);
        vt_bench::print_spread((n + ": wait max ms").c_str(), most[w]);
        vt_bench::print_spread((n + ": failed calls").c_str(), failed[w], "%.0f");
    }
    vt_bench::print_spread("lines/s, slow relay / idle relay", ratio, "%.3f");
    printf("every line in the text log: %s; load average after: %s\n", complete ? "yes" : "NO",
           vt_bench::load_average().c_str());
    return complete ? 0 : 1;
}
