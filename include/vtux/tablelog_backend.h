/* The contract between the database log plug-in "tablelog.so" and its
 * database back ends "tablelog_<name>.bkd". A back end is a shared object
 * exporting `tablelog_backend_interface_version` (which must equal
 * TABLELOG_BACKEND_INTERFACE_VERSION) and `tablelog_backend_interface`.
 *
 * The plug-in knows no database: it describes its tables and rows, the back
 * end turns them into statements of its own dialect (build_create,
 * build_insert) and runs them inside transactions (begin, execute, commit,
 * rollback). Every call comes from the plug-in's one worker thread, and the
 * plug-in always ends a transaction it began before it begins the next one.
 * A back end has no shutdown call: it releases what it holds when it is
 * unloaded (a library destructor). A back end for a database server reads
 * its connection settings, a password stored with EncodeString among them,
 * from its own configuration key like any other back end. */
#ifndef VTUX_TABLELOG_BACKEND_H
#define VTUX_TABLELOG_BACKEND_H

#include <stdint.h>
#include <vtux/export.h>
#include <vtux/logger_plugin.h>

VT_EXTERN_C_BEGIN

#define TABLELOG_BACKEND_INTERFACE_VERSION 0x01000001u

/* Column types. */
#define TABLELOG_COL_TID  0 /* the transaction id (a number) */
#define TABLELOG_COL_TIME 1 /* seconds since 1970 (a number) */
#define TABLELOG_COL_INT  2 /* a number */
#define TABLELOG_COL_TEXT 5 /* a text */

/* A column of a table description, or a value of a row. */
typedef struct tablelog_column_t {
    const char *name;
    int type;     /* TABLELOG_COL_* */
    int reserved; /* always 0 */
    union {
        int64_t number;   /* TID, TIME and INT columns */
        const char *text; /* TEXT columns; NULL for no value */
    } value;
} tablelog_column_t;

/* A table description (values all 0), or a row of that table. A row and
 * the texts it points to are valid only during the call it is given to. */
typedef struct tablelog_table_t {
    const char *name;
    tablelog_column_t *columns;
    int column_count;
} tablelog_table_t;

/* One transaction of a back end. */
typedef void *tablelog_handle;

typedef struct tablelog_backend_interface_t {
    /* Identification, for people; the plug-in reads none of it. */
    const char *name;
    const char *description;
    const char *author;
    uint32_t version[3];
    const char *version_label;
    /* The template of the back end's configuration (required); the plug-in
     * loads a copy of it from the back end's registry key
     * ".../GlobalPluginSettings/tablelog/Backends/<name>" and stores it in
     * backend_config_loaded before backend_init. */
    logger_config_t *backend_config;
    logger_config_t *backend_config_loaded;
    uintptr_t reserved1;
    /* Optional: called once after the configuration is loaded; 0 = ready,
     * anything else a failure code (the back end is then unloaded). */
    int (*backend_init)(void);
    uintptr_t reserved2;
    /* 0 and a transaction in *out, or a failure code (no transaction). */
    int (*begin)(tablelog_handle *out, uint64_t tid);
    /* Ends the transaction keeping what it did; 0, or non-zero when nothing
     * of it was kept. */
    int (*commit)(tablelog_handle transaction);
    /* Ends the transaction keeping nothing of it. */
    int (*rollback)(tablelog_handle transaction);
    /* Runs one statement made by build_create or build_insert; 0 = done. */
    int (*execute)(tablelog_handle transaction, const char *statement);
    /* A statement (malloc'ed, freed by the plug-in) that inserts the row,
     * every text of it as data; NULL on failure. */
    char *(*build_insert)(const tablelog_table_t *row);
    /* A statement (malloc'ed) that creates the table unless it exists;
     * NULL skips the table. */
    char *(*build_create)(const tablelog_table_t *table);
} tablelog_backend_interface_t;

/* Optional: a back end may also export this function (under the name
 * TABLELOG_BACKEND_INSERT_ROW). It inserts the row inside the transaction
 * with the row's values as they are, binding them to a statement of its
 * own, so no statement text is made for a row; 0 = done. The plug-in looks
 * it up when it loads the back end and then stores every row through it; a
 * back end without it gets build_insert and execute, which every back end
 * still provides. */
#define TABLELOG_BACKEND_INSERT_ROW "tablelog_backend_insert_row"
typedef int (*tablelog_insert_row_fn)(tablelog_handle transaction, const tablelog_table_t *row);

VT_EXTERN_C_END

#endif
