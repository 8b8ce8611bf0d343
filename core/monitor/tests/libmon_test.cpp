// The watchdog-aware sender against small in-process servers standing in
// for a daemon and for the watchdog on the socket "vtmond".
#include <vtux/liblog.h>
#include <vtux/libmon.h>
#include <vtux/lipc.h>
#include <vtux/request.h>

#include <vt_test/planted_server.h>
#include <vt_test/product_member.h>
#include <vt_test/stand_in_daemon.h>
#include <vt_test/temp_install.h>
#include <vt_test/thread_waits.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

request_node *empty_reply(request_node *, bool *)
{
    return nullptr;
}

class Libmon : public ::testing::Test {
protected:
    vt_test::TempInstall inst;
    void SetUp() override { ASSERT_EQ(libmon_init(), VT_OK); }
    void TearDown() override { libmon_uninit(); }
};

struct LogClient {
    explicit LogClient(uint32_t source) { EXPECT_EQ(liblogng_init(source), VT_OK); }
    ~LogClient() { liblogng_uninit(); }
};

core_error_code send_info(const char *text)
{
    liblog_request *r = liblog_request_create(LOG_MSG_INFO);
    liblog_request_set_param(r, LOG_P_MESSAGE, text, nullptr);
    core_error_code rc = liblogng_send_request(r);
    liblog_request_destroy(r);
    return rc;
}

TEST_F(Libmon, LoggerSocketAbsentDivertsToTheWatchdogWithTagAndError)
{
    vt_test::StandInDaemon watchdog("vtmond", empty_reply);
    ASSERT_TRUE(watchdog.listening());
    LogClient client(LOG_SRC_VTSCAND);
    EXPECT_EQ(send_info("hello"), VT_OK);
    auto seen = watchdog.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].tag, "#VTLOGD");
    ASSERT_TRUE(seen[0].has_error);
    EXPECT_EQ(seen[0].transport_error, VT_ESYSTEM);
    // The original parameters travel with it.
    liblog_request *r = nullptr;
    ASSERT_EQ(liblog_request_from_stream(&r, seen[0].log_stream.data(), static_cast<int>(seen[0].log_stream.size())),
              VT_OK);
    const char *text = nullptr;
    EXPECT_EQ(liblog_request_get_param(r, LOG_P_MESSAGE, &text), VT_OK);
    EXPECT_STREQ(text, "hello");
    liblog_request_destroy(r);
}

TEST_F(Libmon, LoggerSocketWithoutListenerGivesNoEntry)
{
    // A bound socket nobody listens on refuses connections.
    std::string path = inst.sockdir() + "/vtlogd";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    vt_test::StandInDaemon watchdog("vtmond", empty_reply);
    ASSERT_TRUE(watchdog.listening());
    LogClient client(LOG_SRC_VTSCAND);
    EXPECT_EQ(send_info("x"), VT_OK);
    auto seen = watchdog.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].transport_error, VT_ENOENT);
    close(fd);
}

// In a socket folder the product group may write, a member's server at
// the logger's name is a logger that is not there: the line goes to the
// watchdog as when nobody listens, and so does the line that reports her
// server; nothing reaches her.
TEST_F(Libmon, AMembersServerAtTheLoggersNameIsDivertedAsNoListener)
{
    vt_test::ProductMember member(inst);
    if (!member.ok())
        GTEST_SKIP() << vt_test::ProductMember::needs();
    ASSERT_TRUE(member.share_socket_folder());
    vt_test::PlantedServer planted(inst.sockdir() + "/vtlogd", member.uid, member.gid);
    ASSERT_TRUE(planted.ok());
    vt_test::StandInDaemon watchdog("vtmond", empty_reply);
    ASSERT_TRUE(watchdog.listening());
    LogClient client(LOG_SRC_VTSCAND);
    EXPECT_EQ(send_info("for root's log"), VT_OK);
    ASSERT_TRUE(watchdog.wait_for(2));
    std::vector<std::string> texts;
    for (const vt_test::SeenRequest &s : watchdog.seen()) {
        EXPECT_EQ(s.transport_error, VT_ENOENT);
        liblog_request *r = nullptr;
        const char *text = nullptr;
        if (liblog_request_from_stream(&r, s.log_stream.data(), static_cast<int>(s.log_stream.size())) == VT_OK &&
            liblog_request_get_param(r, LOG_P_MESSAGE, &text) == VT_OK)
            texts.emplace_back(text);
        liblog_request_destroy(r);
    }
    const std::string refusal = "the socket \"" + inst.sockdir() + "/vtlogd\" is served by user nobody (" +
                                std::to_string(member.uid) +
                                "), not by root, this program's user or the product user; it is not used";
    EXPECT_THAT(texts, testing::UnorderedElementsAre("for root's log", refusal));
}

