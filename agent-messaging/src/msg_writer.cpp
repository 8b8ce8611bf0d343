// Writing one message: the request line, the SOAP record with the envelope,
// then one record per attachment in identifier order, each attached file
// streamed with the connection's file send. Every attached file is examined
// before the first byte goes out, so a missing file leaves the connection
// untouched.
#include "core/base/byte_order.h"

#include <agentfw/portability.h>
#include <agentmsg/debug_assert.h>
#include <agentmsg/msg_exceptions.h>
#include <agentmsg/msg_system.h>

#include <sys/stat.h>

#include <cstring>
#include <cwchar>
#include <limits>

namespace msgsys {

namespace {

size_t Padded(size_t n)
{
    return (n + 3) & ~static_cast<size_t>(3);
}

// Option data: the text's bytes and the terminating zero.
std::vector<unsigned char> OptionData(const std::string &text)
{
    std::vector<unsigned char> data(text.begin(), text.end());
    data.push_back(0);
    return data;
}

void SetType(DimeHeader &header, std::string_view type)
{
    header.type.assign(type.begin(), type.end());
    header.type_length = static_cast<uint16_t>(type.size());
}

// The outgoing buffer keeps its room for the next message unless a large
// message made it grow past this.
constexpr size_t kKeptOutgoing = 1u << 20;

class TrimOnExit {
public:
    explicit TrimOnExit(std::string &buffer) : buffer_(buffer) {}
    ~TrimOnExit()
    {
        if (buffer_.capacity() > kKeptOutgoing)
            std::string().swap(buffer_);
    }
    TrimOnExit(const TrimOnExit &) = delete;
    TrimOnExit &operator=(const TrimOnExit &) = delete;

private:
    std::string &buffer_;
};

struct OutgoingAttachment {
    std::string identifier;
    const std::wstring *path;
    uint32_t size;
};

} // namespace

CMessagingSystemData::CMessagingSystemData() = default;

CMessagingSystemData::~CMessagingSystemData() = default;

void CMessagingSystemData::SendText(std::string_view text, CConnection &connection)
{
    size_t sent = 0;
    connection.Send(text.data(), text.size(), &sent);
}

void CMessagingSystemData::SendHttpHeader(CConnection &connection)
{
    SendText(HTTP_HEADER, connection);
}

void CMessagingSystemData::EncodeDimeHeader(const DimeHeader &header, std::string &out)
{
    if (header.option_count > 0 && header.pOptions == nullptr) {
        DebugAssert(false, "pDimeHeader->pOptions != NULL", __FILE__, __LINE__);
        throw CException(L"Invalid DIME options", nullptr, -1);
    }
    size_t options_length = 0;
    for (uint32_t i = 0; i < header.option_count; ++i)
        options_length += 4 + header.pOptions[i].length;
    if (options_length > 0xFFFF)
        throw CException(L"Too many options in DIME header", nullptr, -1);
    if (header.version != 1)
        throw CException(L"Invalid DIME version", nullptr, -1);

    size_t base = out.size();
    out.resize(base + DIME_FIXED_HEADER + Padded(options_length) + Padded(header.id.size()) +
                   Padded(header.type.size()),
               '\0');
    auto *p = reinterpret_cast<unsigned char *>(&out[base]);
    p[0] = static_cast<unsigned char>(header.version << 3 | (header.mb & 1) << 2 | (header.me & 1) << 1 |
                                      (header.cf & 1));
    p[1] = static_cast<unsigned char>(header.type_t << 4);
    vt::put_be16(p + 2, static_cast<uint16_t>(options_length));
    vt::put_be16(p + 4, static_cast<uint16_t>(header.id.size()));
    vt::put_be16(p + 6, static_cast<uint16_t>(header.type.size()));
    vt::put_be32(p + 8, header.data_length);
    size_t at = DIME_FIXED_HEADER;
    for (uint32_t i = 0; i < header.option_count; ++i) {
        const DimeOption &option = header.pOptions[i];
        vt::put_be16(p + at, option.type);
        vt::put_be16(p + at + 2, option.length);
        if (option.length > 0)
            memcpy(p + at + 4, option.data, option.length);
        at += 4 + option.length;
    }
    at = DIME_FIXED_HEADER + Padded(options_length);
    if (!header.id.empty())
        memcpy(p + at, header.id.data(), header.id.size());
    at += Padded(header.id.size());
    if (!header.type.empty())
        memcpy(p + at, header.type.data(), header.type.size());
}

void CMessagingSystemData::SendDimeHeader(const DimeHeader &header, CConnection &connection)
{
    std::string out;
    EncodeDimeHeader(header, out);
    SendText(out, connection);
}

const std::string &CMessagingSystemData::TypeOptionData(CObject *body)
{
    const wchar_t *kind = body ? body->GetKind() : nullptr;
    if (kind == nullptr) {
        type_kind_.clear();
        type_option_.clear();
        return type_option_;
    }
    // A valid type text is never empty, so the empty one caches nothing.
    if (!type_kind_.empty() && type_kind_ == kind)
        return type_option_;
    // A text in braces is taken without them, so a remote exception can
    // travel; a text that is no GUID throws SystemException.
    size_t n = wcslen(kind);
    CGuid type = n >= 2 && kind[0] == L'{' && kind[n - 1] == L'}' ? CGuid(std::wstring(kind + 1, n - 2).c_str())
                                                                     : CGuid(kind);
    type_kind_.clear();
    type_option_.clear();
    if (!type.IsNull()) {
        WideToUtf8(type_option_, type.GetText(), wcslen(type.GetText()));
        type_option_.push_back('\0');
    }
    type_kind_ = kind;
    return type_option_;
}

void CMessagingSystemData::BuildEnvelope(CMessage &message, std::string &envelope)
{
    auto append_wide = [&envelope](const std::wstring &text) {
        if (!AppendWideToUtf8(envelope, text.c_str(), text.size()))
            throw CException(L"Routing text cannot be encoded", nullptr, -1);
    };
    envelope += SOAP_BEGIN;
    envelope += WS_ROUTING_BEGIN;
    if (!message.GetFrom().empty()) {
        envelope += WS_ROUTING_FROM_BEGIN;
        append_wide(message.GetFrom());
        envelope += WS_ROUTING_FROM_END;
    }
    if (!message.GetTo().empty()) {
        envelope += WS_ROUTING_TO_BEGIN;
        append_wide(message.GetTo());
        envelope += WS_ROUTING_TO_END;
    }
    if (message.GetVia() != nullptr && !message.GetVia()->empty()) {
        envelope += WS_ROUTING_FWD_BEGIN;
        for (const auto &via : *message.GetVia()) {
            envelope += WS_ROUTING_VIA_BEGIN;
            append_wide(via);
            envelope += WS_ROUTING_VIA_END;
        }
        envelope += WS_ROUTING_FWD_END;
    }
    envelope += WS_ROUTING_END;
    envelope += SOAP_END_HEADER_BEGIN_BODY;
    if (CObject *body = message.GetObject()) {
        const char *xml = body->XmlEncode();
        if (xml != nullptr)
            envelope += xml;
    }
    envelope += SOAP_END;
}

void CMessagingSystemData::WriteMessage(CConnection *connection, CMessage &message)
{
    const std::string &type_data = TypeOptionData(message.GetObject());
    if (connection == nullptr)
        throw CException(L"No connection", nullptr, -1);

    std::vector<OutgoingAttachment> attachments;
    if (const AttachmentMap *map = message.GetAttachments()) {
        for (const auto &[identifier, path] : *map) {
            OutgoingAttachment out{std::string(), &path, 0};
            if (!WideToUtf8(out.identifier, identifier.c_str(), identifier.size()))
                throw CException(L"Invalid attachment indentifier", nullptr, -1);
            // The identifier option (4 bytes, the text and its zero) must fit
            // the 16-bit options length.
            if (out.identifier.size() + 5 > 0xFFFF)
                throw CException(L"Too many options in DIME header", nullptr, -1);
            struct stat st {};
            if (StatFileW(path.c_str(), &st) != 0)
                throw CSystemException();
            // DATA_LENGTH is a 32-bit field.
            if (static_cast<uint64_t>(st.st_size) > std::numeric_limits<uint32_t>::max())
                throw CException(L"Attachment too large", nullptr, -1);
            out.size = static_cast<uint32_t>(st.st_size);
            attachments.push_back(std::move(out));
        }
    }

    // The request line, the envelope's record header and the envelope are
    // built in one buffer and go out in one piece: a small request is one
    // segment on the wire. The envelope is written in place after its
    // header, whose DATA_LENGTH is filled in when the envelope is complete.
    std::string &head = outgoing_;
    TrimOnExit trim(head);
    head.assign(HTTP_HEADER);
    DimeHeader soap;
    soap.mb = 1;
    soap.me = attachments.empty() ? 1 : 0;
    SetType(soap, SOAP_RECORD_TYPE);
    DimeOption type_option{DIME_OPTION_OBJECT_TYPE, static_cast<uint16_t>(type_data.size()),
                           reinterpret_cast<const unsigned char *>(type_data.data())};
    if (!type_data.empty()) {
        soap.option_count = 1;
        soap.pOptions = &type_option;
    }
    EncodeDimeHeader(soap, head);
    size_t envelope_at = head.size();
    BuildEnvelope(message, head);
    size_t envelope_length = head.size() - envelope_at;
    if (envelope_length > std::numeric_limits<uint32_t>::max())
        throw CException(L"Envelope too large", nullptr, -1);
    vt::put_be32(reinterpret_cast<unsigned char *>(&head[HTTP_HEADER.size() + 8]),
                 static_cast<uint32_t>(envelope_length));
    SendText(head, *connection);

    for (size_t i = 0; i < attachments.size(); ++i) {
        std::vector<unsigned char> id_data = OptionData(attachments[i].identifier);
        DimeOption id_option{DIME_OPTION_ATTACHMENT_ID, static_cast<uint16_t>(id_data.size()), id_data.data()};
        DimeHeader record;
        record.me = i + 1 == attachments.size() ? 1 : 0;
        SetType(record, ATTACHMENT_RECORD_TYPE);
        record.data_length = attachments[i].size;
        record.option_count = 1;
        record.pOptions = &id_option;
        SendDimeHeader(record, *connection);
        connection->SendFile(attachments[i].path->c_str());
    }
}

} // namespace msgsys
