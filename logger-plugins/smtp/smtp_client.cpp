/*
 * Delivers one prepared mail to one server over a non-blocking IPv4 socket and keeps a short
 * reason when that fails. Send fixes the deadline of the dialogue, then runs Connect,
 * SendEnvelope, SendHeaders and SendBody in that order and reads the closing reply itself.
 * BeginStep sets the end time that WaitFor checks before it polls, so it has to come before the
 * sending and reading it is to bound. Received bytes gather in m_ReadBuffer, from which ReadLine
 * cuts lines. Sender, recipients and body stay in the object after Send, so the same mail can be
 * tried on another server.
 */
#include "logger-plugins/smtp/smtp_client.h"

#include "core/text/split.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace vt_smtp {

namespace {

constexpr size_t kLineSize = 512;   // a reply line with its zero byte
constexpr size_t kCommandMax = 512; // RFC 5321: a command line with its CR LF
constexpr size_t kHostMax = 255;

// Indexed by the ENCODER_ values, so the order here must stay that of the enum.
const char *const kEncodingNames[] = {"7bit", "8bit", "base64", "quoted-printable"};

constexpr size_t kShownReply = 80; // characters of a reply kept in a failure

// The fixed time of the greeting and of each further step.
constexpr int kGreetingSeconds = 10;
constexpr int kStepSeconds = 30;

bool starts_with_code(const char *line, const char *code)
{
    // Three characters are compared, so "250" matches both "250 ok" and "250-more". A null code
    // matches nothing, which lets Command leave its second code out.
    return code != nullptr && strncmp(line, code, 3) == 0;
}

// This host's name as the right side of a Message-ID: only the characters
// a host name has, "localhost" when none is left.
std::string id_host()
{
    char name[256] = {};
    // The byte held back stays zero, so a name that gethostname cuts short still ends.
    if (gethostname(name, sizeof name - 1) != 0)
        name[0] = '\0';
    std::string host;
    // A dot counts only after another character was kept, and the loop below drops dots at the
    // end: ".my_host.lan." becomes "myhost.lan".
    for (const char *p = name; *p != '\0'; p++)
        if (isalnum(static_cast<unsigned char>(*p)) || *p == '-' || (*p == '.' && !host.empty()))
            host.push_back(*p);
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    return host.empty() ? "localhost" : host;
}

} // namespace

bool address_acceptable(const std::string &address)
{
    if (address.empty() || address.size() + strlen("RCPT TO: <>\r\n") > kCommandMax)
        return false;
    // Bytes are read as unsigned, so those from 128 up, as in UTF-8 text, are not mistaken for
    // control characters.
    for (unsigned char c : address)
        if (c < 32 || c == 127 || c == '<' || c == '>')
            return false;
    return true;
}

bool header_text_acceptable(const char *text)
{
    return text != nullptr && strpbrk(text, "\r\n") == nullptr;
}

std::string mail_date_now()
{
    // The names are spelled out because strftime would give them in the process's locale, while a
    // mail date needs the English ones.
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    long offset = tm.tm_gmtoff / 60;
    // The sign is taken before the division, as half an hour west would otherwise lose it (-30 /
    // 60 is 0). An offset of -12600 s is -210 minutes, so the sign is '-' and 210 gives 03 and 30:
    // "-0330".
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    char text[64];
    snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d %c%02ld%02ld", days[tm.tm_wday % 7], tm.tm_mday,
             months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, offset / 60,
             offset % 60);
    return text;
}

std::string new_message_id()
{
    uuid_t id;
    uuid_generate_random(id);
    // A UUID in text form has 36 characters, and the last byte is for the zero.
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string("<") + text + "@" + id_host() + ">";
}

std::vector<std::string> split_addresses(const char *text)
{
    return vt::split_nonempty(text != nullptr ? text : "", ",;");
}

CSMTP::CSMTP()
{
    // SendBody uses the chosen slot without a null check, so each ENCODER_ value needs its object
    // here.
    m_Encoders[ENCODER_7BIT] = std::make_unique<CSevBit>();
    m_Encoders[ENCODER_8BIT] = std::make_unique<CEigtBit>();
    m_Encoders[ENCODER_BASE64] = std::make_unique<CMimeBase64>();
    m_Encoders[ENCODER_QUOTED] = std::make_unique<CQuoted>();
}

CSMTP::~CSMTP()
{
    CloseSocket();
}

void CSMTP::SetServer(const char *host, uint16_t port)
{
    m_Host.assign(host != nullptr ? host : "");
    if (m_Host.size() > kHostMax)
        m_Host.resize(kHostMax);
    m_nPort = port;
}

