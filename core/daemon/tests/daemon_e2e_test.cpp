// End-to-end: the test daemon serves request trees to several client
// processes and threads at once, and refuses peers of other users.
#include <vtux/lipc.h>
#include <vtux/request.h>

#include <vt_test/daemon_process.h>
#include <vt_test/poll.h>
#include <vt_test/stand_in_daemon.h>

#include <vtux/liblog.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The test build supplies VT_TEST_BIN_DIR as a string literal, which the compiler joins with the
// name after it.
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
    // The tree can go as soon as its serialized form is in buf; buf itself has to last until the
    // send below has returned.
    __requestFreeNode(root, 1, 1);
    lipc_request *rq = nullptr;
    void *reply = nullptr;
    uint32_t reply_len = 0;
    core_error_code rc = LIPC_client_send_request(client, &rq, nullptr, nullptr, buf, len, nullptr,
                                                  &reply, &reply_len, vt_test::scaled_ms(10000));
    free(buf);
    bool ok = false;
    request_node *back = nullptr;
    if (rc == VT_OK && requestLoadTree(&back, reply, static_cast<int32_t>(reply_len)) == VT_OK) {
        // Zero-filled and offered one byte short, so the text is terminated even when the
        // parameter fills the space. A text of more than 255 characters could therefore never
        // compare equal.
        char got[256] = {};
        uint32_t n = 0;
        // The daemon must give back the same text and the number plus one, so 7 has to come back
        // as 8. The process id is fetched last: after an earlier mismatch *server_pid keeps the
        // caller's value.
        ok = requestGetParameter(back, 0x5000, got, sizeof got - 1) == VT_OK && text == got &&
             requestGetParameter(back, 0x5101, &n, sizeof n) == VT_OK && n == number + 1 &&
             requestGetParameter(back, 0x5201, server_pid, sizeof *server_pid) == VT_OK;
        __requestFreeNode(back, 1, 1);
    }
    // Done after the reply has been parsed and its values copied out; nothing below reads the
    // reply bytes. A failed send may also have left a request here, so the test is on rq and not
    // on rc.
    if (rq != nullptr)
        LIPC_client_destroy_request(client, rq);
    return ok;
}

// Runs `threads` threads of `rounds` exchanges each over one client endpoint.
int run_clients(const std::string &tag, int threads, int rounds, pid_t expected_server)
{
    // All threads share this one endpoint, which is what puts concurrent requests on it. The
    // result is the number of failed exchanges; 1000 for a failed init lies above the largest
    // count the callers here can reach, 4 threads of 100 rounds.
    lipc_handle *client = nullptr;
    if (LIPC_client_init(&client, "vttestd") != VT_OK)
        return 1000;
    std::atomic<int> failures{0};
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                uint32_t pid = 0;
                // Tag, thread and round make each text unique within a run, for example
                // "parent/2/17". The number alone repeats in every thread, so a reply handed to
                // the wrong thread shows up only through the text.
                std::string text = tag + "/" + std::to_string(t) + "/" + std::to_string(i);
                if (!exchange(client, text, static_cast<uint32_t>(i), &pid) ||
                    pid != static_cast<uint32_t>(expected_server))
                    failures++;
            }
        });
    // The threads use client and failures by reference, so they must all have ended before the
    // endpoint is closed and the count is read.
    for (auto &t : pool)
        t.join();
    LIPC_client_uninit(client);
    return failures;
}

