// The checks at the end of a run, each one row of the final table: what
// was acknowledged is there (registry keys, log lines in the plain log and
// the database, quarantine items; management events in
// soak_event_checks.cpp) unless a fault excuses its loss, nothing is there
// twice, every daemon answers, no daemon process grew, nothing crashed,
// every fault was recovered from, and no request of the load failed but
// where a fault explains it.
#include "bench/soak/soak.h"

#include "logger-plugins/tablelog/tests/sqlite_rows.h"

#include <vt_test/descriptors.h>
#include <vt_test/log_message.h>
#include <vt_test/poll.h>
#include <vt_test/scan_request.h>
#include <vt_test/time_factor.h>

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
#include <limits>
#include <set>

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

std::vector<KillSpan> kill_spans(const Journal &j, const std::string &target)
{
    std::vector<KillSpan> spans;
    for (const Window &w : j.faults)
        if (w.fault == "kill" && w.target == target)
            spans.push_back({w.start, std::max(w.start, w.end)});
    return spans;
}

namespace {

// Acknowledged in the `seconds` (of a quiet machine, scaled by the tests'
// time factor) before the kill, or while it was under way.
bool shortly_before(double acked, const KillSpan &k, double seconds)
{
    return acked > k.start - seconds * vt_test::time_factor() && acked <= k.end;
}

} // namespace

bool shortly_before(double acked, const std::vector<KillSpan> &kills, double seconds)
{
    for (const KillSpan &k : kills)
        if (shortly_before(acked, k, seconds))
            return true;
    return false;
}

namespace {

CheckRow registry_check(const Journal &j)
{
    CheckRow row{"registry keys", true, ""};
    const std::vector<KillSpan> kills = kill_spans(j, "vtregd");
    size_t keys = 0, excused = 0, wrong = 0;
    std::string first;
    for (const auto &[key, writes] : j.registry) {
        keys++;
        char value[256] = {};
        std::string now = xreg_get_string(key.c_str(), value, sizeof value) == 0 ? value : "<missing>";
        if (now == writes.back().value)
            continue;
        // Lost only with the last second before a kill of the registry (or
        // while it was under way): then a value written from the last one
        // before that second on.
        bool allowed = false;
        for (const KillSpan &k : kills) {
            if (!shortly_before(writes.back().acked, k, 1.0))
                continue;
            for (auto w = writes.rbegin(); w != writes.rend(); ++w) {
                allowed = allowed || w->value == now;
                if (w->acked <= k.start - 1.0)
                    break;
            }
        }
        if (allowed) {
            excused++;
            continue;
        }
        wrong++;
        if (first.empty())
            first = key + " = " + now + ", acknowledged " + writes.back().value;
    }
    row.passed = wrong == 0;
    row.detail = std::to_string(keys) + " keys, " + std::to_string(kills.size()) + " registry kills, " +
                 std::to_string(excused) + " excused, " + std::to_string(wrong) + " wrong" +
                 (first.empty() ? "" : " (" + first + ")");
    return row;
}

bool in_window(double t, const std::vector<Window> &faults, const char *fault)
{
    for (const Window &w : faults)
        if (w.fault == fault && t >= w.start - 1.0 && t <= w.end + 1.0)
            return true;
    return false;
}

std::vector<CheckRow> log_checks(Suite &suite, const Journal &j)
{
    // Whatever vtlogd still holds reaches its outputs first.
    std::string last = j.log_lines.empty() ? "" : j.log_lines.back().token;
    vt_test::poll_until(
        [&] { return vt_test::TempInstall::read_file(suite.path("var/log/vantrel.log")).find(last) != std::string::npos; },
        60000);
    std::map<std::string, int> plain, rows;
    for (const std::string &file : files_below(suite.path("var/log")))
        if (file.find("/vantrel.log") != std::string::npos)
            count_tokens(vt_test::TempInstall::read_file(file), "soakL", plain);
    for (const auto &row : tablelog_test::query(suite.path("var/log/tablelog.db"),
                                                "SELECT inf_msg, err_msg, mal_object, spa_subject FROM tablelog_events"))
        for (const auto &cell : row)
            if (cell)
                count_tokens(*cell, "soakL", rows);

    const std::vector<KillSpan> kills = kill_spans(j, "vtlogd");
    auto check = [&](const char *name, const std::map<std::string, int> &seen, bool database) {
        size_t lines = 0, missing = 0, twice = 0, excused = 0;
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
            } else if (shortly_before(l.acked, kills, 1.0) || in_window(l.acked, j.faults, "diskfull")) {
                excused++;
                continue;
            } else {
                missing++;
            }
            if (first.empty())
                first = l.token + " seen " + std::to_string(n) + " times, acknowledged at " +
                        std::to_string(static_cast<int>(l.acked)) + " s";
        }
        return CheckRow{name, missing == 0 && twice == 0,
                        std::to_string(lines) + " lines, " + std::to_string(missing) + " missing, " +
                            std::to_string(twice) + " more than once, " + std::to_string(excused) + " excused" +
                            (first.empty() ? "" : " (" + first + ")")};
    };
    return {check("log lines in the plain log", plain, false), check("log lines in the database", rows, true)};
}