void CSMTP::SetBody(const char *text, int encoder, bool encode)
{
    // Only the pointer is kept: the text must stay alive and unchanged until the last Send that
    // uses it.
    m_pszBody = text;
    // An unknown index becomes ENCODER_QUOTED, which keeps m_nEncoder valid for both m_Encoders
    // and kEncodingNames.
    m_nEncoder = encoder >= ENCODER_7BIT && encoder <= ENCODER_QUOTED ? encoder : ENCODER_QUOTED;
    m_bEncode = encode;
}

int CSMTP::AddRecipients(const char *text)
{
    int refused = 0;
    // Accepted pieces are added to those of earlier calls, and an address named twice is kept
    // twice.
    for (std::string &piece : split_addresses(text)) {
        if (address_acceptable(piece))
            m_Recipients.push_back(std::move(piece));
        else
            refused++;
    }
    return refused;
}

bool CSMTP::SetSender(const char *address)
{
    // Cleared first, so after a refusal Send finds no sender and stops, rather than using the
    // address of an earlier call.
    m_Sender.clear();
    if (address == nullptr || !address_acceptable(address))
        return false;
    m_Sender = address;
    return true;
}

bool CSMTP::SetExtraHeader(const char *name, const char *value)
{
    m_ExtraHeader.clear();
    if (!header_text_acceptable(name) || !header_text_acceptable(value))
        return false;
    // The line carries its own CR LF because SendHeaders puts it, possibly empty, straight before
    // the blank line that ends the header.
    m_ExtraHeader = std::string(name) + ": " + value + "\r\n";
    return true;
}

void CSMTP::CloseSocket()
{
    if (m_Socket)
        shutdown(m_Socket.get(), SHUT_RDWR);
    m_Socket.reset();
    // Bytes left over from one server must not be read as the greeting of the next.
    m_ReadBuffer.clear();
}

void CSMTP::Fail(const std::string &why)
{
    if (m_Failure.empty())
        m_Failure = why;
}

void CSMTP::FailReply(const char *reply)
{
    std::string shown;
    // Only the first line is shown, with unprintable bytes as '?', so a reply cannot break up the
    // message it is quoted in.
    for (const char *p = reply; *p != '\0' && *p != '\r' && *p != '\n' && shown.size() < kShownReply; p++)
        shown.push_back(*p >= 32 && *p < 127 ? *p : '?');
    Fail("answered \"" + shown + "\"");
}

void CSMTP::BeginStep(int seconds, const char *what)
{
    clock::time_point now = clock::now();
    // Without a limit m_Deadline is time_point::max() and the step gets its own seconds. With a
    // limit of 60 s of which 45 are gone, a 30 s step gets the remaining 15, and the failure text
    // then names the 60 s.
    if (m_Deadline - now > std::chrono::seconds(seconds)) {
        m_StepEnd = now + std::chrono::seconds(seconds);
        m_StepLate = std::string("did not ") + what + " within " + std::to_string(seconds) + " s";
    } else {
        m_StepEnd = m_Deadline;
        m_StepLate = "did not answer within " + std::to_string(m_nDialogueSeconds) + " s";
    }
}

bool CSMTP::WaitFor(short events, clock::time_point end, const std::string &late)
{
    for (;;) {
        // Worked out anew in each round, so signals and early wake-ups do not lengthen the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
        if (left <= 0) {
            Fail(late);
            // Connect derives m_Silent from this flag, and Send skips QUIT because of it.
            m_Stalled = true;
            return false;
        }
        pollfd p{m_Socket.get(), events, 0};
        // poll takes its time as an int, so a longer wait is cut to INT32_MAX milliseconds and the
        // loop waits again.
        int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, INT32_MAX)));
        if (n < 0 && errno != EINTR) {
            Fail(strerror(errno));
            return false;
        }
        if (n <= 0)
            continue; // the time left decides
        if (p.revents & events)
            return true;
        // A hang-up ends the reading through recv's own result.
        if (events & POLLIN)
            return true;
        Fail("closed the connection");
        return false;
    }
}

