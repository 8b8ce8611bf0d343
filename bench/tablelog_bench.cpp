// The database log plug-in against SQLite itself. 100 000 SPAM messages
// (two header recipients and three headers: six rows each) go from 1 and
// from 4 processes through the logging client into vtlogd with tablelog and
// its SQLite back end, timed until the last row is committed; beside them
// the same rows are inserted straight with the sqlite3 library: one
// transaction per message, prepared statements, the back end's pragmas and
// folder. No message may be lost: after every run the tables hold exactly
// six rows per message sent (the queue's size limit is above the count).
// The deepest point of the queue (lines acknowledged and not yet stored) is
// reported: the logger holds senders back at about one second of the
// plug-in's work.
//
// Then vtlogd's acknowledgement latency with and without the management
// statistics plug-in vtem.so (SPAM messages, which it counts and keeps, and
// INFO messages, which become events). Run by hand; "--rounds N" (at least 5),
// or "--short" (2 rounds, 1 000 messages, 200 for the latency).
#include "bench/bench_stats.h"

#include <vtux/liblog.h>

#include <vt_test/daemon_process.h>
#include <vt_test/log_message.h>
#include <vt_test/logger_stack.h>
#include <vt_test/temp_install.h>

#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// Must divide evenly by the number of senders, since each child sends g_messages / senders: 100
// 000 / 4 = 25 000 and 1 000 / 4 = 250. A remainder would never be sent, and the wait for the last
// row would not end. main lowers it before anything reads it.
int g_messages = 100000;       // 1 000 in a short run
int g_latency_messages = 5000; // 200 in a short run
const std::string kGlobal = "/VTUX/LoggerDaemon/Config/GlobalPluginSettings/tablelog/";

vt_test::LogMessage spam_message()
{
    // The order of the fields matters, because straight_to_sqlite picks them by index: 0 to 8 fill
    // the text columns of the event row, 9 and 10 are the recipient rows, 11 to 13 the header rows
    // (value is the header's name, extra its content). The last field, the action mask, gets no
    // row there. Adding or moving a field means changing those loops.
    return {LOG_SRC_VTMAILD,
            LOG_MSG_SPAM,
            {{LOG_P_TRIED_ACTION, "tag", ""},
             {LOG_P_TAKEN_ACTION, "drop", ""},
             {LOG_P_REAL_SENDER, "sender@example.test", ""},
             {LOG_P_REAL_RECIPIENTS, "one@example.test;two@example.test", ""},
             {LOG_P_HEADER_SENDER, "Sender <sender@example.test>", ""},
             {LOG_P_SENDER_IP, "192.0.2.7", ""},
             {LOG_P_SUBJECT, "Cheap offers, today only", ""},
             {LOG_P_SPAM_SCORE, "12.5", ""},
             {LOG_P_AGENT, "milter", ""},
             {LOG_P_HEADER_RECIPIENTS, "one@example.test", ""},
             {LOG_P_HEADER_RECIPIENTS, "two@example.test", ""},
             {LOG_P_HEADERS, "X-Mailer", "bulk 1.0"},
             {LOG_P_HEADERS, "Received", "from relay.example.test"},
             {LOG_P_HEADERS, "Message-ID", "<1@example.test>"},
             {LOG_P_ACTION_MASK, "8", ""}}};
}

// The highest rowid of a table: its row count, as nothing is deleted.
int64_t rows(sqlite3 *db, const char *table)
{
    // The table name is joined into the text because SQLite cannot bind an identifier as a
    // parameter. max(rowid) is found at the end of the table's tree, so polling stays cheap as the
    // table grows, where count(*) would read all of it.
    std::string sql = std::string("SELECT max(rowid) FROM ") + table;
    sqlite3_stmt *s = nullptr;
    int64_t n = 0;
    // A table that does not exist yet makes the prepare fail and leaves n at 0; an empty table
    // gives one row holding NULL, which reads as 0 too. Finalizing the null statement of the first
    // case does nothing.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
}

