// The upra console plug-in run as "vtsafe upra ..." against a real vtregd:
// golden dumps, a table of command lines with their exact output, exit
// status and the keys afterwards (in order, on one registry), and settings
// made through the console that the real update daemon then reloads.
#include <vt_test/console_cases.h>
#include <vt_test/console_registry.h>
#include <vt_test/daemon_process.h>
#include <vt_test/poll.h>

#include <vtux/encoding.h>
#include <vtux/xreg.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

using Keys = vt_test::SettingsKeys;

// What the registry helper returns for a key that does not exist, which differs from a key that
// holds an empty string.
const std::string A = "<absent>";
const std::string U = "/VTUX/UpraDaemon/";
const std::string S = "/VTUX/UpraDaemon/UpdateServers/";

using Case = vt_test::ConsoleCase;

// Gives the encoded form in which a password is seeded in the registry.
std::string encoded(const std::string &secret)
{
    // The first call has no buffer and only yields the size; the second fills the buffer. The
    // extra byte leaves room for a terminator.
    std::string out(static_cast<size_t>(EncodeString(secret.c_str(), nullptr)) + 1, '\0');
    EncodeString(secret.c_str(), out.data());
    // Going through c_str() cuts the result at the first terminator, so spare zero bytes do not
    // become part of the seeded value.
    return out.c_str();
}

// The reverse of encoded(), used to compare a stored password with its plain text.
std::string decoded(const std::string &stored)
{
    // A result of zero or less yields a marker containing the stored text, so a failed comparison
    // shows what the key really held.
    int n = DecodeString(stored.c_str(), nullptr);
    if (n <= 0)
        return "<not encoded: " + stored + ">";
    std::string text(static_cast<size_t>(n) + 1, '\0');
    DecodeString(stored.c_str(), text.data());
    return text.c_str();
}

// The two servers are opposites: "Default" has only a host, "mirror" a complete proxy override.
// The locations differ likewise, one with a valid word and one with "perhaps", which is no
// boolean. The global proxy has a host but is not enabled, and the log level, check interval and
// user agent are absent.
Keys seeds()
{
    return {{U + "UpdateLocations/avx", "/opt/Vantrel/var/lib/avx"},
            {U + "UpdateLocations/avx/AllowInsecureUpdate", "yes"},
            {U + "UpdateLocations/spam", "/opt/Vantrel/var/lib/spam"},
            {U + "UpdateLocations/spam/AllowInsecureUpdate", "perhaps"},
            {S + "Default/Host", "upd.vantrel.example:80"},
            {S + "mirror/Host", "mirror.example"},
            {S + "mirror/ProxyOverride/Enabled", "1"},
            {S + "mirror/ProxyOverride/Host", "proxy.example:3128"},
            {S + "mirror/ProxyOverride/User", "u"},
            {S + "mirror/ProxyOverride/Password", encoded("pw")},
            {S + "mirror/ProxyOverride/UserDomain", "dom"},
            {"/VTUX/Proxy/Host", "gp.example:8080"},
            {U + "LastCheck", "1600000000"}};
}

// Each test starts from a fresh copy of the seeds; within a test the commands share one registry
// and see what earlier ones wrote.
class Upra : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(reg.ok());
        // The plug-in has to be added before the first run, since the command lines name it as
        // "upra".
        reg.console.add_plugin("upra");
    }
    void run(const std::vector<Case> &cases) { vt_test::run_console_cases(reg, "upra", cases); }
    vt_test::ConsoleRegistry reg{seeds()};
};

// The server section as printed on its own. The full dump indents the same lines by three more
// columns, so it needs a separate copy. A stored password shows only as "set".
const std::string kServers = "Update servers:\n"
                             "   Default\n"
                             "      Host           : upd.vantrel.example:80\n"
                             "      Proxy override : no\n"
                             "         Host        : not set\n"
                             "         User        : not set\n"
                             "         Password    : not set\n"
                             "         Domain      : not set\n"
                             "   mirror\n"
                             "      Host           : mirror.example\n"
                             "      Proxy override : yes\n"
                             "         Host        : proxy.example:3128\n"
                             "         User        : u\n"
                             "         Password    : set\n"
                             "         Domain      : dom\n";

