// The suite's own daemons together: vtregd, vtlogd with plainlog, vtmond
// and vtscand with the stand-in engine. A scan during an outage of vtscand
// is diverted to the watchdog, served by the alternate instance, and the
// daemon runs normally again afterwards; the watchdog's log lines reach the
// logger daemon. The update daemon, killed while the watchdog is down or
// right after it came back (before its heartbeat reached the new watchdog),
// is restarted with a log line, and so is the logger daemon itself, once
// it is back.
#include "daemons/vtmond/tests/mond_fixture.h"

#include <vtux/liblog.h>
#include <vtux/libscan.h>

#include <vt_test/log_message.h>

#include <signal.h>

#include <string>

namespace {

using namespace mond_test;

const std::string kBin = VT_TEST_BIN_DIR;
const std::string kSpecs = "/VTUX/LoggerDaemon/Config/Messages/Enum/*.*/plainlog";

// The build's program `name` as bin/<name> of the installation, which the
// watchdog runs only when it lies there.
void stage_program(vt_test::TempInstall &install, const std::string &name)
{
    install.write_file("bin/" + name, vt_test::TempInstall::read_file(kBin + "/" + name));
    chmod(install.path("bin/" + name).c_str(), 0755);
}

// The logger's keys that send every line to `log` through plainlog, and
// then `more`.
Keys logging_to(const std::string &log, const Keys &more)
{
    Keys keys{{"/VTUX/LoggerDaemon/Plugins/BasePath", VT_TEST_LIB_DIR},
              {"/VTUX/LoggerDaemon/Plugins/Enum/plainlog", ""},
              {kSpecs, "y"},
              {kSpecs + "/Path", log}};
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
}

TEST(WatchdogWithScanDaemon, ScanDuringAnOutageIsAnsweredAndTheDaemonRestarted)
{
    Installation inst;
    vt_test::TempInstall &install = inst.install;
    install.write_file("var/log/.keep", "");
    install.write_file("var/lib/scan/Plugins/update.txt", "Engine signatures\r\nVersion: 5.001 build\n");
    install.write_file("var/lib/scan/Plugins/vtcore.ctl", "");
    install.write_file("var/lib/scan/vtcore.so",
                       vt_test::TempInstall::read_file(std::string(VT_TEST_LIB_DIR) + "/vtcore.so"));
    stage_program(install, "vtscand");
    std::string log = install.path("var/log/all.log");
    ASSERT_TRUE(inst.start_registry(logging_to(log, {{"/VTUX/ScanDaemon/Core", install.path("var/lib/scan/vtcore.so")},
                                                     {"/VTUX/ScanDaemon/Plugins", install.path("var/lib/scan/Plugins")},
                                                     {"/VTUX/ScanDaemon/Threads", "2"},
                                                     {"/VTUX/WatchDog/Watch/vtscand/Path", "vtscand"}})));
    vt_test::DaemonProcess logd(install, kBin + "/vtlogd", "vtlogd", "vtlogd.pid");
    vt_test::DaemonProcess scand(install, install.path("bin/vtscand"), "vtscand", "vtscand.pid");
    vt_test::DaemonProcess mond(install, kVtmond, "vtmond", "vtmond.pid");
    ASSERT_EQ(logd.start().status, 0);
    ASSERT_EQ(mond.start().status, 0);
    vt_test::RunResult r = scand.start();
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(libscan_init2(), VT_OK);
    install.write_file("srv/clean", "nothing to see");
    std::string object = install.path("srv/clean");

    auto scan = [&] {
        libscan_request req;
        libscan_request_init(&req);
        req.path = object.c_str();
        core_error_code rc = libscan_send_request(&req);
        uint32_t result = req.result;
        libscan_request_uninit(&req);
        return std::make_pair(rc, result);
    };
    auto first = scan();
    ASSERT_EQ(first.first, VT_OK);

    pid_t before = scand.pid();
    scand.kill_hard();
    auto during = scan();
    EXPECT_EQ(during.first, VT_OK);
    EXPECT_EQ(during.second, first.second);

    // Back as the normal instance, under a new process id.
    ASSERT_TRUE(poll_until([&] { return scand.running() && scand.pid() != before; }));
    ASSERT_TRUE(vt_test::wait_for_socket(scand.socket_path()));
    EXPECT_EQ(scan().first, VT_OK);
    EXPECT_TRUE(poll_until([&] {
        std::string text = vt_test::TempInstall::read_file(log);
        return text.find("Daemon vtscand is malfunctioning") != std::string::npos &&
               text.find("Attempting to recover...") != std::string::npos;
    }));
    libscan_uninit2();
    mond.stop();
}

// The update daemon is watched through its heartbeat alone, once a second;
// a watchdog that comes back knows from the file of watched daemons whom
// to expect. The update daemon is held (SIGSTOP) from before the watchdog's
// end, so that no heartbeat can reach the new watchdog before the kill.
TEST(WatchdogWithUpdateDaemon, KilledAroundAWatchdogRestartIsBack)
{
    enum class When { while_down, after_restart };
    for (When when : {When::while_down, When::after_restart}) {
        SCOPED_TRACE(when == When::while_down ? "killed while the watchdog is down" : "killed after its restart");
        Installation inst;
        vt_test::TempInstall &install = inst.install;
        install.write_file("var/log/.keep", "");
        stage_program(install, "vtuprad");
        std::string log = install.path("var/log/all.log");
        ASSERT_TRUE(inst.start_registry(logging_to(log, {{"/VTUX/UpraDaemon/UpdateLocations", ""},
                                                         {"/VTUX/UpraDaemon/UpdateServers/Default/Host", "127.0.0.1:9"},
                                                         {"/VTUX/WatchDog/Watch/vtuprad/Path", "vtuprad"}})));
        vt_test::DaemonProcess logd(install, kBin + "/vtlogd", "vtlogd", "vtlogd.pid");
        vt_test::DaemonProcess mond(install, kVtmond, "vtmond", "vtmond.pid");
        vt_test::DaemonProcess uprad(install, install.path("bin/vtuprad"), "", "vtuprad.pid");
        ASSERT_EQ(logd.start().status, 0);
        ASSERT_EQ(mond.start().status, 0);
        vt_test::RunResult r = uprad.start();
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string watched = install.sockdir() + "/vtmond.watched";
        ASSERT_TRUE(poll_until([&] { return vt_test::TempInstall::read_file(watched) == "vtuprad\n"; }));

        pid_t held = uprad.pid();
        ASSERT_EQ(kill(held, SIGSTOP), 0);
        mond.kill_hard();
        if (when == When::while_down)
            uprad.kill_hard();
        ASSERT_EQ(mond.start().status, 0);
        if (when == When::after_restart)
            uprad.kill_hard();
        EXPECT_TRUE(poll_until([&] { return uprad.running() && uprad.pid() != held; }, 5000));
        EXPECT_TRUE(poll_until([&] {
            return vt_test::TempInstall::read_file(log).find(
                       "Daemon vtuprad is malfunctioning (-2147483629 - VT_EDISCONNECTED). Attempting to recover...") !=
                   std::string::npos;
        })) << vt_test::TempInstall::read_file(log);
        uprad.stop();
        mond.stop();
    }
}

// The logger daemon in the watchdog's table (staged as bin/vtlogd), both
// running, and this process's logging client open on them.
class WatchdogWithLoggerDaemon : public ::testing::Test {
protected:
    Installation inst;
    vt_test::TempInstall &install = inst.install;
    const std::string log = install.path("var/log/all.log");
    const std::string program = install.path("bin/vtlogd");
    vt_test::DaemonProcess logd{install, program, "vtlogd", "vtlogd.pid"};
    vt_test::DaemonProcess mond{install, kVtmond, "vtmond", "vtmond.pid"};
    bool client = false;

