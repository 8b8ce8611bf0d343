/*
 * Runs a small HTTP/1.1 server on a loopback port inside the test process, plain or over TLS, and
 * records the requests it answers. One thread accepts connections and queues them; worker threads
 * take them, read requests in a keep-alive loop, ask the installed handler for an answer and send
 * it, with optional delays, cuts or endless bodies. The queue, worker list, handler and request
 * log are shared under one mutex. A wake pipe sits in the polls of the acceptor and the
 * connections, and the destructor writes one byte to it that nobody reads, so it stays readable
 * and stops them all. The destructor must join the acceptor before the workers, because the
 * acceptor can still add workers.
 */
#include <vt_test/http_server.h>

#include "core/base/ownership.h"
#include "core/encoding/base64.h"

#include <vt_test/time_factor.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vt_test {

namespace {

// Limits the bytes buffered while the blank line that ends a head has not arrived, and likewise
// while waiting for the end of a chunk-size line.
constexpr size_t kMaxHead = 64 * 1024;
// Applies to a Content-Length body and to each single chunk of a chunked one.
constexpr size_t kMaxBody = 64 * 1024 * 1024;

// ASCII-style caseless comparison for header names and tokens. The casts matter because tolower is
// undefined for negative char values.
bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Strips blanks and tabs at both ends, and a carriage return at the back only. A string of nothing
// but blanks gives an empty one, since both loops stop where b meets e.
std::string trim(std::string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
        --e;
    return std::string(s.substr(b, e - b));
}

// Gives the default reason phrase when a response sets none; a status outside the list still
// yields a well-formed status line.
const char *reason_of(int status)
{
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// One accepted connection: plain or TLS, non-blocking, every wait also
// watching the server's wake pipe so that a stop ends it at once.
class Conn {
public:
    // Takes over fd and closes it in the destructor; wake is only borrowed. Non-blocking mode is
    // what makes reads and writes return to wait(), where a stop is noticed. TCP_NODELAY sends
    // short answers without waiting for earlier data to be acknowledged.
    Conn(int fd, int wake, SSL_CTX *ctx) : fd_(fd), wake_(wake)
    {
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (ctx) {
            ssl_ = SSL_new(ctx);
            if (ssl_)
                SSL_set_fd(ssl_, fd_);
        }
    }
    ~Conn()
    {
        // SSL_set_fd leaves the descriptor to the caller, so freeing the SSL object does not close
        // it and the close below is the only one.
        if (ssl_)
            SSL_free(ssl_);
        close(fd_);
    }

    // Repeats SSL_accept until it completes, waiting for whichever direction OpenSSL asks for. A
    // plain connection has nothing to negotiate and succeeds at once.
    bool handshake()
    {
        if (!ssl_)
            return true;
        for (;;) {
            int r = SSL_accept(ssl_);
            if (r == 1)
                return true;
            if (!wait_ssl(r))
                return false;
        }
    }

    // Reads some bytes; 0 at end of stream or on stop or error.
    size_t read_some(char *buf, size_t n)
    {
        // Reads first and polls only when nothing came. Under TLS the order matters: OpenSSL may
        // already hold decrypted bytes that a poll on the socket would not report.
        for (;;) {
            if (ssl_) {
                int r = SSL_read(ssl_, buf, static_cast<int>(n));
                if (r > 0)
                    return static_cast<size_t>(r);
                if (!wait_ssl(r))
                    return 0;
            } else {
                ssize_t r = ::read(fd_, buf, n);
                if (r > 0)
                    return static_cast<size_t>(r);
                if (r == 0 || (errno != EAGAIN && errno != EINTR))
                    return 0;
                if (!wait(POLLIN, -1))
                    return 0;
            }
        }
    }

    // Sends everything or returns false on an error or a stop. The view shrinks only by what was
    // accepted, so after a wait SSL_write is repeated with the same pointer and length, as OpenSSL
    // requires by default.
    bool write_all(std::string_view data)
    {
        while (!data.empty()) {
            if (ssl_) {
                int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
                if (r > 0) {
                    data.remove_prefix(static_cast<size_t>(r));
                    continue;
                }
                if (!wait_ssl(r))
                    return false;
            } else {
                ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
                if (r > 0) {
                    data.remove_prefix(static_cast<size_t>(r));
                    continue;
                }
                if (r < 0 && errno != EAGAIN && errno != EINTR)
                    return false;
                if (!wait(POLLOUT, -1))
                    return false;
            }
        }
        return true;
    }

    // Holds the connection without sending until the peer closes it or the
    // server stops; whatever the peer sends meanwhile is dropped.
    void hold()
    {
        // Reads the socket directly even under TLS, since the bytes are thrown away and need no
        // decryption.
        char buf[4096];
        for (;;) {
            if (!wait(POLLIN, -1))
                return;
            ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
                return;
        }
    }

    // Pauses without reading; false when the server stops meanwhile.
    bool pause(int ms)
    {
        // Only the wake pipe is polled, so the timeout running out (a result of 0) is the success
        // case and data from the client does not shorten the pause.
        pollfd p{wake_, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }

    // Ends the sending side in order: the TLS close notice first, while the socket can still send,
    // then the end of the TCP stream.
    void shutdown_write()
    {
        if (ssl_)
            SSL_shutdown(ssl_);
        ::shutdown(fd_, SHUT_WR);
    }

private:
    // Turns a failed OpenSSL call into a wait for the direction it needs; true means the caller
    // should repeat the call. A TLS read may need to write and a write may need to read, so the
    // direction comes from OpenSSL and not from the caller.
    bool wait_ssl(int r)
    {
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ)
            return wait(POLLIN, -1);
        if (e == SSL_ERROR_WANT_WRITE)
            return wait(POLLOUT, -1);
        // The error queue belongs to the thread, which goes on to serve other connections. Entries
        // left behind would confuse SSL_get_error for the next one.
        ERR_clear_error();
        return false;
    }

    // True means the socket has an event, including a hang-up or error, which the caller's next
    // read or write then reports. A readable wake pipe wins even when the socket is ready too. A
    // negative timeout waits without limit.
    bool wait(short events, int timeout_ms)
    {
        pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            int r = poll(p, 2, timeout_ms);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0 || p[1].revents)
                return false;
            return true;
        }
    }

