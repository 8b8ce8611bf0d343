// The HTTP request object and its libcurl performer against the loopback
// test server.
#include "core/base/clock.h"
#include "webservices/http/http_lib.h"
#include "webservices/http/performer.h"
#include "webservices/http/ws_trace.h"

#include <vt_test/http_server.h>
#include <vt_test/planted.h>
#include <vt_test/temp_install.h>
#include <vt_test/time_factor.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

using vt_test::HttpRequest;
using vt_test::HttpResponse;
using vt_test::closed_port;
using vt_test::HttpServer;

namespace {

// Write callback in libcurl's shape, with ctx as the string to append to. It reports size * count
// back because a smaller number tells libcurl that the write failed. The option takes it as a bare
// const void *, so the compiler does not notice if this signature changes.
size_t to_string(const void *data, size_t size, size_t count, void *ctx)
{
    static_cast<std::string *>(ctx)->append(static_cast<const char *>(data), size * count);
    return size * count;
}

// An upload body and how far it has been read. Nothing rewinds pos, so one Source serves one
// transfer.
struct Source {
    std::string data;
    size_t pos = 0;
};

// Read callback: hands over as much as fits and moves pos on. With 10 bytes left and room for 16
// it returns 10, and on the next call 0, which libcurl takes as the end of the body.
size_t from_source(void *buffer, size_t size, size_t count, void *ctx)
{
    Source *s = static_cast<Source *>(ctx);
    size_t n = std::min(size * count, s->data.size() - s->pos);
    memcpy(buffer, s->data.data() + s->pos, n);
    s->pos += n;
    return n;
}

// An HTTP object with a string sink, aimed at a server and path.
struct Request {
    // The HTTP object is given the address of body, so a Request has to stay where it was built; a
    // copy would also delete h a second time. The destructor deletes h before body goes away, so
    // the sink outlives its user.
    void *h = HTTPLibNew();
    std::string body;

    Request(const std::string &server, const char *path)
    {
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(HTTPLibSetOption(h, OPT_Server, server.c_str()), 0);
        EXPECT_EQ(HTTPLibSetOption(h, OPT_Path, path), 0);
        EXPECT_EQ(HTTPLibSetOption(h, OPT_WriteFn, reinterpret_cast<const void *>(&to_string)), 0);
        EXPECT_EQ(HTTPLibSetOption(h, OPT_WriteFnCtx, &body), 0);
    }
    ~Request() { HTTPLibDelete(h); }
    // Integer options are passed by address, strings as the pointer itself. A literal 0 picks this
    // overload, because int matches exactly while const char * would need a conversion.
    int set(unsigned opt, int v) { return HTTPLibSetOption(h, opt, &v); }
    int set(unsigned opt, const char *v) { return HTTPLibSetOption(h, opt, v); }
    int perform() { return HTTPLibPerform(h); }
    // The way back from void * goes through CAHTTPLib before the downcast, so that the compiler
    // can adjust the pointer between base and derived class. The tests use it to read and set
    // fields that have no getter here.
    CHTTPLib *obj() { return static_cast<CHTTPLib *>(static_cast<CAHTTPLib *>(h)); }
};

} // namespace

TEST(HttpLib, StatusCodesMapToResults)
{
    HttpServer server;
    // The server answers with the status named in the path: "/404" loses its slash and becomes
    // 404.
    server.handle([](const HttpRequest &r) {
        return HttpResponse::text(std::stoi(r.path().substr(1)), "body");
    });
    // Of the 2xx answers here 200 and 206 succeed, while 202 and 204 are errors.
    const struct {
        int status;
        int result;
    } cases[] = {{200, 0}, {206, 0}, {202, -1019}, {400, -1016}, {403, -1017},
                 {404, -1018}, {500, -1008}, {301, -1008}, {204, -1008}};
    for (const auto &c : cases) {
        Request req(server.address(), std::to_string(c.status).c_str());
        EXPECT_EQ(req.perform(), c.result) << "status " << c.status;
        // The status is kept even when the result is an error. Since 500, 301 and 204 share -1008,
        // this field is what tells them apart.
        EXPECT_EQ(req.obj()->m_iHttpResponseCode, c.status);
    }
}

