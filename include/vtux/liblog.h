/* Logging client and log requests. A log request is a set of typed
 * parameters (kind in bits 16-23 of the id: 0x01 integer, 0x02 text, 0x08
 * list) sent to the logger daemon "vtlogd" as parameter 0x0002 of a request
 * tree. */
#ifndef VTUX_LIBLOG_H
#define VTUX_LIBLOG_H

#include <stdint.h>
#include <vtux/errors.h>
#include <vtux/export.h>
#include <vtux/log_types.h>
#include <vtux/tlist.h>

VT_EXTERN_C_BEGIN

/* Parameter kinds. */
#define LIBLOG_KIND(id) (((uint32_t)(id) >> 16) & 0xFFu)
#define LIBLOG_KIND_INT      0x01u
#define LIBLOG_KIND_STRING   0x02u
#define LIBLOG_KIND_RESERVED 0x04u
#define LIBLOG_KIND_LIST     0x08u
#define LIBLOG_LIST_TYPE(id) ((uint32_t)(id) >> 24)

/* log_source_id; the top four bits are the class. */
#define LOG_SRC_VTLOGD     0x10000001u
#define LOG_SRC_VTSCAND    0x10000002u
#define LOG_SRC_VTMOND     0x10000004u
#define LOG_SRC_VTUPRAD    0x10000008u
#define LOG_SRC_VTSMTPD    0x10000010u
#define LOG_SRC_VTMILTERD  0x10000020u
#define LOG_SRC_VTSNMPD    0x10000040u
#define LOG_SRC_VTEMAGENT  0x10000080u
#define LOG_SRC_VTEMCLIENT 0x10000100u
#define LOG_SRC_VTRADMIND  0x10000400u
/* The registry daemon's own lines (it opens no logging client). */
#define LOG_SRC_VTREGD     0x10000200u
#define LOG_SRC_VTTESTD    0x18000000u
#define LOG_SRC_VTFILED    0x20000001u
#define LOG_SRC_VTMAILD    0x40000001u
#define LOG_SRC_VTAP       0x80000200u
#define LOG_SRC_CLASS(id) ((uint32_t)(id) >> 28)
/* The classes whose MALWARE messages carry words of their own. */
#define LOG_SRC_CLASS_FILE  2u
#define LOG_SRC_CLASS_MAIL  4u
#define LOG_SRC_CLASS_PROXY 8u

/* Parameter ids. */
#define LOG_P_NUMBER            0x10000u
#define LOG_P_SOURCE            0x10001u
#define LOG_P_TYPE              0x10002u
#define LOG_P_MESSAGE           0x20000u
#define LOG_P_FILENAME          0x20001u
#define LOG_P_SENDER_IP         0x20002u
#define LOG_P_STATUS            0x20003u
#define LOG_P_SUBJECT           0x20005u
#define LOG_P_AGENT             0x20006u
#define LOG_P_OBJECT            0x20007u
#define LOG_P_MALWARE           0x20008u
#define LOG_P_TRIED_ACTION      0x20009u
#define LOG_P_TAKEN_ACTION      0x2000Au
#define LOG_P_REAL_SENDER       0x2000Bu
#define LOG_P_REAL_RECIPIENTS   0x2000Cu
#define LOG_P_HEADER_SENDER     0x2000Du
#define LOG_P_SPAM_SCORE        0x2000Eu
#define LOG_P_CF_RULE_TYPE      0x2000Fu
#define LOG_P_CF_RULE_NAME      0x20010u
#define LOG_P_CF_RULE_ID        0x20011u
#define LOG_P_CF_RULE_ACTION    0x20012u
#define LOG_P_CF_RULE_VALUE     0x20013u
#define LOG_P_CF_RULE_NOTIFY    0x20014u
#define LOG_P_HTTP_USER_AGENT   0x20015u
#define LOG_P_URL               0x20016u
#define LOG_P_HTTP_GROUP        0x20017u
#define LOG_P_NEW_VERSION       0x20018u
#define LOG_P_PRODUCT           0x20019u
#define LOG_P_PATCH_ID          0x2001Au
#define LOG_P_PATCH_PRIORITY    0x2001Bu
#define LOG_P_PATCH_SUMMARY     0x2001Cu
#define LOG_P_PATCH_DESCRIPTION 0x2001Du
/* Optional integer beside the MALWARE and SPAM texts: the actions taken, as
 * bits (below), for the management statistics. Unknown bits are ignored. */