// Three forked processes of three threads each and four threads of the parent talk to one daemon
// at the same time. Each process opens its own endpoint, and each reply must carry the process id
// of the daemon that was started.
TEST(DaemonEndToEnd, ClientProcessesAndThreadsExchangeTreesConcurrently)
{
    vt_test::TempInstall install;
    vt_test::DaemonProcess d(install, kProgram, "vttestd", "vttestd.pid");
    ASSERT_EQ(d.start().status, 0);
    pid_t server = d.pid();

    std::vector<pid_t> children;
    for (int p = 0; p < 3; p++) {
        // The forks come before the parent opens an endpoint or starts its client threads, so no
        // child inherits a half-used connection or a lock held by a thread it does not have.
        pid_t child = fork();
        // _exit keeps the child from running the destructors of install and d, which belong to the
        // parent, and from returning into the test runner. The failure count is reduced to 0 or 1
        // because an exit status holds eight bits: 256 failures would read as 0.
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

// Two starts at one moment: one daemon runs and the other start says
// "already started" at once; none waits for the lock (and so none serves
// later behind a removed PID file), and "-k" leaves no process behind.
TEST(DaemonEndToEnd, TwoStartsAtOnceGiveOneDaemon)
{
    vt_test::TempInstall install;
    vt_test::DaemonProcess d(install, kProgram, "vttestd", "vttestd.pid");
    constexpr int kStartLimitMs = 10000; // far above a start's own work
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        vt_test::RunResult r[2];
        {
            std::jthread first([&] { r[0] = vt_test::run_program({kProgram, "-s"}, {}, kStartLimitMs); });
            std::jthread second([&] { r[1] = vt_test::run_program({kProgram, "-s"}, {}, kStartLimitMs); });
        }
        // A minimum of 0 says that at least one start succeeded. Together with the check for 128
        // below it says exactly one: had both returned 0, lost would be r[1] with status 0 and
        // fail there.
        ASSERT_EQ(std::min(r[0].status, r[1].status), 0) << r[0].err << r[1].err;
        const vt_test::RunResult &lost = r[0].status == 0 ? r[1] : r[0];
        ASSERT_EQ(lost.status, 128) << lost.err;
        EXPECT_EQ(lost.err, "vttestd is already started\n");
        const pid_t holder = vt_test::wait_for_pid_lock(d.pid_file());
        ASSERT_GT(holder, 0);
        EXPECT_TRUE(vt_test::poll_until([&] { return vt_test::live_children(kProgram).size() == 1; }, 10000));
        // The count alone would not show that the surviving process is the one that holds the
        // lock, so the list is compared with the holder too.
        EXPECT_EQ(vt_test::live_children(kProgram), std::vector<pid_t>{holder});
        EXPECT_EQ(run_clients("round", 1, 1, holder), 0);
        ASSERT_EQ(d.stop().status, 0);
        // The next round must begin with no daemon left, or both of its starts would lose.
        EXPECT_TRUE(vt_test::poll_until([&] { return vt_test::live_children(kProgram).empty(); }, 10000));
    }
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
        // The order matters: once the user id is given up, the process may no longer change its
        // groups. Status 90 tells a failed switch apart from a wrong answer of the daemon.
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
                                                      nullptr, &reply, &reply_len, vt_test::scaled_ms(10000));
        (void)pid;
        // Only a disconnect counts as a refusal; a reply, a timeout or another error gives 1 and
        // fails the test.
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
    // Tries each number from 0 to 4095; readlink fails for those that are not open, and they are
    // skipped. Descriptors above that range are not seen.
    for (int fd = 0; fd < 4096; fd++) {
        char target[PATH_MAX] = {};
        // readlink does not terminate its result, so the zeroed buffer is offered one byte short.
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
            // 14 is the length of "Max open files". The limits stay text because the kernel may
            // print "unlimited", and %31s leaves room in each array for the terminating zero.
            sscanf(line.c_str() + 14, "%31s %31s", soft, hard);
            return {soft, hard};
        }
    return {};
}

