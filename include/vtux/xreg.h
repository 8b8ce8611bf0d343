/* Registry protocol: the xreg_request record exchanged with the registry
 * daemon "vtregd" as parameter 0x1202 of a request tree, and the result
 * codes of every registry call. */
#ifndef VTUX_XREG_H
#define VTUX_XREG_H

#include <stdint.h>
#include <vtux/export.h>

/* Describes one record that carries a registry operation to the daemon and its answer back, and
   the client calls built around that record. A request starts as a key path and a type, is given
   its value by a spec function where it has one, and travels as serialized bytes; the answer uses
   the same layout with a result code. The type decides how the body unions are read, so it must be
   known before they are touched. Callers bracket the xreg_ calls with libxreg_init or
   libxreg_init_ex and libxreg_uninit, while the XReg functions offer similar operations under a
   second set of signatures. */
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
    /* Differs by one from value_size in xmlnode, which counts the final zero: the string "abc" is
       3 here and 4 there, so subtract 1 when filling this from a node. */
    uint32_t value_size; /* bytes, without the added zero */
    uint32_t link_flag;
} xreg_enum_entry;

/* The meaning of each body word follows from the record's type. */
typedef struct xreg_request {
    uint32_t header;
    /* Selects the valid member of each union below. Nothing in the unions records which member was
       stored, so a wrong type makes a number be taken for a pointer, also when the record's
       strings are freed. */
    uint32_t type;
    char *key_path;
    /* Signed because the failure codes are negative: a missing key is -3, XREG_ENOKEY. */
    int32_t result;
    union {
        uint32_t value_type;        /* SETKEY request, GETKEY reply */
        /* Compare the kind after masking: subkeys with values is 0x01000001, and & XRNT_TYPE_MASK
           leaves 1, XRNT_SUBKEYS. */
        uint32_t notify_type;       /* PLACENOTIFY request, NOTIFY reply */
        char *link_target;          /* SETLINK request, READLINK reply */
        /* The pointer carries no length of its own; body2.entry_count tells how many elements may
           be read. */
        xreg_enum_entry *entries;   /* ENUMKEY reply */
        char *key_name;             /* STAT reply */
    } body1;
    union {
        /* Needed beside body3.value because a blob may contain zero bytes, so its length cannot be
           found by searching for one. */
        uint32_t value_size;        /* SETKEY, GETKEY */
        uint32_t entry_count;       /* ENUMKEY */
        char *changed_path;         /* NOTIFY */
        /* The value type moves with the record type: body1 for GETKEY, body2 for STAT, body3 for
           NOTIFY. Code shared between replies has to pick the union by type first. */
        uint32_t value_type;        /* STAT */
    } body2;
    union {
        char *value;                /* SETKEY, GETKEY */
        uint32_t value_type;        /* NOTIFY */
        /* Shares its storage with the value pointer of GETKEY, so a STAT reply has a size here and
           no value bytes to follow. */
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
/* Takes a length, unlike the string form, whose text ends at its first zero byte. */
VT_EXPORT int libxreg_request_spec_setkey_blob(xreg_request *req, const void *bytes, uint32_t length);
VT_EXPORT int libxreg_request_to_reply(xreg_request *req, int result);
VT_EXPORT int libxreg_reply_spec_getkey_string(xreg_request *req, const char *text);
VT_EXPORT int libxreg_reply_spec_getkey_blob(xreg_request *req, const void *bytes, uint32_t length);
VT_EXPORT uint32_t libxreg_req_get_serialized_size(const xreg_request *req);
VT_EXPORT int libxreg_req_serialize(xreg_request *req, unsigned char **out, uint32_t *out_length);
VT_EXPORT int libxreg_req_from_buff(xreg_request **out, const void *bytes, uint32_t length);
/* Fills a record the caller already has, whereas libxreg_req_from_buff hands back a new one
   through its out pointer. */
VT_EXPORT int libxreg_req_unserialize(xreg_request *req, const void *bytes, uint32_t length);
VT_EXPORT void libxreg_req_free(xreg_request *req);
VT_EXPORT void libxreg_req_dump(const xreg_request *req);
VT_EXPORT char *xreg_normalize_key_path(const char *path);
VT_EXPORT const char *xreg_err_str(int code);

/* ---- Registry client ---------------------------------------------------- */

typedef struct lipc_request lipc_request;

/* Set-up record of libxreg_init_ex: a non-zero fallback flag lets reads be
 * answered from the settings file while the registry daemon is down. */
typedef struct xreg_settings {
    /* vtsettingsadd passes 0: with the daemon down its registry read must fail, so that it turns
       to the settings file itself and checks that file's owner and folders before changing it. */
    int fallback;
} xreg_settings;

typedef struct xreg_stat_info {
    char *name;          /* the key's own name; the caller frees it */
    uint32_t value_type;
    uint32_t value_size; /* bytes */
    uint32_t link_flag;
} xreg_stat_info;

typedef struct xreg_enum_handle {
    xreg_enum_entry *entries;
    uint32_t count;
    uint32_t cursor;
} xreg_enum_handle;

/* A placed notification: its pending local-IPC request. */
typedef lipc_request *xreg_notify_handle;

#define XREG_TIMEOUT_MS 10000

VT_EXPORT int libxreg_init(void);
VT_EXPORT int libxreg_init_ex(const xreg_settings *settings);
VT_EXPORT int libxreg_uninit(void);
VT_EXPORT int libxreg_after_fork(void);
VT_EXPORT int libxreg_request_send(xreg_request *req, lipc_request **pending, int keep);

/* Each call changes one key by itself. A caller adding several, as vtsettingsadd does, keeps the
   earlier ones when a later call fails. */
VT_EXPORT int xreg_set_string(const char *path, const char *text);
VT_EXPORT int xreg_set_blob(const char *path, const void *bytes, uint32_t length);
VT_EXPORT int xreg_get_string(const char *path, char *buffer, uint32_t size);
VT_EXPORT int xreg_get_string2(const char *path, char **text);
/* Has no parameter for the blob's length; xreg_get_blob2 reports it along with the bytes. */
VT_EXPORT int xreg_get_blob(const char *path, void *buffer, uint32_t size);
VT_EXPORT int xreg_get_blob2(const char *path, void **bytes, uint32_t *length);
VT_EXPORT int xreg_stat(const char *path, xreg_stat_info *info);
VT_EXPORT int xreg_link_set(const char *path, const char *target);
VT_EXPORT int xreg_link_unset(const char *path);
VT_EXPORT int xreg_link_read(const char *path, char **target);
VT_EXPORT int xreg_enum_open(const char *path, xreg_enum_handle **handle);
VT_EXPORT int xreg_enum_read(xreg_enum_handle *handle, xreg_enum_entry **entry);
VT_EXPORT int xreg_enum_close(xreg_enum_handle *handle);
VT_EXPORT int xreg_del_key(const char *path);
VT_EXPORT int xreg_add_key(const char *path);
VT_EXPORT int xreg_notify_place(const char *path, uint32_t notify_type, xreg_notify_handle *handle);
/* The four outputs match the NOTIFY reply: changed_path from body2, value_type from body3, value
   from body4 and value_size from body5. */
VT_EXPORT int xreg_notify_wait(xreg_notify_handle handle, int timeout_ms, char **changed_path,
                               uint32_t *value_type, char **value, uint32_t *value_size);
VT_EXPORT int xreg_notify_cancel(xreg_notify_handle handle);

/* ---- Public interface; the machine handle is ignored -------------------- */

typedef uintptr_t xreg_machine;
#define LOCAL_MACHINE ((xreg_machine)0x7F000001u)

VT_EXPORT int XRegRealInit(xreg_machine machine);
VT_EXPORT int XRegInit(void);
VT_EXPORT int XRegInit2(void);
VT_EXPORT int XRegUninit(xreg_machine machine);
/* Names the new key in two parts where xreg_add_key takes one path: "/VTUX" and "Log" here stand
   for "/VTUX/Log" there. */
VT_EXPORT int XRegAddKey(xreg_machine machine, const char *parent, const char *name);
VT_EXPORT int XRegDelKey(xreg_machine machine, const char *path);
VT_EXPORT int XRegSetValue(xreg_machine machine, const char *path, const char *text);
VT_EXPORT int XRegGetValue(xreg_machine machine, const char *path, char *buffer, uint32_t size);
VT_EXPORT int XRegGetValue2(xreg_machine machine, const char *path, char **text, uint32_t *size);
VT_EXPORT int XRegSetLink(xreg_machine machine, const char *path, const char *target);
/* Returns the handle in place of a result code, so the reason for a failure is not in the return
   value; XRegEnumOpen2 returns both separately. */
VT_EXPORT xreg_enum_handle *XRegEnumOpen(xreg_machine machine, const char *path);
VT_EXPORT int XRegEnumOpen2(xreg_machine machine, const char *path, xreg_enum_handle **handle);
VT_EXPORT int XRegEnumRead(xreg_machine machine, xreg_enum_handle *handle, char *buffer, uint32_t size);
VT_EXPORT int XRegEnumRead2(xreg_machine machine, xreg_enum_handle *handle, char *buffer, uint32_t size);
VT_EXPORT int XRegEnumClose(xreg_machine machine, xreg_enum_handle *handle);
VT_EXPORT int XRegEnumClose2(xreg_machine machine, xreg_enum_handle *handle);
VT_EXPORT xreg_notify_handle XRegPlaceNotify(xreg_machine machine, const char *path, uint32_t notify_type);
VT_EXPORT int XRegCancelNotify(xreg_machine machine, const char *path, uint32_t notify_type,
                               xreg_notify_handle handle);
/* Gives back a result code alone; a caller that needs the changed path or the new value has to use
   xreg_notify_wait. */
VT_EXPORT int XRegWaitNotify(xreg_machine machine, xreg_notify_handle handle, int timeout_ms, void *unused);
VT_EXPORT const char *XRegErrString(int code);
/* The compiler does not check arguments after the machine, here and in the variadic functions
   below, so a wrong count or type passes without an error. */
VT_EXPORT int XRegCtl(xreg_machine machine, ...);
VT_EXPORT int XRegGetMachineId(xreg_machine machine, ...);
VT_EXPORT int XRegLogin(xreg_machine machine, ...);
VT_EXPORT int XRegLogin2(xreg_machine machine, ...);
VT_EXPORT int XRegLogout(xreg_machine machine, ...);
VT_EXPORT int XRegChPass(xreg_machine machine, ...);
VT_EXPORT int XRegChPass2(xreg_machine machine, ...);

VT_EXTERN_C_END

#endif
