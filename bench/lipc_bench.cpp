// Local-IPC request/reply round trips of a 64-byte payload, side by side in
// one run with two raw unix-socket ping-pongs of the same payload: one that
// blocks in recv, and one that spins the way a waiter may (up to 30 us of
// non-blocking reads before blocking). The LIPC side runs a real server
// endpoint (listener and 8 workers) and one shared client endpoint; the raw
// sides give each client thread its own socket pair and echo thread.
//
// Per round and client count: wall time per request and CPU time of the
// whole process per request. 1 client thread is measured before and after
// the 8-thread rounds (a pool that went cold shows there). The three sides
// take turns at going first. Every reply is checked (length and bytes).
//
//   lipc_bench [--runs N] [--requests N] [--busy N] [--short]
//   --busy N runs N busy loops beside the benchmark; --short makes 2 runs of
//   800 requests.
#include "bench/bench_stats.h"

#include <vtux/lipc.h>

#include <vt_test/temp_install.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPayload = 64;
constexpr int kSpinUs = 30;

using Clock = std::chrono::steady_clock;

struct Figures {
    double wall_ns = 0; // per request
    double cpu_ns = 0;  // per request, all threads of the process
    bool ok = true;
};

// Runs `threads` threads of `per_thread` exchanges each; `exchange(t, i)` is
// one round trip of thread t, false on a wrong reply.
template <class Exchange>
Figures measure(int threads, int per_thread, Exchange &&exchange)
{
    std::atomic<bool> ok{true};
    double cpu0 = vt_bench::self_cpu_seconds();
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i++)
                if (!exchange(t, i)) {
                    ok = false;
                    return;
                }
        });
    for (auto &th : pool)
        th.join();
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = vt_bench::self_cpu_seconds() - cpu0;
    double n = static_cast<double>(threads) * per_thread;
    return {wall / n * 1e9, cpu / n * 1e9, ok.load()};
}

struct LipcSetup {
    LipcSetup()
    {
        LIPC_server_init(&server, "vtbench");
        LIPC_server_start(server);
        for (int i = 0; i < 8; i++)
            workers.emplace_back([this] {
                while (!stop) {
                    lipc_connection *c = nullptr;
                    void *payload = nullptr;
                    uint32_t len = 0;
                    if (LIPC_server_recv_request(server, &c, nullptr, nullptr, &payload, &len, 100) != VT_OK)
                        continue;
                    LIPC_server_send_request_reply(server, c, nullptr, payload, len, -1);
                    LIPC_server_destroy_request(server, c);
                }
            });
        LIPC_client_init(&client, "vtbench");
    }
    ~LipcSetup()
    {
        stop = true;
        for (auto &t : workers)
            t.join();
        LIPC_client_uninit(client);
        LIPC_server_uninit(server);
    }
    vt_test::TempInstall install;
    lipc_handle *server = nullptr;
    lipc_handle *client = nullptr;
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
};

Figures run_lipc(LipcSetup &s, int threads, int per_thread)
{
    return measure(threads, per_thread, [&](int t, int i) {
        char payload[kPayload];
        memset(payload, 'a' + (t + i) % 26, sizeof payload);
        lipc_request *rq = nullptr;
        void *reply = nullptr;
        uint32_t len = 0;
        bool ok = LIPC_client_send_request(s.client, &rq, nullptr, nullptr, payload, kPayload, nullptr, &reply, &len,
                                           -1) == VT_OK &&
                  len == kPayload && memcmp(reply, payload, kPayload) == 0;
        LIPC_client_destroy_request(s.client, rq);
        return ok;
    });
}

