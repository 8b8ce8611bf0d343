// Who may listen at a socket that a client connects to by name. The socket
// folder may be the product group's (0775, not sticky): a member can then
// remove a stopped daemon's socket, or put a link or a socket of her own at
// its name before the daemon binds, and listen there; root's clients would
// take their settings from her and hand her what they send. So a client of
// the suite's own daemons accepts a server only when the kernel's
// credentials of the connected socket (SO_PEERCRED: the listener's user at
// listen(), whatever a link pointed at and whatever the server says) show a
// user that may serve that socket. Any other server is a daemon that is not
// there.
//
// Declared here, where the client connects, and defined beside the servers'
// rule of who may talk to them (core/ipc_server/peer.cpp): the judgement
// asks for the product user, whom the registry names, and says a refusal
// through the logging client, both above the client side.
#pragma once

#include <sys/socket.h>

namespace lipc {

// True when the server with credentials `server` (uid -1 when they could
// not be read) may serve the socket at `path`: anyone for a socket that no
// daemon of the suite serves; root or this process's effective user for
// the registry's; root, this process's effective user or the product user
// for the other daemons'. A refusal is written once per socket and user to
// standard error and logged. Costs no lookup for root and this process's
// user; the product user is looked up at most every few seconds.
bool server_admitted(const char *path, const ucred &server);

} // namespace lipc
