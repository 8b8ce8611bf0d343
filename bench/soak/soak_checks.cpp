// The checks at the end of a run. Gathering reads what the installation
// holds (the plain logs, the database, the quarantine, the update, the
// server's events) and asks every daemon once more; each row is then
// judged from the record alone: what was acknowledged is there (registry
// writes in soak_registry_check.cpp, log lines, quarantine items,
// management events in soak_event_checks.cpp, alert mails in
// soak_alert_check.cpp) unless a fault excuses its
// loss, nothing is there twice, the latest update is installed, every
// daemon answers, no daemon process grew (soak_resource_checks.cpp),
// nothing crashed, every fault class was made and recovered from, and no
// request of the load failed but where a fault explains it.
//
// An excuse is the fault's own measured span (from its start to the
// daemon's recovery) with a fixed slack; a kill excuses only what the
// killed process held, acknowledged in the slack before it died.
#include "bench/soak/soak.h"

#include "logger-plugins/tablelog/tests/sqlite_rows.h"

#include <vt_test/descriptors.h>
#include <vt_test/log_message.h>
#include <vt_test/poll.h>
#include <vt_test/scan_request.h>

#include <vtux/liblog.h>
#include <vtux/libscan.h>
#include <vtux/quarantine.h>
#include <vtux/xreg.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace soak {

void count_tokens(const std::string &text, const std::string &prefix, std::map<std::string, int> &counts)
{
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        size_t end = text.find('Z', at);
        if (end != std::string::npos && end - at == prefix.size() + 8)
            counts[text.substr(at, end - at + 1)]++;
    }
}

std::vector<std::string> tokens_in(const std::string &text, const std::string &prefix)
{
    std::map<std::string, int> counts;
    count_tokens(text, prefix, counts);
    std::vector<std::string> list;
    for (const auto &[token, n] : counts)
        list.insert(list.end(), static_cast<size_t>(n), token);
    return list;
}

std::vector<Window> windows_of(const Journal &j, const std::string &fault, const std::string &target)
{
    std::vector<Window> out;
    for (const Window &w : j.faults)
        if (w.fault == fault && w.exercised && (target.empty() || w.target == target))
            out.push_back(w);
    return out;
}

bool excused(double t, const std::vector<Window> &windows)
{
    for (const Window &w : windows)
        if (w.excuses(t))
            return true;
    return false;
}

bool died_with(double t, const std::vector<Window> &kills)
{
    for (const Window &k : kills)
        if (t >= k.start - kSlack && t <= k.end)
            return true;
    return false;
}

std::string at_second(double t)
{
    return std::to_string(static_cast<int>(t)) + " s";
}

std::vector<CheckRow> log_rows(const Journal &j, const Outputs &o)
{
    const std::vector<Window> kills = windows_of(j, "kill", "vtlogd");
    const std::vector<Window> full = windows_of(j, "diskfull");
    auto check = [&](const char *name, const std::map<std::string, int> &seen, bool database) {
        size_t lines = 0, missing = 0, twice = 0, by_kills = 0, by_disk = 0;
        std::string first;
        for (const Journal::LogLine &l : j.log_lines) {
            bool stored = !database || l.type == LOG_MSG_INFO || l.type == LOG_MSG_ERROR ||
                          l.type == LOG_MSG_MALWARE || l.type == LOG_MSG_SPAM;
            if (!stored)
                continue;
            lines++;
            auto it = seen.find(l.token);
            int n = it == seen.end() ? 0 : it->second;
            if (n == 1)
                continue;
            if (n > 1) {
                twice++;
            } else if (died_with(l.acked, kills)) {
                by_kills++;
                continue;
            } else if (excused(l.acked, full)) {
                by_disk++;
                continue;
            } else {
                missing++;
            }
            if (first.empty())
                first = l.token + " seen " + std::to_string(n) + " times, acknowledged at " + at_second(l.acked);
        }
        CheckRow row{name, verdict_of(missing == 0 && twice == 0),
                     std::to_string(lines) + " lines, " + std::to_string(missing) + " missing, " +
                         std::to_string(twice) + " more than once, excused: " + std::to_string(by_kills) +
                         " by logger kills, " + std::to_string(by_disk) + " by the full disk" +
                         (first.empty() ? "" : " (" + first + ")"),
                     ""};
        // The database lies in the log folder too.
        row.rule = std::string("an acknowledged line missing, unless acknowledged in the ") +
                   std::to_string(static_cast<int>(kSlack)) +
                   " s before a kill of vtlogd or within a full-disk window; a line there more than once";
        return row;
    };
    return {check("log lines in the plain log", o.plain_log, false), check("log lines in the database", o.database, true)};
}

