/* Settings store: a tree of keys addressed by "/"-separated paths, loaded
 * from and saved to the registry file "vtsettings.xml". */
#ifndef VTUX_XSETTINGS_H
#define VTUX_XSETTINGS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <vtux/export.h>
#include <vtux/xmlnode.h>

VT_EXTERN_C_BEGIN

#define XS_MSG_SIZE 512

typedef struct xs_store {
    xmlnode *root;            /* unnamed; its child "" is the registry root key */
    char message[XS_MSG_SIZE]; /* text of the last -8 or -101 */
    pthread_mutex_t mutex;
    char *dir;                /* folder of the file last loaded or saved: link targets stay below it */
    char *file;               /* that file, which no link may name */
} xs_store;

/* Results: 0; -1 invalid key name; -2 no memory; -3 no such key; -4 not a
 * string; -5 not a blob; -6 bad XML; -7 bad Base64; -8 invalid UTF-8;
 * -100 system error; -101 bad content (message in the store). */
VT_EXPORT xs_store *xs_alloc(void);
VT_EXPORT void xs_free(xs_store *store);
VT_EXPORT void xs_clear(xs_store *store);
VT_EXPORT int xs_path_get(xs_store *store, const char *path, xmlnode **out);
VT_EXPORT int xs_path_create(xs_store *store, const char *path, xmlnode **out);
VT_EXPORT int xs_set_string(xs_store *store, const char *path, const char *text);
VT_EXPORT int xs_set_blob(xs_store *store, const char *path, const void *bytes, uint32_t count);
VT_EXPORT int xs_get_string(xs_store *store, const char *path, char *buffer, size_t size);
VT_EXPORT int xs_get_string_alloc(xs_store *store, const char *path, char **out);
VT_EXPORT int xs_get_blob(xs_store *store, const char *path, void *buffer, size_t size);
VT_EXPORT int xs_get_blob_alloc(xs_store *store, const char *path, void **out, uint32_t *count);
VT_EXPORT int xs_set_link(xs_store *store, const char *path, const char *target);
VT_EXPORT int xs_unset_link(xs_store *store, const char *path);
VT_EXPORT int xs_save_to_file(xs_store *store, const char *path);
VT_EXPORT int xs_load_from_file(xs_store *store, const char *path, int clear);
VT_EXPORT int xs_load_from_fd(xs_store *store, int fd, int clear, const char *path);
VT_EXPORT char *xse_errstr(xs_store *store, int code, char *buffer, size_t size);

VT_EXTERN_C_END

#endif
