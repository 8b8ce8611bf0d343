// Room on a local-IPC server endpoint, shared per user: the connections one
// user may hold, the idle connections that go, and the lines that say what
// was refused or dropped for want of room (lipc_server_internal.h).
//
// Admission says who may talk to a daemon, not how much of it one peer may
// take. A member of the product group who opens connections until the
// daemon runs out of descriptors, and holds them open without a word,
// would shut everyone else out, root's own programs and the daemon's
// recovery among them. So each user but root and the daemon's own holds at
// most a quarter of the daemon's descriptors (its limit, RLIMIT_NOFILE, as
// it is when a connection comes), and all such users together at most
// half: the other half stays for root, the daemon's own user and the
// daemon's own files, whose connections are never refused for room. A
// connection that waits for its next request and sends nothing for
// kIdleDropMs is dropped, so that room held for nothing comes back.
//
// How the listener drops an idle connection: it shuts the socket down and
// leaves the close to whoever reads it next, who then finds the end of the
// stream, as for a peer that went away. Only the one given an armed
// connection's event may read or close it, and its record may be freed by
// that reader at any time, so the listener never closes an armed
// connection itself: it only marks it as looked at (kLooked) for the few
// system calls it makes on the socket, and a worker given its event
// meanwhile waits until the mark is gone (claim_armed).
//
// Lines: what is refused or dropped is counted per kind and user; the first
// of a minute is said at once, and what came after it is said with its
// count when that minute ends, so that one user's thousands of connections
// give one line a minute, and every refusal is told. Minutes and the idle
// time are read on the clock of core/base/clock.h, which tests move.
#include "core/ipc_server/lipc_server_internal.h"

#include "core/base/clock.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <unordered_set>

