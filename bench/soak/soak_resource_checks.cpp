// The resource rows: every process of each daemon that lived long enough
// is judged from its warm-up to its last sample, by levels: a level is the
// lowest of a few samples, where the work in flight at one moment weighs
// least. The scan daemon's levels are read from the samples the load took
// while none of its scans was in flight (kQuietDaemon): its memory moves
// by the files it is scanning, megabytes at a time.
//
// Descriptors must not grow: the last three samples all above the most of
// the first half of the judged time (one odd sample, such as one taken as
// the process was being replaced, is no trend), beyond the working files
// that come and go with a daemon's work.
//
// Memory must not grow beyond a tenth of its warm-up level (a mebibyte where
// nothing was in flight, where the level moves by the allocator alone: a
// few hundred KiB over a life), outside the times work piled up
// in the daemon and, for vtuprad, its first update run; vtlogd may also keep
// the messages its management plug-in keeps. Work piles up in a fault's span
// (a plug-in stuck in a call leaves every message of that time queued in
// vtlogd; the management server gone leaves the agent's events for one
// larger upload; a stopped daemon finds its clients' requests waiting), and
// the allocator keeps what that work took: the growth counted is that of
// each stretch between such windows, its last level against its first.
// After each window in which vtlogd's plug-in was stuck, vtlogd must come
// back within a tenth of what it had before the window plus the messages it
// kept meanwhile.
//
// Under the address sanitizer every process's memory also holds the
// sanitizer's own bookkeeping, which grows with the process's work: the
// stack traces of each new path that allocates (kept for its reports), the
// size classes its allocator has touched and their shadow. A release build
// of vtemclientd holds within 40 KiB over thirteen minutes where the
// sanitizer's took 3 MiB in four. So there each daemon's memory is allowed
// what that bookkeeping took in the soak's sound runs under the sanitizer
// (kSanitizerAllowances): some at once, since a young life meets most new
// paths in its first minutes, and some for each minute judged, since the
// faults lead it down new paths all along; a leak of more than that a
// minute fails. The scan daemon's own allowance there replaces its
// mebibyte where nothing was in flight. The memory of the logger and the
// update daemon is not judged there: a young logger's level climbed 6 MiB
// in its first 45 s under the sanitizer and 3 MiB in five minutes of an
// older one, and the first update run of each of the update daemon's
// lives raises its level by up to 9 MiB (14 to 24 MiB, where a life that
// updated at its start stays at 24 MiB), neither of which an allowance
// tells from a leak in the minutes a run gives them; the run on the
// package's release build judges them (and the rest without the sanitizer).
//
// Under the address sanitizer the scan daemon's level also steps up where it
// switched to a newly loaded engine: loading the database allocates and
// frees thousands of blocks, and the sanitizer's allocator keeps resident
// part of the size classes they took, with their shadow. It keeps no more
// after a few reloads, and a build without the sanitizer keeps none
// (kSwitchKeptKib says what was measured): each switch in the judged time,
// up to kSwitchesKept, adds that much to the scan daemon's allowance there.
#include "bench/soak/soak.h"

#include <vtux/liblog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <span>

