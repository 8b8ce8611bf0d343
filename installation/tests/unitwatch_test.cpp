// vtunitwatch, the main process of the units of the daemons the watchdog
// replaces, run as systemd runs it (installation/tests/unit_watcher.h) on
// the framework's test daemon: it is ready once the daemon's "-s" started
// it, then tells which process holds the daemon's PID file whoever started
// it, and never ends but on SIGTERM, once the daemon has ended; a start that
// failed ends it with the daemon's status before it is ready.
#include "installation/tests/unit_watcher.h"

#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

const std::string kWatcher = std::string(VT_TEST_BIN_DIR) + "/vtunitwatch";

// The framework's test daemon under the name of its PID file ("vttestd"),
// which is how the watcher finds the file of a daemon of the suite.
std::string test_daemon(const vt_test::TempInstall &inst)
{
    std::filesystem::create_directories(inst.path("bin"));
    std::filesystem::create_symlink(std::string(VT_TEST_BIN_DIR) + "/vt_testd", inst.path("bin/vttestd"));
    return inst.path("bin/vttestd");
}

std::string runs_as(pid_t pid)
{
    return "vttestd runs as PID " + std::to_string(pid);
}

TEST(UnitWatch, TellsWhetherTheDaemonRunsWhoeverStartedIt)
{
    vt_test::TempInstall inst;
    const std::string program = test_daemon(inst);
    vt_test::DaemonProcess daemon(inst, program, "vttestd", "vttestd.pid");
    const std::string stopped = "vttestd does not run: no process holds " + daemon.pid_file();
    installation_test::UnitWatcher watcher(inst.path("notify"));
    ASSERT_TRUE(watcher.start({kWatcher, program}));

    // Ready once its own start of the daemon succeeded.
    ASSERT_TRUE(watcher.wait_for("READY=1", 30000)) << "ended with " << watcher.exit_status();
    const pid_t first = daemon.pid();
    ASSERT_GT(first, 0);
    EXPECT_EQ(watcher.status(), runs_as(first));

    // Killed, as the watchdog kills a daemon that failed a request.
    daemon.kill_hard();
    EXPECT_TRUE(watcher.wait_for(stopped, 10000)) << watcher.status();
    // Started again outside the unit, as the watchdog and an update do.
    ASSERT_EQ(daemon.start().status, 0);
    const pid_t second = daemon.pid();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(watcher.wait_for(runs_as(second), 10000)) << watcher.status();
    // Stopped with "-k", as a unit's ExecStop= does.
    ASSERT_EQ(daemon.stop().status, 0);
    EXPECT_TRUE(watcher.wait_for(stopped, 10000)) << watcher.status();

    // Through all of it the watcher ran and said it was ready once; it ends
    // on systemd's SIGTERM.
    EXPECT_FALSE(watcher.ended());
    EXPECT_EQ(watcher.ready_count(), 1);
    watcher.terminate();
    ASSERT_TRUE(watcher.wait_ended(10000));
    EXPECT_EQ(watcher.exit_status(), 0);

    // Over an instance started by hand ("already started"), a new watcher
    // is ready at once and names that instance.
    ASSERT_EQ(daemon.start().status, 0);
    installation_test::UnitWatcher again(inst.path("notify2"));
    ASSERT_TRUE(again.start({kWatcher, program}));
    EXPECT_TRUE(again.wait_for("READY=1", 30000)) << "ended with " << again.exit_status();
    EXPECT_EQ(again.status(), runs_as(daemon.pid()));
}

// A daemon that outlasts the "-k" of the unit's stop (it ignores SIGTERM
// here) keeps the watcher, and so the unit's stop, until it has ended.
TEST(UnitWatch, EndsOnlyOnceADaemonItsStopGaveUpOnHasEnded)
{
    vt_test::TempInstall inst;
    const std::string program = test_daemon(inst);
    vt_test::DaemonProcess daemon(inst, program, "vttestd", "vttestd.pid");
    setenv("VT_TESTD_IGNORE_TERM", "1", 1);
    installation_test::UnitWatcher watcher(inst.path("notify"));
    const bool started = watcher.start({kWatcher, program});
    unsetenv("VT_TESTD_IGNORE_TERM");
    ASSERT_TRUE(started);
    ASSERT_TRUE(watcher.wait_for("READY=1", 30000)) << "ended with " << watcher.exit_status();
    const pid_t pid = daemon.pid();
    ASSERT_GT(pid, 0);

    EXPECT_NE(daemon.run({"-k"}, {"VT_TESTD_STOP_TIMEOUT=1"}).status, 0);
    ASSERT_TRUE(vt_test::process_alive(pid));
    watcher.terminate();
    EXPECT_TRUE(watcher.wait_for("vttestd is still stopping: it runs as PID " + std::to_string(pid), 10000))
        << watcher.status();
    EXPECT_FALSE(watcher.wait_ended(500));
    daemon.kill_hard();
    ASSERT_TRUE(watcher.wait_ended(10000));
    EXPECT_EQ(watcher.exit_status(), 0);
}

TEST(UnitWatch, AFailedStartEndsItWithTheDaemonsStatusBeforeItIsReady)
{
    vt_test::TempInstall inst;
    const std::string program = test_daemon(inst);
    struct Case {
        const char *what;
        std::string program;
        int status; // -1: the daemon's own "-s" status under the same conditions
    };
    const Case cases[] = {
        {"the daemon's start fails", program, -1},
        {"the program is missing", inst.path("bin/vtmissing"), 255},
    };
    setenv("VT_TESTD_FAIL_START", "1", 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int expected = c.status;
        if (expected < 0)
            expected = vt_test::run_program({c.program, "-s"}).status;
        EXPECT_NE(expected, 0);
        installation_test::UnitWatcher watcher(inst.path("notify"));
        ASSERT_TRUE(watcher.start({kWatcher, c.program}));
        EXPECT_FALSE(watcher.wait_for("READY=1", 30000));
        ASSERT_TRUE(watcher.wait_ended(10000));
        EXPECT_EQ(watcher.exit_status(), expected);
        EXPECT_EQ(watcher.ready_count(), 0);
    }
    unsetenv("VT_TESTD_FAIL_START");
}

} // namespace