// The launcher holds an extra descriptor and a lowered soft limit when it starts the daemon, which
// would inherit both. The daemon's entries in /proc then show whether it got rid of them.
TEST(DaemonEndToEnd, StartClosesInheritedDescriptorsAndRaisesTheSoftLimit)
{
    vt_test::TempInstall install;
    std::string leaked = install.path("leaked-by-launcher");
    install.write_file("leaked-by-launcher", "x");
    int fd = open(leaked.c_str(), O_RDONLY); // inherited: no close-on-exec
    ASSERT_GE(fd, 0);
    // dup2 leaves close-on-exec clear on the new descriptor, so 251 survives the exec. It lies
    // well above the standard ones and below the soft limit of 512 set next.
    ASSERT_EQ(dup2(fd, 251), 251);
    close(fd);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = 512;
    // With a hard limit of 512 the soft and hard values would be equal before the daemon did
    // anything, and the comparison at the end would prove nothing.
    ASSERT_LT(lowered.rlim_cur, saved.rlim_max) << "the hard limit is too low to tell";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

    vt_test::DaemonProcess d(install, kProgram, "vttestd", "vttestd.pid");
    vt_test::RunResult r = d.start();
    // Restored before the first assertion that can leave the test, so that later tests do not run
    // with the lowered limit or the extra descriptor. The started daemon has its own copy of the
    // limits and is not affected.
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

// Plants a second way to a victim file at the PID file's name. The start must remove that name and
// make a new file; writing through it would replace the victim's text with a process id.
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
            // The hard link breaks two conditions of open_pid_file at once: the file has two names
            // and another owner. unlink takes away only the planted name, so the victim and its
            // content remain.
            ASSERT_EQ(chown(victim.c_str(), 65534, 65534), 0);
            ASSERT_EQ(link(victim.c_str(), d.pid_file().c_str()), 0);
        } else {
            ASSERT_EQ(symlink(victim.c_str(), d.pid_file().c_str()), 0);
        }
        vt_test::RunResult r = d.start();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(vt_test::TempInstall::read_file(victim), "precious\n");
        struct stat st {};
        // lstat looks at the name itself; stat would follow a remaining symbolic link and report
        // the victim as a regular file.
        ASSERT_EQ(lstat(d.pid_file().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        // The file holds the id right-aligned in ten characters, so 4242 stands after six spaces;
        // stoi skips them.
        EXPECT_EQ(std::stoi(vt_test::TempInstall::read_file(d.pid_file())), d.pid());
        EXPECT_EQ(d.stop().status, 0);
        // Read once more because the stop also acts on the PID file's name.
        EXPECT_EQ(vt_test::TempInstall::read_file(victim), "precious\n");
    }
}

// Each signal gets a fresh installation and daemon, since half of them end it. SIGHUP, SIGPIPE and
// SIGALRM would by default kill a process, so the daemon has to handle or ignore them to go on
// serving.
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

// A connection to the daemon's socket that the test drives byte by byte.
int raw_connect(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // The result is a connected descriptor that the caller closes, or -1 when either the socket or
    // the connection fails.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself contain spaces or a
    // parenthesis, so counting starts after the last one.
    size_t close_paren = all.rfind(')');
    if (close_paren == std::string::npos)
        return -1;
    std::vector<std::string> fields;
    std::string field;
    for (char ch : all.substr(close_paren + 2)) {
        if (ch == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += ch;
        }
    }
    // The split begins at the third field of the stat line, the state, as fields[0]. User time is
    // field 14 and system time field 15, hence the indexes 11 and 12. The last field has no space
    // after it and is not stored, which does not matter here.
    return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : -1;
}

size_t open_descriptors(pid_t pid)
{
    return descriptor_targets(pid).size();
}

// Fills the daemon's descriptor table with idle connections, measures its processor time while
// more are waiting, then frees descriptors and checks that it accepts again.
TEST(DaemonEndToEnd, ListenerOutOfDescriptorsWaitsAndServesAgain)
{
    vt_test::TempInstall install;
    vt_test::DaemonProcess d(install, kProgram, "vttestd", "vttestd.pid");
    ASSERT_EQ(d.start().status, 0);
    pid_t pid = d.pid();
    // Set on the running process, because a start raises the soft limit to the hard one. With both
    // at 64 the daemon could not raise it again without privilege.
    rlimit small{64, 64};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &small, nullptr), 0);

    // Idle connections beyond the limit: the rest wait in the listening queue.
    std::vector<int> idle;
    // connect succeeds as soon as the kernel has queued the connection, accepted or not, so all 90
    // are expected to succeed although the daemon can hold fewer than 64.
    for (int i = 0; i < 90; i++) {
        int fd = raw_connect(d.socket_path());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // 60 and not 64 leaves a little slack for how close to the limit the daemon gets; its own
    // files and sockets count as well.
    ASSERT_TRUE(vt_test::poll_until([&] { return open_descriptors(pid) >= 60; }, 10000));
    // Out of descriptors, the listener must sleep, not spin on the socket.
    long before = cpu_ticks(pid);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // The condition only becomes true after one second, so this is a timed wait that marks the
    // measuring period.
    vt_test::poll_until([&] { return std::chrono::steady_clock::now() >= until; }, 2000);
    long used = cpu_ticks(pid) - before;
    // At 100 ticks a second the bound is 25, while a listener that spins would use close to 100.
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "ticks of CPU in one second";

    // Connections are accepted in the order they were made, so these are mostly ones the daemon
    // holds. Closing them leaves 30, which fit under the limit along with the new client.
    for (size_t i = 0; i < 60; i++)
        close(idle[i]);
    EXPECT_EQ(run_clients("after", 1, 3, pid), 0);
    for (size_t i = 60; i < idle.size(); i++)
        close(idle[i]);
    EXPECT_EQ(d.stop().status, 0);
}

