// Room on a local-IPC server, shared per user: the connections one user may
// hold, root's connections beside them, the lines that tell the refusals,
// the idle connections that go, and the client's pool, which never hands
// out a connection the server may be dropping.
#include <vtux/lipc.h>

#include "core/base/clock.h"
#include "core/base/ownership.h"
#include "core/ipc/lipc_transport.h"
#include "core/ipc/tests/lipc_test_util.h"

#include <vt_test/idle_connections.h>
#include <vt_test/poll.h>
#include <vt_test/product_member.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace lipc_test;

namespace {

// The test's clock, armed for the life of the object.
struct ArmedClock {
    ArmedClock() { vt_clock::arm(1000000); }
    ~ArmedClock() { vt_clock::disarm(); }
    ArmedClock(const ArmedClock &) = delete;
    ArmedClock &operator=(const ArmedClock &) = delete;
};

// This process's standard error, into a file for the life of the object,
// where the server's lines go (besides the logger, which this process may
// reach at another test's socket).
class StderrFile {
public:
    StderrFile() : saved_(dup(2))
    {
        char name[] = "/tmp/vt-stderr-XXXXXX";
        file_.reset(mkstemp(name));
        unlink(name);
        fflush(stderr);
        dup2(file_.get(), 2);
    }
    ~StderrFile()
    {
        fflush(stderr);
        dup2(saved_.get(), 2);
    }
    StderrFile(const StderrFile &) = delete;
    StderrFile &operator=(const StderrFile &) = delete;
    // Its lines so far.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::string text(static_cast<size_t>(lseek(file_.get(), 0, SEEK_END)), '\0');
        if (pread(file_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
            return out;
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            out.push_back(text.substr(at, end - at));
        return out;
    }

private:
    vt::unique_fd saved_;
    vt::unique_fd file_;
};

// Root's connections the server took, and the highest descriptor one got
// there.
std::atomic<int> g_root_connections{0};
std::atomic<int> g_highest_root_fd{-1};
void note_root_connection(lipc_handle *, lipc_connection *c)
{
    if (c->peer_uid != 0)
        return;
    g_root_connections++;
    if (c->fd > g_highest_root_fd)
        g_highest_root_fd = c->fd;
}

// A member of the product group opens 9,000 connections and sends nothing
// on them. With the process's descriptor limit at 20,000 she may hold a
// quarter: 5,000; the rest are refused, with one line at once and one with
// their count when the minute ends, both naming her and her process.
// Root's 6,000 idle connections beside hers are all admitted, and push
// the server's descriptors past 8,195, where a connection used to be
// closed before its credentials were read: each of root's 200 requests, on
// a connection of its own, is answered all the same. A minute without a
// word from her, and all hers are gone.
TEST(LipcServerRoom, AMembersConnectionsAreBoundedAndRootsAreAllAnswered)
{
    vt_test::TempInstall install;
    vt_test::ProductMember member(install);
    if (!member.ok())
        GTEST_SKIP() << vt_test::ProductMember::needs();
    constexpr rlim_t kLimit = 20000;
    constexpr size_t kHers = 9000;
    constexpr size_t kBound = kLimit / 4;
    constexpr size_t kRoots = 6000;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < kLimit)
        GTEST_SKIP() << "needs a hard descriptor limit of 20000 at least";
    const rlimit limit{kLimit, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    struct Restore {
        rlimit saved;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &saved); }
    } restore{saved};
    ArmedClock clock;
    StderrFile said;
    EchoServer server("vttest");
    ASSERT_EQ(lipc_ctl(server.handle, LIPC_CTL_NEW_CONNECTION_CALLBACK, note_root_connection), VT_OK);
    g_root_connections = 0;
    g_highest_root_fd = -1;