// Totals since the database was created, not per run. The files live through all rounds, so
// callers take one set before a run and one after and work with the difference.
struct Counts {
    int64_t events = 0, rcpts = 0, headers = 0;
};

Counts counts(const std::string &file)
{
    sqlite3 *db = nullptr;
    Counts c;
    // Read-only, so that polling never creates the file: until the database exists, all three
    // counts are 0. The three queries run one after the other outside a transaction, so while rows
    // are still being written they may show slightly different moments.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        c = {rows(db, "tablelog_events"), rows(db, "tablelog_rcpts"), rows(db, "tablelog_chdrs")};
    }
    sqlite3_close(db);
    return c;
}

void check_rows(const Counts &before, const Counts &after, const char *what)
{
    // Equality, not a minimum, so that duplicated rows are caught as well as lost ones. For 1 000
    // messages the differences must be 1 000 events, 2 000 recipients and 3 000 headers.
    if (after.events - before.events != g_messages || after.rcpts - before.rcpts != 2 * g_messages ||
        after.headers - before.headers != 3 * g_messages)
        vt_bench::fail(std::string(what) + ": " + std::to_string(after.events - before.events) + " events, " +
                       std::to_string(after.rcpts - before.rcpts) + " recipients, " +
                       std::to_string(after.headers - before.headers) + " headers for " + std::to_string(g_messages) +
                       " messages");
}

