// Statistics files for tests, written through the project's own writer.
// Header-only, so that only tests that already link the core library use it.
#pragma once

#include <vtux/stats.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vt_test {

// Creates the statistics file `path` with the named columns (at most 16)
// and writes one row per entry of `rows`, its counters in column order.
// False when the writer fails.
inline bool write_stats_file(const std::string &path, const std::vector<std::string> &columns,
                             const std::vector<std::vector<uint32_t>> &rows)
{
    std::vector<const char *> n(LIBSTATS_MAX_COLUMNS + 1, nullptr);
    for (size_t i = 0; i < columns.size() && i < LIBSTATS_MAX_COLUMNS; i++)
        n[i] = columns[i].c_str();
    libstats_handle *h = nullptr;
    if (libstats_file_open(&h, path.c_str(), LIBSTATS_MODE_INTERVAL, 1, n[0], n[1], n[2], n[3], n[4], n[5], n[6],
                           n[7], n[8], n[9], n[10], n[11], n[12], n[13], n[14], n[15], n[16]) != VT_OK)
        return false;
    bool ok = true;
    for (const auto &row : rows) {
        for (size_t i = 0; i < row.size() && i < columns.size(); i++)
            ok = ok && libstats_set_current(h, columns[i].c_str(), row[i]) == VT_OK;
        ok = ok && libstats_write_stats(h) == VT_OK;
    }
    libstats_file_close(h);
    return ok;
}

} // namespace vt_test
