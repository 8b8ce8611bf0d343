// Who may talk to a server of the suite over a local socket. Peers are
// judged by the kernel's credentials of the socket (SO_PEERCRED for a
// stream, SCM_CREDENTIALS for each datagram), never by what a message says.
#pragma once

#include <sys/types.h>

#include <vector>

namespace vt_peer {

struct Policy {
    uid_t own_uid = 0;
    uid_t product_uid = static_cast<uid_t>(-1); // -1: none
    gid_t product_gid = static_cast<gid_t>(-1); // -1: none
    std::vector<uid_t> allowed;                 // when not empty, replaces the product user and group
    bool product_beside_allowed = false;        // allowed users add to the product user and group
};

// The policy of a server of this process: its own user, the product user and
// the product group, no explicitly allowed users.
Policy default_policy();

// True for root, the server's own user, and then either an allowed user or
// (with none allowed, or beside them when the policy says so) the product
// user and members of the product group.
bool admitted(const Policy &policy, uid_t uid, gid_t gid);

} // namespace vt_peer
