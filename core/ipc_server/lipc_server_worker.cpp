// The workers' side of a local-IPC server: receiving a request (from the
// connection the worker kept, the ready list or the work set), replying and
// releasing it.
#include "core/ipc_server/lipc_server_internal.h"

#include "core/base/clock.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>

namespace lipc {

namespace {

// The connection this thread released last and keeps for its next receive;
// the slot holds a reference, so that the record outlives a close by others.
struct ParkSlot {
    const lipc_server *server = nullptr;
    uint64_t server_serial = 0;
    lipc_connection *connection = nullptr;
    // The request this thread holds came from the connection it claimed
    // here: the connection is still on the parked list, and releasing the
    // request may park it again without the mutex. A slot that was not
    // claimed may be stale: the listener arms a parked connection whose
    // thread does not receive again (a thread that answers requests others
    // received never does), which takes it off the list, and a connection
    // marked parked off the list would never be read again.
    bool claimed = false;
    ParkSlot() = default;
    ParkSlot(const ParkSlot &) = delete;
    ParkSlot &operator=(const ParkSlot &) = delete;
    ~ParkSlot() { release(); }
    void release()
    {
        if (connection != nullptr)
            drop_ref(connection);
        connection = nullptr;
        server = nullptr;
        claimed = false;
    }
};
thread_local ParkSlot tl_park;

// Counts the thread as asleep on the work set from here on; false (and not
// counted) when a ready request waits, which it is to take instead. With
// post_ready's order (count the request, then look for sleepers) either the
// poster sees the sleeper or the sleeper sees the request.
bool begin_sleep(lipc_server *s)
{
    s->sleepers.fetch_add(1);
    if (s->ready_count.load() == 0)
        return true;
    s->sleepers.fetch_sub(1);
    return false;
}

// Ends what begin_sleep began.
void end_sleep(lipc_server *s)
{
    s->sleepers.fetch_sub(1);
}

// Takes the oldest ready request as this worker's; null when there is none.
// Mutex held.
lipc_connection *hand_out_locked(lipc_server *s)
{
    lipc_connection *c = lipc::list_pop_front(&s->ready);
    if (c != nullptr) {
        s->ready_count--;
        lipc::list_append(&s->active, c);
        c->reply_id.store(c->header.id, std::memory_order_relaxed);
    }
    return c;
}

// Serves a connection that this worker read after an event or on its own
// socket: a complete request is the worker's own unless older ones wait
// (those come first, so the order of completion holds). Null when the
// worker has nothing to serve from it. The connection stays on its lists
// while the worker holds it, so that taking it needs no mutex.
lipc_connection *after_worker_read(lipc_server *s, lipc_connection *c, Read r)
{
    if (r == Read::complete && s->ready_count.load() == 0) {
        c->reader = kQueued;
        c->reply_id.store(c->header.id, std::memory_order_relaxed);
        return c;
    }
    std::unique_lock<lipc::Mutex> lock(s->mutex);
    bool queued = after_read(s, c, r);
    lock.unlock();
    if (queued)
        post_ready(s);
    return nullptr;
}

// Takes the oldest ready request, if there is one.
lipc_connection *take_ready(lipc_server *s)
{
    if (s->ready_count.load() == 0)
        return nullptr;
    lipc_connection *c;
    {
        std::lock_guard<lipc::Mutex> lock(s->mutex);
        c = hand_out_locked(s);
    }
    // One wake-up may have stood for several requests: pass it on.
    if (c != nullptr && s->ready_count.load() > 0)
        post_ready(s);
    return c;
}

// Events one wait on the work set takes when no other worker is receiving.
constexpr int kWorkBatch = 8;

// Whether this thread found more work waiting than it could take at its
// last look: it then looks at the work set before sleeping on a kept
// connection, and hands released connections straight back to the work set
// (keeping one costs a move in and out of the parked list, and a change of
// the thread's wait set, per request).
thread_local bool tl_busy = false;

// Handles events of the work set, waiting up to `ms` for them: reads the
// connections they name. Returns a request this worker is to serve, or
// null. A worker that is the only one receiving takes several events at
// once: nobody else would serve them sooner, and each further request
// then costs its read alone (they wait on the ready list, in order).
lipc_connection *work_once(lipc_server *s, int ms)
{
    epoll_event ev[kWorkBatch];
    int max = s->receivers.load() == 1 ? kWorkBatch : 1;
    bool sleep = ms != 0;
    if (sleep && !begin_sleep(s))
        return nullptr; // a ready request: the caller takes it
    int n = epoll_wait(s->epoll_fd.get(), ev, max, ms);
    if (sleep)
        end_sleep(s);
    tl_busy = n > 1 || (n == 1 && !sleep) || s->ready_count.load() > 0;
    lipc_connection *mine = nullptr;
    Read reads[kWorkBatch];
    lipc_connection *rest[kWorkBatch];
    int rest_count = 0;
    for (int i = 0; i < n; i++) {
        if (ev[i].data.u64 == kReadyTag) {
            eventfd_t drained;
            eventfd_read(s->ready_fd.get(), &drained); // the ready list is looked at by the caller
            continue;
        }
        // An armed connection gives one event, to this thread only, and
        // nobody else reads or closes it: the pointer is good.
        auto *c = static_cast<lipc_connection *>(ev[i].data.ptr);
        if (!claim_armed(c))
            continue;
        Read r = read_step(c);
        if (mine == nullptr && r == Read::complete && s->ready_count.load() == 0) {
            mine = after_worker_read(s, c, r);
            continue;
        }
        reads[rest_count] = r;
        rest[rest_count++] = c;
    }
    if (rest_count == 0)
        return mine;
    int queued = 0;
    {
        std::lock_guard<lipc::Mutex> lock(s->mutex);
        for (int i = 0; i < rest_count; i++)
            queued += after_read(s, rest[i], reads[i]) ? 1 : 0;
        if (mine == nullptr && queued > 0) {
            mine = hand_out_locked(s);
            queued--;
        }
    }
    for (int i = 0; i < queued; i++)
        post_ready(s);
    return mine;
}

// A worker without a kept connection: ready requests first, else whatever
// the work set brings.
lipc_connection *wait_ready(lipc_server *s, lipc::Budget &budget)
{
    while (true) {
        if (lipc_connection *c = take_ready(s))
            return c;
        if (lipc_connection *c = work_once(s, budget.poll_ms()))
            return c;
        if (budget.expired())
            return take_ready(s);
    }
}

// Whether `c` is the connection this thread keeps on `s`.
bool kept_here(const lipc_server *s, const lipc_connection *c)
{
    return tl_park.connection == c && tl_park.server == s && tl_park.server_serial == s->serial;
}

// The connection this thread kept on `s`, now claimed for reading; the slot
// keeps it while the claim holds (the worker parks it again when it
// releases its request) and is emptied otherwise.
lipc_connection *claim_parked(lipc_server *s)
{
    lipc_connection *c = tl_park.connection;
    if (c == nullptr)
        return nullptr;
    uint8_t expect = kParked;
    // The slot's reference keeps the record; the endpoint's keeps it beyond
    // the claim, as only the claimer may close it now.
    if (kept_here(s, c) && c->reader.compare_exchange_strong(expect, kReading))
        return c;
    tl_park.release();
    return nullptr;
}

// A worker's own epoll set on one endpoint: the connection it keeps and the
// work set. Waiting on it costs one call that touches nothing shared; a
// poll of the work set itself would take the work set's lock, which every
// worker shares, on every wait.
struct WaitSet {
    const lipc_server *server = nullptr;
    uint64_t server_serial = 0;
    int fd = -1;
    int watched_fd = -1;          // the kept connection's socket in it, or -1
    uint64_t watched_serial = 0;  // and that connection's serial
    WaitSet() = default;
    WaitSet(const WaitSet &) = delete;
    WaitSet &operator=(const WaitSet &) = delete;
    ~WaitSet()
    {
        if (fd >= 0)
            close(fd);
    }
};
thread_local WaitSet tl_wait;

// This thread's set on `s`, watching `c`; -1 when it cannot be had.
int wait_set_for(lipc_server *s, lipc_connection *c)
{
    WaitSet &w = tl_wait;
    // Another endpoint, or another connection to watch: a new set. The
    // socket watched before may be closed, and its number another thread's
    // descriptor now; a fresh set never names it.
    if (w.fd >= 0 && (w.server != s || w.server_serial != s->serial || w.watched_fd != c->fd ||
                      w.watched_serial != c->serial)) {
        close(w.fd);
        w.fd = -1;
    }
    if (w.fd < 0) {
        int fd = epoll_create1(EPOLL_CLOEXEC);
        if (fd < 0)
            return -1;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWorkTag;
        if (epoll_ctl(fd, EPOLL_CTL_ADD, s->epoll_fd.get(), &ev) != 0) {
            close(fd);
            return -1;
        }
        w.fd = fd;
        w.server = s;
        w.server_serial = s->serial;
        w.watched_fd = -1;
    }
    if (w.watched_fd < 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kOwnTag;
        if (epoll_ctl(w.fd, EPOLL_CTL_ADD, c->fd, &ev) != 0)
            return -1;
        w.watched_fd = c->fd;
        w.watched_serial = c->serial;
    }
    return w.fd;
}

// Waits up to `ms` for the kept connection (p[0]) or the work set (p[1]);
// the result as poll gives it.
int wait_kept(lipc_server *s, lipc_connection *c, pollfd (&p)[2], int ms)
{
    int set = wait_set_for(s, c);
    if (set < 0)
        return poll(p, 2, ms);
    epoll_event ev[2];
    int n = epoll_wait(set, ev, 2, ms);
    for (int i = 0; i < n; i++)
        p[ev[i].data.u64 == kOwnTag ? 0 : 1].revents = POLLIN;
    return n;
}

enum class Parked { served, gone, timeout };

// How many connections workers of an endpoint may keep with every one of
// them still spinning: half the processors (at least one).
int spinning_kept()
{
    static const int n = [] {
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        return cpus >= 4 ? static_cast<int>(cpus / 2) : 1;
    }();
    return n;
}

// A spinning worker looks at the work set only every this many reads of its
// kept connection: each look is a call of its own, and a request on another
// connection is mostly taken by a worker asleep on the work set anyway.
constexpr int kSpinReadsPerWorkLook = 4;

// Spins on the reads of the claimed connection (see SpinWindow), so that a
// spun exchange costs the read that takes the request and no poll before
// it. Returns what the last read gave; the spin also ends, with
// Read::pending and `*others` set, when other requests wait (ready or on
// the work set), so that it never holds them up.
Read spin_on_kept(lipc_server *s, lipc_connection *c, bool *others)
{
    *others = false;
    lipc::SpinWindow window(true);
    if (!window.open())
        return Read::pending;
    int reads = 0;
    do {
        Read r = read_step(c);
        if (r != Read::pending) {
            window.caught();
            return r;
        }
        bool waiting = s->ready_count.load(std::memory_order_relaxed) != 0;
        if (!waiting && ++reads % kSpinReadsPerWorkLook == 0) {
            pollfd work{s->epoll_fd.get(), POLLIN, 0};
            waiting = poll(&work, 1, 0) > 0;
        }
        if (waiting) {
            window.cut_short();
            *others = true;
            return Read::pending;
        }
    } while (window.go_on());
    return Read::pending;
}

// Whether this thread's last request came from the connection it kept.
thread_local bool tl_served_kept = true;

// Waits on the claimed connection, on ready requests and on the work set at
// once. Ready requests come first, so the order of completion holds; the
// kept connection goes back to the work set when the worker moves on.
Parked serve_parked(lipc_server *s, lipc_connection *c, lipc::Budget &budget, lipc_connection **out)
{
    // Serves another connection's request: the kept one goes back to the
    // work set.
    auto serve_other = [&](lipc_connection *other) {
        std::lock_guard<lipc::Mutex> lock(s->mutex);
        arm(s, c);
        *out = other;
        return Parked::served;
    };
    bool spun = false; // once per receive, before the first sleep
    while (true) {
        if (s->ready_count.load() > 0) {
            std::lock_guard<lipc::Mutex> lock(s->mutex);
            if (lipc_connection *other = hand_out_locked(s)) {
                arm(s, c);
                *out = other;
                return Parked::served;
            }
        }
        if (tl_busy) {
            // Others waited at the last look: serve them in turn before
            // sleeping on this connection.
            if (lipc_connection *other = work_once(s, 0))
                return serve_other(other);
            tl_busy = false;
            continue; // the ready list may have changed meanwhile
        }
        pollfd p[2] = {{c->fd, POLLIN, 0}, {s->epoll_fd.get(), POLLIN, 0}};
        int n;
        // Only a thread that serves one connection spins: one that went from
        // connection to connection has more work waiting anyway. It spins
        // when it is the only one waiting on its connection, or when workers
        // keep no more connections than half the processors: each client
        // then has a processor beside its worker's, whereas more spinners
        // would take the processors from their clients.
        bool spin = !spun && tl_served_kept &&
                    (s->pollers.load(std::memory_order_relaxed) == 1 ||
                     s->kept.load(std::memory_order_relaxed) <= spinning_kept()) &&
                    budget.poll_ms() != 0;
        spun = true;
        bool others = false;
        if (spin) {
            Read r = spin_on_kept(s, c, &others);
            if (r != Read::pending) {
                *out = after_worker_read(s, c, r);
                return *out != nullptr ? Parked::served : Parked::gone;
            }
        }
        if (others) {
            n = 1; // the work set below, the ready list at the top
            p[1].revents = POLLIN;
        } else {
            int ms = budget.poll_ms();
            if (ms != 0 && !begin_sleep(s))
                continue; // a ready request came: taken above
            n = wait_kept(s, c, p, ms);
            if (ms != 0)
                end_sleep(s);
        }
        if (n < 0 && errno != EINTR) {
            std::lock_guard<lipc::Mutex> lock(s->mutex);
            arm(s, c);
            return Parked::timeout;
        }
        if (n > 0 && p[0].revents != 0) {
            Read r = read_step(c);
            if (r != Read::pending) {
                *out = after_worker_read(s, c, r);
                return *out != nullptr ? Parked::served : Parked::gone;
            }
        }
        if (n > 0 && p[1].revents != 0) {
            // Another connection has data and no free worker took it.
            if (lipc_connection *other = work_once(s, 0))
                return serve_other(other);
        }
        if (budget.expired()) {
            std::lock_guard<lipc::Mutex> lock(s->mutex);
            arm(s, c);
            return Parked::timeout;
        }
    }
}

// Sends the rest of the reply within `timeout` milliseconds.
Io send_within(lipc_connection *c, const void *payload, uint32_t length, int timeout, int *err)
{
    lipc::Budget budget(timeout);
    return lipc::send_outgoing(c, payload, length, &budget, err);
}

// An answer its peer's socket did not take and that cannot be set aside
// (no room within the peer's share, memory): the connection closes at once,
// with an answer set aside before it, since the peer would wait for the
// missing one for ever. Its request is closed when released.
core_error_code refuse_answer(lipc_server *s, lipc_connection *c)
{
    {
        std::lock_guard<lipc::Mutex> lock(s->mutex);
        forget_aside(s, c);
    }
    lipc::close_socket(c);
    c->socket_closed = true;
    return VT_ETIMEOUT;
}

} // namespace

} // namespace lipc

