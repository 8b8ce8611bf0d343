// The checks at the end of a run. Gathering reads what the installation
// holds (the plain logs, the database, the quarantine, the update, the
// server's events) and asks every daemon once more; each row is then
// judged from the record alone: what was acknowledged is there (registry
// writes and saves in soak_registry_check.cpp, log lines, quarantine items,
// management events in soak_event_checks.cpp, alert mails in
// soak_alert_check.cpp) unless a fault excuses its loss or a report counts
// it, nothing is there twice, lines and rows hold the fields sent
// (soak_content_check.cpp), every update installed what it said
// (soak_update_check.cpp), every daemon answers, no daemon process grew
// (soak_resource_checks.cpp), nothing crashed, and the faults' own rows
// (soak_fault_checks.cpp).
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
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>

namespace soak {

// A token is the prefix, eight characters and a closing 'Z'. With "soakL" the 'Z' must stand 13
// characters after the start, so "soakL00000012Z" counts and a token cut short does not. Counts
// are added to what the map already holds, which lets gather_logs sum over several files and
// cells; a caller that wants one text's counts passes an empty map.
void count_tokens(const std::string &text, const std::string &prefix, std::map<std::string, int> &counts)
{
    // The search goes on one character after the last match, not after its 'Z', so a whole token
    // behind a cut one is still found: in "soakL000soakL00000012Z" the match at 0 has its 'Z' 21
    // away and is passed over, the one at 8 has it 13 away and counts.
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        size_t end = text.find('Z', at);
        if (end != std::string::npos && end - at == prefix.size() + 8)
            counts[text.substr(at, end - at + 1)]++;
    }
}

// The tokens come out sorted, not in the order of the text, and one that stands there n times is
// listed n times.
std::vector<std::string> tokens_in(const std::string &text, const std::string &prefix)
{
    std::map<std::string, int> counts;
    count_tokens(text, prefix, counts);
    std::vector<std::string> list;
    for (const auto &[token, n] : counts)
        list.insert(list.end(), static_cast<size_t>(n), token);
    return list;
}

// An empty target takes the windows of every target. Windows of faults that were not exercised are
// left out, so they can excuse nothing. The copies keep the journal's order; a caller that needs
// them by time sorts them itself, as the alert check does.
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

// The slack lies before the kill, since a line acknowledged shortly before it may still have been
// in the process's memory. A kill from 100 to 103 covers acknowledgements from 100 - kSlack to
// 103, both ends included.
bool died_with(double t, const std::vector<Window> &kills)
{
    for (const Window &k : kills)
        if (t >= k.start - kSlack && t <= k.end)
            return true;
    return false;
}

// Cuts the fraction off rather than rounding: 12.9 becomes "12 s".
std::string at_second(double t)
{
    return std::to_string(static_cast<int>(t)) + " s";
}