    const std::string path = sockpath("vttest");
    // She tells how many of hers the server closed at once, then ends with
    // 0 once it closed all within the minute she leaves them.
    vt_test::MemberAtWork her(member,
                              [&](const vt_test::MemberAtWork::Tell &tell, const vt_test::MemberAtWork::Wait &wait) {
                                  vt_test::IdleConnections hers(path, kHers);
                                  if (!hers.ok())
                                      return 91;
                                  hers.wait_closed(kHers - kBound, 20000);
                                  if (!tell(hers.closed()) || !wait())
                                      return 92;
                                  return hers.wait_closed(kHers, 20000) ? 0 : 1;
                              });
    ASSERT_GT(her.pid(), 0);
    uint64_t refused = 0;
    ASSERT_TRUE(her.heard(&refused));
    EXPECT_EQ(refused, kHers - kBound);

    vt_test::IdleConnections roots(path, kRoots);
    ASSERT_TRUE(roots.ok());
    ASSERT_TRUE(vt_test::poll_until([&] { return g_root_connections == static_cast<int>(kRoots); }));
    roots.wait_closed(0, 0);
    EXPECT_EQ(roots.closed(), 0u) << "of root's idle connections";

    int failed = 0;
    for (int i = 0; i < 200; i++) {
        Client root("vttest");
        std::string reply;
        failed += root.call("r" + std::to_string(i), &reply) != VT_OK || reply != "r" + std::to_string(i);
    }
    EXPECT_EQ(failed, 0) << "of root's 200 requests";
    EXPECT_GT(g_highest_root_fd, 8195) << "root's connections never came past the old bound";

    const std::string whose = " of user " + std::to_string(member.uid) +
                              ", who holds as many as one user may (last by process " + std::to_string(her.pid()) + ")";
    const std::vector<std::string> first = {"vttest: refused 1 connection" + whose};
    EXPECT_EQ(said.lines(), first);
    vt_clock::advance(lipc::kIdleDropMs / 1000);
    const std::vector<std::string> both = {first[0], "vttest: refused " + std::to_string(kHers - kBound - 1) +
                                                         " connections" + whose};
    EXPECT_TRUE(vt_test::poll_until([&] { return said.lines() == both; })) << testing::PrintToString(said.lines());
    EXPECT_EQ(her.finish(), 0) << "her connections were not all dropped after the idle time";
}

std::atomic<int> g_connections{0};
void count_connection(lipc_handle *, lipc_connection *)
{
    g_connections++;
}

// Whether the server has read all that was sent on `fd` (a Unix socket's
// output queue holds what its peer has not read yet).
bool all_taken(int fd)
{
    int queued = -1;
    return ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
}

