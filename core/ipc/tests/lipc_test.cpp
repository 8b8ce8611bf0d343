#include <vtux/lipc.h>
#include <vtux/request.h>

#include "core/ipc/lipc_internal.h"
#include "core/ipc/tests/lipc_test_util.h"

#include <vt_test/poll.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

using namespace lipc_test;

namespace {

// A server endpoint with worker threads that answer every request with its
// own payload (or with `reply` when one is set).
class EchoServer {
public:
    explicit EchoServer(const char *name, int workers = 2)
    {
        EXPECT_EQ(LIPC_server_init(&handle, name), VT_OK);
        EXPECT_EQ(LIPC_server_start(handle), VT_OK);
        for (int i = 0; i < workers; i++)
            threads_.emplace_back([this] { serve(); });
    }
    ~EchoServer()
    {
        stop_ = true;
        for (auto &t : threads_)
            t.join();
        LIPC_server_uninit(handle);
    }
    lipc_handle *handle = nullptr;
    std::atomic<int> served{0};

private:
    void serve()
    {
        while (!stop_) {
            lipc_connection *c = nullptr;
            void *payload = nullptr;
            uint32_t len = 0;
            if (LIPC_server_recv_request(handle, &c, nullptr, nullptr, &payload, &len, 50) != VT_OK)
                continue;
            LIPC_server_send_request_reply(handle, c, nullptr, payload, len, -1);
            LIPC_server_destroy_request(handle, c);
            served++;
        }
    }
    std::atomic<bool> stop_{false};
    std::vector<std::jthread> threads_;
};

struct Client {
    explicit Client(const char *name) { EXPECT_EQ(LIPC_client_init(&handle, name), VT_OK); }
    ~Client() { LIPC_client_uninit(handle); }
    core_error_code call(const std::string &msg, std::string *reply = nullptr, int timeout = 5000)
    {
        lipc_request *rq = nullptr;
        void *data = nullptr;
        uint32_t len = 0;
        core_error_code rc = LIPC_client_send_request(handle, &rq, nullptr, nullptr, msg.data(),
                                                      static_cast<uint32_t>(msg.size()), nullptr,
                                                      &data, &len, timeout);
        if (rc == VT_OK && reply != nullptr)
            reply->assign(static_cast<char *>(data), len);
        if (rq != nullptr)
            LIPC_client_destroy_request(handle, rq);
        return rc;
    }
    lipc_handle *handle = nullptr;
};

TEST(LipcSockpath, Rules)
{
    char buf[256];
    unsetenv("VTSOCKPATH");
    lipc_sockpath("vtregd", buf, sizeof buf);
    EXPECT_STREQ(buf, "/var/run/Vantrel/vtregd");
    lipc_sockpath("/tmp/x", buf, sizeof buf);
    EXPECT_STREQ(buf, "/tmp/x");
    vt_test::TempInstall install;
    lipc_sockpath("vtregd", buf, sizeof buf);
    EXPECT_EQ(std::string(buf), install.sockdir() + "/vtregd");
    char small[6];
    lipc_sockpath("/abcdefgh", small, sizeof small);
    EXPECT_STREQ(small, "/abcd");
}

// Spins that caught their answer soon ('h') or late ('s'), missed it ('m')
// or were cut short for other work ('o'), in order, and the spins after
// which the thread is told to rest.
TEST(LipcSpin, RestComesAfterMissesThatHitsDoNotCover)
{
    using lipc::kSpinHitCredit;
    using lipc::kSpinMissesBeforeRest;
    auto run = [](char c, int n) { return std::string(static_cast<size_t>(n), c); };
    auto repeat = [](const std::string &s, int n) {
        std::string out;
        for (int i = 0; i < n; i++)
            out += s;
        return out;
    };
    const int hits = 100, burst = kSpinHitCredit + kSpinMissesBeforeRest;
    struct Case {
        std::string spins;
        std::vector<int> rests;
    } cases[] = {
        {run('m', kSpinMissesBeforeRest), {kSpinMissesBeforeRest - 1}},
        {"h" + run('m', kSpinMissesBeforeRest + 1), {kSpinMissesBeforeRest + 1}},
        // A burst shorter than what the hits banked is forgiven ...
        {run('h', hits) + run('m', burst - 1), {}},
        // ... a longer one rests, and nothing banked is left after the rest.
        {run('h', hits) + run('m', burst + kSpinMissesBeforeRest),
         {hits + burst - 1, hits + burst + kSpinMissesBeforeRest - 1}},
        // Mostly misses (beside busy loops): a rest soon, from a fresh thread.
        {repeat("mmh", 12), {19}},
        {repeat("hm", 200), {}},
        // Leaving for other work takes back a miss but banks nothing.
        {run('m', kSpinMissesBeforeRest - 1) + "om", {}},
        {run('o', hits) + run('m', kSpinMissesBeforeRest), {hits + kSpinMissesBeforeRest - 1}},
        // Late catches (beside busy loops) bank nothing either, ...
        {run('s', hits) + run('m', kSpinMissesBeforeRest), {hits + kSpinMissesBeforeRest - 1}},
        {run('m', kSpinMissesBeforeRest - 1) + "sm", {}},
        // ... and leave what soon ones banked.
        {run('h', hits) + run('s', hits) + run('m', burst - 1), {}},
    };
    for (const Case &c : cases) {
        int lead = 0;
        std::vector<int> rests;
        for (size_t i = 0; i < c.spins.size(); i++) {
            char s = c.spins[i];
            auto end = s == 'h'   ? lipc::SpinEnd::caught_fast
                       : s == 's' ? lipc::SpinEnd::caught_slow
                       : s == 'o' ? lipc::SpinEnd::cut_short
                                  : lipc::SpinEnd::missed;
            if (lipc::count_spin(lead, end))
                rests.push_back(static_cast<int>(i));
        }
        EXPECT_EQ(rests, c.rests) << c.spins;
    }
}

TEST(LipcClient, RoundTripOfRequestTrees)
{
    vt_test::TempInstall install;
    EchoServer server("vttest");
    Client client("vttest");
    request_node *root = nullptr;
    ASSERT_EQ(requestInitRoot(&root), VT_OK);
    requestAddParameter(root, 0x2400, "@VTTEST");
    void *buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(requestSaveTree(root, &buf, &len), VT_OK);
    __requestFreeNode(root, 1, 1);

    lipc_request *rq = nullptr;
    void *reply = nullptr;
    uint32_t reply_len = 0, zero = 7;
    ASSERT_EQ(LIPC_client_send_request(client.handle, &rq, nullptr, nullptr, buf, len, &zero,
                                       &reply, &reply_len, 5000),
              VT_OK);
    EXPECT_EQ(zero, 0u);
    request_node *back = nullptr;
    ASSERT_EQ(requestLoadTree(&back, reply, static_cast<int32_t>(reply_len)), VT_OK);
    char tag[32];
    ASSERT_EQ(requestGetParameter(back, 0x2400, tag, sizeof tag), VT_OK);
    EXPECT_STREQ(tag, "@VTTEST");
    __requestFreeNode(back, 1, 1);
    LIPC_client_destroy_request(client.handle, rq);
    free(buf);
    EXPECT_EQ(LIPC_server_get_request_count(client.handle), 1); // pooled
}

TEST(LipcClient, LargePayloadGrowsAndShrinksBuffers)
{
    vt_test::TempInstall install;
    EchoServer server("vttest");
    Client client("vttest");
    std::string big(1 << 20, 'q'), reply;
    big[12345] = 'z';
    ASSERT_EQ(client.call(big, &reply), VT_OK);
    EXPECT_EQ(reply, big);
    ASSERT_EQ(client.call("small", &reply), VT_OK);
    EXPECT_EQ(reply, "small");
}

TEST(LipcClient, ConnectFailuresAndZeroBudget)
{
    vt_test::TempInstall install;
    Client client("vtnone");
    lipc_request *rq = reinterpret_cast<lipc_request *>(1);
    EXPECT_EQ(LIPC_client_send_request(client.handle, &rq, nullptr, nullptr, "x", 1, nullptr,
                                       nullptr, nullptr, 0),
              VT_ETIMEOUT);
    EXPECT_EQ(rq, nullptr);
    EXPECT_EQ(client.call("x"), VT_ESYSTEM); // no socket file
    // A socket file with nobody listening on it.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = sockpath("vtnone");
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(client.call("x"), VT_ENOENT);
    close(fd);
}

TEST(LipcClient, PoolKeepsAtMostEightIdleConnections)
{
    vt_test::TempInstall install;
    EchoServer server("vttest", 9);
    Client client("vttest");
    std::vector<lipc_request *> held(9, nullptr);
    std::vector<std::jthread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 9; i++)
        threads.emplace_back([&, i] {
            void *r = nullptr;
            uint32_t n = 0;
            if (LIPC_client_send_request(client.handle, &held[i], nullptr, nullptr, "ping", 4,
                                         nullptr, &r, &n, 5000) == VT_OK)
                ok++;
        });
    for (auto &t : threads)
        t.join();
    ASSERT_EQ(ok, 9);
    EXPECT_EQ(LIPC_server_get_request_count(client.handle), 0);
    for (lipc_request *rq : held)
        LIPC_client_destroy_request(client.handle, rq);
    EXPECT_EQ(LIPC_server_get_request_count(client.handle), 8);
}