TEST(HttpLib, CurlErrorsMapToResults)
{
    // The mapping is called directly, with no transfer, so codes that are hard to provoke on
    // loopback are covered too.
    CCURLPerformer performer;
    CHTTPLib obj;
    const struct {
        CURLcode code;
        int result;
    } cases[] = {
        {CURLE_FAILED_INIT, -2}, {CURLE_OUT_OF_MEMORY, -2}, {CURLE_URL_MALFORMAT, -1003},
        {CURLE_COULDNT_RESOLVE_PROXY, -1006}, {CURLE_COULDNT_RESOLVE_HOST, -1002},
        {CURLE_COULDNT_CONNECT, -1007}, {CURLE_SSL_CONNECT_ERROR, -1007},
        {CURLE_HTTP_RETURNED_ERROR, -1008}, {CURLE_WRITE_ERROR, -1009}, {CURLE_READ_ERROR, -1010},
        {CURLE_OPERATION_TIMEDOUT, -1011}, {CURLE_ABORTED_BY_CALLBACK, -1014}, {CURLE_GOT_NOTHING, -1022},
        {CURLE_SEND_ERROR, -1013}, {CURLE_RECV_ERROR, -1012}, {CURLE_LOGIN_DENIED, -1015},
        {CURLE_PEER_FAILED_VERIFICATION, -100}, {CURLE_PARTIAL_FILE, -100}, {CURLE_UNSUPPORTED_PROTOCOL, -100},
        {CURLE_FILESIZE_EXCEEDED, -1023},
    };
    for (const auto &c : cases)
        EXPECT_EQ(performer.MapCurlError(c.code, &obj), c.result) << "libcurl code " << c.code;
    // Flags of the object outrank the libcurl code. CURLE_WRITE_ERROR gives -1009 in the table
    // above, -1023 once the body was too large, and -1014 when a stop was asked for as well. The
    // first flag is still set for the last check, which shows that the stop wins.
    obj.m_bBodyTooLarge = true;
    EXPECT_EQ(performer.MapCurlError(CURLE_WRITE_ERROR, &obj), -1023);
    obj.m_bStop = 1;
    EXPECT_EQ(performer.MapCurlError(CURLE_WRITE_ERROR, &obj), -1014);
}

// A body is taken up to its bound and no further, however the server ends
// it or does not; the bound holds for one transfer.
TEST(HttpLib, BodiesEndAtTheirBound)
{
    const std::string piece(1000, 'p');
    HttpServer server;
    // The path "/whole" matches no branch and gets the plain 1000-byte piece. The handler refers
    // to piece, which is declared before the server and so is destroyed after it.
    server.handle([&](const HttpRequest &r) {
        HttpResponse resp = HttpResponse::text(200, piece);
        if (r.path() == "/endless") {
            resp.content_length = false;
            resp.endless = true;
        } else if (r.path() == "/endless-chunks") {
            resp.chunked = true;
            resp.endless = true;
        } else if (r.path() == "/announced-too-long") {
            resp.body = std::string(4000, 'a');
        }
        return resp;
    });
    const struct {
        const char *path;
        // The bound is passed by address as a long long, which is why the test calls
        // HTTPLibSetOption itself instead of the int helper.
        long long bound;
        int result;
    } cases[] = {
        {"whole", 1000, 0},                  // exactly the bound
        {"whole", -1, 0},                    // no bound
        {"whole", 999, -1023},               // refused before a byte is taken
        {"endless", 2500, -1023},            // no length, never ends
        {"endless-chunks", 2500, -1023},     // chunked, never ends
        {"announced-too-long", 3999, -1023}, // refused before a byte is taken
        {"whole", 0, -1023},
    };
    for (const auto &c : cases) {
        Request req(server.address(), c.path);
        ASSERT_EQ(HTTPLibSetOption(req.h, OPT_MaxBody, &c.bound), 0);
        EXPECT_EQ(req.perform(), c.result) << c.path << " " << c.bound;
        // A refused transfer may already have delivered some bytes, so its body is held to the
        // bound and not to an exact size. For the bound 0 this means an empty body.
        if (c.result == 0)
            EXPECT_EQ(req.body, piece) << c.path << " " << c.bound;
        else
            EXPECT_LE(static_cast<long long>(req.body.size()), c.bound) << c.path;
        // The next transfer of the object has no bound unless it is set again.
        req.body.clear();
        // The sink appends, so without the clearing above the second body would follow what the
        // first left behind. Success here also shows that a transfer refused with -1023 does not
        // spoil the object for the next one.
        EXPECT_EQ(HTTPLibSetOption(req.h, OPT_Path, "whole"), 0);
        EXPECT_EQ(req.perform(), 0);
        EXPECT_EQ(req.body, piece);
    }
}

