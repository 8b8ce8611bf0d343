// The setters of the proxy settings write through the registry daemon.
#include <vtux/encoding.h>
#include <vtux/libproxy.h>
#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kVtregd = std::string(VT_TEST_BIN_DIR) + "/vtregd";

// An unreadable key gives a text that differs from the values expected below, so the comparison
// fails with a clear message.
std::string registry_text(const char *path)
{
    char buf[512];
    return XRegGetValue(LOCAL_MACHINE, path, buf, sizeof buf) == 0 ? buf : "<missing>";
}

} // namespace

// Runs the setters against a real daemon, checking both the reloaded settings and what the
// registry then holds.
TEST(LibProxyRegistry, SettersWriteAndReload)
{
    vt_test::TempInstall inst;
    inst.write_file("etc/.keep", "");
    xs_store *s = xs_alloc();
    xs_set_string(s, "/VTUX/Name", "test");
    ASSERT_EQ(xs_save_to_file(s, inst.path("etc/vtsettings.xml").c_str()), 0);
    xs_free(s);
    vt_test::DaemonProcess daemon{inst, kVtregd, "vtregd", "vtregd.pid"};
    ASSERT_EQ(daemon.start().status, 0);
    ASSERT_EQ(libxreg_init(), 0);

    ASSERT_EQ(libproxy_init(), VT_OK);
    // The settings file has no proxy switch, which counts as disabled, so this init succeeds and
    // is counted.
    EXPECT_EQ(libproxy_get_proxy_on(), 0);
    // With the proxy still off, the host is stored in the registry but the reloaded record does
    // not hold it yet.
    EXPECT_EQ(libproxy_set_host("127.0.0.1:3128"), VT_OK);
    EXPECT_EQ(libproxy_set_proxy_on(1), VT_OK);
    EXPECT_EQ(libproxy_get_proxy_on(), 1);
    EXPECT_EQ(libproxy_set_user("bob"), VT_OK);
    // The user has to be set first: with the proxy on, a domain without a user makes the reload
    // fail.
    EXPECT_EQ(libproxy_set_userdomain("DOM"), VT_OK);
    EXPECT_EQ(libproxy_set_password("pa:ss word"), VT_OK);
    EXPECT_STREQ(libproxy_get_password(), "pa:ss word");
    EXPECT_STREQ(libproxy_get_fmthost(), "127.0.0.1:3128");
    // The colon inside the password is not escaped.
    EXPECT_STREQ(libproxy_get_fmtuser(), "DOM\\bob:pa:ss word");

    EXPECT_EQ(registry_text("/VTUX/Proxy/Enabled"), "yes");
    // The registry holds the password only in its encoded form.
    std::string stored = registry_text("/VTUX/Proxy/Password");
    EXPECT_EQ(stored.find("pa:ss"), std::string::npos);
    char decoded[64] = {};
    ASSERT_GT(DecodeString(stored.c_str(), decoded), 0);
    EXPECT_STREQ(decoded, "pa:ss word");

    EXPECT_EQ(libproxy_set_proxy_on(0), VT_OK);
    EXPECT_EQ(libproxy_get_proxy_on(), 0);
    // A disabled proxy loads no login, although the password is still in the registry.
    EXPECT_EQ(libproxy_get_password(), nullptr);
    EXPECT_EQ(libproxy_uninit(), VT_OK);
    libxreg_uninit();
    EXPECT_EQ(daemon.stop().status, 0);
}
