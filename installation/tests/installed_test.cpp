// A fresh installation, staged by the build's own install step, runs on its
// installed default settings file with no key written by hand: the five
// daemons start in the documented order, the console lists them, the scan
// daemon gives the verdicts of the test file and of a clean file, log
// lines reach var/log/vantrel.log, the update settings start with no
// location and take one, the daemons start again after their runtime
// folder is removed, and the watchdog brings back a killed scan daemon.
#include "installation/tests/staged.h"

#include <vt_test/poll.h>
#include <vt_test/signatures.h>

#include <vtux/libscan.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using installation_test::program;
using vt_test::poll_until;
using vt_test::test_virus;

struct Verdict {
    core_error_code rc = VT_EUNKNOWN;
    uint32_t result = 0;
    std::string threat;
};

Verdict scan(const std::string &path)
{
    libscan_request r;
    libscan_request_init(&r);
    r.path = path.c_str();
    r.common_flags = LIBSCAN_OBJECTS;
    Verdict v;
    v.rc = libscan_send_request(&r);
    v.result = r.result;
    for (libscan_object **o = r.objects; o != nullptr && *o != nullptr; o++)
        v.threat += (*o)->detail != nullptr ? (*o)->detail : "";
    libscan_request_uninit(&r);
    return v;
}