TEST(HttpLib, BadAnswersGiveTheirResults)
{
    HttpServer server;
    server.handle([](const HttpRequest &r) {
        HttpResponse resp = HttpResponse::text(200, std::string(100, 'x'));
        if (r.path() == "/garbage")
            resp.raw = "THIS IS NOT HTTP\r\n\r\n";
        else if (r.path() == "/badstatus")
            resp.raw = "HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n";
        else if (r.path() == "/nothing")
            resp.drop = true;
        else if (r.path() == "/truncated") {
            // Stops at 40, short of the 100-byte body, and then closes. The client sees a cut-off
            // answer, and the mapping table gives -100 for CURLE_PARTIAL_FILE.
            resp.send_only = 40;
            resp.close_after_partial = true;
        } else if (r.path() == "/hugeheader")
            resp.headers.emplace_back("X-Big", std::string(300 * 1024, 'h'));
        else if (r.path() == "/ftp")
            resp = HttpResponse::redirect(302, "ftp://127.0.0.1:21/file");
        else if (r.path() == "/file")
            resp = HttpResponse::redirect(302, "file:///etc/passwd");
        else if (r.path() == "/loop")
            resp = HttpResponse::redirect(302, "/loop");
        return resp;
    });
    // Redirects to ftp: and file: must fail instead of being followed; -100 is also what the
    // mapping table gives for an unsupported protocol. The loop points at itself, so the case can
    // end only because the number of redirects followed is limited.
    const struct {
        const char *path;
        int result;
    } cases[] = {{"garbage", -100}, {"badstatus", -100}, {"nothing", -1022}, {"truncated", -100},
                 {"hugeheader", -2 /* libcurl reports an oversized header as out of memory */}, {"ftp", -100}, {"file", -100}, {"loop", -100}};
    for (const auto &c : cases) {
        Request req(server.address(), c.path);
        EXPECT_EQ(req.perform(), c.result) << c.path;
    }
}

// Name resolution failures are covered by the mapping table: resolving a
// name would leave the loopback interface.
TEST(HttpLib, ConnectionRefused)
{
    Request refused("127.0.0.1:" + std::to_string(closed_port()), "x");
    EXPECT_EQ(refused.perform(), -1007);
    // A refused proxy gives the same -1007 as a refused server, so the result alone does not say
    // which of the two could not be reached.
    Request refused_proxy("127.0.0.1:1", "x");
    refused_proxy.set(OPT_Proxy, ("127.0.0.1:" + std::to_string(closed_port())).c_str());
    EXPECT_EQ(refused_proxy.perform(), -1007);
}

TEST(HttpLib, RedirectionFollowedOnlyWhenAllowed)
{
    HttpServer server;
    server.handle([](const HttpRequest &r) {
        if (r.path() == "/old")
            return HttpResponse::redirect(302, "/new");
        return HttpResponse::text(200, "arrived");
    });
    // No redirect option is set here: following is the default.
    Request follow(server.address(), "old");
    EXPECT_EQ(follow.perform(), 0);
    EXPECT_EQ(follow.body, "arrived");
    Request stay(server.address(), "old");
    stay.set(OPT_Redirect, 0);
    // An unfollowed 302 is treated like other statuses without a result of their own and gives
    // -1008.
    EXPECT_EQ(stay.perform(), -1008);
}

TEST(HttpLib, PrerequisitesCheckedBeforeAnyTransfer)
{
    HttpServer server;
    void *h = HTTPLibNew();
    ASSERT_NE(h, nullptr);
    // Everything is missing at first and each step supplies what the last result complained about.
    // The results therefore also fix the order of the checks: server, then path, then sink. The
    // first two numbers are shared with libcurl failures, -1002 with an unresolved host and -1003
    // with a malformed URL.
    EXPECT_EQ(HTTPLibPerform(h), -1002);
    HTTPLibSetOption(h, OPT_Server, server.address().c_str());
    EXPECT_EQ(HTTPLibPerform(h), -1003);
    HTTPLibSetOption(h, OPT_Path, "x");
    EXPECT_EQ(HTTPLibPerform(h), -1004);
    std::string sink;
    HTTPLibSetOption(h, OPT_WriteFnCtx, &sink);
    HTTPLibSetOption(h, OPT_Method, "PUT");
    EXPECT_EQ(HTTPLibPerform(h), -1005);
    // Without a single connection, the refusals above cannot have come from a transfer.
    EXPECT_EQ(server.connections(), 0u);
    HTTPLibDelete(h);
}

