// The process-wide C wrapper: set-up from the installation and the proxy
// settings, last errors, and the texts of the result codes.
#include "webservices/proxy/tests/registry_fixture.h"

#include <vtux/errors.h>
#include <vtux/vthttp.h>
#include <vt_test/http_server.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

using vt_test::HttpRequest;
using vt_test::HttpResponse;
using vt_test::HttpServer;

namespace {

// Drives the process-wide wrapper through its C calls, with a registry fixture supplying the
// installation and proxy settings and a local server or proxy answering the requests. The
// wrapper's state outlives a single test, so a test that sets it up successfully also leaves it
// again, once per vthttp_init. Failures are checked twice: by the return value -1 and by the last
// error that the wrapper leaves behind.
std::string last_error(core_error_code expected)
{
    core_error_code code = *__debug_get_error();
    EXPECT_EQ(code, expected);
    // The text is looked up for the code actually found, so a mismatch still yields the real
    // message for the caller's comparison.
    return __debug_get_errstr(code);
}

// Sets the three options a report request cannot do without. The path is fixed, which is why the
// recorded target ends in "/report"; the reply argument is the file that receives the answer.
void aim(const std::string &server, const std::string &reply)
{
    EXPECT_EQ(vthttp_set_option(WSGEN_OPT_Server, server.c_str()), 0);
    EXPECT_EQ(vthttp_set_option(WSGEN_OPT_Path, "report"), 0);
    EXPECT_EQ(vthttp_set_option(WSGEN_OPT_LocalFile, reply.c_str()), 0);
}

// A proxy that demands the login and answers "proxied" to what it lets pass.
std::unique_ptr<HttpServer> proxy_demanding(const std::string &login)
{
    HttpServer::Options options;
    options.proxy = true;
    options.proxy_credentials = login;
    auto proxy = std::make_unique<HttpServer>(options);
    proxy->handle([](const HttpRequest &) { return HttpResponse::text(200, "proxied"); });
    return proxy;
}

} // namespace

TEST(VtHttp, ResultTexts)
{
    // The last three entries, -1014, -2007 and 1, have no text of their own and cover the default
    // branch. No set-up is needed, since the lookup does not touch the library object.
    const struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "success"},
        {-1, "a wrong parameter was specified"},
        {-2, "insufficient system resources"},
        {-100, "the communication with the update server was broken"},
        {-1000, "an unknown parameter was specified"},
        {-1001, "an invalid parameter value was specified"},
        {-1002, "the server address is not correct"},
        {-1003, "the proxy address is not correct"},
        {-1004, "could not connect to the update server"},
        {-1005, "could not authenticate to the proxy"},
        {-1011, "the update server did not answer in time"},
        {-1012, "the update server broke off the transfer"},
        {-1019, "the update server kept answering that the data is not ready yet (HTTP 202)"},
        {-1023, "the update server offered more than the file may hold"},
        {-1017, "access is forbidden on the update server (HTTP error 403)"},
        {-1018, "the requested data was not found on the update server (HTTP error 404)"},
        {-2000, "the 'versions.dat's contents is invalid"},
        {-2001, "there is a mismatch between the 'versions.dat' and 'versions.sig' files"},
        {-2002, "the md5 check has failed"},
        {-2003, "there are no files to install"},
        {-2004, "failed to install the downloaded files"},
        {-2005, "the downloaded file was not installed"},
        {-2006, "the update server offers an older index than the one installed"},
        {-1014, "unexpected error"},
        {-2007, "unexpected error"},
        {1, "unexpected error"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(vthttp_strerror(c.code), c.text) << c.code;
}

TEST(VtHttp, CallsBeforeInitFail)
{
    EXPECT_EQ(vthttp_perform(WSLIB_SRV_GenReport), -1);
    EXPECT_EQ(last_error(VT_EWSLIB), "the web services library was not properly initialised");
    EXPECT_EQ(vthttp_set_option(WSLIB_OPT_Debug, "x"), -1);
    // The stop call has a check of its own for the missing library, because it does not go through
    // the locked path of the other two.
    EXPECT_EQ(vthttp_stop(WSLIB_SRV_GenReport), -1);
    EXPECT_EQ(last_error(VT_EWSLIB), "the web services library was not properly initialised");
}

