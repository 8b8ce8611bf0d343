// The watched-daemon table read from a real registry, argument splitting,
// spawning, and the stop that may end in SIGKILL.
#include "daemons/vtmond/mond.h"
#include "daemons/vtmond/tests/mond_fixture.h"

#include <vt_test/planted.h>

#include <vtux/daemon.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>

#include <sstream>

namespace {

using namespace mond_test;

TEST(MondArguments, SplitAtEverySingleBlankOrTab)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(mond_split_arguments("-s -x  y"), (V{"-s", "-x", "", "y"}));
    EXPECT_EQ(mond_split_arguments(" a"), (V{"", "a"}));
    EXPECT_EQ(mond_split_arguments("a\tb "), (V{"a", "b"}));
    EXPECT_EQ(mond_split_arguments(""), V{});
    std::string many;
    for (int i = 0; i < 130; i++)
        many += "w ";
    EXPECT_EQ(mond_split_arguments(many.c_str()).size(), 126u);
}

// The transport errors of old reporters by their own names; the codes that
// reporters send today by the names of the one table of codes.
TEST(MondErrors, NamesOfTransportErrors)
{
    EXPECT_STREQ(mond_error_name(-2), "timeout");
    EXPECT_STREQ(mond_error_name(-11), "file not found");
    EXPECT_STREQ(mond_error_name(-18), "disconnected");
    EXPECT_STREQ(mond_error_name(-1), "unknown error");
    EXPECT_STREQ(mond_error_name(-19), "unknown error");
    EXPECT_STREQ(mond_error_name(0), "unknown error");
    EXPECT_STREQ(mond_error_name(static_cast<int32_t>(VT_ETIMEOUT)), "VT_ETIMEOUT");
    EXPECT_STREQ(mond_error_name(-2147483637), "VT_ENOENT");
    EXPECT_STREQ(mond_error_name(static_cast<int32_t>(0x80000007u)), "unknown error");
}

TEST(MondSpawn, ExitCodes)
{
    int code = -1;
    EXPECT_EQ(mond_spawn("/bin/true", "", static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), &code), VT_OK);
    EXPECT_EQ(mond_spawn("/bin/false", "-k", static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), &code), VT_EUNKNOWN);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(mond_spawn("/nonexistent/program", "-s", static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), &code),
              VT_EUNKNOWN);
    EXPECT_EQ(code, 1);
}

// A program that has not ended within its time (a launcher whose daemon
// never gets ready) is killed and reaped: the recovery waiting for it holds
// the daemon meanwhile. One that ends in time is not disturbed.
TEST(MondSpawn, AProgramPastItsTimeIsKilled)
{
    int code = -1;
    EXPECT_EQ(mond_spawn("/bin/sleep", "600", static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), &code, -1, 200),
              VT_ETIMEOUT);
    siginfo_t left{};
    waitid(P_ALL, 0, &left, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_EQ(left.si_pid, 0) << "the killed program was reaped";
    EXPECT_EQ(mond_spawn("/bin/true", "", static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), &code, -1,
                         vt_test::scaled_ms(10000)),
              VT_OK);
}