TEST_F(Libmon, NeitherReachableGivesUnknown)
{
    LogClient client(LOG_SRC_VTSCAND);
    EXPECT_EQ(send_info("x"), VT_EUNKNOWN);
}

TEST_F(Libmon, WatchdogVerdictGivesFaultAndReadableReply)
{
    vt_test::StandInDaemon watchdog("vtmond", [](request_node *, bool *) {
        request_node *r = nullptr;
        requestInitRoot(&r);
        requestAddParameter(r, REQUEST_PARAM_VERDICT, "quarantined");
        return r;
    });
    ASSERT_TRUE(watchdog.listening());
    lipc_handle *client = nullptr;
    ASSERT_EQ(LIPC_client_init(&client, "vtscand"), VT_OK);
    request_node *tree = nullptr;
    requestInitRoot(&tree);
    requestAddParameter(tree, 0x0100, "/tmp/object");
    uint32_t zero = 7;
    request_node *reply = nullptr;
    EXPECT_EQ(libmon_send_request(client, "@VTSCAND", nullptr, &zero, tree, &reply, 0, nullptr), VT_EFAULT);
    EXPECT_EQ(zero, 0u);
    ASSERT_NE(reply, nullptr);
    char verdict[64] = {};
    EXPECT_EQ(requestGetParameter(reply, REQUEST_PARAM_VERDICT, verdict, sizeof verdict - 1), VT_OK);
    EXPECT_STREQ(verdict, "quarantined");
    // The caller's tree keeps the tag and the error.
    char tag[32] = {};
    EXPECT_EQ(requestGetParameter(tree, REQUEST_PARAM_DAEMON_TAG, tag, sizeof tag - 1), VT_OK);
    EXPECT_STREQ(tag, "@VTSCAND");
    __requestFreeNode(reply, 1, 1);
    __requestFreeNode(tree, 1, 1);
    LIPC_client_uninit(client);
}

// The report names the daemon process that took the request and failed it
// (here a process that closes the connection on the request), so that the
// watchdog acts on that process and not on one started since; a request
// that reached no process names none.
TEST_F(Libmon, TheReportNamesTheDaemonProcessThatFailedTheRequest)
{
    vt_test::StandInDaemon watchdog("vtmond", empty_reply);
    ASSERT_TRUE(watchdog.listening());
    for (bool daemon_runs : {false, true}) {
        SCOPED_TRACE(daemon_runs ? "a daemon took the request" : "no daemon");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t daemon = 0;
        if (daemon_runs) {
            daemon = fork();
            if (daemon == 0) {
                int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                snprintf(addr.sun_path, sizeof addr.sun_path, "%s/vtscand", inst.sockdir().c_str());
                if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
                    write(ready[1], "r", 1) != 1)
                    _exit(1);
                int peer = accept(fd, nullptr, nullptr);
                char header[24];
                (void)!recv(peer, header, sizeof header, MSG_WAITALL);
                _exit(0); // closes it without an answer
            }
            char c = 0;
            ASSERT_EQ(read(ready[0], &c, 1), 1);
        }
        close(ready[0]);
        close(ready[1]);
        lipc_handle *client = nullptr;
        ASSERT_EQ(LIPC_client_init(&client, "vtscand"), VT_OK);
        request_node *tree = nullptr;
        requestInitRoot(&tree);
        uint32_t zero = 0;
        request_node *reply = nullptr;
        EXPECT_EQ(libmon_send_request(client, "@VTSCAND", nullptr, &zero, tree, &reply, 0, nullptr), VT_OK);
        uint32_t process = 0;
        core_error_code named = requestGetParameter(tree, REQUEST_PARAM_DAEMON_PROCESS, &process, sizeof process);
        if (daemon_runs) {
            EXPECT_EQ(named, VT_OK);
            EXPECT_EQ(process, static_cast<uint32_t>(daemon));
            int status = 0;
            EXPECT_EQ(waitpid(daemon, &status, 0), daemon);
            unlink((inst.sockdir() + "/vtscand").c_str());
        } else {
            EXPECT_NE(named, VT_OK);
        }
        if (reply != nullptr)
            __requestFreeNode(reply, 1, 1);
        __requestFreeNode(tree, 1, 1);
        LIPC_client_uninit(client);
    }
    EXPECT_EQ(watchdog.seen().size(), 2u);
}

