// The peer writes without blocking and waits for room with poll, so that it
// notices at once when the daemon closes the connection (the socket then
// reports a hang-up) and when the test ends it.
#include <vt_test/deaf_peer.h>
#include <vt_test/time_factor.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace vt_test {

namespace {

constexpr uint32_t kMagic = 0x4350494C; // "LIPC"
constexpr int kStallMs = 200;

// Least significant byte first whatever the host's order, so kMagic goes out as 4C 49 50 43, the
// letters "LIPC".
void put32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

} // namespace

DeafPeer::DeafPeer(const std::string &path, std::vector<uint8_t> payload) : payload_(std::move(payload))
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || pipe2(stop_fds_, O_CLOEXEC) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // The object still counts as constructed after this return, so its destructor runs and
        // closes any pipe ends already open; fd_ stays -1 and no thread starts.
        if (fd >= 0)
            close(fd);
        return;
    }
    // Set before the thread starts, because run() uses it at once.
    fd_ = fd;
    thread_ = std::thread([this] { run(); });
}

DeafPeer::~DeafPeer()
{
    if (thread_.joinable()) {
        // One byte makes the pipe readable and ends the poll in run(). The descriptors are closed
        // only after the join, so the thread never uses a closed one.
        char b = 0;
        (void)!write(stop_fds_[1], &b, 1);
        thread_.join();
    }
    for (int fd : {fd_, stop_fds_[0], stop_fds_[1]})
        if (fd >= 0)
            close(fd);
}

bool DeafPeer::dropped() const
{
    if (dropped_.load())
        return true;
    // A poll with no timeout sees a hang-up that the thread has not met yet, for instance while it
    // still waits for room.
    pollfd p{fd_, POLLRDHUP, 0};
    return fd_ >= 0 && poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool DeafPeer::answered() const
{
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void DeafPeer::run()
{
    uint32_t id = 1;
    std::vector<uint8_t> message;
    size_t off = 0;
    for (;;) {
        // Also true on the first pass, when both are 0, so the first request is built here. After
        // a partial send, off keeps the place and the same request goes on.
        if (off == message.size()) {
            message.clear();
            for (uint32_t w : {kMagic, id++, 0u, 0u, 24u, static_cast<uint32_t>(payload_.size())})
                put32(message, w);
            message.insert(message.end(), payload_.begin(), payload_.end());
            off = 0;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, handled below,
        // instead of a SIGPIPE that would end the test process.
        ssize_t n = send(fd_, message.data() + off, message.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += static_cast<size_t>(n);
            if (off == message.size())
                sent_++;
            stalled_ = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            dropped_ = true;
            return;
        }
        // The daemon reads no more for now: wait for room, a hang-up or the end.
        pollfd p[2] = {{fd_, POLLOUT, 0}, {stop_fds_[0], POLLIN, 0}};
        int ready = poll(p, 2, scaled_ms(kStallMs));
        if (ready < 0 && errno == EINTR)
            continue;
        // Looked at before the hang-up, so that a peer being ended does not count as dropped.
        if (p[1].revents != 0)
            return;
        if ((p[0].revents & (POLLHUP | POLLERR)) != 0) {
            dropped_ = true;
            return;
        }
        if (ready == 0)
            stalled_ = true;
    }
}

// keeper_ is declared last in the class, so the mutex, flags and list that keep() uses are ready
// before its thread starts.
DeafCrowd::DeafCrowd(std::string path, std::vector<uint8_t> payload)
    : path_(std::move(path)), payload_(std::move(payload)), keeper_([this] { keep(); })
{
}

DeafCrowd::~DeafCrowd()
{
    stop_ = true;
    keeper_.join();
}

void DeafCrowd::set(size_t count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    count_ = count;
    // Only ever shrinks, since growing would add null pointers that keep() dereferences. With 5
    // peers, set(3) destroys two here, while set(8) leaves 5 and keep() adds three.
    peers_.resize(std::min(peers_.size(), count));
}

void DeafCrowd::keep()
{
    while (!stop_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto &p : peers_)
                if (p->dropped()) {
                    p = std::make_unique<DeafPeer>(path_, payload_);
                    replaced_++;
                }
            while (peers_.size() < count_)
                peers_.push_back(std::make_unique<DeafPeer>(path_, payload_));
        }
        // Paces the look for dropped peers; it orders nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    peers_.clear();
}

} // namespace vt_test
