// The management link's messaging over loopback against the stand-in
// management server, side by side with a raw TCP ping-pong of the same byte
// counts (an echo peer of its own that reads the request's bytes and writes
// the reply's): method 10003 round trips with their usual small body and with
// 1 KiB and 64 KiB bodies, over 1 and 8 connections (one server or echo peer
// per connection), and one 256 MiB attachment against a raw stream of the
// same file. The two sides of a comparison take turns in short slices, so
// that both meet the same load of a shared machine; the stand-in servers
// keep no records, so that the exchange is measured rather than a growing
// record. In every slice the side that goes first alternates. Each run
// prints rates, both sides' median round trips and the ratios; the end prints
// the load average before and after and, over the runs, the minimum, median
// and maximum of each ratio and of each side's own figure. Run by hand:
//   msg_bench [runs]   (default 5)
//   msg_bench --short  (2 runs, a 25th of the round trips, an 8 MiB attachment)
// For a profiler, one side of one workload alone over one connection:
//   msg_bench --only usual|1k|64k|attachment [count] [raw]
// (count round trips; `raw` runs the raw side instead of the messaging).
#include "bench/bench_stats.h"

#include <agentmsg/msg_exceptions.h>
#include <agentmsg/msg_system.h>
#include <agentmsg/xml_method.h>
#include <vt_test/mgmt_server.h>
#include <vt_test/temp_install.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

double Median(const std::vector<double> &values)
{
    return vt_bench::spread(values).median;
}

// Counts what a message takes on the wire.
class CountingConnection : public msgsys::CConnection {
public:
    void Receive(void *, size_t, size_t *) override { throw msgsys::CSocketException(ENOTSUP); }
    void Send(const void *, size_t length, size_t *sent) override
    {
        bytes += length;
        *sent = length;
    }
    void SendFile(const wchar_t *) override {}
    void Close() override {}
    size_t bytes = 0;
};

// A method 10003 whose body is about `body_bytes` long (0: the usual body).
struct Request {
    explicit Request(size_t body_bytes) : method(10003), hwid(L"hwid", &method), macs(L"macs", &method)
    {
        hwid.SetString(L"4c4c4544-0035-4410-8051-b4c04f4a4d31");
        macs.SetString(L"00:11:22:33:44:55");
        size_t usual = strlen(method.XmlEncode());
        if (body_bytes > usual)
            macs.SetString(std::wstring(L"00:11:22:33:44:55") + std::wstring(body_bytes - usual, L'a'));
        message.SetObject(&method);
    }
    CXMLMethod method;
    CVariant hwid;
    CVariant macs;
    msgsys::CMessage message;
};

class Client : public msgsys::CTcpMessagingClient {
public:
    Client() { RegisterObject(CXMLMethod::m_szObjectUid, &CXMLMethod::CreateObject); }
};

// --- the raw side -------------------------------------------------------------

int Listen(uint16_t &port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
        perror("raw listener");
        exit(1);
    }
    port = ntohs(a.sin_port);
    return fd;
}

int ConnectTo(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        perror("raw connect");
        exit(1);
    }
    return fd;
}