CheckRow quarantine_row(const Journal &j, const Outputs &o)
{
    size_t missing = 0;
    std::string first;
    for (const std::string &t : j.quarantined)
        if (o.quarantine.subjects.count(t) == 0 && missing++ == 0)
            first = t;
    CheckRow row;
    row.check = "quarantine";
    row.verdict = verdict_of(o.quarantine.opened && o.quarantine.listed && missing == 0 && o.quarantine.orphans == 0);
    row.detail = std::to_string(j.quarantined.size()) + " added, " + std::to_string(o.quarantine.items) +
                 " listed, " + std::to_string(missing) + " missing, " + std::to_string(o.quarantine.orphans) +
                 " orphaned files" + (o.quarantine.opened ? "" : ", the index does not open") +
                 (o.quarantine.opened && !o.quarantine.listed ? ", listing failed" : "") +
                 (first.empty() ? "" : " (" + first + " missing)");
    row.rule = "an item whose add succeeded is not listed; a file of an item the index does not list; the index "
               "does not open or list";
    return row;
}

CheckRow update_row(const Journal &j, const Outputs &o)
{
    const size_t published = j.updates_published.size();
    CheckRow row;
    row.check = "latest update installed";
    row.detail = "version " + std::to_string(1 + published) +
                 (o.update_installed ? " installed" : ", found \"" + o.update_file + "\"") +
                 ", " + std::to_string(published) + " published during the run";
    row.verdict = !o.update_installed ? Verdict::fail : published == 0 ? Verdict::not_exercised : Verdict::pass;
    row.rule = "the latest version the server published is not installed at the end (not exercised: none "
               "published during the run)";
    return row;
}

CheckRow answers_row(const Outputs &o)
{
    const Outputs::Answers &a = o.answers;
    std::string detail = a.down.empty() ? "all running" : "not running:" + a.down;
    detail += std::string(", scan ") + (a.scanned ? "ok" : "FAILED") + ", registry " + (a.registry ? "ok" : "FAILED") +
              ", log " + (a.logged ? "ok" : "FAILED") + ", console " + (a.console ? "ok" : "FAILED");
    return {"every daemon answers", verdict_of(a.down.empty() && a.scanned && a.registry && a.logged && a.console),
            detail,
            "a daemon not running at the end; a scan of the test virus, a registry write, a logged line or the "
            "console's info failing"};
}

CheckRow crash_row(const Outputs &o)
{
    std::string list;
    for (const std::string &c : o.crash_files)
        list += " " + c;
    return {"no core files or sanitizer reports", verdict_of(o.crash_files.empty()),
            o.crash_files.empty() ? "none" : list, "a core file or a sanitizer report below the installation"};
}

