// The web-services library, its service base and the generic report service
// against the loopback test server.
#include "webservices/http/easy_http_lib.h"
#include "webservices/services/gen_report.h"
#include "webservices/wslib/web_service.h"
#include "webservices/wslib/ws_lib.h"
#include "webservices/http/ws_trace.h"

#include <vtux/md5.h>
#include <vtux/wslib.h>
#include <vt_test/http_server.h>
#include <vt_test/temp_install.h>
#include <vt_test/time_factor.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

using vt_test::HttpRequest;
using vt_test::HttpResponse;
using vt_test::HttpServer;
using vt_test::TempInstall;

namespace {

// Runs the library through its C calls and compares result codes, members of the library object
// and the requests the loopback server recorded. Lib owns one handle for the length of a scope,
// and its set overloads turn an int, a text or a raw pointer into the pointer the C call takes.
// Tests aim the report service, perform, then look at the reply file and the server's list. After
// a successful perform the service still knows its server, path and reply file, but the query
// fields, form fields and file parts are gone and must be set again.
struct Lib {
    void *h = WSLibNew();
    Lib() { EXPECT_NE(h, nullptr); }
    explicit Lib(const std::string &cache) : Lib() { set(WSLIB_OPT_CacheDir, cache.c_str()); }
    ~Lib() { WSLibDelete(h); }
    int set(unsigned opt, int v) { return WSLibSetOption(h, opt, &v); }
    int set(unsigned opt, const char *v) { return WSLibSetOption(h, opt, v); }
    int set(unsigned opt, const void *v) { return WSLibSetOption(h, opt, v); }
    int perform(int id = WSLIB_SRV_GenReport) { return WSLibPerform(h, id); }
    // The handle goes back to the CAWSLib pointer first and only then down to CWSLib. A void
    // pointer cast straight to the derived class would skip any address adjustment between the
    // two.
    CWSLib *obj() { return static_cast<CWSLib *>(static_cast<CAWSLib *>(h)); }
    // Aims the generic report service at the server.
    void aim(const HttpServer &server, const char *path, const std::string &reply)
    {
        // Paths are given without a leading slash; "report" reaches the server as "/report".
        EXPECT_EQ(set(WSGEN_OPT_Server, server.address().c_str()), 0);
        EXPECT_EQ(set(WSGEN_OPT_Path, path), 0);
        EXPECT_EQ(set(WSGEN_OPT_LocalFile, reply.c_str()), 0);
    }
};

HttpResponse ok(const HttpRequest &) { return HttpResponse::text(200, "reply"); }

// A plain GET service, standing in for a second service of the library.
class GetService : public CWebService {
public:
    GetService(CWSLib *lib, std::string server, std::string reply)
        : CWebService(lib), server_(std::move(server)), reply_(std::move(reply)) {}
    // This service takes its settings from the constructor, so it refuses every option.
    WSLibRet ServiceSetOption(unsigned, const void *) override { return WSLIB_EVALUE; }
    // Prepares the HTTP object but sends nothing, and neither does ServiceProcess. The request
    // itself is sent by the base class. HTTPS is switched on because the service is used against a
    // TLS server.
    WSLibRet ServiceInit() override
    {
        CAEasyHTTPLib *http = GetHTTP(nullptr);
        int https = 1;
        http->SetOption(OPT_Server, server_.c_str());
        http->SetOption(OPT_Path, "other");
        http->SetOption(OPT_Https, &https);
        return http->SetEasyOption(EASYOPT_LocalFile_A, reply_.c_str()) == 0 ? WSLIB_OK : WSLIB_EPARAM;
    }
    WSLibRet ServiceProcess() override { return WSLIB_OK; }

private:
    std::string server_, reply_;
};

} // namespace

