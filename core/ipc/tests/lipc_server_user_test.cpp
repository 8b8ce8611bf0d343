// Who may serve the sockets a client connects to by name, in a socket
// folder the product group may write (root's, group-writable, not sticky):
// servers that members plant at the suite's daemons' names, directly or
// through a link, are daemons that are not there; root, the client's own
// user and (but for the registry) the product user serve; the outside
// daemons' sockets are taken as found. And what a server does with its own
// socket when a member has put something else at its name.
#include <vtux/lipc.h>

#include "core/ipc/tests/lipc_test_util.h"
#include "core/ipc_server/lipc_server_internal.h"

#include <vt_test/planted_server.h>
#include <vt_test/product_member.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

using namespace lipc_test;

namespace {

const uid_t kOwn = static_cast<uid_t>(-1); // the planted server keeps the test's user (root)

// A member of the product group ("nobody") with the socket folder given to
// her group, and the user "daemon" made the product user (the owner of
// var/lib/libvtux.so, while no registry names another).
class GroupSocketFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        const passwd *p = getpwnam("daemon");
        if (!member.ok() || p == nullptr)
            GTEST_SKIP() << vt_test::ProductMember::needs() << ", and the user daemon";
        product = p->pw_uid;
        ASSERT_TRUE(member.share_socket_folder());
        ASSERT_EQ(chown(inst.path("var/lib/libvtux.so").c_str(), product, member.gid), 0);
        inst.write_file("elsewhere/.keep", "");
        ASSERT_EQ(chmod(inst.path("elsewhere").c_str(), 0777), 0);
    }

    vt_test::TempInstall inst;
    vt_test::ProductMember member{inst};
    uid_t product = 0;
};

TEST_F(GroupSocketFolder, OnlyRootTheOwnAndTheProductUserServeTheSuitesSockets)
{
    const uid_t nobody = member.uid;
    struct Case {
        const char *name;
        uid_t server;
        bool through_link; // a link at the name to the server's socket elsewhere
        bool served;
    } const cases[] = {
        {"vtregd", nobody, false, false},
        {"vtregd", nobody, true, false},
        // The registry names the product user: its own server is not judged by it.
        {"vtregd", product, false, false},
        {"vtregd", kOwn, false, true},
        {"vtlogd", nobody, false, false},
        {"vtlogd", product, false, true}, // as the watchdog runs the daemons by default
        {"vtmond", nobody, true, false},
        {"vtscand", nobody, false, false},
        {"vtscand2", nobody, false, false},
        {"vtscand2", product, true, true},
        {"vtlogd", kOwn, true, true},
        // The outside daemons run as members of the group.
        {"vtmaild", nobody, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " served by " + std::to_string(c.server) +
                     (c.through_link ? " through a link" : ""));
        const std::string at_name = sockpath(c.name);
        const std::string real = c.through_link ? inst.path("elsewhere/") + c.name : at_name;
        vt_test::PlantedServer planted(real, c.server, member.gid);
        ASSERT_TRUE(planted.ok());
        if (c.through_link) {
            unlink(at_name.c_str());
            ASSERT_EQ(symlink(real.c_str(), at_name.c_str()), 0);
        }
        Client client(c.name);
        std::string reply;
        if (c.served) {
            EXPECT_EQ(client.call("ping", &reply), VT_OK);
            EXPECT_EQ(reply, "ping");
        } else {
            EXPECT_EQ(client.call("ping", &reply), VT_ENOENT);
        }
    }
}

TEST_F(GroupSocketFolder, ARefusalIsSaidOnceNamingTheSocketAndTheUser)
{
    vt_test::PlantedServer planted(sockpath("vtregd"), member.uid, member.gid);
    ASSERT_TRUE(planted.ok());
    Client client("vtregd");
    testing::internal::CaptureStderr();
    core_error_code first = client.call("ping");
    core_error_code second = client.call("ping");
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, VT_ENOENT);
    EXPECT_EQ(second, VT_ENOENT);
    EXPECT_EQ(said, "Error: the socket \"" + sockpath("vtregd") + "\" is served by user nobody (" +
                        std::to_string(member.uid) + "), not by root or this program's user; it is not used\n");
}

// A server makes its socket open to all only when what is at the name is
// the socket it bound: between its bind and its chmod a member may have
// put something else there, which keeps its mode, and so does whatever a
// link or a second name leads to.
TEST_F(GroupSocketFolder, TheSocketModeGoesOnlyToTheServersOwnSocket)
{
    const std::string name = sockpath("vttest");
    const std::string roots_file = inst.path("etc/roots");
    inst.write_file("etc/roots", "root's");
    int bound = -1;
    struct Case {
        const char *what;
        std::function<void()> plant;
        bool opened;
    } const cases[] = {
        {"a hard link to a file of root's", [&] { ASSERT_EQ(link(roots_file.c_str(), name.c_str()), 0); }, false},
        {"a symbolic link to a file of root's", [&] { ASSERT_EQ(symlink(roots_file.c_str(), name.c_str()), 0); },
         false},
        {"a socket of a member's", [&] { ASSERT_TRUE(vt_test::PlantedServer(name, member.uid, member.gid).ok()); },
         false},
        {"a file of root's", [&] { ASSERT_EQ(close(open(name.c_str(), O_CREAT | O_WRONLY, 0644)), 0); }, false},
        {"the socket bound", [&] { ASSERT_GE(bound = listen_on(name), 0); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(name.c_str());
        ASSERT_EQ(chmod(roots_file.c_str(), 0640), 0);
        c.plant();
        struct stat before {};
        struct stat after {};
        ASSERT_EQ(lstat(name.c_str(), &before), 0);
        EXPECT_EQ(lipc::open_socket_to_all(name.c_str()), c.opened);
        ASSERT_EQ(lstat(name.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, c.opened ? (S_IFSOCK | 0666) : before.st_mode);
        ASSERT_EQ(stat(roots_file.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0640u);
    }
    close(bound);
}

} // namespace
