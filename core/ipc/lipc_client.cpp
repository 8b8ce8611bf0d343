// Client side of local IPC: a pool of idle connections per endpoint and the
// send-and-wait exchange with one time budget per call. Every connection is
// made by connect_new, which takes it only from a server that may serve the
// socket (lipc_server_user.h).
#include "core/base/clock.h"
#include "core/ipc/lipc_server_process.h"
#include "core/ipc/lipc_server_user.h"
#include "core/ipc/lipc_transport.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

using lipc::Budget;
using lipc::Io;

namespace {

using lipc::kMaxIdle;

// The span of memory that two processors writing to it contend for.
constexpr size_t kCacheLine = 64;

// The mark of a slot being filled: no connection yet, and not free.
lipc_connection *filling()
{
    return reinterpret_cast<lipc_connection *>(uintptr_t{1});
}

// A place for one idle connection. A thread takes the connection by
// emptying the slot and gives one back by filling an empty slot, without
// the endpoint's mutex: each thread that sends request after request then
// touches only its own slot's cache line.
struct alignas(kCacheLine) IdleSlot {
    // Null (free), filling(), or an idle connection.
    std::atomic<lipc_connection *> connection{nullptr};
    std::atomic<uintptr_t> thread{0}; // that released it (this_thread_tag)
    std::atomic<int64_t> released{0}; // when (release_stamp), for the most recent first
};

std::atomic<uint64_t> g_client_serial{1};

struct lipc_client {
    std::string name;
    uint64_t serial = g_client_serial.fetch_add(1); // tells apart endpoints that reuse an address
    lipc::Mutex mutex;
    lipc_conn_list open; // every connection, idle or in use (under the mutex)
    IdleSlot idle[kMaxIdle];
    // In progress, for the choice to spin; every exchange changes it, so it
    // has a cache line of its own.
    alignas(kCacheLine) std::atomic<int> exchanges{0};
};

lipc_client *client_of(lipc_handle *h)
{
    return h != nullptr && h->kind == lipc_kind::client ? static_cast<lipc_client *>(h->record) : nullptr;
}

core_error_code io_error(Io io, int err)
{
    if (io == Io::eof)
        return VT_EDISCONNECTED;
    if (io == Io::timeout)
        return VT_ETIMEOUT;
    if (err == ECONNRESET || err == EPIPE)
        return VT_EDISCONNECTED;
    errno = err;
    return VT_ESYSTEM;
}

core_error_code connect_new(lipc_client *cl, Budget &budget, lipc_connection **out)
{
    char path[LIPC_MAX_SOCKPATH + 2];
    lipc_sockpath(cl->name.c_str(), path, sizeof path);
    sockaddr_un addr{};
    if (strlen(path) > LIPC_MAX_SOCKPATH) {
        errno = ENAMETOOLONG;
        return VT_ESYSTEM;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, strlen(path) + 1);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return VT_ESYSTEM;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 && errno == EINPROGRESS) {
        while (true) {
            int ms = budget.poll_ms();
            if (ms == 0) {
                close(fd);
                return VT_ETIMEOUT;
            }
            pollfd p{fd, POLLOUT, 0};
            int n = poll(&p, 1, ms);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                int e = errno;
                close(fd);
                errno = e;
                return VT_ESYSTEM;
            }
            if (n > 0)
                break;
        }
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) {
            int e = errno;
            close(fd);
            errno = e;
            return VT_ESYSTEM;
        }
        if (soerr != 0) {
            close(fd);
            return VT_EUNKNOWN;
        }
        rc = 0;
    }
    if (rc < 0) {
        int e = errno;
        close(fd);
        errno = e;
        if (e == ECONNREFUSED)
            return VT_ENOENT;
        if (e == EAGAIN)
            return VT_EAGAIN;
        return VT_ESYSTEM;
    }
    // Who listens, as the kernel knows it: judged before a byte is sent, and
    // the process a report to the watchdog names.
    ucred server{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    socklen_t server_size = sizeof server;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &server, &server_size) != 0 || server_size != sizeof server)
        server = ucred{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    if (!lipc::server_admitted(path, server)) {
        close(fd);
        return VT_ENOENT; // as when nobody listens: callers fall back as for a daemon that is down
    }
    lipc_connection *c = lipc::new_connection(fd);
    if (c == nullptr) {
        close(fd);
        return VT_ENOMEM;
    }
    // Our user for the request headers, taken once per connection.
    c->peer_uid = static_cast<uint32_t>(getuid());
    c->peer_pid = static_cast<uint32_t>(server.pid);
    std::lock_guard<lipc::Mutex> lock(cl->mutex);
    lipc::list_append(&cl->open, c);
    *out = c;
    return VT_OK;
}