std::vector<CheckRow> fault_rows(const Journal &j, const RunFacts &facts)
{
    std::vector<CheckRow> rows;
    for (const std::string &fault : kFaultClasses) {
        size_t made = 0, recovered = 0, not_made = 0, unreloaded = 0;
        std::map<std::string, int> targets;
        for (const Window &w : j.faults) {
            if (w.fault != fault)
                continue;
            if (!w.exercised) {
                not_made++;
                continue;
            }
            made++;
            recovered += w.recovered;
            unreloaded += kReloadedDuring.count(fault) != 0 && w.reloads == 0;
            if (fault == "kill" || fault == "stop")
                targets[w.target]++;
        }
        std::string detail = std::to_string(made) + " made, " + std::to_string(recovered) + " recovered";
        if (!targets.empty()) {
            detail += " (";
            for (const auto &[target, n] : targets)
                detail += (detail.back() == '(' ? "" : ", ") + target + (n > 1 ? " x" + std::to_string(n) : "");
            detail += ")";
        }
        if (not_made != 0)
            detail += ", " + std::to_string(not_made) + " could not be made";
        if (kReloadedDuring.count(fault) != 0)
            detail += ", " + std::to_string(made - unreloaded) + " with a reload of vtlogd";
        if (fault == "diskfull" && !facts.no_diskfull.empty())
            detail += ", " + facts.no_diskfull;
        rows.push_back({"fault " + fault,
                        made == 0 ? Verdict::not_exercised : verdict_of(recovered == made && unreloaded == 0), detail,
                        std::string("a fault made and not recovered from") +
                            (kReloadedDuring.count(fault) != 0 ? "; one during which no reload of vtlogd was ordered"
                                                               : "") +
                            " (not exercised: none made)"});
    }
    return rows;
}

namespace {

// What each request of the load goes through: a failed request is explained
// by a kill or stop of one of these daemons that held while it was under
// way, from the fault until its recovery and the slack after (a client
// that waited on the old process gives up on its own time-out). No other
// fault explains a failure: the full log disk, the mail and management
// servers and the database are behind the logger, which must answer all
// the same.
const std::map<std::string, std::vector<std::string>> kGoesThrough = {
    {"scan", {"vtscand"}},
    {"scan verdict", {"vtscand"}},
    {"registry set", {"vtregd"}},
    {"registry get", {"vtregd"}},
    {"registry notify place", {"vtregd"}},
    {"log line", {"vtlogd"}},
    {"quarantine open", {"vtregd"}},
    {"quarantine add", {"vtregd"}},
    {"console quarantine list", {"vtregd"}},
    {"quarantine copy", {"vtregd"}},
    {"console info", {"vtregd"}},
    {"console registry getkeys", {"vtregd"}},
    {"console conf save", {"vtregd"}},
    {"file daemon scan", {"vtscand", "vtregd"}},
    {"update ordered", {"vtregd"}},
};
// The longest after an order to update that the update stops and starts a
// daemon again: a process that ended within it was ended by the update.
// It only ties a stop to an update; the excuse is the stop's measured span.
constexpr double kUpdateReachesRestart = 300.0;

// The faults, and the stops that an update's hand-shake made: a process of
// a daemon that ended while an update was under way, until the next one of
// that daemon came. Such a stop is part of the update, as a stop of the
// driver's is a fault.
std::vector<Window> stop_windows(const Journal &j)
{
    std::vector<Window> windows;
    for (const Window &w : j.faults)
        if (w.exercised)
            windows.push_back(w);
    for (size_t a = 0; a < j.lifetimes.size(); ++a) {
        const Journal::Lifetime &old_life = j.lifetimes[a];
        const Journal::Lifetime *next = nullptr;
        for (size_t b = a + 1; b < j.lifetimes.size() && next == nullptr; ++b)
            if (j.lifetimes[b].daemon == old_life.daemon)
                next = &j.lifetimes[b];
        if (next == nullptr)
            continue;
        for (double ordered : j.updates_ordered)
            // The process ended within a sampling period after it was last seen.
            if (old_life.last() + kSampleEverySeconds >= ordered && old_life.last() <= ordered + kUpdateReachesRestart) {
                Window w;
                w.fault = "stop";
                w.target = old_life.daemon;
                w.start = old_life.last();
                w.end = next->first();
                w.recovered = true;
                w.recovery = 0;
                windows.push_back(w);
                break;
            }
    }
    return windows;
}

} // namespace

