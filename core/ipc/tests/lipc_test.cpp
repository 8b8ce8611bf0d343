// The local-IPC client endpoint: socket paths, the spin rule, request
// trees, the connection pool, replies and time-outs.
#include <vtux/lipc.h>
#include <vtux/request.h>

#include "core/ipc/lipc_transport.h"
#include "core/ipc/tests/lipc_test_util.h"

#include <vt_test/poll.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

using namespace lipc_test;

namespace {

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
    ASSERT_EQ(LIPC_client_send_request(client.handle, &rq, nullptr, nullptr, buf, len, &zero, &reply, &reply_len,
                                       vt_test::scaled_ms(5000)),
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
    EXPECT_EQ(LIPC_client_send_request(client.handle, &rq, nullptr, nullptr, "x", 1, nullptr, nullptr, nullptr, 0),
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
            if (LIPC_client_send_request(client.handle, &held[i], nullptr, nullptr, "ping", 4, nullptr, &r, &n,
                                         vt_test::scaled_ms(5000)) == VT_OK)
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
    return LIPC_client_send_request(client.handle, rq, nullptr, nullptr, "x", 1, nullptr, &reply, &n,
                                    vt_test::scaled_ms(5000));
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
    ASSERT_EQ(poll(p, 2, vt_test::scaled_ms(5000)), 1);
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
        ASSERT_EQ(poll(p, 2, vt_test::scaled_ms(5000)), 1);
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
        {{5, -1, 9, 7, -1, -1, -1, -1}, 0, 0}, // own first, though not the newest
        {{5, -1, 9, 7, -1, -1, -1, -1}, 1, 2}, // own taken by another: the newest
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
        return server.conns.size() == 1 && recv(server.conns[0], nullptr, 0, MSG_DONTWAIT) == 0;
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
    ASSERT_EQ(LIPC_client_send_request(client.handle, &rq, nullptr, nullptr, "abc", 3, nullptr, &reply, &len, 100),
              VT_ETIMEOUT);
    ASSERT_NE(rq, nullptr);
    peer.join();
    Bytes answer = header(id, 1);
    answer.push_back('!');
    // Half the answer first: the next wait times out again, keeping the progress.
    send_all(c, Bytes(answer.begin(), answer.begin() + 10));
    EXPECT_EQ(lipc_client_wait_reply(client.handle, rq, nullptr, &reply, &len, 50), VT_ETIMEOUT);
    send_all(c, Bytes(answer.begin() + 10, answer.end()));
    ASSERT_EQ(lipc_client_wait_reply(client.handle, rq, nullptr, &reply, &len, vt_test::scaled_ms(5000)), VT_OK);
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
    ASSERT_EQ(LIPC_client_send_request(client.handle, &rq, nullptr, nullptr, "2", 1, nullptr, &data, &len,
                                       vt_test::scaled_ms(5000)),
              VT_OK);
    EXPECT_EQ(std::string(static_cast<char *>(data), len), "a");
    for (const char *text : {"bb", "ccc"}) {
        ASSERT_EQ(lipc_client_wait_reply(client.handle, rq, nullptr, &data, &len, vt_test::scaled_ms(1000)), VT_OK);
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
    ASSERT_EQ(LIPC_client_send_request(client.handle, &rq, nullptr, nullptr, payload.data(), 4, nullptr, &reply, &len,
                                       vt_test::scaled_ms(5000)),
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
    ASSERT_EQ(lipc_client_transact(client.handle, nullptr, nullptr, "copy", 4, nullptr, &reply, &len), VT_OK);
    EXPECT_EQ(std::string(static_cast<char *>(reply), len), "copy");
    free(reply);
}

} // namespace