// A scripted peer on the server side of the socket.
class RawServer {
public:
    explicit RawServer(const char *name) : fd(listen_on(sockpath(name))) {}
    ~RawServer()
    {
        for (int c : conns)
            close(c);
        close(fd);
    }
    int accept_one()
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return -1;
        int c = accept(fd, nullptr, nullptr);
        conns.push_back(c);
        return c;
    }
    // Reads one request and returns its id.
    static uint32_t read_request(int c, size_t payload)
    {
        Bytes h = read_n(c, 24 + payload);
        return h.size() == 24 + payload ? get32(h.data() + 4) : 0;
    }
    int fd;
    std::vector<int> conns;
};

// Answers the first one-byte request on each of the next `n` connections.
std::jthread answer_first_requests(RawServer &server, int n)
{
    return std::jthread([&server, n] {
        for (int i = 0; i < n; i++) {
            int c = server.accept_one();
            uint32_t id = RawServer::read_request(c, 1);
            send_all(c, header(id, 0));
        }
    });
}

// Sends a one-byte request and keeps it, so its connection stays in use.
core_error_code send_held(Client &client, lipc_request **rq)
{
    void *reply = nullptr;
    uint32_t n = 0;
    return LIPC_client_send_request(client.handle, rq, nullptr, nullptr, "x", 1, nullptr, &reply, &n, 5000);
}