TEST(HttpLib, OptionRules)
{
    void *h = HTTPLibNew();
    ASSERT_NE(h, nullptr);
    CHTTPLib *o = static_cast<CHTTPLib *>(static_cast<CAHTTPLib *>(h));
    int one = 1, zero = 0;

    // Walks the option numbers from 0 to OPT_MaxBody, so it relies on that one being the last. An
    // option added behind it needs this bound, and the unknown number below, moved along.
    for (unsigned opt = 0; opt <= OPT_MaxBody; ++opt)
        EXPECT_EQ(HTTPLibSetOption(h, opt, nullptr), -1001) << opt;
    // The value is a valid pointer, so -1000 comes from the unknown number and not from the rule
    // about null.
    EXPECT_EQ(HTTPLibSetOption(h, OPT_MaxBody + 1, &one), -1000);

    EXPECT_EQ(HTTPLibSetOption(h, OPT_Proxy, "proxy:3128"), 0);
    // A new proxy value raises m_bReset. The test lowers the flag by hand and sets the same value
    // again: it stays down, so only a real change counts.
    EXPECT_EQ(o->m_bReset, 1);
    o->m_bReset = 0;
    EXPECT_EQ(HTTPLibSetOption(h, OPT_Proxy, "proxy:3128"), 0);
    EXPECT_EQ(o->m_bReset, 0);
    EXPECT_EQ(HTTPLibSetOption(h, OPT_Proxy, "hostonly"), -1001);
    // A refused value leaves the earlier one in place.
    EXPECT_STREQ(o->m_szProxy, "proxy:3128");
    // The marker has no colon, just like the refused "hostonly", so it has to be recognised before
    // the colon rule is applied. It clears the field to null.
    EXPECT_EQ(HTTPLibSetOption(h, OPT_Proxy, "[NO_PROXY]"), 0);
    EXPECT_EQ(o->m_szProxy, nullptr);
    EXPECT_EQ(HTTPLibSetOption(h, OPT_HttpAuth, "nocolon"), -1001);
    EXPECT_EQ(o->m_szHttpAuth, nullptr);
    EXPECT_EQ(HTTPLibSetOption(h, OPT_ProxyAuth, "u:p"), 0);
    EXPECT_EQ(HTTPLibSetOption(h, OPT_ProxyAuth, "[NO_PROXYAUTH]"), 0);
    EXPECT_EQ(o->m_szProxyAuth, nullptr);

    // Zero does not mean zero or endless waiting: the field falls back to 10000.
    EXPECT_EQ(HTTPLibSetOption(h, OPT_ConnectTimeout, &zero), 0);
    EXPECT_EQ(o->m_iConnectTimeout, 10000);
    int seven = 7;
    EXPECT_EQ(HTTPLibSetOption(h, OPT_IOTimeout, &seven), 0);
    // The option counts in seconds and the field in milliseconds, so 7 becomes 7000.
    EXPECT_EQ(o->m_iIOTimeout, 7000);

    EXPECT_EQ(HTTPLibSetOption(h, OPT_Https, &one), 0);
    // Switching this option off must clear its own bit alone; the HTTPS flag set just before has
    // to survive in the shared m_dwFlags.
    EXPECT_EQ(HTTPLibSetOption(h, OPT_IgnoreSSL, &zero), 0);
    EXPECT_EQ(o->m_dwFlags & HTTP_FLAG_HTTPS, HTTP_FLAG_HTTPS);

    EXPECT_EQ(HTTPLibSetOption(h, OPT_Header, "Content-Type: text/a"), 0);
    EXPECT_EQ(HTTPLibSetOption(h, OPT_Header, "Content-Type: text/b"), 0);
    EXPECT_EQ(HTTPLibSetOption(h, OPT_Header, "NoColonHere"), -1001);
    // The second line replaced the first because the names are equal, and the refused one added
    // nothing, so one entry remains.
    ASSERT_EQ(o->m_lstHeaders.size(), 1u);
    EXPECT_EQ(o->m_lstHeaders.front(), "Content-Type: text/b");

    // Characters of one to four UTF-8 bytes. For instance 0xE9 splits into the bits 00011 and
    // 101001, giving C3 A9. 0x300000 lies above 0x10FFFF, the end of Unicode, and is left out of
    // the result.
    const wchar_t wide[] = {L'h', 0xE9, 0x20AC, 0x1F600, 0x300000, L':', L'1', 0};
    EXPECT_EQ(HTTPLibSetOption(h, OPT_Server_W, wide), 0);
    EXPECT_STREQ(o->m_szServer, "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80:1");
    EXPECT_EQ(HTTPLibSetOption(h, OPT_Header_W, L"nocolon"), 0); // refused inside, still 0
    HTTPLibDelete(h);
}

