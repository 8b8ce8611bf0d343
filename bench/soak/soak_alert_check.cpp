// The alert mails: every malware line of the load is one alert mail (the
// suite's settings give the alert plug-in "*.virus" with the addresses of
// kAlertAddresses), whose envelope names exactly those addresses, and
// each either reaches the SMTP stand-in or is counted in a line vtlogd
// reports about the plug-in: lines its queue dropped ("lost") and lines the
// plug-in took and gave up on ("could not deliver"), or for the lines a
// stop left the plug-in with inside its call ("whose fate is unknown"),
// which may or may not have been mailed.
//
// Each mail of a line shows that line's fields as it was sent: its virus,
// object, status, actions taken and tried, agent and real receivers, read
// from the mail's text as the person it goes to reads it.
//
// The lines are judged loss episode by loss episode (the merged spans of the
// faults and update runs, each with the time vtlogd takes to report, and the
// time outside them all as one more): the lines of the episode that did not
// arrive are exactly those its reports count. The load's malware lines are
// the only lines of the plug-in, so a report that counts one line more or
// less than went missing fails. A kill of vtlogd loses what the killed
// process held for the plug-in and counts it nowhere: the plug-in takes its
// lines in the order the process took them, so a line may have died with
// it untold when it may have been taken by that process after the last
// line the process surely took and mailed (and is no older than the queue's
// age check leaves untold); within their episode the reports may fall short
// by those. The driver knows a line's taking only as lying between its
// send and its acknowledgement, and a process's life only as ending at its
// kill's signal: the next one, started by the watchdog, may take lines
// before the driver finds the old one gone, and a sender held off the
// processor sees its acknowledgement late, so each bound is taken where it
// leaves the most that may really have happened, and no more.
// Nothing is ever counted twice.
#include "bench/soak/soak.h"

#include "logger-plugins/smtp/tests/mail_text.h"

#include <vt_test/poll.h>
#include <vt_test/temp_install.h>

#include <vtux/liblog.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace soak {

