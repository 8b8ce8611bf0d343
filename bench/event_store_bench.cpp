// The event store against SQLite, side by side in one run, each round in a
// fresh folder:
//  1. 100 000 events without a key, 200 bytes of data each: the store's
//     sequential files against INSERT into a table;
//  2. 4 000 keys, then 100 000 keyed events that replace the stored one:
//     the pack file "events2.dat" against INSERT OR REPLACE on a unique key;
//  3. a full pack (5 000 entries) copied to a version-1 send file against
//     selecting every row and writing the same records.
// SQLite runs in WAL mode with synchronous NORMAL and one transaction per
// event, which is what an event committed on return asks of it. Both send
// files are made as durable: written under a temporary name, flushed to the
// disk and renamed, as the store makes its copy whole or not at all. The
// sides take turns going first; the load average is printed before and
// after.
// Usage: event_store_bench [rounds=5] [events=100000], or --short (2 rounds of
// 2 000 events)
#include "agent/data/data_folders.h"
#include "agent/data/event_store.h"
#include "agent-framework/config/file_ut.h"
#include "bench/agent_store_setup.h"
#include "bench/bench_stats.h"

#include <agentfw/dir_tree.h>

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Pads n with zeros to twelve digits, so 42 ends in 000000000042. The text is 36 characters plus
// its terminator, which fits the 40 allotted; the largest int has ten digits and so never widens
// it.
std::wstring Guid(int n)
{
    wchar_t text[40];
    swprintf(text, 40, L"00000000-0000-0000-0000-%012d", n);
    return text;
}

// Lives as long as the program, which lets Bind hand its bytes to SQLite without a copy.
const std::string kData(200, 'd');
const std::wstring kSource = L"52207b42-415b-49a8-a8fc-b5b7f8407c67";

// Of the fields that make up the unique key on the SQLite side, source, object and hardware id are
// the same in each event, so callers tell keys apart by code. The guid follows n and differs even
// between events that share a code.
void Fill(CFileEvent &e, int n, uint32_t code, uint32_t subcode, uint32_t flags)
{
    e.m_szEventGuid = Guid(n);
    e.m_szSourceId = kSource;
    e.m_szObjectGuid = L"object";
    e.m_szHardwareId = L"00000000-0000-0000-0000-0a0b0c0d0e0f";
    e.m_szTitle = L"title";
    e.m_szText = L"event text";
    e.m_uCode = code;
    e.m_uSubcode = subcode;
    e.m_uFlags = flags;
    e.m_szDateTime = L"2024-01-01 10:00:00";
    e.SetData(static_cast<uint32_t>(kData.size()), kData.data());
}

// Seconds, not rates: plain and keyed each cover `events` stored events, copy covers one whole
// file.
struct Times {
    double plain = 0, keyed = 0, copy = 0;
};

Times RunStore(const std::string &root, int events)
{
    BenchEventStore bench(root);
    CEventStore &store = *bench.store;
    Times t;
    auto start = Clock::now();
    for (int n = 0; n < events; ++n) {
        CFileEvent e;
        Fill(e, n, 2001, 1, 0);
        store.StoreEvent(&e);
    }
    t.plain = Since(start);
    // Stores the 4 000 keys before the clock restarts, so that the timed loop below meets existing
    // entries and measures replacing, not adding.
    for (int key = 0; key < 4000; ++key) {
        CFileEvent e;
        Fill(e, key, 3000 + key, 1, EVENT_FLAG_REPLACE);
        store.StoreEvent(&e);
    }
    start = Clock::now();
    for (int n = 0; n < events; ++n) {
        CFileEvent e;
        // Codes cycle through 3000 to 6999: n = 4001 gives 3001, the same code as n = 1. A short
        // run of 2 000 events reaches only the first 2 000 keys.
        Fill(e, n, 3000 + n % 4000, 1, EVENT_FLAG_REPLACE);
        store.StoreEvent(&e);
    }
    t.keyed = Since(start);
    // Adds codes 7000 to 7999, untimed, to bring the keys from 4 000 to the 5 000 that the copy is
    // measured on.
    for (int key = 4000; key < 5000; ++key) {
        CFileEvent e;
        Fill(e, key, 3000 + key, 1, EVENT_FLAG_REPLACE);
        store.StoreEvent(&e);
    }
    store.EventsPack().Close(false);
    if (store.DroppedEvents() != 0)
        fprintf(stderr, "the store dropped %llu events\n", static_cast<unsigned long long>(store.DroppedEvents()));
    start = Clock::now();
    // The destination comes first, then the format version, then the source. A failed copy is only
    // reported; its time still enters the figures.
    if (!CopyPackFile(CAgentDataFolders::EventFilePath(L"localhost", L"events2send.dat").c_str(), 1,
                      CAgentDataFolders::EventFilePath(L"localhost", L"events2.dat").c_str()))
        fprintf(stderr, "the copy failed\n");
    t.copy = Since(start);
    return t;
}

