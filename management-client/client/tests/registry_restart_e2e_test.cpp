// A restart of the registry daemon under the daemons that wait on its
// notifications: vtscand (settings reload and engine switch), the watchdog
// (the update hand-shake) and vtemclientd (its reload key), all real
// processes beside the logger daemon, the agent and the stand-in server.
#include "management-client/client/tests/client_fixture.h"

#include <vt_test/console.h>
#include <vt_test/descriptors.h>
#include <vt_test/poll.h>

#include <signal.h>
#include <sys/stat.h>

#include <set>
#include <string>

namespace {

using namespace client_test;
using vt_test::poll_until;

const std::string kBin = VT_TEST_BIN_DIR;
const char kStatus[] = "/temp/upra/update_status";

size_t Count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

class RegistryRestart : public ClientTest {};

TEST_F(RegistryRestart, TheWaitingDaemonsRegisterAgainWithinSeconds)
{
    // The watchdog takes the product user from the owner of the installed library.
    install_->write_file("var/lib/libvtux.so", "");
    install_->write_file("var/lib/scan/Plugins/update.txt", "Version: 5.001\n");
    install_->write_file("var/lib/scan/Plugins/vtcore.ctl", "");
    install_->write_file("var/lib/scan/vtcore.so",
                         vt_test::TempInstall::read_file(std::string(VT_TEST_LIB_DIR) + "/vtcore.so"));
    SetRegistry("/VTUX/ScanDaemon/Core", install_->path("var/lib/scan/vtcore.so"));
    SetRegistry("/VTUX/ScanDaemon/Plugins", install_->path("var/lib/scan/Plugins"));
    SetRegistry("/VTUX/ScanDaemon/Threads", "1");
    vt_test::DaemonProcess scand(*install_, kBin + "/vtscand", "vtscand", "vtscand.pid");
    vt_test::DaemonProcess mond(*install_, kBin + "/vtmond", "vtmond", "vtmond.pid");
    vt_test::RunResult r = scand.start();
    ASSERT_EQ(r.status, 0) << r.err;
    r = mond.start();
    ASSERT_EQ(r.status, 0) << r.err;
    StartAllRegistered();
    vt_test::Console console(*install_);
    console.add_plugin("refresh");
    ASSERT_EQ(console.run({"refresh", "vtscand"}).status, 0);

    ASSERT_EQ(regd_->stop().status, 0);
    ASSERT_EQ(regd_->start().status, 0);
    // The update daemon may ask before the watchdog is back.
    SetRegistry(kStatus, "Pending");
    EXPECT_TRUE(poll_until([&] { return console.run({"refresh", "vtscand"}).status == 0; }, 5000));
    EXPECT_TRUE(poll_until([&] { return Registry(kStatus) == "Go"; }, 5000)) << Registry(kStatus);
    SetRegistry(kStatus, "Idle");

    // The engine switch is heard again: "1" is written until the daemon has
    // placed its notification (it writes "0" first) and switched.
    install_->write_file("var/lib/scan/Plugins/update.txt", "Version: 6.001\n");
    EXPECT_TRUE(poll_until(
        [&] {
            SetRegistry("/temp/update/vtscand", "1");
            return poll_until([&] { return Registry("/VTUX/ScanDaemon/SigVersion") == "6.001"; }, 1000);
        },
        10000));
    EXPECT_TRUE(TriggerReports()) << Log();

    for (const std::string source : {"VTSCAND", "VTMOND", "VTEMCLIENT"}) {
        const std::string lost = source + " ERROR: lost the registry daemon; its notifications are placed again "
                                          "once it answers";
        const std::string back = source + " INFO: registered with the registry daemon again";
        EXPECT_TRUE(poll_until([&] { return Count(Log(), back) > 0; })) << Log();
        EXPECT_EQ(Count(Log(), lost), 1u) << Log();
        EXPECT_EQ(Count(Log(), back), 1u) << Log();
    }
    EXPECT_EQ(mond.stop().status, 0);
    EXPECT_EQ(scand.stop().status, 0);
}

// Nothing but the watchdog could notice a client killed outright: the
// client registers to be watched, so its closed heartbeat connection has
// the watchdog start it again.
TEST_F(RegistryRestart, AKilledClientIsStartedAgainByTheWatchdog)
{
    // The watchdog runs only root's programs below the installation.
    install_->write_file("var/lib/libvtux.so", "");
    install_->write_file("bin/vtemclientd", vt_test::TempInstall::read_file(kBin + "/vtemclientd"));
    chmod(install_->path("bin/vtemclientd").c_str(), 0755);
    SetRegistry("/VTUX/WatchDog/Watch/vtemclientd/Path", install_->path("bin/vtemclientd"));
    SetRegistry("/VTUX/WatchDog/Watch/vtemclientd/NoUpdateRestart", "y");
    vt_test::DaemonProcess mond(*install_, kBin + "/vtmond", "vtmond", "vtmond.pid");
    vt_test::RunResult r = mond.start();
    ASSERT_EQ(r.status, 0) << r.err;
    // The heartbeat connects from a thread of its own: the watchdog holds
    // a connection on its socket that it did not hold before. Its other
    // sockets (its own connections to the registry and the logger, made
    // again at times) are not counted.
    const std::string socket = install_->sockdir() + "/vtmond";
    const std::set<std::string> before = vt_test::accepted_connections_of(mond.pid(), socket);
    StartAllRegistered();
    EXPECT_TRUE(poll_until(
        [&] {
            for (const std::string &inode : vt_test::accepted_connections_of(mond.pid(), socket))
                if (before.count(inode) == 0)
                    return true;
            return false;
        },
        30000));

    pid_t killed = client_->pid();
    ASSERT_GT(killed, 0);
    kill(killed, SIGKILL);
    EXPECT_TRUE(poll_until([&] { return client_->running() && client_->pid() != killed; }, 60000)) << Log();
}

} // namespace
