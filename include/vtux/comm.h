/* Datagram message channel for daemons that hand work to each other on one
 * machine: a unix-domain datagram endpoint that sends and receives fixed
 * 44-byte messages, optionally carrying two open descriptors (acknowledged
 * by the receiver), and a pair of locked work queues, one per direction.
 * Every datagram is judged by the sender's kernel credentials: root, the
 * receiver's own user, the product user and members of the product group
 * are admitted; anything else is dropped with its descriptors closed. All
 * calls return 0 for success and -1 for failure unless stated otherwise. */
#ifndef VTUX_COMM_H
#define VTUX_COMM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/un.h>
#include <vtux/export.h>
#include <vtux/queue.h>

VT_EXTERN_C_BEGIN

typedef struct comm_endpoint {
    int fd;
    struct sockaddr_un address; /* family AF_UNIX, path of at most 107 characters */
} comm_endpoint;

/* Message kinds with a meaning here; other values are the users'. */
#define COMM_MSG_DESCRIPTORS 0 /* words 1 and 2 are descriptors passed along */
#define COMM_MSG_ACK         1 /* acknowledgement of a kind-0 message */
#define COMM_MSG_WAKE        4 /* sent by comm_uninit to its own endpoint */

/* The datagram: eleven 32-bit words in host byte order. */
typedef struct comm_msg {
    int32_t kind;
    int32_t descriptor[2]; /* kind 0; on reception the receiver's copies, -1 for none */
    uint32_t data[8];      /* the users' */
} comm_msg;

#define COMM_MSG_SIZE 44

/* Work item kinds. */
#define COMM_ITEM_BUFFER      0 /* data owned by the item */
#define COMM_ITEM_FILE        2 /* opened read-only; the file is deleted on release */
#define COMM_ITEM_STATIC_FILE 3 /* opened read-only; the file is kept */
#define COMM_ITEM_MAIL        4 /* opened read-only; the file is deleted on release */
#define COMM_ITEM_EOS         5 /* end of stream, no data */
#define COMM_ITEM_SCAN        6 /* a scan request by path; the path stays the caller's */

/* One queued work item. It sits on a list through `node`, its last member;
 * COMM_ITEM_OF gives the item of a node taken from a list. */
typedef struct comm_item {
    int32_t kind;
    void *data;      /* buffer or path */
    uint32_t length; /* buffer length, or the file's size (low 32 bits) */
    uint32_t reserved[2];
    int fd;          /* -1 when none */
    int32_t one;     /* 1 */
    synclist node;
} comm_item;

#define COMM_ITEM_OF(link) ((comm_item *)((char *)(link) - offsetof(comm_item, node)))

/* Two directions, indexed 0 and 1; the lists are set up with synclist_init. */
typedef struct comm_queues {
    synclist list[2];
    uint32_t armed[2];
} comm_queues;

/* Release callback of COMM_ITEM_SCAN items, called with the path. */
typedef void (*comm_release_fn)(char *path);

/* -1 when the path is longer than 107 characters. */
VT_EXPORT int set_address(struct sockaddr_un *address, const char *path);
/* Replaces any file at path with a bound datagram socket. */
VT_EXPORT int comm_init(comm_endpoint *endpoint, const char *path);
/* Wakes a receiver waiting on the endpoint (kind 4), closes the socket and
 * removes its path. Returns 0. */
VT_EXPORT int comm_uninit(comm_endpoint *endpoint);
/* Sends the message to destination; kind 0 passes the descriptors of words
 * 1 and 2 (those that are not negative). */
VT_EXPORT int send_message(comm_endpoint *endpoint, comm_msg *message, struct sockaddr_un *destination);
/* Waits for one admitted datagram. A kind-0 message is acknowledged to its
 * sender (the same message with kind 1) and arrives with the received
 * descriptors in words 1 and 2. sender, when given, receives the sender's
 * address. */
VT_EXPORT int recv_message(comm_endpoint *endpoint, comm_msg *message, struct sockaddr_un *sender);

/* Queueing: each appends a new item at the tail of the direction's list. */
VT_EXPORT int send_buffer(comm_queues *queues, int direction, const void *data, int length);
VT_EXPORT int send_file(comm_queues *queues, int direction, const char *path);
VT_EXPORT int send_static_file(comm_queues *queues, int direction, const char *path);
VT_EXPORT int send_mail(comm_queues *queues, int direction, const char *path);
VT_EXPORT int send_eos(comm_queues *queues, int direction);
VT_EXPORT int scan_msg(comm_queues *queues, int direction, char *path);
/* Releases an item by its kind (see the kinds) and frees it; null ignored. */
VT_EXPORT void free_msg_data(comm_item *item, comm_release_fn release);
/* how: 0 clears the direction's armed flag, 1 sets it, 2 clears it and sets
 * the other direction's; other values change nothing. Returns 0. */
VT_EXPORT int rearm(comm_queues *queues, int direction, int how);
/* Non-zero when the direction's list holds an item. */
VT_EXPORT int messages_added(comm_queues *queues, int direction);

/* Library-internal: appends a kind-0 item that takes data itself (freed with
 * the item); -1 when length is 0 or less or memory runs out. */
int comm_hand_over_buffer(synclist *list, void *data, int length);

VT_EXTERN_C_END

#endif
