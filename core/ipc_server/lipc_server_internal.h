// Server side of local IPC, shared by its parts: the endpoint record, the
// states of a connection and what the listener (lipc_server_listener.cpp),
// the workers (lipc_server_worker.cpp) and the public calls
// (lipc_server.cpp) do to connections (lipc_server_conn.cpp).
//
// One listener thread accepts connections and checks each peer's
// credentials; the worker threads read the connections themselves, take
// complete requests, reply and release them. A connection carries one
// request at a time: it is read again only after its request was released.
//
// Who reads a connection that waits for its next request: any worker, when
// the connection is armed in the work epoll set (one-shot, so that exactly
// one waiter gets each arming's event), or the worker that released it. A
// worker keeps ("parks") the connection it released last and, in its next
// receive, waits on that socket (and the work set) in its own epoll set: a
// client that sends request after request then talks to one thread, with
// one wake-up per message as over a plain socket, and neither the endpoint
// mutex nor the work set is touched on the way. A worker without a parked
// connection waits on the work set and serves what it reads there at once;
// no request passes from one thread to another on its way. A parked
// connection whose worker does not come back to receive within a few
// milliseconds is armed by the listener.
//
// When every worker has been busy for a few milliseconds, the listener reads
// the work set instead (its own set watches the work set then), so that
// requests still complete and count as waiting, and closed connections are
// noticed; a worker that is back within that time reads them itself.
// Requests that became complete outside a receive (read so by the listener
// or by a worker that took several events, sent ahead of their turn, or
// waiting for the payload budget) go to the ready list; workers take those
// first, oldest first, and an eventfd in the work set wakes sleeping ones.
//
// An answer whose socket does not take it at once is set aside: the rest of
// it is kept and the listener sends it as the peer reads, so that the
// worker goes on with others (a daemon whose one thread answers everyone
// answers everyone while a peer does not read). A peer is dropped for its
// answers set aside only when they pass its share of kAsideMost, or when it
// has taken nothing of them for kReplyStallMs; an answer that cannot be
// kept closes its connection. Until the answer is out no other thread sends
// on the connection, and a connection released meanwhile is read again
// only once it is out.
//
// Room is shared per user (lipc_server_room.cpp): a user other than root
// and the daemon's own holds at most a share of the daemon's descriptors,
// and of kAsideMost; a connection that sends nothing for kIdleDropMs is
// dropped; and what is refused or dropped for want of room is logged at
// most once a minute for each user.
#pragma once

#include "core/base/ownership.h"
#include "core/ipc/lipc_transport.h"
#include "core/ipc_server/peer.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lipc {

// Who reads a connection of the active list next. Only the one named reads
// or changes the connection, without the mutex.
enum Reader : uint8_t {
    kArmed = 0,   // the listener (or the sweep), on the event of its one-shot arming
    kParked = 1,  // kept by the worker that released it, until it receives again
    kReading = 2, // a worker that claimed its kept connection
    kQueued = 3,  // complete: on the ready list, or held by a worker
    kClosed = 4,
    // The listener looks at an armed connection that waited long for its
    // next request (under the mutex, for a few system calls): a worker
    // given its event waits until it is armed again (claim_armed).
    kLooked = 5,
};

// Makes an armed connection whose event this thread was given its own to
// read (kReading); false when it is not armed. Waits out the listener's
// look at it.
bool claim_armed(lipc_connection *c);

// A parked connection whose worker has not come back to receive within this
// time is armed by the listener; after as long with every worker busy, the
// listener reads the work set itself.
constexpr int kParkGraceMs = 5;

// How often the listener tries again for connections waiting for the
// budget, and for accepting after the process ran out of descriptors.
constexpr int kBudgetRetryMs = 10;
constexpr int kAcceptRetryMs = 100;

// epoll tags of the listening socket and the wake-up pipe (connections are
// tagged with their record's address).
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kWakeTag = 2;
constexpr uint64_t kReadyTag = 3;
constexpr uint64_t kWorkTag = 4; // the work set, in the listener's set and in workers' own sets
constexpr uint64_t kOwnTag = 5;  // a worker's kept connection, in its own set
// (the listener's set also holds the sockets of answers set aside, tagged
// with their AsideAnswer's address)

// How long an answer set aside waits for its peer to take some of it: a
// socket that takes no byte of it for so long belongs to a peer that does
// not read its answers (hung, stopped, or hostile), and the peer is
// dropped. A peer that waits for its answer, as every client of the system
// does, has room for a small one at once, and a large one goes out as fast
// as it reads; on a loaded machine a live client is often not scheduled for
// a second or two, and a stopped one may be continued, so the wait is long:
// what a peer that never reads costs meanwhile is bounded by memory, below.
// Read through the clock of core/base/clock.h, which tests move.
constexpr int kReplyStallMs = 30000;
// The most bytes of answers set aside at once, endpoint-wide. The users
// with answers set aside share it evenly: when an answer does not fit, the
// peers of the users whose answers pass their shares are dropped to make
// room, the one that has taken nothing for longest first (the user of the
// answer among them when its own answers pass its share), and the answer
// is refused only when no other peer's can go for it.
constexpr uint64_t kAsideMost = 64u * 1024 * 1024;

