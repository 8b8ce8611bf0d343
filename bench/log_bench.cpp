// Log messages per second through vtlogd and plainlog, from 1 and 4 sending
// processes, against the same lines written straight to a file by one
// process and against raw local-IPC round trips with one server thread (the
// logger daemon also receives on one thread). Every message is one
// acknowledged round trip; every line must arrive in the file. Run by hand:
//   build-bench/bin/log_bench [runs=5]
// prints each run and the min/median/max of the ratios, with the load average.
#include <vtux/liblog.h>
#include <vtux/lipc.h>
#include <vtux/request.h>
#include <vtux/xsettings.h>

#include "bench/bench_stats.h"

#include <vt_test/daemon_process.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>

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
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 20000;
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


size_t g_lost = 0; // lines that never arrived, over every run

// Messages per second from `senders` processes, each sending its share;
// counted until every line is in the file.
double through_vtlogd(int senders, const std::string &log, size_t lines_before)
{
    auto start = Clock::now();
    std::vector<pid_t> kids;
    for (int p = 0; p < senders; p++) {
        pid_t pid = fork();
        if (pid == 0) {
            liblogng_init(LOG_SRC_VTSCAND);
            int failures = 0;
            for (int n = 0; n < kMessages / senders; n++)
                failures += liblogng_log_string(LOG_MSG_INFO, "%s", kText.c_str()) != 0;
            liblogng_uninit();
            _exit(failures != 0);
        }
        kids.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    size_t expected = lines_before + static_cast<size_t>(kMessages / senders * senders);
    while (line_count(log) < expected && seconds_since(start) < 120)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double elapsed = seconds_since(start);
    size_t got = line_count(log) - lines_before;
    size_t sent = static_cast<size_t>(kMessages / senders * senders);
    if (got < sent || failed != 0) {
        g_lost += sent - std::min(got, sent);
        printf("  %d sender(s): %zu of %zu lines arrived%s\n", senders, got, sent,
               failed != 0 ? " (a sender failed)" : "");
    }
    return static_cast<double>(got) / elapsed;
}

double straight_to_file(const std::string &path)
{
    auto start = Clock::now();
    FILE *f = fopen(path.c_str(), "a");
    for (int n = 0; n < kMessages; n++) {
        time_t now = time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        fprintf(f, "%02d/%02d/%d %02d:%02d:%02d %s %s: %s\n", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec, "VTSCAND", "INFO", kText.c_str());
        fflush(f);
    }
    fclose(f);
    return kMessages / seconds_since(start);
}

double raw_lipc_round_trips()
{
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
    std::thread worker([&] {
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
    lipc_handle *client = nullptr;
    LIPC_client_init(&client, "vtlogbench");
    std::vector<char> payload(120, 'x');
    auto start = Clock::now();
    for (int n = 0; n < kMessages; n++) {
        lipc_request *rq = nullptr;
        uint32_t zero = 0;
        void *data = nullptr;
        uint32_t length = 0;
        LIPC_client_send_request(client, &rq, nullptr, nullptr, payload.data(), static_cast<uint32_t>(payload.size()),
                                 &zero, &data, &length, 5000);
        if (rq != nullptr)
            LIPC_client_destroy_request(client, rq);
    }
    double rate = kMessages / seconds_since(start);
    stop = true;
    worker.join();
    LIPC_client_uninit(client);
    LIPC_server_uninit(server);
    free(reply);
    return rate;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 5;
    if (runs <= 0) {
        fprintf(stderr, "usage: %s [runs]\n", argv[0]);
        return 2;
    }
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

    printf("%d messages per pass, %d runs; load average before: %s\n", kMessages, runs,
           vt_bench::load_average().c_str());
    printf("%4s %12s %12s %12s %12s\n", "run", "raw LIPC/s", "1 sender/s", "4 senders/s", "file/s");
    std::vector<double> one_raw, four_one, four_raw, one_file;
    for (int run = 1; run <= runs; run++) {
        double raw = raw_lipc_round_trips();
        double one = through_vtlogd(1, log, line_count(log));
        double four = through_vtlogd(4, log, line_count(log));
        double direct = straight_to_file(inst.path("var/log/direct.log"));
        printf("%4d %12.0f %12.0f %12.0f %12.0f\n", run, raw, one, four, direct);
        one_raw.push_back(one / raw);
        four_one.push_back(four / one);
        four_raw.push_back(four / 4 / raw);
        one_file.push_back(one / direct);
    }
    printf("ratios:\n");
    vt_bench::print_spread("1 sender / raw LIPC round trips", one_raw);
    vt_bench::print_spread("4 senders / 1 sender (total)", four_one);
    vt_bench::print_spread("4 senders, each / raw LIPC round trips", four_raw);
    vt_bench::print_spread("1 sender / the same lines straight to a file", one_file, "%.3f");
    printf("lines lost: %zu; load average after: %s\n", g_lost, vt_bench::load_average().c_str());
    logd.stop();
    regd.stop();
    return g_lost == 0 ? 0 : 1;
}