    int fd_;
    int wake_;
    SSL *ssl_ = nullptr;
};

} // namespace

// Gives the first match when a name is repeated, and an empty string when it is absent. Use
// has_header to tell an absent header from an empty one.
std::string HttpRequest::header(std::string_view name) const
{
    for (const auto &[k, v] : headers)
        if (iequals(k, name))
            return v;
    return {};
}

bool HttpRequest::has_header(std::string_view name) const
{
    return header_count(name) > 0;
}

// Counts repeats, so a test can check that a client sent a header exactly once.
size_t HttpRequest::header_count(std::string_view name) const
{
    size_t n = 0;
    for (const auto &h : headers)
        n += iequals(h.first, name);
    return n;
}

std::string HttpRequest::path() const
{
    if (!target.empty() && target[0] == '/')
        return target;
    size_t scheme = target.find("://");
    if (scheme == std::string::npos)
        return target;
    size_t slash = target.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : target.substr(slash);
}

// Lists form field names in body order, repeats included. Names are returned as sent, without
// percent-decoding.
std::vector<std::string> HttpRequest::field_names() const
{
    std::vector<std::string> out;
    if (header("Content-Type").rfind("multipart/form-data", 0) == 0) {
        // The pattern is 8 characters long, hence the step to the name's first character. A
        // filename parameter does not match, because the blank must be followed directly by name.
        for (size_t at = body.find("; name=\""); at != std::string::npos; at = body.find("; name=\"", at + 1)) {
            size_t start = at + 8;
            out.push_back(body.substr(start, body.find('"', start) - start));
        }
        return out;
    }
    // For "a=1&b" the first round gives "a" and moves past the ampersand; the second finds no
    // further one, gives "b" and stops. A field without an equals sign is taken whole.
    for (size_t start = 0; start < body.size();) {
        size_t amp = body.find('&', start);
        std::string field = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        out.push_back(field.substr(0, field.find('=')));
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
    return out;
}

HttpResponse HttpResponse::text(int status, std::string body)
{
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "text/plain");
    return r;
}

