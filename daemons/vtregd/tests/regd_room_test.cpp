// What a member of the product group can take of the registry and the
// logger beside root: many idle connections, and many peers that ask for a
// large value and never read it. Root's reads and lines go through all the
// same, and the daemons log what they refused or closed, naming her. The
// member runs in a child process as "nobody" in the product group
// (vt_test/product_member.h); the tests skip without root.
#include <vtux/liblog.h>
#include <vtux/request.h>
#include <vtux/xreg.h>

#include <vt_test/daemon_process.h>
#include <vt_test/deaf_peer.h>
#include <vt_test/descriptors.h>
#include <vt_test/idle_connections.h>
#include <vt_test/log_message.h>
#include <vt_test/logger_stack.h>
#include <vt_test/poll.h>
#include <vt_test/product_member.h>
#include <vt_test/registry_request.h>
#include <vt_test/settings_file.h>
#include <vt_test/stand_in_daemon.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The descriptor limit the daemons and this process run with here, as
// `ulimit -n 20000` gives it: a user may hold 5,000 connections.
constexpr rlim_t kLimit = 20000;
constexpr size_t kBound = kLimit / 4;

// This process's soft descriptor limit at kLimit for the life of the object.
class OwnLimit {
public:
    OwnLimit()
    {
        ok_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0 && saved_.rlim_max >= kLimit;
        const rlimit limit{kLimit, saved_.rlim_max};
        ok_ = ok_ && setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    ~OwnLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    OwnLimit(const OwnLimit &) = delete;
    OwnLimit &operator=(const OwnLimit &) = delete;
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// Gives a running daemon the soft descriptor limit kLimit.
bool limit_daemon(const vt_test::DaemonProcess &daemon)
{
    rlimit old{};
    if (prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &old) != 0 || old.rlim_max < kLimit)
        return false;
    const rlimit limit{kLimit, old.rlim_max};
    return prlimit(daemon.pid(), RLIMIT_NOFILE, &limit, nullptr) == 0;
}

// The highest descriptor number the process holds.
int highest_descriptor(pid_t pid)
{
    const auto held = vt_test::descriptor_targets_of(pid);
    return held.empty() ? -1 : held.rbegin()->first;
}

// A member opens 9,000 connections to each of vtregd and vtlogd and sends
// nothing on them: each daemon keeps the 5,000 she may hold (a quarter of
// its 20,000 descriptors) and refuses the rest, saying so in the log with
// her user and her process. Root's 6,000 idle connections to each are all
// admitted and push the daemons' descriptors past 8,195, where connections
// used to be closed before their credentials were read: root's 200 reads
// and 20 log lines, each on a connection of its own, all go through.
TEST(RoomPerUser, AMembersIdleConnectionsShutOutNoneOfRootsReadsOrLines)
{
    vt_test::TempInstall inst;
    vt_test::ProductMember member(inst);
    if (!member.ok())
        GTEST_SKIP() << vt_test::ProductMember::needs();
    OwnLimit own;
    if (!own.ok())
        GTEST_SKIP() << "needs a hard descriptor limit of 20000 at least";
    constexpr size_t kHers = 9000;
    constexpr size_t kRoots = 6000;
    vt_test::LoggerStack stack(inst);
    const std::string log = inst.path("var/log/all.log");
    vt_test::RunResult started = stack.start(
        {"plainlog"}, vt_test::join({vt_test::LoggerStack::spec("*.*", "plainlog", {{"Path", log}}), {{"/K", "v"}}}));
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_TRUE(limit_daemon(stack.regd) && limit_daemon(stack.logd));
    const std::vector<std::string> sockets = {stack.regd.socket_path(), stack.logd.socket_path()};

    vt_test::MemberAtWork her(member,
                              [&](const vt_test::MemberAtWork::Tell &tell, const vt_test::MemberAtWork::Wait &wait) {
                                  std::vector<std::unique_ptr<vt_test::IdleConnections>> held;
                                  for (const std::string &socket : sockets) {
                                      held.push_back(std::make_unique<vt_test::IdleConnections>(socket, kHers));
                                      if (!held.back()->ok())
                                          return 91;
                                      held.back()->wait_closed(kHers - kBound, 30000);
                                      if (!tell(held.back()->closed()))
                                          return 92;
                                  }
                                  return wait() ? 0 : 93;
                              });
    ASSERT_GT(her.pid(), 0);
    for (const std::string &socket : sockets) {
        uint64_t refused = 0;
        ASSERT_TRUE(her.heard(&refused)) << socket;
        EXPECT_EQ(refused, kHers - kBound) << socket;
    }

    std::vector<std::unique_ptr<vt_test::IdleConnections>> roots;
    for (const std::string &socket : sockets) {
        roots.push_back(std::make_unique<vt_test::IdleConnections>(socket, kRoots));
        ASSERT_TRUE(roots.back()->ok());
    }
    for (const vt_test::DaemonProcess *d : {&stack.regd, &stack.logd})
        EXPECT_TRUE(vt_test::poll_until([&] { return highest_descriptor(d->pid()) > 8195; }))
            << "the daemon's descriptors never came past 8195";

    int failed_reads = 0;
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(libxreg_init(), 0);
        char value[8] = {};
        failed_reads += xreg_get_string("/K", value, sizeof value) != 0 || strcmp(value, "v") != 0;
        libxreg_uninit();
    }
    EXPECT_EQ(failed_reads, 0) << "of root's 200 reads";
    std::vector<std::string> lines;
    for (int i = 0; i < 20; i++) {
        liblogng_uninit();
        ASSERT_EQ(liblogng_init(LOG_SRC_VTTESTD), VT_OK);
        lines.push_back("root's line " + std::to_string(i));
        EXPECT_EQ(vt_test::send_log(vt_test::log_text(LOG_SRC_VTTESTD, lines.back())), VT_OK) << lines.back();
    }
    const std::string whose = " connection of user " + std::to_string(member.uid) +
                              ", who holds as many as one user may (last by process " + std::to_string(her.pid()) + ")";
    for (const char *daemon : {"vtregd", "vtlogd"})
        lines.push_back(std::string(daemon) + ": refused 1" + whose);
    auto written = [&](const std::string &text) {
        std::vector<std::string> in_log = vt_test::read_lines(log);
        return std::any_of(in_log.begin(), in_log.end(), [&](const std::string &l) {
            return l.size() > text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
        });
    };
    for (const std::string &text : lines)
        EXPECT_TRUE(vt_test::poll_until([&] { return written(": " + text); }, 10000)) << text;
    EXPECT_EQ(her.finish(), 0);
}

