// A small SMTP client: one connection per session, kept alive with NOOP by
// an idle thread, sending mails one after another.
//
// Every wait is bounded twice: 60 seconds without progress, and a deadline
// for the whole of a mail (connecting and greeting count as one), so that a
// server that drips a byte now and then cannot hold a resend for ever. Every
// failure leaves its reason in the session's message.
#include "protection/quarantine/quar_internal.h"

#include <vtux/gettext.h>
#include <vtux/sync.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>

// Seconds without an exchange after which the idle thread sends NOOP;
// tests shorten it.
int lq_smtp_idle_seconds = 30;
// Seconds a connection with its greeting, or one mail, may take in all;
// tests shorten it.
int lq_smtp_mail_seconds = 300;

namespace {
// Upper limit of a single wait in milliseconds. wait_for shortens it when less time is left before
// the deadline, and the idle thread uses it as the whole deadline of a NOOP.
constexpr int kWaitMs = 60000;
constexpr size_t kRecvSize = 1024;
// Limit for a complete reply with all its lines joined. The buffer in the session has one byte
// more for the closing zero.
constexpr size_t kReplySize = 3072;
// Longest command without its line end: 3070 characters and CR LF make 3072 bytes.
constexpr size_t kMaxCommand = 3070;
} // namespace

// State of one session. "lock" covers the exchanges with the server once the idle thread runs,
// while "idle_mutex" covers only the stop flag. The idle thread releases idle_mutex before it
// takes lock, so the two are not held together; keep it so, or stopping the thread could wait on a
// mail.
struct smtp_session {
    sockaddr_in address{};
    char address_text[64] = {};
    // -1 means no connection; send_bytes and read_piece then return VT_EPIPE without touching a
    // socket.
    int fd = -1;
    int socket_connected = 0;
    unsigned char recv_buffer[kRecvSize] = {};
    // Bytes from recv_pos up to recv_count are received but not yet handed out, so several reply
    // lines that arrive together are used one after another without a new recv.
    size_t recv_count = 0;
    size_t recv_pos = 0;
    // Where the last piece left the reply line: 0 is the first part of an unfinished line, 1 a
    // further part, 2 the end of a line that came in parts, 3 a line that came whole. It starts at
    // 2 so that the first piece counts as the start of a line.
    int line_state = 2;
    // Set when the received bytes ended in CR. The CR is kept back until the next receive shows
    // whether LF follows.
    int held_cr = 0;
    char reply[kReplySize + 1] = {};
    int connected = 0;
    char message[256] = {};
    uint32_t code = 0;
    // Points into reply, behind the code of the last line read, and so holds only until the next
    // reply overwrites the buffer.
    const char *text = nullptr;
    // Nonzero when the line just read ends the reply, that is, when no "-" follows its code.
    int last_line = 0;
    std::thread idle;
    std::mutex lock;
    std::mutex idle_mutex;
    std::condition_variable idle_wake;
    bool idle_stop = false;
    // Atomic because the idle thread reads it without holding lock.
    std::atomic<time_t> last_exchange{0};
    // When the connection or the mail under way must be done, and whether
    // a wait ended because it was.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Tells set_io_message which of the two limits ended a wait, as both return VT_ETIMEOUT.
    bool deadline_passed = false;
};

namespace {

// Text that does not fit is cut to 255 characters. No argument may point into the session's own
// message, because the output is written over it while the arguments are still being read.
void set_message(smtp_session *s, const char *format, ...) __attribute__((format(printf, 2, 3)));
void set_message(smtp_session *s, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(s->message, sizeof s->message, format, ap);
    va_end(ap);
}

// Starts the time of a connection or of one mail.
void start_deadline(smtp_session *s)
{
    s->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lq_smtp_mail_seconds);
    s->deadline_passed = false;
}

