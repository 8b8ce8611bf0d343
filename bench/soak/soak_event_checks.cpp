// The management events row. Information and error lines of the mail daemon
// become events of the mail edition inside vtlogd's receive hook, before the
// line is acknowledged; the plug-in's sender makes each event (its folder and
// document, which the observer reads) and hands it to the agent about once a
// second; the agent stamps it with the second it came and stores it under
// its key. Those events are keyed by their code: a stored event of the key
// is replaced by a new one of the same second or earlier, and a later one is
// not stored at all, until the next upload takes the stored one away. The
// other daemons' lines go to the same edition under the same keys.
//
// So each acknowledged line is followed at both ends:
//   - made: exactly one event of its code carries its token, unless vtlogd
//     was killed within two seconds of the acknowledgement (the sender holds
//     the lines it has not yet made in memory);
//   - received: that event reached the server (or is still in the agent's
//     store) exactly once, or it gave way under the key's rule: an event of
//     its key that the server has (or the store still holds), no later than
//     the line's event (made before it, as the sender keeps their order, or
//     stamped no later than the line's event can have been), was in the
//     store when the line's event came (its upload came after the line's
//     event was made). When vtlogd or the agent was not running, an event
//     waits in the sender until they run again, and can be stamped that much
//     later. A kill of
//     vtlogd within two seconds of the making (made, not yet sent) or of the
//     agent within one (taken off the link, not yet stored) excuses a loss.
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
#include <limits>

