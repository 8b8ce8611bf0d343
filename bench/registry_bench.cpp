// Registry get/set requests per second through the registry client against a
// running vtregd, side by side with redis-server on a unix socket driven by
// redis-benchmark with the same number of clients and the same value size
// (3 bytes), and the server's CPU time per request (vtregd's process against
// redis-server's). With several clients redis-benchmark is run twice: as it
// runs by default (every connection driven from one thread, so that one
// wake-up of it collects several replies) and with a thread per connection,
// the way the registry's clients are driven (each reply wakes its own
// thread, which costs the server a wake-up per request). vtregd is likewise
// driven both ways with several clients: through the registry client, a
// thread per connection, and from one thread that keeps a request in flight
// on each of its connections, speaking the local-IPC and registry wire
// formats itself as redis-benchmark speaks redis's. 1 client is measured
// before and after the 8-client rounds; in each run vtregd and redis take
// turns at going first. Every answer is checked. Run by hand:
//   registry_bench [--runs N] [--ms M] [--busy N] [--short]
// --ms is the length of one vtregd round (10000 and more; redis gets as many
// requests as vtregd answered); --busy N runs N busy loops beside; --short
// makes 2 runs of rounds of a quarter second and 200 GETs beside watchers.
#include "bench/bench_stats.h"
#include "core/base/full_io.h"
#include "core/base/ownership.h"
#include "core/ipc/request_owner.h"
#include "core/registry/xreg_owners.h"
#include "core/ipc/lipc_transport.h"
#include "core/registry/xreg_reply.h"

#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
        signal(SIGPIPE, SIG_DFL); // as a program started from a shell has it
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

struct Rate {
    double per_second = 0;
    double server_cpu_us = 0; // per request
    long failures = 0;
};

// Requests per second of one operation with `clients` threads, and vtregd's
// CPU per request.
Rate registry_rate(pid_t daemon, bool set, int clients, double seconds)
{
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::atomic<long> failures{0};
    std::vector<std::thread> threads;
    double cpu0 = vt_bench::process_cpu_seconds(daemon);
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            std::string key = "/bench/key" + std::to_string(t);
            char buf[64];
            long n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                int rc = set ? xreg_set_string(key.c_str(), "xxx") : xreg_get_string(key.c_str(), buf, sizeof buf);
                if (rc != 0 || (!set && strcmp(buf, "xxx") != 0))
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
    double cpu = vt_bench::process_cpu_seconds(daemon) - cpu0;
    Rate r;
    r.per_second = static_cast<double>(done) / elapsed;
    r.server_cpu_us = done > 0 ? cpu / static_cast<double>(done) * 1e6 : 0;
    r.failures = failures;
    return r;
}

// One connection of the one-thread driver: the request it sends again and
// again, the reply every answer must equal, and the answer being read.
struct LoopConnection {
    vt::unique_fd fd;
    uint32_t uid = 0;             // our user, for the headers
    std::vector<uint8_t> request; // LIPC header and payload
    std::vector<uint8_t> reply;   // the payload every answer must carry
    std::vector<uint8_t> in;
    size_t got = 0;
    uint32_t id = 0;
};

// Sends the connection's request under a new id.
bool send_next(LoopConnection &c)
{
    c.id += 2;
    lipc::put_header(c.request.data(), c.id, c.uid, static_cast<uint32_t>(c.request.size() - LIPC_HEADER_SIZE));
    c.got = 0;
    // One request in flight: the socket's buffer always has room for it.
    return vt::write_full(c.fd.get(), c.request.data(), c.request.size());
}