// With no length announced, the client can only learn the end of the body from the connection
// closing, which send_response leaves to the client or to a stop.
HttpResponse HttpResponse::never_ending(std::string piece, int pace_ms)
{
    HttpResponse r;
    r.body = std::move(piece);
    r.content_length = false;
    r.endless = true;
    r.pace_ms = pace_ms;
    return r;
}

HttpResponse HttpResponse::redirect(int status, std::string location)
{
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

HttpResponse serve_content(const HttpRequest &request, const std::string &content)
{
    std::string range = request.header("Range");
    if (range.rfind("bytes=", 0) == 0 && range.size() > 6 && range.back() == '-') {
        size_t from = std::strtoull(range.c_str() + 6, nullptr, 10);
        if (from > content.size()) {
            HttpResponse r = HttpResponse::text(416, "");
            r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(content.size()));
            return r;
        }
        HttpResponse r;
        r.status = 206;
        r.body = content.substr(from);
        r.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(content.empty() ? 0 : content.size() - 1) +
                                                    "/" + std::to_string(content.size()));
        return r;
    }
    HttpResponse r;
    r.body = content;
    return r;
}

struct HttpServer::Impl {
    Options options;
    int listen_fd = -1;
    // Read end first, write end second. The byte written at shutdown is never taken out, so one
    // write reaches each poller, however many there are.
    int wake[2] = {-1, -1};
    uint16_t port = 0;
    // Empty unless TLS is on; it is set only once the file has been written, and the cleanup code
    // uses it to decide whether there is a file to remove.
    std::string cert_file;
    vt::c_ptr<SSL_CTX, SSL_CTX_free> ctx;
    std::thread acceptor;
    // Guards workers, waiting, idle, handler and requests. The counters and the stop flag are
    // atomic so that they can be read without it.
    mutable std::mutex mtx;
    // A thread serves one connection at a time; when its connection ends
    // it waits for the next instead of ending, and a new thread starts
    // only when every thread is busy. A server answering one request after
    // another thus starts no thread for each.
    std::vector<std::thread> workers;
    std::deque<int> waiting; // accepted, not yet taken by a thread
    size_t idle = 0;         // threads waiting for a connection
    std::condition_variable work_cv;
    HttpHandler handler;
    std::vector<HttpRequest> requests;
    std::atomic<size_t> refusals{0};
    std::atomic<size_t> accepted{0};
    std::atomic<bool> stopping{false};

    void make_tls();
    void accept_loop();
    // A connection thread: serves connections until the server stops.
    void work();
    void serve(int fd);
    bool read_request(Conn &c, std::string &buf, HttpRequest &req);
    void send_response(Conn &c, const HttpResponse &r, bool &keep);
    HttpResponse answer(const HttpRequest &request);
};

// Logs the request before the handler runs, so a waiting test may see it counted before the client
// has its answer. The handler is copied and called outside the lock: a slow one does not hold up
// other connections, and it may call methods of the server that lock. It can run on several
// threads at once.
HttpResponse HttpServer::Impl::answer(const HttpRequest &request)
{
    HttpHandler h;
    {
        std::lock_guard lock(mtx);
        requests.push_back(request);
        h = handler;
    }
    return h ? h(request) : HttpResponse::text(404, "not found");
}

// Makes a fresh key and a self-signed certificate for localhost, loads both into the TLS context,
// and writes the certificate alone as PEM to a temporary file for clients to trust. Throws on
// failure.
void HttpServer::Impl::make_tls()
{
    vt::c_ptr<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    vt::c_ptr<X509, X509_free> cert(X509_new());
    if (!key || !cert)
        throw std::runtime_error("cannot make a test key");
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(time(nullptr)));
    // Starting an hour in the past tolerates a small clock difference; the certificate lasts a day
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    // This is the certificate's own name object, so the entry added next changes the subject in
    // place. Using it as issuer too makes the certificate self-signed.
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    // Clients match the host against these alternative names. The IP entry is needed because url()
    // uses 127.0.0.1.
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    if (ext) {
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes after the other fields are set, because the signature covers them.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        throw std::runtime_error("cannot sign the test certificate");

    ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
        throw std::runtime_error("cannot set up TLS");

    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vt-test-cert-XXXXXX";
    // mkstemp replaces the trailing X characters in the string itself, so tmpl holds the real path
    // afterwards.
    int fd = mkstemp(tmpl.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    FILE *f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        unlink(tmpl.c_str());
        throw std::runtime_error("fdopen failed");
    }
    PEM_write_X509(f, cert.get());
    fclose(f);
    cert_file = tmpl;
}

