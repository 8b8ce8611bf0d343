// Which server process a client's exchange reached. A daemon restarted
// between a client's failed request and the watchdog's look at it is
// another process under the same socket name: the watchdog-aware sender
// names the process that took the request, so that the watchdog acts on
// that one and never on its successor.
#pragma once

#include <vtux/lipc.h>

#include <sys/types.h>

namespace lipc {

// LIPC_client_send_request, and in *server (when not null) the process id
// of the server whose connection carried the request: the process that
// listens on the socket, from the connection's credentials (SO_PEERCRED);
// 0 when the request was sent on no connection (none could be made, or the
// one it went out on had been closed before). Exported for the watchdog.
VT_EXPORT core_error_code client_send(lipc_handle *handle, lipc_request **request, const void *payload, uint32_t length,
                                      void **reply, uint32_t *reply_length, int timeout, pid_t *server);
// lipc_client_wait_reply, with *server as client_send gives it.
core_error_code client_wait(lipc_handle *handle, lipc_request *request, void **reply, uint32_t *reply_length,
                            int timeout, pid_t *server);
// lipc_client_transact, with *server as client_send gives it.
core_error_code client_transact(lipc_handle *handle, const void *payload, uint32_t length, void **reply,
                                uint32_t *reply_length, pid_t *server);

} // namespace lipc
