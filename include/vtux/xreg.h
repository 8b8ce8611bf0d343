/* Registry protocol: the xreg_request record exchanged with the registry
 * daemon "vtregd" as parameter 0x1202 of a request tree, and the result
 * codes of every registry call. */
#ifndef VTUX_XREG_H
#define VTUX_XREG_H

#include <stdint.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

#define XREG_HEADER 0x03010001u
#define XREG_REPLY_BIT 0x80000000u

/* Request types. */
#define XRRT_GETKEY 2u
#define XRRT_SETKEY 3u
#define XRRT_DELKEY 4u
#define XRRT_ENUMKEY 5u
#define XRRT_PLACENOTIFY 6u
#define XRRT_NOTIFY 7u
#define XRRT_CANCELNOTIFY 8u
#define XRRT_STAT 9u
#define XRRT_SETLINK 10u
#define XRRT_UNSETLINK 11u
#define XRRT_READLINK 12u
#define XRRT_ADDKEY 13u

/* Value types. */
#define XRKT_STRING 1u
#define XRKT_BLOB 2u
#define XRKT_LINK 3u

/* Notification type word: low 24 bits, and the with-value bit. */
#define XRNT_KEYONLY 0u
#define XRNT_SUBKEYS 1u
#define XRNT_WITHVALUE 0x01000000u
#define XRNT_TYPE_MASK 0x00FFFFFFu

/* xreg_result_code */
#define XREG_SUCCESS 0
#define XREG_EINIT (-1)
#define XREG_EPROTO (-2)
#define XREG_ENOKEY (-3)
#define XREG_EEXIST (-4)
#define XREG_ECONNLOST (-5)
#define XREG_ENOMEM (-6)
#define XREG_ECONNECT (-7)
#define XREG_ESEND (-8)
#define XREG_ERECV (-9)
#define XREG_ECRED (-10)
#define XREG_EINTERNAL (-11)
#define XREG_EINVAL (-12)
#define XREG_ENOMORE (-13)
#define XREG_ENOTIMPL (-14)
#define XREG_EBADREQ (-15)
#define XREG_EBADXML (-16)
#define XREG_ESERIAL (-17)
#define XREG_ETYPE (-18)
#define XREG_ENOLINK (-19)
#define XREG_ETIMEOUT (-20)
#define XREG_EUTF8 (-21)
#define XREG_ENODAEMON (-22)
#define XREG_EUNKNOWN (-100)

typedef struct xreg_enum_entry {
    char *name;
    uint32_t value_type;
    uint32_t value_size; /* bytes, without the added zero */
    uint32_t link_flag;
} xreg_enum_entry;

/* The meaning of each body word follows from the record's type. */
typedef struct xreg_request {
    uint32_t header;
    uint32_t type;
    char *key_path;
    int32_t result;
    union {
        uint32_t value_type;        /* SETKEY request, GETKEY reply */
        uint32_t notify_type;       /* PLACENOTIFY request, NOTIFY reply */
        char *link_target;          /* SETLINK request, READLINK reply */
        xreg_enum_entry *entries;   /* ENUMKEY reply */
        char *key_name;             /* STAT reply */
    } body1;
    union {
        uint32_t value_size;        /* SETKEY, GETKEY */
        uint32_t entry_count;       /* ENUMKEY */
        char *changed_path;         /* NOTIFY */
        uint32_t value_type;        /* STAT */
    } body2;
    union {
        char *value;                /* SETKEY, GETKEY */
        uint32_t value_type;        /* NOTIFY */
        uint32_t value_size;        /* STAT (bytes) */
    } body3;
    union {
        char *value;                /* NOTIFY */
        uint32_t link_flag;         /* STAT */
    } body4;
    union {
        uint32_t value_size;        /* NOTIFY */
    } body5;
    unsigned char *serialized;
    uint32_t serialized_length;
    unsigned char *received;
    uint32_t received_length;
} xreg_request;

VT_EXPORT int libxreg_request_create(const char *key_path, uint32_t type, xreg_request **out);
VT_EXPORT int libxreg_request_spec_setkey_string(xreg_request *req, const char *text);
VT_EXPORT int libxreg_request_spec_setkey_blob(xreg_request *req, const void *bytes, uint32_t length);
VT_EXPORT int libxreg_request_to_reply(xreg_request *req, int result);
VT_EXPORT int libxreg_reply_spec_getkey_string(xreg_request *req, const char *text);
VT_EXPORT int libxreg_reply_spec_getkey_blob(xreg_request *req, const void *bytes, uint32_t length);
VT_EXPORT uint32_t libxreg_req_get_serialized_size(const xreg_request *req);
VT_EXPORT int libxreg_req_serialize(xreg_request *req, unsigned char **out, uint32_t *out_length);
VT_EXPORT int libxreg_req_from_buff(xreg_request **out, const void *bytes, uint32_t length);
VT_EXPORT int libxreg_req_unserialize(xreg_request *req, const void *bytes, uint32_t length);
VT_EXPORT void libxreg_req_free(xreg_request *req);
VT_EXPORT void libxreg_req_dump(const xreg_request *req);
VT_EXPORT char *xreg_normalize_key_path(const char *path);
VT_EXPORT const char *xreg_err_str(int code);

VT_EXTERN_C_END

#endif
