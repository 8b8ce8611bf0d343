/* Statistics files: a time series of up to sixteen named 32-bit counters,
 * one row per 300-second interval, behind a 1064-byte header. The file is
 * shared between processes under a record lock over its header. */
#ifndef VTUX_STATS_H
#define VTUX_STATS_H

#include <stdint.h>

#include <vtux/errors.h>
#include <vtux/export.h>
#include <vtux/fileutil.h>

VT_EXTERN_C_BEGIN

#define LIBSTATS_MAX_COLUMNS 16
#define LIBSTATS_NAME_SIZE   64
#define LIBSTATS_MAGIC_SIZE  13
#define LIBSTATS_HEADER_SIZE 1064
#define LIBSTATS_ROW_SIZE    64
#define LIBSTATS_INTERVAL    300
/* Mode of counters whose value carries over an unrecorded interval. */
#define LIBSTATS_MODE_CARRY    1
/* Mode of counters per interval (gaps are zero rows). */
#define LIBSTATS_MODE_INTERVAL 2

typedef struct libstats_index_entry {
    char *name; /* points into the handle's column names */
    uint32_t column;
} libstats_index_entry;

/* An open statistics file; readers may use the column count, the column
 * names and the time of the last row directly. */
typedef struct libstats_handle {
    char *path;
    int32_t fd;
    uint32_t column_count;
    char columns[LIBSTATS_MAX_COLUMNS][LIBSTATS_NAME_SIZE];
    uint32_t given_count;
    char given[LIBSTATS_MAX_COLUMNS][LIBSTATS_NAME_SIZE];
    uint32_t index_size;
    libstats_index_entry index[LIBSTATS_MAX_COLUMNS];
    uint32_t current[LIBSTATS_MAX_COLUMNS];
    uint32_t mode;
    int64_t last_time;
    uint32_t row_count;
    int64_t rows_end;
    lq_reclock *lock;
} libstats_handle;

/* Column names follow `create`, ended by a null pointer. -1 when the product
 * user or group cannot be determined. */
VT_EXPORT core_error_code libstats_file_open(libstats_handle **handle, const char *path, uint32_t mode,
                                             int create, ...);
VT_EXPORT core_error_code libstats_file_close(libstats_handle *handle);
VT_EXPORT core_error_code libstats_add_column(libstats_handle *handle, const char *name);
VT_EXPORT core_error_code libstats_set_current(libstats_handle *handle, const char *name, uint32_t value);
VT_EXPORT core_error_code libstats_get_current(libstats_handle *handle, const char *name, uint32_t *value);
VT_EXPORT core_error_code libstats_write_stats(libstats_handle *handle);
VT_EXPORT core_error_code libstats_read_stats(libstats_handle *handle, const char **names, uint32_t name_count,
                                              uint32_t row_count, uint32_t ***result);
VT_EXPORT core_error_code libstats_alloc_stats(uint32_t ***result, uint32_t array_count, uint32_t row_count);
VT_EXPORT void libstats_free_stats(uint32_t **arrays, uint32_t array_count);

VT_EXTERN_C_END

#endif
