// The transport of local IPC, shared by its client side (core/ipc) and its
// serving side (core/ipc_server), which sits above what the client serves:
// endpoint handles, intrusive connection lists, time budgets and the timed
// socket transfers. Besides tests, nothing else includes it; daemons that serve requests
// read a connection through core/ipc/lipc_connection.h.
#pragma once

#include "core/ipc/lipc_connection.h"

#include <vtux/lipc.h>

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>

// Which record a handle carries.
enum class lipc_kind { server, client };

#include <cstdarg>

// What LIPC_*_init hands out: the endpoint record of either kind, and the
// control calls of that kind (lipc_client_ctl, or the server's own), which
// lipc_ctl dispatches to, so that the client side needs nothing of the
// server (core/ipc_server sits above what the client serves).
// `control` returns VT_OK or VT_EINVAL (an unknown code or a handle of the
// other kind), or the control's own error; `locked` tells whether the
// caller wants the endpoint's mutex taken for the call.
struct lipc_handle {
    void *record;
    lipc_kind kind;
    core_error_code (*control)(lipc_handle *handle, int code, va_list args, bool locked) = nullptr;
};

#include <pthread.h>

namespace lipc {

// The endpoint mutexes guard a few pointer moves per request and are taken
// by every thread of a busy endpoint: an adaptive mutex spins briefly before
// it sleeps, which spares most hand-offs through the kernel.
class Mutex {
public:
    Mutex()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~Mutex() { pthread_mutex_destroy(&m_); }
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;
    // Lockable as std::mutex is; try_lock is true when the mutex was taken.
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }
    bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }

private:
    pthread_mutex_t m_;
};

constexpr uint32_t kBufferKeep = 8192; // payload buffer kept per connection between messages
// Either side waits on its sockets with poll and epoll, which take any
// descriptor: no number is too high for a connection (a bound on numbers
// would close whatever comes after the connections others hold, root's
// included, before its credentials are even read).

// A server drops a connection that waits for its next request and sends
// nothing for this long (the clock of core/base/clock.h, which tests move).
// Every client of the suite sends its request as soon as it has connected
// or taken a connection from its pool, so only a peer that holds
// connections open for nothing waits so long; on a loaded machine a live
// client may not be scheduled for seconds, hence a minute.
constexpr int kIdleDropMs = 60000;
// A client takes a connection from its pool only when it has lain there
// for less than this, and makes a new one otherwise, so that a request
// never goes out on a connection the server is dropping at that moment (a
// connection it dropped before is found closed and replaced). Not much
// less than kIdleDropMs: a watched daemon's heartbeat connection is a
// pooled one, and the watchdog takes its close for the daemon's end.
constexpr int kPooledReuseMs = kIdleDropMs - 10000;
// Messages (header and payload) up to this size are sent from one copy.
constexpr uint32_t kSendCopyMax = 2048;

// Milliseconds left for one call; -1 is no limit. The deadline is fixed when
// the budget is made, so one budget covers connecting, sending and receiving.
class Budget {
public:
    // `ms` from now; a negative `ms` never runs out.
    explicit Budget(int ms);
    bool unlimited() const { return unlimited_; }
    // For poll: -1 without limit, 0 once the time is up.
    int poll_ms() const;
    // True once the time is up.
    bool expired() const { return poll_ms() == 0; }

private:
    bool unlimited_;
    std::chrono::steady_clock::time_point deadline_;
};

// How a transfer ended: complete, out of time, peer closed, failed (errno
// in *err), or nothing to do without waiting.
enum class Io { done, timeout, eof, error, would_block };

// Sends header and payload of the connection's outgoing message from its
// `sent` count on; waits for writability within the budget (a null budget
// means: do not wait).
Io send_outgoing(lipc_connection *c, const void *payload, uint32_t length, Budget *budget, int *err);
// Receives into dst until `*done` reaches `want`. With `wait_first` it polls
// before the first read (for data that is unlikely to be there yet).
Io receive(int fd, uint8_t *dst, uint32_t want, uint32_t *done, Budget *budget, int *err, bool wait_first = false);

