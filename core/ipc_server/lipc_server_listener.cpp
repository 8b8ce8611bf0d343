// The listener thread of a local-IPC server: accepts connections and checks
// their peers and their users' room, arms connections whose workers did not
// come back, retries what waits for the payload budget or for descriptors,
// reads the work set while every worker is busy, sends the answers set
// aside, drops idle connections and says what was refused.
#include "core/ipc_server/lipc_server_internal.h"

#include "core/base/clock.h"
#include "core/log/log_report.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace lipc {

namespace {

// Lines about the endpoint itself go to the logger daemon without waiting
// for it, and to standard error. In the logger daemon they go to its own
// socket too: the sender thread waits on the daemon's receivers, never on
// the listener that reports.
void report(const lipc_server *s, uint32_t type, const std::string &text)
{
    std::string line = s->label + ": " + text;
    fprintf(stderr, "%s\n", line.c_str());
    log_report(type, line);
}

// The process's descriptor limit now (the daemon may have raised it, an
// administrator may change it while it runs).
uint64_t descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    return limit.rlim_cur;
}

// Arms the kept connections whose workers did not come back in time.
void sweep_parked(lipc_server *s)
{
    int64_t now = now_ms();
    for (size_t i = s->parked.size(); i-- > 0;) {
        lipc_connection *c = s->parked[i];
        if (c->reader.load() != kParked || now - c->parked_since_ms.load() < kParkGraceMs)
            continue;
        uint8_t expect = kParked;
        if (c->reader.compare_exchange_strong(expect, kArmed))
            arm(s, c);
    }
}

// Lets the listener read the work set: no worker is inside a receive. An
// armed watch stays armed until it fires.
void watch_work_set(lipc_server *s)
{
    if (s->work_watched.exchange(true))
        return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kWorkTag;
    epoll_ctl(s->listen_epoll_fd.get(), EPOLL_CTL_MOD, s->epoll_fd.get(), &ev);
}

// Watches the listening socket again (after a shortage) or stops watching
// it: a socket that stays readable while accept fails would wake the
// listener again and again. Mutex held.
void watch_listening_socket(lipc_server *s, bool watch)
{
    epoll_event ev{};
    ev.events = watch ? static_cast<uint32_t>(EPOLLIN) : 0u;
    ev.data.u64 = kListenTag;
    if (epoll_ctl(s->listen_epoll_fd.get(), EPOLL_CTL_MOD, s->listen_fd.get(), &ev) == 0) {
        s->accept_paused = !watch;
        s->paused_ms = now_ms();
        s->descriptor_freed = false;
    }
}

// Accepts the connections that wait (up to 64 a call), admitting peers by
// their credentials and their users' room, and arms them in the work set.
void accept_connections(lipc_server *s)
{
    const uint64_t limit = descriptor_limit();
    for (int i = 0; i < 64; i++) {
        int fd = accept4(s->listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Clients wait in the listening queue until a descriptor is
                // free: the listener tries again when a connection closes
                // and every kAcceptRetryMs.
                watch_listening_socket(s, false);
                if (!s->shortage_logged)
                    report(s, LOG_MSG_ERROR,
                           std::string("out of descriptors (") + strerror(errno) +
                               "); new connections wait until one is free");
                s->shortage_logged = true;
            }
            return;
        }
        s->shortage_logged = false;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
            fprintf(stderr, "%s: refused a connection whose credentials cannot be read\n", s->label.c_str());
            shutdown(fd, SHUT_RDWR);
            close(fd);
            continue;
        }
        // The room first: a user past it costs no look-up of her groups.
        const bool room = room_for(s, cred.uid, limit);
        if (!room || !vt_peer::admitted(s->peers, cred.uid, cred.gid)) {
            note(s, room ? Notice::refused : Notice::too_many, cred.uid, static_cast<uint32_t>(cred.pid));
            shutdown(fd, SHUT_RDWR);
            close(fd);
            continue;
        }
        lipc_connection *c = lipc::new_connection(fd);
        if (c == nullptr) {
            close(fd);
            continue;
        }
        c->reader = kArmed;
        c->peer_uid = cred.uid;
        c->peer_pid = static_cast<uint32_t>(cred.pid);
        c->serial = g_serial.fetch_add(1);
        c->idle_since_ms.store(vt_clock::steady_ms(), std::memory_order_relaxed);
        count_held(s, c, 1);
        // Workers read a connection as soon as it is in the work set: the
        // callback must be through before then.
        if (s->on_new != nullptr)
            s->on_new(s->handle, c);
        lipc::list_append(&s->active, c);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.ptr = c;
        if (epoll_ctl(s->epoll_fd.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
            close_connection(s, c);
    }
}

// Reads the work set for workers that are all busy. Listener, mutex held.
// Returns the number of requests queued.
int read_for_busy_workers(lipc_server *s, std::unique_lock<lipc::Mutex> &lock)
{
    int ready = 0;
    epoll_event events[16];
    while (s->receivers.load() == 0) {
        int n = epoll_wait(s->epoll_fd.get(), events, 16, 0);
        bool read_any = false;
        for (int i = 0; i < n; i++) {
            if (events[i].data.u64 == kReadyTag)
                continue; // for the workers
            auto *c = static_cast<lipc_connection *>(events[i].data.ptr);
            if (!claim_armed(c))
                continue;
            read_any = true;
            lock.unlock();
            Read r = read_step(c);
            lock.lock();
            ready += after_read(s, c, r) ? 1 : 0;
        }
        if (!read_any)
            break;
    }
    if (s->receivers.load() == 0)
        watch_work_set(s);
    return ready;
}

} // namespace

