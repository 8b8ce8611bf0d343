// The management events row. Information and error lines of the mail and
// file daemons become events of the mail and Samba editions inside vtlogd's
// receive hook, before the line is acknowledged; the plug-in's sender makes
// each event (its folder and document, which the observer reads) and hands
// it to the agent about once a second; the agent stamps each event with the
// second it came, names it with that stamp in its trace and stores it under
// its key. Those events are keyed by their code and edition: a new event of
// a key replaces the stored one when its date-time is the same or earlier,
// and is not stored at all when it is later, until the next upload takes the
// stored one away (the store's key rule). The other daemons' lines go to
// the same editions under the same keys.
//
// So each acknowledged line is followed through every hand:
//   - made: exactly one event of its code and edition carries its token,
//     unless vtlogd was killed within the slack after the acknowledgement
//     (the sender holds the lines it has not yet made in memory);
//   - taken: the agent named that event's folder, unless a kill of vtlogd
//     (made, not yet handed over) or of the agent (taken off the link, not
//     yet named) came within the slack after it was made; the agent's trace
//     is in the log folder, so an event made while that disk was full may go
//     unnamed, and is counted apart;
//   - kept: the event reached the server (or is still in the agent's store,
//     read after the run with the agent's own reader) exactly once, or the
//     key rule let another event of its key take its place: one stamped
//     earlier that was stored when it came (the server had it only after the
//     second the line's event was stamped with), or one stamped the same
//     second or earlier that the agent took after it. A kill of the agent
//     within the slack after the stamp excuses a loss.
// Nothing else may be missing, and nothing may arrive twice.
#include "bench/soak/soak.h"

#include "agent/data/tests/data_fixture.h"
#include "agent/tests/agent_fixture.h"
#include "core/product/editions.h"

#include <agentfw/agent_link.h>

#include <vt_test/poll.h>
#include <vt_test/time_factor.h>

#include <vtux/liblog.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace soak {