// Reads what has arrived of the answer; 1 when it is whole and right, 0 when
// more is to come, -1 when it is wrong or the connection failed.
int read_answer(LoopConnection &c)
{
    while (true) {
        size_t want = LIPC_HEADER_SIZE;
        if (c.got >= LIPC_HEADER_SIZE) {
            lipc_message_header h = lipc::parse_header(c.in.data());
            if (h.magic != LIPC_MAGIC || h.id != c.id || h.header_size != LIPC_HEADER_SIZE ||
                h.length > LIPC_MAX_PAYLOAD)
                return -1;
            want += h.length;
        }
        if (c.got >= LIPC_HEADER_SIZE && c.got == want) {
            bool same =
                c.reply.empty() || (want - LIPC_HEADER_SIZE == c.reply.size() &&
                                    memcmp(c.in.data() + LIPC_HEADER_SIZE, c.reply.data(), c.reply.size()) == 0);
            return same ? 1 : -1;
        }
        if (c.in.size() < want)
            c.in.resize(want);
        ssize_t n = recv(c.fd.get(), c.in.data() + c.got, want - c.got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return 0;
        if (n <= 0)
            return -1;
        c.got += static_cast<size_t>(n);
    }
}

// The request of connection `t` (GET or SET of its own key) with its LIPC
// header, and the reply checked by decoding it: the first exchange, made
// blocking. False when vtregd answers wrongly.
bool prepare(LoopConnection &c, const char *socket_path, bool set, int t)
{
    std::string key = "/bench/key" + std::to_string(t);
    xreg_request *raw = nullptr;
    if (libxreg_request_create(key.c_str(), set ? XRRT_SETKEY : XRRT_GETKEY, &raw) != 0)
        return false;
    vt::xreg_request_ptr req(raw);
    if ((set && libxreg_request_spec_setkey_string(raw, "xxx") != 0) ||
        libxreg_req_serialize(raw, nullptr, nullptr) != 0)
        return false;
    vt::malloc_ptr<void> payload;
    uint32_t length = 0;
    if (xreg_wrap_payload(raw->serialized, raw->serialized_length, &payload, &length) != 0)
        return false;
    c.request.assign(LIPC_HEADER_SIZE, 0);
    const auto *bytes = static_cast<const uint8_t *>(payload.get());
    c.request.insert(c.request.end(), bytes, bytes + length);

    c.uid = static_cast<uint32_t>(getuid());
    c.fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path);
    // Still blocking: read_answer returns only with the whole answer.
    if (!c.fd || connect(c.fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || !send_next(c) ||
        read_answer(c) != 1)
        return false;
    vt::request_tree tree;
    request_blob blob{};
    if (xreg_unwrap_payload(c.in.data() + LIPC_HEADER_SIZE, static_cast<uint32_t>(c.got - LIPC_HEADER_SIZE), &tree,
                            &blob) != xreg_unwrap_result::ok ||
        libxreg_req_unserialize(raw, blob.data, blob.length) != 0 || raw->result != 0 ||
        raw->type != (XREG_REPLY_BIT | (set ? XRRT_SETKEY : XRRT_GETKEY)))
        return false;
    if (!set &&
        (raw->body1.value_type != XRKT_STRING || raw->body3.value == nullptr || strcmp(raw->body3.value, "xxx") != 0))
        return false;
    c.reply.assign(c.in.begin() + LIPC_HEADER_SIZE, c.in.begin() + static_cast<long>(c.got));
    return fcntl(c.fd.get(), F_SETFL, O_NONBLOCK) == 0;
}

// Requests per second of one operation with `clients` connections driven
// from one thread, each with one request in flight, and vtregd's CPU per
// request; every answer must equal the checked first one.
Rate registry_loop_rate(pid_t daemon, bool set, int clients, double seconds)
{
    Rate r;
    char path[LIPC_MAX_SOCKPATH + 2];
    lipc_sockpath("vtregd", path, sizeof path);
    std::vector<LoopConnection> conns(static_cast<size_t>(clients));
    vt::unique_fd ep(epoll_create1(EPOLL_CLOEXEC));
    for (int t = 0; t < clients; t++) {
        LoopConnection &c = conns[static_cast<size_t>(t)];
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(t);
        if (!prepare(c, path, set, t) || epoll_ctl(ep.get(), EPOLL_CTL_ADD, c.fd.get(), &ev) != 0) {
            r.failures++;
            return r;
        }
    }
    long done = 0;
    double cpu0 = vt_bench::process_cpu_seconds(daemon);
    auto start = Clock::now();
    auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (LoopConnection &c : conns)
        if (!send_next(c))
            r.failures++;
    epoll_event events[64];
    int in_flight = clients;
    while (in_flight > 0 && r.failures == 0) {
        int n = epoll_wait(ep.get(), events, 64, 1000);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            r.failures++; // vtregd stopped answering
            break;
        }
        bool more = Clock::now() < until;
        for (int i = 0; i < n; i++) {
            LoopConnection &c = conns[events[i].data.u32];
            int answer = read_answer(c);
            if (answer == 0)
                continue;
            if (answer < 0) {
                r.failures++;
                break;
            }
            done++;
            if (!more)
                in_flight--;
            else if (!send_next(c))
                r.failures++;
        }
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = vt_bench::process_cpu_seconds(daemon) - cpu0;
    r.per_second = static_cast<double>(done) / elapsed;
    r.server_cpu_us = done > 0 ? cpu / static_cast<double>(done) * 1e6 : 0;
    return r;
}

// redis-benchmark --csv prints "test","rps",...; `requests` sized to take
// about as long as a vtregd round; `threaded`: a client thread per connection.
Rate redis_rate(pid_t server, const std::string &sock, const char *test, int clients, bool threaded, long requests,
                const std::string &out)
{
    std::vector<std::string> argv{"redis-benchmark",
                                  "-s",
                                  sock,
                                  "-c",
                                  std::to_string(clients),
                                  "-n",
                                  std::to_string(requests),
                                  "-d",
                                  "3",
                                  "-t",
                                  test,
                                  "--csv"};
    if (threaded) {
        argv.push_back("--threads");
        argv.push_back(std::to_string(clients));
    }
    double cpu0 = vt_bench::process_cpu_seconds(server);
    run_to_end(argv, out);
    double cpu = vt_bench::process_cpu_seconds(server) - cpu0;
    std::string text = slurp(out);
    std::string want = std::string("\"") + (strcmp(test, "get") == 0 ? "GET" : "SET") + "\",\"";
    size_t pos = text.find(want);
    Rate r;
    r.per_second = pos == std::string::npos ? 0.0 : atof(text.c_str() + pos + want.size());
    r.server_cpu_us = cpu / static_cast<double>(requests) * 1e6;
    return r;
}

// GET latency of an unrelated key while `watchers` placements on a key that
// keeps changing are never read: their notifications pile up in the daemon.
// Microseconds of each GET of one run.
std::vector<double> latency_beside_stalled(int watchers, int gets)
{
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0)
        return {};
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(release[1]); // so that the parent's close ends the wait below
        libxreg_after_fork();
        char c = 'y';
        for (int i = 0; i < watchers; i++) {
            xreg_notify_handle h = nullptr;
            if (xreg_notify_place("/bench/watched", XRNT_KEYONLY | XRNT_WITHVALUE, &h) != 0)
                c = 'n';
        }
        if (write(ready[1], &c, 1) != 1 || read(release[0], &c, 1) < 0)
            _exit(1);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char c = 0;
    std::vector<double> out;
    if (read(ready[0], &c, 1) == 1 && c == 'y') {
        std::string value(1024, 'w');
        for (int i = 0; i < 400; i++) // fills the watchers' sockets
            xreg_set_string("/bench/watched", value.c_str());
        char buf[64];
        for (int i = 0; i < gets; i++) {
            if (i % 4 == 3)
                xreg_set_string("/bench/watched", value.c_str());
            auto t0 = Clock::now();
            int rc = xreg_get_string("/bench/key0", buf, sizeof buf);
            double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            out.push_back(rc == 0 && strcmp(buf, "xxx") == 0 ? us : -1);
        }
    }
    close(release[1]);
    close(ready[0]);
    waitpid(child, nullptr, 0);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN); // a daemon that goes away is reported, not fatal
    const bool brief = vt_bench::short_mode(argc, argv);
    int runs = brief ? vt_bench::kShortRounds : vt_bench::option(argc, argv, "--runs", 5);
    // redis-benchmark's own finish time moves in steps of about a quarter
    // second: a round shorter than 10 s would weigh that against redis.
    double seconds = brief ? 0.25 : std::max(vt_bench::option(argc, argv, "--ms", 10000), 10000) / 1000.0;
    const int gets = brief ? 200 : 2000;
    int busy = vt_bench::option(argc, argv, "--busy", 0);
    bool watchers_only = vt_bench::option(argc, argv, "--watchers-only", 0) != 0;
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
    pid_t daemon = static_cast<pid_t>(atol(slurp(run + "/vtregd.pid").c_str()));
    libxreg_init();

    std::string redis_sock = root + "/redis.sock";
    const bool have_redis = vt_bench::installed("redis-server") && vt_bench::installed("redis-benchmark");
    pid_t redis = -1;
    if (have_redis)
        redis = spawn({"redis-server", "--port", "0", "--unixsocket", redis_sock, "--save", "", "--appendonly", "no",
                       "--dir", root},
                      root + "/redis.out");
    bool redis_up = have_redis && wait_for(redis_sock, 10);
    printf("registry_bench: %d runs of %.2f s, %d busy loops beside; load average before: %s\n", runs, seconds, busy,
           vt_bench::load_average().c_str());
    if (!have_redis)
        vt_bench::peer_missing("redis-server and redis-benchmark", "redis-server, redis-tools");
    else if (!redis_up)
        printf("redis-server did not start: no comparison\n");
    vt_bench::BusyLoops loops(busy);
    long failures = 0;
    struct Phase {
        const char *what;
        int clients;
    };
    std::vector<Phase> phases{Phase{"1 client, before the 8-client rounds", 1}, Phase{"8 clients", 8},
                              Phase{"1 client, after the 8-client rounds", 1}};
    if (watchers_only)
        phases.clear();
    for (const Phase &phase : phases) {
        printf("  %s\n", phase.what);
        for (bool set : {false, true}) {
            // [0]: one client thread driving every connection (redis-benchmark's
            // own way; vtregd through the wire formats); [1]: a client thread
            // per connection (vtregd through the registry client). With 1
            // client the two are the same and only [1] is run for vtregd.
            bool both = phase.clients > 1;
            std::vector<double> ours_rate[2], ours_cpu[2], theirs_rate[2], theirs_cpu[2], rate_ratio[2], cpu_ratio[2],
                client_cpu_ratio;
            long requests = 0; // redis's share: as many as vtregd answered in a round of the last run
            for (int rep = 0; rep < runs; ++rep) {
                Rate ours[2], theirs[2];
                auto run_ours = [&] {
                    for (int way = both ? 0 : 1; way < 2; way++) {
                        ours[way] = way == 0 ? registry_loop_rate(daemon, set, phase.clients, seconds)
                                             : registry_rate(daemon, set, phase.clients, seconds);
                        failures += ours[way].failures;
                    }
                    requests = std::max(10000L, static_cast<long>(ours[1].per_second * seconds));
                };
                auto run_theirs = [&] {
                    for (int way = 0; way < (both ? 2 : 1) && redis_up; way++)
                        theirs[way] = redis_rate(redis, redis_sock, set ? "set" : "get", phase.clients, way == 1,
                                                 requests, root + "/rb.out");
                };
                // The sides take turns at going first; redis goes first only
                // once vtregd's rate has sized its share.
                if (rep % 2 == 0 || requests == 0) {
                    run_ours();
                    run_theirs();
                } else {
                    run_theirs();
                    run_ours();
                }
                for (int way = both ? 0 : 1; way < 2; way++) {
                    ours_rate[way].push_back(ours[way].per_second);
                    ours_cpu[way].push_back(ours[way].server_cpu_us);
                }
                if (!redis_up)
                    continue;
                for (int way = 0; way < (both ? 2 : 1); way++) {
                    theirs_rate[way].push_back(theirs[way].per_second);
                    theirs_cpu[way].push_back(theirs[way].server_cpu_us);
                    // Like with like: the same way of driving on both sides;
                    // with 1 client there is one way.
                    const Rate &mine = ours[both ? way : 1];
                    if (theirs[way].per_second > 0)
                        rate_ratio[way].push_back(mine.per_second / theirs[way].per_second);
                    if (theirs[way].server_cpu_us > 0)
                        cpu_ratio[way].push_back(mine.server_cpu_us / theirs[way].server_cpu_us);
                    if (both && way == 0 && theirs[way].server_cpu_us > 0)
                        client_cpu_ratio.push_back(ours[1].server_cpu_us / theirs[way].server_cpu_us);
                }
            }
            auto line = [](const char *name, const std::vector<double> &v) {
                vt_bench::Spread s = vt_bench::spread(v);
                printf("      %-38s min %10.2f  median %10.2f  max %10.2f\n", name, s.min, s.median, s.max);
            };
            printf("    %s\n", set ? "SET" : "GET");
            for (int way = both ? 0 : 1; way < 2; way++) {
                if (both)
                    printf("      %s\n", way == 0
                                             ? "one client thread driving every connection (redis's default)"
                                             : "a client thread per connection (registry client; redis --threads)");
                line("vtregd req/s", ours_rate[way]);
                line("server CPU us/req, vtregd", ours_cpu[way]);
                if (!redis_up)
                    continue;
                int theirs = both ? way : 0;
                line("redis req/s", theirs_rate[theirs]);
                line("rate: vtregd / redis", rate_ratio[theirs]);
                line("server CPU us/req, redis", theirs_cpu[theirs]);
                line("server CPU: vtregd / redis", cpu_ratio[theirs]);
                if (both && way == 1)
                    line("CPU: vtregd here / redis's default", client_cpu_ratio);
            }
        }
    }
    // GET latency beside 0, 10 and 100 watchers that never read.
    printf("  GET of another key beside stalled watchers (%d GETs a run, a SET of the watched key every 4)\n", gets);
    double base_median = 0;
    for (int watchers : {0, 10, 100}) {
        std::vector<double> medians, p99s, maxima;
        for (int rep = 0; rep < runs; ++rep) {
            std::vector<double> us = latency_beside_stalled(watchers, gets);
            if (us.empty() || std::find(us.begin(), us.end(), -1.0) != us.end()) {
                failures++;
                continue;
            }
            std::sort(us.begin(), us.end());
            medians.push_back(us[us.size() / 2]);
            p99s.push_back(us[us.size() * 99 / 100]);
            maxima.push_back(us.back());
        }
        vt_bench::Spread m = vt_bench::spread(medians), p = vt_bench::spread(p99s), x = vt_bench::spread(maxima);
        if (watchers == 0)
            base_median = m.median;
        printf("    %3d watchers: median us min %7.1f med %7.1f max %7.1f | p99 us med %8.1f max %8.1f | "
               "max us med %8.1f max %8.1f | median / none %.2f\n",
               watchers, m.min, m.median, m.max, p.median, p.max, x.median, x.max,
               base_median > 0 ? m.median / base_median : 0.0);
    }
    printf("load average after: %s\n", vt_bench::load_average().c_str());
    if (failures > 0)
        printf("ERROR: %ld registry requests failed or answered wrongly\n", failures);

    libxreg_uninit();
    run_to_end({vtregd, "-k"}, root + "/vtregd-stop.out");
    if (redis > 0) {
        kill(redis, SIGTERM);
        waitpid(redis, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return failures > 0 ? 1 : 0;
}
