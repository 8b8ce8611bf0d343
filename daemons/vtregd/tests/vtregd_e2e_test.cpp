// vtregd as a real process on a temporary installation, driven through the
// registry client from this and from forked processes.
#include "core/base/ownership.h"
#include "core/ipc/lipc_transport.h"
#include "core/registry/xreg_reply.h"
#include "core/settings_store/xs_owner.h"

#include <vtux/install.h>
#include <vtux/liblog.h>
#include <vtux/lipc.h>
#include <vtux/request.h>
#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <vt_test/daemon_process.h>
#include <vt_test/deaf_peer.h>
#include <vt_test/descriptors.h>
#include <vt_test/poll.h>
#include <vt_test/registry_request.h>
#include <vt_test/stand_in_daemon.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kVtregd = std::string(VT_TEST_BIN_DIR) + "/vtregd";

using vt_test::in_child;

// The text of the first line the daemon logged to the stand-in logger
// (empty when it cannot be read), and its source in `*source` when given.
std::string first_logged_text(vt_test::StandInDaemon &logger, uint32_t *source = nullptr)
{
    return vt_test::logged_text(logger.seen().at(0), source);
}

class Vtregd : public ::testing::Test {
protected:
    vt_test::TempInstall inst;
    vt_test::DaemonProcess daemon{inst, kVtregd, "vtregd", "vtregd.pid"};
    std::string file = inst.path("etc/vtsettings.xml");

    void TearDown() override
    {
        libxreg_uninit();
    }
    vt_test::RunResult start(const std::vector<std::string> &extra = {})
    {
        if (extra.empty())
            return daemon.start();
        std::vector<std::string> args{"-s"};
        args.insert(args.end(), extra.begin(), extra.end());
        vt_test::RunResult r = daemon.run(args);
        if (r.status == 0 && !vt_test::wait_for_socket(daemon.socket_path()))
            r.status = -1;
        return r;
    }
    void stop() { EXPECT_EQ(0, daemon.stop().status); }
    std::string get(const char *path)
    {
        char buf[256];
        int rc = xreg_get_string(path, buf, sizeof buf);
        return rc == 0 ? buf : "<" + std::to_string(rc) + ">";
    }
};