CheckRow quarantine_check(Suite &suite, const Journal &j)
{
    CheckRow row{"quarantine", true, ""};
    libquar2_qdir *q = nullptr;
    if (libquar2_open_quarantine("malware", 0, &q) != VT_OK) {
        return {"quarantine", false, "the index does not open"};
    }
    static std::set<std::string> *subjects;
    static std::set<uint64_t> *ids;
    std::set<std::string> s;
    std::set<uint64_t> i;
    subjects = &s;
    ids = &i;
    core_error_code rc = libquar2_list(q, [](lq_item_info *info) {
        ids->insert(info->uuid);
        if (lq_param *p = lq_filedata_get_param(info->metadata, QPN_SZ_SUBJECT); p != nullptr && p->value.text)
            subjects->insert(p->value.text);
    });
    std::string dir = q->path != nullptr ? q->path : "";
    libquar2_close_quarantine(q);
    size_t missing = 0;
    for (const std::string &t : j.quarantined)
        missing += s.count(t) == 0;
    size_t orphans = 0;
    for (const std::string &file : files_below(dir)) {
        std::string name = file.substr(file.rfind('/') + 1);
        if (name.rfind("malware_", 0) != 0)
            continue;
        if (i.count(strtoull(name.c_str() + 8, nullptr, 10)) == 0)
            orphans++;
    }
    row.passed = rc == VT_OK && missing == 0 && orphans == 0;
    row.detail = std::to_string(j.quarantined.size()) + " added, " + std::to_string(i.size()) + " listed, " +
                 std::to_string(missing) + " missing, " + std::to_string(orphans) + " orphaned files" +
                 (rc == VT_OK ? "" : ", listing failed");
    return row;
}

CheckRow answers_check(Suite &suite)
{
    std::string down;
    for (Daemon &d : suite.daemons()) {
        bool up = d.process->running();
        if (up && !d.process->socket_path().ends_with("/"))
            up = vt_test::wait_for_socket(d.process->socket_path(), 10000);
        if (!up)
            down += " " + d.name + " (PID file: " + std::to_string(d.process->pid()) + ")";
    }
    vt_test::ScanRequest scan(suite.path("srv/virus-small"), 0);
    bool scanned = scan.send() == VT_OK && (scan.r.result & LIBSCAN_R_INFECTED) != 0;
    bool registry = xreg_set_string("/Soak/Final", "1") == 0;
    const std::string t = token("soakF", 1);
    bool logged = vt_test::poll_until(
        [&] {
            vt_test::send_log(vt_test::log_text(LOG_SRC_VTTESTD, t));
            return vt_test::TempInstall::read_file(suite.path("var/log/vantrel.log")).find(t) != std::string::npos;
        },
        60000);
    bool console = suite.console({"info"}).status == 0;
    std::string detail = down.empty() ? "all running" : "not running:" + down;
    detail += std::string(", scan ") + (scanned ? "ok" : "FAILED") + ", registry " + (registry ? "ok" : "FAILED") +
              ", log " + (logged ? "ok" : "FAILED") + ", console " + (console ? "ok" : "FAILED");
    return {"every daemon answers", down.empty() && scanned && registry && logged && console, detail};
}

CheckRow updates_check(Suite &suite, const Journal &j)
{
    auto it = j.counts.find("update published");
    int last = 1 + (it == j.counts.end() ? 0 : static_cast<int>(it->second.first));
    const std::string want = "soak signatures " + std::to_string(last);
    const std::string file = suite.path("var/lib/avx/signatures.dat");
    bool installed = vt_test::poll_until(
        [&] {
            xreg_set_string("/temp/upra/cupdate", ("final" + std::to_string(seconds_now())).c_str());
            return vt_test::poll_until([&] { return vt_test::TempInstall::read_file(file) == want; }, 20000);
        },
        400000);
    return {"latest update installed", installed,
            "version " + std::to_string(last) + (installed ? " installed" : ", found \"" +
                                                                  vt_test::TempInstall::read_file(file) + "\"")};
}