TEST(HttpLib, HeaderLinesAndUserAgent)
{
    HttpServer server;
    server.handle([](const HttpRequest &) { return HttpResponse::text(200, "ok"); });
    // Three requests on one object: plain, with a header line and an agent of its own, and plain
    // again. The third shows what carries over from the second.
    Request req(server.address(), "h");
    EXPECT_EQ(req.perform(), 0);
    req.set(OPT_Header, "Accept: text/plain");
    req.set(OPT_UserAgent, "Tester/1");
    EXPECT_EQ(req.perform(), 0);
    EXPECT_EQ(req.perform(), 0); // header lines count for one request only
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].header("User-Agent"), "RAZEVavEde $Revision: 1026 $");
    EXPECT_EQ(reqs[0].header("Connection"), "Keep-Alive");
    EXPECT_FALSE(reqs[0].has_header("Expect"));
    EXPECT_EQ(reqs[0].version, "HTTP/1.1");
    // libcurl sends an Accept line by default. A count of 1 shows that the caller's line takes its
    // place instead of going out next to it.
    EXPECT_EQ(reqs[1].header_count("Accept"), 1u);
    EXPECT_EQ(reqs[1].header("Accept"), "text/plain");
    EXPECT_EQ(reqs[1].header("User-Agent"), "Tester/1");
    EXPECT_NE(reqs[2].header("Accept"), "text/plain");
    EXPECT_EQ(server.connections(), 1u); // keep-alive reused the connection
}

// A request that carries header lines but no agent leaves the agent on the libcurl handle as it
// is. The order of the requests therefore decides what is sent: the first finds nothing there,
// while the third, with the same header line, finds what the second put there.
TEST(HttpLib, UserAgentStaysOnTheHandleUntilReplaced)
{
    HttpServer server;
    server.handle([](const HttpRequest &) { return HttpResponse::text(200, "ok"); });
    Request req(server.address(), "u");
    req.set(OPT_Header, "Accept: x/y");
    EXPECT_EQ(req.perform(), 0); // header lines, none for the agent: no agent at all
    EXPECT_EQ(req.perform(), 0); // no header lines: the built-in agent
    req.set(OPT_Header, "Accept: x/y");
    EXPECT_EQ(req.perform(), 0); // the built-in agent stays on the handle
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_FALSE(reqs[0].has_header("User-Agent"));
    EXPECT_EQ(reqs[1].header("User-Agent"), "RAZEVavEde $Revision: 1026 $");
    EXPECT_EQ(reqs[2].header("User-Agent"), "RAZEVavEde $Revision: 1026 $");
}

TEST(HttpLib, ChunkedAnswer)
{
    HttpServer server;
    server.handle([](const HttpRequest &) {
        // The distinct tail shows that the last chunk arrives and that no chunk framing ends up
        // among the 30003 bytes.
        HttpResponse r = HttpResponse::text(200, std::string(30000, 'c') + "end");
        r.chunked = true;
        return r;
    });
    Request req(server.address(), "c");
    EXPECT_EQ(req.perform(), 0);
    EXPECT_EQ(req.body, std::string(30000, 'c') + "end");
}

TEST(HttpLib, KeepAliveDeniedOpensNewConnections)
{
    HttpServer server;
    server.handle([](const HttpRequest &) { return HttpResponse::text(200, "ok"); });
    Request req(server.address(), "k");
    req.set(OPT_KeepAlive, 0);
    EXPECT_EQ(req.perform(), 0);
    EXPECT_EQ(req.perform(), 0);
    // Two requests need two connections here, whereas HeaderLinesAndUserAgent sends three over one
    // with the default setting.
    EXPECT_EQ(server.connections(), 2u);
}

TEST(HttpLib, PostSendsExactlyTheAnnouncedBody)
{
    HttpServer server;
    server.handle([](const HttpRequest &) { return HttpResponse::text(200, "ok"); });
    // A body of 70003 bytes with a distinct tail: a copy that stopped early or repeated a piece
    // would not compare equal below.
    Source src{std::string(70000, 'p') + "end"};
    Request req(server.address(), "post");
    req.set(OPT_Method, "POST");
    HTTPLibSetOption(req.h, OPT_ReadFn, reinterpret_cast<const void *>(&from_source));
    HTTPLibSetOption(req.h, OPT_ReadFnCtx, &src);
    // The caller announces the length in a header line, and it has to match what the read callback
    // will deliver.
    req.set(OPT_Header, ("Content-Length: " + std::to_string(src.data.size())).c_str());
    req.set(OPT_Header, "Content-Type: application/octet-stream");
    EXPECT_EQ(req.perform(), 0);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_FALSE(reqs[0].body_chunked);
    // One line, not two: the caller's Content-Length must not be sent in addition to one made by
    // libcurl.
    EXPECT_EQ(reqs[0].header_count("Content-Length"), 1u);
    EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(src.data.size()));
    EXPECT_EQ(reqs[0].body, src.data);
}