// Waits for readiness, at most 60 seconds and never past the deadline;
// VT_OK, VT_ETIMEOUT (deadline_passed set when the deadline ended it),
// VT_EPIPE (hang-up while waiting to send) or VT_EFAULT.
core_error_code wait_for(smtp_session *s, short events)
{
    pollfd p{s->fd, events, 0};
    for (;;) {
        // Worked out again on each round, so a signal that interrupts poll cannot push the wait
        // beyond the deadline.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(s->deadline - std::chrono::steady_clock::now());
        // With 250 seconds left the wait is 60000 ms, with 20 seconds left it is 20000 ms, and
        // with the deadline behind us it is 0, which skips poll and counts as a timeout at once.
        int wait = static_cast<int>(std::clamp<long long>(left.count(), 0, kWaitMs));
        int n = wait > 0 ? poll(&p, 1, wait) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return VT_EFAULT;
        if (n == 0) {
            // A wait shorter than the full 60 seconds was cut by the deadline, so its end is the
            // deadline's; a full one ended for lack of progress.
            s->deadline_passed = wait < kWaitMs;
            return VT_ETIMEOUT;
        }
        // A hang-up matters here only for sending. When reading, the caller goes on to recv, which
        // can still deliver bytes that came before the hang-up.
        if ((events & POLLOUT) && (p.revents & POLLHUP))
            return VT_EPIPE;
        return VT_OK;
    }
}

// Also resets the receive buffer and the line state, so that leftovers of this connection are not
// taken for the start of the next one's greeting. The message stays as it is, and calling this
// without a connection is harmless to the socket calls, which are skipped.
void close_connection(smtp_session *s)
{
    if (s->fd >= 0) {
        shutdown(s->fd, SHUT_RDWR);
        close(s->fd);
    }
    s->fd = -1;
    s->socket_connected = 0;
    s->connected = 0;
    s->recv_count = s->recv_pos = 0;
    s->held_cr = 0;
    s->line_state = 2;
}

// The reason of a failed wait, send or receive, as the message says it.
void set_io_message(smtp_session *s, core_error_code rc, const char *other)
{
    // The last branch reads errno, so this has to run before any call that may change it, such as
    // closing the socket. "other" must hold one %s for that text.
    if (rc == VT_EPIPE)
        set_message(s, "%s", VT_("Connection to server lost"));
    else if (rc == VT_ETIMEOUT && s->deadline_passed)
        set_message(s, VT_("The server did not finish within %d seconds"), lq_smtp_mail_seconds);
    else if (rc == VT_ETIMEOUT)
        set_message(s, "%s", VT_("Operation timed out"));
    else
        set_message(s, VT_(other), strerror(errno));
}

// Sends without blocking past a wait: a server that stops reading holds
// the sender no longer than the deadline.
core_error_code send_bytes(smtp_session *s, const void *data, size_t length)
{
    if (s->fd < 0)
        return VT_EPIPE;
    const char *p = static_cast<const char *>(data);
    // send may accept only part of the data; the rest goes round again after another wait, until
    // nothing is left.
    while (length > 0) {
        core_error_code rc = wait_for(s, POLLOUT);
        if (rc != VT_OK)
            return rc;
        // MSG_DONTWAIT is needed because the socket is in blocking mode: it may take fewer bytes
        // than offered, and a blocking send would then ignore the deadline. MSG_NOSIGNAL turns a
        // closed peer into an error instead of SIGPIPE.
        ssize_t n = send(s->fd, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n < 0)
            return errno == ECONNRESET || errno == EPIPE ? VT_EPIPE : VT_EFAULT;
        p += n;
        length -= size_t(n);
    }
    return VT_OK;
}

