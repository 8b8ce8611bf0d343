#include <vt_test/planted_server.h>
#include <vt_test/time_factor.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace vt_test {

namespace {

constexpr size_t kHeader = 24;
constexpr uint32_t kMostPayload = 1u << 20;
constexpr int kMostConnections = 16;

uint32_t le32(const unsigned char *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool read_all(int fd, unsigned char *to, size_t n)
{
    while (n > 0) {
        ssize_t r = recv(fd, to, n, MSG_WAITALL);
        if (r <= 0)
            return false;
        to += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Answers one request on `fd` with its own header (the id kept, the user
// word cleared) and payload; false when the peer is gone.
bool echo_one(int fd)
{
    static unsigned char message[kHeader + kMostPayload];
    if (!read_all(fd, message, kHeader))
        return false;
    uint32_t length = le32(message + 20);
    if (length > kMostPayload || !read_all(fd, message + kHeader, length))
        return false;
    memset(message + 8, 0, 4);
    return send(fd, message, kHeader + length, MSG_NOSIGNAL) == static_cast<ssize_t>(kHeader + length);
}

// The child's life: listen as the user, say so on `ready`, serve until
// `stop` closes. Only fixed storage: the test process that forked it may
// have had other threads.
int serve(const char *path, uid_t uid, gid_t gid, int ready, int stop)
{
    if (gid != static_cast<gid_t>(-1) && (setgroups(1, &gid) != 0 || setgid(gid) != 0))
        return 1;
    if (uid != static_cast<uid_t>(-1) && setuid(uid) != 0)
        return 1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path)
        return 1;
    strcpy(addr.sun_path, path);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(path);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 16) != 0)
        return 1;
    char yes = 1;
    if (write(ready, &yes, 1) != 1)
        return 1;
    close(ready);
    pollfd fds[2 + kMostConnections];
    int count = 2;
    fds[0] = {stop, POLLIN, 0};
    fds[1] = {listener, POLLIN, 0};
    while (true) {
        if (poll(fds, static_cast<nfds_t>(count), -1) < 0)
            continue;
        if (fds[0].revents != 0)
            return 0;
        for (int i = count - 1; i >= 2; i--) {
            if (fds[i].revents == 0 || echo_one(fds[i].fd))
                continue;
            close(fds[i].fd);
            fds[i] = fds[--count];
        }
        if (fds[1].revents != 0) {
            int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0 && count < 2 + kMostConnections)
                fds[count++] = {c, POLLIN, 0};
            else if (c >= 0)
                close(c);
        }
    }
}

} // namespace

PlantedServer::PlantedServer(const std::string &path, uid_t uid, gid_t gid)
{
    int ready[2], stop[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return;
    if (pipe2(stop, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        close(stop[1]);
        _exit(serve(path.c_str(), uid, gid, ready[1], stop[0]));
    }
    close(ready[1]);
    close(stop[0]);
    stop_fd_ = stop[1];
    pollfd p{ready[0], POLLIN, 0};
    char byte = 0;
    ok_ = pid_ > 0 && poll(&p, 1, scaled_ms(10000)) == 1 && read(ready[0], &byte, 1) == 1 && byte == 1;
    close(ready[0]);
}

PlantedServer::~PlantedServer()
{
    if (stop_fd_ >= 0)
        close(stop_fd_);
    if (pid_ <= 0)
        return;
    // It ends when its stop pipe closes; one that does not within the
    // deadline is killed, so that no test leaves it behind.
    for (int waited = 0; waited < scaled_ms(10000); waited += 10) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        poll(nullptr, 0, 10);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

} // namespace vt_test
