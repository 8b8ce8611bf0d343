// vtregd + vtlogd + plainlog as real processes on a temporary installation;
// messages sent through the real logging client from threads and processes.
#include <vtux/liblog.h>
#include <vtux/lipc.h>
#include <vtux/request.h>
#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include "core/log/log_internal.h"
#include "core/log/log_takes.h"

#include <vt_test/daemon_process.h>
#include <vt_test/deaf_peer.h>
#include <vt_test/log_message.h>
#include <vt_test/settings_file.h>
#include <vt_test/stand_in_daemon.h>
#include <vt_test/temp_install.h>
#include <vt_test/thread_waits.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using vt_test::poll_until;
using vt_test::read_lines;
using Keys = std::vector<std::pair<std::string, std::string>>;

const std::string kVtregd = std::string(VT_TEST_BIN_DIR) + "/vtregd";
const std::string kVtlogd = std::string(VT_TEST_BIN_DIR) + "/vtlogd";
const std::string kSpecs = "/VTUX/LoggerDaemon/Config/Messages/Enum/";


// Runs a function in a forked process; its result is the exit status.
pid_t spawn(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return pid;
}

int wait_status(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

const void *num(uint32_t n)
{
    return reinterpret_cast<const void *>(uintptr_t{n});
}

struct Request {
    liblog_request *r;
    explicit Request(uint32_t type) : r(liblog_request_create(type)) {}
    ~Request() { liblog_request_destroy(r); }
    Request &set(uint32_t id, const char *value, const char *extra = nullptr)
    {
        liblog_request_set_param(r, id, value, extra);
        return *this;
    }
    core_error_code send() { return liblogng_send_request(r); }
};

// Sends `count` INFO lines "<tag> <n>" from the calling process.
int send_sequence(uint32_t source, const std::string &tag, int count)
{
    if (liblogng_init(source) != VT_OK)
        return 1;
    int failures = 0;
    for (int n = 0; n < count; n++) {
        std::string text = tag + " " + std::to_string(n);
        failures += Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, text.c_str()).send() != VT_OK;
    }
    liblogng_uninit();
    return failures;
}

// Sends a request tree (then freed) to the daemon over `client` and waits up
// to `timeout_ms` (scaled) for the reply, whose length goes to `reply_length` when
// given; the result of the exchange.
core_error_code exchange_tree(lipc_handle *client, request_node *tree, int timeout_ms, uint32_t *reply_length)
{
    void *out = nullptr;
    uint32_t length = 0;
    requestSaveTree(tree, &out, &length);
    lipc_request *rq = nullptr;
    uint32_t zero = 0;
    void *reply = nullptr;
    uint32_t got = 0;
    core_error_code rc =
        LIPC_client_send_request(client, &rq, nullptr, nullptr, out, length, &zero, &reply, &got,
                                 vt_test::scaled_ms(timeout_ms));
    if (rq != nullptr)
        LIPC_client_destroy_request(client, rq);
    free(out);
    __requestFreeNode(tree, 1, 1);
    if (reply_length != nullptr)
        *reply_length = got;
    return rc;
}

// Sends one INFO line straight to the daemon over `client` (not through the
// logging client, which reads from the registry what the logger takes) and
// waits up to `timeout_ms` (scaled) for its answer; the exchange's result.
core_error_code send_straight(lipc_handle *client, const std::string &text, int timeout_ms)
{
    Request line(LOG_MSG_INFO);
    line.set(LOG_P_MESSAGE, text.c_str());
    request_node *tree = nullptr;
    void *stream = nullptr;
    core_error_code rc = log_request_tree(line.r, &tree, &stream);
    if (rc == VT_OK)
        rc = exchange_tree(client, tree, timeout_ms, nullptr);
    free(stream);
    return rc;
}

// The payload of a local-IPC request that carries one INFO line, as the
// logging client sends it.
std::vector<uint8_t> log_line_payload(const char *text)
{
    Request line(LOG_MSG_INFO);
    line.set(LOG_P_MESSAGE, text);
    return vt_test::log_request_payload(line.r);
}

// How many of a plug-in's lines the daemon told, in lines of its own among
// `lines`, as lost or not delivered (for a reason holding `why`).
uint64_t told_lost(const std::vector<std::string> &lines, const std::string &plugin, const std::string &why = "")
{
    const std::regex told("VTLOGD ERROR: plugin '" + plugin + "' (lost|could not deliver) ([0-9]+) line\\(s\\): (.*)$");
    uint64_t count = 0;
    for (const std::string &l : lines) {
        std::smatch m;
        if (std::regex_search(l, m, told) && m[3].str().find(why) != std::string::npos)
            count += std::stoull(m[2].str());
    }
    return count;
}

// How many of a plug-in's lines the daemon told, in lines of its own among
// `lines`, as handed over with their fate unknown.
uint64_t told_unknown(const std::vector<std::string> &lines, const std::string &plugin)
{
    const std::regex told("VTLOGD ERROR: plugin '" + plugin +
                          "' was handed ([0-9]+) line\\(s\\) whose fate is unknown: ");
    uint64_t count = 0;
    for (const std::string &l : lines) {
        std::smatch m;
        if (std::regex_search(l, m, told))
            count += std::stoull(m[1].str());
    }
    return count;
}

// ThreadSanitizer makes the daemon several times slower, while "-k" keeps
// its 5 seconds, of which the workers of a stop take 3 when a plug-in is
// inside a call: built with it, whether such a stop ends in time is not what
// a test can hold; what it wrote is.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VT_TEST_TSAN 1
#endif
#endif
#ifdef VT_TEST_TSAN
constexpr bool kStopTimeHolds = false;
#else
constexpr bool kStopTimeHolds = true;
#endif

// How many of `lines` hold `text`.
size_t count_holding(const std::vector<std::string> &lines, const std::string &text)
{
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string &l) { return l.find(text) != std::string::npos; }));
}

// How many of `lines` end with `text`.
size_t count_ending(const std::vector<std::string> &lines, const std::string &text)
{
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
        return l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
    }));
}

class Vtlogd : public ::testing::Test {
protected:
    vt_test::TempInstall inst;
    vt_test::DaemonProcess regd{inst, kVtregd, "vtregd", "vtregd.pid"};
    vt_test::DaemonProcess logd{inst, kVtlogd, "vtlogd", "vtlogd.pid"};
    std::string log = inst.path("var/log/all.log");

    bool registry_client = false; // start() set up this process's registry client

    void SetUp() override { inst.write_file("var/log/.keep", ""); }
    // Only a client that was set up is given back: an unmatched uninit would
    // leave the next test of this process without one.
    void TearDown() override
    {
        if (registry_client)
            libxreg_uninit();
    }

    Keys base_keys(const Keys &plainlog_options = {}, const std::string &spec = "*.*")
    {
        Keys keys{
            {"/VTUX/LoggerDaemon/Plugins/BasePath", VT_TEST_LIB_DIR},
            {"/VTUX/LoggerDaemon/Plugins/Enum/plainlog", ""},
            {kSpecs + spec + "/plainlog", "y"},
            {kSpecs + spec + "/plainlog/Path", log},
        };
        for (const auto &o : plainlog_options)
            keys.emplace_back(kSpecs + spec + "/plainlog/" + o.first, o.second);
        return keys;
    }
    void start(const Keys &keys)
    {
        inst.write_file("etc/vtsettings.xml", vt_test::settings_text(keys));
        ASSERT_EQ(0, regd.start().status);
        ASSERT_EQ(0, libxreg_init());
        registry_client = true;
        vt_test::RunResult r = logd.start();
        ASSERT_EQ(0, r.status) << r.err;
    }
    bool wait_lines(const std::string &path, size_t count, int ms = 15000)
    {
        return poll_until([&] { return read_lines(path).size() >= count; }, ms);
    }
    // Closes this process's logging client, stops the daemon (in its time,
    // where the build lets a test hold that) and waits for it to be gone;
    // the lines of the log then.
    std::vector<std::string> stop_and_read()
    {
        liblogng_uninit();
        vt_test::RunResult stopped = logd.stop();
        if (kStopTimeHolds) {
            EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
        }
        EXPECT_TRUE(poll_until([&] { return !logd.running(); }));
        return read_lines(log);
    }
};