namespace {

// How long before its kill a killed vtlogd may have acknowledged a line it
// still held untold: older lines were dropped by the queue's age check
// (MsgQTTL, each MsgQGCCycle of 5 s) and told within the report's time.
constexpr double kHeldAtMost = kQueueTtlSeconds + 5 + kReportAfter + kSlack;

struct Episode {
    uint64_t missing = 0, died = 0, reported = 0, lost = 0, unknown = 0;
};

struct Judgement {
    size_t lines = 0, arrived = 0, twice = 0, kills = 0, episodes = 0, wrong = 0, compared = 0, misstated = 0;
    uint64_t reported = 0, lost = 0, died = 0;
    std::string first; // the first fault found
};

Judgement judge(const Journal &j, const Outputs &o)
{
    Judgement r;
    std::vector<Window> kills = windows_of(j, "kill", "vtlogd");
    std::sort(kills.begin(), kills.end(), [](const Window &a, const Window &b) { return a.end < b.end; });
    r.kills = kills.size();
    // The process that kills[p] ended took nothing after that kill's
    // signal, nor anything acknowledged before the previous kill began; it
    // surely took a line acknowledged before its own kill began and sent
    // after the previous kill's signal.
    auto signalled = [&](size_t p) { return kills[p].signalled >= 0 ? kills[p].signalled : kills[p].end; };
    auto may_have_taken = [&](size_t p, const Journal::LogLine &l) {
        return l.sent <= signalled(p) && (p == 0 || l.acked >= kills[p - 1].start);
    };
    auto surely_took = [&](size_t p, const Journal::LogLine &l) {
        return l.acked < kills[p].start && (p == 0 || l.sent > signalled(p - 1));
    };
    std::vector<const Journal::LogLine *> lines;
    for (const Journal::LogLine &l : j.log_lines)
        if (l.type == LOG_MSG_MALWARE)
            lines.push_back(&l);
    auto mails = [&](const Journal::LogLine *l) {
        auto it = o.alert_mails.find(l->token);
        return it == o.alert_mails.end() ? 0 : it->second;
    };
    // For each killed process, when the send began of the last line it
    // surely took and mailed: a line it took after that one was
    // acknowledged after that send began.
    std::vector<double> last_mailed(kills.size(), -std::numeric_limits<double>::infinity());
    for (const Journal::LogLine *l : lines)
        for (size_t p = 0; p < kills.size(); ++p)
            if (mails(l) > 0 && surely_took(p, *l))
                last_mailed[p] = std::max(last_mailed[p], l->sent);
    auto held_at_kill = [&](const Journal::LogLine &l) {
        for (size_t p = 0; p < kills.size(); ++p)
            if (may_have_taken(p, l) && l.acked > last_mailed[p] && l.acked >= kills[p].start - kHeldAtMost)
                return true;
        return false;
    };

    std::map<std::string, const Journal::LogLine *> by_token;
    for (const Journal::LogLine *l : lines)
        by_token[l->token] = l;
    for (const auto &[token, shown] : o.alert_fields) {
        auto line = by_token.find(token);
        if (line == by_token.end())
            continue; // a mail of no line: counted apart
        r.compared++;
        const LineFields sent = alert_mail_fields(line->second->source, token);
        if (shown != sent && r.misstated++ == 0 && r.first.empty())
            r.first = "the mail of " + token + ": " + field_differences(shown, sent);
    }

    const std::vector<std::pair<double, double>> spans = loss_episodes(j, o);
    r.episodes = spans.size();
    auto episode_of = [&](double t) { return episode_at(spans, t); };
    std::vector<Episode> episodes(spans.size() + 1);
    for (const Journal::LogLine *l : lines) {
        r.lines++;
        const int n = mails(l);
        if (n > 1 && r.twice++ == 0 && r.first.empty())
            r.first = l->token + " mailed " + std::to_string(n) + " times";
        if (n > 0) {
            r.arrived++;
            continue;
        }
        Episode &e = episodes[episode_of(l->acked)];
        e.missing++;
        if (held_at_kill(*l))
            e.died++;
    }
    for (const Outputs::LossReport &report : o.loss_reports)
        if (report.plugin == "smtp") {
            Episode &e = episodes[episode_of(report.at + 0.5)];
            if (report.fate_unknown) {
                e.unknown += report.count;
                continue;
            }
            e.reported += report.count;
            e.lost += report.lost ? report.count : 0;
            r.reported += report.count;
            r.lost += report.lost ? report.count : 0;
        }
    for (size_t i = 0; i < episodes.size(); ++i) {
        const Episode &e = episodes[i];
        // Lines of unknown fate may be among the missing or among the mailed.
        r.died += std::min(e.died, e.missing - std::min(e.missing, e.reported + e.unknown));
        if (e.reported <= e.missing && e.missing - std::min(e.missing, e.died) <= e.reported + e.unknown)
            continue;
        r.wrong++;
        if (r.first.empty())
            r.first = (i < spans.size() ? "from " + at_second(spans[i].first) + " to " + at_second(spans[i].second)
                                        : std::string("outside every fault")) +
                      ": " + std::to_string(e.missing) + " lines not mailed (" + std::to_string(e.died) +
                      " of them held by a killed logger), " + std::to_string(e.reported) + " reported (" +
                      std::to_string(e.lost) + " lost, " + std::to_string(e.unknown) + " of unknown fate): " +
                      (e.reported > e.missing ? "reports counting more lines than missing"
                                              : "reports counting fewer lines than missing");
    }
    return r;
}

} // namespace

CheckRow alert_row(const Journal &j, const Outputs &o)
{
    const Judgement r = judge(j, o);
    CheckRow row;
    row.check = "alert mails";
    const bool sound =
        r.first.empty() && r.twice == 0 && r.misstated == 0 && o.stray_mails == 0 && o.misaddressed.empty();
    row.verdict = r.lines == 0 ? (sound ? Verdict::not_exercised : Verdict::fail) : verdict_of(sound);
    row.detail = std::to_string(r.lines) + " malware lines, " + std::to_string(r.arrived) + " mailed, " +
                 std::to_string(r.reported) + " reported lost or undelivered (" + std::to_string(r.lost) + " lost), " +
                 std::to_string(r.died) + " died with " + std::to_string(r.kills) + " logger kills; " +
                 std::to_string(r.episodes) + " loss episodes, " + std::to_string(r.wrong) +
                 " whose reports differ from their missing lines; " + std::to_string(r.twice) + " mailed twice, " +
                 std::to_string(o.stray_mails) + " mails of no line, " + std::to_string(o.misaddressed.size()) +
                 " mailed to other addresses than configured; " + std::to_string(r.compared) +
                 " mails compared field by field, " + std::to_string(r.misstated) + " differing from their line" +
                 (r.first.empty() ? "" : " (" + r.first + ")");
    if (!o.misaddressed.empty()) {
        const auto &[token, envelope] = o.misaddressed.front();
        std::string to;
        for (const std::string &address : envelope)
            to += (to.empty() ? "" : ", ") + address;
        row.detail += " (" + (token.empty() ? std::string("a mail of no line") : token) + " mailed to " +
                      (to.empty() ? std::string("no one") : to) + ")";
    }
    row.rule = "within a loss episode (or outside them all), the reports of the alert plug-in count other than "
               "the lines not mailed, but for those a killed logger may have taken after the last line it surely "
               "took and mailed; a line "
               "mailed twice; a mail for no line; a mail whose envelope names other recipients than the configured "
               "alert addresses, all of them and no other; a mail whose text shows another virus, object, status, "
               "action taken or tried, agent or real receivers than its line was sent with (not exercised: no "
               "malware line)";
    return row;
}

