// Files per second through vtscand (1 and 8 clients of the scan client)
// against the stand-in engine called in-process and, in the same run, against
// clamd (Debian's clamav-daemon) scanning the same files by path. The
// headline is the daemon's overhead per request over the in-process engine,
// in raw local-IPC round trips, beside the vtscand/clamd ratio; a first pass
// before any warm-up burst is reported on its own. Run by hand:
//   build-bench/bin/scan_bench [small-files] [large-files] [rounds]
//   build-bench/bin/scan_bench --short    (200 and 2 files, 2 rounds)
// Every figure is the min/median/max of `rounds` passes (default 5), the two
// daemons taking turns; the load average is printed before and after.
// clamd is started by the benchmark itself, in the foreground, on a unix
// socket in the temporary installation, with a configuration and a
// one-signature database of its own (no network, no updates, no logging).
// Without clamd installed that column is skipped. The stand-in is a byte
// search and clamd a full engine, so that column weighs the engines more than
// the daemons; the race between the daemons on one engine is the other mode:
//   build-bench/bin/scan_bench --clamav ...   (bench/scan_engine_race.cpp)
// and the engine module against clamscan on zip bombs is a third:
//   build-bench/bin/scan_bench --bombs ...    (bench/scan_bombs.cpp)
#include <vtux/libscan.h>
#include <vtux/lipc.h>
#include <vtux/vtcore.h>
#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include "bench/bench_stats.h"
#include "bench/clamd.h"
#include "bench/scan_bombs.h"
#include "bench/scan_clients.h"
#include "bench/scan_engine_race.h"

#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <vtux/liblog.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vt_bench;
using Clock = std::chrono::steady_clock;

std::string test_virus()
{
    std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    return s + "EICAR-STANDARD-ANTIVIRUS-" + "TEST-FILE!$H+H*";
}

std::vector<std::string> make_files(const vt_test::TempInstall &inst, const char *prefix, int count, size_t size)
{
    std::vector<std::string> files;
    std::string body(size, 'a');
    for (int i = 0; i < count; i++) {
        std::string content = body;
        if (i % 10 == 0)
            content.replace(size / 2, test_virus().size(), test_virus());
        std::string name = std::string("files/") + prefix + std::to_string(i);
        inst.write_file(name, content);
        files.push_back(inst.path(name));
    }
    return files;
}

uint32_t quiet_callback(uint32_t, core_object_info *)
{
    return CORE_ANSWER_NONE;
}

double in_process(const std::string &plugins, const std::vector<std::string> &files)
{
    void *lib = dlopen((std::string(VT_TEST_LIB_DIR) + "/vtcore.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    auto init = reinterpret_cast<CoreInitEx_t>(dlsym(lib, "CoreInitEx"));
    auto make = reinterpret_cast<CoreNewInstance_t>(dlsym(lib, "CoreNewInstance"));
    auto drop = reinterpret_cast<CoreDeleteInstance_t>(dlsym(lib, "CoreDeleteInstance"));
    auto set = reinterpret_cast<CoreSet_t>(dlsym(lib, "CoreSet"));
    auto uninit = reinterpret_cast<CoreUninit_t>(dlsym(lib, "CoreUninit"));
    core_init_record record{};
    record.size = CORE_INIT_RECORD_SIZE;
    record.plugin_dir = plugins.c_str();
    record.word7 = 1;
    init(&record);
    core_handle h = make();
    set(h, CORE_SET_CALLBACK, reinterpret_cast<uintptr_t>(&quiet_callback), 0);
    auto start = Clock::now();
    for (const std::string &f : files)
        set(h, CORE_SET_SCAN, 1, reinterpret_cast<uintptr_t>(f.c_str()));
    double rate = static_cast<double>(files.size()) / seconds_since(start);
    drop(h);
    uninit();
    dlclose(lib);
    return rate;
}

// Messages per second of the DEBUG line the scan daemon logs twice per scan,
// logged the same way from here (the logging client leaves it out when no
// logger configuration takes it).
double log_round_trips(int count)
{
    if (liblogng_init(LOG_SRC_VTSCAND) != VT_OK)
        return 0;
    auto start = Clock::now();
    for (int i = 0; i < count; i++)
        liblogng_log_string(LOG_MSG_DEBUG, "scanning \"%s\"", "/a/file/of/a/typical/length");
    double rate = count / seconds_since(start);
    liblogng_uninit();
    return rate;
}

// Round trips per second of an empty tree to an in-process server that
// answers at once.
double raw_round_trips(int count)
{
    lipc_handle *server = nullptr, *client = nullptr;
    LIPC_server_init(&server, "bench-echo");
    LIPC_server_start(server);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        while (!stop) {
            lipc_connection *c = nullptr;
            void *payload = nullptr;
            uint32_t length = 0, z1 = 0, z2 = 0;
            if (LIPC_server_recv_request(server, &c, &z1, &z2, &payload, &length, 100) != VT_OK)
                continue;
            LIPC_server_send_request_reply(server, c, nullptr, payload, length, -1);
            LIPC_server_destroy_request(server, c);
        }
    });
    LIPC_client_init(&client, "bench-echo");
    LIPC_client_start(client);
    char payload[64] = {};
    auto start = Clock::now();
    for (int i = 0; i < count; i++) {
        void *reply = nullptr;
        uint32_t length = 0, zero = 0;
        lipc_request *rq = nullptr;
        LIPC_client_send_request(client, &rq, nullptr, nullptr, payload, sizeof payload, &zero, &reply, &length, -1);
        LIPC_client_destroy_request(client, rq);
    }
    double rate = count / seconds_since(start);
    stop = true;
    echo.join();
    LIPC_client_stop(client);
    LIPC_client_uninit(client);
    LIPC_server_stop(server);
    LIPC_server_uninit(server);
    return rate;
}

