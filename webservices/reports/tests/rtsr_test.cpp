// Statistics reports through vtrtsr_* and the service: the request, the
// text cut and encoded, the proxy credentials, a failed report sent first
// next time, and a stop during a request.
#include "webservices/proxy/tests/registry_fixture.h"
#include "webservices/reports/tests/report_test_util.h"

#include <vtux/errors.h>
#include <vtux/md5.h>
#include <vtux/wslib.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

using report_test::query;
using vt_test::HttpRequest;
using vt_test::HttpResponse;
using vt_test::HttpServer;

namespace {

// Sends statistics reports to loopback servers and compares the recorded requests with what is
// expected. The fixture switches the proxy off in the registry, answers every request with 200
// unless a test sets another handler, and releases the handle a test leaves in it. Most tests go
// through the vtrtsr_* calls, which have made their request by the time they return, so the
// records can be read without waiting. The stop test drives the library object directly and needs
// threads and a gate, because its request must still be running when the stop arrives.
class Rtsr : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.handle([](const HttpRequest &) { return HttpResponse::text(200, "ok"); });
        // Writing a file into var/lib makes sure that the folder exists before a test starts.
        reg.install().write_file("var/lib/.keep", "");
    }
    // The handle is still null in tests that keep their own, and vtrtsr_uninit accepts null.
    void TearDown() override { vtrtsr_uninit(handle); }

    vt_test::Registry reg{std::map<std::string, std::string>{{"/VTUX/Proxy/Enabled", "no"}}};
    HttpServer server;
    int32_t *handle = nullptr;
};

TEST_F(Rtsr, OneRequestPerReportWithTheTextCutAndEncoded)
{
    // The product id 0x12345 is sent as 0x2345, which is 9029 in decimal.
    handle = vtrtsr_init(server.address().c_str(), nullptr, nullptr, nullptr, "box", 0x12345, 77);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(vtrtsr_send_report(handle, "mails=10&spam=2 #3"), 0);
    // An 'x' needs no escape, so the 4095 characters expected below show the cut of the text
    // itself.
    ASSERT_EQ(vtrtsr_send_report(handle, std::string(5000, 'x').c_str()), 0);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Room for 32 hex digits and the closing zero.
    char uid[33];
    MD5Buffer("box", 3, uid);
    // The text's '&', '=', blank and '#' can neither add fields nor end the
    // request; the product id keeps its low 16 bits.
    EXPECT_EQ(reqs[0].path(), std::string("/rtsr?cuid=") + uid +
                                  "&pid=9029&ptype=ksunix&nfo=mails%3D10%26spam%3D2%20%233&");
    EXPECT_FALSE(reqs[0].has_header("Proxy-Authorization"));
    EXPECT_EQ(query(reqs[1])["nfo"], std::string(4095, 'x'));
}

