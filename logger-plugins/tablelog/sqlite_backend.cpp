// tablelog_sqlite.bkd: the database back end of the tablelog plug-in that
// ships with the suite, an SQLite file. Its one option `Path` names the
// database file (default "var/log/tablelog.db" below the installation),
// created with mode 0640 for the product user and group. Every message is
// one immediate transaction; the connection waits for a busy database
// instead of failing. The connection is closed when the library is
// unloaded.
//
// Rows arrive through tablelog_backend_insert_row with their values, which
// are bound to one prepared insert per table; the statement-text form
// (build_insert, execute) quotes every text as a literal. Either way no
// message content is ever read as SQL.
//
// Entry points return 0 or VT_EFAULT (a start that cannot open the file:
// VT_EACCESS); the helpers below them say true or false.
//
// The tests' back end "tablelog_failing.bkd" is this one built with the
// test hooks (core/base/test_hooks.h) that fail a start, a statement or a
// commit (tests/failing_backend.cpp).
#include "logger-plugins/common/config_options.h"
#include "logger-plugins/tablelog/sqlite_owner.h"
#include "core/base/test_hooks.h"
#include "core/text/install_path.h"

#include <vtux/install.h>
#include <vtux/tablelog_backend.h>
#include <vtux/util.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr int kBusyMs = 5000;
// Commits reach the write-ahead log; the database survives a crash of the
// daemon, a power loss can cost the last messages.
constexpr const char *kPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

enum { OPT_PATH };

logger_config_option_t g_options[] = {
    {logger_options::key(vt::kTablelogSqliteKeys, OPT_PATH), "Database file", LOGGER_OPT_NOT_UNIQUE, LOGGER_OPT_STRING,
     0, nullptr, 0, nullptr, logger_options::required(vt::kTablelogSqliteKeys, OPT_PATH)},
};
logger_config_t g_config = {g_options, sizeof g_options / sizeof g_options[0], 0, 0, 0, nullptr,
                            PTHREAD_MUTEX_INITIALIZER};

// The connection and its prepared statements end with the library (the
// plug-in unloads a back end without a call of its own): the statements,
// defined after it, are finalised first.
vt::sqlite_ptr g_db;

const char *column_type(int type)
{
    return type == TABLELOG_COL_TEXT ? "TEXT" : "INTEGER";
}

// An SQL literal of the text: quotes doubled; NULL for no text.
void append_text(std::string *sql, const char *text)
{
    if (text == nullptr) {
        *sql += "NULL";
        return;
    }
    *sql += '\'';
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '\'')
            *sql += '\'';
        *sql += *p;
    }
    *sql += '\'';
}

// A quoted identifier (the plug-in's table and column names).
void append_name(std::string *sql, const char *name)
{
    *sql += '"';
    for (const char *p = name; *p != '\0'; p++) {
        if (*p == '"')
            *sql += '"';
        *sql += *p;
    }
    *sql += '"';
}

char *to_malloc(const std::string &text)
{
    return strdup(text.c_str());
}

const logger_config_option_t *loaded_option(int index);

// Runs statement text once; false after its warning.
bool run(const char *sql)
{
    char *error = nullptr;
    if (sqlite3_exec(g_db.get(), sql, nullptr, nullptr, &error) == SQLITE_OK)
        return true;
    fprintf(stderr, "WARNING: tablelog_sqlite: %s\n", error != nullptr ? error : sqlite3_errmsg(g_db.get()));
    sqlite3_free(error);
    return false;
}

// Prepared statements of the connection by their text: the transaction
// commands, and per table the insert with a parameter for each value, so a
// row costs no parsing of SQL.
std::unordered_map<std::string, vt::sqlite_stmt_ptr> g_prepared;

// The prepared statement of the text, made at its first use; null after
// a warning when the text does not prepare.
sqlite3_stmt *prepared(const std::string &sql)
{
    auto it = g_prepared.find(sql);
    if (it != g_prepared.end())
        return it->second.get();
    vt::sqlite_stmt_ptr s;
    if (sqlite3_prepare_v2(g_db.get(), sql.c_str(), -1, vt::out(s), nullptr) != SQLITE_OK) {
        fprintf(stderr, "WARNING: tablelog_sqlite: %s\n", sqlite3_errmsg(g_db.get()));
        return nullptr;
    }
    return g_prepared.emplace(sql, std::move(s)).first->second.get();
}

// Runs a prepared statement to its end and makes it ready again; false
// after its warning.
bool step(sqlite3_stmt *s)
{
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW)
        return true;
    fprintf(stderr, "WARNING: tablelog_sqlite: %s\n", sqlite3_errmsg(g_db.get()));
    return false;
}

// A transaction command (BEGIN, COMMIT, ROLLBACK); false on failure.
bool command(const char *sql)
{
    sqlite3_stmt *s = prepared(sql);
    return s != nullptr && step(s);
}

// "INSERT INTO <table> (<columns>) VALUES (", the head of both forms of a
// row's insert.
std::string insert_head(const tablelog_table_t *row)
{
    std::string sql = "INSERT INTO ";
    append_name(&sql, row->name);
    sql += " (";
    for (int i = 0; i < row->column_count; i++) {
        if (i > 0)
            sql += ", ";
        append_name(&sql, row->columns[i].name);
    }
    sql += ") VALUES (";
    return sql;
}

// Creates the database file when missing and gives it mode 0640 and the
// product user and group; never through a symbolic link.
bool prepare_file(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        fprintf(stderr, "WARNING: tablelog_sqlite: cannot open '%s': %s\n", path.c_str(), strerror(errno));
        return false;
    }
    uid_t uid = vtuid(nullptr, 0);
    gid_t gid = vtgid(nullptr, 0);
    if (fchown(fd, uid, gid) != 0) {
        // the file stays root's; its mode keeps others out all the same
    }
    bool ok = fchmod(fd, 0640) == 0;
    close(fd);
    return ok;
}

} // namespace

