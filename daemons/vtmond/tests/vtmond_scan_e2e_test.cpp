// The suite's own daemons together: vtregd, vtlogd with plainlog, vtmond
// and vtscand with the stand-in engine. A scan during an outage of vtscand
// is diverted to the watchdog, served by the alternate instance, and the
// daemon runs normally again afterwards; the watchdog's log lines reach the
// logger daemon.
#include "daemons/vtmond/tests/mond_fixture.h"

#include <vtux/libscan.h>

#include <signal.h>

namespace {

using namespace mond_test;

const std::string kBin = VT_TEST_BIN_DIR;
const std::string kSpecs = "/VTUX/LoggerDaemon/Config/Messages/Enum/*.*/plainlog";

TEST(WatchdogWithScanDaemon, ScanDuringAnOutageIsAnsweredAndTheDaemonRestarted)
{
    Installation inst;
    vt_test::TempInstall &install = inst.install;
    install.write_file("var/log/.keep", "");
    install.write_file("var/lib/scan/Plugins/update.txt", "Engine signatures\r\nVersion: 5.001 build\n");
    install.write_file("var/lib/scan/Plugins/vtcore.ctl", "");
    install.write_file("var/lib/scan/vtcore.so",
                       vt_test::TempInstall::read_file(std::string(VT_TEST_LIB_DIR) + "/vtcore.so"));
    install.write_file("bin/vtscand", vt_test::TempInstall::read_file(kBin + "/vtscand"));
    chmod(install.path("bin/vtscand").c_str(), 0755);
    std::string log = install.path("var/log/all.log");
    ASSERT_TRUE(inst.start_registry({
        {"/VTUX/LoggerDaemon/Plugins/BasePath", VT_TEST_LIB_DIR},
        {"/VTUX/LoggerDaemon/Plugins/Enum/plainlog", ""},
        {kSpecs, "y"},
        {kSpecs + "/Path", log},
        {"/VTUX/ScanDaemon/Core", install.path("var/lib/scan/vtcore.so")},
        {"/VTUX/ScanDaemon/Plugins", install.path("var/lib/scan/Plugins")},
        {"/VTUX/ScanDaemon/Threads", "2"},
        {"/VTUX/WatchDog/Watch/vtscand/Path", "vtscand"},
    }));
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

} // namespace
