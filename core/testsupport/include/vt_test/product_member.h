// A member of the product group for tests that run as root: the user
// "nobody" with the group "daemon" made the installation's product group
// (the group of its "var/lib/libvtux.so", whom every daemon admits), in no
// other group, as an administrator's colleague in the group "vantrel" is on
// an installed system. The installation's folder and its socket folder are
// opened to her (0755), and she has a folder of her own, "home" below the
// installation. A test makes the member before it starts its daemons, and
// may set her to work beside it in a child process (MemberAtWork).
// Header-only, for tests.
#pragma once

#include "core/base/ownership.h"

#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vt_test {

class ProductMember {
public:
    explicit ProductMember(const TempInstall &install) : home_(install.path("home")), sockdir_(install.sockdir())
    {
        const passwd *nobody = getpwnam("nobody");
        const group *daemon_group = getgrnam("daemon");
        if (geteuid() != 0 || nobody == nullptr || daemon_group == nullptr)
            return;
        uid = nobody->pw_uid;
        gid = daemon_group->gr_gid;
        install.write_file("var/lib/libvtux.so", "");
        install.write_file("home/.keep", "");
        ok_ = chmod(install.root().c_str(), 0755) == 0 && chmod(install.sockdir().c_str(), 0755) == 0 &&
              chown(install.path("var/lib/libvtux.so").c_str(), 0, gid) == 0 && chown(home_.c_str(), uid, gid) == 0 &&
              chmod(home_.c_str(), 0750) == 0;
    }

    // False without root, the user nobody or the group daemon (the test
    // skips then), or when the installation could not be prepared.
    bool ok() const { return ok_; }
    static const char *needs() { return "needs root, the user nobody and the group daemon"; }
    // Her own folder.
    const std::string &home() const { return home_; }
    // Gives the socket folder to her group (root's, 0775, not sticky), as
    // the guide lets an administrator do: she may then remove and put
    // anything at a daemon's socket name. False when that fails.
    bool share_socket_folder() const
    {
        return ok_ && chown(sockdir_.c_str(), 0, gid) == 0 && chmod(sockdir_.c_str(), 0775) == 0;
    }
    // Run options that run a program as her.
    RunOptions options(const std::vector<std::string> &env = {}, const std::string &input = "") const
    {
        RunOptions o;
        o.env = env;
        o.input = input;
        o.uid = uid;
        o.gid = gid;
        return o;
    }

    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);

private:
    std::string home_;
    std::string sockdir_;
    bool ok_ = false;
};

// The member at work in a child process beside the test (forked from it, so
// that `body` may use what the test set up): `body` runs as her, tells the
// test numbers through `tell` and waits for the test's word with `wait`;
// what it returns is the child's exit status. The child is killed when the
// object goes before the test has given its word and seen the end.
class MemberAtWork {
public:
    using Tell = std::function<bool(uint64_t)>;
    using Wait = std::function<bool()>;
    MemberAtWork(const ProductMember &member, const std::function<int(const Tell &tell, const Wait &wait)> &body)
    {
        int told[2], word[2];
        if (pipe2(told, O_CLOEXEC) != 0)
            return;
        if (pipe2(word, O_CLOEXEC) != 0) {
            close(told[0]);
            close(told[1]);
            return;
        }
        told_.reset(told[0]);
        word_.reset(word[1]);
        vt::unique_fd tell_end(told[1]), word_end(word[0]);
        pid_ = fork();
        if (pid_ != 0)
            return;
        if (setgroups(0, nullptr) != 0 || setgid(member.gid) != 0 || setuid(member.uid) != 0)
            _exit(90);
        const Tell tell = [&](uint64_t v) { return write(tell_end.get(), &v, sizeof v) == sizeof v; };
        const Wait wait = [&] {
            char byte = 0;
            return read(word_end.get(), &byte, 1) == 1;
        };
        _exit(body(tell, wait));
    }
    ~MemberAtWork()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    MemberAtWork(const MemberAtWork &) = delete;
    MemberAtWork &operator=(const MemberAtWork &) = delete;

    // The child's process id (-1 when it could not be started).
    pid_t pid() const { return pid_; }
    // The next number she told; false when she ended first.
    bool heard(uint64_t *value) { return read(told_.get(), value, sizeof *value) == sizeof *value; }
    // Gives her the word and waits for her end: her exit status (-1 when she
    // was killed). What she told before it can still be heard.
    int finish()
    {
        if (pid_ <= 0 || write(word_.get(), "w", 1) != 1)
            return -1;
        int status = 0;
        pid_t ended = waitpid(pid_, &status, 0);
        pid_ = 0;
        return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    vt::unique_fd told_, word_;
};

} // namespace vt_test
