// Answers set aside: the rest of an answer that its socket did not take at
// once, sent by the listener as the peer reads it (lipc_server_internal.h).
// The worker that replied hands it over and goes on; a request released
// meanwhile leaves its connection to the listener, which reads it again
// once the answer is out, or closes it when the peer is dropped. A request
// still held when its peer is dropped (the registry keeps a watcher's
// connection for its notifications) finds its socket shut down, and its
// holder closes it, so that the descriptor never changes hands while the
// holder may still look at it.
#include "core/ipc_server/lipc_server_internal.h"

#include "core/base/clock.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <new>

namespace lipc {

namespace {

// The entry of the connection's answer set aside; null when there is none.
AsideAnswer *aside_of(lipc_server *s, const lipc_connection *c)
{
    for (auto &a : s->aside)
        if (a->c == c)
            return a.get();
    return nullptr;
}

// Takes the entry out of the listener's set and the list; its connection
// is then no longer the listener's to send on.
void unlist(lipc_server *s, AsideAnswer *a)
{
    if (a->c->fd >= 0)
        epoll_ctl(s->listen_epoll_fd.get(), EPOLL_CTL_DEL, a->c->fd, nullptr);
    s->aside_bytes -= a->bytes.size();
    auto it = std::find_if(s->aside.begin(), s->aside.end(), [a](const auto &p) { return p.get() == a; });
    s->aside.erase(it);
}

// The peer did not take its answer: a released connection is closed, a
// held one shut down for its holder to close.
void drop(lipc_server *s, AsideAnswer *a)
{
    lipc_connection *c = a->c;
    bool released = a->released;
    unlist(s, a);
    if (released) {
        c->aside.store(kNoAside, std::memory_order_release);
        close_connection(s, c);
        return;
    }
    shutdown(c->fd, SHUT_RDWR);
    c->aside.store(kDropped, std::memory_order_release);
}

// The answer went out: a released connection is read again, as its release
// would have had it; true when that found a complete request.
bool finish(lipc_server *s, AsideAnswer *a)
{
    lipc_connection *c = a->c;
    bool released = a->released;
    unlist(s, a);
    c->aside.store(kNoAside, std::memory_order_release);
    if (!released)
        return false;
    c->idle_since_ms.store(vt_clock::steady_ms(), std::memory_order_relaxed);
    unpark(s, c);
    // A peer that sent its next request early may have it read already.
    return after_read(s, c, c->received != 0 ? read_step(c) : Read::pending);
}

// The 24-byte header of a reply on the connection.
void reply_header(const lipc_connection *c, uint32_t length, uint8_t *out)
{
    lipc::put_header(out, c->reply_id.load(std::memory_order_relaxed), 0, length);
}

// Makes room within kAsideMost for `adding` more bytes set aside for `c`
// (whose answer set aside is `own`, or null for a first one). The bound is
// shared evenly by the users with answers set aside, c's counted: while it
// would be passed, the answer that its peer has taken nothing of for
// longest among those of users past their shares (c's own, but for `own`,
// when c's user would pass hers) is dropped. One user's peers that do not
// read thus make room for each other's and for another user's answers,
// and never take another user's share. False when no answer can go, c's
// own answers then passing its user's share; nobody is dropped for c then
// beyond those dropped already. Mutex held.
bool make_room(lipc_server *s, const lipc_connection *c, const AsideAnswer *own, uint64_t adding)
{
    if (s->aside_bytes + adding <= kAsideMost)
        return true;
    std::map<uid_t, uint64_t> used; // per user, c's with what it adds
    try {
        for (const auto &a : s->aside)
            used[a->c->peer_uid] += a->bytes.size();
        used[c->peer_uid] += adding;
    } catch (const std::bad_alloc &) {
        return false;
    }
    while (s->aside_bytes + adding > kAsideMost) {
        const uint64_t share = kAsideMost / used.size();
        AsideAnswer *stalled = nullptr;
        for (const auto &a : s->aside)
            if (a.get() != own && used.at(a->c->peer_uid) > share &&
                (stalled == nullptr || a->progress_ms < stalled->progress_ms))
                stalled = a.get();
        if (stalled == nullptr)
            return false;
        const uid_t uid = stalled->c->peer_uid;
        note(s, Notice::no_room, uid, stalled->c->peer_pid);
        if ((used.at(uid) -= stalled->bytes.size()) == 0)
            used.erase(uid); // not c's: c's holds what it adds
        drop(s, stalled);
    }
    return true;
}

} // namespace

bool set_aside(lipc_server *s, lipc_connection *c, const void *payload, uint32_t length)
{
    auto a = std::unique_ptr<AsideAnswer>(new (std::nothrow) AsideAnswer);
    if (!a)
        return false;
    const uint32_t from = c->sent;
    try {
        a->bytes.reserve(LIPC_HEADER_SIZE + length - from);
        if (from < LIPC_HEADER_SIZE)
            a->bytes.assign(c->out_header + from, c->out_header + LIPC_HEADER_SIZE);
        const auto *p = static_cast<const uint8_t *>(payload);
        uint32_t skip = from > LIPC_HEADER_SIZE ? from - LIPC_HEADER_SIZE : 0;
        if (length > skip)
            a->bytes.insert(a->bytes.end(), p + skip, p + length);
    } catch (const std::bad_alloc &) {
        return false;
    }
    a->c = c;
    a->progress_ms = vt_clock::steady_ms();
    bool wake = false;
    {
        std::lock_guard<lipc::Mutex> lock(s->mutex);
        if (!make_room(s, c, nullptr, a->bytes.size())) {
            note(s, Notice::no_room, c->peer_uid, c->peer_pid);
            return false;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.ptr = a.get();
        if (epoll_ctl(s->listen_epoll_fd.get(), EPOLL_CTL_ADD, c->fd, &ev) != 0)
            return false;
        try {
            s->aside.push_back(std::move(a));
        } catch (const std::bad_alloc &) {
            epoll_ctl(s->listen_epoll_fd.get(), EPOLL_CTL_DEL, c->fd, nullptr);
            return false;
        }
        s->aside_bytes += s->aside.back()->bytes.size();
        c->sent = 0;
        c->aside.store(kAside, std::memory_order_release);
        // A listener asleep for long must start watching the time.
        wake = claim_wake(s);
    }
    if (wake)
        send_wake(s, false);
    return true;
}

Added add_aside(lipc_server *s, lipc_connection *c, const void *payload, uint32_t length)
{
    std::lock_guard<lipc::Mutex> lock(s->mutex);
    AsideAnswer *a = aside_of(s, c);
    if (a == nullptr)
        return c->aside.load(std::memory_order_acquire) == kDropped ? Added::dropped : Added::gone_out;
    if (!make_room(s, c, a, LIPC_HEADER_SIZE + uint64_t{length})) {
        note(s, Notice::no_room, c->peer_uid, c->peer_pid);
        return Added::refused;
    }
    uint8_t header[LIPC_HEADER_SIZE];
    reply_header(c, length, header);
    const size_t before = a->bytes.size();
    try {
        a->bytes.insert(a->bytes.end(), header, header + LIPC_HEADER_SIZE);
        if (length != 0)
            a->bytes.insert(a->bytes.end(), static_cast<const uint8_t *>(payload),
                            static_cast<const uint8_t *>(payload) + length);
    } catch (const std::bad_alloc &) {
        a->bytes.resize(before);
        return Added::refused;
    }
    s->aside_bytes += LIPC_HEADER_SIZE + length;
    return Added::kept;
}

bool release_aside(lipc_server *s, lipc_connection *c)
{
    AsideAnswer *a = aside_of(s, c);
    if (a == nullptr)
        return false;
    a->released = true;
    return true;
}

void forget_aside(lipc_server *s, lipc_connection *c)
{
    if (c->aside.load(std::memory_order_acquire) != kAside)
        return;
    if (AsideAnswer *a = aside_of(s, c))
        unlist(s, a);
    c->aside.store(kNoAside, std::memory_order_release);
}

int aside_timeout_ms(const lipc_server *s)
{
    if (s->aside.empty())
        return -1;
    int64_t now = vt_clock::steady_ms();
    int64_t next = INT64_MAX;
    for (const auto &a : s->aside)
        next = std::min(next, a->progress_ms + kReplyStallMs);
    return static_cast<int>(
        vt_clock::wait_ms(static_cast<unsigned>(std::clamp<int64_t>(next - now, 0, kReplyStallMs))));
}

bool serve_aside(lipc_server *s, AsideAnswer *a)
{
    // The entry may have gone while the listener waited (its connection
    // closed by its holder).
    if (std::none_of(s->aside.begin(), s->aside.end(), [a](const auto &p) { return p.get() == a; }))
        return false;
    while (a->sent < a->bytes.size()) {
        ssize_t w = send(a->c->fd, a->bytes.data() + a->sent, a->bytes.size() - a->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            a->sent += static_cast<size_t>(w);
            a->progress_ms = vt_clock::steady_ms();
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        drop(s, a);
        return false;
    }
    return finish(s, a);
}

void expire_aside(lipc_server *s)
{
    int64_t now = vt_clock::steady_ms();
    for (size_t i = s->aside.size(); i-- > 0;) {
        AsideAnswer *a = s->aside[i].get();
        if (now - a->progress_ms >= kReplyStallMs)
            drop(s, a);
    }
}

} // namespace lipc
