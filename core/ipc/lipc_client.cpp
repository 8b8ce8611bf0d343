// Client side of local IPC: a pool of idle connections per endpoint and the
// send-and-wait exchange with one time budget per call.
#include "core/ipc/lipc_internal.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

using lipc::Budget;
using lipc::Io;

namespace {

constexpr uint32_t kMaxIdle = 8;

struct lipc_client {
    std::string name;
    lipc::Mutex mutex;
    lipc_conn_list idle; // oldest first
    lipc_conn_list busy;
    std::atomic<int> exchanges{0}; // in progress, for the choice to spin
};

lipc_client *client_of(lipc_handle *h)
{
    return h != nullptr && h->kind == lipc_kind::client ? static_cast<lipc_client *>(h->record)
                                                        : nullptr;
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
    if (fd > lipc::kMaxDescriptor) {
        close(fd);
        return VT_EAGAIN;
    }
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
    lipc_connection *c = lipc::new_connection(fd);
    if (c == nullptr) {
        close(fd);
        return VT_ENOMEM;
    }
    // Our user for the request headers, taken once per connection.
    c->peer_uid = static_cast<uint32_t>(getuid());
    std::lock_guard<lipc::Mutex> lock(cl->mutex);
    lipc::list_append(&cl->busy, c);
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

// Takes an idle connection: the one this thread released last if it is
// idle, else the one released last by anyone. Mutex held.
lipc_connection *take_idle(lipc_client *cl)
{
    uintptr_t me = this_thread_tag();
    for (lipc_connection *c = cl->idle.tail; c != nullptr; c = c->prev)
        if (c->last_thread == me) {
            lipc::list_remove(c);
            return c;
        }
    return lipc::list_pop_back(&cl->idle);
}

// Returns a request's connection to the pool, or closes it.
void release(lipc_client *cl, lipc_connection *c, bool may_pool)
{
    lipc::start_next_message(c);
    if (c->last_result == VT_OK)
        lipc::shrink(c);
    c->sent = 0;
    c->header = {};
    c->last_thread = this_thread_tag();
    bool pooled = false;
    {
        std::lock_guard<lipc::Mutex> lock(cl->mutex);
        lipc::list_remove(c);
        if (may_pool && c->last_result == VT_OK && cl->idle.count < kMaxIdle) {
            lipc::list_append(&cl->idle, c);
            pooled = true;
        }
    }
    if (!pooled)
        lipc::free_connection(c);
}

core_error_code receive_reply(lipc_connection *c, Budget &budget, void **reply, uint32_t *reply_length,
                              bool spin)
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
        if (c->header.magic != LIPC_MAGIC || c->header.id != c->sent_id ||
            c->header.header_size != LIPC_HEADER_SIZE || c->header.length > LIPC_MAX_PAYLOAD)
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

core_error_code exchange(lipc_client *cl, lipc_request *rq, Budget &budget, void **reply,
                         uint32_t *reply_length);

} // namespace

struct lipc_request {
    const void *payload = nullptr;
    uint32_t length = 0;
    bool kept = false; // payload is our own copy
    lipc_connection *connection = nullptr;
};

namespace {

core_error_code exchange(lipc_client *cl, lipc_request *rq, Budget &budget, void **reply,
                         uint32_t *reply_length)
{
    if (budget.expired())
        return VT_ETIMEOUT;
    core_error_code rc = VT_OK;
    lipc_connection *c = nullptr;
    while (true) {
        c = rq->connection;
        bool fresh = false;
        if (c == nullptr) {
            {
                // The connection released last (by this thread if it can
                // be had): its server thread is the one most likely awake
                // and keeping it, so each client thread keeps talking to
                // one warm server thread instead of rotating through all.
                std::lock_guard<lipc::Mutex> lock(cl->mutex);
                c = take_idle(cl);
                if (c != nullptr)
                    lipc::list_append(&cl->busy, c);
            }
            if (c == nullptr) {
                rc = connect_new(cl, budget, &c);
                if (rc != VT_OK)
                    return rc;
                fresh = true;
            }
            rq->connection = c;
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
        for (lipc_conn_list *l : {&cl->idle, &cl->busy})
            for (lipc_connection *c = l->head; c != nullptr; c = c->next)
                c->no_shutdown = flag != 0;
        while (lipc_connection *c = lipc::list_pop_front(&cl->idle))
            lipc::free_connection(c);
        return VT_OK;
    }
    return VT_EINVAL;
}

int lipc_client_idle_count(lipc_handle *handle)
{
    lipc_client *cl = client_of(handle);
    if (cl == nullptr)
        return 0;
    std::lock_guard<lipc::Mutex> lock(cl->mutex);
    return static_cast<int>(cl->idle.count);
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
    for (lipc_conn_list *l : {&cl->idle, &cl->busy})
        while (lipc_connection *c = lipc::list_pop_front(l))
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

core_error_code LIPC_client_send_request(lipc_handle *handle, lipc_request **request, void *,
                                         void *, const void *payload, uint32_t length,
                                         uint32_t *zero, void **reply, uint32_t *reply_length,
                                         int timeout)
{
    if (zero != nullptr)
        *zero = 0;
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
    if (rc != VT_OK && rq->connection == nullptr) {
        free_request(rq);
        *request = nullptr;
    }
    return rc;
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

core_error_code lipc_client_wait_reply(lipc_handle *handle, lipc_request *request, uint32_t *zero,
                                       void **reply, uint32_t *reply_length, int timeout)
{
    if (zero != nullptr)
        *zero = 0;
    lipc_client *cl = client_of(handle);
    if (cl == nullptr || request == nullptr)
        return VT_EINVAL;
    Budget budget(timeout);
    return exchange(cl, request, budget, reply, reply_length);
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

core_error_code lipc_client_transact(lipc_handle *handle, void *, void *, const void *payload,
                                     uint32_t length, uint32_t *zero, void **reply,
                                     uint32_t *reply_length)
{
    if (zero != nullptr)
        *zero = 0;
    lipc_client *cl = client_of(handle);
    if (cl == nullptr || reply == nullptr || reply_length == nullptr ||
        (payload == nullptr && length != 0))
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

} // extern "C"
