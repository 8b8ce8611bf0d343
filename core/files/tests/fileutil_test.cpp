/*
 * Runs the C file helpers against real files, locks, pipes and processes rather than doubles.
 * Tests that need files on disk build their own TempInstall and work on paths below it, so they
 * share no state through the file system. Since fcntl locks belong to a process, a conflicting
 * lock has to come from a forked child; a dead process is likewise a child that was forked and
 * reaped. Failures are read from the return value and, depending on the helper, from errno or
 * __debug_get_error; errno is set to 0 first where a single call's code is checked.
 */
#include <vtux/errors.h>
#include <vtux/fileutil.h>

#include <vt_test/planted.h>
#include <vt_test/temp_install.h>
#include <vt_test/time_factor.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Holds a whole-file write lock on `path` in a child process until released.
class LockInOtherProcess {
public:
    // Returns after the child has reported on its lock, so a test can count on the lock from the
    // next statement on. A lock taken in this process would not do: fcntl locks of one process
    // never conflict with each other.
    explicit LockInOtherProcess(const std::string &path)
    {
        // `ready` carries the child's 'y' or 'n' to the parent, `release_` the byte that lets the
        // child go.
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(release_), 0);
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            // F_SETLK does not wait: a file already locked elsewhere gives 'n' and a failed
            // expectation instead of a hang.
            char c = fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            (void)!read(release_[0], &c, 1);
            // _exit skips the exit handlers and stdio buffers copied from the test process; the
            // lock goes with the process.
            _exit(0);
        }
        // Starts as 0, so that a failed read cannot pass for 'y'.
        char c = 0;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        EXPECT_EQ(c, 'y');
        close(ready[0]);
        close(ready[1]);
    }
    ~LockInOtherProcess()
    {
        // The byte is needed: the child has its own copy of the write end, so closing ours would
        // not end its read.
        char c = 'x';
        (void)!write(release_[1], &c, 1);
        // Once the child is reaped its lock is gone, and the path can be locked again.
        waitpid(pid_, nullptr, 0);
        close(release_[0]);
        close(release_[1]);
    }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
};

