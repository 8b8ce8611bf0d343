#include <vt_test/daemon_process.h>
#include <vt_test/poll.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

namespace {

// A child of the test that waits for its signal with the process number
// `number`, which must be free; -1 when the kernel does not let the test
// choose it.
pid_t ChildNumbered(pid_t number)
{
    struct clone_args args {};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uintptr_t>(&number);
    args.set_tid_size = 1;
    const long child = syscall(SYS_clone3, &args, sizeof args);
    if (child == 0)
        for (;;)
            pause();
    return static_cast<pid_t>(child);
}

// On a busy machine the process numbers come round again within minutes:
// a daemon that ended as a crash ends, its PID file left behind, leaves its
// number to whatever process starts next with it. Neither the daemon's
// stop nor the end of the test's hold on it may signal that process.
TEST(DaemonProcessNumbers, AProcessThatTookTheNumberOfAnEndedDaemonIsNeverSignalled)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "choosing a process number takes root";
    vt_test::TempInstall install;
    pid_t other = -1;
    {
        vt_test::DaemonProcess daemon(install, std::string(VT_TEST_BIN_DIR) + "/vtfiled", "vtfiled", "vtfiled.pid");
        ASSERT_EQ(daemon.start().status, 0);
        const pid_t number = daemon.pid();
        ASSERT_GT(number, 0);
        EXPECT_TRUE(daemon.running());
        daemon.kill_hard();
        // The numbers come round after minutes: the file was written long
        // before the other process started.
        struct timespec written[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, daemon.pid_file().c_str(), written, 0), 0);
        other = ChildNumbered(number);
        if (other < 0)
            GTEST_SKIP() << "the kernel does not let the test choose a process number";
        ASSERT_EQ(other, number);
        EXPECT_EQ(daemon.pid(), 0);
        EXPECT_FALSE(daemon.running());
        daemon.stop();
        daemon.kill_hard();
    }
    const pid_t ended = waitpid(other, nullptr, WNOHANG);
    EXPECT_EQ(ended, 0) << "the process that took the daemon's number was killed";
    if (ended == 0) {
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
    }
}

} // namespace