TEST_F(Vtregd, ClientsInSeveralProcesses)
{
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/VTUX/Seed", "s"}}));
    ASSERT_EQ(0, start().status);
    ASSERT_EQ(0, libxreg_init());
    EXPECT_EQ("s", get("/VTUX/Seed"));

    // Four writers at once, each in its own process.
    std::vector<pid_t> kids;
    for (int i = 0; i < 4; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            libxreg_after_fork();
            int bad = 0;
            for (int k = 0; k < 20; ++k) {
                std::string key = "/Proc/P" + std::to_string(i) + "/K" + std::to_string(k);
                bad += xreg_set_string(key.c_str(), std::to_string(i * 100 + k).c_str()) != 0;
            }
            bad += xreg_set_blob(("/Proc/Blob" + std::to_string(i)).c_str(), "\0\1\2", 3) != 0;
            _exit(bad);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ("319", get("/proc/p3/k19"));

    xreg_enum_handle *h = XRegEnumOpen(LOCAL_MACHINE, "/Proc");
    ASSERT_NE(nullptr, h);
    std::vector<std::string> names;
    char name[64];
    while (XRegEnumRead(LOCAL_MACHINE, h, name, sizeof name) == 0)
        names.emplace_back(name);
    XRegEnumClose(LOCAL_MACHINE, h);
    EXPECT_EQ(8u, names.size());

    void *bytes = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(0, xreg_get_blob2("/Proc/Blob2", &bytes, &n));
    EXPECT_EQ(3u, n);
    EXPECT_EQ(0, memcmp(bytes, "\0\1\2", 3));
    free(bytes);
    char buf[8];
    EXPECT_EQ(-18, xreg_get_string("/Proc/Blob2", buf, sizeof buf));

    xreg_stat_info info{};
    ASSERT_EQ(0, xreg_stat("/Proc/P1/K2", &info));
    EXPECT_STREQ("K2", info.name);
    EXPECT_EQ(3u, info.value_size);
    free(info.name);

    // Links, from another process.
    EXPECT_EQ(0, in_child([] {
        if (xreg_link_set("/Proc/P0", "p0.xml") != 0)
            return 1;
        char *target = nullptr;
        if (xreg_link_read("/Proc/P0", &target) != 0 || strcmp(target, "p0.xml") != 0)
            return 2;
        free(target);
        if (xreg_link_set("/Proc/P1", "../outside.xml") != -11)
            return 3;
        if (xreg_link_unset("/Proc/P2") != -19 || xreg_link_read("/Nope", nullptr) != -3)
            return 4;
        return 0;
    }));

    EXPECT_EQ(0, XRegAddKey(LOCAL_MACHINE, "/Proc", "Added"));
    EXPECT_EQ("", get("/Proc/Added"));
    EXPECT_EQ(0, xreg_del_key("/Proc/P1"));
    EXPECT_EQ("<-3>", get("/Proc/P1/K1"));
    EXPECT_EQ(-3, xreg_del_key("/Proc/P1"));
    EXPECT_EQ(-11, xreg_set_string(("/Proc/" + std::string(1025, 'n')).c_str(), "x"));
    EXPECT_EQ(-21, xreg_set_string("/Proc/Bad", "\xC0"));

    char *text = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(0, XRegGetValue2(LOCAL_MACHINE, "/Proc/P3/K7", &text, &size));
    EXPECT_STREQ("307", text);
    EXPECT_EQ(3u, size);
    free(text);

    // The linked subtree went to its own file at the last save.
    stop();
    std::string linked = vt_test::TempInstall::read_file(inst.path("etc/p0.xml"));
    EXPECT_NE(std::string::npos, linked.find("name=\"K5\""));
    std::string main = vt_test::TempInstall::read_file(file);
    size_t k5 = 0;
    for (size_t pos = main.find("name=\"K5\""); pos != std::string::npos; pos = main.find("name=\"K5\"", pos + 1))
        ++k5;
    EXPECT_EQ(2u, k5) << "only P2 and P3 keep their K5 in the main file";
}

// What a watcher process sees, one line per notification.
std::string watch(xreg_notify_handle h, int timeout_ms)
{
    char *changed = nullptr, *value = nullptr;
    uint32_t type = 0, size = 0;
    int rc = xreg_notify_wait(h, timeout_ms, &changed, &type, &value, &size);
    if (rc != 0)
        return "rc " + std::to_string(rc);
    std::string line = std::string(changed ? changed : "?") + " type " + std::to_string(type) + " size " +
                       std::to_string(size) + (value && size > 1 ? " value " + std::string(value) : "");
    free(changed);
    free(value);
    return line;
}

TEST_F(Vtregd, WatcherReceivesExactlyTheNotifications)
{
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/W/K", "0"}, {"/Other", ""}}));
    ASSERT_EQ(0, start().status);
    int ready[2], done[2], report[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(done));
    ASSERT_EQ(0, pipe(report));
    pid_t watcher = fork();
    if (watcher == 0) {
        libxreg_init();
        xreg_notify_handle keyonly = nullptr, subkeys = nullptr, leaf = nullptr;
        int rc = xreg_notify_place("/W", XRNT_KEYONLY, &keyonly) |
                 xreg_notify_place("/W", XRNT_SUBKEYS | XRNT_WITHVALUE, &subkeys) |
                 xreg_notify_place("/w/k", XRNT_KEYONLY | XRNT_WITHVALUE, &leaf);
        if (xreg_notify_place("/None", XRNT_KEYONLY, nullptr) != -3)
            rc = 1;
        char c = rc == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) != 1)
            _exit(3);
        // Every notification was sent before the writer's calls returned, so
        // each handle holds all of its own now; a short wait then times out.
        std::string out;
        const std::pair<const char *, xreg_notify_handle> watched[] = {
            {"keyonly", keyonly}, {"subkeys", subkeys}, {"leaf", leaf}};
        for (const auto &w : watched) {
            for (;;) {
                std::string line = watch(w.second, vt_test::scaled_ms(300));
                out += std::string(w.first) + ": " + line + "\n";
                if (line.rfind("rc ", 0) == 0)
                    break;
            }
            xreg_notify_cancel(w.second);
        }
        if (write(report[1], out.data(), out.size()) != static_cast<ssize_t>(out.size()))
            _exit(4);
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    close(report[1]);
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    ASSERT_EQ('y', c);
    ASSERT_EQ(0, libxreg_init());
    EXPECT_EQ(0, xreg_set_string("/W/K", "v1"));
    EXPECT_EQ(0, xreg_add_key("/W/Added"));         // adding notifies nobody
    EXPECT_EQ(0, xreg_del_key("/W/Added"));         // nor does deleting
    EXPECT_EQ(0, xreg_set_string("/Other", "x"));   // outside the watched keys
    EXPECT_EQ(0, xreg_set_string("/W/K/Deep", "")); // below: subkeys only, empty value
    EXPECT_EQ(0, xreg_set_blob("/W", "bb", 2));
    EXPECT_EQ(0, xreg_set_string("/W", "first"));
    EXPECT_EQ(0, xreg_set_string("/W/K", "end"));
    EXPECT_EQ(0, xreg_set_string("/W", "end"));
    ASSERT_EQ(1, write(done[1], "d", 1));

    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(watcher, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const char *expected =
        "keyonly: /W type 2 size 0\n"
        "keyonly: /W type 1 size 0\n"
        "keyonly: /W type 1 size 0\n"
        "keyonly: rc -20\n"
        "subkeys: /W/K type 1 size 3 value v1\n"
        "subkeys: /W/K/Deep type 1 size 1\n"
        "subkeys: /W type 2 size 3 value bb\n"
        "subkeys: /W type 1 size 6 value first\n"
        "subkeys: /W/K type 1 size 4 value end\n"
        "subkeys: /W type 1 size 4 value end\n"
        "subkeys: rc -20\n"
        "leaf: /W/K type 1 size 3 value v1\n"
        "leaf: /W/K type 1 size 4 value end\n"
        "leaf: rc -20\n";
    EXPECT_EQ(expected, got);
}

TEST_F(Vtregd, PlacementEndsWithItsConnection)
{
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/W", ""}}));
    ASSERT_EQ(0, start().status);
    ASSERT_EQ(0, libxreg_init());
    for (int round = 0; round < 3; ++round) {
        xreg_notify_handle h = XRegPlaceNotify(LOCAL_MACHINE, "/W/New", XRNT_SUBKEYS);
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(0, XRegWaitNotify(LOCAL_MACHINE, h, 10, nullptr));
        EXPECT_EQ(0, xreg_set_string("/W/New", "x"));
        EXPECT_EQ(1, XRegWaitNotify(LOCAL_MACHINE, h, vt_test::scaled_ms(5000), nullptr));
        EXPECT_EQ(0, XRegCancelNotify(LOCAL_MACHINE, "/W/New", XRNT_SUBKEYS, h));
        // Deleting a watched key and setting it again after the watcher left
        // must neither crash the daemon nor reach the closed connection.
        EXPECT_EQ(0, xreg_del_key("/W/New"));
        EXPECT_EQ(0, xreg_set_string("/W/New", "y"));
    }
    // A placement whose key was deleted ends quietly with its connection.
    xreg_notify_handle h = nullptr;
    ASSERT_EQ(0, xreg_add_key("/W/Gone"));
    ASSERT_EQ(0, xreg_notify_place("/W/Gone", XRNT_KEYONLY, &h));
    EXPECT_EQ(0, xreg_del_key("/W"));
    EXPECT_EQ(0, xreg_set_string("/W/Gone", "back"));
    EXPECT_EQ(-20, xreg_notify_wait(h, 200, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, xreg_notify_cancel(h));
    EXPECT_EQ("back", get("/W/Gone"));
}

// A daemon killed while it watches a key that never changes (as the logger's
// management plug-in watches its flush key) must not leave its connection
// open in vtregd: every restart of such a daemon would cost a descriptor.
TEST_F(Vtregd, APlacementOfAKilledWatcherEndsWithItsConnection)
{
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/W/Still", "0"}}));
    ASSERT_EQ(0, start().status);
    auto descriptors = [&] { return vt_test::descriptor_targets_in(std::to_string(daemon.pid())).size(); };
    const size_t before = descriptors();
    for (int round = 0; round < 3; ++round) {
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        pid_t watcher = fork();
        if (watcher == 0) {
            xreg_notify_handle h = nullptr;
            char placed = libxreg_init() == 0 && xreg_notify_place("/W/Still", XRNT_KEYONLY, &h) == 0 ? 'y' : 'n';
            if (write(ready[1], &placed, 1) != 1)
                _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char placed = 0;
        ASSERT_EQ(1, read(ready[0], &placed, 1));
        close(ready[0]);
        ASSERT_EQ('y', placed);
        kill(watcher, SIGKILL);
        waitpid(watcher, nullptr, 0);
    }
    EXPECT_TRUE(vt_test::poll_until([&] { return descriptors() <= before; }, 5000))
        << before << " descriptors before, " << descriptors() << " after";
    // The key's watchers are gone: a change still goes through.
    ASSERT_EQ(0, libxreg_init());
    EXPECT_EQ(0, xreg_set_string("/W/Still", "1"));
}

TEST_F(Vtregd, RestartKeepsSavedKeysButNotTemp)
{
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({}));
    ASSERT_EQ(0, start().status);
    ASSERT_EQ(0, libxreg_init());
    ASSERT_EQ(0, xreg_set_string("/VTUX/Kept", "yes"));
    ASSERT_EQ(0, xreg_set_string("/VTUX/Ctl", "bell\a\r\n"));
    ASSERT_EQ(0, xreg_set_string("/temp/UpdateSettings/vtlogd", "1"));
    EXPECT_EQ("1", get("/temp/UpdateSettings/vtlogd"));
    stop();

    // The daemon is down: reads come from the file it saved when set up for it.
    libxreg_uninit();
    xreg_settings fallback{1};
    ASSERT_EQ(0, libxreg_init_ex(&fallback));
    EXPECT_EQ("yes", get("/VTUX/Kept"));
    EXPECT_EQ("<-3>", get("/temp/UpdateSettings/vtlogd"));
    EXPECT_EQ(-22, xreg_set_string("/VTUX/Kept", "no"));

    ASSERT_EQ(0, start().status);
    EXPECT_EQ("yes", get("/VTUX/Kept"));
    EXPECT_EQ("bell\a\r\n", get("/VTUX/Ctl"));
    EXPECT_EQ("<-3>", get("/temp/UpdateSettings/vtlogd"));
    EXPECT_EQ(0, xreg_set_string("/VTUX/Kept", "again")) << "the daemon answers again";
}

TEST_F(Vtregd, InvalidSettingsFileIsReportedAndLeftAlone)
{
    const std::string bad = "<vtsettings><key name=\"\" encoding=\"zip\"/></vtsettings>";
    inst.write_file("etc/vtsettings.xml", bad);
    vt_test::RunResult r = start();
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, (r.out + r.err).find("Invalid value for attribute 'encoding'")) << (r.out + r.err);
    EXPECT_NE(std::string::npos, (r.out + r.err).find("Search paths:")) << (r.out + r.err);
    EXPECT_EQ(bad, vt_test::TempInstall::read_file(file));

    // With a second candidate given by -c the valid one is used and saved to.
    inst.write_file("alt/good.xml", vt_test::settings_text({{"/Alt", "a"}}));
    r = start({"-c", inst.path("alt/missing.xml"), "--config=" + inst.path("alt/good.xml")});
    ASSERT_EQ(0, r.status) << (r.out + r.err);
    ASSERT_EQ(0, libxreg_init());
    EXPECT_EQ("a", get("/Alt"));
    EXPECT_EQ(0, xreg_set_string("/Alt/Saved", "s"));
    stop();
    EXPECT_NE(std::string::npos, vt_test::TempInstall::read_file(inst.path("alt/good.xml")).find("Saved"));
    EXPECT_EQ(bad, vt_test::TempInstall::read_file(file));

    r = daemon.run({"-s", "-c"});
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, (r.out + r.err).find("failed to specify the file name")) << (r.out + r.err);
}