TEST(VtHttp, ProxyFromTheRegistry)
{
    // The login the wrapper must put together from three separate settings: domain, backslash,
    // user, colon, password. The password is stored encoded, so this also covers its decoding.
    auto demanding = proxy_demanding("DOM\\bob:pw");
    HttpServer &proxy = *demanding;
    vt_test::Registry reg({{"/VTUX/Proxy/Enabled", "yes"},
                           {"/VTUX/Proxy/Host", proxy.address()},
                           {"/VTUX/Proxy/User", "bob"},
                           {"/VTUX/Proxy/Userdomain", "DOM"},
                           {"/VTUX/Proxy/Password", vt_test::encoded("pw")}});
    auto &inst = reg.install();
    // Writing a file makes var/lib exist. The set-up creates only the last folder, http, and mkdir
    // does not create parents.
    inst.write_file("var/lib/.keep", "");
    ASSERT_EQ(vthttp_init(), 0);
    // The second call only adds a use. That is why the first vthttp_uninit below returns -1 and
    // the second returns 0 and deletes the library.
    EXPECT_EQ(vthttp_init(), 0);

    struct stat st;
    ASSERT_EQ(stat(inst.path("var/lib/http").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mode passed to mkdir is cut by the umask; a umask of 022 takes nothing away from 0750.
    EXPECT_EQ(st.st_mode & 0777, 0750u);

    // The server address is only passed on to the proxy, which answers by itself. Reading
    // "proxied" therefore shows that the request went through the proxy, and the absolute URL in
    // its target confirms it.
    aim("127.0.0.1:1", inst.path("reply"));
    EXPECT_EQ(vthttp_perform(WSLIB_SRV_GenReport), 0);
    EXPECT_EQ(vt_test::TempInstall::read_file(inst.path("reply")), "proxied");
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "http://127.0.0.1:1/report");

    EXPECT_EQ(vthttp_set_option(7, "x"), -1);
    EXPECT_EQ(last_error(VT_EWSLIB), "failed to set a web services library option (an unknown parameter was specified)");
    // An empty server is accepted as an option and refused only by the perform. Its code -9000 has
    // no text of its own, hence "unexpected error".
    EXPECT_EQ(vthttp_set_option(WSGEN_OPT_Server, ""), 0);
    EXPECT_EQ(vthttp_perform(WSLIB_SRV_GenReport), -1); // no server: -9000
    EXPECT_EQ(last_error(VT_EWSLIB), "the web services library could not complete the request (unexpected error)");

    EXPECT_EQ(vthttp_uninit(), -1);
    EXPECT_EQ(vthttp_uninit(), 0);
    EXPECT_EQ(vthttp_perform(WSLIB_SRV_GenReport), -1);
}

TEST(VtHttp, AProxyUserWithoutAPasswordLogsIn)
{
    // The colon stays although the password is empty: a missing password must still give a login
    // and not switch the proxy login off.
    auto proxy = proxy_demanding("DOM\\bob:");
    vt_test::Registry reg({{"/VTUX/Proxy/Enabled", "yes"},
                           {"/VTUX/Proxy/Host", proxy->address()},
                           {"/VTUX/Proxy/User", "bob"},
                           {"/VTUX/Proxy/Userdomain", "DOM"}});
    reg.install().write_file("var/lib/.keep", "");
    ASSERT_EQ(vthttp_init(), 0);
    aim("127.0.0.1:1", reg.install().path("reply"));
    EXPECT_EQ(vthttp_perform(WSLIB_SRV_GenReport), 0);
    EXPECT_EQ(vt_test::TempInstall::read_file(reg.install().path("reply")), "proxied");
    EXPECT_EQ(vthttp_uninit(), 0);
}

TEST(VtHttp, WithoutProxyAndWithAnExistingCacheFolder)
{
    HttpServer server;
    server.handle([](const HttpRequest &) { return HttpResponse::text(200, "direct"); });
    // The host is set although the proxy is off. If the wrapper used it anyway, the request would
    // not reach the server that counts it below.
    vt_test::Registry reg({{"/VTUX/Proxy/Enabled", "no"}, {"/VTUX/Proxy/Host", "127.0.0.1:1"}});
    auto &inst = reg.install();
    inst.write_file("var/lib/http/.keep", "");
    // 0700 differs from the 0750 of a newly made folder, so finding it unchanged after the set-up
    // shows that an existing folder keeps its mode.
    ASSERT_EQ(chmod(inst.path("var/lib/http").c_str(), 0700), 0);
    ASSERT_EQ(vthttp_init(), 0);
    struct stat st;
    ASSERT_EQ(stat(inst.path("var/lib/http").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    aim(server.address(), inst.path("reply"));
    EXPECT_EQ(vthttp_perform(WSLIB_SRV_GenReport), 0);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(vthttp_uninit(), 0);
}

TEST(VtHttp, UnreadableProxySettingsFailTheSetUp)
{
    // "maybe" is neither yes nor no, so reading the proxy settings fails and the set-up fails with
    // it, after the library object was already made.
    vt_test::Registry reg(std::map<std::string, std::string>{{"/VTUX/Proxy/Enabled", "maybe"}});
    EXPECT_EQ(vthttp_init(), -1);
    EXPECT_EQ(*__debug_get_error(), VT_EFAULT);
    EXPECT_EQ(vthttp_init(), 0); // not retried within this use
    // The 0 above does not mean a usable library: the failed set-up deleted the object, so the
    // perform finds a null pointer. Both uses are still open when the test ends, so it belongs
    // last among tests sharing a process.
    EXPECT_EQ(vthttp_perform(WSLIB_SRV_GenReport), -1);
    EXPECT_EQ(last_error(VT_EWSLIB), "the web services library was not properly initialised");
}
