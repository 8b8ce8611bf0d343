// Server side of local IPC: one listener thread accepts connections and
// checks each peer's credentials; the worker threads read the connections
// themselves, take complete requests, reply and release them. A connection
// carries one request at a time: it is read again only after its request
// was released.
//
// Who reads a connection that waits for its next request: any worker, when
// the connection is armed in the work epoll set (one-shot, so that exactly
// one waiter gets each arming's event), or the worker that released it. A
// worker keeps ("parks") the connection it released last and, in its next
// receive, waits on that socket itself: a client that sends request after
// request then talks to one thread, with one wake-up per message as over a
// plain socket. A worker without a parked connection waits on the work set
// and serves what it reads there at once; no request passes from one thread
// to another on its way. A parked connection whose worker does not come back
// to receive within a few milliseconds is armed by the listener.
//
// When every worker has been busy for a few milliseconds, the listener reads
// the work set instead (its own set watches the work set then), so that
// requests still complete and count as waiting, and closed connections are
// noticed; a worker that is back within that time reads them itself. Requests that became
// complete outside a receive (read so by the listener, sent ahead of their
// turn, or waiting for the payload budget) go to the ready list; a counting
// eventfd in the work set tells the workers, and they take those first,
// oldest first.
#include "core/ipc/lipc_internal.h"

#include "core/base/ownership.h"
#include "core/ipc/peer.h"
#include "core/log/log_internal.h"

#include <vtux/sync.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
#include <memory>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using lipc::Io;

