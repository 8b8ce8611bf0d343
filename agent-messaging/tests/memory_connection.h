// A connection held in memory, for the messaging tests and fuzz targets: what
// is received comes from bytes given in advance (in pieces of at most `piece`
// bytes, to exercise partial receives), what is sent is collected.
#pragma once

#include <agentfw/portability.h>
#include <agentmsg/msg_exceptions.h>
#include <agentmsg/msg_system.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace msg_test {

class MemoryConnection : public msgsys::CConnection {
public:
    explicit MemoryConnection(std::string input = {}, size_t piece = static_cast<size_t>(-1))
        : input_(std::move(input)), piece_(piece == 0 ? 1 : piece)
    {
    }

    // The end of the input is the peer closing the connection.
    void Receive(void *buffer, size_t size, size_t *received) override
    {
        if (at_ >= input_.size())
            throw msgsys::CSocketException(ECONNRESET);
        size_t n = std::min({size, piece_, input_.size() - at_});
        memcpy(buffer, input_.data() + at_, n);
        at_ += n;
        *received = n;
    }

    void Send(const void *data, size_t length, size_t *sent) override
    {
        sent_.append(static_cast<const char *>(data), length);
        *sent = length;
    }

    void SendFile(const wchar_t *path) override
    {
        int fd = OpenFdW(path, O_RDONLY);
        if (fd < 0)
            throw msgsys::CSystemException();
        char block[4096];
        ssize_t n;
        while ((n = read(fd, block, sizeof block)) > 0)
            sent_.append(block, static_cast<size_t>(n));
        close(fd);
    }

    void Close() override {}

    const std::string &Sent() const { return sent_; }
    size_t Consumed() const { return at_; }

private:
    std::string input_;
    size_t piece_;
    size_t at_ = 0;
    std::string sent_;
};

// A body that writes fixed XML under a given type.
class RawBody : public msgsys::CObject {
public:
    RawBody(const wchar_t *kind, std::string xml) : kind_(kind), xml_(std::move(xml)) {}
    const wchar_t *GetKind() override { return kind_; }
    const char *XmlEncode() override { return xml_.c_str(); }

private:
    const wchar_t *kind_;
    std::string xml_;
};

// Sends `xml` as the body of type `kind` and reads the message back through
// `system`: the body object that the reader made (owned by the caller), or
// null when nothing is registered for `kind`.
inline std::unique_ptr<msgsys::CObject> DecodeBody(msgsys::CMessagingSystem &system, const wchar_t *kind,
                                                   const std::string &xml)
{
    RawBody body(kind, xml);
    msgsys::CMessage message;
    message.SetObject(&body);
    MemoryConnection out;
    system.SendMessage(&out, message);
    MemoryConnection in(out.Sent());
    std::unique_ptr<msgsys::CMessage> received(system.ReceiveMessage(&in));
    return std::unique_ptr<msgsys::CObject>(received->GetObject());
}

} // namespace msg_test
