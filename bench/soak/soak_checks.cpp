// The checks at the end of a run, each one row of the final table: what
// was acknowledged is there (registry keys, log lines in the plain log and
// the database, quarantine items, management events) unless a fault
// excuses its loss, nothing is there twice, every daemon answers, no
// daemon grew, nothing crashed, and every fault was recovered from.
#include "bench/soak/soak.h"

#include "agent/data/tests/data_fixture.h"
#include "agent/tests/agent_fixture.h"
#include "logger-plugins/tablelog/tests/sqlite_rows.h"

#include <agentfw/agent_link.h>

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
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <set>

namespace soak {

namespace {

// Counts "<prefix>...Z" tokens in a text.
void count_tokens(const std::string &text, const std::string &prefix, std::map<std::string, int> &counts)
{
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        size_t end = text.find('Z', at);
        if (end != std::string::npos && end - at == prefix.size() + 8)
            counts[text.substr(at, end - at + 1)]++;
    }
}

// The kills of a daemon, each from the kill to the moment its process was
// seen gone: what it acknowledged in between may have died with it.
struct KillSpan {
    double start, end;
};

std::vector<KillSpan> kill_spans(const Journal &j, const std::string &target)
{
    std::vector<KillSpan> spans;
    for (const Window &w : j.faults)
        if (w.fault == "kill" && w.target == target)
            spans.push_back({w.start, std::max(w.start, w.end)});
    return spans;
}

// Acknowledged in the `seconds` before the kill, or while it was under way.
bool shortly_before(double acked, const KillSpan &k, double seconds)
{
    return acked > k.start - seconds && acked <= k.end;
}

// The same for any of the kills.
bool shortly_before(double acked, const std::vector<KillSpan> &kills, double seconds)
{
    for (const KillSpan &k : kills)
        if (shortly_before(acked, k, seconds))
            return true;
    return false;
}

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

// The run second of an event's local date-time ("%Y-%m-%d %H:%M:%S");
// NaN when it does not read.
double event_second(const char *date_time)
{
    struct tm t = {};
    const char *end = strptime(date_time, "%Y-%m-%d %H:%M:%S", &t);
    if (end == nullptr || *end != '\0')
        return std::numeric_limits<double>::quiet_NaN();
    t.tm_isdst = -1;
    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    const double run_start = wall.tv_sec + wall.tv_nsec / 1e9 - seconds_now();
    return static_cast<double>(mktime(&t)) - run_start;
}

// A keyed event the agent held: its kind (LOG_MSG_INFO or LOG_MSG_ERROR),
// edition, and the run seconds from when it came to when its upload reached
// the server (infinity while still stored).
struct HeldEvent {
    uint32_t type;
    std::string edition;
    double from, to;
};

// Every copy of an event the agent took, by token: for each copy the time
// (run seconds) the server had the upload that carried it; infinity for a
// copy still in the agent's store. `others` gets the information and error
// events without a token (other daemons' lines), which hold the same keys.
std::map<std::string, std::vector<double>> event_copies(Suite &suite, size_t *stored, size_t *uploaded,
                                                        std::vector<HeldEvent> *others,
                                                        std::set<std::string> *editions)
{
    std::map<std::string, std::vector<double>> copies;
    auto add = [&](const EVENT_RECORD_HEADER &header, const std::string &document, double at) {
        std::map<std::string, int> tokens;
        count_tokens(document, "soakL", tokens);
        for (const auto &[token, n] : tokens)
            copies[token].insert(copies[token].end(), n, at);
        if (!tokens.empty())
            editions->insert(header.objectGuid);
        else if (header.code == EVENT_ERROR_REPORT || header.code == EVENT_INFO_REPORT)
            others->push_back({header.code == EVENT_INFO_REPORT ? uint32_t(LOG_MSG_INFO) : uint32_t(LOG_MSG_ERROR),
                               header.objectGuid, event_second(header.dateTime), at});
    };
    const auto events = agent_test::UploadedEvents(suite.mgmt().requests());
    *uploaded = events.size();
    // The text of an information or error event is its XML document.
    const std::string scratch = suite.path("var/tmp/soak-event");
    const double now = seconds_now();
    for (const auto &e : events)
        add(e.header, agentdata_test::EventDocument(e.attachments, scratch),
            now - std::chrono::duration<double>(Clock::now() - e.received).count());
    *stored = 0;
    for (const std::string &file : files_below(suite.path("var/vtem/agentdata/emevents"))) {
        std::string name = file.substr(file.rfind('/') + 1);
        std::vector<agentdata_test::ReadRecord> part;
        if (name.rfind("events2", 0) == 0)
            part = agentdata_test::ReadPack(file);
        else if (name.rfind("events_", 0) == 0)
            part = agentdata_test::ReadSequentialFile(file);
        *stored += part.size();
        for (const auto &r : part)
            add(r.header, agentdata_test::EventDocument(r.attachments, scratch),
                std::numeric_limits<double>::infinity());
    }
    return copies;
}

CheckRow events_check(Suite &suite, const Journal &j)
{
    // Information and error lines of the mail daemon become events of the
    // mail edition before vtlogd acknowledges them. Those events are keyed
    // by their code: while the agent holds one of a code, a newer one of the
    // same code is not stored and one of the same second replaces it, until
    // the upload takes the held one away. The other daemons' lines go to the
    // same edition under the same keys. So a line without its event is
    // excused when another line of its kind that did arrive, ours or a
    // daemon's, held the key at that moment: taken before it (or within the
    // same second) and uploaded after it. What a kill -9 can take with it is
    // excused too: the events that vtlogd's sender held in memory (it sends about once a
    // second, so those of the last two seconds before a kill of vtlogd) and
    // those the agent had taken off its queue but not yet stored (the last
    // second before a kill of vtemagentd). Nothing else may be missing, and
    // no line may arrive twice.
    const std::vector<KillSpan> logger_kills = kill_spans(j, "vtlogd");
    const std::vector<KillSpan> agent_kills = kill_spans(j, "vtemagentd");
    // The slack between the agent's upload and the server having it, and
    // between vtlogd's acknowledgement and the event's time stamp.
    constexpr double kSlack = 2.0;
    struct Result {
        size_t stored = 0, uploaded = 0, lines = 0, arrived = 0, missing = 0, keyed = 0, excused = 0, twice = 0;
        std::string first;
        double missing_from = 0, missing_to = 0; // acknowledgement times of the missing lines
    };
    auto judge = [&] {
        Result r;
        std::vector<HeldEvent> others;
        std::set<std::string> editions;
        std::map<std::string, std::vector<double>> copies =
            event_copies(suite, &r.stored, &r.uploaded, &others, &editions);
        // What held each kind's key: the arrived lines (acknowledged,
        // uploaded) and the other daemons' lines that went to the same
        // edition (their time stamp, to the second, against the same
        // second of slack).
        std::map<uint32_t, std::vector<std::pair<double, double>>> holders;
        for (const Journal::LogLine &l : j.log_lines) {
            auto it = copies.find(l.token);
            if (it != copies.end() && it->second.size() == 1)
                holders[l.type].push_back({l.acked, it->second.front()});
        }
        for (const HeldEvent &e : others)
            if (editions.count(e.edition) != 0 && !std::isnan(e.from))
                holders[e.type].push_back({e.from, e.to});
        auto held = [&](const Journal::LogLine &l) {
            for (const auto &[acked, uploaded] : holders[l.type])
                if (acked <= l.acked + 1.0 && l.acked <= uploaded + kSlack)
                    return true;
            return false;
        };
        for (const Journal::LogLine &l : j.log_lines) {
            if (l.type != LOG_MSG_INFO && l.type != LOG_MSG_ERROR)
                continue;
            r.lines++;
            auto it = copies.find(l.token);
            size_t n = it == copies.end() ? 0 : it->second.size();
            r.arrived += n > 0;
            r.twice += n > 1;
            bool keyed = n == 0 && held(l);
            bool excused = n == 0 && !keyed &&
                           (shortly_before(l.acked, logger_kills, 2.0) || shortly_before(l.acked, agent_kills, 1.0));
            r.keyed += keyed;
            r.excused += excused;
            if (n == 0 && !keyed && !excused) {
                if (r.missing == 0)
                    r.missing_from = l.acked;
                r.missing_to = l.acked;
                r.missing++;
            }
            if ((n > 1 || (n == 0 && !keyed && !excused)) && r.first.empty())
                r.first = l.token + " in " + std::to_string(n) + " events, acknowledged at " +
                          std::to_string(static_cast<int>(l.acked)) + " s";
        }
        return r;
    };
    // Judged again after each new request of the agent (an upload among
    // them), until all is there or two upload periods and some have passed.
    constexpr int kUploadsMs = 200000;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kUploadsMs);
    Result r = judge();
    while ((r.missing > 0 || r.twice > 0) && Clock::now() < deadline) {
        const size_t seen = suite.mgmt().request_count();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        vt_test::poll_until([&] { return suite.mgmt().request_count() > seen; }, static_cast<int>(left.count()));
        r = judge();
    }
    return {"management events", r.missing == 0 && r.twice == 0,
            std::to_string(r.lines) + " lines, " + std::to_string(r.arrived) + " arrived as events (" +
                std::to_string(r.uploaded) + " events uploaded, " + std::to_string(r.stored) + " stored), " +
                std::to_string(r.keyed) + " held back by an event of their code, " + std::to_string(r.missing) +
                " missing, " + std::to_string(r.twice) + " more than once, " + std::to_string(r.excused) +
                " excused by kills" + (r.first.empty() ? "" : " (" + r.first + ")") +
                (r.missing == 0 ? ""
                                : ", missing lines acknowledged from " + std::to_string(static_cast<int>(r.missing_from)) +
                                      " s to " + std::to_string(static_cast<int>(r.missing_to)) + " s")};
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

std::vector<CheckRow> usage_checks(Suite &suite, const std::map<std::string, Usage> &warm)
{
    std::vector<CheckRow> rows;
    for (Daemon &d : suite.daemons()) {
        auto w = warm.find(d.name);
        Usage now = sample_usage(d.process->pid());
        CheckRow row{"resources of " + d.name, true, ""};
        char text[200];
        if (w == warm.end() || w->second.rss_kib < 0 || now.rss_kib < 0) {
            row.detail = "no sample";
        } else if (w->second.pid != now.pid) {
            snprintf(text, sizeof text, "restarted since the warm-up: RSS %ld KiB, %zu descriptors", now.rss_kib,
                     now.descriptors.size());
            row.detail = text;
        } else {
            double growth = 100.0 * static_cast<double>(now.rss_kib - w->second.rss_kib) /
                            static_cast<double>(w->second.rss_kib);
            std::string added;
            for (const auto &[fd, target] : now.descriptors) {
                auto was = w->second.descriptors.find(fd);
                if (was == w->second.descriptors.end() || was->second != target)
                    added += " " + std::to_string(fd) + "->" + target;
            }
            // Idle connections are pooled per endpoint of the local IPC
            // client (at most kMaxIdle each), so the sockets of a daemon vary
            // with the load it saw last; anything else must not grow.
            auto count = [](const std::map<int, std::string> &fds, bool sockets) {
                size_t n = 0;
                for (const auto &[fd, target] : fds)
                    n += (target.rfind("socket:", 0) == 0) == sockets;
                return n;
            };
            bool more = count(now.descriptors, false) > count(w->second.descriptors, false) ||
                        count(now.descriptors, true) > count(w->second.descriptors, true) + kPooledSockets;
            row.passed = (!kJudgeMemory || growth <= 10.0) && !more;
            snprintf(text, sizeof text, "RSS %ld -> %ld KiB (%+.1f %%%s), descriptors %zu -> %zu", w->second.rss_kib,
                     now.rss_kib, growth, kJudgeMemory ? "" : ", not judged under the address sanitizer",
                     w->second.descriptors.size(), now.descriptors.size());
            row.detail = text + (added.empty() ? "" : ", new:" + added);
        }
        rows.push_back(row);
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

std::vector<CheckRow> run_checks(Suite &suite, Journal &j, const std::map<std::string, Usage> &warm)
{
    std::vector<CheckRow> rows;
    rows.push_back(registry_check(j));
    for (CheckRow &r : log_checks(suite, j))
        rows.push_back(r);
    rows.push_back(quarantine_check(suite, j));
    rows.push_back(events_check(suite, j));
    rows.push_back(updates_check(suite, j));
    rows.push_back(answers_check(suite));
    for (CheckRow &r : usage_checks(suite, warm))
        rows.push_back(r);
    std::vector<std::string> crashes = suite.crash_files();
    std::string list;
    for (const std::string &c : crashes)
        list += " " + c.substr(suite.root().size() + 1);
    rows.push_back({"no core files or sanitizer reports", crashes.empty(), crashes.empty() ? "none" : list});
    for (CheckRow &r : fault_rows(j))
        rows.push_back(r);
    for (const auto &[what, c] : j.counts) {
        bool must_pass = what == "scan verdict";
        rows.push_back({"load: " + what, !must_pass || c.second == 0,
                        std::to_string(c.first) + " ok, " + std::to_string(c.second) + " failed"});
    }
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
