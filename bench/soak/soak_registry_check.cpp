// The registry row: every acknowledged write is followed to its end.
//
// One writer of the load writes the keys below its folder, one at a time,
// and reads the key just before and just after each write; the final reads
// come after the load stopped. The registry executes requests one at a
// time, so each read must show the last write to its key sent before it:
// a read that shows an older value (or none) lost every acknowledged write
// in between. A lost write is excused only by a kill of the registry that
// came after it and before the registry's durability point for it: vtregd
// writes its settings file within a second of a change (and at every
// stop), and a new process loads that file, so a write is durable once a
// save began after it was executed. The driver reads the file's time when
// a kill has ended the process: a write acknowledged before it was in the
// file (requests and saves take turns on one thread, so a write answered
// before the save finished was executed before it began).
//
// Every acknowledged write also raises a notification (the watcher asks for
// the value with it): while a watch holds, it delivers the notifications of
// every write sent after it was placed, in the order of the writes. A watch
// that a registry kill ended may miss those of writes acknowledged in the
// last moments before the kill, nothing else.
#include "bench/soak/soak.h"

#include <algorithm>

namespace soak {

namespace {

using Write = Journal::RegistryWrite;

struct RegistryJudgement {
    size_t acked = 0, failed = 0, read_back = 0, lost = 0, excused = 0, unverified = 0, wrong_values = 0;
    size_t notified = 0, not_notified = 0, notes_excused = 0, unknown_notes = 0, out_of_order = 0;
    std::string first;

