// The patch console plug-in run as "vtsafe patch ..." on a temporary
// installation with signed XAR packages built in the test: listings and
// their filters, install and uninstall, the machine-readable layout, a
// package the signature gate refuses, a console waiting for the patch lock
// and one that finds something else at the lock's name.
#include "scripting/patch/tests/patch_fixture.h"

#include <vt_test/console.h>
#include <vt_test/daemon_process.h>
#include <vt_test/planted.h>
#include <vt_test/poll.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace patch_test {
namespace {

const std::string kRule(78, '=');

// Builds the text the plug-in prints for one patch. Date and description are constants because
// desc() leaves those fields at their defaults, so every package built through it shares them.
std::string entry(int id, const char *impact, const char *state, const char *summary)
{
    return "Patch number: " + std::to_string(id) + "\nPatch impact: " + impact +
           "\nPatch release date: Mon Apr  5 10:20:30 2021\nState: " + state + "\nSummary: " + summary +
           "\nDescription: plain description\n" + kRule + "\n";
}

class PatchPlugin : public PatchTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first because the console is built on install_.
        PatchTest::SetUp();
        console = std::make_unique<vt_test::Console>(*install_);
        console->add_plugin("patch");
        mkdir(install_->path("bin").c_str(), 0755);
    }
    vt_test::RunResult run(const std::vector<std::string> &args, std::vector<std::string> env = {})
    {
        // The listing formats dates with localtime_r and "%c", so the expected date holds only
        // with a fixed zone and locale. The caller's own variables follow these three.
        env.insert(env.begin(), {"LANG=C", "LC_ALL=C", "TZ=UTC"});
        return console->run(args, "", env);
    }
    PackageDesc desc(int id, int priority, const char *summary)
    {
        PackageDesc d;
        d.id = id;
        d.priority = priority;
        d.summary = summary;
        d.files = {{"bin/tool" + std::to_string(id), "new tool " + std::to_string(id), "", -1}};
        return d;
    }
    std::unique_ptr<vt_test::Console> console;
};

TEST_F(PatchPlugin, ListsFiltersInstallsAndUninstalls)
{
    // Runs before any package is built, to cover the empty folder. The bare name reaches the
    // plug-in's default command, while "p" and "ls" are the short forms of plug-in and command.
    for (const auto &args : std::vector<std::vector<std::string>>{{"patch"}, {"p", "ls"}, {"patch", "list"}}) {
        vt_test::RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "No patches found\n");
    }
    build("p3.xar", desc(3, VTPATCH_PRIORITY_NORMAL, "three"));
    build("p5.xar", desc(5, VTPATCH_PRIORITY_CRITICAL, "five"));
    build("p7.xar", desc(7, VTPATCH_PRIORITY_SECURITY, "seven"));
    const std::string all = entry(3, "NORMAL", "not installed", "three") +
                            entry(5, "CRITICAL", "not installed", "five") +
                            entry(7, "SECURITY", "not installed", "seven");
    // The cases share one installation and depend on their order: installing 5 succeeds once and
    // is then refused, the installed listings need it in place, and the first uninstall makes the
    // second fail. A case inserted in the middle can change what later ones must expect.
    struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"patch"}, 0, all, ""},
        {{"p", "ls"}, 0, all, ""},
        {{"patch", "list", "available"}, 0, all, ""},
        {{"patch", "list", "available", "critical"}, 0, entry(5, "CRITICAL", "not installed", "five"), ""},
        {{"patch", "list", "installed"}, 0, "No patches found\n", ""},
        {{"patch", "install", "99"}, 3, "", "Error: invalid patch id 99\n"},
        {{"patch", "install", "5"},
         0,
         "* extracting file '" + install_->path("bin/tool5") + "'\n* installing new version of '" +
             install_->path("bin/tool5") + "'\n",
         ""},
        {{"patch", "install", "5"}, 3, "", "Error: patch 5 is already installed\n"},
        {{"patch", "list", "installed"}, 0, entry(5, "CRITICAL", "installed", "five"), ""},
        {{"patch", "list", "installed", "normal"}, 0, "No patches found\n", ""},
        {{"patch", "list", "available", "security"}, 0, entry(7, "SECURITY", "not installed", "seven"), ""},
        {{"patch", "uninstall", "5"}, 0, "* checking for file consistency\n", ""},
        {{"patch", "uninstall", "5"}, 3, "", "Error: patch 5 is not installed\n"},
    };
    for (const auto &c : cases) {
        vt_test::RunResult r = run(c.args);
        std::string line;
        for (const auto &a : c.args)
            line += a + " ";
        EXPECT_EQ(r.status, c.status) << line << r.err;
        EXPECT_EQ(r.out, c.out) << line;
        EXPECT_EQ(r.err, c.err) << line;
        // The file has to be checked inside the loop, because a later case uninstalls it. The
        // status tells the install that worked from the repeated one with the same words; the
        // trailing blank comes from how line is joined.
        if (line == "patch install 5 " && r.status == 0) {
            EXPECT_EQ(read("bin/tool5"), "new tool 5");
        }
    }
    EXPECT_NE(access(install_->path("bin/tool5").c_str(), F_OK), 0) << "uninstalled";
}

