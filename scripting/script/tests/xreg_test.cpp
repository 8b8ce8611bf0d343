// The registry script module "XREG" against a real registry daemon.
#include "scripting/script/tests/script_fixture.h"

#include <vtux/encoding.h>

#include <vt_test/daemon_process.h>
#include <vt_test/settings_file.h>

using script_test::EvalCase;
using script_test::ScriptTest;

namespace {

const std::string kVtregd = std::string(VT_TEST_BIN_DIR) + "/vtregd";

// Runs in stages on a single host: first without a daemon, then with one, and the keys written in
// one stage are used in the next.
TEST_F(ScriptTest, RegistryModuleAgainstTheRegistryDaemon)
{
    ASSERT_EQ(exec("uses('XREG', 'vtbase')"), "");
    // Without a daemon every call fails with the registry's reason.
    EXPECT_EQ(eval("xreg_get_string('/VTUX/Name'), vterrno() == VT_ECONNREFUSED or vterrno() == VT_EDISCONNECTED"),
              "nil,true");

    // The settings have to be in place before the daemon starts, since the first row expects to
    // read "test" from them.
    put("etc/vtsettings.xml", vt_test::settings_text({{"/VTUX/Name", "test"}, {"/VTUX/Empty", ""}}));
    vt_test::DaemonProcess daemon{*install_, kVtregd, "vtregd", "vtregd.pid"};
    // The host that has just failed to connect is used again, so an earlier failure must not keep
    // the module from reaching the daemon now.
    ASSERT_EQ(daemon.start().status, 0);
    // The rows share one registry and depend on their order: /VTUX/S/T is created, listed, and
    // then removed along with its parent. xreg_get_blob returns the length before the data. A
    // count of 0 stores an empty blob, and a count of 9 for 'abc' stores just its 3 bytes.
    const EvalCase cases[] = {
        {"XRKT_STRING, XRKT_BLOB, XRKT_LINK", "1,2,3"},
        {"xreg_get_string('/VTUX/Name')", "test"},
        {"xreg_get_string('/VTUX/Missing'), vterrno() == VT_ENOENT, vtstrerror()",
         "nil,true,The specified key does not exist"},
        // The registry daemon answers an existing key with success and keeps its value.
        {"xreg_add_key('/VTUX/Name'), xreg_get_string('/VTUX/Name')", "0,test"},
        {"xreg_add_key('/VTUX/New'), xreg_get_string('/VTUX/New')", "0,"},
        {"xreg_set_string('/VTUX/S/T', 'v'), xreg_get_string('/VTUX/S/T')", "0,v"},
        {"xreg_set_blob('/VTUX/B0', 'abc', 0), xreg_get_blob('/VTUX/B0')", "0,0,"},
        {"xreg_set_blob('/VTUX/B9', 'abc', 9), xreg_get_blob('/VTUX/B9')", "0,3,abc"},
        {"pcall(xreg_set_blob, '/VTUX/B', 'abc', -1)", "false,bad argument #3 to '?' (expected a positive integer or 0)"},
        {"xreg_get_string('/VTUX/B'), vterrno() == VT_EFAULT", "nil,true"},
        {"xreg_get_blob('/VTUX/Missing')", "-1,nil"},
        {"(function() local s = xreg_stat('/VTUX/S/T') return s.name, s.type, s.size, s.is_link end)()",
         "T,1,1,false"},
        {"xreg_stat('/VTUX/Missing')", "nil"},
        {"(function() local e = xreg_enum('/VTUX/S') return #e, e[1].name, e[1].type end)()", "1,T,1"},
        {"next(xreg_enum('/VTUX/S/T'))", "nil"},
        {"xreg_enum('/VTUX/Missing')", "nil"},
        {"xreg_del_key('/VTUX/S'), xreg_get_string('/VTUX/S/T')", "0,nil"},
        {"xreg_del_key('/VTUX/S'), vterrno() == VT_ENOENT", "-1,true"},
        {"pcall(xreg_get_string, {})", "false,bad argument #1 to '?' (string expected, got table)"},
    };
    // Has to run before the table, where reading /VTUX/B as a string must fail because it holds a
    // blob. The expected text is given its length, 4 characters of "0,5," and 5 bytes of data, as
    // it would otherwise end at the first zero byte.
    EXPECT_EQ(eval("xreg_set_blob('/VTUX/B', 'a\\0b\\0c', 5), xreg_get_blob('/VTUX/B')"),
              std::string("0,5,a\0b\0c", 9));
    for (const EvalCase &c : cases)
        EXPECT_EQ(eval(c.code), c.expected) << c.code;

    std::string linked = put("etc/linked.xml", vt_test::settings_text({{"/Inner", "1"}}));
    lua_pushstring(host_->state, linked.c_str());
    lua_setglobal(host_->state, "linked");
    // The key does not exist yet, and setting a link does not create it; the next check therefore
    // adds the key first.
    EXPECT_EQ(eval("xreg_link_set('/VTUX/L', linked), vterrno() == VT_ENOENT"), "-1,true");
    // The calls run from left to right, so the link is read and inspected while set, then unset,
    // and the last read finds nothing.
    EXPECT_EQ(eval("xreg_add_key('/VTUX/L'), xreg_link_set('/VTUX/L', linked), xreg_link_read('/VTUX/L') == linked, "
                   "xreg_stat('/VTUX/L').is_link, xreg_link_unset('/VTUX/L'), xreg_link_read('/VTUX/L')"),
              "0,0,true,true,0,nil");

    char expected[128] = {};
    // The expected text comes from the C function itself, so the test asks only that script and
    // library agree.
    ASSERT_GT(EncodeString("secret", expected), 0);
    EXPECT_EQ(eval("xreg_encode('secret')"), expected);
    EXPECT_EQ(daemon.stop().status, 0);
}

} // namespace