namespace lipc {

namespace {

// A bounded user holds at most 1/kUserShare of the descriptors, all
// bounded users together 1/kBoundedShare.
constexpr uint64_t kUserShare = 4;
constexpr uint64_t kBoundedShare = 2;
// How often, at most, the listener walks the connections for idle ones:
// an idle connection goes between kIdleDropMs and this much later (a
// second later when a worker waited on it at the due time).
constexpr int64_t kIdleLookMs = 5000;
constexpr int64_t kBusyLookMs = 1000;
// At most one line a minute per kind and user.
constexpr int64_t kLineEveryMs = 60000;
// Users whose counts are kept at once; a crowd of users beyond it has its
// counts told and forgotten.
constexpr size_t kNoticeUsersMax = 1024;

std::string line_of(Notice kind, uid_t uid, uint32_t count, int32_t pid)
{
    const char *s = count == 1 ? "" : "s";
    char text[256];
    switch (kind) {
    case Notice::refused:
        snprintf(text, sizeof text, "refused %u connection%s of user %u (last by process %d)", count, s,
                 static_cast<unsigned>(uid), pid);
        break;
    case Notice::too_many:
        snprintf(text, sizeof text,
                 "refused %u connection%s of user %u, who holds as many as one user may (last by process %d)", count, s,
                 static_cast<unsigned>(uid), pid);
        break;
    case Notice::no_room:
        snprintf(text, sizeof text,
                 "closed %u connection%s of user %u whose answers were not read, for room to answer others (last "
                 "by process %d)",
                 count, s, static_cast<unsigned>(uid), pid);
        break;
    }
    return text;
}

// Says the count of an entry and starts its minute. Mutex held.
void say(lipc_server *s, std::pair<uint8_t, uid_t> key, lipc_server::Notice &n, int64_t now)
{
    s->lines.push_back(line_of(static_cast<Notice>(key.first), key.second, n.count, n.last_pid));
    n.logged_ms = now;
    n.count = 0;
}

} // namespace

bool claim_armed(lipc_connection *c)
{
    while (true) {
        uint8_t expect = kArmed;
        if (c->reader.compare_exchange_strong(expect, kReading))
            return true;
        if (expect != kLooked)
            return false;
        std::this_thread::yield(); // the listener's look is a few system calls
    }
}

bool bounded(const lipc_server *s, uid_t uid)
{
    return uid != 0 && uid != s->peers.own_uid;
}

bool room_for(const lipc_server *s, uid_t uid, uint64_t limit)
{
    if (!bounded(s, uid))
        return true;
    auto it = s->held.find(uid);
    const uint64_t mine = it != s->held.end() ? it->second : 0;
    return mine < limit / kUserShare && s->held_bounded < limit / kBoundedShare;
}

void count_held(lipc_server *s, const lipc_connection *c, int change)
{
    if (!bounded(s, c->peer_uid))
        return;
    if (change > 0) {
        s->held[c->peer_uid]++;
        s->held_bounded++;
        return;
    }
    auto it = s->held.find(c->peer_uid);
    if (it == s->held.end())
        return;
    if (--it->second == 0)
        s->held.erase(it);
    s->held_bounded--;
}

void note(lipc_server *s, Notice kind, uid_t uid, uint32_t pid)
{
    const int64_t now = vt_clock::steady_ms();
    const auto key = std::make_pair(static_cast<uint8_t>(kind), uid);
    auto it = s->notices.find(key);
    if (it == s->notices.end()) {
        if (s->notices.size() >= kNoticeUsersMax) {
            for (auto &[k, n] : s->notices)
                if (n.count != 0)
                    say(s, k, n, now);
            s->notices.clear();
        }
        it = s->notices.emplace(key, lipc_server::Notice{now - kLineEveryMs, 0, 0}).first;
    }
    it->second.count++;
    it->second.last_pid = static_cast<int32_t>(pid);
    if (now - it->second.logged_ms < kLineEveryMs)
        return; // told when its minute ends
    say(s, key, it->second, now);
    // The listener says the lines; one that sleeps is woken for it (at most
    // once a minute per user and kind, so the listener may wake itself).
    if (!s->wake_pending) {
        s->wake_pending = true;
        send_wake(s, true);
    }
}

void take_lines(lipc_server *s, std::vector<std::string> *out)
{
    const int64_t now = vt_clock::steady_ms();
    for (auto it = s->notices.begin(); it != s->notices.end();) {
        if (now - it->second.logged_ms >= kLineEveryMs) {
            if (it->second.count == 0) {
                // Its minute is over with nothing more to tell: the next
                // one is said at once, as a first.
                it = s->notices.erase(it);
                continue;
            }
            say(s, it->first, it->second, now);
        }
        ++it;
    }
    for (std::string &line : s->lines)
        out->push_back(std::move(line));
    s->lines.clear();
}

int lines_timeout_ms(const lipc_server *s)
{
    const int64_t now = vt_clock::steady_ms();
    int64_t next = -1;
    for (const auto &[key, n] : s->notices) {
        // An entry without a count is forgotten at the next look anyway.
        if (n.count == 0)
            continue;
        const int64_t left = std::clamp<int64_t>(n.logged_ms + kLineEveryMs - now, 0, kLineEveryMs);
        next = next < 0 ? left : std::min(next, left);
    }
    return next < 0 ? -1 : static_cast<int>(vt_clock::wait_ms(static_cast<unsigned>(next)));
}

void drop_idle(lipc_server *s)
{
    const int64_t now = vt_clock::steady_ms();
    if (now < s->idle_look_ms)
        return;
    // Connections waiting for room in the payload budget wait for this
    // endpoint, not their peers.
    std::unordered_set<const lipc_connection *> waiting(s->budget_waiting.begin(), s->budget_waiting.end());
    int64_t next = now + kIdleLookMs;
    for (lipc_connection *c = s->active.head; c != nullptr; c = c->next) {
        // Armed: in the work set, waiting for its peer. Kept or being read
        // by a worker: waiting too, but a worker waits on it for the
        // moment. Any other is busy (its request held, its answer set
        // aside, or being closed).
        const uint8_t reader = c->reader.load();
        if ((reader != kArmed && reader != kParked && reader != kReading) || waiting.count(c) != 0)
            continue;
        const int64_t due = c->idle_since_ms.load(std::memory_order_relaxed) + kIdleDropMs;
        if (reader != kArmed || now < due) {
            next = std::min(next, std::max(due, now + kBusyLookMs));
            continue;
        }
        uint8_t expect = kArmed;
        if (!c->reader.compare_exchange_strong(expect, kLooked)) {
            next = std::min(next, now + kBusyLookMs); // a worker has just taken it
            continue;
        }
        // Bytes that came meanwhile are read as any request.
        int pending = 0;
        if (ioctl(c->fd, FIONREAD, &pending) == 0 && pending == 0)
            shutdown(c->fd, SHUT_RDWR);
        c->idle_since_ms.store(now, std::memory_order_relaxed);
        c->reader.store(kArmed);
    }
    s->idle_look_ms = next;
}

int idle_timeout_ms(const lipc_server *s)
{
    if (s->active.head == nullptr)
        return -1;
    const int64_t left = std::clamp<int64_t>(s->idle_look_ms - vt_clock::steady_ms(), 0, kIdleLookMs);
    return static_cast<int>(vt_clock::wait_ms(static_cast<unsigned>(left)));
}

} // namespace lipc
