// Command line, usage texts and life cycle of the framework, driven through
// the small test daemon as a real program.
#include <vtux/version.h>

#include <vt_test/daemon_process.h>
#include <vt_test/planted.h>
#include <vt_test/poll.h>

#include <gtest/gtest.h>

#include <regex>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace {

const std::string kProgram = VT_TEST_BIN_DIR "/vt_testd";
const std::string kVersion = "vttestd version 1.2.3\n";
const std::string kTable = "Usage: " + kProgram +
                           " <option>\n"
                           "Where <option> can be one of:\n"
                           "  -s, --start                 Create a daemon process\n"
                           "  -k, --stop                  Stop the daemon process\n"
                           "  -h, --help                  Show this help\n"
                           "  -V, --version               Print version information\n"
                           "      --ping                  Answer pong on standard output; this description \n"
                           "                              is long enough to be wrapped\n";

struct CliCase {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out;
    std::string err;
};

TEST(DaemonCommandLine, UsageVersionAndOptionErrors)
{
    vt_test::TempInstall install;
    const CliCase cases[] = {
        {"no argument", {}, {}, 1, kVersion + kTable, ""},
        {"help", {"-h"}, {}, 0, kVersion + kTable, ""},
        {"long help", {"--help"}, {}, 0, kVersion + kTable, ""},
        {"one-line usage",
         {"-h"},
         {"VT_TESTD_USAGE_STYLE=0"},
         0,
         kVersion + "Usage: " + kProgram + " -s, --start | -k, --stop | -h, --help | -V, --version | , --ping\n",
         ""},
        {"version kept modulo 256", {"-V"}, {}, 0, kVersion, ""},
        {"unknown option", {"-x"}, {}, 255, "Unknown option \"-x\"\n\n" + kVersion + kTable, ""},
        {"start with version", {"-s", "-V"}, {}, 5, "", "Invalid combination of parameters\n"},
        {"stop with help", {"-k", "-h"}, {}, 5, "", "Invalid combination of parameters\n"},
        {"foreground handler", {"--ping"}, {}, 0, "pong\n", ""},
        {"stop, nothing runs", {"-k"}, {}, 0, "", ""},
    };
    for (const CliCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{kProgram};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        vt_test::RunResult r = vt_test::run_program(argv, c.env);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(DaemonCommandLine, AttachedVersionRecordIsPrinted)
{
    vt_test::TempInstall install;
    version_info record{};
    snprintf(record.company, sizeof record.company, "Vantrel");
    snprintf(record.name, sizeof record.name, "Test Daemon");
    record.major = 4;
    record.minor = 5;
    record.revision = 6;
    char line[200];
    libversion_sprintf(line, sizeof line, "%F", &record);
    ASSERT_NE(std::string(line), "");
    vt_test::RunResult r = vt_test::run_program({kProgram, "-V"}, {"VT_TESTD_VERSION_RECORD=1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(line) + "\n");
    r = vt_test::run_program({kProgram, "-h"}, {"VT_TESTD_VERSION_RECORD=1"});
    EXPECT_EQ(r.out, std::string(line) + "\n" + kTable);
}

TEST(DaemonCommandLine, StopWithUnlockedPidFileDoesNothing)
{
    vt_test::TempInstall install;
    install.write_file("run/vttestd.pid", "         1");
    vt_test::RunResult r = vt_test::run_program({kProgram, "-k"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// The socket folder may be the group's to write: "-k" signals only the
// process that holds the PID file's lock, never one that a file somebody
// else made and locks merely names, and whatever is planted at the name
// (a link, a FIFO, a file of another user) stops nothing, holds nobody and
// is told: "-k" cannot say that nothing runs.
TEST(DaemonCommandLine, StopSignalsOnlyTheProcessHoldingThePidFile)
{
    vt_test::TempInstall install;
    const std::string pid_file = install.sockdir() + "/vttestd.pid";
    pid_t victim = fork();
    if (victim == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(victim, 0);
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    if (holder == 0) {
        close(release[1]);
        int fd = open(pid_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        char text[16];
        snprintf(text, sizeof text, "%10d", static_cast<int>(victim));
        struct flock whole {};
        whole.l_type = F_WRLCK;
        if (fd < 0 || write(fd, text, 10) != 10 || fcntl(fd, F_SETLK, &whole) != 0)
            _exit(1);
        char byte;
        (void)!read(release[0], &byte, 1);
        _exit(0);
    }
    close(release[0]);
    ASSERT_NE(vt_test::wait_for_pid_lock(pid_file), 0);
    vt_test::RunResult r = vt_test::run_program({kProgram, "-k"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error: the PID file \"" + pid_file + "\" names process " + std::to_string(victim) +
                         ", which does not hold it; nothing is stopped\n");
    EXPECT_TRUE(vt_test::process_alive(victim));
    close(release[1]);
    waitpid(holder, nullptr, 0);
    kill(victim, SIGKILL);
    waitpid(victim, nullptr, 0);

    if (geteuid() != 0)
        return;
    for (const vt_test::PlantingCase &c : vt_test::kPlantings) {
        SCOPED_TRACE(c.what);
        unlink(pid_file.c_str());
        vt_test::Planted planted(c.kind, pid_file, install.path("secret"));
        ASSERT_TRUE(planted.made());
        r = vt_test::run_program({kProgram, "-k"}, {}, 10000);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err,
                  "Error: the PID file \"" + pid_file + "\" " + vt::describe(c.fault) + "; nothing is stopped\n");
        EXPECT_FALSE(planted.opened());
    }
}

TEST(DaemonLifeCycle, StartWritesLockedPidFileAndStopRemovesIt)
{
    vt_test::TempInstall install;
    vt_test::DaemonProcess d(install, kProgram, "vttestd", "vttestd.pid");
    vt_test::RunResult r = d.start();
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = vt_test::TempInstall::read_file(d.pid_file());
    ASSERT_EQ(text.size(), 10u);
    EXPECT_EQ(std::stoi(text), d.pid());
    EXPECT_TRUE(d.running());

    r = d.run({"-s"});
    EXPECT_EQ(r.status, 128);
    EXPECT_EQ(r.err, "vttestd is already started\n");
    EXPECT_EQ(vt_test::TempInstall::read_file(d.pid_file()), text); // untouched

    pid_t pid = d.pid();
    r = d.stop();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, 9), "Stopping ");
    EXPECT_EQ(r.out.substr(r.out.size() - 6), " done\n");
    EXPECT_FALSE(std::ifstream(d.pid_file()).good());
    EXPECT_FALSE(std::ifstream(d.socket_path()).good());
    EXPECT_NE(kill(pid, 0), 0);
}

// A service manager reads the PID file once the start command has ended
// and supervises the process it names; that process must be its child by
// then, not still the intermediate's.
// "-k" leaves the mark of an ordered stop (by which the watchdog leaves the
// daemon down) whether or not the daemon ran, and before the daemon is
// gone; a start takes it away, and a crash leaves none.
TEST(DaemonLifeCycle, StopLeavesTheMarkOfAnOrderedStopUntilTheNextStart)
{
    vt_test::TempInstall install;
    vt_test::DaemonProcess d(install, kProgram, "vttestd", "vttestd.pid");
    const std::string mark = install.sockdir() + "/vttestd.stopped";
    auto marked = [&] {
        struct stat st {};
        return lstat(mark.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    struct Step {
        const char *what;
        std::function<int()> act;
        int status;
        bool marked;
    } const steps[] = {
        {"stop of a daemon that never ran", [&] { return d.run({"-k"}).status; }, 0, true},
        {"start", [&] { return d.start().status; }, 0, false},
        {"stop", [&] { return d.stop().status; }, 0, true},
        {"start again", [&] { return d.start().status; }, 0, false},
        {"crash", [&] { return d.kill_hard(), 0; }, 0, false},
        {"stop after the crash", [&] { return d.run({"-k"}).status; }, 0, true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.act(), step.status);
        EXPECT_EQ(marked(), step.marked);
    }
}

// A daemon whose PID file somebody removed still serves its socket: "-k"
// finds no PID file, yet does not say that nothing runs.
TEST(DaemonCommandLine, StopTellsOfAnInstanceWhosePidFileWasRemoved)
{
    vt_test::TempInstall install;
    vt_test::DaemonProcess d(install, kProgram, "vttestd", "vttestd.pid");
    ASSERT_EQ(d.start().status, 0);
    const pid_t pid = d.pid();
    ASSERT_EQ(unlink(d.pid_file().c_str()), 0);
    vt_test::RunResult r = d.run({"-k"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error: process " + std::to_string(pid) + " serves \"" + d.socket_path() +
                         "\" but holds no PID file \"" + d.pid_file() + "\"; nothing is stopped\n");
    EXPECT_TRUE(vt_test::process_alive(pid));
    EXPECT_FALSE(std::ifstream(install.sockdir() + "/vttestd.stopped").good());
    kill(pid, SIGTERM);
    EXPECT_TRUE(vt_test::poll_until([&] { return vt_test::live_children(kProgram).empty(); }, 10000));
}

TEST(DaemonLifeCycle, StartEndsOnlyOnceTheDaemonLeftItsIntermediateParent)
{
    vt_test::TempInstall install;
    vt_test::DaemonProcess d(install, kProgram, "vttestd", "vttestd.pid");
    vt_test::RunResult r = d.run({"-s"});
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t pid = d.pid();
    ASSERT_GT(pid, 0);
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string self, name, state;
    pid_t parent = 0;
    stat >> self >> name >> state >> parent;
    EXPECT_EQ(parent, getpid()); // the test is the reaper of the processes it starts
}

TEST(DaemonLifeCycle, FailingBodyMakesTheLauncherFail)
{
    vt_test::TempInstall install;
    vt_test::DaemonProcess d(install, kProgram, "vttestd", "vttestd.pid");
    vt_test::RunResult r = d.start({"VT_TESTD_FAIL_START=1"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(d.running());
}

// A daemon killed before it was ready cannot say so itself: its start
// fails and says how it ended.
TEST(DaemonLifeCycle, DaemonKilledBeforeItWasReadyFailsItsStartWithAReason)
{
    vt_test::TempInstall install;
    vt_test::DaemonProcess d(install, kProgram, "vttestd", "vttestd.pid");
    vt_test::RunResult r = d.start({"VT_TESTD_DIE_START=1"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("Error: vttestd \\(PID [0-9]+\\) ended before it was ready: it was killed or crashed\n")))
        << r.err;
    EXPECT_FALSE(d.running());
}

TEST(DaemonLifeCycle, KilledDaemonLeavesPidFileThatTheNextStartTakesOver)
{
    vt_test::TempInstall install;
    vt_test::DaemonProcess d(install, kProgram, "vttestd", "vttestd.pid");
    ASSERT_EQ(d.start().status, 0);
    pid_t first = d.pid();
    d.kill_hard();
    ASSERT_TRUE(std::ifstream(d.pid_file()).good());
    vt_test::RunResult r = d.start();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(d.pid(), first);
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.stop().status, 0);
}

TEST(DaemonLifeCycle, DaemonIgnoringTermFailsToStopUnlessKilled)
{
    vt_test::TempInstall install;
    vt_test::DaemonProcess d(install, kProgram, "vttestd", "vttestd.pid");
    const std::vector<std::string> env{"VT_TESTD_IGNORE_TERM=1", "VT_TESTD_STOP_TIMEOUT=1"};
    ASSERT_EQ(d.start(env).status, 0);
    pid_t pid = d.pid();
    vt_test::RunResult r = d.run({"-k"}, env);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Stopping . failed\n");
    EXPECT_EQ(r.err, "Failed to stop vttestd (" + std::to_string(pid) + ")\n");
    EXPECT_TRUE(d.running());

    r = d.run({"-K"}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Stopping . done (killed)\n");
    EXPECT_FALSE(std::ifstream(d.pid_file()).good());
}

TEST(DaemonLifeCycle, ForegroundRunLocksPidFileAndStopsOnInterrupt)
{
    vt_test::TempInstall install;
    vt_test::DaemonProcess d(install, kProgram, "vttestd", "vttestd.pid");
    pid_t child = fork();
    if (child == 0) {
        execl(kProgram.c_str(), kProgram.c_str(), "-d", static_cast<char *>(nullptr));
        _exit(127);
    }
    struct Reaper { // kills the foreground instance when the test stops early
        pid_t pid;
        ~Reaper()
        {
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{child};
    ASSERT_TRUE(vt_test::wait_for_socket(d.socket_path()));
    EXPECT_EQ(d.pid(), child);
    vt_test::RunResult second = d.run({"-s"});
    EXPECT_EQ(second.status, 128); // the foreground instance holds the PID file
    kill(child, SIGINT);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    reaper.pid = 0;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::ifstream(d.pid_file()).good());
}

// The socket folder: made when missing (with its parents), taken when it is
// safe (the group may write to it), refused with its path when it is a
// link, not a folder, writable by others or owned by another user than root
// or the caller; nothing is made in or through a refused one.
TEST(DaemonLifeCycle, SocketFolderIsMadeWhenMissingAndRefusedWhenUnsafe)
{
    using vt_test::TempInstall;
    struct Case {
        const char *what;
        bool needs_root;
        std::function<void(TempInstall &)> prepare;
        std::string refusal; // the message's text after the path; empty: the daemon starts
        mode_t mode = 0755;  // of the folder the daemon started in
    } const cases[] = {
        {"missing with its parents", false, [](TempInstall &i) { i.move_sockdir("var/run/Vantrel"); }, ""},
        {"removed after a stop", false,
         [](TempInstall &i) {
             vt_test::DaemonProcess first(i, kProgram, "vttestd", "vttestd.pid");
             ASSERT_EQ(first.start().status, 0);
             ASSERT_EQ(first.stop().status, 0);
             vt_test::remove_tree(i.sockdir());
         },
         ""},
        // Root's when the tests run as root (as in CI), else the caller's.
        {"writable by the group", false, [](TempInstall &i) { chmod(i.sockdir().c_str(), 0775); }, "", 0775},
        {"a link to a folder", false,
         [](TempInstall &i) {
             mkdir(i.path("elsewhere").c_str(), 0755);
             rmdir(i.sockdir().c_str());
             ASSERT_EQ(symlink(i.path("elsewhere").c_str(), i.sockdir().c_str()), 0);
         },
         " is a symbolic link; it is not used"},
        {"a link to nothing", false,
         [](TempInstall &i) {
             rmdir(i.sockdir().c_str());
             ASSERT_EQ(symlink(i.path("elsewhere").c_str(), i.sockdir().c_str()), 0);
         },
         " is a symbolic link; it is not used"},
        {"writable by others", false, [](TempInstall &i) { chmod(i.sockdir().c_str(), 0757); },
         " is writable by group or others; it is not used"},
        {"writable by everyone", false, [](TempInstall &i) { chmod(i.sockdir().c_str(), 0777); },
         " is writable by group or others; it is not used"},
        {"a file", false,
         [](TempInstall &i) {
             rmdir(i.sockdir().c_str());
             i.write_file("run", "");
         },
         " is not a folder; it is not used"},
        {"another user's", true, [](TempInstall &i) { ASSERT_EQ(chown(i.sockdir().c_str(), 65534, 65534), 0); },
         " belongs to a user who may not own it; it is not used"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0)
            continue;
        TempInstall install;
        c.prepare(install);
        auto exists = [](const std::string &path) {
            struct stat st {};
            return lstat(path.c_str(), &st) == 0;
        };
        const std::string elsewhere = install.path("elsewhere");
        const bool had_elsewhere = exists(elsewhere);
        vt_test::DaemonProcess d(install, kProgram, "vttestd", "vttestd.pid");
        vt_test::RunResult r = d.start();
        if (c.refusal.empty()) {
            ASSERT_EQ(r.status, 0) << r.err;
            struct stat st {};
            ASSERT_EQ(lstat(install.sockdir().c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            EXPECT_EQ(st.st_uid, geteuid());
            EXPECT_TRUE(d.running());
            EXPECT_EQ(d.stop().status, 0);
            continue;
        }
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Error: the socket folder \"" + install.sockdir() + "\"" + c.refusal + "\n");
        EXPECT_FALSE(d.running());
        // Nothing was made at the name or where a link points.
        EXPECT_EQ(exists(elsewhere), had_elsewhere);
        for (const std::string &made : {install.sockdir() + "/vttestd.pid", elsewhere + "/vttestd.pid"})
            EXPECT_FALSE(exists(made)) << made;
    }
}

} // namespace