extern "C" {

int sqlite_backend_init(void);
int sqlite_begin(tablelog_handle *out, uint64_t tid);
int sqlite_commit(tablelog_handle transaction);
int sqlite_rollback(tablelog_handle transaction);
int sqlite_execute(tablelog_handle transaction, const char *statement);
VT_EXPORT int tablelog_backend_insert_row(tablelog_handle transaction, const tablelog_table_t *row);
char *sqlite_build_insert(const tablelog_table_t *row);
char *sqlite_build_create(const tablelog_table_t *table);

VT_EXPORT uint32_t tablelog_backend_interface_version = TABLELOG_BACKEND_INTERFACE_VERSION;

VT_EXPORT tablelog_backend_interface_t tablelog_backend_interface = {
    "sqlite",
    "SQLite database back end of the database logging facility",
    "Vantrel logging team",
    {1, 0, 0},
    "0",
    &g_config,
    nullptr,
    0,
    sqlite_backend_init,
    0,
    sqlite_begin,
    sqlite_commit,
    sqlite_rollback,
    sqlite_execute,
    sqlite_build_insert,
    sqlite_build_create,
};

int sqlite_backend_init(void)
{
    g_prepared.clear();
    g_db.reset();
    if (const int refused = vt::hook::backend_start_refused(); refused != 0)
        return refused;
    const logger_config_option_t *o = loaded_option(OPT_PATH);
    std::string path;
    if (o != nullptr && o->text != nullptr && o->text[0] != '\0') {
        path = o->text;
    } else {
        path = vt::install_path() + "/var/log/tablelog.db";
    }
    if (!prepare_file(path))
        return static_cast<int>(VT_EACCESS);
    if (sqlite3_open_v2(path.c_str(), vt::out(g_db), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK) {
        fprintf(stderr, "WARNING: tablelog_sqlite: cannot open '%s': %s\n", path.c_str(),
                g_db != nullptr ? sqlite3_errmsg(g_db.get()) : "out of memory");
        g_db.reset();
        return static_cast<int>(VT_EFAULT);
    }
    sqlite3_busy_timeout(g_db.get(), kBusyMs);
    if (!run(kPragmas)) {
        g_db.reset();
        return static_cast<int>(VT_EFAULT);
    }
    return 0;
}

int sqlite_begin(tablelog_handle *out, uint64_t)
{
    if (g_db == nullptr || !command("BEGIN IMMEDIATE"))
        return static_cast<int>(VT_EFAULT);
    *out = g_db.get();
    return 0;
}

int sqlite_commit(tablelog_handle)
{
    if (vt::hook::backend_commit_failed()) {
        command("ROLLBACK");
        return static_cast<int>(VT_EFAULT);
    }
    if (command("COMMIT"))
        return 0;
    // A transaction that could not be committed is not left open.
    if (!sqlite3_get_autocommit(g_db.get()))
        command("ROLLBACK");
    return static_cast<int>(VT_EFAULT);
}

int sqlite_rollback(tablelog_handle)
{
    return command("ROLLBACK") ? 0 : static_cast<int>(VT_EFAULT);
}

int sqlite_execute(tablelog_handle, const char *statement)
{
    if (vt::hook::backend_statement_failed())
        return static_cast<int>(VT_EFAULT);
    return run(statement) ? 0 : static_cast<int>(VT_EFAULT);
}

int tablelog_backend_insert_row(tablelog_handle, const tablelog_table_t *row)
{
    if (vt::hook::backend_statement_failed())
        return static_cast<int>(VT_EFAULT);
    std::string sql = insert_head(row);
    for (int i = 0; i < row->column_count; i++)
        sql += i == 0 ? "?" : ", ?";
    sql += ")";
    sqlite3_stmt *s = prepared(sql);
    if (s == nullptr)
        return static_cast<int>(VT_EFAULT);
    for (int i = 0; i < row->column_count; i++) {
        const tablelog_column_t &c = row->columns[i];
        if (c.type != TABLELOG_COL_TEXT)
            sqlite3_bind_int64(s, i + 1, c.value.number);
        else if (c.value.text == nullptr)
            sqlite3_bind_null(s, i + 1);
        else
            sqlite3_bind_text(s, i + 1, c.value.text, -1, SQLITE_STATIC);
    }
    return step(s) ? 0 : static_cast<int>(VT_EFAULT);
}

char *sqlite_build_insert(const tablelog_table_t *row)
{
    std::string sql = insert_head(row);
    for (int i = 0; i < row->column_count; i++) {
        if (i > 0)
            sql += ", ";
        const tablelog_column_t &c = row->columns[i];
        if (c.type == TABLELOG_COL_TEXT)
            append_text(&sql, c.value.text);
        else
            sql += std::to_string(c.value.number);
    }
    sql += ")";
    return to_malloc(sql);
}

char *sqlite_build_create(const tablelog_table_t *table)
{
    std::string sql = "CREATE TABLE IF NOT EXISTS ";
    append_name(&sql, table->name);
    sql += " (";
    for (int i = 0; i < table->column_count; i++) {
        if (i > 0)
            sql += ", ";
        append_name(&sql, table->columns[i].name);
        sql += ' ';
        sql += column_type(table->columns[i].type);
    }
    sql += ")";
    return to_malloc(sql);
}

} // extern "C"

namespace {

const logger_config_option_t *loaded_option(int index)
{
    return logger_options::at(tablelog_backend_interface.backend_config_loaded, index);
}

} // namespace