// Ends the process on an error, so callers go on without checking. The message is left unfreed
// because the process exits at once.
void Exec(sqlite3 *db, const char *sql)
{
    char *error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        fprintf(stderr, "sqlite: %s\n", error);
        exit(1);
    }
}

// Holds just the values that vary between rows; Bind supplies the rest as constants matching those
// in Fill.
struct Row {
    std::string guid;
    int code, subcode, flags;
};

// Parameters count from 1 and follow the column order of the CREATE TABLE statements, so a change
// to the columns must be made here too.
void Bind(sqlite3_stmt *st, const Row &r)
{
    // SQLITE_TRANSIENT makes SQLite take its own copy, as the guid belongs to a temporary Row. The
    // other texts are literals and the data is kData, which outlive the statement, so
    // SQLITE_STATIC spares them the copy.
    sqlite3_bind_text(st, 1, r.guid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, "52207b42-415b-49a8-a8fc-b5b7f8407c67", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, "object", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, "00000000-0000-0000-0000-0a0b0c0d0e0f", -1, SQLITE_STATIC);
    sqlite3_bind_int(st, 5, r.code);
    sqlite3_bind_int(st, 6, r.subcode);
    sqlite3_bind_int(st, 7, 0);
    sqlite3_bind_int(st, 8, r.flags);
    sqlite3_bind_text(st, 9, "title", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 10, "event text", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 11, "2024-01-01 10:00:00", -1, SQLITE_STATIC);
    sqlite3_bind_blob(st, 12, kData.data(), static_cast<int>(kData.size()), SQLITE_STATIC);
}

// One event, one transaction.
void Insert(sqlite3 *db, sqlite3_stmt *st, const Row &r)
{
    Exec(db, "BEGIN");
    Bind(st, r);
    if (sqlite3_step(st) != SQLITE_DONE) {
        fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        exit(1);
    }
    // A stepped statement must be reset before it can be bound again; without this the next Bind
    // would be refused.
    sqlite3_reset(st);
    Exec(db, "COMMIT");
}

// Cuts each wide character down to one char, which is right only for ASCII such as the text from
// Guid.
std::string Narrow(const std::wstring &w)
{
    return std::string(w.begin(), w.end());
}

Times RunSqlite(const std::string &root, int events)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open((root + "/events.db").c_str(), &db) != SQLITE_OK)
        exit(1);
    Exec(db, "PRAGMA journal_mode=WAL");
    Exec(db, "PRAGMA synchronous=NORMAL");
    // The closing parenthesis is left off so that the keyed table can add its constraint to the
    // same columns.
    const char *columns = "(guid TEXT, source TEXT, object TEXT, hwid TEXT, code INTEGER, subcode INTEGER, "
                          "result INTEGER, flags INTEGER, title TEXT, text TEXT, datetime TEXT, data BLOB";
    Exec(db, (std::string("CREATE TABLE events ") + columns + ")").c_str());
    // INSERT OR REPLACE finds the row to replace through this constraint; without it, each insert
    // would add another row.
    Exec(db, (std::string("CREATE TABLE keyed ") + columns + ", UNIQUE(code, subcode, source, object, hwid))").c_str());
    sqlite3_stmt *plain = nullptr, *keyed = nullptr;
    // Both statements are prepared once, ahead of the clock, so the timed loops don't pay for
    // parsing SQL.
    sqlite3_prepare_v2(db, "INSERT INTO events VALUES (?,?,?,?,?,?,?,?,?,?,?,?)", -1, &plain, nullptr);
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO keyed VALUES (?,?,?,?,?,?,?,?,?,?,?,?)", -1, &keyed, nullptr);
    Times t;
    auto start = Clock::now();
    for (int n = 0; n < events; ++n)
        Insert(db, plain, Row{Narrow(Guid(n)), 2001, 1, 0});
    t.plain = Since(start);
    // The last value, the flags, is merely stored here; replacing comes from the table's
    // constraint.
    for (int key = 0; key < 4000; ++key)
        Insert(db, keyed, Row{Narrow(Guid(key)), 3000 + key, 1, 1});
    start = Clock::now();
    for (int n = 0; n < events; ++n)
        Insert(db, keyed, Row{Narrow(Guid(n)), 3000 + n % 4000, 1, 1});
    t.keyed = Since(start);
    for (int key = 4000; key < 5000; ++key)
        Insert(db, keyed, Row{Narrow(Guid(key)), 3000 + key, 1, 1});
    // The send copy: every keyed row as a record of the sequential format.
    start = Clock::now();
    sqlite3_stmt *all = nullptr;
    sqlite3_prepare_v2(db, "SELECT guid, source, object, hwid, code, subcode, result, flags, title, text, datetime, "
                           "data FROM keyed", -1, &all, nullptr);
    // Both names are in one folder, hence on one file system, as rename needs to swap the file in
    // atomically.
    const std::string send = root + "/send.dat", temp = root + "/.send.tmp";
    FILE *out = fopen(temp.c_str(), "wb");
    unsigned char word[4] = {1, 0, 0, 0};
    fwrite(word, 1, 4, out);
    while (sqlite3_step(all) == SQLITE_ROW) {
        EVENT_RECORD_HEADER h;
        // Copies a text column of the current row into a fixed field, cutting it to fit and always
        // terminating it. Result columns count from 0, unlike the parameters in Bind.
        auto text = [&](int column, char *field, size_t n) {
            snprintf(field, n, "%s", reinterpret_cast<const char *>(sqlite3_column_text(all, column)));
        };
        text(0, h.eventGuid, sizeof h.eventGuid);
        text(1, h.sourceId, sizeof h.sourceId);
        text(2, h.objectGuid, sizeof h.objectGuid);
        text(3, h.hardwareId, sizeof h.hardwareId);
        h.code = static_cast<uint32_t>(sqlite3_column_int(all, 4));
        h.subcode = static_cast<uint32_t>(sqlite3_column_int(all, 5));
        h.result = static_cast<uint32_t>(sqlite3_column_int(all, 6));
        h.flags = static_cast<uint32_t>(sqlite3_column_int(all, 7));
        text(8, h.title, sizeof h.title);
        text(9, h.text, sizeof h.text);
        text(10, h.dateTime, sizeof h.dateTime);
        h.dataSize = static_cast<uint32_t>(sqlite3_column_bytes(all, 11));
        // The header is encoded into a buffer of fixed size instead of writing the struct itself;
        // the data follows directly, dataSize bytes long.
        unsigned char raw[kRecordHeaderSize];
        EncodeRecordHeader(h, raw);
        fwrite(raw, 1, sizeof raw, out);
        fwrite(sqlite3_column_blob(all, 11), 1, h.dataSize, out);
    }
    // The order matters: fflush hands the buffered bytes to the kernel, fsync forces them to the
    // disk, and only then does the file get its final name. A failing step skips those after it,
    // so the rename doesn't happen.
    if (fflush(out) != 0 || fsync(fileno(out)) != 0 || fclose(out) != 0 || rename(temp.c_str(), send.c_str()) != 0)
        fprintf(stderr, "the send file could not be written\n");
    sqlite3_finalize(all);
    t.copy = Since(start);
    // Statements have to be finalized first, since sqlite3_close refuses a connection that still
    // has some.
    sqlite3_finalize(plain);
    sqlite3_finalize(keyed);
    sqlite3_close(db);
    return t;
}

