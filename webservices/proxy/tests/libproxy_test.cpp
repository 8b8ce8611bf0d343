// Proxy settings read from the registry (answered here from the settings
// file, as the registry client does while its daemon is down).
#include "webservices/proxy/tests/registry_fixture.h"

#include <vtux/libproxy.h>

#include <gtest/gtest.h>

namespace {

// Gives null a visible text, so that a setting that was not loaded differs from one that is empty.
const char *or_null(const char *s) { return s ? s : "(null)"; }

} // namespace

// Each case builds a registry, loads it once and releases it, so the reference count is back at
// zero before the next case.
TEST(LibProxy, SettingsTable)
{
    const std::string pw = vt_test::encoded("s3cret");
    // A null text means the setting must not be loaded, while an empty one means it was loaded
    // from a missing key. The switch words vary in case and form, and "on" is refused because it
    // is not among the accepted ones. The corrupt password differs from a good one in its first
    // character only.
    const struct {
        const char *name;
        std::map<std::string, std::string> values;
        core_error_code result;
        int on;
        const char *fmthost;
        const char *fmtuser;
        const char *useragent;
    } cases[] = {
        {"full", {{"/VTUX/Proxy/Enabled", "Y"}, {"/VTUX/Proxy/Host", "proxy:3128"}, {"/VTUX/Proxy/User", "bob"},
                  {"/VTUX/Proxy/Password", pw}, {"/VTUX/Proxy/Userdomain", "DOM"}, {"/VTUX/UserAgent", "UA/1"}},
         VT_OK, 1, "proxy:3128", "DOM\\bob:s3cret", "UA/1"},
        {"no password", {{"/VTUX/Proxy/Enabled", "true"}, {"/VTUX/Proxy/Host", "p:1"}, {"/VTUX/Proxy/User", "bob"},
                         {"/VTUX/Proxy/Userdomain", "DOM"}},
         VT_OK, 1, "p:1", "DOM\\bob", ""},
        {"no user", {{"/VTUX/Proxy/Enabled", "1"}, {"/VTUX/Proxy/Host", "p:1"}, {"/VTUX/Proxy/Password", pw}},
         VT_OK, 1, "p:1", ":s3cret", ""},
        {"user only", {{"/VTUX/Proxy/Enabled", "yes"}, {"/VTUX/Proxy/Host", "p:1"}, {"/VTUX/Proxy/User", "u"}},
         VT_OK, 1, "p:1", "u", ""},
        {"disabled", {{"/VTUX/Proxy/Enabled", "No"}, {"/VTUX/Proxy/Host", "p:1"}, {"/VTUX/UserAgent", "UA/2"}},
         VT_OK, 0, nullptr, nullptr, "UA/2"},
        {"missing switch", {{"/VTUX/Proxy/Host", "p:1"}}, VT_OK, 0, nullptr, nullptr, ""},
        {"not a boolean", {{"/VTUX/Proxy/Enabled", "on"}, {"/VTUX/Proxy/Host", "p:1"}}, VT_EFAULT, 0, nullptr,
         nullptr, nullptr},
        {"short password", {{"/VTUX/Proxy/Enabled", "y"}, {"/VTUX/Proxy/Host", "p:1"}, {"/VTUX/Proxy/Password", "ABCD"}},
         VT_EFAULT, 0, nullptr, nullptr, nullptr},
        {"corrupt password",
         {{"/VTUX/Proxy/Enabled", "y"}, {"/VTUX/Proxy/Host", "p:1"},
          {"/VTUX/Proxy/Password", std::string(pw).replace(0, 1, pw[0] == '0' ? "1" : "0")}},
         VT_EFAULT, 0, nullptr, nullptr, nullptr},
        {"domain without user",
         {{"/VTUX/Proxy/Enabled", "y"}, {"/VTUX/Proxy/Host", "p:1"}, {"/VTUX/Proxy/Userdomain", "DOM"}}, VT_EFAULT,
         0, nullptr, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        // Made anew in each round, so no value carries over from the case before.
        vt_test::Registry reg(c.values);
        ASSERT_EQ(libproxy_init(), c.result) << c.name;
        // A failed init is not counted, so there is no uninit to match it.
        if (c.result != VT_OK)
            continue;
        EXPECT_EQ(libproxy_get_proxy_on(), c.on) << c.name;
        // The disabled case has a host in the registry and still expects null here, since the host
        // is read only when the proxy is on.
        EXPECT_STREQ(or_null(libproxy_get_fmthost()), or_null(c.fmthost)) << c.name;
        EXPECT_STREQ(or_null(libproxy_get_fmtuser()), or_null(c.fmtuser)) << c.name;
        EXPECT_STREQ(or_null(libproxy_get_useragent()), or_null(c.useragent)) << c.name;
        // The record and the single getter must agree.
        EXPECT_EQ(libproxy_get_settings()->proxy_on, c.on);
        EXPECT_EQ(libproxy_uninit(), VT_OK);
        EXPECT_EQ(libproxy_get_useragent(), nullptr) << c.name; // freed by the last uninit
    }
}

// An enabled proxy without a host succeeds but leaves the reference count at zero.
TEST(LibProxy, EnabledWithoutHostLoadsAgainNextTime)
{
    {
        // The inner block ends this registry before the second one starts, as both set up the same
        // registry client.
        vt_test::Registry reg({{"/VTUX/Proxy/Enabled", "y"}, {"/VTUX/UserAgent", "UA"}});
        EXPECT_EQ(libproxy_init(), VT_OK);
        // The switch says yes, yet the proxy reads as off because the record stays empty without a
        // host.
        EXPECT_EQ(libproxy_get_proxy_on(), 0);
        EXPECT_EQ(libproxy_get_fmthost(), nullptr);
    }
    // The first init did not count: this one loads the new settings.
    vt_test::Registry reg({{"/VTUX/Proxy/Enabled", "y"}, {"/VTUX/Proxy/Host", "h:8080"}});
    EXPECT_EQ(libproxy_init(), VT_OK);
    EXPECT_EQ(libproxy_get_proxy_on(), 1);
    EXPECT_STREQ(libproxy_get_host(), "h:8080");
    // Balances only the second init.
    EXPECT_EQ(libproxy_uninit(), VT_OK);
}

// Checks that a refused write changes nothing and that the settings last until the final uninit.
TEST(LibProxy, ReferencesAndFailedWrites)
{
    vt_test::Registry reg({{"/VTUX/Proxy/Enabled", "y"}, {"/VTUX/Proxy/Host", "h:1"}, {"/VTUX/Proxy/User", "u"}});
    ASSERT_EQ(libproxy_init(), VT_OK);
    // Raises the count to 2 without loading again.
    ASSERT_EQ(libproxy_init(), VT_OK);
    // The registry cannot be written while only its file answers: the
    // settings stay as they were.
    EXPECT_EQ(libproxy_set_host("other:2"), VT_EFAULT);
    // The password is encoded without trouble; it is the write that fails, before any reload.
    EXPECT_EQ(libproxy_set_password("pw"), VT_EFAULT);
    EXPECT_STREQ(libproxy_get_host(), "h:1");
    // Empty rather than null: the proxy is on and the registry has no password.
    EXPECT_STREQ(libproxy_get_password(), "");
    EXPECT_EQ(libproxy_uninit(), VT_OK);
    EXPECT_STREQ(libproxy_get_host(), "h:1"); // one holder remains
    EXPECT_EQ(libproxy_uninit(), VT_OK);
    EXPECT_EQ(libproxy_get_host(), nullptr);
}