// A member keeps 100 peers that ask for a value of 1 MB and never read the
// answer, replacing each one vtregd drops, so that the 64 MiB it keeps for
// such answers stays full: root's 20 reads of the same value are all
// answered whole, since the member's peers that have taken nothing for
// longest make room for them; the daemon logs that it closed hers for it.
// (Each read waits its turn behind the requests her peers sent before it,
// each an answer of 1 MB: on a loaded machine a read takes seconds.)
TEST(RoomPerUser, AMembersDeafReadersOfALargeValueStarveNoneOfRootsReadsOfIt)
{
    vt_test::TempInstall inst;
    vt_test::ProductMember member(inst);
    if (!member.ok())
        GTEST_SKIP() << vt_test::ProductMember::needs();
    vt_test::StandInDaemon logger("vtlogd"); // where vtregd's lines go
    ASSERT_TRUE(logger.listening());
    const std::string big(1 << 20, 'b');
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/Big", big}}));
    vt_test::DaemonProcess regd(inst, std::string(VT_TEST_BIN_DIR) + "/vtregd", "vtregd", "vtregd.pid");
    vt_test::RunResult started = regd.start();
    ASSERT_EQ(started.status, 0) << started.err;
    const std::vector<uint8_t> payload = vt_test::registry_get_payload("/Big");
    ASSERT_FALSE(payload.empty());

    vt_test::MemberAtWork her(
        member, [&](const vt_test::MemberAtWork::Tell &tell, const vt_test::MemberAtWork::Wait &wait) {
            vt_test::DeafCrowd crowd(regd.socket_path(), payload);
            crowd.set(100);
            // Her peers make room for each other once the memory is full.
            if (!vt_test::poll_until([&] { return crowd.replaced() > 0; }, 30000) || !tell(0) || !wait())
                return 91;
            return tell(static_cast<uint64_t>(crowd.replaced())) ? 0 : 92;
        });
    ASSERT_GT(her.pid(), 0);
    uint64_t full = 1;
    ASSERT_TRUE(her.heard(&full)) << "her peers never filled the memory kept for answers";

    ASSERT_EQ(libxreg_init(), 0);
    std::vector<char> value(big.size() + 1);
    int failed = 0;
    for (int i = 0; i < 20; i++) {
        std::fill(value.begin(), value.end(), '\0');
        failed += xreg_get_string("/Big", value.data(), static_cast<uint32_t>(value.size())) != 0 ||
                  big.compare(value.data()) != 0;
    }
    libxreg_uninit();
    EXPECT_EQ(failed, 0) << "of root's 20 reads";
    const pid_t hers = her.pid();
    EXPECT_EQ(her.finish(), 0);
    uint64_t replaced = 0; // told before she ended
    EXPECT_TRUE(her.heard(&replaced));
    EXPECT_GT(replaced, 0u);
    const std::string first = "vtregd: closed 1 connection of user " + std::to_string(member.uid) +
                              " whose answers were not read, for room to answer others (last by process " +
                              std::to_string(hers) + ")";
    EXPECT_TRUE(logger.wait_for(1));
    std::vector<std::string> texts;
    for (const vt_test::SeenRequest &seen : logger.seen())
        texts.push_back(vt_test::logged_text(seen));
    EXPECT_NE(std::find(texts.begin(), texts.end(), first), texts.end()) << testing::PrintToString(texts);
    EXPECT_EQ(regd.stop().status, 0);
}

} // namespace
