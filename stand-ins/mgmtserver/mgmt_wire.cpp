#include "stand-ins/mgmtserver/mgmt_wire.h"

#include "core/base/byte_order.h"

#include <vt_test/time_factor.h>

#include <agentfw/portability.h>

#include <expat.h>
#include <strings.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vt_test::mgmt_wire {

std::string Narrow(const std::wstring &wide)
{
    std::string out;
    WideToUtf8(out, wide.c_str(), wide.size());
    return out;
}

std::wstring Widen(const std::string &utf8)
{
    std::wstring out;
    Utf8ToWide(out, utf8.c_str(), utf8.size());
    return out;
}

std::string Lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The spelling of a kind on the wire: lower case without the enclosing braces, so L"{AB-1}"
// becomes "ab-1". A null kind gives an empty text.
std::string WireType(const wchar_t *kind)
{
    std::string text = Lower(Narrow(kind ? kind : L""));
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, text.size() - 2);
    return text;
}

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8 and 0 stays 0.
size_t Padded(size_t n)
{
    return (n + 3) / 4 * 4;
}


// True only when the socket is ready and no stop is pending; timeout, poll error and wake all give
// false. An interrupted poll starts again with the full timeout.
bool Peer::Wait(short events)
{
    for (;;) {
        struct pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
        int n = poll(p, 2, scaled_ms(kIoTimeoutMs));
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0 && p[1].revents == 0;
    }
}

// Returns 0 for end of stream, error, timeout and stop alike, so callers can only give up. The
// loop covers a socket that was reported ready but then had nothing to read.
size_t Peer::ReceiveSome(char *buffer, size_t size)
{
    if (!Wait(POLLIN))
        return 0;
    for (;;) {
        ssize_t n = recv(fd_, buffer, size, 0);
        if (n > 0)
            return static_cast<size_t>(n);
        if (n == 0 || (errno != EINTR && errno != EAGAIN))
            return 0;
        if (errno == EAGAIN && !Wait(POLLIN))
            return 0;
    }
}

// Fills the whole buffer or fails. Small reads come out of the read-ahead buffer: if 500 bytes
// arrive for a 12-byte request, 488 remain for the next calls. A large read first uses up what is
// buffered and then receives straight into the caller's memory, which saves a copy.
bool Peer::Read(void *buffer, size_t size)
{
    auto *p = static_cast<char *>(buffer);
    while (size > 0) {
        if (ahead_at_ < ahead_end_) {
            size_t n = std::min(size, ahead_end_ - ahead_at_);
            memcpy(p, ahead_.data() + ahead_at_, n);
            ahead_at_ += n;
            p += n;
            size -= n;
        } else if (size >= kReadAhead) {
            size_t n = ReceiveSome(p, size);
            if (n == 0)
                return false;
            p += n;
            size -= n;
        } else {
            if (ahead_.size() != kReadAhead)
                ahead_.resize(kReadAhead);
            ahead_at_ = 0;
            ahead_end_ = ReceiveSome(ahead_.data(), kReadAhead);
            if (ahead_end_ == 0)
                return false;
        }
    }
    return true;
}

// Goes through Read, so bytes already held in the read-ahead buffer count as skipped too.
bool Peer::Skip(uint64_t size)
{
    char sink[65536];
    while (size > 0) {
        size_t want = size < sizeof sink ? static_cast<size_t>(size) : sizeof sink;
        if (!Read(sink, want))
            return false;
        size -= want;
    }
    return true;
}

bool Peer::Write(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE would end
        // the process by default.
        ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN || !Wait(POLLOUT))
            return false;
    }
    return true;
}

