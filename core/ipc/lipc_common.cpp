// Socket paths, the connection record, timed transfers and the control
// calls of local IPC.
#include "core/ipc/lipc_transport.h"

#include "core/base/byte_order.h"
#include "core/base/run_delay.h"
#include "core/version/core_record.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lipc {

Budget::Budget(int ms) : unlimited_(ms < 0)
{
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
}

int Budget::poll_ms() const
{
    if (unlimited_)
        return -1;
    auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - std::chrono::steady_clock::now()).count();
    if (left <= 0)
        return 0;
    return static_cast<int>((left + 999) / 1000);
}

namespace {

// Waits for the descriptor; false when the budget ran out (or none was given).
Io wait_for(int fd, short events, Budget *budget, int *err)
{
    if (budget == nullptr)
        return Io::would_block;
    while (true) {
        int ms = budget->poll_ms();
        if (ms == 0)
            return Io::timeout;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, ms);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *err = errno;
            return Io::error;
        }
        if (n == 0)
            continue; // re-check the deadline
        if ((p.revents & POLLNVAL) != 0) {
            *err = EBADF;
            return Io::error;
        }
        return Io::done; // readable, writable, or an error the next call reports
    }
}

// What a recv that returned `r` (0 or less) means to a reader: Io::eof
// when the peer closed, Io::would_block when nothing waits to be read,
// Io::done when a signal interrupted it (read again), else Io::error with
// errno in *err.
Io recv_stopped(ssize_t r, int *err)
{
    if (r == 0)
        return Io::eof;
    if (errno == EINTR)
        return Io::done;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return Io::would_block;
    *err = errno;
    return Io::error;
}

} // namespace

