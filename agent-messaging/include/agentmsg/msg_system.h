// The messaging system of the management link: messages (msg_object.h) in
// the exact bytes of the wire and back, over a connection.
//
// One message on the wire is the request line with two header lines
// (HTTP_HEADER), then DIME records: the first carries the SOAP envelope with
// the body object's XML, each further one an attached file. Messages of one
// connection follow each other without a separator. All numbers of a record
// header are big-endian; its options, ID and TYPE are padded to a multiple of
// 4 bytes, its DATA never is.
//
// The reader trusts nothing the peer sends: every length is checked against
// what is left and against the link's limits before anything is allocated or
// written, and a message that fails leaves no attachment file behind.
#pragma once

#include "core/base/ownership.h"

#include <agentmsg/guid.h>
#include <agentmsg/msg_object.h>

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The envelope namespace (the December 2002 SOAP 1.2 draft) and the routing
// namespace, each stated once.
#define AGENTMSG_SOAP_ENVELOPE_NS "http://www.w3.org/2002/12/soap-envelope"
#define AGENTMSG_WS_ROUTING_NS "http://schemas.xmlsoap.org/rp/"

namespace msgsys {

class CConnectionData {
public:
    virtual ~CConnectionData() = default;
    int32_t reserved = 0; // never read or written
};

// A byte stream to the peer. Failures throw CSocketException (or
// CSystemException for a file that cannot be opened).
class CConnection {
public:
    CConnection();
    virtual ~CConnection();
    CConnection(const CConnection &) = delete;
    CConnection &operator=(const CConnection &) = delete;

    // Receives at least 1 and at most `size` bytes; the count goes to
    // `received`. The peer closing throws.
    virtual void Receive(void *buffer, size_t size, size_t *received) = 0;
    // Sends all `length` bytes; the count goes to `sent`.
    virtual void Send(const void *data, size_t length, size_t *sent) = 0;
    // Sends the whole content of the file.
    virtual void SendFile(const wchar_t *path) = 0;
    virtual void Close() = 0;

private:
    std::unique_ptr<CConnectionData> data_;
};

// A connected TCP socket. Every wait is watched with poll: a receive, send or
// file send that makes no progress for the time-out throws
// CSocketException(ETIMEDOUT). Nothing raises SIGPIPE. Small receives are
// served from a read-ahead buffer, so the many small parts of a record header
// cost one system call rather than one each.
class CTcpClientConnection : public CConnection {
public:
    // Takes over the descriptor (non-blocking).
    CTcpClientConnection(int fd, int timeout_ms);
    // Closes the descriptor when it is still open.
    ~CTcpClientConnection() override;

    void Receive(void *buffer, size_t size, size_t *received) override;
    void Send(const void *data, size_t length, size_t *sent) override;
    void SendFile(const wchar_t *path) override;
    // Shuts the socket down in both directions and closes it.
    void Close() override;

    int GetDescriptor() const { return fd_; }
    // Closes the descriptor without a shutdown.
    void CloseDescriptor();

    static constexpr size_t READ_AHEAD = 16384;

private:
    void WaitFor(short events);
    // One recv into `buffer`, waiting for data; the count received.
    size_t ReceiveSome(void *buffer, size_t size);