// An address-sanitizer build holds freed memory back (its quarantine), so
// resident memory says nothing about leaks there; descriptors still do.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kJudgeMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif
#else
constexpr bool kJudgeMemory = true;
#endif

// The idle connections one endpoint of the local IPC client keeps.
constexpr size_t kPooledSockets = 8;
// Resident memory a process may gain after its warm-up, in tenths of what
// it had then, beside what it is known to keep.
constexpr long kGrowthTenths = 1;
// vtlogd's management plug-in keeps the mail daemon's malware and spam
// messages until its next report (at most 10 000 of each: a report empties
// them; they live on in its state file across restarts). Each costs its
// copy of the message and of the request it came in: about 1.1 KiB of heap
// in a dozen allocations, 1.0 to 1.3 KiB of resident memory as the soak's
// release runs measure it. Twice that is allowed.
constexpr long kKeptMessageBytes = 2048;
// Some faults pile work up in a daemon, and the allocator keeps the memory
// that work took for later once it is done, so a process's memory steps up
// to the most it ever held and stays there. Growth is judged outside those
// times, which last until the daemon has caught up (seconds of a quiet
// machine, scaled by the tests' time factor).
constexpr double kCatchUp = 30.0;

// True when the fault piles work up in the daemon: a plug-in stuck in a
// call (a hung relay, a locked database) leaves every message of that time
// queued in vtlogd; the management server gone leaves the agent's events for
// one larger upload; a stopped daemon finds its clients' requests waiting.
bool piles_up(const Window &w, const std::string &daemon)
{
    if (w.fault == "hung relay" || w.fault == "locked database")
        return daemon == "vtlogd";
    if (w.fault == "mgmt")
        return daemon == "vtemagentd";
    return w.fault == "stop" && w.target == daemon;
}

// When vtuprad's first update of the lifetime was ordered, or -1. Each
// update runs on a thread of its own, and the allocator gives the first such
// thread an arena of its own, which keeps what that update used for the
// updates after it: memory steps up once, at the first update after the
// process started. Later updates are judged; a leak per update shows there.
double first_update_in(const Journal &j, const Journal::Lifetime &l)
{
    if (l.daemon != "vtuprad")
        return -1;
    for (double ordered : j.updates_ordered)
        if (ordered >= l.first() && ordered <= l.last())
            return ordered;
    return -1;
}

// The growth of a lifetime's resident memory from its warm-up on, outside
// the times work piled up in it and vtuprad's first update; `kept` gets the
// messages vtlogd's management plug-in can have kept in those times,
// `seconds` their length.
long judged_growth(const Journal &j, const Journal::Lifetime &l, const std::vector<double> &kept_at, size_t *kept,
                   double *seconds)
{
    const double catch_up = kCatchUp * vt_test::time_factor();
    const double first_update = first_update_in(j, l);
    auto piled = [&](double from, double to) {
        if (first_update >= 0 && from <= first_update + catch_up && to >= first_update)
            return true;
        for (const Window &w : j.faults)
            if (piles_up(w, l.daemon) && from <= w.end + std::max(0.0, w.recovery) + catch_up && to >= w.start)
                return true;
        return false;
    };
    long growth = 0;
    *kept = 0;
    *seconds = 0;
    for (size_t i = 0; i + 1 < l.samples.size(); i++) {
        const double from = l.samples[i].at, to = l.samples[i + 1].at;
        if (from < l.warm_at || piled(from, to))
            continue;
        growth += l.samples[i + 1].rss_kib - l.samples[i].rss_kib;
        *seconds += to - from;
        *kept += static_cast<size_t>(std::upper_bound(kept_at.begin(), kept_at.end(), to) -
                                     std::upper_bound(kept_at.begin(), kept_at.end(), from));
    }
    return growth;
}

// True when a lifetime ends with more descriptors than it held at any
// sample of the first half of its judged time. Files a daemon keeps open
// between two steps of its work (the agent's event pack until its upload)
// come and go; what leaks piles up. Idle connections are pooled per
// endpoint of the local IPC client (at most kPooledSockets each), so the
// sockets of a daemon vary with the load it saw last.
bool descriptors_grew(const Journal::Lifetime &l)
{
    size_t files = 0, sockets = 0;
    const double half = l.warm_at + (l.last() - l.warm_at) / 2;
    for (const Journal::Lifetime::Sample &s : l.samples)
        if (s.at >= l.warm_at && s.at <= half) {
            files = std::max(files, s.files);
            sockets = std::max(sockets, s.sockets);
        }
    const Journal::Lifetime::Sample &end = l.samples.back();
    return end.files > files || end.sockets > sockets + kPooledSockets;
}