void drop(lipc_client *cl, lipc_connection *c)
{
    {
        std::lock_guard<lipc::Mutex> lock(cl->mutex);
        lipc::list_remove(c);
    }
    lipc::free_connection(c);
}

// An even id for the next request of this thread: a reply that carries
// another id is not the one waited for. Per thread, as the process-wide
// generator takes a lock that all sending threads would share.
uint32_t next_request_id()
{
    static thread_local uint32_t state = 0;
    if (state == 0)
        state = static_cast<uint32_t>(rand()) | 1u;
    // xorshift32: never 0 once seeded with a non-zero value
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state * 2u;
}

// Tells the threads of the process apart while they run.
uintptr_t this_thread_tag()
{
    static thread_local char tag;
    return reinterpret_cast<uintptr_t>(&tag);
}

// Where this thread gave back a connection of an endpoint last; a few
// endpoints per thread (a daemon's thread may use the logger's and the
// registry's).
struct PoolHint {
    const lipc_client *client = nullptr;
    uint64_t serial = 0;
    int slot = 0;
    lipc_connection *connection = nullptr;
};
constexpr int kHints = 4;
thread_local PoolHint tl_hints[kHints];
thread_local int tl_hint_next = 0;

// This thread's hint for `cl`; null when it has none.
PoolHint *find_hint(const lipc_client *cl)
{
    for (PoolHint &h : tl_hints)
        if (h.client == cl && h.serial == cl->serial)
            return &h;
    return nullptr;
}

// A stamp for a connection given back now: later than every stamp this
// thread gave before.
int64_t release_stamp()
{
    static thread_local int64_t last = 0;
    int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    last = now > last ? now : last + 1;
    return last;
}

// Where a thread without a hint looks for a free slot first: threads are
// spread over the slots instead of all contending for the first one.
int first_slot()
{
    static std::atomic<unsigned> next{0};
    static thread_local int slot = static_cast<int>(next.fetch_add(1) % kMaxIdle);
    return slot;
}

// Takes an idle connection by pick_idle's rule, without the mutex; null
// when none is idle.
lipc_connection *take_idle(lipc_client *cl)
{
    uintptr_t me = this_thread_tag();
    const PoolHint *hint = find_hint(cl);
    while (true) {
        int64_t stamps[kMaxIdle];
        lipc_connection *seen[kMaxIdle];
        for (int i = 0; i < kMaxIdle; i++) {
            stamps[i] = -1;
            seen[i] = nullptr;
        }
        int own = -1;
        if (hint != nullptr) {
            IdleSlot &slot = cl->idle[hint->slot];
            lipc_connection *c = slot.connection.load(std::memory_order_acquire);
            if (c != nullptr && c != filling() && c == hint->connection &&
                slot.thread.load(std::memory_order_relaxed) == me) {
                own = hint->slot;
                seen[own] = c;
                stamps[own] = slot.released.load(std::memory_order_relaxed);
            }
        }
        // The others are looked at only when this thread's own is gone.
        for (int i = 0; own < 0 && i < kMaxIdle; i++) {
            IdleSlot &slot = cl->idle[i];
            seen[i] = slot.connection.load(std::memory_order_acquire);
            if (seen[i] != nullptr && seen[i] != filling())
                stamps[i] = slot.released.load(std::memory_order_relaxed);
        }
        int pick = lipc::pick_idle(stamps, own);
        if (pick < 0)
            return nullptr;
        // Emptying the slot makes the connection this thread's alone; when
        // another thread was first, look again.
        lipc_connection *c = seen[pick];
        if (!cl->idle[pick].connection.compare_exchange_strong(c, nullptr, std::memory_order_acq_rel))
            continue;
        // One that lay in the pool too long may be going at the server's
        // end (kIdleDropMs) while the request goes out: a new one instead.
        if (vt_clock::steady_ms() - c->idle_since_ms.load(std::memory_order_relaxed) < lipc::kPooledReuseMs)
            return c;
        drop(cl, c);
    }
}

