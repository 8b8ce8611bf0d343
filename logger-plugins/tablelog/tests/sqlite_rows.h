// Reading an SQLite database in tests, through the sqlite3 library itself:
// every value as text (or none for NULL), row by row; and another
// connection that holds its write lock.
#pragma once

#include "core/base/ownership.h"
#include "logger-plugins/tablelog/sqlite_owner.h"

#include <vt_test/time_factor.h>

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace tablelog_test {

using Value = std::optional<std::string>;
using Row = std::vector<Value>;

// The rows of a query (empty when the database or the query fails).
inline std::vector<Row> query(const std::string &file, const std::string &sql)
{
    std::vector<Row> rows;
    vt::sqlite_ptr db;
    if (sqlite3_open_v2(file.c_str(), vt::out(db), SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return rows;
    sqlite3_busy_timeout(db.get(), vt_test::scaled_ms(5000));
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            Row row;
            for (int i = 0; i < sqlite3_column_count(statement); i++) {
                if (sqlite3_column_type(statement, i) == SQLITE_NULL) {
                    row.emplace_back();
                    continue;
                }
                const void *bytes = sqlite3_column_blob(statement, i);
                int size = sqlite3_column_bytes(statement, i);
                row.emplace_back(std::string(static_cast<const char *>(bytes), static_cast<size_t>(size)));
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(statement);
    return rows;
}

// Another connection holding the database's write lock until let go.
class WriteLock {
public:
    explicit WriteLock(const std::string &file)
    {
        // The owner takes the handle once the open's statement is over.
        bool opened = sqlite3_open_v2(file.c_str(), vt::out(db_), SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
        held_ = opened && sqlite3_busy_timeout(db_.get(), vt_test::scaled_ms(5000)) == SQLITE_OK &&
                sqlite3_exec(db_.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!held_ && db_)
            error_ = sqlite3_errmsg(db_.get());
    }
    const std::string &error() const { return error_; }
    ~WriteLock() { release(); }
    bool held() const { return held_; }
    void release()
    {
        if (held_)
            sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr);
        held_ = false;
        db_.reset();
    }

private:
    vt::sqlite_ptr db_;
    bool held_ = false;
    std::string error_;
};

// The number of rows of a table (0 when it cannot be read).
inline size_t count(const std::string &file, const std::string &table)
{
    std::vector<Row> rows = query(file, "SELECT COUNT(*) FROM " + table);
    return rows.empty() || !rows[0][0] ? 0 : std::stoul(*rows[0][0]);
}

} // namespace tablelog_test
