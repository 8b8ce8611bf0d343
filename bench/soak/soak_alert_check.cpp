// The alert mails: every malware line of the load is one alert mail (the
// suite's settings give the alert plug-in "*.virus" with one address), and
// each either reaches the SMTP stand-in or is counted in a line vtlogd
// reports about the plug-in: lines its queue dropped ("lost") and lines the
// plug-in took and gave up on ("could not deliver"). The two numbers add up
// to the lines acknowledged, but for the lines a stop left the plug-in with
// inside its call ("whose fate is unknown"), which may or may not have been
// mailed; those come after every line mailed before them, so they never
// stand for a line that a later mail passed by.
//
// A kill of vtlogd loses what the killed process held for the plug-in and
// the counts it had not reported yet, so each process's lines are judged
// apart (a line belongs to the process that acknowledged it: before the
// kill's end, the old one). For a process that died by a kill, the mails
// and reports may fall short of its lines, but only by lines it still held:
// the plug-in takes its lines in the order they were acknowledged, so every
// line before the last one that arrived was handled, and those that did not
// arrive must be in its reports. Nothing is ever counted twice.
#include "bench/soak/soak.h"

#include <vt_test/poll.h>
#include <vt_test/temp_install.h>

#include <vtux/liblog.h>

#include <algorithm>
#include <ctime>
#include <regex>

namespace soak {

namespace {

// One process of vtlogd as the alert mails see it.
struct Process {
    double end = 0;      // the end of the kill that ended it (infinity: it was not killed)
    size_t lines = 0;    // malware lines it acknowledged
    size_t arrived = 0;  // of them, those whose mail arrived
    size_t unarrived = 0, unarrived_before_last = 0; // not arrived: all, and before the last that arrived
    uint64_t reported = 0;
    uint64_t unknown = 0; // reported as of unknown fate
};

struct Judgement {
    std::vector<Process> processes;
    size_t lines = 0, arrived = 0, twice = 0;
    uint64_t reported = 0, died = 0;
    std::string first; // the first fault found
};

Judgement judge(const Journal &j, const Outputs &o)
{
    Judgement r;
    std::vector<Window> kills = windows_of(j, "kill", "vtlogd");
    std::sort(kills.begin(), kills.end(), [](const Window &a, const Window &b) { return a.end < b.end; });
    for (const Window &k : kills)
        r.processes.push_back({k.end});
    r.processes.push_back({std::numeric_limits<double>::infinity()});
    auto process_at = [&](double t) -> Process & {
        for (Process &p : r.processes)
            if (t <= p.end)
                return p;
        return r.processes.back();
    };
    std::vector<const Journal::LogLine *> lines;
    for (const Journal::LogLine &l : j.log_lines)
        if (l.type == LOG_MSG_MALWARE)
            lines.push_back(&l);
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Journal::LogLine *a, const Journal::LogLine *b) { return a->acked < b->acked; });
    std::map<const Process *, size_t> unarrived_since_last;
    for (const Journal::LogLine *l : lines) {
        Process &p = process_at(l->acked);
        auto mails = o.alert_mails.find(l->token);
        const int n = mails == o.alert_mails.end() ? 0 : mails->second;
        p.lines++;
        if (n == 0) {
            p.unarrived++;
            unarrived_since_last[&p]++;
            continue;
        }
        p.arrived++;
        p.unarrived_before_last += unarrived_since_last[&p];
        unarrived_since_last[&p] = 0;
        if (n > 1 && r.twice++ == 0 && r.first.empty())
            r.first = l->token + " mailed " + std::to_string(n) + " times";
    }
    for (const Outputs::AlertReport &report : o.alert_reports)
        (report.fate_unknown ? process_at(report.at).unknown : process_at(report.at).reported) += report.count;
    for (const Process &p : r.processes) {
        r.lines += p.lines;
        r.arrived += p.arrived;
        r.reported += p.reported;
        const uint64_t accounted = p.arrived + p.reported;
        std::string fault;
        if (accounted > p.lines)
            fault = "more mails and reported lines than lines";
        else if (std::isinf(p.end) && accounted + p.unknown < p.lines)
            fault = "lines neither mailed nor reported";
        else if (p.unarrived_before_last > p.reported)
            fault = "lines before a later one's mail neither mailed nor reported";
        else
            r.died += p.lines - std::min<uint64_t>(p.lines, accounted + p.unknown);
        if (!fault.empty() && r.first.empty())
            r.first = "vtlogd " + (std::isinf(p.end) ? std::string("after the last kill") : "killed at " + at_second(p.end)) +
                      ": " + std::to_string(p.lines) + " lines, " + std::to_string(p.arrived) + " mailed, " +
                      std::to_string(p.reported) + " reported: " + fault;
    }
    return r;
}

