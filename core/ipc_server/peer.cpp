// Admission of local peers, shared by the stream server and the datagram
// channel so that both apply one rule.
#include "core/ipc_server/peer.h"

#include <vtux/install.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Membership through the user's primary or supplementary groups.
bool user_in_group(uid_t uid, gid_t gid)
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd pw{}, *res = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr)
        return false;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0)
            return false;
    }
    groups.resize(static_cast<size_t>(n));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

} // namespace

namespace vt_peer {

Policy default_policy()
{
    Policy p;
    p.own_uid = getuid();
    p.product_uid = vtuid(nullptr, 0);
    p.product_gid = vtgid(nullptr, 0);
    return p;
}

bool admitted(const Policy &p, uid_t uid, gid_t gid)
{
    if (uid == 0 || uid == p.own_uid)
        return true;
    if (!p.allowed.empty()) {
        if (std::find(p.allowed.begin(), p.allowed.end(), uid) != p.allowed.end())
            return true;
        if (!p.product_beside_allowed)
            return false;
    }
    if (p.product_uid != static_cast<uid_t>(-1) && uid == p.product_uid)
        return true;
    if (p.product_gid == static_cast<gid_t>(-1))
        return false;
    return gid == p.product_gid || user_in_group(uid, p.product_gid);
}

} // namespace vt_peer