TEST_F(Vtlogd, EveryMessageTypeBecomesOneLine)
{
    start(base_keys());
    ASSERT_TRUE(wait_lines(log, 1));
    EXPECT_TRUE(std::regex_match(read_lines(log)[0],
                                 std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d VTLOGD INFO: Vantrel Logger Daemon has started)")));
    struct Sent {
        uint32_t source;
        std::function<void(Request &)> fill;
        uint32_t type;
        std::string expected; // the line after the time text
    };
    const std::vector<Sent> sent = {
        {LOG_SRC_VTSCAND, [](Request &r) { r.set(LOG_P_MESSAGE, "info ${Secret} $$"); }, LOG_MSG_INFO,
         "VTSCAND INFO: info ${Secret} $$"},
        {LOG_SRC_VTMOND, [](Request &r) { r.set(LOG_P_MESSAGE, "bad"); }, LOG_MSG_ERROR, "VTMOND ERROR: bad"},
        {LOG_SRC_VTUPRAD, [](Request &r) { r.set(LOG_P_MESSAGE, "dbg"); }, LOG_MSG_DEBUG, "VTUPRAD DEBUG: dbg"},
        {LOG_SRC_VTMAILD, [](Request &r) { r.set(LOG_P_MESSAGE, "scan"); }, LOG_MSG_SCANNING,
         "VTMAILD SCANNING: scan"},
        {LOG_SRC_VTFILED,
         [](Request &r) {
             r.set(LOG_P_STATUS, "infected").set(LOG_P_MALWARE, "EICAR").set(LOG_P_TRIED_ACTION, "clean");
             r.set(LOG_P_TAKEN_ACTION, "deny").set(LOG_P_OBJECT, "/srv/a").set(LOG_P_AGENT, "smb");
             r.set(LOG_P_FILENAME, "a.exe");
         },
         LOG_MSG_MALWARE, "VTFILED MALWARE: a.exe (/srv/a), malware: EICAR, status: infected, action: deny (clean)"},
        {LOG_SRC_VTMAILD,
         [](Request &r) {
             r.set(LOG_P_STATUS, "infected").set(LOG_P_MALWARE, "EICAR").set(LOG_P_TRIED_ACTION, "clean");
             r.set(LOG_P_TAKEN_ACTION, "drop").set(LOG_P_OBJECT, "mail1").set(LOG_P_AGENT, "smtp");
             r.set(LOG_P_REAL_SENDER, "s@x").set(LOG_P_REAL_RECIPIENTS, "r@x").set(LOG_P_SUBJECT, "hi");
             r.set(LOG_P_HEADER_RECIPIENTS, "a@x").set(LOG_P_HEADER_RECIPIENTS, "b@x");
             r.set(LOG_P_HEADERS, "To", "a@x");
         },
         LOG_MSG_MALWARE,
         "VTMAILD MALWARE: mail1, malware: EICAR, status: infected, action: drop (clean), agent: smtp, sender: "
         "\"s@x\", recipients: \"r@x\", subject: \"hi\", header recipients: ( \"a@x\" \"b@x\" ), headers: ( \"To: "
         "a@x\" )"},
        {LOG_SRC_VTAP,
         [](Request &r) {
             r.set(LOG_P_STATUS, "infected").set(LOG_P_MALWARE, "EICAR").set(LOG_P_TRIED_ACTION, "block");
             r.set(LOG_P_TAKEN_ACTION, "block").set(LOG_P_OBJECT, "o").set(LOG_P_AGENT, "http");
             r.set(LOG_P_URL, "http://127.0.0.1/x").set(LOG_P_SENDER_IP, "127.0.0.1");
         },
         LOG_MSG_MALWARE,
         "VTAP MALWARE: o, malware: EICAR, status: infected, action: block (block), agent: http, IP: 127.0.0.1, "
         "URL: \"http://127.0.0.1/x\""},
        {LOG_SRC_VTMAILD,
         [](Request &r) {
             r.set(LOG_P_TRIED_ACTION, "t").set(LOG_P_TAKEN_ACTION, "k").set(LOG_P_REAL_SENDER, "s");
             r.set(LOG_P_REAL_RECIPIENTS, "r").set(LOG_P_SPAM_SCORE, "9.5").set(LOG_P_AGENT, "a");
         },
         LOG_MSG_SPAM,
         "VTMAILD SPAM: sender: s, recipients: r, sender IP: , subject: '', score: 9.5, agent: a, action: k (t)"},
        {LOG_SRC_VTMAILD,
         [](Request &r) {
             r.set(LOG_P_REAL_SENDER, "s").set(LOG_P_REAL_RECIPIENTS, "r").set(LOG_P_HEADER_SENDER, "h");
             r.set(LOG_P_HEADER_RECIPIENTS, "x").set(LOG_P_SUBJECT, "sub").set(LOG_P_CF_RULE_TYPE, "type");
             r.set(LOG_P_CF_RULE_NAME, "name").set(LOG_P_CF_RULE_ID, "7").set(LOG_P_CF_RULE_ACTION, "drop");
             r.set(LOG_P_CF_RULE_VALUE, "v").set(LOG_P_CF_RULE_NOTIFY, "n");
         },
         LOG_MSG_CONTENTFILTER,
         "VTMAILD CONTENTFILTER: sender: s, recipients: r, subject: 'sub', header recipients: ( \"x\" ), CF rule: 7 "
         "'name' (type), CF action: drop"},
        {LOG_SRC_VTUPRAD,
         [](Request &r) { r.set(LOG_P_NEW_VERSION, "2.0").set(LOG_P_URL, "u").set(LOG_P_PRODUCT, "P"); },
         LOG_MSG_NEWVERSION,
         "VTUPRAD NEWVERSION: A new version of P is available (2.0). Visit u for download and more information."},
        {LOG_SRC_VTUPRAD,
         [](Request &r) {
             r.set(LOG_P_PATCH_ID, "12").set(LOG_P_PATCH_PRIORITY, "high").set(LOG_P_PATCH_SUMMARY, "sum");
             r.set(LOG_P_PATCH_DESCRIPTION, "d");
         },
         LOG_MSG_NEWPATCH, "VTUPRAD NEWPATCH: A new patch is available. Priority: high, id: 12, summary: sum"},
    };
    for (const Sent &s : sent) {
        pid_t pid = spawn([&] {
            liblogng_init(s.source);
            Request r(s.type);
            if (r.r == nullptr)
                return 2;
            s.fill(r);
            core_error_code rc = r.send();
            // An update summary (a kind without a name) after each.
            Request summary(LOG_MSG_UPDATE_2);
            summary.set(LOG_P_MESSAGE, "summary").set(LOG_P_NUMBER, static_cast<const char *>(num(0x80000001)));
            core_error_code rc2 = summary.send();
            liblogng_uninit();
            return rc == VT_OK && rc2 == VT_OK ? 0 : 1;
        });
        ASSERT_EQ(0, wait_status(pid)) << s.expected;
    }
    ASSERT_TRUE(wait_lines(log, 1 + 2 * sent.size()));
    std::vector<std::string> lines = read_lines(log);
    ASSERT_EQ(lines.size(), 1 + 2 * sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(lines[2 * i + 1].substr(20), sent[i].expected);
        const std::string source = sent[i].expected.substr(0, sent[i].expected.find(' '));
        EXPECT_EQ(lines[2 * i + 2].substr(20), source + " UNKNOWN: summary");
    }
    ASSERT_EQ(0, logd.stop().status);
    lines = read_lines(log);
    ASSERT_EQ(lines.size(), 2 + 2 * sent.size());
    EXPECT_EQ(lines.back().substr(20), "VTLOGD INFO: Vantrel Logger Daemon has stopped");
}

TEST_F(Vtlogd, ManySendersKeepTheirOrder)
{
    start(base_keys());
    constexpr int kProcesses = 4, kThreads = 3, kEach = 40;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcesses; p++)
        kids.push_back(spawn([p] {
            if (liblogng_init(LOG_SRC_VTSCAND) != VT_OK)
                return 1;
            std::vector<std::jthread> threads;
            std::atomic<int> failures{0};
            for (int t = 0; t < kThreads; t++)
                threads.emplace_back([&, t] {
                    for (int n = 0; n < kEach; n++) {
                        std::string text = "p" + std::to_string(p) + "t" + std::to_string(t) + " " + std::to_string(n) +
                                           " " + std::string(static_cast<size_t>(50 + n), 'x');
                        failures += Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, text.c_str()).send() != VT_OK;
                    }
                });
            for (auto &th : threads)
                th.join();
            liblogng_uninit();
            return failures.load();
        }));
    for (pid_t pid : kids)
        EXPECT_EQ(0, wait_status(pid));
    size_t total = 1 + kProcesses * kThreads * kEach;
    ASSERT_TRUE(wait_lines(log, total));
    std::map<std::string, int> next;
    std::regex line(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d VTSCAND INFO: (p\dt\d) (\d+) (x+))");
    std::vector<std::string> lines = read_lines(log);
    EXPECT_EQ(lines.size(), total);
    for (size_t i = 1; i < lines.size(); i++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
        int n = std::stoi(m[2]);
        EXPECT_EQ(n, next[m[1]]) << lines[i];
        EXPECT_EQ(m[3].length(), static_cast<size_t>(50 + n));
        next[m[1]] = n + 1;
    }
    EXPECT_EQ(next.size(), static_cast<size_t>(kProcesses * kThreads));
}

std::vector<std::string> rotated_files(const std::string &log)
{
    std::vector<std::string> out;
    std::string dir = log.substr(0, log.rfind('/'));
    std::string base = log.substr(log.rfind('/') + 1) + ".";
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name.compare(0, base.size(), base) == 0 && name != base + "ctl")
            out.push_back(dir + "/" + name);
    }
    if (d != nullptr)
        closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