TEST_F(Libmon, ArgumentsAreChecked)
{
    lipc_handle *client = nullptr;
    ASSERT_EQ(LIPC_client_init(&client, "vtscand"), VT_OK);
    request_node *tree = nullptr;
    requestInitRoot(&tree);
    uint32_t zero = 0;
    request_node *reply = nullptr;
    EXPECT_EQ(libmon_send_request(client, "@X", nullptr, nullptr, tree, &reply, 0, nullptr), VT_EINVAL);
    EXPECT_EQ(libmon_send_request(client, "@X", nullptr, &zero, nullptr, &reply, 0, nullptr), VT_EINVAL);
    // No tag given and none in the tree.
    EXPECT_EQ(libmon_send_request(client, nullptr, nullptr, &zero, tree, &reply, 0, nullptr), VT_EINVAL);
    __requestFreeNode(tree, 1, 1);
    LIPC_client_uninit(client);
}

std::atomic<int> g_cancel_calls{0};
int cancel_on_second(uintptr_t)
{
    return ++g_cancel_calls >= 2 ? 1 : 0;
}

TEST_F(Libmon, SilentDaemonRunsTheCancelCallbackEachBudget)
{
    vt_test::StandInDaemon daemon("vtscand", [](request_node *, bool *silent) {
        *silent = true;
        return static_cast<request_node *>(nullptr);
    });
    ASSERT_TRUE(daemon.listening());
    lipc_handle *client = nullptr;
    ASSERT_EQ(LIPC_client_init(&client, "vtscand"), VT_OK);
    request_node *tree = nullptr;
    requestInitRoot(&tree);
    uint32_t budget = 200;
    requestAddParameter(tree, REQUEST_PARAM_TIMEOUT_MS, &budget);
    uint32_t zero = 0;
    request_node *reply = nullptr;
    g_cancel_calls = 0;
    auto start = Clock::now();
    EXPECT_EQ(libmon_send_request(client, "@VTSCAND", nullptr, &zero, tree, &reply, 0, cancel_on_second),
              VT_EABORT);
    EXPECT_EQ(g_cancel_calls.load(), 2);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(reply, nullptr);
    __requestFreeNode(tree, 1, 1);
    LIPC_client_uninit(client);
}

int never_cancel(uintptr_t)
{
    g_cancel_calls++;
    return 0;
}