namespace {

// Who reads a connection of the active list next. Only the one named reads
// or changes the connection, without the mutex.
enum Reader : uint8_t {
    kArmed = 0,   // the listener (or the sweep), on the event of its one-shot arming
    kParked = 1,  // kept by the worker that released it, until it receives again
    kReading = 2, // a worker that claimed its kept connection
    kQueued = 3,  // complete: on the ready or handed-out list
    kClosed = 4,
};

// A parked connection whose worker has not come back to receive within this
// time is armed by the listener; after as long with every worker busy, the
// listener reads the work set itself.
constexpr int kParkGraceMs = 5;

// Payloads being received and held, process-wide: each connection may send
// up to LIPC_MAX_PAYLOAD, and many at once would take the daemon's memory.
// A connection whose payload does not fit waits (unread, in the kernel's
// socket buffer) until others are released; one always fits, so a single
// large request never waits for nothing.
constexpr uint64_t kPayloadBudget = 64u * 1024 * 1024;
std::atomic<uint64_t> g_payload_bytes{0};
// How often the listener tries again for connections waiting for the
// budget, and for accepting after the process ran out of descriptors.
constexpr int kBudgetRetryMs = 10;
constexpr int kAcceptRetryMs = 100;
// Refusals of one peer user are logged once a minute, with their count.
constexpr int64_t kRefusalWindowMs = 60000;
constexpr size_t kRefusalUsersMax = 1024;

std::atomic<uint64_t> g_serial{1};
std::atomic<uint64_t> g_connection_serial{1};

// epoll tags of the listening socket and the wake-up pipe (connections are
// tagged with their record's address).
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kWakeTag = 2;
constexpr uint64_t kReadyTag = 3;
constexpr uint64_t kWorkTag = 4; // the work set, in the listener's set and in workers' own sets
constexpr uint64_t kOwnTag = 5;  // a worker's kept connection, in its own set

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct lipc_server {
    std::string name;
    lipc::Mutex mutex;
    std::thread listener;
    lipc_conn_list ready;  // complete, not yet received (oldest first)
    lipc_conn_list active; // every other open connection: being read or held by a worker
    // Connections kept by workers (in_parked): an entry stays while its
    // worker serves request after request on it, so that the hot path
    // needs no mutex; the listener arms those parked too long.
    std::vector<lipc_connection *> parked;
    // Connections whose payload waits for the budget; the listener reads them.
    std::vector<lipc_connection *> budget_waiting;
    bool accept_paused = false;   // out of descriptors: the listening socket is not watched
    int64_t paused_ms = 0;        // since when
    bool descriptor_freed = false; // a connection closed since then
    bool shortage_logged = false; // that was logged, once per shortage
    struct Refusals {
        int64_t logged_ms;
        unsigned count; // refused since the line at logged_ms
    };
    std::map<uid_t, Refusals> refusals; // listener only
    vt_peer::Policy peers; // who is admitted
    vt::unique_fd listen_fd;
    vt::unique_fd epoll_fd;        // the work set: connections and ready_fd, waited on by workers
    vt::unique_fd listen_epoll_fd; // the listener's: the listening socket and the wake-up pipe
    std::atomic<bool> stop{false};
    bool wake_pending = false;
    bool listener_untimed = false; // the listener sleeps without a time-out
    vt::unique_fd wake_read;
    vt::unique_fd wake_write;
    // Written when a request is queued while workers sleep: wakes one.
    vt::unique_fd ready_fd;
    std::atomic<int> pollers{0}; // workers waiting on their parked connections
    std::atomic<int> sleepers{0}; // workers asleep in a wait that includes the work set
    std::atomic<int> receivers{0}; // workers inside a receive: they read the work set
    std::atomic<bool> work_watched{true}; // the listener's one-shot watch of the work set is armed (from init)
    std::atomic<int64_t> all_busy_ms{0};  // when the last worker left its receive
    std::atomic<uint32_t> ready_count{0}; // mirrors ready.count, read without the mutex
    uint64_t serial = g_serial.fetch_add(1);
    lipc_handle *handle = nullptr;
    lipc_connection_callback on_new = nullptr;
    lipc_connection_callback on_closed = nullptr;
    lipc_server() = default;
    ~lipc_server() = default;
    lipc_server(const lipc_server &) = delete;
    lipc_server &operator=(const lipc_server &) = delete;
};

void release_budget(lipc_connection *c, bool freeing);

void drop_ref(lipc_connection *c)
{
    if (c->refs.fetch_sub(1) == 1) {
        release_budget(c, true);
        lipc::free_connection(c);
    }
}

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

// Gives the connection's room back once its buffer is small again (or gone).
void release_budget(lipc_connection *c, bool freeing)
{
    if (c->budget_charge != 0 && (freeing || c->capacity <= lipc::kBufferKeep)) {
        g_payload_bytes.fetch_sub(c->budget_charge);
        c->budget_charge = 0;
    }
}

// Lines about the endpoint itself go to the logger daemon without waiting
// for it, and to standard error. In the logger daemon they go to its own
// socket too: the sender thread waits on the daemon's receivers, never on
// the listener that reports.
void report(const lipc_server *s, uint32_t type, const std::string &text)
{
    std::string line = s->name + ": " + text;
    fprintf(stderr, "%s\n", line.c_str());
    log_report(type, line);
}

// A refused peer is logged, at most one line per user and minute; the line
// counts the refusals since the last one. Listener only.
void report_refusal(lipc_server *s, const ucred &cred)
{
    int64_t now = now_ms();
    auto it = s->refusals.find(cred.uid);
    if (it != s->refusals.end() && now - it->second.logged_ms < kRefusalWindowMs) {
        it->second.count++;
        return;
    }
    unsigned count = it != s->refusals.end() ? it->second.count + 1 : 1;
    if (it == s->refusals.end() && s->refusals.size() >= kRefusalUsersMax)
        s->refusals.clear();
    s->refusals[cred.uid] = lipc_server::Refusals{now, 0};
    char text[160];
    snprintf(text, sizeof text, "refused %u connection%s of user %u (last by process %d)", count,
             count == 1 ? "" : "s", static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
    report(s, LOG_MSG_ERROR, text);
}

// The connection this thread released last and keeps for its next receive;
// the slot holds a reference, so that the record outlives a close by others.
struct ParkSlot {
    const lipc_server *server = nullptr;
    uint64_t server_serial = 0;
    lipc_connection *connection = nullptr;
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
    }
};
thread_local ParkSlot tl_park;

lipc_server *server_of(lipc_handle *h)
{
    return h != nullptr && h->kind == lipc_kind::server ? static_cast<lipc_server *>(h->record)
                                                        : nullptr;
}

// Takes the connection off the parked list. Mutex held.
void unpark(lipc_server *s, lipc_connection *c)
{
    if (!c->in_parked)
        return;
    c->in_parked = false;
    auto it = std::find(s->parked.begin(), s->parked.end(), c);
    if (it != s->parked.end())
        s->parked.erase(it);
}

// Closes a connection for good; the caller holds the mutex (except at uninit).
void close_connection(lipc_server *s, lipc_connection *c)
{
    unpark(s, c);
    auto waiting = std::find(s->budget_waiting.begin(), s->budget_waiting.end(), c);
    if (waiting != s->budget_waiting.end())
        s->budget_waiting.erase(waiting);
    if (c->list == &s->ready)
        s->ready_count--;
    lipc::list_remove(c);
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
        fprintf(stderr, "%s: cannot watch a connection: %s\n", s->name.c_str(), strerror(errno));
        close_connection(s, c);
    }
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

// Tells the workers of one more request on the ready list, after it was
// counted in ready_count: a worker that is awake takes it when it looks
// there next, so only sleeping ones need the eventfd (each write is an edge
// that wakes one more).
void post_ready(lipc_server *s)
{
    if (s->sleepers.load() > 0)
        eventfd_write(s->ready_fd.get(), 1);
}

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

// Whether the listener sleeps without a time-out with no wake-up on its way;
// if so, a wake-up is now on its way (send it with send_wake). Mutex held.
bool claim_wake(lipc_server *s)
{
    if (!s->listener_untimed || s->wake_pending)
        return false;
    s->listener_untimed = false;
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
// none come back within kParkGraceMs. A listener asleep without a time-out
// is woken to watch the time; one with a time-out (the usual case while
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

void accept_connections(lipc_server *s)
{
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
                    report(s, LOG_MSG_ERROR, std::string("out of descriptors (") + strerror(errno) +
                                                 "); new connections wait until one is free");
                s->shortage_logged = true;
            }
            return;
        }
        s->shortage_logged = false;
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
        if (!vt_peer::admitted(s->peers, cred.uid, cred.gid)) {
            report_refusal(s, cred);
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
        c->serial = g_connection_serial.fetch_add(1);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.ptr = c;
        if (epoll_ctl(s->epoll_fd.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
            lipc::free_connection(c);
            continue;
        }
        if (s->on_new != nullptr)
            s->on_new(s->handle, c);
        lipc::list_append(&s->active, c);
    }
}

enum class Read { pending, complete, failed, over_budget };

// Reads what the connection has. Called by its one reader without the mutex;
// a failed connection is closed by the caller.
Read read_step(lipc_connection *c)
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
            if (c->reader != kArmed)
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
            if (s->receivers.load() == 0 && !s->work_watched.load()) {
                int64_t left = kParkGraceMs - (now_ms() - s->all_busy_ms.load());
                if (left <= 0)
                    watch_work_set(s);
                else
                    timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
            }
            s->listener_untimed = timeout < 0;
        }
        int n = epoll_wait(s->listen_epoll_fd.get(), events, 16, timeout);
        int wait_errno = errno;
        std::unique_lock<lipc::Mutex> lock(s->mutex);
        s->listener_untimed = false;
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
            if ((ev.events & EPOLLERR) != 0) {
                // The endpoint itself broke: accept and read nothing more.
                s->stop.store(true);
                break;
            }
            if (ev.data.u64 == kListenTag) {
                accept_connections(s);
                continue;
            }
            if (ev.data.u64 == kWorkTag) {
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
        lock.unlock();
        for (int i = 0; i < ready; i++)
            post_ready(s);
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
        if (!c->socket_closed) {
            lipc::close_socket(c);
            c->socket_closed = true;
        }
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
    std::unique_ptr<lipc_server> s(new (std::nothrow) lipc_server);
    std::unique_ptr<lipc_handle> h(new (std::nothrow) lipc_handle);
    if (!s || !h)
        return VT_EUNKNOWN;
    h->record = s.get();
    h->kind = lipc_kind::server;
    s->handle = h.get();
    s->name = name;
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
        ok = s->listen_fd.valid() && s->listen_fd.get() <= lipc::kMaxDescriptor;
    }
    ok = ok && (unlink(path) == 0 || errno == ENOENT);
    bool bound = ok && bind(s->listen_fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    // Access is decided per connection from the peer's credentials.
    ok = bound && chmod(path, 0666) == 0 && listen(s->listen_fd.get(), 128) == 0 &&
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

namespace {

// Takes the oldest ready request after its signal was consumed. Mutex held.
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
        if (c->reader != kArmed)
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

// The connection this thread kept on `s`, now claimed for reading; the slot
// keeps it while the claim holds (the worker parks it again when it
// releases its request) and is emptied otherwise.
lipc_connection *claim_parked(lipc_server *s)
{
    lipc_connection *c = tl_park.connection;
    if (c == nullptr)
        return nullptr;
    bool ours = tl_park.server == s && tl_park.server_serial == s->serial;
    uint8_t expect = kParked;
    // The slot's reference keeps the record; the endpoint's keeps it beyond
    // the claim, as only the claimer may close it now.
    if (ours && c->reader.compare_exchange_strong(expect, kReading))
        return c;
    tl_park.release();
    return nullptr;
}

// Whether `c` is the connection this thread keeps on `s`.
bool kept_here(const lipc_server *s, const lipc_connection *c)
{
    return tl_park.connection == c && tl_park.server == s && tl_park.server_serial == s->serial;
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
    if (w.fd >= 0 && (w.server != s || w.server_serial != s->serial)) {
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
    if (w.watched_fd != c->fd || w.watched_serial != c->serial) {
        // The socket watched before may be closed (and gone from the set) or
        // now another's: either way it must not wake this thread.
        if (w.watched_fd >= 0)
            epoll_ctl(w.fd, EPOLL_CTL_DEL, w.watched_fd, nullptr);
        w.watched_fd = -1;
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

// Whether this thread's last request came from the connection it kept.
thread_local bool tl_served_kept = true;

// Waits on the claimed connection, on ready requests and on the work set at
// once. Ready requests come first, so the order of completion holds; the
// kept connection goes back to the work set when the worker moves on.
Parked serve_parked(lipc_server *s, lipc_connection *c, lipc::Budget &budget, lipc_connection **out)
{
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
            if (lipc_connection *other = work_once(s, 0)) {
                std::lock_guard<lipc::Mutex> lock(s->mutex);
                arm(s, c);
                *out = other;
                return Parked::served;
            }
            tl_busy = false;
            continue; // the ready list may have changed meanwhile
        }
        pollfd p[2] = {{c->fd, POLLIN, 0}, {s->epoll_fd.get(), POLLIN, 0}};
        int n;
        // Only a thread that serves one connection alone spins: one that
        // went from connection to connection has more work waiting anyway.
        bool spin = !spun && tl_served_kept && s->pollers.load(std::memory_order_relaxed) == 1 &&
                    budget.poll_ms() != 0;
        spun = true;
        // The spin also ends when other connections have data, so that it
        // never holds up their requests.
        if (spin && lipc::spin_for_data(c->fd, &s->ready_count, s->epoll_fd.get())) {
            n = 2; // the socket, the work set and the ready list: all looked at below
            p[0].revents = POLLIN;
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
            if (lipc_connection *other = work_once(s, 0)) {
                std::lock_guard<lipc::Mutex> lock(s->mutex);
                arm(s, c);
                *out = other;
                return Parked::served;
            }
        }
        if (budget.expired()) {
            std::lock_guard<lipc::Mutex> lock(s->mutex);
            arm(s, c);
            return Parked::timeout;
        }
    }
}

} // namespace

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
    if (c->sent >= LIPC_HEADER_SIZE + length)
        return VT_EINVAL;
    // A time-out of 0 sends what goes out without waiting.
    if (c->sent == 0)
        lipc::put_header(c->out_header, c->reply_id.load(std::memory_order_relaxed), 0, length);
    lipc::Budget budget(timeout);
    int err = 0;
    Io io = lipc::send_outgoing(c, payload, length, &budget, &err);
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
    // A reply cut short leaves the peer's stream in the middle of a message
    // that would never be completed: the connection cannot be used again.
    if (c->sent != 0 && !c->socket_closed) {
        lipc::close_socket(c);
        c->socket_closed = true;
    }
    lipc::start_next_message(c);
    lipc::shrink(c);
    release_budget(c, false);
    c->header = {};
    c->sent = 0;
    // A peer that sent its next request early may have it read already; the
    // socket might never report it again.
    bool early = c->received != 0 && !c->socket_closed;
    if (!early && !c->socket_closed && kept_here(s, c)) {
        // The usual case: this thread keeps the connection it just served
        // (still on the parked list) for its next receive.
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
    bool mine = kept_here(s, c);
    // With requests waiting, this thread takes one of those next: the
    // connection goes straight back to the work set.
    if ((tl_park.connection == nullptr || mine) && !tl_busy && s->ready_count.load() == 0) {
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
        }
        c->parked_since_ms.store(now_ms());
        c->reader = kParked;
        if (!mine) {
            c->refs++;
            tl_park.server = s;
            tl_park.server_serial = s->serial;
            tl_park.connection = c;
        }
        // A listener asleep without a time-out must start watching the time.
        wake = claim_wake(s);
    } else {
        arm(s, c);
    }
    lock.unlock();
    if (wake)
        send_wake(s, false);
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
