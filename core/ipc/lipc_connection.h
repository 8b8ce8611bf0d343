// The record of one local-IPC connection, which the serving side hands to
// the daemons' request handlers (lipc_connection of <vtux/lipc.h>): they
// read the peer's credentials and the socket from it; the transport
// (core/ipc/lipc_transport.h) alone changes it.
#pragma once

#include <vtux/lipc.h>

#include <atomic>
#include <cstdint>

struct lipc_connection;

// An intrusive list of connections (they link themselves), oldest first.
struct lipc_conn_list {
    lipc_connection *head = nullptr; // oldest
    lipc_connection *tail = nullptr;
    uint32_t count = 0;
};

// The 24-byte header of a message, as parse_header reads it.
struct lipc_message_header {
    uint32_t magic = 0;
    uint32_t id = 0;
    uint32_t uid = 0;
    uint32_t reserved = 0;
    uint32_t header_size = 0;
    uint32_t length = 0;
};

// One socket of an endpoint: the message being received and the one being
// sent, and its place in a connection list.
struct lipc_connection {
    int fd = -1;
    lipc_message_header header;             // of the message being received
    uint8_t header_bytes[LIPC_HEADER_SIZE]; // receive area of that header
    // Payload; the allocation has LIPC_HEADER_SIZE bytes of room in front
    // of it, which receive_header reads into.
    uint8_t *buffer = nullptr;
    uint32_t capacity = 0;
    uint32_t received = 0; // header and payload of the current message
    // Bytes of the next message that came with the current one; they follow
    // its payload in the buffer (or, before the header was taken, whatever
    // came past the header is at the start of the buffer).
    uint32_t extra = 0;
    bool header_taken = false; // the header was checked and the buffer sized
    bool message_done = false; // the current message is complete
    lipc_connection *prev = nullptr;
    lipc_connection *next = nullptr;
    lipc_conn_list *list = nullptr;
    uint32_t sent = 0; // header and payload of the message being sent
    uint32_t sent_id = 0;
    core_error_code last_result = VT_OK;
    bool no_shutdown = false;
    uintptr_t user_word = 0;
    uint8_t out_header[LIPC_HEADER_SIZE]; // header of the message being sent
    bool socket_closed = false;           // server: closed after a failed reply
    // Server: a reply was begun and not finished (it ran out of time); the
    // peer's stream then lacks an answer or holds part of one.
    bool reply_unfinished = false;
    // Server: an answer its socket did not take at once goes out from the
    // listener (kAside in lipc_server_internal.h), or the peer was dropped
    // meanwhile; no other thread sends on the connection until it is done.
    std::atomic<uint8_t> aside{0};
    // Server: id of the request last handed out on this connection; replies
    // carry it, also ones sent after the request was released.
    std::atomic<uint32_t> reply_id{0};
    // Server: who reads the connection next while it waits on the active
    // list, since when a worker keeps it, and the number of holders of the
    // record (the endpoint, and a worker that keeps it).
    std::atomic<uint8_t> reader{0};
    std::atomic<int64_t> parked_since_ms{0};
    // Server: since when the connection waits for its next request without
    // a byte of it (its accept, its last release, the last part of a
    // request read, or its answer set aside gone out); client: since when
    // it lies in the pool. Milliseconds of vt_clock::steady_ms.
    std::atomic<int64_t> idle_since_ms{0};
    bool in_parked = false; // on the endpoint's parked list (its mutex guards this)
    uint64_t serial = 0;    // server: tells apart connections that reuse a descriptor
    std::atomic<int> refs{1};
    // Server: bytes of the buffer counted against the process's budget for
    // payloads (what it holds beyond kBufferKeep).
    uint32_t budget_charge = 0;
    // Server: the peer's, from SO_PEERCRED at accept; client: our own, taken
    // at connect, sent in each request header.
    uint32_t peer_uid = 0xFFFFFFFFu;
    // The peer's process, from SO_PEERCRED: server: the client's at connect;
    // client: the server's, the process that listens on the socket.
    uint32_t peer_pid = 0;
};
