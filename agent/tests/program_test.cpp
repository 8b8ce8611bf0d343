// vtemagentd's command line, its PID file and its start and stop, run as
// the real program.
#include "agent/tests/agent_fixture.h"

#include <agentfw/agent_link.h>
#include <vt_test/planted.h>
#include <vt_test/poll.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

using agent_test::kAgentProgram;

// The program's path goes in front as argv[0], and the usage text that the tests expect names this
// same path. The result carries exit status, stdout and stderr separately, so a test can tell
// which stream a message went to.
vt_test::RunResult RunAgent(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{kAgentProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    return vt_test::run_program(argv);
}

// The trailing newline is kept, because callers put the usage text directly behind it.
std::string VersionLine()
{
    vt_test::RunResult r = RunAgent({"-V"});
    return r.out;
}

// lstat looks at the name itself, so even a symbolic link whose target is gone counts as existing.
// A lookup that fails for another reason counts as absent.
bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(AgentCommandLine, OptionsMessagesAndStatuses)
{
    vt_test::TempInstall install;
    // The version is asked of the program, so a new version number needs no change here; only its
    // prefix and final newline are fixed. The prefix check also proves the string is not empty
    // before back() is called.
    const std::string version = VersionLine();
    ASSERT_EQ(version.rfind("Vantrel Management Agent version ", 0), 0u) << version;
    ASSERT_EQ(version.back(), '\n');
    const std::string usage = version + "Usage: " + kAgentProgram +
                              " <option>\n"
                              "Where <option> can be one of:\n"
                              "  -s, --start                 Create a daemon process\n"
                              "  -k, --stop                  Stop the daemon process\n"
                              "  -h, --help                  Show this help\n"
                              "  -V, --version               Print version information\n";
    // Repeating one option is accepted, while two different actions, or a path without an action,
    // give 251. An unknown option is reported on stdout together with the usage, whereas a missing
    // path value and a bad combination go to stderr alone.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } const cases[] = {
        {"no argument", {}, 1, usage, ""},
        {"help", {"-h"}, 0, usage, ""},
        {"long help", {"--help"}, 0, usage, ""},
        {"version", {"--version"}, 0, version, ""},
        {"repeated option", {"-V", "-V"}, 0, version, ""},
        {"unknown option", {"-x"}, 255, "Unknown option \"-x\"\n\n" + usage, ""},
        {"path without value", {"-V", "-i"}, 255, "", "Error: the product install path is missing\n"},
        {"path alone", {"-i", "/opt/x"}, 251, "", "Invalid combination of parameters\n"},
        {"long path alone", {"--ipath", "/opt/x"}, 251, "", "Invalid combination of parameters\n"},
        {"start and stop", {"-s", "-k"}, 251, "", "Invalid combination of parameters\n"},
        {"help and version", {"-h", "-V"}, 251, "", "Invalid combination of parameters\n"},
        {"stop, nothing runs", {"-k"}, 0, "", ""},
    };
    for (const Case &c : cases) {
        // The checks below do not end the test, so the remaining cases still run and the trace
        // tells which one failed.
        SCOPED_TRACE(c.what);
        vt_test::RunResult r = RunAgent(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(AgentCommandLine, StaleUnlockedPidFileIsRemovedSilently)
{
    vt_test::TempInstall install;
    std::string pid_file = install.sockdir() + "/vtemagentd.pid";
    // Five blanks and five digits make the ten characters that a running agent's file has too. The
    // temporary stream closes at the end of this statement, so the text is on disk, and no lock is
    // held, before the agent runs.
    std::ofstream(pid_file) << "     99999";
    vt_test::RunResult r = RunAgent({"-k"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(Exists(pid_file));
}

class AgentProgram : public agent_test::AgentTest {};

TEST_F(AgentProgram, StartLocksThePidFileAndASecondStartLeavesItAlone)
{
    StartAgent();
    const std::string pid_file = agent_->pid_file();
    const std::string text = vt_test::TempInstall::read_file(pid_file);
    ASSERT_EQ(text.size(), 10u);
    // stoi skips the leading blanks. The number in the file has to be the process that holds the
    // lock, not merely some valid PID.
    EXPECT_EQ(std::stoi(text), vt_test::wait_for_pid_lock(pid_file));
    // The key is computed here with ftok rather than AgentLinkKey, so a change of the key's
    // derivation fails the test. ftok uses only the low eight bits of the number, 0xe9.
    key_t key = ftok(install_->root().c_str(), 0x2be9);
    // Without IPC_CREAT msgget only finds a queue, so success means the agent made it.
    int queue = msgget(key, 0);
    ASSERT_GE(queue, 0);
    struct msqid_ds ds;
    ASSERT_EQ(msgctl(queue, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0660u);

    vt_test::RunResult again = agent_->run({"-s"});
    EXPECT_EQ(again.status, 128);
    EXPECT_EQ(again.err, "Vantrel Management Agent is already started\n");
    EXPECT_EQ(vt_test::TempInstall::read_file(pid_file), text);

    // Read before the stop, since the PID file is gone afterwards.
    pid_t pid = agent_->pid();
    vt_test::RunResult stop = agent_->stop();
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.out.rfind("Stopping ", 0), 0u) << stop.out;
    EXPECT_EQ(stop.out.substr(stop.out.size() - 6), " done\n");
    EXPECT_FALSE(Exists(pid_file));
    // Signal 0 delivers nothing; it only asks whether the process still exists.
    EXPECT_NE(kill(pid, 0), 0);
    // The agent removes what it owns of the link.
    EXPECT_LT(msgget(key, 0), 0);
    EXPECT_LT(shmget(key, 0, 0), 0);
}

// The socket folder may be the group's to write: whatever a member put at
// the PID file's name is never followed nor written, holds no start (it is
// cleared, as every daemon of the suite clears it) and is no agent to stop
// ("-k" says so).
TEST_F(AgentProgram, APlantedPidFileIsClearedUnopened)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the plantings their owner";
    const std::string pid_file = agent_->pid_file();
    for (const vt_test::PlantingCase &c : vt_test::kPlantings) {
        SCOPED_TRACE(c.what);
        vt_test::Planted planted(c.kind, pid_file, install_->path("secret"));
        ASSERT_TRUE(planted.made());
        vt_test::RunResult stop = agent_->run({"-k"});
        EXPECT_EQ(stop.status, 255);
        EXPECT_EQ(stop.err,
                  "Error: the PID file \"" + pid_file + "\" " + vt::describe(c.fault) + "; nothing is stopped\n");
        // Checked before the start, because the agent then puts its own file at this name.
        EXPECT_FALSE(planted.opened());
        StartAgent();
        EXPECT_EQ(std::stoi(vt_test::TempInstall::read_file(pid_file)), agent_->pid());
        EXPECT_EQ(agent_->stop().status, 0);
        // Had the stop or the start written through the link, the text of the target would have
        // changed.
        if (c.kind == vt_test::Planting::link_to_roots_file)
            EXPECT_EQ(vt_test::TempInstall::read_file(install_->path("secret")), "root's");
    }
}

TEST_F(AgentProgram, ThePathOptionWinsOverTheEnvironment)
{
    const std::string other = install_->make_keyed_folder("other", {AGENT_IPC_KEY_ID});
    vt_test::RunResult r = agent_->run({"--ipath", other, "-s"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Exists(other + "/var/vtem/agentdata/emevents"));
    EXPECT_TRUE(Exists(other + "/var/log/vtemagentd.log"));
    EXPECT_FALSE(Exists(install_->path("var/vtem")));
    // The queue's key comes from the folder given by the option. This is looked up before the
    // stop, which removes the queue.
    EXPECT_GE(msgget(ftok(other.c_str(), 0x2be9), 0), 0);
    EXPECT_EQ(agent_->stop().status, 0);
}

TEST_F(AgentProgram, FailingStartIsReportedAndLeavesNoPidFile)
{
    // The installation path lies below a file: nothing can be made there,
    // so the agent link has no key.
    install_->write_file("plain", "x");
    vt_test::RunResult r = agent_->run({"-s", "-i", install_->path("plain/inst")});
    EXPECT_EQ(r.status, 255);
    // The same error number twice: 4022 is 0xfb6, padded to eight digits.
    const std::string thrown = "THROW EX: err: 4022, 00000fb6.";
    // Keeps the subtraction below from wrapping. Only the end of the output is compared, so text
    // may precede it.
    ASSERT_GE(r.out.size(), thrown.size());
    EXPECT_EQ(r.out.substr(r.out.size() - thrown.size()), thrown);
    EXPECT_FALSE(Exists(agent_->pid_file()));
    EXPECT_FALSE(agent_->running());
}

// The PID file's folder follows the rule of every daemon's socket folder:
// made with its parents when missing, refused with its path when unsafe.
TEST_F(AgentProgram, PidFileFolderIsMadeWhenMissingAndRefusedWhenALink)
{
    mkdir(install_->path("elsewhere").c_str(), 0755);
    ASSERT_EQ(symlink(install_->path("elsewhere").c_str(), install_->path("linked").c_str()), 0);
    struct Case {
        const char *what;
        const char *folder; // below the installation
        int status;
        std::string err;
    } const cases[] = {
        {"missing with its parents", "var/run/Vantrel", 0, ""},
        {"a link", "linked", 255,
         "Error: the socket folder \"" + install_->path("linked") + "\" is a symbolic link; it is not used\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        install_->move_sockdir(c.folder);
        // Built again after the move, so that it starts from the installation's new socket folder.
        agent_ = std::make_unique<vt_test::DaemonProcess>(*install_, kAgentProgram, "", "vtemagentd.pid");
        vt_test::RunResult r = agent_->start();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        if (c.status == 0) {
            struct stat st {};
            ASSERT_EQ(lstat(install_->sockdir().c_str(), &st), 0);
            // The mask includes the set-ID and sticky bits, so 0755 must be the exact mode.
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            EXPECT_TRUE(agent_->running());
            EXPECT_EQ(agent_->stop().status, 0);
        }
    }
    // The refused start must not have left a file behind the link either.
    EXPECT_FALSE(Exists(install_->path("elsewhere/vtemagentd.pid")));
}

TEST_F(AgentProgram, AnAgentThatDoesNotEndIsKilledAndANewStartTakesOver)
{
    StartAgent();
    pid_t pid = agent_->pid();
    ASSERT_GT(pid, 0);
    // A stopped process keeps SIGTERM pending, while SIGKILL ends it even so. The stop therefore
    // has to run out of patience and print "(killed)".
    ASSERT_EQ(kill(pid, SIGSTOP), 0); // takes SIGTERM but cannot act on it
    vt_test::RunResult stop = agent_->run({"-k"});
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.out, "Stopping .......... done (killed)\n");
    // A killed process still answers signal 0 until its parent reaps it, so the agent no longer
    // running is accepted as well.
    EXPECT_TRUE(vt_test::poll_until([&] { return kill(pid, 0) != 0 || !agent_->running(); }, 10000));

    // Its PID file and its link objects are left behind; the next start
    // takes both over.
    StartAgent();
    EXPECT_NE(agent_->pid(), pid);
    // The client exits with 2 if it cannot open the queue and table and with 4 if the registration
    // cannot be sent, so status 0 shows that the new agent's link is usable. No "policy" line
    // follows the counter, as the product has no folders.
    vt_test::RunResult client = Client({"register", agent_test::kProduct, "show", agent_test::kProduct});
    EXPECT_EQ(client.status, 0) << client.err;
    EXPECT_EQ(client.out, "counter 1\n");
}

} // namespace
