// Auto-recovery and the crash handler, exercised in helper processes.
#include <vtux/crash.h>

#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kHelper = std::string(VT_TEST_BIN_DIR) + "/vt_crash_helper";

TEST(AutoRecovery, NeedsLdBindNow)
{
    const char *old = getenv("LD_BIND_NOW");
    std::string saved = old != nullptr ? old : "";
    unsetenv("LD_BIND_NOW");
    struct sigaction before {
    }, after{};
    sigaction(SIGSEGV, nullptr, &before);
    EXPECT_EQ(vtautorecovery_enable(kHelper.c_str(), "x"), VT_EINVAL);
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "nothing installed";
    setenv("LD_BIND_NOW", "", 1);
    EXPECT_EQ(autorecovery_enable(nullptr, nullptr), VT_EINVAL);
    if (old != nullptr)
        setenv("LD_BIND_NOW", saved.c_str(), 1);
    else
        unsetenv("LD_BIND_NOW");
}

TEST(AutoRecovery, FaultInAWorkerReexecutesWithTheStoredArgument)
{
    for (const char *mode : {"arm", "armv"}) {
        vt_test::TempInstall install;
        std::string out = install.path("restarted.txt");
        vt_test::RunResult r = vt_test::run_program({kHelper, mode, out}, {"LD_BIND_NOW=1"}, 20000);
        ASSERT_EQ(r.status, 0) << mode << ": " << r.err;
        std::istringstream first(r.out), again(vt_test::TempInstall::read_file(out));
        int pid = 0, new_pid = 0, argc = 0;
        std::string argv0, argv1, extra;
        first >> pid;
        again >> new_pid >> argc >> argv0 >> argv1;
        EXPECT_EQ(new_pid, pid) << mode; // the image is replaced in place
        EXPECT_EQ(argc, 2) << mode;
        EXPECT_EQ(argv0, kHelper) << mode;
        EXPECT_EQ(argv1, "restarted=" + out) << mode;
        EXPECT_FALSE(again >> extra) << mode;
    }
}

TEST(AutoRecovery, DisarmedFaultTakesTheDefaultAction)
{
    vt_test::RunResult r = vt_test::run_program({kHelper, "disarmed"}, {"LD_BIND_NOW=1"}, 20000);
    EXPECT_EQ(r.status, -1); // ended by the signal
}

class CrashHandler : public ::testing::Test {
protected:
    void SetUp() override
    {
        install.write_file("bin/.keep", "");
        std::string console = install.path("bin/vtsafe");
        std::string bytes = vt_test::TempInstall::read_file(kHelper);
        install.write_file("bin/vtsafe", bytes);
        chmod(console.c_str(), 0755);
    }
    vt_test::TempInstall install;
};

TEST_F(CrashHandler, RunsTheConsoleWithChAndThePid)
{
    std::string out = install.path("ch.txt");
    vt_test::RunResult r =
        vt_test::run_program({kHelper, "ch", install.root()}, {"VTCH=00", "VT_CH_OUT=" + out}, 20000);
    EXPECT_EQ(r.status, 137) << r.err;
    EXPECT_EQ(vt_test::TempInstall::read_file(out) + "\n", r.out);
}

TEST_F(CrashHandler, SecondFaultWhileHandlingEndsWith133)
{
    // The second signal reaches the handling thread itself when the first
    // fault was in the main thread (the only one).
    const struct {
        bool main_thread;
        int second;
    } cases[] = {{false, SIGABRT}, {true, SIGSEGV}};
    for (const auto &c : cases) {
        std::string out = install.path("ch.txt");
        std::vector<std::string> env{"VTCH=1", "VT_CH_OUT=" + out, "VT_CH_SIGNAL=" + std::to_string(c.second)};
        if (c.main_thread)
            env.push_back("VT_CH_MAIN_THREAD=1");
        vt_test::RunResult r = vt_test::run_program({kHelper, "ch", install.root()}, env, 20000);
        EXPECT_EQ(r.status, 133) << "main thread " << c.main_thread << ", signal " << c.second << ": " << r.err;
    }
}

