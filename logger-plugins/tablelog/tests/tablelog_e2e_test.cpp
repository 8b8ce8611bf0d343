// tablelog.so with its back ends in the real vtlogd (with vtregd) on a
// temporary installation; messages sent through the logging client, rows
// read back with the sqlite3 library.
#include "logger-plugins/tablelog/tests/sqlite_rows.h"

#include <vtux/liblog.h>

#include <vt_test/daemon_process.h>
#include <vt_test/log_message.h>
#include <vt_test/logger_stack.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

using tablelog_test::count;
using tablelog_test::query;
using tablelog_test::Row;
using vt_test::log_text;
using vt_test::LogMessage;
using vt_test::poll_until;
using vt_test::send_log;
using vt_test::SettingsKeys;

// Ends in a slash, so a setting's name can be appended directly: kGlobal + "BackendPath".
const std::string kGlobal = "/VTUX/LoggerDaemon/Config/GlobalPluginSettings/tablelog/";
// Serves twice: as the `BackendPath` given to the plug-in, and as the start of the library paths
// expected in its warnings.
const std::string kLib = VT_TEST_LIB_DIR;

// A back end by name, with its options.
struct Backend {
    // Both the key below "Backends/" and, as the warnings show, the middle of the library's name:
    // "missing" is looked for as tablelog_missing.bkd.
    std::string name;
    // Option names are relative to the back end's own key, without a leading slash.
    SettingsKeys options;
};

// Each test gets its own installation and daemons, so databases, settings and transaction ids of
// one test cannot reach another.
class Tablelog : public ::testing::Test {
protected:
    vt_test::TempInstall inst;
    // Built from `inst`, so it has to be declared after it; it is then also destroyed first, while
    // the installation still exists.
    vt_test::LoggerStack stack{inst};

    std::string db(const std::string &name) const { return inst.path("var/log/" + name + ".db"); }

    // Settings with these back ends, and the messages of `messages` stored
    // in the ones flagged.
    static SettingsKeys keys(const std::vector<Backend> &backends, const SettingsKeys &flags,
                             const SettingsKeys &extra = {}, const std::string &messages = "*.*")
    {
        // "Backends" is written even for an empty list, which is what the test without any back
        // end relies on.
        SettingsKeys k = {{kGlobal + "BackendPath", kLib}, {kGlobal + "Backends", ""}};
        for (const Backend &b : backends) {
            // The back end's own key comes with an empty value, so one without options is still
            // listed. {"sqlite", {{"Path", p}}} gives Backends/sqlite = "" and
            // Backends/sqlite/Path = p.
            k.emplace_back(kGlobal + "Backends/" + b.name, "");
            for (const auto &o : b.options)
                k.emplace_back(kGlobal + "Backends/" + b.name + "/" + o.first, o.second);
        }
        return vt_test::join({k, spec(messages, flags), extra});
    }
    // Settings that route the messages of `name` to tablelog. The flags become sub-keys of
    // "ActiveBackends": {"sqlite", "y"} turns into ActiveBackends/sqlite = y. A back end can thus
    // be listed globally and still be left out of an entry.
    static SettingsKeys spec(const std::string &name, const SettingsKeys &flags)
    {
        SettingsKeys o = {{"ActiveBackends", ""}};
        for (const auto &f : flags)
            o.emplace_back("ActiveBackends/" + f.first, f.second);
        return vt_test::LoggerStack::spec(name, "tablelog", o);
    }
    // The result carries the exit status and the error output, where the tests look for the
    // plug-in's warnings.
    vt_test::RunResult start(const SettingsKeys &k, const std::vector<std::string> &plugins = {"tablelog"})
    {
        return stack.start(plugins, k);
    }
    // Sends a last INFO message and waits until it is stored in `file`:
    // everything sent before it has been handled by then.
    bool marker(const std::string &file)
    {
        // Static, so no two calls in this process wait for the same text. The text holds no quote
        // and can go into the statement below as it is.
        static int n = 0;
        std::string text = "marker " + std::to_string(++n);
        if (send_log(log_text(LOG_SRC_VTSCAND, text)) != VT_OK)
            return false;
        // Polling may begin before the database or its table exists: `query` gives no rows for a
        // failed open or statement, which here just means "not yet". The marker stays in the table
        // as one more row, which callers have to count.
        return poll_until([&] {
            return !query(file, "SELECT TID FROM tablelog_events WHERE inf_msg = '" + text + "'").empty();
        });
    }
};