// Judges the plain log and the database by the same steps, each against the reports about its own
// plug-in. A line counts as arrived when its token was seen exactly once; every other line is a
// repeat, died with a kill, or is missing in the episode of its acknowledgement, where the reports
// must cover it.
std::vector<CheckRow> log_rows(const Journal &j, const Outputs &o)
{
    const std::vector<Window> kills = windows_of(j, "kill", "vtlogd");
    const std::vector<std::pair<double, double>> episodes = loss_episodes(j, o);
    // Every line the plug-in does not write is told in a report of vtlogd;
    // a report may count lines of the daemons' own too, so it must count at
    // least the load's lines missing within its loss episode (or outside
    // them all). What a killed vtlogd held dies untold.
    auto check = [&](const char *name, const std::map<std::string, int> &seen, bool database, const char *plugin) {
        // One slot per episode and a last one, at index episodes.size(), for the time outside them
        // all.
        std::vector<uint64_t> reported(episodes.size() + 1, 0), missing(episodes.size() + 1, 0);
        for (const Outputs::LossReport &r : o.loss_reports)
            if (r.plugin == plugin)
                reported[episode_at(episodes, r.at + 0.5)] += r.count;
        size_t lines = 0, twice = 0, by_kills = 0, untold = 0;
        std::string first;
        for (const Journal::LogLine &l : j.log_lines) {
            // In the database just these four types are looked for. Lines of other types are
            // skipped before they are counted, or each of them would show as missing there.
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
                if (first.empty())
                    first = l.token + " seen " + std::to_string(n) + " times";
            } else if (died_with(l.acked, kills)) {
                // Kills are tried before the line is put down as missing, so a line that may have
                // died with vtlogd uses up none of the reported count of its episode.
                by_kills++;
            } else {
                missing[episode_at(episodes, l.acked)]++;
            }
        }
        // Each episode is settled by itself, so a surplus of reports in one cannot hide a loss in
        // another. With 5 missing and 3 reported, 3 are covered and 2 untold; with 2 missing and 7
        // reported, 2 are covered and none untold, for the other 5 may be the daemons' own lines.
        size_t by_reports = 0;
        for (size_t e = 0; e <= episodes.size(); ++e) {
            by_reports += std::min(missing[e], reported[e]);
            if (missing[e] <= reported[e])
                continue;
            untold += missing[e] - reported[e];
            if (first.empty())
                first = std::to_string(missing[e]) + " missing " +
                        (e < episodes.size()
                             ? "from " + at_second(episodes[e].first) + " to " + at_second(episodes[e].second)
                             : std::string("outside every fault")) +
                        ", " + std::to_string(reported[e]) + " reported";
        }
        // The total missing is put together from its three parts: covered by reports, died with
        // kills, untold. Repeated lines are not among them.
        CheckRow row{name, verdict_of(untold == 0 && twice == 0),
                     std::to_string(lines) + " lines, " + std::to_string(by_reports + by_kills + untold) +
                         " missing (" + std::to_string(by_reports) + " counted in reports of " + plugin + ", " +
                         std::to_string(by_kills) + " died with logger kills), " + std::to_string(untold) +
                         " missing that no report counts, " + std::to_string(twice) + " more than once" +
                         (first.empty() ? "" : " (" + first + ")"),
                     ""};
        row.rule = std::string("an acknowledged line missing that no report of ") + plugin +
                   " within its loss episode counts, unless acknowledged in the " +
                   std::to_string(static_cast<int>(kSlack)) + " s before a kill of vtlogd; a line there more than once";
        return row;
    };
    return {check("log lines in the plain log", o.plain_log, false, "plainlog"),
            check("log lines in the database", o.database, true, "tablelog")};
}

// Judges both ways round: every item whose add succeeded must be listed, and no file may lie there
// without a listed item. The copies made during the load and at the end are compared with what
// quarantine_file gives for their subject, so no copy of the added bytes has to be kept.
CheckRow quarantine_row(const Journal &j, const Outputs &o)
{
    size_t missing = 0;
    std::string first;
    // The order of the conditions matters: the counter goes up just for a subject that is absent,
    // and its old value being 0 picks the first one for the detail.
    for (const std::string &t : j.quarantined)
        if (o.quarantine.subjects.count(t) == 0 && missing++ == 0)
            first = t + " missing";
    // Every copy out holds what was added with the item's subject.
    size_t differing = 0;
    auto compare = [&](const std::vector<std::pair<std::string, std::string>> &copies, const char *which) {
        // Again the count rises for each differing copy, while the detail keeps the first fault
        // found, so a missing item is named ahead of a wrong copy.
        for (const auto &[subject, bytes] : copies)
            if (bytes != quarantine_file(subject) && differing++ == 0 && first.empty())
                first = subject + " " + which + " holds " + std::to_string(bytes.size()) + " bytes other than the " +
                        std::to_string(quarantine_file(subject).size()) + " added";
    };
    compare(j.quarantine_copies, "copied out during the load");
    compare(o.quarantine.copied, "copied out at the end");
    CheckRow row;
    row.check = "quarantine";
    // The number of copies must equal the number of items, because an item that could not be
    // copied out leaves no entry in copied and the byte comparison would never notice it.
    row.verdict = verdict_of(o.quarantine.opened && o.quarantine.listed && missing == 0 &&
                             o.quarantine.orphans == 0 && differing == 0 &&
                             o.quarantine.copied.size() == o.quarantine.items);
    row.detail = std::to_string(j.quarantined.size()) + " added, " + std::to_string(o.quarantine.items) +
                 " listed, " + std::to_string(missing) + " missing, " + std::to_string(o.quarantine.orphans) +
                 " orphaned files; " + std::to_string(j.quarantine_copies.size()) + " copied out during the load and " +
                 std::to_string(o.quarantine.copied.size()) + " at the end, " + std::to_string(differing) +
                 " of them not what was added" + (o.quarantine.opened ? "" : ", the index does not open") +
                 (o.quarantine.opened && !o.quarantine.listed ? ", listing failed" : "") +
                 (first.empty() ? "" : " (" + first + ")");
    row.rule = "an item whose add succeeded is not listed; a file of an item the index does not list; the index "
               "does not open or list; a copy of an item (one made during the load, or of each listed item at the "
               "end) that does not hold byte for byte the file added with its subject, or a listed item that cannot "
               "be copied out";
    return row;
}

