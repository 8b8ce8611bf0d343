// The alert-mail client's reading of an SMTP server's replies: a loopback
// server sends the input at once and then only reads until the client
// leaves. The mail must count as sent exactly when the replies, read as
// the client documents them (lines cut at 511 characters, a reply ending
// at its first line without a '-' after the code), answer greeting, HELO,
// MAIL FROM, RCPT TO, DATA and the end of data as SMTP asks.
//
// One server thread serves every input, handed over under a lock: with a
// thread started per input the process grew by about 190 bytes an input
// under AddressSanitizer, so that a long run reached its memory limit.
#include "logger-plugins/smtp/smtp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

int g_listener = -1;
uint16_t g_port = 0;

// The input the server thread sends next, `pending` while it has not yet
// finished with it. Never destroyed: the server thread still waits on it
// when the process exits, and destroying a condition variable with a
// waiter blocks for ever.
struct Handover {
    std::mutex lock;
    std::condition_variable changed;
    std::string bytes;
    bool pending = false;
};
Handover *g_handover = nullptr;

// Accepts one connection, sends `bytes`, then reads until the client leaves.
void serve(const std::string &bytes)
{
    int fd = accept(g_listener, nullptr, nullptr);
    if (fd < 0)
        return;
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    char sink[4096];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
    close(fd);
}

[[noreturn]] void server_thread()
{
    Handover &h = *g_handover;
    std::unique_lock<std::mutex> lock(h.lock);
    for (;;) {
        h.changed.wait(lock, [&h] { return h.pending; });
        lock.unlock();
        serve(h.bytes);
        lock.lock();
        h.pending = false;
        h.changed.notify_all();
    }
}

// The codes of the replies in `bytes` as the client reads them; a reply
// cut short by the end of the bytes is left out.
std::vector<std::string> reply_codes(const std::string &bytes)
{
    std::vector<std::string> codes;
    size_t start = 0;
    for (;;) {
        size_t eol = bytes.find('\n', start);
        if (eol == std::string::npos)
            return codes;
        std::string line = bytes.substr(start, std::min<size_t>(eol + 1 - start, 511));
        line = line.substr(0, strlen(line.c_str()));
        start = eol + 1;
        if (line.size() < 4 || line[3] == ' ')
            codes.push_back(line.substr(0, 3));
    }
}

bool expected_sent(const std::string &bytes)
{
    std::vector<std::string> codes = reply_codes(bytes);
    const char *const wanted[] = {"220", "250", "250", nullptr, "354", "250"};
    if (codes.size() < 6)
        return false;
    for (size_t i = 0; i < 6; i++) {
        if (wanted[i] == nullptr ? codes[i] != "250" && codes[i] != "251" : codes[i] != wanted[i])
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(g_listener, 4) != 0 || getsockname(g_listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        abort();
    g_port = ntohs(address.sin_port);
    g_handover = new Handover;
    std::thread(server_thread).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    std::string bytes(reinterpret_cast<const char *>(data), size);
    Handover &h = *g_handover;
    {
        std::lock_guard<std::mutex> lock(h.lock);
        h.bytes = bytes;
        h.pending = true;
    }
    h.changed.notify_all();
    vt_smtp::CSMTP mail;
    mail.SetServer("127.0.0.1", g_port);
    mail.SetSender("alerts@example.org");
    mail.AddRecipients("admin@example.org");
    mail.SetSubject("alert");
    mail.SetBody("a line\r\n.a dotted line\r\n", vt_smtp::ENCODER_QUOTED, true);
    mail.SetDialogueLimit(10);
    bool sent = mail.Send();
    {
        std::unique_lock<std::mutex> lock(h.lock);
        h.changed.wait(lock, [&h] { return !h.pending; });
    }
    if (sent != expected_sent(bytes))
        abort();
    return 0;
}
