// Log messages per second through vtlogd and plainlog, from 1 and 4 sending
// processes, against the same lines written straight to a file by one
// process and against raw local-IPC round trips from as many client
// processes to a trivial server with as many threads as vtlogd receives on.
// Every message is one acknowledged round trip; every line must arrive in
// the file. Run by hand:
//   build-bench/bin/log_bench [runs=5] [lines per pass=300000]
//   build-bench/bin/log_bench --short     (2 runs of 2 000 lines)
// prints each run and the min/median/max of the ratios, with the load average;
// the passes of a run take turns at going first.
// Every pass, raw LIPC included, sends the same number of lines. The first
// tens of milliseconds of a pass (processes and threads starting, spreading
// over the processors) run far slower than the rest, and in short passes
// weigh on the figures, for 4 clients more than for 1; passes of 300,000
// lines (about three seconds for one sender, one for four) are mostly the
// steady state.
// The senders of a pass take their lines from one pool, as the clients of
// redis-benchmark take their requests from one count, so that the pass
// measures what the logger gets through while they all send. A pass in
// which every sender sends an equal share is run beside it: it lasts as
// long as its slowest sender, and with 4 senders and 4 receivers that spin
// and a writer, more threads want a processor than 8 processors have, so
// the scheduler may leave one sender sharing a processor with its receiver
// for the whole pass; that pass's rate while all 4 were sending (until the
// first was done) is given as well.
#include <vtux/liblog.h>
#include <vtux/lipc.h>
#include <vtux/request.h>
#include <vtux/xsettings.h>

#include "bench/bench_stats.h"

#include <vt_test/daemon_process.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
int g_messages = 300000; // lines per pass
const std::string kText = "scan of /srv/share/some/file.doc finished: clean";

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t line_count(const std::string &path)
{
    std::ifstream in(path);
    size_t n = 0;
    std::string line;
    while (std::getline(in, line))
        n++;
    return n;
}

// The size of a file in bytes (0 when it is not there).
off_t file_size(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The lines written to a file past `from` bytes: the timed wait for the last
// lines reads only what they added, not the whole log again every time.
size_t lines_after(const std::string &path, off_t from)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t n = 0;
    char buf[65536];
    ssize_t got;
    while ((got = pread(fd, buf, sizeof buf, from)) > 0) {
        n += static_cast<size_t>(std::count(buf, buf + got, '\n'));
        from += got;
    }
    close(fd);
    return n;
}

// The complete lines past `from` bytes that end with `text`.
size_t lines_ending_with(const std::string &path, off_t from, const std::string &text)
{
    std::ifstream in(path);
    in.seekg(from);
    size_t n = 0;
    std::string line;
    while (std::getline(in, line) && !in.eof())
        n += line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
    return n;
}

// Runs `body` in `count` forked processes at once and waits for them; the
// number of processes that did not end with status 0 (what `body` returns).
int in_processes(int count, const std::function<int(int)> &body)
{
    std::vector<pid_t> kids;
    for (int p = 0; p < count; p++) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(body(p));
        kids.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return failed;
}

size_t g_lost = 0; // lines that never arrived, over every run

// What the sending processes of one pass share: the lines handed out of
// the pass's pool, each one's count of acknowledged lines (a cache line
// each), and the total and the time when the first of them was done, i.e.
// while every sender was still sending.
struct SenderBoard {
    struct alignas(64) Slot {
        std::atomic<long> acknowledged{0};
    };
    static constexpr int kMost = 16;
    Slot slots[kMost];
    alignas(64) std::atomic<long> handed_out{0};
    std::atomic<bool> first_done{false};
    long lines_while_all = 0;
    double seconds_while_all = 0;
};

SenderBoard *g_board = nullptr; // shared with the senders (fork); made once in main

// How the lines of a pass go to its senders: from one pool, or an equal
// share each.
enum class Shares { pool, equal };

// Gets the board ready for a pass.
void reset_board()
{
    for (auto &slot : g_board->slots)
        slot.acknowledged = 0;
    g_board->handed_out = 0;
    g_board->first_done = false;
    g_board->lines_while_all = 0;
    g_board->seconds_while_all = 0;
}

// Whether a sender that has sent `sent` lines of a pass of `senders` sends
// another one.
bool next_line(Shares shares, int senders, long sent)
{
    long total = g_messages / senders * senders;
    if (shares == Shares::equal)
        return sent < total / senders;
    return g_board->handed_out.fetch_add(1, std::memory_order_relaxed) < total;
}

// A pass's lines per second: in total, counted until every line is in the
// file, and while all its senders sent (with equal shares a pass ends with
// the slowest sender alone; this is its rate without that tail).
struct PassRate {
    double total = 0;
    double while_all = 0;
};