// The three displays must match to the last space. In the full dump 1600000000 becomes 13
// September 2020 12:26:40 UTC, the unreadable word "perhaps" counts as no, and passwords appear
// only as set or not set. The other two commands print a single section, with less indentation.
TEST_F(Upra, GoldenDumps)
{
    // Without the log level and check interval keys the dump shows "error"
    // and 0, not the update daemon's own defaults.
    run({
        {{},
         0,
         " \nUser agent: (not set)\n"
         " \nGlobal proxy settings:\n"
         "   Enabled  : no\n   Host     : gp.example:8080\n   User     : not set\n"
         "   Password : not set\n   Domain   : not set\n"
         " \nVantrel Upra! Update settings:\n"
         "   Last check      : Sun, 13 Sep 2020 12:26:40 +0000 (UTC)\n"
         "   Last update     : unknown\n"
         "   Log level       : error\n"
         "   Update interval : 0\n"
         " \n   Update locations:\n"
         "      avx\n         Path                    : /opt/Vantrel/var/lib/avx\n"
         "         Allows insecure updates : yes\n"
         "      spam\n         Path                    : /opt/Vantrel/var/lib/spam\n"
         "         Allows insecure updates : no\n"
         " \n   Update servers:\n"
         "      Default\n"
         "         Host           : upd.vantrel.example:80\n"
         "         Proxy override : no\n"
         "            Host        : not set\n"
         "            User        : not set\n"
         "            Password    : not set\n"
         "            Domain      : not set\n"
         "      mirror\n"
         "         Host           : mirror.example\n"
         "         Proxy override : yes\n"
         "            Host        : proxy.example:3128\n"
         "            User        : u\n"
         "            Password    : set\n"
         "            Domain      : dom\n"
         " \n"},
        {{"updateservers"}, 0, " \n" + kServers + " \n"},
        {{"globalproxy"},
         0,
         " \nGlobal proxy settings:\n   Enabled  : no\n   Host     : gp.example:8080\n   User     : not set\n"
         "   Password : not set\n   Domain   : not set\n \n"},
    });
}