// Whether the listener sleeps past kParkGraceMs from now with no wake-up on
// its way; if so, a wake-up is now on its way (send it with send_wake).
// Mutex held.
bool claim_wake(lipc_server *s)
{
    if (s->wake_pending || s->listener_wakes_ms <= now_ms() + kParkGraceMs)
        return false;
    s->listener_wakes_ms = 0;
    s->wake_pending = true;
    return true;
}

// Sends the wake-up that claim_wake granted.
void send_wake(lipc_server *s, bool mutex_held)
{
    char byte = 1;
    if (write(s->wake_write.get(), &byte, 1) == 1)
        return;
    if (mutex_held) {
        s->wake_pending = false;
        return;
    }
    std::lock_guard<lipc::Mutex> relock(s->mutex);
    s->wake_pending = false;
}

// The last worker left its receive: the listener reads the work set should
// none come back within kParkGraceMs. A listener asleep for longer is woken
// to watch the time; one with a shorter time-out (the usual case while
// workers keep connections) needs nothing.
void all_workers_busy(lipc_server *s)
{
    s->all_busy_ms.store(now_ms());
    if (s->work_watched.load())
        return;
    std::unique_lock<lipc::Mutex> lock(s->mutex);
    if (!claim_wake(s))
        return;
    lock.unlock();
    send_wake(s, false);
}

void lipc_server_thread(lipc_server *s)
{
    epoll_event events[16];
    while (!s->stop.load()) {
        int timeout;
        {
            std::lock_guard<lipc::Mutex> lock(s->mutex);
            timeout = s->parked.empty() ? -1 : kParkGraceMs;
            if (!s->budget_waiting.empty())
                timeout = timeout < 0 ? kBudgetRetryMs : std::min(timeout, kBudgetRetryMs);
            if (s->accept_paused)
                timeout = timeout < 0 ? kAcceptRetryMs : std::min(timeout, kAcceptRetryMs);
            for (int other : {aside_timeout_ms(s), idle_timeout_ms(s), lines_timeout_ms(s)})
                if (other >= 0)
                    timeout = timeout < 0 ? other : std::min(timeout, other);
            if (s->receivers.load() == 0 && !s->work_watched.load()) {
                int64_t left = kParkGraceMs - (now_ms() - s->all_busy_ms.load());
                if (left <= 0)
                    watch_work_set(s);
                else
                    timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
            }
            s->listener_wakes_ms = timeout < 0 ? INT64_MAX : now_ms() + timeout;
        }
        int n = epoll_wait(s->listen_epoll_fd.get(), events, 16, timeout);
        int wait_errno = errno;
        std::unique_lock<lipc::Mutex> lock(s->mutex);
        s->listener_wakes_ms = 0;
        if (n < 0) {
            lock.unlock();
            if (wait_errno != EINTR)
                std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        if (s->stop.load())
            break;
        int ready = 0;
        for (int i = 0; i < n; i++) {
            const epoll_event &ev = events[i];
            const uint64_t tag = ev.data.u64;
            if (tag != kListenTag && tag != kWorkTag && tag != kWakeTag) {
                // A socket that takes more of an answer set aside, or that broke.
                ready += serve_aside(s, static_cast<AsideAnswer *>(ev.data.ptr)) ? 1 : 0;
                continue;
            }
            if ((ev.events & EPOLLERR) != 0) {
                // The endpoint itself broke: accept and read nothing more.
                s->stop.store(true);
                break;
            }
            if (tag == kListenTag) {
                accept_connections(s);
                continue;
            }
            if (tag == kWorkTag) {
                s->work_watched.store(false); // the one-shot fired
                ready += read_for_busy_workers(s, lock);
                continue;
            }
            // At most one wake-up byte is pending (two when stopping).
            char drain[64];
            if (read(s->wake_read.get(), drain, sizeof drain) < 0 && errno != EAGAIN) {
                s->stop.store(true);
                break;
            }
            s->wake_pending = false;
        }
        if (s->stop.load())
            break;
        if (!s->budget_waiting.empty()) {
            std::vector<lipc_connection *> waiting;
            waiting.swap(s->budget_waiting);
            for (lipc_connection *c : waiting) {
                lock.unlock();
                Read r = read_step(c);
                lock.lock();
                ready += after_read(s, c, r) ? 1 : 0;
            }
        }
        if (s->accept_paused && (s->descriptor_freed || now_ms() - s->paused_ms >= kAcceptRetryMs))
            watch_listening_socket(s, true); // reports at once when clients wait
        if (!s->parked.empty())
            sweep_parked(s);
        if (!s->aside.empty())
            expire_aside(s);
        drop_idle(s);
        std::vector<std::string> lines;
        take_lines(s, &lines);
        lock.unlock();
        for (int i = 0; i < ready; i++)
            post_ready(s);
        // Said without the mutex: standard error may be a pipe that is full.
        for (const std::string &line : lines)
            report(s, LOG_MSG_ERROR, line);
    }
}

} // namespace lipc