    int fd_;
    int timeout_ms_;
    std::unique_ptr<unsigned char[]> ahead_;
    size_t ahead_begin_ = 0;
    size_t ahead_end_ = 0;
};

// One option of a record header; `data` points into the header's buffers.
struct DimeOption {
    uint16_t type = 0;
    uint16_t length = 0;
    const unsigned char *data = nullptr;
};

// One record header in memory. For writing, `pOptions` and `option_count`
// describe the options; a received header keeps its options area, ID and
// TYPE in its own buffers and its options in `options`.
struct DimeHeader {
    uint16_t version = 1;
    uint8_t mb = 0;
    uint8_t me = 0;
    uint8_t cf = 0;
    uint8_t type_t = 1;
    uint16_t options_length = 0;
    uint16_t id_length = 0;
    uint16_t type_length = 0;
    uint32_t data_length = 0;
    uint32_t option_count = 0;
    const DimeOption *pOptions = nullptr;
    std::vector<DimeOption> options;
    std::vector<unsigned char> options_area;
    std::vector<unsigned char> id;
    std::vector<unsigned char> type;
};

// Makes a new body object of one class.
using CreateObjectFunction = CObject *(*)();

struct BodyParse;

// The messaging system's private data: the body-class registry, the
// attachments folder, the wire constants, and the writer and the reader.
class CMessagingSystemData {
public:
    static constexpr std::string_view HTTP_HEADER = "POST / HTTP/1.1\r\nContent-Type: application/dime\r\n\r\n";
    static constexpr std::string_view SOAP_BEGIN =
        "\r\n<soap:Envelope xmlns:soap=\"" AGENTMSG_SOAP_ENVELOPE_NS "\">\r\n\t<soap:Header>";
    static constexpr std::string_view WS_ROUTING_BEGIN =
        "\r\n\t\t<ws-routing:path xmlns:ws-routing=\"" AGENTMSG_WS_ROUTING_NS "\">";
    static constexpr std::string_view WS_ROUTING_FROM_BEGIN = "\r\n\t\t\t<ws-routing:from>";
    static constexpr std::string_view WS_ROUTING_FROM_END = "</ws-routing:from>";
    static constexpr std::string_view WS_ROUTING_TO_BEGIN = "\r\n\t\t\t<ws-routing:to>";
    static constexpr std::string_view WS_ROUTING_TO_END = "</ws-routing:to>";
    static constexpr std::string_view WS_ROUTING_FWD_BEGIN = "\r\n\t\t\t<ws-routing:fwd>";
    static constexpr std::string_view WS_ROUTING_FWD_END = "\r\n\t\t\t</ws-routing:fwd>";
    static constexpr std::string_view WS_ROUTING_VIA_BEGIN = "\r\n\t\t\t\t<ws-routing:via>";
    static constexpr std::string_view WS_ROUTING_VIA_END = "</ws-routing:via>";
    static constexpr std::string_view WS_ROUTING_END = "\r\n\t\t</ws-routing:path>";
    static constexpr std::string_view SOAP_END_HEADER_BEGIN_BODY = "\r\n\t</soap:Header>\r\n\t<soap:Body>";
    static constexpr std::string_view SOAP_END = "</soap:Body>\r\n</soap:Envelope>\r\n";

    static constexpr std::string_view SOAP_ENVELOPE_NAMESPACE = AGENTMSG_SOAP_ENVELOPE_NS;
    static constexpr std::string_view WS_ROUTING_NAMESPACE = AGENTMSG_WS_ROUTING_NS;
    static constexpr std::string_view SOAP_RECORD_TYPE = "application/soap+xml";
    static constexpr std::string_view ATTACHMENT_RECORD_TYPE = "application/binary";

    static constexpr uint16_t DIME_OPTION_ATTACHMENT_ID = 20000;
    static constexpr uint16_t DIME_OPTION_OBJECT_TYPE = 20002;
    static constexpr size_t DIME_FIXED_HEADER = 12;

    // Envelope and attachment data move in pieces of this size.
    static constexpr size_t CHUNK_SIZE = 16384;
    // Limits of the link: a message beyond them is refused before anything
    // is allocated or written for the record that breaks them.
    static constexpr uint32_t MAX_ENVELOPE = 16u << 20;
    static constexpr uint32_t MAX_ATTACHMENT = 1u << 30;
    static constexpr size_t MAX_ATTACHMENTS = 10000;

    CMessagingSystemData();
    virtual ~CMessagingSystemData();

    // --- writing ---
    // Writes one message; throws SystemException for a type text that is no
    // GUID, CException "No connection" without a connection.
    void WriteMessage(CConnection *connection, CMessage &message);
    void SendHttpHeader(CConnection &connection);
    // Appends the record's fixed part, options, ID and TYPE to `out`; throws
    // CException for a header that cannot be written.
    static void EncodeDimeHeader(const DimeHeader &header, std::string &out);
    // Sends the record's fixed part, options, ID and TYPE in one piece.
    void SendDimeHeader(const DimeHeader &header, CConnection &connection);
    // Appends the envelope text of the message to `envelope` (the message's
    // bytes are built in one buffer).
    void BuildEnvelope(CMessage &message, std::string &envelope);
    void SendText(std::string_view text, CConnection &connection);

    // --- reading ---
    // Reads one message; the caller owns it and its body object. On any
    // failure the body object and every attachment file of the message are
    // gone and the exception passes on.
    CMessage *ReadMessage(CConnection *connection);
    void ReceiveHttpHeader(CConnection &connection);
    void ReceiveDimeHeader(CConnection &connection, DimeHeader &header);
    void ReceiveBody(CConnection &connection, const DimeHeader &header, CMessage &message);
    void ReceiveAttachment(CConnection &connection, const DimeHeader &header, CMessage &message);

