// The management events row. Information and error lines of the mail daemon
// become events of the mail edition inside vtlogd's receive hook, before the
// line is acknowledged; the plug-in's sender makes each event (its folder and
// document, which the observer reads) and hands it to the agent about once a
// second; the agent names each event it takes from its link in its trace,
// then stamps it with the second it came and stores it under its key. Those
// events are keyed by their code: a stored event of the key is replaced by a
// new one of the same second or earlier, and a later one is not stored at
// all, until the next upload takes the stored one away. The other daemons'
// lines go to the same edition under the same keys.
//
// So each acknowledged line is followed through every hand:
//   - made: exactly one event of its code carries its token, unless vtlogd
//     was killed within the slack after the acknowledgement (the sender
//     holds the lines it has not yet made in memory);
//   - taken: the agent named that event's folder, unless a kill of vtlogd
//     (made, not yet handed over) or of the agent (taken off the link, not
//     yet named) came within the slack after it was made; the agent's trace
//     is in the log folder, so an event made while that disk was full may go
//     unnamed, and is counted apart;
//   - received: the event reached the server (or is still in the agent's
//     store) exactly once, or it gave way under the key's rule to an event
//     the agent took too: one of its key that the server has (or the store
//     still holds), no later than the line's event (made before it, as the
//     sender keeps their order, or stamped no later than the agent was seen
//     to have taken the line's event), which was in the store when the line's
//     event came (its upload came after the line's event was made). A kill of
//     the agent within the slack after the making excuses a loss.
// Nothing else may be missing, and nothing may arrive twice.
#include "bench/soak/soak.h"

#include "agent/data/tests/data_fixture.h"
#include "agent/tests/agent_fixture.h"
#include "core/product/editions.h"

#include <agentfw/agent_link.h>

#include <vt_test/poll.h>
#include <vt_test/time_factor.h>

#include <vtux/liblog.h>

#include <cmath>
#include <ctime>