CheckRow answers_row(const Outputs &o)
{
    // gather_answers puts a space before each name it adds to down, which is why the text "not
    // running:" has none at its end.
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

// Judges from the gathered record alone, so everything in Outputs must be filled before the call.
// The order of the pushes is the order of the printed table.
std::vector<CheckRow> judge_all(const Journal &j, const Outputs &o, const RunFacts &facts)
{
    std::vector<CheckRow> rows;
    rows.push_back(registry_row(j));
    for (CheckRow &r : log_rows(j, o))
        rows.push_back(r);
    rows.push_back(content_row(j, o));
    rows.push_back(quarantine_row(j, o));
    rows.push_back(events_row(j, o));
    rows.push_back(alert_row(j, o));
    rows.push_back(update_row(j, o, facts));
    rows.push_back(answers_row(o));
    rows.push_back(process_row(j, o));
    for (CheckRow &r : resource_rows(j, o, facts))
        rows.push_back(r);
    rows.push_back(crash_row(o));
    for (CheckRow &r : fault_rows(j, facts))
        rows.push_back(r);
    for (CheckRow &r : owed_rows(j, o))
        rows.push_back(r);
    for (CheckRow &r : load_rows(j, o))
        rows.push_back(r);
    return rows;
}

namespace {

// Fills the two token counts that log_rows compares with the journal. The wait for the last line
// sent has to come before the counting, or lines still on their way would be taken for lost.
void gather_logs(Suite &suite, const Journal &j, Outputs &o)
{
    // Whatever vtlogd still holds reaches its outputs first.
    std::string last = j.log_lines.empty() ? "" : j.log_lines.back().token;
    // The result of the wait is not looked at: if the last line has not come after 60 s, counting
    // starts all the same and log_rows decides whether its absence is excused.
    vt_test::poll_until(
        [&] { return vt_test::TempInstall::read_file(suite.path("var/log/vantrel.log")).find(last) != std::string::npos; },
        60000);
    for (const std::string &file : plain_logs(suite))
        count_tokens(vt_test::TempInstall::read_file(file), "soakL", o.plain_log);
    // A line's text lies in a column that depends on its type, so all four are searched. Empty
    // cells are skipped; a token found in two cells counts twice and shows as a repeat.
    for (const auto &row : tablelog_test::query(
             suite.database(), "SELECT inf_msg, err_msg, mal_object, spa_subject FROM tablelog_events"))
        for (const auto &cell : row)
            if (cell)
                count_tokens(*cell, "soakL", o.database);
}

// Every listed item copied out, as its owner would take it back (a copy
// leaves it in place): each into the same file (every item has the same
// original name), read and removed before the next is written.
void copy_out_quarantine(Suite &suite, libquar2_qdir *q, const std::map<uint64_t, std::string> &subjects,
                         Outputs &o)
{
    // The library takes a plain function as callback, and a lambda that captures could not be
    // passed as one. These statics hand it the caller's data instead. They are set anew on each
    // call and point at objects of the caller, so they must not be used after the return, nor by
    // two threads at once.
    static const std::map<uint64_t, std::string> *named;
    static Outputs::Quarantine *copies;
    named = &subjects;
    copies = &o.quarantine;
    const std::string target = suite.path("srv/checked");
    mkdir(target.c_str(), 0755);
    // The return value is not used: an item that fails to come out is missing from copied, and
    // quarantine_row sees the count fall short of the items.
    libquar2_restore(q, target.c_str(), QPN_SZ_SUBJECT, "soakQ*", VTQ_JUST_COPY | VTQ_FILE, nullptr,
                     [](lq_restore_status *status) {
                         const std::string item = status->path != nullptr ? status->path : "";
                         const size_t cut = item.rfind('_');
                         // The id is the number behind the last underscore of the path, so a path
                         // ending in "_17" gives 17. It leads back to the subject noted in the
                         // listing; an id not listed is passed over.
                         const uint64_t id = cut == std::string::npos ? 0 : strtoull(item.c_str() + cut + 1, nullptr, 10);
                         auto subject = named->find(id);
                         if (status->failed == 0 && subject != named->end() && status->destination != nullptr) {
                             copies->copied.emplace_back(subject->second,
                                                         vt_test::TempInstall::read_file(status->destination));
                             unlink(status->destination);
                         }
                     });
}

// Lists the items, copies them out, then looks for files no item owns. If the quarantine does not
// open it returns at once, and quarantine_row fails on the opened flag.
void gather_quarantine(Suite &suite, Outputs &o)
{
    libquar2_qdir *q = nullptr;
    if (libquar2_open_quarantine("malware", 0, &q) != VT_OK)
        return;
    o.quarantine.opened = true;
    // Statics for the same reason as in copy_out_quarantine: the list callback cannot capture.
    static Outputs::Quarantine *listing;
    static std::map<uint64_t, std::string> *ids;
    std::map<uint64_t, std::string> i;
    listing = &o.quarantine;
    ids = &i;
    o.quarantine.listed = libquar2_list(q, [](lq_item_info *info) {
                              (*ids)[info->uuid];
                              if (lq_param *p = lq_filedata_get_param(info->metadata, QPN_SZ_SUBJECT);
                                  p != nullptr && p->value.text) {
                                  listing->subjects.insert(p->value.text);
                                  (*ids)[info->uuid] = p->value.text;
                              }
                          }) == VT_OK;
    if (o.quarantine.listed)
        copy_out_quarantine(suite, q, i, o);
    // The path is copied while the handle is still open, as q may not be touched after the close
    // below.
    std::string dir = q->path != nullptr ? q->path : "";
    libquar2_close_quarantine(q);
    o.quarantine.items = i.size();
    for (const std::string &file : files_below(dir)) {
        std::string name = file.substr(file.rfind('/') + 1);
        // The id starts behind the eight characters of "malware_", and reading stops at the first
        // character that is no digit: "malware_42" gives 42. Files with other names are left out
        // of the count. After a listing that failed, files of items it did not reach count as
        // orphans too.
        if (name.rfind("malware_", 0) == 0 && i.count(strtoull(name.c_str() + 8, nullptr, 10)) == 0)
            o.quarantine.orphans++;
    }
}

// Asks for real work from the daemons, not just for a running process. It writes to the registry
// and the log itself, so run_checks calls it after the logs have been counted.
void gather_answers(Suite &suite, Outputs &o)
{
    // The final update order installs before its run has started again
    // the daemons it stopped: each is given the time a start takes.
    constexpr int kStartMs = 30000;
    for (Daemon &d : suite.daemons()) {
        bool up = vt_test::poll_until([&] { return d.process->running(); }, kStartMs);
        // A socket path that ends in a slash names no socket, so such a daemon is judged by its
        // process alone. For the others a running process is not enough: the socket must be there
        // as well.
        if (up && !d.process->socket_path().ends_with("/"))
            up = vt_test::wait_for_socket(d.process->socket_path(), 10000);
        if (!up)
            o.answers.down += " " + d.name + " (PID file: " + std::to_string(d.process->pid()) + ")";
    }
    vt_test::ScanRequest scan(suite.path("srv/virus-small"), 0);
    // The scan must both succeed and find the virus; a scan that returns VT_OK with a clean result
    // fails the check.
    o.answers.scanned = scan.send() == VT_OK && (scan.r.result & LIBSCAN_R_INFECTED) != 0;
    o.answers.registry = xreg_set_string("/Soak/Final", "1") == 0;
    const std::string t = token("soakF", 1);
    o.answers.logged = vt_test::poll_until(
        [&] {
            // The line is sent again on each try, so one lost while vtlogd is starting does not
            // fail the check. The prefix "soakF" keeps these repeats apart from the load's "soakL"
            // tokens, where they would look like lines stored twice.
            vt_test::send_log(vt_test::log_text(LOG_SRC_VTTESTD, t));
            return vt_test::TempInstall::read_file(suite.path("var/log/vantrel.log")).find(t) != std::string::npos;
        },
        60000);
    o.answers.console = suite.console({"info"}).status == 0;
}

} // namespace

// Matches on the start of the file name, so files with something after "vantrel.log", such as
// rotated ones, are taken too. They come in directory order, not by time, so readers that need
// order sort what they read.
std::vector<std::string> plain_logs(Suite &suite)
{
    std::vector<std::string> files;
    for (const std::string &file : files_below(suite.path("var/log")))
        if (file.find("/vantrel.log") != std::string::npos)
            files.push_back(file);
    return files;
}

// Goes down through all subdirectories and gives full paths in no set order. A directory that
// cannot be opened yields nothing, which a caller cannot tell from an empty one.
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
        // lstat does not follow links: a symbolic link is listed as a file, so a link to a
        // directory above cannot make the recursion endless. An entry removed since readdir saw it
        // is skipped.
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

// Reads one process's memory and descriptors from /proc. For a pid of 0 or less just the pid is
// set. The process may end while it is read; what can no longer be read then keeps its initial
// value or is not counted.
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
    // Files are told apart by device and inode, so one file open through several descriptors
    // counts once.
    std::set<std::pair<dev_t, ino_t>> files;
    for (const auto &[fd, target] : u.descriptors) {
        if (target.rfind("socket:", 0) == 0)
            continue;
        struct stat st {};
        const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        // stat on the /proc link reaches the open file itself, even one already deleted. The link
        // count leaves such deleted files out, and S_ISREG leaves out pipes and devices.
        if (stat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 0 &&
            files.insert({st.st_dev, st.st_ino}).second)
            u.working_files++;
    }
    return u;
}