// The rows form one sequence, and many rely on what earlier ones left. Deleting "extra" is refused
// only because "avx" and "spam" were deleted just before, and the last proxy row expects the host
// written by the row above it. Moving or removing a row can therefore change the outcome of later
// ones.
TEST_F(Upra, CommandsAndTheirEdges)
{
    // Shared by a location and a server row: a slash in a name would address a deeper key, so
    // "a/b" must be refused and no key "a" may appear.
    const std::string invalid_slash =
        "Error: Invalid name 'a/b' (a name is not empty and holds neither '/' nor control characters)\n";
    // A row holds the words, the exit status, stdout, stderr, the keys expected afterwards and the
    // input on stdin. A "," starts another command of the same plug-in, which already sees the
    // change made before it. Limits are tried on both sides: 299 and 86401 fail, 300 and 86400
    // pass. An interval is stored as the number read, so "600s" becomes "600", while a boolean is
    // stored as typed, "y" or "true". Setting a value on an unknown location succeeds but writes
    // nothing.
    run({
        {{"loglevel"}, 0, "error\n"},
        {{"loglevel", "error"}, 0, "", "", {{U + "LogLevel", "error"}}},
        {{"loglevel", "detailed", ",", "loglevel"}, 0, "detailed\n", "", {{U + "LogLevel", "detailed"}}},
        {{"checkinterval"}, 0, "0\n"},
        {{"checkinterval", "299"}, 3, "", "Error: Invalid value (must be between 300 and 86400)\n", {{U + "CheckSecs", A}}},
        {{"checkinterval", "86401"}, 3, "", "Error: Invalid value (must be between 300 and 86400)\n"},
        {{"checkinterval", "minutes"}, 3, "", "Error: Invalid value (must be between 300 and 86400)\n"},
        {{"checkinterval", "300"}, 0, "", "", {{U + "CheckSecs", "300"}}},
        {{"checkinterval", "86400"}, 0, "", "", {{U + "CheckSecs", "86400"}}},
        {{"checkinterval", "600s"}, 0, "", "", {{U + "CheckSecs", "600"}}},
        {{"useragent"}, 0, "\n"},
        {{"useragent", "Agent/1.0", ",", "useragent"}, 0, "Agent/1.0\n", "", {{"/VTUX/UserAgent", "Agent/1.0"}}},
        {{"forceupdate"}, 0, "", "", {{"/temp/upra/cupdate", "1"}}},
        {{"refresh"}, 0, "", "", {{"/temp/UpdateSettings/vtuprad", "1"}}},
        // Locations.
        {{"locations", "allowinsecureupdates", "nowhere"}, 0},
        {{"locations", "allowinsecureupdates", "nowhere", "yes"}, 0, "", "", {{U + "UpdateLocations/nowhere", A}}},
        {{"locations", "allowinsecureupdates", "spam"}, 0, "no\n"},
        {{"locations", "allowinsecureupdates", "spam", "true"}, 0, "", "",
         {{U + "UpdateLocations/spam/AllowInsecureUpdate", "true"}}},
        {{"locations", "add", "avx", "/x"}, 3, "", "Error: Location 'avx' already exists\n"},
        {{"locations", "add", "a/b", "/x"}, 3, "", invalid_slash, {{U + "UpdateLocations/a", A}}},
        {{"locations", "add", "", "/x"}, 3, "",
         "Error: Invalid name '' (a name is not empty and holds neither '/' nor control characters)\n"},
        {{"locations", "add", "new\x1b[2J", "/x"}, 3, "",
         "Error: Invalid name 'new\\x1B[2J' (a name is not empty and holds neither '/' nor control characters)\n"},
        {{"locations", "add", "extra", "/opt/extra"}, 0, "", "", {{U + "UpdateLocations/extra", "/opt/extra"}}},
        {{"locations", "delete", "nowhere"}, 3, "", "Error: No such location defined\n"},
        {{"locations", "delete", "avx"}, 0, "", "", {{U + "UpdateLocations/avx", A}}},
        {{"locations", "delete", "spam"}, 0, "", "", {{U + "UpdateLocations/spam/AllowInsecureUpdate", A}}},
        {{"locations", "delete", "extra"}, 3, "", "Error: You cannot delete all update locations\n",
         {{U + "UpdateLocations/extra", "/opt/extra"}}},
        // Servers.
        {{"updateservers", "add", "mirror", "h"}, 3, "",
         "Error: An update server with the specified name already exists\n"},
        // Key names compare without letter case: "default" would be "Default".
        {{"updateservers", "add", "default", "lower.example:8080"}, 3, "",
         "Error: An update server with the specified name already exists\n",
         {{S + "Default/Host", "upd.vantrel.example:80"}}},
        {{"updateservers", "delete", "Default"}, 3, "", "Error: You cannot delete update server 'Default'\n",
         {{S + "Default/Host", "upd.vantrel.example:80"}}},
        {{"updateservers", "delete", "default"}, 3, "", "Error: No such update server has been defined\n",
         {{S + "Default/Host", "upd.vantrel.example:80"}}},
        {{"updateservers", "delete", "nothere"}, 3, "", "Error: No such update server has been defined\n"},
        {{"updateservers", "host", "nothere"}, 0},
        {{"updateservers", "host", "mirror"}, 0, "mirror.example\n"},
        {{"updateservers", "host", "mirror", "m.example:65535"}, 0, "", "", {{S + "mirror/Host", "m.example:65535"}}},
        {{"updateservers", "host", "mirror", "m.example:1"}, 0, "", "", {{S + "mirror/Host", "m.example:1"}}},
        {{"updateservers", "proxyoverride", "enabled", "Default", "yes"}, 3, "",
         "Error: You must set the proxy host before enabling the proxy override\n",
         {{S + "Default/ProxyOverride/Enabled", A}}},
        {{"updateservers", "proxyoverride", "enabled", "Default", "n"}, 0, "", "",
         {{S + "Default/ProxyOverride/Enabled", "n"}}},
        {{"updateservers", "proxyoverride", "enabled", "mirror"}, 0, "yes\n"},
        {{"updateservers", "proxyoverride", "host", "mirror"}, 0, "proxy.example:3128\n"},
        {{"updateservers", "proxyoverride", "user", "Default"}, 0, "\n"},
        {{"updateservers", "proxyoverride", "domain", "mirror", "other"}, 0, "", "",
         {{S + "mirror/ProxyOverride/UserDomain", "other"}}},
        {{"updateservers", "proxyoverride", "password", "mirror"}, 0, "set\n"},
        {{"updateservers", "proxyoverride", "password", "Default"}, 0, "not set\n"},
        {{"updateservers", "proxyoverride", "password", "mirror", ""}, 0, "", "",
         {{S + "mirror/ProxyOverride/Password", ""}}},
        {{"updateservers", "proxyoverride", "password", "mirror", std::string(1017, 'x')}, 3, "",
         "Error: The password is too long (at most 1016 characters)\n", {{S + "mirror/ProxyOverride/Password", ""}}},
        {{"updateservers", "proxyoverride", "password", "a/b", "x"}, 3, "", invalid_slash},
        // The global proxy.
        {{"globalproxy", "enabled"}, 0, "no\n"},
        {{"globalproxy", "enabled", "true"}, 0, "", "", {{"/VTUX/Proxy/Enabled", "true"}}},
        {{"globalproxy", "enabled", "y", ",", "enabled"}, 0, "yes\n", "", {{"/VTUX/Proxy/Enabled", "y"}}},
        {{"globalproxy", "password"}, 0, "not set\n"},
        {{"globalproxy", "password", "-", ",", "password"}, 0, "set\n", "", {}, "from stdin\n"},
        {{"globalproxy", "password", "", ",", "password"}, 0, "not set\n", "", {{"/VTUX/Proxy/Password", ""}}},
        {{"globalproxy", "oldproxy", "only.host:3128"},
         0,
         "",
         "",
         {{"/VTUX/Proxy/Host", "only.host:3128"},
          {"/VTUX/Proxy/User", ""},
          {"/VTUX/Proxy/Password", ""},
          {"/VTUX/Proxy/Userdomain", ""},
          {"/VTUX/Proxy/Enabled", "y"}}},
        {{"globalproxy", "oldproxy", "dom\\user:pa@ss:w@proxy.example:8080"},
         0,
         "",
         "",
         {{"/VTUX/Proxy/Host", "proxy.example:8080"}, {"/VTUX/Proxy/User", "user"}, {"/VTUX/Proxy/Userdomain", "dom"}}},
        // A password that would not fit is refused before any key is written.
        {{"globalproxy", "oldproxy", "u:" + std::string(1017, 'p') + "@elsewhere"}, 3, "",
         "Error: The password is too long (at most 1016 characters)\n", {{"/VTUX/Proxy/Host", "proxy.example:8080"}}},
    });
    EXPECT_EQ(decoded(reg.get("/VTUX/Proxy/Password")), "pa@ss:w");
    // Only the server spelled "Default" is kept; one named "default" goes
    // when it is not the last.
    ASSERT_EQ(xreg_del_key((S + "Default").c_str()), 0);
    // "Default" must be deleted first: key names ignore letter case, so this write would otherwise
    // land in the existing key and the new spelling would never be stored.
    ASSERT_EQ(xreg_set_string((S + "default/Host").c_str(), "lower.example"), 0);
    // Now "default" and "mirror" are left. The first can go because another server remains;
    // "mirror" is then the last and must stay, with the host set in the table above.
    run({{{"updateservers", "delete", "default"}, 0, "", "", {{S + "default/Host", A}}},
         {{"updateservers", "delete", "mirror"}, 3, "", "Error: You cannot delete all update servers\n",
          {{S + "mirror/Host", "m.example:1"}}}});
    // "-" reads the password from stdin. The line end must not become part of it, neither the
    // newline nor the carriage return before it.
    ASSERT_EQ(reg.run({"upra", "globalproxy", "password", "-"}, "s3cret\r\n").status, 0);
    EXPECT_EQ(decoded(reg.get("/VTUX/Proxy/Password")), "s3cret");
}