off_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST_F(Vtlogd, RotationByEntriesKeepsTheNewestAndNeverOverwrites)
{
    // One entry per file: every line after the first rotates, many within
    // the same second.
    start(base_keys({{"LogRotate", "yes"}, {"LogRotate/Entries", "1"}, {"LogRotate/Count", "3"}}));
    ASSERT_EQ(0, wait_status(spawn([] { return send_sequence(LOG_SRC_VTSCAND, "r", 6); })));
    // Requests are acknowledged before the plug-in writes them: wait for the
    // last line, not just for any state with three rotated files.
    ASSERT_TRUE(poll_until([&] {
        std::vector<std::string> lines = read_lines(log);
        return rotated_files(log).size() == 3 && lines.size() == 1 && lines[0].ends_with(": r 5");
    }));
    EXPECT_EQ(file_size(log + ".ctl"), 24 + 3 * 8);
    std::vector<std::string> seen;
    for (const std::string &f : rotated_files(log))
        for (const std::string &l : read_lines(f))
            seen.push_back(l.substr(l.find(": ") + 2));
    seen.push_back(read_lines(log)[0].substr(read_lines(log)[0].find(": ") + 2));
    std::sort(seen.begin(), seen.end());
    // The started line and r 0..5 went into 7 files; the three newest rotated
    // ones and the current one remain, each with exactly its own line.
    EXPECT_EQ(seen, (std::vector<std::string>{"r 2", "r 3", "r 4", "r 5"}));
}

TEST_F(Vtlogd, RotationBySize)
{
    start(base_keys({{"LogRotate", "y"}, {"LogRotate/Size", "1k"}}));
    ASSERT_EQ(0, wait_status(spawn([] { return send_sequence(LOG_SRC_VTSCAND, std::string(200, 's'), 12); })));
    ASSERT_TRUE(poll_until([&] { return !rotated_files(log).empty(); }));
    ASSERT_TRUE(poll_until([&] {
        size_t lines = read_lines(log).size();
        for (const std::string &f : rotated_files(log))
            lines += read_lines(f).size();
        return lines == 13;
    }));
    for (const std::string &f : rotated_files(log))
        EXPECT_LT(file_size(f), 1024 + 300) << f; // rotated once it reached the size
}

TEST_F(Vtlogd, RotationByAge)
{
    start(base_keys({{"LogRotate", "true"}, {"LogRotate/Interval", "1s"}}));
    // A line now and then until the file is older than a second.
    EXPECT_TRUE(poll_until(
        [&] {
            send_sequence(LOG_SRC_VTSCAND, "age", 1);
            return !rotated_files(log).empty();
        },
        8000));
}

TEST_F(Vtlogd, ReloadWhileSendingLosesNothing)
{
    start(base_keys());
    ASSERT_TRUE(wait_lines(log, 1));
    std::string stop_file = inst.path("var/stop-sending");
    std::string count_file = inst.path("var/sent-count");
    // The sender goes on until told to stop and then says how many it sent.
    pid_t sender = spawn([&] {
        if (liblogng_init(LOG_SRC_VTSCAND) != VT_OK)
            return 1;
        int n = 0, failures = 0;
        struct stat st;
        for (; stat(stop_file.c_str(), &st) != 0; n++) {
            std::string text = "reload " + std::to_string(n);
            failures += Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, text.c_str()).send() != VT_OK;
        }
        liblogng_uninit();
        std::ofstream(count_file) << n;
        return failures;
    });
    std::string second = inst.path("var/log/second.log");
    // The lines of both files in order, but for the daemon's own reload
    // warnings (the forced plug-in's interface version).
    auto lines_written = [&] {
        std::vector<std::string> all;
        for (const std::string &file : {log, second})
            for (const std::string &l : read_lines(file))
                if (l.find(" VTLOGD ERROR: ") == std::string::npos)
                    all.push_back(l);
        return all;
    };
    auto written = [&] { return lines_written().size(); };
    // The first reload brings a plug-in with a receive hook (lines then reach
    // it before their answer), the last takes it away again.
    const char *hooked = "/VTUX/LoggerDaemon/Plugins/Enum/oldver";
    for (size_t i = 0; i < 3; i++) {
        size_t before = written();
        // Each reload once the sender has moved on.
        poll_until([&] { return written() >= before + 50; });
        if (i == 0) {
            ASSERT_EQ(0, xreg_set_string(hooked, "FORCE"));
        }
        if (i == 1) {
            EXPECT_TRUE(poll_until([&] {
                struct stat marker;
                return stat(inst.path("var/oldver-init").c_str(), &marker) == 0;
            }));
            ASSERT_EQ(0, xreg_set_string((kSpecs + "*.*/plainlog/Path").c_str(), second.c_str()));
        }
        if (i == 2) {
            ASSERT_EQ(0, xreg_del_key(hooked));
        }
        ASSERT_EQ(0, xreg_set_string("/temp/UpdateSettings/vtlogd", "1"));
    }
    EXPECT_TRUE(poll_until([&] { return read_lines(second).size() >= 50; }));
    inst.write_file("var/stop-sending", "");
    ASSERT_EQ(0, wait_status(sender));
    size_t sent = std::stoul(vt_test::TempInstall::read_file(count_file));
    ASSERT_TRUE(poll_until([&] { return written() == 1 + sent; })) << written() << " of " << 1 + sent;
    // In order across the two files, and no started line again.
    std::vector<std::string> all = lines_written();
    for (size_t n = 0; n < sent; n++)
        EXPECT_NE(all[n + 1].find(": reload " + std::to_string(n)), std::string::npos) << all[n + 1];
}

TEST_F(Vtlogd, FailedReloadKeepsTheOldPlugins)
{
    start(base_keys());
    ASSERT_TRUE(wait_lines(log, 1));
    ASSERT_EQ(0, xreg_del_key("/VTUX/LoggerDaemon/Plugins/Enum/plainlog"));
    ASSERT_EQ(0, xreg_set_string("/VTUX/LoggerDaemon/Plugins/Enum/missing", ""));
    ASSERT_EQ(0, xreg_set_string("/temp/UpdateSettings/vtlogd", "1"));
    // Give the daemon its pass to notice; then a line still arrives.
    ASSERT_TRUE(poll_until([&] {
        send_sequence(LOG_SRC_VTSCAND, "after", 1);
        std::vector<std::string> lines = read_lines(log);
        return !lines.empty() && lines.back().find("after 0") != std::string::npos &&
               lines.size() >= 3; // at least one line sent after the reload
    }));
    EXPECT_TRUE(logd.running());
}

TEST_F(Vtlogd, BadPluginsAreSkipped)
{
    Keys keys = base_keys();
    keys.insert(keys.begin() + 1, {"/VTUX/LoggerDaemon/Plugins/Enum/missing", ""});
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text(keys));
    ASSERT_EQ(0, regd.start().status);
    vt_test::RunResult r = logd.start();
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(r.err.find("WARNING: Failed to load '" + std::string(VT_TEST_LIB_DIR) + "/missing.so'"),
              std::string::npos)
        << r.err;
    ASSERT_TRUE(wait_lines(log, 1));
}

// Two selections that give a plug-in the same value of an option that must
// differ lose that plug-in's configuration in both; left with none, it is unloaded.
TEST_F(Vtlogd, DuplicateUniqueOptionDiscardsBothConfigurations)
{
    Keys keys = base_keys();
    keys.insert(keys.begin() + 2, {"/VTUX/LoggerDaemon/Plugins/Enum/uniq", ""});
    for (const char *spec : {"vtscand.info", "vtscand.error"}) {
        keys.emplace_back(kSpecs + spec + "/uniq", "y");
        keys.emplace_back(kSpecs + spec + "/uniq/Tag", "same");
    }
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text(keys));
    ASSERT_EQ(0, regd.start().status);
    vt_test::RunResult r = logd.start();
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("WARNING: plugin 'uniq': unique configuration option 'Tag' has "
                                                    "duplicate values in 'vtscand\\.(info|error)' and "
                                                    "'vtscand\\.(info|error)'\\. Discarding configurations\n")))
        << r.err;
    EXPECT_NE(r.err.find("WARNING: plugin 'uniq' has no valid active configurations and will be unloaded\n"),
              std::string::npos)
        << r.err;
    ASSERT_TRUE(wait_lines(log, 1));
}