TEST_F(PatchPlugin, PrettyPrintPutsEveryLineOnStandardOutput)
{
    build("p3.xar", desc(3, VTPATCH_PRIORITY_NORMAL, "three"));
    // The value is empty on purpose: patch_init only asks whether the variable exists, so setting
    // it to nothing still turns the mode on.
    std::vector<std::string> pretty{"VTPATCH_PRETTY_PRINT="};
    vt_test::RunResult r = run({"patch"}, pretty);
    EXPECT_EQ(r.status, 0);
    std::string expected;
    std::string plain = entry(3, "NORMAL", "not installed", "three");
    // Prefixes each line of the plain listing, keeping its line end: "State: not installed\n"
    // becomes "I: State: not installed\n". The listing ends in a newline, so no tail is lost.
    for (size_t at = 0, nl; (nl = plain.find('\n', at)) != std::string::npos; at = nl + 1)
        expected += "I: " + plain.substr(at, nl + 1 - at);
    EXPECT_EQ(r.out, expected);
    r = run({"patch", "install", "4"}, pretty);
    EXPECT_EQ(r.status, 3);
    // In this mode "E: " takes the place of the "Error: " that standard error would get.
    EXPECT_EQ(r.out, "E: invalid patch id 4\n");
    EXPECT_EQ(r.err, "");
    r = run({"patch", "install", "3"}, pretty);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "I: * extracting file '" + install_->path("bin/tool3") + "'\nI: * installing new version of '" +
                         install_->path("bin/tool3") + "'\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(PatchPlugin, APackageTheGateRefusesIsReportedAndNeverRuns)
{
    PackageDesc bad = desc(9, VTPATCH_PRIORITY_CRITICAL, "unsigned");
    // The hook would leave var/ran behind if it ever ran, so the file's absence at the end shows
    // that it did not.
    bad.hooks = {{"preinst", "io.open(vtget_install_path() .. '/var/ran', 'w'):close() return 0"}};
    build("p9.xar", bad, false);
    build("p3.xar", desc(3, VTPATCH_PRIORITY_NORMAL, "three"));
    vt_test::RunResult r = run({"patch"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, entry(3, "NORMAL", "not installed", "three"));
    // A refused package does not fail the listing: the good patch is printed with status 0, and
    // report_refused then names the other on standard error.
    EXPECT_EQ(r.err, "Error: the patch package '" + install_->path("var/patches/p9.xar") +
                         "' is refused: it has no signature\n");
    r = run({"patch", "install", "9"});
    EXPECT_EQ(r.status, 3);
    // The refused package never entered the manager's list, so its number is as unknown as one
    // that was never built.
    EXPECT_EQ(r.err, "Error: invalid patch id 9\n");
    EXPECT_NE(access(install_->path("var/ran").c_str(), F_OK), 0) << "none of its scripts ran";
    EXPECT_NE(access(install_->path("bin/tool9").c_str(), F_OK), 0);
}

TEST_F(PatchPlugin, InstallWaitsForThePatchLock)
{
    build("p3.xar", desc(3, VTPATCH_PRIORITY_NORMAL, "three"));
    std::string lock_path = install_->path("var/tmp/.vtpatchlock");
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    struct flock held {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    // A record lock conflicts only between processes, which works here because the console runs as
    // a separate one. Zero start and length cover the whole file.
    ASSERT_EQ(fcntl(lock, F_SETLK, &held), 0);
    // Each attempt on the lock opens its file: the listing tries once, the
    // install then waits, trying again every second.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch starts after the test's own open of the lock file, which therefore is not counted,
    // and before the console starts, so none of its opens is missed.
    ASSERT_GE(inotify_add_watch(watch, install_->path("var/tmp").c_str(), IN_OPEN), 0);
    vt_test::RunResult result;
    std::thread console_run([&] { result = run({"patch", "install", "3"}); });
    int opens = 0;
    bool waiting = vt_test::poll_until([&] {
        char events[4096];
        ssize_t n;
        // The descriptor does not block, so read fails once the queue is drained and the poll can
        // try again later.
        while ((n = ::read(watch, events, sizeof events)) > 0)
            for (char *p = events; p < events + n;) {
                auto *e = reinterpret_cast<inotify_event *>(p);
                opens += e->len > 0 && std::string(e->name) == ".vtpatchlock";
                // Records vary in size: the name follows the fixed header and len includes its
                // padding.
                p += sizeof(inotify_event) + e->len;
            }
        return opens >= 2;
    });
    // This must not be a fatal assertion: returning before the join would destroy a running thread
    // and end the whole test program.
    EXPECT_TRUE(waiting);
    EXPECT_NE(access(install_->path("bin/tool3").c_str(), F_OK), 0) << "nothing installed while the lock is held";
    // Closing the descriptor drops the lock. It has to come before the join, or the install would
    // go on waiting and the join with it.
    close(lock);
    console_run.join();
    close(watch);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read("bin/tool3"), "new tool 3");
}

// The group may write var/tmp (sticky, 1770): what a member put at the
// lock's name before root came is refused by every command that takes the
// lock, which says which file and why and fails; nothing planted is
// opened, and a FIFO does not hold the console.
TEST_F(PatchPlugin, APlantedPatchLockIsRefusedAndNamed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the plantings their owner";
    build("p3.xar", desc(3, VTPATCH_PRIORITY_NORMAL, "three"));
    chmod(install_->path("var/tmp").c_str(), 01770);
    const std::string lock = install_->path("var/tmp/.vtpatchlock");
    for (const vt_test::PlantingCase &c : vt_test::kPlantings) {
        SCOPED_TRACE(c.what);
        // Clears the name for this round's planting.
        unlink(lock.c_str());
        vt_test::Planted planted(c.kind, lock, install_->path("secret"));
        ASSERT_TRUE(planted.made());
        const std::string refusal = "Error: the patch lock \"" + lock + "\" " + vt::describe(c.fault) + "\n";
        for (const std::vector<std::string> &command :
             {std::vector<std::string>{"patch", "list"}, std::vector<std::string>{"patch", "install", "3"}}) {
            SCOPED_TRACE(command.back());
            vt_test::RunResult r = run(command);
            // Even the listing fails here, unlike with a refused package: libvtpatch_init yields
            // no list, so patch_list returns the error before printing anything.
            EXPECT_EQ(r.status, 3);
            EXPECT_EQ(r.err, refusal);
            EXPECT_EQ(r.out, "");
        }
        EXPECT_NE(access(install_->path("bin/tool3").c_str(), F_OK), 0) << "nothing installed";
        EXPECT_FALSE(planted.opened());
    }
}

// Only root makes the lock: a listing by a member of the group (who may
// read the patches) leaves none of hers behind to stop root's next install.
TEST_F(PatchPlugin, AMembersListingLeavesNoLockOfHers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the console as another user";
    build("p3.xar", desc(3, VTPATCH_PRIORITY_NORMAL, "three"));
    chmod(install_->root().c_str(), 0755);
    mkdir(install_->path("var/patches/installed").c_str(), 0755); // as the installation has it
    // The member gets var/tmp through its group, so she could create a lock there; its absence
    // afterwards is therefore the console's doing and not a matter of permissions.
    ASSERT_EQ(chown(install_->path("var/tmp").c_str(), 0, vt_test::kPlanter), 0);
    chmod(install_->path("var/tmp").c_str(), 01770);
    const std::string member = std::to_string(vt_test::kPlanter);
    // The console is started through setpriv instead of run(), so the installation and socket
    // paths have to be passed by hand.
    vt_test::RunResult hers = vt_test::run_program(
        {"/usr/bin/setpriv", "--reuid=" + member, "--regid=" + member, "--clear-groups", vt_test::Console::program(), "patch",
         "list"},
        {"VT_INSTALL_DIR=" + install_->root(), "VTSOCKPATH=" + install_->sockdir(), "LANG=C", "LC_ALL=C", "TZ=UTC"});
    // What she may see of the patches is another matter; the lock is not.
    EXPECT_NE(hers.status, 127) << "the console ran as the member";
    EXPECT_EQ(hers.err.find("lock"), std::string::npos) << hers.err;
    // Checked before root's install, which takes the lock itself and may leave the file there.
    EXPECT_NE(access(install_->path("var/tmp/.vtpatchlock").c_str(), F_OK), 0);
    vt_test::RunResult root = run({"patch", "install", "3"});
    EXPECT_EQ(root.status, 0) << root.err;
    EXPECT_EQ(read("bin/tool3"), "new tool 3");
}

} // namespace
} // namespace patch_test
