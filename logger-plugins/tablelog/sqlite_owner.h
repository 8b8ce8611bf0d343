// The owners of what SQLite hands out, for the SQLite back end and its tests.
#pragma once

#include "core/base/ownership.h"

#include <sqlite3.h>

namespace vt {

// A connection. Statements left unfinalised keep it open until they are
// finalised (sqlite3_close_v2), so no path leaks it.
using sqlite_ptr = c_ptr<sqlite3, sqlite3_close_v2>;
// A prepared statement.
using sqlite_stmt_ptr = c_ptr<sqlite3_stmt, sqlite3_finalize>;

} // namespace vt