TEST(HttpLib, PostWithoutLengthSendsAnEmptyBody)
{
    HttpServer server;
    server.handle([](const HttpRequest &) { return HttpResponse::text(200, "ok"); });
    // The read callback has data to give, but without a Content-Length line none of it is sent.
    // The request goes out with length 0, not chunked.
    Source src{"unannounced"};
    Request req(server.address(), "post");
    req.set(OPT_Method, "POST");
    HTTPLibSetOption(req.h, OPT_ReadFn, reinterpret_cast<const void *>(&from_source));
    HTTPLibSetOption(req.h, OPT_ReadFnCtx, &src);
    EXPECT_EQ(req.perform(), 0);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].body_chunked);
    EXPECT_EQ(reqs[0].header("Content-Length"), "0");
    EXPECT_EQ(reqs[0].body, "");
}

TEST(HttpLib, HeadAndHeaderCallback)
{
    HttpServer server;
    server.handle([](const HttpRequest &) {
        HttpResponse r = HttpResponse::text(200, "content");
        r.headers.emplace_back("X-Thing", "value");
        return r;
    });
    Request req(server.address(), "h");
    std::vector<std::string> lines;
    // The unary plus turns the lambda into a plain function pointer, which the reinterpret_cast
    // below needs; this works only as long as it captures nothing. Unlike the write callback, this
    // one gets a single length.
    auto cb = +[](const char *line, size_t len, void *ctx) -> size_t {
        static_cast<std::vector<std::string> *>(ctx)->emplace_back(line, len);
        return len;
    };
    HTTPLibSetOption(req.h, OPT_HeaderFn, reinterpret_cast<const void *>(cb));
    HTTPLibSetOption(req.h, OPT_HeaderFnCtx, &lines);
    req.set(OPT_Method, "HEAD");
    EXPECT_EQ(req.perform(), 0);
    EXPECT_EQ(req.body, "");
    ASSERT_FALSE(lines.empty());
    // Lines arrive with the status line first and with their line ends still attached.
    EXPECT_EQ(lines.front(), "HTTP/1.1 200 OK\r\n");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "X-Thing: value\r\n"), lines.end());
    for (const auto &l : lines)
        EXPECT_NE(l, "\r\n"); // the blank line is not passed on
    // The same object goes back to GET. The body must arrive again, so the no-body mode of HEAD
    // must not stick to the libcurl handle.
    req.set(OPT_Method, "GET");
    EXPECT_EQ(req.perform(), 0);
    EXPECT_EQ(req.body, "content");
    EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

TEST(HttpLib, StallTimesOut)
{
    HttpServer server;
    server.handle([](const HttpRequest &r) {
        // Neither path closes the connection on purpose, so the client meets silence and not the
        // early end of the "/truncated" case above.
        HttpResponse resp = HttpResponse::text(200, std::string(1000, 's'));
        if (r.path() == "/midbody")
            resp.send_only = 100; // then nothing more
        else
            resp.delay_ms = 60000; // never answers in time
        return resp;
    });
    // The two paths stall in different phases: after part of the answer, and before its first
    // byte.
    for (const char *path : {"midbody", "silent"}) {
        Request req(server.address(), path);
        req.set(OPT_IOTimeout, 1);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(req.perform(), -1011) << path;
        // Ten seconds lie well above the 1-second time-out and well below the 60-second delay, so
        // passing means that the client gave up by itself.
        EXPECT_LT(std::chrono::steady_clock::now() - start, vt_test::scaled(std::chrono::seconds(10))) << path;
    }
}

// The stall time-out counts from the last byte, not from the second it fell
// in. On the test's clock a transfer begins 1 ms before a second boundary:
// answered 4.002 s later it has not stalled under a 5-second time-out
// (counted in whole seconds of the clock, 5 would have passed), and after
// the whole 5 seconds without a byte it has.
TEST(HttpLib, StallTimeoutCountsFromTheLastProgress)
{
    struct Case {
        unsigned server_ms; // test time that passes before the server answers
        int expected;
    } const cases[] = {{4002, 0}, {5000, -1011}};
    HttpServer server;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server_ms);
        server.handle([&c](const HttpRequest &) {
            // Moves the test clock forward before the answer is sent. The delay_ms below is a wait
            // on top: 1500 ms lets the client look at the moved clock at least once before it is
            // answered, and 60000 ms keeps the answer from overtaking the expected time-out.
            vt_clock::sleep_ms(c.server_ms);
            HttpResponse resp = HttpResponse::text(200, "answer");
            // The client looks at the clock while it waits for the first
            // byte (at least once a second).
            resp.delay_ms = c.expected == 0 ? 1500 : 60000;
            return resp;
        });
        // Puts the start 0.999 s into a second. The answer after 4.002 s then falls at 5.001 s:
        // five second boundaries have passed, but less than five seconds. The clock has to be set
        // before the transfer starts.
        vt_clock::arm(1000);
        vt_clock::sleep_ms(999);
        Request req(server.address(), "x");
        req.set(OPT_IOTimeout, 5);
        EXPECT_EQ(req.perform(), c.expected);
        vt_clock::disarm();
    }
}

