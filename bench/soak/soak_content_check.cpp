// The fields row: every line of the load as the plain log and the database
// show it, field by field, against what the load sent with its token (the
// source and kind, and each field of line_fields that the output has a
// place for; a field shown that was not sent differs too).
#include "bench/soak/soak.h"

#include "logger-plugins/tablelog/tests/sqlite_rows.h"

#include <vt_test/temp_install.h>

#include <vtux/liblog.h>

#include <cmath>
#include <regex>
#include <set>

namespace soak {

namespace {

// The fields the plain log has no place for, by kind: its line of a
// content-filter rule names no header sender, rule value or notice, that of
// a patch no description.
const std::map<uint32_t, std::set<std::string>> kNotInPlainLog = {
    {LOG_MSG_CONTENTFILTER, {"header sender", "rule value", "rule notify"}},
    {LOG_MSG_NEWPATCH, {"description"}},
};
// The kinds the database keeps rows of (its columns hold every field of them).
const std::set<uint32_t> kDatabaseKinds = {LOG_MSG_INFO, LOG_MSG_ERROR, LOG_MSG_MALWARE, LOG_MSG_SPAM};

// A slack in seconds as the rule states it.
std::string seconds_text(double seconds)
{
    char text[32];
    // %g drops trailing zeros, so 0.5 reads "0.5" and 2.0 reads "2", where std::to_string would
    // give "2.000000".
    snprintf(text, sizeof text, "%g", seconds);
    return text;
}

} // namespace

// Walks the union of both sides' field names and reports each name whose value is absent on one
// side or unequal. The result is empty exactly when both sides hold the same fields. Shown
// {status: a} against sent {agent: c, status: b} gives: agent missing (sent "c"), status "a" (sent
// "b").
std::string field_differences(const LineFields &shown, const LineFields &sent)
{
    std::string out;
    // A set, so a name present on both sides is visited once and the text comes out in name order.
    std::set<std::string> names;
    for (const auto &[name, value] : shown)
        names.insert(name);
    for (const auto &[name, value] : sent)
        names.insert(name);
    for (const std::string &name : names) {
        auto a = shown.find(name), b = sent.find(name);
        // Both iterators are tested against end before either is read; a name found on one side
        // only falls through to be reported.
        if (a != shown.end() && b != sent.end() && a->second == b->second)
            continue;
        out += std::string(out.empty() ? "" : ", ") + name + " " +
               (a == shown.end() ? std::string("missing") : "\"" + a->second + "\"") + " (sent " +
               (b == sent.end() ? std::string("none") : "\"" + b->second + "\"") + ")";
    }
    return out;
}

// What the plain log ought to show: the fields sent, less those its line has no place for.
// content_row compares whole maps, so a name left in here that read_fields never fills would make
// every line of that kind differ. The forms in read_fields and kNotInPlainLog must therefore
// change together.
LineFields plain_log_fields(uint32_t type, uint32_t source, const std::string &token)
{
    LineFields f = line_fields(type, source, token);
    if (auto not_shown = kNotInPlainLog.find(type); not_shown != kNotInPlainLog.end())
        for (const std::string &name : not_shown->second)
            f.erase(name);
    return f;
}

// An empty result means that no row is expected, and content_row then skips the comparison, so a
// content-filter, version or patch line never counts for or against the database.
LineFields database_fields(uint32_t type, uint32_t source, const std::string &token)
{
    return kDatabaseKinds.count(type) != 0 ? line_fields(type, source, token) : LineFields{};
}

// Looks up each line of the journal by its token in what gather_fields collected, once for the
// plain log and once for the database, then holds its plain-log stamp against the line's own
// times. Only the first difference is spelled out in the detail; the others are just counted.
CheckRow content_row(const Journal &j, const Outputs &o)
{
    size_t checked = 0, wrong = 0;
    std::string first;
    auto compare = [&](const Journal::LogLine &l, const std::map<std::string, LineFields> &shown, const char *where,
                       const LineFields &sent) {
        auto it = shown.find(l.token);
        // A line absent from an output is neither checked nor wrong here: this row judges what is
        // shown, not whether it is there.
        if (it == shown.end() || sent.empty())
            return;
        // Counts comparisons, not lines: an information line found in both the plain log and the
        // database adds two.
        checked++;
        if (it->second == sent)
            return;
        // The count rises with every difference, but the text is built for the first alone. It
        // replaces a misdated stamp noted for an earlier line, so a field difference takes
        // precedence in the detail.
        if (wrong++ == 0)
            first = l.token + " in the " + where + ": " + field_differences(it->second, sent);
    };
    size_t stamped = 0, misdated = 0;
    for (const Journal::LogLine &l : j.log_lines) {
        compare(l, o.plain_fields, "plain log", plain_log_fields(l.type, l.source, l.token));
        compare(l, o.database_fields, "database", database_fields(l.type, l.source, l.token));
        auto stamp = o.plain_stamps.find(l.token);
        if (stamp == o.plain_stamps.end())
            continue;
        stamped++;
        // Both ends are inclusive: a line sent at 100 and acknowledged at 103 may be stamped from
        // 100 - kStampBefore to 103 + kStampAfter. A NaN stamp fails both comparisons and so
        // counts as misdated.
        if (stamp->second >= l.sent - kStampBefore && stamp->second <= l.acked + kStampAfter)
            continue;
        // The increment stands first in the condition so that a misdated stamp is counted even
        // when the text is already taken.
        if (misdated++ == 0 && first.empty())
            first = l.token + " in the plain log stamped at " +
                    (std::isnan(stamp->second) ? std::string("a time that does not read") : at_second(stamp->second)) +
                    ", sent at " + at_second(l.sent) + " and acknowledged at " + at_second(l.acked);
    }
    CheckRow row;
    row.check = "fields of lines and rows";
    // wrong only rises after checked has, so with nothing compared only a misdated stamp can turn
    // "not exercised" into a failure.
    row.verdict = checked == 0 ? (wrong + misdated == 0 ? Verdict::not_exercised : Verdict::fail)
                               : verdict_of(wrong == 0 && misdated == 0);
    row.detail = std::to_string(checked) + " lines and rows compared field by field, " + std::to_string(wrong) +
                 " differing from what was sent; " + std::to_string(stamped) + " plain-log stamps, " +
                 std::to_string(misdated) + " outside their line's sending and acknowledgement" +
                 (first.empty() ? "" : " (" + first + ")");
    row.rule = "a line of the plain log or row of the database whose source, kind or any field differs from what "
               "the load sent with its token, or that shows a field it did not send: information and errors their "
               "text; malware its object, name, status, actions tried and taken, agent, sender and recipients; "
               "spam its sender, recipients, subject, score, agent and actions; content-filter lines (plain log "
               "only) their sender, recipients, header recipients, subject and rule's type, name, id and action; "
               "new versions (plain log only) their version, address and product; patches (plain log only) their "
               "id, priority and summary; a plain-log line stamped more than " +
               seconds_text(kStampBefore) + " s before its sending began or " +
               std::to_string(static_cast<int>(kStampAfter)) +
               " s after its acknowledgement (the second it was written, after its wait in the queue) (not "
               "exercised: none found)";
    return row;
}

namespace {

// The fields of one of the load's lines in the plain log, by its token: the
// line's source and kind, and the fields its kind's template shows; a line
// whose text does not read as its kind's shows it whole as "text".
void read_fields(const std::string &line, std::map<std::string, LineFields> &fields,
                 std::map<std::string, double> &stamps)
{
    // The whole line must match: date, time, source and kind in capitals, a colon, then the text.
    // Any other line is dropped without a trace in the fields.
    static const std::regex prefix("^[0-9/]{10} [0-9:]{8} ([A-Z]+) ([A-Z]+): (.*)$");
    static const std::map<std::string, uint32_t> kSources = {
        {"VTMAILD", LOG_SRC_VTMAILD}, {"VTFILED", LOG_SRC_VTFILED}, {"VTUPRAD", LOG_SRC_VTUPRAD}};
    // names[i] belongs to capture group i + 1, so a pattern needs as many names as groups, in the
    // same order. Escaped parentheses are literal text and take no name.
    struct Form {
        uint32_t kind;
        std::regex text;
        std::vector<std::string> names; // of the groups, the token's among them
    };
    // In a malware line "action: A (B)" yields taken A and tried B, hence the order of these two
    // names.
    static const std::map<std::string, Form> kForms = {
        {"INFO", {LOG_MSG_INFO, std::regex("^(soakL[0-9]{8}Z)$"), {"message"}}},
        {"ERROR", {LOG_MSG_ERROR, std::regex("^(soakL[0-9]{8}Z)$"), {"message"}}},
        {"MALWARE",
         {LOG_MSG_MALWARE,
          std::regex("^(soakL[0-9]{8}Z), malware: (.*), status: (.*), action: (.*) \\((.*)\\), agent: (.*), sender: "
                     "\"(.*)\", recipients: \"(.*)\"$"),
          {"object", "malware", "status", "taken", "tried", "agent", "sender", "recipients"}}},
        {"SPAM",
         {LOG_MSG_SPAM,
          std::regex("^sender: (.*), recipients: (.*), sender IP: , subject: '(soakL[0-9]{8}Z)', score: (.*), agent: "
                     "(.*), action: (.*) \\((.*)\\)$"),
          {"sender", "recipients", "subject", "score", "agent", "taken", "tried"}}},
        {"CONTENTFILTER",
         {LOG_MSG_CONTENTFILTER,
          std::regex("^sender: (.*), recipients: (.*), subject: '(soakL[0-9]{8}Z)', header recipients: \\( \"(.*)\" "
                     "\\), CF rule: (.*) '(.*)' \\((.*)\\), CF action: (.*)$"),
          {"sender", "recipients", "subject", "header recipients", "rule id", "rule name", "rule type",
           "rule action"}}},
        {"NEWVERSION",
         {LOG_MSG_NEWVERSION,
          std::regex("^A new version of (.*) is available \\((soakL[0-9]{8}Z)\\)\\. Visit (.*) for download and more "
                     "information\\.$"),
          {"product", "version", "url"}}},
        {"NEWPATCH",
         {LOG_MSG_NEWPATCH,
          std::regex("^A new patch is available\\. Priority: (.*), id: (.*), summary: (soakL[0-9]{8}Z)$"),
          {"priority", "patch id", "summary"}}},
    };
    std::smatch m;
    if (!std::regex_match(line, m, prefix))
        return;
    // Copied into named strings because the text is matched again below, and t holds iterators
    // into it that must stay valid while its groups are read.
    const std::string source = m[1], kind = m[2], text = m[3];
    LineFields f;
    auto known = kSources.find(source);
    // A source missing from the table keeps its name as the value, so the report can quote it; the
    // kind below is treated alike.
    f["source"] = known != kSources.end() ? std::to_string(known->second) : source;
    auto form = kForms.find(kind);
    f["kind"] = form != kForms.end() ? std::to_string(form->second.kind) : kind;
    std::string token;
    std::smatch t;
    if (form != kForms.end() && std::regex_match(text, t, form->second.text)) {
        // t[0] is the whole match, so the groups start at 1.
        for (size_t i = 0; i < form->second.names.size(); ++i)
            f[form->second.names[i]] = t[i + 1];
        // Every form contains the token's pattern, so a match implies a token; only the other
        // branch has to test for none.
        token = tokens_in(text, "soakL").front();
    } else {
        const std::vector<std::string> tokens = tokens_in(text, "soakL");
        // Without a token the line cannot be tied to anything the load sent.
        if (tokens.empty())
            return;
        token = tokens.front();
        f["text"] = text;
    }
    // The first line of a token wins, and its stamp is stored only along with its fields, so both
    // describe the same line. A later line with that token changes neither.
    if (fields.emplace(token, std::move(f)).second)
        stamps.emplace(token, plain_log_second(line));
}

} // namespace

// Fills the maps content_row reads, so it has to run first. The plain logs are read line by line
// through read_fields; the database rows are renamed to the same field names, so that both can be
// compared with line_fields.
void gather_fields(Suite &suite, Outputs &o)
{
    for (const std::string &file : plain_logs(suite))
        for (const std::string &line : vt_test::read_lines(file))
            if (line.find("soakL") != std::string::npos)
                read_fields(line, o.plain_fields, o.plain_stamps);
    // The columns of a row by the names of line_fields (those of other kinds
    // stay empty).
    static const std::vector<std::pair<const char *, const char *>> kColumns = {
        {"client", "source"},
        {"type", "kind"},
        {"inf_msg", "message"},
        {"err_msg", "message"},
        {"mal_status", "status"},
        {"mal_malware", "malware"},
        {"mal_action_tried", "tried"},
        {"mal_action_taken", "taken"},
        {"mal_object", "object"},
        {"mal_agent", "agent"},
        {"mal_f_filename", "file name"},
        {"mal_m_real_sender", "sender"},
        {"mal_m_real_recipients", "recipients"},
        {"mal_m_header_sender", "header sender"},
        {"mal_m_ip", "sender IP"},
        {"mal_m_subject", "subject"},
        {"spa_action_tried", "tried"},
        {"spa_action_taken", "taken"},
        {"spa_real_sender", "sender"},
        {"spa_real_recipients", "recipients"},
        {"spa_header_sender", "header sender"},
        {"spa_ip", "sender IP"},
        {"spa_subject", "subject"},
        {"spa_score", "score"},
        {"spa_agent", "agent"},
    };
    // The columns are selected in the order of kColumns, which lets row[i] be paired with
    // kColumns[i] below. "SELECT " is 7 characters long, so a longer string already holds a column
    // and needs a comma.
    std::string select = "SELECT ";
    for (const auto &[column, name] : kColumns)
        select += std::string(select.size() > 7 ? ", " : "") + column;
    select += " FROM tablelog_events WHERE inf_msg LIKE 'soakL%' OR err_msg LIKE 'soakL%' OR mal_object LIKE "
              "'soakL%' OR spa_subject LIKE 'soakL%'";
    for (const auto &row : tablelog_test::query(suite.database(), select)) {
        LineFields f;
        std::string token;
        for (size_t i = 0; i < kColumns.size(); ++i) {
            // Null and empty columns leave no entry, so a row equals what was sent only if that
            // has no entry for them either.
            if (!row[i] || row[i]->empty())
                continue;
            const std::string name = kColumns[i].second;
            // A second column of one name (a row of two kinds) shows both.
            if (auto [field, fresh] = f.emplace(name, *row[i]); !fresh)
                field->second += "|" + *row[i];
            // The first of these columns with a value gives the token. For a malware row that is
            // mal_object, which stands before mal_m_subject in kColumns; moving it behind would
            // key the row by its subject.
            if (token.empty() && (name == "message" || name == "object" || name == "subject"))
                token = *row[i];
        }
        // As in the plain log, the first row of a token is kept and a later one ignored.
        o.database_fields.emplace(token, std::move(f));
    }
}

} // namespace soak