// The rates of `senders` processes sending the pass's lines as `shares`
// says; each line is checked in the file after.
PassRate through_vtlogd(int senders, Shares shares, const std::string &log)
{
    off_t before = file_size(log);
    reset_board();
    auto start = Clock::now();
    int failed = in_processes(senders, [&](int index) {
        liblogng_init(LOG_SRC_VTSCAND);
        int failures = 0;
        auto &mine = g_board->slots[index % SenderBoard::kMost].acknowledged;
        for (long n = 0; next_line(shares, senders, n); n++) {
            failures += liblogng_log_string(LOG_MSG_INFO, "%s", kText.c_str()) != 0;
            mine.store(n + 1, std::memory_order_relaxed);
        }
        if (!g_board->first_done.exchange(true)) {
            g_board->seconds_while_all = seconds_since(start);
            long total = 0;
            for (auto &slot : g_board->slots)
                total += slot.acknowledged.load(std::memory_order_relaxed);
            g_board->lines_while_all = total;
        }
        liblogng_uninit();
        return failures != 0 ? 1 : 0;
    });
    double while_all = g_board->seconds_while_all > 0 ? g_board->lines_while_all / g_board->seconds_while_all : 0;
    size_t sent = static_cast<size_t>(g_messages / senders * senders);
    size_t got = lines_after(log, before);
    while (got < sent && seconds_since(start) < 120) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        got = lines_after(log, before);
    }
    double elapsed = seconds_since(start);
    got = std::min(got, lines_ending_with(log, before, " INFO: " + kText));
    if (got < sent || failed != 0) {
        g_lost += sent - std::min(got, sent);
        printf("  %d sender(s): %zu of %zu lines arrived%s\n", senders, got, sent,
               failed != 0 ? " (a sender failed)" : "");
    }
    return {static_cast<double>(std::min(got, sent)) / elapsed, while_all};
}

double straight_to_file(const std::string &path)
{
    auto start = Clock::now();
    FILE *f = fopen(path.c_str(), "a");
    for (int n = 0; n < g_messages; n++) {
        time_t now = time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        fprintf(f, "%02d/%02d/%d %02d:%02d:%02d %s %s: %s\n", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec, "VTSCAND", "INFO", kText.c_str());
        fflush(f);
    }
    fclose(f);
    return g_messages / seconds_since(start);
}

// Round trips per second of `clients` processes, each with its own
// connection and taking its requests from one pool as the senders do,
// against a trivial server that answers as vtlogd does (an empty tree) on
// as many threads as vtlogd receives on: the same work as the senders'
// minus the logger's. Every reply is checked.
double raw_lipc_round_trips(int clients)
{
    constexpr int kServerThreads = 4;
    lipc_handle *server = nullptr;
    LIPC_server_init(&server, "vtlogbench");
    LIPC_server_start(server);
    std::atomic<bool> stop{false};
    request_node *empty = nullptr;
    requestInitRoot(&empty);
    void *reply = nullptr;
    uint32_t reply_length = 0;
    requestSaveTree(empty, &reply, &reply_length);
    __requestFreeNode(empty, 1, 1);
    std::vector<std::thread> workers;
    for (int t = 0; t < kServerThreads; t++)
        workers.emplace_back([&] {
            while (!stop) {
                lipc_connection *c = nullptr;
                void *payload = nullptr;
                uint32_t len = 0;
                if (LIPC_server_recv_request(server, &c, nullptr, nullptr, &payload, &len, 100) != VT_OK)
                    continue;
                LIPC_server_send_request_reply(server, c, nullptr, reply, reply_length, -1);
                LIPC_server_destroy_request(server, c);
            }
        });
    reset_board();
    auto start = Clock::now();
    int failed = in_processes(clients, [&](int) {
        lipc_handle *client = nullptr;
        LIPC_client_init(&client, "vtlogbench");
        std::vector<char> payload(120, 'x');
        int failures = 0;
        for (long n = 0; next_line(Shares::pool, clients, n); n++) {
            lipc_request *rq = nullptr;
            uint32_t zero = 0;
            void *data = nullptr;
            uint32_t length = 0;
            core_error_code rc = LIPC_client_send_request(client, &rq, nullptr, nullptr, payload.data(),
                                                          static_cast<uint32_t>(payload.size()), &zero, &data,
                                                          &length, 5000);
            failures += rc != VT_OK || length != reply_length;
            if (rq != nullptr)
                LIPC_client_destroy_request(client, rq);
        }
        LIPC_client_uninit(client);
        return failures != 0 ? 1 : 0;
    });
    double rate = g_messages / clients * clients / seconds_since(start);
    stop = true;
    for (std::thread &t : workers)
        t.join();
    LIPC_server_uninit(server);
    free(reply);
    if (failed != 0)
        printf("  raw LIPC, %d client(s): %d failed\n", clients, failed);
    return rate;
}

} // namespace