// A waiter whose peer answers within microseconds gets the answer sooner by
// looking for it a little while than by sleeping: a sleeping thread on an
// otherwise idle processor takes tens of microseconds to wake. A client
// spins only with a single exchange in progress, a worker only while the
// endpoint's workers keep no more connections than half the processors;
// beyond that the processors are busy anyway and spinning would take them
// from the peers.
//
// The window is kSpinUs, about what a sleeping thread takes to wake: never
// more than sleeping would have cost, and long enough to catch the answer
// of a peer that had fallen asleep itself, so that both ends find their
// way back to spinning (a window shrunk to the usual answer time let one
// late answer put both ends to sleep for good). No spinning for a while
// after the thread was preempted (the cores are taken) or after answers
// kept missing the window (see count_spin).
constexpr int kSpinUs = 30;
constexpr int64_t kSpinOffAfterPreemptionNs = 2 * 1000 * 1000;
// A preemption counts as "the cores are taken" only when the thread waited at
// least this long for a processor since it last looked: a scheduler time
// slice, far more than a peer needs to answer on the thread's processor.
constexpr int64_t kSpinRunDelayTakenNs = 200 * 1000;
// Spins that caught nothing outnumbering those that caught their answer by
// this many make the thread rest from spinning.
constexpr int kSpinMissesBeforeRest = 8;
constexpr int64_t kSpinRestNs = 20 * 1000 * 1000;
// Why hits are banked: a thread that catches nearly all its answers by
// spinning still meets short runs of misses (its peer preempted for a
// moment, or busy writing), and a 20 ms rest for such a run cost several
// senders to one server most of their time. Spins that caught their answer
// within kSpinFastHitUs therefore leave up to this many misses forgiven.
// A slower catch only takes back a miss: beside busy loops the answers that
// are caught come late (a whole exchange then costs more than resting), so
// nothing is banked there and the thread rests after kSpinMissesBeforeRest
// misses not taken back; a pause after a preemption (the cores are taken)
// drops what was banked.
constexpr int kSpinHitCredit = 24;
constexpr int kSpinFastHitUs = 8;
// A spin looks at the thread's preemptions (a system call) only once it has
// lasted this long: in a steady exchange both ends would otherwise pay that
// call on every round trip, although most answers come sooner. A thread
// whose cores were taken spins at most this long before it finds out.
constexpr int kSpinLookAfterUs = 8;

// How a spin ended: its answer came within kSpinFastHitUs or later, the
// window passed without it, or the spinner left for other work that waits
// (which tells nothing of the peer, so like a slow catch it only takes back
// a miss and banks nothing).
enum class SpinEnd { caught_fast, caught_slow, missed, cut_short };
// Counts the end of one spin into `miss_lead` (the thread's misses less
// its hits, kept between -kSpinHitCredit and kSpinMissesBeforeRest): true
// when the thread should rest from spinning now; the lead then starts again
// from zero.
bool count_spin(int &miss_lead, SpinEnd end);

// One spin of the calling thread, for a waiter that looks for its data with
// non-blocking calls: it looks once, and while nothing is there asks
// go_on() whether to look again. The first look comes before any check of
// the thread's spin state, so an answer that is there at once costs nothing
// more than the read that takes it.
class SpinWindow {
public:
    // A window that is open when `wanted` and spinning is not off for the
    // thread for a while (after a preemption by a thread that took the core,
    // or answers that kept missing the window); no system call is made.
    explicit SpinWindow(bool wanted);
    // False when spinning is off: then the caller should wait at once.
    bool open() const { return open_; }
    // True while the thread may spin and the window is open: once the spin
    // has lasted kSpinLookAfterUs it checks whether the thread was preempted
    // since it last looked by a thread that took its core; after the window
    // it counts a miss.
    bool go_on();
    // The awaited data came (at the first look or during the spin).
    void caught();
    // The spin ends early for other work that waits.
    void cut_short();

private:
    int64_t start_ns_ = -1; // when the spin began; -1 before the first go_on
    bool looked_ = false;   // whether this spin looked at the thread's preemptions
    bool open_;             // false once spinning was found off or go_on said no
};

