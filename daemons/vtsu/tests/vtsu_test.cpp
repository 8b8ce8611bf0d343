// vtsu as a program: usage and statuses, the identity a command gets, files
// that cannot be executed, and a group list that cannot be set.
#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using vt_test::RunResult;

const std::string kVtsu = VT_TEST_BIN_DIR "/vtsu";
const std::string kProbe = VT_TEST_BIN_DIR "/vtsu_probe";

RunResult vtsu(std::vector<std::string> args, const std::vector<std::string> &env = {})
{
    args.insert(args.begin(), kVtsu);
    return vt_test::run_program(args, env);
}

#define SKIP_UNLESS_ROOT()                                                                                             \
    if (geteuid() != 0)                                                                                                \
    GTEST_SKIP() << "needs root to change identity"

// The line the probe prints for a user: its ids three times, its group list.
std::string identity_line(const char *login, const char *root_state)
{
    const struct passwd *pw = getpwnam(login);
    if (pw == nullptr)
        return "(no user " + std::string(login) + ")";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    int count = 64;
    std::vector<gid_t> groups(count);
    getgrouplist(login, gid, groups.data(), &count);
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    std::string line = "uid=" + std::to_string(uid) + "," + std::to_string(uid) + "," + std::to_string(uid) +
                       " gid=" + std::to_string(gid) + "," + std::to_string(gid) + "," + std::to_string(gid) +
                       " groups=";
    for (size_t i = 0; i < groups.size(); i++)
        line += (i ? "," : "") + std::to_string(groups[i]);
    return line + " root=" + root_state + "\n";
}

// A folder every user can enter, holding a copy of the probe.
class Folder {
public:
    Folder()
    {
        chmod(dir_.root().c_str(), 0755);
        dir_.write_file("probe", vt_test::TempInstall::read_file(kProbe));
        chmod(path("probe").c_str(), 0755);
    }
    std::string path(const std::string &name) const { return dir_.path(name); }
    void write_program(const std::string &name, const std::string &content) const
    {
        dir_.write_file(name, content);
        chmod(path(name).c_str(), 0755);
    }

private:
    vt_test::TempInstall dir_;
};

std::string usage_text()
{
    const RunResult version = vtsu({"-V"});
    return version.out + "Usage: " + kVtsu +
           " <option> <login> <command> [parameters [...]]\n"
           "Where <option> can be one of:\n"
           "  -h, --help                  Display this help message and exit\n"
           "  -V, --version               Display version information and exit\n"
           "  login                       The login name of the desired user\n"
           "  command                     The command to be run\n"
           "  parameters                  Extra parameters to be sent to 'command'\n"
           "\n";
}