// Discards input until the peer closes, an error occurs or stop() wakes it. There is no timeout,
// since a stall is meant to last as long as the client bears it.
void Peer::WaitClosed()
{
    char sink[4096];
    for (;;) {
        // Built anew on each pass, so after an interrupted poll the revents are 0 and the loop
        // simply goes round.
        struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        if (p[1].revents != 0)
            return;
        if (p[0].revents != 0) {
            ssize_t n = recv(fd_, sink, sizeof sink, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return;
        }
    }
}

bool ReadRecordHead(Peer &peer, RecordHead &head)
{
    unsigned char fixed[12];
    if (!peer.Read(fixed, sizeof fixed))
        return false;
    // The upper five bits of the first byte and the upper four of the second must both be 1, as in
    // the 0x08 and 0x10 that EncodeRecord writes.
    if ((fixed[0] >> 3) != 1 || (fixed[1] >> 4) != 1)
        return false;
    head.mb = (fixed[0] & 0x04) != 0;
    head.me = (fixed[0] & 0x02) != 0;
    uint16_t options_length = vt::get_be16(fixed + 2);
    uint16_t id_length = vt::get_be16(fixed + 4);
    uint16_t type_length = vt::get_be16(fixed + 6);
    head.data_length = vt::get_be32(fixed + 8);
    std::string options(Padded(options_length), '\0');
    if (!options.empty() && !peer.Read(options.data(), options.size()))
        return false;
    head.has_option = options_length >= 4;
    if (head.has_option) {
        auto *p = reinterpret_cast<const unsigned char *>(options.data());
        uint16_t length = vt::get_be16(p + 2);
        // The option must lie within the options block. With options_length 8, an inner length of
        // 40 would need 44 bytes and is rejected.
        if (4u + length > options_length)
            return false;
        std::string data(options.data() + 4, length);
        // Cut at the first zero byte, since a sender may count the terminator in the length, as
        // EncodeRecord does.
        head.option_text = data.substr(0, data.find('\0'));
    }
    return peer.Skip(Padded(id_length) + Padded(type_length));
}

// Option and type are padded to 4 bytes, while the data is appended as it is, matching what
// ReadRequest consumes. An empty option text leaves the option out altogether. The lengths are
// stored in 16 bits, and in 32 for the data, so the arguments must fit those.
std::string EncodeRecord(bool mb, bool me, uint16_t option_type, const std::string &option_text, std::string_view type,
                   std::string_view data)
{
    std::string option;
    if (!option_text.empty()) {
        unsigned char head[4];
        vt::put_be16(head, option_type);
        vt::put_be16(head + 2, static_cast<uint16_t>(option_text.size() + 1));
        option.assign(reinterpret_cast<char *>(head), 4);
        option += option_text;
        option.push_back('\0');
    }
    unsigned char fixed[12];
    fixed[0] = static_cast<unsigned char>(0x08 | (mb ? 0x04 : 0) | (me ? 0x02 : 0));
    fixed[1] = 0x10;
    // Taken before the padding below: the text "0" gives a 6-byte option, the head says 6, and 8
    // bytes are sent.
    vt::put_be16(fixed + 2, static_cast<uint16_t>(option.size()));
    vt::put_be16(fixed + 4, 0);
    vt::put_be16(fixed + 6, static_cast<uint16_t>(type.size()));
    vt::put_be32(fixed + 8, static_cast<uint32_t>(data.size()));
    std::string out(reinterpret_cast<char *>(fixed), sizeof fixed);
    option.resize(Padded(option.size()), '\0');
    out += option;
    std::string padded_type(type);
    padded_type.resize(Padded(type.size()), '\0');
    out += padded_type;
    out += data;
    return out;
}


namespace {

// One salt for the process: a new parser would draw kernel randomness for
// every document.
unsigned long HashSalt()
{
    // Drawn once on first use. 0 stands for a failed draw, and Drive then leaves the salt to
    // expat.
    static const unsigned long salt = [] {
        unsigned long value = 0;
        return getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value) ? value : 0UL;
    }();
    return salt;
}

// The wide form of a zero-ended UTF-8 text in `out`; returns the text.
const wchar_t *WidenInto(const char *utf8, std::wstring &out)
{
    Utf8ToWide(out, utf8, strlen(utf8));
    return out.c_str();
}

} // namespace

BodyDriver::~BodyDriver()
{
    if (parser_ != nullptr)
        XML_ParserFree(parser_);
}