TEST_F(CrashHandler, VtchZeroInstallsNothing)
{
    vt_test::RunResult r = vt_test::run_program({kHelper, "ch", install.root()}, {"VTCH=0"}, 20000);
    EXPECT_EQ(r.status, 5);
}

// The program a handler is to run passes the gate of what runs when the
// handler is set up, and the handler runs the very file that passed. Each
// setup runs the helper from its copy "bin/vtcrash" below an installation,
// which auto-recovery re-executes; the crash handler runs "bin/vtsafe".
class CrashPrograms : public ::testing::Test {
protected:
    struct Setup {
        const char *mode;
        const char *program; // what the handler runs, below the installation
        int status;          // the helper's exit status when all went well
    };
    static constexpr Setup kSetups[] = {
        {"arm", "bin/vtcrash", 0}, {"armv", "bin/vtcrash", 0}, {"ch", "bin/vtsafe", 137}};

    void SetUp() override
    {
        std::string bytes = vt_test::TempInstall::read_file(kHelper);
        for (const char *copy : {"bin/vtcrash", "bin/vtsafe"}) {
            install.write_file(copy, bytes);
            ASSERT_EQ(chmod(install.path(copy).c_str(), 0755), 0);
        }
    }

    // Runs the setup; `out` is where the program it runs writes.
    vt_test::RunResult run(const Setup &setup, const std::string &out, std::vector<std::string> env)
    {
        const bool console = std::string(setup.mode) == "ch";
        env.insert(env.end(), {"LD_BIND_NOW=1", "VTCH=1", "VT_CH_OUT=" + out});
        return vt_test::run_program({install.path("bin/vtcrash"), setup.mode, console ? install.root() : out}, env,
                                    20000);
    }

    vt_test::TempInstall install;
};

TEST_F(CrashPrograms, AProgramTheGateRefusesIsNeverArmedNorRun)
{
    for (const Setup &setup : kSetups) {
        SCOPED_TRACE(setup.mode);
        const std::string program = install.path(setup.program);
        const std::string out = install.path(std::string("out-") + setup.mode);
        ASSERT_EQ(chmod(program.c_str(), 0775), 0);
        vt_test::RunResult r = run(setup, out, {});
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_NE(r.err.find("\"" + program + "\" is writable by group or others"), std::string::npos) << r.err;
        EXPECT_NE(access(out.c_str(), F_OK), 0) << "the program ran";
    }
}

// A file put in the program's place after the setup is never what runs.
TEST_F(CrashPrograms, TheFileThatPassedRunsWhateverItsNameBecameSince)
{
    for (const Setup &setup : kSetups) {
        SCOPED_TRACE(setup.mode);
        const std::string out = install.path(std::string("out-") + setup.mode);
        const std::string swapped = install.path("swapped");
        install.write_file("swapped", "#!/bin/sh\ncase \"$1\" in restarted=*) out=\"${1#restarted=}\" ;; "
                                      "*) out=\"$VT_CH_OUT\" ;; esac\necho swapped > \"$out\"\n");
        ASSERT_EQ(chmod(swapped.c_str(), 0755), 0);
        vt_test::RunResult r = run(setup, out, {"VT_SWAP=" + swapped});
        EXPECT_EQ(r.status, setup.status) << r.err;
        // The helper's first line is its process id; the program it ran
        // writes that id first.
        const std::string pid = r.out.substr(0, r.out.find('\n'));
        EXPECT_EQ(vt_test::TempInstall::read_file(out).substr(0, pid.size()), pid);
        // Back in place for the next setup.
        install.write_file(setup.program, vt_test::TempInstall::read_file(kHelper));
        ASSERT_EQ(chmod(install.path(setup.program).c_str(), 0755), 0);
    }
}

} // namespace