// Judges one lifetime: descriptors must not grow, nor memory beyond its
// allowance. Empty when it passes, else why not.
std::string judge_lifetime(const Journal &j, const Journal::Lifetime &l, const std::vector<double> &kept_at,
                           std::string *detail)
{
    const Usage &w = l.warm, &now = l.latest;
    std::string added;
    for (const auto &[fd, target] : now.descriptors) {
        auto was = w.descriptors.find(fd);
        if (was == w.descriptors.end() || was->second != target)
            added += " " + std::to_string(fd) + "->" + target;
    }
    const bool more = descriptors_grew(l);
    size_t kept = 0;
    double seconds = 0;
    long growth = judged_growth(j, l, kept_at, &kept, &seconds);
    long allowed = w.rss_kib * kGrowthTenths / 10;
    if (l.daemon == "vtlogd")
        allowed += static_cast<long>(kept) * kKeptMessageBytes / 1024;
    char text[300];
    snprintf(text, sizeof text,
             "PID %d, %.0f s: RSS %ld -> %ld KiB, %+ld KiB in %.0f s judged (allowed %+ld), descriptors %zu -> %zu",
             static_cast<int>(l.pid), l.last() - l.warm_at, w.rss_kib, now.rss_kib, growth, seconds, allowed,
             w.descriptors.size(), now.descriptors.size());
    *detail = text;
    if (l.daemon == "vtlogd")
        *detail += ", " + std::to_string(kept) + " messages more kept";
    if (more && !added.empty())
        *detail += ", new:" + added;
    if (more)
        return "descriptors grew";
    if (kJudgeMemory && growth > allowed)
        return "memory grew";
    return {};
}

// Every process of each daemon that lived long enough is judged from its
// warm-up to its last sample.
std::vector<CheckRow> usage_checks(Suite &suite, const Journal &j, const Options &options)
{
    // When the messages vtlogd's management plug-in keeps were acknowledged.
    std::vector<double> kept_at;
    for (const Journal::LogLine &line : j.log_lines)
        if (line.type == LOG_MSG_MALWARE || line.type == LOG_MSG_SPAM)
            kept_at.push_back(line.acked);
    std::sort(kept_at.begin(), kept_at.end());
    std::vector<CheckRow> rows;
    for (Daemon &d : suite.daemons()) {
        size_t lives = 0, judged = 0, failed = 0;
        std::string worst;
        for (const Journal::Lifetime &l : j.lifetimes) {
            // A process seen in one sample only is not counted.
            if (l.daemon != d.name || l.samples.size() < 2)
                continue;
            lives++;
            if (l.warm_at < 0 || l.last() - l.first() < options.judged_life)
                continue;
            judged++;
            std::string detail;
            std::string why = judge_lifetime(j, l, kept_at, &detail);
            if (!why.empty() && failed++ == 0)
                worst = why + ": " + detail;
            else if (failed == 0)
                worst = detail; // the last one judged
        }
        std::string detail = std::to_string(judged) + " of " + std::to_string(lives) + " processes lived " +
                             std::to_string(options.judged_life) + " s or more";
        if (!worst.empty())
            detail += std::string(failed != 0 ? "; " : "; the last: ") + worst;
        if (!kJudgeMemory)
            detail += "; memory not judged under the address sanitizer";
        rows.push_back({"resources of " + d.name, failed == 0, detail});
    }
    return rows;
}

// What each request of the load goes through: a failed request is explained
// by a kill or stop of one of these daemons that held while it was under
// way, from the fault until its recovery and a little after (a client that
// waited on the old process gives up on its own time-out). No other fault
// explains a failure: the full log disk, the mail and management servers
// and the database are behind the logger, which must answer all the same.
const std::map<std::string, std::vector<std::string>> kGoesThrough = {
    {"scan", {"vtscand"}},
    {"scan verdict", {"vtscand"}},
    {"registry set", {"vtregd"}},
    {"registry get", {"vtregd"}},
    {"registry notify place", {"vtregd"}},
    {"registry notification", {"vtregd"}},
    {"log line", {"vtlogd"}},
    {"quarantine open", {"vtregd"}},
    {"quarantine add", {"vtregd"}},
    {"console quarantine list", {"vtregd"}},
    {"quarantine copy", {"vtregd"}},
    {"console info", {"vtregd"}},
    {"console registry getkeys", {"vtregd"}},
    {"console conf save", {"vtregd"}},
    {"file daemon scan", {"vtscand", "vtregd"}},
    {"update published", {}},
    {"update ordered", {"vtregd"}},
};
// After a daemon is back, the longest a client may still fail on it
// (seconds of a quiet machine, scaled by the tests' time factor).
constexpr double kAfterRecovery = 10.0;
// The longest an ordered update takes to stop and start again the daemons
// it names (seconds of a quiet machine, scaled likewise).
constexpr double kUpdateTakes = 60.0;