// Puts an idle connection into a free slot (this thread's last one first),
// without the mutex; false when the pool is full.
bool give_back(lipc_client *cl, lipc_connection *c)
{
    PoolHint *hint = find_hint(cl);
    if (hint == nullptr) {
        hint = &tl_hints[tl_hint_next];
        tl_hint_next = (tl_hint_next + 1) % kHints;
        *hint = PoolHint{cl, cl->serial, first_slot(), nullptr};
    }
    for (int k = 0; k < kMaxIdle; k++) {
        int i = (hint->slot + k) % kMaxIdle;
        IdleSlot &slot = cl->idle[i];
        lipc_connection *expect = nullptr;
        if (!slot.connection.compare_exchange_strong(expect, filling(), std::memory_order_acquire))
            continue;
        slot.thread.store(this_thread_tag(), std::memory_order_relaxed);
        slot.released.store(release_stamp(), std::memory_order_relaxed);
        c->idle_since_ms.store(vt_clock::steady_ms(), std::memory_order_relaxed);
        slot.connection.store(c, std::memory_order_release);
        hint->slot = i;
        hint->connection = c;
        return true;
    }
    return false;
}

// Returns a request's connection to the pool, or closes it.
void release(lipc_client *cl, lipc_connection *c, bool may_pool)
{
    lipc::start_next_message(c);
    if (c->last_result == VT_OK)
        lipc::shrink(c);
    c->sent = 0;
    c->header = {};
    if (may_pool && c->last_result == VT_OK && give_back(cl, c))
        return;
    drop(cl, c);
}

core_error_code receive_reply(lipc_connection *c, Budget &budget, void **reply, uint32_t *reply_length, bool spin)
{
    int err = 0;
    if (c->message_done)
        lipc::start_next_message(c); // waiting again: a further reply
    if (!c->header_taken) {
        // The reply takes a round through the server: wait before reading.
        Io io = lipc::receive_header(c, &budget, &err, true, spin);
        if (io != Io::done)
            return io_error(io, err);
        c->header = lipc::parse_header(c->header_bytes);
        if (c->header.magic != LIPC_MAGIC || c->header.id != c->sent_id || c->header.header_size != LIPC_HEADER_SIZE ||
            c->header.length > LIPC_MAX_PAYLOAD)
            return VT_EPIPE;
        if (!lipc::reserve(c, c->header.length))
            return VT_ENOMEM;
        lipc::take_header(c);
    }
    if (!c->message_done) {
        Io io = lipc::receive_payload(c, &budget, &err);
        if (io != Io::done)
            return io_error(io, err);
    }
    if (reply != nullptr)
        *reply = c->buffer;
    if (reply_length != nullptr)
        *reply_length = c->header.length;
    return VT_OK;
}

core_error_code exchange(lipc_client *cl, lipc_request *rq, Budget &budget, void **reply, uint32_t *reply_length);

} // namespace

struct lipc_request {
    const void *payload = nullptr;
    uint32_t length = 0;
    bool kept = false; // payload is our own copy
    lipc_connection *connection = nullptr;
    pid_t server = 0; // whose connection carried it (client_send)
};