TEST(Installed, FreshInstallationRunsOnItsDefaultSettings)
{
    vt_test::TempInstall inst;
    vt_test::RunResult staged = installation_test::stage(inst);
    ASSERT_EQ(staged.status, 0) << staged.out << staged.err;
    EXPECT_EQ(installation_test::kEngineModule, installation_test::links_libclamav(inst.path("var/lib/scan/vtcore.so")));
    // The default as shipped, beside the registry's own copy, readable by
    // all; the folder of the backups that "conf load" makes.
    EXPECT_EQ(vt_test::TempInstall::read_file(inst.path("share/vtsettings.xml")),
              vt_test::TempInstall::read_file(inst.path("etc/vtsettings.xml")));
    EXPECT_EQ(std::filesystem::status(inst.path("share/vtsettings.xml")).permissions(), std::filesystem::perms(0644));
    EXPECT_TRUE(std::filesystem::is_directory(inst.path("var/backups")));

    // Started in the documented order; as locals they stop in the reverse
    // one, whatever happens below.
    vt_test::DaemonProcess regd(inst, program(inst, "vtregd"), "vtregd", "vtregd.pid");
    vt_test::DaemonProcess logd(inst, program(inst, "vtlogd"), "vtlogd", "vtlogd.pid");
    vt_test::DaemonProcess mond(inst, program(inst, "vtmond"), "vtmond", "vtmond.pid");
    vt_test::DaemonProcess scand(inst, program(inst, "vtscand"), "vtscand", "vtscand.pid");
    vt_test::DaemonProcess uprad(inst, program(inst, "vtuprad"), "", "vtuprad.pid");
    auto console = [&](const std::vector<std::string> &words) {
        std::vector<std::string> argv{program(inst, "vtsafe")};
        argv.insert(argv.end(), words.begin(), words.end());
        return vt_test::run_program(argv, {"LANG=C", "LC_ALL=C"});
    };
    // The engine module reads the official database of the machine by
    // default, which a build machine need not have: the test gives it a
    // database of its own the way the guide tells an administrator to.
    inst.write_file("var/lib/signatures/test.ndb", vt_test::ndb_line("Vantrel.Test.String", test_virus()));
    for (vt_test::DaemonProcess *d : {&regd, &logd, &mond, &scand, &uprad}) {
        vt_test::RunResult r = d->start();
        ASSERT_EQ(r.status, 0) << d->pid_file() << ": " << r.err;
        if (d == &regd) {
            vt_test::RunResult set =
                console({"registry", "setkey", "/VTUX/ScanDaemon/Database", inst.path("var/lib/signatures")});
            ASSERT_EQ(set.status, 0) << set.err;
        }
    }

    vt_test::RunResult info = console({"info"});
    ASSERT_EQ(info.status, 0) << info.err;
    for (const char *name : {"vtregd", "vtlogd", "vtmond", "vtscand", "vtuprad"}) {
        size_t at = info.out.find(" - " + std::string(name) + " ");
        ASSERT_NE(at, std::string::npos) << name << "\n" << info.out;
        std::string line = info.out.substr(at, info.out.find('\n', at) - at);
        EXPECT_EQ(line.find("unknown"), std::string::npos) << line;
    }

    inst.write_file("srv/eicar.com", test_virus());
    inst.write_file("srv/clean.txt", "Nothing to see here.\n");
    ASSERT_EQ(libscan_init2(), VT_OK);
    Verdict virus = scan(inst.path("srv/eicar.com"));
    EXPECT_EQ(virus.rc, VT_OK);
    EXPECT_TRUE(virus.result & LIBSCAN_R_INFECTED) << std::hex << virus.result;
    // The engine module names the test database's signature; the stand-in
    // engine, staged where libclamav is missing, its own.
    EXPECT_NE(virus.threat.find(installation_test::kEngineModule ? "Vantrel.Test.String" : "EICAR-Test-File"),
              std::string::npos)
        << virus.threat;
    vt_test::RunResult build = console({"registry", "getkey", "/VTUX/ScanDaemon/CoreBuildString"});
    EXPECT_EQ(installation_test::kEngineModule, build.out.rfind("libclamav ", 0) == 0) << build.out << build.err;
    Verdict clean = scan(inst.path("srv/clean.txt"));
    EXPECT_EQ(clean.rc, VT_OK);
    EXPECT_TRUE(clean.result & LIBSCAN_R_CLEAN) << std::hex << clean.result;

    const std::string log = inst.path("var/log/vantrel.log");
    auto logged = [&](const std::string &text) {
        return poll_until([&] { return vt_test::TempInstall::read_file(log).find(text) != std::string::npos; });
    };
    EXPECT_TRUE(logged("VTSCAND INFO: Vantrel Scan Daemon has started"));

    vt_test::RunResult none = console({"upra", "locations"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, " \nUpdate locations:\n \n");
    vt_test::RunResult add = console({"upra", "locations", "add", "signatures", "/srv/updates"});
    EXPECT_EQ(add.status, 0) << add.err;
    vt_test::RunResult one = console({"upra", "locations"});
    EXPECT_NE(one.out.find("   signatures\n      Path                    : /srv/updates\n"), std::string::npos)
        << one.out;

    // The runtime folder lives on a tmpfs that a reboot empties: removed
    // between a stop and a start, the daemons make it again.
    for (vt_test::DaemonProcess *d : {&uprad, &scand, &mond, &logd, &regd})
        ASSERT_EQ(d->stop().status, 0) << d->pid_file();
    std::filesystem::remove_all(inst.sockdir());
    for (vt_test::DaemonProcess *d : {&regd, &logd, &mond, &scand, &uprad}) {
        vt_test::RunResult r = d->start();
        ASSERT_EQ(r.status, 0) << d->pid_file() << ": " << r.err;
    }
    EXPECT_EQ(scan(inst.path("srv/clean.txt")).rc, VT_OK);
    vt_test::RunResult kept = console({"registry", "getkey", "/VTUX/ScanDaemon/Database"});
    EXPECT_EQ(kept.out, inst.path("var/lib/signatures") + "\n") << kept.err;

    // The scan daemon is not watched by a heartbeat: the watchdog recovers
    // it when a client's request cannot reach it (the scan client hands the
    // request to vtmond, which restarts the daemon, first as its alternate
    // instance, and answers in its place). The watchdog runs only programs
    // that root owns.
    if (geteuid() != 0) {
        libscan_uninit2();
        GTEST_SKIP() << "the watchdog restarts only programs that root owns";
    }
    pid_t before = scand.pid();
    scand.kill_hard();
    Verdict during = scan(inst.path("srv/eicar.com"));
    EXPECT_EQ(during.rc, VT_OK);
    EXPECT_TRUE(during.result & LIBSCAN_R_INFECTED) << std::hex << during.result;
    EXPECT_TRUE(poll_until([&] { return scand.running() && scand.pid() != before; }, 60000));
    EXPECT_TRUE(vt_test::wait_for_socket(scand.socket_path()));
    EXPECT_EQ(scan(inst.path("srv/clean.txt")).rc, VT_OK);
    EXPECT_TRUE(logged("Daemon vtscand is malfunctioning"));
    libscan_uninit2();
}

// The build's own install step, run twice into one folder with the engine
// module and the stand-in carrying the same time stamp (as when both were
// built within one second): the installed engine is the module wherever it
// was built, and no stand-in of the tests is installed beside it: neither
// the engine's nor the mail edition's mail-splitting library's.
TEST(Installed, StagedTwiceTheEngineIsTheModuleWhateverTheTimeStamps)
{
    struct stat engine {}, standin {};
    ASSERT_EQ(stat(VT_TEST_ENGINE_FILE, &engine), 0);
    ASSERT_EQ(stat(VT_TEST_STANDIN_FILE, &standin), 0);
    // The later of the two stamps, so that the build still counts both as
    // up to date.
    const timespec later = engine.st_mtim.tv_sec > standin.st_mtim.tv_sec ? engine.st_mtim : standin.st_mtim;
    const timespec times[2] = {later, later};
    ASSERT_EQ(utimensat(AT_FDCWD, VT_TEST_ENGINE_FILE, times, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, VT_TEST_STANDIN_FILE, times, 0), 0);

    vt_test::TempInstall inst;
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        vt_test::RunResult staged = installation_test::stage(inst);
        ASSERT_EQ(staged.status, 0) << staged.out << staged.err;
        EXPECT_EQ(installation_test::kEngineModule,
                  installation_test::links_libclamav(inst.path("var/lib/scan/vtcore.so")));
        std::set<std::string> scan_folder;
        for (const auto &entry : std::filesystem::directory_iterator(inst.path("var/lib/scan")))
            scan_folder.insert(entry.path().filename().string());
        EXPECT_EQ(scan_folder, (std::set<std::string>{"Plugins", "vtcore.so"}));
        EXPECT_FALSE(std::filesystem::exists(inst.path("var/lib/mail/libmpack.so")));
        EXPECT_TRUE(std::filesystem::is_regular_file(inst.path("var/lib/scan/Plugins/update.txt")));
    }
}

} // namespace
