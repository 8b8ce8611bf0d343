// Files per second through vtscand (1 and 8 clients of the scan client)
// against the stand-in engine called in-process, and the per-request
// overhead against a raw local-IPC round trip. Run by hand:
//   build/bin/scan_bench [small-files] [large-files]
#include <vtux/libscan.h>
#include <vtux/lipc.h>
#include <vtux/vtcore.h>
#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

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

double through_daemon(const std::vector<std::string> &files, int clients)
{
    std::atomic<size_t> next{0};
    std::atomic<int> failures{0};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++)
        threads.emplace_back([&] {
            for (size_t i; (i = next++) < files.size();) {
                libscan_request r;
                libscan_request_init(&r);
                r.path = files[i].c_str();
                failures += libscan_send_request(&r) != VT_OK;
                libscan_request_uninit(&r);
            }
        });
    for (auto &t : threads)
        t.join();
    double rate = static_cast<double>(files.size()) / seconds_since(start);
    if (failures)
        fprintf(stderr, "%d requests failed\n", failures.load());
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

} // namespace

int main(int argc, char **argv)
{
    int small = argc > 1 ? atoi(argv[1]) : 10000;
    int large = argc > 2 ? atoi(argv[2]) : 100;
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
    if (libscan_init2() != VT_OK)
        return 1;
    double raw = raw_round_trips(20000);
    printf("raw LIPC round trips/s: %.0f\n", raw);
    printf("%-8s %14s %14s %14s %10s %10s\n", "files", "in-process/s", "1 client/s", "8 clients/s", "1c ratio",
           "8c ratio");
    for (auto *set : {&small_files, &large_files}) {
        const char *label = set == &small_files ? "small" : "large";
        double local = in_process(inst.path("scan/Plugins"), *set);
        double one = through_daemon(*set, 1);
        double eight = through_daemon(*set, 8);
        printf("%-8s %14.0f %14.0f %14.0f %10.2f %10.2f\n", label, local, one, eight, one / local, eight / local);
        if (set == &small_files)
            printf("per-request overhead over the engine: %.1f us; a raw round trip: %.1f us\n",
                   1e6 / one - 1e6 / local, 1e6 / raw);
    }
    libscan_uninit2();
    scand.stop();
    logd.stop();
    regd.stop();
    return 0;
}