// The namespace parser reports names as namespace, bar, local name. A name without a bar has no
// namespace and cannot be the envelope's body.
bool BodyDriver::IsEnvelopeBody(const char *name)
{
    const char *bar = strrchr(name, '|');
    return bar != nullptr && std::string_view(name, static_cast<size_t>(bar - name)) == Wire::SOAP_ENVELOPE_NAMESPACE &&
           strcasecmp(bar + 1, "body") == 0;
}

// In envelope mode only what lies inside the SOAP body reaches body_, and the body element itself
// is not passed on. In whole-document mode everything is.
void BodyDriver::Start(void *user, const char *name, const char **attributes)
{
    auto *d = static_cast<BodyDriver *>(user);
    if (d->failed_)
        return;
    if (!d->whole_document_ && IsEnvelopeBody(name)) {
        d->inside_ = true;
        return;
    }
    if (!d->whole_document_ && !d->inside_)
        return;
    size_t count = 0;
    while (attributes[count] != nullptr)
        ++count;
    // Names and values alternate in this array, so count covers both. The strings must be sized
    // before list_ takes pointers into them, and they are kept for reuse by later elements.
    if (d->attributes_.size() < count)
        d->attributes_.resize(count);
    d->list_.clear();
    for (size_t i = 0; i < count; ++i)
        d->list_.push_back(WidenInto(attributes[i], d->attributes_[i]));
    // Two nulls, so that a reader stepping by name and value pairs finds both ends.
    d->list_.push_back(nullptr);
    d->list_.push_back(nullptr);
    try {
        d->body_->XmlStartElement(WidenInto(name, d->name_), d->list_.data());
    } catch (...) {
        // The exception must not unwind through expat's C code, so it becomes a flag. Expat may
        // still make a few callbacks after the stop, which is why the handlers test failed_ first.
        d->failed_ = true;
        XML_StopParser(d->parser_, XML_FALSE);
    }
}

void BodyDriver::End(void *user, const char *name)
{
    auto *d = static_cast<BodyDriver *>(user);
    if (d->failed_)
        return;
    if (!d->whole_document_ && IsEnvelopeBody(name)) {
        d->inside_ = false;
        return;
    }
    if (d->whole_document_ || d->inside_)
        d->body_->XmlEndElement(WidenInto(name, d->name_));
}

// The text is not zero-ended, and expat may deliver one run of text in several calls; each piece
// is passed on as it comes.
void BodyDriver::Text(void *user, const char *text, int length)
{
    auto *d = static_cast<BodyDriver *>(user);
    if (d->failed_ || (!d->whole_document_ && !d->inside_))
        return;
    Utf8ToWide(d->text_, text, static_cast<size_t>(length));
    d->body_->XmlCData(d->text_.c_str(), static_cast<int>(d->text_.size()));
}

// Decodes one document into body, which is used only during the call. False means that the XML is
// malformed or body threw on a start element, and body may then be partly filled. A well-formed
// envelope without a SOAP body still gives true, with no elements delivered.
bool BodyDriver::Drive(std::string_view xml, msgsys::CObject *body)
{
    // Reusing the parser saves its setup cost. A reset clears the handlers, so they are installed
    // again below for each document.
    if (parser_ != nullptr && XML_ParserReset(parser_, nullptr) != XML_TRUE) {
        XML_ParserFree(parser_);
        parser_ = nullptr;
    }
    if (parser_ == nullptr)
        parser_ = whole_document_ ? XML_ParserCreate(nullptr) : XML_ParserCreateNS(nullptr, '|');
    if (parser_ == nullptr)
        return false;
    if (HashSalt() != 0)
        XML_SetHashSalt(parser_, HashSalt());
    body_ = body;
    inside_ = false;
    failed_ = false;
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Start, &End);
    XML_SetCharacterDataHandler(parser_, &Text);
    body->XmlBeginDecoding();
    bool ok = XML_Parse(parser_, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK && !failed_;
    body->XmlEndDecoding();
    return ok;
}

// Uses a parser for this one document; code that decodes many should keep a BodyDriver, as the
// server thread does.
bool DriveBody(const std::string &xml, msgsys::CObject *body, bool whole_document)
{
    BodyDriver driver(whole_document);
    return driver.Drive(xml, body);
}

} // namespace vt_test::mgmt_wire