// The watchdog runs the program it checked from the descriptor it opened:
// a file put at the path afterwards is not what runs. A script runs by its
// path (its interpreter opens it again by name).
TEST(MondSpawn, RunsTheCheckedDescriptorUnlessItIsAScript)
{
    vt_test::TempInstall install;
    const std::string path = install.path("bin/prog");
    struct Case {
        const char *what;
        std::string checked; // the program when it was opened
        std::string later;   // put at its path after that; "" for none
        int code;            // the exit status that shows what ran
    } const cases[] = {
        {"a program replaced after the check", vt_test::TempInstall::read_file("/bin/false"),
         vt_test::TempInstall::read_file("/bin/true"), 1},
        {"a script", "#!/bin/sh\nexit 3\n", "", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        install.write_file("bin/prog", c.checked);
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        vt::unique_fd program(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(program.valid());
        if (!c.later.empty()) {
            install.write_file("bin/prog.new", c.later);
            ASSERT_EQ(chmod(install.path("bin/prog.new").c_str(), 0755), 0);
            ASSERT_EQ(rename(install.path("bin/prog.new").c_str(), path.c_str()), 0);
        }
        int code = -1;
        core_error_code rc =
            mond_spawn(path, "", static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), &code, program.get());
        EXPECT_EQ(rc, VT_EUNKNOWN);
        EXPECT_EQ(code, c.code);
    }
}

TEST(MondSpawn, DaemonRunsWithItsUsersGroupsOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing the identity needs root";
    passwd *pw = getpwnam("nobody");
    if (pw == nullptr)
        GTEST_SKIP() << "needs the user nobody";
    uid_t uid = pw->pw_uid;
    vt_test::TempInstall install;
    install.write_file("out/.keep", "");
    chmod(install.path("out").c_str(), 0777);
    chmod(install.root().c_str(), 0755);
    std::string out = install.path("out/id");
    // The user's own group, and the root group kept while the user changes.
    for (gid_t gid : {pw->pw_gid, gid_t{0}}) {
        // A marker group of the watchdog's own that must not reach the daemon.
        gid_t mine[] = {0, 4242};
        ASSERT_EQ(setgroups(2, mine), 0);
        int code = -1;
        EXPECT_EQ(mond_spawn(std::string(VT_TEST_BIN_DIR) + "/vt_idprobe", out.c_str(), uid, gid, &code), VT_OK)
            << code;
        setgroups(0, nullptr);
        std::istringstream seen(vt_test::TempInstall::read_file(out));
        unsigned u = 0, g = 0;
        ASSERT_TRUE(seen >> u >> g);
        EXPECT_EQ(u, uid);
        EXPECT_EQ(g, gid);
        for (unsigned extra; seen >> extra;)
            EXPECT_NE(extra, 4242u) << "gid " << gid;
    }
}

// A process whose PID file is "<sockdir>/<name>.pid": with `lock` it holds
// the file's lock as a daemon does, without it the file merely names it.
pid_t pid_file_process(const std::string &pid_file, bool lock)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(pid_file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (lock) {
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fcntl(fd, F_SETLK, &fl);
        }
        char text[16];
        snprintf(text, sizeof text, "%10d", static_cast<int>(getpid())); // as the daemon framework writes it
        (void)!write(fd, text, strlen(text));
        (void)!write(ready[1], "x", 1);
        for (;;)
            pause();
    }
    char byte;
    (void)!read(ready[0], &byte, 1);
    close(ready[0]);
    close(ready[1]);
    return pid;
}

bool ended(pid_t pid)
{
    int status = 0;
    return poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000);
}

// A copy of a system program as root's program "bin/<name>" of the
// installation, which the watchdog trusts.
std::string stage_copy(vt_test::TempInstall &install, const std::string &name, const char *program)
{
    install.write_file("bin/" + name, vt_test::TempInstall::read_file(program));
    const std::string path = install.path("bin/" + name);
    chmod(path.c_str(), 0755);
    return path;
}

TEST(MondStop, SigkillOnlyForTheProcessHoldingThePidFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the watchdog runs root's programs only";
    vt_test::TempInstall install;
    mond_daemon d;
    d.name = "vtmtx";
    d.path = stage_copy(install, "false", "/bin/false"); // "-k" fails with exit code 1
    char pid_file[4096];
    ASSERT_EQ(daemon_sockpath("vtmtx.pid", pid_file, sizeof pid_file), VT_OK);

    pid_t stranger = pid_file_process(pid_file, false);
    EXPECT_EQ(mond_stop_daemon(&d, MOND_KILL), VT_EUNKNOWN);
    EXPECT_EQ(kill(stranger, 0), 0) << "a process not holding the PID file was killed";
    kill(stranger, SIGKILL);
    ASSERT_TRUE(ended(stranger));

    pid_t daemon = pid_file_process(pid_file, true);
    EXPECT_EQ(mond_stop_daemon(&d, 0), VT_EUNKNOWN); // no kill without MOND_KILL
    d.no_kill = true;
    EXPECT_EQ(mond_stop_daemon(&d, MOND_KILL), VT_EUNKNOWN);
    EXPECT_EQ(kill(daemon, 0), 0);
    d.no_kill = false;
    EXPECT_EQ(mond_stop_daemon(&d, MOND_KILL), VT_OK);
    // Stopped means ended: a start from now on takes the PID file over.
    EXPECT_EQ(mond_pid_file_state(&d), mond_pid_state::left);
    EXPECT_TRUE(ended(daemon));
}

