// The stand-in management server's own wire code: its side of a connection,
// record framing written from the wire layout (independent of the agent's
// reader and writer), and an expat driver that hands an envelope's body, or
// a whole document, to a body object.
#pragma once

#include <agentmsg/msg_object.h>
#include <agentmsg/msg_system.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace vt_test::mgmt_wire {

using Wire = msgsys::CMessagingSystemData; // fixed texts and option numbers only

// A read or write that makes no progress for this long ends the connection.
constexpr int kIoTimeoutMs = 30000;

// UTF-8 from wide text and back.
std::string Narrow(const std::wstring &wide);
std::wstring Widen(const std::string &utf8);
// ASCII lower case.
std::string Lower(std::string s);
// The type text of a body class as it goes on the wire: lower case, without
// braces.
std::string WireType(const wchar_t *kind);
// `n` rounded up to a multiple of 4.
size_t Padded(size_t n);

// The connection being served; every wait also watches the server's wake
// descriptor, so stopping the server ends any exchange at once.
class Peer {
public:
    Peer(int fd, int wake) : fd_(fd), wake_(wake) {}

    // False when the peer closed, the server stops or nothing moves for the
    // time-out.
    bool Read(void *buffer, size_t size)
    {
        auto *p = static_cast<char *>(buffer);
        while (size > 0) {
            if (!Wait(POLLIN))
                return false;
            ssize_t n = recv(fd_, p, size, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return false;
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    bool Skip(uint64_t size)
    {
        char sink[65536];
        while (size > 0) {
            size_t want = size < sizeof sink ? static_cast<size_t>(size) : sizeof sink;
            if (!Wait(POLLIN))
                return false;
            ssize_t n = recv(fd_, sink, want, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return false;
            size -= static_cast<uint64_t>(n);
        }
        return true;
    }

    bool Write(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            if (!Wait(POLLOUT))
                return false;
            ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Holds the connection until the peer closes it or the server stops.
    void WaitClosed()
    {
        char sink[4096];
        for (;;) {
            struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR)
                return;
            if (p[1].revents != 0)
                return;
            if (p[0].revents != 0 && recv(fd_, sink, sizeof sink, 0) <= 0)
                return;
        }
    }

private:
    bool Wait(short events)
    {
        for (;;) {
            struct pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
            int n = poll(p, 2, kIoTimeoutMs);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || p[1].revents != 0)
                return false;
            return true;
        }
    }

    int fd_;
    int wake_;
};


struct RecordHead {
    bool mb = false;
    bool me = false;
    bool has_option = false;
    std::string option_text; // the first option's data up to its zero
    uint32_t data_length = 0;
};

// Reads one record's fixed part, options, ID and TYPE; false when the peer
// closed or sent a record this server cannot take.
bool ReadRecordHead(Peer &peer, RecordHead &head);
// One whole record; an empty `option_text` gives no option.
std::string EncodeRecord(bool mb, bool me, uint16_t option_type, const std::string &option_text,
                         std::string_view type, std::string_view data);
// Hands the XML's elements to the body object: those inside the envelope's
// body, or with `whole_document` all of them. False when it does not parse.
bool DriveBody(const std::string &xml, msgsys::CObject *body, bool whole_document);

} // namespace vt_test::mgmt_wire