// Waits for clients and hands each descriptor to the workers until the wake pipe becomes readable.
void HttpServer::Impl::accept_loop()
{
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    while (!stopping) {
        int r = poll(p, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || p[1].revents)
            return;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++accepted;
        std::lock_guard lock(mtx);
        waiting.push_back(fd);
        // The new connection is already in the queue, so this asks whether there are enough idle
        // threads for the whole queue. With one idle thread that has been notified but has not yet
        // taken its connection, a second arrival makes 2 waiting against 1 idle, and a new thread
        // starts instead of relying on the busy one.
        if (idle >= waiting.size())
            work_cv.notify_one();
        else
            workers.emplace_back([this] { work(); });
    }
}

void HttpServer::Impl::work()
{
    // The lock is held except while a connection is served, so idle and the queue change together.
    // A newly started thread finds its connection already queued and passes the wait at once.
    std::unique_lock lock(mtx);
    for (;;) {
        ++idle;
        work_cv.wait(lock, [this] { return stopping || !waiting.empty(); });
        --idle;
        // Checked before taking work: connections still queued at a stop are left for the
        // destructor to close.
        if (stopping)
            return;
        int fd = waiting.front();
        waiting.pop_front();
        lock.unlock();
        serve(fd);
        lock.lock();
    }
}

// Reads one request from the connection. Bytes beyond it stay in buf, which serve keeps across
// calls, so a request that arrived together with the previous one is not lost. False means end of
// stream, a stop, a malformed request line or a size limit.
bool HttpServer::Impl::read_request(Conn &c, std::string &buf, HttpRequest &req)
{
    char chunk[16384];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHead)
            return false;
        size_t n = c.read_some(chunk, sizeof chunk);
        if (n == 0)
            return false;
        buf.append(chunk, n);
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);

    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // Splits at the first and last blank: "GET /a HTTP/1.1" gives the method, target and version.
    // A line with fewer than two blanks is refused.
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    if (s1 == std::string::npos || s2 == s1)
        return false;
    req.method = first.substr(0, s1);
    req.target = first.substr(s1 + 1, s2 - s1 - 1);
    req.version = first.substr(s2 + 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos)
            e = head.size();
        std::string_view line(head.data() + pos, e - pos);
        size_t colon = line.find(':');
        // A line without a colon is skipped. Order and duplicates are kept, which header_count
        // relies on.
        if (colon != std::string_view::npos)
            req.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
        pos = e + 2;
    }

    // Reads until buf holds at least n bytes; it may take in more, which stays for the next step
    // or request.
    auto need = [&](size_t n) {
        while (buf.size() < n) {
            size_t got = c.read_some(chunk, sizeof chunk);
            if (got == 0)
                return false;
            buf.append(chunk, got);
        }
        return true;
    };
    if (iequals(req.header("Transfer-Encoding"), "chunked")) {
        req.body_chunked = true;
        for (;;) {
            size_t e;
            while ((e = buf.find("\r\n")) == std::string::npos)
                if (!need(buf.size() + 1) || buf.size() > kMaxHead)
                    return false;
            // Parsing stops at the first character that is not a hexadecimal digit, so a chunk
            // extension is ignored. A line "1a" means 26 bytes, and 28 are then awaited to cover
            // the line end after the data.
            size_t len = std::strtoull(buf.c_str(), nullptr, 16);
            buf.erase(0, e + 2);
            // The limit is tested first, which also keeps len + 2 from overflowing.
            if (len > kMaxBody || !need(len + 2))
                return false;
            req.body.append(buf, 0, len);
            buf.erase(0, len + 2);
            if (len == 0)
                break;
        }
    } else if (req.has_header("Content-Length")) {
        size_t len = std::strtoull(req.header("Content-Length").c_str(), nullptr, 10);
        if (len > kMaxBody || !need(len))
            return false;
        req.body = buf.substr(0, len);
        buf.erase(0, len);
    }
    return true;
}

