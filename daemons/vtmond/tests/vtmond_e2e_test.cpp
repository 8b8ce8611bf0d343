// The watchdog as a real process with vtregd and staged test daemons:
// restarts, diverted requests, the update hand-shake and the statistics.
#include "daemons/vtmond/tests/mond_fixture.h"

#include "core/daemon/pid_file.h"
#include "core/settings_store/xs_results.h"

#include <vt_test/logger_stack.h>

#include <vtux/libmon.h>
#include <vtux/stats.h>

#include <signal.h>

#include <dirent.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace mond_test;

const std::string kWatch = "/VTUX/WatchDog/Watch/";

Keys entry(const std::string &name, const Keys &extra = {})
{
    Keys keys{{kWatch + name + "/Path", name}};
    for (const auto &k : extra)
        keys.emplace_back(kWatch + name + "/" + k.first, k.second);
    return keys;
}

Keys join(std::vector<Keys> parts)
{
    Keys all;
    for (auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

void add_number(request_node *t, uint32_t id, uint32_t value)
{
    requestAddParameter(t, id, &value);
}

class Watchdog : public ::testing::Test {
protected:
    Installation inst;
    std::unique_ptr<vt_test::DaemonProcess> mond;

    void TearDown() override
    {
        if (mond)
            mond->stop();
        mond.reset();
    }
    void start(const Keys &keys, const std::vector<std::string> &env = {})
    {
        ASSERT_TRUE(inst.start_registry(keys));
        // Shortened waits need the test build; without them the tests run
        // the watchdog that is installed.
        mond = std::make_unique<vt_test::DaemonProcess>(inst.install, env.empty() ? kVtmond : kVtmondSeamed, "vtmond",
                                                        "vtmond.pid");
        vt_test::RunResult r = mond->start(env);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    bool logged(const std::vector<std::string> &expected) const { return inst.order_log() == expected; }
    // Sockets a process holds: a test daemon has its listening socket, and
    // one more once its heartbeat has connected to the watchdog.
    static int sockets_of(pid_t pid)
    {
        std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        DIR *d = opendir(dir.c_str());
        if (d == nullptr)
            return 0;
        int n = 0;
        while (dirent *e = readdir(d)) {
            char target[64] = {};
            if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0)
                n += strncmp(target, "socket:", 7) == 0;
        }
        closedir(d);
        return n;
    }
    // Gone, or a zombie left for the test process (the daemons' subreaper).
    static bool ended(pid_t pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string id, name, state;
        return !(in >> id >> name >> state) || state == "Z";
    }
    std::string ask_watchdog(const std::string &tag, const std::function<void(request_node *)> &fill)
    {
        request_node *tree = nullptr;
        requestInitRoot(&tree);
        requestAddParameter(tree, REQUEST_PARAM_DAEMON_TAG, tag.c_str());
        fill(tree);
        std::string answer = exchange(mond->socket_path(), tree, REQUEST_PARAM_VERDICT);
        __requestFreeNode(tree, 1, 1);
        return answer;
    }
};

// A start that cannot use a setting says which on standard error, before
// the daemon would detach, and ends with 255.
TEST_F(Watchdog, StartFailuresNameTheSettingAtFault)
{
    ASSERT_TRUE(inst.start_registry({}));
    mond = std::make_unique<vt_test::DaemonProcess>(inst.install, kVtmond, "vtmond", "vtmond.pid");
    const std::string socket = inst.install.sockdir() + "/vtmond";
    const std::string stats = inst.install.path("var/stats");
    struct Case {
        const char *user;
        const char *group;
        std::string in_the_way; // a folder at the socket's name, or a file at the statistics folder's
        std::string line;
    } const cases[] = {
        {"vt-no-such-user", "root", "",
         "Error: unknown default user \"vt-no-such-user\" (\"/VTUX/WatchDog/DefaultUser\", else the product user)\n"},
        {"root", "vt-no-such-group", "",
         "Error: unknown default group \"vt-no-such-group\" (\"/VTUX/WatchDog/DefaultGroup\", else the product "
         "group)\n"},
        {"root", "root", socket, "Error: failed to create the socket \"" + socket + "\"\n"},
        {"root", "root", stats, "Error: failed to open the statistics file \"" + stats + "/vtmond.stats\"\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(xreg_set_string("/VTUX/WatchDog/DefaultUser", c.user), 0);
        ASSERT_EQ(xreg_set_string("/VTUX/WatchDog/DefaultGroup", c.group), 0);
        if (c.in_the_way == socket)
            mkdir(socket.c_str(), 0755);
        else if (!c.in_the_way.empty())
            inst.install.write_file("var/stats", "");
        vt_test::RunResult r = mond->run({"-s"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err.rfind(c.line + "Failed to initialize ( ", 0), 0u) << r.err;
        EXPECT_FALSE(mond->running());
        rmdir(socket.c_str());
    }
}

// A registry at its size bound answers, and refuses the key the watchdog
// watches for updates: the start says which key and what the registry
// answered, not that the registry was lost.
TEST_F(Watchdog, StartWithTheRegistryFullNamesTheKeyAndTheCause)
{
    // Loading and saving a registry of 64 MiB takes seconds under the
    // sanitizers, many times that on a loaded machine.
    inst.regd.set_patience(180000);
    ASSERT_TRUE(inst.start_registry(
        {{"/Probe", "x"}, {"/Filler", std::string(static_cast<size_t>(XS_MAX_FILE_SIZE) - (256u << 10), 'f')}}));
    // Filled to the last byte that fits, the biggest writes first. The
    // registry saves the grown tree between requests; a write whose answer
    // outlasts the client's wait meanwhile is tried again.
    int key = 0, lost = 0;
    for (uint32_t size = 128u << 10; size > 0; size /= 2) {
        const std::string value(size, 'v');
        int rc = 0;
        while ((rc = xreg_set_string(("/Fill/" + std::to_string(key)).c_str(), value.c_str())) == 0 ||
               (rc == XREG_ECONNLOST && ++lost < 50))
            key += rc == 0;
        ASSERT_EQ(rc, XREG_ENOMEM) << size;
    }
    // Saved and answering again before the watchdog asks it.
    ASSERT_TRUE(poll_until([&] { return inst.get("/Probe") == "x"; }, 180000));
    mond = std::make_unique<vt_test::DaemonProcess>(inst.install, kVtmond, "vtmond", "vtmond.pid");
    vt_test::RunResult r = mond->run({"-s"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(std::string("Error: the registry daemon refused to create the key "
                                     "\"/temp/upra/update_status\": ") +
                         XRegErrString(XREG_ENOMEM) + "\nFailed to initialize ( VT_ENOMEM )\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(mond->running());
}

// With the registry daemon down the start names the registry, not an empty
// default user.
TEST_F(Watchdog, StartWithoutTheRegistrySaysSo)
{
    mond = std::make_unique<vt_test::DaemonProcess>(inst.install, kVtmond, "vtmond", "vtmond.pid");
    vt_test::RunResult r = mond->run({"-s"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.rfind("Error: failed to read \"/VTUX/WatchDog\" from the registry daemon: ", 0), 0u) << r.err;
    EXPECT_FALSE(mond->running());
}

// A good program below a folder that others may write is not run as root:
// anybody could have put it there. The entry is skipped, and the log line
// names the folder and what is wrong with it in the owner rule's words.
TEST_F(Watchdog, ProgramBelowAFolderOthersMayWriteIsSkippedWithTheReason)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the watchdog runs root's programs only";
    inst.stage("loose/vtmta");
    const std::string folder = inst.install.path("bin/loose");
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    const std::string log = inst.install.path("var/log/error.log");
    inst.install.write_file("var/log/.keep", "");
    Keys keys = join({
        {{"/VTUX/LoggerDaemon/Plugins/BasePath", VT_TEST_LIB_DIR}, {"/VTUX/LoggerDaemon/Plugins/Enum/plainlog", ""}},
        vt_test::LoggerStack::spec("*.error", "plainlog", {{"Path", log}}),
        {{kWatch + "vtmta/Path", folder + "/vtmta"}},
    });
    ASSERT_TRUE(inst.start_registry(keys));
    vt_test::DaemonProcess logd(inst.install, std::string(VT_TEST_BIN_DIR) + "/vtlogd", "vtlogd", "vtlogd.pid");
    vt_test::RunResult r = logd.start();
    ASSERT_EQ(r.status, 0) << r.err;
    mond = std::make_unique<vt_test::DaemonProcess>(inst.install, kVtmond, "vtmond", "vtmond.pid");
    r = mond->start();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string line = "watched daemon \"" + kWatch + "vtmta\": program \"" + folder + "/vtmta\" lies below \"" +
                             folder + "\", which is writable by group or others; skipped";
    EXPECT_TRUE(poll_until([&] { return vt_test::TempInstall::read_file(log).find(line) != std::string::npos; }))
        << vt_test::TempInstall::read_file(log);
    EXPECT_TRUE(inst.order_log().empty()) << ::testing::PrintToString(inst.order_log());
    mond->stop();
    mond.reset();
}

TEST_F(Watchdog, PublishesItsNameAndVersionAtStart)
{
    start({});
    EXPECT_EQ(inst.get("/VTUX/Versions/WatchDog/Name"), "Vantrel Watchdog Daemon");
    EXPECT_EQ(inst.get("/VTUX/Versions/WatchDog/Version"), "1.0.0.0 (1)");
}

TEST_F(Watchdog, RestartsAWatchedDaemonThatDied)
{
    vt_test::DaemonProcess &a = inst.stage("vtmta");
    start(entry("vtmta"));
    ASSERT_EQ(a.start().status, 0);
    // The heartbeat connection is open, and a request answered after it
    // shows that its first watch request has been handled.
    ASSERT_TRUE(poll_until([&] { return sockets_of(a.pid()) >= 2; }));
    EXPECT_EQ(ask_watchdog("nobody", [](request_node *t) { add_number(t, 0x1101, 1); }), "internal error");
    pid_t before = a.pid();
    a.kill_hard();
    ASSERT_TRUE(poll_until([&] { return inst.order_log().size() == 2; }));
    EXPECT_EQ(inst.order_log(), (std::vector<std::string>{"vtmta start", "vtmta start"}));
    EXPECT_NE(a.pid(), before);
    EXPECT_TRUE(a.running());
}

TEST_F(Watchdog, RestartsAWatchedDaemonWhoseHeartbeatStopped)
{
    vt_test::DaemonProcess &a = inst.stage("vtmta");
    // A heartbeat late on a loaded machine must not pass for a hang.
    start(entry("vtmta", {{"KillTimeout", "5"}}),
          {"VTMOND_HEARTBEAT_TIMEOUT_MS=" + std::to_string(vt_test::scaled_ms(2000))});
    ASSERT_EQ(a.start().status, 0);
    ASSERT_TRUE(poll_until([&] { return sockets_of(a.pid()) >= 2; }));
    EXPECT_EQ(ask_watchdog("nobody", [](request_node *t) { add_number(t, 0x1101, 1); }), "internal error");
    pid_t hung = a.pid();
    ASSERT_EQ(kill(hung, SIGSTOP), 0);
    // Its stop cannot finish ("-k" times out, again until the kill time-out
    // has passed), so it is killed and started.
    ASSERT_TRUE(poll_until([&] { return inst.order_log().size() >= 2; }, 30000)) << inst.order_log().size();
    EXPECT_EQ(inst.order_log(), (std::vector<std::string>{"vtmta start", "vtmta start"}));
    EXPECT_NE(a.pid(), hung);
    EXPECT_TRUE(ended(hung));
    // A daemon that keeps its heartbeat is left alone.
    pid_t healthy = a.pid();
    ASSERT_TRUE(poll_until([&] { return sockets_of(healthy) >= 2; }));
    EXPECT_FALSE(poll_until([&] { return inst.order_log().size() > 2; }, 4000));
    EXPECT_EQ(a.pid(), healthy);
}

TEST_F(Watchdog, AnswersWatchRequestsAndRefusesUnknownOnes)
{
    inst.stage("vtmta");
    start(entry("vtmta"));
    struct Case {
        std::string tag;
        int watch; // -1: none
        bool with_error;
        std::string answer;
    };
    const Case cases[] = {
        {"vtmta", 0, false, "Dude, I don't know who you are"},
        {"vtnone", 1, false, "internal error"},
        {"@VTMTA", -1, false, "internal error"}, // a report without its transport error
        {"vtnone", -1, true, "internal error"},
    };
    for (const Case &c : cases) {
        std::string answer = ask_watchdog(c.tag, [&](request_node *t) {
            if (c.watch >= 0)
                add_number(t, REQUEST_PARAM_WATCH_STATE, static_cast<uint32_t>(c.watch));
            if (c.with_error)
                add_number(t, REQUEST_PARAM_TRANSPORT_ERROR, VT_ENOENT);
        });
        EXPECT_EQ(answer, c.answer) << c.tag;
    }
    // Watch and unwatch over one connection, as a daemon's heartbeat does.
    EXPECT_EQ(ask_watchdog("VTMTA", [](request_node *t) { add_number(t, 0x4301, 1); }), "Ok, I've got me eye on you");
}

// How often a file is opened, by anyone, from now on.
class Opens {
public:
    explicit Opens(const std::string &path)
        : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), watching_(inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0)
    {}
    ~Opens() { close(fd_); }
    bool watching() const { return watching_; }
    int count()
    {
        alignas(inotify_event) char events[4096];
        for (ssize_t n; (n = read(fd_, events, sizeof events)) > 0;)
            for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(sizeof(inotify_event)))
                opened_ += 1; // no names: every event is one open of the file
        return opened_;
    }

private:
    int fd_;
    bool watching_;
    int opened_ = 0;
};

class Diverted : public Watchdog {
protected:
    lipc_handle *client = nullptr;
    void SetUp() override { libmon_init(); }
    void TearDown() override
    {
        if (client != nullptr)
            LIPC_client_uninit(client);
        libmon_uninit();
        Watchdog::TearDown();
    }
    core_error_code send(const char *object, std::string *who, std::string *verdict, bool sender = false)
    {
        if (client == nullptr && LIPC_client_init(&client, "vtscand") != VT_OK)
            return VT_EUNKNOWN;
        request_node *tree = nullptr, *reply = nullptr;
        requestInitRoot(&tree);
        requestAddParameter(tree, 0x0100, object);
        if (sender) {
            requestAddParameter(tree, 0x1300, "a@example.org");
            requestAddParameter(tree, 0x0F00, "b@example.org");
        }
        uint32_t zero = 1;
        core_error_code rc = libmon_send_request(client, "@VTSCAND", nullptr, &zero, tree, &reply, 0, nullptr);
        char text[1024] = {};
        if (reply != nullptr && requestGetParameter(reply, 0x5000, text, sizeof text - 1) == VT_OK)
            *who = text;
        memset(text, 0, sizeof text);
        if (reply != nullptr && requestGetParameter(reply, REQUEST_PARAM_VERDICT, text, sizeof text - 1) == VT_OK)
            *verdict = text;
        if (reply != nullptr)
            __requestFreeNode(reply, 1, 1);
        __requestFreeNode(tree, 1, 1);
        return rc;
    }
};

// A report acts on the process it is about. A daemon that was not there
// when the request came (killed while idle: the request reached no process)
// is started once, and that process answers. One that took the request and
// failed it (it crashed on the object) is recovered as two starts: its
// alternate instance answers, then the daemon is started normally.
TEST_F(Diverted, RequestDuringAnOutageIsServedAfterOneStartAndACrashByTheAlternateInstance)
{
    struct Case {
        const char *label;
        bool crashes; // on the request, rather than killed before it
        const char *answered_by;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"killed while idle", false, "vtscand:", {"vtscand start", "vtscand start"}},
        {"crashes on the request",
         true,
         "vtscand2:",
         {"vtscand start", "vtscand alternate", "vtscand stop", "vtscand start"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Installation here;
        vt_test::DaemonProcess &scand = here.stage("vtscand", {"vtscand.nowatch"});
        ASSERT_TRUE(here.start_registry(join({entry("vtscand"), {{"/VTUX/WatchDog/EnableFailureCount", "1"}}})));
        vt_test::DaemonProcess watchdog(here.install, kVtmond, "vtmond", "vtmond.pid");
        ASSERT_EQ(watchdog.start().status, 0);
        ASSERT_EQ(scand.start().status, 0);
        if (c.crashes)
            here.install.write_file("var/tmp/vtscand.crash", "");
        else
            scand.kill_hard();
        std::string who, verdict;
        ASSERT_EQ(send("/tmp/object", &who, &verdict), VT_OK) << verdict;
        EXPECT_EQ(who.rfind(c.answered_by, 0), 0u) << who;
        EXPECT_EQ(verdict, "");
        // The report is answered once its recovery is over.
        EXPECT_EQ(here.order_log(), c.order);
        ASSERT_TRUE(scand.running());
        unlink(here.install.path("var/tmp/vtscand.crash").c_str());
        EXPECT_EQ(send("/tmp/object", &who, &verdict), VT_OK);
        EXPECT_EQ(who, "vtscand:" + std::to_string(scand.pid()));
        EXPECT_EQ(here.order_log(), c.order);
        EXPECT_TRUE(poll_until([&] { return here.get(kWatch + "vtscand/Failures") == "1"; }));
        watchdog.stop();
        LIPC_client_uninit(client);
        client = nullptr;
    }
}

// A report that reaches the watchdog after its daemon was started again by
// someone else (an administrator, a service manager) goes to the new
// process, which is given its start to answer and is never stopped for
// the old one's fault: whether the report names the old process (its
// request reached it) or none (its request came while no process served).
TEST_F(Diverted, AReportAfterTheDaemonWasStartedAgainGoesToTheNewProcess)
{
    for (bool names_the_old : {true, false}) {
        SCOPED_TRACE(names_the_old ? "the report names the old process" : "the report names no process");
        Installation here;
        vt_test::DaemonProcess &scand = here.stage("vtscand", {"vtscand.nowatch"});
        ASSERT_TRUE(here.start_registry(entry("vtscand")));
        vt_test::DaemonProcess watchdog(here.install, kVtmond, "vtmond", "vtmond.pid");
        ASSERT_EQ(watchdog.start().status, 0);
        ASSERT_EQ(scand.start().status, 0);
        const pid_t old = scand.pid();
        scand.kill_hard();
        // Started again, and still starting: it holds its PID file and does
        // not serve until the marker goes.
        here.install.write_file("var/tmp/vtscand.slow", "");
        std::jthread starter([&] { EXPECT_EQ(scand.start().status, 0); });
        pid_t successor = 0;
        ASSERT_TRUE(poll_until([&] {
            successor = vt_test::wait_for_pid_lock(scand.pid_file(), 0);
            return successor > 0 && successor != old;
        }));
        Opens opens(scand.pid_file());
        ASSERT_TRUE(opens.watching());
        std::string who, verdict;
        core_error_code rc = VT_EINVAL;
        std::jthread report([&] {
            if (!names_the_old) {
                rc = send("/tmp/object", &who, &verdict);
                return;
            }
            request_node *tree = nullptr;
            requestInitRoot(&tree);
            requestAddParameter(tree, 0x0100, "/tmp/object");
            requestAddParameter(tree, REQUEST_PARAM_DAEMON_TAG, "@VTSCAND");
            add_number(tree, REQUEST_PARAM_TRANSPORT_ERROR, VT_EDISCONNECTED);
            add_number(tree, REQUEST_PARAM_DAEMON_PROCESS, static_cast<uint32_t>(old));
            who = exchange(watchdog.socket_path(), tree, 0x5000);
            rc = VT_OK;
            __requestFreeNode(tree, 1, 1);
        });
        // The watchdog found the new process and waits for it to serve.
        EXPECT_TRUE(poll_until([&] { return opens.count() >= 2; }));
        ASSERT_EQ(unlink(here.install.path("var/tmp/vtscand.slow").c_str()), 0);
        report.join();
        starter.join();
        EXPECT_EQ(rc, VT_OK) << verdict;
        EXPECT_EQ(who, "vtscand:" + std::to_string(successor));
        EXPECT_EQ(scand.pid(), successor);
        EXPECT_TRUE(scand.running());
        EXPECT_EQ(here.order_log(), (std::vector<std::string>{"vtscand start", "vtscand start"}));
        watchdog.stop();
        if (client != nullptr)
            LIPC_client_uninit(client);
        client = nullptr;
    }
}

// Watched daemons send a heartbeat every second, so the main loop's wait for
// a request seldom times out; the counters are saved all the same.
TEST_F(Diverted, FailureCountSavedWhileWatchedDaemonsSendHeartbeats)
{
    vt_test::DaemonProcess &scand = inst.stage("vtscand", {"vtscand.nowatch"});
    vt_test::DaemonProcess &a = inst.stage("vtmta");
    vt_test::DaemonProcess &b = inst.stage("vtmtb");
    start(join({entry("vtscand"), entry("vtmta"), entry("vtmtb"), {{"/VTUX/WatchDog/EnableFailureCount", "1"}}}));
    for (vt_test::DaemonProcess *d : {&a, &b, &scand})
        ASSERT_EQ(d->start().status, 0);
    ASSERT_TRUE(poll_until([&] { return sockets_of(a.pid()) >= 2 && sockets_of(b.pid()) >= 2; }));
    scand.kill_hard();
    std::string who, verdict;
    ASSERT_EQ(send("/tmp/object", &who, &verdict), VT_OK);
    EXPECT_TRUE(poll_until([&] { return inst.get(kWatch + "vtscand/Failures") == "1"; }, 20000));
}

// A daemon stopped in order is not malfunctioning: the report of a request
// it turned away while stopping waits for its stop to end, without a kill,
// and is refused; the daemon is not started again, neither for that report
// nor for one after its end. Once its administrator has started it again,
// an end without a stop is recovered as ever, and so is a stop that no
// "-k" ordered (a SIGTERM alone).
TEST_F(Diverted, DaemonStoppedInOrderIsWaitedForAndNotStartedAgain)
{
    vt_test::DaemonProcess &scand = inst.stage("vtscand", {"vtscand.nowatch", "vtscand.linger"});
    start(entry("vtscand"));
    ASSERT_EQ(scand.start().status, 0);
    pid_t stopping = scand.pid();
    Opens opens(scand.pid_file());
    ASSERT_TRUE(opens.watching());
    // Its stop, as its "-k" orders it: the mark, then the signal ("-k"
    // itself would open the PID file).
    ASSERT_TRUE(vt::leave_stopped_mark(scand.pid_file()));
    ASSERT_EQ(kill(stopping, SIGTERM), 0);
    ASSERT_TRUE(poll_until([&] { return access(scand.socket_path().c_str(), F_OK) != 0; }));
    std::string who, verdict;
    core_error_code rc = VT_EINVAL;
    std::thread report([&] { rc = send("/tmp/object", &who, &verdict); });
    // The watchdog has looked at the stop, and looks again while it lasts.
    EXPECT_TRUE(poll_until([&] { return opens.count() >= 2; }));
    EXPECT_TRUE(scand.running());
    ASSERT_EQ(unlink(inst.install.path("var/tmp/vtscand.linger").c_str()), 0);
    report.join();
    EXPECT_EQ(rc, VT_EFAULT);
    EXPECT_EQ(verdict, "request ignored. shutting down");
    EXPECT_EQ(inst.order_log(), (std::vector<std::string>{"vtscand start", "vtscand stop"}));

    verdict.clear();
    EXPECT_EQ(send("/tmp/object", &who, &verdict), VT_EFAULT);
    EXPECT_EQ(verdict, "request ignored. shutting down");
    EXPECT_EQ(who, "");
    EXPECT_EQ(inst.order_log(), (std::vector<std::string>{"vtscand start", "vtscand stop"}));

    ASSERT_EQ(scand.start().status, 0);
    // Each end recovered: the daemon runs again for the next.
    for (const char *end : {"killed", "terminated without -k"}) {
        SCOPED_TRACE(end);
        if (end == std::string("killed"))
            scand.kill_hard();
        else
            ASSERT_TRUE(scand.terminate());
        verdict.clear();
        EXPECT_EQ(send("/tmp/object", &who, &verdict), VT_OK) << verdict;
        EXPECT_EQ(who, "vtscand:" + std::to_string(scand.pid()));
    }
}

// The watchdog's start of a daemon and an administrator's at the same
// moment give one daemon: the start that loses says "already started" at
// once, the daemon that won is not stopped while it starts (the
// administrator's start would fail with status 255), no start outlasts its
// time, the report is answered by the daemon that runs, and "-k" then
// leaves no process of it.
TEST_F(Diverted, TheWatchdogsStartAndAnAdministratorsGiveOneDaemon)
{
    vt_test::DaemonProcess &scand = inst.stage("vtscand", {"vtscand.nowatch"});
    start(entry("vtscand"), {"VTMOND_FORWARD_TIMEOUT_MS=" + std::to_string(vt_test::scaled_ms(20000))});
    const std::string program = inst.install.path("bin/vtscand");
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(scand.start().status, 0);
        scand.kill_hard(); // down, not stopped in order: the next report starts it
        std::string who, verdict;
        core_error_code reported = VT_EINVAL;
        vt_test::RunResult admin;
        {
            std::jthread report([&] { reported = send("/tmp/object", &who, &verdict); });
            std::jthread by_hand([&] { admin = vt_test::run_program({program, "-s"}, {}, 20000); });
        }
        ASSERT_TRUE(admin.status == 0 || admin.status == 128) << admin.status << admin.err;
        if (admin.status == 128)
            EXPECT_EQ(admin.err, "vtscand is already started\n");
        EXPECT_EQ(reported, VT_OK) << verdict;
        ASSERT_TRUE(poll_until([&] { return vt_test::live_children(program).size() == 1; }))
            << vt_test::live_children(program).size() << " processes";
        const pid_t running = vt_test::wait_for_pid_lock(scand.pid_file());
        EXPECT_EQ(vt_test::live_children(program), std::vector<pid_t>{running});
        EXPECT_EQ(who, "vtscand:" + std::to_string(running));
        ASSERT_EQ(scand.stop().status, 0);
        EXPECT_TRUE(poll_until([&] { return vt_test::live_children(program).empty(); }));
        LIPC_client_uninit(client);
        client = nullptr;
    }
}

TEST_F(Diverted, ObjectThatKeepsFailingIsQuarantinedOrGetsAVerdict)
{
    struct Case {
        bool quarantine; // the quarantine "deferred" is configured
        bool sender;     // the request names the mail's sender and recipients
        const char *verdict;
        bool object_moved;
    };
    for (const Case &c :
         {Case{true, true, "quarantined", true}, Case{true, false, "internal error (failed to quarantine)", false},
          Case{false, true, "internal error (failed to quarantine)", false}}) {
        SCOPED_TRACE(std::string(c.verdict) + (c.sender ? " with sender" : " without sender"));
        Installation here;
        vt_test::DaemonProcess &scand = here.stage("vtscand", {"vtscand.nowatch", "vtscand.crash", "vtscand2.crash"});
        Keys keys = entry("vtscand");
        if (c.quarantine) {
            keys.emplace_back("/VTUX/Quarantine/BasePath", here.install.path("var/quarantine"));
            keys.emplace_back("/VTUX/Quarantine/Directories/deferred/MaxEntries", "10");
        }
        ASSERT_TRUE(here.start_registry(keys));
        vt_test::DaemonProcess watchdog(here.install, kVtmond, "vtmond", "vtmond.pid");
        ASSERT_EQ(watchdog.start().status, 0);
        ASSERT_EQ(scand.start().status, 0);
        here.install.write_file("var/tmp/object", "the object that fails");
        std::string object = here.install.path("var/tmp/object");
        std::string who, verdict;
        EXPECT_EQ(send(object.c_str(), &who, &verdict, c.sender), VT_EFAULT);
        EXPECT_EQ(verdict, c.verdict);
        EXPECT_EQ(who, "");
        EXPECT_EQ(access(object.c_str(), F_OK) != 0, c.object_moved);
        EXPECT_EQ(access(here.install.path("var/quarantine/deferred/deferred_1").c_str(), F_OK) == 0, c.object_moved);
        // The daemon is started normally again after its alternate instance.
        ASSERT_TRUE(poll_until([&] { return here.order_log().size() == 3; }));
        EXPECT_EQ(here.order_log(), (std::vector<std::string>{"vtscand start", "vtscand alternate", "vtscand start"}));
        watchdog.stop();
        if (client != nullptr)
            LIPC_client_uninit(client);
        client = nullptr;
    }
}

class Update : public Watchdog {
protected:
    void set_status(const char *value) { ASSERT_EQ(xreg_set_string("/temp/upra/update_status", value), 0); }
};

// A watched daemon that stops cleanly is never taken for a crashed one, also
// while the hand-shake holds the watchdog's main thread; one that dies then
// is still restarted.
enum class Ending { own_stop, own_stop_in_handshake, stopped_for_update, killed_in_handshake };

struct Stop {
    const char *label;
    Ending ending;
    std::vector<std::string> order; // the daemon's starts and stops
};

void PrintTo(const Stop &s, std::ostream *out)
{
    *out << s.label;
}

class WatchedDaemonStops : public Update, public ::testing::WithParamInterface<Stop> {};

TEST_P(WatchedDaemonStops, OnlyAnEndWithoutGoodbyeIsAMalfunction)
{
    const Stop &c = GetParam();
    vt_test::DaemonProcess &a = inst.stage("vtmta");
    Keys keys = entry("vtmta", {{"UpdateNotification", "1"}});
    if (c.ending != Ending::stopped_for_update)
        keys.emplace_back(kWatch + "vtmta/NoUpdateRestart", "y");
    start(keys);
    ASSERT_EQ(a.start().status, 0);
    // Watched: its first heartbeat is handled before a later request.
    ASSERT_TRUE(poll_until([&] { return sockets_of(a.pid()) >= 2; }));
    EXPECT_EQ(ask_watchdog("nobody", [](request_node *t) { add_number(t, 0x1101, 1); }), "internal error");
    if (c.ending == Ending::own_stop) {
        EXPECT_EQ(a.stop().status, 0);
    } else {
        set_status("Pending");
        ASSERT_TRUE(poll_until([&] { return inst.get("/temp/upra/update_status") == "Go"; }));
        if (c.ending == Ending::own_stop_in_handshake) {
            EXPECT_EQ(a.stop().status, 0); // its goodbye is answered in time
        }
        if (c.ending == Ending::killed_in_handshake)
            a.kill_hard();
        if (c.ending == Ending::stopped_for_update) { // and it stays down until "Idle"
            EXPECT_FALSE(poll_until([&] { return inst.order_log().size() > 2; }, 2000));
        }
        set_status("Idle");
        ASSERT_TRUE(poll_until([&] { return inst.get("/temp/update/vtmta") == "1"; }));
    }
    ASSERT_TRUE(poll_until([&] { return inst.order_log().size() >= c.order.size(); }));
    // Whatever the watchdog does about a lost connection, it does at once.
    EXPECT_FALSE(poll_until([&] { return inst.order_log().size() > c.order.size(); }, 3000));
    EXPECT_EQ(inst.order_log(), c.order);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, WatchedDaemonStops,
    ::testing::Values(
        Stop{"own_stop", Ending::own_stop, {"vtmta start", "vtmta stop"}},
        Stop{"own_stop_in_handshake", Ending::own_stop_in_handshake, {"vtmta start", "vtmta stop"}},
        Stop{"stopped_for_update", Ending::stopped_for_update, {"vtmta start", "vtmta stop", "vtmta start"}},
        Stop{"killed_in_handshake", Ending::killed_in_handshake, {"vtmta start", "vtmta start"}}),
    [](const ::testing::TestParamInfo<Stop> &info) { return std::string(info.param.label); });

TEST_F(Update, HandShakeStopsAndStartsInListOrder)
{
    std::vector<vt_test::DaemonProcess *> d;
    for (const char *name : {"vtmta", "vtmtb", "vtmtc", "vtmtd"})
        d.push_back(&inst.stage(name, {std::string(name) + ".nowatch"}));
    start(join({entry("vtmta", {{"UpdateNotification", "1"}}), entry("vtmtb"), entry("vtmtc", {{"Priority", "5"}}),
                entry("vtmtd", {{"NoUpdateRestart", "y"}})}));
    for (auto *p : d)
        ASSERT_EQ(p->start().status, 0);
    pid_t kept = d[3]->pid();
    inst.clear_order_log();
    set_status("Pending");
    ASSERT_TRUE(poll_until([&] { return inst.get("/temp/upra/update_status") == "Go"; }));
    EXPECT_EQ(inst.order_log(), (std::vector<std::string>{"vtmtc stop", "vtmtb stop", "vtmta stop"}));
    EXPECT_FALSE(d[0]->running());
    set_status("Idle");
    ASSERT_TRUE(poll_until([&] { return inst.get("/temp/update/vtmta") == "1"; }));
    EXPECT_EQ(inst.order_log(), (std::vector<std::string>{"vtmtc stop", "vtmtb stop", "vtmta stop", "vtmta start",
                                                          "vtmtb start", "vtmtc start"}));
    EXPECT_EQ(inst.get("/temp/update/vtmtb"), "<absent>");
    EXPECT_EQ(d[3]->pid(), kept);
    EXPECT_TRUE(d[3]->running());
}

TEST_F(Update, DaemonsComeBackWhenIdleNeverComes)
{
    vt_test::DaemonProcess &a = inst.stage("vtmta", {"vtmta.nowatch"});
    start(entry("vtmta"), {"VTMOND_IDLE_WAIT_TURNS=2"});
    ASSERT_EQ(a.start().status, 0);
    set_status("Pending");
    ASSERT_TRUE(poll_until([&] { return inst.order_log().size() == 3; }));
    EXPECT_EQ(inst.order_log(), (std::vector<std::string>{"vtmta start", "vtmta stop", "vtmta start"}));
    EXPECT_EQ(inst.get("/temp/upra/update_status"), "Go");
}

// The update daemon dies while the daemons are stopped for its update:
// nobody will write "Idle", so they come back at once instead of after the
// whole wait (the installed watchdog's), and the update daemon is restarted.
TEST_F(Update, DaemonsComeBackWhenTheUpdateDaemonDies)
{
    vt_test::DaemonProcess &uprad = inst.stage("vtuprad");
    vt_test::DaemonProcess &a = inst.stage("vtmta", {"vtmta.nowatch"});
    start(join({entry("vtmta"), entry("vtuprad")}));
    ASSERT_EQ(a.start().status, 0);
    ASSERT_EQ(uprad.start().status, 0);
    // Watched: its first heartbeat is handled before a later request.
    ASSERT_TRUE(poll_until([&] { return sockets_of(uprad.pid()) >= 2; }));
    EXPECT_EQ(ask_watchdog("nobody", [](request_node *t) { add_number(t, 0x1101, 1); }), "internal error");
    set_status("Pending");
    ASSERT_TRUE(poll_until([&] { return inst.get("/temp/upra/update_status") == "Go"; }));
    ASSERT_FALSE(a.running());
    pid_t died = uprad.pid();
    uprad.kill_hard();
    auto starts = [&](const std::string &name) {
        std::vector<std::string> log = inst.order_log();
        return std::count(log.begin(), log.end(), name + " start");
    };
    EXPECT_TRUE(poll_until([&] { return starts("vtmta") == 2 && starts("vtuprad") == 2; }))
        << ::testing::PrintToString(inst.order_log());
    EXPECT_TRUE(a.running());
    EXPECT_TRUE(uprad.running());
    EXPECT_NE(uprad.pid(), died);
}

// A report for a daemon that hangs keeps a recovery running for a while:
// the forward's time budget, a restart, a second forward.
TEST_F(Update, PendingWaitsForTheRunningRecoveryAndShutdownDrainsIt)
{
    vt_test::DaemonProcess &a = inst.stage("vtmta", {"vtmta.nowatch", "vtmta.mute"});
    start(entry("vtmta"), {"VTMOND_FORWARD_TIMEOUT_MS=1500", "VTMOND_IDLE_WAIT_TURNS=1"});
    ASSERT_EQ(a.start().status, 0);
    std::string verdict;
    std::jthread reporter(
        [&] { verdict = ask_watchdog("vtmta", [](request_node *t) { add_number(t, 0x1101, VT_ETIMEOUT); }); });
    ASSERT_TRUE(poll_until([&] { return inst.order_log().size() >= 2; })); // the recovery's stop
    set_status("Pending");
    reporter.join();
    EXPECT_EQ(verdict, "internal error (failed to quarantine)"); // no object to quarantine
    ASSERT_TRUE(poll_until([&] { return inst.get("/temp/upra/update_status") == "Go"; }));
    ASSERT_TRUE(poll_until([&] { return inst.order_log().size() == 7; }));
    EXPECT_EQ(inst.order_log(), (std::vector<std::string>{"vtmta start", "vtmta stop", "vtmta start", "vtmta stop",
                                                          "vtmta start", "vtmta stop", "vtmta start"}));

    // A stop while a recovery runs: new requests are turned away until it
    // is over.
    std::jthread second(
        [&] { verdict = ask_watchdog("vtmta", [](request_node *t) { add_number(t, 0x1101, VT_ETIMEOUT); }); });
    ASSERT_TRUE(poll_until([&] { return inst.order_log().size() >= 8; }));
    std::jthread stopper([&] { mond->stop(); });
    // Answered at once either way: "internal error" (no such daemon) until
    // the watchdog has taken the stop.
    std::string late;
    EXPECT_TRUE(poll_until([&] {
        late = ask_watchdog("nobody", [](request_node *t) { add_number(t, 0x1101, VT_ETIMEOUT); });
        return late == "request ignored. shutting down";
    })) << late;
    second.join();
    stopper.join();
    EXPECT_EQ(verdict, "internal error (failed to quarantine)");
    mond.reset();
}

// "Pending" remembered during a recovery and seen again as the recovery
// ends leads to one hand-shake, not to a second one after "Idle".
TEST_F(Update, PendingRememberedAndSeenAgainGivesOneHandShake)
{
    vt_test::DaemonProcess &a = inst.stage("vtmta", {"vtmta.nowatch", "vtmta.mute"});
    start(entry("vtmta"), {"VTMOND_FORWARD_TIMEOUT_MS=1500", "VTMOND_IDLE_WAIT_TURNS=200"});
    ASSERT_EQ(a.start().status, 0);
    std::jthread reporter([&] { ask_watchdog("vtmta", [](request_node *t) { add_number(t, 0x1101, VT_ETIMEOUT); }); });
    ASSERT_TRUE(poll_until([&] { return inst.order_log().size() >= 2; })); // the recovery's stop
    // Changed (the letter case alternates) faster than the main loop takes
    // the notifications, one a pass, until the hand-shake stops the daemon:
    // the pass that finds the recovery over still has one to take. Those
    // left after "Idle" are taken one a second, hence the long look below.
    bool upper = false;
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    ASSERT_TRUE(poll_until(
        [&] {
            if (inst.order_log().size() >= 6)
                return true;
            if (std::chrono::steady_clock::now() - last >= std::chrono::milliseconds(400)) {
                upper = !upper;
                set_status(upper ? "Pending" : "pending");
                last = std::chrono::steady_clock::now();
            }
            return false;
        },
        60000));
    reporter.join();
    ASSERT_TRUE(poll_until([&] { return inst.get("/temp/upra/update_status") == "Go"; }));
    set_status("Idle");
    ASSERT_TRUE(poll_until([&] { return inst.order_log().size() >= 7; }));
    EXPECT_FALSE(poll_until([&] { return inst.order_log().size() > 7; }, 30000));
    EXPECT_EQ(inst.get("/temp/upra/update_status"), "Idle");
}

TEST_F(Watchdog, StatisticsFileGrowsByRows)
{
    start({{"/VTUX/WatchDog/Stats", "vtregd;;vtproxyd"}}, {"VTMOND_STATS_INTERVAL_MS=100"});
    std::string path = inst.install.path("var/stats/vtmond.stats");
    auto rows = [&] {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && st.st_size >= 1064 ? (st.st_size - 1064) / 64 : 0;
    };
    ASSERT_TRUE(poll_until([&] { return rows() >= 3; }));
    libstats_handle *h = nullptr;
    ASSERT_EQ(libstats_file_open(&h, path.c_str(), 0, 0, nullptr), VT_OK);
    EXPECT_EQ(h->column_count, 2u);
    EXPECT_STREQ(h->columns[0], "vtregd");
    EXPECT_STREQ(h->columns[1], "libhttp.so");
    EXPECT_EQ(h->mode, 2u);
    const char *names[] = {"vtregd", "libhttp.so"};
    uint32_t **values = nullptr;
    ASSERT_EQ(libstats_read_stats(h, names, 2, 2, &values), VT_OK);
    EXPECT_GT(values[0][1], 100u); // resident kilobytes of a running vtregd
    EXPECT_EQ(values[1][1], 0u);   // not running
    libstats_free_stats(values, 2);
    libstats_file_close(h);
}

} // namespace