// Resident memory of a process in KiB.
long resident_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Twenty clients each send all but the end of a 15 MiB request, so that none can be completed and
// released. The daemon's memory growth then shows how much it took in, and finishing the requests
// shows that the held-back ones were not lost.
TEST(DaemonEndToEnd, PayloadsBeingReceivedShareOneMemoryBudget)
{
    vt_test::TempInstall install;
    vt_test::DaemonProcess d(install, kProgram, "vttestd", "vttestd.pid");
    ASSERT_EQ(d.start().status, 0);
    pid_t pid = d.pid();
    constexpr int kSenders = 20;
    constexpr uint32_t kBig = 15u << 20;
    std::vector<std::vector<uint8_t>> messages;
    for (uint32_t i = 0; i < kSenders; i++) {
        request_node *root = nullptr;
        requestInitRoot(&root);
        requestAddParameter(root, 0x5101, &i);
        std::vector<uint8_t> filler(kBig, 'f');
        request_blob blob{filler.data(), kBig};
        requestAddParameter(root, 0x5202, &blob);
        void *bytes = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(requestSaveTree(root, &bytes, &len), VT_OK);
        __requestFreeNode(root, 1, 1);
        std::vector<uint8_t> m(LIPC_HEADER_SIZE + len);
        // Six 32-bit words open the message. The second is the request's id, i + 1, by which the
        // reply is recognized below; the last is the length of the serialized tree.
        const uint32_t words[6] = {LIPC_MAGIC, i + 1, 0, 0, LIPC_HEADER_SIZE, len};
        for (int w = 0; w < 6; w++)
            for (int b = 0; b < 4; b++)
                m[static_cast<size_t>(w * 4 + b)] = static_cast<uint8_t>(words[w] >> (8 * b));
        memcpy(m.data() + LIPC_HEADER_SIZE, bytes, len);
        free(bytes);
        messages.push_back(std::move(m));
    }
    long base = resident_kib(pid);
    std::vector<int> fds;
    // Kept across both phases: the finishing threads carry on where the first loop stopped, each
    // touching only its own element.
    std::vector<size_t> sent(kSenders, 0);
    for (int i = 0; i < kSenders; i++) {
        fds.push_back(raw_connect(d.socket_path()));
        ASSERT_GE(fds.back(), 0);
    }
    // All but the last MiB of each, as far as the daemon takes it in 3 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        bool moved = false;
        for (int i = 0; i < kSenders; i++) {
            size_t stop_at = messages[i].size() - (1u << 20);
            if (sent[i] >= stop_at)
                continue;
            // Must not block: one connection the daemon has stopped reading would keep the loop
            // from the others and from its deadline.
            ssize_t n = send(fds[i], messages[i].data() + sent[i], stop_at - sent[i], MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent[i] += static_cast<size_t>(n);
                moved = true;
            }
        }
        // No socket took a byte in this pass; a poll without descriptors sleeps 10 ms so the loop
        // does not spin.
        if (!moved)
            poll(nullptr, 0, 10);
    }
    long grown_mib = (resident_kib(pid) - base) / 1024;
    // Had the daemon buffered everything offered, the growth would be about 20 times 14 MiB, or
    // 280 MiB.
    EXPECT_LT(grown_mib, 160) << "resident memory grew by this many MiB";

    // Nothing is dropped: every request is answered once its bytes are in.
    std::vector<std::thread> finishers;
    std::atomic<int> answered{0};
    // One thread for each sender, because these sends block. Finished one after another, the first
    // could wait for memory held by requests whose last bytes had not been sent yet.
    for (int i = 0; i < kSenders; i++)
        finishers.emplace_back([&, i] {
            const std::vector<uint8_t> &m = messages[i];
            while (sent[i] < m.size()) {
                ssize_t n = send(fds[i], m.data() + sent[i], m.size() - sent[i], MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                sent[i] += static_cast<size_t>(n);
            }
            uint8_t header[LIPC_HEADER_SIZE];
            size_t got = 0;
            // A stream may deliver the header in pieces. Only the header is read; the id in it is
            // enough to tell that the request was answered.
            while (got < sizeof header) {
                pollfd p{fds[i], POLLIN, 0};
                if (poll(&p, 1, vt_test::scaled_ms(60000)) != 1)
                    return;
                ssize_t n = recv(fds[i], header + got, sizeof header - got, 0);
                if (n <= 0)
                    return;
                got += static_cast<size_t>(n);
            }
            // The top byte is widened to unsigned before the shift, since as an int it could run
            // into the sign bit.
            uint32_t id = header[4] | header[5] << 8 | header[6] << 16 | static_cast<uint32_t>(header[7]) << 24;
            if (id == static_cast<uint32_t>(i + 1))
                answered++;
        });
    for (auto &t : finishers)
        t.join();
    EXPECT_EQ(answered.load(), kSenders);
    for (int fd : fds)
        close(fd);
    EXPECT_EQ(d.stop().status, 0);
}