std::vector<CheckRow> load_rows(const Journal &j)
{
    std::vector<CheckRow> rows;
    const std::vector<Window> stops = stop_windows(j);
    for (const auto &[what, c] : j.counts) {
        auto through = kGoesThrough.find(what);
        auto explained = [&](const Journal::Failure &f) {
            if (through == kGoesThrough.end())
                return false;
            for (const Window &w : stops) {
                if (w.fault != "kill" && w.fault != "stop")
                    continue;
                if (std::find(through->second.begin(), through->second.end(), w.target) != through->second.end() &&
                    f.sent <= w.excuse_to() && f.failed >= w.start)
                    return true;
            }
            return false;
        };
        size_t unexplained = 0;
        std::string first;
        auto failures = j.failures.find(what);
        if (failures != j.failures.end())
            for (const Journal::Failure &f : failures->second)
                if (!explained(f) && unexplained++ == 0)
                    first = "sent at " + at_second(f.sent) + ", failed at " + at_second(f.failed);
        std::string detail = std::to_string(c.first) + " ok, " + std::to_string(c.second) + " failed, " +
                             std::to_string(unexplained) + " of them outside the faults that explain them";
        if (!first.empty())
            detail += " (the first " + first + ")";
        std::string rule = "a request failed outside every kill or stop of ";
        if (through == kGoesThrough.end())
            rule = "a request failed (nothing it goes through is ever stopped)";
        else
            for (size_t i = 0; i < through->second.size(); ++i)
                rule += (i == 0 ? "" : " or ") + through->second[i];
        if (through != kGoesThrough.end())
            rule += " (from the fault to the recovery and " + std::to_string(static_cast<int>(kSlack)) + " s after)";
        rows.push_back({"load: " + what, verdict_of(unexplained == 0), detail, rule});
    }
    return rows;
}

std::vector<CheckRow> judge_all(const Journal &j, const Outputs &o, const RunFacts &facts)
{
    std::vector<CheckRow> rows;
    rows.push_back(registry_row(j));
    for (CheckRow &r : log_rows(j, o))
        rows.push_back(r);
    rows.push_back(quarantine_row(j, o));
    rows.push_back(events_row(j, o));
    rows.push_back(alert_row(j, o));
    rows.push_back(update_row(j, o));
    rows.push_back(answers_row(o));
    for (CheckRow &r : resource_rows(j, facts))
        rows.push_back(r);
    rows.push_back(crash_row(o));
    for (CheckRow &r : fault_rows(j, facts))
        rows.push_back(r);
    for (CheckRow &r : load_rows(j))
        rows.push_back(r);
    return rows;
}