#define LOG_P_ACTION_MASK       0x10003u
#define LOG_P_HEADER_RECIPIENTS 0x1080002u
#define LOG_P_HEADERS           0x2080001u

/* Bits of LOG_P_ACTION_MASK in a MALWARE message. */
#define LOG_MALWARE_INFECTED       0x001u
#define LOG_MALWARE_DISINFECTED    0x002u
#define LOG_MALWARE_DELETED        0x004u
#define LOG_MALWARE_QUARANTINED    0x008u /* moved to quarantine */
#define LOG_MALWARE_COPIED         0x010u /* copied to quarantine */
#define LOG_MALWARE_ACCESS_DENIED  0x020u
#define LOG_MALWARE_IGNORED        0x040u
#define LOG_MALWARE_DROPPED        0x080u
#define LOG_MALWARE_REJECTED       0x100u
#define LOG_MALWARE_SUSPICIOUS     0x200u
/* Bits of LOG_P_ACTION_MASK in a SPAM message. */
#define LOG_SPAM_NO_ACTION 0x04u
#define LOG_SPAM_DROPPED   0x08u
#define LOG_SPAM_REJECTED  0x10u

#define LIBLOG_MAX_TEXT 4085

typedef struct liblog_request {
    tlist *params;
} liblog_request;

/* Both list handles: the items and the index of the last item returned. */
typedef struct liblog_string_list {
    tlist *items; /* elements: char * */
    int cursor;
} liblog_string_list;

typedef struct liblog_header_list {
    tlist *items; /* elements: liblog_header */
    int cursor;
} liblog_header_list;

typedef struct liblog_header {
    char *name;
    char *value;
} liblog_header;

/* Client. */
VT_EXPORT core_error_code liblogng_init(uint32_t source_id);
VT_EXPORT core_error_code liblogng_uninit(void);
VT_EXPORT core_error_code liblogng_after_fork(void);
VT_EXPORT core_error_code liblogng_send_request(liblog_request *request);
VT_EXPORT int liblogng_log_string(uint32_t type, const char *format, ...) __attribute__((format(printf, 2, 3)));
VT_EXPORT int liblogng_cancel_callback(uintptr_t argument);

/* Requests. Integer values are passed as (const void *)(uintptr_t)n; a
 * header list takes the name as `value` and the value as `extra`. */
VT_EXPORT liblog_request *liblog_request_create(uint32_t type);
VT_EXPORT core_error_code liblog_request_set_param(liblog_request *request, uint32_t id, const void *value,
                                                   const void *extra);
/* *result: a uint32_t, a const char * or a list handle, by kind. */
VT_EXPORT core_error_code liblog_request_get_param(liblog_request *request, uint32_t id, void *result);
VT_EXPORT int liblog_request_clear_list(liblog_request *request, uint32_t id);
VT_EXPORT int liblog_request_to_stream(liblog_request *request, void **buffer, int *length);
VT_EXPORT core_error_code liblog_request_from_stream(liblog_request **result, const void *buffer, int length);
VT_EXPORT void liblog_request_destroy(liblog_request *request);
VT_EXPORT int liblog_request_display(liblog_request *request);

VT_EXPORT liblog_string_list *liblog_string_list_create(void);
VT_EXPORT int liblog_string_list_add(liblog_string_list *list, const char *text);
VT_EXPORT void liblog_string_list_destroy(liblog_string_list *list);
VT_EXPORT void liblog_string_list_clear(liblog_string_list *list);
VT_EXPORT liblog_string_list *liblog_string_list_dup(const liblog_string_list *list);
VT_EXPORT int liblog_string_list_rewind(liblog_string_list *list, const char **item);
VT_EXPORT int liblog_string_list_next(liblog_string_list *list, const char **item);

VT_EXPORT liblog_header_list *liblog_header_list_create(void);
VT_EXPORT int liblog_header_list_add(liblog_header_list *list, const char *name, const char *value);
VT_EXPORT void liblog_header_list_destroy(liblog_header_list *list);
VT_EXPORT void liblog_header_list_clear(liblog_header_list *list);
VT_EXPORT liblog_header_list *liblog_header_list_dup(const liblog_header_list *list);
VT_EXPORT int liblog_header_list_rewind(liblog_header_list *list, const liblog_header **item);
VT_EXPORT int liblog_header_list_next(liblog_header_list *list, const liblog_header **item);

VT_EXTERN_C_END

#endif