// Turns the local time at the start of a log line, month first, into seconds of the run, without
// fractions. A line without such a time gives NaN, which compares false with everything, so
// callers must drop it before they sort.
double plain_log_second(const std::string &line)
{
    struct tm t = {};
    const char *end = strptime(line.c_str(), "%m/%d/%Y %H:%M:%S", &t);
    if (end == nullptr)
        return std::numeric_limits<double>::quiet_NaN();
    // Lets mktime find out whether summer time applied; the zero from the initialisation would
    // claim that it did not and put summer lines an hour off.
    t.tm_isdst = -1;
    return run_second(timespec{mktime(&t), 0});
}

// Each report is taken from one place: those about tablelog from the plain log, since the database
// is the very thing that plug-in fills, and those about other plug-ins from the database. A report
// that stands in both is therefore not counted twice.
std::vector<Outputs::LossReport> read_loss_reports(Suite &suite)
{
    // The groups are plug-in, verb, count and the note on the fate. "plugin 'smtp' lost 3 line(s):
    // " gives smtp, lost, 3 and no fourth group, so fate_unknown is false.
    static const std::regex report(
        "plugin '([a-z]+)' (lost|could not deliver|was handed) ([0-9]+) line\\(s\\)( whose fate is unknown)?: ");
    std::vector<Outputs::LossReport> reports;
    std::smatch m;
    for (const std::string &file : plain_logs(suite))
        for (const std::string &line : vt_test::read_lines(file))
            if (line.find("VTLOGD ERROR: plugin 'tablelog' ") != std::string::npos &&
                std::regex_search(line, m, report))
                reports.push_back({m[1], m[2] == "lost", plain_log_second(line), std::stoull(m[3]), m[4].matched});
    // The LIKE pattern is a rough first choice, with the doubled quote standing for one quote in
    // SQL; the regular expression then decides and reads the values.
    for (const auto &row : tablelog_test::query(
             suite.database(), "SELECT time, err_msg FROM tablelog_events WHERE err_msg LIKE 'plugin ''% line(s)%: %'"))
        if (row[0] && row[1] && std::regex_search(*row[1], m, report) && m[1] != "tablelog")
            reports.push_back({m[1], m[2] == "lost", run_second(timespec{static_cast<time_t>(std::stoll(*row[0])), 0}),
                               std::stoull(m[3]), m[4].matched});
    return reports;
}