std::string settings(const vt_test::TempInstall &inst)
{
    xs_store *s = xs_alloc();
    xs_set_string(s, "/", "");
    xs_set_string(s, "/VTUX/ScanDaemon/Core", inst.path("scan/vtcore.so").c_str());
    xs_set_string(s, "/VTUX/ScanDaemon/Plugins", inst.path("scan/Plugins").c_str());
    xs_set_string(s, "/VTUX/ScanDaemon/Threads", "8");
    xs_set_string(s, "/VTUX/LoggerDaemon/Plugins/BasePath", VT_TEST_LIB_DIR);
    xs_set_string(s, "/VTUX/LoggerDaemon/Plugins/Enum/plainlog", "");
    xs_set_string(s, "/VTUX/LoggerDaemon/Config/Messages/Enum/*.error/plainlog", "y");
    xs_set_string(s, "/VTUX/LoggerDaemon/Config/Messages/Enum/*.error/plainlog/Path", inst.path("error.log").c_str());
    std::string path = inst.path("settings.tmp");
    xs_save_to_file(s, path.c_str());
    xs_free(s);
    return vt_test::TempInstall::read_file(path);
}

size_t expected_found(size_t files)
{
    return (files + 9) / 10;
}

// A pass whose verdicts are not the expected ones is reported, not hidden:
// its rate would not compare like with like.
void check(const char *who, const char *label, int clients, const Pass &p, size_t files)
{
    if (p.failed != 0 || p.found != expected_found(files))
        fprintf(stderr, "%s, %s files, %d client(s): %zu infected of %zu expected, %zu without a verdict\n", who,
                label, clients, p.found, expected_found(files), p.failed);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--clamav") == 0)
        return scan_engine_race(argc, argv);
    if (argc > 1 && strcmp(argv[1], "--bombs") == 0)
        return scan_bombs(argc, argv);
    const bool brief = vt_bench::short_mode(argc, argv);
    int small = brief ? 200 : argc > 1 ? atoi(argv[1]) : 10000;
    int large = brief ? 2 : argc > 2 ? atoi(argv[2]) : 100;
    int rounds = brief ? vt_bench::kShortRounds : argc > 3 ? atoi(argv[3]) : 5;
    const int round_trips = brief ? 1000 : 10000;
    if (small <= 0 || large <= 0 || rounds <= 0) {
        fprintf(stderr, "usage: %s [small-files] [large-files] [rounds]\n", argv[0]);
        return 2;
    }
    vt_test::TempInstall inst;
    inst.write_file("scan/vtcore.so", vt_test::TempInstall::read_file(std::string(VT_TEST_LIB_DIR) + "/vtcore.so"));
    inst.write_file("scan/Plugins/update.txt", "Version: 1.0\n");
    inst.write_file("etc/vtsettings.xml", settings(inst));
    std::vector<std::string> small_files = make_files(inst, "s", small, 2048);
    std::vector<std::string> large_files = make_files(inst, "l", large, 4u << 20);

    const std::string bin = VT_TEST_BIN_DIR;
    vt_test::DaemonProcess regd{inst, bin + "/vtregd", "vtregd", "vtregd.pid"};
    vt_test::DaemonProcess logd{inst, bin + "/vtlogd", "vtlogd", "vtlogd.pid"};
    vt_test::DaemonProcess scand{inst, bin + "/vtscand", "vtscand", "vtscand.pid"};
    for (vt_test::DaemonProcess *d : {&regd, &logd, &scand}) {
        vt_test::RunResult r = d->start();
        if (r.status != 0) {
            fprintf(stderr, "a daemon did not start: %s\n", r.err.c_str());
            return 1;
        }
    }
    // A registry client as the scan daemon has one: the logging client reads
    // from it what the logger takes.
    if (libscan_init2() != VT_OK || libxreg_init() != 0)
        return 1;

    std::unique_ptr<vt_bench::Clamd> clamd;
    std::string clamd_program = vt_bench::find_clamd();
    if (clamd_program.empty()) {
        printf("clamd: not installed (Debian package clamav-daemon); its columns are skipped\n");
    } else {
        clamd = std::make_unique<vt_bench::Clamd>(clamd_program, inst.path("clamd"), test_virus());
        if (!clamd->ready()) {
            printf("clamd: did not start; its columns are skipped. Its output:\n%s\n", clamd->output().c_str());
            clamd.reset();
        }
    }

    printf("load average before: %s\n", vt_bench::load_average().c_str());
    std::vector<double> raw_rates, log_rates;
    for (int round = 0; round < rounds; round++) {
        raw_rates.push_back(raw_round_trips(round_trips));
        log_rates.push_back(log_round_trips(round_trips));
    }
    double raw = vt_bench::spread(raw_rates).median, log = vt_bench::spread(log_rates).median;
    double rt_us = 1e6 / raw;
    printf("raw LIPC round trip: %.1f us; the DEBUG line that no logger configuration takes: %.2f us (median)\n",
           rt_us, 1e6 / log);

    // The first pass, before any warm-up burst: cold worker pools and caches.
    {
        double engine = in_process(inst.path("scan/Plugins"), small_files);
        Pass ours = through_daemon(small_files, 1);
        check("vtscand", "small", 1, ours, small_files.size());
        printf("\nfirst pass, no warm-up, small files, 1 client: vtscand %.0f/s", ours.rate);
        if (clamd) {
            Pass peer = through_clamd(*clamd, small_files, 1);
            check("clamd", "small", 1, peer, small_files.size());
            printf(", clamd %.0f/s, vtscand/clamd %.2f", peer.rate, ours.rate / peer.rate);
        }
        printf(", overhead over the engine %.2f round trips\n", (1e6 / ours.rate - 1e6 / engine) / rt_us);
    }

    // A short warm-up of both daemons (worker pools, page cache), untimed.
    std::vector<std::string> warm(small_files.begin(), small_files.begin() + std::min(small, 200));
    through_daemon(warm, 8);
    if (clamd)
        through_clamd(*clamd, warm, 8);

    printf("\nafter a warm-up burst, %d rounds (median rates):\n", rounds);
    printf("%-6s %3s %12s %12s %12s %14s %14s\n", "files", "cl", "engine/s", "vtscand/s", "clamd/s",
           "vtscand/clamd", "vtscand/engine");
    std::vector<double> headline_overhead, headline_ratio;
    for (auto *set : {&small_files, &large_files}) {
        const char *label = set == &small_files ? "small" : "large";
        for (int clients : {1, 8}) {
            // The engine and the two daemons take turns within each round,
            // so that a passing load on the machine hits all of them alike.
            std::vector<double> local, ours, peer;
            for (int round = 0; round < rounds; round++) {
                local.push_back(in_process(inst.path("scan/Plugins"), *set));
                Pass p = through_daemon(*set, clients);
                check("vtscand", label, clients, p, set->size());
                ours.push_back(p.rate);
                if (clamd) {
                    p = through_clamd(*clamd, *set, clients);
                    check("clamd", label, clients, p, set->size());
                    peer.push_back(p.rate);
                    if (set == &small_files && clients == 1)
                        headline_ratio.push_back(ours.back() / peer.back());
                }
                if (set == &small_files && clients == 1)
                    headline_overhead.push_back((1e6 / ours.back() - 1e6 / local.back()) / rt_us);
            }
            double l = vt_bench::spread(local).median, o = vt_bench::spread(ours).median;
            if (clamd) {
                double c = vt_bench::spread(peer).median;
                printf("%-6s %3d %12.0f %12.0f %12.0f %14.2f %14.2f\n", label, clients, l, o, c, o / c, o / l);
            } else {
                printf("%-6s %3d %12.0f %12.0f %12s %14s %14.2f\n", label, clients, l, o, "-", "-", o / l);
            }
        }
    }
    printf("\nsmall files, 1 client, per round:\n");
    vt_bench::print_spread("vtscand overhead over the engine (round trips)", headline_overhead);
    if (clamd)
        vt_bench::print_spread("vtscand / clamd (files per second)", headline_ratio);
    printf("load average after: %s\n", vt_bench::load_average().c_str());

    libscan_uninit2();
    libxreg_uninit();
    clamd.reset();
    scand.stop();
    logd.stop();
    regd.stop();
    return 0;
}