TEST(LipcClient, ReplyWithAnotherIdIsRefusedAndNotPooled)
{
    vt_test::TempInstall install;
    RawServer server("vtraw");
    Client client("vtraw");
    std::jthread peer([&] {
        int c = server.accept_one();
        uint32_t id = RawServer::read_request(c, 1);
        send_all(c, header(id + 1, 0));
    });
    EXPECT_EQ(client.call("x"), VT_EPIPE);
    peer.join();
    EXPECT_EQ(LIPC_server_get_request_count(client.handle), 0);
}

TEST(LipcClient, PoolHandsOutTheConnectionReleasedLast)
{
    vt_test::TempInstall install;
    RawServer server("vtraw");
    Client client("vtraw");
    // Two requests held at once use two connections; released first then
    // second, the next request must go out on the second.
    std::jthread peer = answer_first_requests(server, 2);
    lipc_request *held[2] = {nullptr, nullptr};
    for (lipc_request *&rq : held)
        ASSERT_EQ(send_held(client, &rq), VT_OK);
    peer.join();
    LIPC_client_destroy_request(client.handle, held[0]);
    LIPC_client_destroy_request(client.handle, held[1]);
    std::jthread third([&] { client.call("y"); });
    pollfd p[2] = {{server.conns[0], POLLIN, 0}, {server.conns[1], POLLIN, 0}};
    ASSERT_EQ(poll(p, 2, 5000), 1);
    EXPECT_EQ(p[0].revents, 0);
    EXPECT_NE(p[1].revents, 0) << "the most recently released connection";
    uint32_t id = RawServer::read_request(server.conns[1], 1);
    send_all(server.conns[1], header(id, 0));
}

TEST(LipcClient, PoolHandsAThreadTheConnectionItReleasedItself)
{
    vt_test::TempInstall install;
    RawServer server("vtraw");
    Client client("vtraw");
    std::jthread peer = answer_first_requests(server, 2);
    // This thread holds the first connection, another thread the second;
    // the other thread releases its own after this one, so it is the most
    // recently released, yet this thread's next request goes out on its own.
    lipc_request *mine = nullptr;
    ASSERT_EQ(send_held(client, &mine), VT_OK);
    lipc_request *theirs = nullptr;
    std::jthread([&] { EXPECT_EQ(send_held(client, &theirs), VT_OK); }).join();
    peer.join();
    ASSERT_NE(theirs, nullptr);
    LIPC_client_destroy_request(client.handle, mine);
    std::jthread([&] { LIPC_client_destroy_request(client.handle, theirs); }).join();
    std::jthread answer([&] {
        pollfd p[2] = {{server.conns[0], POLLIN, 0}, {server.conns[1], POLLIN, 0}};
        ASSERT_EQ(poll(p, 2, 5000), 1);
        EXPECT_NE(p[0].revents, 0) << "the connection this thread released";
        int c = p[0].revents != 0 ? server.conns[0] : server.conns[1];
        send_all(c, header(RawServer::read_request(c, 1), 0));
    });
    EXPECT_EQ(client.call("y"), VT_OK);
}

// Slots' release stamps (-1: no idle connection there), the slot of the
// connection the taking thread released last (-1: none), and the slot taken.
TEST(LipcClient, PoolRuleTakesOwnConnectionElseTheNewest)
{
    struct Case {
        int64_t stamps[lipc::kMaxIdle];
        int own;
        int taken;
    } cases[] = {
        {{-1, -1, -1, -1, -1, -1, -1, -1}, -1, -1},
        {{-1, -1, -1, -1, -1, -1, -1, -1}, 3, -1},
        {{5, -1, 9, 7, -1, -1, -1, -1}, -1, 2},
        {{5, -1, 9, 7, -1, -1, -1, -1}, 0, 0},   // own first, though not the newest
        {{5, -1, 9, 7, -1, -1, -1, -1}, 1, 2},   // own taken by another: the newest
        {{-1, -1, -1, -1, -1, -1, -1, 4}, -1, 7},
        {{1, 2, 3, 4, 5, 6, 7, 8}, -1, 7},
        {{8, 7, 6, 5, 4, 3, 2, 1}, 5, 5},
    };
    for (const Case &c : cases)
        EXPECT_EQ(lipc::pick_idle(c.stamps, c.own), c.taken) << "own " << c.own;
}

