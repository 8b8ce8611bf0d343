// Shared by the System V tests: a key of its own for each test, and a child
// process that is always reaped (killed first when still running).
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vt_test/time_factor.h>

#include <chrono>
#include <string>
#include <thread>

namespace ipc_test {

inline key_t KeyFor(const std::string &path, int id)
{
    return ftok(path.c_str(), id);
}

// In a child of a root test: becomes the user (and the group of the same
// number) without supplementary groups, so without root's rights on the
// System V objects of others.
inline bool BecomeUser(uid_t uid)
{
    return setgroups(0, nullptr) == 0 && setgid(static_cast<gid_t>(uid)) == 0 && setuid(uid) == 0;
}

// Removes every queue, semaphore set and segment still on the key when the
// test ends, also when it ends early.
class KeyCleanup {
public:
    explicit KeyCleanup(key_t key) : key_(key) {}
    ~KeyCleanup()
    {
        int id = msgget(key_, 0);
        if (id >= 0)
            msgctl(id, IPC_RMID, nullptr);
        id = semget(key_, 0, 0);
        if (id >= 0)
            semctl(id, 0, IPC_RMID);
        id = shmget(key_, 0, 0);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
    }
    KeyCleanup(const KeyCleanup &) = delete;
    KeyCleanup &operator=(const KeyCleanup &) = delete;

private:
    key_t key_;
};

class Child {
public:
    template <typename F> explicit Child(F body)
    {
        pid_ = fork();
        if (pid_ == 0)
            _exit(body());
    }
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool Started() const { return pid_ > 0; }
    // The child's exit status, or -1 when it did not end in time (`ms`
    // scaled).
    int Wait(int ms = 10000)
    {
        auto deadline = std::chrono::steady_clock::now() + vt_test::scaled(std::chrono::milliseconds(ms));
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

} // namespace ipc_test