// A connection that waits for its next request and sends nothing for the
// idle time (of the clock, which the test moves) is dropped, whatever it
// sent before; one whose request a worker holds is not waiting for it, and
// its time begins when the request is released.
TEST(LipcServerRoom, AConnectionThatSendsNothingForTheIdleTimeIsDropped)
{
    vt_test::TempInstall install;
    ArmedClock clock;
    lipc_handle *h = nullptr;
    ASSERT_EQ(LIPC_server_init(&h, "vttest"), VT_OK);
    ASSERT_EQ(lipc_ctl(h, LIPC_CTL_NEW_CONNECTION_CALLBACK, count_connection), VT_OK);
    ASSERT_EQ(LIPC_server_start(h), VT_OK);
    g_connections = 0;
    // Answers every request at once but the one asking to be held, which
    // it keeps until `release`, and then answers and releases.
    std::atomic<bool> stop{false}, release{false}, released{false};
    std::atomic<int> finished{0}; // requests answered at once and destroyed
    std::jthread worker([&] {
        lipc_connection *held = nullptr;
        while (!stop) {
            if (held != nullptr && release) {
                LIPC_server_send_request_reply(h, held, nullptr, "h", 1, -1);
                LIPC_server_destroy_request(h, held);
                held = nullptr;
                released = true;
            }
            lipc_connection *c = nullptr;
            void *payload = nullptr;
            uint32_t len = 0;
            if (LIPC_server_recv_request(h, &c, nullptr, nullptr, &payload, &len, 20) != VT_OK)
                continue;
            if (len == 1 && *static_cast<char *>(payload) == 'h') {
                held = c;
                continue;
            }
            LIPC_server_send_request_reply(h, c, nullptr, payload, len, -1);
            LIPC_server_destroy_request(h, c);
            ++finished;
        }
        if (held != nullptr)
            LIPC_server_destroy_request(h, held);
    });
    const int idle_s = lipc::kIdleDropMs / 1000;
    auto request = [](char byte) {
        Bytes b = header(1, 1);
        b.push_back(static_cast<uint8_t>(byte));
        return b;
    };
    struct Row {
        const char *what;
        Bytes sent;    // what the peer sends before it falls silent
        size_t answer; // bytes of answer it reads first
        bool dropped;  // after the idle time
    } const rows[] = {
        {"nothing sent", {}, 0, true},
        {"a request answered", request('a'), 25, true},
        {"half a header", Bytes(10, 'x'), 0, true},
        {"a request held by its worker", request('h'), 0, false},
    };
    std::vector<int> fds;
    for (const Row &r : rows) {
        int fd = connect_to(sockpath("vttest"));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, r.sent));
        EXPECT_EQ(read_n(fd, r.answer).size(), r.answer) << r.what;
        fds.push_back(fd);
    }
    // The server has them all, and all they sent, before the time moves;
    // the answered request's time begins once its worker is done with it,
    // which may be after its peer read the answer.
    ASSERT_TRUE(vt_test::poll_until([&] {
        return g_connections == static_cast<int>(fds.size()) && std::all_of(fds.begin(), fds.end(), all_taken) &&
               finished == 1;
    }));
    vt_clock::advance(idle_s - 1);
    for (size_t i = 0; i < fds.size(); i++)
        EXPECT_FALSE(hung_up(fds[i], 200)) << rows[i].what << ": dropped before the idle time";
    vt_clock::advance(1);
    for (size_t i = 0; i < fds.size(); i++)
        EXPECT_EQ(hung_up(fds[i], rows[i].dropped ? 5000 : 0), rows[i].dropped) << rows[i].what;
    // Released, the held one's time begins.
    release = true;
    ASSERT_TRUE(vt_test::poll_until([&] { return released.load(); }));
    EXPECT_EQ(read_n(fds.back(), 25).size(), 25u);
    vt_clock::advance(idle_s - 1);
    EXPECT_FALSE(hung_up(fds.back(), 200)) << "its time counted while its request was held";
    vt_clock::advance(1);
    EXPECT_TRUE(hung_up(fds.back(), 5000));
    stop = true;
    worker.join();
    for (int fd : fds)
        close(fd);
    LIPC_server_uninit(h);
}

// A client takes a connection from its pool again only while the server is
// far from dropping it: one that lay there nearly the idle time is
// replaced by a new one, and so is one the server has dropped meanwhile;
// the request goes through either way.
TEST(LipcServerRoom, APooledConnectionIsTakenAgainOnlyShortOfTheIdleTime)
{
    vt_test::TempInstall install;
    ArmedClock clock;
    EchoServer server("vttest");
    ASSERT_EQ(lipc_ctl(server.handle, LIPC_CTL_NEW_CONNECTION_CALLBACK, count_connection), VT_OK);
    g_connections = 0;
    Client client("vttest");
    ASSERT_EQ(client.call("first"), VT_OK);
    ASSERT_EQ(g_connections, 1);
    // Each row's time passes after the request before it, which gave the
    // connection back to the pool.
    const int reuse_s = lipc::kPooledReuseMs / 1000;
    struct Row {
        int advance_s;
        int connections; // made by the next request
    } const rows[] = {
        {reuse_s - 1, 0},
        {reuse_s, 1},
        {lipc::kIdleDropMs / 1000, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.advance_s);
        vt_clock::advance(r.advance_s);
        const int before = g_connections;
        std::string reply;
        EXPECT_EQ(client.call("again", &reply), VT_OK);
        EXPECT_EQ(reply, "again");
        EXPECT_EQ(g_connections - before, r.connections);
    }
}

} // namespace
