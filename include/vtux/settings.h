/* Table-driven settings: a program describes its settings record as a table
 * of entries, each binding one registry key to one typed slot of the record,
 * and loads, stores, deletes and reloads the record through these calls.
 *
 * Results are the positive codes of settings_strerror (0 success); the
 * calls that hand out records give null on failure. */
#ifndef VTUX_SETTINGS_H
#define VTUX_SETTINGS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <vtux/export.h>
#include <vtux/xreg.h>

VT_EXTERN_C_BEGIN

/* Slot kinds. */
#define SETTS_KIND_NONE 0    /* no slot (size 0) */
#define SETTS_KIND_TEXT 1    /* owned text: one char pointer */
#define SETTS_KIND_INT 2     /* int32_t, decimal */
#define SETTS_KIND_UINT 3    /* uint32_t */
#define SETTS_KIND_BOOL 4    /* int32_t: "Y" or "N" */
#define SETTS_KIND_VERDICT 5 /* int32_t: scan 0, allow 1, block 2 */
#define SETTS_KIND_CUSTOM 6  /* the entry's handlers */
#define SETTS_KIND_LIST 7    /* setts_list of element records */
#define SETTS_KIND_NETWORK 8 /* setts_network */

/* Entry flags. */
#define SETTS_FLAG_COMPRESSED 0x1u   /* kinds 1 and 6: compressed text form */
#define SETTS_FLAG_BASE64 0x2u       /* with 0x1: Base64 text (always set with it) */
#define SETTS_FLAG_INDEXED 0x4u      /* kind 7: by-name index in a settings handle */
#define SETTS_FLAG_DEFAULT_LAST 0x8u /* kind 7: the sub-key named "def..." goes last */

/* Results (settings_strerror). */
#define SETTS_EINIT 1
#define SETTS_ECONNECT 2
#define SETTS_EENUM 3
#define SETTS_EWRITE 4
#define SETTS_EDELETE 5
#define SETTS_ELOAD 6
#define SETTS_ESTORE 7
#define SETTS_EDECOMPRESS 8
#define SETTS_ECOMPRESS 9
#define SETTS_ENETWORK 10
#define SETTS_ENOHASH 11
#define SETTS_EHASHADD 12
#define SETTS_EHASHTYPE 13
#define SETTS_ENOGROUP 14
#define SETTS_EPATH 15
#define SETTS_EINVAL 16
#define SETTS_ENOMEM 17

/* Custom handlers: load (text, text length, slot) and store (out text, out
 * length, slot) return a negative number on failure; a stored text is
 * handed over and freed by the library. */
typedef int (*setts_load_fn)(const char *text, int length, void *slot);
typedef int (*setts_store_fn)(char **text, int *length, void *slot);
typedef void (*setts_free_fn)(void *slot);

struct setts_structure;

typedef struct setts_entry {
    /* Absolute at the top level; relative to the element's base path in an
     * element record, where null addresses the element's own key. */
    const char *key;
    int name_kind;
    int value_kind;
    unsigned int flags;
    const char *default_text; /* used when the key cannot be read */
    int name_offset;          /* bytes from the start of the record */
    int value_offset;
    const struct setts_structure *nested; /* value kind 7 */
    setts_load_fn name_load;
    setts_free_fn name_free;
    setts_store_fn name_store;
    setts_load_fn value_load;
    setts_free_fn value_free;
    setts_store_fn value_store;
} setts_entry;

typedef struct setts_structure {
    int record_size; /* of one element record for a list; multiple of 4 */
    const setts_entry *entries;
    int entry_count;
    int *slot_sizes;        /* two per entry (name, value), filled by init_settings */
    const char *reload_key; /* absolute registry path, or null */
} setts_structure;

/* Kind 7 slot: an owned array of owned element records. */
typedef struct setts_list {
    void **elements;
    int count;
} setts_list;

/* Kind 8 slot, both in network byte order. */
typedef struct setts_network {
    uint32_t network;
    uint32_t mask;
} setts_network;

VT_EXPORT const char *settings_strerror(int code);

VT_EXPORT int read_default_values(void *record, const setts_entry *entries, int count);
VT_EXPORT int read_setts_values(void *record, const setts_entry *entries, int count, const char *base_path);
VT_EXPORT int write_setts_values(const void *record, const setts_entry *entries, int count,
                                 const char *base_path);
VT_EXPORT int setts_remove_values(const void *record, const setts_entry *entries, int count,
                                  const char *base_path);
VT_EXPORT void free_setts_data(void *record, const setts_entry *entries, int count);

VT_EXPORT char *setts_join_path(const char *base, const char *middle, const char *key);
VT_EXPORT int setts_text_to_slot(void *slot, const char *text, int length, int kind, unsigned int flags,
                                 setts_load_fn load);
VT_EXPORT int setts_slot_to_text(const void *slot, int kind, unsigned int flags, char **text, int *length,
                                 setts_store_fn store);
VT_EXPORT int setts_parse_network(const char *text, uint32_t *network, uint32_t *mask);
VT_EXPORT int setts_format_network(uint32_t network, uint32_t mask, char **text, int *length);
/* Decodes standard Base64 into a new buffer; a leading "+ " is skipped and
 * decoding stops at the end or at a carriage return. 0, -1 for a character
 * outside the alphabet, -12 no memory. */
VT_EXPORT int setts_base64_decode(const char *text, unsigned char **bytes, size_t *length);

/* ---- Settings handle ----------------------------------------------------- */

typedef struct setts_named_list setts_named_list;

/* One copy of the settings record; older ones live while readers hold them. */
typedef struct setts_generation {
    void *record;
    int record_size;
    int readers; /* raised by readers under the handle mutex */
    setts_named_list *lists;
    int list_count;
    struct setts_generation *next;
    struct setts_generation *prev;
} setts_generation;

/* Storage provided by the caller. */
typedef struct settings_handle {
    setts_structure structure;
    setts_generation *current;
    setts_generation *older;
    int full_load;
    pthread_mutex_t mutex;
    int stop;
    xreg_notify_handle notify;
    pthread_t thread;
    int thread_started;
    int pipe_read;
    int pipe_write;
} settings_handle;

VT_EXPORT int init_settings(settings_handle *handle, const setts_structure *structure);
VT_EXPORT void uninit_settings(settings_handle *handle);
VT_EXPORT int load_settings(settings_handle *handle);
VT_EXPORT int store_settings(settings_handle *handle, const void *record);
VT_EXPORT int remove_settings(settings_handle *handle, const void *record);
VT_EXPORT int release_settings(settings_handle *handle, const void *record);
/* list_id: 1-based position of the entry among the table's list entries. */
VT_EXPORT void *get_enum_by_name(settings_handle *handle, int list_id, const char *name);
VT_EXPORT int release_enum_by_name(settings_handle *handle, int list_id, const char *name, const void *record);
VT_EXPORT int store_enum_by_name(settings_handle *handle, int list_id, const char *name);
VT_EXPORT int store_enum_all(settings_handle *handle);
VT_EXPORT int release_enum_all(settings_handle *handle);
VT_EXPORT int init_reload_settings(settings_handle *handle);
/* The read end of the reload pipe; never a number below 18, so that it can
 * never be taken for one of the error codes. */
VT_EXPORT int get_settings_notify_fd(settings_handle *handle);
VT_EXPORT int notify_reload_settings(settings_handle *handle);
VT_EXPORT int notify_reload_structure(const setts_structure *structure);

VT_EXTERN_C_END

#endif