TEST(WSLib, LibraryOptions)
{
    Lib lib;
    CWSLib *o = lib.obj();
    // A null value is refused with -1001 for these ids. The cast picks the raw pointer overload; a
    // bare nullptr would fit the text overload equally well and not compile.
    for (unsigned opt : {0u, 1u, 3u, 6u, 12u, 16u, 99999u, 100000u, 900u})
        EXPECT_EQ(lib.set(opt, static_cast<const void *>(nullptr)), -1001) << opt;
    // An unknown option gives -1000, which keeps it apart from -1001 for a known option with a bad
    // value.
    EXPECT_EQ(lib.set(7, 1), -1000);
    EXPECT_EQ(lib.set(1100, 1), -1000);
    EXPECT_EQ(lib.set(903, "x"), -1001);

    // A refusal does not mean that nothing changed: the bad proxy text is stored despite -1001,
    // and so is the system id 27 below.
    EXPECT_EQ(lib.set(WSLIB_OPT_Proxy, "nocolon"), -1001);
    EXPECT_EQ(o->m_szProxy.value_or(""), "nocolon");
    EXPECT_EQ(lib.set(WSLIB_OPT_SystemID, 27), -1001);
    EXPECT_EQ(o->m_uSystemId, 27u);
    // The product id is kept in 16 signed bits. 0x18001 loses its top bit and leaves 0x8001, which
    // is 32769, and 32769 - 65536 = -32767.
    EXPECT_EQ(lib.set(WSLIB_OPT_ProductID, 0x18001), 0);
    EXPECT_EQ(o->m_sProductId, -32767);

    EXPECT_EQ(lib.set(WSLIB_OPT_UserAgent, "First/1"), 0);
    EXPECT_EQ(lib.set(WSLIB_OPT_UserAgent, "Second/2"), 0);
    // A new user agent does not replace the old one but goes in front of it, with the previous
    // value in parentheses. Two calls therefore nest twice around the library's own name.
    EXPECT_EQ(o->m_szUserAgent, "Second/2 (First/1 (WSLib 1.4 [1, 0, 84, 0]))");

    EXPECT_EQ(lib.set(WSLIB_OPT_ComputerUID, "abc"), 0);
    // The id is hashed and kept as upper-case hex.
    EXPECT_STREQ(o->m_szComputerUIDMD5, "900150983CD24FB0D6963F7D28E17F72");
    // A ready-made hash must have 32 characters. With 31 the call fails, and here the earlier hash
    // stays in place. A valid one is converted to upper case, as the next pair shows.
    EXPECT_EQ(lib.set(WSLIB_OPT_ComputerUIDMD5, std::string(31, 'a').c_str()), -1000);
    EXPECT_STREQ(o->m_szComputerUIDMD5, "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(lib.set(WSLIB_OPT_ComputerUIDMD5, "0123456789abcdef0123456789abcdef"), 0);
    EXPECT_STREQ(o->m_szComputerUIDMD5, "0123456789ABCDEF0123456789ABCDEF");

    EXPECT_EQ(lib.set(WSLIB_OPT_IgnoreSSL, 1), 0);
    EXPECT_EQ(lib.set(WSLIB_OPT_Redirect, 0), 0);
    // Starting from 4, the value the reset below restores, ignoring SSL adds 2 and gives 6, and
    // switching redirects off removes the 4 and leaves 2. The HTTPS option does not show up in
    // these flags.
    EXPECT_EQ(o->m_dwFlags, 2u);
    EXPECT_EQ(lib.set(WSLIB_OPT_Https, 1), 0);
    EXPECT_EQ(o->m_dwFlags, 2u);

    // These ids return success with no server, path or reply file set, where the report service
    // would answer -9000.
    EXPECT_EQ(lib.perform(0), 0);
    EXPECT_EQ(lib.perform(11), 0);

    o->m_szCookie = "kept";
    EXPECT_EQ(lib.set(WSLIB_OPT_CacheDir, "/somewhere"), 0);
    // Creating service 0 resets the library itself: cache folder, system id, flags, proxy,
    // computer id and user agent return to their defaults. The cookie is the exception and
    // survives.
    EXPECT_EQ(lib.set(WSLIB_OPT_CreateService, 0), 0);
    EXPECT_EQ(o->m_szCacheDir, ".");
    EXPECT_EQ(o->m_uSystemId, 10u);
    EXPECT_EQ(o->m_dwFlags, 4u);
    EXPECT_FALSE(o->m_szProxy.has_value());
    EXPECT_STREQ(o->m_szComputerUIDMD5, "");
    EXPECT_EQ(o->m_szUserAgent, "WSLib 1.4 [1, 0, 84, 0]");
    EXPECT_EQ(o->m_szCookie.value_or(""), "kept");

    EXPECT_EQ(lib.set(WSLIB_OPT_CreateService, 7), -1000);
    EXPECT_EQ(lib.set(WSLIB_OPT_CreateService, 5), 0);
    EXPECT_EQ(lib.set(WSLIB_OPT_DeleteService, 5), 0);
    EXPECT_EQ(lib.set(WSLIB_OPT_DeleteService, 4), -1000);
}

TEST(WSLib, ServicesCanBeRenewedAndDeleted)
{
    TempInstall tmp;
    HttpServer server;
    server.handle(ok);
    Lib lib(tmp.root());
    lib.aim(server, "x", tmp.path("reply"));
    // Creating a service that already exists replaces it, so everything set by the aim above is
    // lost and the next perform misses its server.
    EXPECT_EQ(lib.set(WSLIB_OPT_CreateService, WSLIB_SRV_GenReport), 0);
    EXPECT_EQ(lib.perform(), -9000); // a fresh service has no server
    EXPECT_EQ(lib.set(WSLIB_OPT_DeleteService, WSLIB_SRV_GenReport), 0);
    // With the service gone, performing it, stopping it and setting one of its options give -1000
    // alike, until it is created again.
    EXPECT_EQ(lib.perform(), -1000);
    EXPECT_EQ(WSLibStop(lib.h, WSLIB_SRV_GenReport), -1000);
    EXPECT_EQ(lib.set(WSGEN_OPT_Server, "x"), -1000);
    EXPECT_EQ(lib.set(WSLIB_OPT_CreateService, WSLIB_SRV_GenReport), 0);
    lib.aim(server, "x", tmp.path("reply"));
    EXPECT_EQ(lib.perform(), 0);
}

TEST(WSLib, GenericReportRequests)
{
    TempInstall tmp;
    tmp.write_file("attach.txt", "attached");
    HttpServer server;
    server.handle(ok);
    Lib lib(tmp.root());
    std::string reply = tmp.path("reply");

    // The missing settings are reported one at a time and in a fixed order: server -9000, path
    // -9001, reply file -9002. None of these three performs reaches the server.
    EXPECT_EQ(lib.perform(), -9000);
    EXPECT_EQ(lib.set(WSGEN_OPT_Server, server.address().c_str()), 0);
    EXPECT_EQ(lib.perform(), -9001);
    EXPECT_EQ(lib.set(WSGEN_OPT_Path, "report"), 0);
    EXPECT_EQ(lib.perform(), -9002);
    EXPECT_EQ(lib.set(WSGEN_OPT_LocalFile, reply.c_str()), 0);

    // The first member of the structure carries its own size.
    WSGenField q{sizeof(WSGenField), "q", "1"};
    EXPECT_EQ(lib.set(WSGEN_OPT_GetField, &q), 0);
    EXPECT_EQ(lib.perform(), 0);
    EXPECT_EQ(TempInstall::read_file(reply), "reply");

    WSGenField f{sizeof(WSGenField), "f", "v"};
    EXPECT_EQ(lib.set(WSGEN_OPT_PostField, &f), 0);
    EXPECT_EQ(lib.perform(), 0);

    std::string attach = tmp.path("attach.txt");
    // No separate file name is given, so the part is announced under the whole local path, which
    // the check of the multipart body below relies on.
    WSGenFile file{sizeof(WSGenFile), "att", "text/plain", nullptr, attach.c_str()};
    EXPECT_EQ(lib.set(WSGEN_OPT_PostField, &f), 0);
    EXPECT_EQ(lib.set(WSGEN_OPT_PostFile, &file), 0);
    WSGenFile nofile{sizeof(WSGenFile), "gone", "text/plain", nullptr, nullptr};
    EXPECT_EQ(lib.set(WSGEN_OPT_PostFile, &nofile), 0); // left out of the request
    EXPECT_EQ(lib.perform(), 0);
    EXPECT_EQ(lib.perform(), 0); // fields were dropped: a bare GET

    WSGenField bad{sizeof(WSGenField), nullptr, "v"};
    // Incomplete entries are refused when they are set, here a field without a name and a file
    // without a content type. A file without a local path is different: it is accepted above and
    // then skipped.
    EXPECT_EQ(lib.set(WSGEN_OPT_PostField, &bad), -1001);
    WSGenFile notype{sizeof(WSGenFile), "n", nullptr, nullptr, attach.c_str()};
    EXPECT_EQ(lib.set(WSGEN_OPT_PostFile, &notype), -1001);
    uint32_t two = 2;
    // The switch is read as a number, and 2 is not taken as "on".
    EXPECT_EQ(lib.set(WSGEN_OPT_Https, &two), -1001);

    auto reqs = server.requests();
    // Seven performs were made, but the first three failed before sending, so four requests are
    // recorded.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].method, "GET");
    // An ampersand follows the last field too, in the query as well as in the form body. The
    // second request has no query, which shows that the field was dropped after the first perform.
    EXPECT_EQ(reqs[0].target, "/report?q=1&");
    // With nothing configured the cookie still lists its entries, with empty or default values and
    // the system id 10.
    EXPECT_EQ(reqs[0].header("Cookie"), "VTWSCookie=; cuid=; puid=0; sys=10;");
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].body, "f=v&");
    EXPECT_EQ(reqs[1].target, "/report");
    EXPECT_EQ(reqs[2].method, "POST");
    EXPECT_EQ(reqs[2].header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_NE(reqs[2].body.find("filename=\"" + attach + "\"\r\nContent-Type: text/plain\r\n\r\nattached\r\n"),
              std::string::npos);
    // The part without a local path must leave no trace, not even its name.
    EXPECT_EQ(reqs[2].body.find("gone"), std::string::npos);
    EXPECT_EQ(reqs[2].header("Content-Length"), std::to_string(reqs[2].body.size()));
    EXPECT_EQ(reqs[3].method, "GET");
    EXPECT_EQ(reqs[3].body, "");

    // A system id out of range is refused yet stored and sent.
    EXPECT_EQ(lib.set(WSLIB_OPT_SystemID, 27), -1001);
    EXPECT_EQ(lib.set(WSLIB_OPT_ProductID, 7), 0);
    EXPECT_EQ(lib.set(WSLIB_OPT_ComputerUID, "abc"), 0);
    EXPECT_EQ(lib.perform(), 0);
    EXPECT_EQ(server.requests().at(4).header("Cookie"),
              "VTWSCookie=; cuid=900150983CD24FB0D6963F7D28E17F72; puid=7; sys=27;");
}