// A request whose daemon drops it while another thread diverts waits for
// that diversion and tries its daemon again; the request record of the
// failed attempt is not left behind (the sanitizers' leak check sees it).
TEST_F(Libmon, RequestFailingWhileAnotherDivertsTriesItsDaemonAgain)
{
    std::atomic<bool> watchdog_busy{false}, release_watchdog{false};
    vt_test::StandInDaemon watchdog("vtmond", [&](request_node *, bool *) {
        watchdog_busy = true;
        while (!release_watchdog)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return static_cast<request_node *>(nullptr);
    });
    ASSERT_TRUE(watchdog.listening());
    lipc_handle *daemon = nullptr;
    ASSERT_EQ(LIPC_server_init(&daemon, "vtscand"), VT_OK);
    ASSERT_EQ(LIPC_server_start(daemon), VT_OK);
    lipc_handle *to_daemon = nullptr, *to_nobody = nullptr;
    ASSERT_EQ(LIPC_client_init(&to_daemon, "vtscand"), VT_OK);
    ASSERT_EQ(LIPC_client_init(&to_nobody, "vtnobody"), VT_OK);

    g_cancel_calls = 0;
    core_error_code dropped_rc = VT_EUNKNOWN;
    std::atomic<bool> dropped_done{false};
    std::atomic<pid_t> dropped_id{0};
    std::thread dropped([&] {
        dropped_id = vt_test::thread_id();
        request_node *tree = nullptr, *reply = nullptr;
        requestInitRoot(&tree);
        uint32_t budget = 100;
        requestAddParameter(tree, REQUEST_PARAM_TIMEOUT_MS, &budget);
        uint32_t zero = 0;
        dropped_rc = libmon_send_request(to_daemon, "@VTSCAND", nullptr, &zero, tree, &reply, 0, never_cancel);
        if (reply != nullptr)
            __requestFreeNode(reply, 1, 1);
        __requestFreeNode(tree, 1, 1);
        dropped_done = true;
    });
    lipc_connection *held = nullptr;
    ASSERT_EQ(
        LIPC_server_recv_request(daemon, &held, nullptr, nullptr, nullptr, nullptr, vt_test::scaled_ms(10000)),
        VT_OK);
    ASSERT_TRUE(vt_test::poll_until([] { return g_cancel_calls.load() >= 1; }));

    core_error_code diverted_rc = VT_EUNKNOWN;
    std::thread diverting([&] {
        request_node *tree = nullptr, *reply = nullptr;
        requestInitRoot(&tree);
        uint32_t zero = 0;
        diverted_rc = libmon_send_request(to_nobody, "@VTNOBODY", nullptr, &zero, tree, &reply, 0, nullptr);
        if (reply != nullptr)
            __requestFreeNode(reply, 1, 1);
        __requestFreeNode(tree, 1, 1);
    });
    ASSERT_TRUE(vt_test::poll_until([&] { return watchdog_busy.load(); }));
    // The daemon drops the request it holds while the diversion is on.
    EXPECT_EQ(lipc_ctl(daemon, LIPC_CTL_CLOSE_CONNECTION, held), VT_OK);
    EXPECT_EQ(LIPC_server_destroy_request(daemon, held), VT_OK);
    // The dropped request's sender finds the diversion on and waits for it
    // to end, on a condition with a time limit (before, it waited for the
    // daemon's answer in a poll).
    EXPECT_TRUE(vt_test::poll_until_blocked(getpid(), dropped_id, [](const vt_test::blocked_call &call) {
        return call.futex_wait() && call.timed();
    })) << "the dropped request's sender never waited for the diversion";
    release_watchdog = true;

    // The daemon answers the attempt that comes once the diversion is over.
    while (!dropped_done) {
        lipc_connection *again = nullptr;
        if (LIPC_server_recv_request(daemon, &again, nullptr, nullptr, nullptr, nullptr, 50) != VT_OK)
            continue;
        EXPECT_EQ(LIPC_server_send_request_reply(daemon, again, nullptr, nullptr, 0, -1), VT_OK);
        EXPECT_EQ(LIPC_server_destroy_request(daemon, again), VT_OK);
    }
    dropped.join();
    diverting.join();
    EXPECT_EQ(dropped_rc, VT_OK);
    EXPECT_EQ(diverted_rc, VT_OK);
    LIPC_client_uninit(to_nobody);
    LIPC_client_uninit(to_daemon);
    LIPC_server_uninit(daemon);
}

request_node *never_answered(request_node *, bool *silent)
{
    *silent = true;
    return nullptr;
}

// A request for a daemon nobody serves, diverted to a watchdog that takes
// it and never answers: the result, within the tree's time-out.
core_error_code report_unanswered(bool single_threaded, uint32_t timeout_ms)
{
    lipc_handle *client = nullptr;
    if (LIPC_client_init(&client, "vtscand") != VT_OK)
        return VT_EINVAL;
    request_node *tree = nullptr, *reply = nullptr;
    requestInitRoot(&tree);
    requestAddParameter(tree, REQUEST_PARAM_TIMEOUT_MS, &timeout_ms);
    uint32_t zero = 0;
    core_error_code rc = single_threaded
                             ? libmon_send_request_st(client, "@VTSCAND", nullptr, &zero, tree, &reply)
                             : libmon_send_request(client, "@VTSCAND", nullptr, &zero, tree, &reply, 0, nullptr);
    if (reply != nullptr)
        __requestFreeNode(reply, 1, 1);
    __requestFreeNode(tree, 1, 1);
    LIPC_client_uninit(client);
    return rc;
}

// A call on a thread of its own, whose end the test waits for with a
// deadline. One still held when the test gives up is let go when the
// stand-ins go: declared before them, it is joined after them.
struct Call {
    std::atomic<bool> done{false};
    core_error_code rc = VT_OK;
    std::thread thread;
    explicit Call(std::function<core_error_code()> f)
        : thread([this, f] {
              rc = f();
              done = true;
          })
    {}
    ~Call() { result(); }
    bool ends_within(int ms)
    {
        return vt_test::poll_until([this] { return done.load(); }, ms);
    }
    core_error_code result()
    {
        if (thread.joinable())
            thread.join();
        return rc;
    }
};

