// Pipelined exchanges of a client endpoint: one thread writes messages ahead
// and reads replies on one connection, never blocking on either, so that
// neither side can stall the other when both socket buffers fill. Messages
// are gathered into one send and replies are read many at a time into a
// buffer of the exchange's own, where each is handed on in place.
#include "core/ipc/lipc_pipeline.h"

#include "core/ipc/lipc_transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

namespace {

// Bytes of messages gathered for one send, and read in one receive: a few
// hundred small registry messages either way.
constexpr size_t kChunk = 64 * 1024;

class Pipeline {
public:
    Pipeline(lipc_connection *c, lipc_pipeline_peer &peer) : c_(c), peer_(peer) {}

    // Runs the exchange to its end; VT_OK or the error that ended it.
    core_error_code run(int idle_ms)
    {
        lipc::Budget budget(idle_ms);
        bool peer_may_have_more = true;
        while (true) {
            // The window is topped up once half of it was answered: the
            // server then finds many requests in each read, and the client
            // sends them with one call.
            if (peer_may_have_more && waiting_ids_.size() <= kLipcPipelineWindow / 2)
                peer_may_have_more = gather();
            if (waiting_ids_.empty())
                return VT_OK;
            bool moved = false;
            core_error_code rc = send_some(&moved);
            if (rc == VT_OK)
                rc = receive_some(&moved);
            if (rc != VT_OK)
                return rc;
            if (moved) {
                budget = lipc::Budget(idle_ms);
                peer_may_have_more = true;
                continue;
            }
            rc = wait(budget);
            if (rc != VT_OK)
                return rc;
        }
    }

    // True when nothing of a message or a reply is left half done.
    bool clean() const { return out_.size() == out_sent_ && in_end_ == in_begin_; }

private:
    // Takes messages from the peer while the window and the chunk have room;
    // false once the peer had none to give.
    bool gather()
    {
        if (out_sent_ == out_.size() || out_sent_ >= kChunk) {
            out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_sent_));
            out_sent_ = 0;
        }
        while (waiting_ids_.size() < kLipcPipelineWindow && out_.size() - out_sent_ < kChunk) {
            const void *payload = nullptr;
            uint32_t length = 0;
            if (!peer_.next_message(&payload, &length))
                return false;
            uint32_t id = lipc::client_request_id();
            size_t at = out_.size();
            out_.resize(at + LIPC_HEADER_SIZE + length);
            lipc::put_header(out_.data() + at, id, c_->peer_uid, length);
            if (length != 0)
                memcpy(out_.data() + at + LIPC_HEADER_SIZE, payload, length);
            waiting_ids_.push_back(id);
        }
        return true;
    }

    core_error_code send_some(bool *moved)
    {
        while (out_sent_ < out_.size()) {
            ssize_t w = send(c_->fd, out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                out_sent_ += static_cast<size_t>(w);
                *moved = true;
                continue;
            }
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return VT_OK;
            return socket_error(errno);
        }
        return VT_OK;
    }

    // Reads what has come and hands on every complete reply.
    core_error_code receive_some(bool *moved)
    {
        while (!waiting_ids_.empty()) {
            core_error_code rc = make_room();
            if (rc != VT_OK)
                return rc;
            ssize_t r = recv(c_->fd, in_.data() + in_end_, in_.size() - in_end_, MSG_DONTWAIT);
            if (r == 0)
                return VT_EDISCONNECTED;
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return VT_OK;
                return socket_error(errno);
            }
            in_end_ += static_cast<size_t>(r);
            *moved = true;
            rc = hand_on_replies();
            if (rc != VT_OK)
                return rc;
        }
        // Anything past the last awaited reply answers nothing we sent.
        char byte;
        return recv(c_->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0 || in_end_ != in_begin_ ? VT_EPIPE : VT_OK;
    }

    // Room behind what was read for one more receive: the unread rest moves
    // to the front, and the buffer grows for a reply larger than it.
    core_error_code make_room()
    {
        size_t pending = in_end_ - in_begin_;
        size_t want = kChunk;
        if (pending >= LIPC_HEADER_SIZE) {
            lipc_message_header h = lipc::parse_header(in_.data() + in_begin_);
            if (h.length <= LIPC_MAX_PAYLOAD)
                want = std::max(want, LIPC_HEADER_SIZE + static_cast<size_t>(h.length));
        }
        if (in_begin_ != 0 && in_.size() - in_end_ < want / 2) {
            memmove(in_.data(), in_.data() + in_begin_, pending);
            in_begin_ = 0;
            in_end_ = pending;
        }
        if (in_.size() < want || (in_.size() == in_end_)) {
            try {
                in_.resize(std::max(want, in_.size() * 2));
            } catch (const std::bad_alloc &) {
                return VT_ENOMEM;
            }
        }
        return VT_OK;
    }

    core_error_code hand_on_replies()
    {
        while (in_end_ - in_begin_ >= LIPC_HEADER_SIZE && !waiting_ids_.empty()) {
            lipc_message_header h = lipc::parse_header(in_.data() + in_begin_);
            if (h.magic != LIPC_MAGIC || h.id != waiting_ids_.front() || h.header_size != LIPC_HEADER_SIZE ||
                h.length > LIPC_MAX_PAYLOAD)
                return VT_EPIPE;
            if (in_end_ - in_begin_ < LIPC_HEADER_SIZE + size_t{h.length})
                return VT_OK;
            waiting_ids_.pop_front();
            peer_.take_reply(in_.data() + in_begin_ + LIPC_HEADER_SIZE, h.length);
            in_begin_ += LIPC_HEADER_SIZE + h.length;
        }
        if (in_begin_ == in_end_)
            in_begin_ = in_end_ = 0;
        return VT_OK;
    }

    core_error_code wait(const lipc::Budget &budget)
    {
        while (true) {
            int ms = budget.poll_ms();
            if (ms == 0)
                return VT_ETIMEOUT;
            short events = POLLIN;
            if (out_sent_ < out_.size())
                events |= POLLOUT;
            pollfd p{c_->fd, events, 0};
            int n = poll(&p, 1, ms);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return socket_error(errno);
            if (n == 0)
                continue; // the deadline is checked again
            if ((p.revents & POLLNVAL) != 0)
                return socket_error(EBADF);
            return VT_OK; // what it was shows in the next send or receive
        }
    }

    static core_error_code socket_error(int err)
    {
        if (err == ECONNRESET || err == EPIPE)
            return VT_EDISCONNECTED;
        errno = err;
        return VT_ESYSTEM;
    }

    lipc_connection *c_;
    lipc_pipeline_peer &peer_;
    std::vector<uint8_t> out_; // gathered messages; out_sent_ of them are sent
    size_t out_sent_ = 0;
    std::deque<uint32_t> waiting_ids_; // of the messages gathered and not answered, oldest first
    std::vector<uint8_t> in_;          // received bytes; in_begin_ to in_end_ are not handed on yet
    size_t in_begin_ = 0;
    size_t in_end_ = 0;
};

} // namespace

core_error_code lipc_client_pipeline(lipc_handle *handle, lipc_pipeline_peer &peer, int idle_ms)
{
    lipc::Budget budget(idle_ms);
    lipc_connection *c = nullptr;
    core_error_code rc = lipc::client_take_connection(handle, budget, &c);
    if (rc != VT_OK)
        return rc;
    Pipeline pipeline(c, peer);
    try {
        rc = pipeline.run(idle_ms);
    } catch (const std::bad_alloc &) {
        rc = VT_ENOMEM;
    }
    lipc::client_give_back(handle, c, rc == VT_OK && pipeline.clean());
    return rc;
}
