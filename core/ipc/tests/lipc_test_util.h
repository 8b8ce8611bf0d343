// Raw socket helpers for driving the local-IPC code from the other side, and
// an echo server and a client endpoint for tests of either side.
#pragma once

#include <vtux/lipc.h>

#include <vt_test/time_factor.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace lipc_test {

using Bytes = std::vector<uint8_t>;

inline void le32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint32_t get32(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline Bytes header(uint32_t id, uint32_t length, uint32_t magic = LIPC_MAGIC, uint32_t size = 24)
{
    Bytes b;
    for (uint32_t w : {magic, id, 0u, 0u, size, length})
        le32(b, w);
    return b;
}

inline std::string sockpath(const char *name)
{
    char path[256];
    lipc_sockpath(name, path, sizeof path);
    return path;
}

inline int connect_to(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline int listen_on(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool send_all(int fd, const Bytes &b)
{
    size_t off = 0;
    while (off < b.size()) {
        ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly n bytes within the deadline (scaled); fewer when the peer
// closes or the time runs out.
inline Bytes read_n(int fd, size_t n, int ms = 5000)
{
    Bytes out;
    auto end = std::chrono::steady_clock::now() + vt_test::scaled(std::chrono::milliseconds(ms));
    while (out.size() < n) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            break;
        uint8_t buf[4096];
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0)
            break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// True when the peer closed the connection within the deadline (scaled).
inline bool closed_by_peer(int fd, int ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + vt_test::scaled(std::chrono::milliseconds(ms));
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        uint8_t b;
        ssize_t r = recv(fd, &b, 1, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno == ECONNRESET))
            return true;
        if (r > 0)
            return false; // data instead of a close
    }
    return false;
}

// Whether the peer at `fd` sees its connection closed (or shut down) within
// `ms` (scaled), whatever of the answers it has not read yet.
inline bool hung_up(int fd, int ms)
{
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, vt_test::scaled_ms(ms)) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// A scripted peer on the server side of the socket.
class RawServer {
public:
    explicit RawServer(const char *name) : fd(listen_on(sockpath(name))) {}
    ~RawServer()
    {
        for (int c : conns)
            close(c);
        close(fd);
    }
    int accept_one()
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, vt_test::scaled_ms(5000)) != 1)
            return -1;
        int c = accept(fd, nullptr, nullptr);
        conns.push_back(c);
        return c;
    }
    // Reads one request and returns its id.
    static uint32_t read_request(int c, size_t payload)
    {
        Bytes h = read_n(c, 24 + payload);
        return h.size() == 24 + payload ? get32(h.data() + 4) : 0;
    }
    int fd;
    std::vector<int> conns;
};

// A server endpoint with worker threads that answer every request with its
// own payload (or with `reply` when one is set).
class EchoServer {
public:
    explicit EchoServer(const char *name, int workers = 2)
    {
        EXPECT_EQ(LIPC_server_init(&handle, name), VT_OK);
        EXPECT_EQ(LIPC_server_start(handle), VT_OK);
        for (int i = 0; i < workers; i++)
            threads_.emplace_back([this] { serve(); });
    }
    ~EchoServer()
    {
        stop_ = true;
        for (auto &t : threads_)
            t.join();
        LIPC_server_uninit(handle);
    }
    lipc_handle *handle = nullptr;
    std::atomic<int> served{0};

private:
    void serve()
    {
        while (!stop_) {
            lipc_connection *c = nullptr;
            void *payload = nullptr;
            uint32_t len = 0;
            if (LIPC_server_recv_request(handle, &c, nullptr, nullptr, &payload, &len, 50) != VT_OK)
                continue;
            LIPC_server_send_request_reply(handle, c, nullptr, payload, len, -1);
            LIPC_server_destroy_request(handle, c);
            served++;
        }
    }
    std::atomic<bool> stop_{false};
    std::vector<std::jthread> threads_;
};

struct Client {
    explicit Client(const char *name) { EXPECT_EQ(LIPC_client_init(&handle, name), VT_OK); }
    ~Client() { LIPC_client_uninit(handle); }
    core_error_code call(const std::string &msg, std::string *reply = nullptr, int timeout = 5000)
    {
        lipc_request *rq = nullptr;
        void *data = nullptr;
        uint32_t len = 0;
        core_error_code rc = LIPC_client_send_request(handle, &rq, nullptr, nullptr, msg.data(),
                                                      static_cast<uint32_t>(msg.size()), nullptr,
                                                      &data, &len, vt_test::scaled_ms(timeout));
        if (rc == VT_OK && reply != nullptr)
            reply->assign(static_cast<char *>(data), len);
        if (rq != nullptr)
            LIPC_client_destroy_request(handle, rq);
        return rc;
    }
    lipc_handle *handle = nullptr;
};

} // namespace lipc_test