TEST_F(Vtlogd, OlderInterfaceVersionLoadsOnlyWhenForced)
{
    struct Case {
        const char *value;
        bool fail_init;
        bool initialised;
        const char *message;
    };
    const Case cases[] = {
        {"", false, false, "WARNING: unloading '%s' due to interface version incompatibilities"},
        {"FORCE", false, true, "WARNING: force-loading '%s' inspite of incorrect plugin interface version"},
        {"force", true, false, "WARNING: plugin 'oldver' has failed to initialize and will not be used"},
    };
    std::string path = std::string(VT_TEST_LIB_DIR) + "/oldver.so";
    for (const Case &c : cases) {
        vt_test::TempInstall own;
        own.write_file("var/log/.keep", "");
        if (c.fail_init)
            own.write_file("var/oldver-fail", "");
        std::string own_log = own.path("var/log/all.log");
        Keys keys{
            {"/VTUX/LoggerDaemon/Plugins/BasePath", VT_TEST_LIB_DIR},
            {"/VTUX/LoggerDaemon/Plugins/Enum/oldver", c.value},
            {"/VTUX/LoggerDaemon/Plugins/Enum/plainlog", ""},
            {kSpecs + "*.*/plainlog", "y"},
            {kSpecs + "*.*/plainlog/Path", own_log},
        };
        own.write_file("etc/vtsettings.xml", vt_test::settings_text(keys));
        vt_test::DaemonProcess own_regd(own, kVtregd, "vtregd", "vtregd.pid");
        vt_test::DaemonProcess own_logd(own, kVtlogd, "vtlogd", "vtlogd.pid");
        ASSERT_EQ(0, own_regd.start().status);
        vt_test::RunResult r = own_logd.start();
        ASSERT_EQ(0, r.status) << r.err;
        char expected[512];
        snprintf(expected, sizeof expected, c.message, path.c_str());
        EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(2.2.0.1) than the logger (2.2.0.2)"), std::string::npos) << r.err;
        struct stat st;
        EXPECT_EQ(stat(own.path("var/oldver-init").c_str(), &st) == 0, c.initialised) << c.value;
        EXPECT_TRUE(wait_lines(own_log, 1)); // plainlog works either way
        own_logd.stop();
        own_regd.stop();
    }
}

TEST_F(Vtlogd, MissingBasePathFailsTheStart)
{
    Keys keys = base_keys();
    keys.erase(keys.begin());
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text(keys));
    ASSERT_EQ(0, regd.start().status);
    vt_test::RunResult r = logd.run({"-s"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Failed to read the value of required registry key '/VTUX/LoggerDaemon/Plugins/BasePath'"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(logd.running());
}

// A socket that cannot be made fails the start with its path, before the
// launcher is told that the daemon started.
TEST_F(Vtlogd, ASocketThatCannotBeMadeFailsTheStart)
{
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text(base_keys()));
    ASSERT_EQ(0, regd.start().status);
    ASSERT_EQ(mkdir(logd.socket_path().c_str(), 0755), 0); // a folder in the socket's place
    vt_test::RunResult r = logd.run({"-s"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Error: failed to create the socket \"" + logd.socket_path() + "\""), std::string::npos)
        << r.err;
    EXPECT_FALSE(logd.running());
    rmdir(logd.socket_path().c_str());
}

TEST_F(Vtlogd, UndecodableRequestsGetAnEmptyReplyAndChangeNothing)
{
    start(base_keys());
    ASSERT_TRUE(wait_lines(log, 1));
    lipc_handle *client = nullptr;
    ASSERT_EQ(VT_OK, LIPC_client_init(&client, "vtlogd"));
    auto exchange = [&](request_node *tree) {
        uint32_t reply_length = 99;
        return exchange_tree(client, tree, 5000, &reply_length) == VT_OK ? static_cast<int>(reply_length) : -1;
    };
    request_node *tree = nullptr;
    requestInitRoot(&tree);
    requestAddParameter(tree, 0x0100, "not a log request");
    EXPECT_EQ(exchange(tree), 0);
    requestInitRoot(&tree);
    unsigned char junk[] = {0, 0, 0, 8, 0, 0, 0, 9, 1};
    request_blob blob{junk, sizeof junk};
    requestAddParameter(tree, REQUEST_PARAM_LOG_REQUEST, &blob);
    EXPECT_EQ(exchange(tree), 0);
    LIPC_client_uninit(client);
    // A MALWARE request from a support daemon is refused by the daemon too.
    ASSERT_EQ(0, wait_status(spawn([] {
        liblogng_init(LOG_SRC_VTTESTD);
        Request r(LOG_MSG_MALWARE);
        r.set(LOG_P_MESSAGE, "no fields");
        core_error_code rc = r.send();
        liblogng_uninit();
        return rc == VT_OK ? 0 : 1;
    })));
    ASSERT_EQ(0, wait_status(spawn([] { return send_sequence(LOG_SRC_VTSCAND, "alive", 1); })));
    ASSERT_TRUE(wait_lines(log, 2));
    std::vector<std::string> lines = read_lines(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("alive 0"), std::string::npos);
}

// A plug-in whose call does not return holds senders back once its room is
// full (MsgQMaxSize, before its pace is known), but only until the call is
// a second old: then it counts as stuck, every line is answered at once and
// the daemon says so, through its other plug-ins. Once it goes on it stores
// every line still queued (none was dropped: the size check is an hour
// away) and the daemon says that it works again.
TEST_F(Vtlogd, APlugInStuckInACallHoldsSendersBackForAboutASecondOnly)
{
    constexpr int kMaximum = 70;
    inst.write_file("var/gate-closed", "");
    Keys keys = base_keys();
    keys.insert(keys.end(), {
                                {"/VTUX/LoggerDaemon/Plugins/Enum/gate", ""},
                                {kSpecs + "*.*/gate", "y"},
                                {"/VTUX/LoggerDaemon/Config/PerformanceTunning/MsgQMaxSize", std::to_string(kMaximum)},
                                {"/VTUX/LoggerDaemon/Config/PerformanceTunning/MsgQGCCycle", "3600"},
                            });
    start(keys);
    ASSERT_EQ(VT_OK, liblogng_init(LOG_SRC_VTSCAND));
    std::vector<std::string> sent;
    for (int n = 0; n < 4 * kMaximum; n++) {
        std::string text = "line " + std::to_string(n);
        auto began = Clock::now();
        ASSERT_EQ(VT_OK, Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, text.c_str()).send()) << text;
        ASSERT_LE(Clock::now() - began, vt_test::scaled(std::chrono::milliseconds(1500))) << text;
        sent.push_back(text);
    }
    liblogng_uninit();
    auto said = [&](const std::string &text) {
        std::vector<std::string> lines = read_lines(log);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string &l) { return l.find(text) != std::string::npos; });
    };
    const std::string stuck = "VTLOGD ERROR: plugin 'gate' is stuck: ";
    const std::string back = "VTLOGD INFO: plugin 'gate' works again";
    EXPECT_TRUE(poll_until([&] { return said(stuck) == 1; }));
    unlink(inst.path("var/gate-closed").c_str());
    EXPECT_TRUE(poll_until([&] { return said(back) == 1; }));
    // The gate stores the text of every line it takes: all that was sent,
    // none of the daemon's lines about itself.
    ASSERT_TRUE(poll_until([&] {
        std::vector<std::string> stored = read_lines(inst.path("var/gate.log"));
        return std::count(stored.begin(), stored.end(), sent.back()) == 1;
    }));
    EXPECT_EQ(read_lines(inst.path("var/gate.log")), sent);
}

// A stop that comes while a plug-in counts as stuck: once its call returns
// within the stop's time, it is handed everything still queued for it, as a
// plug-in that never got stuck is (a database locked for a few seconds when
// the daemon is restarted must not cost the lines that waited for it). The
// gate without runs stores each line in its own call, as the database log
// does, so nothing but the lines handed to it says it works again.
TEST_F(Vtlogd, AStopHandsAPlugInThatWasStuckEverythingQueuedForIt)
{
    inst.write_file("var/gate-closed", "");
    Keys keys = base_keys();
    keys.insert(keys.end(), {{"/VTUX/LoggerDaemon/Plugins/Enum/gateone", ""}, {kSpecs + "*.*/gateone", "y"}});
    start(keys);
    ASSERT_EQ(VT_OK, liblogng_init(LOG_SRC_VTSCAND));
    std::vector<std::string> sent;
    for (int n = 0; n < 40; n++) {
        sent.push_back("line " + std::to_string(n));
        ASSERT_EQ(VT_OK, Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, sent.back().c_str()).send()) << n;
    }
    liblogng_uninit();
    EXPECT_TRUE(poll_until([&] {
        std::vector<std::string> lines = read_lines(log);
        return std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
            return l.find("VTLOGD ERROR: plugin 'gateone' is stuck: ") != std::string::npos;
        });
    }));
    char text[512] = {};
    ASSERT_EQ(0, xreg_get_string(vt_log::kTakesKey, text, sizeof text));
    const pid_t daemon = logd.pid();
    vt_test::RunResult stopped;
    std::thread stopper([&] { stopped = logd.stop(); });
    // The logger withdraws what it takes just before it ends its workers;
    // from then on its main thread's one wait with a time limit is the wait
    // for the workers to end, where the stop finds the plug-in stuck.
    EXPECT_TRUE(poll_until([&] { return xreg_get_string(vt_log::kTakesKey, text, sizeof text) != 0; }));
    EXPECT_TRUE(vt_test::poll_until_blocked(daemon, daemon, [](const vt_test::blocked_call &call) {
        return call.futex_wait() && call.timed();
    })) << "the stop never waited for the workers";
    unlink(inst.path("var/gate-closed").c_str());
    stopper.join();
    EXPECT_EQ(0, stopped.status) << stopped.out << stopped.err;
    EXPECT_EQ(read_lines(inst.path("var/gate.log")), sent);
}

