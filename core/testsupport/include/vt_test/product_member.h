// A member of the product group for tests that run as root: the user
// "nobody" with the group "daemon" made the installation's product group
// (the group of its "var/lib/libvtux.so", whom every daemon admits), in no
// other group, as an administrator's colleague in the group "vantrel" is on
// an installed system. The installation's folder and its socket folder are
// opened to her (0755), and she has a folder of her own, "home" below the
// installation. A test makes the member before it starts its daemons.
// Header-only, for tests.
#pragma once

#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

} // namespace vt_test
