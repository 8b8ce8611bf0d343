// The registry row: every acknowledged write is followed to its end.
//
// One writer of the load writes the keys below its folder, one at a time,
// and reads the key just before and just after each write; the final reads
// come after the load stopped. The registry executes requests one at a
// time, so each read must show the last write to its key sent before it:
// a read that shows an older value (or none) lost every acknowledged write
// in between.
//
// Every save is read back. vtregd writes its settings file within a second
// of a change and at every stop, whole; the driver reads it whenever it
// changed, after each kill and after each ordered stop. As the writes are
// executed in the order they were sent, a save holds the writes up to some
// point: the latest acknowledged write it shows. Every key must then show
// its own latest acknowledged write up to that point (or a write whose
// answer never came, whose execution is unknown), and a save at an ordered
// stop every write acknowledged before the stop was given.
//
// A lost write is excused only by a kill of the registry that came after it
// and before the registry's durability point for it: a new process loads
// the file, so a write is durable once a save began after it was executed.
// The file as the kill left it tells which writes that was.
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
    size_t saves = 0, at_stops = 0, at_kills = 0, bad_saves = 0;
    size_t notified = 0, not_notified = 0, notes_excused = 0, unknown_notes = 0, out_of_order = 0;
    std::string first;

    void note(const std::string &what)
    {
        if (first.empty())
            first = what;
    }
};

// The latest acknowledged write (an index into the writes) that a save
// shows, -1 for none; the values of the save that were never written to
// their key go to `wrong`.
long saved_through(const Journal &j, const Journal::RegistrySave &save, const std::map<std::string, size_t> &by_value,
                   std::vector<std::string> *wrong)
{
    long through = -1;
    for (const auto &[key, value] : save.values) {
        auto v = by_value.find(value);
        if (v == by_value.end() || j.registry_writes[v->second].key != key) {
            if (wrong != nullptr)
                wrong->push_back(key + " = \"" + value + "\"");
            continue;
        }
        if (j.registry_writes[v->second].acked)
            through = std::max(through, static_cast<long>(v->second));
    }
    return through;
}

// A kill of the registry with the latest acknowledged write of the file it
// left (-2 when that file could not be read: then its time stands in).
struct Kill {
    Window window;
    long through = -2;
};

std::vector<Kill> registry_kills(const Journal &j, const std::map<std::string, size_t> &by_value)
{
    std::vector<Kill> kills;
    for (const Window &k : windows_of(j, "kill", "vtregd")) {
        kills.push_back({k});
        for (const Journal::RegistrySave &s : j.registry_saves)
            if (s.why == "kill" && s.read == k.end && s.readable)
                kills.back().through = saved_through(j, s, by_value, nullptr);
    }
    return kills;
}