    void note(const std::string &what)
    {
        if (first.empty())
            first = what;
    }
};

// True when a registry kill between the write's answer and `read_sent`
// came before the registry's durability point for the write.
bool kill_excuses(const Write &x, double read_sent, const std::vector<Window> &kills)
{
    for (const Window &k : kills) {
        if (x.answered > k.end || k.end > read_sent)
            continue;
        const double durable = k.durable >= 0 ? k.durable : k.start - kSlack;
        if (x.answered >= durable)
            return true;
    }
    return false;
}

} // namespace

CheckRow registry_row(const Journal &j)
{
    RegistryJudgement r;
    const std::vector<Window> kills = windows_of(j, "kill", "vtregd");
    // Each key's writes in the order sent, as indexes into the journal.
    std::map<std::string, std::vector<size_t>> by_key;
    std::map<std::string, size_t> by_value;
    for (size_t i = 0; i < j.registry_writes.size(); ++i) {
        const Write &w = j.registry_writes[i];
        by_key[w.key].push_back(i);
        by_value[w.value] = i;
        (w.acked ? r.acked : r.failed)++;
    }
    std::vector<bool> lost(j.registry_writes.size(), false), excused(j.registry_writes.size(), false),
        seen(j.registry_writes.size(), false);
    for (const Journal::RegistryRead &read : j.registry_reads) {
        const std::vector<size_t> &writes = by_key[read.key];
        // The writes of the key sent before the read.
        size_t prior = 0;
        while (prior < writes.size() && j.registry_writes[writes[prior]].sent < read.sent)
            prior++;
        // The write the read shows: the latest of those with its value, or
        // none before the first when the key did not exist.
        long shown = -1;
        if (read.found) {
            auto v = by_value.find(read.value);
            if (v == by_value.end() || j.registry_writes[v->second].key != read.key ||
                j.registry_writes[v->second].sent >= read.sent) {
                r.wrong_values++;
                r.note(read.key + " read \"" + read.value + "\" at " + at_second(read.sent) +
                       ", a value never written to it");
                continue;
            }
            shown = static_cast<long>(std::find(writes.begin(), writes.end(), v->second) - writes.begin());
            seen[v->second] = true;
        }
        for (size_t i = static_cast<size_t>(shown + 1); i < prior; ++i) {
            const size_t index = writes[i];
            const Write &x = j.registry_writes[index];
            if (!x.acked)
                continue;
            if (kill_excuses(x, read.sent, kills)) {
                excused[index] = true;
            } else if (!lost[index]) {
                lost[index] = true;
                r.note(read.key + " = " + x.value + " acknowledged at " + at_second(x.answered) + ", read as " +
                       (read.found ? read.value : "missing") + " at " + at_second(read.sent));
            }
        }
    }

    // Notifications, watch by watch.
    std::vector<bool> notified(j.registry_writes.size(), false);
    for (const Journal::Watch &w : j.watches) {
        double held_to = w.lost >= 0 ? w.lost : std::numeric_limits<double>::infinity();
        const Window *ended_by = nullptr;
        for (const Window &k : kills)
            if (k.start >= w.placed && k.start < held_to) {
                held_to = k.start;
                ended_by = &k;
                break;
            }
        std::vector<size_t> expected;
        for (size_t i = 0; i < j.registry_writes.size(); ++i) {
            const Write &x = j.registry_writes[i];
            if (x.acked && x.sent >= w.placed && x.answered <= held_to)
                expected.push_back(i);
        }
        size_t next = 0; // the next expected write in order
        for (const Journal::Notification &n : w.notes) {
            auto v = by_value.find(n.value);
            if (v == by_value.end() || j.registry_writes[v->second].key != n.key) {
                r.unknown_notes++;
                r.note("a notification of " + n.key + " = \"" + n.value + "\" at " + at_second(n.at) +
                       ", a value never written to it");
                continue;
            }
            notified[v->second] = true;
            seen[v->second] = true;
            auto pos = std::find(expected.begin(), expected.end(), v->second);
            if (pos == expected.end())
                continue; // a write the watch need not report (sent before it, or unanswered)
            const size_t index = static_cast<size_t>(pos - expected.begin());
            if (index < next) {
                r.out_of_order++;
                r.note("the notification of " + n.key + " = " + n.value + " came after a later write's");
                continue;
            }
            for (; next < index; ++next) {
                r.not_notified++;
                const Write &x = j.registry_writes[expected[next]];
                r.note("no notification of " + x.key + " = " + x.value + " acknowledged at " + at_second(x.answered));
            }
            r.notified++;
            next = index + 1;
        }
        // What the watch did not deliver at its end: excused only when a
        // registry kill ended it soon after those writes.
        for (; next < expected.size(); ++next) {
            const Write &x = j.registry_writes[expected[next]];
            if (ended_by != nullptr && x.answered >= ended_by->excuse_from()) {
                r.notes_excused++;
            } else {
                r.not_notified++;
                r.note("no notification of " + x.key + " = " + x.value + " acknowledged at " + at_second(x.answered));
            }
        }
    }

    for (size_t i = 0; i < j.registry_writes.size(); ++i) {
        const Write &x = j.registry_writes[i];
        if (!x.acked)
            continue;
        if (lost[i]) {
            r.lost++;
        } else if (excused[i]) {
            r.excused++;
        } else if (seen[i]) {
            r.read_back++;
        } else {
            // Neither read back nor notified: only a kill leaves that.
            bool in_kill = false;
            for (const Window &k : kills)
                in_kill = in_kill || k.excuses(x.answered);
            if (!in_kill) {
                r.unverified++;
                r.note(x.key + " = " + x.value + " acknowledged at " + at_second(x.answered) +
                       ", never read back nor notified");
            }
        }
    }

    CheckRow row;
    row.check = "registry keys";
    row.verdict = verdict_of(r.lost == 0 && r.unverified == 0 && r.wrong_values == 0 && r.not_notified == 0 &&
                             r.unknown_notes == 0 && r.out_of_order == 0);
    row.detail = std::to_string(r.acked) + " writes acknowledged to " + std::to_string(by_key.size()) + " keys (" +
                 std::to_string(r.failed) + " failed), " + std::to_string(r.read_back) + " read back, " +
                 std::to_string(r.lost) + " lost, " + std::to_string(r.excused) + " excused by " +
                 std::to_string(kills.size()) + " registry kills before their save, " + std::to_string(r.unverified) +
                 " unverified, " + std::to_string(r.wrong_values) + " wrong values; " + std::to_string(r.notified) +
                 " notified in order, " + std::to_string(r.not_notified) + " not notified (" +
                 std::to_string(r.notes_excused) + " excused by kills), " +
                 std::to_string(r.unknown_notes + r.out_of_order) + " notifications unknown or out of order" +
                 (r.first.empty() ? "" : " (" + r.first + ")");
    row.rule = "a read shows an acknowledged write lost and no registry kill after it came before the registry "
               "saved it; a write neither read back nor notified outside a kill; a read or notification of a value "
               "never written; a write sent while a watch held without its notification, in the order of the writes";
    return row;
}

} // namespace soak
