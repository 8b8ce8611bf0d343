// End-to-end: the test daemon serves request trees to several client
// processes and threads at once, and refuses peers of other users.
#include <vtux/lipc.h>
#include <vtux/request.h>

#include <vt_test/daemon_process.h>
#include <vt_test/poll.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kProgram = VT_TEST_BIN_DIR "/vt_testd";

// One request tree round trip; true when the reply matches.
bool exchange(lipc_handle *client, const std::string &text, uint32_t number, uint32_t *server_pid)
{
    request_node *root = nullptr;
    requestInitRoot(&root);
    requestAddParameter(root, 0x5000, text.c_str());
    requestAddParameter(root, 0x5101, &number);
    void *buf = nullptr;
    uint32_t len = 0;
    requestSaveTree(root, &buf, &len);
    __requestFreeNode(root, 1, 1);
    lipc_request *rq = nullptr;
    void *reply = nullptr;
    uint32_t reply_len = 0;
    core_error_code rc = LIPC_client_send_request(client, &rq, nullptr, nullptr, buf, len, nullptr,
                                                  &reply, &reply_len, 10000);
    free(buf);
    bool ok = false;
    request_node *back = nullptr;
    if (rc == VT_OK && requestLoadTree(&back, reply, static_cast<int32_t>(reply_len)) == VT_OK) {
        char got[256] = {};
        uint32_t n = 0;
        ok = requestGetParameter(back, 0x5000, got, sizeof got - 1) == VT_OK && text == got &&
             requestGetParameter(back, 0x5101, &n, sizeof n) == VT_OK && n == number + 1 &&
             requestGetParameter(back, 0x5201, server_pid, sizeof *server_pid) == VT_OK;
        __requestFreeNode(back, 1, 1);
    }
    if (rq != nullptr)
        LIPC_client_destroy_request(client, rq);
    return ok;
}

// Runs `threads` threads of `rounds` exchanges each over one client endpoint.
int run_clients(const std::string &tag, int threads, int rounds, pid_t expected_server)
{
    lipc_handle *client = nullptr;
    if (LIPC_client_init(&client, "vttestd") != VT_OK)
        return 1000;
    std::atomic<int> failures{0};
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                uint32_t pid = 0;
                std::string text = tag + "/" + std::to_string(t) + "/" + std::to_string(i);
                if (!exchange(client, text, static_cast<uint32_t>(i), &pid) ||
                    pid != static_cast<uint32_t>(expected_server))
                    failures++;
            }
        });
    for (auto &t : pool)
        t.join();
    LIPC_client_uninit(client);
    return failures;
}

TEST(DaemonEndToEnd, ClientProcessesAndThreadsExchangeTreesConcurrently)
{
    vt_test::TempInstall install;
    vt_test::DaemonProcess d(install, kProgram, "vttestd", "vttestd.pid");
    ASSERT_EQ(d.start().status, 0);
    pid_t server = d.pid();

    std::vector<pid_t> children;
    for (int p = 0; p < 3; p++) {
        pid_t child = fork();
        if (child == 0)
            _exit(run_clients("process" + std::to_string(p), 3, 100, server) == 0 ? 0 : 1);
        children.push_back(child);
    }
    EXPECT_EQ(run_clients("parent", 4, 100, server), 0);
    for (pid_t child : children) {
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(d.stop().status, 0);
}

TEST(DaemonEndToEnd, PeerOfAnotherUserGetsNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    vt_test::TempInstall install;
    // Let the other user reach the socket, so that only the peer check refuses it.
    chmod(install.root().c_str(), 0755);
    chmod(install.sockdir().c_str(), 0755);
    vt_test::DaemonProcess d(install, kProgram, "vttestd", "vttestd.pid");
    ASSERT_EQ(d.start().status, 0);

    uid_t uid = nobody->pw_uid;
    gid_t gid = nobody->pw_gid;
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(90);
        lipc_handle *client = nullptr;
        LIPC_client_init(&client, "vttestd");
        uint32_t pid = 0;
        request_node *root = nullptr;
        requestInitRoot(&root);
        void *buf = nullptr;
        uint32_t len = 0;
        requestSaveTree(root, &buf, &len);
        lipc_request *rq = nullptr;
        void *reply = nullptr;
        uint32_t reply_len = 0;
        core_error_code rc = LIPC_client_send_request(client, &rq, nullptr, nullptr, buf, len,
                                                      nullptr, &reply, &reply_len, 10000);
        (void)pid;
        _exit(rc == VT_EDISCONNECTED ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The daemon goes on serving its own users.
    EXPECT_EQ(run_clients("root", 1, 5, d.pid()), 0);
    EXPECT_EQ(d.stop().status, 0);
}

// Where each open descriptor of a process leads.
std::vector<std::string> descriptor_targets(pid_t pid)
{
    std::vector<std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 4096; fd++) {
        char target[PATH_MAX] = {};
        if (readlink((dir + std::to_string(fd)).c_str(), target, sizeof target - 1) > 0)
            out.emplace_back(target);
    }
    return out;
}

// The soft and hard "Max open files" of a process, as the kernel shows them.
std::pair<std::string, std::string> descriptor_limits(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Max open files", 0) == 0) {
            char soft[32] = {}, hard[32] = {};
            sscanf(line.c_str() + 14, "%31s %31s", soft, hard);
            return {soft, hard};
        }
    return {};
}