namespace {

core_error_code exchange(lipc_client *cl, lipc_request *rq, Budget &budget, void **reply, uint32_t *reply_length)
{
    if (budget.expired())
        return VT_ETIMEOUT;
    core_error_code rc = VT_OK;
    lipc_connection *c = nullptr;
    while (true) {
        c = rq->connection;
        bool fresh = false;
        if (c == nullptr) {
            // The connection released last (by this thread if it can be
            // had): its server thread is the one most likely awake and
            // keeping it, so each client thread keeps talking to one warm
            // server thread instead of rotating through all.
            c = take_idle(cl);
            if (c == nullptr) {
                rc = connect_new(cl, budget, &c);
                if (rc != VT_OK)
                    return rc;
                fresh = true;
            }
            rq->connection = c;
            rq->server = static_cast<pid_t>(c->peer_pid);
        }
        if (c->sent >= LIPC_HEADER_SIZE + rq->length)
            break;
        if (rq->payload == nullptr && rq->length != 0) {
            rc = VT_EINVAL; // the payload to send again is gone
            break;
        }
        if (c->sent == 0) {
            c->sent_id = next_request_id();
            lipc::put_header(c->out_header, c->sent_id, c->peer_uid, rq->length);
        }
        int err = 0;
        Io io = lipc::send_outgoing(c, rq->payload, rq->length, &budget, &err);
        if (io == Io::done)
            break;
        if (io == Io::timeout) {
            c->last_result = VT_ETIMEOUT;
            return VT_ETIMEOUT;
        }
        // A pooled connection the server has closed meanwhile is replaced.
        drop(cl, c);
        rq->connection = nullptr;
        rq->server = 0;
        if (fresh)
            return io_error(io, err);
    }
    if (rc == VT_OK) {
        bool alone = cl->exchanges.fetch_add(1, std::memory_order_relaxed) == 0;
        rc = receive_reply(c, budget, reply, reply_length, alone);
        cl->exchanges.fetch_sub(1, std::memory_order_relaxed);
    }
    c->last_result = rc;
    if (rc != VT_OK && rc != VT_ETIMEOUT) {
        drop(cl, c);
        rq->connection = nullptr;
    }
    return rc;
}

// One spare request record per thread: a thread that sends request after
// request reuses it instead of allocating every time.
struct SpareRequest {
    lipc_request *record = nullptr;
    SpareRequest() = default;
    SpareRequest(const SpareRequest &) = delete;
    SpareRequest &operator=(const SpareRequest &) = delete;
    ~SpareRequest() { delete record; }
};
thread_local SpareRequest tl_spare;

lipc_request *new_request()
{
    lipc_request *rq = tl_spare.record;
    if (rq == nullptr)
        return new (std::nothrow) lipc_request;
    tl_spare.record = nullptr;
    *rq = lipc_request{};
    return rq;
}

void free_request(lipc_request *rq)
{
    if (rq->kept)
        free(const_cast<void *>(rq->payload));
    if (tl_spare.record == nullptr)
        tl_spare.record = rq;
    else
        delete rq;
}

} // namespace

int lipc::pick_idle(const int64_t (&stamps)[kMaxIdle], int own)
{
    if (own >= 0 && stamps[own] >= 0)
        return own;
    int best = -1;
    for (int i = 0; i < kMaxIdle; i++)
        if (stamps[i] >= 0 && (best < 0 || stamps[i] > stamps[best]))
            best = i;
    return best;
}

core_error_code lipc_client_ctl(lipc_handle *handle, int code, va_list args, bool locked)
{
    lipc_client *cl = client_of(handle);
    if (cl == nullptr)
        return VT_EINVAL;
    if (code == LIPC_CTL_KEEP_PAYLOAD) {
        auto *rq = va_arg(args, lipc_request *);
        int flag = va_arg(args, int);
        if (rq == nullptr)
            return VT_EINVAL;
        if (flag == 0) {
            if (rq->kept)
                free(const_cast<void *>(rq->payload));
            rq->payload = nullptr;
            rq->kept = false;
            return VT_OK;
        }
        if (rq->kept)
            return VT_OK;
        if (rq->payload == nullptr)
            return VT_EINVAL;
        void *copy = malloc(rq->length != 0 ? rq->length : 1);
        if (copy == nullptr)
            return VT_ENOMEM;
        memcpy(copy, rq->payload, rq->length);
        rq->payload = copy;
        rq->kept = true;
        return VT_OK;
    }
    if (code == LIPC_CTL_AFTER_FORK) {
        int flag = va_arg(args, int);
        std::unique_lock<lipc::Mutex> lock(cl->mutex, std::defer_lock);
        if (locked)
            lock.lock();
        for (lipc_connection *c = cl->open.head; c != nullptr; c = c->next)
            c->no_shutdown = flag != 0;
        for (IdleSlot &slot : cl->idle) {
            // A slot being filled is left to its filler.
            lipc_connection *c = slot.connection.load(std::memory_order_acquire);
            if (c == nullptr || c == filling() ||
                !slot.connection.compare_exchange_strong(c, nullptr, std::memory_order_acq_rel))
                continue;
            lipc::list_remove(c);
            lipc::free_connection(c);
        }
        return VT_OK;
    }
    return VT_EINVAL;
}