TEST(HttpLib, SubSecondStallTimeoutAbortsAtOnce)
{
    HttpServer server;
    server.handle([](const HttpRequest &) { return HttpResponse::text(200, "x"); });
    Request req(server.address(), "x");
    // Written straight into the field, because the option takes whole seconds and cannot express
    // 500 ms. The transfer ends with the time-out result although the server answers without
    // delay.
    req.obj()->m_iIOTimeout = 500;
    EXPECT_EQ(req.perform(), -1011);
}

TEST(HttpLib, StopFromAnotherThread)
{
    HttpServer server;
    server.handle([](const HttpRequest &) {
        HttpResponse resp = HttpResponse::text(200, std::string(100000, 'd'));
        // Holds back most of the body, so the transfer is still running when the stop arrives.
        resp.send_only = 5000;
        return resp;
    });
    Request req(server.address(), "big");
    std::jthread stopper([&] {
        // Waiting for the request to reach the server makes sure that the stop meets a transfer in
        // progress and not one that has yet to begin.
        ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));
        HTTPLibStop(req.h);
    });
    auto start = std::chrono::steady_clock::now();
    // The result is that of an aborted transfer, -1014, and not the -1011 of a stall, so it was
    // the stop that ended it.
    EXPECT_EQ(req.perform(), -1014);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, vt_test::scaled(std::chrono::seconds(10)));
}

TEST(HttpLib, ProxyWithCredentials)
{
    HttpServer::Options options;
    options.proxy = true;
    options.proxy_credentials = "puser:psecret";
    HttpServer proxy(options);
    proxy.handle([](const HttpRequest &r) { return HttpResponse::text(200, "via proxy " + r.target); });
    {
        // The target is port 1 and is not meant to be reached: the answer comes from the proxy,
        // which sees the absolute URL in the request line and repeats it in the body.
        Request req("127.0.0.1:1", "dir/file");
        req.set(OPT_Proxy, proxy.address().c_str());
        req.set(OPT_ProxyAuth, "puser:psecret");
        EXPECT_EQ(req.perform(), 0);
        EXPECT_EQ(req.body, "via proxy http://127.0.0.1:1/dir/file");
    }
    {
        Request req("127.0.0.1:1", "x");
        req.set(OPT_Proxy, proxy.address().c_str());
        req.set(OPT_ProxyAuth, "puser:wrong");
        EXPECT_EQ(req.perform(), -1008);
        EXPECT_EQ(req.obj()->m_iHttpResponseCode, 407);
    }
    // Two transfers were made but one is counted: the request refused with 407 does not show up in
    // request_count().
    EXPECT_EQ(proxy.request_count(), 1u);
}

// One object, several requests: a proxy or credentials removed (or never
// given) for a later request are not used by it, whatever an earlier request
// of the object used.
TEST(HttpLib, RemovedProxyAndCredentialsAreNotUsedAnyMore)
{
    HttpServer::Options options;
    options.proxy = true;
    options.proxy_credentials = "puser:psecret";
    HttpServer first_proxy(options), second_proxy(options);
    first_proxy.handle([](const HttpRequest &) { return HttpResponse::text(200, "first proxy"); });
    second_proxy.handle([](const HttpRequest &) { return HttpResponse::text(200, "second proxy"); });
    HttpServer server;
    server.handle([](const HttpRequest &r) {
        // Any Authorization header will do. The test is about whether credentials are sent, not
        // about their value.
        if (r.has_header("Authorization"))
            return HttpResponse::text(200, "authorised");
        HttpResponse challenge = HttpResponse::text(401, "");
        challenge.headers.emplace_back("WWW-Authenticate", "Basic realm=\"test\"");
        return challenge;
    });

    Request req(server.address(), "x");
    req.set(OPT_Proxy, first_proxy.address().c_str());
    req.set(OPT_ProxyAuth, "puser:psecret");
    EXPECT_EQ(req.perform(), 0);
    EXPECT_EQ(first_proxy.request_count(), 1u);

    req.set(OPT_Proxy, second_proxy.address().c_str());
    req.set(OPT_ProxyAuth, "[NO_PROXYAUTH]");
    // Both proxies accept the same credentials, so credentials left over from the first request
    // would have succeeded here. The 407 proves that none were used.
    EXPECT_EQ(req.perform(), -1008);
    EXPECT_EQ(req.obj()->m_iHttpResponseCode, 407);
    EXPECT_EQ(second_proxy.request_count(), 0u);

    req.set(OPT_Proxy, "[NO_PROXY]");
    req.set(OPT_HttpAuth, "user:secret");
    EXPECT_EQ(req.perform(), 0);
    // The sum has not moved since the first request, so this transfer went straight to the server.
    EXPECT_EQ(first_proxy.request_count() + second_proxy.request_count(), 1u);
    // The exact count is left open, because a client may first ask without credentials and repeat
    // the request after the 401. It marks where the requests of the last step begin.
    size_t authorised = server.request_count();
    ASSERT_GE(authorised, 1u);

    req.set(OPT_HttpAuth, "[NO_HTTPAUTH]");
    EXPECT_EQ(req.perform(), -1008);
    EXPECT_EQ(req.obj()->m_iHttpResponseCode, 401);
    auto reqs = server.requests();
    ASSERT_GT(reqs.size(), authorised);
    for (size_t i = authorised; i < reqs.size(); ++i)
        EXPECT_FALSE(reqs[i].has_header("Authorization")) << i;
}

