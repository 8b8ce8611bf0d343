// The watcher bin/vtunitwatch run as systemd runs a Type=notify unit's main
// process: in the background, with NOTIFY_SOCKET naming a datagram socket
// that the test reads, as the service manager would. Whatever happens in
// the test, the destructor leaves no watcher behind.
#pragma once

#include "core/base/ownership.h"

#include <vt_test/time_factor.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace installation_test {

class UnitWatcher {
public:
    // Binds the notification socket at `socket_path` (a short path: it must
    // fit a socket address).
    explicit UnitWatcher(std::string socket_path) : socket_path_(std::move(socket_path))
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (socket_path_.size() >= sizeof addr.sun_path)
            return;
        memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
        unlink(socket_path_.c_str());
        socket_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (socket_ && bind(socket_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            socket_.reset();
    }
    ~UnitWatcher()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(socket_path_.c_str());
    }
    UnitWatcher(const UnitWatcher &) = delete;
    UnitWatcher &operator=(const UnitWatcher &) = delete;

    // Starts `argv` (the unit's ExecStart=) with the test's environment and
    // NOTIFY_SOCKET; false when the socket or the fork failed.
    bool start(const std::vector<std::string> &argv)
    {
        if (!socket_ || argv.empty())
            return false;
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            setenv("NOTIFY_SOCKET", socket_path_.c_str(), 1);
            std::vector<char *> args;
            for (const std::string &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        return true;
    }

    // Reads notifications until one holds `text`, the watcher ends or `ms`
    // (scaled) pass; true when one did. Every STATUS= seen is kept.
    bool wait_for(const std::string &text, int ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(vt_test::scaled_ms(ms));
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{socket_.get(), POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                char buffer[4096];
                ssize_t n = recv(socket_.get(), buffer, sizeof buffer, 0);
                if (n > 0 && take(std::string(buffer, static_cast<size_t>(n)), text))
                    return true;
                continue;
            }
            if (ended())
                return false;
        }
        return false;
    }

    // The text of the last STATUS= seen.
    const std::string &status() const { return status_; }
    // Every READY=1 seen so far.
    int ready_count() const { return ready_; }

    // True once the watcher has ended; its exit status is then `exit_status()`.
    bool ended()
    {
        if (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        return pid_ < 0;
    }
    // Waits up to `ms` (scaled) for the watcher to end; true when it did.
    bool wait_ended(int ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(vt_test::scaled_ms(ms));
        while (!ended() && std::chrono::steady_clock::now() < deadline)
            poll(nullptr, 0, 20);
        return ended();
    }
    int exit_status() const { return exit_status_; }
    // What systemd sends the main process at a stop, once ExecStop= ended.
    void terminate() const
    {
        if (pid_ > 0)
            kill(pid_, SIGTERM);
    }

private:
    // Notes one message's READY=1 and STATUS=; true when it holds `text`.
    bool take(const std::string &message, const std::string &text)
    {
        size_t at = 0;
        while (at < message.size()) {
            size_t end = message.find('\n', at);
            std::string line = message.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (line == "READY=1")
                ready_++;
            else if (line.rfind("STATUS=", 0) == 0)
                status_ = line.substr(7);
            at = end == std::string::npos ? message.size() : end + 1;
        }
        return message.find(text) != std::string::npos;
    }

    std::string socket_path_;
    vt::unique_fd socket_;
    pid_t pid_ = -1;
    int exit_status_ = -1;
    std::string status_;
    int ready_ = 0;
};

} // namespace installation_test
