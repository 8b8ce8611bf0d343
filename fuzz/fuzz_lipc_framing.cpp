// Feeds arbitrary bytes to a local-IPC server over a real connection, the
// way a hostile peer on the machine would, and reads until the server closes
// it. Complete requests are answered by an echo worker; the server must keep
// serving whatever the framing holds.
#include <vtux/lipc.h>

#include <vt_test/time_factor.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

namespace {

lipc_handle *server = nullptr;
std::string dir_path;
std::string path;

// The server lives until the process ends; only its folder is cleaned up.
void remove_folder()
{
    unlink(path.c_str());
    rmdir(dir_path.c_str());
}

void echo_worker()
{
    while (true) {
        lipc_connection *c = nullptr;
        void *payload = nullptr;
        uint32_t len = 0;
        if (LIPC_server_recv_request(server, &c, nullptr, nullptr, &payload, &len, -1) != VT_OK)
            continue;
        LIPC_server_send_request_reply(server, c, nullptr, payload, len, vt_test::scaled_ms(1000));
        LIPC_server_destroy_request(server, c);
    }
}

void start_server()
{
    char dir[] = "/tmp/vt-fuzz-lipc-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        abort();
    setenv("VTSOCKPATH", dir, 1);
    if (LIPC_server_init(&server, "fuzz") != VT_OK || LIPC_server_start(server) != VT_OK)
        abort();
    dir_path = dir;
    path = dir_path + "/fuzz";
    atexit(remove_folder);
    std::thread(echo_worker).detach();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (server == nullptr)
        start_server();
    if (size > 1 << 16)
        return 0;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EISCONN)
        abort(); // the server stopped accepting
    size_t off = 0;
    while (off < size) {
        ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // closed by the server: fine
        off += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    // The server closes every connection whose stream ended. The fuzzer's
    // own timer signal interrupts the wait now and then: that is no reason
    // to give up, only the server staying silent for ten seconds (scaled by
    // the tests' time factor) is.
    const auto deadline = std::chrono::steady_clock::now() + vt_test::scaled(std::chrono::seconds(10));
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        int n = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1)
            abort();
        char buf[4096];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
    }
    close(fd);
    return 0;
}