    void SetUp() override
    {
        install.write_file("var/log/.keep", "");
        stage_program(install, "vtlogd");
        ASSERT_TRUE(inst.start_registry(logging_to(log, {{"/VTUX/WatchDog/Watch/vtlogd/Path", "vtlogd"}})));
        ASSERT_EQ(logd.start().status, 0);
        ASSERT_EQ(mond.start().status, 0);
        ASSERT_EQ(liblogng_init(LOG_SRC_VTTESTD), VT_OK);
        client = true;
    }
    void TearDown() override
    {
        if (client)
            liblogng_uninit();
        mond.stop();
    }
    static core_error_code send(const std::string &text)
    {
        return vt_test::send_log(vt_test::log_text(LOG_SRC_VTTESTD, text.c_str()));
    }
};

// The logger daemon killed is started again at the next line a program
// sends; the watchdog's "malfunctioning" line about it cannot reach the
// logger while it is down, and comes into the log once it is back, as for
// every other daemon.
TEST_F(WatchdogWithLoggerDaemon, ARecoveryOfTheLoggerIsLoggedOnceItIsBack)
{
    ASSERT_EQ(send("before the kill"), VT_OK);
    ASSERT_TRUE(
        poll_until([&] { return vt_test::TempInstall::read_file(log).find("before the kill") != std::string::npos; }));

    pid_t before = logd.pid();
    logd.kill_hard();
    EXPECT_EQ(send("during the outage"), VT_OK);
    EXPECT_TRUE(poll_until([&] { return logd.running() && logd.pid() != before; }));
    EXPECT_TRUE(poll_until([&] {
        std::string text = vt_test::TempInstall::read_file(log);
        return text.find("during the outage") != std::string::npos &&
               text.find("Daemon vtlogd is malfunctioning (") != std::string::npos &&
               text.find("). Attempting to recover...") != std::string::npos;
    })) << vt_test::TempInstall::read_file(log);
}

// The logger daemon stopped in order ("-k", as its unit's stop runs it)
// while the watchdog runs stays down, however many lines programs send and
// whichever process a report names, until it is started again; the lines
// meanwhile are refused, not taken for its crash.
TEST_F(WatchdogWithLoggerDaemon, AnOrderedStopStaysUntilTheDaemonIsStartedAgain)
{
    ASSERT_EQ(send("before the stop"), VT_OK);
    const pid_t stopped = logd.pid();
    ASSERT_EQ(logd.stop().status, 0);

    for (int line = 0; line < 3; line++)
        EXPECT_NE(send("while stopped " + std::to_string(line)), VT_OK);
    // A report naming the process that was stopped, as any member may send.
    request_node *tree = nullptr;
    requestInitRoot(&tree);
    requestAddParameter(tree, REQUEST_PARAM_DAEMON_TAG, "#VTLOGD");
    uint32_t error = VT_EDISCONNECTED, process = static_cast<uint32_t>(stopped);
    requestAddParameter(tree, REQUEST_PARAM_TRANSPORT_ERROR, &error);
    requestAddParameter(tree, REQUEST_PARAM_DAEMON_PROCESS, &process);
    EXPECT_EQ(exchange(mond.socket_path(), tree, REQUEST_PARAM_VERDICT), "request ignored. shutting down");
    __requestFreeNode(tree, 1, 1);
    // Each answer came after the watchdog had decided.
    EXPECT_TRUE(vt_test::live_children(program).empty());
    EXPECT_FALSE(logd.running());

    ASSERT_EQ(logd.start().status, 0);
    EXPECT_EQ(send("after the start"), VT_OK);
    EXPECT_TRUE(poll_until([&] {
        std::string text = vt_test::TempInstall::read_file(log);
        return text.find("after the start") != std::string::npos;
    }));
    EXPECT_EQ(vt_test::TempInstall::read_file(log).find("is malfunctioning"), std::string::npos);
}

} // namespace
