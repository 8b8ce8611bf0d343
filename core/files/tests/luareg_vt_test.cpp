/*
 * Calls the daemon helpers as a script would: luareg_vt registers them in a fresh Lua state, and
 * results are compared as text. A real test daemon is started and stopped to see the running state
 * change.
 */
#include <vtux/fileutil.h>

#include <vt_test/daemon_process.h>

#include <gtest/gtest.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <string>

namespace {

struct Script {
    Script()
    {
        L = luaL_newstate();
        luaL_openlibs(L);
        luareg_vt(L);
    }
    ~Script() { lua_close(L); }
    // The chunk's first result through tostring, or "error: " and the message.
    std::string run(const std::string &chunk)
    {
        // The chunk must be an expression, as it is wrapped in "return tostring(...)".
        if (luaL_dostring(L, ("return tostring(" + chunk + ")").c_str()) != 0)
            return std::string("error: ") + lua_tostring(L, -1);
        // Copied before the pop, after which Lua may free the string.
        std::string out = lua_tostring(L, -1);
        lua_pop(L, 1);
        return out;
    }
    lua_State *L;
};

TEST(ScriptDaemonHelpers, PidFilePathAndRunningState)
{
    vt_test::TempInstall install;
    Script s;
    EXPECT_EQ(s.run("daemon_pidfile('vttestd.pid')"), install.sockdir() + "/vttestd.pid");
    EXPECT_EQ(s.run("daemon_pidfile('/x/y.pid')"), "/x/y.pid");
    EXPECT_EQ(s.run("daemon_is_running(daemon_pidfile('vttestd.pid'))"), "false");

    vt_test::DaemonProcess d(install, VT_TEST_BIN_DIR "/vt_testd", "vttestd", "vttestd.pid");
    ASSERT_EQ(d.start().status, 0);
    EXPECT_EQ(s.run("daemon_is_running(daemon_pidfile('vttestd.pid'))"), "true");
    EXPECT_EQ(d.stop().status, 0);
    EXPECT_EQ(s.run("daemon_is_running(daemon_pidfile('vttestd.pid'))"), "false");
    // The missing argument makes luaL_checkstring raise a Lua error.
    EXPECT_EQ(s.run("daemon_is_running()").substr(0, 7), "error: ");

    // Comes last: without the variable, names resolve to the default folder instead of the
    // install's.
    unsetenv("VTSOCKPATH");
    EXPECT_EQ(s.run("daemon_pidfile('vtregd')"), "/var/run/Vantrel/vtregd");
}

} // namespace