// Senders that never pause keep a slow plug-in's queue from ever running
// empty: its runs must still end, so that what it keeps for the end of a run
// is stored while the load goes on, not only once the senders stop.
TEST_F(Vtlogd, APlugInNeverLeftIdleStoresItsRunsWhileTheLoadGoesOn)
{
    constexpr int kSenders = 4;
    inst.write_file("var/gate-slow", "");
    start({
        {"/VTUX/LoggerDaemon/Plugins/BasePath", VT_TEST_LIB_DIR},
        {"/VTUX/LoggerDaemon/Plugins/Enum/gate", ""},
        {kSpecs + "*.*/gate", "y"},
        {"/VTUX/LoggerDaemon/Config/PerformanceTunning/MsgQMaxSize", "2000"},
    });
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<int> answered(kSenders, 0);
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; t++)
        senders.emplace_back([&, t] {
            lipc_handle *client = nullptr;
            if (LIPC_client_init(&client, "vtlogd") != VT_OK) {
                failures++;
                return;
            }
            while (!stop) {
                // Long enough never to give up on a line that is only held back.
                if (send_straight(client, "t" + std::to_string(t) + " " + std::to_string(answered[t]), 30000) !=
                    VT_OK) {
                    failures++;
                    break;
                }
                answered[t]++;
            }
            LIPC_client_uninit(client);
        });
    bool stored_while_sending = vt_test::poll_until([&] { return !read_lines(inst.path("var/gate.log")).empty(); });
    stop = true;
    for (auto &s : senders)
        s.join();
    ASSERT_EQ(failures, 0);
    EXPECT_TRUE(stored_while_sending);
    size_t total = 0;
    for (int n : answered)
        total += static_cast<size_t>(n);
    ASSERT_TRUE(wait_lines(inst.path("var/gate.log"), total, 30000));
    // Every answered line once, each sender's in its order.
    std::vector<int> next(kSenders, 0);
    std::vector<std::string> stored = read_lines(inst.path("var/gate.log"));
    EXPECT_EQ(stored.size(), total);
    for (const std::string &line : stored) {
        int t = -1, n = -1;
        ASSERT_EQ(2, sscanf(line.c_str(), "t%d %d", &t, &n)) << line;
        ASSERT_TRUE(t >= 0 && t < kSenders) << line;
        EXPECT_EQ(n, next[static_cast<size_t>(t)]++) << line;
    }
}

TEST_F(Vtlogd, DaemonDownSendsTheRequestToTheWatchdog)
{
    start(base_keys());
    ASSERT_EQ(0, logd.stop().status);
    vt_test::StandInDaemon watchdog;
    ASSERT_TRUE(watchdog.listening());
    EXPECT_EQ(0, wait_status(spawn([] { return send_sequence(LOG_SRC_VTSCAND, "diverted", 1); })));
    auto seen = watchdog.seen();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(seen[0].tag, "#VTLOGD");
    EXPECT_EQ(seen[0].transport_error, VT_ESYSTEM); // the daemon's socket is gone
}

} // namespace

namespace {

// Sends one message of `type` filled by `fill` from a forked process
// (optionally as another user); the process's exit status.
int send_from_child(uint32_t source, uint32_t type, const std::function<void(Request &)> &fill, uid_t as = 0)
{
    return wait_status(spawn([&] {
        if (as != 0 && (setgid(as) != 0 || setuid(as) != 0))
            return 3;
        if (liblogng_init(source) != VT_OK)
            return 4;
        Request r(type);
        if (r.r == nullptr)
            return 2;
        fill(r);
        core_error_code rc = r.send();
        liblogng_uninit();
        return rc == VT_OK ? 0 : 1;
    }));
}

constexpr uid_t kNobody = 65534;

} // namespace

TEST_F(Vtlogd, ControlCharactersInAnyFieldCannotBreakOrColourALine)
{
    start(base_keys());
    ASSERT_TRUE(wait_lines(log, 1));
    struct Sent {
        uint32_t source;
        uint32_t type;
        std::function<void(Request &)> fill;
        std::string expected; // the line after the time text
    };
    const std::vector<Sent> sent = {
        {LOG_SRC_VTSCAND, LOG_MSG_INFO,
         [](Request &r) { r.set(LOG_P_MESSAGE, "ok\n01/01/2030 00:00:00 VTSCAND MALWARE: forged\r\x1b[31mred\x7f"); },
         "VTSCAND INFO: ok\\n01/01/2030 00:00:00 VTSCAND MALWARE: forged\\r\\x1B[31mred\\x7F"},
        {LOG_SRC_VTMAILD, LOG_MSG_SPAM,
         [](Request &r) {
             r.set(LOG_P_TRIED_ACTION, "t").set(LOG_P_TAKEN_ACTION, "k").set(LOG_P_REAL_SENDER, "s\tx");
             r.set(LOG_P_REAL_RECIPIENTS, "r").set(LOG_P_SPAM_SCORE, "9").set(LOG_P_AGENT, "a");
             r.set(LOG_P_HEADER_RECIPIENTS, "h\nr").set(LOG_P_HEADERS, "X-\n", "v\r\n");
         },
         "VTMAILD SPAM: sender: s\\x09x, recipients: r, sender IP: , subject: '', score: 9, agent: a, action: k (t), "
         "header recipients: ( \"h\\nr\" ), headers: ( \"X-\\n: v\\r\\n\" )"},
    };
    for (const Sent &s : sent)
        ASSERT_EQ(0, send_from_child(s.source, s.type, s.fill)) << s.expected;
    ASSERT_TRUE(wait_lines(log, 1 + sent.size()));
    std::vector<std::string> lines = read_lines(log);
    ASSERT_EQ(lines.size(), 1 + sent.size());
    for (size_t i = 0; i < sent.size(); i++)
        EXPECT_EQ(lines[i + 1].substr(20), sent[i].expected);
}

TEST_F(Vtlogd, PeerThatMayNotSpeakForADaemonIsNamedBesideIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to send as another user";
    // Product user root, product group nogroup: "nobody" is admitted as a
    // group member but does not speak for the daemons.
    inst.write_file("var/lib/libvtux.so", "");
    ASSERT_EQ(0, chown(inst.path("var/lib/libvtux.so").c_str(), 0, kNobody));
    ASSERT_EQ(0, chmod(inst.root().c_str(), 0755));
    ASSERT_EQ(0, chmod(inst.sockdir().c_str(), 0755));
    start(base_keys());
    ASSERT_TRUE(wait_lines(log, 1));
    auto text = [](const char *t) { return [t](Request &r) { r.set(LOG_P_MESSAGE, t); }; };
    ASSERT_EQ(0, send_from_child(LOG_SRC_VTSCAND, LOG_MSG_INFO, text("from root")));
    // The sender names its own process in the text: the pid beside the
    // source must be that one.
    auto own_pid = [](Request &r) { r.set(LOG_P_MESSAGE, ("from nobody, pid " + std::to_string(getpid())).c_str()); };
    ASSERT_EQ(0, send_from_child(LOG_SRC_VTSCAND, LOG_MSG_INFO, own_pid, kNobody));
    ASSERT_TRUE(wait_lines(log, 3));
    std::vector<std::string> lines = read_lines(log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].substr(20), "VTSCAND INFO: from root");
    std::smatch m;
    std::string marked = lines[2].substr(20);
    ASSERT_TRUE(std::regex_match(marked, m, std::regex(R"(VTSCAND \(uid 65534, pid (\d+)\) INFO: from nobody, pid (\d+))")))
        << lines[2];
    EXPECT_EQ(m[1].str(), m[2].str()) << lines[2];
}

TEST_F(Vtlogd, RefusedPeersAreWrittenToItsOwnLog)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    // Product user and group are root's here: "nobody" is refused.
    ASSERT_EQ(0, chmod(inst.root().c_str(), 0755));
    ASSERT_EQ(0, chmod(inst.sockdir().c_str(), 0755));
    start(base_keys());
    ASSERT_TRUE(wait_lines(log, 1));
    auto text = [](Request &r) { r.set(LOG_P_MESSAGE, "from nobody"); };
    EXPECT_NE(0, send_from_child(LOG_SRC_VTSCAND, LOG_MSG_INFO, text, kNobody));
    // The registry daemon refuses the sender's registry client as well and
    // says so through this log; the logger's own line, in its own name, is
    // the one sought.
    auto own_refusal = [&] {
        for (const std::string &l : read_lines(log))
            if (l.find(" vtlogd: refused 1 connection of user 65534") != std::string::npos)
                return l.substr(20).rfind("VTLOGD ", 0) == 0;
        return false;
    };
    EXPECT_TRUE(poll_until(own_refusal));
    auto registry_refusal = [&] {
        for (const std::string &l : read_lines(log))
            if (l.find(" vtregd: refused ") != std::string::npos)
                return l.substr(20).rfind("VTREGD ", 0) == 0;
        return false;
    };
    EXPECT_TRUE(poll_until(registry_refusal));
    for (const std::string &l : read_lines(log))
        EXPECT_EQ(l.find("from nobody"), std::string::npos) << l;
}