namespace {

// Lines whose events were not yet made or taken get this long (the sender
// makes and hands over the last ones within a pass or two).
constexpr int kHandOverMs = 30000;
// How long an event's folder stays after the sender handed the event over
// (its queue's folder grace): a look of the observer's between the line's
// hand-over time and then finds the folder of an event that was made.
constexpr double kFolderStays = 300;
// At most one line in this many (and one in any run) may go unjudged for
// want of a look.
constexpr size_t kMostUnlooked = 100;
// Two upload periods and some for the events still on their way.
constexpr int kUploadsMs = 200000;
// How long before it lets the store go an upload the server has may still
// hold it: the server's answer and the removal of the files sent.
constexpr double kUploadReplies = 0.5;
// The management method that carries the agent's events.
constexpr int kEventUploadMethod = 9801;
// How long the agent may take to remove the files of an upload the server
// answered.
constexpr int kRemovedMs = 10000;

std::string narrow(const wchar_t *wide)
{
    std::string out;
    for (const wchar_t *c = wide; *c != L'\0'; ++c)
        out.push_back(static_cast<char>(*c));
    return out;
}

// The edition of a line's events: the file daemon's lines go to the Samba
// edition, the mail daemon's to the mail edition.
const char *edition_of(const Journal::LogLine &l)
{
    return l.source == LOG_SRC_VTFILED ? "vtsamba" : "vtmvn";
}

struct Judgement {
    size_t lines = 0, made = 0, not_made = 0, made_twice = 0, taken = 0, not_taken = 0, unnamed = 0, arrived = 0,
           gave_way = 0, excused = 0, missing = 0, twice = 0;
    // Of the lines never seen made, those whose event still reached the
    // server: the event was made, and its folder went before any look.
    size_t unseen_received = 0;
    // Lines never seen made that no look of the observer's could have seen
    // made (none within their folder's life), and the looks around the
    // first of them (-1: none after it).
    size_t unlooked = 0;
    double unlooked_from = 0, unlooked_to = 0;
    std::string first;
    double missing_from = 0, missing_to = 0; // acknowledgement times of the missing lines
};

Judgement judge(const Journal &j, const Outputs &o)
{
    Judgement r;
    const std::vector<KeptEvent> &kept = o.kept_events;
    // token -> the events of an edition that carry it
    std::map<std::pair<std::string, std::string>, std::vector<const Journal::MadeEvent *>> made;
    std::map<std::string, const Journal::MadeEvent *> made_by_token;
    for (const auto &[key, e] : j.made_events)
        for (const std::string &t : e.tokens) {
            made[{e.edition, t}].push_back(&e);
            made_by_token[t] = &e;
        }
    std::map<std::string, int> received;
    for (const KeptEvent &e : kept)
        for (const std::string &t : e.tokens)
            received[t]++;
    const std::vector<Window> logger_kills = windows_of(j, "kill", "vtlogd");
    const std::vector<Window> agent_kills = windows_of(j, "kill", "vtemagentd");
    const std::vector<Window> full = windows_of(j, "diskfull");
    auto took = [&](const Journal::MadeEvent &e) -> const Journal::TakenEvent * {
        auto t = j.agent_took.find(e.folder);
        return t == j.agent_took.end() ? nullptr : &t->second;
    };
    // Where the agent named a kept event among those it took (nullptr when
    // it carries no token of the load or was not named).
    auto kept_taken = [&](const KeptEvent &k) -> const Journal::TakenEvent * {
        for (const std::string &t : k.tokens)
            if (auto m = made_by_token.find(t); m != made_by_token.end())
                return took(*m->second);
        return nullptr;
    };
    // The key rule: a kept event of the key stamped earlier that the store
    // held when the line's event came, or one stamped no later that came
    // after it (the store's order; unknown for an event the trace does not
    // name, which is then given the benefit). An event of the same second
    // that came before it stands in too where an upload ended within that
    // second: an event that came while the upload held the store went to
    // the overflow pack, and the next upload merges it over the events of
    // its key stamped the same second or later, whenever they came.
    auto gave_way = [&](uint32_t code, const std::string &edition, const Journal::TakenEvent &e) {
        for (const KeptEvent &k : kept) {
            if (k.code != code || k.edition != edition || std::isnan(k.stamped) || std::isnan(e.stamped))
                continue;
            // Stamps are whole seconds, each made a run second apart.
            if (k.stamped < e.stamped - 0.5 && k.taken >= e.stamped)
                return true;
            const Journal::TakenEvent *kt = kept_taken(k);
            if (std::fabs(k.stamped - e.stamped) < 0.5 && (kt == nullptr || kt->order > e.order))
                return true;
            if (std::fabs(k.stamped - e.stamped) < 0.5)
                for (double u : o.event_uploads)
                    if (u >= e.stamped - kUploadReplies && u < e.stamped + 1 + kUploadReplies)
                        return true;
        }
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
        const std::string edition = edition_of(l);
        r.lines++;
        auto m = made.find({edition, l.token});
        if (m == made.end()) {
            const double from = l.acked + kHandOverMs / 1000.0, to = l.acked + kFolderStays;
            const auto look = std::lower_bound(j.event_looks.begin(), j.event_looks.end(), from);
            if (died_with(l.acked, logger_kills)) {
                r.excused++;
            } else if (look == j.event_looks.end() || *look > to) {
                if (r.unlooked++ == 0) {
                    r.unlooked_from = look == j.event_looks.begin() ? 0 : *(look - 1);
                    r.unlooked_to = look == j.event_looks.end() ? -1 : *look;
                }
            } else {
                r.not_made++;
                r.unseen_received += received.count(l.token) != 0;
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
        const Journal::TakenEvent *taken = took(e);
        if (taken == nullptr) {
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
        } else if (gave_way(code, edition, *taken)) {
            r.gave_way++;
        } else if (died_with(taken->stamped, agent_kills)) {
            r.excused++;
        } else {
            if (r.missing == 0)
                r.missing_from = l.acked;
            r.missing_to = l.acked;
            r.missing++;
            if (r.first.empty()) {
                // What the key rule had to work with: the kept events of the
                // key stamped near it.
                std::string near;
                for (const KeptEvent &k : kept)
                    if (k.code == code && k.edition == edition && std::fabs(k.stamped - taken->stamped) <= 20) {
                        const Journal::TakenEvent *kt = kept_taken(k);
                        near +=
                            " " + std::to_string(std::lround(k.stamped - taken->stamped)) + " s" +
                            (kt == nullptr
                                 ? ""
                                 : " (named " +
                                       std::to_string(static_cast<long>(kt->order) - static_cast<long>(taken->order)) +
                                       ")") +
                            (std::isinf(k.taken) ? " stored" : " uploaded at " + at_second(k.taken));
                    }
                std::string uploads;
                for (double u : o.event_uploads)
                    if (std::fabs(u - taken->stamped) <= 20)
                        uploads += " " + std::to_string(std::lround((u - taken->stamped) * 10) / 10.0).substr(0, 5);
                note(l, ("taken by the agent (stamped at " + at_second(taken->stamped) + ", named " +
                         std::to_string(taken->order) +
                         ") but neither kept nor replaced under its key; kept of its "
                         "key near it:" +
                         (near.empty() ? std::string(" none") : near) + "; uploads near it at" + uploads)
                            .c_str());
            }
        }
    }
    return r;
}

} // namespace

std::vector<KeptEvent> kept_events(Suite &suite, size_t *uploaded, size_t *stored, std::vector<double> *uploads)
{
    const std::string mail = narrow(vt::kMailEditionGuid), samba = narrow(vt::kSambaEditionGuid);
    std::vector<KeptEvent> out;
    const std::string scratch = suite.path("var/tmp/soak-event");
    auto add = [&](const EVENT_RECORD_HEADER &header, const std::vector<std::pair<std::string, std::string>> &files,
                   double taken) {
        if (header.code != EVENT_INFO_REPORT && header.code != EVENT_ERROR_REPORT)
            return;
        const bool of_mail = strcasecmp(header.objectGuid, mail.c_str()) == 0;
        if (!of_mail && strcasecmp(header.objectGuid, samba.c_str()) != 0)
            return;
        out.push_back({header.code, of_mail ? "vtmvn" : "vtsamba",
                       tokens_in(agentdata_test::EventDocument(files, scratch), "soakL"),
                       date_time_second(header.dateTime), taken});
    };
    const std::vector<vt_test::MgmtRequest> requests = suite.mgmt().requests();
    const auto events = agent_test::UploadedEvents(requests);
    *uploaded = events.size();
    uploads->clear();
    for (const vt_test::MgmtRequest &r : requests)
        if (r.kind == vt_test::MgmtRequest::Kind::Method && r.method_id == kEventUploadMethod)
            uploads->push_back(seconds_at(r.received));
    for (const auto &e : events)
        add(e.header, e.attachments, seconds_at(e.received));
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
        o.kept_events = kept_events(suite, &o.events_uploaded, &o.events_stored, &o.event_uploads);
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
    // An event the agent stores is read where it lies, so only an upload
    // under way while the files were read hides one (or shows it twice):
    // once a look after a further upload, when the agent has removed what it
    // sent, finds the same, it stands.
    const auto deadline = Clock::now() + std::chrono::milliseconds(vt_test::scaled_ms(kUploadsMs));
    const size_t first_uploaded = o.events_uploaded;
    while ((r.missing > 0 || r.twice > 0) && Clock::now() < deadline) {
        const size_t requests = suite.mgmt().request_count(), missing = r.missing;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        vt_test::poll_until([&] { return suite.mgmt().request_count() > requests; }, static_cast<int>(left.count()));
        looked = Clock::now() - std::chrono::seconds(1);
        vt_test::poll_until(
            [&] {
                if (Clock::now() - looked < std::chrono::seconds(1))
                    return false;
                r = look();
                looked = Clock::now();
                return r.twice == 0;
            },
            kRemovedMs);
        if (o.events_uploaded > first_uploaded && r.missing == missing && r.twice == 0)
            break;
    }
}

CheckRow events_row(const Journal &j, const Outputs &o)
{
    const Judgement r = judge(j, o);
    CheckRow row;
    row.check = "management events";
    // An observer that missed its looks for more than a few lines judges
    // too little for the row to pass.
    row.verdict = verdict_of(r.not_made == 0 && r.made_twice == 0 && r.not_taken == 0 && r.missing == 0 &&
                             r.twice == 0 && r.unlooked <= std::max<size_t>(1, r.lines / kMostUnlooked));
    row.detail = std::to_string(r.lines) + " lines, " + std::to_string(r.made) + " made, " +
                 std::to_string(r.not_made) + " not made" +
                 (r.not_made == 0 ? std::string()
                                  : " (" + std::to_string(r.unseen_received) + " of them received nonetheless)") +
                 (r.unlooked == 0 ? std::string()
                                  : ", " + std::to_string(r.unlooked) +
                                        " not judged, no look of the observer's within their folders' life (the "
                                        "first between looks at " +
                                        at_second(r.unlooked_from) + " and " +
                                        (r.unlooked_to < 0 ? std::string("none after") : at_second(r.unlooked_to)) +
                                        ")") +
                 ", " + std::to_string(r.made_twice) + " made twice; " +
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
               "agent did not take, or one it took that neither reached the server once (or stays in the store) "
               "nor gave way under the key rule to a kept event of its key: one stamped earlier and stored when it "
               "came, or one stamped no later that came after it; excused only within the slack before a kill of "
               "vtlogd or the agent; a line never seen made that no look of the observer's could have seen (none "
               "between its hand-over time and its folder's removal) is told apart, and more than one such line in " +
               std::to_string(kMostUnlooked) + " (or more than one in a short run) fails the row";
    return row;
}

} // namespace soak