TEST(WSLib, HttpResultsMapToLibraryResults)
{
    // Some numbers mean different things on the two sides: HTTP -1003 becomes -1006, while HTTP
    // -1006 becomes -1003. A code mapped twice, or not at all, would thus look valid but be wrong.
    // The last three entries fall together into the general -100.
    const struct {
        int http;
        int ws;
    } cases[] = {{-1002, -1002}, {-1003, -1006}, {-1004, -1007}, {-1006, -1003}, {-1007, -1004},
                 {-1008, -1008}, {-1009, -1009}, {-1010, -1010}, {-1011, -1011}, {-1012, -1012},
                 {-1013, -1013}, {-1014, -1014}, {-1015, -1005}, {-1016, -100}, {-1017, -1017},
                 {-1018, -1018}, {-1019, -1019}, {-1022, -1022}, {-1005, -100}, {-2, -100}, {-100, -100}};
    for (const auto &c : cases)
        EXPECT_EQ(CWebService::MapHTTPResult(c.http), c.ws) << c.http;

    TempInstall tmp;
    HttpServer server;
    // The path chooses the status: for "/404" the slash is cut off and 404 is answered with an
    // empty body.
    server.handle([](const HttpRequest &r) { return HttpResponse::text(std::stoi(r.path().substr(1)), ""); });
    const struct {
        const char *path;
        int ws;
    } statuses[] = {{"200", 0}, {"400", -100}, {"403", -1017}, {"404", -1018}, {"202", -1019}, {"500", -1008}};
    // One library object serves the whole list, so a perform that failed must not spoil the next
    // one.
    Lib lib(tmp.root());
    for (const auto &s : statuses) {
        lib.aim(server, s.path, tmp.path("reply"));
        EXPECT_EQ(lib.perform(), s.ws) << s.path;
    }
}

