// Server side of local IPC: one listener thread accepts connections, checks
// each peer's credentials, reads every connection's next message and queues
// it when complete; worker threads take complete requests, reply and release
// them. A connection carries one request at a time: it is read again only
// after its request was released.
#include "core/ipc/lipc_internal.h"

#include <vtux/install.h>
#include <vtux/sync.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using lipc::Io;

namespace {

struct lipc_server {
    std::string name;
    lipc::Mutex mutex;
    std::thread listener;
    vtevent requests; // signalled once per request that became ready
    lipc_conn_list ready;      // complete, not yet received (oldest first)
    lipc_conn_list active;     // being read
    lipc_conn_list handed_out; // held by a worker
    std::vector<uid_t> allowed;
    int listen_fd = -1;
    std::atomic<bool> stop{false};
    bool wake_pending = false;
    bool polling = false; // the listener waits on the set it built last
    int wake_read = -1;
    int wake_write = -1;
    lipc_handle *handle = nullptr;
    lipc_connection_callback on_new = nullptr;
    lipc_connection_callback on_closed = nullptr;
    uid_t own_uid = 0;
    uid_t product_uid = static_cast<uid_t>(-1);
    gid_t product_gid = static_cast<gid_t>(-1);
};

lipc_server *server_of(lipc_handle *h)
{
    return h != nullptr && h->kind == lipc_kind::server ? static_cast<lipc_server *>(h->record)
                                                        : nullptr;
}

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

// Peers are identified by the kernel's credentials of the socket, never by
// the uid a message header claims.
bool admitted(const lipc_server *s, const ucred &cred)
{
    if (cred.uid == 0 || cred.uid == s->own_uid)
        return true;
    if (!s->allowed.empty())
        return std::find(s->allowed.begin(), s->allowed.end(), cred.uid) != s->allowed.end();
    if (s->product_uid != static_cast<uid_t>(-1) && cred.uid == s->product_uid)
        return true;
    if (s->product_gid == static_cast<gid_t>(-1))
        return false;
    return cred.gid == s->product_gid || user_in_group(cred.uid, s->product_gid);
}

// Closes a connection for good; the caller holds the mutex (except at uninit).
void close_connection(lipc_server *s, lipc_connection *c)
{
    lipc::list_remove(c);
    if (s->on_closed != nullptr)
        s->on_closed(s->handle, c);
    lipc::free_connection(c);
}

void accept_connections(lipc_server *s)
{
    for (int i = 0; i < 64; i++) {
        int fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return; // nothing more waiting, or out of descriptors for now
        }
        if (fd > lipc::kMaxDescriptor) {
            shutdown(fd, SHUT_RDWR);
            close(fd);
            continue;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
            fprintf(stderr, "%s: refused a connection whose credentials cannot be read\n",
                    s->name.c_str());
            shutdown(fd, SHUT_RDWR);
            close(fd);
            continue;
        }
        if (!admitted(s, cred)) {
            fprintf(stderr, "%s: refused a connection of user %u (process %d)\n", s->name.c_str(),
                    static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
            shutdown(fd, SHUT_RDWR);
            close(fd);
            continue;
        }
        lipc_connection *c = lipc::new_connection(fd);
        if (c == nullptr) {
            close(fd);
            continue;
        }
        if (s->on_new != nullptr)
            s->on_new(s->handle, c);
        lipc::list_append(&s->active, c);
    }
}

// Reads what the connection has; the mutex is released around socket reads.
// True when a request became ready (the caller signals it after unlocking,
// so that the woken worker does not run into the listener's mutex).
bool read_connection(lipc_server *s, lipc_connection *c, std::unique_lock<lipc::Mutex> &lock)
{
    int err = 0;
    if (c->received < LIPC_HEADER_SIZE) {
        lock.unlock();
        Io io = lipc::receive(c->fd, c->header_bytes, LIPC_HEADER_SIZE, &c->received, nullptr, &err);
        lock.lock();
        if (io == Io::would_block)
            return false;
        if (io != Io::done) {
            close_connection(s, c);
            return false;
        }
        c->header = lipc::parse_header(c->header_bytes);
        if (c->header.magic != LIPC_MAGIC || c->header.header_size != LIPC_HEADER_SIZE ||
            c->header.length > LIPC_MAX_PAYLOAD || !lipc::reserve(c, c->header.length)) {
            close_connection(s, c);
            return false;
        }
        if (c->header.length == 0)
            return false; // never queued: closed when anything further arrives
    }
    if (c->header.length == 0) {
        close_connection(s, c);
        return false;
    }
    uint32_t done = c->received - LIPC_HEADER_SIZE;
    lock.unlock();
    Io io = lipc::receive(c->fd, c->buffer, c->header.length, &done, nullptr, &err);
    lock.lock();
    c->received = LIPC_HEADER_SIZE + done;
    if (io == Io::would_block)
        return false;
    if (io != Io::done) {
        close_connection(s, c);
        return false;
    }
    lipc::list_remove(c);
    lipc::list_append(&s->ready, c);
    return true;
}

void listener_thread(lipc_server *s)
{
    std::vector<pollfd> fds;
    std::vector<lipc_connection *> conns;
    while (!s->stop.load()) {
        fds.clear();
        conns.clear();
        fds.push_back({s->listen_fd, POLLIN, 0});
        fds.push_back({s->wake_read, POLLIN, 0});
        {
            std::lock_guard<lipc::Mutex> lock(s->mutex);
            for (lipc_connection *c = s->active.head; c != nullptr; c = c->next) {
                fds.push_back({c->fd, POLLIN, 0});
                conns.push_back(c);
            }
            s->polling = true;
        }
        int n = poll(fds.data(), fds.size(), -1);
        int poll_errno = errno;
        std::unique_lock<lipc::Mutex> lock(s->mutex);
        // Connections released from now on are picked up by the next
        // rebuild without a wake-up.
        s->polling = false;
        if (n < 0) {
            lock.unlock();
            if (poll_errno != EINTR)
                std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        if (s->stop.load())
            break;
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0 ||
            (fds[1].revents & (POLLERR | POLLNVAL)) != 0) {
            // The endpoint itself broke: accept and read nothing more.
            s->stop.store(true);
            break;
        }
        if ((fds[0].revents & POLLIN) != 0)
            accept_connections(s);
        if ((fds[1].revents & POLLIN) != 0) {
            // At most one wake-up byte is pending (two when stopping).
            char drain[64];
            if (read(s->wake_read, drain, sizeof drain) < 0 && errno != EAGAIN) {
                s->stop.store(true);
                break;
            }
            s->wake_pending = false;
        }
        int ready = 0;
        for (size_t i = conns.size(); i-- > 0;) {
            if (fds[i + 2].revents != 0 && read_connection(s, conns[i], lock))
                ready++;
        }
        lock.unlock();
        while (ready-- > 0)
            vtevent_set(&s->requests);
    }
}

core_error_code parse_user(const char *text, uid_t *uid)
{
    if (text == nullptr)
        return VT_EINVAL;
    if (*text == '\0') {
        *uid = 0;
        return VT_OK;
    }
    if (*text >= '0' && *text <= '9') {
        errno = 0;
        char *end = nullptr;
        unsigned long v = strtoul(text, &end, 10);
        if (*end != '\0' || errno != 0 || v > 0xFFFFFFFEul)
            return VT_EINVAL;
        *uid = static_cast<uid_t>(v);
        return VT_OK;
    }
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd pw{}, *res = nullptr;
    if (getpwnam_r(text, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr)
        return VT_EINVAL;
    *uid = pw.pw_uid;
    return VT_OK;
}

void destroy_server(lipc_server *s)
{
    vtevent_uninit(&s->requests);
    if (s->wake_read >= 0)
        close(s->wake_read);
    if (s->wake_write >= 0)
        close(s->wake_write);
    if (s->listen_fd >= 0)
        close(s->listen_fd);
    delete s;
}

} // namespace

core_error_code lipc_server_ctl(lipc_handle *handle, int code, va_list args, bool locked)
{
    lipc_server *s = server_of(handle);
    if (s == nullptr)
        return VT_EINVAL;
    std::unique_lock<lipc::Mutex> lock(s->mutex, std::defer_lock);
    if (locked)
        lock.lock();
    switch (code) {
    case LIPC_CTL_NEW_CONNECTION_CALLBACK:
        s->on_new = va_arg(args, lipc_connection_callback);
        return VT_OK;
    case LIPC_CTL_CLOSED_CALLBACK:
        s->on_closed = va_arg(args, lipc_connection_callback);
        return VT_OK;
    case LIPC_CTL_ALLOW_USER:
    case LIPC_CTL_DISALLOW_USER: {
        uid_t uid = 0;
        core_error_code rc = parse_user(va_arg(args, const char *), &uid);
        if (rc != VT_OK)
            return rc;
        if (code == LIPC_CTL_ALLOW_USER) {
            try {
                s->allowed.push_back(uid);
            } catch (const std::bad_alloc &) {
                return VT_ENOMEM;
            }
            return VT_OK;
        }
        auto it = std::find(s->allowed.begin(), s->allowed.end(), uid);
        if (it == s->allowed.end())
            return VT_ENOENT;
        s->allowed.erase(it);
        return VT_OK;
    }
    case LIPC_CTL_CLEAR_USERS:
        s->allowed.clear();
        return VT_OK;
    case LIPC_CTL_SET_USER_WORD: {
        auto *c = va_arg(args, lipc_connection *);
        uintptr_t word = va_arg(args, uintptr_t);
        if (c == nullptr)
            return VT_EINVAL;
        c->user_word = word;
        return VT_OK;
    }
    case LIPC_CTL_GET_USER_WORD: {
        auto *c = va_arg(args, lipc_connection *);
        auto *word = va_arg(args, uintptr_t *);
        if (c == nullptr || word == nullptr)
            return VT_EINVAL;
        *word = c->user_word;
        return VT_OK;
    }
    default:
        return VT_EINVAL;
    }
}

namespace {

core_error_code ctl(lipc_handle *handle, int code, va_list args, bool locked)
{
    if (handle == nullptr)
        return VT_EINVAL;
    if (handle->kind == lipc_kind::client)
        return lipc_client_ctl(handle, code, args, locked);
    return lipc_server_ctl(handle, code, args, locked);
}

} // namespace

extern "C" {

core_error_code lipc_ctl(lipc_handle *handle, int code, ...)
{
    va_list args;
    va_start(args, code);
    core_error_code rc = ctl(handle, code, args, true);
    va_end(args);
    return rc;
}

core_error_code lipc_ctl_nolock(lipc_handle *handle, int code, ...)
{
    va_list args;
    va_start(args, code);
    core_error_code rc = ctl(handle, code, args, false);
    va_end(args);
    return rc;
}

core_error_code LIPC_server_init(lipc_handle **handle, const char *name)
{
    if (handle == nullptr || name == nullptr)
        return VT_EINVAL;
    auto *s = new (std::nothrow) lipc_server;
    auto *h = new (std::nothrow) lipc_handle;
    if (s == nullptr || h == nullptr) {
        delete s;
        delete h;
        return VT_EUNKNOWN;
    }
    if (__vtevent_init(&s->requests, nullptr) != 0) {
        delete s;
        delete h;
        return VT_EUNKNOWN;
    }
    h->record = s;
    h->kind = lipc_kind::server;
    s->handle = h;
    s->name = name;
    s->own_uid = getuid();
    s->product_uid = vtuid(nullptr, 0);
    s->product_gid = vtgid(nullptr, 0);

    char path[LIPC_MAX_SOCKPATH + 2];
    lipc_sockpath(name, path, sizeof path);
    sockaddr_un addr{};
    int pipe_fds[2];
    bool ok = strlen(path) <= LIPC_MAX_SOCKPATH;
    if (ok) {
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path, strlen(path) + 1);
        s->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ok = s->listen_fd >= 0 && s->listen_fd <= lipc::kMaxDescriptor;
    }
    ok = ok && (unlink(path) == 0 || errno == ENOENT);
    bool bound = ok && bind(s->listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    // Access is decided per connection from the peer's credentials.
    ok = bound && chmod(path, 0666) == 0 && listen(s->listen_fd, 128) == 0 &&
         pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0;
    if (!ok) {
        if (bound)
            unlink(path);
        destroy_server(s);
        delete h;
        return VT_EUNKNOWN;
    }
    s->wake_read = pipe_fds[0];
    s->wake_write = pipe_fds[1];
    *handle = h;
    return VT_OK;
}

core_error_code LIPC_server_init_a(lipc_handle **handle, const char *name)
{
    return LIPC_server_init(handle, name);
}

core_error_code LIPC_server_start(lipc_handle *handle)
{
    lipc_server *s = server_of(handle);
    if (s == nullptr)
        return VT_EINVAL;
    if (s->listener.joinable())
        return VT_OK;
    try {
        s->listener = std::thread(listener_thread, s);
    } catch (const std::system_error &) {
        return VT_EUNKNOWN;
    }
    return VT_OK;
}

core_error_code LIPC_server_stop(lipc_handle *)
{
    return VT_OK;
}

core_error_code LIPC_server_cancel_all_recvs(lipc_handle *)
{
    return VT_OK;
}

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
    if (vtevent_wait_single(&s->requests, timeout) != 0)
        return VT_ETIMEOUT;
    lipc_connection *c;
    {
        std::lock_guard<lipc::Mutex> lock(s->mutex);
        c = lipc::list_pop_front(&s->ready);
        if (c == nullptr)
            return VT_ETIMEOUT;
        lipc::list_append(&s->handed_out, c);
        c->reply_id.store(c->header.id, std::memory_order_relaxed);
    }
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
    if (c->sent >= LIPC_HEADER_SIZE + length)
        return VT_EINVAL;
    if (timeout == 0)
        return VT_ETIMEOUT;
    if (c->sent == 0)
        lipc::put_header(c->out_header, c->reply_id.load(std::memory_order_relaxed), 0, length);
    lipc::Budget budget(timeout);
    int err = 0;
    Io io = lipc::send_message(c, payload, length, &budget, &err);
    if (io == Io::done) {
        c->sent = 0;
        return VT_OK;
    }
    if (io == Io::timeout)
        return VT_ETIMEOUT;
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
    lipc::shrink(c);
    c->header = {};
    c->received = 0;
    c->sent = 0;
    std::unique_lock<lipc::Mutex> lock(s->mutex);
    if (c->socket_closed) {
        close_connection(s, c);
        return VT_OK;
    }
    lipc::list_remove(c);
    lipc::list_append(&s->active, c);
    bool wake = s->polling && !s->wake_pending;
    if (wake)
        s->wake_pending = true;
    lock.unlock();
    if (wake) {
        // The listener must add the connection to its poll set again.
        char byte = 1;
        if (write(s->wake_write, &byte, 1) != 1) {
            std::lock_guard<lipc::Mutex> relock(s->mutex);
            s->wake_pending = false;
        }
    }
    return VT_OK;
}

int LIPC_server_get_request_count(lipc_handle *handle)
{
    if (handle != nullptr && handle->kind == lipc_kind::client)
        return lipc_client_idle_count(handle);
    lipc_server *s = server_of(handle);
    if (s == nullptr)
        return 0;
    std::lock_guard<lipc::Mutex> lock(s->mutex);
    return static_cast<int>(s->ready.count);
}

core_error_code LIPC_server_uninit(lipc_handle *handle)
{
    lipc_server *s = server_of(handle);
    if (s == nullptr)
        return VT_OK;
    s->stop.store(true);
    char bytes[2] = {1, 1};
    if (write(s->wake_write, bytes, sizeof bytes) < 0) {
        // the pipe is full of wake-ups already; the listener sees the flag
    }
    if (s->listener.joinable())
        s->listener.join();
    for (lipc_conn_list *l : {&s->active, &s->ready, &s->handed_out})
        while (lipc_connection *c = l->head)
            close_connection(s, c);
    char path[LIPC_MAX_SOCKPATH + 2];
    lipc_sockpath(s->name.c_str(), path, sizeof path);
    unlink(path);
    destroy_server(s);
    delete handle;
    return VT_OK;
}

} // extern "C"
