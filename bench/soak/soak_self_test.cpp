// soak --self-test: every row's judgement is run on a small record of a
// full run that passes every row, and on that record doctored, one case at
// a time, to fail one row (or to leave it nothing to judge). A row that
// passes its doctored record cannot fail; a row that fails the sound record
// raises false alarms. Every row of the table has at least one case.
#include "bench/soak/soak.h"

#include <agentfw/agent_link.h>
#include <vtux/liblog.h>

#include <cstdio>
#include <functional>

namespace soak {

namespace {

constexpr double kEnd = kFullRunSeconds;
const std::vector<std::string> kDaemons = {"vtregd", "vtlogd",     "vtmond",      "vtscand",
                                           "vtuprad", "vtemagentd", "vtemclientd", "vtfiled"};
const std::vector<std::string> kLoadNames = {"scan", "registry set", "log line", "update ordered"};
const std::string kKey = "/Soak/Keys/k1";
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
    return w;
}

// A process sampled every few seconds with the same resources throughout.
Journal::Lifetime lifetime(const std::string &daemon, pid_t pid, double from, double to)
{
    Journal::Lifetime l;
    l.daemon = daemon;
    l.pid = pid;
    for (double t = from; t <= to; t += kSampleEverySeconds)
        l.samples.push_back({t, 10000, 10, 5});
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

void set_rss(Journal::Lifetime &l, double from, double to, long rss)
{
    for (Journal::Lifetime::Sample &s : l.samples)
        if (s.at >= from && s.at < to)
            s.rss_kib = rss;
}

void write(Journal &j, const std::string &value, double sent, bool acked = true)
{
    j.registry_writes.push_back({kKey, value, sent, sent + 0.01, acked});
}

void read(Journal &j, const std::string &value, double sent)
{
    j.registry_reads.push_back({kKey, value, !value.empty(), sent, sent + 0.01});
}

void line(Journal &j, uint64_t n, uint32_t type, double acked)
{
    j.log_lines.push_back({token("soakL", n), type, acked});
}

// An event made from line n, taken by the agent a second later.
void made(Journal &j, uint64_t n, uint32_t code, double at)
{
    const std::string folder = kFolder + std::to_string(n);
    j.made_events[folder] = {folder, "vtmvn", code, {token("soakL", n)}, at};
    j.agent_took[folder] = at + 1;
}

// The record of a sound full run, small: every fault class once, a write
// lost with a registry kill before its save, lines lost with a logger kill
// (an alert mail too), an alert mail given up and reported,
// an event that gave way to an earlier one of its key, vtuprad's memory
// stepping at its first update, one odd descriptor sample at vtlogd's end,
// vtlogd's memory up during a hung relay and back once its backlog drained.
void sound_run(Journal &j, Outputs &o, RunFacts &f)
{
    f.seconds = kFullRunSeconds;
    f.judged_life = 300;
    f.judge_memory = true;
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
                window("deaf peer", "vtlogd, vtregd", 900, 930, 0)};

    // Registry: v1 and v2 read back and notified; v3 acknowledged after the
    // last save before the kill, lost with it; v4 on the new process.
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
    write(j, "v4", 110.1);
    read(j, "v4", 110.2);
    read(j, "v4", kEnd);
    j.watches.push_back({5, 101.5, {{kKey, "v1", 10.2}, {kKey, "v2", 20.2}, {kKey, "v3", 99.6}}});
    j.watches.push_back({105, -1, {{kKey, "v4", 110.2}}});

    // Log lines: 1 (info) and 2 (malware) everywhere; 3 lost with the
    // logger's kill; 4 and 5 (errors) whose events, 5's first, share a key.
    line(j, 1, LOG_MSG_INFO, 30);
    line(j, 2, LOG_MSG_MALWARE, 31);
    line(j, 3, LOG_MSG_INFO, 199);
    line(j, 5, LOG_MSG_ERROR, 39);
    line(j, 4, LOG_MSG_ERROR, 40);
    // Alert mails: 2 and 8 mailed, 7 held by the logger when it was
    // killed, 6 given up during the refusing relay and reported.
    line(j, 8, LOG_MSG_MALWARE, 60);
    line(j, 7, LOG_MSG_MALWARE, 199.5);
    line(j, 6, LOG_MSG_MALWARE, 525);
    for (uint64_t n : {1, 2, 4, 5, 6, 8}) {
        o.plain_log[token("soakL", n)] = 1;
        o.database[token("soakL", n)] = 1;
    }
    o.alert_mails = {{token("soakL", 2), 1}, {token("soakL", 8), 1}};
    o.alert_reports = {{527, 1}};
    made(j, 1, EVENT_INFO_REPORT, 30.5);
    made(j, 5, EVENT_ERROR_REPORT, 39.5);
    made(j, 4, EVENT_ERROR_REPORT, 40.5);
    o.kept_events = {{EVENT_INFO_REPORT, {token("soakL", 1)}, 31, 90},
                     {EVENT_ERROR_REPORT, {token("soakL", 5)}, 40, 90}};
    o.events_uploaded = 2;

    j.quarantined = {token("soakQ", 1)};
    o.quarantine.opened = o.quarantine.listed = true;
    o.quarantine.subjects = {token("soakQ", 1)};
    o.quarantine.items = 1;

    j.updates_published = {400};
    j.updates_ordered = {400};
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

    for (const std::string &name : kLoadNames)
        j.counts[name] = {100, 0};
    j.counts["scan"].second = 1;
    j.failures["scan"] = {{305, 306}};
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
        {"registry keys", "the registry's save came after the write lost with its kill",
         [](Journal &j, Outputs &, RunFacts &) { j.faults[0].durable = 99.9; }},
        {"registry keys", "the final read shows a write before the last",
         [](Journal &j, Outputs &, RunFacts &) { j.registry_reads.back().value = "v2"; }},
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
        {"log lines in the database", "a row missing",
         [](Journal &, Outputs &o, RunFacts &) { o.database.erase(token("soakL", 2)); }},
        {"alert mails", "a line before a mailed one lost in silence by a process later killed",
         [](Journal &, Outputs &o, RunFacts &) { o.alert_mails.erase(token("soakL", 2)); }},
        {"alert mails", "a given-up line not reported",
         [](Journal &, Outputs &o, RunFacts &) { o.alert_reports.clear(); }},
        {"alert mails", "a line mailed and reported as well",
         [](Journal &, Outputs &o, RunFacts &) { o.alert_mails[token("soakL", 6)] = 1; }},
        {"alert mails", "a line mailed twice",
         [](Journal &, Outputs &o, RunFacts &) { o.alert_mails[token("soakL", 8)] = 2; }},
        {"alert mails", "a mail of no line", [](Journal &, Outputs &o, RunFacts &) { o.stray_mails = 1; }},
        {"alert mails", "the line held at the kill acknowledged by the next process",
         [](Journal &j, Outputs &, RunFacts &) {
             for (Journal::LogLine &l : j.log_lines)
                 if (l.token == token("soakL", 7))
                     l.acked = 202;
         }},
        {"alert mails", "no malware line",
         [](Journal &j, Outputs &o, RunFacts &) {
             std::erase_if(j.log_lines, [](const Journal::LogLine &l) { return l.type == LOG_MSG_MALWARE; });
             o.alert_mails.clear();
             o.alert_reports.clear();
         },
         Verdict::not_exercised},
        {"quarantine", "an added item not listed",
         [](Journal &, Outputs &o, RunFacts &) { o.quarantine.subjects.clear(); }},
        {"quarantine", "an orphaned file", [](Journal &, Outputs &o, RunFacts &) { o.quarantine.orphans = 1; }},
        {"management events", "a line never made into an event",
         [](Journal &j, Outputs &, RunFacts &) { j.made_events.erase(kFolder + "1"); }},
        {"management events", "an event the agent never took",
         [](Journal &j, Outputs &, RunFacts &) { j.agent_took.erase(kFolder + "4"); }},
        {"management events", "an event taken but neither received nor replaced",
         [](Journal &, Outputs &o, RunFacts &) { o.kept_events.erase(o.kept_events.begin()); }},
        {"management events", "an event that gave way to a later one",
         [](Journal &j, Outputs &o, RunFacts &) {
             j.made_events[kFolder + "5"].made = 41;
             o.kept_events[1].stamped = 42;
         }},
        {"management events", "an event received twice",
         [](Journal &, Outputs &o, RunFacts &) { o.kept_events.push_back(o.kept_events[0]); }},
        {"latest update installed", "the latest version not installed",
         [](Journal &, Outputs &o, RunFacts &) {
             o.update_installed = false;
             o.update_file = "soak signatures 1";
         }},
        {"latest update installed", "no version published",
         [](Journal &j, Outputs &, RunFacts &) { j.updates_published.clear(); }, Verdict::not_exercised},
        {"every daemon answers", "a scan failing", [](Journal &, Outputs &o, RunFacts &) { o.answers.scanned = false; }},
        {"every daemon answers", "a daemon not running",
         [](Journal &, Outputs &o, RunFacts &) { o.answers.down = " vtscand (PID file: 0)"; }},
        {"resources of vtuprad", "no update run seen: the first update's step is growth",
         [](Journal &j, Outputs &, RunFacts &) { j.update_requests.clear(); }},
        {"resources of vtlogd", "memory still up after the hung relay",
         [](Journal &j, Outputs &, RunFacts &) { set_rss(*life_of(j, "vtlogd"), 605, kEnd + 1, 20000); }},
        {"resources of vtlogd", "memory growing outside the windows",
         [](Journal &j, Outputs &, RunFacts &) { set_rss(*life_of(j, "vtlogd"), 1500, kEnd + 1, 12000); }},
        {"no core files or sanitizer reports", "a core file",
         [](Journal &, Outputs &o, RunFacts &) { o.crash_files = {"var/tmp/core.123"}; }},
    };
    for (const std::string &d : kDaemons) {
        c.push_back({"resources of " + d, "descriptors up in the last three samples",
                     [d](Journal &j, Outputs &, RunFacts &) {
                         Journal::Lifetime &l = *life_of(j, d);
                         for (size_t i = l.samples.size() - 3; i < l.samples.size(); ++i)
                             l.samples[i].files = 12;
                     }});
        c.push_back({"resources of " + d, "no process lived long enough",
                     [](Journal &, Outputs &, RunFacts &f) { f.judged_life = 2 * kFullRunSeconds; },
                     Verdict::not_exercised});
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
    for (const std::string &fault : kReloadedDuring)
        c.push_back({"fault " + fault, "no reload of vtlogd ordered during it", [fault](Journal &j, Outputs &, RunFacts &) {
                         for (Window &w : j.faults)
                             if (w.fault == fault)
                                 w.reloads = 0;
                     }});
    for (const std::string &name : kLoadNames)
        c.push_back({"load: " + name, "a failure outside every fault", [name](Journal &j, Outputs &, RunFacts &) {
                         j.counts[name].second++;
                         j.failures[name].push_back({1000, 1001});
                     }});
    c.push_back({"load: scan", "a failure after the stop's recovery and slack", [](Journal &j, Outputs &, RunFacts &) {
                     j.failures["scan"][0] = {320, 321};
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
    printf("%s\n", wrong == 0 ? "soak: every check fails its doctored records and passes the sound one"
                              : "soak: some checks did not judge as they must");
    return wrong == 0 ? 0 : 1;
}

} // namespace soak
