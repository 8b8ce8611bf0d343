// The update row: every update run whose log says it installed left the
// version installed that the server had published when it was ordered,
// found in the observer's record of the installed file at the run's end;
// and the latest version is installed at the end, in a full run without a
// further order.
#include "bench/soak/soak.h"

#include <vt_test/poll.h>
#include <vt_test/temp_install.h>

#include <vtux/xreg.h>

#include <algorithm>
#include <optional>
#include <regex>

namespace soak {

namespace {

// The version number an update file holds ("soak signatures N"); 0 for
// anything else.
int version_of(const std::string &content)
{
    static const std::string kPrefix = "soak signatures ";
    return content.rfind(kPrefix, 0) == 0 ? atoi(content.c_str() + kPrefix.size()) : 0;
}

// The version the update server had published when the run was ordered: the
// latest given before the order's log line's second ended (the load
// publishes, then orders).
int version_ordered(const Journal &j, const Outputs::UpdateRun &run)
{
    const double at = run.ordered.value_or(run.from) + 1;
    double order = -1;
    for (double t : j.updates_ordered)
        if (t < at)
            order = std::max(order, t);
    if (order < 0)
        order = at;
    return 1 + static_cast<int>(std::count_if(j.updates_published.begin(), j.updates_published.end(),
                                              [&](double p) { return p <= order; }));
}

// What the installation held at run second `t`, by the observer's record.
std::string installed_at(const Journal &j, double t)
{
    std::string content;
    for (const Journal::InstalledFile &f : j.installed)
        if (f.since <= t)
            content = f.content;
    return content;
}

// The first update run the log calls installed whose installation did not
// hold, at its end, the version it was ordered for, described; empty when
// none. `runs` gets the number of such runs judged.
std::string wrong_install(const Journal &j, const Outputs &o, size_t *runs)
{
    std::string first;
    *runs = 0;
    for (const Outputs::UpdateRun &run : o.update_runs) {
        if (!run.finished)
            continue;
        ++*runs;
        const int want = version_ordered(j, run);
        // The line's second is whole: the run ended within the next.
        const std::string held = installed_at(j, run.to + 1);
        if (version_of(held) >= want || !first.empty())
            continue;
        first = "the run ordered at " + at_second(run.ordered.value_or(run.from)) + " and done at " +
                at_second(run.to) + " said it installed, but version " + std::to_string(want) +
                " was not installed then (" + (held.empty() ? "no file" : "\"" + held + "\"") + ")";
    }
    return first;
}

} // namespace

CheckRow update_row(const Journal &j, const Outputs &o, const RunFacts &facts)
{
    const size_t published = j.updates_published.size();
    size_t runs = 0;
    const std::string wrong = wrong_install(j, o, &runs);
    // A further order is no fault of the update daemon's where the load's
    // last order never reached it or died with it: the order failed, or
    // the daemon was killed or stopped after it.
    double last_order = -1;
    for (double t : j.updates_published)
        last_order = std::max(last_order, t);
    bool excused = false;
    if (auto failures = j.failures.find("update ordered"); failures != j.failures.end())
        for (const Journal::Failure &f : failures->second)
            excused = excused || f.sent >= last_order;
    for (const Window &w : j.faults)
        excused = excused || (w.exercised && w.target == "vtuprad" && w.end >= last_order &&
                              (w.fault == "kill" || w.fault == "stop" || w.fault == "ordered stop"));
    const bool reordered = o.update_orders_needed > 0 && facts.seconds >= kFullRunSeconds && !excused;
    CheckRow row;
    row.check = "latest update installed";
    row.detail = "version " + std::to_string(1 + published) +
                 (o.update_installed ? " installed" : ", found \"" + o.update_file + "\"") +
                 (o.update_orders_needed > 0
                      ? " after " + std::to_string(o.update_orders_needed) + " further order(s)" +
                            (excused ? " (the last order of the load failed or its daemon ended after it)" : "")
                      : std::string(" without a further order")) +
                 ", " + std::to_string(published) + " published during the run; " + std::to_string(runs) +
                 " update runs said they installed, " + (wrong.empty() ? "each holding its version at its end" : wrong);
    row.verdict = !o.update_installed || !wrong.empty() || reordered ? Verdict::fail
                  : published == 0                                   ? Verdict::not_exercised
                                                                     : Verdict::pass;
    row.rule = "an update run whose log says it installed, at whose end the installation did not hold the version "
               "the server had published when it was ordered; the latest version the server published not installed "
               "at the end; in a run of " +
               std::to_string(kFullRunSeconds) +
               " s or more, the latest installed only after the final check ordered again, unless the load's last "
               "order failed or vtuprad was killed or stopped after it (not exercised: none published during the run)";
    return row;
}

std::vector<Outputs::UpdateRun> update_runs_in(const std::vector<std::string> &lines)
{
    static const std::regex ordered("[A-Za-z]+ Update ordered$");
    static const std::regex checked("Done checking for updates: ([0-9]+) location\\(s\\) to be updated");
    static const std::regex finished("Update finished\\. ([0-9]+) location\\(s\\) successfully updated");
    struct Mark {
        double at;
        int what; // 0 ordered, 1 checked, 2 finished
        unsigned long count;
    };
    std::vector<Mark> marks;
    for (const std::string &line : lines) {
        std::smatch m;
        if (std::regex_search(line, m, checked))
            marks.push_back({plain_log_second(line), 1, std::stoul(m[1])});
        else if (std::regex_search(line, m, finished))
            marks.push_back({plain_log_second(line), 2, std::stoul(m[1])});
        else if (line.find(" VTUPRAD ") != std::string::npos && std::regex_search(line, m, ordered))
            marks.push_back({plain_log_second(line), 0, 0});
    }
    std::stable_sort(marks.begin(), marks.end(), [](const Mark &a, const Mark &b) { return a.at < b.at; });
    // No time stands for "none": the log's whole seconds of the update
    // daemon's own run at its start can lie before the run's first second.
    std::vector<Outputs::UpdateRun> runs;
    std::optional<double> order;
    bool open = false; // a run that installs has begun, at `from`
    double from = 0;
    for (const Mark &mark : marks) {
        if (mark.what == 0) {
            order = mark.at;
        } else if (mark.what == 1) {
            open = mark.count > 0;
            from = mark.at;
        } else if (open) {
            if (mark.count > 0)
                runs.push_back({from, mark.at, order});
            open = false;
        }
    }
    // A run whose last line was lost with the logger it restarted: the
    // watchdog's hand-shake of a run here takes seconds.
    if (open)
        runs.push_back({from, from + 120, order, false});
    return runs;
}

std::vector<Outputs::UpdateRun> read_update_runs(Suite &suite)
{
    std::vector<std::string> lines;
    for (const std::string &file : plain_logs(suite))
        for (std::string &line : vt_test::read_lines(file))
            lines.push_back(std::move(line));
    return update_runs_in(lines);
}

void gather_update(Suite &suite, Journal &j, Outputs &o)
{
    constexpr int kLastOrderMs = 60000, kOrderMs = 20000, kFinalMs = 400000;
    const std::string want = "soak signatures " + std::to_string(1 + j.updates_published.size());
    const std::string file = suite.path(kUpdatedFile);
    auto installed = [&] { return vt_test::TempInstall::read_file(file) == want; };
    // An order, and the wait for what it installs; true once the latest
    // version is installed or a run said it installed and did not (the row
    // fails on that, and waiting on is of no use).
    auto order = [&] {
        const double ordered = seconds_now();
        xreg_set_string("/temp/upra/cupdate", ("final" + std::to_string(ordered)).c_str());
        {
            std::lock_guard<std::mutex> lock(j.mutex);
            j.updates_ordered.push_back(ordered);
        }
        o.update_orders_needed++;
        if (vt_test::poll_until(installed, kOrderMs))
            return true;
        Outputs now;
        now.update_runs = read_update_runs(suite);
        size_t runs = 0;
        std::lock_guard<std::mutex> lock(j.mutex);
        return !wrong_install(j, now, &runs).empty();
    };
    o.update_installed = j.updates_ordered.empty() ? installed() : vt_test::poll_until(installed, kLastOrderMs);
    if (!o.update_installed)
        o.update_installed = vt_test::poll_until(order, kFinalMs) && installed();
    o.update_file = vt_test::TempInstall::read_file(file);
}

} // namespace soak