void Report(const char *what, const std::vector<double> &ratios)
{
    vt_bench::Spread s = vt_bench::spread(ratios);
    printf("%-44s min %.2f  median %.2f  max %.2f\n", what, s.min, s.median, s.max);
}

} // namespace

int main(int argc, char **argv)
{
    setlocale(LC_ALL, "C.UTF-8");
    const bool brief = vt_bench::short_mode(argc, argv);
    // With --short both positional arguments are ignored.
    int rounds = brief ? vt_bench::kShortRounds : argc > 1 ? atoi(argv[1]) : 5;
    int events = brief ? 2000 : argc > 2 ? atoi(argv[2]) : 100000;
    std::vector<double> plain, keyed, copy;
    printf("load average before: %s\n", vt_bench::load_average().c_str());
    for (int round = 0; round < rounds; ++round) {
        // mkdtemp overwrites the X's in place, so the templates are writable arrays made anew each
        // round.
        char store_dir[] = "/tmp/vt-evbench-store-XXXXXX", sqlite_dir[] = "/tmp/vt-evbench-sqlite-XXXXXX";
        if (mkdtemp(store_dir) == nullptr || mkdtemp(sqlite_dir) == nullptr)
            return 1;
        // The two sides take turns going first.
        Times store, sqlite;
        if (round % 2 == 0) {
            store = RunStore(store_dir, events);
            sqlite = RunSqlite(sqlite_dir, events);
        } else {
            sqlite = RunSqlite(sqlite_dir, events);
            store = RunStore(store_dir, events);
        }
        printf("round %d: plain %.0f/s vs %.0f/s, keyed %.0f/s vs %.0f/s, copy %.3fs vs %.3fs\n", round,
               events / store.plain, events / sqlite.plain, events / store.keyed, events / sqlite.keyed, store.copy,
               sqlite.copy);
        // Dividing the times this way round gives the ratio of rates: 100 000 events in 2 s for
        // SQLite and 1 s for the store are 50 000/s against 100 000/s, a ratio of 2.
        plain.push_back(sqlite.plain / store.plain);
        keyed.push_back(sqlite.keyed / store.keyed);
        copy.push_back(sqlite.copy / store.copy);
        remove_tree(store_dir);
        remove_tree(sqlite_dir);
    }
    printf("store rate / SQLite rate (above 1: the store is faster):\n");
    Report("  events without a key (INSERT)", plain);
    Report("  keyed events (INSERT OR REPLACE)", keyed);
    Report("  full pack to a send file (SELECT + write)", copy);
    printf("load average after: %s\n", vt_bench::load_average().c_str());
    return 0;
}