TEST_F(Vtlogd, LinksPlantedAtTheLogAndControlNamesAreNotFollowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant links as another user";
    // The log folder belongs to another user, who links both names to files of root's.
    ASSERT_EQ(0, chmod(inst.root().c_str(), 0755));
    ASSERT_EQ(0, chown(inst.path("var/log").c_str(), kNobody, kNobody));
    inst.write_file("etc/log-target", "root's log\n");
    inst.write_file("etc/ctl-target", std::string(24, 'c'));
    for (const char *t : {"etc/log-target", "etc/ctl-target"})
        ASSERT_EQ(0, chmod(inst.path(t).c_str(), 0600));
    ASSERT_EQ(0, wait_status(spawn([&] {
                  if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
                      return 1;
                  return symlink(inst.path("etc/log-target").c_str(), log.c_str()) == 0 &&
                                 symlink(inst.path("etc/ctl-target").c_str(), (log + ".ctl").c_str()) == 0
                             ? 0
                             : 2;
              })));
    start(base_keys());
    ASSERT_EQ(0, send_from_child(LOG_SRC_VTSCAND, LOG_MSG_INFO, [](Request &r) { r.set(LOG_P_MESSAGE, "line"); }));
    ASSERT_EQ(0, logd.stop().status); // every queued line has been handled
    EXPECT_EQ(vt_test::TempInstall::read_file(inst.path("etc/log-target")), "root's log\n");
    EXPECT_EQ(vt_test::TempInstall::read_file(inst.path("etc/ctl-target")), std::string(24, 'c'));
    for (const char *t : {"etc/log-target", "etc/ctl-target"}) {
        struct stat st {};
        ASSERT_EQ(0, stat(inst.path(t).c_str(), &st));
        EXPECT_EQ(st.st_uid, 0u) << t;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << t;
    }
}

TEST_F(Vtlogd, LogMovedAwayByAnOutsideRotationGoesOnInANewFile)
{
    start(base_keys());
    ASSERT_TRUE(wait_lines(log, 1));
    auto line = [](const char *t) { return [t](Request &r) { r.set(LOG_P_MESSAGE, t); }; };
    ASSERT_EQ(0, send_from_child(LOG_SRC_VTSCAND, LOG_MSG_INFO, line("before")));
    ASSERT_TRUE(wait_lines(log, 2));
    ASSERT_EQ(0, rename(log.c_str(), (log + ".1").c_str()));
    ASSERT_EQ(0, send_from_child(LOG_SRC_VTSCAND, LOG_MSG_INFO, line("after")));
    ASSERT_TRUE(wait_lines(log, 1));
    std::vector<std::string> moved = read_lines(log + ".1"), fresh = read_lines(log);
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[1].substr(20), "VTSCAND INFO: before");
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].substr(20), "VTSCAND INFO: after");
    struct stat st {};
    ASSERT_EQ(0, stat(log.c_str(), &st));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Vtlogd, ClientsLeaveOutWhatNoConfigurationTakes)
{
    start(base_keys({}, "*.INFO"));
    std::vector<vt_log::take> takes;
    auto published = [&] {
        char text[512] = {};
        return xreg_get_string(vt_log::kTakesKey, text, sizeof text) == 0 && vt_log::parse_takes(text, &takes);
    };
    ASSERT_TRUE(poll_until(published));
    EXPECT_TRUE(vt_log::takes_message(takes, LOG_SRC_VTSCAND, LOG_MSG_INFO));
    EXPECT_FALSE(vt_log::takes_message(takes, LOG_SRC_VTSCAND, LOG_MSG_DEBUG));
    ASSERT_EQ(0, logd.stop().status);
    EXPECT_FALSE(published()) << "the value goes with the logger";

    // With no logger running, a message that is sent fails to arrive; one
    // that is left out succeeds at once.
    ASSERT_EQ(VT_OK, liblogng_init(LOG_SRC_VTSCAND));
    auto send = [](uint32_t type) { return Request(type).set(LOG_P_MESSAGE, "x").send(); };
    ASSERT_EQ(0, xreg_set_string(vt_log::kTakesKey, "ffffffff:00000001"));
    EXPECT_TRUE(poll_until([&] { return send(LOG_MSG_DEBUG) == VT_OK; }));
    EXPECT_NE(VT_OK, send(LOG_MSG_INFO));
    // Absent (an older logger): everything is sent again.
    ASSERT_EQ(0, xreg_del_key(vt_log::kTakesKey));
    EXPECT_TRUE(poll_until([&] { return send(LOG_MSG_DEBUG) != VT_OK; }));
    liblogng_uninit();
}

namespace {

// The settings of a plain log beside the gate (a plug-in that stays inside
// its call while "var/gate-closed" exists), with these queue tunings.
Keys with_gate(Keys keys, const Keys &tuning)
{
    keys.insert(keys.end(), {{"/VTUX/LoggerDaemon/Plugins/Enum/gate", ""}, {kSpecs + "*.*/gate", "y"}});
    for (const auto &[name, value] : tuning)
        keys.emplace_back("/VTUX/LoggerDaemon/Config/PerformanceTunning/" + name, value);
    return keys;
}

} // namespace

// A peer that sends log requests and never reads the answers (a client that
// hangs, or was stopped, with its requests in flight) fills its socket with
// answers and is dropped once it has taken nothing for half a minute; it
// holds up nobody meanwhile: another sender's lines are each written within
// a second, and the stop ends in its time and writes every line that was
// answered.
TEST_F(Vtlogd, APeerThatNeverReadsItsAnswersHoldsUpNobody)
{
    start(base_keys());
    ASSERT_TRUE(wait_lines(log, 1));
    vt_test::DeafPeer deaf(logd.socket_path(), log_line_payload("deaf"));
    ASSERT_TRUE(deaf.ok());
    ASSERT_TRUE(poll_until([&] { return deaf.stalled(); }, 30000)) << deaf.sent() << " sent";
    ASSERT_EQ(VT_OK, liblogng_init(LOG_SRC_VTSCAND));
    std::vector<std::string> sent;
    for (int n = 0; n < 20; n++) {
        sent.push_back("beside " + std::to_string(n));
        ASSERT_EQ(VT_OK, Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, sent.back().c_str()).send());
        EXPECT_TRUE(poll_until([&] { return count_ending(read_lines(log), ": " + sent.back()) == 1; }, 1000))
            << sent.back() << " was not written within a second";
    }
    liblogng_uninit();
    EXPECT_TRUE(poll_until([&] { return deaf.dropped(); }, 60000));
    vt_test::RunResult stopped = logd.stop();
    EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
    std::vector<std::string> lines = read_lines(log);
    for (const std::string &text : sent)
        EXPECT_EQ(count_ending(lines, ": " + text), 1u) << text;
}

// A reload asked for while a plug-in is held inside a call waits for that
// call (a plug-in is not replaced while it runs), and says so; meanwhile the
// other plug-ins go on as without a reload: every line reaches the plain log
// within about a second and none of its lines is dropped, although the size
// check runs and drops the held plug-in's oldest lines. Once the call
// returns the reload is done, and every line the held plug-in was sent is
// either written by it or told as lost.
TEST_F(Vtlogd, AReloadThatWaitsForAPlugInInsideACallDropsNoLineOfTheOthers)
{
    constexpr int kBursts = 4;
    constexpr int kBurst = 500;
    inst.write_file("var/gate-closed", "");
    start(with_gate(base_keys(), {{"MsgQMaxSize", "500"}, {"MsgQGCCycle", "5"}}));
    ASSERT_EQ(VT_OK, liblogng_init(LOG_SRC_VTSCAND));
    ASSERT_EQ(VT_OK, Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, "held").send());
    ASSERT_TRUE(poll_until([&] { return count_holding(read_lines(log), "plugin 'gate' is stuck") == 1; }));
    std::string second = inst.path("var/log/second.log");
    ASSERT_EQ(0, xreg_set_string((kSpecs + "*.*/plainlog/Path").c_str(), second.c_str()));
    ASSERT_EQ(0, xreg_set_string("/temp/UpdateSettings/vtlogd", "1"));
    ASSERT_TRUE(poll_until([&] { return count_holding(read_lines(log), "the reload waits for plugin 'gate'") == 1; }));
    for (int b = 0; b < kBursts; b++) {
        for (int n = 0; n < kBurst; n++) {
            std::string text = "during " + std::to_string(b * kBurst + n);
            ASSERT_EQ(VT_OK, Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, text.c_str()).send()) << text;
        }
        const size_t written = static_cast<size_t>((b + 1) * kBurst);
        EXPECT_TRUE(poll_until([&] { return count_holding(read_lines(log), ": during ") == written; }, 1000))
            << "burst " << b << " was not written within about a second";
    }
    // The size check has dropped the held plug-in's lines, and nothing of
    // the plain log's.
    ASSERT_TRUE(poll_until([&] { return told_lost(read_lines(log), "gate") > 0; }));
    EXPECT_EQ(told_lost(read_lines(log), "plainlog"), 0u);
    EXPECT_EQ(count_holding(read_lines(log), ": during "), static_cast<size_t>(kBursts * kBurst));
    unlink(inst.path("var/gate-closed").c_str());
    // The reload is done once the call has returned.
    EXPECT_TRUE(poll_until([&] {
        Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, "after").send();
        return count_holding(read_lines(second), ": after") > 0;
    }));
    liblogng_uninit();
    auto gate_during = [&] { return count_holding(read_lines(inst.path("var/gate.log")), "during "); };
    EXPECT_TRUE(poll_until([&] {
        return gate_during() + told_lost(read_lines(log), "gate") + told_lost(read_lines(second), "gate") ==
               kBursts * kBurst;
    })) << gate_during() << " written, " << told_lost(read_lines(log), "gate") << " + "
        << told_lost(read_lines(second), "gate") << " told lost";
}

