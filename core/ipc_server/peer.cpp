// Admission of local peers, shared by the stream server and the datagram
// channel so that both apply one rule; and its counterpart on the client
// side, who may serve a socket of the suite (core/ipc/lipc_server_user.h).
#include "core/ipc_server/peer.h"
#include "core/ipc/lipc_server_user.h"
#include "core/log/log_report.h"

#include <vtux/install.h>
#include <vtux/log_types.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// Who may serve a socket, by its name.
enum class Servers {
    anyone,
    root_or_own,
    root_own_or_product,
};

// The sockets of the suite's own daemons. The registry's server is judged
// without the product user, whom the registry itself names: it is root's
// (systemd starts it) or this process's user's (an installation of one
// user's own). The others are also served as the product user, whom the
// watchdog runs them as by default. The outside daemons (vtmaild, vtmiscd,
// vtfiled and the like) are left out on purpose: they run as members of the
// product group, whom no client can tell from another member, so their
// sockets are taken as they are found.
struct SuiteSocket {
    const char *name;
    Servers servers;
};
constexpr SuiteSocket kSuiteSockets[] = {
    {"vtregd", Servers::root_or_own},
    {"vtlogd", Servers::root_own_or_product},
    {"vtmond", Servers::root_own_or_product},
    {"vtscand", Servers::root_own_or_product},
    {"vtscand2", Servers::root_own_or_product}, // the alternate scan daemon
};

Servers servers_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    for (const SuiteSocket &s : kSuiteSockets)
        if (strcmp(name, s.name) == 0)
            return s.servers;
    return Servers::anyone;
}

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The product user costs a registry exchange to learn: it is looked up
// again only when a server is neither root nor this process's user and the
// last answer is older than this, so a connect to root's daemons never asks,
// and a server planted at many names makes a process ask at most this often.
constexpr int64_t kProductUserFreshMs = 10000;

struct ProductUser {
    std::mutex mutex;
    bool known = false;
    int64_t looked_ms = 0;
    uid_t uid = static_cast<uid_t>(-1);
};

uid_t product_user()
{
    static ProductUser *cache = new ProductUser; // never destroyed: clients connect until the process ends
    int64_t now = steady_ms();
    {
        std::lock_guard<std::mutex> lock(cache->mutex);
        if (cache->known && now - cache->looked_ms < kProductUserFreshMs)
            return cache->uid;
    }
    // Asked without the lock: the question goes to the registry, whose
    // server is judged here too (without the product user).
    uid_t uid = vtuid(nullptr, 0);
    std::lock_guard<std::mutex> lock(cache->mutex);
    cache->known = true;
    cache->looked_ms = now;
    cache->uid = uid;
    return uid;
}

std::string user_text(uid_t uid)
{
    if (uid == static_cast<uid_t>(-1))
        return "unknown (its credentials cannot be read)";
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd pw{}, *res = nullptr;
    std::string id = std::to_string(uid);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr)
        return id;
    return std::string(pw.pw_name) + " (" + id + ")";
}

// Says a refused server once per socket and user: to standard error (a
// console's user reads it there, a starting daemon's launcher too) and to
// the log. Kept for a bounded number of pairs, as a planted server can be
// met at every connect.
void report_refusal(const char *path, uid_t uid, Servers servers)
{
    static std::mutex *mutex = new std::mutex;
    static auto *said = new std::set<std::pair<std::string, uid_t>>;
    {
        std::lock_guard<std::mutex> lock(*mutex);
        if (!said->insert({path, uid}).second)
            return;
        if (said->size() > 64)
            said->clear();
    }
    const char *whom = servers == Servers::root_or_own ? "root or this program's user"
                                                       : "root, this program's user or the product user";
    char line[4096 + 512];
    snprintf(line, sizeof line, "the socket \"%s\" is served by user %s, not by %s; it is not used", path,
             user_text(uid).c_str(), whom);
    fprintf(stderr, "Error: %s\n", line);
    log_report(LOG_MSG_ERROR, line);
}

} // namespace

bool lipc::server_admitted(const char *path, const ucred &server)
{
    Servers servers = servers_of(path);
    if (servers == Servers::anyone)
        return true;
    const uid_t none = static_cast<uid_t>(-1);
    // The effective user: a program started set-user-ID acts with its
    // owner's rights, which the user who started it must not stand in for.
    if (server.uid != none && (server.uid == 0 || server.uid == geteuid()))
        return true;
    if (servers == Servers::root_own_or_product && server.uid != none && server.uid == product_user())
        return true;
    report_refusal(path, server.uid, servers);
    return false;
}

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
