// Reading one message. Nothing the peer sends is trusted: the options walk
// stays inside the options the record announced, every size is checked
// against the link's limits before anything is allocated or written, the
// envelope is parsed while it arrives and attachments stream to their files
// in pieces, so no message is held whole in memory. Names, attribute lists and
// character data reach the body object whole, of any length. A message that
// fails on the way leaves no attachment file and no body object behind.
#include "core/base/byte_order.h"
#include "core/base/ownership.h"

#include <agentfw/portability.h>
#include <agentmsg/msg_exceptions.h>
#include <agentmsg/msg_system.h>

#include <expat.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

namespace msgsys {

// The state of one envelope parse, the user data of the parser callbacks.
struct BodyParse {
    CMessagingSystemData *system = nullptr; // its conversion buffers
    CMessage *message = nullptr;
    CObject *object = nullptr;
    XML_Parser parser = nullptr;
    std::exception_ptr error; // thrown by a body object, passed on after the parse
};

namespace {

size_t Padded(size_t n)
{
    return (n + 3) & ~static_cast<size_t>(3);
}

void ReceiveExact(CConnection &connection, void *buffer, size_t size)
{
    auto *p = static_cast<unsigned char *>(buffer);
    while (size > 0) {
        size_t got = 0;
        connection.Receive(p, size, &got);
        if (got == 0 || got > size)
            throw CSocketException(EIO);
        p += got;
        size -= got;
    }
}

// Receives and drops `size` bytes.
void Discard(CConnection &connection, uint32_t size)
{
    unsigned char sink[4096];
    while (size > 0) {
        size_t want = size < sizeof sink ? size : sizeof sink;
        size_t got = 0;
        connection.Receive(sink, want, &got);
        if (got == 0 || got > want)
            throw CSocketException(EIO);
        size -= static_cast<uint32_t>(got);
    }
}

// The wide form of a zero-ended UTF-8 text in `out` (empty for none, or
// when it does not convert); returns the text.
const wchar_t *Widen(const char *utf8, std::wstring &out)
{
    out.clear();
    if (utf8 != nullptr)
        Utf8ToWide(out, utf8, strlen(utf8));
    return out.c_str();
}

// The option's data up to its first zero byte, as wide text; false when it
// is not UTF-8.
bool OptionText(const DimeOption &option, std::wstring &out)
{
    const auto *data = reinterpret_cast<const char *>(option.data);
    size_t n = option.length == 0 ? 0 : strnlen(data, option.length);
    return Utf8ToWide(out, data, n);
}

// Element names arrive as "namespace|local" (or the local name alone).
bool IsSoapBody(const char *name)
{
    const char *bar = strrchr(name, '|');
    if (bar == nullptr)
        return false;
    std::string_view ns(name, static_cast<size_t>(bar - name));
    return ns == CMessagingSystemData::SOAP_ENVELOPE_NAMESPACE && strcasecmp(bar + 1, "body") == 0;
}

// Runs one callback step, keeping an exception of the body object for after
// the parse: nothing may unwind through the parser.
template <typename Step>
void Guarded(void *user, Step step)
{
    auto *parse = static_cast<BodyParse *>(user);
    if (parse->error)
        return;
    try {
        step(*parse);
    } catch (...) {
        parse->error = std::current_exception();
        XML_StopParser(parse->parser, XML_FALSE);
    }
}

// One hash salt for every envelope parser of the process, drawn once: a
// fresh parser would otherwise ask the kernel for random bytes per message.
unsigned long ParserSalt()
{
    static const unsigned long salt = [] {
        unsigned long value = 0;
        if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
            value = 0; // expat then draws its own per parser
        return value;
    }();
    return salt;
}

// A conversion buffer keeps its room for the next body unless a large text
// made it grow past this many characters.
constexpr size_t kKeptScratch = 1u << 16;

template <typename Text>
void Trim(Text &text)
{
    if (text.capacity() > kKeptScratch)
        Text().swap(text);
}

// Removes a half-written attachment file unless it was handed to the message.
class PendingFile {
public:
    explicit PendingFile(const wchar_t *path) : path_(path) {}
    ~PendingFile()
    {
        if (!kept_) {
            fd_.reset();
            RemoveFileW(path_.c_str());
        }
    }
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    void SetFd(int fd) { fd_.reset(fd); }
    int Fd() const { return fd_.get(); }
    // Closes the file; false when the close reports a failure.
    bool Close() { return fd_.close() == 0; }
    void Keep() { kept_ = true; }
    const std::wstring &Path() const { return path_; }

private:
    std::wstring path_;
    vt::unique_fd fd_;
    bool kept_ = false;
};

} // namespace

CMessagingSystemData::ScratchTrim::~ScratchTrim()
{
    Trim(system_.wide_name_);
    Trim(system_.wide_text_);
    for (auto &text : system_.wide_attributes_)
        Trim(text);
    if (system_.wide_attributes_.size() > kKeptScratch) {
        std::vector<std::wstring>().swap(system_.wide_attributes_);
        std::vector<const wchar_t *>().swap(system_.attribute_list_);
    }
}

void CMessagingSystemData::ReceiveHttpHeader(CConnection &connection)
{
    // Compared piece by piece: a peer that answers with anything else is
    // refused as soon as a byte differs, without waiting for the rest.
    char buffer[HTTP_HEADER.size()];
    size_t have = 0;
    while (have < HTTP_HEADER.size()) {
        size_t got = 0;
        connection.Receive(buffer + have, HTTP_HEADER.size() - have, &got);
        if (got == 0 || got > HTTP_HEADER.size() - have)
            throw CSocketException(EIO);
        if (memcmp(buffer + have, HTTP_HEADER.data() + have, got) != 0)
            throw CException(L"Bad HTTP header", nullptr, -1);
        have += got;
    }
}

void CMessagingSystemData::ReceiveDimeHeader(CConnection &connection, DimeHeader &header)
{
    unsigned char fixed[DIME_FIXED_HEADER];
    ReceiveExact(connection, fixed, sizeof fixed);
    header.version = static_cast<uint16_t>(fixed[0] >> 3);
    header.mb = (fixed[0] >> 2) & 1;
    header.me = (fixed[0] >> 1) & 1;
    header.cf = fixed[0] & 1;
    header.type_t = static_cast<uint8_t>(fixed[1] >> 4);
    header.options_length = vt::get_be16(&fixed[2]);
    header.id_length = vt::get_be16(&fixed[4]);
    header.type_length = vt::get_be16(&fixed[6]);
    header.data_length = vt::get_be32(&fixed[8]);

    // Each part is at most 64 KiB (its length is a 16-bit field).
    header.options.clear();
    header.options_area.assign(Padded(header.options_length), 0);
    if (!header.options_area.empty())
        ReceiveExact(connection, header.options_area.data(), header.options_area.size());
    size_t at = 0;
    while (header.options_length - at >= 4) {
        const unsigned char *p = &header.options_area[at];
        DimeOption option{vt::get_be16(p), vt::get_be16(p + 2), p + 4};
        if (option.length > header.options_length - at - 4)
            throw CException(L"DIME option runs past its header", nullptr, -1);
        header.options.push_back(option);
        at += 4 + option.length;
    }
    header.option_count = static_cast<uint32_t>(header.options.size());
    header.pOptions = header.options.empty() ? nullptr : header.options.data();

    header.id.assign(Padded(header.id_length), 0);
    if (!header.id.empty())
        ReceiveExact(connection, header.id.data(), header.id.size());
    header.type.assign(Padded(header.type_length), 0);
    if (!header.type.empty())
        ReceiveExact(connection, header.type.data(), header.type.size());
}

void CMessagingSystemData::ReceiveBody(CConnection &connection, const DimeHeader &header, CMessage &message)
{
    if (header.data_length > MAX_ENVELOPE)
        throw CException(L"Envelope too large", nullptr, -1);
    if (header.data_length == 0)
        return;
    if (!parser_)
        parser_.reset(XML_ParserCreateNS(nullptr, '|'));
    else if (XML_ParserReset(parser_.get(), nullptr) != XML_TRUE)
        parser_.reset(XML_ParserCreateNS(nullptr, '|'));
    if (!parser_)
        throw CXmlException(L"Cannot create the XML parser", ENOMEM);
    XML_Parser parser = parser_.get();
    if (ParserSalt() != 0)
        XML_SetHashSalt(parser, ParserSalt());
    ScratchTrim trim(*this);
    BodyParse parse;
    parse.system = this;
    parse.message = &message;
    parse.object = message.GetObject();
    parse.parser = parser;
    XML_SetUserData(parser, &parse);
    XML_SetNamespaceDeclHandler(parser, &XmlStartNamespaceDeclHandler, &XmlEndNamespaceDeclHandler);
    XML_SetElementHandler(parser, &XmlStartElementHandler, &XmlEndElementHandler);
    XML_SetCharacterDataHandler(parser, &XmlCDataHandler);

    if (parse.object != nullptr)
        parse.object->XmlBeginDecoding();
    uint32_t left = header.data_length;
    while (left > 0) {
        size_t want = left < CHUNK_SIZE ? left : CHUNK_SIZE;
        void *buffer = XML_GetBuffer(parser, static_cast<int>(want));
        if (buffer == nullptr)
            throw CMemoryException();
        size_t got = 0;
        connection.Receive(buffer, want, &got);
        if (got == 0 || got > want)
            throw CSocketException(EIO);
        left -= static_cast<uint32_t>(got);
        if (XML_ParseBuffer(parser, static_cast<int>(got), left == 0) != XML_STATUS_OK) {
            if (parse.error)
                std::rethrow_exception(parse.error);
            throw CXmlException(parser);
        }
    }
    if (parse.object != nullptr)
        parse.object->XmlEndDecoding();
}

void CMessagingSystemData::ReceiveAttachment(CConnection &connection, const DimeHeader &header, CMessage &message)
{
    if (header.data_length > MAX_ATTACHMENT)
        throw CException(L"Attachment too large", nullptr, -1);
    std::wstring identifier;
    if (header.options.empty())
        throw CException(L"Attachment without identifier", nullptr, -1);
    if (!OptionText(header.options[0], identifier))
        throw CException(L"Invalid attachment indentifier", nullptr, -1);
    if (message.HasAttachment(identifier)) {
        // The first file of an identifier stays; a later one is dropped.
        Discard(connection, header.data_length);
        return;
    }

    wchar_t path[256];
    if (MakeTempFileW(attachments_dir.c_str(), L"MSG", path) == nullptr)
        throw CSystemException();
    PendingFile file(path);
    file.SetFd(OpenFdW(path, O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (file.Fd() < 0)
        throw CException(L"Cannot open file to write attachment", nullptr, -1);

    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[CHUNK_SIZE]);
    if (!buffer)
        throw CMemoryException();
    uint32_t left = header.data_length;
    while (left > 0) {
        size_t want = left < CHUNK_SIZE ? left : CHUNK_SIZE;
        size_t got = 0;
        connection.Receive(buffer.get(), want, &got);
        if (got == 0 || got > want)
            throw CSocketException(EIO);
        left -= static_cast<uint32_t>(got);
        for (size_t done = 0; done < got;) {
            ssize_t n = write(file.Fd(), buffer.get() + done, got - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw CSystemException();
            done += static_cast<size_t>(n);
        }
    }
    if (!file.Close())
        throw CSystemException();
    message.AddAttachment(file.Path().c_str(), identifier.c_str());
    file.Keep();
}

CMessage *CMessagingSystemData::ReadMessage(CConnection *connection)
{
    if (connection == nullptr)
        throw CException(L"No connection", nullptr, -1);
    ReceiveHttpHeader(*connection);
    auto message = std::make_unique<CMessage>();
    std::unique_ptr<CObject> body;
    try {
        bool have_envelope = false;
        size_t attachment_records = 0;
        DimeHeader &header = incoming_;
        for (;;) {
            ReceiveDimeHeader(*connection, header);
            if (header.mb) {
                // A second envelope would replace a body object already made.
                if (have_envelope)
                    throw CException(L"Unexpected DIME record", nullptr, -1);
                have_envelope = true;
                if (header.data_length > MAX_ENVELOPE)
                    throw CException(L"Envelope too large", nullptr, -1);
                if (!header.options.empty()) {
                    std::wstring &text = wide_text_;
                    OptionText(header.options[0], text);
                    CGuid type(text.c_str());
                    auto it = registry.find(type);
                    if (it != registry.end() && it->second != nullptr) {
                        body.reset(it->second());
                        message->SetObject(body.get());
                    }
                }
                ReceiveBody(*connection, header, *message);
            } else {
                if (++attachment_records > MAX_ATTACHMENTS)
                    throw CException(L"Too many attachments", nullptr, -1);
                ReceiveAttachment(*connection, header, *message);
            }
            if (header.me)
                break;
        }
    } catch (...) {
        message->RemoveAttachmentFiles();
        throw;
    }
    body.release();
    return message.release();
}

void CMessagingSystemData::XmlStartNamespaceDeclHandler(void *user, const char *prefix, const char *uri)
{
    Guarded(user, [&](BodyParse &parse) {
        if (parse.message->InsideBody() && parse.object != nullptr) {
            CMessagingSystemData &system = *parse.system;
            parse.object->XmlStartNamespace(Widen(prefix, system.wide_name_), Widen(uri, system.wide_text_));
        }
    });
}

void CMessagingSystemData::XmlEndNamespaceDeclHandler(void *user, const char *prefix)
{
    Guarded(user, [&](BodyParse &parse) {
        if (parse.message->InsideBody() && parse.object != nullptr)
            parse.object->XmlEndNamespace(Widen(prefix, parse.system->wide_name_));
    });
}

void CMessagingSystemData::XmlStartElementHandler(void *user, const char *name, const char **attributes)
{
    Guarded(user, [&](BodyParse &parse) {
        if (IsSoapBody(name)) {
            parse.message->SetInsideBody(true);
            return;
        }
        if (!parse.message->InsideBody() || parse.object == nullptr)
            return;
        // The wide texts go to buffers kept by the system: an element costs
        // no allocation once the buffers have grown to the documents' size.
        CMessagingSystemData &system = *parse.system;
        size_t count = 0;
        while (attributes != nullptr && attributes[count] != nullptr)
            ++count;
        if (system.wide_attributes_.size() < count)
            system.wide_attributes_.resize(count);
        system.attribute_list_.clear();
        for (size_t i = 0; i < count; ++i)
            system.attribute_list_.push_back(Widen(attributes[i], system.wide_attributes_[i]));
        system.attribute_list_.push_back(nullptr);
        system.attribute_list_.push_back(nullptr);
        parse.object->XmlStartElement(Widen(name, system.wide_name_), system.attribute_list_.data());
    });
}

void CMessagingSystemData::XmlEndElementHandler(void *user, const char *name)
{
    Guarded(user, [&](BodyParse &parse) {
        if (IsSoapBody(name)) {
            parse.message->SetInsideBody(false);
            return;
        }
        if (parse.message->InsideBody() && parse.object != nullptr)
            parse.object->XmlEndElement(Widen(name, parse.system->wide_name_));
    });
}

void CMessagingSystemData::XmlCDataHandler(void *user, const char *text, int length)
{
    Guarded(user, [&](BodyParse &parse) {
        if (!parse.message->InsideBody() || parse.object == nullptr || length <= 0)
            return;
        std::wstring &wide = parse.system->wide_text_;
        Utf8ToWide(wide, text, static_cast<size_t>(length));
        if (!wide.empty())
            parse.object->XmlCData(wide.c_str(), static_cast<int>(wide.size()));
    });
}

} // namespace msgsys