std::vector<double> read_engine_switches(Suite &suite)
{
    std::vector<double> at;
    for (const std::string &file : plain_logs(suite))
        for (const std::string &line : vt_test::read_lines(file))
            if (line.find(" VTSCAND INFO: switching AV engines") != std::string::npos) {
                const double second = plain_log_second(line);
                if (!std::isnan(second))
                    at.push_back(second);
            }
    // The files are read in directory order, so the times have to be sorted here; NaN was kept out
    // above, as it would break the sort.
    std::sort(at.begin(), at.end());
    return at;
}

namespace {

// A daemon's tag in the plain log: its name in capitals.
std::string log_tag(const std::string &daemon)
{
    std::string tag;
    for (char c : daemon)
        tag += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return tag;
}

} // namespace

// Collects what the daemons said of their troubles for use in the details of the checks: VTMOND
// lines of every level, but of the watched daemons just errors and warnings. The kept text starts
// at the daemon's tag, without the time.
std::vector<std::pair<double, std::string>> read_daemon_lines(Suite &suite)
{
    std::vector<std::string> tags = {" VTMOND "};
    for (const std::string &daemon : kWatchedDaemons) {
        tags.push_back(" " + log_tag(daemon) + " ERROR: ");
        tags.push_back(" " + log_tag(daemon) + " WARNING: ");
    }
    std::vector<std::pair<double, std::string>> lines;
    for (const std::string &file : plain_logs(suite))
        for (const std::string &line : vt_test::read_lines(file))
            for (const std::string &tag : tags)
                if (const size_t at = line.find(tag); at != std::string::npos) {
                    const double second = plain_log_second(line);
                    if (!std::isnan(second))
                        lines.emplace_back(second, line.substr(at + 1));
                    // Stops at the first tag that matches, so a line that holds several of them is
                    // kept once.
                    break;
                }
    // Stable, because times are whole seconds: lines of the same second keep the order in which
    // they were read.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    return lines;
}