TEST_F(Rtsr, ProxyCredentials)
{
    struct Case {
        const char *user;
        const char *password;
        const char *credentials; // what the proxy must see
    } cases[] = {
        {"bob:pw", "pw", "bob:pw"}, // already ends with the password: as it is
        {"bob", "pw", "bob:pw"},
        {"a:b", "c", "a:b:c"},
        {"", "", ":"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        HttpServer::Options options;
        options.proxy = true;
        options.proxy_credentials = c.credentials;
        HttpServer proxy(options);
        proxy.handle([](const HttpRequest &) { return HttpResponse::text(200, "proxied"); });
        // Nothing has to listen on port 1: the proxy answers by itself, and the full URL in its
        // request line shows where the report was meant to go.
        int32_t *h = vtrtsr_init("127.0.0.1:1", proxy.address().c_str(), c.user, c.password, nullptr, 3, 0);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(vtrtsr_send_report(h, "t"), 0);
        vtrtsr_uninit(h);
        ASSERT_EQ(proxy.request_count(), 1u);
        EXPECT_EQ(proxy.requests()[0].target.rfind("http://127.0.0.1:1/rtsr?", 0), 0u);
    }
    // A proxy password without a user is refused when the handle is made, before any request.
    EXPECT_EQ(vtrtsr_init("127.0.0.1:1", "127.0.0.1:2", nullptr, "pw", nullptr, 3, 0), nullptr);
    EXPECT_EQ(*__debug_get_error(), VT_EINVAL);
}

TEST_F(Rtsr, AFailedReportIsSentFirstByTheNextCall)
{
    int calls = 0;
    server.handle([&calls](const HttpRequest &) { return HttpResponse::text(calls++ == 0 ? 404 : 200, ""); });
    handle = vtrtsr_init(server.address().c_str(), nullptr, nullptr, nullptr, nullptr, 1, 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(vtrtsr_send_report(handle, "one"), -1);
    EXPECT_EQ(*__debug_get_error(), VT_EWSLIB);
    EXPECT_EQ(std::string(__debug_get_errstr(VT_EWSLIB)),
              "the web services library could not complete the request (the requested data was not found on the "
              "update server (HTTP error 404))");
    EXPECT_EQ(vtrtsr_send_report(handle, "two"), 0);
    EXPECT_EQ(vtrtsr_send_report(handle, "three"), 0);
    std::vector<std::string> sent;
    for (const auto &r : server.requests())
        sent.push_back(query(r)["nfo"]);
    // Three calls make four requests: the second call repeats "one" before "two", and the third
    // sends only "three", so a repeat that succeeded is not kept.
    EXPECT_EQ(sent, (std::vector<std::string>{"one", "one", "two", "three"}));
}

TEST_F(Rtsr, AStopEndsARunningRequest)
{
    report_test::TraceFile trace(reg.install());
    report_test::Gate gate;
    server.handle([&gate](const HttpRequest &) {
        gate.wait();
        return HttpResponse::text(200, "late");
    });
    void *h = WSLibNew();
    int on = 1;
    // Tracing has to be on, or the stop line awaited below would never be written.
    WSLibSetOption(h, WSLIB_OPT_Debug, &on);
    WSLibSetOption(h, WSLIB_OPT_CacheDir, reg.install().root().c_str());
    WSLibSetOption(h, WSRTSR_OPT_Server, server.address().c_str());
    WSRtsrReport report{sizeof(WSRtsrReport), 13, "text", 0};
    ASSERT_EQ(WSLibSetOption(h, WSRTSR_OPT_Report, &report), 0);
    WSLibRet result = 0;
    std::thread running([&] { result = WSLibPerform(h, WSLIB_SRV_Rtsr); });
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));
    // The stop gets a thread of its own, so that the test can still open the gate if the call
    // waits for the running request.
    std::thread stopping([h] { WSLibStop(h, WSLIB_SRV_Rtsr); });
    // The gate may open only after the stop was asked for; otherwise the answer could win and the
    // run end normally. A failed EXPECT goes on, so the gate still opens and both threads are
    // joined.
    EXPECT_TRUE(trace.shows("CWSLib::Stop() ===> Service=3"));
    gate.open();
    running.join();
    stopping.join();
    // Read only after the join; the server's 200 arrived, yet the run counts as stopped.
    EXPECT_EQ(result, WSLIB_ESTOPPED);
    WSLibDelete(h);
}

TEST(RtsrService, ReportsThatAreRefused)
{
    vt_test::TempInstall tmp;
    void *h = WSLibNew();
    WSLibSetOption(h, WSLIB_OPT_CacheDir, tmp.root().c_str());
    // Of these types only 14 is accepted; the neighbours 2 and 15 are refused.
    for (uint32_t type : {0u, 1u, 2u, 14u, 15u}) {
        WSRtsrReport report{sizeof(WSRtsrReport), type, "t", 0};
        EXPECT_EQ(WSLibSetOption(h, WSRTSR_OPT_Report, &report), type == 14 ? 0 : WSLIB_EVALUE) << type;
    }
    WSRtsrReport no_text{sizeof(WSRtsrReport), 13, nullptr, 0};
    EXPECT_EQ(WSLibSetOption(h, WSRTSR_OPT_Report, &no_text), WSLIB_EVALUE);
    EXPECT_EQ(WSLibSetOption(h, WSRTSR_OPT_Report, nullptr), WSLIB_EVALUE);
    // An unknown option number has its own result, different from that of a bad value.
    EXPECT_EQ(WSLibSetOption(h, 302, "x"), WSLIB_EOPTION);
    WSLibDelete(h);

    EXPECT_EQ(vtrtsr_init(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(*__debug_get_error(), VT_EINVAL);
    EXPECT_EQ(vtrtsr_send_report(nullptr, "x"), -1);
    vtrtsr_uninit(nullptr);
}

} // namespace
