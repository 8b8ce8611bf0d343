// A small HTTP/1.1 server on 127.0.0.1 for tests of the web services. Each
// test scripts its answers with a handler; the server records every request
// it hands to the handler. It can speak TLS with a certificate made when the
// server starts, and it can act as a proxy that demands Basic credentials.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt_test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;     // as sent: "/path?query", or "http://host/path" through a proxy
    std::string version;    // "HTTP/1.1"
    HttpHeaders headers;    // in the order received
    std::string body;       // decoded when it came chunked
    bool body_chunked = false;

    // First header of that name (case-insensitive); empty when missing.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    size_t header_count(std::string_view name) const;
    // The path and query of the target, also for an absolute target.
    std::string path() const;
    // The names of the fields of a form body, multipart or form-encoded, in
    // order.
    std::vector<std::string> field_names() const;
};

struct HttpResponse {
    static constexpr size_t kWhole = static_cast<size_t>(-1);

    int status = 200;
    std::string reason;      // empty: the usual text of the status
    HttpHeaders headers;     // sent after the status line, before Content-Length
    std::string body;
    bool chunked = false;    // send the body with chunked transfer coding
    bool content_length = true; // send Content-Length (ignored when chunked)
    bool close = false;      // close the connection after this answer
    int delay_ms = 0;        // wait this long before the status line
    // Send only this many bytes of the body, then either hold the connection
    // open without sending (stall) or close it (truncated answer).
    size_t send_only = kWhole;
    bool close_after_partial = false;
    // When not empty: these bytes are sent verbatim instead of everything
    // above, and the connection is closed.
    std::string raw;
    // Close the connection without sending anything.
    bool drop = false;
    // After the body, send it again and again (as one more chunk each time
    // when chunked), pace_ms apart, until the client goes or the server
    // stops: a body that never ends, whatever length was announced.
    bool endless = false;
    int pace_ms = 0;

    static HttpResponse text(int status, std::string body);
    static HttpResponse redirect(int status, std::string location);
    // A 200 without a length whose body is `piece` again and again, pace_ms
    // apart, until the client goes.
    static HttpResponse never_ending(std::string piece, int pace_ms = 0);
};

// A 200 with the content, or a 206 with the rest when the request asks for
// "Range: bytes=N-"; 416 when N lies beyond the content.
HttpResponse serve_content(const HttpRequest &request, const std::string &content);

using HttpHandler = std::function<HttpResponse(const HttpRequest &)>;

class HttpServer {
public:
    struct Options {
        // TLS with a self-signed certificate for "localhost" and 127.0.0.1,
        // made when the server starts (a TLS server makes the test process
        // ignore SIGPIPE).
        bool tls = false;
        // Act as a proxy: requests must carry an absolute target. When the
        // credentials are not empty ("user:password"), a request without the
        // matching Basic Proxy-Authorization gets 407 and never reaches the
        // handler.
        bool proxy = false;
        std::string proxy_credentials;
    };

    HttpServer();
    explicit HttpServer(Options options);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Replaces the handler (default: 404 for everything).
    void handle(HttpHandler handler);
    // Answers a request as if it had come in here (recorded, then handed to
    // the handler): how a proxy of the same test relays to this server.
    HttpResponse answer(const HttpRequest &request);

    uint16_t port() const;
    std::string address() const;                     // "127.0.0.1:<port>"
    std::string url(std::string_view path) const;    // "http[s]://127.0.0.1:<port>/<path>"
    // PEM file of the self-signed certificate (TLS mode only).
    const std::string &certificate_file() const;

    std::vector<HttpRequest> requests() const;       // handed to the handler, in order
    size_t request_count() const;
    // Forgets the requests recorded so far (a long run keeps its memory flat).
    void clear_requests();
    size_t proxy_refusals() const;                   // answered 407
    size_t connections() const;                      // accepted so far
    // Polls until n requests reached the handler; false at the deadline (of
    // a quiet machine, scaled by the tests' time factor).
    bool wait_for_requests(size_t n, std::chrono::milliseconds deadline) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 where nothing listens (one a server just left).
uint16_t closed_port();

} // namespace vt_test