// "-k" runs only what the owner rule trusts, as "-s" does, from the
// descriptor it judged: a program that others may write, one below a folder
// they may write and one outside the installation are not run. With
// MOND_KILL the daemon is then killed at once, its kill time-out not waited
// for: no "-k" will stop it.
TEST(MondStop, RunsOnlyATrustedProgram)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the watchdog runs root's programs only";
    struct Case {
        const char *what;
        std::string program; // below the installation's "bin"; absolute: as it is
        std::function<void(vt_test::TempInstall &)> spoil;
        core_error_code stopped; // without MOND_KILL
    } const cases[] = {
        {"a trusted program", "stop", [](vt_test::TempInstall &) {}, VT_OK},
        {"a program others may write", "stop",
         [](vt_test::TempInstall &i) { ASSERT_EQ(chmod(i.path("bin/stop").c_str(), 0757), 0); }, VT_EACCESS},
        {"a program below a folder others may write", "loose/stop",
         [](vt_test::TempInstall &i) { ASSERT_EQ(chmod(i.path("bin/loose").c_str(), 0777), 0); }, VT_EACCESS},
        {"a program outside the installation", "/bin/true", [](vt_test::TempInstall &) {}, VT_EACCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vt_test::TempInstall install;
        mond_daemon d;
        d.name = "vtmtx";
        d.kill_timeout = 7200;
        d.path = c.program[0] == '/' ? c.program : stage_copy(install, c.program, "/bin/true"); // "-k" succeeds
        c.spoil(install);
        EXPECT_EQ(mond_stop_daemon(&d, 0), c.stopped);
        if (c.stopped == VT_OK)
            continue;
        char pid_file[4096];
        ASSERT_EQ(daemon_sockpath("vtmtx.pid", pid_file, sizeof pid_file), VT_OK);
        pid_t daemon = pid_file_process(pid_file, true);
        EXPECT_EQ(mond_stop_daemon(&d, MOND_KILL), VT_OK);
        const bool killed = ended(daemon);
        EXPECT_TRUE(killed) << "not killed";
        if (!killed) {
            kill(daemon, SIGKILL);
            ended(daemon);
        }
    }
}

// The process id at the start of a PID file, after the blanks the
// framework pads it with; what follows it is not looked at, and a sign or
// other white space makes no number. The file's owner comes with it.
TEST(MondPidFile, TheNumberAfterTheFrameworksBlanks)
{
    vt_test::TempInstall install;
    const std::string path = install.path("x.pid");
    struct Case {
        std::string text;
        pid_t pid;
    } const cases[] = {
        {"      4242", 4242},
        {"4242\n", 4242},
        {"   4242 and more", 4242},
        {"2147483647", INT32_MAX},
        {"+4242", -1},
        {"\t4242", -1},
        {"", -1},
        {"0", -1},
        {"2147483648", -1},
    };
    for (const Case &c : cases) {
        install.write_file("x.pid", c.text);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        uid_t uid = 12345;
        gid_t gid = 12345;
        EXPECT_EQ(mond_read_pid_file(path.c_str(), &uid, &gid), c.pid) << c.text;
        EXPECT_EQ(uid, st.st_uid);
        EXPECT_EQ(gid, st.st_gid);
    }
    uid_t uid = 12345;
    gid_t gid = 12345;
    EXPECT_EQ(mond_read_pid_file(install.path("none.pid").c_str(), &uid, &gid), -1);
    EXPECT_EQ(uid, static_cast<uid_t>(-1));
    EXPECT_EQ(gid, static_cast<gid_t>(-1));
}

// The socket folder may be the group's to write: the watchdog reads the
// PID files and its file of watched daemons there without following a link
// or waiting on a FIFO, and takes the file of watched daemons only as its
// own (root's).
TEST(MondPidFile, WhatIsPlantedInTheSocketFolderHoldsNobody)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the plantings their owner";
    for (const vt_test::PlantingCase &c : vt_test::kPlantings) {
        SCOPED_TRACE(c.what);
        vt_test::TempInstall install;
        const std::string watched = install.sockdir() + "/vtmond.watched";
        const std::string pid_file = install.sockdir() + "/x.pid";
        vt_test::Planted planted(c.kind, watched, install.path("secret"));
        vt_test::Planted pid(c.kind, pid_file, install.path("secret2"));
        ASSERT_TRUE(planted.made() && pid.made());
        pid_t read = 0;
        EXPECT_TRUE(vt_test::returns_within(
            [&] {
                mond_adopt_watches();
                read = mond_read_pid_file(pid_file.c_str(), nullptr, nullptr);
            },
            c.kind == vt_test::Planting::fifo ? watched : pid_file));
        EXPECT_FALSE(planted.opened());
        EXPECT_EQ(read, -1);
        if (c.kind == vt_test::Planting::link_to_roots_file) {
            EXPECT_FALSE(pid.opened());
        }
    }
}

class MondTable : public ::testing::Test {
protected:
    Installation inst;
    void TearDown() override { mond_free_table(); }
};