// Sends the messages from `senders` processes and waits for the last row;
// the deepest queue seen (acknowledged but not yet stored) goes to *depth.
void through_vtlogd(int senders, const std::string &db, int64_t *depth)
{
    // An anonymous shared mapping stays common to parent and children across fork, where an
    // ordinary variable would be copied and the parent would see no progress. It has to be mapped
    // and initialised before the first fork.
    auto *acknowledged = static_cast<std::atomic<int64_t> *>(
        mmap(nullptr, sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (acknowledged) std::atomic<int64_t>(0);
    // Taken before any sender exists, so that no row of this run can slip into the baseline.
    Counts before = counts(db);
    std::vector<pid_t> kids;
    for (int p = 0; p < senders; p++) {
        pid_t pid = fork();
        if (pid == 0) {
            liblogng_after_fork();
            liblog_request *r = vt_test::make_log_request(spam_message());
            int failures = 0;
            for (int n = 0; n < g_messages / senders; n++) {
                failures += liblogng_send_request(r) != VT_OK;
                // Counted once the send has returned, so the parent's figure covers only messages
                // the client is done with, not those still on their way.
                acknowledged->fetch_add(1);
            }
            liblog_request_destroy(r);
            // The comparison folds the count into 0 or 1: an exit status keeps only its low eight
            // bits, so 256 failures passed on directly would read as success. _exit also keeps the
            // child from running the parent's exit handlers or flushing its copied stdio buffers.
            _exit(failures != 0);
        }
        kids.push_back(pid);
    }
    Counts now = before;
    for (;;) {
        // The rows are read before the acknowledgement counter, so messages acknowledged in
        // between count as queued and the depth errs upwards. With 500 acknowledged and 420 events
        // stored it is 80. A message stored before its acknowledgement is counted could make the
        // difference negative; the maximum ignores that.
        now = counts(db);
        *depth = std::max(*depth, acknowledged->load() - (now.events - before.events));
        // The run ends on the header count, three per message: 3 000 new rows for 1 000 messages.
        // This wait belongs to the measured time, so a run lasts until storage has caught up and
        // not just until the senders are done.
        if (now.headers - before.headers >= 3 * g_messages)
            break;
        // Limits how often the poll opens the database beside the writer; the end of a run is
        // noticed about this much late at most, plus the time of a count.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            vt_bench::fail("a sender was not acknowledged");
    }
    // Counted afresh, because the loop's last events and recipients were read just before its
    // headers and may lag behind them.
    check_rows(before, counts(db), "through vtlogd");
    munmap(acknowledged, sizeof(std::atomic<int64_t>));
}

// The same rows, a transaction per message, straight into SQLite.
void straight_to_sqlite(const std::string &file)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_busy_timeout(db, 5000);
    // With WAL and synchronous=NORMAL a commit does not sync the log each time; syncs come with
    // checkpoints. Changing either setting would change what the comparison measures.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    // The file is kept between rounds, so from the second round on the tables are already there,
    // with rows in them; the baseline is therefore counted after this statement.
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS tablelog_events (TID INTEGER, time INTEGER, client INTEGER, type "
                 "INTEGER, err_msg TEXT, dbg_msg TEXT, inf_msg TEXT, spa_action_tried TEXT, spa_action_taken TEXT, "
                 "spa_real_sender TEXT, spa_real_recipients TEXT, spa_header_sender TEXT, spa_ip TEXT, spa_subject "
                 "TEXT, spa_score TEXT, spa_agent TEXT, mal_status TEXT, mal_malware TEXT, mal_action_tried TEXT, "
                 "mal_action_taken TEXT, mal_object TEXT, mal_agent TEXT, mal_f_filename TEXT, mal_m_real_sender "
                 "TEXT, mal_m_real_recipients TEXT, mal_m_header_sender TEXT, mal_m_ip TEXT, mal_m_subject TEXT);"
                 "CREATE TABLE IF NOT EXISTS tablelog_rcpts (TID INTEGER, rcpt TEXT);"
                 "CREATE TABLE IF NOT EXISTS tablelog_chdrs (TID INTEGER, name TEXT, value TEXT);",
                 nullptr, nullptr, nullptr);
    Counts before = counts(file);
    sqlite3_stmt *event = nullptr, *rcpt = nullptr, *header = nullptr, *begin = nullptr, *commit = nullptr;
    // Thirteen placeholders: the first four are bound as integers, the other nine as text from
    // message fields 0 to 8, in the same order as the columns named here.
    sqlite3_prepare_v2(db,
                       "INSERT INTO tablelog_events (TID, time, client, type, spa_action_tried, spa_action_taken, "
                       "spa_real_sender, spa_real_recipients, spa_header_sender, spa_ip, spa_subject, spa_score, "
                       "spa_agent) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &event, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO tablelog_rcpts (TID, rcpt) VALUES (?, ?)", -1, &rcpt, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO tablelog_chdrs (TID, name, value) VALUES (?, ?, ?)", -1, &header, nullptr);
    // IMMEDIATE takes the write lock at the start of the transaction, not at its first insert.
    sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
    sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
    vt_test::LogMessage m = spam_message();
    auto text = [&](sqlite3_stmt *s, int column, const std::string &value) {
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so the string must outlive
        // its use by the statement. The values belong to `m`, which lives until the function
        // returns, after the statements are finalized.
        sqlite3_bind_text(s, column, value.c_str(), static_cast<int>(value.size()), SQLITE_STATIC);
    };
    auto run = [](sqlite3_stmt *s) {
        if (sqlite3_step(s) != SQLITE_DONE)
            vt_bench::fail("a direct insert failed");
        // A statement has to be reset before it can be bound and stepped again; the reset also
        // ends its hold on the transaction.
        sqlite3_reset(s);
    };
    for (int n = 0; n < g_messages; n++) {
        // The factor leaves room for n below 100 000, so numbers from different seconds of a run
        // cannot meet: second 7 with n = 99 999 gives 799 999, and second 8 starts at 800 000. A
        // larger g_messages would need a larger factor.
        int64_t tid = int64_t{time(nullptr)} * 100000 + n;
        run(begin);
        sqlite3_bind_int64(event, 1, tid);
        sqlite3_bind_int64(event, 2, time(nullptr));
        sqlite3_bind_int64(event, 3, m.source);
        sqlite3_bind_int64(event, 4, m.type);
        for (int f = 0; f < 9; f++)
            text(event, 5 + f, m.fields[static_cast<size_t>(f)].value);
        run(event);
        for (int f = 9; f < 11; f++) {
            sqlite3_bind_int64(rcpt, 1, tid);
            text(rcpt, 2, m.fields[static_cast<size_t>(f)].value);
            run(rcpt);
        }
        for (int f = 11; f < 14; f++) {
            sqlite3_bind_int64(header, 1, tid);
            text(header, 2, m.fields[static_cast<size_t>(f)].value);
            text(header, 3, m.fields[static_cast<size_t>(f)].extra);
            run(header);
        }
        run(commit);
    }
    // Before the close, since sqlite3_close refuses a connection that still has unfinalized
    // statements.
    for (sqlite3_stmt *s : {event, rcpt, header, begin, commit})
        sqlite3_finalize(s);
    sqlite3_close(db);
    check_rows(before, counts(file), "straight into SQLite");
}

// Acknowledgement times in microseconds of `count` messages, sorted.
std::vector<double> ack_times(const vt_test::LogMessage &m, int count)
{
    // Built once and sent again each time, so that the times hold the send and its acknowledgement
    // but not the making of the request. Messages go one at a time; the result is sorted so that
    // the caller can pick percentiles by index.
    liblog_request *r = vt_test::make_log_request(m);
    std::vector<double> times;
    for (int n = 0; n < count; n++) {
        double start = vt_bench::wall_seconds();
        if (liblogng_send_request(r) != VT_OK)
            vt_bench::fail("a message was not acknowledged");
        times.push_back((vt_bench::wall_seconds() - start) * 1e6);
    }
    liblog_request_destroy(r);
    std::sort(times.begin(), times.end());
    return times;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = vt_bench::rounds_from_args(argc, argv, 5);
    if (vt_bench::short_mode(argc, argv)) {
        g_messages = 1000;
        g_latency_messages = 200;
    }
    // Declared before the logger stack and so destroyed after it: the folder outlasts the stack
    // that was built on it.
    vt_test::TempInstall inst;
    inst.write_file("var/lib/libvtux.so", "");
    const std::string db = inst.path("var/log/bench.db");
    const std::string direct = inst.path("var/log/direct.db");
    vt_test::LoggerStack stack(inst);
    vt_test::SettingsKeys queue = {{"/VTUX/LoggerDaemon/Config/PerformanceTunning/MsgQMaxSize", "100000"},
                                   {"/VTUX/LoggerDaemon/Config/PerformanceTunning/MsgQTTL", "3600"}};
    // The Path given here is the file through_vtlogd polls; if the two differed, its wait would
    // never see a row.
    vt_test::SettingsKeys tablelog = vt_test::join(
        {queue,
         {{kGlobal + "BackendPath", VT_TEST_LIB_DIR},
          {kGlobal + "Backends", ""},
          {kGlobal + "Backends/sqlite", ""},
          {kGlobal + "Backends/sqlite/Path", db}},
         vt_test::LoggerStack::spec("*.*", "tablelog", {{"ActiveBackends", ""}, {"ActiveBackends/sqlite", "y"}})});
    vt_test::RunResult r = stack.start({"tablelog"}, tablelog);
    if (r.status != 0)
        vt_bench::fail("vtregd and vtlogd did not start: " + r.err);

    // Shared by both vtlogd cases and not reset between rounds, so the figure printed is the
    // deepest of the whole comparison.
    int64_t depth = 0;
    vt_bench::Comparison rows_per_second(std::to_string(g_messages) + " SPAM messages, 6 rows each");
    int one = rows_per_second.add("vtlogd + tablelog, 1 process", [&] { through_vtlogd(1, db, &depth); });
    int four = rows_per_second.add("vtlogd + tablelog, 4 processes", [&] { through_vtlogd(4, db, &depth); });
    int sqlite = rows_per_second.add("sqlite3 directly, 1 process", [&] { straight_to_sqlite(direct); });
    rows_per_second.run(rounds);
    rows_per_second.print_times();
    // Both cases handle the same number of messages, so the ratio of rates is the inverse ratio of
    // times, and the direct case comes first: 10 s direct against 20 s through vtlogd is a rate of
    // 0.5.
    rows_per_second.ratio("rate of vtlogd (1 process) / direct", sqlite, one);
    rows_per_second.ratio("rate of vtlogd (4 processes) / direct", sqlite, four);
    printf("   deepest queue (acknowledged, not yet stored): %lld messages\n", static_cast<long long>(depth));

    // Acknowledgement latency with and without vtem.so.
    inst.write_file("var/mail.inf", "");
    // Adds to the tablelog settings instead of replacing them, so that the two cases differ by
    // vtem alone.
    vt_test::SettingsKeys with_vtem =
        vt_test::join({tablelog,
                       {{"/VTUX/Agents/Enterprise/EnterpriseAgentEnabled", "y"}},
                       vt_test::LoggerStack::spec("*.*", "vtem")});
    struct Latency {
        std::vector<double> median, p99;
    };
    std::map<std::string, Latency> latency;
    printf("== acknowledgement latency, %d messages a kind per round, %d rounds, load average %s before\n",
           g_latency_messages, rounds, vt_bench::load_average().c_str());
    // The order swaps each round: with vtem first in rounds 0, 2 and so on, without it first in
    // the others. A slow drift of the machine's load then does not weigh on one case alone.
    for (int round = 0; round < rounds; round++)
        for (bool vtem : {round % 2 == 0, round % 2 != 0}) {
            std::vector<std::string> plugins = {"tablelog"};
            if (vtem)
                plugins.push_back("vtem");
            if (stack.restart(plugins, vtem ? with_vtem : tablelog).status != 0)
                vt_bench::fail("vtlogd did not restart");
            for (const auto &[kind, message] :
                 {std::make_pair(std::string("SPAM"), spam_message()),
                  std::make_pair(std::string("INFO"), vt_test::log_text(LOG_SRC_VTSCAND, "scan finished: clean"))}) {
                std::vector<double> t = ack_times(message, g_latency_messages);
                Latency &l = latency[kind + (vtem ? " with vtem.so" : " without vtem.so")];
                // The times come sorted: of 5 000, index 2 500 is the median and 4 950 the 99th
                // percentile; of 200, they are 100 and 198.
                l.median.push_back(t[t.size() / 2]);
                l.p99.push_back(t[t.size() * 99 / 100]);
            }
        }
    printf("   %-28s %28s   %28s\n", "case", "median us min/median/max", "99th pct us min/median/max");
    for (const auto &[name, l] : latency) {
        vt_bench::Spread m = vt_bench::spread(l.median), p = vt_bench::spread(l.p99);
        printf("   %-28s %8.1f %8.1f %8.1f   %8.1f %8.1f %8.1f\n", name.c_str(), m.min, m.median, m.max, p.min,
               p.median, p.max);
    }
    for (const char *kind : {"SPAM", "INFO"}) {
        std::vector<double> ratios;
        // The keys must match the ones built in the loop above to the letter: operator[] would add
        // an empty entry for an unknown key, and no ratios would come out. Adding to a std::map
        // leaves references to its other entries valid, so `a` and `b` can be held together.
        const Latency &a = latency[std::string(kind) + " with vtem.so"], &b = latency[std::string(kind) + " without vtem.so"];
        // Index i is the same round in both vectors, so each ratio compares runs made one after
        // the other, not medians from different times.
        for (size_t i = 0; i < a.median.size() && i < b.median.size(); i++)
            ratios.push_back(a.median[i] / b.median[i]);
        vt_bench::Spread s = vt_bench::spread(ratios);
        printf("   median latency %s with / without vtem.so: %.3f %.3f %.3f\n", kind, s.min, s.median, s.max);
    }
    printf("   load average after: %s\n", vt_bench::load_average().c_str());
    return 0;
}