// One piece of a reply line; sets the line state.
core_error_code read_piece(smtp_session *s, const unsigned char *&piece, size_t &length)
{
    if (s->fd < 0)
        return VT_EPIPE;
    if (s->recv_pos >= s->recv_count) {
        core_error_code rc = wait_for(s, POLLIN);
        if (rc != VT_OK)
            return rc;
        size_t start = 0;
        // Puts the kept CR in front of the new bytes, so a CR LF split between two receives is
        // found like any other. If no LF follows, the CR becomes part of the line.
        if (s->held_cr) {
            s->recv_buffer[0] = '\r';
            start = 1;
        }
        ssize_t n;
        do
            n = recv(s->fd, s->recv_buffer + start, kRecvSize - start, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return VT_EFAULT;
        // Zero bytes means that the server closed its side; the connection is dropped here, so
        // later calls fail at the check of fd.
        if (n == 0) {
            close_connection(s);
            return VT_EPIPE;
        }
        s->held_cr = 0;
        s->recv_count = start + size_t(n);
        s->recv_pos = 0;
    }
    const unsigned char *begin = s->recv_buffer + s->recv_pos;
    size_t left = s->recv_count - s->recv_pos;
    // States 2 and 3 both mean that the previous line was finished, hence this piece begins a new
    // one.
    bool whole_before = s->line_state == 2 || s->line_state == 3;
    for (size_t i = 0; i + 1 < left; ++i) {
        if (begin[i] == '\r' && begin[i + 1] == '\n') {
            piece = begin;
            length = i;
            // Skips the text and its CR LF; what follows stays buffered for the next call.
            s->recv_pos += i + 2;
            s->line_state = whole_before ? 3 : 2;
            return VT_OK;
        }
    }
    piece = begin;
    length = left;
    // A CR at the very end may be the first half of a line end, so it is left out of the piece for
    // now.
    if (left > 0 && begin[left - 1] == '\r') {
        s->held_cr = 1;
        --length;
    }
    s->recv_pos = s->recv_count;
    s->line_state = whole_before ? 0 : 1;
    return VT_OK;
}

core_error_code reply_too_long(smtp_session *s)
{
    set_message(s, VT_("The server's reply is too long (more than %zu bytes)"), kReplySize);
    return VT_ENOSPC;
}

// Collects a reply until a line without "-" after the code. "250-a" and "250 b" end up as "250-a",
// a newline and "250 b", with code 250 and text at "b". VT_OK says only that a well-formed reply
// came; judging the code is left to the caller.
core_error_code read_reply(smtp_session *s)
{
    size_t used = 0;
    for (;;) {
        size_t line_start = used;
        do {
            const unsigned char *piece = nullptr;
            size_t length = 0;
            core_error_code rc = read_piece(s, piece, length);
            if (rc != VT_OK) {
                set_io_message(s, rc, "Read error: %s");
                return rc;
            }
            // Checked before copying; used may reach 3072 at most, which leaves the last byte of
            // the buffer for the zero.
            if (used + length > kReplySize)
                return reply_too_long(s);
            memcpy(s->reply + used, piece, length);
            used += length;
        } while (s->line_state != 2 && s->line_state != 3);
        s->reply[used] = 0;
        const char *line = s->reply + line_start;
        size_t n = used - line_start;
        // RFC 5321 allows a last line without text ("250"), so three
        // digits alone are a complete last line.
        bool digits = n >= 3 && isdigit((unsigned char)line[0]) && isdigit((unsigned char)line[1]) &&
                      isdigit((unsigned char)line[2]);
        if (!digits || (n > 3 && line[3] != ' ' && line[3] != '-')) {
            set_message(s, "%s", VT_("Malformed server response"));
            return VT_EFAULT;
        }
        s->code = uint32_t((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'));
        // A bare "250" has no separator to skip, so text then points at the closing zero and is
        // empty.
        s->text = n > 3 ? line + 4 : line + 3;
        s->last_line = n == 3 || line[3] == ' ';
        if (s->last_line)
            return VT_OK;
        if (used + 1 > kReplySize)
            return reply_too_long(s);
        s->reply[used++] = '\n'; // keeps the lines of a multi-line reply apart
    }
}

core_error_code command(smtp_session *s, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Sends one line and waits for its reply. The caller holds lock, except in smtp_session_connect,
// where no idle thread exists yet. A refusal by the server still returns VT_OK, with the reason in
// code and text.
core_error_code command(smtp_session *s, const char *format, ...)
{
    // Room for the longest command, its CR LF and the zero that vsnprintf writes.
    char text[kMaxCommand + 3];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // vsnprintf returns the length the text would have had, so a cut command is noticed here and
    // not sent.
    if (n < 0 || size_t(n) > kMaxCommand) {
        set_message(s, "%s", VT_("Client command exceeds maximum allowed size"));
        return VT_EFAULT;
    }
    memcpy(text + n, "\r\n", 2);
    core_error_code rc = send_bytes(s, text, size_t(n) + 2);
    if (rc != VT_OK) {
        set_io_message(s, rc, "Send error: %s");
        return VT_EFAULT;
    }
    s->last_exchange = time(nullptr);
    rc = read_reply(s);
    // Set again after the reply, so a slow answer does not count as idle time.
    s->last_exchange = time(nullptr);
    return rc;
}

// Ends the idle thread and waits for it, including a NOOP it has under way. Does nothing when no
// thread runs.
void stop_idle(smtp_session *s)
{
    if (!s->idle.joinable())
        return;
    {
        // The flag is set under the mutex so that the change cannot fall between the thread's
        // check and its wait. The lock is gone before join, as the thread needs it to finish.
        std::lock_guard<std::mutex> g(s->idle_mutex);
        s->idle_stop = true;
    }
    s->idle_wake.notify_all();
    s->idle.join();
    // Cleared for the thread that a later connect starts.
    s->idle_stop = false;
}

void idle_loop(smtp_session *s)
{
    std::unique_lock<std::mutex> g(s->idle_mutex);
    while (!s->idle_stop) {
        s->idle_wake.wait_for(g, std::chrono::milliseconds(50));
        if (s->idle_stop)
            break;
        if (time(nullptr) - s->last_exchange.load() >= lq_smtp_idle_seconds) {
            // Released during the exchange, so stop_idle can set its flag meanwhile; lock is then
            // taken alone and waits for a mail under way.
            g.unlock();
            {
                std::lock_guard<std::mutex> l(s->lock);
                if (s->fd >= 0) {
                    // A NOOP between mails has a step's time of its own;
                    // the mail whose steps it falls between keeps its
                    // deadline.
                    auto mail_deadline = s->deadline;
                    s->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
                    // The reply is read here too, so it cannot be mistaken for the answer to the
                    // next mail's command.
                    command(s, "NOOP");
                    s->deadline = mail_deadline;
                } else {
                    // Without a connection the time is moved on, otherwise the check above would
                    // succeed on each 50 ms round.
                    s->last_exchange = time(nullptr);
                }
            }
            g.lock();
        }
    }
}

// A failed send of an item's content: the connection is closed, and the
// message gives the reason.
core_error_code item_send_failed(smtp_session *s, core_error_code rc)
{
    set_io_message(s, rc, "Send error: %s");
    // A copy, because the next message is written into the buffer that holds this reason.
    std::string reason = s->message;
    set_message(s, VT_("Failed to resend file: %s"), reason.c_str());
    close_connection(s);
    return VT_EFAULT;
}

bool has_line_break(const char *text)
{
    return strpbrk(text, "\r\n") != nullptr;
}

// Doubles a "." at the start of every line of a mail body.
class DotStuffer {
public:
    core_error_code put(smtp_session *s, const unsigned char *data, size_t length)
    {
        out_.clear();
        for (size_t i = 0; i < length; ++i) {
            if (line_start_ && data[i] == '.')
                out_.push_back('.');
            out_.push_back(data[i]);
            line_start_ = data[i] == '\n';
        }
        return out_.empty() ? VT_OK : send_bytes(s, out_.data(), out_.size());
    }

private:
    // True at first because the body itself begins a line.
    bool line_start_ = true;
    std::vector<unsigned char> out_;
};

// After an item's content was read to its end: VT_OK, or VT_EFAULT with the
// reason when the read failed.
core_error_code item_read_result(smtp_session *s, lq_quarfile *item)
{
    // fgetc and fread stop in the same way at the end and on an error; only ferror tells them
    // apart.
    if (!ferror(item->stream))
        return VT_OK;
    set_message(s, VT_("Failed to read the quarantined item: %s"), strerror(errno));
    return VT_EFAULT;
}

// Content of a quarantined item, unscrambled and converted line by line.
core_error_code send_item_lines(smtp_session *s, lq_quarfile *item)
{
    std::vector<unsigned char> line;
    line.reserve(1030);
    bool more = true;
    while (more) {
        line.clear();
        // A spare dot stands in front of the content, so doubling a leading dot needs no shifting:
        // the line is sent from index 0 or from index 1.
        line.push_back('.');
        int c = 0;
        bool got_any = false;
        // Takes at most 1024 bytes of content. A longer line is cut and goes out as several, so
        // 1500 bytes become lines of 1024 and 476.
        while (line.size() < 1025 && (c = fgetc(item->stream)) != EOF) {
            got_any = true;
            unsigned char b = static_cast<unsigned char>(c) ^ kScrambleKey;
            line.push_back(b);
            if (b == '\n')
                break;
        }
        if (c == EOF)
            more = false;
        if (!got_any)
            break;
        if (line.back() == '\n') {
            line.pop_back();
            if (line.size() > 1 && line.back() == '\r')
                line.pop_back();
        }
        // For ".x" the buffer holds "..x" and is sent whole; for "ab" it holds ".ab" and is sent
        // without the spare dot.
        size_t from = line.size() > 1 && line[1] == '.' ? 0 : 1;
        line.push_back('\r');
        line.push_back('\n');
        if (core_error_code rc = send_bytes(s, line.data() + from, line.size() - from); rc != VT_OK)
            return item_send_failed(s, rc);
    }
    return item_read_result(s, item);
}

core_error_code send_item_raw(smtp_session *s, lq_quarfile *item)
{
    unsigned char block[512];
    DotStuffer stuffer;
    size_t n;
    while ((n = fread(block, 1, sizeof block, item->stream)) > 0) {
        // Unscrambling comes first, because dots and line ends can be recognised only in the plain
        // bytes.
        lq_scramble(block, n);
        if (core_error_code rc = stuffer.put(s, block, n); rc != VT_OK)
            return item_send_failed(s, rc);
    }
    return item_read_result(s, item);
}

// Runs one mail through RSET, MAIL FROM, RCPT TO, DATA and the final dot. The content comes from
// item, or from mail when item is null. Null addresses fail before anything is sent.
core_error_code send_mail(smtp_session *s, const char *sender, const char *recipients, const char *mail,
                          lq_quarfile *item, uint32_t flags)
{
    if (sender == nullptr || recipients == nullptr)
        return VT_EFAULT;
    string_list *rcpts = nullptr;
    core_error_code rc;
    {
        std::lock_guard<std::mutex> g(s->lock);
        set_message(s, "%s", "");
        start_deadline(s);
        // Clears what an earlier mail may have left behind, such as a sender accepted before a
        // recipient was refused.
        if ((rc = command(s, "RSET")) != VT_OK)
            return rc;
        if (s->code != 250) {
            set_message(s, VT_("Failed to reset SMTP session (%u)"), s->code);
            return VT_EFAULT;
        }
    }
    rcpts = string_list_split(recipients, ';');
    if (rcpts == nullptr) {
        set_message(s, "%s", VT_("Not enough free system resources to complete the requested operation"));
        return VT_ENOMEM;
    }
    rc = VT_OK;
    // Runs once; a break leads to the cleanup of the recipient list below and releases lock on the
    // way.
    do {
        // Addresses go into command lines: a line break would let them
        // smuggle further commands into the session.
        bool bad = has_line_break(sender);
        for (int i = 0; i < rcpts->count && !bad; ++i)
            bad = has_line_break(rcpts->items[i]);
        if (bad) {
            set_message(s, "%s", VT_("Sender or recipient contains a line break"));
            rc = VT_EFAULT;
            break;
        }
        // Held from MAIL FROM to the reply to the final dot, so a NOOP cannot land inside the
        // mail's content.
        std::lock_guard<std::mutex> g(s->lock);
        if (command(s, "MAIL FROM: <%s>", sender) != VT_OK) {
            rc = VT_EFAULT;
            break;
        }
        if (s->code != 250) {
            set_message(s, VT_("Server refused to send mail for '%s'"), sender);
            rc = VT_EFAULT;
            break;
        }
        // Stops at the first recipient that is refused; the mail then goes to none of them.
        for (int i = 0; i < rcpts->count && rc == VT_OK; ++i) {
            if (command(s, "RCPT TO: <%s>", rcpts->items[i]) != VT_OK) {
                rc = VT_EFAULT;
            } else if (s->code != 250) {
                set_message(s, VT_("Server refused to send mail to '%s'"), rcpts->items[i]);
                rc = VT_EFAULT;
            }
        }
        if (rc != VT_OK)
            break;
        if ((rc = command(s, "DATA")) != VT_OK)
            break;
        // 354 is the server's go-ahead for the content; without it, the text would be read as
        // commands.
        if (s->code != 354) {
            set_message(s, VT_("Server would not allow data to be sent (DATA: %u)"), s->code);
            rc = VT_EFAULT;
            break;
        }
        if (item == nullptr) {
            DotStuffer stuffer;
            rc = stuffer.put(s, reinterpret_cast<const unsigned char *>(mail ? mail : ""), mail ? strlen(mail) : 0);
            if (rc != VT_OK) {
                set_io_message(s, rc, "Send error: %s");
                // Part of the content may be out already, so the connection cannot take a new
                // command and is closed.
                close_connection(s);
                rc = VT_EFAULT;
                break;
            }
        } else {
            // The content lies behind the header and the metadata, and each send must start there
            // wherever the stream stood before.
            if (fseek(item->stream, long(kItemHeaderSize + item->metadata_length), SEEK_SET) != 0) {
                set_message(s, VT_("Failed to read the quarantined item: %s"), strerror(errno));
                rc = VT_EFAULT;
                break;
            }
            rc = (flags & VTQ_CRLFMAGIC) ? send_item_lines(s, item) : send_item_raw(s, item);
            if (rc != VT_OK)
                break;
        }
        // With the CR LF that command adds, this sends CR LF, dot, CR LF, the end mark of the
        // content. The leading CR LF puts the dot on its own line even if the body lacks a final
        // line end.
        if ((rc = command(s, "\r\n.")) != VT_OK)
            break;
        if (s->code != 250) {
            set_message(s, VT_("Server refused message (error message: '%u %s')"), s->code, s->text ? s->text : "");
            rc = VT_EFAULT;
        }
    } while (false);
    string_list_uninit(rcpts);
    free(rcpts);
    return rc;
}

} // namespace

// Sender and recipients come from the item's metadata. If either is missing, send_mail gets null
// and returns VT_EFAULT.
core_error_code smtp_session_send_item(smtp_session *session, lq_quarfile *item, uint32_t flags)
{
    if (session == nullptr || item == nullptr)
        return VT_EFAULT;
    lq_param *from = lq_filedata_get_param(item->metadata, QPN_SZ_MAILFROM);
    lq_param *to = lq_filedata_get_param(item->metadata, QPN_SZ_RCPTTO);
    return send_mail(session, from ? from->value.text : nullptr, to ? to->value.text : nullptr, nullptr, item, flags);
}

extern "C" {

// Only allocates; the connection and the idle thread begin in smtp_session_connect.
core_error_code smtp_session_create(smtp_session **session)
{
    if (session == nullptr)
        return VT_EINVAL;
    *session = new (std::nothrow) smtp_session;
    return *session ? VT_OK : VT_ENOMEM;
}

core_error_code smtp_session_connect(smtp_session *s, const char *server)
{
    if (s == nullptr || server == nullptr)
        return VT_EINVAL;
    // A second connect replaces the connection and its idle thread.
    stop_idle(s);
    if (s->connected || s->fd >= 0)
        close_connection(s);
    std::string host(server);
    unsigned port = 25;
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
        // "mail:2525" gives port 2525, and no colon gives 25. Text that is no number, or one above
        // 65535, gives 0 rather than falling back to 25.
        if (sscanf(host.c_str() + colon + 1, "%u", &port) != 1 || port > 65535)
            port = 0;
        host.resize(colon);
    }
    if (host.size() > 511)
        host.resize(511);
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    int gai = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (gai != 0 || res == nullptr) {
        set_message(s, VT_("Resolver error: %s"), gai_strerror(gai));
        return VT_EFAULT;
    }
    memcpy(&s->address, res->ai_addr, sizeof s->address);
    freeaddrinfo(res);
    s->address.sin_port = htons(static_cast<uint16_t>(port));
    inet_ntop(AF_INET, &s->address.sin_addr, s->address_text, sizeof s->address_text);

    // This one deadline covers connecting, the greeting and HELO.
    start_deadline(s);
    s->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Non-blocking, so that connect returns at once and wait_for can limit the time it takes.
    bool ok = s->fd >= 0 && fcntl(s->fd, F_SETFL, O_NONBLOCK) == 0;
    if (ok && connect(s->fd, reinterpret_cast<sockaddr *>(&s->address), sizeof s->address) != 0) {
        ok = errno == EINPROGRESS && wait_for(s, POLLOUT) == VT_OK;
        int err = 0;
        socklen_t len = sizeof err;
        // The socket also becomes writable when connecting failed; SO_ERROR holds the actual
        // outcome.
        ok = ok && getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    // Back to blocking mode; later waits go through poll before each send or receive.
    ok = ok && fcntl(s->fd, F_SETFL, 0) == 0;
    if (!ok) {
        close_connection(s);
        set_message(s, VT_("Could not connect to '%s"), host.c_str());
        return VT_EFAULT;
    }
    s->socket_connected = 1;
    s->connected = 1;
    // The server speaks first, so the greeting is read without a command.
    if (read_reply(s) != VT_OK) {
        close_connection(s);
        return VT_EFAULT;
    }
    if (s->code != 220) {
        set_message(s, VT_("Server greeting contained unexpected code %u"), s->code);
        close_connection(s);
        return VT_EFAULT;
    }
    if (command(s, "HELO localhost") != VT_OK) {
        close_connection(s);
        return VT_EFAULT;
    }
    s->last_exchange = time(nullptr);
    try {
        // Started last, so the exchanges above need no lock.
        s->idle = std::thread(idle_loop, s);
    } catch (const std::system_error &e) {
        errno = e.code().value();
        set_message(s, VT_("Could not start the session's idle thread: %s"), strerror(errno));
        close_connection(s);
        return VT_EFAULT;
    }
    return VT_OK;
}

core_error_code smtp_session_send(smtp_session *session, const char *sender, const char *recipients,
                                  const char *mail)
{
    if (session == nullptr)
        return VT_EFAULT;
    return send_mail(session, sender, recipients, mail, nullptr, 0);
}

core_error_code smtp_session_destroy(smtp_session *session)
{
    if (session == nullptr)
        return VT_OK;
    // The thread works on the session, so it must have ended before the connection is closed and
    // the memory freed.
    stop_idle(session);
    close_connection(session);
    delete session;
    return VT_OK;
}

} // extern "C"

// The pointer leads into the session: the text changes with later operations and is gone after
// smtp_session_destroy.
const char *smtp_session_message(const smtp_session *session)
{
    return session ? session->message : "";
}