TEST(DaemonEndToEnd, StartClosesInheritedDescriptorsAndRaisesTheSoftLimit)
{
    vt_test::TempInstall install;
    std::string leaked = install.path("leaked-by-launcher");
    install.write_file("leaked-by-launcher", "x");
    int fd = open(leaked.c_str(), O_RDONLY); // inherited: no close-on-exec
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, 251), 251);
    close(fd);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = 512;
    ASSERT_LT(lowered.rlim_cur, saved.rlim_max) << "the hard limit is too low to tell";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

    vt_test::DaemonProcess d(install, kProgram, "vttestd", "vttestd.pid");
    vt_test::RunResult r = d.start();
    setrlimit(RLIMIT_NOFILE, &saved);
    close(251);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string &target : descriptor_targets(d.pid()))
        EXPECT_NE(target, leaked);
    auto [soft, hard] = descriptor_limits(d.pid());
    EXPECT_EQ(soft, hard);
    EXPECT_EQ(run_clients("after", 1, 3, d.pid()), 0);
    EXPECT_EQ(d.stop().status, 0);
}

TEST(DaemonEndToEnd, PidFileReplacedByALinkIsNeverFollowed)
{
    struct Case {
        const char *what;
        bool hard;
    };
    for (const Case &c : {Case{"symbolic link", false}, Case{"hard link of another user's file", true}}) {
        SCOPED_TRACE(c.what);
        if (c.hard && geteuid() != 0) {
            GTEST_SKIP() << "needs root to plant another user's file";
        }
        vt_test::TempInstall install;
        vt_test::DaemonProcess d(install, kProgram, "vttestd", "vttestd.pid");
        // A victim in the same file system (a hard link cannot leave it).
        std::string victim = install.sockdir() + "/victim";
        install.write_file("run/victim", "precious\n");
        if (c.hard) {
            ASSERT_EQ(chown(victim.c_str(), 65534, 65534), 0);
            ASSERT_EQ(link(victim.c_str(), d.pid_file().c_str()), 0);
        } else {
            ASSERT_EQ(symlink(victim.c_str(), d.pid_file().c_str()), 0);
        }
        vt_test::RunResult r = d.start();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(vt_test::TempInstall::read_file(victim), "precious\n");
        struct stat st {};
        ASSERT_EQ(lstat(d.pid_file().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(std::stoi(vt_test::TempInstall::read_file(d.pid_file())), d.pid());
        EXPECT_EQ(d.stop().status, 0);
        EXPECT_EQ(vt_test::TempInstall::read_file(victim), "precious\n");
    }
}

TEST(DaemonEndToEnd, SignalsAreTakenAsADaemonShould)
{
    struct Case {
        int sig;
        bool stops;
    };
    const Case cases[] = {{SIGHUP, false}, {SIGPIPE, false}, {SIGALRM, false},
                          {SIGINT, true},  {SIGQUIT, true},  {SIGTERM, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        vt_test::TempInstall install;
        vt_test::DaemonProcess d(install, kProgram, "vttestd", "vttestd.pid");
        ASSERT_EQ(d.start().status, 0);
        pid_t pid = d.pid();
        ASSERT_EQ(kill(pid, c.sig), 0);
        if (c.stops) {
            // A clean stop removes the PID file and the socket.
            EXPECT_TRUE(vt_test::poll_until([&] { return !std::ifstream(d.pid_file()).good(); }, 10000));
            EXPECT_FALSE(std::ifstream(d.socket_path()).good());
        } else {
            EXPECT_EQ(run_clients("after", 1, 3, pid), 0);
            EXPECT_EQ(d.stop().status, 0);
        }
    }
}

} // namespace
