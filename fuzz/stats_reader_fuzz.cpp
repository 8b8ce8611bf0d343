// Opens arbitrary bytes as a statistics file (as a reader) and reads its
// rows: a malformed file must be refused, never crash the reader.
#include <vtux/stats.h>

#include "fuzz/memory_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Runs once per process, on the first input; later inputs reuse the folder and the environment
    // variable set here.
    static const std::string dir = [] {
        std::string d = MemoryScratchFolder("vt-stats-fuzz");
        setenv("VT_INSTALL_DIR", d.c_str(), 1);
        std::string lib = d + "/var/lib";
        mkdir((d + "/var").c_str(), 0755);
        mkdir(lib.c_str(), 0755);
        FILE *f = fopen((lib + "/libvtux.so").c_str(), "w");
        if (f != nullptr)
            fclose(f);
        return d;
    }();
    std::string path = dir + "/input.stats";
    // Mode "w" truncates, so no bytes of an earlier, longer input can remain behind this one.
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return 0;
    fwrite(data, 1, size, f);
    // Closing flushes the buffered bytes, which must reach the file before the reader opens it by
    // path.
    fclose(f);
    libstats_handle *h = nullptr;
    if (libstats_file_open(&h, path.c_str(), 0, 0, nullptr) == VT_OK) {
        // One slot beyond the column limit leaves room for the extra name below; this relies on an
        // opened handle's column_count staying within LIBSTATS_MAX_COLUMNS.
        const char *names[LIBSTATS_MAX_COLUMNS + 1];
        for (uint32_t i = 0; i < h->column_count; i++)
            names[i] = h->columns[i];
        names[h->column_count] = "absent";
        uint32_t **rows = nullptr;
        // With the maximum number of columns the request is one name over the limit, while the
        // count given to the free call is capped at the limit.
        if (libstats_read_stats(h, names, h->column_count + 1, 8, &rows) == VT_OK)
            libstats_free_stats(rows, h->column_count + 1 > LIBSTATS_MAX_COLUMNS ? LIBSTATS_MAX_COLUMNS
                                                                                  : h->column_count + 1);
        libstats_file_close(h);
    }
    unlink(path.c_str());
    return 0;
}