namespace soak {

namespace {

// The slack between the agent's upload and the server having it.
constexpr double kUploadSlack = 2.0;
// The longest a made event takes to reach the agent while both run: the
// sender's pass comes once a second (seconds of a quiet machine, scaled by
// the tests' time factor).
constexpr double kReach = 2.0;
// Lines whose events were not yet made get this long (the sender makes the
// last ones within a pass or two).
constexpr int kMakingMs = 30000;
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

// An information or error event of the mail edition that the server has
// (or the agent still stores): its code, the load's tokens it carries, the
// run second it was stamped with and when the server had it (infinity while
// it is stored).
struct KeptEvent {
    uint32_t code;
    std::vector<std::string> tokens;
    double stamped, taken;
};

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

// A span in which events of the management plug-in wait in its sender: vtlogd
// or the agent was killed, stopped or between two processes.
struct Pause {
    double start, end;
};

std::vector<Pause> sender_pauses(const Journal &j)
{
    std::vector<Pause> pauses;
    for (const char *daemon : {"vtlogd", "vtemagentd"}) {
        const Journal::Lifetime *before = nullptr;
        for (const Journal::Lifetime &l : j.lifetimes) {
            if (l.daemon != daemon)
                continue;
            if (before != nullptr)
                pauses.push_back({before->last(), l.first()});
            before = &l;
        }
        for (const Window &w : j.faults)
            if ((w.fault == "kill" || w.fault == "stop") && w.target == daemon)
                pauses.push_back({w.start, w.end + std::max(0.0, w.recovery)});
    }
    return pauses;
}

struct Judgement {
    size_t lines = 0, made = 0, not_made = 0, made_twice = 0, arrived = 0, gave_way = 0, excused = 0,
           missing = 0, twice = 0;
    size_t uploaded = 0, stored = 0;
    std::string first;
    double missing_from = 0, missing_to = 0; // acknowledgement times of the missing lines
};

Judgement judge(Suite &suite, Journal &j)
{
    Judgement r;
    const std::vector<KeptEvent> kept = kept_events(suite, &r.uploaded, &r.stored);
    // The observer still adds to the journal.
    std::lock_guard<std::mutex> lock(j.mutex);
    std::map<std::string, std::vector<double>> made; // token -> when each event that carries it was made
    for (const auto &[folder, e] : j.made_events)
        if (e.edition == "vtmvn")
            for (const std::string &t : e.tokens)
                made[t].push_back(e.made);
    std::map<std::string, int> received;
    for (const KeptEvent &e : kept)
        for (const std::string &t : e.tokens)
            received[t]++;
    const std::vector<KillSpan> logger_kills = kill_spans(j, "vtlogd");
    const std::vector<KillSpan> agent_kills = kill_spans(j, "vtemagentd");
    const std::vector<Pause> pauses = sender_pauses(j);
    // The latest the agent can have stamped an event made at `at`.
    const double reach = kReach * vt_test::time_factor();
    auto latest_stamp = [&](double at) {
        double until = at + reach;
        for (const Pause &p : pauses)
            if (at >= p.start - reach && at <= p.end)
                until = std::max(until, p.end + reach);
        return until;
    };
    // Stamped no later than an event made at `at`: made before it (the
    // sender hands its events over in order), or stamped before the latest
    // that one can have been.
    auto not_later = [&](const KeptEvent &e, double at) {
        for (const std::string &t : e.tokens)
            if (auto m = made.find(t); m != made.end() && m->second.front() <= at)
                return true;
        return !std::isnan(e.stamped) && e.stamped <= latest_stamp(at);
    };
    auto gave_way = [&](uint32_t code, double at) {
        for (const KeptEvent &e : kept)
            if (e.code == code && at <= e.taken + kUploadSlack && not_later(e, at))
                return true;
        return false;
    };
    auto note = [&](const Journal::LogLine &l, const char *what) {
        if (r.first.empty())
            r.first = l.token + " " + what + ", acknowledged at " + std::to_string(static_cast<int>(l.acked)) + " s";
    };
    for (const Journal::LogLine &l : j.log_lines) {
        if (l.type != LOG_MSG_INFO && l.type != LOG_MSG_ERROR)
            continue;
        const uint32_t code = l.type == LOG_MSG_INFO ? EVENT_INFO_REPORT : EVENT_ERROR_REPORT;
        r.lines++;
        auto m = made.find(l.token);
        if (m == made.end()) {
            if (shortly_before(l.acked, logger_kills, 2.0)) {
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
        const double at = m->second.front();
        const int n = received.count(l.token) != 0 ? received.at(l.token) : 0;
        if (n == 1) {
            r.arrived++;
        } else if (n > 1) {
            r.twice++;
            note(l, "received more than once");
        } else if (gave_way(code, at)) {
            r.gave_way++;
        } else if (shortly_before(at, logger_kills, 2.0) || shortly_before(at, agent_kills, 1.0)) {
            r.excused++;
        } else {
            if (r.missing == 0)
                r.missing_from = l.acked;
            r.missing_to = l.acked;
            r.missing++;
            note(l, "made but never received");
        }
    }
    return r;
}

} // namespace

CheckRow events_check(Suite &suite, Journal &j, Observer &observer)
{
    // First until every line was made into its event (or can no longer be),
    // then after each new request of the agent (an upload among them) until
    // every made event is accounted for or two upload periods and some have
    // passed.
    auto look = [&] {
        observer.look_at_events();
        return judge(suite, j);
    };
    Judgement r = look();
    auto looked = Clock::now();
    vt_test::poll_until(
        [&] {
            if (Clock::now() - looked >= std::chrono::seconds(1)) {
                r = look();
                looked = Clock::now();
            }
            return r.not_made == 0;
        },
        kMakingMs);
    const auto deadline = Clock::now() + std::chrono::milliseconds(vt_test::scaled_ms(kUploadsMs));
    while ((r.missing > 0 || r.twice > 0) && Clock::now() < deadline) {
        const size_t seen = suite.mgmt().request_count();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        vt_test::poll_until([&] { return suite.mgmt().request_count() > seen; }, static_cast<int>(left.count()));
        r = look();
    }
    const bool passed = r.not_made == 0 && r.made_twice == 0 && r.missing == 0 && r.twice == 0;
    std::string detail = std::to_string(r.lines) + " lines, " + std::to_string(r.made) + " made, " +
                         std::to_string(r.not_made) + " not made, " + std::to_string(r.made_twice) +
                         " made twice; " + std::to_string(r.arrived) + " received (" + std::to_string(r.uploaded) +
                         " events uploaded, " + std::to_string(r.stored) + " stored), " +
                         std::to_string(r.gave_way) + " gave way to an event of their key, " +
                         std::to_string(r.missing) + " missing, " + std::to_string(r.twice) +
                         " received more than once, " + std::to_string(r.excused) + " excused by kills";
    if (!r.first.empty())
        detail += " (" + r.first + ")";
    if (r.missing != 0)
        detail += ", missing lines acknowledged from " + std::to_string(static_cast<int>(r.missing_from)) + " s to " +
                  std::to_string(static_cast<int>(r.missing_to)) + " s";
    return {"management events", passed, detail};
}

} // namespace soak
