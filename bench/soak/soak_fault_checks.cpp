// The rows of the faults themselves: every fault class made and recovered
// from, every fault a run owes made, every end of a daemon's process
// explained by a kill, an ordered stop or an update run, and no request of
// the load failed but where a fault explains it (a wrong verdict never is).
// Also the windows and loss episodes the other rows judge by.
#include "bench/soak/soak.h"

#include <sys/wait.h>

#include <algorithm>
#include <cmath>

namespace soak {

namespace {

// How long after a fault's span a recovery of the watchdog's may begin and
// still follow it: the reports of the fault's refusals go to the process
// its recovery started, which may fail them a few seconds later (4 to 7 s
// in loaded runs) while it settles.
constexpr double kRecoveryFollowsWithin = 30.0;

// The faults of a daemon a watchdog's recovery can follow: its kills, stops
// and ordered stops, and the update runs for the daemons updates restart
// (as windows of the fault "update").
std::vector<Window> faults_of(const Journal &j, const Outputs &o, const std::string &daemon)
{
    std::vector<Window> out;
    for (const Window &w : j.faults)
        if (w.exercised && w.target == daemon && (w.fault == "kill" || w.fault == "stop" || w.fault == "ordered stop"))
            out.push_back(w);
    if (kRestartedByUpdates.count(daemon) != 0)
        for (const Outputs::UpdateRun &u : o.update_runs) {
            Window w;
            w.fault = "update";
            w.target = daemon;
            // The log's seconds are whole.
            w.start = u.from;
            w.end = u.to + 1;
            w.recovered = true;
            w.recovery = 0;
            out.push_back(w);
        }
    return out;
}

} // namespace

std::vector<Window> watchdog_recoveries(const Journal &j, const Outputs &o, const std::string &daemon)
{
    const std::vector<Window> faults = faults_of(j, o, daemon);
    std::vector<const Journal::Lifetime *> lives;
    for (const Journal::Lifetime &l : j.lifetimes)
        if (l.daemon == daemon)
            lives.push_back(&l);
    std::sort(lives.begin(), lives.end(),
              [](const Journal::Lifetime *a, const Journal::Lifetime *b) { return a->started < b->started; });
    std::vector<Window> out;
    for (const Journal::CountRise &rise : j.count_rises) {
        if (rise.daemon != daemon)
            continue;
        // The recovery stopped the process that failed the report, then
        // raised the count, then started the alternate instance and last the
        // daemon itself: it ends with the first process that is no
        // alternate started after every end around the rise.
        Window r;
        r.fault = "watchdog recovery";
        r.target = daemon;
        r.start = rise.before - kCountWrittenWithin;
        r.end = rise.after;
        r.recovered = true;
        double last_end = -1;
        for (const Journal::Lifetime *l : lives)
            if (l->ended >= 0 && l->may_have_ended_within(r.start - kSlack, rise.after + kSlack))
                last_end = std::max(last_end, l->seen >= 0 ? l->seen : l->ended);
        for (const Journal::Lifetime *l : lives)
            if (!l->alternate && last_end >= 0 && l->started >= last_end) {
                r.end = std::max(r.end, l->started);
                break;
            }
        for (const Window &f : faults)
            if (r.start <= f.excuse_to() + kRecoveryFollowsWithin && r.end >= f.start) {
                // Back as fast as the daemon came back from the fault.
                r.recovery = f.recovered ? f.recovery : 0.0;
                out.push_back(r);
                break;
            }
    }
    return out;
}

std::vector<Window> ending_windows(const Journal &j, const Outputs &o, const std::string &daemon)
{
    std::vector<Window> out;
    for (const Window &w : faults_of(j, o, daemon))
        if (w.fault != "stop")
            out.push_back(w);
    for (const Window &w : watchdog_recoveries(j, o, daemon))
        out.push_back(w);
    return out;
}

std::vector<std::pair<double, double>> loss_episodes(const Journal &j, const Outputs &o)
{
    // Every fault the run made and every update run that restarted vtlogd.
    std::vector<Window> windows;
    for (const Window &w : j.faults)
        if (w.exercised)
            windows.push_back(w);
    for (const Window &w : ending_windows(j, o, "vtlogd"))
        if (w.fault == "update" || w.fault == "watchdog recovery")
            windows.push_back(w);
    std::vector<std::pair<double, double>> spans;
    for (const Window &w : windows)
        spans.emplace_back(w.excuse_from(), w.excuse_to() + kReportAfter);
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<double, double>> merged;
    for (const auto &span : spans)
        if (!merged.empty() && span.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, span.second);
        else
            merged.push_back(span);
    return merged;
}

size_t episode_at(const std::vector<std::pair<double, double>> &episodes, double t)
{
    for (size_t e = 0; e < episodes.size(); ++e)
        if (t >= episodes[e].first && t <= episodes[e].second)
            return e;
    return episodes.size();
}

namespace {

// What a process's start belongs to: the kill, stop or ordered stop of its
// daemon or the update run within whose span it started, the suite's start
// for a daemon's first process, or nothing the run knows.
std::string start_of(const Journal &j, const Outputs &o, const Journal::Lifetime &l)
{
    std::vector<Window> windows = ending_windows(j, o, l.daemon);
    for (const Window &w : windows_of(j, "stop", l.daemon))
        windows.push_back(w);
    for (const Window &w : windows)
        if (l.started >= w.excuse_from() && l.started <= w.excuse_to())
            return "within the " +
                   (w.fault == "update"                ? std::string("update run")
                    : w.fault == "watchdog recovery" ? "watchdog's recovery of " + w.target
                                                       : w.fault + " of " + w.target) +
                   " at " + at_second(w.start);
    for (const Journal::Lifetime &other : j.lifetimes)
        if (other.daemon == l.daemon)
            return &other == &l ? "at the suite's start" : "outside every fault and update run";
    return {};
}

// "vtscand (PID 123, started at 40 s by PID 77 soak within the kill of
// vtscand at 38 s)".
std::string process_named(const Journal &j, const Outputs &o, const Journal::Lifetime &l)
{
    return l.daemon + " (PID " + std::to_string(l.pid) + ", started at " + at_second(l.started) + " by PID " +
           std::to_string(l.parent) + (l.parent_name.empty() ? "" : " " + l.parent_name) + " " + start_of(j, o, l) +
           ")";
}

} // namespace

CheckRow process_row(const Journal &j, const Outputs &o)
{
    size_t ends = 0, unexplained = 0, unowned = 0;
    std::map<std::string, size_t> by;
    std::string first, first_unowned;
    for (const Journal::Lifetime &l : j.lifetimes) {
        if (start_of(j, o, l) == "outside every fault and update run" && unowned++ == 0)
            first_unowned = process_named(j, o, l);
        if (l.ended < 0)
            continue;
        ends++;
        const Window *why = nullptr;
        const std::vector<Window> windows = ending_windows(j, o, l.daemon);
        for (const Window &w : windows)
            if (l.may_have_ended_within(w.start - kSlack, w.end + kSlack)) {
                why = &w;
                break;
            }
        if (why != nullptr) {
            by[why->fault]++;
            continue;
        }
        if (unexplained++ == 0)
            first = process_named(j, o, l) + " ended" +
                    (l.seen >= 0 ? " after " + at_second(l.seen) + " and by " : " at ") + at_second(l.ended) +
                    (l.wait_status < 0                ? ", how it ended not known to the driver"
                     : WIFSIGNALED(l.wait_status) ? ", killed by signal " + std::to_string(WTERMSIG(l.wait_status))
                                                  : ", exit status " + std::to_string(WEXITSTATUS(l.wait_status))) +
                    " [" + daemon_lines_about(o, l.daemon, std::floor(l.seen >= 0 ? l.seen : l.ended) - 1,
                                              l.ended + kReportAfter) +
                    "]";
    }
    CheckRow row;
    row.check = "every process end explained";
    row.verdict = verdict_of(unexplained == 0);
    row.detail = std::to_string(ends) + " ends: " + std::to_string(by["kill"]) + " by kills, " +
                 std::to_string(by["ordered stop"]) + " by ordered stops, " + std::to_string(by["update"]) + " by " +
                 std::to_string(o.update_runs.size()) + " update runs that installed, " +
                 std::to_string(by["watchdog recovery"]) + " by the watchdog's recoveries that followed them, " +
                 std::to_string(unexplained) +
                 " unexplained" + (first.empty() ? "" : " (" + first + ")") + "; " + std::to_string(unowned) +
                 " processes started outside every fault and update run" +
                 (first_unowned.empty() ? "" : " (" + first_unowned + ")");
    row.rule = "a daemon's process ended outside its kills and ordered stops, outside every update run whose log "
               "says it installed for the daemons updates restart, and outside the watchdog's recoveries of a report "
               "that followed one of these or a stop (dated by the daemon's failure count; each process named with "
               "its start, its parent and the fault or start it belongs to)";
    return row;
}

std::vector<CheckRow> owed_rows(const Journal &j, const Outputs &o)
{
    std::vector<CheckRow> rows;
    std::map<std::pair<std::string, std::string>, size_t> owed;
    std::vector<std::pair<std::string, std::string>> order;
    for (const OwedFault &f : kOwedFaults)
        if (owed[{f.fault, f.target}]++ == 0)
            order.emplace_back(f.fault, f.target);
    for (const auto &[fault, target] : order) {
        const size_t wanted = owed[{fault, target}];
        size_t made = 0;
        std::string name = fault + (target.empty() ? "" : " of " + target);
        for (const Window &w : windows_of(j, fault, target)) {
            if (fault == "hung relay") {
                // The queue overflowed: vtlogd reported lines of the alert
                // plug-in lost.
                for (const Outputs::LossReport &r : o.loss_reports)
                    if (r.plugin == "smtp" && r.lost && r.at + 1 >= w.start && r.at <= w.excuse_to() + kReportAfter) {
                        made++;
                        break;
                    }
            } else if (fault == "update in smtp outage") {
                // An update run restarted vtlogd inside the outage. The
                // process ended between its last sample alive and the first
                // that found it gone, which a loaded machine spaces apart.
                bool restarted = false;
                for (const Journal::Lifetime &l : j.lifetimes)
                    if (l.daemon == "vtlogd" && l.may_have_ended_within(w.start, w.end))
                        for (const Window &u : ending_windows(j, o, "vtlogd"))
                            restarted = restarted || (u.fault == "update" &&
                                                      l.may_have_ended_within(u.start - kSlack, u.end + kSlack));
                made += restarted;
            } else {
                made++;
            }
        }
        if (fault == "hung relay")
            name = "queue overflow in a hung relay";
        else if (fault == "update in smtp outage")
            name = "update restarting vtlogd in an smtp outage";
        rows.push_back({"owed: " + name, made >= wanted ? Verdict::pass : Verdict::not_exercised,
                        std::to_string(made) + " made of " + std::to_string(wanted),
                        "(not exercised: fewer made than a run owes; the faults of a shorter run are the first that "
                        "fit)"});
    }
    return rows;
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
// by a kill, stop or ordered stop of one of these daemons, or an update run
// that restarted it, that held while it was under way, from the fault until
// its recovery and the slack after (a client that waited on the old process
// gives up on its own time-out). No other fault explains a failure: the full
// log disk, the mail and management servers and the database are behind the
// logger, which must answer all the same. A wrong verdict ("scan verdict",
// "file daemon verdict") is never explained: a daemon that cannot scan must
// not answer.
const std::map<std::string, std::vector<std::string>> kGoesThrough = {
    {"scan", {"vtscand"}},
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
    {"urgent event", {"vtemagentd"}},
};
// The faults, the update runs that restarted a daemon and the watchdog's
// recoveries that followed them, as windows: a daemon an update run or the
// watchdog restarts was away within it, as it is within a stop of the
// driver's.
std::vector<Window> stop_windows(const Journal &j, const Outputs &o)
{
    std::vector<Window> windows;
    for (const Window &w : j.faults)
        if (w.exercised)
            windows.push_back(w);
    for (const std::string &daemon : kRestartedByUpdates)
        for (const Window &w : ending_windows(j, o, daemon))
            if (w.fault == "update")
                windows.push_back(w);
    for (const std::string &daemon : kWatchedDaemons)
        for (const Window &w : watchdog_recoveries(j, o, daemon))
            windows.push_back(w);
    return windows;
}

} // namespace

std::vector<CheckRow> load_rows(const Journal &j, const Outputs &o)
{
    std::vector<CheckRow> rows;
    const std::vector<Window> stops = stop_windows(j, o);
    for (const auto &[what, c] : j.counts) {
        auto through = kGoesThrough.find(what);
        auto explained = [&](const Journal::Failure &f) {
            if (through == kGoesThrough.end())
                return false;
            for (const Window &w : stops) {
                if (w.fault != "kill" && w.fault != "stop" && w.fault != "ordered stop" && w.fault != "update" &&
                    w.fault != "watchdog recovery")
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
            rule += ", or an update run that restarted it, or the watchdog's recovery of a report that followed one "
                    "(from the fault to the recovery and " +
                    std::to_string(static_cast<int>(kSlack)) + " s after)";
        rows.push_back({"load: " + what, verdict_of(unexplained == 0), detail, rule});
    }
    return rows;
}


} // namespace soak