// The faults, and the stops that an update's hand-shake made: a process of
// a daemon that ended while an update was under way, until the next one of
// that daemon came. Such a stop is part of the update, as a stop of the
// driver's is a fault.
std::vector<Window> stop_windows(const Journal &j)
{
    std::vector<Window> windows = j.faults;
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
            if (old_life.last() + kSampleEverySeconds >= ordered &&
                old_life.last() <= ordered + kUpdateTakes * vt_test::time_factor()) {
                windows.push_back({"stop", old_life.daemon, old_life.last(), next->first(), true, 0});
                break;
            }
    }
    return windows;
}

std::vector<CheckRow> load_checks(const Journal &j)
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
                bool ours = false;
                for (const std::string &daemon : through->second)
                    ours = ours || w.target == daemon;
                double back = w.end + (w.recovered ? w.recovery : 0) + kAfterRecovery * vt_test::time_factor();
                if (ours && f.sent <= back && f.failed >= w.start)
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
                    first = "sent at " + std::to_string(static_cast<int>(f.sent)) + " s, failed at " +
                            std::to_string(static_cast<int>(f.failed)) + " s";
        std::string detail = std::to_string(c.first) + " ok, " + std::to_string(c.second) + " failed, " +
                             std::to_string(unexplained) + " of them outside the faults that explain them";
        if (!first.empty())
            detail += " (the first " + first + ")";
        rows.push_back({"load: " + what, unexplained == 0, detail});
    }
    return rows;
}

std::vector<CheckRow> fault_rows(const Journal &j)
{
    std::map<std::string, std::pair<int, int>> by_kind; // injected, recovered
    std::string missed;
    for (const Window &w : j.faults) {
        std::string kind = w.fault == "kill" || w.fault == "stop" ? w.fault + " " + w.target : w.fault;
        by_kind[kind].first++;
        by_kind[kind].second += w.recovered;
    }
    std::vector<CheckRow> rows;
    for (const auto &[kind, n] : by_kind)
        rows.push_back({"fault " + kind, n.first == n.second,
                        std::to_string(n.first) + " injected, " + std::to_string(n.second) + " recovered"});
    if (rows.empty())
        rows.push_back({"faults", true, "none injected"});
    return rows;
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

std::vector<CheckRow> run_checks(Suite &suite, Journal &j, Observer &observer, const Options &options)
{
    std::vector<CheckRow> rows;
    rows.push_back(registry_check(j));
    for (CheckRow &r : log_checks(suite, j))
        rows.push_back(r);
    rows.push_back(quarantine_check(suite, j));
    rows.push_back(events_check(suite, j, observer));
    rows.push_back(updates_check(suite, j));
    rows.push_back(answers_check(suite));
    // The observer's last sample ends every process's life in the journal.
    observer.stop();
    for (CheckRow &r : usage_checks(suite, j, options))
        rows.push_back(r);
    std::vector<std::string> crashes = suite.crash_files();
    std::string list;
    for (const std::string &c : crashes)
        list += " " + c.substr(suite.root().size() + 1);
    rows.push_back({"no core files or sanitizer reports", crashes.empty(), crashes.empty() ? "none" : list});
    for (CheckRow &r : fault_rows(j))
        rows.push_back(r);
    for (CheckRow &r : load_checks(j))
        rows.push_back(r);
    return rows;
}

int print_table(const std::vector<CheckRow> &rows)
{
    int failed = 0;
    printf("\n%-40s %-6s %s\n", "check", "result", "detail");
    printf("%-40s %-6s %s\n", std::string(40, '-').c_str(), "------", std::string(40, '-').c_str());
    for (const CheckRow &r : rows) {
        printf("%-40s %-6s %s\n", r.check.c_str(), r.passed ? "pass" : "FAIL", r.detail.c_str());
        failed += !r.passed;
    }
    fflush(stdout);
    return failed;
}

} // namespace soak
