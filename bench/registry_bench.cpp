// Registry get/set requests per second through the registry client against a
// running vtregd, side by side with redis-server on a unix socket driven by
// redis-benchmark with the same number of clients. Run by hand:
//   build/bin/registry_bench [seconds-per-run]
// Each figure is the best of three runs.
#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string> &argv, const std::string &out_file)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int run_to_end(const std::vector<std::string> &argv, const std::string &out_file)
{
    pid_t pid = spawn(argv, out_file);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool wait_for(const std::string &path, int seconds)
{
    auto until = Clock::now() + std::chrono::seconds(seconds);
    struct stat st;
    while (Clock::now() < until) {
        if (stat(path.c_str(), &st) == 0)
            return true;
        std::this_thread::yield();
    }
    return false;
}

std::string slurp(const std::string &path)
{
    std::string out;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
    }
    return out;
}

// Requests per second of one operation with `clients` threads.
double registry_rate(bool set, int clients, double seconds)
{
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            std::string key = "/bench/key" + std::to_string(t);
            char buf[64];
            long n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                int rc = set ? xreg_set_string(key.c_str(), "xxx") : xreg_get_string(key.c_str(), buf, sizeof buf);
                if (rc != 0)
                    failures++;
                ++n;
            }
            done += n;
        });
    }
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : threads)
        t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (failures > 0)
        fprintf(stderr, "warning: %d failed registry requests\n", failures.load());
    return static_cast<double>(done) / elapsed;
}

// redis-benchmark --csv prints "test","rps",...
double redis_rate(const std::string &sock, const char *test, int clients, const std::string &out)
{
    std::string requests = std::to_string(clients == 1 ? 100000 : 400000);
    run_to_end({"redis-benchmark", "-s", sock, "-c", std::to_string(clients), "-n", requests, "-t", test, "--csv"},
               out);
    std::string text = slurp(out);
    std::string want = std::string("\"") + (strcmp(test, "get") == 0 ? "GET" : "SET") + "\",\"";
    size_t pos = text.find(want);
    return pos == std::string::npos ? 0.0 : atof(text.c_str() + pos + want.size());
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    char tmpl[] = "/tmp/vt-regbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    std::string root = tmpl;
    std::string etc = root + "/etc", run = root + "/run";
    mkdir(etc.c_str(), 0700);
    mkdir(run.c_str(), 0700);
    setenv("VT_INSTALL_DIR", root.c_str(), 1);
    setenv("VTSOCKPATH", run.c_str(), 1);
    xs_store *seed = xs_alloc();
    for (int t = 0; t < 8; ++t)
        xs_set_string(seed, ("/bench/key" + std::to_string(t)).c_str(), "xxx");
    xs_save_to_file(seed, (etc + "/vtsettings.xml").c_str());
    xs_free(seed);

    std::string vtregd = std::string(VT_TEST_BIN_DIR) + "/vtregd";
    if (run_to_end({vtregd, "-s"}, root + "/vtregd.out") != 0) {
        fprintf(stderr, "vtregd did not start: %s\n", slurp(root + "/vtregd.out").c_str());
        return 1;
    }
    libxreg_init();

    std::string redis_sock = root + "/redis.sock";
    pid_t redis = spawn({"redis-server", "--port", "0", "--unixsocket", redis_sock, "--save", "", "--appendonly",
                         "no", "--dir", root},
                        root + "/redis.out");
    bool redis_up = wait_for(redis_sock, 10);

    printf("%-6s %-8s %14s %14s %8s\n", "op", "clients", "vtregd req/s", "redis req/s", "ratio");
    for (int clients : {1, 8}) {
        for (bool set : {false, true}) {
            // Best of three runs each: the machine is shared, and the best run
            // is the one least disturbed by others.
            double ours = 0, theirs = 0;
            for (int rep = 0; rep < 3; ++rep) {
                ours = std::max(ours, registry_rate(set, clients, seconds));
                if (redis_up)
                    theirs = std::max(theirs, redis_rate(redis_sock, set ? "set" : "get", clients, root + "/rb.out"));
            }
            printf("%-6s %-8d %14.0f %14.0f %8.2f\n", set ? "SET" : "GET", clients, ours, theirs,
                   theirs > 0 ? ours / theirs : 0.0);
        }
    }

    libxreg_uninit();
    run_to_end({vtregd, "-k"}, root + "/vtregd-stop.out");
    if (redis > 0) {
        kill(redis, SIGTERM);
        waitpid(redis, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
