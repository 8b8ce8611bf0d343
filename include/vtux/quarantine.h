/* The quarantine store: item metadata, quarantines configured in the
 * registry, adding, listing, searching, deleting, restoring as files,
 * resending over SMTP and exporting mails to an mbox file. */
#ifndef VTUX_QUARANTINE_H
#define VTUX_QUARANTINE_H

#include <stddef.h>
#include <stdint.h>
#include <vtux/errors.h>
#include <vtux/export.h>
#include <vtux/tlist.h>

VT_EXTERN_C_BEGIN

/* ---- Item metadata ------------------------------------------------------ */

#define VTQ_PARAMTYPE_MASK 0xFFF00000u
#define VTQ_PT_INT 0x00100000u
#define VTQ_PT_STRING 0x00200000u
#define VTQ_PT_STRUCT 0x00400000u
#define VTQ_PT_LIST 0x00800000u

#define QPN_I_INT 0x100000u
#define QPN_I_SIZE 0x100001u
#define QPN_I_TIMESTAMP 0x100002u
#define QPN_SZ_STRING 0x200000u
#define QPN_SZ_OFNAME 0x200001u
#define QPN_SZ_IP 0x200002u
#define QPN_SZ_STATUS 0x200003u
#define QPN_SZ_MAILFROM 0x200004u
#define QPN_SZ_RCPTTO 0x200005u
#define QPN_SZ_SUBJECT 0x200006u
#define QPN_SZ_SPAMSTAMP 0x200007u
#define QPN_SZ_AGENT 0x200008u
#define QPN_SZ_FORAGENT 0x200009u
#define QPN_SZ_URI 0x20000Au
#define QPN_ST_STRUCT 0x400000u
#define QPN_LS_LIST 0x800000u
#define QPN_LS_OBJINFO 0x800001u

typedef struct lq_objinfo_list lq_objinfo_list;

/* One parameter: the integer, or an owned text, or an owned object list. */
typedef struct lq_param {
    uint32_t id;
    union {
        int32_t integer;
        char *text;
        lq_objinfo_list *list;
        void *pointer;
    } value;
} lq_param;

/* One infected object inside an item; the four texts are owned. */
typedef struct lq_objinfo {
    char *virus_name;
    char *object_name;
    char *status;
    char *action;
} lq_objinfo;

/* The parameter set: a typed-element container of lq_param elements. */
typedef tlist lq_filedata;

VT_EXPORT lq_filedata *lq_filedata_create(void);
VT_EXPORT void lq_filedata_destroy(lq_filedata *set);
VT_EXPORT lq_param *lq_filedata_get_param(lq_filedata *set, uint32_t id);
/* value: a text (copied), an lq_objinfo_list (owned from then on) or an
 * integer passed as (const void *)(intptr_t)n. 0, or -1. */
VT_EXPORT int lq_filedata_set_param(lq_filedata *set, uint32_t id, const void *value);
VT_EXPORT int lq_filedata_add_param(lq_filedata *set, uint32_t id, const void *value);
/* *buffer: NULL for a new one (caller frees), else grown with realloc;
 * the stream's length is added to *length. 0, or -1. */
VT_EXPORT int lq_filedata_tostream(lq_filedata *set, unsigned char **buffer, int32_t *length);
VT_EXPORT lq_filedata *lq_filedata_fromstream(const unsigned char *buffer, int32_t length);
VT_EXPORT int lq_filedata_display(lq_filedata *set, int indent);

VT_EXPORT lq_objinfo *lq_mkobjinfo_4p(const char *virus_name, const char *object_name, const char *status,
                                      const char *action);
VT_EXPORT lq_objinfo_list *lq_objinfo_list_create(void);
VT_EXPORT void lq_objinfo_list_destroy(lq_objinfo_list *list);
VT_EXPORT int lq_objinfo_list_add(lq_objinfo_list *list, lq_objinfo *entry);
VT_EXPORT lq_objinfo *lq_objinfo_list_rewind(lq_objinfo_list *list);
VT_EXPORT lq_objinfo *lq_objinfo_list_next(lq_objinfo_list *list);

/* ---- Quarantines -------------------------------------------------------- */

#define VTQ_JUST_COPY 1u
#define VTQ_FILE 2u
#define VTQ_SMTP 4u
#define VTQ_CREATE 8u
#define VTQ_CRLFMAGIC 16u

/* Selector: the unique id that the pattern argument points to (uint64_t). */
#define VTQ_SELECT_UNIQUE_ID 0xFFF00001u

/* Index header offsets inside libquar2_quarantine.header (little-endian). */
#define VTQ_HDR_ITEM_COUNT 48
#define VTQ_HDR_TOTAL_SIZE 56

