// Shared by the System V tests: a key of its own for each test, and a child
// process that is always reaped (killed first when still running).
#pragma once

#include <signal.h>
#include <sys/ipc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace ipc_test {

inline key_t KeyFor(const std::string &path, int id)
{
    return ftok(path.c_str(), id);
}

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
    // The child's exit status, or -1 when it did not end in time.
    int Wait(int ms = 10000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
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
