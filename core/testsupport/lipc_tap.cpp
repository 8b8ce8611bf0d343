// The tap's one thread polls the listening socket and both ends of every
// connection; nothing blocks, so a daemon that waits for its reply to be
// taken never stalls a client that is still sending, nor the other way
// round. Each direction keeps what the other end has not taken yet and is
// not read while that passes 1 MiB.
#include <vt_test/lipc_tap.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <vector>

namespace vt_test {

namespace {

constexpr size_t kHeader = 24;
constexpr size_t kMaxWaiting = 1u << 20;

// Finds the ends of local-IPC messages in a byte stream.
class Framer {
public:
    // Counts the messages that end within these bytes.
    int feed(const char *p, size_t n)
    {
        int ended = 0;
        while (n > 0) {
            if (have_ < kHeader) {
                size_t k = std::min(kHeader - have_, n);
                memcpy(head_ + have_, p, k);
                have_ += k;
                p += k;
                n -= k;
                if (have_ == kHeader)
                    body_left_ = head_[20] | head_[21] << 8 | head_[22] << 16 | uint32_t{head_[23]} << 24;
            } else {
                size_t k = static_cast<size_t>(std::min<uint64_t>(body_left_, n));
                body_left_ -= k;
                p += k;
                n -= k;
            }
            if (have_ == kHeader && body_left_ == 0) {
                ++ended;
                have_ = 0;
            }
        }
        return ended;
    }

private:
    unsigned char head_[kHeader];
    size_t have_ = 0;
    uint64_t body_left_ = 0;
};

// One end of a passed-on connection and the bytes waiting to be written to it.
struct End {
    int fd = -1;
    std::string waiting;
    Framer from; // the messages this end sends
};

struct Pair {
    End client;
    End daemon;
    int in_flight = 0;
};

int unix_socket(const std::string &path, bool listening)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    auto *sa = reinterpret_cast<sockaddr *>(&addr);
    bool ok = listening ? bind(fd, sa, sizeof addr) == 0 && listen(fd, 16) == 0 : connect(fd, sa, sizeof addr) == 0;
    if (!ok || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads what `from` has into the waiting bytes of `to`; false when `from`
// closed or failed.
bool pass_in(End &from, End &to, int *messages)
{
    char buf[65536];
    ssize_t n = recv(from.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        return false;
    if (n > 0) {
        to.waiting.append(buf, static_cast<size_t>(n));
        *messages = from.from.feed(buf, static_cast<size_t>(n));
    }
    return true;
}

// Writes what waits for `to`; false when it failed.
bool pass_out(End &to)
{
    ssize_t n = send(to.fd, to.waiting.data(), to.waiting.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    to.waiting.erase(0, static_cast<size_t>(n));
    return true;
}

short events_for(const End &end, const End &other)
{
    short events = 0;
    if (other.waiting.size() < kMaxWaiting)
        events |= POLLIN;
    if (!end.waiting.empty())
        events |= POLLOUT;
    return events;
}

} // namespace

LipcTap::LipcTap(const std::string &listen_path, const std::string &daemon_path) : daemon_path_(daemon_path)
{
    mkdir(listen_path.substr(0, listen_path.rfind('/')).c_str(), 0755);
    unlink(listen_path.c_str());
    listen_fd_ = unix_socket(listen_path, true);
    if (listen_fd_ < 0 || pipe2(stop_fds_, O_CLOEXEC) != 0)
        return;
    thread_ = std::thread([this] { run(); });
}

LipcTap::~LipcTap()
{
    if (thread_.joinable()) {
        char byte = 0;
        (void)!write(stop_fds_[1], &byte, 1);
        thread_.join();
    }
    for (int fd : {listen_fd_, stop_fds_[0], stop_fds_[1]})
        if (fd >= 0)
            close(fd);
}

void LipcTap::run()
{
    std::list<Pair> pairs;
    while (true) {
        std::vector<pollfd> fds{{stop_fds_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const Pair &p : pairs) {
            fds.push_back({p.client.fd, events_for(p.client, p.daemon), 0});
            fds.push_back({p.daemon.fd, events_for(p.daemon, p.client), 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents != 0)
            break;
        if (fds[1].revents & POLLIN) {
            int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            int daemon = client >= 0 ? unix_socket(daemon_path_, false) : -1;
            if (daemon >= 0) {
                Pair &p = pairs.emplace_back();
                p.client.fd = client;
                p.daemon.fd = daemon;
            } else if (client >= 0) {
                close(client);
            }
        }
        size_t i = 2;
        for (auto it = pairs.begin(); it != pairs.end(); i += 2) {
            Pair &p = *it;
            short c = i < fds.size() ? fds[i].revents : 0;
            short d = i + 1 < fds.size() ? fds[i + 1].revents : 0;
            bool open = true;
            int sent = 0, answered = 0;
            if (c & (POLLIN | POLLHUP | POLLERR))
                open = pass_in(p.client, p.daemon, &sent) && open;
            if (d & (POLLIN | POLLHUP | POLLERR))
                open = pass_in(p.daemon, p.client, &answered) && open;
            requests_ += sent;
            p.in_flight += sent;
            most_in_flight_ = std::max(most_in_flight_.load(), p.in_flight);
            p.in_flight -= answered;
            if (c & POLLOUT)
                open = pass_out(p.client) && open;
            if (d & POLLOUT)
                open = pass_out(p.daemon) && open;
            if (open) {
                ++it;
                continue;
            }
            close(p.client.fd);
            close(p.daemon.fd);
            it = pairs.erase(it);
        }
    }
    for (Pair &p : pairs) {
        close(p.client.fd);
        close(p.daemon.fd);
    }
}

} // namespace vt_test
