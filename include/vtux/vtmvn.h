/* Mail plug-in descriptor: how a plug-in of the mail daemon describes itself
 * (vtmvn_plugin), a descriptor pre-filled with a built-in example plug-in's
 * callbacks, and the accessors through which a plug-in reads the mail's
 * envelope and headers, sets its verdict and releases the mail, using the
 * mail context and the operation table that the daemon places in the
 * descriptor. Both are arrays of pointer-sized slots indexed by word. */
#ifndef VTUX_VTMVN_H
#define VTUX_VTMVN_H

#include <stdint.h>
#include <vtux/errors.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

#define VTMVN_STRUCT_VERSION 19
#define VTMVN_FLAGS 1
#define VTMVN_PRIORITY_BASE 1000
#define VTMVN_MAX_ORDER 100 /* orders below this */
#define VTMVN_NAME "Vantrel SDK Example"

/* Status word: the verdict bits, and the daemon's bits that every change keeps. */
#define VTMVN_STATUS_VERDICT 0x7u
#define VTMVN_STATUS_KEPT 0x3E0u /* 0x20 to 0x200 */

/* Words of the daemon's mail context that the library reads. */
#define VTMVN_CTX_SENDER 1          /* envelope sender (text) */
#define VTMVN_CTX_RECIPIENT 2       /* envelope recipient (text) */
#define VTMVN_CTX_HAS_RECIPIENT 3   /* 0: no recipient */
#define VTMVN_CTX_GROUP 43          /* the mail's group record (slot 1: its name), or null */
#define VTMVN_CTX_SENDER_ADDRESS 44 /* the sender's address (text) */
#define VTMVN_CTX_WORDS 45
#define VTMVN_GROUP_NAME 1

/* Words of the daemon's operation table; each is called with the table
 * itself first and returns 0 for success. */
#define VTMVN_OP_GET_HEADER 15   /* (table, a, b, c) */
#define VTMVN_OP_RELEASE_MAIL 18 /* (table) */
#define VTMVN_OP_SET_HEADER 19   /* (table, header, value, 1) */
#define VTMVN_OP_WORDS 20

typedef uintptr_t vtmvn_slot;
typedef int (*vtmvn_get_header_fn)(vtmvn_slot *table, uintptr_t a, uintptr_t b, uintptr_t c);
typedef int (*vtmvn_release_mail_fn)(vtmvn_slot *table);
typedef int (*vtmvn_set_header_fn)(vtmvn_slot *table, const char *header, const char *value, int one);

typedef struct vtmvn_plugin vtmvn_plugin;
typedef int (*vtmvn_handler_fn)(vtmvn_plugin *plugin);
typedef void (*vtmvn_release_fn)(vtmvn_plugin *plugin);

/* The plug-in's private block, owned by the descriptor. */
typedef struct vtmvn_private {
    vtmvn_handler_fn handler;
    vtmvn_release_fn release; /* called when the descriptor is destroyed */
    uintptr_t data;
} vtmvn_private;

/* The descriptor shared with the mail daemon; size holds sizeof. */
struct vtmvn_plugin {
    uint32_t version; /* VTMVN_STRUCT_VERSION */
    uint32_t size;
    uintptr_t reserved2;
    void (*destroy)(vtmvn_plugin *plugin);
    uint32_t flags;
    uint32_t library_version; /* major << 8 | minor of the core library */
    uint32_t priority;        /* VTMVN_PRIORITY_BASE plus the order */
    uint32_t status;
    uintptr_t reserved8[3];
    const char *author;
    const char *name;
    uintptr_t value; /* given at creation */
    uintptr_t file;  /* mail file handle, filled by the daemon */
    uintptr_t reserved15;
    vtmvn_private *private_block;
    uintptr_t reserved17[2];
    vtmvn_slot *context;    /* filled by the daemon */
    vtmvn_slot *operations; /* filled by the daemon */
    uintptr_t reserved21[4];
    int (*process)(vtmvn_plugin *plugin, int flag);
    uintptr_t reserved26[2];
    int (*operation)(vtmvn_plugin *plugin, int number); /* the daemon's */
    uintptr_t reserved29[6];
};

/* A new descriptor with the example callbacks; null for an order of 100 or
 * more, or when memory runs out. */
VT_EXPORT vtmvn_plugin *vtmvn_plugin_create(uintptr_t reserved, uintptr_t value, vtmvn_handler_fn handler,
                                            vtmvn_release_fn release, uint32_t order);
/* Runs the private release function, frees the private block, clears and
 * frees the descriptor. */
VT_EXPORT void vtmvn_plugin_destroy(vtmvn_plugin *plugin);
/* -1 without private block, else 0. */
VT_EXPORT int vtmvn_plugin_set_data(vtmvn_plugin *plugin, uintptr_t data);
/* 0 without private block. */
VT_EXPORT uintptr_t vtmvn_plugin_get_data(vtmvn_plugin *plugin);
VT_EXPORT uintptr_t vtmvn_plugin_get_file(vtmvn_plugin *plugin);
/* status 0, 1, 2 give the verdict bits 0x1, 0x2, 0x4 (the kept bits stay,
 * the others are cleared) and 0; anything else -1, nothing changed. */
VT_EXPORT int vtmvn_plugin_set_status(vtmvn_plugin *plugin, int status);
/* Texts cut to size - 1 characters and always terminated; 0, or -1 when the
 * context has none, for null arguments or a size of 0. The group comes in
 * lower case. */
VT_EXPORT int vtmvn_plugin_get_group(vtmvn_plugin *plugin, char *buffer, uint32_t size);
VT_EXPORT int vtmvn_plugin_get_sender_ip(vtmvn_plugin *plugin, char *buffer, uint32_t size);
VT_EXPORT int vtmvn_plugin_get_real_sender(vtmvn_plugin *plugin, char *buffer, uint32_t size);
VT_EXPORT int vtmvn_plugin_get_real_recipient(vtmvn_plugin *plugin, char *buffer, uint32_t size);
/* The daemon's operations; 0 when it returned 0, else (or when it is
 * missing) -1. */
VT_EXPORT int vtmvn_plugin_release_mail(vtmvn_plugin *plugin);
VT_EXPORT int vtmvn_plugin_set_header(vtmvn_plugin *plugin, const char *header, const char *value);
VT_EXPORT int vtmvn_plugin_get_header(vtmvn_plugin *plugin, uintptr_t a, uintptr_t b, uintptr_t c);

/* The example's callbacks. process: a non-zero flag sets the verdict 0x1;
 * else the daemon's operation is called with 7 (missing: VT_EINVAL; a
 * non-zero result is returned) and then the handler (non-zero: VT_EUNKNOWN). */
VT_EXPORT int vtmvn_example_process(vtmvn_plugin *plugin, int flag);
VT_EXPORT void vtmvn_example_destroy(vtmvn_plugin *plugin);

VT_EXTERN_C_END

#endif
