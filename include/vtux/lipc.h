/* Local IPC: request/reply messages over unix stream sockets. Every message
 * is a 24-byte lipc_header (six little-endian 32-bit words: magic "LIPC",
 * request id, sender uid, 0, header size 24, payload length) followed by the
 * payload, in this system a serialised request tree. */
#ifndef VTUX_LIPC_H
#define VTUX_LIPC_H

#include <stddef.h>
#include <stdint.h>
#include <vtux/errors.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

#define LIPC_MAGIC       0x4350494Cu
#define LIPC_HEADER_SIZE 24u
/* Largest payload accepted from a peer (either direction). */
#define LIPC_MAX_PAYLOAD (16u * 1024u * 1024u)
/* Longest socket path, terminating NUL not counted. */
#define LIPC_MAX_SOCKPATH 106

typedef struct lipc_handle lipc_handle;         /* server or client endpoint */
typedef struct lipc_request lipc_request;       /* a client request in flight */
typedef struct lipc_connection lipc_connection; /* a server-side request */

/* Called on the listener thread with the endpoint's mutex held. */
typedef void (*lipc_connection_callback)(lipc_handle *handle, lipc_connection *connection);

enum lipc_ctl_code {
    LIPC_CTL_NEW_CONNECTION_CALLBACK = 0, /* server: callback */
    LIPC_CTL_CLOSED_CALLBACK = 1,         /* server: callback */
    LIPC_CTL_ALLOW_USER = 2,              /* server: user name or decimal id */
    LIPC_CTL_DISALLOW_USER = 3,           /* server: user name or decimal id */
    LIPC_CTL_CLEAR_USERS = 4,             /* server */
    LIPC_CTL_SET_USER_WORD = 5,           /* server: connection, uintptr_t */
    LIPC_CTL_GET_USER_WORD = 6,           /* server: connection, uintptr_t * */
    LIPC_CTL_KEEP_PAYLOAD = 7,            /* client: request, int flag */
    LIPC_CTL_AFTER_FORK = 8,              /* client: int flag */
    LIPC_CTL_CLOSE_CONNECTION = 9,        /* server: a held connection; its socket is shut
                                             down at once, the release closes it for good */
    LIPC_CTL_GET_PEER_UID = 10,           /* server: connection, uint32_t *: the peer's user
                                             id as the kernel gave it at accept */
    LIPC_CTL_KEEP_PRODUCT_IDENTITY = 11   /* server: int flag: allowed users are admitted
                                             beside the product user and group, not
                                             in their place */
};

/* Socket path of a name: itself when it begins with "/", else below
 * VTSOCKPATH, else below "/var/run/<company>". */
VT_EXPORT core_error_code lipc_sockpath(const char *name, char *buffer, size_t size);

VT_EXPORT core_error_code lipc_ctl(lipc_handle *handle, int code, ...);
VT_EXPORT core_error_code lipc_ctl_nolock(lipc_handle *handle, int code, ...);

/* Client. Time-outs in milliseconds, -1 for none. */
VT_EXPORT core_error_code LIPC_client_init(lipc_handle **handle, const char *name);
VT_EXPORT core_error_code LIPC_client_init_a(lipc_handle **handle, const char *name);
VT_EXPORT core_error_code LIPC_client_uninit(lipc_handle *handle);
VT_EXPORT core_error_code LIPC_client_start(lipc_handle *handle);
VT_EXPORT core_error_code LIPC_client_stop(lipc_handle *handle);
VT_EXPORT core_error_code LIPC_client_send_request(lipc_handle *handle, lipc_request **request,
                                                   void *reserved1, void *reserved2,
                                                   const void *payload, uint32_t length,
                                                   uint32_t *zero, void **reply,
                                                   uint32_t *reply_length, int timeout);
VT_EXPORT core_error_code LIPC_client_destroy_request(lipc_handle *handle, lipc_request *request);

/* Server. A listener thread accepts connections (peers are admitted by their
 * socket credentials: root, the server's own user and, when no users are
 * allowed by LIPC_CTL_ALLOW_USER, the product user and members of the
 * product group; else the allowed users, and with LIPC_CTL_KEEP_PRODUCT_IDENTITY
 * the product user and group beside them), reads each connection's next
 * request and queues it; workers receive, reply and destroy. A request (its
 * connection) may still be replied to after it was destroyed, until the
 * closed callback reports its connection gone. */
VT_EXPORT core_error_code LIPC_server_init(lipc_handle **handle, const char *name);
VT_EXPORT core_error_code LIPC_server_init_a(lipc_handle **handle, const char *name);
VT_EXPORT core_error_code LIPC_server_start(lipc_handle *handle);
VT_EXPORT core_error_code LIPC_server_stop(lipc_handle *handle);
VT_EXPORT core_error_code LIPC_server_cancel_all_recvs(lipc_handle *handle);
VT_EXPORT core_error_code LIPC_server_recv_request(lipc_handle *handle, lipc_connection **request,
                                                   uint32_t *zero1, uint32_t *zero2,
                                                   void **payload, uint32_t *length, int timeout);
/* Sends a reply within `timeout` ms (VT_ETIMEOUT keeps what went out, and a
 * further call goes on with it; a request released with its reply unfinished
 * loses its connection). With -1 the call never waits: what the peer's
 * socket does not take at once is kept and sent by the endpoint as the peer
 * reads (0 is returned, and the connection is read again once it is out); a
 * peer whose socket takes nothing of it for 30 s is dropped, and so is one
 * whose replies kept so pass its share of the endpoint's 64 MiB for them
 * when room is needed. A reply that cannot be kept closes its connection
 * and gives VT_ETIMEOUT. While such a reply goes out, a further reply with
 * a limit gives VT_ETIMEOUT at once and sends nothing. */
VT_EXPORT core_error_code LIPC_server_send_request_reply(lipc_handle *handle,
                                                         lipc_connection *request, void *reserved,
                                                         const void *payload, uint32_t length,
                                                         int timeout);
VT_EXPORT core_error_code LIPC_server_destroy_request(lipc_handle *handle, lipc_connection *request);
/* Ready requests of a server; idle pooled connections of a client. */
VT_EXPORT int LIPC_server_get_request_count(lipc_handle *handle);
VT_EXPORT core_error_code LIPC_server_uninit(lipc_handle *handle);

/* Library-internal (not exported). */
core_error_code lipc_client_init(lipc_handle **handle, const char *name);
core_error_code lipc_client_uninit(lipc_handle *handle);
core_error_code lipc_client_stop(lipc_handle *handle);
core_error_code lipc_client_wait_reply(lipc_handle *handle, lipc_request *request, uint32_t *zero,
                                       void **reply, uint32_t *reply_length, int timeout);
core_error_code lipc_client_cancel_request(lipc_handle *handle, lipc_request *request);
/* One exchange without time limit; the reply is a malloc'ed copy. */
core_error_code lipc_client_transact(lipc_handle *handle, void *reserved1, void *reserved2,
                                     const void *payload, uint32_t length, uint32_t *zero,
                                     void **reply, uint32_t *reply_length);

VT_EXTERN_C_END

#endif