struct lq_slot;
struct lq_reclock;

/* One open quarantine, shared by the users of a process. */
typedef struct libquar2_quarantine {
    unsigned char header[136];
    char *name;
    char *directory;
    char *index_path;
    char *journal_path;
    int fd;
    int64_t min_size;
    unsigned char *hdr;
    struct lq_slot *list_slots[4];
    struct lq_reclock *lock;
    int32_t refcount;
    char message[256];
} libquar2_quarantine;

/* One configured quarantine directory; the handle of the operations. */
typedef struct libquar2_qdir {
    char *path;
    char *name;
    uint64_t max_size;
    uint32_t max_entries;
    uint32_t max_age;
    libquar2_quarantine *quarantine;
} libquar2_qdir;

typedef struct siduuid {
    uint32_t sid;
    uint64_t uuid;
} siduuid;

typedef struct lq_item_info {
    uint32_t sid;
    uint64_t uuid;
    lq_filedata *metadata;
} lq_item_info;

typedef struct lq_restore_status {
    char *path;
    char *destination;
    int32_t failed;
    char message[256];
} lq_restore_status;

typedef void (*libquar2_item_callback)(lq_item_info *info);
typedef void (*libquar2_delete_callback)(const char *path);
typedef void (*libquar2_restore_callback)(lq_restore_status *status);

VT_EXPORT core_error_code libquar2_init(void);
VT_EXPORT core_error_code libquar2_uninit(void);
VT_EXPORT core_error_code libquar2_get_qdirs(libquar2_qdir ***table, int *count);
VT_EXPORT core_error_code libquar2_open_quarantine(const char *name, uint32_t flags, libquar2_qdir **handle);
VT_EXPORT core_error_code libquar2_close_quarantine(libquar2_qdir *handle);
VT_EXPORT core_error_code libquar2_add_file(libquar2_qdir *handle, const char *path, lq_filedata *metadata,
                                            uint32_t flags);
VT_EXPORT core_error_code libquar2_list(libquar2_qdir *handle, libquar2_item_callback callback);
VT_EXPORT core_error_code libquar2_list_su(libquar2_qdir *handle, const siduuid *list, int count,
                                           libquar2_item_callback callback);
VT_EXPORT core_error_code libquar2_search(libquar2_qdir *handle, uint32_t selector, const void *pattern,
                                          libquar2_item_callback callback);
VT_EXPORT core_error_code libquar2_build_siduuid_list(libquar2_qdir *handle, siduuid **list, int *count);
/* The texts are only read. */
VT_EXPORT core_error_code libquar2_parse_siduuid_list(const char *const *texts, int count, siduuid **list);
VT_EXPORT core_error_code libquar2_delete(libquar2_qdir *handle, uint32_t selector, const void *pattern,
                                          libquar2_delete_callback callback);
VT_EXPORT core_error_code libquar2_delete_su(libquar2_qdir *handle, const siduuid *list, int count,
                                             libquar2_delete_callback callback);
VT_EXPORT core_error_code libquar2_purge_quarantine(libquar2_qdir *handle);
VT_EXPORT core_error_code libquar2_check(libquar2_qdir *handle);

VT_EXPORT core_error_code libquar2_restore(libquar2_qdir *handle, const char *target, uint32_t selector,
                                           const void *pattern, uint32_t flags,
                                           libquar2_restore_callback before, libquar2_restore_callback after);
VT_EXPORT core_error_code libquar2_restore_su(libquar2_qdir *handle, const char *target, const siduuid *list,
                                              int count, libquar2_restore_callback before,
                                              libquar2_restore_callback after);
VT_EXPORT core_error_code libquar2_export_mbox(libquar2_qdir *handle, const char *mbox_path,
                                               const char *const *uuids, int count);
VT_EXPORT core_error_code libquar2_export_mbox_su(libquar2_qdir *handle, const char *mbox_path,
                                                  const siduuid *list, int count);

/* ---- SMTP session ------------------------------------------------------- */

typedef struct smtp_session smtp_session;

VT_EXPORT core_error_code smtp_session_create(smtp_session **session);
/* server: "host" or "host:port" (25 when absent). */
VT_EXPORT core_error_code smtp_session_connect(smtp_session *session, const char *server);
/* recipients separated by ";". */
VT_EXPORT core_error_code smtp_session_send(smtp_session *session, const char *sender, const char *recipients,
                                            const char *mail);
VT_EXPORT core_error_code smtp_session_destroy(smtp_session *session);

VT_EXTERN_C_END

#endif
