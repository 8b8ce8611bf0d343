// The refresh console plug-in run as "vtsafe refresh ..." against a real
// vtregd, and a real vtlogd that reloads its settings when asked.
#include <vt_test/console_registry.h>
#include <vt_test/daemon_process.h>
#include <vt_test/poll.h>

#include <vtux/liblog.h>
#include <vtux/xreg.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Keys = vt_test::SettingsKeys;

const std::string K = "/temp/UpdateSettings/";
// Expected on standard output; the error stream stays empty in these cases.
const std::string NOT_STARTED =
    "The specified component is not started or does not support on-the-fly settings reloading\n";

TEST(Refresh, SignalsExistingKeysOnly)
{
    vt_test::ConsoleRegistry reg;
    ASSERT_TRUE(reg.ok());
    reg.console.add_plugin("refresh");
    // Run before the folder of signal keys exists. A plain "refresh" then fails on opening the
    // folder, and a named daemon fails on its missing key, which must still be missing afterwards.
    struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        Keys keys;
    } cases[] = {
        // Nothing below the signal keys yet.
        {{"refresh"}, 3, "Registry error: The specified key does not exist\n", {}},
        {{"refresh", "vtmond"}, 3, NOT_STARTED, {{K + "vtmond", "<absent>"}}},
    };
    for (const auto &c : cases) {
        vt_test::RunResult r = reg.run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // The folder alone is enough for a plain "refresh" to succeed: the enumeration finds no key
    // and signals nothing.
    ASSERT_EQ(xreg_add_key("/temp/UpdateSettings"), 0);
    EXPECT_EQ(reg.run({"refresh"}).status, 0) << "no daemon has a key: nothing to do";
    // The dump shows just the empty folder, so the command made no key of its own.
    EXPECT_EQ(reg.dump("/temp"), "/temp/UpdateSettings = \n");
    // The third letter is l only in "vtlogd", which therefore starts with the empty text while the
    // other two start with "0".
    for (const char *d : {"vtlogd", "vtscand", "vtuprad"})
        ASSERT_EQ(xreg_set_string((K + d).c_str(), d[2] == 'l' ? "" : "0"), 0);
    ASSERT_EQ(xreg_set_string("/temp/UpdateSettings/a", "0"), 0);
    // A key one level deeper. Neither the name "a/b" nor the signal to all daemons may reach it.
    ASSERT_EQ(xreg_set_string("/temp/UpdateSettings/a/b", "0"), 0);
    // The rows run in order on the same registry. "vtuprad" must still be "0" after the named
    // refreshes and turns "1" only in the last row, where all direct keys are signalled. The
    // 200-letter name is longer than the plug-in's 150-byte key buffer.
    struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        Keys keys;
    } named[] = {
        // Any value, the empty text too, becomes "1".
        {{"refresh", "vtlogd"}, 0, "", {{K + "vtlogd", "1"}, {K + "vtscand", "0"}}},
        {{"reload", "vtscand"}, 0, "", {{K + "vtscand", "1"}, {K + "vtuprad", "0"}}},
        // A name that is not one key component is no daemon.
        {{"refresh", "a/b"}, 3, NOT_STARTED, {{K + "a/b", "0"}}},
        {{"refresh", ""}, 3, NOT_STARTED, {}},
        {{"refresh", std::string(200, 'v')}, 3, NOT_STARTED, {}},
        {{"refresh"}, 0, "", {{K + "vtuprad", "1"}, {K + "a", "1"}, {K + "a/b", "0"}}},
    };
    for (const auto &c : named) {
        vt_test::RunResult r = reg.run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args.back();
        // Keys beside the named one are checked as well, to show that a refresh signals one daemon
        // and leaves the others alone.
        for (const auto &k : c.keys)
            EXPECT_EQ(reg.get(k.first), k.second) << c.args.back() << ": " << k.first;
    }
}

TEST(Refresh, TheLoggerDaemonTakesItsNewSettings)
{
    const std::string spec = "/VTUX/LoggerDaemon/Config/Messages/Enum/*.*/plainlog";
    vt_test::ConsoleRegistry reg({{"/VTUX/LoggerDaemon/Plugins/BasePath", VT_TEST_LIB_DIR},
                                  {"/VTUX/LoggerDaemon/Plugins/Enum/plainlog", ""},
                                  {spec, "y"}});
    ASSERT_TRUE(reg.ok());
    reg.console.add_plugin("refresh");
    reg.console.add_plugin("registry");
    // Writing a file creates the log folder, so that the daemon can open its logs there.
    reg.install.write_file("var/log/.keep", "");
    std::string first = reg.install.path("var/log/first.log"), second = reg.install.path("var/log/second.log");
    // Set apart from the settings above because the path depends on the install folder, which
    // exists only once reg is built.
    ASSERT_EQ(xreg_set_string((spec + "/Path").c_str(), first.c_str()), 0);
    vt_test::DaemonProcess logd{reg.install, std::string(VT_TEST_BIN_DIR) + "/vtlogd", "vtlogd", "vtlogd.pid"};
    ASSERT_EQ(logd.start().status, 0);
    ASSERT_EQ(liblogng_init(LOG_SRC_VTSCAND), VT_OK);
    // Builds, sends and frees one request, and returns the result of sending. The request is
    // destroyed whether or not the sending worked.
    auto send = [](const char *text) {
        liblog_request *r = liblog_request_create(LOG_MSG_INFO);
        liblog_request_set_param(r, LOG_P_MESSAGE, text, nullptr);
        core_error_code rc = liblogng_send_request(r);
        liblog_request_destroy(r);
        return rc;
    };
    // The daemon is another process and writes in its own time, so the file is polled until the
    // text turns up.
    auto has = [&](const std::string &file, const std::string &text) {
        return vt_test::poll_until([&] { return vt_test::TempInstall::read_file(file).find(text) != std::string::npos; });
    };
    ASSERT_EQ(send("before the reload"), VT_OK);
    // Proves that the daemon logs to the first file before the setting changes. Without it, a
    // daemon already using the second path would pass too.
    ASSERT_TRUE(has(first, "before the reload"));

    // The ":" puts two commands into one console call. The new path must be in the registry before
    // the daemon is told to read it, so setkey comes first.
    vt_test::RunResult r = reg.run({"registry", "setkey", spec + "/Path", second, ":", "refresh", "vtlogd"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The message sent after the daemon reloaded goes to the new file.
    ASSERT_TRUE(vt_test::poll_until([&] {
        // The message is sent again on each try. "refresh" returns once the key is written, not
        // when the daemon has reloaded, so early messages may still go to the first file.
        send("after the reload");
        return vt_test::TempInstall::read_file(second).find("after the reload") != std::string::npos;
    }));
    liblogng_uninit();
    EXPECT_EQ(logd.stop().status, 0);
}

} // namespace
