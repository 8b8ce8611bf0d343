// End-to-end: the test daemon serves request trees to several client
// processes and threads at once, and refuses peers of other users.
#include <vtux/lipc.h>
#include <vtux/request.h>

#include <vt_test/daemon_process.h>

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

} // namespace
