/* Patch manager: lists the patch packages dropped into var/patches below the
 * installation directory, tells which are installed and installs or
 * uninstalls one under the patch lock.
 *
 * A package is a XAR archive carrying its own description and install
 * scripts, run by the built-in patch runner. No script of a package runs
 * before the package passed the signature check: the package file (regular,
 * not writable by group or others) must have a detached signature
 * "<package>.sig" made with the update signing key over the lower-case hex
 * SHA-256 of the package, checked against "etc/certs/update.pem" below the
 * installation directory. The runner reads only a private copy taken while
 * the package was digested. A package that fails is refused with VT_EPATCH:
 * listing leaves it out, install and uninstall change nothing.
 *
 * Installs are all or nothing: the runner journals its replacements, undoes
 * exactly what it did when a step fails, and a journal left by a killed
 * process is settled under the patch lock at the next libvtpatch_init(NULL),
 * install or uninstall (an install is undone, an uninstall completed).
 *
 * Calls return 0 or -1 (or NULL) with the reason in the thread's last error,
 * mostly VT_EPATCH with a text of the runner. */
#ifndef VTUX_VTPATCH_H
#define VTUX_VTPATCH_H

#include <stddef.h>
#include <time.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

#define VTPATCH_PRIORITY_ALL      0
#define VTPATCH_PRIORITY_NORMAL   1
#define VTPATCH_PRIORITY_SECURITY 2
#define VTPATCH_PRIORITY_CRITICAL 3

#define VTPATCH_FLAG_INSTALLED 1

/* One patch as the manager hands it out; the texts belong to the list. */
typedef struct vtpatch_metadata {
    int id;
    int priority;                    /* VTPATCH_PRIORITY_* */
    int flags;                       /* VTPATCH_FLAG_INSTALLED */
    time_t date;                     /* date_str as local time; 0 when it does not read */
    const char *date_str;            /* "%H:%M:%S %m/%d/%Y" as the package gives it */
    const char *summary;
    const char *description_as_text;
    const char *description_as_html; /* NULL when the package has none */
} vtpatch_metadata;

typedef struct vtpatch_list vtpatch_list;

/* Called for each entry with the package path, its record and the record's
 * size; a non-zero answer stops the walk and is returned. */
typedef int (*vtpatch_enum_callback)(const char *path, const vtpatch_metadata *metadata, size_t size,
                                     void *user_data);
typedef void (*vtpatch_output_hook)(const char *text);

/* With NULL: prepares var/patches and var/patches/installed, settles an
 * interrupted operation when the patch lock is free, and lists
 * var/patches; NULL (VT_ESYSTEM) when the folders cannot be prepared or
 * read. With a folder: lists that folder. Packages are sorted by id with one
 * entry per id. */
VT_EXPORT vtpatch_list *libvtpatch_init(const char *directory);
VT_EXPORT void libvtpatch_uninit(vtpatch_list *list);
/* Calls back for each entry in list order. */
VT_EXPORT int libvtpatch_enum(vtpatch_list *list, vtpatch_enum_callback callback, void *user_data);
/* Copies the first min(size, sizeof(vtpatch_metadata)) bytes of patch id's
 * record: 0, or -1 (VT_ENOENT). */
VT_EXPORT int libvtpatch_metadata(vtpatch_list *list, int id, void *buffer, size_t size);
/* Reads any package file the same way; the texts stay owned by the list
 * until the next such call or libvtpatch_uninit. */
VT_EXPORT int libvtpatch_metadata_from_file(vtpatch_list *list, const char *path, void *buffer, size_t size);
VT_EXPORT int libvtpatch_install(vtpatch_list *list, int id);
VT_EXPORT int libvtpatch_uninstall(vtpatch_list *list, int id);
/* Number of entries whose VTPATCH_FLAG_INSTALLED bit is clear. */
VT_EXPORT int libvtpatch_get_new_count(vtpatch_list *list);
/* "ALL", "NORMAL", "SECURITY", "CRITICAL" or "UNKNOWN", translated. */
VT_EXPORT const char *libvtpatch_priority_str(int priority);
/* Process-wide hooks for the runner's standard output and error texts;
 * NULL writes to the stream itself. */
VT_EXPORT void libvtpatch_set_output(vtpatch_output_hook out, vtpatch_output_hook err);

struct lua_State;
/* Runtime script module: vtpatch_get_info, vtpatch_get_new_count,
 * vtpatch_run_tool and VTPATCH_FLAG_INSTALLED. */
VT_EXPORT int luareg_vtpatch(struct lua_State *L);

VT_EXTERN_C_END

#endif
