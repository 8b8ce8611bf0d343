/* Mail client: has one mail file analysed by the mail daemon "vtmaild" and
 * returns what to do with the mail and the changes the daemon asks for.
 * Requests go through the watchdog-aware sender with the tag "@VTMAILD";
 * the _st calls use an endpoint of their own, without the watchdog's
 * serialisation and without time limit. */
#ifndef VTUX_LIBMAIL_H
#define VTUX_LIBMAIL_H

#include <stdint.h>
#include <vtux/errors.h>
#include <vtux/export.h>
#include <vtux/libmon.h>

VT_EXTERN_C_BEGIN

#define LIBMAIL_SOCKET "vtmaild"
#define LIBMAIL_TAG "@VTMAILD"

/* Result word. One of the four actions is expected. */
typedef enum libmail_result_flags {
    LIBMAIL_FORWARD = 0x01,
    LIBMAIL_DROP = 0x02,
    LIBMAIL_REJECT = 0x04,
    LIBMAIL_REFUSE = 0x08,
    LIBMAIL_MODIFIED = 0x10 /* modifications attached */
} libmail_result_flags;

typedef enum libmail_field_kind {
    LIBMAIL_HEADER_ADD = 1,
    LIBMAIL_HEADER_MODIFY = 2,
    LIBMAIL_HEADER_DELETE = 4,
    LIBMAIL_BODY_MODIFY = 8,
    LIBMAIL_FOOTER_SET = 16,
    LIBMAIL_SUBJECT_SET = 32
} libmail_field_kind;

/* One modification, owned by its request. */
typedef struct libmail_field {
    uint32_t kind;
    char *name;
    uint32_t number;
    char *value;
    uint32_t reserved[2];
    struct libmail_field *next;
} libmail_field;

#define LIBMAIL_REMOTE_SIZE 256
#define LIBMAIL_AGENT_TEXT_SIZE 48

/* Caller-owned; cleared before it is filled. */
typedef struct libmail_request {
    const char *mail_path;  /* the caller's */
    const char *sender;     /* the caller's */
    char *recipients;       /* ";"-separated, owned (libmail_set_recipients, libmail_add_recipient) */
    char remote_address[LIBMAIL_REMOTE_SIZE];
    uint32_t agent_id;
    uint32_t result;        /* libmail_result_flags */
    uint32_t timeout;       /* seconds; used only with a cancel callback */
    libmon_cancel_callback cancel;
    uintptr_t cancel_argument;
    char agent_text[LIBMAIL_AGENT_TEXT_SIZE]; /* always sent by libmail_analyse */
    libmail_field *fields;
    libmail_field *cursor;
} libmail_request;

/* Open the client once per process; later calls only count. The first
 * failure is returned (and still counted: every init is paired with an
 * uninit); analyses then fail with VT_EUNKNOWN. */
VT_EXPORT core_error_code libmail_init(void);
/* -1 while other users remain; the last one closes the endpoint and returns
 * the result of libmon_uninit. */
VT_EXPORT core_error_code libmail_uninit(void);
/* 0; a code of the watchdog-aware sender (VT_EFAULT for a watchdog verdict,
 * VT_EABORT for a cancelled wait); VT_ENOENT for a reply without the result
 * word or a modification without one of its parameters (nothing kept);
 * VT_ENOMEM; VT_EINVAL for a null request. */
VT_EXPORT core_error_code libmail_analyse(libmail_request *request);

VT_EXPORT core_error_code libmail_init_st(void);
VT_EXPORT core_error_code libmail_analyse_st(libmail_request *request);
VT_EXPORT core_error_code libmail_uninit_st(void);

/* Frees the recipients and every modification and clears the record. */
VT_EXPORT void libmail_destroy_request(libmail_request *request);
/* Stores a copy of text as the recipients. */
VT_EXPORT core_error_code libmail_set_recipients(libmail_request *request, const char *text);
/* Appends ";" and address to the recipients. */
VT_EXPORT core_error_code libmail_add_recipient(libmail_request *request, const char *address);
/* The first (next) modification; VT_ENOENT without modifications or at the
 * end. The texts belong to the request; any out-argument may be null. */
VT_EXPORT core_error_code libmail_first_field(libmail_request *request, uint32_t *kind, const char **name,
                                              const char **value);
VT_EXPORT core_error_code libmail_next_field(libmail_request *request, uint32_t *kind, const char **name,
                                             const char **value);
/* The address between "<" and ">" (the whole text without "<"), trimmed, in
 * a new allocation. VT_EFAULT with a null address for "<" without a ">"
 * after it, or ">" without "<"; VT_EINVAL for null arguments; VT_ENOMEM. */
VT_EXPORT core_error_code libmail_extract_addr(const char *text, char **address);
/* The same untrimmed into buffer, cut to size - 1 characters and always
 * terminated; VT_EINVAL for null arguments or a size of 0. */
VT_EXPORT core_error_code libmail_extract_addr2(const char *text, char *buffer, uint32_t size);

VT_EXTERN_C_END

#endif