TEST_F(Vtregd, MalformedRequestsAreDroppedWithoutReply)
{
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/K", "v"}}));
    ASSERT_EQ(0, start().status);
    lipc_handle *client = nullptr;
    ASSERT_EQ(VT_OK, LIPC_client_init(&client, "vtregd"));
    std::vector<std::vector<unsigned char>> payloads;
    payloads.push_back({1, 2, 3, 4, 5});                           // not a tree
    request_node *root = nullptr;
    requestInitRoot(&root);
    uint32_t number = 7;
    requestAddParameter(root, 0x1101, &number);                      // no 0x1202
    void *buf = nullptr;
    uint32_t len = 0;
    requestSaveTree(root, &buf, &len);
    payloads.emplace_back(static_cast<unsigned char *>(buf), static_cast<unsigned char *>(buf) + len);
    free(buf);
    __requestFreeNode(root, 1, 1);
    requestInitRoot(&root);
    unsigned char junk[] = {3, 1, 0, 1, 0, 0, 0, 99};
    request_blob blob{junk, sizeof junk};                            // bad record
    requestAddParameter(root, REQUEST_PARAM_REGISTRY, &blob);
    requestSaveTree(root, &buf, &len);
    payloads.emplace_back(static_cast<unsigned char *>(buf), static_cast<unsigned char *>(buf) + len);
    free(buf);
    __requestFreeNode(root, 1, 1);
    for (const auto &p : payloads) {
        lipc_request *req = nullptr;
        void *reply = nullptr;
        uint32_t reply_len = 0;
        EXPECT_EQ(VT_ETIMEOUT, LIPC_client_send_request(client, &req, nullptr, nullptr, p.data(),
                                                        static_cast<uint32_t>(p.size()), nullptr, &reply, &reply_len, 300));
        if (req)
            lipc_client_cancel_request(client, req);
    }
    LIPC_client_uninit(client);
    ASSERT_EQ(0, libxreg_init());
    EXPECT_EQ("v", get("/K")) << "the daemon goes on serving";
}

uid_t nobody_uid()
{
    passwd *pw = getpwnam("nobody");
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

TEST_F(Vtregd, LocalUsersDecideWhoMayConnect)
{
    uid_t nobody = nobody_uid();
    if (geteuid() != 0 || nobody == static_cast<uid_t>(-1))
        GTEST_SKIP() << "needs root and the user nobody";
    chmod(inst.root().c_str(), 0755);
    chmod(inst.sockdir().c_str(), 0755);
    auto as_nobody = [&] {
        return in_child([&] {
            if (setgid(65534) != 0 || setuid(nobody) != 0)
                return 9;
            libxreg_init();
            char buf[8];
            return -xreg_get_string("/K", buf, sizeof buf);
        });
    };
    // No local users configured: root, the product user and group only.
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/K", "v"}, {"/VTUX/Registry", ""}}));
    ASSERT_EQ(0, start().status);
    EXPECT_EQ(5, as_nobody()) << "refused at connect time";
    stop();
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/K", "v"}, {"/VTUX/Registry/LocalUsers/nobody", ""}}));
    ASSERT_EQ(0, start().status);
    EXPECT_EQ(0, as_nobody());
}

// A refused peer is logged under the daemon's name, not its socket's path.
TEST_F(Vtregd, RefusalLinesNameTheDaemon)
{
    uid_t nobody = nobody_uid();
    if (geteuid() != 0 || nobody == static_cast<uid_t>(-1))
        GTEST_SKIP() << "needs root and the user nobody";
    chmod(inst.root().c_str(), 0755);
    vt_test::StandInDaemon logger("vtlogd");
    ASSERT_TRUE(logger.listening());
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/K", "v"}}));
    ASSERT_EQ(0, start().status);
    EXPECT_EQ(5, in_child([&] {
                  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(nobody) != 0)
                      return 9;
                  libxreg_init();
                  char buf[8];
                  return -xreg_get_string("/K", buf, sizeof buf);
              }));
    ASSERT_TRUE(logger.wait_for(1));
    const std::string got = first_logged_text(logger);
    const std::string head = "vtregd: refused 1 connection of user " + std::to_string(nobody) + " (last by process ";
    ASSERT_GT(got.size(), head.size() + 1) << got;
    EXPECT_EQ(got.substr(0, head.size()), head);
    const std::string process = got.substr(head.size(), got.size() - head.size() - 1);
    EXPECT_EQ(process.find_first_not_of("0123456789"), std::string::npos) << got;
    EXPECT_EQ(got.back(), ')');
}

// Listing a user keeps the product group admitted by each peer's own
// credentials: a process running in the group is served although its user
// is neither listed nor a member of the group.
TEST_F(Vtregd, LocalUsersKeepTheProductGroupAdmitted)
{
    uid_t nobody = nobody_uid();
    group *daemon_group = getgrnam("daemon");
    if (geteuid() != 0 || nobody == static_cast<uid_t>(-1) || daemon_group == nullptr)
        GTEST_SKIP() << "needs root, the user nobody and the group daemon";
    const gid_t product_gid = daemon_group->gr_gid;
    for (char **m = daemon_group->gr_mem; *m != nullptr; ++m)
        if (strcmp(*m, "nobody") == 0)
            GTEST_SKIP() << "nobody is a member of the group daemon here";
    chmod(inst.root().c_str(), 0755);
    chmod(inst.sockdir().c_str(), 0755);
    // The registry takes the product group from the library's file.
    inst.write_file("var/lib/libvtux.so", "");
    ASSERT_EQ(chown(inst.path("var/lib/libvtux.so").c_str(), 0, product_gid), 0);
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/K", "v"}, {"/VTUX/Registry/LocalUsers/root", ""}}));
    ASSERT_EQ(0, start().status);
    struct Case {
        const char *label;
        gid_t gid;
        int expected; // 0 served, 5 refused at connect time
    } cases[] = {{"in the product group", product_gid, 0}, {"in another group", 65534, 5}};
    for (const Case &c : cases) {
        int got = in_child([&] {
            if (setgroups(0, nullptr) != 0 || setgid(c.gid) != 0 || setuid(nobody) != 0)
                return 9;
            libxreg_init();
            char buf[8];
            return -xreg_get_string("/K", buf, sizeof buf);
        });
        EXPECT_EQ(c.expected, got) << c.label;
    }
}

} // namespace