core_error_code lipc::client_take_connection(lipc_handle *handle, Budget &budget, lipc_connection **out)
{
    lipc_client *cl = client_of(handle);
    if (cl == nullptr)
        return VT_EINVAL;
    // A sender that writes several messages before it reads cannot replace
    // a connection after the fact, as a single exchange does: one the
    // server closed shows its end of stream now.
    while (lipc_connection *c = take_idle(cl)) {
        char byte;
        ssize_t r = recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *out = c;
            return VT_OK;
        }
        drop(cl, c);
    }
    return connect_new(cl, budget, out);
}

void lipc::client_give_back(lipc_handle *handle, lipc_connection *c, bool clean)
{
    lipc_client *cl = client_of(handle);
    if (cl == nullptr || c == nullptr)
        return;
    c->last_result = clean ? VT_OK : VT_EPIPE;
    release(cl, c, clean);
}

uint32_t lipc::client_request_id()
{
    return next_request_id();
}

int lipc_client_idle_count(lipc_handle *handle)
{
    lipc_client *cl = client_of(handle);
    if (cl == nullptr)
        return 0;
    int count = 0;
    for (const IdleSlot &slot : cl->idle) {
        lipc_connection *c = slot.connection.load(std::memory_order_acquire);
        count += c != nullptr && c != filling() ? 1 : 0;
    }
    return count;
}

core_error_code lipc::client_send(lipc_handle *handle, lipc_request **request, const void *payload, uint32_t length,
                                  void **reply, uint32_t *reply_length, int timeout, pid_t *server)
{
    if (server != nullptr)
        *server = 0;
    lipc_client *cl = client_of(handle);
    if (cl == nullptr || request == nullptr || (payload == nullptr && length != 0))
        return VT_EINVAL;
    lipc_request *rq = new_request();
    if (rq == nullptr)
        return VT_ENOMEM;
    rq->payload = payload;
    rq->length = length;
    *request = rq;
    Budget budget(timeout);
    core_error_code rc = exchange(cl, rq, budget, reply, reply_length);
    if (server != nullptr)
        *server = rq->server;
    if (rc != VT_OK && rq->connection == nullptr) {
        free_request(rq);
        *request = nullptr;
    }
    return rc;
}

core_error_code lipc::client_wait(lipc_handle *handle, lipc_request *request, void **reply, uint32_t *reply_length,
                                  int timeout, pid_t *server)
{
    if (server != nullptr)
        *server = 0;
    lipc_client *cl = client_of(handle);
    if (cl == nullptr || request == nullptr)
        return VT_EINVAL;
    Budget budget(timeout);
    core_error_code rc = exchange(cl, request, budget, reply, reply_length);
    if (server != nullptr)
        *server = request->server;
    return rc;
}