TEST(DaemonEndToEnd, RefusedPeersReachTheLoggerOncePerUserAndMinute)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as other users";
    vt_test::TempInstall install;
    chmod(install.root().c_str(), 0755);
    chmod(install.sockdir().c_str(), 0755);
    // Listening before the daemon starts, so that the first refusal already finds a logger.
    vt_test::StandInDaemon logger("vtlogd");
    ASSERT_TRUE(logger.listening());
    vt_test::DaemonProcess d(install, kProgram, "vttestd", "vttestd.pid");
    ASSERT_EQ(d.start().status, 0);
    std::string path = d.socket_path();
    // Each child connects as `uid` and waits until the daemon closes it.
    auto refused_as = [&](uid_t uid) {
        return vt_test::in_child([&] {
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
                return 90;
            int fd = raw_connect(path);
            if (fd < 0)
                return 91;
            char byte;
            pollfd p{fd, POLLIN, 0};
            // A closed connection makes the socket readable, and recv then gives 0 or an error. A
            // byte of data, or silence until the timeout, gives 92.
            bool closed = poll(&p, 1, vt_test::scaled_ms(10000)) == 1 && recv(fd, &byte, 1, 0) <= 0;
            return closed ? 0 : 92;
        });
    };
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(refused_as(65534), 0);
    EXPECT_EQ(refused_as(65533), 0); // another user: a line of its own
    ASSERT_TRUE(logger.wait_for(2));
    std::vector<std::string> texts;
    for (const vt_test::SeenRequest &seen : logger.seen()) {
        liblog_request *r = nullptr;
        ASSERT_EQ(liblog_request_from_stream(&r, seen.log_stream.data(), static_cast<int>(seen.log_stream.size())), VT_OK);
        const char *text = nullptr;
        // The text is copied into texts before the request it was read from is destroyed.
        if (liblog_request_get_param(r, LOG_P_MESSAGE, &text) == VT_OK && text != nullptr)
            texts.emplace_back(text);
        liblog_request_destroy(r);
    }
    ASSERT_EQ(texts.size(), 2u) << "one line per user within the minute";
    // The first refusal is reported at once with a count of 1, without waiting for the two that
    // follow.
    EXPECT_NE(texts[0].find("refused 1 connection of user 65534"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find("of user 65533"), std::string::npos) << texts[1];
    EXPECT_EQ(d.stop().status, 0);
}

} // namespace