namespace {

TEST_F(Vtregd, EighteenConfigFilesAtMost)
{
    // A valid default exists, but eighteen -c files leave no room for it, and
    // a valid nineteenth is dropped.
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/K", "default"}}));
    inst.write_file("good.xml", vt_test::settings_text({{"/K", "good"}}));
    std::vector<std::string> args;
    for (int i = 0; i < 18; ++i) {
        args.push_back("-c");
        args.push_back(inst.path("missing" + std::to_string(i) + ".xml"));
    }
    args.push_back("--config=" + inst.path("good.xml"));
    vt_test::RunResult r = start(args);
    EXPECT_NE(0, r.status);
    std::string text = r.out + r.err;
    EXPECT_NE(std::string::npos, text.find("missing17.xml"));
    EXPECT_EQ(std::string::npos, text.find("good.xml"));
    EXPECT_EQ(std::string::npos, text.find("etc/vtsettings.xml"));

    // Seventeen leave room for the default.
    args.resize(34);
    r = start(args);
    ASSERT_EQ(0, r.status) << r.out + r.err;
    ASSERT_EQ(0, libxreg_init());
    EXPECT_EQ("default", get("/K"));
}

TEST_F(Vtregd, SavesEveryThirtySeconds)
{
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({}));
    ASSERT_EQ(0, start().status);
    ASSERT_EQ(0, libxreg_init());
    ASSERT_EQ(0, xreg_set_string("/VTUX/Periodic", "p"));
    auto deadline = std::chrono::steady_clock::now() + vt_test::scaled(std::chrono::seconds(45));
    bool saved = false;
    while (!saved && std::chrono::steady_clock::now() < deadline) {
        saved = vt_test::TempInstall::read_file(file).find("Periodic") != std::string::npos;
        if (!saved)
            poll(nullptr, 0, 200);
    }
    EXPECT_TRUE(saved) << "the running daemon wrote the key within 45 seconds (scaled)";
}

TEST_F(Vtregd, ProductUserFromTheRegistry)
{
    passwd *pw = getpwnam("nobody");
    if (pw == nullptr)
        GTEST_SKIP() << "needs the user nobody";
    uid_t nobody = pw->pw_uid;
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/VTUX/Uid", "nobody"}, {"/VTUX/Gid", "vt-no-such-group"}}));
    ASSERT_EQ(0, start().status);
    char name[64] = "";
    EXPECT_EQ(nobody, vtuid(name, sizeof name));
    EXPECT_STREQ("nobody", name);
    EXPECT_EQ(static_cast<gid_t>(-1), vtgid(nullptr, 0)) << "a named group that does not exist is no fall-back";
}

} // namespace

namespace {

TEST_F(Vtregd, NotificationIsPlacedAnewAfterARestart)
{
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/W", ""}}));
    ASSERT_EQ(0, start().status);
    ASSERT_EQ(0, libxreg_init());
    xreg_notify_handle h = nullptr;
    ASSERT_EQ(0, xreg_notify_place("/W", XRNT_SUBKEYS, &h));
    stop();
    EXPECT_EQ(-5, xreg_notify_wait(h, vt_test::scaled_ms(2000), nullptr, nullptr, nullptr, nullptr))
        << "connection lost";
    ASSERT_EQ(0, start().status);
    EXPECT_EQ(-15, xreg_notify_wait(h, vt_test::scaled_ms(5000), nullptr, nullptr, nullptr, nullptr))
        << "the renewed placement's reply";
    ASSERT_EQ(0, xreg_set_string("/W/After", "x"));
    char *changed = nullptr;
    ASSERT_EQ(0, xreg_notify_wait(h, vt_test::scaled_ms(5000), &changed, nullptr, nullptr, nullptr));
    EXPECT_STREQ("/W/After", changed);
    free(changed);
    EXPECT_EQ(0, xreg_notify_cancel(h));
}

} // namespace

namespace {

// Watchers that come and go while their keys change: every notification
// either reaches a live watcher or ends the placement; the daemon never
// stalls on a watcher that left.
TEST_F(Vtregd, WatchersComingAndGoingWhileKeysChange)
{
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/S", ""}}));
    ASSERT_EQ(0, start().status);
    std::vector<pid_t> watchers;
    for (int w = 0; w < 4; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            libxreg_init();
            int got = 0;
            for (int round = 0; round < 40; ++round) {
                xreg_notify_handle h = nullptr;
                if (xreg_notify_place("/S", XRNT_SUBKEYS | XRNT_WITHVALUE, &h) != 0)
                    _exit(1);
                got += xreg_notify_wait(h, vt_test::scaled_ms(50), nullptr, nullptr, nullptr, nullptr) == 0;
                xreg_notify_cancel(h);
            }
            _exit(got > 0 ? 0 : 2);
        }
        watchers.push_back(pid);
    }
    ASSERT_EQ(0, libxreg_init());
    bool all_done = false;
    int sets = 0;
    while (!all_done) {
        ASSERT_EQ(0, xreg_set_string("/S/K", std::to_string(sets++).c_str()));
        all_done = true;
        for (pid_t &pid : watchers) {
            int status = 0;
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                pid = 0;
            }
            all_done = all_done && pid == 0;
        }
    }
    EXPECT_EQ(std::to_string(sets - 1), get("/S/K"));
}

} // namespace

namespace {

TEST_F(Vtregd, OversizedRequestsGetTheirErrors)
{
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/K", "v"}}));
    ASSERT_EQ(0, start().status);
    ASSERT_EQ(0, libxreg_init());
    std::string name(1025, 'n');
    EXPECT_EQ(-11, xreg_set_string(("/K/" + name).c_str(), "x")) << "a key name longer than 1024 bytes";
    EXPECT_EQ(0, xreg_set_string(("/K/" + name.substr(1)).c_str(), "x"));
    // A value beyond what the local-IPC server accepts ends the exchange.
    std::string huge(LIPC_MAX_PAYLOAD + 1, 'h');
    EXPECT_EQ(-5, xreg_set_blob("/K/Huge", huge.data(), static_cast<uint32_t>(huge.size())));
    EXPECT_EQ("v", get("/K")) << "the daemon goes on serving";
}

} // namespace

