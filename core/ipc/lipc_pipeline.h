// Several requests in flight on one connection of a client endpoint. A
// server reads a connection's next request only after it released the one
// before, so the requests of one connection are answered one after another
// in the order they were sent; a client that sends ahead instead of waiting
// for each reply pays the trip through both processes once for many
// requests. The server sees the same requests and answers them as it
// always does.
#pragma once

#include <vtux/lipc.h>

#include <cstdint>

// The caller's side of a pipelined exchange: where its messages come from
// and where their replies go.
class lipc_pipeline_peer {
public:
    virtual ~lipc_pipeline_peer() = default;
    // The next message to send: true with its payload, which must stay
    // valid until the next call; false when there is none for now (a reply
    // may bring more, and the peer is asked again after each).
    virtual bool next_message(const void **payload, uint32_t *length) = 0;
    // The reply to the oldest message not answered yet; the bytes are valid
    // during the call only.
    virtual void take_reply(const void *payload, uint32_t length) = 0;
};

// Messages the exchange keeps sent ahead of their replies at most.
constexpr uint32_t kLipcPipelineWindow = 256;

// Sends the peer's messages on one connection of the client endpoint, up to
// kLipcPipelineWindow ahead of their replies, and hands each reply to the
// peer in order, until the peer has no message left and every message sent
// has its reply; the connection then goes back to the pool. `idle_ms`
// bounds each wait in which nothing moves (-1: no limit). Returns VT_OK, or
// the error that ended the exchange: VT_EINVAL for a handle that is not a
// client's, a connect error, VT_ETIMEOUT, VT_EDISCONNECTED or VT_ESYSTEM
// from the socket, VT_EPIPE for a reply that does not answer the message
// it should, VT_ENOMEM. After an error the messages sent but not answered
// stay without reply and the connection is closed.
core_error_code lipc_client_pipeline(lipc_handle *handle, lipc_pipeline_peer &peer, int idle_ms);