namespace soak {

namespace {

// The idle connections one endpoint of the local IPC client keeps.
constexpr size_t kPooledSockets = 8;
// Working files a daemon may hold open at one moment and not at another:
// the agent's two event packs and their journals.
constexpr size_t kWorkingFiles = 4;
// Resident memory a process may gain after its warm-up, as a share of what
// it had then (1 / kGrowthShare), beside what it is known to keep; where
// nothing was in flight, a fixed amount.
constexpr long kGrowthShare = 10;
constexpr long kQuietGrowthKib = 1024;
// What the address sanitizer's allocator may keep in the scan daemon at
// each of its first kSwitchesKept engine switches. Measured: a switch in
// the soak raised the level by 450 to 900 KiB (the size classes the load
// used, their shadow, the loading thread's stack); a loop of 200 reloads of
// the soak's database kept 360 KiB each at the first, 1184 KiB by the 20th
// and nothing more up to the 200th; a build without the sanitizer keeps
// none (28 KiB over 200 reloads, nothing at a switch in the soak).
constexpr long kSwitchKeptKib = 1024;
constexpr size_t kSwitchesKept = 2;
// vtlogd's management plug-in keeps the mail daemon's malware and spam
// messages until its next report (at most 10 000 of each: a report empties
// them; they live on in its state file across restarts). Each costs its
// copy of the message and of the request it came in: about 1.1 KiB of heap
// in a dozen allocations, 1.0 to 1.3 KiB of resident memory as the soak's
// release runs measure it. Twice that is allowed.
constexpr long kKeptMessageBytes = 2048;
// What the address sanitizer's bookkeeping may add to a daemon's memory in
// its judged time (KiB): at once, and for each minute judged. About twice
// the most the soak's sound runs under the sanitizer gained (runs of 30 s,
// 90 s, 10, 17 and 30 minutes at load 2 to 60), e.g. vtemclientd 1.6 MiB in
// its first 80 s and 4.2 MiB in 29 minutes, vtemagentd 0.9 MiB in its first
// 45 s, vtscand 2.7 MiB in 15 minutes, vtregd 1.1 MiB in 20, vtmond 1.7 MiB
// in 16.
struct SanitizerAllowance {
    long at_once_kib, per_minute_kib;
};
const std::map<std::string, SanitizerAllowance> kSanitizerAllowances = {
    {"vtregd", {2048, 256}},      {"vtmond", {2048, 384}},  {"vtscand", {1024, 384}},
    {"vtemagentd", {2048, 256}},  {"vtfiled", {2048, 256}}, {"vtemclientd", {3072, 768}},
};

// The daemon's allowance for the sanitizer's bookkeeping where its program
// carries the sanitizer, else null; there no memory of a daemon without one
// is judged.
const SanitizerAllowance *sanitizer_allowance(const std::string &daemon, bool sanitized)
{
    auto found = kSanitizerAllowances.find(daemon);
    return sanitized && found != kSanitizerAllowances.end() ? &found->second : nullptr;
}
// Requests to the update server closer than this belong to one update run.
constexpr double kUpdateRunGap = 30.0;
// Samples a descriptor trend needs.
constexpr size_t kTrendSamples = 3;
// The samples whose lowest is a level, at each end of a stretch.
constexpr size_t kLevelSamples = 3;
// How long after a window that piled work up its memory has to come back:
// the window's recovery is the first line that went through again, but the
// backlog behind it drains at the plug-in's own pace (a mail at a time)
// and its memory goes back to the system only once it has.
constexpr double kDrainSeconds = 60.0;

using Sample = Journal::Lifetime::Sample;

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

// The samples a lifetime is judged by: the quiet ones of the scan daemon,
// every sample of the others.
std::vector<const Sample *> judged_samples(const Journal::Lifetime &l)
{
    std::vector<const Sample *> out;
    for (const Sample &s : l.samples)
        if (l.daemon != kQuietDaemon || s.quiet)
            out.push_back(&s);
    return out;
}

// The lowest resident memory of the samples.
long level(std::span<const Sample *const> samples)
{
    long lowest = std::numeric_limits<long>::max();
    for (const Sample *s : samples)
        lowest = std::min(lowest, s->rss_kib);
    return lowest;
}

struct Growth {
    long kib = 0;          // the growth judged
    double seconds = 0;    // over this time
    size_t kept = 0;       // messages vtlogd's management plug-in can have kept meanwhile
    std::string stretches; // each stretch judged: "<from>-<to> s: <first> -> <last> KiB"
};

// The growth of a lifetime's resident memory from its warm-up on: the
// stretches between the times work piled up in it (and their backlog
// drained) and vtuprad's first update, each from the level of its first
// samples to the level of its last. A stretch too short for two levels is
// not judged.
Growth judged_growth(const Journal &j, const Journal::Lifetime &l, const std::vector<Span> &runs,
                     const std::vector<double> &kept_at)
{
    const Span *first_update = first_update_in(runs, l);
    auto piled = [&](double at) {
        if (first_update != nullptr && at >= first_update->from - kSlack && at <= first_update->to + kSlack)
            return true;
        for (const Window &w : j.faults)
            if (piles_up(w, l.daemon) && at >= w.start && at <= w.excuse_to() + kDrainSeconds)
                return true;
        return false;
    };
    Growth g;
    std::vector<const Sample *> stretch;
    auto close = [&] {
        if (stretch.size() >= 2 * kLevelSamples) {
            const std::span<const Sample *const> all(stretch);
            const long first = level(all.first(kLevelSamples)), last = level(all.last(kLevelSamples));
            g.kib += last - first;
            g.seconds += stretch.back()->at - stretch.front()->at;
            g.kept += kept_between(kept_at, stretch.front()->at, stretch.back()->at);
            char text[120];
            snprintf(text, sizeof text, "%.0f-%.0f s: %ld -> %ld KiB", stretch.front()->at, stretch.back()->at, first,
                     last);
            g.stretches += std::string(g.stretches.empty() ? "" : ", ") + text;
        }
        stretch.clear();
    };
    for (const Sample *s : judged_samples(l)) {
        if (s->at < l.warm_at)
            continue;
        if (piled(s->at))
            close();
        else
            stretch.push_back(s);
    }
    close();
    return g;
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
        const Sample *before = nullptr, *after = nullptr;
        for (const Sample &s : l.samples) {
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
        const long allowed =
            before->rss_kib + before->rss_kib / kGrowthShare + static_cast<long>(kept) * kKeptMessageBytes / 1024;
        char text[200];
        snprintf(text, sizeof text, "%s at %.0f s: %ld -> %ld KiB (allowed %ld with %zu more kept)", w.fault.c_str(),
                 w.start, before->rss_kib, after->rss_kib, allowed, kept);
        *detail += std::string(detail->empty() ? "" : "; ") + text;
        if (after->rss_kib > allowed && failed.empty())
            failed = text;
    }
    return failed;
}

// True when the last kTrendSamples judged samples of a lifetime all hold
// more descriptors than it held at any judged sample of the first half of
// its judged time: what leaks piles up. A leaked descriptor that outlives
// its file (a store file the agent removes once uploaded), that names a
// file a second time (one opened per event) or that is a pipe counts among
// the files, judged strictly. A process's working files, on the other hand,
// come and go with its work (the agent holds each event pack and its
// journal open until the next upload closes them), so a few more of them
// open at the end than at any earlier sample is no trend; a leak of files
// that stay on disk goes past that. Idle connections are pooled per
// endpoint of the local IPC client (at most kPooledSockets each), so the
// sockets of a daemon vary with the load it saw last. The scan daemon's
// quiet samples hold neither the files nor the connections of scans in
// flight.
bool descriptors_grew(const Journal::Lifetime &l)
{
    const std::vector<const Sample *> samples = judged_samples(l);
    size_t files = 0, working = 0, sockets = 0;
    const double half = l.warm_at + (l.last() - l.warm_at) / 2;
    size_t earlier = 0, later = 0;
    for (const Sample *s : samples) {
        if (s->at >= l.warm_at && s->at <= half) {
            files = std::max(files, s->files);
            working = std::max(working, s->working);
            sockets = std::max(sockets, s->sockets);
            earlier++;
        } else if (s->at > half) {
            later++;
        }
    }
    // Without a sample in the first half (a young scan daemon whose every
    // early sample had a scan in flight) there is nothing to grow from.
    if (earlier == 0 || later < kTrendSamples)
        return false;
    size_t end_files = SIZE_MAX, end_working = SIZE_MAX, end_sockets = SIZE_MAX;
    for (size_t i = samples.size() - kTrendSamples; i < samples.size(); ++i) {
        end_files = std::min(end_files, samples[i]->files);
        end_working = std::min(end_working, samples[i]->working);
        end_sockets = std::min(end_sockets, samples[i]->sockets);
    }
    return end_files > files || end_working > working + kWorkingFiles || end_sockets > sockets + kPooledSockets;
}

// The engine switches in a lifetime's judged time.
size_t switches_in(const std::vector<double> &switches, const Journal::Lifetime &l)
{
    return static_cast<size_t>(std::count_if(switches.begin(), switches.end(),
                                             [&](double at) { return at >= l.warm_at && at <= l.last(); }));
}

// Judges one lifetime (its memory unless `sanitized` and the daemon has no
// allowance for the sanitizer); `switches` are the engine switches that add
// to its allowance. Empty when it passes, else why not.
std::string judge_lifetime(const Journal &j, const Journal::Lifetime &l, const std::vector<Span> &runs,
                           const std::vector<double> &kept_at, bool sanitized, size_t switches, std::string *detail)
{
    const Usage &w = l.warm, &now = l.latest;
    std::string added;
    for (const auto &[fd, target] : now.descriptors) {
        auto was = w.descriptors.find(fd);
        if (was == w.descriptors.end() || was->second != target)
            added.append(" ").append(std::to_string(fd)).append("->").append(target);
    }
    const bool more = descriptors_grew(l);
    const Growth growth = judged_growth(j, l, runs, kept_at);
    long allowed = l.daemon == kQuietDaemon ? kQuietGrowthKib : w.rss_kib / kGrowthShare;
    const SanitizerAllowance *bookkeeping = sanitizer_allowance(l.daemon, sanitized);
    const bool memory = !sanitized || bookkeeping != nullptr;
    if (bookkeeping != nullptr)
        allowed = bookkeeping->at_once_kib + static_cast<long>(bookkeeping->per_minute_kib * growth.seconds / 60);
    allowed += static_cast<long>(std::min(switches, kSwitchesKept)) * kSwitchKeptKib;
    if (l.daemon == "vtlogd")
        allowed += static_cast<long>(growth.kept) * kKeptMessageBytes / 1024;
    const Sample &end = l.samples.back();
    char text[300];
    snprintf(text, sizeof text,
             "PID %d, %.0f s: RSS %ld -> %ld KiB, %+ld KiB in %.0f s judged (allowed %+ld), descriptors %zu -> %zu",
             static_cast<int>(l.pid), l.last() - l.warm_at, w.rss_kib, end.rss_kib, growth.kib, growth.seconds, allowed,
             w.descriptors.size(), now.descriptors.size());
    *detail = text;
    if (l.daemon == "vtlogd")
        *detail += ", " + std::to_string(growth.kept) + " messages more kept";
    if (switches != 0)
        *detail += ", engine switches judged: " + std::to_string(switches);
    std::string window_detail;
    const std::string window_failed =
        l.daemon == "vtlogd" && memory ? windows_came_back(j, l, kept_at, &window_detail) : std::string();
    if (!window_detail.empty())
        *detail += "; after each stuck plug-in: " + window_detail;
    if (more && !added.empty())
        *detail += ", new:" + added;
    if (more)
        return "descriptors grew";
    if (memory && growth.kib > allowed) {
        *detail += "; levels of the stretches judged: " + growth.stretches;
        return "memory grew";
    }
    if (!window_failed.empty())
        return "memory did not come back after " + window_failed;
    return {};
}

} // namespace

std::vector<CheckRow> resource_rows(const Journal &j, const Outputs &o, const RunFacts &facts)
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
        const bool sanitized = facts.sanitized.count(daemon) != 0;
        // A daemon that the run's faults and updates restarted too often for
        // any of its processes to live the judged time has its longest life
        // judged instead, when that lasted half of it: its allowances grow
        // with the time judged.
        double longest = 0;
        for (const Journal::Lifetime &l : j.lifetimes)
            if (l.daemon == daemon && l.samples.size() >= 2 && l.warm_at >= 0)
                longest = std::max(longest, l.last() - l.first());
        const double judged_life =
            longest < facts.judged_life && longest >= facts.judged_life / 2.0 ? longest : facts.judged_life;
        for (const Journal::Lifetime &l : j.lifetimes) {
            // A process seen in one sample only is not counted.
            if (l.daemon != daemon || l.samples.size() < 2)
                continue;
            lives++;
            if (l.warm_at < 0 || l.last() - l.first() < judged_life)
                continue;
            judged++;
            std::string detail;
            const size_t switches = sanitized && daemon == kQuietDaemon ? switches_in(o.engine_switches, l) : 0;
            std::string why = judge_lifetime(j, l, runs, kept_at, sanitized, switches, &detail);
            if (!why.empty() && failed++ == 0)
                worst = why + ": " + detail;
            else if (failed == 0)
                worst = detail; // the last one judged
        }
        std::string detail = judged_life < facts.judged_life
                                 ? "none of " + std::to_string(lives) + " processes lived " +
                                       std::to_string(facts.judged_life) + " s; the longest, of " +
                                       std::to_string(std::lround(judged_life)) + " s, judged"
                                 : std::to_string(judged) + " of " + std::to_string(lives) + " processes lived " +
                                       std::to_string(facts.judged_life) + " s or more";
        if (!worst.empty())
            detail += std::string(failed != 0 ? "; " : "; the last: ") + worst;
        const bool quiet = daemon == kQuietDaemon;
        const std::string samples = quiet ? "samples without a scan in flight" : "samples";
        const SanitizerAllowance *bookkeeping = sanitizer_allowance(daemon, sanitized);
        const bool memory = !sanitized || bookkeeping != nullptr;
        if (!memory)
            detail += "; memory not judged under the address sanitizer (its bookkeeping's growth is not told from "
                      "a leak)";
        const std::string allowance =
            bookkeeping != nullptr
                ? std::to_string(bookkeeping->at_once_kib) + " KiB and " +
                      std::to_string(bookkeeping->per_minute_kib) +
                      " KiB for each minute judged (the address sanitizer's bookkeeping)"
            : quiet ? std::to_string(kQuietGrowthKib) + " KiB"
                    : std::string("a tenth of its warm-up level");
        std::string rule =
            "descriptors higher in each of the last three " + samples +
            " than anywhere in the first half (open files that exist, one per file, by more than " +
            std::to_string(kWorkingFiles) + "); memory grown by more than " + allowance +
            ", summed over the stretches outside the windows that pile work up, each from the lowest of "
            "its first " +
            std::to_string(kLevelSamples) + " " + samples + " to the lowest of its last " +
            std::to_string(kLevelSamples) + (memory ? "" : " (not under the address sanitizer)");
        if (daemon == "vtlogd")
            rule += ", plus the messages it keeps; or not back within a tenth of its level before each "
                    "stuck-plug-in window plus what it kept since";
        if (quiet)
            rule += ", plus " + std::to_string(kSwitchKeptKib) + " KiB for each engine switch in the judged time, "
                    "at most " + std::to_string(kSwitchesKept) + ", under the address sanitizer";
        rows.push_back({"resources of " + daemon, judged == 0 ? Verdict::not_exercised : verdict_of(failed == 0), detail,
                        rule + " (not exercised: no process lived long enough)"});
    }
    return rows;
}

} // namespace soak