// Moves n bytes; a spinning receiver first tries without blocking for up to
// kSpinUs.
bool move_bytes(int fd, char *buf, size_t n, bool sending, bool spin)
{
    size_t done = 0;
    auto spin_until = Clock::now() + std::chrono::microseconds(kSpinUs);
    while (done < n) {
        ssize_t r;
        if (sending) {
            r = send(fd, buf + done, n - done, MSG_NOSIGNAL);
        } else if (spin && Clock::now() < spin_until) {
            r = recv(fd, buf + done, n - done, MSG_DONTWAIT);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
        } else {
            r = recv(fd, buf + done, n - done, 0);
        }
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

Figures run_raw(int threads, int per_thread, bool spin)
{
    std::vector<int> client_fds(static_cast<size_t>(threads));
    std::vector<std::thread> echoes;
    for (int t = 0; t < threads; t++) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return {0, 0, false};
        client_fds[static_cast<size_t>(t)] = sv[0];
        echoes.emplace_back([fd = sv[1], spin] {
            char buf[kPayload];
            while (move_bytes(fd, buf, kPayload, false, spin) && move_bytes(fd, buf, kPayload, true, spin)) {
            }
            close(fd);
        });
    }
    Figures f = measure(threads, per_thread, [&](int t, int i) {
        char payload[kPayload], back[kPayload];
        memset(payload, 'a' + (t + i) % 26, sizeof payload);
        int fd = client_fds[static_cast<size_t>(t)];
        return move_bytes(fd, payload, kPayload, true, spin) && move_bytes(fd, back, kPayload, false, spin) &&
               memcmp(back, payload, kPayload) == 0;
    });
    for (int fd : client_fds)
        shutdown(fd, SHUT_RDWR);
    for (auto &e : echoes)
        e.join();
    for (int fd : client_fds)
        close(fd);
    return f;
}

struct Row {
    std::vector<double> lipc_wall, block_wall, spin_wall, lipc_cpu, block_cpu;
    std::vector<double> vs_better, vs_block, cpu_vs_block;
};

void print_row(const char *what, const Row &r)
{
    auto line = [](const char *name, const std::vector<double> &v, const char *unit) {
        vt_bench::Spread s = vt_bench::spread(v);
        printf("    %-34s min %8.2f  median %8.2f  max %8.2f %s\n", name, s.min, s.median, s.max, unit);
    };
    printf("  %s\n", what);
    line("LIPC wall per request", r.lipc_wall, "us");
    line("raw blocking wall per request", r.block_wall, "us");
    line("raw spinning wall per request", r.spin_wall, "us");
    line("LIPC CPU per request", r.lipc_cpu, "us");
    line("raw blocking CPU per request", r.block_cpu, "us");
    line("wall: LIPC / better raw", r.vs_better, "");
    line("wall: LIPC / raw blocking", r.vs_block, "");
    line("CPU: LIPC / raw blocking", r.cpu_vs_block, "");
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool brief = vt_bench::short_mode(argc, argv);
    int runs = brief ? vt_bench::kShortRounds : vt_bench::option(argc, argv, "--runs", 7);
    int requests = brief ? 800 : vt_bench::option(argc, argv, "--requests", 40000);
    int busy = vt_bench::option(argc, argv, "--busy", 0);
    printf("lipc_bench: %d runs, %d requests per run, %d busy loops beside; load average before: %s\n", runs,
           requests, busy, vt_bench::load_average().c_str());
    vt_bench::BusyLoops loops(busy);
    LipcSetup lipc;
    bool all_ok = true;
    struct Phase {
        const char *what;
        int threads;
    };
    for (const Phase &phase : {Phase{"1 client thread, before the 8-thread rounds", 1}, Phase{"8 client threads", 8},
                               Phase{"1 client thread, after the 8-thread rounds", 1}}) {
        Row row;
        int per_thread = requests / phase.threads;
        for (int run = 0; run < runs; run++) {
            // Each side goes first in turn, so that neither always meets
            // the machine fresh or warmed by the other.
            Figures l, b, sp;
            const std::function<void()> sides[] = {
                [&] { l = run_lipc(lipc, phase.threads, per_thread); },
                [&] { b = run_raw(phase.threads, per_thread, false); },
                [&] { sp = run_raw(phase.threads, per_thread, true); },
            };
            for (size_t k = 0; k < 3; k++)
                sides[(k + static_cast<size_t>(run)) % 3]();
            all_ok = all_ok && l.ok && b.ok && sp.ok;
            row.lipc_wall.push_back(l.wall_ns / 1000);
            row.block_wall.push_back(b.wall_ns / 1000);
            row.spin_wall.push_back(sp.wall_ns / 1000);
            row.lipc_cpu.push_back(l.cpu_ns / 1000);
            row.block_cpu.push_back(b.cpu_ns / 1000);
            row.vs_better.push_back(l.wall_ns / std::min(b.wall_ns, sp.wall_ns));
            row.vs_block.push_back(l.wall_ns / b.wall_ns);
            row.cpu_vs_block.push_back(l.cpu_ns / b.cpu_ns);
        }
        print_row(phase.what, row);
    }
    printf("load average after: %s\n", vt_bench::load_average().c_str());
    if (!all_ok) {
        printf("ERROR: a reply did not match its request\n");
        return 1;
    }
    return 0;
}