int main(int argc, char **argv)
{
    const bool brief = vt_bench::short_mode(argc, argv);
    int runs = brief ? vt_bench::kShortRounds : argc > 1 ? atoi(argv[1]) : 5;
    if (brief)
        g_messages = 2000;
    else if (argc > 2)
        g_messages = atoi(argv[2]);
    if (runs <= 0 || g_messages < 4) {
        fprintf(stderr, "usage: %s [runs] [lines per pass]\n", argv[0]);
        return 2;
    }
    void *shared = mmap(nullptr, sizeof(SenderBoard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    g_board = new (shared) SenderBoard;
    vt_test::TempInstall inst;
    inst.write_file("var/log/.keep", "");
    std::string log = inst.path("var/log/bench.log");
    const std::string specs = "/VTUX/LoggerDaemon/Config/Messages/Enum/*.*/plainlog";
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({
                                              {"/VTUX/LoggerDaemon/Plugins/BasePath", VT_TEST_LIB_DIR},
                                              {"/VTUX/LoggerDaemon/Plugins/Enum/plainlog", ""},
                                              {specs, "y"},
                                              {specs + "/Path", log},
                                          }));
    vt_test::DaemonProcess regd(inst, std::string(VT_TEST_BIN_DIR) + "/vtregd", "vtregd", "vtregd.pid");
    vt_test::DaemonProcess logd(inst, std::string(VT_TEST_BIN_DIR) + "/vtlogd", "vtlogd", "vtlogd.pid");
    if (regd.start().status != 0 || logd.start().status != 0) {
        fprintf(stderr, "could not start vtregd and vtlogd\n");
        return 1;
    }
    while (line_count(log) < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    printf("%d messages per pass, %d runs; load average before: %s\n", g_messages, runs,
           vt_bench::load_average().c_str());
    printf("%4s %12s %12s %12s %12s %12s %12s\n", "run", "raw 1/s", "raw 4/s", "1 sender/s", "4 senders/s",
           "4 equal/s", "file/s");
    std::vector<double> one_raw, four_one, four_raw, raw_scaling, one_file, equal_one, equal_all_one;
    for (int run = 1; run <= runs; run++) {
        double raw = 0, one = 0, raw4 = 0, four = 0, direct = 0;
        PassRate equal{};
        // The passes take turns at going first.
        const std::function<void()> passes[] = {
            [&] { raw = raw_lipc_round_trips(1); },
            [&] { one = through_vtlogd(1, Shares::pool, log).total; },
            [&] { raw4 = raw_lipc_round_trips(4); },
            [&] { four = through_vtlogd(4, Shares::pool, log).total; },
            [&] { equal = through_vtlogd(4, Shares::equal, log); },
            [&] { direct = straight_to_file(inst.path("var/log/direct.log")); },
        };
        constexpr size_t kPasses = sizeof passes / sizeof passes[0];
        for (size_t k = 0; k < kPasses; k++)
            passes[(k + static_cast<size_t>(run)) % kPasses]();
        printf("%4d %12.0f %12.0f %12.0f %12.0f %12.0f %12.0f\n", run, raw, raw4, one, four, equal.total, direct);
        one_raw.push_back(one / raw);
        four_one.push_back(four / one);
        four_raw.push_back(four / raw4);
        raw_scaling.push_back(raw4 / raw);
        one_file.push_back(one / direct);
        equal_one.push_back(equal.total / one);
        equal_all_one.push_back(equal.while_all / one);
    }
    printf("ratios:\n");
    vt_bench::print_spread("1 sender / raw LIPC, 1 client", one_raw);
    vt_bench::print_spread("4 senders / 1 sender (total)", four_one);
    vt_bench::print_spread("  with equal shares, until the last was done", equal_one);
    vt_bench::print_spread("  with equal shares, while all 4 were sending", equal_all_one);
    vt_bench::print_spread("4 senders / raw LIPC, 4 clients", four_raw);
    vt_bench::print_spread("raw LIPC, 4 clients / 1 client", raw_scaling);
    vt_bench::print_spread("1 sender / the same lines straight to a file", one_file, "%.3f");
    printf("lines lost: %zu; load average after: %s\n", g_lost, vt_bench::load_average().c_str());
    logd.stop();
    regd.stop();
    return g_lost == 0 ? 0 : 1;
}
