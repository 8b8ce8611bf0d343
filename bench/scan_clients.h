// The clients of the scan benchmarks: files handed out to client threads,
// each sending one request per file through the scan client to vtscand or
// through clamd's session protocol to clamd, with the verdicts counted.
// Header-only, shared by the modes of scan_bench.
#pragma once

#include "bench/clamd.h"

#include "core/base/full_io.h"

#include <vtux/libscan.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vt_bench {

inline double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Pass {
    double rate = 0;    // files per second
    size_t found = 0;   // files reported infected
    size_t failed = 0;  // requests without a verdict
};

// Hands the files out to `clients` threads; each calls `scan` for one file and
// gets back 1 for infected, 0 for clean, -1 for no verdict.
template <typename Session, typename Scan>
Pass drive(const std::vector<std::string> &files, int clients, Session open_session, Scan scan)
{
    std::atomic<size_t> next{0}, found{0}, failed{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++)
        threads.emplace_back([&] {
            auto session = open_session();
            for (size_t i; (i = next++) < files.size();) {
                int verdict = scan(session, files[i]);
                found += verdict == 1;
                failed += verdict < 0;
            }
        });
    for (auto &t : threads)
        t.join();
    return Pass{static_cast<double>(files.size()) / seconds_since(start), found.load(), failed.load()};
}

// `common`: the request's common flags (LIBSCAN_ARCHIVES and the like).
inline Pass through_daemon(const std::vector<std::string> &files, int clients, uint32_t common = 0)
{
    return drive(
        files, clients, [] { return 0; },
        [common](int, const std::string &path) {
            libscan_request r;
            libscan_request_init(&r);
            r.path = path.c_str();
            r.common_flags = common;
            int verdict = -1;
            if (libscan_send_request(&r) == VT_OK)
                verdict = (r.result & LIBSCAN_R_INFECTED) != 0 ? 1 : (r.result & LIBSCAN_R_CLEAN) != 0 ? 0 : -1;
            libscan_request_uninit(&r);
            return verdict;
        });
}

// ---- clamd as the peer ----

inline int connect_unix(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Reads one NUL-terminated reply, giving up after 30 s of silence.
inline bool read_reply(int fd, std::string &reply)
{
    reply.clear();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            return false;
        char buffer[512];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        reply.append(buffer, static_cast<size_t>(n));
        if (reply.back() == '\0') {
            reply.pop_back();
            return true;
        }
        if (reply.size() > 65536)
            return false;
    }
}

// One session per client thread (zIDSESSION keeps the connection, as the scan
// client keeps its pooled one), one "zSCAN <path>" per file: clamd opens and
// scans the file on the local disk, as vtscand does.
struct ClamdSession {
    explicit ClamdSession(const std::string &socket) : fd(connect_unix(socket))
    {
        if (fd >= 0 && !vt::send_full(fd, "zIDSESSION", 11)) {
            close(fd);
            fd = -1;
        }
    }
    ~ClamdSession()
    {
        if (fd < 0)
            return;
        vt::send_full(fd, "zEND", 5);
        close(fd);
    }
    ClamdSession(const ClamdSession &) = delete;
    ClamdSession &operator=(const ClamdSession &) = delete;
    int fd = -1;
};

inline int clamd_scan(ClamdSession &session, const std::string &path)
{
    std::string reply;
    std::string command = "zSCAN " + path;
    command += '\0';
    if (session.fd < 0 || !vt::send_full(session.fd, command.data(), command.size()) || !read_reply(session.fd, reply))
        return -1;
    auto ends_with = [&](const char *tail) {
        size_t n = strlen(tail);
        return reply.size() >= n && reply.compare(reply.size() - n, n, tail) == 0;
    };
    return ends_with(" FOUND") ? 1 : ends_with(": OK") ? 0 : -1;
}

inline Pass through_clamd(const Clamd &clamd, const std::vector<std::string> &files, int clients)
{
    return drive(
        files, clients, [&] { return ClamdSession(clamd.socket_path()); }, clamd_scan);
}

} // namespace vt_bench