// These words are rejected with status 2, unlike the errors with status 3 above, and must leave
// the settings untouched.
TEST_F(Upra, WordsTheConsoleRefuses)
{
    // Ports 1 to 65535 only, and log levels the update daemon knows.
    for (const char *host : {"h.example:0", "h.example:65536", "h.example:99999", "h.example:080", "a:b:1"}) {
        // The hosts cover port 0, two ports above 65535, a leading zero and a second colon. The
        // server host and the global proxy host must apply the same rule.
        vt_test::RunResult r = reg.run({"upra", "updateservers", "host", "mirror", host});
        EXPECT_EQ(r.status, 2) << host;
        r = reg.run({"upra", "globalproxy", "host", host});
        EXPECT_EQ(r.status, 2) << host;
    }
    EXPECT_EQ(reg.run({"upra", "loglevel", "verbose"}).status, 2);
    // Checked once after all the attempts: both hosts still hold their seeds and the log level was
    // never created, so none of the refused words reached the registry.
    EXPECT_EQ(reg.get(S + "mirror/Host"), "mirror.example");
    EXPECT_EQ(reg.get("/VTUX/Proxy/Host"), "gp.example:8080");
    EXPECT_EQ(reg.get(U + "LogLevel"), A);
}

// Runs the console against live daemons: the settings are written key by key, then "refresh" asks
// for a reload, and the log file shows whether the update daemon accepted them as a whole.
TEST_F(Upra, TheUpdateDaemonReloadsWhatTheConsoleSet)
{
    // vtlogd keeps the update daemon's lines in a file.
    const std::string specs = "/VTUX/LoggerDaemon/Config/Messages/Enum/";
    // The empty file is there so that the directory exists before the logger opens its log in it.
    reg.install.write_file("var/log/.keep", "");
    std::string log = reg.install.path("var/log/all.log");
    // The logger gets one plug-in that writes messages of all kinds to the file. LastCheck is set
    // to the present and the interval to a full day, so that no regular update check falls due
    // while the test runs.
    for (const auto &k : Keys{{"/VTUX/LoggerDaemon/Plugins/BasePath", VT_TEST_LIB_DIR},
                              {"/VTUX/LoggerDaemon/Plugins/Enum/plainlog", ""},
                              {specs + "*.*/plainlog", "y"},
                              {specs + "*.*/plainlog/Path", log},
                              {U + "LastCheck", std::to_string(time(nullptr))},
                              {U + "CheckSecs", "86400"}})
        ASSERT_EQ(xreg_set_string(k.first.c_str(), k.second.c_str()), 0);
    vt_test::DaemonProcess logd{reg.install, std::string(VT_TEST_BIN_DIR) + "/vtlogd", "vtlogd", "vtlogd.pid"};
    vt_test::DaemonProcess uprad{reg.install, std::string(VT_TEST_BIN_DIR) + "/vtuprad", "", "vtuprad.pid"};
    // The daemon refuses to start on the seeded word "perhaps"; it logs its
    // reloads at the level "detailed".
    ASSERT_EQ(reg.run({"upra", "locations", "allowinsecureupdates", "spam", "no"}).status, 0);
    ASSERT_EQ(reg.run({"upra", "loglevel", "detailed"}).status, 0);
    // The logger must be running before the update daemon starts, because the test waits for that
    // daemon's start message in the log.
    ASSERT_EQ(logd.start().status, 0);
    vt_test::RunResult up = uprad.start();
    ASSERT_EQ(up.status, 0) << up.err;
    // The daemons write on their own schedule, so the file is read again until the text turns up;
    // the result is false if it does not appear within the polling time.
    auto logged = [&](const std::string &text) {
        return vt_test::poll_until([&] { return reg.install.read_file(log).find(text) != std::string::npos; });
    };
    // Waiting here keeps the start and the reload apart: the settings below must reach a daemon
    // that is already running, not one that reads them as it starts.
    ASSERT_TRUE(logged("has started"));

    // The order matters. The server has to exist before its override is filled in, the proxy host
    // must be set before the override can be enabled, and the refresh comes last so that the
    // daemon loads the finished set.
    std::vector<std::vector<std::string>> commands{
        {"upra", "updateservers", "add", "relay", "relay.example:8081"},
        {"upra", "updateservers", "proxyoverride", "host", "relay", "proxy.example:3128"},
        {"upra", "updateservers", "proxyoverride", "user", "relay", "proxyuser"},
        {"upra", "updateservers", "proxyoverride", "domain", "relay", "CORP"},
        {"upra", "updateservers", "proxyoverride", "password", "relay", "-"},
        {"upra", "updateservers", "proxyoverride", "enabled", "relay", "yes"},
        {"upra", "refresh"},
    };
    for (const auto &c : commands) {
        // All commands get the same stdin, but only the password command, with its "-", asks for
        // it.
        vt_test::RunResult r = reg.run(c, "proxy secret\n");
        ASSERT_EQ(r.status, 0) << c[2] << ": " << r.err;
    }
    // The reload happens after the refresh command has returned, so the log is read for the checks
    // below only once the success line is there. Read earlier, it could lack a failure message
    // simply because the daemon had not got that far.
    ASSERT_TRUE(logged("Settings successfully reloaded")) << reg.install.read_file(log);
    std::string text = reg.install.read_file(log);
    EXPECT_EQ(text.find("Failed to reload settings"), std::string::npos) << text;
    EXPECT_EQ(text.find("proxy secret"), std::string::npos) << "the password is never logged";
    // A zero status shows that the daemon was still able to shut down in order after the reload.
    EXPECT_EQ(uprad.stop().status, 0);
}

} // namespace