namespace {

TEST_F(Vtregd, StalledWatchersNeverStallOthersAndAreToldTheyLostTheirPlacement)
{
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/Watched", ""}, {"/Other", "o"}}));
    ASSERT_EQ(0, start().status);
    constexpr int kWatchers = 4;
    int ready[2], release[2];
    // Close-on-exec: daemons started later must not keep the watchers' pipe open.
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(release, O_CLOEXEC));
    std::vector<pid_t> watchers;
    for (int i = 0; i < kWatchers; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            // Only this test's end holds the release open: when the test
            // stops early, the watchers see the end of the pipe and exit.
            close(release[1]);
            close(ready[0]);
            libxreg_init();
            xreg_notify_handle h = nullptr;
            char c = xreg_notify_place("/Watched", XRNT_KEYONLY | XRNT_WITHVALUE, &h) == 0 ? 'y' : 'n';
            // Reads nothing until released, then drains what it was sent.
            if (write(ready[1], &c, 1) != 1 || read(release[0], &c, 1) != 1)
                _exit(3);
            int rc = 0;
            while ((rc = xreg_notify_wait(h, vt_test::scaled_ms(10000), nullptr, nullptr, nullptr, nullptr)) == 0) {
            }
            _exit(rc == XREG_ECONNLOST ? 0 : 4);
        }
        watchers.push_back(pid);
    }
    close(ready[1]);
    close(release[0]);
    vt::unique_fd ready_end(ready[0]), release_end(release[1]);
    for (int i = 0; i < kWatchers; i++) {
        char c = 0;
        ASSERT_EQ(1, read(ready[0], &c, 1));
        ASSERT_EQ('y', c);
    }
    ASSERT_EQ(0, libxreg_init());
    // More than a watcher's outbox holds; each SET is answered at once.
    std::string value(256 * 1024, 'v');
    auto deadline = std::chrono::steady_clock::now() + vt_test::scaled(std::chrono::seconds(60));
    int acknowledged = 0;
    for (int i = 0; i < 140 && std::chrono::steady_clock::now() < deadline; i++)
        acknowledged += xreg_set_string("/Watched", value.c_str()) == 0;
    EXPECT_EQ(140, acknowledged);
    EXPECT_EQ("o", get("/Other"));
    ASSERT_EQ(static_cast<ssize_t>(kWatchers), write(release[1], "rrrr", kWatchers));
    for (pid_t pid : watchers) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the watcher learns its placement is gone";
    }
}

// A client that sends requests and never reads the answers (hung, or
// stopped, with its requests in flight) fills its socket and is dropped
// once it has taken nothing for half a minute; the one thread that answers
// everyone never waits for it, so that another client's requests are
// answered within a second all along.
TEST_F(Vtregd, AClientThatNeverReadsItsAnswersHoldsUpNobody)
{
    // Large answers fill the socket after a few requests.
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/Big", std::string(16 * 1024, 'b')}, {"/K", "v"}}));
    ASSERT_EQ(0, start().status);
    const std::vector<uint8_t> payload = vt_test::registry_get_payload("/Big");
    ASSERT_FALSE(payload.empty());
    vt_test::DeafPeer deaf(daemon.socket_path(), payload);
    ASSERT_TRUE(deaf.ok());
    ASSERT_EQ(0, libxreg_init());
    auto began = std::chrono::steady_clock::now();
    int slow = 0;
    while (!deaf.stalled() && std::chrono::steady_clock::now() - began < vt_test::scaled(std::chrono::seconds(30))) {
        auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ("v", get("/K"));
        slow += std::chrono::steady_clock::now() - asked > vt_test::scaled(std::chrono::milliseconds(1000));
    }
    EXPECT_TRUE(deaf.stalled()) << deaf.sent() << " sent";
    for (int i = 0; i < 20; i++) {
        auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ("v", get("/K"));
        slow += std::chrono::steady_clock::now() - asked > vt_test::scaled(std::chrono::milliseconds(1000));
    }
    EXPECT_EQ(slow, 0) << "answers that took more than a second";
    EXPECT_TRUE(vt_test::poll_until([&] { return deaf.dropped(); }, 60000));
    stop();
}

// Four peers that ask for an answer larger than their sockets hold and never
// read it (any local user may open the socket): the one thread that answers
// everyone sets each answer aside and goes on, so that all four answers are
// under way at once and another client's read is answered meanwhile; none
// of them is dropped for it, as their answers fit their shares of the
// memory kept for such answers.
TEST_F(Vtregd, FourPeersThatNeverReadHoldUpNoRead)
{
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/Big", std::string(1 << 20, 'b')}, {"/K", "v"}}));
    ASSERT_EQ(0, start().status);
    ASSERT_EQ(0, libxreg_init());
    const std::vector<uint8_t> payload = vt_test::registry_get_payload("/Big");
    ASSERT_FALSE(payload.empty());
    std::vector<std::unique_ptr<vt_test::DeafPeer>> deaf;
    for (int i = 0; i < 4; i++) {
        deaf.push_back(std::make_unique<vt_test::DeafPeer>(daemon.socket_path(), payload));
        ASSERT_TRUE(deaf.back()->ok());
    }
    auto any_dropped = [&] { return std::any_of(deaf.begin(), deaf.end(), [](auto &d) { return d->dropped(); }); };
    ASSERT_TRUE(vt_test::poll_until([&] {
        return !any_dropped() && std::all_of(deaf.begin(), deaf.end(), [](auto &d) { return d->answered(); });
    })) << "the four answers were never under way together";
    EXPECT_EQ("v", get("/K"));
    EXPECT_FALSE(any_dropped()) << "a peer was dropped within its share";
    stop();
}

// Peers that never read, asking for more than the registry keeps for such
// peers in all (12 MiB each; it keeps 64 MiB): an answer that does not fit
// drops the peer that has taken nothing for longest, so that no more than
// five such answers are kept; reads are answered all along.
TEST_F(Vtregd, PeersThatNeverReadAreDroppedWithinTheMemoryBound)
{
    constexpr size_t kValue = 12u << 20;
    constexpr size_t kKeptAtMost = (64u << 20) / kValue;
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/Huge", std::string(kValue, 'h')}, {"/K", "v"}}));
    ASSERT_EQ(0, start().status);
    ASSERT_EQ(0, libxreg_init());
    const std::vector<uint8_t> payload = vt_test::registry_get_payload("/Huge");
    ASSERT_FALSE(payload.empty());
    std::vector<std::unique_ptr<vt_test::DeafPeer>> deaf;
    for (size_t i = 0; i < kKeptAtMost + 1; i++) {
        deaf.push_back(std::make_unique<vt_test::DeafPeer>(daemon.socket_path(), payload));
        ASSERT_TRUE(deaf.back()->ok());
        EXPECT_EQ("v", get("/K"));
    }
    ASSERT_TRUE(vt_test::poll_until([&] {
        return std::all_of(deaf.begin(), deaf.end(), [](auto &d) { return d->dropped() || d->answered(); });
    }));
    EXPECT_EQ("v", get("/K"));
    const auto dropped = std::count_if(deaf.begin(), deaf.end(), [](auto &d) { return d->dropped(); });
    EXPECT_GE(dropped, 1);
    EXPECT_LE(deaf.size() - static_cast<size_t>(dropped), kKeptAtMost);
    stop();
}