// A watchdog that takes a report and never answers leaves its sender with
// the failure it had once the report's time is up, in either variant.
TEST_F(Libmon, ReportTheWatchdogNeverAnswersEndsInItsTime)
{
    ASSERT_EQ(libmon_init_st(), VT_OK);
    for (bool single_threaded : {false, true}) {
        SCOPED_TRACE(single_threaded ? "single-threaded" : "multi-threaded");
        std::optional<Call> report;
        std::optional<vt_test::StandInDaemon> watchdog(std::in_place, "vtmond", never_answered);
        ASSERT_TRUE(watchdog->listening());
        report.emplace([single_threaded] { return report_unanswered(single_threaded, 1500); });
        EXPECT_TRUE(report->ends_within(6000));
        watchdog.reset();
        EXPECT_EQ(report->result(), VT_EUNKNOWN);
    }
    EXPECT_EQ(libmon_uninit_st(), VT_OK);
}

// While one report waits for the watchdog, a log line of another thread goes
// to its daemon at once, and a second request for the same daemon waits on
// no spin, sends no second report and ends in its own time.
TEST_F(Libmon, ReportWithTheWatchdogHoldsNoOtherSender)
{
    LogClient client(LOG_SRC_VTSCAND);
    std::optional<Call> report, log, same_daemon;
    std::optional<vt_test::StandInDaemon> watchdog(std::in_place, "vtmond", never_answered);
    vt_test::StandInDaemon logger("vtlogd", empty_reply);
    ASSERT_TRUE(watchdog->listening() && logger.listening());
    report.emplace([] { return report_unanswered(false, 600000); });
    ASSERT_TRUE(watchdog->wait_for(1));
    log.emplace([] { return send_info("not held"); });
    same_daemon.emplace([] { return report_unanswered(false, 1500); });
    EXPECT_TRUE(log->ends_within(3000));
    EXPECT_TRUE(same_daemon->ends_within(6000));
    EXPECT_EQ(watchdog->seen().size(), 1u);
    watchdog.reset();
    EXPECT_EQ(log->result(), VT_OK);
    EXPECT_EQ(same_daemon->result(), VT_EUNKNOWN);
    EXPECT_EQ(report->result(), VT_EUNKNOWN);
}

TEST_F(Libmon, LogRequestIsAbandonedAfterItsFirstTimeOut)
{
    vt_test::StandInDaemon daemon("vtlogd", [](request_node *, bool *silent) {
        *silent = true;
        return static_cast<request_node *>(nullptr);
    });
    ASSERT_TRUE(daemon.listening());
    LogClient client(LOG_SRC_VTSCAND);
    auto start = Clock::now();
    EXPECT_EQ(send_info("lost"), VT_EABORT);
    auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, vt_test::scaled(std::chrono::milliseconds(9000)));
}

TEST_F(Libmon, LongLogTextIsCutTo4085Characters)
{
    vt_test::StandInDaemon daemon("vtlogd", empty_reply);
    ASSERT_TRUE(daemon.listening());
    LogClient client(LOG_SRC_VTSCAND);
    std::string text(5000, 'x');
    EXPECT_EQ(liblogng_log_string(LOG_MSG_INFO, "%s", text.c_str()), 0);
    auto seen = daemon.seen();
    ASSERT_EQ(seen.size(), 1u);
    liblog_request *r = nullptr;
    ASSERT_EQ(liblog_request_from_stream(&r, seen[0].log_stream.data(), static_cast<int>(seen[0].log_stream.size())),
              VT_OK);
    const char *got = nullptr;
    EXPECT_EQ(liblog_request_get_param(r, LOG_P_MESSAGE, &got), VT_OK);
    EXPECT_EQ(strlen(got), 4085u);
    liblog_request_destroy(r);
}