// A stop while a reload waits for a plug-in inside a call ends in its time:
// the plug-ins not inside a call write every line that was answered, and
// the lines the held plug-in never gets or never finishes are told, before
// the plug-ins close.
TEST_F(Vtlogd, AStopWhileAReloadWaitsWritesTheLinesOfEveryPlugInNotInsideACall)
{
    inst.write_file("var/gate-closed", "");
    start(with_gate(base_keys(), {}));
    ASSERT_EQ(VT_OK, liblogng_init(LOG_SRC_VTSCAND));
    ASSERT_EQ(VT_OK, Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, "held").send());
    ASSERT_TRUE(poll_until([&] { return count_holding(read_lines(log), "plugin 'gate' is stuck") == 1; }));
    ASSERT_EQ(0, xreg_set_string("/temp/UpdateSettings/vtlogd", "1"));
    ASSERT_TRUE(poll_until([&] { return count_holding(read_lines(log), "the reload waits for plugin 'gate'") == 1; }));
    for (int n = 0; n < 40; n++)
        ASSERT_EQ(VT_OK, Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, ("line " + std::to_string(n)).c_str()).send());
    std::vector<std::string> lines = stop_and_read();
    EXPECT_EQ(count_holding(lines, ": line "), 40u);
    EXPECT_EQ(told_lost(lines, "gate", "the daemon stopped before"), 40u);
    // The line inside the call that the stop left behind is told too: the
    // daemon cannot know whether the plug-in still delivers it.
    EXPECT_EQ(told_unknown(lines, "gate"), 1u);
    EXPECT_EQ(told_lost(lines, "gate"), 40u);
    unlink(inst.path("var/gate-closed").c_str());
}

// A stop while a plug-in that writes a run's lines at the run's end (a file
// on a hung disk) is stuck in that closing write: the lines it was handed in
// the run, which the daemon cannot know were written, are told as handed
// over with their fate unknown, apart from the lines it never got (told
// lost); with the lines it wrote, the counts add up to what was sent.
TEST_F(Vtlogd, AStopWhileABatchingPlugInsClosingWriteHangsCountsEveryLine)
{
    constexpr int kLines = 30;
    inst.write_file("var/gate-close-held", "");
    start(with_gate(base_keys(), {}));
    ASSERT_EQ(VT_OK, liblogng_init(LOG_SRC_VTSCAND));
    for (int n = 0; n < kLines; n++)
        ASSERT_EQ(VT_OK, Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, ("line " + std::to_string(n)).c_str()).send());
    // Taken before the stop, and more lines behind the run.
    ASSERT_TRUE(poll_until([&] { return count_holding(read_lines(log), "plugin 'gate' is stuck") == 1; }));
    for (int n = kLines; n < 2 * kLines; n++)
        ASSERT_EQ(VT_OK, Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, ("line " + std::to_string(n)).c_str()).send());
    std::vector<std::string> lines = stop_and_read();
    EXPECT_EQ(count_holding(lines, ": line "), 2u * kLines);
    const uint64_t written = read_lines(inst.path("var/gate.log")).size();
    EXPECT_GT(told_unknown(lines, "gate"), 0u) << "the run's lines were not told";
    EXPECT_EQ(written + told_unknown(lines, "gate") + told_lost(lines, "gate"), 2u * kLines)
        << written << " written, " << told_unknown(lines, "gate") << " of unknown fate, " << told_lost(lines, "gate")
        << " lost";
    unlink(inst.path("var/gate-close-held").c_str());
}

// A stop while a plug-in is idle and its file hangs, so that the write of
// its stop line never returns, ends in its time: the stop line goes to the
// plug-in through its worker like any line, and the stop leaves that
// worker inside its call. Every line was written by both plug-ins before
// the hang, the other plug-in's log ends with its stop line, and the hung
// plug-in's stop line never came.
TEST_F(Vtlogd, AStopEndsInItsTimeWhenAnIdlePlugInsFileHangs)
{
    constexpr int kLines = 20;
    start(with_gate(base_keys(), {}));
    ASSERT_EQ(VT_OK, liblogng_init(LOG_SRC_VTSCAND));
    std::vector<std::string> sent;
    for (int n = 0; n < kLines; n++) {
        sent.push_back("line " + std::to_string(n));
        ASSERT_EQ(VT_OK, Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, sent.back().c_str()).send());
    }
    ASSERT_TRUE(poll_until([&] { return read_lines(inst.path("var/gate.log")) == sent; }));
    ASSERT_TRUE(poll_until([&] { return count_holding(read_lines(log), ": line ") == kLines; }));
    inst.write_file("var/gate-close-held", "");
    std::vector<std::string> lines = stop_and_read();
    EXPECT_EQ(count_holding(lines, ": line "), static_cast<size_t>(kLines));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(20), "VTLOGD INFO: Vantrel Logger Daemon has stopped");
    EXPECT_EQ(read_lines(inst.path("var/gate.log")), sent);
    struct stat st;
    EXPECT_NE(0, stat(inst.path("var/gate.stop").c_str(), &st)) << "the hung write returned";
    unlink(inst.path("var/gate-close-held").c_str());
}

// A stop that finds a plug-in inside a call counts that call's line by what
// becomes of it: a call that returns before the daemon ends delivered its
// line (it is written once), and nothing is told of it.
TEST_F(Vtlogd, ALineWhoseCallEndsDuringTheStopIsCountedByItsResult)
{
    // Longer than the 3 seconds a stop gives the workers, shorter than the
    // half second more that a call then has.
    inst.write_file("var/gate-slow", "3300");
    Keys keys = base_keys();
    keys.insert(keys.end(), {{"/VTUX/LoggerDaemon/Plugins/Enum/gateone", ""}, {kSpecs + "*.*/gateone", "y"}});
    start(keys);
    ASSERT_EQ(VT_OK, liblogng_init(LOG_SRC_VTSCAND));
    ASSERT_EQ(VT_OK, Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, "slow line").send());
    ASSERT_TRUE(poll_until([&] { return count_ending(read_lines(log), ": slow line") == 1; }));
    std::vector<std::string> lines = stop_and_read();
    EXPECT_EQ(read_lines(inst.path("var/gate.log")), std::vector<std::string>{"slow line"});
    EXPECT_EQ(told_lost(lines, "gateone"), 0u);
    EXPECT_EQ(told_unknown(lines, "gateone"), 0u);
}