// A reader that is not scheduled for a while (the machine is loaded, or it
// was stopped and continued) is no peer that never reads: the answer of a
// 1 MB value waits for it, and it gets the whole of it.
TEST_F(Vtregd, AReaderStoppedWhileItsAnswerIsUnderWayGetsAllOfIt)
{
    const std::string big(1 << 20, 'b');
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/Big", big}}));
    ASSERT_EQ(0, start().status);
    std::vector<uint8_t> request(LIPC_HEADER_SIZE);
    const std::vector<uint8_t> payload = vt_test::registry_get_payload("/Big");
    ASSERT_FALSE(payload.empty());
    lipc::put_header(request.data(), 2, static_cast<uint32_t>(getuid()), static_cast<uint32_t>(payload.size()));
    request.insert(request.end(), payload.begin(), payload.end());
    const std::string path = daemon.socket_path();
    std::vector<uint8_t> answer;
    answer.reserve(LIPC_HEADER_SIZE + 2 * big.size());
    pid_t reader = fork();
    if (reader == 0) {
        // Asks, stops itself before reading a byte, and once continued
        // reads the answer to its end: 0 when it is all there, 1 when the
        // connection ended before.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            _exit(2);
        raise(SIGSTOP);
        uint8_t buffer[65536];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            answer.insert(answer.end(), buffer, buffer + n);
            if (answer.size() >= LIPC_HEADER_SIZE &&
                answer.size() == LIPC_HEADER_SIZE + lipc::parse_header(answer.data()).length)
                break;
        }
        bool whole = answer.size() > LIPC_HEADER_SIZE &&
                     answer.size() == LIPC_HEADER_SIZE + lipc::parse_header(answer.data()).length &&
                     std::search(answer.begin(), answer.end(), big.begin(), big.end()) != answer.end();
        _exit(whole ? 0 : 1);
    }
    ASSERT_GT(reader, 0);
    int status = 0;
    ASSERT_EQ(reader, waitpid(reader, &status, WUNTRACED));
    ASSERT_TRUE(WIFSTOPPED(status));
    // What is tested is this stop's length, not an order of events.
    std::this_thread::sleep_for(vt_test::scaled(std::chrono::milliseconds(2000)));
    ASSERT_EQ(0, kill(reader, SIGCONT));
    ASSERT_EQ(reader, waitpid(reader, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    stop();
}

TEST_F(Vtregd, AcknowledgedKeysReachTheDiskWithinAboutASecond)
{
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({}));
    ASSERT_EQ(0, start().status);
    ASSERT_EQ(0, libxreg_init());
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(0, xreg_set_string(("/Burst/K" + std::to_string(i)).c_str(), "x"));
    EXPECT_TRUE(vt_test::poll_until(
        [&] { return vt_test::TempInstall::read_file(file).find("K299") != std::string::npos; }, 5000));
    daemon.kill_hard();
    libxreg_uninit();
    ASSERT_EQ(0, start().status);
    ASSERT_EQ(0, libxreg_init());
    EXPECT_EQ("x", get("/Burst/K299"));
}

TEST_F(Vtregd, TheRegistryAlwaysLoadsWhatItSaved)
{
    // Saving and loading 64 MB of base64 takes seconds under the sanitizers
    // and many times that on a loaded machine; longer than "-k" waits.
    daemon.set_patience(180000);
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({}));
    ASSERT_EQ(0, start().status);
    ASSERT_EQ(0, libxreg_init());
    std::string big(10u << 20, '\x01'); // saved in base64
    // The daemon saves the growing tree between requests; a write whose
    // answer outlasts the client's wait meanwhile has an unknown outcome, and
    // the writes go on until the limit refuses one.
    std::vector<int> results;
    auto going_on = [&] { return results.empty() || results.back() == 0 || results.back() == XREG_ECONNLOST; };
    while (results.size() < 16 && going_on())
        results.push_back(xreg_set_blob(("/Big/V" + std::to_string(results.size())).c_str(), big.data(),
                                        static_cast<uint32_t>(big.size())));
    EXPECT_EQ(XREG_ENOMEM, results.back()) << "the tree would pass what a start loads";
    EXPECT_GE(std::count(results.begin(), results.end(), 0), 4) << "what fits is taken";
    ASSERT_TRUE(daemon.terminate()) << "the tree is saved on the way out";
    libxreg_uninit();
    ASSERT_EQ(0, start().status) << "the saved file loads";
    ASSERT_EQ(0, libxreg_init());
    for (size_t i = 0; i < results.size(); i++) {
        xreg_stat_info info{};
        int rc = xreg_stat(("/Big/V" + std::to_string(i)).c_str(), &info);
        free(info.name);
        if (results[i] == 0) {
            EXPECT_EQ(0, rc) << "acknowledged value " << i << " is kept";
        } else if (results[i] != XREG_ECONNLOST) {
            EXPECT_EQ(-3, rc) << "refused value " << i;
        }
    }
}

TEST_F(Vtregd, RootDecidesWhatRunsAsRootAndWhoIsAdmitted)
{
    uid_t nobody = nobody_uid();
    if (geteuid() != 0 || nobody == static_cast<uid_t>(-1))
        GTEST_SKIP() << "needs root and the user nobody";
    chmod(inst.root().c_str(), 0755);
    chmod(inst.sockdir().c_str(), 0755);
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/VTUX/Registry/LocalUsers/nobody", ""},
                                                                   {"/VTUX/WatchDog/Watch/d/Path", "vtscand"}}));
    ASSERT_EQ(0, start().status);
    struct Case {
        const char *what;
        std::function<int()> write;
        int rc;
    } cases[] = {
        {"watched program", [] { return xreg_set_string("/VTUX/WatchDog/Watch/d/Path", "/bin/sh"); }, -10},
        {"watched user", [] { return xreg_set_string("/vtux/watchdog/watch/new/Uid", "0"); }, -10},
        {"without the leading slash", [] { return xreg_set_string("VTUX/WatchDog/Watch/d/Path", "/bin/sh"); }, -10},
        {"admitted users, no leading slash", [] { return xreg_add_key("VTUX/Registry/LocalUsers/evil"); }, -10},
        {"admitted users", [] { return xreg_add_key("/VTUX/Registry/LocalUsers/evil"); }, -10},
        {"product user", [] { return xreg_set_string("/VTUX/Uid", "nobody"); }, -10},
        {"deleting above them", [] { return xreg_del_key("/VTUX"); }, -10},
        {"linking above them", [] { return xreg_link_set("/VTUX/WatchDog", "w.xml"); }, -10},
        {"other settings", [] { return xreg_set_string("/VTUX/WatchDog/Other", "1"); }, 0},
    };
    for (const Case &c : cases) {
        int rc = in_child([&] {
            if (setgid(65534) != 0 || setuid(nobody) != 0)
                return 99;
            libxreg_init();
            return -c.write();
        });
        EXPECT_EQ(-c.rc, rc) << c.what;
    }
    ASSERT_EQ(0, libxreg_init());
    EXPECT_EQ("vtscand", get("/VTUX/WatchDog/Watch/d/Path"));
    EXPECT_EQ(0, xreg_set_string("/VTUX/WatchDog/Watch/d/Path", "vtscand2")) << "root may";
}