bool CSMTP::SendText(const char *text, size_t length)
{
    if (!m_Socket || text == nullptr)
        return false;
    if (length == 0)
        length = strlen(text);
    // send may take only part of the text. The end time covers the whole of it, so a peer that
    // takes a few bytes at a time gains no extra time.
    while (length > 0) {
        if (!WaitFor(POLLOUT, m_StepEnd, m_StepLate))
            return false;
        // With MSG_NOSIGNAL a connection the peer closed gives an error here instead of a SIGPIPE,
        // which by default ends the process.
        ssize_t n = send(m_Socket.get(), text, length, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            Fail(n == 0 ? "closed the connection" : strerror(errno));
            return false;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool CSMTP::ReadLine(char *buffer)
{
    // At most 511 characters are copied in, so the last byte stays zero and the line is always
    // terminated.
    memset(buffer, 0, kLineSize);
    size_t kept = 0;
    for (;;) {
        size_t eol = m_ReadBuffer.find('\n');
        size_t take = eol == std::string::npos ? m_ReadBuffer.size() : eol + 1;
        size_t copy = std::min(take, kLineSize - 1 - kept);
        memcpy(buffer + kept, m_ReadBuffer.data(), copy);
        kept += copy;
        m_ReadBuffer.erase(0, take); // what passes 511 characters is discarded
        if (eol != std::string::npos)
            return true;
        // Without a line end everything buffered was taken, so m_ReadBuffer is empty here and
        // grows to one chunk at most, however long the line. Bytes after a line end wait for the
        // next call.
        if (!m_Socket || !WaitFor(POLLIN, m_StepEnd, m_StepLate))
            return false;
        char chunk[1024];
        ssize_t n = recv(m_Socket.get(), chunk, sizeof chunk, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            Fail(n == 0 ? "closed the connection" : strerror(errno));
            return false;
        }
        m_ReadBuffer.append(chunk, static_cast<size_t>(n));
    }
}

bool CSMTP::ReadReply(char *buffer)
{
    for (;;) {
        if (!ReadLine(buffer))
            return false;
        // A '-' after the code announces further lines: "250-first" is passed over and "250 last"
        // is what the caller gets. A line under four characters has no such mark and ends the
        // reply too.
        if (strlen(buffer) < 4 || buffer[3] == ' ')
            return true;
    }
}

bool CSMTP::Connect()
{
    addrinfo hints{};
    // Only IPv4 is asked for, which is why the first result can be copied into a sockaddr_in
    // below.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    char port[8];
    snprintf(port, sizeof port, "%u", m_nPort);
    if (m_Host.empty() || getaddrinfo(m_Host.c_str(), port, &hints, &found) != 0 || found == nullptr) {
        Fail("has no IPv4 address");
        return false;
    }
    sockaddr_in address{};
    memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);

    // Non-blocking, so that connect, send and recv return at once and the waiting is left to
    // WaitFor and its end time.
    m_Socket.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!m_Socket) {
        Fail(strerror(errno));
        return false;
    }
    // A server that does not take the connection within the connect time
    // is passed over, as is one that does not greet within its time.
    BeginStep(m_nConnectTimeout, "take the connection");
    bool ok = false;
    if (connect(m_Socket.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        ok = true;
    } else if (errno != EINPROGRESS) {
        Fail(strerror(errno));
    } else if (WaitFor(POLLOUT, m_StepEnd, m_StepLate)) {
        // A writable socket only shows that the attempt is over. SO_ERROR tells how it ended, 0
        // meaning connected.
        int error = 0;
        socklen_t size = sizeof error;
        ok = getsockopt(m_Socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        if (!ok)
            Fail(strerror(error != 0 ? error : errno));
    }
    char line[kLineSize];
    if (ok)
        BeginStep(kGreetingSeconds, "greet");
    if (ok && ReadReply(line)) {
        if (strncmp(line, "220", 3) == 0)
            return true;
        FailReply(line);
    }
    // Only the waits for the connection and the greeting come before this.
    m_Silent = m_Stalled;
    CloseSocket();
    return false;
}

bool CSMTP::Command(const std::string &line, const char *code, const char *other_code)
{
    char reply[kLineSize];
    // One step covers both the sending of the command and its whole reply.
    BeginStep(kStepSeconds, "answer");
    if (!SendText(line.data(), line.size()) || !ReadReply(reply))
        return false;
    if (starts_with_code(reply, code) || starts_with_code(reply, other_code))
        return true;
    FailReply(reply);
    return false;
}

bool CSMTP::SendEnvelope()
{
    if (!Command("HELO localhost\r\n", "250") || !Command("MAIL FROM: <" + m_Sender + ">\r\n", "250"))
        return false;
    int accepted = 0;
    // Kept outside the loop so that the last refusal can still be quoted after it.
    char reply[kLineSize] = {};
    for (const std::string &to : m_Recipients) {
        std::string line = "RCPT TO: <" + to + ">\r\n";
        BeginStep(kStepSeconds, "answer");
        if (!SendText(line.data(), line.size()) || !ReadReply(reply))
            return false;
        // A refused recipient does not stop the mail: answers of 250, 550 and 251 leave two
        // accepted and DATA follows. Only a broken or timed-out exchange ends the loop early.
        if (starts_with_code(reply, "250") || starts_with_code(reply, "251"))
            accepted++;
    }
    if (accepted == 0) {
        FailReply(reply); // every recipient refused: the last refusal says why
        return false;
    }
    return Command("DATA\r\n", "354");
}

bool CSMTP::SendHeaders()
{
    std::string head = "From: " + m_Sender + "\r\nTo: ";
    for (size_t i = 0; i < m_Recipients.size(); i++)
        head += (i > 0 ? ", " : "") + m_Recipients[i];
    head += "\r\nSubject: ";
    head += m_pszSubject != nullptr ? m_pszSubject : "";
    head += "\r\nDate: " + mail_date_now() + "\r\nMessage-ID: " + m_MessageId;
    head += "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n";
    head += "Content-Transfer-Encoding: ";
    // The label must match what SendBody does: a body that is not encoded goes out as it is,
    // marked "8bit".
    head += m_bEncode ? kEncodingNames[m_nEncoder] : "8bit";
    head += "\r\n" + m_ExtraHeader + "\r\n";
    BeginStep(kStepSeconds, "take the header");
    return SendText(head.data(), head.size());
}

bool CSMTP::SendBody()
{
    if (m_pszBody == nullptr || m_pszBody[0] == '\0')
        return false;
    std::string text;
    size_t length = strlen(m_pszBody);
    if (m_bEncode) {
        // The encoder counts in int, and this bound leaves room for a result four times as long as
        // the body.
        if (length > static_cast<size_t>(INT32_MAX / 4))
            return false;
        CDecEnc &encoder = *m_Encoders[m_nEncoder];
        std::vector<char> out(encoder.EncodedCapacity(static_cast<int>(length)));
        int n = encoder.Encode(m_pszBody, static_cast<int>(length), out.data());
        text.assign(out.data(), static_cast<size_t>(n));
    } else {
        text.assign(m_pszBody, length);
    }
    // Dot-stuffing: a line that starts with "." gets a second one, so no
    // line of the text can end the data early.
    std::string wire;
    wire.reserve(text.size() + text.size() / 64 + 8);
    // The text starts on a new line, so a dot as its very first character is doubled as well.
    // "a\n.\nb" goes out as "a\n..\nb".
    bool line_start = true;
    for (char c : text) {
        if (line_start && c == '.')
            wire.push_back('.');
        wire.push_back(c);
        line_start = c == '\n';
    }
    // The leading CR LF puts the closing dot on a line of its own even when the text lacks a final
    // line end.
    wire += "\r\n.\r\n";
    BeginStep(kStepSeconds, "take the text");
    return SendText(wire.data(), wire.size());
}

bool CSMTP::Send()
{
    // Fail keeps the first reason it is given, so one left from an earlier server would hide this
    // one's.
    m_Failure.clear();
    if (m_Sender.empty() || m_Recipients.empty() || m_Host.empty()) {
        Fail("was given no sender, recipient or server");
        return false;
    }
    m_Stalled = false;
    m_Silent = false;
    m_Deadline =
        m_nDialogueSeconds > 0 ? clock::now() + std::chrono::seconds(m_nDialogueSeconds) : clock::time_point::max();
    if (!Connect())
        return false;
    char reply[kLineSize];
    // Each part runs only if the one before it succeeded, and reply is filled only when all three
    // did.
    bool sent = SendEnvelope() && SendHeaders() && SendBody();
    if (sent) {
        BeginStep(kStepSeconds, "answer");
        sent = ReadReply(reply);
    }
    if (sent && strncmp(reply, "250", 3) != 0) {
        FailReply(reply);
        sent = false;
    }
    // A server that let a step's time run out gets no QUIT, which would
    // only wait out another step before the next server is tried.
    if (m_Stalled)
        CloseSocket();
    else
        Quit();
    if (sent)
        m_Failure.clear(); // what QUIT met does not undo the mail
    return sent;
}

bool CSMTP::Quit()
{
    char reply[kLineSize];
    BeginStep(kStepSeconds, "answer");
    bool ok = SendText("QUIT\r\n") && ReadReply(reply);
    // The connection is closed whether or not the server answered.
    CloseSocket();
    return ok;
}

} // namespace vt_smtp
