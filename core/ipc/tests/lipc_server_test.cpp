// The local-IPC server endpoint: its socket file, what it does with bad
// input, replies after release, the callbacks, peer admission, how its
// workers share connections, and many client threads on one endpoint.
#include <vtux/lipc.h>
#include <vtux/request.h>

#include "core/base/clock.h"
#include "core/ipc/lipc_transport.h"
#include "core/ipc/tests/lipc_test_util.h"

#include <vt_test/deaf_peer.h>
#include <vt_test/poll.h>
#include <vt_test/temp_install.h>
#include <vt_test/thread_waits.h>

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

using namespace lipc_test;

namespace {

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

// A started server on "vttest" that counts its closed connections; null
// when it cannot be made.
lipc_handle *counting_server()
{
    lipc_handle *h = nullptr;
    if (LIPC_server_init(&h, "vttest") != VT_OK)
        return nullptr;
    if (lipc_ctl(h, LIPC_CTL_CLOSED_CALLBACK, count_closed) != VT_OK || LIPC_server_start(h) != VT_OK) {
        LIPC_server_uninit(h);
        return nullptr;
    }
    return h;
}

TEST(LipcServer, RepliesCarryTheRequestIdAlsoAfterRelease)
{
    vt_test::TempInstall install;
    lipc_handle *h = counting_server();
    ASSERT_NE(h, nullptr);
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
    ASSERT_EQ(LIPC_server_recv_request(h, &c, nullptr, nullptr, &payload, &len, vt_test::scaled_ms(1000)), VT_OK);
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
    ASSERT_EQ(LIPC_server_recv_request(h, &c, nullptr, nullptr, &payload, &len, vt_test::scaled_ms(1000)), VT_OK);
    close(a);
    std::string big(1 << 20, 'x');
    core_error_code rc =
        LIPC_server_send_request_reply(h, c, nullptr, big.data(), static_cast<uint32_t>(big.size()), -1);
    EXPECT_TRUE(rc == VT_EDISCONNECTED || rc == VT_ESYSTEM) << std::hex << rc;
    int before = closed_calls;
    EXPECT_EQ(LIPC_server_destroy_request(h, c), VT_OK);
    EXPECT_EQ(closed_calls, before + 1);
    close(b);
    LIPC_server_uninit(h);
}

std::atomic<bool> new_callback_done{false};
std::atomic<pid_t> receiving_thread{0};
void slow_new_connection(lipc_handle *, lipc_connection *)
{
    // The callback lasts until a worker waits for requests (the receiving
    // thread's one wait with a time limit), which a connection read before
    // the callback is through would have given a request at once.
    vt_test::poll_until_blocked(getpid(), receiving_thread,
                                [](const vt_test::blocked_call &call) { return call.timed(); });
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
    receiving_thread = vt_test::thread_id();
    int a = connect_to(sockpath("vttest"));
    Bytes r = header(0x1234, 1);
    r.push_back('x');
    ASSERT_TRUE(send_all(a, r));
    lipc_connection *c = nullptr;
    ASSERT_EQ(LIPC_server_recv_request(h, &c, nullptr, nullptr, nullptr, nullptr, vt_test::scaled_ms(10000)), VT_OK);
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
template <typename F>
int as_nobody(F body)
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
            core_error_code rc = LIPC_client_send_request(h, &rq, nullptr, nullptr, "x", 1, nullptr, &reply, &len,
                                                          vt_test::scaled_ms(5000));
            return rc == VT_EDISCONNECTED ? 0 : 1;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(server.served, 0);
        Client root_client("vttest");
        EXPECT_EQ(root_client.call("x"), VT_OK);
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("refused 1 connection of user " + std::to_string(getpwnam("nobody")->pw_uid)), std::string::npos)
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

// A peer that sends requests and never reads their answers fills its
// socket. An answer without a limit of the caller's is then set aside for
// the listener, which drops the peer once its socket has taken nothing of
// it for half a minute (of the clock, which the test moves), never sooner:
// a live client on a loaded machine is often not scheduled for seconds. An
// answer sent without waiting that cannot go out drops the peer when its
// request is released. Either way the worker goes on with others at once.
TEST(LipcServer, APeerThatReadsNoAnswersIsDroppedAndHoldsNobodyUp)
{
    for (int timeout : {-1, 0}) {
        SCOPED_TRACE(timeout);
        vt_test::TempInstall install;
        vt_clock::arm(1000000);
        lipc_handle *h = counting_server();
        ASSERT_NE(h, nullptr);
        const int closed_before = closed_calls;
        std::optional<vt_test::DeafPeer> deaf(std::in_place, sockpath("vttest"), std::vector<uint8_t>{'d'});
        ASSERT_TRUE(deaf->ok());
        const std::string answer(4096, 'x');
        int failed = 0;
        std::chrono::steady_clock::duration slowest{};
        std::atomic<bool> stop{false};
        std::thread worker([&] {
            while (!stop) {
                lipc_connection *c = nullptr;
                if (LIPC_server_recv_request(h, &c, nullptr, nullptr, nullptr, nullptr, 50) != VT_OK)
                    continue;
                auto began = std::chrono::steady_clock::now();
                failed += LIPC_server_send_request_reply(h, c, nullptr, answer.data(),
                                                         static_cast<uint32_t>(answer.size()), timeout) != VT_OK;
                slowest = std::max(slowest, std::chrono::steady_clock::now() - began);
                LIPC_server_destroy_request(h, c);
            }
        });
        auto dropped_within = [&](int ms) {
            return vt_test::poll_until([&] { return closed_calls == closed_before + 1; }, ms);
        };
        // The seconds of the clock the peer was given (for an answer set
        // aside; the other is dropped at once).
        int waited_s = 0;
        if (timeout < 0) {
            ASSERT_TRUE(vt_test::poll_until([&] { return deaf->stalled(); }));
            while (waited_s < 60 && !dropped_within(100)) {
                vt_clock::advance(1);
                waited_s++;
            }
        }
        bool dropped = dropped_within(10000);
        stop = true;
        deaf.reset();
        worker.join();
        ASSERT_TRUE(dropped) << "a peer that never reads was not dropped";
        if (timeout < 0) {
            EXPECT_GE(waited_s, 30) << "dropped before it had taken nothing for half a minute";
            EXPECT_LE(waited_s, 40);
        }
        // Set aside, an answer is not a failure of its reply; sent without
        // waiting, the one that did not go out is.
        EXPECT_EQ(failed, timeout < 0 ? 0 : 1);
        EXPECT_LT(slowest, vt_test::scaled(std::chrono::milliseconds(2000)));
        int fd = connect_to(sockpath("vttest"));
        std::thread other([&] { EXPECT_EQ(echo_one(h, vt_test::scaled_ms(5000)), VT_OK); });
        EXPECT_EQ(ask(fd, 7, 'o'), std::make_pair(7u, 'o'));
        other.join();
        close(fd);
        EXPECT_EQ(closed_calls, closed_before + 1);
        LIPC_server_uninit(h);
        vt_clock::disarm();
    }
}

// Receives one request of each of `count` peers and answers each with
// `replies` answers of the largest size, without a limit, while nobody
// reads: the results of the answers, in order, for each request. Each
// request is released once answered.
std::vector<std::vector<core_error_code>> answer_large(lipc_handle *h, int count, int replies)
{
    static const std::string large(LIPC_MAX_PAYLOAD, 'L');
    std::vector<std::vector<core_error_code>> results;
    for (int i = 0; i < count; i++) {
        lipc_connection *c = nullptr;
        if (LIPC_server_recv_request(h, &c, nullptr, nullptr, nullptr, nullptr, vt_test::scaled_ms(5000)) != VT_OK)
            break;
        results.emplace_back();
        for (int r = 0; r < replies; r++)
            results.back().push_back(
                LIPC_server_send_request_reply(h, c, nullptr, large.data(), static_cast<uint32_t>(large.size()), -1));
        LIPC_server_destroy_request(h, c);
    }
    return results;
}

// The answers kept for peers that do not read them are bounded (64 MiB for
// the endpoint, shared evenly by the users with answers kept; every peer
// here is the test's user). An answer makes room: the peer that has taken
// nothing of its answers for longest is dropped for it, however young or
// small its answers are beside the others'. An answer that nothing else
// can make room for (its own peer's answers kept before it fill the bound)
// is refused, and its connection closes at once, with the answers kept
// before it: the peer must not wait for ever for an answer that never
// comes.
TEST(LipcServer, AnswersBeyondTheBoundCloseTheirConnectionOrMakeRoom)
{
    using Results = std::vector<std::vector<core_error_code>>;
    vt_test::TempInstall install;
    // The clock moves only where the test moves it: however slow the
    // machine, no peer here is dropped for the time it takes nothing.
    vt_clock::arm(1000000);
    lipc_handle *h = counting_server();
    ASSERT_NE(h, nullptr);
    auto peer = [](uint32_t id) {
        int fd = connect_to(sockpath("vttest"));
        Bytes rq = header(id, 1);
        rq.push_back('q');
        EXPECT_TRUE(send_all(fd, rq));
        return fd;
    };
    // Closes the peers and waits until the endpoint has let go of them and
    // of what it kept for them.
    auto close_all = [&](const std::vector<int> &fds, int closed_before) {
        for (int fd : fds)
            close(fd);
        EXPECT_TRUE(vt_test::poll_until([&] { return closed_calls == closed_before + static_cast<int>(fds.size()); }));
    };
    {
        SCOPED_TRACE("a lone peer's fifth answer behind four kept");
        const int closed_before = closed_calls;
        int fd = peer(1);
        EXPECT_EQ(answer_large(h, 1, 6), (Results{{VT_OK, VT_OK, VT_OK, VT_OK, VT_ETIMEOUT, VT_EDISCONNECTED}}));
        // At once, with the answers kept before it: the peer reads no more.
        EXPECT_TRUE(hung_up(fd, 5000));
        close_all({fd}, closed_before);
    }
    {
        SCOPED_TRACE("the first answer of a fifth peer");
        const int closed_before = closed_calls;
        std::vector<int> fds;
        for (uint32_t id = 1; id <= 5; id++) {
            if (id == 5) {
                // The first peer takes what its socket holds, and the
                // listener sends it more: the second has now taken nothing
                // for longest.
                uint8_t buffer[65536];
                while (recv(fds[0], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                }
                pollfd more{fds[0], POLLIN, 0};
                ASSERT_EQ(poll(&more, 1, vt_test::scaled_ms(5000)), 1);
            }
            vt_clock::advance(1);
            fds.push_back(peer(id));
            EXPECT_EQ(answer_large(h, 1, 1), (Results{{VT_OK}}));
        }
        for (size_t i = 0; i < fds.size(); i++)
            EXPECT_EQ(hung_up(fds[i], i == 1 ? 5000 : 0), i == 1) << "peer " << i + 1;
        close_all(fds, closed_before);
    }
    {
        SCOPED_TRACE("a second peer within its share");
        const int closed_before = closed_calls;
        int hog = peer(1);
        EXPECT_EQ(answer_large(h, 1, 4), (Results{{VT_OK, VT_OK, VT_OK, VT_OK}}));
        int other = peer(2);
        EXPECT_EQ(answer_large(h, 1, 1), (Results{{VT_OK}}));
        EXPECT_TRUE(hung_up(hog, 5000));
        const size_t whole = LIPC_HEADER_SIZE + LIPC_MAX_PAYLOAD;
        EXPECT_EQ(read_n(other, whole).size(), whole);
        EXPECT_FALSE(hung_up(other, 0));
        close_all({hog, other}, closed_before);
    }
    LIPC_server_uninit(h);
    vt_clock::disarm();
}

// An answer that its peer's socket cannot take at once is set aside: the
// one worker, as a daemon that answers everyone from one thread, answers
// another peer while the first has read nothing of its answer; the rest
// goes out as the first reads, whole, and its connection then carries its
// next request.
TEST(LipcServer, AnAnswerThePeerCannotTakeAtOnceGoesOutAsItReads)
{
    vt_test::TempInstall install;
    lipc_handle *h = counting_server();
    ASSERT_NE(h, nullptr);
    const int closed_before = closed_calls;
    // Far more than a socket holds.
    const std::string big(4 << 20, 'A');
    std::jthread worker([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            lipc_connection *c = nullptr;
            void *payload = nullptr;
            uint32_t len = 0;
            if (LIPC_server_recv_request(h, &c, nullptr, nullptr, &payload, &len, 50) != VT_OK)
                continue;
            bool wants_big = len == 1 && *static_cast<char *>(payload) == 'A';
            EXPECT_EQ(LIPC_server_send_request_reply(h, c, nullptr, wants_big ? big.data() : payload,
                                                     wants_big ? static_cast<uint32_t>(big.size()) : len, -1),
                      VT_OK);
            LIPC_server_destroy_request(h, c);
        }
    });
    int a = connect_to(sockpath("vttest"));
    int b = connect_to(sockpath("vttest"));
    Bytes rq = header(1, 1);
    rq.push_back('A');
    ASSERT_TRUE(send_all(a, rq));
    // Its answer has begun: the worker is past it.
    pollfd begun{a, POLLIN, 0};
    ASSERT_EQ(poll(&begun, 1, vt_test::scaled_ms(5000)), 1);
    EXPECT_EQ(ask(b, 2, 'b'), std::make_pair(2u, 'b'));
    pollfd gone{a, POLLRDHUP, 0};
    ASSERT_EQ(poll(&gone, 1, 0), 0) << "the first peer was dropped before the other was answered";
    Bytes got = read_n(a, LIPC_HEADER_SIZE + big.size());
    ASSERT_EQ(got.size(), LIPC_HEADER_SIZE + big.size());
    EXPECT_EQ(get32(got.data() + 4), 1u);
    EXPECT_EQ(get32(got.data() + 20), big.size());
    EXPECT_TRUE(std::all_of(got.begin() + LIPC_HEADER_SIZE, got.end(), [](uint8_t c) { return c == 'A'; }));
    EXPECT_EQ(ask(a, 3, 'c'), std::make_pair(3u, 'c'));
    EXPECT_EQ(closed_calls, closed_before);
    worker.request_stop();
    worker.join();
    close(a);
    close(b);
    LIPC_server_uninit(h);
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
    ASSERT_EQ(echo_one(h, vt_test::scaled_ms(5000)), VT_OK); // this thread keeps the connection
    first.join();
    std::atomic<bool> served{false};
    std::jthread other([&] { served = echo_one(h, vt_test::scaled_ms(5000)) == VT_OK; });
    EXPECT_EQ(ask(fd, 2, 'b'), std::make_pair(2u, 'b'));
    other.join();
    EXPECT_TRUE(served);
    close(fd);
    LIPC_server_uninit(h);
}

// Requests received by one thread and answered and released by another that
// never receives, as the watchdog's recovery threads do: the connection is
// read again after each release, however many of its requests that thread
// releases in turn.
TEST(LipcServer, ConnectionReleasedByAThreadThatNeverReceivesIsReadAgain)
{
    vt_test::TempInstall install;
    lipc_handle *h = nullptr;
    ASSERT_EQ(LIPC_server_init(&h, "vttest"), VT_OK);
    ASSERT_EQ(LIPC_server_start(h), VT_OK);
    std::mutex lock;
    std::condition_variable handed_over;
    struct Handed {
        lipc_connection *c;
        void *payload;
        uint32_t len;
    };
    std::deque<Handed> handed;
    std::atomic<bool> stop{false};
    std::jthread answering([&] {
        std::unique_lock<std::mutex> held(lock);
        while (!stop) {
            if (!handed_over.wait_for(held, std::chrono::milliseconds(50), [&] { return !handed.empty(); }))
                continue;
            Handed r = handed.front();
            handed.pop_front();
            held.unlock();
            LIPC_server_send_request_reply(h, r.c, nullptr, r.payload, r.len, -1);
            LIPC_server_destroy_request(h, r.c);
            held.lock();
        }
    });
    std::jthread receiving([&] {
        while (!stop) {
            Handed r{};
            if (LIPC_server_recv_request(h, &r.c, nullptr, nullptr, &r.payload, &r.len, 50) != VT_OK)
                continue;
            std::lock_guard<std::mutex> held(lock);
            handed.push_back(r);
            handed_over.notify_one();
        }
    });
    int fd = connect_to(sockpath("vttest"));
    for (uint32_t id = 1; id <= 4; id++)
        EXPECT_EQ(ask(fd, id, static_cast<char>('a' + id)), std::make_pair(id, static_cast<char>('a' + id)));
    stop = true;
    receiving.join();
    answering.join();
    close(fd);
    LIPC_server_uninit(h);
}

// One worker waiting on the connection it kept still takes requests of other
// connections, and notices when its own peer goes away.
TEST(LipcServer, WorkerWaitingOnItsConnectionServesOthers)
{
    vt_test::TempInstall install;
    lipc_handle *h = counting_server();
    ASSERT_NE(h, nullptr);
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