TEST(LipcClient, OversizedReplyIsRefusedBeforeAllocating)
{
    vt_test::TempInstall install;
    RawServer server("vtraw");
    Client client("vtraw");
    std::jthread peer([&] {
        int c = server.accept_one();
        uint32_t id = RawServer::read_request(c, 1);
        send_all(c, header(id, 0xFFFFFFF0u));
    });
    EXPECT_EQ(client.call("x"), VT_EPIPE);
    peer.join();
}

TEST(LipcClient, PooledConnectionClosedByServerIsReplaced)
{
    vt_test::TempInstall install;
    RawServer server("vtraw");
    Client client("vtraw");
    std::jthread peer([&] {
        for (int round = 0; round < 2; round++) {
            int c = server.accept_one();
            uint32_t id = RawServer::read_request(c, 2);
            Bytes reply = header(id, 2);
            reply.push_back('o');
            reply.push_back('k');
            send_all(c, reply);
            shutdown(c, SHUT_RDWR); // drop the connection the client pools
        }
    });
    std::string reply;
    ASSERT_EQ(client.call("hi", &reply), VT_OK);
    ASSERT_TRUE(vt_test::poll_until([&] { // wait until the first close has happened
        return server.conns.size() == 1 &&
               recv(server.conns[0], nullptr, 0, MSG_DONTWAIT) == 0;
    }));
    EXPECT_EQ(client.call("hi", &reply), VT_OK);
    EXPECT_EQ(reply, "ok");
    peer.join();
}

TEST(LipcClient, WaitingAgainAfterTimeoutDoesNotResend)
{
    vt_test::TempInstall install;
    RawServer server("vtraw");
    Client client("vtraw");
    int c = -1;
    uint32_t id = 0;
    std::jthread peer([&] {
        c = server.accept_one();
        id = RawServer::read_request(c, 3);
    });
    lipc_request *rq = nullptr;
    void *reply = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(LIPC_client_send_request(client.handle, &rq, nullptr, nullptr, "abc", 3, nullptr,
                                       &reply, &len, 100),
              VT_ETIMEOUT);
    ASSERT_NE(rq, nullptr);
    peer.join();
    Bytes answer = header(id, 1);
    answer.push_back('!');
    // Half the answer first: the next wait times out again, keeping the progress.
    send_all(c, Bytes(answer.begin(), answer.begin() + 10));
    EXPECT_EQ(lipc_client_wait_reply(client.handle, rq, nullptr, &reply, &len, 50), VT_ETIMEOUT);
    send_all(c, Bytes(answer.begin() + 10, answer.end()));
    ASSERT_EQ(lipc_client_wait_reply(client.handle, rq, nullptr, &reply, &len, 5000), VT_OK);
    EXPECT_EQ(std::string(static_cast<char *>(reply), len), "!");
    EXPECT_TRUE(read_n(c, 1, 100).empty()); // the request went out once
    LIPC_client_destroy_request(client.handle, rq);
}

// Replies are read in one go with whatever follows them: further replies
// that came along are returned by the next waits, though the socket is empty.
TEST(LipcClient, FurtherRepliesThatCameAlongAreReturnedByTheNextWaits)
{
    vt_test::TempInstall install;
    RawServer server("vtraw");
    Client client("vtraw");
    int c = -1;
    std::jthread peer([&] {
        c = server.accept_one();
        Bytes big = header(RawServer::read_request(c, 1), 200);
        big.resize(big.size() + 200, 'x'); // leaves a buffer that takes whole replies along
        send_all(c, big);
        uint32_t id = RawServer::read_request(c, 1);
        Bytes answers;
        for (const char *text : {"a", "bb", "ccc"}) {
            Bytes one = header(id, static_cast<uint32_t>(strlen(text)));
            one.insert(one.end(), text, text + strlen(text));
            answers.insert(answers.end(), one.begin(), one.end());
        }
        send_all(c, answers);
    });
    std::string reply;
    ASSERT_EQ(client.call("1", &reply), VT_OK);
    EXPECT_EQ(reply.size(), 200u);
    lipc_request *rq = nullptr;
    void *data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(LIPC_client_send_request(client.handle, &rq, nullptr, nullptr, "2", 1, nullptr, &data,
                                       &len, 5000),
              VT_OK);
    EXPECT_EQ(std::string(static_cast<char *>(data), len), "a");
    for (const char *text : {"bb", "ccc"}) {
        ASSERT_EQ(lipc_client_wait_reply(client.handle, rq, nullptr, &data, &len, 1000), VT_OK);
        EXPECT_EQ(std::string(static_cast<char *>(data), len), text);
    }
    EXPECT_EQ(lipc_client_wait_reply(client.handle, rq, nullptr, &data, &len, 50), VT_ETIMEOUT);
    LIPC_client_destroy_request(client.handle, rq);
    peer.join();
}

