// Public calls of a local-IPC server endpoint: creating and starting it,
// its control calls, the count of ready requests and its end. How the
// parts work together is told in lipc_server_internal.h.
#include "core/ipc_server/lipc_server_internal.h"
#include "core/text/parse_number.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

namespace lipc {

std::atomic<uint64_t> g_serial{1};

} // namespace lipc

using namespace lipc;

// Access is decided per connection from the peer's credentials, so the
// socket is open to all. The group may write the socket folder (bind itself
// never follows a link: it fails on any name that exists), and may have put
// something else at the name between bind and here: a link, a socket of her
// own, or a hard link to a file she may write, which the mode would open to
// everyone. So only what was checked is changed, through its descriptor.
bool lipc::open_socket_to_all(const char *path)
{
    vt::unique_fd at(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!at.valid() || fstat(at.get(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)
        return false;
    // A descriptor opened with O_PATH takes no fchmod; its entry in /proc
    // names the very file (as the C library's own fchmodat does it).
    char through[64];
    snprintf(through, sizeof through, "/proc/self/fd/%d", at.get());
    return chmod(through, 0666) == 0;
}

namespace {

core_error_code parse_user(const char *text, uid_t *uid)
{
    if (text == nullptr)
        return VT_EINVAL;
    if (*text == '\0') {
        *uid = 0;
        return VT_OK;
    }
    if (*text >= '0' && *text <= '9') {
        uint32_t v = 0; // (uid_t)-1 names nobody
        if (!vt::parse_number(text, 0u, 0xFFFFFFFEu, &v))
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

// The control calls of a server endpoint (its lipc_handle::control).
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
                s->peers.allowed.push_back(uid);
            } catch (const std::bad_alloc &) {
                return VT_ENOMEM;
            }
            return VT_OK;
        }
        auto it = std::find(s->peers.allowed.begin(), s->peers.allowed.end(), uid);
        if (it == s->peers.allowed.end())
            return VT_ENOENT;
        s->peers.allowed.erase(it);
        return VT_OK;
    }
    case LIPC_CTL_CLEAR_USERS:
        s->peers.allowed.clear();
        return VT_OK;
    case LIPC_CTL_KEEP_PRODUCT_IDENTITY:
        s->peers.product_beside_allowed = va_arg(args, int) != 0;
        return VT_OK;
    case LIPC_CTL_SET_USER_WORD: {
        auto *c = va_arg(args, lipc_connection *);
        uintptr_t word = va_arg(args, uintptr_t);
        if (c == nullptr)
            return VT_EINVAL;
        c->user_word = word;
        return VT_OK;
    }
    case LIPC_CTL_CLOSE_CONNECTION: {
        auto *c = va_arg(args, lipc_connection *);
        if (c == nullptr)
            return VT_EINVAL;
        if (c->socket_closed)
            return VT_OK;
        // While the listener sends an answer set aside on it, the socket is
        // only shut down: the listener then drops the peer, and the holder
        // closes the connection when it releases it.
        if (c->aside.load(std::memory_order_acquire) == lipc::kAside)
            shutdown(c->fd, SHUT_RDWR);
        else
            lipc::close_socket(c);
        c->socket_closed = true;
        return VT_OK;
    }
    case LIPC_CTL_GET_PEER_UID: {
        auto *c = va_arg(args, lipc_connection *);
        auto *uid = va_arg(args, uint32_t *);
        if (c == nullptr || uid == nullptr)
            return VT_EINVAL;
        *uid = c->peer_uid;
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

} // namespace

extern "C" {

core_error_code LIPC_server_init(lipc_handle **handle, const char *name)
{
    if (handle == nullptr || name == nullptr)
        return VT_EINVAL;
    std::unique_ptr<lipc_server> s(new (std::nothrow) lipc_server);
    std::unique_ptr<lipc_handle> h(new (std::nothrow) lipc_handle);
    if (!s || !h)
        return VT_EUNKNOWN;
    h->record = s.get();
    h->kind = lipc_kind::server;
    h->control = lipc_server_ctl;
    s->handle = h.get();
    s->name = name;
    s->label = s->name.substr(s->name.rfind('/') + 1);
    s->peers = vt_peer::default_policy();

    char path[LIPC_MAX_SOCKPATH + 2];
    lipc_sockpath(name, path, sizeof path);
    sockaddr_un addr{};
    int pipe_fds[2];
    bool ok = strlen(path) <= LIPC_MAX_SOCKPATH;
    if (ok) {
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path, strlen(path) + 1);
        s->listen_fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ok = s->listen_fd.valid();
    }
    ok = ok && (unlink(path) == 0 || errno == ENOENT);
    bool bound = ok && bind(s->listen_fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ok = bound && open_socket_to_all(path) && listen(s->listen_fd.get(), 128) == 0 &&
         pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0;
    if (ok) {
        s->wake_read.reset(pipe_fds[0]);
        s->wake_write.reset(pipe_fds[1]);
        s->epoll_fd.reset(epoll_create1(EPOLL_CLOEXEC));
        s->listen_epoll_fd.reset(epoll_create1(EPOLL_CLOEXEC));
        s->ready_fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        epoll_event listen_ev{};
        listen_ev.events = EPOLLIN;
        listen_ev.data.u64 = kListenTag;
        epoll_event wake_ev{};
        wake_ev.events = EPOLLIN;
        wake_ev.data.u64 = kWakeTag;
        epoll_event ready_ev{};
        ready_ev.events = EPOLLIN | EPOLLET;
        ready_ev.data.u64 = kReadyTag;
        epoll_event work_ev{};
        work_ev.events = EPOLLIN | EPOLLONESHOT;
        work_ev.data.u64 = kWorkTag;
        ok = s->epoll_fd.valid() && s->listen_epoll_fd.valid() && s->ready_fd.valid() &&
             epoll_ctl(s->listen_epoll_fd.get(), EPOLL_CTL_ADD, s->listen_fd.get(), &listen_ev) == 0 &&
             epoll_ctl(s->listen_epoll_fd.get(), EPOLL_CTL_ADD, s->wake_read.get(), &wake_ev) == 0 &&
             epoll_ctl(s->epoll_fd.get(), EPOLL_CTL_ADD, s->ready_fd.get(), &ready_ev) == 0 &&
             epoll_ctl(s->listen_epoll_fd.get(), EPOLL_CTL_ADD, s->epoll_fd.get(), &work_ev) == 0;
    }
    if (!ok) {
        if (bound)
            unlink(path);
        return VT_EUNKNOWN;
    }
    s.release(); // owned by the handle's record from here
    *handle = h.release();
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
        s->listener = std::thread(lipc_server_thread, s);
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

} // extern "C"

extern "C" {

int LIPC_server_get_request_count(lipc_handle *handle)
{
    if (handle != nullptr && handle->kind == lipc_kind::client)
        return lipc_client_idle_count(handle);
    lipc_server *s = server_of(handle);
    if (s == nullptr)
        return 0;
    // The counter changes with the ready list, under the mutex: a read
    // without it sees the count of some moment, as the list would give.
    return static_cast<int>(s->ready_count.load());
}

core_error_code LIPC_server_uninit(lipc_handle *handle)
{
    lipc_server *s = server_of(handle);
    if (s == nullptr)
        return VT_OK;
    s->stop.store(true);
    char bytes[2] = {1, 1};
    if (write(s->wake_write.get(), bytes, sizeof bytes) < 0) {
        // the pipe is full of wake-ups already; the listener sees the flag
    }
    if (s->listener.joinable())
        s->listener.join();
    for (lipc_conn_list *l : {&s->active, &s->ready})
        while (lipc_connection *c = l->head)
            close_connection(s, c);
    char path[LIPC_MAX_SOCKPATH + 2];
    lipc_sockpath(s->name.c_str(), path, sizeof path);
    unlink(path);
    delete s;
    delete handle;
    return VT_OK;
}

} // extern "C"