// A reload reads its settings from the registry while the plug-ins in force
// go on and senders are answered: with the registry held still in the
// middle of a reload (as a registry that peers keep busy would be), lines
// keep being answered and written all along; the new settings take over
// once the registry answers.
TEST_F(Vtlogd, AReloadWaitingForTheRegistryHoldsUpNoSender)
{
    // The registry's clients wait XREG_TIMEOUT_MS for an answer, however
    // loaded the machine: the registry is held still for half of that, so
    // that the reload goes on once it answers. A round in which the reload
    // was not seen waiting for it, or the lines did not come within that
    // time, shows nothing and is made again.
    const auto kHold = std::chrono::milliseconds(XREG_TIMEOUT_MS / 2);
    constexpr int kRounds = 3;
    constexpr size_t kLines = 10;
    start(base_keys());
    ASSERT_TRUE(wait_lines(log, 1));
    const pid_t registry = regd.pid();
    const pid_t logger = logd.pid();
    ASSERT_GT(registry, 0);
    ASSERT_GT(logger, 0);
    // Straight to the daemon: the logging client would read what the
    // logger takes from the registry first.
    std::atomic<size_t> answered{0};
    std::atomic<int> failed{0};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        lipc_handle *client = nullptr;
        if (LIPC_client_init(&client, "vtlogd") != VT_OK) {
            failed++;
            return;
        }
        while (!stop)
            if (send_straight(client, "while " + std::to_string(answered.load()), 30000) == VT_OK)
                answered++;
            else
                failed++;
        LIPC_client_uninit(client);
    });
    std::string written_to = log;
    bool shown = false;
    for (int round = 0; round < kRounds && !shown; round++) {
        const std::string next = inst.path("var/log/round" + std::to_string(round) + ".log");
        ASSERT_EQ(0, xreg_set_string((kSpecs + "*.*/plainlog/Path").c_str(), next.c_str()));
        // The notification is on its way once the write is answered.
        ASSERT_EQ(0, xreg_set_string("/temp/UpdateSettings/vtlogd", "1"));
        ASSERT_EQ(0, kill(registry, SIGSTOP));
        const auto held_until = Clock::now() + kHold;
        // The reload's read waits for the registry's answer: the logger's
        // main thread polls one descriptor with seconds to wait, where it
        // otherwise never waits longer than a pass of its loop.
        const bool reading = vt_test::poll_until_before(
            [&] {
                std::optional<vt_test::blocked_call> call = vt_test::blocked_call_of(logger, logger);
                return call.has_value() && call->polls(1, 1000);
            },
            held_until);
        const size_t answered_before = answered;
        const size_t written_before = count_holding(read_lines(written_to), ": while ");
        auto lines_went_through = [&] {
            return answered >= answered_before + kLines &&
                   count_holding(read_lines(written_to), ": while ") >= written_before + kLines;
        };
        const bool going = reading && vt_test::poll_until_before(lines_went_through, held_until);
        ASSERT_EQ(0, kill(registry, SIGCONT));
        shown = going;
        // The new settings take over, the reload read in time.
        EXPECT_TRUE(poll_until([&] { return count_holding(read_lines(next), ": while ") > 0; }))
            << "round " << round << ": the reload did not end";
        written_to = next;
    }
    stop = true;
    sender.join();
    EXPECT_TRUE(shown) << "in " << kRounds << " rounds no reload was seen waiting for the registry while " << kLines
                       << " lines were answered and written (" << answered << " answered)";
    EXPECT_EQ(failed, 0);
}

// A reload applies the queue's limits it reads: the size check comes round
// at the new MsgQGCCycle, drops a stuck plug-in's lines only beyond the new
// MsgQMaxSize, and the loss is told with the limit that dropped them.
TEST_F(Vtlogd, AReloadAppliesTheQueueLimitsItReads)
{
    start(with_gate(base_keys(), {{"MsgQMaxSize", "50"}, {"MsgQGCCycle", "3600"}}));
    ASSERT_EQ(0, xreg_set_string("/VTUX/LoggerDaemon/Config/PerformanceTunning/MsgQMaxSize", "500"));
    ASSERT_EQ(0, xreg_set_string("/VTUX/LoggerDaemon/Config/PerformanceTunning/MsgQGCCycle", "5"));
    std::string marker = inst.path("var/log/reloaded.log");
    ASSERT_EQ(0, xreg_set_string((kSpecs + "*.*/plainlog/Path").c_str(), marker.c_str()));
    ASSERT_EQ(0, xreg_set_string("/temp/UpdateSettings/vtlogd", "1"));
    ASSERT_EQ(VT_OK, liblogng_init(LOG_SRC_VTSCAND));
    ASSERT_TRUE(poll_until([&] {
        Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, "reloaded?").send();
        return count_holding(read_lines(marker), ": reloaded?") > 0;
    }));
    inst.write_file("var/gate-closed", "");
    ASSERT_EQ(VT_OK, Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, "held").send());
    ASSERT_TRUE(poll_until([&] { return count_holding(read_lines(marker), "plugin 'gate' is stuck") == 1; }));
    constexpr int kLines = 700;
    for (int n = 0; n < kLines; n++)
        ASSERT_EQ(VT_OK, Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, ("line " + std::to_string(n)).c_str()).send());
    liblogng_uninit();
    ASSERT_TRUE(poll_until([&] { return told_lost(read_lines(marker), "gate") > 0; }));
    // What lies beyond the new limit: fewer than 200 when the worker holds
    // some, a few more with lines of the daemon's own that the plug-in also
    // takes; never anywhere near the 650 beyond the old one.
    EXPECT_LT(told_lost(read_lines(marker), "gate"), kLines - 450u);
    EXPECT_EQ(told_lost(read_lines(marker), "gate"), told_lost(read_lines(marker), "gate", "MsgQMaxSize (500)"));
    unlink(inst.path("var/gate-closed").c_str());
}

// Lines the queue drops are told with the plug-in's name, their count and
// why, whether or not the plug-in comes back: the age check drops the old
// lines of a plug-in that works but has fallen far behind (each of its calls
// returns in time, so it is not stuck); the size check drops those of a
// plug-in stuck inside a call, told while it still is. Each line the
// plug-in was sent is either written by it or counted in a told line.
TEST_F(Vtlogd, LinesTheQueueDropsAreToldWithTheirCountWhetherOrNotThePlugInComesBack)
{
    constexpr int kLines = 100;
    // Working: 200 ms a line, so that lines wait longer than MsgQTTL (5 s).
    inst.write_file("var/gate-slow", "200");
    start(with_gate(base_keys(), {{"MsgQTTL", "5"}}));
    ASSERT_EQ(VT_OK, liblogng_init(LOG_SRC_VTSCAND));
    for (int n = 0; n < kLines; n++)
        ASSERT_EQ(VT_OK, Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, ("old " + std::to_string(n)).c_str()).send());
    liblogng_uninit();
    ASSERT_TRUE(poll_until([&] { return told_lost(read_lines(log), "gate", "MsgQTTL (5 seconds)") > 0; }));
    unlink(inst.path("var/gate-slow").c_str());
    auto gate_old = [&] { return count_holding(read_lines(inst.path("var/gate.log")), "old "); };
    EXPECT_TRUE(poll_until([&] { return gate_old() + told_lost(read_lines(log), "gate") == kLines; }))
        << gate_old() << " written, " << told_lost(read_lines(log), "gate") << " told lost";
    EXPECT_EQ(count_holding(read_lines(log), "is stuck"), 0u) << "it was working";
}

TEST_F(Vtlogd, LinesTheSizeCheckDropsAreToldWhileThePlugInIsStillStuck)
{
    constexpr int kLines = 30;
    constexpr int kMaximum = 5;
    inst.write_file("var/gate-closed", "");
    start(with_gate(base_keys(), {{"MsgQMaxSize", std::to_string(kMaximum)}, {"MsgQGCCycle", "5"}}));
    ASSERT_EQ(VT_OK, liblogng_init(LOG_SRC_VTSCAND));
    for (int n = 0; n < kLines; n++)
        ASSERT_EQ(VT_OK, Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, ("line " + std::to_string(n)).c_str()).send());
    liblogng_uninit();
    // All but the line inside the call and the newest MsgQMaxSize.
    constexpr uint64_t kDropped = kLines - 1 - kMaximum;
    EXPECT_TRUE(poll_until([&] { return told_lost(read_lines(log), "gate", "MsgQMaxSize (5)") == kDropped; }));
    EXPECT_EQ(count_holding(read_lines(log), "plugin 'gate' works again"), 0u);
    unlink(inst.path("var/gate-closed").c_str());
    EXPECT_TRUE(poll_until([&] { return read_lines(inst.path("var/gate.log")).size() == kLines - kDropped; }));
    EXPECT_TRUE(poll_until([&] { return count_holding(read_lines(log), "plugin 'gate' works again") == 1; }));
    EXPECT_EQ(told_lost(read_lines(log), "gate"), kDropped) << "told once";
}

// A plug-in that gives up on messages tells the daemon how many and why
// (logger_plugin_undelivered); the daemon tells it through the other
// plug-ins, also what it gave up on just before a stop.
TEST_F(Vtlogd, WhatAPlugInCouldNotDeliverIsToldWithItsCountAndReason)
{
    Keys keys = base_keys();
    keys.insert(keys.end(), {{"/VTUX/LoggerDaemon/Plugins/Enum/lossy", ""}, {kSpecs + "*.*/lossy", "y"}});
    start(keys);
    const std::string why = "the test asked it to fail";
    ASSERT_EQ(VT_OK, liblogng_init(LOG_SRC_VTSCAND));
    for (int n = 0; n < 10; n++) {
        std::string text = (n % 3 == 0 ? "fail " : "keep ") + std::to_string(n);
        ASSERT_EQ(VT_OK, Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, text.c_str()).send());
    }
    EXPECT_TRUE(poll_until([&] { return told_lost(read_lines(log), "lossy", why) == 4; }));
    EXPECT_TRUE(poll_until([&] { return read_lines(inst.path("var/lossy.log")).size() == 6; }));
    for (int n = 0; n < 2; n++)
        ASSERT_EQ(VT_OK, Request(LOG_MSG_INFO).set(LOG_P_MESSAGE, "fail at the end").send());
    liblogng_uninit();
    vt_test::RunResult stopped = logd.stop();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(told_lost(read_lines(log), "lossy", why), 6u);
    EXPECT_EQ(told_lost(read_lines(log), "lossy"), 6u);
}