// Reading one message: receive_header reads until the 24 header bytes are
// there, in one read together with what of the payload (and beyond) fits the
// buffer; the caller checks the header, sizes the buffer and calls
// take_header; receive_payload reads the rest. start_next_message begins the
// next message with the bytes that came past the last one. With `spin`,
// receive_header reads first and spins on its reads (see SpinWindow) before
// it waits, whatever `wait_first` says.
Io receive_header(lipc_connection *c, Budget *budget, int *err, bool wait_first, bool spin = false);
void take_header(lipc_connection *c);
Io receive_payload(lipc_connection *c, Budget *budget, int *err);
void start_next_message(lipc_connection *c);

// Writes the 24 header bytes of a message with this id, sender uid and length.
void put_header(uint8_t *out, uint32_t id, uint32_t uid, uint32_t length);
// Reads the 24 header bytes; the caller checks magic and sizes.
lipc_message_header parse_header(const uint8_t *in);

// A new connection record owning `fd`; null when memory runs out.
lipc_connection *new_connection(int fd);
// Grows the payload buffer for an announced length; false when it cannot.
bool reserve(lipc_connection *c, uint32_t length);
// The capacity reserve gives a buffer for a payload of `length` bytes.
uint32_t reserve_size(uint32_t length);
// Gives a payload buffer grown beyond kBufferKeep back, keeping bytes of
// the next message that are there already.
void shrink(lipc_connection *c);
// Shuts down (unless marked otherwise) and closes the socket.
void close_socket(lipc_connection *c);
// Closes the socket and frees the record with its buffer.
void free_connection(lipc_connection *c);

// Idle connections a client endpoint keeps at most.
constexpr int kMaxIdle = 8;

// Which idle slot of a client endpoint a thread takes from: the one holding
// the connection this thread released last if it is still idle (`own`, or
// -1), else the one released last by anyone. `stamps` holds each slot's
// release stamp, -1 for a slot without an idle connection. Returns -1 when
// none is idle.
int pick_idle(const int64_t (&stamps)[kMaxIdle], int own);

// Appends to the end of a list (the connection is on no list).
void list_append(lipc_conn_list *l, lipc_connection *c);
// Takes the connection off its list, if it is on one.
void list_remove(lipc_connection *c);
// Takes the oldest connection off the list; null when it is empty.
lipc_connection *list_pop_front(lipc_conn_list *l);
// Takes the newest connection off the list; null when it is empty.
lipc_connection *list_pop_back(lipc_conn_list *l);

} // namespace lipc

// The control calls of a client endpoint (its lipc_handle::control).
core_error_code lipc_client_ctl(lipc_handle *handle, int code, va_list args, bool locked);
// The number of idle kept connections of a client endpoint.
int lipc_client_idle_count(lipc_handle *handle);

// For exchanges that drive a client connection themselves (lipc_pipeline.cpp).
namespace lipc {
// A connection of the client endpoint for the caller alone: an idle one
// that its server has not closed meanwhile, else a new one. VT_OK, VT_EINVAL
// for a handle that is not a client's, or the error of the connect.
core_error_code client_take_connection(lipc_handle *handle, Budget &budget, lipc_connection **out);
// Gives a taken connection back: pooled when `clean` (nothing of an exchange
// is left on it), else closed.
void client_give_back(lipc_handle *handle, lipc_connection *c, bool clean);
// The id of the calling thread's next request.
uint32_t client_request_id();
} // namespace lipc