TEST_F(MondTable, EntriesSortedByPriorityAndBadOnesSkipped)
{
    const std::string w = "/VTUX/WatchDog/Watch/";
    inst.stage("vt_prog");
    ASSERT_TRUE(inst.start_registry({
        {"/VTUX/WatchDog/DefaultUser", "root"},
        {"/VTUX/WatchDog/DefaultGroup", "root"},
        {"/VTUX/WatchDog/KillTimeout", "4"},
        {w + "a/Path", "vt_prog"},
        {w + "b/Path", "vt_prog"},
        {w + "b/Command", "-x  y"},
        {w + "c/Path", "vt_prog"},
        {w + "c/Priority", "5"},
        {w + "s/Path", "vt_prog"},
        {w + "s/Name", "VTScanD"},
        {w + "s/Priority", "3x"},
        {w + "s/Uid", ""},
        {w + "s/Gid", "root"},
        {w + "s/NoKill", "Y"},
        {w + "s/NoAlternate", "yes"},
        {w + "s/KillTimeout", "10"},
        {w + "s/Failures", "7"},
        {w + "nopath/Name", "nopath"},
        {w + "missing/Path", "no_such_program"},
        {w + "baduser/Path", "vt_prog"},
        {w + "baduser/Uid", "no-such-user-here"},
        {w + "badcmd/Path", "vt_prog"},
        {w + "badcmd/Command", "-x\ny"},
        // Run as root, so only root's programs of the installation.
        {w + "outside/Path", "/bin/true"},
        {w + "foreign/Path", "vt_foreign"},
    }));
    if (geteuid() == 0) {
        inst.stage("vt_foreign");
        ASSERT_EQ(chown(inst.install.path("bin/vt_foreign").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(mond_load_defaults(), VT_OK);
    ASSERT_EQ(mond_load_table(), VT_OK);
    EXPECT_EQ(mond_table_names(), (std::vector<std::string>{"VTScanD", "c", "b", "a"}));

    mond_daemon *s = mond_find_daemon("vtscand");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->priority, 1);
    EXPECT_EQ(s->uid, 0u);
    EXPECT_EQ(s->gid, 0u);
    EXPECT_TRUE(s->no_kill);
    EXPECT_FALSE(s->no_alternate);
    EXPECT_EQ(s->kill_timeout, 10);
    EXPECT_EQ(s->failures, 7);
    EXPECT_EQ(s->path, inst.install.path("bin/vt_prog"));
    EXPECT_EQ(s->key, w + "s");
    EXPECT_EQ(mond_free_table(), VT_EAGAIN);
    mond_release_daemon("vtscand");

    mond_daemon *b = mond_find_daemon("B");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->command, "-x  y");
    EXPECT_EQ(b->priority, -1);
    EXPECT_EQ(b->kill_timeout, 0);
    mond_release_daemon("B");
    EXPECT_EQ(mond_find_daemon("nopath"), nullptr);
    EXPECT_EQ(mond_free_table(), VT_OK);
    EXPECT_TRUE(mond_table_names().empty());
}

// The numbers of an entry: one sign at most, at most 12 digits, nothing
// else; an empty value is 0 (out of "KillTimeout"'s range, so its default),
// but an empty "Priority" counts as absent.
TEST_F(MondTable, NumbersOfAnEntry)
{
    const std::string w = "/VTUX/WatchDog/Watch/";
    inst.stage("vt_prog");
    struct Case {
        const char *name, *priority, *kill_timeout;
        int32_t expected_priority, expected_timeout;
    } const cases[] = {
        {"plus", "+7", "+10", 7, 10},
        {"zero", "-0", "", 0, 0},
        {"twelve", "000000000007", "0000000000010", 7, 0},
        {"blank", " 7", " 10", -1, 0},
        {"after", "7 ", "10x", -1, 0},
        {"empty", "", "4", -1, 0},
        {"high", "256", "7201", -1, 0},
    };
    Keys keys = {{"/VTUX/WatchDog/DefaultUser", "root"}, {"/VTUX/WatchDog/DefaultGroup", "root"}};
    for (const Case &c : cases) {
        keys.emplace_back(w + c.name + "/Path", "vt_prog");
        keys.emplace_back(w + c.name + "/Priority", c.priority);
        keys.emplace_back(w + c.name + "/KillTimeout", c.kill_timeout);
    }
    ASSERT_TRUE(inst.start_registry(keys));
    ASSERT_EQ(mond_load_defaults(), VT_OK);
    ASSERT_EQ(mond_load_table(), VT_OK);
    for (const Case &c : cases) {
        mond_daemon *d = mond_find_daemon(c.name);
        ASSERT_NE(d, nullptr) << c.name;
        EXPECT_EQ(d->priority, c.expected_priority) << c.name;
        EXPECT_EQ(d->kill_timeout, c.expected_timeout) << c.name;
        mond_release_daemon(c.name);
    }
}

// The watchdog runs as root only what nobody but root could have put in
// place: a program that is a link (even to root's own program) or that
// group or others may write is skipped when the table is read, with the
// reason in the log line, and one that became so since is not started.
TEST_F(MondTable, ProgramsThatAreLinksOrWritableByOthersAreNotRun)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the watchdog runs root's programs only";
    const std::string w = "/VTUX/WatchDog/Watch/";
    inst.stage("vt_prog");
    const std::string prog = inst.install.path("bin/vt_prog");
    struct Case {
        const char *name;                               // of the entry and of its program in "bin"
        std::function<void(const std::string &)> spoil; // the program's path
        std::string fault;
    } const cases[] = {
        {"vt_link", [&](const std::string &p) { ASSERT_EQ(symlink(prog.c_str(), p.c_str()), 0); },
         "is a symbolic link"},
        {"vt_groupw", [](const std::string &p) { ASSERT_EQ(chmod(p.c_str(), 0775), 0); },
         "is writable by group or others"},
        {"vt_otherw", [](const std::string &p) { ASSERT_EQ(chmod(p.c_str(), 0757), 0); },
         "is writable by group or others"},
        {"vt_foreign", [](const std::string &p) { ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0); },
         "belongs to a user who may not own it"},
        {"vt_twice",
         [](const std::string &p) {
             unlink((p + ".2").c_str());
             ASSERT_EQ(link(p.c_str(), (p + ".2").c_str()), 0);
         },
         "has more than one name (a hard link)"},
    };
    Keys keys = {{"/VTUX/WatchDog/DefaultUser", "root"}, {"/VTUX/WatchDog/DefaultGroup", "root"}};
    for (const Case &c : cases)
        keys.emplace_back(w + c.name + "/Path", c.name);
    ASSERT_TRUE(inst.start_registry(keys));
    ASSERT_EQ(mond_load_defaults(), VT_OK);

    // Spoiled before the table is read: skipped.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = inst.install.path(std::string("bin/") + c.name);
        if (std::string(c.name) != "vt_link")
            inst.stage(c.name);
        c.spoil(path);
        EXPECT_EQ(mond_program_fault(path), c.fault);
    }
    ASSERT_EQ(mond_load_table(), VT_OK);
    EXPECT_TRUE(mond_table_names().empty()) << ::testing::PrintToString(mond_table_names());
    EXPECT_EQ(mond_program_fault(prog), "");

    // Spoiled after: the entries are read, but none is started.
    for (const Case &c : cases)
        unlink(inst.install.path(std::string("bin/") + c.name).c_str());
    for (const Case &c : cases)
        inst.stage(c.name);
    ASSERT_EQ(mond_free_table(), VT_OK);
    ASSERT_EQ(mond_load_table(), VT_OK);
    ASSERT_EQ(mond_table_names().size(), std::size(cases));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = inst.install.path(std::string("bin/") + c.name);
        if (std::string(c.name) == "vt_link")
            unlink(path.c_str());
        c.spoil(path);
        mond_daemon *d = mond_find_daemon(c.name);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(mond_start_one(d, 0), VT_EACCESS);
        mond_release_daemon(c.name);
    }
    EXPECT_TRUE(inst.order_log().empty()) << ::testing::PrintToString(inst.order_log());
}

TEST_F(MondTable, FailureCountersWrittenOnlyWhenSwitchedOn)
{
    const std::string w = "/VTUX/WatchDog/Watch/";
    inst.stage("vt_prog");
    ASSERT_TRUE(inst.start_registry({{"/VTUX/WatchDog/DefaultUser", "root"},
                                     {"/VTUX/WatchDog/DefaultGroup", "root"},
                                     {w + "a/Path", "vt_prog"},
                                     {w + "a/UpdateNotification", "1"},
                                     {w + "b/Path", "vt_prog"}}));
    ASSERT_EQ(mond_load_defaults(), VT_OK);
    ASSERT_EQ(mond_load_table(), VT_OK);
    mond_daemon *a = mond_find_daemon("a");
    ASSERT_NE(a, nullptr);
    a->failures = 3;
    mond_release_daemon("a");
    mond_save_failures();
    EXPECT_EQ(inst.get(w + "a/Failures"), "<absent>");
    EXPECT_EQ(mond_set_update_keys(), 0);
    EXPECT_EQ(inst.get("/temp/update/a"), "1");
    EXPECT_EQ(inst.get("/temp/update/b"), "<absent>");
}

} // namespace