// The order matters: nine single fields, then two recipients, then three headers. Cutting the list
// to 11 fields therefore drops exactly the headers.
std::vector<vt_test::LogField> spam_fields(const std::string &subject)
{
    return {{LOG_P_TRIED_ACTION, "tag", ""},      {LOG_P_TAKEN_ACTION, "drop", ""},
            {LOG_P_REAL_SENDER, "s@x.test", ""},   {LOG_P_REAL_RECIPIENTS, "r@x.test", ""},
            {LOG_P_HEADER_SENDER, "h@x.test", ""}, {LOG_P_SENDER_IP, "10.0.0.1", ""},
            {LOG_P_SUBJECT, subject, ""},          {LOG_P_SPAM_SCORE, "9.5", ""},
            {LOG_P_AGENT, "milter", ""},          {LOG_P_HEADER_RECIPIENTS, "a@x.test", ""},
            {LOG_P_HEADER_RECIPIENTS, "b@x.test", ""}, {LOG_P_HEADERS, "X-A", "1"},
            {LOG_P_HEADERS, "X-B", "it's"},        {LOG_P_HEADERS, "X-C", "3"}};
}

// The six fields that the malware cases share, followed by those of one kind of source, such as a
// file name or a mail's sender.
std::vector<vt_test::LogField> malware_fields(std::vector<vt_test::LogField> extra)
{
    std::vector<vt_test::LogField> f = {{LOG_P_STATUS, "infected", ""},  {LOG_P_MALWARE, "EICAR", ""},
                                        {LOG_P_TRIED_ACTION, "clean", ""}, {LOG_P_TAKEN_ACTION, "deny", ""},
                                        {LOG_P_OBJECT, "obj", ""},        {LOG_P_AGENT, "agent", ""}};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

// The same rows whether the back end takes a row's values ("sqlite") or its
// statement text ("sqltext", the SQLite back end without its values entry).
class TablelogRows : public Tablelog, public ::testing::WithParamInterface<std::string> {};

// Sends one message per case, then the kinds without rows, then the marker, and reads the tables
// once the marker is stored. The parameter is the back end's name, used both to list it and to
// switch it on.
TEST_P(TablelogRows, RowsOfEachKind)
{
    // Without `Path` the database lies below "var/log".
    ASSERT_EQ(0, start(keys({{GetParam(), {}}}, {{GetParam(), "Yes"}})).status);
    const std::string file = inst.path("var/log/tablelog.db");
    // Taken before the first message is sent, as the lower bound for the time in each row.
    time_t started = time(nullptr);
    // Quotes, a statement's end, an SQL comment, an XML section's end, a two-byte UTF-8 letter and
    // a byte that is never valid UTF-8. All of it must come back byte for byte, as a message text
    // and as a spam subject.
    const std::string hostile = "it's; DROP TABLE tablelog_events; --', 1) VALUES ('x'', caf\xC3\xA9 \xFF ]]>";
    struct Case {
        const char *name;
        LogMessage message;
        std::map<std::string, std::string> texts; // the event row's text columns that hold a value
        // How many rows the message must leave in tablelog_rcpts and tablelog_chdrs.
        size_t recipients, headers;
    };
    // The position in this list is also the expected position in the table, and the spam case is
    // looked up below by its index 4. A text column that a case doesn't name must be NULL, so the
    // proxy case also states that its URL and sender address show up in no text column.
    const std::vector<Case> cases = {
        {"info", log_text(LOG_SRC_VTSCAND, hostile), {{"inf_msg", hostile}}, 0, 0},
        {"error", log_text(LOG_SRC_VTMOND, "e", LOG_MSG_ERROR), {{"err_msg", "e"}}, 0, 0},
        {"debug", log_text(LOG_SRC_VTUPRAD, "d", LOG_MSG_DEBUG), {{"dbg_msg", "d"}}, 0, 0},
        {"scanning", log_text(LOG_SRC_VTMAILD, "s", LOG_MSG_SCANNING), {{"inf_msg", "s"}}, 0, 0},
        {"spam",
         {LOG_SRC_VTMAILD, LOG_MSG_SPAM, spam_fields(hostile)},
         {{"spa_action_tried", "tag"},
          {"spa_action_taken", "drop"},
          {"spa_real_sender", "s@x.test"},
          {"spa_real_recipients", "r@x.test"},
          {"spa_header_sender", "h@x.test"},
          {"spa_ip", "10.0.0.1"},
          {"spa_subject", hostile},
          {"spa_score", "9.5"},
          {"spa_agent", "milter"}},
         2,
         3},
        {"file malware",
         {LOG_SRC_VTFILED, LOG_MSG_MALWARE, malware_fields({{LOG_P_FILENAME, "a.exe", ""}})},
         {{"mal_status", "infected"},
          {"mal_malware", "EICAR"},
          {"mal_action_tried", "clean"},
          {"mal_action_taken", "deny"},
          {"mal_object", "obj"},
          {"mal_agent", "agent"},
          {"mal_f_filename", "a.exe"}},
         0,
         0},
        {"proxy malware",
         {LOG_SRC_VTAP, LOG_MSG_MALWARE,
          malware_fields({{LOG_P_URL, "http://x.test/", ""}, {LOG_P_SENDER_IP, "10.0.0.2", ""}})},
         {{"mal_status", "infected"},
          {"mal_malware", "EICAR"},
          {"mal_action_tried", "clean"},
          {"mal_action_taken", "deny"},
          {"mal_object", "obj"},
          {"mal_agent", "agent"}},
         0,
         0},
        {"mail malware",
         {LOG_SRC_VTMAILD, LOG_MSG_MALWARE,
          malware_fields({{LOG_P_REAL_SENDER, "s@x.test", ""},
                          {LOG_P_REAL_RECIPIENTS, "r@x.test", ""},
                          {LOG_P_HEADER_SENDER, "h@x.test", ""},
                          {LOG_P_SENDER_IP, "10.0.0.3", ""},
                          {LOG_P_SUBJECT, "hi", ""},
                          {LOG_P_HEADER_RECIPIENTS, "a@x.test", ""},
                          {LOG_P_HEADERS, "X-A", "1"}})},
         {{"mal_status", "infected"},
          {"mal_malware", "EICAR"},
          {"mal_action_tried", "clean"},
          {"mal_action_taken", "deny"},
          {"mal_object", "obj"},
          {"mal_agent", "agent"},
          {"mal_m_real_sender", "s@x.test"},
          {"mal_m_real_recipients", "r@x.test"},
          {"mal_m_header_sender", "h@x.test"},
          {"mal_m_ip", "10.0.0.3"},
          {"mal_m_subject", "hi"}},
         1,
         1},
    };
    // Kinds without rows store nothing.
    const std::vector<LogMessage> no_rows = {
        {LOG_SRC_VTUPRAD,
         LOG_MSG_NEWVERSION,
         {{LOG_P_NEW_VERSION, "2.0", ""}, {LOG_P_URL, "u", ""}, {LOG_P_PRODUCT, "P", ""}}},
        {LOG_SRC_VTUPRAD, LOG_MSG_UPDATE_1, {{LOG_P_MESSAGE, "summary", ""}, {LOG_P_NUMBER, "3", ""}}},
    };
    for (const Case &c : cases)
        ASSERT_EQ(VT_OK, send_log(c.message)) << c.name;
    // Sent before the marker, so a row stored for one of them would break the exact row count
    // below.
    for (const LogMessage &m : no_rows)
        ASSERT_EQ(VT_OK, send_log(m));
    ASSERT_TRUE(marker(file));

    struct stat st {};
    ASSERT_EQ(0, stat(file.c_str(), &st));
    // The mask removes the file type but keeps the set-id and sticky bits, so none of those may be
    // set either.
    EXPECT_EQ(0640u, st.st_mode & 07777);

    // The names come in table order, the same order as the values of SELECT *, so columns[c] names
    // row[c].
    std::vector<std::string> columns;
    for (const Row &r : query(file, "SELECT name FROM pragma_table_info('tablelog_events')"))
        columns.push_back(*r[0]);
    ASSERT_EQ(28u, columns.size());
    std::vector<Row> events = query(file, "SELECT * FROM tablelog_events ORDER BY TID");
    // Eight cases and the marker make nine rows. This has to stop the test on a mismatch, since
    // the loop indexes `events` by case.
    ASSERT_EQ(cases.size() + 1, events.size()); // and the marker
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        const Row &row = events[i];
        EXPECT_EQ(std::to_string(cases[i].message.source), *row[2]);
        EXPECT_EQ(std::to_string(cases[i].message.type), *row[3]);
        EXPECT_GE(std::stoll(*row[1]), static_cast<long long>(started));
        // Columns 0 to 3 are the transaction id, time, source and type; the text columns start at
        // 4.
        for (size_t c = 4; c < columns.size(); c++) {
            auto it = cases[i].texts.find(columns[c]);
            // An absent name expects an empty optional, which stands for NULL; a column holding an
            // empty string would fail.
            EXPECT_EQ(it == cases[i].texts.end() ? tablelog_test::Value() : tablelog_test::Value(it->second), row[c])
                << columns[c];
        }
        const std::string tid = *row[0];
        if (i > 0) {
            // The sort already excludes a falling id, so what this adds is that no two messages
            // share one. The ids are compared as 64-bit numbers, being far too large for 32 bits.
            EXPECT_GT(std::stoull(tid), std::stoull(*events[i - 1][0]));
        }
        EXPECT_EQ(cases[i].recipients, query(file, "SELECT rcpt FROM tablelog_rcpts WHERE TID = " + tid).size());
        EXPECT_EQ(cases[i].headers, query(file, "SELECT name FROM tablelog_chdrs WHERE TID = " + tid).size());
    }
    // The spam message's lists, in their order, under its transaction id.
    const std::string spam_tid = *events[4][0];
    EXPECT_EQ((std::vector<Row>{{"a@x.test"}, {"b@x.test"}}),
              query(file, "SELECT rcpt FROM tablelog_rcpts WHERE TID = " + spam_tid + " ORDER BY rowid"));
    EXPECT_EQ((std::vector<Row>{{"X-A", "1"}, {"X-B", "it's"}, {"X-C", "3"}}),
              query(file, "SELECT name, value FROM tablelog_chdrs WHERE TID = " + spam_tid + " ORDER BY rowid"));
    EXPECT_TRUE(stack.logd.running());
}