    // Parser callbacks; the user data is the body parse in progress.
    static void XmlStartNamespaceDeclHandler(void *user, const char *prefix, const char *uri);
    static void XmlEndNamespaceDeclHandler(void *user, const char *prefix);
    static void XmlStartElementHandler(void *user, const char *name, const char **attributes);
    static void XmlEndElementHandler(void *user, const char *name);
    static void XmlCDataHandler(void *user, const char *text, int length);

    std::map<CGuid, CreateObjectFunction> registry;
    std::wstring attachments_dir = L"/tmp";

private:
    // Gives back the room of conversion buffers that a large body made grow.
    class ScratchTrim {
    public:
        explicit ScratchTrim(CMessagingSystemData &system) : system_(system) {}
        ~ScratchTrim();
        ScratchTrim(const ScratchTrim &) = delete;
        ScratchTrim &operator=(const ScratchTrim &) = delete;

    private:
        CMessagingSystemData &system_;
    };
    // The type option's data of the body (its GUID text and a zero), made
    // again only when the body's type text changes; empty without a type.
    const std::string &TypeOptionData(CObject *body);

    // The envelope parser, made once and reset for every body.
    vt::c_ptr<XML_ParserStruct, XML_ParserFree> parser_;
    // Buffers kept from one message to the next, so that the common message
    // allocates none of them again (the system is used by one thread at a
    // time): the bytes of an outgoing message up to its attachments, the
    // record header being read, the wide forms of names, attribute lists and
    // character data handed to the body object, the last body type.
    std::string outgoing_;
    DimeHeader incoming_;
    std::wstring wide_name_;
    std::vector<std::wstring> wide_attributes_;
    std::vector<const wchar_t *> attribute_list_;
    std::wstring wide_text_;
    std::wstring type_kind_;
    std::string type_option_;
};

class CMessagingSystem {
public:
    CMessagingSystem();
    virtual ~CMessagingSystem();
    CMessagingSystem(const CMessagingSystem &) = delete;
    CMessagingSystem &operator=(const CMessagingSystem &) = delete;

    // Adds the creation function for a type GUID text (SystemException when
    // it does not parse); a GUID registered already keeps its first function.
    void RegisterObject(const wchar_t *guid, CreateObjectFunction create);
    // Writes one message; it stays the caller's.
    void SendMessage(CConnection *connection, CMessage &message);
    // Reads one message, owned by the caller with its body object and its
    // attachment files; an unregistered type gives a message without body.
    CMessage *ReceiveMessage(CConnection *connection);
    // Sends a message whose body is a CRemoteException of the three values.
    void SendRemoteException(CConnection *connection, int code, const wchar_t *message, const wchar_t *detail);

    // Where received attachment files are made ("/tmp" unless set).
    void SetAttachmentsDirectory(const wchar_t *path);
    const wchar_t *GetAttachmentsDirectory() const;

private:
    std::unique_ptr<CMessagingSystemData> data_;
};

class CTcpMessagingClientData {};

// The client side over TCP (IPv4, as the link is carried).
class CTcpMessagingClient : public virtual CMessagingSystem {
public:
    static constexpr int DEFAULT_CONNECT_TIMEOUT_MS = 30000;
    static constexpr int DEFAULT_IO_TIMEOUT_MS = 60000;

    CTcpMessagingClient();
    ~CTcpMessagingClient() override;

    virtual void Init() {}
    virtual void Uninit() {}

    // A new connection to the host (name or dotted address) and port, owned
    // by the caller until Disconnect. Throws CSocketException (ETIMEDOUT when
    // the connect time-out passes); no descriptor is left open on failure.
    CTcpClientConnection *Connect(const wchar_t *host, unsigned short port);
    // Closes the descriptor and deletes the connection.
    void Disconnect(CTcpClientConnection *connection);
    // The connection's descriptor, 0 without a connection.
    int GetSocket(const CTcpClientConnection *connection) const;

    // Time-outs in milliseconds: the connect, and each receive or send that
    // makes no progress (applies to connections made afterwards).
    void SetConnectTimeout(int ms) { connect_timeout_ms_ = ms; }
    void SetIoTimeout(int ms) { io_timeout_ms_ = ms; }

private:
    std::unique_ptr<CTcpMessagingClientData> data_;
    int connect_timeout_ms_ = DEFAULT_CONNECT_TIMEOUT_MS;
    int io_timeout_ms_ = DEFAULT_IO_TIMEOUT_MS;
};

} // namespace msgsys
