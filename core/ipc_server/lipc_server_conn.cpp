// What is done to a server connection by whichever thread reads or holds
// it: the payload budget, closing, arming, reading a request and queueing
// it as ready.
#include "core/ipc_server/lipc_server_internal.h"

#include "core/base/clock.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

namespace lipc {

namespace {

// Payloads being received and held, process-wide: each connection may send
// up to LIPC_MAX_PAYLOAD, and many at once would take the daemon's memory.
// A connection whose payload does not fit waits (unread, in the kernel's
// socket buffer) until others are released; one always fits, so a single
// large request never waits for nothing.
constexpr uint64_t kPayloadBudget = 64u * 1024 * 1024;
std::atomic<uint64_t> g_payload_bytes{0};

// Takes room in the payload budget for a buffer of `capacity` bytes; false
// when it does not fit now.
bool charge_budget(lipc_connection *c, uint32_t capacity)
{
    uint64_t extra = capacity > c->budget_charge ? capacity - c->budget_charge : 0;
    uint64_t cur = g_payload_bytes.load();
    do {
        if (cur != 0 && cur + extra > kPayloadBudget)
            return false;
    } while (!g_payload_bytes.compare_exchange_weak(cur, cur + extra));
    c->budget_charge += static_cast<uint32_t>(extra);
    return true;
}

} // namespace

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

lipc_server *server_of(lipc_handle *h)
{
    return h != nullptr && h->kind == lipc_kind::server ? static_cast<lipc_server *>(h->record)
                                                        : nullptr;
}

void drop_ref(lipc_connection *c)
{
    if (c->refs.fetch_sub(1) == 1) {
        release_budget(c, true);
        lipc::free_connection(c);
    }
}

// Gives the connection's room back once its buffer is small again (or gone).
void release_budget(lipc_connection *c, bool freeing)
{
    if (c->budget_charge != 0 && (freeing || c->capacity <= lipc::kBufferKeep)) {
        g_payload_bytes.fetch_sub(c->budget_charge);
        c->budget_charge = 0;
    }
}

// Takes the connection off the parked list. Mutex held.
void unpark(lipc_server *s, lipc_connection *c)
{
    if (!c->in_parked)
        return;
    c->in_parked = false;
    s->kept.fetch_sub(1, std::memory_order_relaxed);
    auto it = std::find(s->parked.begin(), s->parked.end(), c);
    if (it != s->parked.end())
        s->parked.erase(it);
}

// Closes a connection for good; the caller holds the mutex (except at uninit).
void close_connection(lipc_server *s, lipc_connection *c)
{
    unpark(s, c);
    forget_aside(s, c);
    auto waiting = std::find(s->budget_waiting.begin(), s->budget_waiting.end(), c);
    if (waiting != s->budget_waiting.end())
        s->budget_waiting.erase(waiting);
    if (c->list == &s->ready)
        s->ready_count--;
    lipc::list_remove(c);
    count_held(s, c, -1);
    c->reader = kClosed;
    if (s->on_closed != nullptr)
        s->on_closed(s->handle, c);
    if (c->fd >= 0)
        epoll_ctl(s->epoll_fd.get(), EPOLL_CTL_DEL, c->fd, nullptr);
    lipc::close_socket(c);
    s->descriptor_freed = true;
    drop_ref(c);
}

// Hands an active connection to the listener: its next data (or end of
// stream) gives one event. Arming a socket that has data already reports it
// at once, so nothing that came in meanwhile is missed. Mutex held.
void arm(lipc_server *s, lipc_connection *c)
{
    unpark(s, c);
    c->reader = kArmed;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = c;
    if (epoll_ctl(s->epoll_fd.get(), EPOLL_CTL_MOD, c->fd, &ev) != 0) {
        fprintf(stderr, "%s: cannot watch a connection: %s\n", s->label.c_str(), strerror(errno));
        close_connection(s, c);
    }
}

// Tells the workers of one more request on the ready list, after it was
// counted in ready_count: a worker that is awake takes it when it looks
// there next, so only sleeping ones need the eventfd (each write is an edge
// that wakes one more).
void post_ready(lipc_server *s)
{
    if (s->sleepers.load() > 0)
        eventfd_write(s->ready_fd.get(), 1);
}

namespace {

// read_step without its stamp.
Read read_message(lipc_connection *c)
{
    int err = 0;
    if (!c->header_taken) {
        Io io = lipc::receive_header(c, nullptr, &err, false);
        if (io == Io::would_block)
            return Read::pending;
        if (io != Io::done)
            return Read::failed;
        c->header = lipc::parse_header(c->header_bytes);
        if (c->header.magic != LIPC_MAGIC || c->header.header_size != LIPC_HEADER_SIZE ||
            c->header.length > LIPC_MAX_PAYLOAD)
            return Read::failed;
        if (c->header.length > c->capacity && c->header.length > lipc::kBufferKeep &&
            !charge_budget(c, lipc::reserve_size(c->header.length)))
            return Read::over_budget;
        if (!lipc::reserve(c, c->header.length))
            return Read::failed;
        lipc::take_header(c);
        if (c->header.length == 0) // never queued: closed when anything further arrives
            return c->extra != 0 ? Read::failed : Read::pending;
        if (c->message_done)
            return Read::complete;
    } else if (c->header.length == 0) {
        return Read::failed;
    }
    Io io = lipc::receive_payload(c, nullptr, &err);
    if (io == Io::would_block)
        return Read::pending;
    return io == Io::done ? Read::complete : Read::failed;
}

} // namespace

// Reads what the connection has. Called by its one reader without the mutex;
// a failed connection is closed by the caller.
Read read_step(lipc_connection *c)
{
    const uint32_t before = c->received;
    Read r = read_message(c);
    // A part of a request came: its peer is not idle (the clock is read
    // only then, not for every request).
    if (r == Read::pending && c->received != before)
        c->idle_since_ms.store(vt_clock::steady_ms(), std::memory_order_relaxed);
    return r;
}

// Mutex held.
void queue_ready(lipc_server *s, lipc_connection *c)
{
    c->reader = kQueued;
    lipc::list_remove(c);
    lipc::list_append(&s->ready, c);
    s->ready_count++;
}

// Leaves a connection whose payload does not fit the budget to the listener,
// which reads it again when room may have come free. Mutex held.
void wait_for_budget(lipc_server *s, lipc_connection *c)
{
    unpark(s, c);
    c->reader = kArmed; // the listener's, outside its epoll set
    try {
        s->budget_waiting.push_back(c);
    } catch (const std::bad_alloc &) {
        close_connection(s, c);
        return;
    }
    if (claim_wake(s))
        send_wake(s, true);
}

// What the reader of a connection does after a read step. Mutex held;
// true when a request became ready.
bool after_read(lipc_server *s, lipc_connection *c, Read r)
{
    switch (r) {
    case Read::pending:
        arm(s, c);
        return false;
    case Read::failed:
        close_connection(s, c);
        return false;
    case Read::over_budget:
        wait_for_budget(s, c);
        return false;
    case Read::complete:
        queue_ready(s, c);
        return true;
    }
    return false;
}

} // namespace lipc