TEST(LipcClient, ControlCalls)
{
    vt_test::TempInstall install;
    EchoServer server("vttest");
    Client client("vttest");
    lipc_request *rq = nullptr;
    void *reply = nullptr;
    uint32_t len = 0;
    std::string payload = "keep";
    ASSERT_EQ(LIPC_client_send_request(client.handle, &rq, nullptr, nullptr, payload.data(), 4,
                                       nullptr, &reply, &len, 5000),
              VT_OK);
    EXPECT_EQ(lipc_ctl(client.handle, LIPC_CTL_KEEP_PAYLOAD, rq, 1), VT_OK);
    EXPECT_EQ(lipc_ctl(client.handle, LIPC_CTL_KEEP_PAYLOAD, rq, 0), VT_OK);
    EXPECT_EQ(lipc_ctl(client.handle, LIPC_CTL_KEEP_PAYLOAD, rq, 1), VT_EINVAL);
    EXPECT_EQ(lipc_ctl(client.handle, LIPC_CTL_KEEP_PAYLOAD, nullptr, 1), VT_EINVAL);
    LIPC_client_destroy_request(client.handle, rq);
    EXPECT_EQ(LIPC_server_get_request_count(client.handle), 1);
    EXPECT_EQ(lipc_ctl(client.handle, LIPC_CTL_AFTER_FORK, 1), VT_OK);
    EXPECT_EQ(LIPC_server_get_request_count(client.handle), 0);
    EXPECT_EQ(lipc_ctl(client.handle, 99), VT_EINVAL);
    EXPECT_EQ(lipc_ctl(client.handle, LIPC_CTL_CLEAR_USERS), VT_EINVAL);
}

TEST(LipcClient, TransactCopiesTheReply)
{
    vt_test::TempInstall install;
    EchoServer server("vttest");
    Client client("vttest");
    void *reply = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(lipc_client_transact(client.handle, nullptr, nullptr, "copy", 4, nullptr, &reply,
                                   &len),
              VT_OK);
    EXPECT_EQ(std::string(static_cast<char *>(reply), len), "copy");
    free(reply);
}