TEST(Vtsu, UsageAndStatuses)
{
    const std::string incorrect =
        "Incorrect usage. Run 'vtsu --help' for a brief description of the supported parameters\n";
    const std::string usage = usage_text();
    ASSERT_NE(usage.find("Run-as-user Tool version "), std::string::npos) << usage;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {{}, 1, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"--help"}, 0, usage, ""},
        {{"--version"}, 0, usage.substr(0, usage.find('\n') + 1), ""},
        {{"--help", "extra"}, 2, "", incorrect},
        {{"-V", "x", "y"}, 2, "", incorrect},
        {{"-x"}, 2, "", incorrect},
        {{"nobody"}, 2, "", incorrect},
        {{"-nobody", "/bin/true"}, 2, "", incorrect},
        {{"no-such-user-vtsu", "/bin/true"}, 3, "", "Could not find user no-such-user-vtsu\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
        const RunResult r = vtsu(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// A caller who may not change identity stops at the group with EPERM (as
// root, the caller is made such a caller by a first vtsu to nobody).
TEST(Vtsu, UnprivilegedCallerStopsAtSetgid)
{
    std::vector<std::string> args = {"root", "/bin/true"};
    if (geteuid() == 0)
        args = {"nobody", kVtsu, "root", "/bin/true"};
    else if (getpwnam("root") == nullptr)
        GTEST_SKIP() << "no user root";
    const RunResult r = vtsu(args);
    if (r.err.find("Execution failed: Permission denied") != std::string::npos)
        GTEST_SKIP() << "the build folder is not reachable by nobody";
    EXPECT_EQ(r.status, EPERM);
    EXPECT_EQ(r.err, "initgroups: Operation not permitted\nsetgid: Operation not permitted\n");
    EXPECT_EQ(r.out, "");
}

TEST(Vtsu, CommandRunsWithExactlyTheUsersIdentity)
{
    SKIP_UNLESS_ROOT();
    Folder folder;
    RunResult r = vtsu({"nobody", folder.path("probe")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, identity_line("nobody", "refused"));
    EXPECT_EQ(r.err, "");
    // The probe does see it when root can be had.
    r = vtsu({"root", folder.path("probe")});
    EXPECT_EQ(r.out, identity_line("root", "regained"));
}

// Arguments after the command reach it unchanged, argument 0 included.
TEST(Vtsu, CommandGetsItsArguments)
{
    SKIP_UNLESS_ROOT();
    const RunResult r = vtsu({"nobody", "/bin/echo", "one", "two words", "-h"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "one two words -h\n");
}

// A file of no executable format is not handed to a shell: it fails with
// ENOEXEC and what it says never happens. Found through PATH or by path.
TEST(Vtsu, FilesTheKernelCannotExecuteFail)
{
    SKIP_UNLESS_ROOT();
    Folder folder;
    const std::string marker = folder.path("marker");
    folder.write_program("noformat", "touch " + marker + "\n");
    const std::string path_env = "PATH=" + folder.path("") + ":/usr/bin:/bin";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"root", folder.path("noformat")}, ENOEXEC, "Execution failed: Exec format error\n"},
        {{"root", "noformat"}, ENOEXEC, "Execution failed: Exec format error\n"},
        {{"root", "no-such-command-vtsu"}, ENOENT, "Execution failed: No such file or directory\n"},
        {{"root", folder.path("missing")}, ENOENT, "Execution failed: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        const RunResult r = vtsu(c.args, {path_env});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(access(marker.c_str(), F_OK), -1);
    }
}

struct NamespaceRun {
    bool ready = false; // false: user namespaces cannot be set up here
    RunResult result;
};

// Runs vtsu as root of a new user namespace in which uid and gid 0 and the
// target's ids are mapped and "setgroups" is denied, with group 0 (not one
// of the target's) as the supplementary group in force.
NamespaceRun run_in_user_namespace(const std::vector<std::string> &args, uid_t uid, gid_t gid)
{
    NamespaceRun run;
    int out[2], err[2], ready[2], go[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(ready, O_CLOEXEC) || pipe2(go, O_CLOEXEC))
        return run;
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        const gid_t root_group = 0;
        char c = 0;
        if (setgroups(1, &root_group) != 0 || unshare(CLONE_NEWUSER) != 0 || write(ready[1], "x", 1) != 1 ||
            read(go[0], &c, 1) != 1 || c != 'g')
            _exit(120);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    close(ready[1]);
    close(go[0]);
    char c = 0;
    bool mapped = pid > 0 && read(ready[0], &c, 1) == 1;
    auto write_proc = [&](const std::string &name, const std::string &text) {
        const std::string file = "/proc/" + std::to_string(pid) + "/" + name;
        const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0)
            close(fd);
        return ok;
    };
    const std::string ids_u = "0 0 1\n" + std::to_string(uid) + " " + std::to_string(uid) + " 1\n";
    const std::string ids_g = "0 0 1\n" + std::to_string(gid) + " " + std::to_string(gid) + " 1\n";
    mapped = mapped && write_proc("setgroups", "deny") && write_proc("uid_map", ids_u) && write_proc("gid_map", ids_g);
    // A child that could not get this far has exited: writing to it would
    // raise SIGPIPE here. Closing the pipe alone tells a waiting child no.
    if (mapped)
        (void)!write(go[1], "g", 1);
    close(go[1]);
    auto drain = [](int fd) {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        close(fd);
        return text;
    };
    run.result.out = drain(out[0]);
    run.result.err = drain(err[0]);
    close(ready[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.result.status = WEXITSTATUS(status);
    run.ready = mapped && run.result.status != 120;
    return run;
}

// initgroups fails there while setgid and setuid succeed: the command must
// not run with a group that is not the user's.
TEST(Vtsu, CommandDoesNotRunWithForeignGroups)
{
    SKIP_UNLESS_ROOT();
    const struct passwd *pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    Folder folder;
    const NamespaceRun run = run_in_user_namespace({kVtsu, "nobody", folder.path("probe")}, pw->pw_uid, pw->pw_gid);
    if (!run.ready)
        GTEST_SKIP() << "user namespaces cannot be set up here";
    EXPECT_EQ(run.result.status, EPERM);
    EXPECT_EQ(run.result.err, "initgroups: Operation not permitted\n");
    EXPECT_EQ(run.result.out, "");
}

} // namespace
