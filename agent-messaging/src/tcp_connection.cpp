// The TCP side of the messaging system: the client's connect and the
// connection's receive, send and file send. The socket stays non-blocking
// and every wait goes through poll, so no call of the link can block past its
// time-out (a dead server must not hold the agent's connection lock for
// ever). Sends run until every byte is out; nothing raises SIGPIPE.
#include "core/base/ownership.h"

#include <agentfw/portability.h>
#include <agentmsg/msg_exceptions.h>
#include <agentmsg/msg_system.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

namespace msgsys {

namespace {

// Keeps SIGPIPE blocked in the calling thread while a file goes out with
// sendfile (which has no MSG_NOSIGNAL) and swallows the one it may raise.
class SigpipeBlock {
public:
    SigpipeBlock()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        sigset_t pending;
        sigpending(&pending);
        pending_before_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlock()
    {
        int saved = errno;
        sigset_t pending;
        sigpending(&pending);
        if (!pending_before_ && sigismember(&pending, SIGPIPE) == 1) {
            struct timespec zero {};
            while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = saved;
    }
    SigpipeBlock(const SigpipeBlock &) = delete;
    SigpipeBlock &operator=(const SigpipeBlock &) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
    bool pending_before_ = false;
};

// Waits until `fd` is ready for `events`; 0 when ready, else the errno value
// (ETIMEDOUT when `timeout_ms` passed).
int PollFor(int fd, short events, int timeout_ms)
{
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0)
            left = 0;
        struct pollfd p {};
        p.fd = fd;
        p.events = events;
        int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0)
            return 0; // errors and hang-ups are reported by the next call
        if (n == 0)
            return ETIMEDOUT;
        if (errno != EINTR)
            return errno;
    }
}

} // namespace

CConnection::CConnection() : data_(std::make_unique<CConnectionData>()) {}

CConnection::~CConnection() = default;

CTcpClientConnection::CTcpClientConnection(int fd, int timeout_ms) : fd_(fd), timeout_ms_(timeout_ms) {}

CTcpClientConnection::~CTcpClientConnection()
{
    CloseDescriptor();
}

void CTcpClientConnection::WaitFor(short events)
{
    int err = PollFor(fd_, events, timeout_ms_);
    if (err != 0)
        throw CSocketException(err);
}

size_t CTcpClientConnection::ReceiveSome(void *buffer, size_t size)
{
    // Waiting first: the read-ahead buffer is empty, so the peer's bytes are
    // most often still on their way (a reply after a request).
    WaitFor(POLLIN);
    for (;;) {
        ssize_t n = recv(fd_, buffer, size, 0);
        if (n > 0)
            return static_cast<size_t>(n);
        if (n == 0)
            throw CSocketException(ECONNRESET); // the peer closed the connection
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            throw CSocketException();
        WaitFor(POLLIN);
    }
}

void CTcpClientConnection::Receive(void *buffer, size_t size, size_t *received)
{
    if (received != nullptr)
        *received = 0;
    if (fd_ < 0)
        throw CSocketException(EBADF);
    if (size == 0)
        return;
    size_t n;
    if (ahead_begin_ < ahead_end_) {
        n = std::min(size, ahead_end_ - ahead_begin_);
        memcpy(buffer, ahead_.get() + ahead_begin_, n);
        ahead_begin_ += n;
    } else if (size >= READ_AHEAD) {
        n = ReceiveSome(buffer, size);
    } else {
        if (!ahead_) {
            ahead_.reset(new (std::nothrow) unsigned char[READ_AHEAD]);
            if (!ahead_)
                throw CMemoryException();
        }
        ahead_begin_ = 0;
        ahead_end_ = ReceiveSome(ahead_.get(), READ_AHEAD);
        n = std::min(size, ahead_end_);
        memcpy(buffer, ahead_.get(), n);
        ahead_begin_ = n;
    }
    if (received != nullptr)
        *received = n;
}

void CTcpClientConnection::Send(const void *data, size_t length, size_t *sent)
{
    if (sent != nullptr)
        *sent = 0;
    if (fd_ < 0)
        throw CSocketException(EBADF);
    const auto *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t n = send(fd_, p + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            if (sent != nullptr)
                *sent = done;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            throw CSocketException();
        WaitFor(POLLOUT);
    }
}

void CTcpClientConnection::SendFile(const wchar_t *path)
{
    if (fd_ < 0)
        throw CSocketException(EBADF);
    vt::unique_fd file(OpenFdW(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        throw CSystemException();
    off_t size = lseek(file.get(), 0, SEEK_END);
    if (size < 0)
        throw CSystemException();
    SigpipeBlock no_sigpipe;
    off_t offset = 0;
    while (offset < size) {
        ssize_t n = sendfile(fd_, file.get(), &offset, static_cast<size_t>(size - offset));
        if (n > 0)
            continue;
        if (n == 0)
            throw CSocketException(EIO); // the file shrank under us
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            throw CSocketException();
        WaitFor(POLLOUT);
    }
}

void CTcpClientConnection::Close()
{
    if (fd_ >= 0)
        shutdown(fd_, SHUT_RDWR);
    CloseDescriptor();
}

void CTcpClientConnection::CloseDescriptor()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

CTcpMessagingClient::CTcpMessagingClient() : data_(std::make_unique<CTcpMessagingClientData>()) {}

CTcpMessagingClient::~CTcpMessagingClient() = default;

CTcpClientConnection *CTcpMessagingClient::Connect(const wchar_t *host, unsigned short port)
{
    std::string name;
    if (host == nullptr || !WideToUtf8(name, host, wcslen(host)) || name.empty() || name.size() > 1023)
        throw CSocketException(EINVAL);

    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        if (rc == EAI_MEMORY)
            throw CMemoryException();
        throw CSocketException(rc == EAI_SYSTEM ? errno : rc == EAI_AGAIN ? EAGAIN : EHOSTUNREACH);
    }
    struct sockaddr_in address {};
    memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);
    address.sin_port = htons(port);

    vt::unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        throw CSocketException();
    if (connect(fd.get(), reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS && errno != EINTR)
            throw CSocketException();
        int err = PollFor(fd.get(), POLLOUT, connect_timeout_ms_);
        if (err == 0) {
            socklen_t len = sizeof err;
            if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
        }
        if (err != 0)
            throw CSocketException(err);
    }
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // Every exchange is a request and its reply: a record header sent ahead
    // of an attached file must not wait for the peer's delayed ACK.
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto *connection = new (std::nothrow) CTcpClientConnection(fd.get(), io_timeout_ms_);
    if (connection == nullptr)
        throw CMemoryException();
    fd.release();
    return connection;
}

void CTcpMessagingClient::Disconnect(CTcpClientConnection *connection)
{
    if (connection == nullptr)
        return;
    connection->CloseDescriptor();
    delete connection;
}

int CTcpMessagingClient::GetSocket(const CTcpClientConnection *connection) const
{
    return connection == nullptr ? 0 : connection->GetDescriptor();
}

} // namespace msgsys