TEST_F(Vtregd, LinksStayLinksToSettingsFilesAndFailedSavesAreLoggedAndRetried)
{
    vt_test::StandInDaemon logger("vtlogd");
    ASSERT_TRUE(logger.listening());
    inst.write_file("etc/vtkey", std::string(56, 'k'));
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/L", ""}, {"/M", ""}}));
    ASSERT_EQ(0, mkdir(inst.path("etc/sub").c_str(), 0700));
    ASSERT_EQ(0, start().status);
    ASSERT_EQ(0, libxreg_init());
    EXPECT_EQ(-11, xreg_link_set("/L", "vtkey"));
    EXPECT_EQ(-11, xreg_link_set("/L", "nosuchdir/f.xml"));
    EXPECT_EQ(0, xreg_link_set("/M", "sub/m.xml"));
    ASSERT_EQ(0, xreg_set_string("/M/Inside", "1"));
    ASSERT_TRUE(vt_test::poll_until([&] { return vt_test::TempInstall::read_file(inst.path("etc/sub/m.xml")).find("Inside") != std::string::npos; }, 5000));
    // The linked file cannot be written for a while: the rest is saved,
    // the failure is logged, and the save is tried again.
    ASSERT_EQ(0, rename(inst.path("etc/sub/m.xml").c_str(), inst.path("etc/m-old.xml").c_str()));
    ASSERT_EQ(0, mkdir(inst.path("etc/sub/m.xml").c_str(), 0700));
    ASSERT_EQ(0, xreg_set_string("/M/Inside", "2"));
    ASSERT_EQ(0, xreg_set_string("/Outside", "saved"));
    EXPECT_TRUE(vt_test::poll_until([&] { return vt_test::TempInstall::read_file(file).find("Outside") != std::string::npos; }, 5000));
    ASSERT_TRUE(logger.wait_for(1));
    const std::string text = first_logged_text(logger);
    EXPECT_NE(std::string::npos, text.find("m.xml")) << text;
    ASSERT_EQ(0, rmdir(inst.path("etc/sub/m.xml").c_str()));
    EXPECT_TRUE(vt_test::poll_until([&] {
        std::string m = vt_test::TempInstall::read_file(inst.path("etc/sub/m.xml"));
        return m.find("<keydata>2</keydata>") != std::string::npos;
    }, 5000));
    EXPECT_EQ(std::string(56, 'k'), vt_test::TempInstall::read_file(inst.path("etc/vtkey")));
}

TEST_F(Vtregd, SignalsKeepItServingOrStopItSavingItsKeys)
{
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({}));
    ASSERT_EQ(0, start().status);
    ASSERT_EQ(0, libxreg_init());
    ASSERT_EQ(0, xreg_set_string("/Before", "b"));
    for (int sig : {SIGHUP, SIGPIPE, SIGALRM}) {
        ASSERT_EQ(0, kill(daemon.pid(), sig));
        EXPECT_EQ("b", get("/Before")) << strsignal(sig);
    }
    ASSERT_EQ(0, xreg_set_string("/Last", "l"));
    pid_t pid = daemon.pid();
    ASSERT_EQ(0, kill(pid, SIGQUIT));
    EXPECT_TRUE(vt_test::poll_until([&] { return !daemon.running(); }, 20000));
    libxreg_uninit();
    ASSERT_EQ(0, start().status);
    ASSERT_EQ(0, libxreg_init());
    EXPECT_EQ("l", get("/Last"));
}

} // namespace

