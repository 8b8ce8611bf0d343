/* Scan client: has one file scanned by the scan daemon "vtscand" and reads
 * back the verdict, per-category hit counts and, on request, one record per
 * reported object. */
#ifndef VTUX_LIBSCAN_H
#define VTUX_LIBSCAN_H

#include <stdint.h>

#include <vtux/errors.h>
#include <vtux/export.h>
#include <vtux/libmon.h>
#include <vtux/request.h>

VT_EXTERN_C_BEGIN

/* Threat categories. */
#define LIBSCAN_RISKWARE  0
#define LIBSCAN_SUSPECTED 1
#define LIBSCAN_VIRUS     2
#define LIBSCAN_PASSWORD  3
#define LIBSCAN_CATEGORIES 4

/* Bits of an action mask and of the common flags. */
#define LIBSCAN_DISINFECT 0x1u
#define LIBSCAN_DELETE    0x2u
#define LIBSCAN_ARCHIVES  0x4u
#define LIBSCAN_PACKED    0x8u
#define LIBSCAN_MAILBASES 0x10u
#define LIBSCAN_DETAILS   0x4000u /* collect each object's detail text */
#define LIBSCAN_OBJECTS   0x8000u /* collect one libscan_object per object */

/* Result word. */
#define LIBSCAN_R_DISINFECTED     0x4u
#define LIBSCAN_R_DISINFECT_FAIL  0x8u
#define LIBSCAN_R_DELETED         0x10u
#define LIBSCAN_R_DELETE_FAIL     0x20u
#define LIBSCAN_R_UPDATED         0x40u
#define LIBSCAN_R_UPDATE_FAIL     0x80u
#define LIBSCAN_R_CLEAN           0x100u
#define LIBSCAN_R_SUSPECTED       0x200u
#define LIBSCAN_R_INFECTED        0x400u
#define LIBSCAN_R_IGNORED         0x1000u
#define LIBSCAN_R_TOO_DEEP        0x2000u
#define LIBSCAN_R_GONE            0x10000u
#define LIBSCAN_R_PASSWORD        0x20000u

typedef struct libscan_object {
    const char *object_name;  /* relative to the scanned path; "(self)" */
    const char *malware_name;
    const char *detail;
    uint32_t result;
    const char *status_text;
    const char *action_text;
    uint32_t category;
    const char *category_label;
} libscan_object;

typedef struct libscan_category {
    const char *label;
    uint32_t hits;
    uint32_t mask; /* LIBSCAN_DISINFECT, LIBSCAN_DELETE */
} libscan_category;

typedef struct libscan_request {
    const char *path;
    libscan_category category[LIBSCAN_CATEGORIES];
    uint32_t daemon_result;
    uint32_t engine_result;
    uint32_t common_flags;
    uint32_t result;
    uint32_t extra_flags;
    uint32_t depth; /* 0: the daemon's configured depth */
    uint32_t worst_category;
    const char *status_text;
    const char *action_text;
    libscan_object **objects; /* LIBSCAN_OBJECTS: null-terminated */
    const char **details;     /* LIBSCAN_DETAILS: null-terminated */
    uintptr_t unused;
    uintptr_t cancel_argument;
    libmon_cancel_callback cancel; /* null: no time limit */
    request_node *reply;
    uint64_t scan_time_us;
    uint32_t object_gone;
    const char *signature_text; /* reply parameter 0x1100 */
    const char *sender;
    const char *recipients;
} libscan_request;

VT_EXPORT core_error_code libscan_init2(void);
VT_EXPORT core_error_code libscan_uninit2(void);
VT_EXPORT void libscan_request_init(libscan_request *request);
VT_EXPORT core_error_code libscan_send_request(libscan_request *request);
VT_EXPORT void libscan_request_uninit(libscan_request *request);
VT_EXPORT void libscan_change_report_action2(libscan_request *request, const char *text);

/* Library-internal (not exported): reads a reply tree (owned by the request
 * from then on) into the request, as libscan_send_request does after the
 * exchange. */
core_error_code libscan_read_reply(libscan_request *request, request_node *reply);
/* Conversion of an object status into a result word, and the merge of a
 * result word with a further object's status. */
uint32_t libscan_convert_status(uint32_t status);
uint32_t libscan_merge_status(uint32_t a, uint32_t b);

VT_EXTERN_C_END

#endif