core_error_code lipc::client_transact(lipc_handle *handle, const void *payload, uint32_t length, void **reply,
                                      uint32_t *reply_length, pid_t *server)
{
    if (server != nullptr)
        *server = 0;
    lipc_client *cl = client_of(handle);
    if (cl == nullptr || reply == nullptr || reply_length == nullptr || (payload == nullptr && length != 0))
        return VT_EINVAL;
    *reply = nullptr;
    *reply_length = 0;
    lipc_request rq;
    rq.payload = payload;
    rq.length = length;
    Budget budget(-1);
    void *data = nullptr;
    uint32_t len = 0;
    core_error_code rc = exchange(cl, &rq, budget, &data, &len);
    if (server != nullptr)
        *server = rq.server;
    if (rc == VT_OK && len != 0) {
        void *copy = malloc(len);
        if (copy == nullptr) {
            rc = VT_ENOMEM;
        } else {
            memcpy(copy, data, len);
            *reply = copy;
            *reply_length = len;
        }
    }
    if (rq.connection != nullptr)
        release(cl, rq.connection, true);
    return rc;
}

extern "C" {

core_error_code LIPC_client_init(lipc_handle **handle, const char *name)
{
    if (handle == nullptr || name == nullptr)
        return VT_EINVAL;
    auto *cl = new (std::nothrow) lipc_client;
    auto *h = new (std::nothrow) lipc_handle;
    if (cl == nullptr || h == nullptr) {
        delete cl;
        delete h;
        return VT_EUNKNOWN;
    }
    cl->name = name;
    h->record = cl;
    h->kind = lipc_kind::client;
    h->control = lipc_client_ctl;
    *handle = h;
    return VT_OK;
}

core_error_code LIPC_client_init_a(lipc_handle **handle, const char *name)
{
    return LIPC_client_init(handle, name);
}

core_error_code LIPC_client_uninit(lipc_handle *handle)
{
    lipc_client *cl = client_of(handle);
    if (cl == nullptr)
        return VT_OK;
    while (lipc_connection *c = lipc::list_pop_front(&cl->open))
        lipc::free_connection(c);
    delete cl;
    delete handle;
    return VT_OK;
}

core_error_code LIPC_client_start(lipc_handle *)
{
    return VT_OK;
}

core_error_code LIPC_client_stop(lipc_handle *)
{
    return VT_OK;
}

core_error_code LIPC_client_send_request(lipc_handle *handle, lipc_request **request, void *, void *,
                                         const void *payload, uint32_t length, uint32_t *zero, void **reply,
                                         uint32_t *reply_length, int timeout)
{
    if (zero != nullptr)
        *zero = 0;
    return lipc::client_send(handle, request, payload, length, reply, reply_length, timeout, nullptr);
}

core_error_code LIPC_client_destroy_request(lipc_handle *handle, lipc_request *request)
{
    lipc_client *cl = client_of(handle);
    if (request == nullptr || cl == nullptr)
        return VT_EINVAL;
    if (request->connection != nullptr)
        release(cl, request->connection, true);
    free_request(request);
    return VT_OK;
}

core_error_code lipc_client_init(lipc_handle **handle, const char *name)
{
    return LIPC_client_init(handle, name);
}

core_error_code lipc_client_uninit(lipc_handle *handle)
{
    return LIPC_client_uninit(handle);
}

core_error_code lipc_client_stop(lipc_handle *)
{
    return VT_OK;
}

core_error_code lipc_client_wait_reply(lipc_handle *handle, lipc_request *request, uint32_t *zero, void **reply,
                                       uint32_t *reply_length, int timeout)
{
    if (zero != nullptr)
        *zero = 0;
    return lipc::client_wait(handle, request, reply, reply_length, timeout, nullptr);
}

core_error_code lipc_client_cancel_request(lipc_handle *handle, lipc_request *request)
{
    lipc_client *cl = client_of(handle);
    if (request == nullptr || cl == nullptr)
        return VT_EINVAL;
    if (request->connection != nullptr)
        release(cl, request->connection, false);
    free_request(request);
    return VT_OK;
}

core_error_code lipc_client_transact(lipc_handle *handle, void *, void *, const void *payload, uint32_t length,
                                     uint32_t *zero, void **reply, uint32_t *reply_length)
{
    if (zero != nullptr)
        *zero = 0;
    return lipc::client_transact(handle, payload, length, reply, reply_length, nullptr);
}

} // extern "C"
