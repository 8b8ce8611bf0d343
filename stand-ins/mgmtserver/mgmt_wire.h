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
#include <vector>

struct XML_ParserStruct;

namespace vt_test::mgmt_wire {

using Wire = msgsys::CMessagingSystemData; // fixed texts and option numbers only

// A read or write that makes no progress for this long (of a quiet
// machine, scaled by the tests' time factor) ends the connection.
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
    // `fd` is a non-blocking socket.
    Peer(int fd, int wake) : fd_(fd), wake_(wake) {}

    // Reads exactly `size` bytes (small reads come from a read-ahead buffer);
    // false when the peer closed, the server stops or nothing moves for the
    // time-out.
    bool Read(void *buffer, size_t size);
    // Reads and drops `size` bytes; false as Read.
    bool Skip(uint64_t size);
    // Sends all of `bytes`; false as Read.
    bool Write(const std::string &bytes);
    // Holds the connection until the peer closes it or the server stops.
    void WaitClosed();

private:
    static constexpr size_t kReadAhead = 65536;
    // Waits until the socket is ready for `events`; false on stop or time-out.
    bool Wait(short events);
    // One recv, waiting as needed; the count, 0 when the connection ends.
    size_t ReceiveSome(char *buffer, size_t size);

    int fd_;
    int wake_;
    std::string ahead_;
    size_t ahead_at_ = 0;
    size_t ahead_end_ = 0;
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
// Hands the elements of XML documents to body objects: those inside the
// envelope's body, or with `whole_document` all of them. A driver keeps its
// parser and its conversion buffers from one document to the next; one
// thread uses it at a time.
class BodyDriver {
public:
    explicit BodyDriver(bool whole_document) : whole_document_(whole_document) {}
    ~BodyDriver();
    BodyDriver(const BodyDriver &) = delete;
    BodyDriver &operator=(const BodyDriver &) = delete;

    // False when the XML does not parse or the body object throws.
    bool Drive(std::string_view xml, msgsys::CObject *body);

private:
    static void Start(void *user, const char *name, const char **attributes);
    static void End(void *user, const char *name);
    static void Text(void *user, const char *text, int length);
    // Whether the element is the envelope's body.
    static bool IsEnvelopeBody(const char *name);

    bool whole_document_;
    XML_ParserStruct *parser_ = nullptr;
    msgsys::CObject *body_ = nullptr;
    bool inside_ = false;
    bool failed_ = false;
    std::wstring name_;
    std::vector<std::wstring> attributes_;
    std::vector<const wchar_t *> list_;
    std::wstring text_;
};

// One document through a driver of its own.
bool DriveBody(const std::string &xml, msgsys::CObject *body, bool whole_document);

} // namespace vt_test::mgmt_wire
