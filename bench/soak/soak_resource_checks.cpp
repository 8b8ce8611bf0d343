// The resource rows: every process of each daemon that lived long enough
// is judged from its warm-up to its last sample.
//
// Descriptors must not grow: the last three samples all above the most of
// the first half of the judged time (one odd sample, such as one taken as
// the process was being replaced, is no trend), beyond the working files
// that come and go with a daemon's work.
//
// Memory (not under the address sanitizer, whose quarantine holds freed
// memory back) must not grow beyond a tenth, outside the times work piled up
// in the daemon and, for vtuprad, its first update run; vtlogd may also keep
// the messages its management plug-in keeps. Work piles up in a fault's span
// (a plug-in stuck in a call leaves every message of that time queued in
// vtlogd; the management server gone leaves the agent's events for one
// larger upload; a stopped daemon finds its clients' requests waiting), and
// the allocator keeps what that work took: after each window in which
// vtlogd's plug-in was stuck, vtlogd must come back within a tenth of what
// it had before the window plus the messages it kept meanwhile.
#include "bench/soak/soak.h"

#include <vtux/liblog.h>

#include <algorithm>

namespace soak {

namespace {

// The idle connections one endpoint of the local IPC client keeps.
constexpr size_t kPooledSockets = 8;
// Working files a daemon may hold open at one moment and not at another:
// the agent's two event packs and their journals.
constexpr size_t kWorkingFiles = 4;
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
// Requests to the update server closer than this belong to one update run.
constexpr double kUpdateRunGap = 30.0;
// Samples a descriptor trend needs.
constexpr size_t kTrendSamples = 3;
// How long after a window that piled work up its memory has to come back:
// the window's recovery is the first line that went through again, but the
// backlog behind it drains at the plug-in's own pace (a mail at a time)
// and its memory goes back to the system only once it has.
constexpr double kDrainSeconds = 60.0;

// True when the fault piles work up in the daemon.
bool piles_up(const Window &w, const std::string &daemon)
{
    if (!w.exercised)
        return false;
    if (w.fault == "hung relay" || w.fault == "locked database")
        return daemon == "vtlogd";
    if (w.fault == "mgmt")
        return daemon == "vtemagentd";
    return w.fault == "stop" && w.target == daemon;
}

struct Span {
    double from, to;
};

// vtuprad's update runs as the update server saw them: each begins with a
// request for an index and goes on while requests follow closely.
std::vector<Span> update_runs(const Journal &j)
{
    std::vector<Span> runs;
    for (const auto &[t, path] : j.update_requests) {
        const bool index = path.size() >= 11 && path.compare(path.size() - 11, 11, "versions.id") == 0;
        if (index || runs.empty() || t - runs.back().to > kUpdateRunGap)
            runs.push_back({t, t});
        else
            runs.back().to = t;
    }
    return runs;
}

// vtuprad's first update run in the lifetime, or none. Each update runs on a
// thread of its own, and the allocator gives the first such thread an arena
// of its own, which keeps what that update used for the updates after it:
// memory steps up once, at the first update after the process started.
// Later updates are judged; a leak per update shows there.
const Span *first_update_in(const std::vector<Span> &runs, const Journal::Lifetime &l)
{
    if (l.daemon != "vtuprad")
        return nullptr;
    for (const Span &run : runs)
        if (run.from >= l.first() && run.from <= l.last())
            return &run;
    return nullptr;
}

size_t kept_between(const std::vector<double> &kept_at, double from, double to)
{
    return static_cast<size_t>(std::upper_bound(kept_at.begin(), kept_at.end(), to) -
                               std::upper_bound(kept_at.begin(), kept_at.end(), from));
}

// The growth of a lifetime's resident memory from its warm-up on, outside
// the times work piled up in it (and their backlog drained) and vtuprad's
// first update; `kept` gets the
// messages vtlogd's management plug-in can have kept in those times,
// `seconds` their length, `steps` each judged step and when it ended.
long judged_growth(const Journal &j, const Journal::Lifetime &l, const std::vector<Span> &runs,
                   const std::vector<double> &kept_at, size_t *kept, double *seconds,
                   std::vector<std::pair<long, double>> *steps)
{
    const Span *first_update = first_update_in(runs, l);
    auto piled = [&](double from, double to) {
        if (first_update != nullptr && from <= first_update->to + kSlack && to >= first_update->from - kSlack)
            return true;
        for (const Window &w : j.faults)
            if (piles_up(w, l.daemon) && from <= w.excuse_to() + kDrainSeconds && to >= w.start)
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
        steps->emplace_back(l.samples[i + 1].rss_kib - l.samples[i].rss_kib, to);
        *seconds += to - from;
        *kept += kept_between(kept_at, from, to);
    }
    return growth;
}

// After each window that piled work up in vtlogd: the lowest sample within
// kDrainSeconds after the window's span (before the next window begins)
// against the last before it. Empty when every window came back, else the
// first that did not; `detail` gets each window.
std::string windows_came_back(const Journal &j, const Journal::Lifetime &l, const std::vector<double> &kept_at,
                              std::string *detail)
{
    std::string failed;
    for (const Window &w : j.faults) {
        if (!piles_up(w, "vtlogd") || w.fault == "stop" || w.start < l.warm_at || w.excuse_to() > l.last())
            continue;
        double drained = w.excuse_to() + kDrainSeconds;
        for (const Window &next : j.faults)
            if (next.start > w.start && next.start < drained)
                drained = next.start;
        const Journal::Lifetime::Sample *before = nullptr, *after = nullptr;
        for (const Journal::Lifetime::Sample &s : l.samples) {
            if (s.at <= w.start)
                before = &s;
            // The first sample after the span counts even when it comes
            // after the next window's start.
            if (s.at >= w.excuse_to() && (after == nullptr || (s.at <= drained && s.rss_kib < after->rss_kib)))
                after = &s;
        }
        if (before == nullptr || after == nullptr)
            continue;
        const size_t kept = kept_between(kept_at, before->at, after->at);
        const long allowed = before->rss_kib + before->rss_kib * kGrowthTenths / 10 +
                             static_cast<long>(kept) * kKeptMessageBytes / 1024;
        char text[200];
        snprintf(text, sizeof text, "%s at %.0f s: %ld -> %ld KiB (allowed %ld with %zu more kept)", w.fault.c_str(),
                 w.start, before->rss_kib, after->rss_kib, allowed, kept);
        *detail += std::string(detail->empty() ? "" : "; ") + text;
        if (after->rss_kib > allowed && failed.empty())
            failed = text;
    }
    return failed;
}

// True when the last kTrendSamples samples of a lifetime all hold more
// descriptors than it held at any sample of the first half of its judged
// time: what leaks piles up. A leaked descriptor that outlives its file (a
// store file the agent removes once uploaded), that names a file a second
// time (one opened per event) or that is a pipe counts among the files,
// judged strictly. A process's working files, on the other hand, come and go
// with its work (the agent holds each event pack and its journal open until
// the next upload closes them), so a few more of them open at the end than
// at any earlier sample is no trend; a leak of files that stay on disk goes
// past that. Idle connections are pooled per endpoint of the local IPC
// client (at most kPooledSockets each), so the sockets of a daemon vary with
// the load it saw last.
bool descriptors_grew(const Journal::Lifetime &l)
{
    size_t files = 0, working = 0, sockets = 0;
    const double half = l.warm_at + (l.last() - l.warm_at) / 2;
    size_t later = 0;
    for (const Journal::Lifetime::Sample &s : l.samples) {
        if (s.at >= l.warm_at && s.at <= half) {
            files = std::max(files, s.files);
            working = std::max(working, s.working);
            sockets = std::max(sockets, s.sockets);
        } else if (s.at > half) {
            later++;
        }
    }
    if (later < kTrendSamples)
        return false;
    size_t end_files = SIZE_MAX, end_working = SIZE_MAX, end_sockets = SIZE_MAX;
    for (size_t i = l.samples.size() - kTrendSamples; i < l.samples.size(); ++i) {
        end_files = std::min(end_files, l.samples[i].files);
        end_working = std::min(end_working, l.samples[i].working);
        end_sockets = std::min(end_sockets, l.samples[i].sockets);
    }
    return end_files > files || end_working > working + kWorkingFiles || end_sockets > sockets + kPooledSockets;
}

// Judges one lifetime. Empty when it passes, else why not.
std::string judge_lifetime(const Journal &j, const Journal::Lifetime &l, const std::vector<Span> &runs,
                           const std::vector<double> &kept_at, bool judge_memory, std::string *detail)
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
    std::vector<std::pair<long, double>> steps;
    long growth = judged_growth(j, l, runs, kept_at, &kept, &seconds, &steps);
    long allowed = w.rss_kib * kGrowthTenths / 10;
    if (l.daemon == "vtlogd")
        allowed += static_cast<long>(kept) * kKeptMessageBytes / 1024;
    const Journal::Lifetime::Sample &end = l.samples.back();
    char text[300];
    snprintf(text, sizeof text,
             "PID %d, %.0f s: RSS %ld -> %ld KiB, %+ld KiB in %.0f s judged (allowed %+ld), descriptors %zu -> %zu",
             static_cast<int>(l.pid), l.last() - l.warm_at, w.rss_kib, end.rss_kib, growth, seconds, allowed,
             w.descriptors.size(), now.descriptors.size());
    *detail = text;
    if (l.daemon == "vtlogd")
        *detail += ", " + std::to_string(kept) + " messages more kept";
    std::string window_detail, window_failed;
    if (l.daemon == "vtlogd" && judge_memory) {
        window_failed = windows_came_back(j, l, kept_at, &window_detail);
        if (!window_detail.empty())
            *detail += "; after each stuck plug-in: " + window_detail;
    }
    if (more && !added.empty())
        *detail += ", new:" + added;
    if (more)
        return "descriptors grew";
    if (judge_memory && growth > allowed) {
        // Where it grew: the largest steps between two samples, by when.
        std::sort(steps.begin(), steps.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
        *detail += "; largest steps:";
        for (size_t i = 0; i < steps.size() && i < 3 && steps[i].first > 0; ++i)
            *detail += (i == 0 ? " " : ", ") + std::to_string(steps[i].first) + " KiB by " + at_second(steps[i].second);
        return "memory grew";
    }
    if (!window_failed.empty())
        return "memory did not come back after " + window_failed;
    return {};
}

} // namespace

std::vector<CheckRow> resource_rows(const Journal &j, const RunFacts &facts)
{
    // When the messages vtlogd's management plug-in keeps were acknowledged.
    std::vector<double> kept_at;
    for (const Journal::LogLine &line : j.log_lines)
        if (line.type == LOG_MSG_MALWARE || line.type == LOG_MSG_SPAM)
            kept_at.push_back(line.acked);
    std::sort(kept_at.begin(), kept_at.end());
    const std::vector<Span> runs = update_runs(j);
    std::vector<CheckRow> rows;
    for (const std::string &daemon : facts.daemons) {
        size_t lives = 0, judged = 0, failed = 0;
        std::string worst;
        for (const Journal::Lifetime &l : j.lifetimes) {
            // A process seen in one sample only is not counted.
            if (l.daemon != daemon || l.samples.size() < 2)
                continue;
            lives++;
            if (l.warm_at < 0 || l.last() - l.first() < facts.judged_life)
                continue;
            judged++;
            std::string detail;
            std::string why = judge_lifetime(j, l, runs, kept_at, facts.judge_memory, &detail);
            if (!why.empty() && failed++ == 0)
                worst = why + ": " + detail;
            else if (failed == 0)
                worst = detail; // the last one judged
        }
        std::string detail = std::to_string(judged) + " of " + std::to_string(lives) + " processes lived " +
                             std::to_string(facts.judged_life) + " s or more";
        if (!worst.empty())
            detail += std::string(failed != 0 ? "; " : "; the last: ") + worst;
        if (!facts.judge_memory)
            detail += "; memory not judged under the address sanitizer";
        std::string rule = "descriptors higher in each of the last three samples than anywhere in the first half "
                           "(open files that exist, one per file, by more than " +
                           std::to_string(kWorkingFiles) + "); memory a tenth above its warm-up level";
        if (daemon == "vtlogd")
            rule += " plus the messages it keeps, outside the windows that pile work up, or not back within a tenth "
                    "of its level before each stuck-plug-in window plus what it kept since";
        else
            rule += ", outside the windows that pile work up";
        rows.push_back({"resources of " + daemon, judged == 0 ? Verdict::not_exercised : verdict_of(failed == 0), detail,
                        rule + " (not exercised: no process lived long enough)"});
    }
    return rows;
}

} // namespace soak
