// Connections a test opens to a daemon's socket and holds without a word,
// as a peer that takes room and sends nothing, and the wait until the
// daemon has closed a number of them. Header-only and free of the core
// library.
//
//   vt_test::IdleConnections hers(path, 9000);
//   ASSERT_TRUE(hers.wait_closed(4000, 20000)); // the daemon refused 4,000
#pragma once

#include <vt_test/time_factor.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace vt_test {

// A stream connection to the Unix socket at `path`; -1 when it cannot be made.
inline int connect_unix(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

class IdleConnections {
public:
    // Opens `count` connections to the socket at `path` one after another;
    // ok() is false when one could not be made (the rest are not tried).
    IdleConnections(const std::string &path, size_t count)
    {
        for (size_t i = 0; i < count; i++) {
            int fd = connect_unix(path);
            if (fd < 0)
                return;
            open_.push_back({fd, POLLRDHUP, 0});
        }
        ok_ = true;
    }
    ~IdleConnections()
    {
        for (const pollfd &p : open_)
            close(p.fd);
    }
    IdleConnections(const IdleConnections &) = delete;
    IdleConnections &operator=(const IdleConnections &) = delete;

    bool ok() const { return ok_; }
    // Waits until the server has closed (or shut down) `target` of them in
    // all; false when it has not within `ms` (scaled). Those it closed are
    // closed here too; closed() counts them.
    bool wait_closed(size_t target, int ms)
    {
        const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(ms));
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            // Once the target is reached, one look without waiting counts
            // what else is closed by now.
            const int wait = closed_ >= target || left < 0 ? 0 : static_cast<int>(left);
            if (poll(open_.data(), open_.size(), wait) < 0)
                return false;
            for (size_t i = open_.size(); i-- > 0;)
                if (open_[i].revents != 0) {
                    close(open_[i].fd);
                    open_[i] = open_.back();
                    open_.pop_back();
                    closed_++;
                }
            if (closed_ >= target || wait == 0)
                return closed_ >= target;
        }
    }
    // Closed by the server so far, as the last wait_closed found
    // (wait_closed(0, 0) looks once without waiting).
    size_t closed() const { return closed_; }

private:
    std::vector<pollfd> open_;
    size_t closed_ = 0;
    bool ok_ = false;
};

} // namespace vt_test