// True when a registry kill between the write's answer and `read_sent`
// came before the registry's durability point for the write: the file the
// kill left does not hold it.
bool kill_excuses(const Journal &j, size_t index, double read_sent, const std::vector<Kill> &kills)
{
    const Write &x = j.registry_writes[index];
    for (const Kill &kill : kills) {
        const Window &k = kill.window;
        if (x.answered > k.end || k.end > read_sent)
            continue;
        if (kill.through != -2 ? static_cast<long>(index) > kill.through
                               : x.answered >= (k.durable >= 0 ? k.durable : k.start - kSlack))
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
    const std::vector<Kill> registry_kill_saves = registry_kills(j, by_value);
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
            if (kill_excuses(j, index, read.sent, registry_kill_saves)) {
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

    // The writes a kill lost for good: acknowledged before the kill's end,
    // after the save the next process loaded (by when each was lost).
    std::vector<double> gone_at(j.registry_writes.size(), std::numeric_limits<double>::infinity());
    for (const Kill &k : registry_kill_saves)
        for (size_t i = 0; i < j.registry_writes.size(); ++i)
            if (j.registry_writes[i].acked && j.registry_writes[i].answered <= k.window.end &&
                kill_excuses(j, i, k.window.end, {k}))
                gone_at[i] = std::min(gone_at[i], k.window.end);

    // The saves, each against the writes it must hold.
    for (const Journal::RegistrySave &save : j.registry_saves) {
        r.saves++;
        r.at_stops += save.why == "ordered stop";
        r.at_kills += save.why == "kill";
        if (!save.readable) {
            r.bad_saves++;
            r.note("the " + save.why + " save read at " + at_second(save.read) + " does not load");
            continue;
        }
        std::vector<std::string> wrong;
        long through = saved_through(j, save, by_value, &wrong);
        std::string fault = wrong.empty() ? "" : "holds " + wrong.front() + ", a value never written to it";
        for (size_t i = 0; save.order >= 0 && i < j.registry_writes.size(); ++i)
            if (j.registry_writes[i].acked &&
                j.registry_writes[i].answered<save.order &&static_cast<long>(i)> through) {
                through = static_cast<long>(i);
                if (fault.empty())
                    fault = "lacks " + j.registry_writes[i].key + " = " + j.registry_writes[i].value +
                            ", acknowledged at " + at_second(j.registry_writes[i].answered) + " before the stop";
            }
        for (const auto &[key, writes] : by_key) {
            long expected = -1;
            for (size_t index : writes)
                if (static_cast<long>(index) <= through && j.registry_writes[index].acked && gone_at[index] > save.read)
                    expected = static_cast<long>(index);
            if (expected < 0)
                continue;
            auto shown = save.values.find(key);
            auto v = shown == save.values.end() ? by_value.end() : by_value.find(shown->second);
            const bool right = v != by_value.end() &&
                               (static_cast<long>(v->second) == expected || !j.registry_writes[v->second].acked);
            if (!right && fault.empty())
                fault = "shows " + key + " as " + (shown == save.values.end() ? "missing" : shown->second) + ", not " +
                        j.registry_writes[expected].value + " acknowledged at " +
                        at_second(j.registry_writes[expected].answered);
        }
        if (!fault.empty()) {
            r.bad_saves++;
            r.note("the " + save.why + " save read at " + at_second(save.read) + " " + fault);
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
                             r.unknown_notes == 0 && r.out_of_order == 0 && r.bad_saves == 0);
    row.detail = std::to_string(r.acked) + " writes acknowledged to " + std::to_string(by_key.size()) + " keys (" +
                 std::to_string(r.failed) + " failed), " + std::to_string(r.read_back) + " read back, " +
                 std::to_string(r.lost) + " lost, " + std::to_string(r.excused) + " excused by " +
                 std::to_string(kills.size()) + " registry kills before their save, " + std::to_string(r.unverified) +
                 " unverified, " + std::to_string(r.wrong_values) + " wrong values; " + std::to_string(r.notified) +
                 " notified in order, " + std::to_string(r.not_notified) + " not notified (" +
                 std::to_string(r.notes_excused) + " excused by kills), " +
                 std::to_string(r.unknown_notes + r.out_of_order) + " notifications unknown or out of order; " +
                 std::to_string(r.saves) + " saves read back (" + std::to_string(r.at_stops) + " at ordered stops, " +
                 std::to_string(r.at_kills) + " after kills), " + std::to_string(r.bad_saves) +
                 " missing or misplacing an acknowledged write" + (r.first.empty() ? "" : " (" + r.first + ")");
    row.rule = "a read shows an acknowledged write lost and no registry kill after it came before the registry "
               "saved it; a write neither read back nor notified outside a kill; a read or notification of a value "
               "never written; a write sent while a watch held without its notification, in the order of the "
               "writes; a save that does not load, holds a value never written, lacks a key's latest acknowledged "
               "write up to the latest it shows, or, at an ordered stop, a write acknowledged before the stop";
    return row;
}

} // namespace soak