namespace {

// The fields a mail's text shows, by the names of line_fields.
LineFields mail_fields(const std::string &recorded)
{
    static const std::pair<const char *, const char *> kLabels[] = {
        {"Virus: ", "malware"}, {"Object: ", "object"}, {"Status: ", "status"},
        {"Agent: ", "agent"},   {"Real receivers: ", "recipients"}};
    const smtp_test::MailText mail = smtp_test::parse_mail(recorded);
    LineFields f;
    for (size_t at = 0; at < mail.body.size();) {
        size_t end = mail.body.find("\r\n", at);
        const std::string line = mail.body.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? mail.body.size() : end + 2;
        for (const auto &[label, name] : kLabels)
            if (line.rfind(label, 0) == 0)
                f.emplace(name, line.substr(strlen(label)));
        // "Action: <taken> (<tried>)"
        if (line.rfind("Action: ", 0) == 0 && line.back() == ')' && line.rfind(" (") != std::string::npos) {
            const size_t open = line.rfind(" (");
            f.emplace("taken", line.substr(8, open - 8));
            f.emplace("tried", line.substr(open + 2, line.size() - open - 3));
        }
    }
    return f;
}

void read_alerts(Suite &suite, Outputs &o)
{
    o.alert_mails.clear();
    o.stray_mails = 0;
    o.misaddressed.clear();
    o.alert_fields.clear();
    const std::set<std::string> configured(kAlertAddresses.begin(), kAlertAddresses.end());
    const std::vector<std::string> mails = suite.smtp().messages();
    const std::vector<std::vector<std::string>> envelopes = suite.smtp().envelopes();
    for (size_t i = 0; i < mails.size(); ++i) {
        std::map<std::string, int> tokens;
        count_tokens(mails[i], "soakL", tokens);
        o.stray_mails += tokens.empty();
        for (const auto &[t, n] : tokens)
            o.alert_mails[t]++;
        if (tokens.size() == 1)
            o.alert_fields.emplace_back(tokens.begin()->first, mail_fields(mails[i]));
        const std::vector<std::string> &envelope = i < envelopes.size() ? envelopes[i] : std::vector<std::string>{};
        if (std::set<std::string>(envelope.begin(), envelope.end()) != configured ||
            envelope.size() != configured.size())
            o.misaddressed.emplace_back(tokens.empty() ? "" : tokens.begin()->first, envelope);
    }
    o.loss_reports = read_loss_reports(suite);
}

// The mails and reports still on their way once the load stopped: a line
// in a hung relay's backlog goes out within its mail's time-out. The wait
// ends early once neither has moved for a while (a loss stays a loss).
constexpr int kAlertsMs = 180000;
constexpr int kAlertsStillMs = 20000;

} // namespace

void gather_alerts(Suite &suite, const Journal &j, Outputs &o)
{
    Clock::time_point last_read{}, last_move = Clock::now();
    size_t seen = 0;
    const auto still = std::chrono::milliseconds(vt_test::scaled_ms(kAlertsStillMs));
    vt_test::poll_until(
        [&] {
            // The logs and the mails are long: read once a second.
            if (Clock::now() - last_read < std::chrono::seconds(1))
                return false;
            last_read = Clock::now();
            read_alerts(suite, o);
            const size_t now_seen = o.alert_mails.size() + o.stray_mails + o.loss_reports.size();
            if (now_seen != seen) {
                seen = now_seen;
                last_move = last_read;
            }
            return alert_row(j, o).verdict == Verdict::pass || last_read - last_move > still;
        },
        kAlertsMs);
    read_alerts(suite, o);
}

} // namespace soak