TEST(HttpLib, HttpsVerifiesCertificates)
{
    HttpServer::Options tls;
    tls.tls = true;
    HttpServer server(tls);
    server.handle([](const HttpRequest &) { return HttpResponse::text(200, "secret"); });
    Request req(server.address(), "s");
    req.set(OPT_Https, 1);
    EXPECT_EQ(req.perform(), -100); // self-signed: not trusted
    // The handshake failed, so no request was sent to a server whose certificate had not been
    // accepted.
    EXPECT_EQ(server.request_count(), 0u);
    // The same object is used again, so the setting must also take effect after a failed attempt.
    req.set(OPT_IgnoreSSL, 1);
    EXPECT_EQ(req.perform(), 0);
    EXPECT_EQ(req.body, "secret");
}

// The trace files lie in /tmp, where anybody may put something at their
// names first: a link, a FIFO or a file of another user is left alone
// (never opened, never waited on), and the trace of the process's own
// file is private.
TEST(HttpLib, TraceFileIsOnlyAFileOfTheProcesssOwn)
{
    vt_test::TempInstall tmp;
    std::string http_log = tmp.path("HTTPLib.dbg.log");
    // The paths are shared by the whole process. They are set back at the end, so that later tests
    // do not trace into this temporary folder.
    vt_ws::set_trace_paths(http_log, tmp.path("WSLib.dbg.log"));
    void *h = HTTPLibNew();
    int on = 1, off = 0;
    HTTPLibSetOption(h, OPT_Debug, &on);
    for (const vt_test::PlantingCase &c : vt_test::kPlantings) {
        SCOPED_TRACE(c.what);
        // The planting cases run only as root; otherwise the loop ends at once and the rest of the
        // test still runs.
        if (geteuid() != 0)
            break;
        unlink(http_log.c_str());
        vt_test::Planted planted(c.kind, http_log, tmp.path("victim"));
        ASSERT_TRUE(planted.made());
        // Setting an option writes trace lines, so this harmless call is what would open the
        // planted name. The time limit matters for a FIFO, where opening can block until the other
        // end is opened.
        EXPECT_TRUE(vt_test::returns_within([&] { HTTPLibSetOption(h, OPT_Path, "x"); }, http_log));
        EXPECT_FALSE(planted.opened());
    }
    // The victim still holds its own text, so no trace line was written through a link. Without
    // root nothing was planted, and the missing file reads as empty.
    EXPECT_EQ(vt_test::TempInstall::read_file(tmp.path("victim")), geteuid() == 0 ? "root's" : "");
    unlink(http_log.c_str());
    // The value looks like printf directives. It has to reach the trace as an argument and not as
    // the format, or vsnprintf would fetch arguments that nobody passed.
    HTTPLibSetOption(h, OPT_Path, "%s%n");
    HTTPLibSetOption(h, OPT_Debug, &off);
    HTTPLibDelete(h);
    vt_ws::set_trace_paths("/tmp/HTTPLib.dbg.log", "/tmp/WSLib.dbg.log");
    std::string log = vt_test::TempInstall::read_file(http_log);
    EXPECT_NE(log.find("HTTPLib: CHTTPLib::SetOption() ===> Option=2"), std::string::npos);
    EXPECT_NE(log.find("HTTPLib: CHTTPLib::SetOption() <=== ret = 0\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(http_log.c_str(), &st), 0);
    // Tests the permission bits of group and others. append_line asks for mode 0600, and a umask
    // can only take bits away from that.
    EXPECT_EQ(st.st_mode & 077, 0u);
}