INSTANTIATE_TEST_SUITE_P(Backends, TablelogRows, ::testing::Values("sqlite", "sqltext"));

TEST_F(Tablelog, BackendsThatCannotBeUsedAreNamed)
{
    // "oldver" and "noconfig" are listed but not switched on, and still have to be reported:
    // loading doesn't depend on an entry using the back end. "failing" loads, and its FailInit
    // value 7 must return as the code in its warning.
    vt_test::RunResult r = start(keys({{"missing", {}},
                                       {"oldver", {}},
                                       {"noconfig", {}},
                                       {"failing", {{"FailInit", "7"}, {"Path", db("f")}}},
                                       {"sqlite", {{"Path", db("a")}}}},
                                      {{"missing", "y"}, {"failing", "y"}, {"sqlite", "y"}}));
    ASSERT_EQ(0, r.status) << r.err;
    const std::string missing = kLib + "/tablelog_missing.bkd";
    // The path is expected twice because the reason after the colon starts with it too; the rest
    // of the reason is left unchecked.
    EXPECT_NE(std::string::npos, r.err.find("WARNING: Failed to load '" + missing + "': " + missing)) << r.err;
    // The last element is made a std::string explicitly because all elements of the list must have
    // one type; the others already are, through kLib.
    for (const std::string &line :
         {"WARNING: backend '" + kLib +
              "/tablelog_oldver.bkd' uses a different interface version (1.0.0.0) than the database plugin (1.0.0.1) "
              "and will be unloaded\n",
          "WARNING: '" + kLib + "/tablelog_noconfig.bkd' is not a valid Vantrel logger database backend and will "
                                "not be loaded\n",
          std::string("WARNING: backend 'failing' has failed to initialize ( code 7 )\n")})
        EXPECT_NE(std::string::npos, r.err.find(line)) << line << r.err;
    // The one usable back end stores, the others are passed over.
    ASSERT_TRUE(marker(db("a")));
    // The marker is the single row expected.
    EXPECT_EQ(1u, count(db("a"), "tablelog_events"));
}