using namespace lipc;

extern "C" {

core_error_code LIPC_server_recv_request(lipc_handle *handle, lipc_connection **request,
                                         uint32_t *zero1, uint32_t *zero2, void **payload,
                                         uint32_t *length, int timeout)
{
    if (zero1 != nullptr)
        *zero1 = 0;
    if (zero2 != nullptr)
        *zero2 = 0;
    lipc_server *s = server_of(handle);
    if (s == nullptr || request == nullptr)
        return VT_ETIMEOUT;
    lipc::Budget budget(timeout);
    lipc_connection *c = nullptr;
    s->receivers.fetch_add(1);
    struct Leave {
        lipc_server *s;
        ~Leave()
        {
            if (s->receivers.fetch_sub(1) == 1)
                all_workers_busy(s);
        }
    } leave{s};
    lipc_connection *mine = claim_parked(s);
    if (mine != nullptr) {
        // Counted as a poller before the ready requests are looked at, so
        // that a request queued from now on wakes it.
        s->pollers.fetch_add(1);
        Parked p = serve_parked(s, mine, budget, &c);
        s->pollers.fetch_sub(1);
        if (c != mine)
            tl_park.release(); // it went back to the work set, or is gone
        else
            tl_park.claimed = true;
        if (p == Parked::timeout)
            return VT_ETIMEOUT;
    }
    if (c == nullptr)
        c = wait_ready(s, budget);
    if (c == nullptr)
        return VT_ETIMEOUT;
    tl_served_kept = mine != nullptr && c == mine;
    *request = c;
    if (payload != nullptr)
        *payload = c->buffer;
    if (length != nullptr)
        *length = c->header.length;
    return VT_OK;
}

core_error_code LIPC_server_send_request_reply(lipc_handle *handle, lipc_connection *c, void *,
                                               const void *payload, uint32_t length, int timeout)
{
    lipc_server *s = server_of(handle);
    if (s == nullptr)
        return VT_OK;
    if (c == nullptr || (payload == nullptr && length != 0))
        return VT_EINVAL;
    if (c->socket_closed)
        return VT_EDISCONNECTED;
    uint8_t aside = c->aside.load(std::memory_order_acquire);
    if (aside == kAside) {
        // The answer before this one is still going out: this one follows
        // it, or (with a limit of the caller's) waits for a later call.
        if (timeout >= 0)
            return VT_ETIMEOUT;
        Added added = add_aside(s, c, payload, length);
        if (added == Added::kept)
            return VT_OK;
        if (added == Added::refused)
            return refuse_answer(s, c);
        // Gone out meanwhile, this one goes as any other.
        aside = added == Added::dropped ? kDropped : kNoAside;
    }
    if (aside == kDropped) {
        lipc::close_socket(c);
        c->socket_closed = true;
        return VT_EDISCONNECTED;
    }
    if (c->sent >= LIPC_HEADER_SIZE + length)
        return VT_EINVAL;
    // A time-out of 0 sends what goes out without waiting.
    if (c->sent == 0)
        lipc::put_header(c->out_header, c->reply_id.load(std::memory_order_relaxed), 0, length);
    int err = 0;
    // Without a limit of the caller's, what the socket does not take at once
    // is set aside for the listener, and this thread goes on.
    Io io = send_within(c, payload, length, timeout < 0 ? 0 : timeout, &err);
    if (io == Io::done) {
        c->sent = 0;
        c->reply_unfinished = false;
        return VT_OK;
    }
    if (io == Io::timeout && timeout < 0)
        return set_aside(s, c, payload, length) ? VT_OK : refuse_answer(s, c);
    if (io == Io::timeout) {
        c->reply_unfinished = true;
        return VT_ETIMEOUT;
    }
    lipc::close_socket(c);
    c->socket_closed = true;
    return err == ECONNRESET || err == EPIPE ? VT_EDISCONNECTED : VT_ESYSTEM;
}

core_error_code LIPC_server_destroy_request(lipc_handle *handle, lipc_connection *c)
{
    lipc_server *s = server_of(handle);
    if (s == nullptr)
        return VT_OK;
    if (c == nullptr)
        return VT_EINVAL;
    // A reply cut short leaves the peer's stream in the middle of a message
    // that would never be completed, one that never went out leaves the peer
    // without its answer: either way the connection cannot be used again.
    if ((c->sent != 0 || c->reply_unfinished) && !c->socket_closed) {
        lipc::close_socket(c);
        c->socket_closed = true;
    }
    // Waits for its next request from now on; stamped before anyone else
    // may read the connection.
    c->idle_since_ms.store(vt_clock::steady_ms(), std::memory_order_relaxed);
    lipc::start_next_message(c);
    lipc::shrink(c);
    release_budget(c, false);
    c->header = {};
    c->sent = 0;
    c->reply_unfinished = false;
    if (c->aside.load(std::memory_order_acquire) != kNoAside) {
        // The listener reads the connection again once its answer is out,
        // or closes it when the peer is dropped.
        std::lock_guard<lipc::Mutex> lock(s->mutex);
        if (release_aside(s, c))
            return VT_OK;
        if (c->aside.load(std::memory_order_acquire) == kDropped) {
            c->aside.store(kNoAside, std::memory_order_release);
            close_connection(s, c);
            return VT_OK;
        }
    }
    // A peer that sent its next request early may have it read already; the
    // socket might never report it again.
    bool early = c->received != 0 && !c->socket_closed;
    if (!early && !c->socket_closed && kept_here(s, c) && tl_park.claimed) {
        // The usual case: this thread keeps the connection it just served
        // (still on the parked list) for its next receive.
        tl_park.claimed = false;
        c->parked_since_ms.store(now_ms());
        c->reader.store(kParked);
        return VT_OK;
    }
    Read r = early ? read_step(c) : Read::pending;
    std::unique_lock<lipc::Mutex> lock(s->mutex);
    if (c->socket_closed || r == Read::failed) {
        close_connection(s, c);
        return VT_OK;
    }
    lipc::list_remove(c);
    lipc::list_append(&s->active, c);
    if (r == Read::over_budget) {
        wait_for_budget(s, c);
        return VT_OK;
    }
    if (r == Read::complete) {
        queue_ready(s, c);
        lock.unlock();
        post_ready(s);
        return VT_OK;
    }
    if (early) {
        arm(s, c); // the rest comes through the socket
        return VT_OK;
    }
    bool wake = false;
    // Not kept here (that returned above). With requests waiting, this
    // thread takes one of those next: the connection goes straight back to
    // the work set.
    if (tl_park.connection == nullptr && !tl_busy && s->ready_count.load() == 0) {
        // Kept for this thread's next receive; the listener arms it should
        // that not come soon.
        if (!c->in_parked) {
            try {
                s->parked.push_back(c);
            } catch (const std::bad_alloc &) {
                arm(s, c);
                return VT_OK;
            }
            c->in_parked = true;
            s->kept.fetch_add(1, std::memory_order_relaxed);
        }
        c->parked_since_ms.store(now_ms());
        c->reader = kParked;
        c->refs++;
        tl_park.server = s;
        tl_park.server_serial = s->serial;
        tl_park.connection = c;
        // A listener asleep for long must start watching the time.
        wake = claim_wake(s);
    } else {
        arm(s, c);
    }
    lock.unlock();
    if (wake)
        send_wake(s, false);
    return VT_OK;
}

} // extern "C"