// The run second of a plain-log line's local time stamp
// ("MM/DD/YYYY HH:MM:SS"); NaN when it does not read.
double plain_log_second(const std::string &line)
{
    struct tm t = {};
    const char *end = strptime(line.c_str(), "%m/%d/%Y %H:%M:%S", &t);
    if (end == nullptr)
        return std::numeric_limits<double>::quiet_NaN();
    t.tm_isdst = -1;
    return run_second(timespec{mktime(&t), 0});
}

void read_alerts(Suite &suite, Outputs &o)
{
    o.alert_mails.clear();
    o.stray_mails = 0;
    for (const std::string &mail : suite.smtp().messages()) {
        std::map<std::string, int> tokens;
        count_tokens(mail, "soakL", tokens);
        o.stray_mails += tokens.empty();
        for (const auto &[t, n] : tokens)
            o.alert_mails[t]++;
    }
    o.alert_reports.clear();
    static const std::regex report("VTLOGD ERROR: plugin 'smtp' (lost|could not deliver|was handed) ([0-9]+) "
                                   "line\\(s\\)( whose fate is unknown)?: ");
    for (const std::string &file : files_below(suite.path("var/log"))) {
        if (file.find("/vantrel.log") == std::string::npos)
            continue;
        std::smatch m;
        for (const std::string &line : vt_test::read_lines(file))
            if (std::regex_search(line, m, report) && (m[1] == "was handed") == m[3].matched)
                o.alert_reports.push_back({plain_log_second(line), std::stoull(m[2]), m[3].matched});
    }
}

// The mails and reports still on their way once the load stopped: a line
// in a hung relay's backlog goes out within its mail's time-out. The wait
// ends early once neither has moved for a while (a loss stays a loss).
constexpr int kAlertsMs = 180000;
constexpr int kAlertsStillMs = 20000;

} // namespace

CheckRow alert_row(const Journal &j, const Outputs &o)
{
    const Judgement r = judge(j, o);
    CheckRow row;
    row.check = "alert mails";
    const bool sound = r.first.empty() && r.twice == 0 && o.stray_mails == 0;
    row.verdict = r.lines == 0 ? (sound ? Verdict::not_exercised : Verdict::fail) : verdict_of(sound);
    row.detail = std::to_string(r.lines) + " malware lines, " + std::to_string(r.arrived) + " mailed, " +
                 std::to_string(r.reported) + " reported lost or undelivered, " + std::to_string(r.died) +
                 " died with " + std::to_string(r.processes.size() - 1) + " logger kills, " +
                 std::to_string(r.twice) + " mailed twice, " + std::to_string(o.stray_mails) + " mails of no line" +
                 (r.first.empty() ? "" : " (" + r.first + ")");
    row.rule = "for a vtlogd process not killed, mailed and reported lines differ from its lines; for a killed "
               "one, they exceed them, or lines before its last mailed one are neither mailed nor reported; a "
               "line mailed twice; a mail for no line (not exercised: no malware line)";
    return row;
}

void gather_alerts(Suite &suite, const Journal &j, Outputs &o)
{
    Clock::time_point last_read{}, last_move = Clock::now();
    size_t seen = 0;
    const auto still = std::chrono::milliseconds(vt_test::scaled_ms(kAlertsStillMs));
    vt_test::poll_until(
        [&] {
            // The logs and the mails are long: read once a second.
            if (Clock::now() - last_read < std::chrono::seconds(1))
                return false;
            last_read = Clock::now();
            read_alerts(suite, o);
            const size_t now_seen = o.alert_mails.size() + o.stray_mails + o.alert_reports.size();
            if (now_seen != seen) {
                seen = now_seen;
                last_move = last_read;
            }
            return alert_row(j, o).verdict == Verdict::pass || last_read - last_move > still;
        },
        kAlertsMs);
    read_alerts(suite, o);
}

} // namespace soak