TEST(WSLib, LibraryCookieIsKeptAcrossRuns)
{
    TempInstall tmp;
    HttpServer server;
    int n = 0;
    // The four answers in turn set the library's cookie, set a foreign one, set the library's
    // cookie while cookies are switched off, and set none.
    server.handle([&](const HttpRequest &) {
        HttpResponse r = HttpResponse::text(200, "ok");
        ++n;
        if (n == 1)
            r.headers.emplace_back("Set-Cookie", "VTWSCookie=first-value; Path=/");
        else if (n == 2)
            r.headers.emplace_back("Set-Cookie", "Other=ignored");
        else if (n == 3)
            r.headers.emplace_back("Set-Cookie", "VTWSCookie=should-not-be-stored");
        return r;
    });
    std::string cookie_file = tmp.path("vtws.cookie");
    {
        Lib lib(tmp.root());
        lib.aim(server, "a", tmp.path("reply"));
        EXPECT_EQ(lib.perform(), 0);
        EXPECT_EQ(TempInstall::read_file(cookie_file), "first-value");
        lib.aim(server, "a", tmp.path("reply"));
        EXPECT_EQ(lib.perform(), 0);
        // The second answer carried only a foreign cookie, which must neither replace nor clear
        // the stored value.
        EXPECT_EQ(TempInstall::read_file(cookie_file), "first-value");
        struct stat st;
        ASSERT_EQ(stat(cookie_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    {
        // A new library object has nothing in memory, so the "first-value" it sends in the last
        // request must come from the cookie file.
        Lib lib(tmp.root());
        int no_cookies = 1;
        // With this property on, the request goes out without a Cookie header and the cookie in
        // the answer is not stored. Both are needed for the checks on request 2 and on the file.
        lib.obj()->m_apServices[WSLIB_SRV_GenReport]->SetProperty(CWebService::kPropertyNoCookies, &no_cookies);
        lib.aim(server, "b", tmp.path("reply"));
        EXPECT_EQ(lib.perform(), 0);
        EXPECT_EQ(TempInstall::read_file(cookie_file), "first-value");
        no_cookies = 0;
        lib.obj()->m_apServices[WSLIB_SRV_GenReport]->SetProperty(CWebService::kPropertyNoCookies, &no_cookies);
        lib.aim(server, "c", tmp.path("reply"));
        EXPECT_EQ(lib.perform(), 0);
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[1].header("Cookie"), "VTWSCookie=first-value; cuid=; puid=0; sys=10;");
    EXPECT_FALSE(reqs[2].has_header("Cookie"));
    EXPECT_EQ(reqs[3].header("Cookie"), "VTWSCookie=first-value; cuid=; puid=0; sys=10;");
}

TEST(WSLib, CookieValuesThatCouldBreakAHeaderAreRefused)
{
    TempInstall tmp;
    Lib lib(tmp.root());
    lib.obj()->SaveCookie("good");
    // A carriage return inside the value could end the header line and start another one. The
    // value is refused whole, not cut at that point.
    lib.obj()->SaveCookie("bad\rX-Injected: 1");
    // These are plain letters, so only the length can be the reason for the refusal. The earlier
    // "good" stays in memory and in the file.
    lib.obj()->SaveCookie(std::string(2000, 'c').c_str());
    EXPECT_EQ(lib.obj()->Cookie(), "good");
    EXPECT_EQ(TempInstall::read_file(tmp.path("vtws.cookie")), "good");
    // An oversized cookie file counts as no cookie.
    tmp.write_file("big/vtws.cookie", std::string(5000, 'x'));
    Lib other(tmp.path("big"));
    EXPECT_EQ(other.perform(0), 0);
    EXPECT_EQ(other.obj()->Cookie(), "");
}

TEST(WSLib, ProxyFromLibraryOptions)
{
    TempInstall tmp;
    HttpServer::Options options;
    options.proxy = true;
    options.proxy_credentials = "user:pw";
    HttpServer proxy(options);
    proxy.handle(ok);
    Lib lib(tmp.root());
    lib.set(WSLIB_OPT_Proxy, proxy.address().c_str());
    lib.set(WSLIB_OPT_ProxyAuth, "user:pw");
    // The proxy answers by itself, so no server is needed behind this address. The form body must
    // arrive at the proxy complete.
    lib.set(WSGEN_OPT_Server, "127.0.0.1:1");
    lib.set(WSGEN_OPT_Path, "via");
    lib.set(WSGEN_OPT_LocalFile, tmp.path("reply").c_str());
    WSGenField f{sizeof(WSGenField), "k", "v"};
    lib.set(WSGEN_OPT_PostField, &f);
    EXPECT_EQ(lib.perform(), 0);
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "http://127.0.0.1:1/via");
    EXPECT_EQ(reqs[0].body, "k=v&");

    // A changed login applies to the next perform of the same library object. The proxy's refusal
    // arrives as -1008, not as a connection error.
    lib.set(WSLIB_OPT_ProxyAuth, "user:wrong");
    lib.set(WSGEN_OPT_LocalFile, tmp.path("reply").c_str());
    EXPECT_EQ(lib.perform(), -1008);
}

TEST(WSLib, CertificatesVerifiedUnlessTheLibrarySaysOtherwise)
{
    TempInstall tmp;
    HttpServer::Options options;
    options.tls = true;
    HttpServer server(options);
    server.handle(ok);
    Lib lib(tmp.root());
    lib.aim(server, "secure", tmp.path("reply"));
    uint32_t one = 1;
    EXPECT_EQ(lib.set(WSGEN_OPT_Https, &one), 0);
    EXPECT_EQ(lib.perform(), -100); // untrusted certificate
    // The TLS handshake fails before an HTTP request is sent, so the server has nothing to count.
    EXPECT_EQ(server.request_count(), 0u);

    // A second service gets its own HTTP object; the library's setting must
    // reach it as well as the first one.
    CWSLib *o = lib.obj();
    // The slot holds a plain pointer, so the old service has to be deleted before another is put
    // in its place.
    delete o->m_apServices[WSLIB_SRV_Rtvr];
    o->m_apServices[WSLIB_SRV_Rtvr] = new GetService(o, server.address(), tmp.path("reply2"));
    // Set once on the library, after both services exist, and expected to hold for both requests
    // that follow.
    EXPECT_EQ(lib.set(WSLIB_OPT_IgnoreSSL, 1), 0);
    EXPECT_EQ(lib.set(WSGEN_OPT_Https, &one), 0);
    EXPECT_EQ(lib.perform(), 0);
    EXPECT_EQ(lib.perform(WSLIB_SRV_Rtvr), 0);
    EXPECT_EQ(server.request_count(), 2u);

    // Both services have completed a request without verification by now. Switching it back on
    // must apply to them again, whatever their HTTP objects kept from the earlier success.
    EXPECT_EQ(lib.set(WSLIB_OPT_IgnoreSSL, 0), 0);
    EXPECT_EQ(lib.perform(WSLIB_SRV_Rtvr), -100);
    EXPECT_EQ(lib.set(WSGEN_OPT_Https, &one), 0);
    EXPECT_EQ(lib.perform(), -100);
}

TEST(WSLib, StallTimeout)
{
    TempInstall tmp;
    HttpServer server;
    server.handle([](const HttpRequest &) {
        // The answer promises 500 bytes but delivers 10 and then goes silent. That must end as a
        // timeout, -1011, and not as a transfer broken off, -1012.
        HttpResponse r = HttpResponse::text(200, std::string(500, 'x'));
        r.send_only = 10;
        return r;
    });
    Lib lib(tmp.root());
    lib.set(WSLIB_OPT_Timeout, 1);
    lib.aim(server, "slow", tmp.path("reply"));
    EXPECT_EQ(lib.perform(), -1011);
}

// A stop ends the request in progress, also one whose server is silent far
// longer than the stop may take, and returns once it has ended.
TEST(WSLib, StopDuringARequestEndsWithStopped)
{
    TempInstall tmp;
    HttpServer server;
    const int silence_ms = vt_test::scaled_ms(30000);
    server.handle([silence_ms](const HttpRequest &) {
        HttpResponse r = HttpResponse::text(200, "too late");
        r.delay_ms = silence_ms;
        return r;
    });
    Lib lib(tmp.root());
    // Set high so that a timeout does not end the request before the stop does.
    lib.set(WSLIB_OPT_Timeout, 300);
    lib.aim(server, "a", tmp.path("reply"));
    auto started = std::chrono::steady_clock::now();
    {
        // The thread joins at the end of this block, so the stop has returned before the time and
        // the reply file are checked.
        std::jthread stopper([&] {
            // Waiting until the request has arrived makes sure the stop hits a running transfer.
            // An earlier stop would test the other case, the one further down.
            ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));
            EXPECT_EQ(WSLibStop(lib.h, WSLIB_SRV_GenReport), 0);
        });
        EXPECT_EQ(lib.perform(), -1020);
    }
    // Half the silence is the limit: with 30000 ms unscaled, the perform has to be back within
    // 15000 ms, so it cannot have waited for the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(silence_ms / 2));
    EXPECT_EQ(TempInstall::read_file(tmp.path("reply")), "");

    // A stop while nothing runs ends the next perform before it sends.
    EXPECT_EQ(WSLibStop(lib.h, WSLIB_SRV_GenReport), 0);
    lib.aim(server, "b", tmp.path("reply"));
    EXPECT_EQ(lib.perform(), -1020);
    // Still the one request from the first part: the second perform returned -1020 without
    // sending.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(WSLib, TraceLinesWhenDebugIsOn)
{
    TempInstall tmp;
    // The trace paths are global to the process, so they are set before the library object exists
    // and put back afterwards for later tests.
    vt_ws::set_trace_paths(tmp.path("h.log"), tmp.path("w.log"));
    HttpServer server;
    server.handle(ok);
    {
        Lib lib(tmp.root());
        lib.set(WSLIB_OPT_Debug, 1);
        lib.aim(server, "t", tmp.path("reply"));
        EXPECT_EQ(lib.perform(), 0);
        lib.set(WSLIB_OPT_Debug, 0);
    }
    vt_ws::set_trace_paths("/tmp/HTTPLib.dbg.log", "/tmp/WSLib.dbg.log");
    std::string wlog = TempInstall::read_file(tmp.path("w.log"));
    // The 9 is the number of the report service, the default of perform.
    EXPECT_NE(wlog.find("WSLib: CWSLib::Perform() ===> Service=9\n"), std::string::npos);
    EXPECT_NE(wlog.find("WSLib: CWSLib::Perform() <=== ret = 0\n"), std::string::npos);
    // The HTTP trace follows the library's debug option.
    std::string hlog = TempInstall::read_file(tmp.path("h.log"));
    EXPECT_NE(hlog.find("HTTPLib: CCURLPerformer::Perform() <=== pO->m_iHttpResponseCode = 200\n"), std::string::npos);
}