TEST_F(Libmon, HeartbeatSendsTheCutNameAndUnwatches)
{
    vt_test::StandInDaemon watchdog("vtmond", empty_reply);
    ASSERT_TRUE(watchdog.listening());
    std::string name(40, 'n');
    name[0] = 'A';
    ASSERT_EQ(libmon_watch_me(name.c_str()), VT_OK);
    ASSERT_TRUE(watchdog.wait_for(2)); // a heartbeat once a second
    ASSERT_EQ(libmon_unwatch_me(), VT_OK);
    auto seen = watchdog.seen();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front().tag, name.substr(0, 31));
    EXPECT_EQ(seen.front().watch_state, 1u);
    EXPECT_EQ(seen.back().watch_state, 0u);
    EXPECT_EQ(seen.back().tag, name.substr(0, 31));
}

// The watchdog takes a watched connection that closes before the goodbye
// for a crashed daemon: a goodbye while a heartbeat still waits for its
// answer waits for that answer and goes over the same connection.
TEST_F(Libmon, GoodbyeAfterAHeartbeatStillOnItsWayKeepsTheWatchedConnection)
{
    std::atomic<int> requests{0};
    std::atomic<bool> heartbeat_held{false};
    const pid_t test_thread = vt_test::thread_id();
    vt_test::StandInDaemon watchdog("vtmond", [&](request_node *, bool *) {
        // Held up elsewhere: the first heartbeat is answered only after its
        // sender's own wait for it has run out, once the goodbye waits for
        // that answer (in a poll of the watched connection).
        if (requests++ == 0) {
            heartbeat_held = true;
            vt_test::poll_until_blocked(getpid(), test_thread,
                                        [](const vt_test::blocked_call &call) { return call.polls(1, 0); });
        }
        return static_cast<request_node *>(nullptr);
    });
    ASSERT_TRUE(watchdog.listening());
    ASSERT_EQ(libmon_watch_me("vtmta"), VT_OK);
    ASSERT_TRUE(vt_test::poll_until([&] { return heartbeat_held.load(); }));
    ASSERT_EQ(libmon_unwatch_me(), VT_OK);
    auto seen = watchdog.seen();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front().watch_state, 1u);
    EXPECT_EQ(seen.back().watch_state, 0u);
    EXPECT_EQ(seen.back().tag, "vtmta");
    for (const auto &s : seen)
        EXPECT_EQ(s.connection, seen.front().connection);
}

TEST_F(Libmon, UninitByOneOfTwoUsersKeepsTheEndpoint)
{
    ASSERT_EQ(libmon_init(), VT_OK);
    EXPECT_EQ(libmon_uninit(), static_cast<core_error_code>(-1));
    vt_test::StandInDaemon watchdog("vtmond", empty_reply);
    ASSERT_TRUE(watchdog.listening());
    LogClient client(LOG_SRC_VTSCAND);
    EXPECT_EQ(send_info("still diverted"), VT_OK);
    EXPECT_EQ(watchdog.seen().size(), 1u);
}

TEST_F(Libmon, SingleThreadedVariant)
{
    EXPECT_EQ(libmon_init_st(), VT_OK);
    EXPECT_EQ(libmon_init_st(), VT_OK);
    EXPECT_EQ(libmon_uninit_st(), 1u); // the remaining count
    vt_test::StandInDaemon watchdog("vtmond", [](request_node *, bool *) {
        request_node *r = nullptr;
        requestInitRoot(&r);
        requestAddParameter(r, REQUEST_PARAM_VERDICT, "deferred");
        return r;
    });
    ASSERT_TRUE(watchdog.listening());
    lipc_handle *client = nullptr;
    ASSERT_EQ(LIPC_client_init(&client, "vtmaild"), VT_OK);
    request_node *tree = nullptr;
    requestInitRoot(&tree);
    uint32_t zero = 0;
    request_node *reply = nullptr;
    // Without a tag argument the tree must carry one.
    EXPECT_EQ(libmon_send_request_st(client, nullptr, nullptr, &zero, tree, &reply), VT_ENOENT);
    requestAddParameter(tree, REQUEST_PARAM_DAEMON_TAG, "@VTMAILD");
    EXPECT_EQ(libmon_send_request_st(client, nullptr, nullptr, &zero, tree, &reply), VT_EFAULT);
    ASSERT_NE(reply, nullptr);
    auto seen = watchdog.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].tag, "@VTMAILD");
    EXPECT_EQ(seen[0].transport_error, VT_ESYSTEM);
    __requestFreeNode(reply, 1, 1);
    __requestFreeNode(tree, 1, 1);
    LIPC_client_uninit(client);
    EXPECT_EQ(libmon_uninit_st(), VT_OK);
}

} // namespace