namespace {

// One sendmsg of what is left of the outgoing message, header and payload
// as they are; what sendmsg returns.
ssize_t send_parts(lipc_connection *c, const void *payload, uint32_t length, uint32_t total)
{
    iovec iov[2];
    int n = 0;
    if (c->sent < LIPC_HEADER_SIZE) {
        iov[n].iov_base = c->out_header + c->sent;
        iov[n].iov_len = LIPC_HEADER_SIZE - c->sent;
        n++;
        if (length != 0) {
            iov[n].iov_base = const_cast<void *>(payload);
            iov[n].iov_len = length;
            n++;
        }
    } else {
        iov[n].iov_base = static_cast<uint8_t *>(const_cast<void *>(payload)) + (c->sent - LIPC_HEADER_SIZE);
        iov[n].iov_len = total - c->sent;
        n++;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    return sendmsg(c->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

} // namespace

Io send_outgoing(lipc_connection *c, const void *payload, uint32_t length, Budget *budget, int *err)
{
    const uint32_t total = LIPC_HEADER_SIZE + length;
    // A small message goes out as one copy with a plain send, which costs
    // the kernel less than taking in a message header and a vector.
    uint8_t small[kSendCopyMax];
    bool copied = c->sent == 0 && total <= kSendCopyMax;
    if (copied) {
        memcpy(small, c->out_header, LIPC_HEADER_SIZE);
        if (length != 0)
            memcpy(small + LIPC_HEADER_SIZE, payload, length);
    }
    while (c->sent < total) {
        ssize_t w;
        if (copied) {
            w = send(c->fd, small + c->sent, total - c->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else {
            w = send_parts(c, payload, length, total);
        }
        if (w > 0) {
            c->sent += static_cast<uint32_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            *err = errno;
            return Io::error;
        }
        Io waited = wait_for(c->fd, POLLOUT, budget, err);
        if (waited != Io::done)
            return waited;
    }
    return Io::done;
}

Io receive(int fd, uint8_t *dst, uint32_t want, uint32_t *done, Budget *budget, int *err, bool wait_first)
{
    if (wait_first && *done < want) {
        Io waited = wait_for(fd, POLLIN, budget, err);
        if (waited != Io::done)
            return waited;
    }
    while (*done < want) {
        ssize_t r = recv(fd, dst + *done, want - *done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            *done += static_cast<uint32_t>(r);
            continue;
        }
        Io stopped = recv_stopped(r, err);
        if (stopped == Io::done)
            continue;
        if (stopped != Io::would_block)
            return stopped;
        Io waited = wait_for(fd, POLLIN, budget, err);
        if (waited != Io::done)
            return waited;
    }
    return Io::done;
}

namespace {

// What a thread learnt about spinning: until when it does not spin at all.
struct SpinState {
    int64_t off_until_ns = 0;
    long involuntary = -1;       // the thread's involuntary context switches, last seen
    int64_t run_delay = -1;      // its time spent waiting for a processor, last read
    int64_t run_delay_at_ns = 0; // when that was read
    // Spins that caught nothing less those that caught their data (see
    // count_spin); an answer there at the first look counts for neither.
    int miss_lead = 0;
};
thread_local SpinState tl_spin;

// Whether the thread's preemption since the last look came from the cores
// being taken: it then waited long for a processor. A peer woken on this
// thread's processor preempts it as well, but only for the short while it
// needs to answer; counting that would make both ends sleep for good, each
// wake-up landing the peer on the waker's processor again. A reading older
// than a pause of the spin also holds the short waits of every wake-up since:
// then the wait per preemption counts.
bool cores_taken(SpinState &st, int64_t now, long preemptions)
{
    int64_t delay = vt_sched::thread_run_delay_ns();
    if (delay < 0)
        return true;
    int64_t waited = delay - st.run_delay;
    if (now - st.run_delay_at_ns > kSpinOffAfterPreemptionNs)
        waited /= preemptions;
    bool taken = st.run_delay >= 0 && waited >= kSpinRunDelayTakenNs;
    st.run_delay = delay;
    st.run_delay_at_ns = now;
    return taken;
}

int64_t mono_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether the thread may spin now, as far as preemptions tell: not when it
// was preempted since it last looked by a thread that took its core (see
// cores_taken); then not for a while either.
bool spin_allowed(SpinState &st, int64_t now)
{
    rusage ru{};
    if (getrusage(RUSAGE_THREAD, &ru) != 0)
        return true;
    long preemptions = ru.ru_nivcsw - st.involuntary;
    bool preempted = st.involuntary >= 0 && preemptions > 0;
    st.involuntary = ru.ru_nivcsw;
    if (preempted && cores_taken(st, now, preemptions)) {
        st.off_until_ns = now + kSpinOffAfterPreemptionNs;
        // Hits from before the cores were taken tell nothing of now.
        st.miss_lead = std::max(st.miss_lead, 0);
        return false;
    }
    return true;
}

} // namespace

SpinWindow::SpinWindow(bool wanted) : open_(wanted && mono_ns() >= tl_spin.off_until_ns)
{}

bool SpinWindow::go_on()
{
    if (!open_)
        return false;
    SpinState &st = tl_spin;
    int64_t now = mono_ns();
    if (start_ns_ < 0)
        start_ns_ = now;
    if (!looked_ && now - start_ns_ >= int64_t{kSpinLookAfterUs} * 1000) {
        looked_ = true;
        open_ = spin_allowed(st, now);
        if (!open_)
            return false;
    }
    // Never longer than sleeping and waking up would cost.
    if (now - start_ns_ < int64_t{kSpinUs} * 1000)
        return true;
    open_ = false;
    // Answers that keep missing the window come from a peer that works
    // longer than a wake-up costs, or that waits for a processor itself:
    // sleeping is cheaper for a while.
    if (count_spin(st.miss_lead, SpinEnd::missed))
        st.off_until_ns = now + kSpinRestNs;
    return false;
}

void SpinWindow::caught()
{
    // Only a spin that caught its answer shows that spinning pays.
    if (start_ns_ < 0)
        return;
    bool fast = mono_ns() - start_ns_ < int64_t{kSpinFastHitUs} * 1000;
    count_spin(tl_spin.miss_lead, fast ? SpinEnd::caught_fast : SpinEnd::caught_slow);
}

void SpinWindow::cut_short()
{
    if (start_ns_ >= 0)
        count_spin(tl_spin.miss_lead, SpinEnd::cut_short);
}

bool count_spin(int &miss_lead, SpinEnd end)
{
    if (end == SpinEnd::caught_fast) {
        miss_lead = std::max(miss_lead - 1, -kSpinHitCredit);
        return false;
    }
    if (end == SpinEnd::caught_slow || end == SpinEnd::cut_short) {
        if (miss_lead > 0)
            miss_lead--;
        return false;
    }
    if (++miss_lead < kSpinMissesBeforeRest)
        return false;
    miss_lead = 0;
    return true;
}

Io receive_header(lipc_connection *c, Budget *budget, int *err, bool wait_first, bool spin)
{
    // A spinning waiter looks with the read itself: what it finds is taken
    // by the same call.
    SpinWindow window(spin && c->received == 0);
    bool spinning = window.open();
    if (wait_first && !spinning && c->received == 0) {
        Io waited = wait_for(c->fd, POLLIN, budget, err);
        if (waited != Io::done)
            return waited;
    }
    while (c->received < LIPC_HEADER_SIZE) {
        // The buffer holds nothing of this message before its header is
        // complete. With a buffer, one plain read into the header room in
        // front of it takes the rest of the header and whatever follows
        // (a spinning waiter makes this call on every look, and recv costs
        // the kernel less than recvmsg with its message header and vector);
        // the header bytes are then copied to where they are parsed.
        uint32_t had = c->received;
        uint32_t header_left = LIPC_HEADER_SIZE - had;
        uint8_t *dst = c->buffer != nullptr ? c->buffer - LIPC_HEADER_SIZE + had : c->header_bytes + had;
        ssize_t r = recv(c->fd, dst, header_left + c->capacity, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            if (spinning) {
                window.caught();
                spinning = false;
            }
            if (c->buffer != nullptr)
                memcpy(c->header_bytes + had, dst, std::min(static_cast<uint32_t>(r), header_left));
            c->received += static_cast<uint32_t>(r);
            continue;
        }
        Io stopped = recv_stopped(r, err);
        if (stopped == Io::done)
            continue;
        if (stopped != Io::would_block)
            return stopped;
        if (spinning) {
            if (window.go_on())
                continue;
            spinning = false;
        }
        Io waited = wait_for(c->fd, POLLIN, budget, err);
        if (waited != Io::done)
            return waited;
    }
    return Io::done;
}

void take_header(lipc_connection *c)
{
    uint32_t in_buffer = c->received - LIPC_HEADER_SIZE;
    if (in_buffer > c->header.length) {
        c->extra = in_buffer - c->header.length;
        c->received = LIPC_HEADER_SIZE + c->header.length;
    }
    c->header_taken = true;
    c->message_done = c->received == LIPC_HEADER_SIZE + c->header.length;
}

Io receive_payload(lipc_connection *c, Budget *budget, int *err)
{
    uint32_t done = c->received - LIPC_HEADER_SIZE;
    Io io = receive(c->fd, c->buffer, c->header.length, &done, budget, err);
    c->received = LIPC_HEADER_SIZE + done;
    if (io == Io::done)
        c->message_done = true;
    return io;
}

void start_next_message(lipc_connection *c)
{
    uint32_t n = c->message_done ? c->extra : 0;
    uint32_t length = c->header.length;
    c->extra = 0;
    c->header_taken = false;
    c->message_done = false;
    c->received = n;
    if (n == 0)
        return;
    const uint8_t *src = c->buffer + length;
    uint32_t in_header = n < LIPC_HEADER_SIZE ? n : LIPC_HEADER_SIZE;
    memcpy(c->header_bytes, src, in_header);
    if (n > in_header)
        memmove(c->buffer, src + in_header, n - in_header);
}

void put_header(uint8_t *out, uint32_t id, uint32_t uid, uint32_t length)
{
    vt::put_le32(out, LIPC_MAGIC);
    vt::put_le32(out + 4, id);
    vt::put_le32(out + 8, uid);
    vt::put_le32(out + 12, 0);
    vt::put_le32(out + 16, LIPC_HEADER_SIZE);
    vt::put_le32(out + 20, length);
}

lipc_message_header parse_header(const uint8_t *in)
{
    lipc_message_header h;
    h.magic = vt::get_le32(in);
    h.id = vt::get_le32(in + 4);
    h.uid = vt::get_le32(in + 8);
    h.reserved = vt::get_le32(in + 12);
    h.header_size = vt::get_le32(in + 16);
    h.length = vt::get_le32(in + 20);
    return h;
}

lipc_connection *new_connection(int fd)
{
    auto *c = new (std::nothrow) lipc_connection;
    if (c == nullptr)
        return nullptr;
    c->fd = fd;
    return c;
}

namespace {

// The allocation that holds the payload buffer and the header room in
// front of it; null when there is no buffer.
void *buffer_block(lipc_connection *c)
{
    return c->buffer != nullptr ? c->buffer - LIPC_HEADER_SIZE : nullptr;
}

} // namespace

uint32_t reserve_size(uint32_t length)
{
    // Room for twice the announced size, so that a peer whose messages grow
    // step by step does not make us reallocate every time.
    uint64_t want = uint64_t{length} * 2;
    return static_cast<uint32_t>(want > LIPC_MAX_PAYLOAD ? length : want);
}

bool reserve(lipc_connection *c, uint32_t length)
{
    if (length > LIPC_MAX_PAYLOAD)
        return false;
    if (c->capacity >= length)
        return true;
    uint32_t want = reserve_size(length);
    void *p = realloc(buffer_block(c), size_t{LIPC_HEADER_SIZE} + want);
    if (p == nullptr)
        return false;
    c->buffer = static_cast<uint8_t *>(p) + LIPC_HEADER_SIZE;
    c->capacity = want;
    return true;
}

void shrink(lipc_connection *c)
{
    if (c->capacity <= kBufferKeep)
        return;
    // Bytes of the next message that are there already move along.
    uint32_t kept = c->received > LIPC_HEADER_SIZE ? c->received - LIPC_HEADER_SIZE : 0;
    if (kept > kBufferKeep)
        return;
    auto *p = static_cast<uint8_t *>(malloc(LIPC_HEADER_SIZE + kBufferKeep));
    if (p == nullptr)
        return; // keep the large one rather than lose the connection
    if (kept != 0)
        memcpy(p + LIPC_HEADER_SIZE, c->buffer, kept);
    free(buffer_block(c));
    c->buffer = p + LIPC_HEADER_SIZE;
    c->capacity = kBufferKeep;
}

void close_socket(lipc_connection *c)
{
    if (c->fd < 0)
        return;
    if (!c->no_shutdown)
        shutdown(c->fd, SHUT_RDWR);
    close(c->fd);
    c->fd = -1;
}

void free_connection(lipc_connection *c)
{
    close_socket(c);
    free(buffer_block(c));
    delete c;
}

void list_append(lipc_conn_list *l, lipc_connection *c)
{
    c->list = l;
    c->next = nullptr;
    c->prev = l->tail;
    if (l->tail != nullptr)
        l->tail->next = c;
    else
        l->head = c;
    l->tail = c;
    l->count++;
}

void list_remove(lipc_connection *c)
{
    lipc_conn_list *l = c->list;
    if (l == nullptr)
        return;
    if (c->prev != nullptr)
        c->prev->next = c->next;
    else
        l->head = c->next;
    if (c->next != nullptr)
        c->next->prev = c->prev;
    else
        l->tail = c->prev;
    l->count--;
    c->prev = c->next = nullptr;
    c->list = nullptr;
}

lipc_connection *list_pop_front(lipc_conn_list *l)
{
    lipc_connection *c = l->head;
    if (c != nullptr)
        list_remove(c);
    return c;
}

lipc_connection *list_pop_back(lipc_conn_list *l)
{
    lipc_connection *c = l->tail;
    if (c != nullptr)
        list_remove(c);
    return c;
}

} // namespace lipc

extern "C" core_error_code lipc_sockpath(const char *name, char *buffer, size_t size)
{
    if (name == nullptr || buffer == nullptr || size == 0)
        return VT_EINVAL;
    const char *dir = getenv("VTSOCKPATH");
    if (name[0] == '/')
        snprintf(buffer, size, "%s", name);
    else if (dir != nullptr)
        snprintf(buffer, size, "%s/%s", dir, name);
    else
        snprintf(buffer, size, "/var/run/%s/%s", vt_company_name(), name);
    return VT_OK;
}

namespace {

// Either kind of endpoint, through the control calls its init stored.
core_error_code control(lipc_handle *handle, int code, va_list args, bool locked)
{
    if (handle == nullptr || handle->control == nullptr)
        return VT_EINVAL;
    return handle->control(handle, code, args, locked);
}

} // namespace

extern "C" core_error_code lipc_ctl(lipc_handle *handle, int code, ...)
{
    va_list args;
    va_start(args, code);
    core_error_code rc = control(handle, code, args, true);
    va_end(args);
    return rc;
}

extern "C" core_error_code lipc_ctl_nolock(lipc_handle *handle, int code, ...)
{
    va_list args;
    va_start(args, code);
    core_error_code rc = control(handle, code, args, false);
    va_end(args);
    return rc;
}