// Sends one answer in the shape the response asks for. The checks run in order: delay, drop, raw
// bytes, endless, partial, whole. It only ever clears keep, so a close the client asked for
// stands.
void HttpServer::Impl::send_response(Conn &c, const HttpResponse &r, bool &keep)
{
    if (r.delay_ms > 0 && !c.pause(r.delay_ms)) {
        keep = false;
        return;
    }
    if (r.drop) {
        keep = false;
        return;
    }
    if (!r.raw.empty()) {
        c.write_all(r.raw);
        keep = false;
        return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       (r.reason.empty() ? reason_of(r.status) : r.reason) + "\r\n";
    for (const auto &[k, v] : r.headers)
        head += k + ": " + v + "\r\n";
    if (r.chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else if (r.content_length)
        head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    // Without chunks or a length, only the end of the connection marks the end of the body.
    if (r.close || (!r.chunked && !r.content_length))
        head += "Connection: close\r\n";
    head += "\r\n";

    std::string body;
    if (r.chunked) {
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", r.body.size());
        // The body goes out as a single chunk: 26 bytes are framed as "1a", the data and a line
        // end. An empty body gets no chunk of its own, since a zero size is the terminator.
        if (!r.body.empty())
            body = size + r.body + "\r\n";
        if (!r.endless)
            body += "0\r\n\r\n";
    } else {
        body = r.body;
    }
    if (r.endless) {
        // The body again and again; the answer never ends on its own.
        keep = false;
        // The head goes out with the first piece only. The loop ends when a write fails or a pause
        // is cut short by a stop; an empty body sends nothing at all, head included.
        for (bool first = true; !body.empty() && c.write_all(first ? head + body : body); first = false)
            if (r.pace_ms > 0 && !c.pause(r.pace_ms))
                return;
        return;
    }
    // Cuts the body after the head has announced all of it: a 10-byte body with send_only 4 says
    // Content-Length 10 and delivers 4 bytes. The client then faces either a silent open
    // connection or an early close.
    if (r.send_only != HttpResponse::kWhole && r.send_only < body.size()) {
        c.write_all(head + body.substr(0, r.send_only));
        if (!r.close_after_partial)
            c.hold();
        keep = false;
        return;
    }
    if (!c.write_all(head + body) || r.close || (!r.chunked && !r.content_length))
        keep = false;
}

// Owns the accepted descriptor through Conn and answers requests one after another until either
// side wants to close or the server stops.
void HttpServer::Impl::serve(int fd)
{
    Conn c(fd, wake[0], ctx.get());
    if (!c.handshake())
        return;
    std::string buf;
    bool keep = true;
    while (keep && !stopping) {
        HttpRequest req;
        if (!read_request(c, buf, req))
            break;
        if (iequals(req.header("Connection"), "close"))
            keep = false;
        HttpResponse resp;
        // Credentials are checked before the form of the target. Neither refusal goes through
        // answer, so these requests are missing from the log and only the 407 ones are counted.
        if (options.proxy && !options.proxy_credentials.empty() &&
            req.header("Proxy-Authorization") != "Basic " + vt::base64_encode(reinterpret_cast<const unsigned char *>(options.proxy_credentials.data()), options.proxy_credentials.size())) {
            ++refusals;
            resp = HttpResponse::text(407, "proxy credentials needed");
            resp.headers.emplace_back("Proxy-Authenticate", "Basic realm=\"vt-test\"");
        } else if (options.proxy && req.target.rfind("http://", 0) != 0) {
            resp = HttpResponse::text(400, "absolute target expected");
        } else {
            resp = answer(req);
        }
        if (req.method == "HEAD") {
            // A HEAD answer announces the length but carries no body.
            if (resp.content_length && !resp.chunked && resp.raw.empty()) {
                // The length is added by hand and the automatic one switched off, as it would
                // report 0 once the body is cleared. With content_length off, send_response also
                // announces a close, so the connection ends after this answer.
                resp.headers.emplace_back("Content-Length", std::to_string(resp.body.size()));
                resp.content_length = false;
                resp.body.clear();
                send_response(c, resp, keep);
                continue;
            }
        }
        send_response(c, resp, keep);
    }
    c.shutdown_write();
}

HttpServer::HttpServer() : HttpServer(Options{}) {}

HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>())
{
    impl_->options = std::move(options);
    if (impl_->options.tls) {
        // OpenSSL writes to the socket without MSG_NOSIGNAL: a client that
        // hangs up mid-answer must not kill the test with SIGPIPE.
        static std::once_flag sigpipe_once;
        std::call_once(sigpipe_once, [] {
            // Only the default disposition is replaced, so a handler the test installed itself
            // stays in place.
            struct sigaction old{};
            if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
                signal(SIGPIPE, SIG_IGN);
        });
        impl_->make_tls();
    }
    if (pipe2(impl_->wake, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    impl_->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The zeroed address leaves the port at 0, so the system picks a free one and getsockname
    // reads it back. Servers running side by side thus do not collide.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (impl_->listen_fd < 0 || bind(impl_->listen_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(impl_->listen_fd, 64) != 0 ||
        getsockname(impl_->listen_fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        // The destructor does not run when the constructor throws, so the descriptors and the
        // certificate file are released here.
        if (impl_->listen_fd >= 0)
            close(impl_->listen_fd);
        close(impl_->wake[0]);
        close(impl_->wake[1]);
        if (!impl_->cert_file.empty())
            unlink(impl_->cert_file.c_str());
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    impl_->port = ntohs(sa.sin_port);
    // Started last, because the thread uses the listening socket, the pipe and the TLS context at
    // once.
    impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

HttpServer::~HttpServer()
{
    {
        // The flag is atomic, yet it is set under the lock: otherwise a worker could test it, miss
        // the notification and then sleep for good.
        std::lock_guard lock(impl_->mtx);
        impl_->stopping = true;
    }
    impl_->work_cv.notify_all();
    char c = 1;
    (void)!write(impl_->wake[1], &c, 1);
    impl_->acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(impl_->mtx);
        // The list is moved out so that the joins run without the lock, which the workers need in
        // order to finish.
        workers.swap(impl_->workers);
    }
    for (auto &t : workers)
        t.join();
    // With all threads joined, the queue can be read without the lock. What is left was accepted
    // but never served.
    for (int fd : impl_->waiting)
        close(fd);
    close(impl_->listen_fd);
    close(impl_->wake[0]);
    close(impl_->wake[1]);
    if (!impl_->cert_file.empty())
        unlink(impl_->cert_file.c_str());
}

void HttpServer::handle(HttpHandler handler)
{
    std::lock_guard lock(impl_->mtx);
    impl_->handler = std::move(handler);
}

HttpResponse HttpServer::answer(const HttpRequest &request)
{
    return impl_->answer(request);
}

uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

// Drops one leading slash, so "/a" and "a" give the same address.
std::string HttpServer::url(std::string_view path) const
{
    std::string p(path);
    if (!p.empty() && p[0] == '/')
        p.erase(0, 1);
    return std::string(impl_->options.tls ? "https://" : "http://") + address() + "/" + p;
}

// Empty without TLS. The file is removed with the server, so clients must load it before then.
const std::string &HttpServer::certificate_file() const { return impl_->cert_file; }

std::vector<HttpRequest> HttpServer::requests() const
{
    std::lock_guard lock(impl_->mtx);
    return impl_->requests;
}

void HttpServer::clear_requests()
{
    std::lock_guard lock(impl_->mtx);
    impl_->requests.clear();
}

size_t HttpServer::request_count() const
{
    std::lock_guard lock(impl_->mtx);
    return impl_->requests.size();
}

size_t HttpServer::proxy_refusals() const { return impl_->refusals; }

// Counts connections as they are accepted, including those still queued or failing their
// handshake; with keep-alive it can be lower than the number of requests.
size_t HttpServer::connections() const { return impl_->accepted; }

// Checks the log every 5 milliseconds. The count is the total since the start or the last
// clear_requests, and it is compared before the time, so a target already met succeeds even with a
// zero deadline.
bool HttpServer::wait_for_requests(size_t n, std::chrono::milliseconds deadline) const
{
    auto until = std::chrono::steady_clock::now() + scaled(deadline);
    while (request_count() < n) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The port is read before the server is destroyed, so the caller gets a number that was just
// released. Nothing reserves it afterwards.
uint16_t closed_port()
{
    HttpServer s;
    return s.port();
}

} // namespace vt_test