namespace {

// What a test knows of a file: its bytes and who may change them.
struct FileFacts {
    std::string bytes;
    uid_t owner = 0;
    mode_t mode = 0;
    ino_t inode = 0;
    bool operator==(const FileFacts &) const = default;
};

FileFacts facts_of(const std::string &path)
{
    FileFacts f;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return f;
    f.bytes = vt_test::TempInstall::read_file(path);
    f.owner = st.st_uid;
    f.mode = st.st_mode;
    f.inode = st.st_ino;
    return f;
}

// A settings file (as the registry saves it) with "/VTUX/Kept" and the key
// "/Linked", whose keys live in "sub/linked.xml": "Inside", and "Deeper",
// whose own keys live in "deeper.xml". Every file is root's and 0600, every
// folder 0755.
void write_linked_settings(vt_test::TempInstall &inst)
{
    vt::xs_store_ptr s(xs_alloc());
    const std::pair<const char *, const char *> keys[] = {{"/VTUX/Kept", "as written"},
                                                          {"/Linked", ""},
                                                          {"/Linked/Inside", "from the link"},
                                                          {"/Linked/Deeper", ""},
                                                          {"/Linked/Deeper/Deep", "deep"}};
    for (const auto &[key, value] : keys)
        ASSERT_EQ(xs_set_string(s.get(), key, value), 0) << key;
    ASSERT_EQ(xs_set_link(s.get(), "/Linked", "sub/linked.xml"), 0);
    ASSERT_EQ(xs_set_link(s.get(), "/Linked/Deeper", "deeper.xml"), 0);
    for (const char *folder : {"etc", "etc/sub"}) {
        mkdir(inst.path(folder).c_str(), 0755);
        ASSERT_EQ(chmod(inst.path(folder).c_str(), 0755), 0) << folder;
    }
    ASSERT_EQ(xs_save_to_file(s.get(), inst.path("etc/vtsettings.xml").c_str()), 0);
}

// A settings file, or a folder on its way, that someone besides root could
// have written decides nothing: the start fails with the file, the fault
// and what mends it, and the file stays exactly as it was (no save makes it
// root's and closed again). The files of linked keys hold keys of the tree
// as much as the settings file, and are judged alike, down from the
// settings folder; linked files that are root's and closed load as before.
TEST_F(Vtregd, RefusesASettingsFileThatOthersCouldHaveWrittenAndLeavesItAsItIs)
{
    constexpr uid_t kStranger = 65534;
    struct Case {
        const char *what;
        bool needs_root;
        std::function<void(vt_test::TempInstall &)> spoil;
        const char *faulty; // below the installation: where the fault lies
        const char *fault;  // as the message says it
        const char *fix;    // the command that mends it, or ""
        const char *linked = nullptr; // the linked file refused, or the settings file
    } const cases[] = {
        {"writable by others", false, [](auto &i) { chmod(i.path("etc/vtsettings.xml").c_str(), 0666); },
         "etc/vtsettings.xml", "is writable by group or others", "chmod 0600"},
        {"writable by the group", false, [](auto &i) { chmod(i.path("etc/vtsettings.xml").c_str(), 0620); },
         "etc/vtsettings.xml", "is writable by group or others", "chmod 0600"},
        {"another user's", true, [&](auto &i) { chown(i.path("etc/vtsettings.xml").c_str(), kStranger, kStranger); },
         "etc/vtsettings.xml", "belongs to a user who may not own it", "chown root:root"},
        {"in a folder others may write", false, [](auto &i) { chmod(i.path("etc").c_str(), 0777); }, "etc",
         "which is writable by group or others", "chmod go-w"},
        {"below another user's installation", true, [&](auto &i) { chown(i.root().c_str(), kStranger, 0); }, "",
         "which belongs to a user who may not own it", "chown root:root"},
        {"with a second name", false,
         [](auto &i) { link(i.path("etc/vtsettings.xml").c_str(), i.path("etc/other.xml").c_str()); },
         "etc/vtsettings.xml", "has more than one name", ""},
        {"a linked file the group may write", false, [](auto &i) { chmod(i.path("etc/sub/linked.xml").c_str(), 0620); },
         "etc/sub/linked.xml", "is writable by group or others", "chmod 0600", "etc/sub/linked.xml"},
        {"a linked file another user's", true,
         [&](auto &i) { chown(i.path("etc/sub/linked.xml").c_str(), kStranger, kStranger); }, "etc/sub/linked.xml",
         "belongs to a user who may not own it", "chown root:root", "etc/sub/linked.xml"},
        {"a linked file in a folder others may write", false, [](auto &i) { chmod(i.path("etc/sub").c_str(), 0777); },
         "etc/sub", "which is writable by group or others", "chmod go-w", "etc/sub/linked.xml"},
        {"a file linked from a linked file", false, [](auto &i) { chmod(i.path("etc/deeper.xml").c_str(), 0666); },
         "etc/deeper.xml", "is writable by group or others", "chmod 0600", "etc/deeper.xml"},
        {"a linked file with a second name", false,
         [](auto &i) { link(i.path("etc/sub/linked.xml").c_str(), i.path("etc/sub/other.xml").c_str()); },
         "etc/sub/linked.xml", "has more than one name", "", "etc/sub/linked.xml"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0)
            continue;
        vt_test::TempInstall here;
        vt_test::DaemonProcess registry(here, kVtregd, "vtregd", "vtregd.pid");
        write_linked_settings(here);
        c.spoil(here);
        const std::string settings = here.path("etc/vtsettings.xml");
        const std::string files[] = {settings, here.path("etc/sub/linked.xml"), here.path("etc/deeper.xml")};
        std::vector<FileFacts> before;
        for (const std::string &f : files)
            before.push_back(facts_of(f));

        vt_test::RunResult r = registry.run({"-s"});
        const std::string text = r.out + r.err;
        EXPECT_NE(r.status, 0) << text;
        const std::string faulty = *c.faulty == '\0' ? here.root() : here.path(c.faulty);
        const std::string refused = c.linked == nullptr ? settings : here.path(c.linked);
        EXPECT_NE(text.find("refused to load the settings file \"" + settings +
                            "\": " + (c.linked == nullptr ? "it" : "the linked file \"" + refused + "\"")),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(c.fault), std::string::npos) << text;
        if (faulty != refused)
            EXPECT_NE(text.find("lies below \"" + faulty + "\""), std::string::npos) << text;
        if (*c.fix != '\0')
            EXPECT_NE(text.find(std::string(c.fix) + " \"" + faulty + "\""), std::string::npos) << text;
        EXPECT_FALSE(registry.running());
        for (size_t f = 0; f < before.size(); ++f)
            EXPECT_TRUE(facts_of(files[f]) == before[f]) << files[f] << " was changed";
    }

    write_linked_settings(inst);
    ASSERT_EQ(0, start().status);
    ASSERT_EQ(0, libxreg_init());
    EXPECT_EQ("as written", get("/VTUX/Kept"));
    EXPECT_EQ("from the link", get("/Linked/Inside"));
    EXPECT_EQ("deep", get("/Linked/Deeper/Deep"));
}

// A settings file that others may write by the time of a save is not
// written over: the failure is logged with the reason, and the file keeps
// its bytes and its mode until root closes it again.
TEST_F(Vtregd, NeverSavesOverASettingsFileThatOthersMayNowWrite)
{
    vt_test::StandInDaemon logger("vtlogd");
    ASSERT_TRUE(logger.listening());
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/VTUX/Kept", "k"}}));
    ASSERT_EQ(0, start().status);
    ASSERT_EQ(0, libxreg_init());
    ASSERT_EQ(0, chmod(file.c_str(), 0666));
    const FileFacts before = facts_of(file);
    ASSERT_EQ(0, xreg_set_string("/VTUX/Changed", "c"));
    ASSERT_TRUE(logger.wait_for(1));
    uint32_t source = 0;
    const std::string logged = first_logged_text(logger, &source);
    EXPECT_EQ(source, LOG_SRC_VTREGD) << "the line names the registry daemon";
    EXPECT_NE(logged.find("cannot save the settings file \"" + file + "\""), std::string::npos) << logged;
    EXPECT_NE(logged.find("is writable by group or others"), std::string::npos) << logged;
    EXPECT_NE(logged.find("chmod 0600 \"" + file + "\""), std::string::npos) << logged;
    stop(); // its last save is refused too
    EXPECT_TRUE(facts_of(file) == before) << "the file was written over";

    // Closed again, the file is loaded and saved as before.
    ASSERT_EQ(0, chmod(file.c_str(), 0600));
    libxreg_uninit();
    ASSERT_EQ(0, start().status);
    ASSERT_EQ(0, libxreg_init());
    EXPECT_EQ("k", get("/VTUX/Kept"));
    ASSERT_EQ(0, xreg_set_string("/VTUX/Changed", "c"));
    stop();
    EXPECT_NE(vt_test::TempInstall::read_file(file).find("Changed"), std::string::npos);
}

// A linked file that others may write by the time of a save is not written
// over: the failure is logged with the file and its fault, the rest is
// saved, and the linked file gets its keys once root closes it again.
TEST_F(Vtregd, NeverSavesOverALinkedFileThatOthersMayNowWrite)
{
    vt_test::StandInDaemon logger("vtlogd");
    ASSERT_TRUE(logger.listening());
    write_linked_settings(inst);
    ASSERT_EQ(0, start().status);
    ASSERT_EQ(0, libxreg_init());
    const std::string linked = inst.path("etc/sub/linked.xml");
    ASSERT_EQ(0, chmod(linked.c_str(), 0666));
    const FileFacts before = facts_of(linked);
    ASSERT_EQ(0, xreg_set_string("/Linked/Inside", "changed"));
    ASSERT_EQ(0, xreg_set_string("/VTUX/Other", "saved"));
    ASSERT_TRUE(logger.wait_for(1));
    const std::string logged = first_logged_text(logger);
    EXPECT_NE(logged.find("cannot save the settings file \"" + file + "\""), std::string::npos) << logged;
    EXPECT_NE(logged.find("the linked file \"" + linked + "\" is writable by group or others"), std::string::npos)
        << logged;
    EXPECT_TRUE(vt_test::poll_until(
        [&] { return vt_test::TempInstall::read_file(file).find("Other") != std::string::npos; }, 5000));
    EXPECT_TRUE(facts_of(linked) == before) << "the linked file was written over";

    ASSERT_EQ(0, chmod(linked.c_str(), 0600));
    EXPECT_TRUE(vt_test::poll_until(
        [&] { return vt_test::TempInstall::read_file(linked).find("changed") != std::string::npos; }, 5000));
    stop();
}

// A settings file that is not XML is named with the line and column where
// it stops being XML, in the last lines of a failed start, which is what a
// service manager shows of a failed unit.
TEST_F(Vtregd, ABrokenSettingsFileIsNamedWithItsLineInTheLastLines)
{
    std::string text = vt_test::settings_text({{"/VTUX/A", "a"}, {"/VTUX/B", "b"}});
    text.resize(text.rfind("</keydata>")); // ends inside the last value
    inst.write_file("etc/vtsettings.xml", text);
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    vt_test::RunResult r = start();
    EXPECT_NE(0, r.status);
    std::vector<std::string> said;
    std::istringstream in(r.out + r.err);
    for (std::string line; std::getline(in, line);)
        said.push_back(line);
    ASSERT_FALSE(said.empty());
    const std::string want = "  " + file + ": Error parsing XML at line " + std::to_string(lines + 1) + ", column ";
    EXPECT_EQ(said.back().compare(0, want.size(), want), 0) << r.out + r.err;
    EXPECT_EQ((r.out + r.err).find("support"), std::string::npos) << r.out + r.err;
    EXPECT_EQ(text, vt_test::TempInstall::read_file(file));
}

} // namespace