TEST(FileUtil, WholeFileReadWrite)
{
    vt_test::TempInstall install;
    std::string path = install.path("f");
    EXPECT_EQ(vtfile_write(path.c_str(), "0123456789", 10, 0), 10);
    EXPECT_EQ(vtfile_size(path.c_str()), 10);
    char buf[100];
    EXPECT_EQ(vtfile_read(path.c_str(), buf, sizeof buf), 10);
    EXPECT_EQ(vtfile_read(path.c_str(), buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    // A last argument of 1 appends (10 + 2 = 12 bytes); with 0, as below, the old contents go, so
    // one byte written leaves size 1, not 12.
    EXPECT_EQ(vtfile_write(path.c_str(), "ab", 2, 1), 2);
    EXPECT_EQ(vtfile_size(path.c_str()), 12);
    EXPECT_EQ(vtfile_write(path.c_str(), "z", 1, 0), 1);
    EXPECT_EQ(vtfile_size(path.c_str()), 1);
    EXPECT_EQ(vtfile_read(install.path("missing").c_str(), buf, 1), -1);
    EXPECT_EQ(vtfile_size(install.path("missing").c_str()), -1);
}

TEST(FileUtil, Md5OfFile)
{
    vt_test::TempInstall install;
    install.write_file("abc", "abc");
    unsigned char d[16];
    ASSERT_EQ(MD5Sum(install.path("abc").c_str(), d), 0);
    // 32 digits and the final NUL. Each snprintf ends with a NUL that the next one overwrites; the
    // last, at offset 30, puts its own at 32.
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    EXPECT_STREQ(hex, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(MD5Sum(install.path("none").c_str(), d), -1);
}

TEST(FileUtil, RemoveTreeStaysInsideAndLimitsDepth)
{
    vt_test::TempInstall install;
    namespace fs = std::filesystem;
    fs::create_directories(install.path("empty"));
    EXPECT_EQ(vtfile_remove_tree(install.path("empty").c_str()), 0);

    install.write_file("outside/keep", "k");
    install.write_file("tree/a/b/file", "x");
    install.write_file("tree/top", "y");
    // The link inside the tree leads to a folder outside it: the link itself must go, while
    // outside/keep must survive.
    fs::create_directory_symlink(install.path("outside"), install.path("tree/a/link"));
    EXPECT_EQ(vtfile_remove_tree(install.path("tree").c_str()), 0);
    EXPECT_FALSE(fs::exists(install.path("tree")));
    EXPECT_TRUE(fs::exists(install.path("outside/keep")));

    // Forty nested folders are more than the removal is willing to descend.
    std::string deep = install.path("deep");
    for (int i = 0; i < 40; i++)
        deep += "/d";
    fs::create_directories(deep);
    errno = 0;
    EXPECT_EQ(vtfile_remove_tree(install.path("deep").c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(FileUtil, LockFileAgainstAnotherProcess)
{
    vt_test::TempInstall install;
    std::string path = install.path("lock");
    int fd = vtfile_lock(path.c_str(), 0);
    ASSERT_GE(fd, 0);
    // Gives up the lock before the child asks for it; otherwise the child would report 'n'.
    close(fd);
    LockInOtherProcess other(path);
    // One start time serves both calls. With 0 attempts the call ends without sleeping; with 1 it
    // fails, sleeps a second and gives up, so at least 900 ms must have passed. Only the upper
    // bound is scaled, as a slow machine can only lengthen the wait.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vtfile_lock(path.c_str(), 0), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, vt_test::scaled(std::chrono::milliseconds(500)));
    EXPECT_EQ(vtfile_lock(path.c_str(), 1), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    int mine = open(path.c_str(), O_RDWR);
    EXPECT_EQ(fd_is_locked(mine), 1);
    EXPECT_EQ(vt_script_daemon_is_running(path.c_str()), 1);
    EXPECT_EQ(fd_lock(mine, "w"), -1);
    close(mine);
    errno = 0;
    EXPECT_EQ(vtfile_lock(nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A lock file in a folder that others may write: what a member of the
// group put at its name first is refused at once, whatever the attempts,
// never opened and never waited on. The PID-file helpers, which read a
// number or ask for a lock in the socket folder (the group's when it is
// handed to it), never follow a link there nor wait on a FIFO.
TEST(FileUtil, PlantedLockAndPidFilesAreRefusedUnopened)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the plantings their owner";
    for (const vt_test::PlantingCase &c : vt_test::kPlantings) {
        SCOPED_TRACE(c.what);
        vt_test::TempInstall install;
        std::filesystem::create_directory(install.path("tmp"));
        // Group members may create names here, but the sticky bit keeps them from removing those
        // of others. Set by chmod, as the umask would cut the mode given at creation.
        chmod(install.path("tmp").c_str(), 01770);
        const std::string path = install.path("tmp/planted");
        vt_test::Planted planted(c.kind, path, install.path("secret"));
        ASSERT_TRUE(planted.made());
        int fd = 0, err = 0;
        // Three attempts would sleep three seconds in all, so a refusal that was retried would
        // overrun the limit of 2000.
        EXPECT_TRUE(vt_test::returns_within(
            [&] {
                fd = vtfile_lock(path.c_str(), 3);
                // Copied at once, before later calls can change errno.
                err = errno;
            },
            path, 2000))
            << "refused at once, not after three attempts";
        EXPECT_EQ(fd, -1);
        // The same mapping as in lock_file: ELOOP for a link, EINVAL for what is no regular file,
        // EPERM for a wrong owner, writers or names.
        EXPECT_EQ(err, c.fault == vt::OwnerFault::link ? ELOOP : c.fault == vt::OwnerFault::not_file ? EINVAL : EPERM);
        EXPECT_FALSE(planted.opened());
        if (c.kind == vt_test::Planting::strangers_file)
            continue; // its number is read: the helpers act only on a process of the program named
        int pid_check = 0, running = 0;
        EXPECT_TRUE(vt_test::returns_within(
            [&] {
                pid_check = check_pidfile_process(path.c_str(), "core_files_tests", 0);
                running = vt_script_daemon_is_running(path.c_str());
            },
            path));
        // Starts as 0, the value for a matching process, so a check that never finished fails here
        // too.
        EXPECT_NE(pid_check, 0);
        EXPECT_EQ(running, 0);
        if (c.kind == vt_test::Planting::link_to_roots_file) {
            EXPECT_FALSE(planted.opened());
        }
    }
}

TEST(FileUtil, DescriptorLocksAndCloseOnExec)
{
    vt_test::TempInstall install;
    std::string path = install.path("f");
    install.write_file("f", "x");
    int fd = open(path.c_str(), O_RDWR);
    EXPECT_EQ(fd_is_locked(fd), 0);
    EXPECT_EQ(vt_script_daemon_is_running(path.c_str()), 0); // own locks do not count
    EXPECT_EQ(fd_lock(fd, "ww"), 0);
    EXPECT_EQ(fd_lock(fd, "u"), 0);
    EXPECT_EQ(fd_lock(fd, nullptr), -1);
    // The return value is the new state of the flag, not 0 for success; F_GETFD confirms it.
    EXPECT_EQ(fd_close_on_exec(fd, 1), 1);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fd_close_on_exec(fd, 0), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
    EXPECT_EQ(vt_script_daemon_is_running(install.path("missing").c_str()), 0);
}

// Both descriptors are open on one file, and a lock can be moved between them only while it is
// held. They are closed last, since closing either would drop the process's fcntl locks on that
// file.
TEST(FileUtil, RecordLockMovesBetweenDescriptors)
{
    vt_test::TempInstall install;
    install.write_file("idx", std::string(64, 'i'));
    int a = open(install.path("idx").c_str(), O_RDWR);
    int b = open(install.path("idx").c_str(), O_RDWR);
    lq_reclock *lock = nullptr;
    ASSERT_EQ(lq_reclock_create(&lock, a, 0, 16), 0);
    EXPECT_EQ(lq_reclock_move(lock, b), -1); // not held
    ASSERT_EQ(lq_reclock_acquire(lock), 0);
    EXPECT_EQ(lq_reclock_move(lock, b), 0);
    EXPECT_EQ(lq_reclock_release(lock), 0);
    EXPECT_EQ(lq_reclock_destroy(lock), 0);
    errno = 0;
    EXPECT_EQ(lq_reclock_acquire(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    close(a);
    close(b);
}

// Repeated slashes, "." names and a trailing slash go, but ".." stays: where "a" is a link,
// "a/../b" need not be "b". The result is the caller's to free.
TEST(FileUtil, PathNormalize)
{
    const std::pair<const char *, const char *> cases[] = {
        {"a//b/./c/", "a/b/c"}, {"a/../b", "a/../b"}, {"/", "/"},   {"///x//", "/x"},
        {"./a", "a"},           {".", "."},           {"a/.", "a"}, {"/./a", "/a"},
    };
    for (auto [in, out] : cases) {
        char *r = nullptr;
        ASSERT_EQ(vt_path_normalize(in, &r), 0) << in;
        EXPECT_STREQ(r, out) << in;
        free(r);
    }
    char *r = nullptr;
    EXPECT_EQ(vt_path_normalize("", &r), -1);
    EXPECT_EQ(*__debug_get_error(), VT_EINVAL);
}

// Not a plain dirname and basename: the folder part reaches through the last "..", and what
// follows is the name, so "/a/../b/../c/d" gives "c/d" and "x/.." an empty name. A relative path
// without ".." stays whole, below ".".
TEST(FileUtil, PathSplit)
{
    struct Case {
        const char *path, *dir, *name;
    };
    const Case cases[] = {
        {"/x", "/", "x"},        {"/a/b", "/a", "b"},  {"a/b", ".", "a/b"},
        {"a/../b", "a/..", "b"}, {"x/..", "x/..", ""}, {"/a/../b/../c/d", "/a/../b/..", "c/d"},
    };
    for (const Case &c : cases) {
        char *dir = nullptr, *name = nullptr;
        ASSERT_EQ(vt_path_split(c.path, &dir, &name), 0) << c.path;
        EXPECT_STREQ(dir, c.dir) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
        free(dir);
        free(name);
    }
    char *dir = nullptr;
    EXPECT_EQ(vt_path_split("a", &dir, nullptr), -1);
}

// Pins the four results: -22 for a null path or text that gives no usable number, 0 for a live
// process of the named program, -1 for one of another name, -2 when no such process exists.
// "core_files_tests" has to match the name this test program runs under.
TEST(FileUtil, PidFileProcessCheck)
{
    vt_test::TempInstall install;
    std::string path = install.path("p.pid");
    // 1111111111111 lies beyond the 2147483647 that a 32-bit pid_t can hold.
    install.write_file("p.pid", std::string(13, '1'));
    EXPECT_EQ(check_pidfile_process(path.c_str(), "x", 0), -22);
    EXPECT_EQ(check_pidfile_process(nullptr, "x", 0), -22);
    install.write_file("p.pid", "abc");
    EXPECT_EQ(check_pidfile_process(path.c_str(), "x", 0), -22);
    install.write_file("p.pid", std::to_string(getpid()));
    EXPECT_EQ(check_pidfile_process(path.c_str(), "core_files_tests", 0), 0);
    EXPECT_EQ(check_pidfile_process(path.c_str(), "another", 0), -1);
    // The text around the number, as strtol has always read it.
    const std::string self = std::to_string(getpid());
    // strtol skips leading white space, takes a plus sign and stops at the first character that is
    // no digit.
    for (const std::string &text : {" " + self + "\n", "\t+" + self, self + "x"}) {
        install.write_file("p.pid", text);
        EXPECT_EQ(check_pidfile_process(path.c_str(), "core_files_tests", 0), 0) << text;
    }
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    // Reaped before its number is used: a zombie would still count as an existing process.
    waitpid(child, nullptr, 0);
    install.write_file("p.pid", std::to_string(child));
    EXPECT_EQ(check_pidfile_process(path.c_str(), "core_files_tests", 0), -2);
}

TEST(FileUtil, ResidentMemory)
{
    long kb = 0;
    EXPECT_EQ(vtget_rss(getpid(), &kb), VT_OK);
    EXPECT_GT(kb, 12);
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(vtget_rss(child, &kb), VT_EUNKNOWN);
    // `kb` still held the figure of the first call, so 0 shows that a failed call resets it.
    EXPECT_EQ(kb, 0);
}

// A bare name is placed in the socket folder; an absolute path comes back unchanged.
TEST(FileUtil, ScriptPidFilePath)
{
    vt_test::TempInstall install;
    char buf[512];
    EXPECT_EQ(std::string(vt_script_daemon_pidfile("vtregd.pid", buf, sizeof buf)), install.sockdir() + "/vtregd.pid");
    EXPECT_STREQ(vt_script_daemon_pidfile("/abs/x.pid", buf, sizeof buf), "/abs/x.pid");
}

TEST(FileUtil, TerminalAndSignals)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(is_tty(p[0]), 0);
    close(p[0]);
    close(p[1]);
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    // Blocked first, so that unblock_signal has something to change; `old` puts the mask back for
    // the tests that follow.
    sigprocmask(SIG_BLOCK, &set, &old);
    EXPECT_EQ(unblock_signal(SIGUSR2), 0);
    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGUSR2));
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

} // namespace
