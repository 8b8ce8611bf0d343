// Taking a PID file (core/daemon/pid_lock.h): what a start finds at the
// name, what it leaves there, and the two races a wait for the lock lost:
// another start holding it, and the file removed under a start that had it
// open.
#include "core/daemon/pid_lock.h"

#include <vt_test/daemon_process.h>
#include <vt_test/planted.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace {

using vt_test::TempInstall;

std::string text_of(pid_t pid)
{
    char text[16];
    snprintf(text, sizeof text, "%10d", static_cast<int>(pid));
    return text;
}

// Another process that holds the write lock of the file at `path` until
// it is let go (or the test ends).
class OtherHolder {
public:
    explicit OtherHolder(const std::string &path)
    {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            struct flock whole {};
            whole.l_type = F_WRLCK;
            char ok = fd >= 0 && fcntl(fd, F_SETLK, &whole) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            (void)!read(release[0], &ok, 1);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char ok = 'n';
        held_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
    }
    ~OtherHolder()
    {
        if (release_ >= 0)
            close(release_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

// Whether another process sees the file at `path` write-locked by this one.
bool locked_by_this_process(const std::string &path)
{
    const pid_t self = getpid();
    return vt_test::in_child([&] {
               int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
               struct flock probe {};
               probe.l_type = F_WRLCK;
               return fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid == self ? 0
                                                                                                                   : 1;
           }) == 0;
}

// What a start finds at the PID file's name: it takes the file (or says
// that a running instance holds it, or what keeps it from being taken)
// and writes its process id only once it holds the lock.
TEST(PidLock, WhatIsAtTheNameBeforeAStart)
{
    struct Case {
        const char *what;
        std::function<void(TempInstall &, const std::string &)> put;
        vt::pid_take result;
        bool holder = false; // another process locks what was put there
    } const cases[] = {
        {"nothing", [](TempInstall &, const std::string &) {}, vt::pid_take::taken},
        {"the file of a killed daemon, longer than the text",
         [](TempInstall &i, const std::string &) { i.write_file("run/d.pid", "      4242 and more"); },
         vt::pid_take::taken},
        {"the file of a running daemon",
         [](TempInstall &i, const std::string &) { i.write_file("run/d.pid", "      4242"); }, vt::pid_take::running,
         true},
        {"a symbolic link to a file of ours",
         [](TempInstall &i, const std::string &path) {
             i.write_file("victim", "precious");
             ASSERT_EQ(symlink(i.path("victim").c_str(), path.c_str()), 0);
         },
         vt::pid_take::taken},
        {"a second name of a file of ours",
         [](TempInstall &i, const std::string &path) {
             i.write_file("victim", "precious");
             ASSERT_EQ(link(i.path("victim").c_str(), path.c_str()), 0);
         },
         vt::pid_take::taken},
        {"an empty folder", [](TempInstall &, const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
         vt::pid_take::taken},
        {"a folder holding a file",
         [](TempInstall &i, const std::string &path) {
             ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
             i.write_file("run/d.pid/inside", "x");
         },
         vt::pid_take::failed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempInstall install;
        const std::string path = install.sockdir() + "/d.pid";
        c.put(install, path);
        std::unique_ptr<OtherHolder> other;
        if (c.holder) {
            other = std::make_unique<OtherHolder>(path);
            ASSERT_TRUE(other->held());
        }
        vt::unique_fd fd;
        errno = 0;
        EXPECT_EQ(vt::take_pid_lock(path.c_str(), &fd, 777), c.result);
        if (c.result == vt::pid_take::taken) {
            ASSERT_TRUE(fd);
            // First: reading the file closes a descriptor of it, which
            // drops this process's locks on it.
            EXPECT_TRUE(locked_by_this_process(path));
            EXPECT_TRUE(vt::pid_file_named(fd.get(), path.c_str()));
            EXPECT_EQ(TempInstall::read_file(path), text_of(777));
        } else {
            EXPECT_FALSE(fd);
        }
        if (c.result == vt::pid_take::running)
            EXPECT_EQ(TempInstall::read_file(path), "      4242") << "not emptied before the lock";
        if (c.result == vt::pid_take::failed)
            EXPECT_EQ(errno, EISDIR);
        if (c.what == std::string("a symbolic link to a file of ours") ||
            c.what == std::string("a second name of a file of ours"))
            EXPECT_EQ(TempInstall::read_file(install.path("victim")), "precious");
    }
}

// The launcher opens the file and its daemon locks it later: whatever
// happened to the name in between, the daemon holds the lock of the file
// the name leads to, or none.
TEST(PidLock, TheLockCountsOnlyForTheFileAtTheName)
{
    struct Case {
        const char *what;
        // Done to the name after the launcher opened it.
        std::function<void(const std::string &)> meanwhile;
        vt::pid_take result;
    } const cases[] = {
        {"nothing", [](const std::string &) {}, vt::pid_take::taken},
        // The instance that held it stopped: it removes its file first.
        {"removed", [](const std::string &path) { unlink(path.c_str()); }, vt::pid_take::taken},
        {"removed and made anew by another start, which holds it",
         [](const std::string &path) {
             unlink(path.c_str());
             close(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
         },
         vt::pid_take::running},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempInstall install;
        const std::string path = install.sockdir() + "/d.pid";
        vt::unique_fd fd;
        ASSERT_EQ(vt::open_pid_file(path.c_str(), &fd), vt::pid_take::taken);
        c.meanwhile(path);
        std::unique_ptr<OtherHolder> other;
        if (c.result == vt::pid_take::running) {
            other = std::make_unique<OtherHolder>(path);
            ASSERT_TRUE(other->held());
        }
        EXPECT_EQ(vt::take_pid_lock(path.c_str(), &fd, 778), c.result);
        if (c.result != vt::pid_take::taken) {
            EXPECT_FALSE(fd);
            continue;
        }
        ASSERT_TRUE(fd);
        EXPECT_TRUE(vt::pid_file_named(fd.get(), path.c_str()));
        EXPECT_TRUE(locked_by_this_process(path));
        EXPECT_EQ(TempInstall::read_file(path), text_of(778));
    }
}

// What a member of the group plants at the name in a folder she may write
// keeps no daemon from starting, and nothing planted is written to.
TEST(PidLock, PlantedNamesAreClearedUntouched)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant as another user";
    for (const vt_test::PlantingCase &c : vt_test::kPlantings) {
        SCOPED_TRACE(c.what);
        TempInstall install;
        const std::string path = install.sockdir() + "/d.pid";
        vt_test::Planted planted(c.kind, path, install.path("secret"));
        ASSERT_TRUE(planted.made());
        // What was planted, held open to look at afterwards (through a link).
        vt::unique_fd kept(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(kept);
        auto content = [&] {
            char text[16] = {};
            return std::string(text,
                               static_cast<size_t>(std::max<ssize_t>(pread(kept.get(), text, sizeof text, 0), 0)));
        };
        const std::string before = content();
        vt::unique_fd fd;
        EXPECT_EQ(vt::take_pid_lock(path.c_str(), &fd, 779), vt::pid_take::taken);
        EXPECT_EQ(content(), before);
        struct stat st {};
        struct stat planted_st {};
        ASSERT_EQ(fstat(fd.get(), &st), 0);
        ASSERT_EQ(fstat(kept.get(), &planted_st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_NE(st.st_ino, planted_st.st_ino);
        EXPECT_EQ(TempInstall::read_file(path), text_of(779));
    }
}

} // namespace