TEST(LipcServer, ReplacesStaleSocketFileWithMode0666)
{
    vt_test::TempInstall install;
    install.write_file("run/vttest", "stale");
    EchoServer server("vttest");
    struct stat st {};
    ASSERT_EQ(stat(sockpath("vttest").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    Client client("vttest");
    EXPECT_EQ(client.call("x"), VT_OK);
}

TEST(LipcServer, BadInputClosesTheConnectionAndOthersAreStillServed)
{
    vt_test::TempInstall install;
    EchoServer server("vttest");
    struct Case {
        const char *what;
        Bytes bytes;
        bool then_close; // peer closes after sending
    };
    Bytes truncated = header(1, 10);
    truncated.resize(10);
    Bytes half_payload = header(1, 100);
    half_payload.resize(24 + 40, 'p');
    const Case cases[] = {
        {"wrong magic", header(1, 1, 0x12345678), false},
        {"wrong header size", header(1, 1, LIPC_MAGIC, 20), false},
        {"length past the cap", header(1, LIPC_MAX_PAYLOAD + 1), false},
        {"length near 4 GiB", header(1, 0xFFFFFFFFu), false},
        {"truncated header", truncated, true},
        {"closed mid-payload", half_payload, true},
        {"connects, sends nothing, closes", {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = connect_to(sockpath("vttest"));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.bytes));
        if (c.then_close)
            shutdown(fd, SHUT_WR);
        EXPECT_TRUE(closed_by_peer(fd));
        close(fd);
        Client client("vttest");
        std::string reply;
        EXPECT_EQ(client.call("alive", &reply), VT_OK);
    }
    EXPECT_TRUE(vt_test::poll_until([&] { return server.served == 7; }));
}

TEST(LipcServer, EmptyPayloadIsNeverQueued)
{
    vt_test::TempInstall install;
    lipc_handle *h = nullptr;
    ASSERT_EQ(LIPC_server_init(&h, "vttest"), VT_OK);
    ASSERT_EQ(LIPC_server_start(h), VT_OK);
    int fd = connect_to(sockpath("vttest"));
    ASSERT_TRUE(send_all(fd, header(1, 0)));
    lipc_connection *c = nullptr;
    EXPECT_EQ(LIPC_server_recv_request(h, &c, nullptr, nullptr, nullptr, nullptr, 200), VT_ETIMEOUT);
    ASSERT_TRUE(send_all(fd, {1}));
    EXPECT_TRUE(closed_by_peer(fd));
    close(fd);
    LIPC_server_uninit(h);
}

std::atomic<int> closed_calls{0};
void count_closed(lipc_handle *, lipc_connection *)
{
    closed_calls++;
}

TEST(LipcServer, RepliesCarryTheRequestIdAlsoAfterRelease)
{
    vt_test::TempInstall install;
    lipc_handle *h = nullptr;
    ASSERT_EQ(LIPC_server_init(&h, "vttest"), VT_OK);
    ASSERT_EQ(lipc_ctl(h, LIPC_CTL_CLOSED_CALLBACK, count_closed), VT_OK);
    ASSERT_EQ(LIPC_server_start(h), VT_OK);
    lipc_connection *c = nullptr;
    EXPECT_EQ(LIPC_server_recv_request(h, &c, nullptr, nullptr, nullptr, nullptr, 0), VT_ETIMEOUT);

    int a = connect_to(sockpath("vttest"));
    int b = connect_to(sockpath("vttest"));
    Bytes ra = header(0xAAAA, 1), rb = header(0xBBBB, 1);
    ra.push_back('a');
    rb.push_back('b');
    ASSERT_TRUE(send_all(b, rb));
    ASSERT_TRUE(vt_test::poll_until([&] { return LIPC_server_get_request_count(h) == 1; }));
    ASSERT_TRUE(send_all(a, ra));
    ASSERT_TRUE(vt_test::poll_until([&] { return LIPC_server_get_request_count(h) == 2; }));

    void *payload = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(LIPC_server_recv_request(h, &c, nullptr, nullptr, &payload, &len, 1000), VT_OK);
    ASSERT_EQ(len, 1u);
    EXPECT_EQ(*static_cast<char *>(payload), 'b'); // completed first
    uintptr_t word = 0;
    EXPECT_EQ(lipc_ctl(h, LIPC_CTL_SET_USER_WORD, c, uintptr_t{42}), VT_OK);
    EXPECT_EQ(lipc_ctl(h, LIPC_CTL_GET_USER_WORD, c, &word), VT_OK);
    EXPECT_EQ(word, 42u);
    EXPECT_EQ(LIPC_server_send_request_reply(h, c, nullptr, "1", 1, -1), VT_OK);
    EXPECT_EQ(LIPC_server_send_request_reply(h, c, nullptr, "2", 1, -1), VT_OK);
    EXPECT_EQ(LIPC_server_destroy_request(h, c), VT_OK);
    EXPECT_EQ(LIPC_server_send_request_reply(h, c, nullptr, "3", 1, -1), VT_OK);
    for (char expect : {'1', '2', '3'}) {
        Bytes got = read_n(b, 25);
        ASSERT_EQ(got.size(), 25u);
        EXPECT_EQ(get32(got.data() + 4), 0xBBBBu);
        EXPECT_EQ(get32(got.data() + 8), 0u);
        EXPECT_EQ(got[24], expect);
    }

    // The other peer goes away while its request is handed out.
    ASSERT_EQ(LIPC_server_recv_request(h, &c, nullptr, nullptr, &payload, &len, 1000), VT_OK);
    close(a);
    std::string big(1 << 20, 'x');
    core_error_code rc = LIPC_server_send_request_reply(h, c, nullptr, big.data(),
                                                        static_cast<uint32_t>(big.size()), -1);
    EXPECT_TRUE(rc == VT_EDISCONNECTED || rc == VT_ESYSTEM) << std::hex << rc;
    int before = closed_calls;
    EXPECT_EQ(LIPC_server_destroy_request(h, c), VT_OK);
    EXPECT_EQ(closed_calls, before + 1);
    close(b);
    LIPC_server_uninit(h);
}

std::atomic<bool> new_callback_done{false};
void slow_new_connection(lipc_handle *, lipc_connection *)
{
    // A slow callback gives a worker waiting for requests every chance to
    // read the connection before the callback is through.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    new_callback_done = true;
}

TEST(LipcServer, NewConnectionCallbackRunsBeforeTheConnectionIsRead)
{
    vt_test::TempInstall install;
    lipc_handle *h = nullptr;
    ASSERT_EQ(LIPC_server_init(&h, "vttest"), VT_OK);
    ASSERT_EQ(lipc_ctl(h, LIPC_CTL_NEW_CONNECTION_CALLBACK, slow_new_connection), VT_OK);
    ASSERT_EQ(LIPC_server_start(h), VT_OK);
    new_callback_done = false;
    int a = connect_to(sockpath("vttest"));
    Bytes r = header(0x1234, 1);
    r.push_back('x');
    ASSERT_TRUE(send_all(a, r));
    lipc_connection *c = nullptr;
    ASSERT_EQ(LIPC_server_recv_request(h, &c, nullptr, nullptr, nullptr, nullptr, 10000), VT_OK);
    EXPECT_TRUE(new_callback_done);
    EXPECT_EQ(LIPC_server_destroy_request(h, c), VT_OK);
    close(a);
    LIPC_server_uninit(h);
}

TEST(LipcServer, AllowedUsersControl)
{
    vt_test::TempInstall install;
    lipc_handle *h = nullptr;
    ASSERT_EQ(LIPC_server_init(&h, "vttest"), VT_OK);
    EXPECT_EQ(lipc_ctl(h, LIPC_CTL_ALLOW_USER, "500"), VT_OK);
    EXPECT_EQ(lipc_ctl(h, LIPC_CTL_ALLOW_USER, "root"), VT_OK);
    EXPECT_EQ(lipc_ctl(h, LIPC_CTL_ALLOW_USER, ""), VT_OK);
    EXPECT_EQ(lipc_ctl(h, LIPC_CTL_ALLOW_USER, "12ab"), VT_EINVAL);
    EXPECT_EQ(lipc_ctl(h, LIPC_CTL_ALLOW_USER, "no-such-user-here"), VT_EINVAL);
    EXPECT_EQ(lipc_ctl(h, LIPC_CTL_DISALLOW_USER, "500"), VT_OK);
    EXPECT_EQ(lipc_ctl(h, LIPC_CTL_DISALLOW_USER, "500"), VT_ENOENT);
    EXPECT_EQ(lipc_ctl(h, LIPC_CTL_CLEAR_USERS), VT_OK);
    EXPECT_EQ(lipc_ctl(h, LIPC_CTL_DISALLOW_USER, "0"), VT_ENOENT);
    EXPECT_EQ(lipc_ctl(h, LIPC_CTL_KEEP_PAYLOAD, nullptr, 1), VT_EINVAL);
    LIPC_server_uninit(h);
}

// Runs `body` in a child process as the user "nobody"; returns its exit status.
template <typename F> int as_nobody(F body)
{
    passwd *pw = getpwnam("nobody");
    if (pw == nullptr)
        return -1;
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(90);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LipcServer, PeerOfAnotherUserIsRefusedAndLogged)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    vt_test::TempInstall install;
    chmod(install.root().c_str(), 0755);
    chmod(install.sockdir().c_str(), 0755);
    testing::internal::CaptureStderr();
    {
        EchoServer server("vttest");
        int status = as_nobody([] {
            lipc_handle *h = nullptr;
            LIPC_client_init(&h, "vttest");
            lipc_request *rq = nullptr;
            void *reply = nullptr;
            uint32_t len = 0;
            core_error_code rc = LIPC_client_send_request(h, &rq, nullptr, nullptr, "x", 1, nullptr,
                                                          &reply, &len, 5000);
            return rc == VT_EDISCONNECTED ? 0 : 1;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(server.served, 0);
        Client root_client("vttest");
        EXPECT_EQ(root_client.call("x"), VT_OK);
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("refused 1 connection of user " + std::to_string(getpwnam("nobody")->pw_uid)),
              std::string::npos)
        << log;
}

// Sends a one-byte request and returns the reply's id and byte (0 when none).
std::pair<uint32_t, char> ask(int fd, uint32_t id, char byte)
{
    Bytes rq = header(id, 1);
    rq.push_back(static_cast<uint8_t>(byte));
    if (!send_all(fd, rq))
        return {0, 0};
    Bytes got = read_n(fd, 25);
    if (got.size() != 25)
        return {0, 0};
    return {get32(got.data() + 4), static_cast<char>(got[24])};
}

core_error_code echo_one(lipc_handle *h, int timeout)
{
    lipc_connection *c = nullptr;
    void *payload = nullptr;
    uint32_t len = 0;
    core_error_code rc = LIPC_server_recv_request(h, &c, nullptr, nullptr, &payload, &len, timeout);
    if (rc != VT_OK)
        return rc;
    rc = LIPC_server_send_request_reply(h, c, nullptr, payload, len, -1);
    LIPC_server_destroy_request(h, c);
    return rc;
}

// A worker keeps the connection it released for its next receive; the
// connection must still be read when that worker never comes back.
TEST(LipcServer, ReleasedConnectionIsReadWhenItsWorkerDoesNotReceiveAgain)
{
    vt_test::TempInstall install;
    lipc_handle *h = nullptr;
    ASSERT_EQ(LIPC_server_init(&h, "vttest"), VT_OK);
    ASSERT_EQ(LIPC_server_start(h), VT_OK);
    int fd = connect_to(sockpath("vttest"));
    std::jthread first([&] { EXPECT_EQ(ask(fd, 1, 'a'), std::make_pair(1u, 'a')); });
    ASSERT_EQ(echo_one(h, 5000), VT_OK); // this thread keeps the connection
    first.join();
    std::atomic<bool> served{false};
    std::jthread other([&] { served = echo_one(h, 5000) == VT_OK; });
    EXPECT_EQ(ask(fd, 2, 'b'), std::make_pair(2u, 'b'));
    other.join();
    EXPECT_TRUE(served);
    close(fd);
    LIPC_server_uninit(h);
}

// One worker waiting on the connection it kept still takes requests of other
// connections, and notices when its own peer goes away.
TEST(LipcServer, WorkerWaitingOnItsConnectionServesOthers)
{
    vt_test::TempInstall install;
    lipc_handle *h = nullptr;
    ASSERT_EQ(LIPC_server_init(&h, "vttest"), VT_OK);
    ASSERT_EQ(lipc_ctl(h, LIPC_CTL_CLOSED_CALLBACK, count_closed), VT_OK);
    ASSERT_EQ(LIPC_server_start(h), VT_OK);
    std::atomic<bool> stop{false};
    std::jthread worker([&] {
        while (!stop)
            echo_one(h, 50);
    });
    int a = connect_to(sockpath("vttest"));
    int b = connect_to(sockpath("vttest"));
    EXPECT_EQ(ask(a, 1, 'a'), std::make_pair(1u, 'a'));
    EXPECT_EQ(ask(b, 2, 'b'), std::make_pair(2u, 'b'));
    EXPECT_EQ(ask(a, 3, 'c'), std::make_pair(3u, 'c'));
    EXPECT_EQ(ask(a, 4, 'd'), std::make_pair(4u, 'd'));
    int before = closed_calls;
    close(a);
    EXPECT_TRUE(vt_test::poll_until([&] { return closed_calls == before + 1; }));
    EXPECT_EQ(ask(b, 5, 'e'), std::make_pair(5u, 'e'));
    stop = true;
    worker.join();
    close(b);
    LIPC_server_uninit(h);
}

// Requests are read in one go with whatever follows them; a request sent
// before the previous one was answered must still be served, in order.
TEST(LipcServer, RequestSentAheadIsServedAfterTheFirst)
{
    vt_test::TempInstall install;
    lipc_handle *h = nullptr;
    ASSERT_EQ(LIPC_server_init(&h, "vttest"), VT_OK);
    ASSERT_EQ(LIPC_server_start(h), VT_OK);
    std::atomic<bool> stop{false};
    std::jthread worker([&] {
        while (!stop)
            echo_one(h, 50);
    });
    int fd = connect_to(sockpath("vttest"));
    auto request = [](uint32_t id, size_t size) {
        Bytes rq = header(id, static_cast<uint32_t>(size));
        rq.resize(rq.size() + size, static_cast<uint8_t>('0' + id));
        return rq;
    };
    auto expect_reply = [&](uint32_t id, size_t size) {
        Bytes got = read_n(fd, 24 + size);
        ASSERT_EQ(got.size(), 24 + size);
        EXPECT_EQ(get32(got.data() + 4), id);
        EXPECT_EQ(got.back(), '0' + id);
    };
    // A large first request leaves a buffer that takes whole requests along.
    ASSERT_TRUE(send_all(fd, request(1, 200)));
    expect_reply(1, 200);
    Bytes both = request(2, 3), third = request(4, 3);
    Bytes next = request(3, 3);
    both.insert(both.end(), next.begin(), next.end());
    ASSERT_TRUE(send_all(fd, both));
    expect_reply(2, 3);
    expect_reply(3, 3);
    // The next one arrives in two pieces, the first with the one before it.
    Bytes part = request(5, 3);
    part.insert(part.end(), third.begin(), third.begin() + 17);
    ASSERT_TRUE(send_all(fd, part));
    expect_reply(5, 3);
    ASSERT_TRUE(send_all(fd, Bytes(third.begin() + 17, third.end())));
    expect_reply(4, 3);
    // A header split in two on the connection the worker waits on: the
    // first piece alone must not end its wait for the rest.
    Bytes split = request(6, 3);
    ASSERT_TRUE(send_all(fd, Bytes(split.begin(), split.begin() + 10)));
    ASSERT_TRUE(send_all(fd, Bytes(split.begin() + 10, split.end())));
    expect_reply(6, 3);
    stop = true;
    worker.join();
    close(fd);
    LIPC_server_uninit(h);
}

TEST(LipcConcurrency, ManyThreadsShareOneClientEndpoint)
{
    vt_test::TempInstall install;
    EchoServer server("vttest", 4);
    Client client("vttest");
    std::atomic<int> failures{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                std::string msg = std::to_string(t) + ":" + std::to_string(i), reply;
                if (client.call(msg, &reply) != VT_OK || reply != msg)
                    failures++;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(vt_test::poll_until([&] { return server.served == 1600; }));
    EXPECT_LE(LIPC_server_get_request_count(client.handle), 8);
}

} // namespace