// Quotes the first four lines from the span, both ends included, and gives the number of the rest:
// of seven lines, four are shown and "3 more" follows. With no match it says so, so the result is
// never empty.
std::string daemon_lines_about(const Outputs &o, const std::string &daemon, double from, double to)
{
    constexpr size_t kMost = 4;
    const std::string tag = log_tag(daemon);
    std::string said;
    size_t told = 0, more = 0;
    for (const auto &[second, text] : o.daemon_lines) {
        if (second < from || second > to)
            continue;
        // Takes lines the daemon wrote itself, by the tag at their start, and lines of others that
        // name it in its own spelling between spaces.
        if (!text.starts_with(tag + " ") && text.find(" " + daemon + " ") == std::string::npos)
            continue;
        if (told++ < kMost)
            said += (said.empty() ? "" : "; ") + at_second(second) + ": " + text;
        else
            more++;
    }
    if (more != 0)
        said += "; " + std::to_string(more) + " more";
    return said.empty() ? "nothing said of it in the plain log from " + at_second(from) + " to " + at_second(to)
                        : said;
}

// Gathers everything, then judges. The order counts: the load's logs are read before
// gather_answers writes lines of its own, and the observer runs until all gathering that may
// restart daemons is over.
std::vector<CheckRow> run_checks(Suite &suite, Journal &j, Observer &observer, const RunFacts &facts)
{
    Outputs o;
    gather_logs(suite, j, o);
    gather_fields(suite, o);
    gather_quarantine(suite, o);
    gather_events(suite, j, observer, o);
    gather_alerts(suite, j, o);
    gather_update(suite, j, o);
    gather_answers(suite, o);
    // The observer's last sample ends every process's life in the journal.
    observer.stop();
    // After the final updates, whose restarts the process ends must find.
    o.update_runs = read_update_runs(suite);
    // Read anew in place of those gather_alerts left, as vtlogd may have reported more losses
    // since then.
    o.loss_reports = read_loss_reports(suite);
    o.engine_switches = read_engine_switches(suite);
    o.daemon_lines = read_daemon_lines(suite);
    for (const std::string &c : suite.crash_files())
        o.crash_files.push_back(c.substr(suite.root().size() + 1));
    return judge_all(j, o, facts);
}

// A check that was not exercised fails a run of kFullRunSeconds or more, while a shorter run may
// not have had the time to reach it.
bool fails_run(const CheckRow &row, int seconds)
{
    return row.verdict == Verdict::fail || (seconds >= kFullRunSeconds && row.verdict == Verdict::not_exercised);
}

// Returns the number of rows that fail the run, by the same fails_run that decides whether a row's
// rule is printed. In a short run a row can read "not exercised" without being counted.
int print_table(const std::vector<CheckRow> &rows, int seconds)
{
    int failed = 0;
    const bool full = seconds >= kFullRunSeconds;
    printf("\n%-40s %-13s %s\n", "check", "result", "detail");
    printf("%-40s %-13s %s\n", std::string(40, '-').c_str(), "-------------", std::string(40, '-').c_str());
    for (const CheckRow &r : rows) {
        const char *result = r.verdict == Verdict::pass ? "pass" : r.verdict == Verdict::fail ? "FAIL" : "not exercised";
        printf("%-40s %-13s %s\n", r.check.c_str(), result, r.detail.c_str());
        if (fails_run(r, seconds)) {
            failed++;
            printf("%-40s %-13s fails when: %s\n", "", "", r.rule.c_str());
        }
    }
    if (full)
        printf("(a run of %d s or more fails on a check not exercised)\n", kFullRunSeconds);
    // Output to a file or pipe is buffered, so the table is pushed out here and is not lost should
    // the program end abruptly afterwards.
    fflush(stdout);
    return failed;
}

} // namespace soak
