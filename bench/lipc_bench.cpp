// Local-IPC request/reply round trips against a raw unix-socket ping-pong of
// the same 64-byte payload, with 1 and 8 client threads. The LIPC side runs
// a real server endpoint (listener thread and 8 workers) and one shared
// client endpoint; the raw side gives each client thread its own connection
// and echo thread with blocking send/recv, the floor any transport has.
#include <vtux/lipc.h>

#include <vt_test/temp_install.h>

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPayload = 64;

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
                    if (LIPC_server_recv_request(server, &c, nullptr, nullptr, &payload, &len,
                                                 100) != VT_OK)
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

LipcSetup &lipc()
{
    static LipcSetup setup;
    return setup;
}

void BM_LipcRoundTrip(benchmark::State &state)
{
    LipcSetup &s = lipc();
    char payload[kPayload];
    memset(payload, 'r', sizeof payload);
    for (auto _ : state) {
        lipc_request *rq = nullptr;
        void *reply = nullptr;
        uint32_t len = 0;
        if (LIPC_client_send_request(s.client, &rq, nullptr, nullptr, payload, kPayload, nullptr,
                                     &reply, &len, -1) != VT_OK ||
            len != kPayload) {
            state.SkipWithError("exchange failed");
            break;
        }
        LIPC_client_destroy_request(s.client, rq);
    }
    state.SetItemsProcessed(state.iterations());
}

bool full_io(int fd, char *buf, size_t n, bool sending)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = sending ? send(fd, buf + done, n - done, MSG_NOSIGNAL)
                            : recv(fd, buf + done, n - done, 0);
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

void BM_RawUnixPingPong(benchmark::State &state)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread echo([fd = sv[1]] {
        char buf[kPayload];
        while (full_io(fd, buf, kPayload, false) && full_io(fd, buf, kPayload, true)) {
        }
    });
    char payload[kPayload];
    memset(payload, 'r', sizeof payload);
    for (auto _ : state) {
        if (!full_io(sv[0], payload, kPayload, true) || !full_io(sv[0], payload, kPayload, false)) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    shutdown(sv[0], SHUT_RDWR);
    echo.join();
    close(sv[0]);
    close(sv[1]);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_RawUnixPingPong)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LipcRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