namespace {

void gather_logs(Suite &suite, const Journal &j, Outputs &o)
{
    // Whatever vtlogd still holds reaches its outputs first.
    std::string last = j.log_lines.empty() ? "" : j.log_lines.back().token;
    vt_test::poll_until(
        [&] { return vt_test::TempInstall::read_file(suite.path("var/log/vantrel.log")).find(last) != std::string::npos; },
        60000);
    for (const std::string &file : files_below(suite.path("var/log")))
        if (file.find("/vantrel.log") != std::string::npos)
            count_tokens(vt_test::TempInstall::read_file(file), "soakL", o.plain_log);
    for (const auto &row : tablelog_test::query(suite.path("var/log/tablelog.db"),
                                                "SELECT inf_msg, err_msg, mal_object, spa_subject FROM tablelog_events"))
        for (const auto &cell : row)
            if (cell)
                count_tokens(*cell, "soakL", o.database);
}

void gather_quarantine(Outputs &o)
{
    libquar2_qdir *q = nullptr;
    if (libquar2_open_quarantine("malware", 0, &q) != VT_OK)
        return;
    o.quarantine.opened = true;
    static Outputs::Quarantine *listing;
    static std::set<uint64_t> *ids;
    std::set<uint64_t> i;
    listing = &o.quarantine;
    ids = &i;
    o.quarantine.listed = libquar2_list(q, [](lq_item_info *info) {
                              ids->insert(info->uuid);
                              if (lq_param *p = lq_filedata_get_param(info->metadata, QPN_SZ_SUBJECT);
                                  p != nullptr && p->value.text)
                                  listing->subjects.insert(p->value.text);
                          }) == VT_OK;
    std::string dir = q->path != nullptr ? q->path : "";
    libquar2_close_quarantine(q);
    o.quarantine.items = i.size();
    for (const std::string &file : files_below(dir)) {
        std::string name = file.substr(file.rfind('/') + 1);
        if (name.rfind("malware_", 0) == 0 && i.count(strtoull(name.c_str() + 8, nullptr, 10)) == 0)
            o.quarantine.orphans++;
    }
}

void gather_update(Suite &suite, Journal &j, Outputs &o)
{
    const std::string want = "soak signatures " + std::to_string(1 + j.updates_published.size());
    const std::string file = suite.path("var/lib/avx/signatures.dat");
    o.update_installed = vt_test::poll_until(
        [&] {
            const double ordered = seconds_now();
            xreg_set_string("/temp/upra/cupdate", ("final" + std::to_string(ordered)).c_str());
            {
                std::lock_guard<std::mutex> lock(j.mutex);
                j.updates_ordered.push_back(ordered);
            }
            return vt_test::poll_until([&] { return vt_test::TempInstall::read_file(file) == want; }, 20000);
        },
        400000);
    o.update_file = vt_test::TempInstall::read_file(file);
}

void gather_answers(Suite &suite, Outputs &o)
{
    for (Daemon &d : suite.daemons()) {
        bool up = d.process->running();
        if (up && !d.process->socket_path().ends_with("/"))
            up = vt_test::wait_for_socket(d.process->socket_path(), 10000);
        if (!up)
            o.answers.down += " " + d.name + " (PID file: " + std::to_string(d.process->pid()) + ")";
    }
    vt_test::ScanRequest scan(suite.path("srv/virus-small"), 0);
    o.answers.scanned = scan.send() == VT_OK && (scan.r.result & LIBSCAN_R_INFECTED) != 0;
    o.answers.registry = xreg_set_string("/Soak/Final", "1") == 0;
    const std::string t = token("soakF", 1);
    o.answers.logged = vt_test::poll_until(
        [&] {
            vt_test::send_log(vt_test::log_text(LOG_SRC_VTTESTD, t));
            return vt_test::TempInstall::read_file(suite.path("var/log/vantrel.log")).find(t) != std::string::npos;
        },
        60000);
    o.answers.console = suite.console({"info"}).status == 0;
}

} // namespace

std::vector<std::string> files_below(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            auto below = files_below(path);
            out.insert(out.end(), below.begin(), below.end());
        } else {
            out.push_back(path);
        }
    }
    closedir(d);
    return out;
}

Usage sample_usage(pid_t pid)
{
    Usage u;
    u.pid = pid;
    if (pid <= 0)
        return u;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            u.rss_kib = atol(line.c_str() + 6);
    u.descriptors = vt_test::descriptor_targets_of(pid);
    return u;
}

std::vector<CheckRow> run_checks(Suite &suite, Journal &j, Observer &observer, const RunFacts &facts)
{
    Outputs o;
    gather_logs(suite, j, o);
    gather_quarantine(o);
    gather_events(suite, j, observer, o);
    gather_alerts(suite, j, o);
    gather_update(suite, j, o);
    gather_answers(suite, o);
    // The observer's last sample ends every process's life in the journal.
    observer.stop();
    for (const std::string &c : suite.crash_files())
        o.crash_files.push_back(c.substr(suite.root().size() + 1));
    return judge_all(j, o, facts);
}

int print_table(const std::vector<CheckRow> &rows, int seconds)
{
    int failed = 0;
    const bool full = seconds >= kFullRunSeconds;
    printf("\n%-40s %-13s %s\n", "check", "result", "detail");
    printf("%-40s %-13s %s\n", std::string(40, '-').c_str(), "-------------", std::string(40, '-').c_str());
    for (const CheckRow &r : rows) {
        const char *result = r.verdict == Verdict::pass ? "pass" : r.verdict == Verdict::fail ? "FAIL" : "not exercised";
        printf("%-40s %-13s %s\n", r.check.c_str(), result, r.detail.c_str());
        if (r.verdict == Verdict::fail || (full && r.verdict == Verdict::not_exercised)) {
            failed++;
            printf("%-40s %-13s fails when: %s\n", "", "", r.rule.c_str());
        }
    }
    if (full)
        printf("(a run of %d s or more fails on a check not exercised)\n", kFullRunSeconds);
    fflush(stdout);
    return failed;
}

} // namespace soak