// The states of lipc_connection::aside.
enum Aside : uint8_t {
    kNoAside = 0,
    kAside = 1,   // the listener sends the rest of an answer
    kDropped = 2, // the peer did not take it and its socket is shut down; the
                  // holder of the request closes the connection
};

// The rest of an answer that its socket did not take at once. Listener and
// workers reach it under the endpoint's mutex only.
struct AsideAnswer {
    lipc_connection *c = nullptr;
    std::vector<uint8_t> bytes; // what is still to go out, from `sent` on
    size_t sent = 0;
    int64_t progress_ms = 0; // when the socket last took some of it (vt_clock::steady_ms)
    bool released = false;   // its request was released meanwhile
};

// Tells apart endpoints that reuse an address, and connections that reuse
// a descriptor.
extern std::atomic<uint64_t> g_serial;

struct lipc_server {
    std::string name;
    // What the endpoint's own lines start with: the socket's name without
    // its folder. Sockets are named after their daemons, so a daemon that
    // gives a full path ("/var/run/Vantrel/vtregd") is still named as itself.
    std::string label;
    Mutex mutex;
    std::thread listener;
    lipc_conn_list ready;  // complete, not yet received (oldest first)
    lipc_conn_list active; // every other open connection: being read or held by a worker
    // Connections kept by workers (in_parked): an entry stays while its
    // worker serves request after request on it, so that the hot path
    // needs no mutex; the listener arms those parked too long.
    std::vector<lipc_connection *> parked;
    // Connections whose payload waits for the budget; the listener reads them.
    std::vector<lipc_connection *> budget_waiting;
    // Answers set aside for the listener to send, and their bytes.
    std::vector<std::unique_ptr<AsideAnswer>> aside;
    uint64_t aside_bytes = 0;
    bool accept_paused = false;    // out of descriptors: the listening socket is not watched
    int64_t paused_ms = 0;         // since when
    bool descriptor_freed = false; // a connection closed since then
    bool shortage_logged = false;  // that was logged, once per shortage
    // Connections held by each user whose room is bounded, and by all of
    // them together (lipc_server_room.cpp).
    std::map<uid_t, uint32_t> held;
    uint32_t held_bounded = 0;
    // When the listener next looks for idle connections (vt_clock::steady_ms).
    int64_t idle_look_ms = 0;
    // What was refused or dropped, by kind and user, since its last line,
    // and the lines due to be said (the listener says them).
    struct Notice {
        int64_t logged_ms;
        uint32_t count;
        int32_t last_pid;
    };
    std::map<std::pair<uint8_t, uid_t>, Notice> notices;
    std::vector<std::string> lines;
    vt_peer::Policy peers; // who is admitted
    vt::unique_fd listen_fd;
    vt::unique_fd epoll_fd;        // the work set: connections and ready_fd, waited on by workers
    vt::unique_fd listen_epoll_fd; // the listener's: the listening socket and the wake-up pipe
    std::atomic<bool> stop{false};
    bool wake_pending = false;
    // When the listener's wait ends at the latest (now_ms; INT64_MAX without
    // a time-out); 0 while it is awake.
    int64_t listener_wakes_ms = 0;
    vt::unique_fd wake_read;
    vt::unique_fd wake_write;
    // Written when a request is queued while workers sleep: wakes one.
    vt::unique_fd ready_fd;
    std::atomic<int> pollers{0};          // workers waiting on their parked connections
    std::atomic<int> kept{0};             // entries of the parked list, read without the mutex
    std::atomic<int> sleepers{0};         // workers asleep in a wait that includes the work set
    std::atomic<int> receivers{0};        // workers inside a receive: they read the work set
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

// What a read step of a connection came to.
enum class Read { pending, complete, failed, over_budget };

// Milliseconds of the monotonic clock.
int64_t now_ms();
// Gives the socket a server just bound at `path` the mode 0666, only when
// what is at the name is a socket of this process's user with no other
// name (not a link, another user's socket or a hard link that a user who
// may write the socket folder put there); false, changing nothing, else.
bool open_socket_to_all(const char *path);
// The server record of a handle; null for none or a client's.
lipc_server *server_of(lipc_handle *h);

// Drops a holder of the record; the last one frees it (with its budget).
void drop_ref(lipc_connection *c);
// Gives the connection's room in the payload budget back once its buffer
// is small again (or, `freeing`, whatever it holds).
void release_budget(lipc_connection *c, bool freeing);

// Takes the connection off the parked list. Mutex held.
void unpark(lipc_server *s, lipc_connection *c);
// Closes a connection for good; the caller holds the mutex (except at uninit).
void close_connection(lipc_server *s, lipc_connection *c);
// Hands a connection to whoever waits on the work set. Mutex held.
void arm(lipc_server *s, lipc_connection *c);
// Reads what the connection has. Called by its one reader without the mutex;
// a failed connection is closed by the caller.
Read read_step(lipc_connection *c);
// Puts a complete request on the ready list. Mutex held.
void queue_ready(lipc_server *s, lipc_connection *c);
// Leaves a connection whose payload does not fit the budget to the listener.
// Mutex held.
void wait_for_budget(lipc_server *s, lipc_connection *c);
// What the reader of a connection does after a read step. Mutex held; true
// when a request became ready (the caller then calls post_ready).
bool after_read(lipc_server *s, lipc_connection *c, Read r);
// Tells the workers of one more request on the ready list (after the mutex
// was let go).
void post_ready(lipc_server *s);

// Whether the listener sleeps past kParkGraceMs from now with no wake-up on
// its way; if so, a wake-up is now on its way (send it with send_wake).
// Whoever leaves the listener something to look at soon asks. Mutex held.
bool claim_wake(lipc_server *s);
// Sends the wake-up that claim_wake granted.
void send_wake(lipc_server *s, bool mutex_held);
// Called when the last worker left its receive: the listener reads the work
// set should none come back soon.
void all_workers_busy(lipc_server *s);
// The listener thread's body, until the endpoint stops.
void lipc_server_thread(lipc_server *s);

// ---- answers set aside (lipc_server_aside.cpp)

// Keeps the rest of the reply that the socket did not take (from c->sent
// on) for the listener to send; false, with nothing kept, when it cannot be
// (its share of kAsideMost, memory): the caller refuses the answer. The
// mutex is not held; the caller holds the request.
bool set_aside(lipc_server *s, lipc_connection *c, const void *payload, uint32_t length);
// What add_aside did with a further reply.
enum class Added {
    kept,     // it follows the answer set aside
    gone_out, // that answer went out meanwhile: the reply goes as any other
    dropped,  // the peer was dropped meanwhile (c->aside is kDropped)
    refused,  // no room (its share of kAsideMost, memory)
};
// Adds a whole further reply behind the one set aside on the connection.
// Mutex not held.
Added add_aside(lipc_server *s, lipc_connection *c, const void *payload, uint32_t length);
// For a request released while its answer is set aside: true when the
// listener now hands the connection back (read again once the answer is
// out, closed when the peer is dropped); false when the answer is no longer
// set aside, and the caller goes on as for any released request. Mutex held.
bool release_aside(lipc_server *s, lipc_connection *c);
// Forgets the answer set aside on a connection being closed. Mutex held.
void forget_aside(lipc_server *s, lipc_connection *c);
// Milliseconds until the listener must look at the answers set aside
// again (-1: none; a few while tests move the clock). Mutex held.
int aside_timeout_ms(const lipc_server *s);
// Sends what the socket of the answer takes now (the listener's set said
// it is writable). Mutex held; true when requests became ready.
bool serve_aside(lipc_server *s, AsideAnswer *a);
// Drops the peers of answers that waited too long. Mutex held.
void expire_aside(lipc_server *s);

// ---- room per user (lipc_server_room.cpp)

// What a line about a user's connections says.
enum class Notice : uint8_t {
    refused,  // not admitted
    too_many, // over the connections one user may hold
    no_room,  // dropped, or its answer refused, for room among the answers set aside
};
// Whether the connections of `uid` are bounded (any user but root and the
// endpoint's own).
bool bounded(const lipc_server *s, uid_t uid);
// Whether a further connection of `uid` fits its user's room with the
// process's descriptor limit `limit` (RLIMIT_NOFILE). Mutex held.
bool room_for(const lipc_server *s, uid_t uid, uint64_t limit);
// Counts a connection accepted (+1) or closed (-1) against its user's room.
// Mutex held (or the endpoint is ending).
void count_held(lipc_server *s, const lipc_connection *c, int change);
// Counts one connection of `uid` (last by process `pid`) refused or
// dropped; its line is due at once when the user's last line of that kind
// is a minute old, else at the end of that minute. Mutex held.
void note(lipc_server *s, Notice kind, uid_t uid, uint32_t pid);
// Moves the lines due now (counts whose minute ended among them) into
// `out`. Mutex held.
void take_lines(lipc_server *s, std::vector<std::string> *out);
// Milliseconds until a count waits for its line (-1: none). Mutex held.
int lines_timeout_ms(const lipc_server *s);
// Shuts down the connections that waited for their next request without a
// byte for kIdleDropMs (their readers then close them), when a look is
// due. Listener, mutex held.
void drop_idle(lipc_server *s);
// Milliseconds until drop_idle looks again (-1: no connection). Mutex held.
int idle_timeout_ms(const lipc_server *s);

} // namespace lipc
