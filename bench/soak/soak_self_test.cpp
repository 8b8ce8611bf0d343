// soak --self-test: every row's judgement is run on a small record of a
// full run that passes every row, and on that record doctored, one case at
// a time, to fail one row (or to leave it nothing to judge). A row that
// passes its doctored record cannot fail; a row that fails the sound record
// raises false alarms. Every row of the table has at least one case.
#include "bench/soak/soak.h"

#include <agentfw/agent_link.h>
#include <vtux/liblog.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <stdexcept>

namespace soak {

namespace {

constexpr double kEnd = kFullRunSeconds;
const std::vector<std::string> kDaemons = {"vtregd", "vtlogd",     "vtmond",      "vtscand",
                                           "vtuprad", "vtemagentd", "vtemclientd", "vtfiled"};
const std::vector<std::string> kLoadNames = {"scan",     "scan verdict", "scan threat name", "file daemon verdict",
                                             "registry set", "log line", "update ordered"};
const std::string kKey = "/Soak/Keys/k1";
const std::string kKey2 = "/Soak/Keys/k2";
const std::string kFolder = "/i/var/tmp/vtem-events/vtlogd.vtmvn.";

Window window(const std::string &fault, const std::string &target, double start, double end, double recovery)
{
    Window w;
    w.fault = fault;
    w.target = target;
    w.start = start;
    w.end = end;
    w.recovered = true;
    w.recovery = recovery;
    w.signalled = start;
    return w;
}

// A process sampled every few seconds with the same resources throughout;
// the scan daemon's samples are quiet every kQuietEverySeconds and at the
// end.
Journal::Lifetime lifetime(const std::string &daemon, pid_t pid, double from, double to)
{
    Journal::Lifetime l;
    l.daemon = daemon;
    l.pid = pid;
    l.started = from;
    for (double t = from; t <= to; t += kSampleEverySeconds)
        l.samples.push_back({t, 10000, 10, 2, 5,
                             daemon == kQuietDaemon && (static_cast<int>(t) % kQuietEverySeconds == 0 || t + 5 > to)});
    l.warm.pid = pid;
    l.warm.rss_kib = 10000;
    for (int fd = 0; fd < 15; ++fd)
        l.warm.descriptors[fd] = "/f" + std::to_string(fd);
    l.warm_at = from + 60;
    l.latest = l.warm;
    return l;
}

Journal::Lifetime *life_of(Journal &j, const std::string &daemon)
{
    for (Journal::Lifetime &l : j.lifetimes)
        if (l.daemon == daemon)
            return &l;
    return nullptr;
}

// The scan daemon's memory up by `kib` from each of the seconds `at` on;
// the log shows an engine switch at each where `logged`.
void switch_steps(Journal &j, Outputs &o, const std::vector<double> &at, long kib, bool logged,
                  Journal::Lifetime *life = nullptr)
{
    for (double t : at) {
        for (Journal::Lifetime::Sample &sample : (life != nullptr ? life : life_of(j, kQuietDaemon))->samples)
            if (sample.at >= t)
                sample.rss_kib += kib;
        if (logged)
            o.engine_switches.push_back(t);
    }
}

// The lifetime's memory up by `per_minute` KiB a minute from `from` on.
void grow(Journal::Lifetime &l, double from, long per_minute)
{
    for (Journal::Lifetime::Sample &sample : l.samples)
        if (sample.at > from)
            sample.rss_kib += static_cast<long>((sample.at - from) * static_cast<double>(per_minute) / 60);
}

// Every daemon's program built with the address sanitizer, as in the
// build CI runs the soak on.
void sanitize_every_daemon(RunFacts &f)
{
    f.sanitized = {kDaemons.begin(), kDaemons.end()};
}

// A process of the daemon that lived six minutes from 1300 s, its memory up
// by `kib` over the first two of its judged time and level after.
Journal::Lifetime *young_life(Journal &j, const std::string &daemon, long kib)
{
    Journal::Lifetime l = lifetime(daemon, 3000, 1300, 1660);
    for (Journal::Lifetime::Sample &sample : l.samples)
        sample.rss_kib +=
            sample.at >= 1480 ? kib : sample.at > 1360 ? (kib * static_cast<long>(sample.at - 1360)) / 120 : 0;
    j.lifetimes.push_back(l);
    return &j.lifetimes.back();
}

void set_rss(Journal::Lifetime &l, double from, double to, long rss)
{
    for (Journal::Lifetime::Sample &s : l.samples)
        if (s.at >= from && s.at < to)
            s.rss_kib = rss;
}

void write(Journal &j, const std::string &value, double sent, const std::string &key = kKey)
{
    j.registry_writes.push_back({key, value, sent, sent + 0.01, true});
}

void read(Journal &j, const std::string &value, double sent, const std::string &key = kKey)
{
    j.registry_reads.push_back({key, value, !value.empty(), sent, sent + 0.01});
}

Journal::RegistrySave save(const std::string &why, double at, std::map<std::string, std::string> values,
                           double order = -1)
{
    return {why, at, order, true, std::move(values)};
}

// A line whose send began 10 ms before its acknowledgement, unless `sent`
// says when.
void line(Journal &j, uint64_t n, uint32_t type, double acked, uint32_t source = LOG_SRC_VTMAILD, double sent = -1)
{
    j.log_lines.push_back({token("soakL", n), type, acked, source, sent < 0 ? acked - 0.01 : sent});
}

// Line n of the record, for a case to change; a case that names no line of
// the record would judge nothing.
Journal::LogLine &line_of(Journal &j, uint64_t n)
{
    for (Journal::LogLine &l : j.log_lines)
        if (l.token == token("soakL", n))
            return l;
    throw std::logic_error("no line " + std::to_string(n) + " in the record");
}

// An event made from line n and taken by the agent a second later in the
// agent's `order`, stamped with that second.
void made(Journal &j, uint64_t n, uint32_t code, double at, size_t order, const char *edition = "vtmvn")
{
    const std::string folder = kFolder + std::to_string(n);
    j.made_events[folder] = {folder, edition, code, {token("soakL", n)}, at};
    j.agent_took[folder] = {at + 1, order, std::floor(at + 1)};
}

// The fields of each line the plain log or the database holds, as the load
// sent them; each plain-log line stamped with the second its sending began
// in.
void fields(const Journal &j, Outputs &o)
{
    for (const Journal::LogLine &l : j.log_lines) {
        if (o.plain_log.count(l.token) != 0) {
            o.plain_fields[l.token] = plain_log_fields(l.type, l.source, l.token);
            o.plain_stamps[l.token] = std::floor(l.sent);
        }
        if (o.database.count(l.token) != 0 && !database_fields(l.type, l.source, l.token).empty())
            o.database_fields[l.token] = database_fields(l.type, l.source, l.token);
    }
}

// A process of the daemon from `from` to its end at `to` (last seen running
// 0.2 s before it), or still running at the end (`to` < 0); `alternate`:
// its alternate instance.
void process(Journal &j, const std::string &daemon, double from, double to, bool alternate = false)
{
    Journal::Lifetime l = lifetime(daemon, static_cast<pid_t>(2000 + j.lifetimes.size()), from, to < 0 ? kEnd : to);
    l.alternate = alternate;
    l.ended = to;
    l.seen = to < 0 ? kEnd : to - 0.2;
    j.lifetimes.push_back(l);
}

// The samples the resource row judges a lifetime by, the last `n` of them.
std::vector<Journal::Lifetime::Sample *> last_judged(Journal::Lifetime &l, size_t n)
{
    std::vector<Journal::Lifetime::Sample *> out;
    for (auto s = l.samples.rbegin(); s != l.samples.rend() && out.size() < n; ++s)
        if (l.daemon != kQuietDaemon || s->quiet)
            out.push_back(&*s);
    return out;
}

// A process of a daemon that ended at `ended`.
void ended(Journal &j, const std::string &daemon, double ended)
{
    Journal::Lifetime l = lifetime(daemon, static_cast<pid_t>(1000 + j.lifetimes.size()), ended - 10, ended - 1);
    l.ended = ended;
    l.seen = ended - 0.2;
    j.lifetimes.push_back(l);
}

// A third version published and ordered late in the run, installed only
// after the final check ordered it once more.
void order_late_version(Journal &j, Outputs &o)
{
    j.updates_published.push_back(1300);
    j.updates_ordered.push_back(1300);
    j.installed.push_back({1750, "soak signatures 3"});
    o.update_file = "soak signatures 3";
    o.update_orders_needed = 1;
}

Window *find_window(Journal &j, const std::string &fault, const std::string &target = "")
{
    for (Window &w : j.faults)
        if (w.fault == fault && (target.empty() || w.target == target))
            return &w;
    return nullptr;
}

Outputs::LossReport *find_report(Outputs &o, const std::string &plugin, double at)
{
    for (Outputs::LossReport &r : o.loss_reports)
        if (r.plugin == plugin && r.at == at)
            return &r;
    return nullptr;
}

// The record of a sound full run, small: every fault class, every owed fault
// (each kill and ordered stop ending a process of its daemon), a write lost
// with a registry kill before its save, saves read between saves, at the
// kill and at an ordered stop, lines lost with a logger kill (an alert mail
// too), an alert mail given up and reported, alert lines lost in the hung
// relay's overflow and reported, a plain-log line lost on the full disk and
// reported, an update run restarting vtlogd inside a refusing mail server,
// events that gave way to an earlier one of their key and to one of their
// second that came after, vtuprad's memory stepping at its first update,
// one odd descriptor sample at vtlogd's end, the agent's store files open
// in its last samples only, vtlogd's memory up during a hung relay and back
// once its backlog drained.
void sound_run(Journal &j, Outputs &o, RunFacts &f)
{
    f.seconds = kFullRunSeconds;
    f.judged_life = 300;
    f.daemons = kDaemons;

    Window regkill = window("kill", "vtregd", 100, 101, 1);
    regkill.durable = 99.0;
    Window hung = window("hung relay", "silent", 600, 660, 5);
    Window locked = window("locked database", "tablelog.db", 700, 760, 2);
    hung.reloads = locked.reloads = 1;
    j.faults = {regkill,
                window("kill", "vtlogd", 200, 201, 3),
                window("stop", "vtscand", 300, 310, 2),
                window("diskfull", "var/log", 500, 510, 1),
                window("smtp", "refusing", 520, 550, 5),
                hung,
                locked,
                window("mgmt", "unreachable", 800, 860, 10),
                window("deaf peer", "vtlogd, vtregd", 900, 930, 0),
                window("kill", "vtregd", 1000, 1001, 1),
                window("kill", "vtlogd", 1010, 1011, 2),
                window("kill", "vtscand", 1020, 1021, 2),
                window("kill", "vtscand", 1030, 1031, 2),
                window("kill", "vtuprad", 1040, 1041, 2),
                window("kill", "vtuprad", 1050, 1051, 2),
                window("ordered stop", "vtscand", 1100, 1102, 1),
                window("ordered stop", "vtregd", 1110, 1112, 1),
                window("ordered stop", "vtlogd", 1120, 1122, 1),
                window("ordered stop", "vtuprad", 1130, 1132, 1),
                window("update in smtp outage", "refusing", 1200, 1240, 5)};
    // The update run inside the outage restarts vtlogd and vtscand.
    o.update_runs = {{1210, 1215, std::nullopt}};

    // Registry: v1 and v2 read back and notified; v3 acknowledged after the
    // last save before the kill, lost with it; w1 of another key and v4 on
    // the new process. The file is read between saves, after the kill and
    // at the ordered stop.
    read(j, "", 10);
    write(j, "v1", 10.1);
    read(j, "v1", 10.2);
    read(j, "v1", 20);
    write(j, "v2", 20.1);
    read(j, "v2", 20.2);
    read(j, "v2", 99.4);
    write(j, "v3", 99.5);
    read(j, "v3", 99.6);
    read(j, "v2", 110);
    read(j, "", 105.9, kKey2);
    write(j, "w1", 106, kKey2);
    read(j, "w1", 106.1, kKey2);
    write(j, "v4", 110.1);
    read(j, "v4", 110.2);
    read(j, "v4", kEnd);
    read(j, "w1", kEnd, kKey2);
    j.watches.push_back({5, 101.5, {{kKey, "v1", 10.2}, {kKey, "v2", 20.2}, {kKey, "v3", 99.6}}});
    j.watches.push_back({105, -1, {{kKey2, "w1", 106.1}, {kKey, "v4", 110.2}}});
    j.registry_saves = {save("between saves", 30, {{kKey, "v2"}}), save("kill", 101, {{kKey, "v2"}}),
                        save("between saves", 108, {{kKey, "v2"}, {kKey2, "w1"}}),
                        save("between saves", 111.5, {{kKey, "v4"}, {kKey2, "w1"}}),
                        save("ordered stop", 1111, {{kKey, "v4"}, {kKey2, "w1"}}, 1110)};

    // Log lines: 1 (info) and 2 (malware) everywhere; 3 lost with the
    // logger's kill; 4 and 5 (errors) whose events, 5's first, share a key;
    // 12 and 13 (the file daemon's information) whose events were stamped
    // in one second, 13's taken after 12's; 10 (info) lost on the full disk
    // and counted in a report of the plain log's plug-in.
    line(j, 1, LOG_MSG_INFO, 30);
    line(j, 2, LOG_MSG_MALWARE, 31);
    line(j, 3, LOG_MSG_INFO, 199);
    line(j, 5, LOG_MSG_ERROR, 39);
    line(j, 4, LOG_MSG_ERROR, 40);
    line(j, 12, LOG_MSG_INFO, 45, LOG_SRC_VTFILED);
    line(j, 13, LOG_MSG_INFO, 45.3, LOG_SRC_VTFILED);
    line(j, 10, LOG_MSG_INFO, 505);
    // 14 and 15 (the file daemon's errors) stamped in the second an upload
    // ended: 14, which came first, went to the overflow pack and replaced 15.
    line(j, 14, LOG_MSG_ERROR, 70, LOG_SRC_VTFILED);
    line(j, 15, LOG_MSG_ERROR, 70.05, LOG_SRC_VTFILED);
    // A content-filter line and a new version's, in the plain log alone.
    line(j, 16, LOG_MSG_CONTENTFILTER, 50);
    line(j, 17, LOG_MSG_NEWVERSION, 51, LOG_SRC_VTUPRAD);
    o.plain_log[token("soakL", 16)] = o.plain_log[token("soakL", 17)] = 1;
    // Alert mails: 2 and 8 mailed, 7 held by the logger when it was killed,
    // 6 given up during the refusing relay, 9 dropped by the queue in the
    // hung relay and 11 given up in the update's outage, each reported.
    // Around the kill: 18 taken by the next process, which the watchdog
    // started before the driver found the killed one gone, and mailed; 19
    // taken by the killed one and held, its acknowledgement seen only after
    // the kill's end by a sender held off the processor.
    line(j, 8, LOG_MSG_MALWARE, 60);
    line(j, 7, LOG_MSG_MALWARE, 199.5);
    line(j, 18, LOG_MSG_MALWARE, 200.6, LOG_SRC_VTMAILD, 200.4);
    line(j, 19, LOG_MSG_MALWARE, 201.5, LOG_SRC_VTMAILD, 199.8);
    line(j, 6, LOG_MSG_MALWARE, 525);
    line(j, 9, LOG_MSG_MALWARE, 615);
    line(j, 11, LOG_MSG_MALWARE, 1205);
    for (uint64_t n : {1, 2, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 18, 19}) {
        o.plain_log[token("soakL", n)] = 1;
        o.database[token("soakL", n)] = 1;
    }
    o.plain_log.erase(token("soakL", 10));
    fields(j, o);
    o.alert_mails = {{token("soakL", 2), 1}, {token("soakL", 8), 1}, {token("soakL", 18), 1}};
    for (uint64_t n : {2, 8, 18})
        o.alert_fields.emplace_back(token("soakL", n), alert_mail_fields(LOG_SRC_VTMAILD, token("soakL", n)));
    o.loss_reports = {
        {"smtp", false, 527, 1}, {"plainlog", false, 509, 3}, {"smtp", true, 640, 1}, {"smtp", false, 1206, 1}};
    made(j, 1, EVENT_INFO_REPORT, 30.5, 0);
    made(j, 5, EVENT_ERROR_REPORT, 39.5, 1);
    made(j, 4, EVENT_ERROR_REPORT, 40.5, 2);
    made(j, 12, EVENT_INFO_REPORT, 45.1, 3, "vtsamba");
    made(j, 13, EVENT_INFO_REPORT, 45.4, 4, "vtsamba");
    made(j, 10, EVENT_INFO_REPORT, 505.5, 5);
    made(j, 14, EVENT_ERROR_REPORT, 70.1, 6, "vtsamba");
    made(j, 15, EVENT_ERROR_REPORT, 70.2, 7, "vtsamba");
    o.kept_events = {{EVENT_INFO_REPORT, "vtmvn", {token("soakL", 1)}, 31, 90},
                     {EVENT_ERROR_REPORT, "vtmvn", {token("soakL", 5)}, 40, 90},
                     {EVENT_INFO_REPORT, "vtsamba", {token("soakL", 13)}, 46, 90},
                     {EVENT_INFO_REPORT, "vtmvn", {token("soakL", 10)}, 506, 550},
                     {EVENT_ERROR_REPORT, "vtsamba", {token("soakL", 14)}, 71, 90}};
    o.events_uploaded = 5;
    o.event_uploads = {71.3, 90, 550};
    // The observer lists the events' folders every 20 s, and once more after
    // the load.
    for (double at = 20; at < kEnd; at += 20)
        j.event_looks.push_back(at);
    j.event_looks.push_back(kEnd + 5);

    // Two items, the first copied out during the load; both at the end.
    j.quarantined = {token("soakQ", 1), token("soakQ", 2)};
    j.quarantine_copies = {{token("soakQ", 1), quarantine_file(token("soakQ", 1))}};
    o.quarantine.opened = o.quarantine.listed = true;
    o.quarantine.subjects = {token("soakQ", 1), token("soakQ", 2)};
    o.quarantine.items = 2;
    for (const std::string &t : j.quarantined)
        o.quarantine.copied.emplace_back(t, quarantine_file(t));

    j.updates_published = {400};
    j.updates_ordered = {400};
    // Nothing installed at the start; version 2 from its update run on.
    j.installed = {{0, ""}, {402, "soak signatures 2"}};
    j.update_requests = {{400.5, "avx/versions.id"}, {401, "avx_2/versions.dat"}};
    o.update_installed = true;
    o.update_file = "soak signatures 2";

    o.answers.scanned = o.answers.registry = o.answers.logged = o.answers.console = true;

    pid_t pid = 100;
    for (const std::string &d : kDaemons)
        j.lifetimes.push_back(lifetime(d, ++pid, 0, kEnd));
    Journal::Lifetime &uprad = *life_of(j, "vtuprad");
    set_rss(uprad, 405, kEnd + 1, 14000);
    Journal::Lifetime &logd = *life_of(j, "vtlogd");
    // Back only once the backlog behind the relay drained, some seconds
    // after its recovery.
    set_rss(logd, 605, 690, 20000);
    set_rss(logd, 690, kEnd + 1, 10500);
    logd.samples.back().files = 30;
    // The agent's event packs and their journals open at the end, and at no
    // sample before.
    // The scan daemon's memory and files up with the scans in flight, at the
    // end too, but not where none was; its level after its stop a little
    // higher, with what the allocator kept of the backlog.
    Journal::Lifetime &scand = *life_of(j, kQuietDaemon);
    for (Journal::Lifetime::Sample &sample : scand.samples)
        if (!sample.quiet) {
            sample.rss_kib += 2048 * (static_cast<long>(sample.at / kSampleEverySeconds) % 4);
            sample.files += static_cast<size_t>(sample.at / kSampleEverySeconds) % 3;
        }
    for (Journal::Lifetime::Sample &sample : scand.samples)
        if (sample.at >= 375)
            sample.rss_kib += 1500;
    scand.samples[scand.samples.size() - 2].files = 14;
    Journal::Lifetime &agent = *life_of(j, "vtemagentd");
    for (size_t i = agent.samples.size() - 3; i < agent.samples.size(); ++i)
        agent.samples[i].working = 6;
    // The processes that kills, ordered stops and the update ended.
    for (const Window &w : j.faults)
        if (w.fault == "kill" || w.fault == "ordered stop")
            ended(j, w.target, w.start + 0.5);
    ended(j, "vtlogd", 1212);
    ended(j, "vtscand", 1212.5);
    // The watchdog's recoveries of a report after two kills: the process
    // the kill's own recovery started stops 5 s later and the next is
    // started (vtlogd); the alternate instance answers and stops, and the
    // daemon is started normally (vtscand). Each failure count rose a few
    // seconds before the look that read it. A line refused meanwhile.
    process(j, "vtlogd", 1012, 1016.5);
    process(j, "vtlogd", 1017.2, -1);
    j.count_rises.push_back({"vtlogd", 1019, 1020});
    process(j, "vtscand", 1021.3, 1025, true);
    process(j, "vtscand", 1025.5, -1);
    j.count_rises.push_back({"vtscand", 1026, 1027});
    // An observer busy elsewhere finds the end of the last ordered stop's
    // process long after the window; it was last seen running inside it.
    for (auto w = j.faults.rbegin(); w != j.faults.rend(); ++w)
        if (w->fault == "ordered stop") {
            for (Journal::Lifetime &l : j.lifetimes)
                if (l.daemon == w->target && l.ended == w->start + 0.5)
                    l.ended = w->end + kSlack + 5;
            break;
        }

    for (const std::string &name : kLoadNames)
        j.counts[name] = {100, 0};
    j.counts["scan"].second = 1;
    j.failures["scan"] = {{305, 306}};
    j.counts["log line"].second = 1;
    j.failures["log line"] = {{1016.5, 1017}};
}

struct Case {
    std::string row;   // the row it must fail
    std::string what;  // how the record was doctored
    std::function<void(Journal &, Outputs &, RunFacts &)> doctor;
    Verdict expected = Verdict::fail;
};

std::vector<Case> cases()
{
    std::vector<Case> c = {
        {"registry keys", "a write's read-back finds the key missing",
         [](Journal &j, Outputs &, RunFacts &) {
             j.registry_reads[1].value.clear();
             j.registry_reads[1].found = false;
         }},
        {"registry keys", "the registry's save came after the write lost with its kill (the file's time alone)",
         [](Journal &j, Outputs &, RunFacts &) {
             std::erase_if(j.registry_saves, [](const Journal::RegistrySave &s) { return s.why == "kill"; });
             j.faults[0].durable = 99.9;
         }},
        {"registry keys", "the file the kill left held the write lost with it",
         [](Journal &j, Outputs &, RunFacts &) { j.registry_saves[1].values[kKey] = "v3"; }},
        {"registry keys", "a save leaves out the key written last, whose earlier write it must hold",
         [](Journal &j, Outputs &, RunFacts &) { j.registry_saves[3].values.erase(kKey); }},
        {"registry keys", "a save shows a key's older value beside a later write of another key",
         [](Journal &j, Outputs &, RunFacts &) { j.registry_saves[3].values[kKey] = "v1"; }},
        {"registry keys", "the ordered stop's save lacks a write acknowledged before the stop",
         [](Journal &j, Outputs &, RunFacts &) { j.registry_saves[4].values[kKey] = "v2"; }},
        {"registry keys", "a save holds a value never written",
         [](Journal &j, Outputs &, RunFacts &) { j.registry_saves[0].values[kKey] = "v99"; }},
        {"registry keys", "a save does not load",
         [](Journal &j, Outputs &, RunFacts &) { j.registry_saves[0].readable = false; }},
        {"registry keys", "the final read shows a write before the last",
         [](Journal &j, Outputs &, RunFacts &) { j.registry_reads[j.registry_reads.size() - 2].value = "v2"; }},
        {"registry keys", "a write's notification missing",
         [](Journal &j, Outputs &, RunFacts &) { j.watches[0].notes.erase(j.watches[0].notes.begin()); }},
        {"registry keys", "two notifications out of order",
         [](Journal &j, Outputs &, RunFacts &) { std::swap(j.watches[0].notes[0], j.watches[0].notes[1]); }},
        {"registry keys", "a read of a value never written",
         [](Journal &j, Outputs &, RunFacts &) { j.registry_reads[3].value = "v99"; }},
        {"log lines in the plain log", "a line missing",
         [](Journal &, Outputs &o, RunFacts &) { o.plain_log.erase(token("soakL", 1)); }},
        {"log lines in the plain log", "a line there twice",
         [](Journal &, Outputs &o, RunFacts &) { o.plain_log[token("soakL", 2)] = 2; }},
        {"log lines in the plain log", "the lost line acknowledged before the kill's slack",
         [](Journal &j, Outputs &, RunFacts &) { j.log_lines[2].acked = 190; }},
        {"log lines in the plain log", "a line lost on the full disk that no report counts",
         [](Journal &, Outputs &o, RunFacts &) { find_report(o, "plainlog", 509)->plugin = "tablelog"; }},
        {"log lines in the database", "a row missing",
         [](Journal &, Outputs &o, RunFacts &) { o.database.erase(token("soakL", 2)); }},
        {"fields of lines and rows", "a malware name in the plain log other than the line's",
         [](Journal &, Outputs &o, RunFacts &) { o.plain_fields[token("soakL", 8)]["malware"] = "Soak.Virus-0"; }},
        {"fields of lines and rows", "a sender in the database other than the line's",
         [](Journal &, Outputs &o, RunFacts &) { o.database_fields[token("soakL", 9)]["sender"] = "s0@vantrel.test"; }},
        {"fields of lines and rows", "the actions tried and taken swapped in the plain log",
         [](Journal &, Outputs &o, RunFacts &) {
             LineFields &f = o.plain_fields[token("soakL", 6)];
             std::swap(f["tried"], f["taken"]);
         }},
        {"fields of lines and rows", "a malware row's recipients cut in the database",
         [](Journal &, Outputs &o, RunFacts &) { o.database_fields[token("soakL", 2)]["recipients"] = "r2@v"; }},
        {"fields of lines and rows", "a malware line's status in the plain log other than the line's",
         [](Journal &, Outputs &o, RunFacts &) { o.plain_fields[token("soakL", 11)]["status"] = "infected"; }},
        {"fields of lines and rows", "a field the load did not send shown in the plain log",
         [](Journal &, Outputs &o, RunFacts &) { o.plain_fields[token("soakL", 2)]["sender IP"] = "192.0.2.1"; }},
        {"fields of lines and rows", "a file daemon's information row of the mail daemon in the database",
         [](Journal &, Outputs &o, RunFacts &) {
             o.database_fields[token("soakL", 12)]["source"] = std::to_string(LOG_SRC_VTMAILD);
         }},
        {"fields of lines and rows", "an error row of another text in the database",
         [](Journal &, Outputs &o, RunFacts &) { o.database_fields[token("soakL", 4)]["message"] += " more"; }},
        {"fields of lines and rows", "a content-filter line's rule name in the plain log other than the line's",
         [](Journal &, Outputs &o, RunFacts &) { o.plain_fields[token("soakL", 16)]["rule name"] = "rule-0"; }},
        {"fields of lines and rows", "a new version's address in the plain log other than the line's",
         [](Journal &, Outputs &o, RunFacts &) { o.plain_fields[token("soakL", 17)]["url"] = "http://x.invalid/"; }},
        {"fields of lines and rows", "a malware line of the plain log that does not read as one",
         [](Journal &, Outputs &o, RunFacts &) {
             o.plain_fields[token("soakL", 8)] = {{"source", std::to_string(LOG_SRC_VTMAILD)},
                                                  {"kind", std::to_string(LOG_MSG_MALWARE)},
                                                  {"text", token("soakL", 8) + ", malware: cut"}};
         }},
        {"fields of lines and rows", "no line or row found to compare",
         [](Journal &, Outputs &o, RunFacts &) {
             o.plain_fields.clear();
             o.database_fields.clear();
         },
         Verdict::not_exercised},
        {"alert mails", "a line before a mailed one lost in silence by a process later killed",
         [](Journal &, Outputs &o, RunFacts &) { o.alert_mails.erase(token("soakL", 2)); }},
        {"alert mails", "a given-up line not reported",
         [](Journal &, Outputs &o, RunFacts &) { find_report(o, "smtp", 527)->plugin = "tablelog"; }},
        {"alert mails", "a report of the queue's overflow counting one line fewer than it lost",
         [](Journal &, Outputs &o, RunFacts &) { find_report(o, "smtp", 640)->count = 0; }},
        {"alert mails", "a report of lost lines where none went missing",
         [](Journal &, Outputs &o, RunFacts &) {
             o.loss_reports.push_back({"smtp", true, 1500, 2});
         }},
        {"alert mails", "a line mailed and reported as well",
         [](Journal &, Outputs &o, RunFacts &) { o.alert_mails[token("soakL", 6)] = 1; }},
        {"alert mails", "a line mailed twice",
         [](Journal &, Outputs &o, RunFacts &) { o.alert_mails[token("soakL", 8)] = 2; }},
        {"alert mails", "a mail of no line", [](Journal &, Outputs &o, RunFacts &) { o.stray_mails = 1; }},
        {"alert mails", "a line mailed to another address",
         [](Journal &, Outputs &o, RunFacts &) {
             o.misaddressed = {{token("soakL", 2), {"intruder@vantrel.test"}}};
         }},
        {"alert mails", "a line mailed to one of the configured addresses alone",
         [](Journal &, Outputs &o, RunFacts &) {
             o.misaddressed = {{token("soakL", 8), {kAlertAddresses[0]}}};
         }},
        {"alert mails", "the line held at the kill acknowledged by the next process, long before its kill",
         [](Journal &j, Outputs &, RunFacts &) {
             line_of(j, 7).sent = 201.9;
             line_of(j, 7).acked = 202;
         }},
        {"alert mails", "a line held at the kill before one the killed process surely took and mailed",
         [](Journal &j, Outputs &, RunFacts &) {
             line_of(j, 18).sent = 199.7;
             line_of(j, 18).acked = 199.9;
         }},
        {"alert mails", "a line sent after the kill's signal lost in silence by the next process",
         [](Journal &j, Outputs &, RunFacts &) {
             line_of(j, 19).sent = 200.5;
         }},
        {"alert mails", "no malware line",
         [](Journal &j, Outputs &o, RunFacts &) {
             std::erase_if(j.log_lines, [](const Journal::LogLine &l) { return l.type == LOG_MSG_MALWARE; });
             o.alert_mails.clear();
             std::erase_if(o.loss_reports, [](const Outputs::LossReport &r) { return r.plugin == "smtp"; });
         },
         Verdict::not_exercised},
        {"quarantine", "an added item not listed",
         [](Journal &, Outputs &o, RunFacts &) { o.quarantine.subjects.clear(); }},
        {"quarantine", "an orphaned file", [](Journal &, Outputs &o, RunFacts &) { o.quarantine.orphans = 1; }},
        {"management events", "a line never made into an event",
         [](Journal &j, Outputs &, RunFacts &) { j.made_events.erase(kFolder + "1"); }},
        {"management events", "a line never seen made, no look of the observer's within its folder's life",
         [](Journal &j, Outputs &, RunFacts &) {
             j.made_events.erase(kFolder + "1");
             const double acked = line_of(j, 1).acked;
             std::erase_if(j.event_looks, [acked](double at) { return at > acked && at < acked + 301; });
         },
         Verdict::pass},
        {"management events", "no look of the observer's within the folders' life of most lines",
         [](Journal &j, Outputs &, RunFacts &) {
             j.made_events.clear();
             j.event_looks.clear();
         }},
        {"management events", "a line never made, one look of the observer's within its folder's life",
         [](Journal &j, Outputs &, RunFacts &) {
             j.made_events.erase(kFolder + "1");
             const double acked = line_of(j, 1).acked;
             std::erase_if(j.event_looks, [acked](double at) { return at > acked && at < acked + 290; });
         }},
        {"management events", "an event the agent never took",
         [](Journal &j, Outputs &, RunFacts &) { j.agent_took.erase(kFolder + "4"); }},
        {"management events", "an event taken but neither received nor replaced",
         [](Journal &, Outputs &o, RunFacts &) { o.kept_events.erase(o.kept_events.begin()); }},
        {"management events", "an event that gave way to a later one",
         [](Journal &j, Outputs &o, RunFacts &) {
             j.agent_took[kFolder + "5"].stamped = 42;
             o.kept_events[1].stamped = 42;
         }},
        {"management events", "an event that gave way to an earlier one the server had before it came",
         [](Journal &, Outputs &o, RunFacts &) { o.kept_events[1].taken = 40.5; }},
        {"management events", "an event that gave way to one of its second that came before it",
         [](Journal &j, Outputs &, RunFacts &) {
             std::swap(j.agent_took[kFolder + "12"].order, j.agent_took[kFolder + "13"].order);
         }},
        {"management events", "an event that gave way to one of its second that came before it, no upload near",
         [](Journal &, Outputs &o, RunFacts &) {
             o.event_uploads = {70.4, 72.6, 90, 550};
         }},
        {"management events", "an event that gave way to one of another edition",
         [](Journal &, Outputs &o, RunFacts &) { o.kept_events[2].edition = "vtmvn"; }},
        {"management events", "an event received twice",
         [](Journal &, Outputs &o, RunFacts &) { o.kept_events.push_back(o.kept_events[0]); }},
        {"latest update installed", "the latest version not installed",
         [](Journal &, Outputs &o, RunFacts &) {
             o.update_installed = false;
             o.update_file = "soak signatures 1";
         }},
        {"latest update installed", "a run said it installed and left the installation as it was",
         [](Journal &j, Outputs &, RunFacts &) {
             j.installed = {{0, ""}, {1220, "soak signatures 2"}};
         }},
        {"latest update installed", "the latest version installed only after a further order",
         [](Journal &j, Outputs &o, RunFacts &) { order_late_version(j, o); }},
        {"latest update installed", "a further order after vtuprad was killed that held the last one",
         [](Journal &j, Outputs &o, RunFacts &) {
             order_late_version(j, o);
             j.faults.push_back(window("kill", "vtuprad", 1310, 1311, 1));
         },
         Verdict::pass},
        {"latest update installed", "a further order in a run shorter than a full one",
         [](Journal &j, Outputs &o, RunFacts &f) {
             order_late_version(j, o);
             f.seconds = 600;
         },
         Verdict::pass},
        {"latest update installed", "no version published",
         [](Journal &j, Outputs &, RunFacts &) { j.updates_published.clear(); }, Verdict::not_exercised},
        {"every daemon answers", "a scan failing",
         [](Journal &, Outputs &o, RunFacts &) { o.answers.scanned = false; }},
        {"every daemon answers", "a daemon not running",
         [](Journal &, Outputs &o, RunFacts &) { o.answers.down = " vtscand (PID file: 0)"; }},
        {"every process end explained", "a process end no fault or update explains",
         [](Journal &j, Outputs &, RunFacts &) { ended(j, "vtlogd", 1500); }},
        {"every process end explained", "an end long after its daemon's kill",
         [](Journal &j, Outputs &, RunFacts &) { ended(j, "vtuprad", 1060); }},
        {"every process end explained", "an end within an update run of a daemon updates do not restart",
         [](Journal &j, Outputs &, RunFacts &) { ended(j, "vtregd", 1212); }},
        {"every process end explained", "an end within an update run the log does not show",
         [](Journal &, Outputs &o, RunFacts &) { o.update_runs.clear(); }},
        {"every process end explained", "an end within the watchdog's recovery, its failure count not seen to rise",
         [](Journal &j, Outputs &, RunFacts &) { j.count_rises.clear(); }},
        {"every process end explained", "an end long after a kill, with the watchdog's recovery of it",
         [](Journal &j, Outputs &, RunFacts &) {
             process(j, "vtlogd", 1085, 1090);
             j.count_rises.push_back({"vtlogd", 1092, 1093});
         }},
        {"every process end explained", "the alternate instance ending with no failure count of its daemon risen",
         [](Journal &j, Outputs &, RunFacts &) {
             std::erase_if(j.count_rises, [](const Journal::CountRise &r) { return r.daemon == "vtscand"; });
         }},
        {"load: log line", "a refusal after the watchdog's recovery and its slack",
         [](Journal &j, Outputs &, RunFacts &) { j.failures["log line"][0] = {1026, 1026.5}; }},
        {"load: log line", "a refusal within the watchdog's recovery, its failure count not seen to rise",
         [](Journal &j, Outputs &, RunFacts &) { j.count_rises.clear(); }},
        {"fields of lines and rows", "a plain-log line stamped an hour late",
         [](Journal &, Outputs &o, RunFacts &) { o.plain_stamps[token("soakL", 8)] += 3600; }},
        {"fields of lines and rows", "a plain-log line stamped later than it may wait in the queue",
         [](Journal &, Outputs &o, RunFacts &) { o.plain_stamps[token("soakL", 8)] = 60 + kStampAfter + 1; }},
        {"fields of lines and rows", "a plain-log line stamped before its sending began",
         [](Journal &, Outputs &o, RunFacts &) { o.plain_stamps[token("soakL", 8)] = 58; }},
        {"fields of lines and rows", "a plain-log line written 2 ms after its sending, stamped by a clock 4 ms behind",
         [](Journal &j, Outputs &o, RunFacts &) {
             const std::string t = token("soakL", 8);
             for (const Journal::LogLine &l : j.log_lines)
                 if (l.token == t)
                     o.plain_stamps[t] = l.sent + 0.002 - 0.004 - 1;
         },
         Verdict::pass},
        {"fields of lines and rows", "a plain-log line written while it waited in the queue, stamped later",
         [](Journal &, Outputs &o, RunFacts &) { o.plain_stamps[token("soakL", 8)] = 60 + kStampAfter - 1; },
         Verdict::pass},
        {"quarantine", "an item copied out at the end holding a byte other than what was added",
         [](Journal &, Outputs &o, RunFacts &) { o.quarantine.copied[1].second[20] ^= 1; }},
        {"quarantine", "a copy out during the load holding a byte other than what was added",
         [](Journal &j, Outputs &, RunFacts &) { j.quarantine_copies[0].second.back() = 'x'; }},
        {"quarantine", "a copy out holding another item's file",
         [](Journal &j, Outputs &, RunFacts &) { j.quarantine_copies[0].second = quarantine_file(token("soakQ", 2)); }},
        {"quarantine", "a listed item that could not be copied out at the end",
         [](Journal &, Outputs &o, RunFacts &) { o.quarantine.copied.pop_back(); }},
        {"owed: kill of vtregd", "one kill of vtregd made of the two owed",
         [](Journal &j, Outputs &, RunFacts &) { find_window(j, "kill", "vtregd")->exercised = false; },
         Verdict::not_exercised},
        {"owed: queue overflow in a hung relay", "no line of the alert plug-in reported lost in the hung relay",
         [](Journal &, Outputs &o, RunFacts &) { find_report(o, "smtp", 640)->lost = false; }, Verdict::not_exercised},
        {"owed: update restarting vtlogd in an smtp outage", "the update restarted vtlogd after the outage",
         [](Journal &j, Outputs &o, RunFacts &) {
             o.update_runs = {{1250, 1255, std::nullopt}};
             for (Journal::Lifetime &l : j.lifetimes)
                 if (l.ended == 1212) {
                     l.seen = 1251.8;
                     l.ended = 1252;
                 }
         },
         Verdict::not_exercised},
        {"resources of vtuprad", "no update run seen: the first update's step is growth",
         [](Journal &j, Outputs &, RunFacts &) { j.update_requests.clear(); }},
        {"resources of vtlogd", "memory still up after the hung relay",
         [](Journal &j, Outputs &, RunFacts &) { set_rss(*life_of(j, "vtlogd"), 605, kEnd + 1, 20000); }},
        {"resources of vtscand", "a mebibyte a minute more where no scan was in flight",
         [](Journal &j, Outputs &, RunFacts &) {
             for (Journal::Lifetime::Sample &sample : life_of(j, kQuietDaemon)->samples)
                 if (sample.at > 1650)
                     sample.rss_kib += static_cast<long>((sample.at - 1650) * 1024 / 60);
         }},
        {"resources of vtlogd", "memory growing outside the windows",
         [](Journal &j, Outputs &, RunFacts &) { set_rss(*life_of(j, "vtlogd"), 1500, kEnd + 1, 12000); }},
        {"resources of vtemclientd", "memory growing under the address sanitizer as far as its bookkeeping takes",
         [](Journal &j, Outputs &, RunFacts &f) {
             grow(*life_of(j, "vtemclientd"), 700, 600);
             sanitize_every_daemon(f);
         },
         Verdict::pass},
        {"resources of vtscand", "a young life growing at its start under the address sanitizer",
         [](Journal &j, Outputs &, RunFacts &f) {
             young_life(j, kQuietDaemon, 1500);
             sanitize_every_daemon(f);
         },
         Verdict::pass},
        {"resources of vtscand", "a young life growing at its start in a build without the sanitizer",
         [](Journal &j, Outputs &, RunFacts &) { young_life(j, kQuietDaemon, 1500); }},
        {"resources of vtscand", "a mebibyte a minute more where no scan was in flight, under the address sanitizer",
         [](Journal &j, Outputs &, RunFacts &f) {
             grow(*life_of(j, kQuietDaemon), 700, 1024);
             sanitize_every_daemon(f);
         }},
        {"resources of vtscand", "steps at two engine switches, as far as the sanitizer's allocator keeps",
         [](Journal &j, Outputs &o, RunFacts &f) { switch_steps(j, o, {1300, 1450}, 900, true); sanitize_every_daemon(f); },
         Verdict::pass},
        {"resources of vtscand", "steps at engine switches in a build without the sanitizer",
         [](Journal &j, Outputs &o, RunFacts &) { switch_steps(j, o, {1300, 1450}, 900, true); }},
        // A young life's allowance under the sanitizer is small beside the
        // steps at engine switches, which show there.
        {"resources of vtscand", "a young life's steps at two engine switches, as far as the sanitizer's allocator keeps",
         [](Journal &j, Outputs &o, RunFacts &f) {
             switch_steps(j, o, {1450, 1550}, 1536, true, young_life(j, kQuietDaemon, 0));
             sanitize_every_daemon(f);
         },
         Verdict::pass},
        {"resources of vtscand", "a young life's steps at more engine switches than the sanitizer's allocator keeps at",
         [](Journal &j, Outputs &o, RunFacts &f) {
             switch_steps(j, o, {1450, 1500, 1550, 1600}, 1536, true, young_life(j, kQuietDaemon, 0));
             sanitize_every_daemon(f);
         }},
        {"resources of vtscand", "a young life's steps the log shows no engine switch at, under the sanitizer",
         [](Journal &j, Outputs &o, RunFacts &f) {
             switch_steps(j, o, {1450, 1550}, 1536, false, young_life(j, kQuietDaemon, 0));
             sanitize_every_daemon(f);
         }},
        {"no core files or sanitizer reports", "a core file",
         [](Journal &, Outputs &o, RunFacts &) { o.crash_files = {"var/tmp/core.123"}; }},
    };
    // A young scan daemon whose early samples all had a scan in flight has
    // nothing to compare its descriptors with: no growth.
    c.push_back({std::string("resources of ") + kQuietDaemon, "no quiet sample in the first half of its judged time",
                 [](Journal &j, Outputs &, RunFacts &) {
                     Journal::Lifetime &l = *life_of(j, kQuietDaemon);
                     const double half = l.warm_at + (l.last() - l.warm_at) / 2;
                     for (Journal::Lifetime::Sample &sample : l.samples)
                         if (sample.at >= l.warm_at && sample.at <= half)
                             sample.quiet = false;
                 },
                 Verdict::pass});
    for (const std::string &d : kDaemons) {
        // The logger's and the update daemon's levels under the sanitizer
        // say nothing.
        c.push_back({"resources of " + d, "memory growing faster than the address sanitizer's bookkeeping",
                     [d](Journal &j, Outputs &, RunFacts &f) {
                         grow(*life_of(j, d), 700, 2048);
                         sanitize_every_daemon(f);
                     },
                     d == "vtuprad" || d == "vtlogd" ? Verdict::pass : Verdict::fail});
        // A release build of the daemon staged beside sanitized stand-ins
        // is judged as one: by a tenth of its level.
        c.push_back({"resources of " + d, "memory growing where only the other programs carry the sanitizer",
                     [d](Journal &j, Outputs &, RunFacts &f) {
                         grow(*life_of(j, d), 700, 2048);
                         sanitize_every_daemon(f);
                         f.sanitized.erase(d);
                     }});
        c.push_back({"resources of " + d, "descriptors up in the last three samples judged",
                     [d](Journal &j, Outputs &, RunFacts &) {
                         for (Journal::Lifetime::Sample *sample : last_judged(*life_of(j, d), 3))
                             sample->files = 15;
                     }});
        c.push_back({"resources of " + d, "more working files in the last three samples judged than come and go",
                     [d](Journal &j, Outputs &, RunFacts &) {
                         for (Journal::Lifetime::Sample *sample : last_judged(*life_of(j, d), 3))
                             sample->working = 7;
                     }});
        c.push_back({"resources of " + d, "no process lived long enough, nor half as long",
                     [](Journal &, Outputs &, RunFacts &f) { f.judged_life = 4 * kFullRunSeconds; },
                     Verdict::not_exercised});
        // Restarted too often for the judged time, its longest life (over
        // half of it) is judged.
        c.push_back({"resources of " + d, "descriptors up in the longest life, shorter than the judged time",
                     [d](Journal &j, Outputs &, RunFacts &f) {
                         f.judged_life = kFullRunSeconds + kFullRunSeconds / 2;
                         for (Journal::Lifetime::Sample *sample : last_judged(*life_of(j, d), 3))
                             sample->files = 15;
                     }});
    }
    for (const std::string &fault : kFaultClasses) {
        c.push_back({"fault " + fault, "not recovered", [fault](Journal &j, Outputs &, RunFacts &) {
                         for (Window &w : j.faults)
                             if (w.fault == fault)
                                 w.recovered = false;
                     }});
        c.push_back({"fault " + fault, "could not be made",
                     [fault](Journal &j, Outputs &, RunFacts &) {
                         for (Window &w : j.faults)
                             if (w.fault == fault)
                                 w.exercised = false;
                     },
                     Verdict::not_exercised});
    }
    for (const OwedFault &f : kOwedFaults)
        if (f.fault != "hung relay" && f.fault != "update in smtp outage")
            c.push_back({"owed: " + f.fault + (f.target.empty() ? "" : " of " + f.target), "none made",
                         [f](Journal &j, Outputs &, RunFacts &) {
                             for (Window &w : j.faults)
                                 if (w.fault == f.fault && (f.target.empty() || w.target == f.target))
                                     w.exercised = false;
                         },
                         Verdict::not_exercised});
    // Each field an alert mail shows, other than its line's.
    for (const char *field : {"malware", "object", "status", "taken", "tried", "agent", "recipients"})
        c.push_back({"alert mails", std::string("a mail whose ") + field + " is another than its line's",
                     [field](Journal &, Outputs &o, RunFacts &) { o.alert_fields[1].second[field] += "x"; }});
    c.push_back({"alert mails", "a mail without its virus",
                 [](Journal &, Outputs &o, RunFacts &) { o.alert_fields[0].second.erase("malware"); }});
    for (const std::string &fault : kReloadedDuring)
        c.push_back({"fault " + fault, "no reload of vtlogd ordered during it", [fault](Journal &j, Outputs &, RunFacts &) {
                         for (Window &w : j.faults)
                             if (w.fault == fault)
                                 w.reloads = 0;
                     }});
    for (const std::string &name : kLoadNames)
        c.push_back({"load: " + name, "a failure outside every fault", [name](Journal &j, Outputs &, RunFacts &) {
                         j.counts[name].second++;
                         j.failures[name].push_back({1500, 1501});
                     }});
    c.push_back({"load: scan", "a failure after the stop's recovery and slack", [](Journal &j, Outputs &, RunFacts &) {
                     j.failures["scan"][0] = {320, 321};
                 }});
    for (const char *verdict : {"scan verdict", "file daemon verdict", "scan threat name"})
        c.push_back({std::string("load: ") + verdict, "a wrong verdict while vtscand was stopped",
                     [verdict](Journal &j, Outputs &, RunFacts &) {
                         j.counts[verdict] = {100, 1};
                         j.failures[verdict] = {{305, 306}};
                     }});
    return c;
}

const CheckRow *find_row(const std::vector<CheckRow> &rows, const std::string &name)
{
    for (const CheckRow &r : rows)
        if (r.check == name)
            return &r;
    return nullptr;
}

const char *name_of(Verdict v)
{
    return v == Verdict::pass ? "pass" : v == Verdict::fail ? "FAIL" : "not exercised";
}

} // namespace

int self_test()
{
    int wrong = 0;
    std::vector<CheckRow> sound;
    {
        Journal j;
        Outputs o;
        RunFacts f;
        sound_run(j, o, f);
        sound = judge_all(j, o, f);
    }
    printf("The sound record:\n");
    for (const CheckRow &r : sound) {
        const bool ok = r.verdict == Verdict::pass;
        wrong += !ok;
        printf("  %-40s %-13s%s\n", r.check.c_str(), name_of(r.verdict), ok ? "" : ("  WRONG: " + r.detail).c_str());
    }
    std::set<std::string> covered;
    printf("\nEach row on records doctored to fail it:\n");
    for (const Case &c : cases()) {
        Journal j;
        Outputs o;
        RunFacts f;
        sound_run(j, o, f);
        c.doctor(j, o, f);
        const std::vector<CheckRow> rows = judge_all(j, o, f);
        const CheckRow *row = find_row(rows, c.row);
        const bool ok = row != nullptr && row->verdict == c.expected;
        wrong += !ok;
        if (ok)
            covered.insert(c.row);
        printf("  %-40s %-13s %s%s\n", c.row.c_str(), row != nullptr ? name_of(row->verdict) : "no such row",
               c.what.c_str(), ok ? "" : ("  WRONG, expected " + std::string(name_of(c.expected))).c_str());
    }
    printf("\nWhat fails each row:\n");
    for (const CheckRow &r : sound) {
        const bool tested = covered.count(r.check) != 0;
        wrong += !tested;
        printf("  %-40s %s%s\n", r.check.c_str(), r.rule.c_str(), tested ? "" : "  (NO CASE FAILS IT)");
    }
    // An end no fault explains is told with how the process ended and what
    // the watchdog and the daemon itself said of it then, and nothing else.
    {
        Journal j;
        Outputs o;
        RunFacts f;
        sound_run(j, o, f);
        ended(j, "vtlogd", 1500);
        j.lifetimes.back().wait_status = SIGABRT; // as waitpid gives it
        const std::string about = "VTMOND ERROR: Daemon vtlogd is malfunctioning (-18 - VT_EDISCONNECTED). Attempting";
        const std::string own = "VTLOGD ERROR: lost the registry daemon";
        o.daemon_lines = {{1400, "VTLOGD ERROR: a line long before"},
                          {1499, about},
                          {1499, "VTMOND ERROR: Daemon vtscand is malfunctioning"},
                          {1501, own}};
        const std::vector<CheckRow> rows = judge_all(j, o, f);
        const CheckRow *row = find_row(rows, "every process end explained");
        const bool ok = row != nullptr && row->detail.find(about) != std::string::npos &&
                        row->detail.find(own) != std::string::npos &&
                        row->detail.find("killed by signal 6") != std::string::npos &&
                        row->detail.find("long before") == std::string::npos &&
                        row->detail.find("vtscand is") == std::string::npos;
        wrong += !ok;
        printf("\nAn unexplained end told with the daemon's lines around it: %s\n",
               ok ? "told" : ("WRONG: " + (row != nullptr ? row->detail : std::string("no row"))).c_str());
    }
    // The update daemon's own run at its start is logged in whole seconds
    // that can lie before the run's first: such a run is a run all the same,
    // or the restarts it makes count as unexplained ends.
    {
        auto stamped = [](double second, const char *text) {
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            const time_t at = static_cast<time_t>(std::floor(
                static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 - seconds_now() + second));
            struct tm t {};
            localtime_r(&at, &t);
            char stamp[32];
            strftime(stamp, sizeof stamp, "%m/%d/%Y %H:%M:%S", &t);
            return std::string(stamp) + " VTUPRAD INFO: " + text;
        };
        const std::vector<Outputs::UpdateRun> runs =
            update_runs_in({stamped(-1, "Automatic Update ordered"),
                            stamped(-1, "Done checking for updates: 1 location(s) to be updated"),
                            stamped(1, "Automatic Update finished. 1 location(s) successfully updated")});
        const bool ok = runs.size() == 1 && runs[0].from < 0 && runs[0].ordered && *runs[0].ordered < 0;
        wrong += !ok;
        printf("\nThe log's update run before the run's first second: %s\n",
               ok ? "read" : "WRONG, not read as one run");
    }
    printf("%s\n", wrong == 0 ? "soak: every check fails its doctored records and passes the sound one"
                              : "soak: some checks did not judge as they must");
    return wrong == 0 ? 0 : 1;
}

} // namespace soak
