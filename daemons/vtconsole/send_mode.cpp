// Send mode: each file argument becomes one mail, delivered in an SMTP
// session of its own on port 25, so that a test mail passes through the
// mail server's scanning path.
//
// The body is sent line by line: a line that begins with "." gets one more
// (dot-stuffing) and a line ending in a bare line feed gets a carriage
// return. Lines longer than one read piece are carried across pieces, so a
// long line is neither stuffed in its middle nor broken. Data that ends
// early (a read or send error) never gets the final dot: the server must
// not take a cut mail for a whole one.
#include "daemons/vtconsole/filed_protocol.h"
#include "daemons/vtconsole/vtconsole.h"

#include "core/base/full_io.h"
#include "core/base/ownership.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr int kSmtpPort = 25;
constexpr int kReplySeconds = 5;
constexpr size_t kBufferSize = 4097;
constexpr size_t kPieceMax = 4093;
constexpr const char *kHeloName = "vtconsole.localdomain";

bool has_line_break(const char *text)
{
    return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

// Waits up to `seconds` for the socket to be readable, then reads once;
// the number of bytes read, 0 on time-out, error or a closed connection.
size_t wait_fd_read(int fd, char *buffer, size_t size, int seconds)
{
    pollfd p{fd, POLLIN, 0};
    int rc;
    while ((rc = poll(&p, 1, seconds * 1000)) < 0 && errno == EINTR) {
    }
    if (rc < 0) {
        vtconsole_error("Error: poll() has failed (%d : %s)\n", errno, strerror(errno));
        return 0;
    }
    if (rc == 0)
        return 0;
    ssize_t n;
    while ((n = recv(fd, buffer, size, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0) {
        printf("Error: read() has failed (%d : %s)\n", errno, strerror(errno));
        return 0;
    }
    return static_cast<size_t>(n);
}

// True once the text holds a complete reply: its last complete line is not
// a continuation line ("250-...").
bool reply_complete(const std::string &text)
{
    size_t end = text.rfind('\n');
    if (end == std::string::npos)
        return false;
    size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    start = start == std::string::npos || start == end ? 0 : start + 1;
    std::string line = text.substr(start, end - start);
    return !(line.size() >= 4 && line[3] == '-');
}

enum class reply_state { complete, silent, oversized };

// Reads one reply to its last line into `buffer` (at most size - 1 bytes).
reply_state read_reply(int fd, char *buffer, size_t size, size_t &length)
{
    std::string text;
    length = 0;
    while (text.size() < size - 1) {
        size_t n = wait_fd_read(fd, buffer, size - 1 - text.size(), kReplySeconds);
        if (n == 0)
            return reply_state::silent;
        text.append(buffer, n);
        if (reply_complete(text)) {
            length = text.size();
            memcpy(buffer, text.data(), length);
            buffer[length] = '\0';
            return reply_state::complete;
        }
    }
    length = text.size();
    memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
    return reply_state::oversized;
}

class Session {
public:
    Session(int fd, char *buffer) : fd_(fd), buffer_(buffer) {}

    // Judges a reply by its first three characters.
    bool expect(int code, const char *silent_message)
    {
        size_t length = 0;
        reply_state state = read_reply(fd_, buffer_, kBufferSize, length);
        if (state == reply_state::silent) {
            vtconsole_error("%s", silent_message);
            return false;
        }
        answered_ = true;
        char want[8];
        snprintf(want, sizeof want, "%d", code);
        if (state == reply_state::oversized || length < 3 || strncmp(buffer_, want, 3) != 0) {
            vtconsole_error("Error: SMTP answered '%s'; aborting\n", buffer_);
            return false;
        }
        return true;
    }

    // smtp_step: sends one command and checks the reply's code.
    bool step(const char *format, const char *argument, int code)
    {
        answered_ = false;
        int n = snprintf(buffer_, kBufferSize - 1, format, argument);
        if (n < 0 || static_cast<size_t>(n) >= kBufferSize - 1) {
            vtconsole_error("Error: SMTP command too long; aborting\n");
            return false;
        }
        if (!vt::send_full(fd_, buffer_, static_cast<size_t>(n))) {
            vtconsole_error("Error: send() has failed (%d : %s)\n", errno, strerror(errno));
            return false;
        }
        return expect(code, "Error: wait_fd_read() has failed\n");
    }

    // Sends the file's bytes; false when the data ended early.
    bool data(FILE *file)
    {
        std::string piece, out;
        bool line_start = true;
        char last = '\0';
        for (;;) {
            piece.clear();
            int c = 0;
            while (piece.size() < kPieceMax && (c = getc(file)) != EOF) {
                piece.push_back(static_cast<char>(c));
                if (c == '\n')
                    break;
            }
            if (piece.empty())
                break;
            out.clear();
            if (line_start && piece[0] == '.')
                out.push_back('.');
            out += piece;
            if (piece.back() == '\n') {
                char before = piece.size() >= 2 ? piece[piece.size() - 2] : last;
                if (before != '\r')
                    out.insert(out.size() - 1, 1, '\r');
            }
            line_start = piece.back() == '\n';
            last = piece.back();
            if (!vt::send_full(fd_, out.data(), out.size())) {
                vtconsole_error("Error: send() has failed (%d : %s)\n", errno, strerror(errno));
                return false;
            }
        }
        if (ferror(file)) {
            vtconsole_error("Error: fgets() has failed (%d : %s)\n", errno, strerror(errno));
            return false;
        }
        ended_with_line_ = line_start;
        return true;
    }

    // Sends QUIT and reads the answer, whatever it is, without messages.
    void quit()
    {
        static const char command[] = "QUIT\r\n";
        size_t length = 0;
        if (vt::send_full(fd_, command, sizeof command - 1))
            read_reply(fd_, buffer_, kBufferSize, length);
    }

    // The last line of the data already ended: only the dot line follows.
    const char *terminator() const { return ended_with_line_ ? ".\r\n" : "\r\n.\r\n"; }
    bool answered() const { return answered_; }

private:
    int fd_;
    char *buffer_;
    bool answered_ = false;
    bool ended_with_line_ = true;
};

int connect_server(const char *server, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(server, nullptr, &hints, &found) != 0 || found == nullptr)
        return -1;
    sockaddr_in address = *reinterpret_cast<sockaddr_in *>(found->ai_addr);
    freeaddrinfo(found);
    address.sin_port = htons(static_cast<uint16_t>(port));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        vtconsole_error("Error: socket() has failed (%d : %s)\n", errno, strerror(errno));
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        vtconsole_error("Error: connect() has failed (%d : %s)\n", errno, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

core_error_code send_file(const char *path)
{
    vtconsole_print("%s => ", path);
    fflush(stdout);
    core_error_code rc = vtconsole_smtp_send(path, g_settings.server_address, kSmtpPort, kHeloName,
                                             g_settings.scan_sender, g_settings.scan_recipient);
    if (rc == VT_OK) {
        vtconsole_colour(2, "ok\n");
    } else {
        vtconsole_colour(1, "failed\n");
        g_settings.any_failed = true;
    }
    return rc;
}

} // namespace

core_error_code vtconsole_smtp_send(const char *path, const char *server, int port, const char *helo,
                                    const char *sender, const char *recipients)
{
    // A line break would end the command early and start one of the
    // caller's choosing.
    if (has_line_break(sender) || has_line_break(recipients) || has_line_break(helo)) {
        vtconsole_error("Error: sender and recipients must not hold CR or LF; not sending\n");
        return VT_EUNKNOWN;
    }
    vt::malloc_ptr<char> buffer(static_cast<char *>(malloc(kBufferSize)));
    if (!buffer)
        return VT_ENOMEM;
    vt::unique_fd s(connect_server(server, port));
    if (!s)
        return VT_EUNKNOWN;
    Session session(s.get(), buffer.get());
    bool ok = session.expect(220, "Error: wait_fd_read() has failed (timeout?)\n") &&
              session.step("HELO %s\r\n", helo, 250) && session.step("MAIL FROM: <%s>\r\n", sender, 250) &&
              session.step("RCPT TO: <%s>\r\n", recipients, 250) && session.step("DATA\r\n", nullptr, 354);
    if (ok) {
        vt::unique_file file(fopen(path, "rb"));
        if (!file) {
            vtconsole_error("Error: fopen() has failed on '%s' (%d : %s)\n", path, errno, strerror(errno));
            ok = false;
        } else {
            ok = session.data(file.get()) && session.step("%s", session.terminator(), 250);
        }
    }
    // A server that still answers is told goodbye; its answer decides nothing.
    if (session.answered())
        session.quit();
    shutdown(s.get(), SHUT_RDWR);
    return ok ? VT_OK : VT_EUNKNOWN;
}

int vtconsole_send()
{
    const char *missing = g_settings.scan_sender == nullptr      ? "please specify a sender (see help for details)\n"
                          : g_settings.scan_recipient == nullptr ? "please specify a recipient (see help for details)\n"
                          : g_settings.server_address == nullptr
                              ? "please specify the server address (see help for details)\n"
                              : nullptr;
    if (missing != nullptr) {
        vtconsole_error("%s", missing);
        return -1;
    }
    return static_cast<int>(vtconsole_walk(MODE_SEND, send_file));
}