TEST_F(Tablelog, NoBackendsListedIsRefused)
{
    // plainlog keeps the daemon running without tablelog.
    vt_test::RunResult r =
        start(keys({}, {}, vt_test::LoggerStack::spec("*.*", "plainlog", {{"Path", inst.path("var/log/all.log")}})),
              {"tablelog", "plainlog"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("WARNING: you have not specified any backends thus rendering the "
                                            "database logging plugin useless\n"))
        << r.err;
}

// Two back ends get the same messages and one fails on the first. It must keep nothing of that
// message, the other must keep it whole, and the failing one must go on storing afterwards.
TEST_F(Tablelog, AFailureRollsBackItsOwnBackendOnly)
{
    struct Case {
        const char *name;
        SettingsKeys fault; // of the failing back end
    };
    // Opening the database runs three create statements in one commit;
    // the first message (two recipients) runs three more statements.
    const std::vector<Case> cases = {
        {"the second recipient's insert fails", {{"FailExecute", "6"}}},
        {"the first message's commit fails", {{"FailCommit", "2"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The numbers above count on the database being created in this run; an existing one from
        // the case before would also bring its rows along.
        vt_test::TempInstall fresh; // a fresh installation per case
        vt_test::LoggerStack daemons(fresh);
        std::string a = fresh.path("var/log/a.db"), b = fresh.path("var/log/b.db");
        SettingsKeys failing = c.fault;
        failing.emplace_back("Path", b);
        // The mail daemon's messages go to both back ends, VTSCAND's
        // information to the SQLite back end alone.
        SettingsKeys k = keys({{"sqlite", {{"Path", a}}}, {"failing", failing}}, {{"sqlite", "y"}, {"failing", "y"}},
                              spec("vtscand.info", {{"sqlite", "y"}}), "vtmaild.*");
        ASSERT_EQ(0, daemons.start({"tablelog"}, k).status);
        LogMessage spam{LOG_SRC_VTMAILD, LOG_MSG_SPAM, spam_fields("first")};
        spam.fields.resize(11); // two recipients, no headers
        EXPECT_EQ(VT_OK, send_log(spam));
        EXPECT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTMAILD, "second", LOG_MSG_SCANNING)));
        EXPECT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTSCAND, "to a only")));
        // Messages are handled in order and the last goes to `a` alone, so once `a` has three
        // rows, `b` has seen all of its own. Had `b` kept the first message, it would then hold
        // two and the wait would fail.
        EXPECT_TRUE(poll_until([&] { return count(a, "tablelog_events") == 3 && count(b, "tablelog_events") == 1; }));
        EXPECT_EQ(2u, count(a, "tablelog_rcpts"));
        // No recipient may remain, not even the one whose insert succeeded before the failure.
        EXPECT_EQ(0u, count(b, "tablelog_rcpts"));
        // The row left is the second message's, which shows that the back end works on after its
        // rollback.
        EXPECT_EQ((std::vector<Row>{{"second"}}), query(b, "SELECT inf_msg FROM tablelog_events"));
    }
}

} // namespace