bool ReadAll(int fd, char *p, size_t n)
{
    while (n > 0) {
        ssize_t got = recv(fd, p, n, 0);
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// One accepted connection: reads `in` bytes, answers `out` bytes, until the
// peer closes.
std::thread EchoPeer(int listener, size_t in, size_t out)
{
    return std::thread([listener, in, out] {
        int fd = accept(listener, nullptr, nullptr);
        std::vector<char> request(in), reply(out, 'r');
        while (ReadAll(fd, request.data(), in) && WriteAll(fd, reply.data(), out)) {
        }
        close(fd);
    });
}

// Round trips of one side, gathered over its slices.
struct Samples {
    std::vector<double> ms; // each round trip
    double seconds = 0;     // the slices' wall time
    size_t messages = 0;

    void Add(const std::vector<std::vector<double>> &times, double elapsed)
    {
        for (const auto &t : times) {
            ms.insert(ms.end(), t.begin(), t.end());
            messages += t.size();
        }
        seconds += elapsed;
    }
    double PerSecond() const { return seconds > 0 ? messages / seconds : 0; }
    double MedianMs() const { return Median(ms); }
};

// Each side of a comparison runs this many times in turn with the other.
constexpr int kSlices = 8;

void RawPingPong(int connections, int count, size_t in, size_t out, Samples &samples)
{
    std::vector<std::thread> peers, clients;
    std::vector<int> listeners;
    std::vector<uint16_t> ports(connections);
    for (int i = 0; i < connections; ++i) {
        listeners.push_back(Listen(ports[i]));
        peers.push_back(EchoPeer(listeners.back(), in, out));
    }
    std::vector<std::vector<double>> times(connections);
    auto start = Clock::now();
    for (int i = 0; i < connections; ++i)
        clients.emplace_back([&, i] {
            int fd = ConnectTo(ports[i]);
            std::vector<char> request(in, 'q'), reply(out);
            for (int k = 0; k < count; ++k) {
                auto t = Clock::now();
                WriteAll(fd, request.data(), in);
                ReadAll(fd, reply.data(), out);
                times[i].push_back(Seconds(t, Clock::now()) * 1000);
            }
            close(fd);
        });
    for (auto &c : clients)
        c.join();
    double elapsed = Seconds(start, Clock::now());
    for (auto &p : peers)
        p.join();
    for (int fd : listeners)
        close(fd);
    samples.Add(times, elapsed);
}

// --- the messaging side ---------------------------------------------------------

void Messaging(std::vector<std::unique_ptr<vt_test::MgmtServer>> &servers, int connections, int count,
               size_t body_bytes, Samples &samples)
{
    std::vector<std::thread> clients;
    std::vector<std::vector<double>> times(connections);
    auto start = Clock::now();
    for (int i = 0; i < connections; ++i)
        clients.emplace_back([&, i] {
            Client client;
            msgsys::CTcpClientConnection *connection = client.Connect(L"127.0.0.1", servers[i]->port());
            Request request(body_bytes);
            for (int k = 0; k < count; ++k) {
                auto t = Clock::now();
                client.SendMessage(connection, request.message);
                std::unique_ptr<msgsys::CMessage> reply(client.ReceiveMessage(connection));
                delete reply->GetObject();
                times[i].push_back(Seconds(t, Clock::now()) * 1000);
            }
            client.Disconnect(connection);
        });
    for (auto &c : clients)
        c.join();
    double elapsed = Seconds(start, Clock::now());
    samples.Add(times, elapsed);
}

// Seconds to send the file as one attachment and have the reply.
double MessagingAttachment(vt_test::MgmtServer &server, const std::string &path)
{
    Client client;
    msgsys::CTcpClientConnection *connection = client.Connect(L"127.0.0.1", server.port());
    CXMLMethod method(9801);
    CVariant hwid(L"hwid", &method);
    hwid.SetString(L"4c4c4544-0035-4410-8051-b4c04f4a4d31");
    msgsys::CMessage message;
    message.SetObject(&method);
    message.AddAttachment(std::wstring(path.begin(), path.end()).c_str(), L"events2send.dat");
    auto start = Clock::now();
    client.SendMessage(connection, message);
    std::unique_ptr<msgsys::CMessage> reply(client.ReceiveMessage(connection));
    double seconds = Seconds(start, Clock::now());
    delete reply->GetObject();
    client.Disconnect(connection);
    server.clear_records();
    return seconds;
}

// Seconds to stream the file raw (sendfile) to a peer that reads it all and
// answers one byte.
double RawStream(const std::string &path, size_t size)
{
    uint16_t port = 0;
    int listener = Listen(port);
    std::thread sink([listener, size] {
        int fd = accept(listener, nullptr, nullptr);
        std::vector<char> block(65536);
        size_t left = size;
        while (left > 0) {
            ssize_t n = recv(fd, block.data(), std::min(left, block.size()), 0);
            if (n <= 0)
                break;
            left -= static_cast<size_t>(n);
        }
        WriteAll(fd, "k", 1);
        close(fd);
    });
    int fd = ConnectTo(port);
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto start = Clock::now();
    off_t offset = 0;
    while (static_cast<size_t>(offset) < size)
        if (sendfile(fd, file, &offset, size - static_cast<size_t>(offset)) <= 0)
            break;
    char answer;
    ReadAll(fd, &answer, 1);
    double seconds = Seconds(start, Clock::now());
    close(file);
    close(fd);
    sink.join();
    close(listener);
    return seconds;
}

// Byte counts of a request with the body of `body_bytes` and of its reply on
// the wire, the reply's as the recorder saw it.
std::pair<size_t, size_t> WireSizes(vt_test::MgmtServer &recorder, size_t body_bytes)
{
    Request request(body_bytes);
    CountingConnection counter;
    msgsys::CMessagingSystem system;
    system.SendMessage(&counter, request.message);
    Client client;
    msgsys::CTcpClientConnection *connection = client.Connect(L"127.0.0.1", recorder.port());
    client.SendMessage(connection, request.message);
    std::unique_ptr<msgsys::CMessage> reply(client.ReceiveMessage(connection));
    delete reply->GetObject();
    client.Disconnect(connection);
    recorder.wait_for_requests(1, std::chrono::seconds(5));
    size_t reply_bytes = recorder.replies().back().bytes.size();
    recorder.clear_records();
    return {counter.bytes, reply_bytes};
}

void MakeAttachmentFile(const std::string &path, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 131 + 7);
    for (size_t i = 0; i < size / block.size(); ++i)
        out << block;
}

size_t g_attachment = 256u << 20; // 8 MiB in a short run

vt_test::MgmtScript QuietScript()
{
    vt_test::MgmtScript quiet;
    quiet.keep_records = false;
    quiet.keep_attachment_data = false;
    return quiet;
}

// One side of one workload alone, for a profiler or a system-call count.
int Only(const std::string &what, int count, bool raw)
{
    const std::map<std::string, size_t> bodies = {{"usual", 0}, {"1k", 1024}, {"64k", 65536}};
    if (what == "attachment") {
        vt_test::TempInstall install;
        std::string big = install.path("attachment.bin");
        MakeAttachmentFile(big, g_attachment);
        vt_test::MgmtServer sink(QuietScript());
        sink.start();
        for (int i = 0; i < count; ++i) {
            double seconds = raw ? RawStream(big, g_attachment) : MessagingAttachment(sink, big);
            printf("%s 256 MiB: %.0f MiB/s\n", raw ? "raw stream" : "messaging", 256 / seconds);
        }
        return 0;
    }
    auto body = bodies.find(what);
    if (body == bodies.end()) {
        fprintf(stderr, "msg_bench: unknown workload \"%s\"\n", what.c_str());
        return 2;
    }
    std::vector<std::unique_ptr<vt_test::MgmtServer>> servers;
    servers.push_back(std::make_unique<vt_test::MgmtServer>(QuietScript()));
    servers.back()->start();
    Samples samples;
    if (raw) {
        vt_test::MgmtServer recorder;
        recorder.start();
        auto [in, out] = WireSizes(recorder, body->second);
        RawPingPong(1, count, in, out, samples);
    } else {
        Messaging(servers, 1, count, body->second, samples);
    }
    printf("%s %s: %d round trips, median %.3f ms\n", raw ? "raw" : "messaging", what.c_str(), count,
           samples.MedianMs());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--only") == 0) {
        if (argc < 3) {
            fprintf(stderr, "usage: msg_bench --only usual|1k|64k|attachment [count] [raw]\n");
            return 2;
        }
        return Only(argv[2], argc > 3 ? atoi(argv[3]) : 1000, argc > 4 && strcmp(argv[4], "raw") == 0);
    }
    const bool brief = vt_bench::short_mode(argc, argv);
    int runs = brief ? vt_bench::kShortRounds : argc > 1 ? atoi(argv[1]) : 5;
    if (runs < 1)
        runs = 1;
    const int share = brief ? 25 : 1; // of the full run's round trips
    if (brief)
        g_attachment = 8u << 20;
    const double mib = static_cast<double>(g_attachment >> 20);
    const std::string attachment = std::to_string(g_attachment >> 20) + " MiB attachment";
    std::string load_before = vt_bench::load_average();
    vt_test::MgmtScript quiet = QuietScript();
    std::vector<std::unique_ptr<vt_test::MgmtServer>> servers;
    for (int i = 0; i < 8; ++i) {
        servers.push_back(std::make_unique<vt_test::MgmtServer>(quiet));
        servers.back()->start();
    }
    vt_test::MgmtServer recorder; // tells the reply sizes
    recorder.start();
    vt_test::MgmtServer sink(quiet);
    sink.start();

    struct Workload {
        const char *name;
        size_t body_bytes;
        int count;
    } workloads[] = {
        {"method 10003", 0, 4000 / share}, {"1 KiB body", 1024, 4000 / share}, {"64 KiB body", 65536, 1000 / share}};

    // Byte counts of each request and its reply on the wire.
    std::map<size_t, std::pair<size_t, size_t>> sizes;
    for (const auto &w : workloads) {
        sizes[w.body_bytes] = WireSizes(recorder, w.body_bytes);
        printf("%-13s request %6zu bytes, reply %zu bytes on the wire\n", w.name, sizes[w.body_bytes].first,
               sizes[w.body_bytes].second);
    }

    vt_test::TempInstall install;
    std::string big = install.path("attachment.bin");
    MakeAttachmentFile(big, g_attachment);

    // Per figure, its value in each run: the ratios, and each side's own.
    std::map<std::string, std::vector<double>> ratios, figures;
    for (int run = 1; run <= runs; ++run) {
        printf("\nrun %d\n", run);
        for (const auto &w : workloads) {
            for (int connections : {1, 8}) {
                // Named copies: a lambda cannot take a structured binding.
                const size_t in = sizes[w.body_bytes].first, out = sizes[w.body_bytes].second;
                int count = (connections == 1 ? w.count : w.count / 4) / kSlices;
                Samples raw, msg;
                for (int slice = 0; slice < kSlices; ++slice)
                    vt_bench::in_turn(
                        slice + run, [&] { RawPingPong(connections, count, in, out, raw); },
                        [&] { Messaging(servers, connections, count, w.body_bytes, msg); });
                double ratio = msg.MedianMs() / raw.MedianMs();
                std::string key = std::string(w.name) + ", " + std::to_string(connections) + " conn";
                ratios[key + ": round trip / raw"].push_back(ratio);
                figures[key + ": messaging ms"].push_back(msg.MedianMs());
                figures[key + ": raw ms"].push_back(raw.MedianMs());
                printf("  %-13s %d conn: messaging %8.0f msg/s median %.3f ms | raw %8.0f /s median %.3f ms | "
                       "round trip %.2fx raw, rate %.2f of raw\n",
                       w.name, connections, msg.PerSecond(), msg.MedianMs(), raw.PerSecond(), raw.MedianMs(), ratio,
                       msg.PerSecond() / raw.PerSecond());
            }
        }
        double raw = 0, msg = 0;
        vt_bench::in_turn(
            run, [&] { raw = RawStream(big, g_attachment); }, [&] { msg = MessagingAttachment(sink, big); });
        double ratio = raw / msg;
        ratios[attachment + ": throughput / raw stream"].push_back(ratio);
        figures[attachment + ": messaging MiB/s"].push_back(mib / msg);
        figures[attachment + ": raw stream MiB/s"].push_back(mib / raw);
        printf("  %s: messaging %.0f MiB/s | raw stream %.0f MiB/s | %.2f of raw\n", attachment.c_str(), mib / msg,
               mib / raw, ratio);
    }

    printf("\nload average before: %s\nload average after:  %s\n", load_before.c_str(),
           vt_bench::load_average().c_str());
    printf("\nover %d runs (min / median / max)\n", runs);
    for (const auto *table : {&ratios, &figures})
        for (const auto &[name, values] : *table) {
            vt_bench::Spread s = vt_bench::spread(values);
            printf("  %-55s %.3f / %.3f / %.3f\n", name.c_str(), s.min, s.median, s.max);
        }
    return 0;
}