namespace soak {

namespace {

// The slack between the agent's upload and the server having it.
constexpr double kUploadSlack = 2.0;
// Lines whose events were not yet made or taken get this long (the sender
// makes and hands over the last ones within a pass or two).
constexpr int kHandOverMs = 30000;
// Two upload periods and some for the events still on their way.
constexpr int kUploadsMs = 200000;

// The run second of an event's local date-time ("%Y-%m-%d %H:%M:%S");
// NaN when it does not read.
double event_second(const char *date_time)
{
    struct tm t = {};
    const char *end = strptime(date_time, "%Y-%m-%d %H:%M:%S", &t);
    if (end == nullptr || *end != '\0')
        return std::numeric_limits<double>::quiet_NaN();
    t.tm_isdst = -1;
    return run_second(timespec{mktime(&t), 0});
}

struct Judgement {
    size_t lines = 0, made = 0, not_made = 0, made_twice = 0, taken = 0, not_taken = 0, unnamed = 0, arrived = 0,
           gave_way = 0, excused = 0, missing = 0, twice = 0;
    std::string first;
    double missing_from = 0, missing_to = 0; // acknowledgement times of the missing lines
};

Judgement judge(const Journal &j, const Outputs &o)
{
    Judgement r;
    const std::vector<KeptEvent> &kept = o.kept_events;
    // token -> the events that carry it (when each was made, its folder)
    std::map<std::string, std::vector<const Journal::MadeEvent *>> made;
    for (const auto &[key, e] : j.made_events)
        if (e.edition == "vtmvn")
            for (const std::string &t : e.tokens)
                made[t].push_back(&e);
    std::map<std::string, int> received;
    for (const KeptEvent &e : kept)
        for (const std::string &t : e.tokens)
            received[t]++;
    const std::vector<Window> logger_kills = windows_of(j, "kill", "vtlogd");
    const std::vector<Window> agent_kills = windows_of(j, "kill", "vtemagentd");
    const std::vector<Window> full = windows_of(j, "diskfull");
    auto took = [&](const Journal::MadeEvent &e) {
        auto t = j.agent_took.find(e.folder);
        return t == j.agent_took.end() ? -1.0 : t->second;
    };
    // Stamped no later than the line's event: made before it (the sender
    // hands its events over in order), or stamped no later than the agent
    // was seen to have taken the line's event.
    auto not_later = [&](const KeptEvent &e, double at, double taken) {
        for (const std::string &t : e.tokens)
            if (auto m = made.find(t); m != made.end() && m->second.front()->made <= at)
                return true;
        return !std::isnan(e.stamped) && e.stamped <= taken;
    };
    auto gave_way = [&](uint32_t code, double at, double taken) {
        for (const KeptEvent &e : kept)
            if (e.code == code && at <= e.taken + kUploadSlack && not_later(e, at, taken))
                return true;
        return false;
    };
    auto note = [&](const Journal::LogLine &l, const char *what) {
        if (r.first.empty())
            r.first = l.token + " " + what + ", acknowledged at " + at_second(l.acked);
    };
    for (const Journal::LogLine &l : j.log_lines) {
        if (l.type != LOG_MSG_INFO && l.type != LOG_MSG_ERROR)
            continue;
        const uint32_t code = l.type == LOG_MSG_INFO ? EVENT_INFO_REPORT : EVENT_ERROR_REPORT;
        r.lines++;
        auto m = made.find(l.token);
        if (m == made.end()) {
            if (died_with(l.acked, logger_kills)) {
                r.excused++;
            } else {
                r.not_made++;
                note(l, "never made into an event");
            }
            continue;
        }
        r.made++;
        if (m->second.size() > 1) {
            r.made_twice++;
            note(l, "made into more than one event");
            continue;
        }
        const Journal::MadeEvent &e = *m->second.front();
        const int n = received.count(l.token) != 0 ? received.at(l.token) : 0;
        const double taken = took(e);
        if (taken < 0) {
            if (died_with(e.made, logger_kills) || died_with(e.made, agent_kills)) {
                r.excused++;
                continue;
            }
            if (excused(e.made, full)) {
                r.unnamed++; // the agent's trace could not be written
                continue;
            }
            r.not_taken++;
            note(l, "made into an event the agent never took");
            continue;
        }
        r.taken++;
        if (n == 1) {
            r.arrived++;
        } else if (n > 1) {
            r.twice++;
            note(l, "received more than once");
        } else if (gave_way(code, e.made, taken)) {
            r.gave_way++;
        } else if (died_with(e.made, agent_kills)) {
            r.excused++;
        } else {
            if (r.missing == 0)
                r.missing_from = l.acked;
            r.missing_to = l.acked;
            r.missing++;
            note(l, "taken by the agent but never received");
        }
    }
    return r;
}

} // namespace

std::vector<KeptEvent> kept_events(Suite &suite, size_t *uploaded, size_t *stored)
{
    std::string mail;
    for (const wchar_t *c = vt::kMailEditionGuid; *c != L'\0'; ++c)
        mail.push_back(static_cast<char>(*c));
    std::vector<KeptEvent> out;
    const std::string scratch = suite.path("var/tmp/soak-event");
    auto add = [&](const EVENT_RECORD_HEADER &header, const std::vector<std::pair<std::string, std::string>> &files,
                   double taken) {
        if ((header.code != EVENT_INFO_REPORT && header.code != EVENT_ERROR_REPORT) ||
            strcasecmp(header.objectGuid, mail.c_str()) != 0)
            return;
        out.push_back({header.code, tokens_in(agentdata_test::EventDocument(files, scratch), "soakL"),
                       event_second(header.dateTime), taken});
    };
    const auto events = agent_test::UploadedEvents(suite.mgmt().requests());
    *uploaded = events.size();
    const double now = seconds_now();
    for (const auto &e : events)
        add(e.header, e.attachments, now - std::chrono::duration<double>(Clock::now() - e.received).count());
    *stored = 0;
    for (const std::string &file : files_below(suite.path("var/vtem/agentdata/emevents"))) {
        std::vector<agentdata_test::ReadRecord> part = agentdata_test::ReadEventFile(file);
        *stored += part.size();
        for (const auto &r : part)
            add(r.header, r.attachments, std::numeric_limits<double>::infinity());
    }
    return out;
}

void gather_events(Suite &suite, Journal &j, Observer &observer, Outputs &o)
{
    // First until every line was made into its event and the agent took it
    // (or they can no longer be), then after each new request of the agent
    // (an upload among them) until every taken event is accounted for or
    // two upload periods and some have passed.
    auto look = [&] {
        observer.look_at_events();
        o.kept_events = kept_events(suite, &o.events_uploaded, &o.events_stored);
        std::lock_guard<std::mutex> lock(j.mutex);
        return judge(j, o);
    };
    Judgement r = look();
    auto looked = Clock::now();
    vt_test::poll_until(
        [&] {
            if (Clock::now() - looked >= std::chrono::seconds(1)) {
                r = look();
                looked = Clock::now();
            }
            return r.not_made == 0 && r.not_taken == 0;
        },
        kHandOverMs);
    const auto deadline = Clock::now() + std::chrono::milliseconds(vt_test::scaled_ms(kUploadsMs));
    while ((r.missing > 0 || r.twice > 0) && Clock::now() < deadline) {
        const size_t seen = suite.mgmt().request_count();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        vt_test::poll_until([&] { return suite.mgmt().request_count() > seen; }, static_cast<int>(left.count()));
        r = look();
    }
}

CheckRow events_row(const Journal &j, const Outputs &o)
{
    const Judgement r = judge(j, o);
    CheckRow row;
    row.check = "management events";
    row.verdict = verdict_of(r.not_made == 0 && r.made_twice == 0 && r.not_taken == 0 && r.missing == 0 && r.twice == 0);
    row.detail = std::to_string(r.lines) + " lines, " + std::to_string(r.made) + " made, " +
                 std::to_string(r.not_made) + " not made, " + std::to_string(r.made_twice) + " made twice; " +
                 std::to_string(r.taken) + " taken by the agent, " + std::to_string(r.not_taken) + " not taken, " +
                 std::to_string(r.unnamed) + " unnamed in the full log folder; " +
                 std::to_string(r.arrived) + " received (" + std::to_string(o.events_uploaded) + " events uploaded, " +
                 std::to_string(o.events_stored) + " stored), " + std::to_string(r.gave_way) +
                 " gave way to an event of their key, " + std::to_string(r.missing) + " missing, " +
                 std::to_string(r.twice) + " received more than once, " + std::to_string(r.excused) +
                 " excused by kills";
    if (!r.first.empty())
        row.detail += " (" + r.first + ")";
    if (r.missing != 0)
        row.detail += ", missing lines acknowledged from " + std::to_string(static_cast<int>(r.missing_from)) +
                      " s to " + std::to_string(static_cast<int>(r.missing_to)) + " s";
    row.rule = "an information or error line of the mail daemon not made into exactly one event, an event the "
               "agent did not take, or one it took that neither reached the server once nor gave way to a kept "
               "event of its key that was no later; excused only within the slack before a kill of vtlogd or "
               "the agent";
    return row;
}

} // namespace soak
