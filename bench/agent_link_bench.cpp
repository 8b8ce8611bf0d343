// The agent link under a burst, side by side in one run, each round on a
// fresh queue and event folder: 4 sender processes each send 10 000
// AGENT_MSG_EVENT messages as fast as the queue takes them (a sender that
// finds the queue full tries again), and
//  1. the agent's receiving end (the queue thread of the engine, every event
//     stored in the event store as the agent stores it), against
//  2. a raw receiver: one thread that takes the same messages with msgrcv
//     and counts them.
// Each side reports events per second from the senders' start to the last
// event taken, and what was dropped (messages the link refused, events the
// store could not keep, messages a sender gave up on). The sides take turns
// going first; the load average is printed before and after.
// Usage: agent_link_bench [rounds=5] [senders=4] [events per sender=10000], or
// --short (2 rounds, 2 senders of 500 events)
#include "agent/data/data_folders.h"
#include "agent/data/event_store.h"
#include "agent-framework/config/file_ut.h"
#include "agent/engine/link_queue.h"
#include "bench/agent_store_setup.h"
#include "bench/bench_stats.h"

#include <agentfw/agent_link.h>
#include <vt_test/temp_install.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    double rate = 0;
    uint64_t dropped = 0;
};

// Forks the senders (before the receiver's threads exist); each waits for
// the go byte, opens the queue, sends its events and exits with the number
// it gave up on (0 when all went).
std::vector<pid_t> StartSenders(key_t key, int senders, int events, int go)
{
    std::vector<pid_t> pids;
    for (int s = 0; s < senders; ++s) {
        pid_t pid = fork();
        if (pid == 0) {
            AgentLinkEvent e;
            e.source = L"52207b42-415b-49a8-a8fc-b5b7f8407c67";
            e.object = L"object";
            e.title = L"Virus found";
            e.text = L"EICAR test file in /srv/share/incoming/file.com, deleted";
            e.code = 2005;
            e.data.assign(200, 'd');
            CMsgQueueData message;
            char byte;
            CMsgQueue queue;
            if (read(go, &byte, 1) != 1 || !queue.Open(key, true))
                _exit(255);
            int gave_up = 0;
            for (int i = 0; i < events; ++i) {
                e.subcode = static_cast<uint32_t>(i);
                BuildEventMessage(message, e);
                bool sent = false;
                for (int tries = 0; !sent && tries < 1000000; ++tries)
                    if (!queue.Send(&message, true, &sent))
                        break;
                    else if (!sent)
                        sched_yield();
                gave_up += sent ? 0 : 1;
            }
            _exit(gave_up > 254 ? 254 : gave_up);
        }
        pids.push_back(pid);
    }
    return pids;
}

uint64_t WaitSenders(const std::vector<pid_t> &pids)
{
    uint64_t gave_up = 0;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        gave_up += WIFEXITED(status) ? static_cast<uint64_t>(WEXITSTATUS(status)) : 1;
    }
    return gave_up;
}

// The agent's handler: every event into the store, as the engine does.
class StoreHandler : public CAgentLinkQueue::Handler {
public:
    explicit StoreHandler(CEventStore &store) : store_(store) {}
    void OnRegister(const std::wstring &) override {}
    void OnEvents(const std::vector<CFileEvent *> &events) override
    {
        store_.StoreEvents(events, EventOrigin::kAgentLink);
        taken += events.size();
    }
    void OnDropped(const wchar_t *) override { ++taken; }
    std::atomic<uint64_t> taken{0};

private:
    CEventStore &store_;
};

Result RunAgent(const std::string &root, int senders, int events)
{
    BenchEventStore bench(root);
    CEventStore &store = *bench.store;
    StoreHandler handler(store);
    CAgentLinkQueue link(handler);
    Result r;
    int go[2];
    if (pipe(go) != 0)
        return r;
    std::vector<pid_t> pids = StartSenders(AgentLinkKey(root.c_str()), senders, events, go[0]);
    if (!link.Start(AgentLinkKey(root.c_str())))
        return r;
    const uint64_t total = static_cast<uint64_t>(senders) * static_cast<uint64_t>(events);
    auto start = Clock::now();
    std::string bytes(static_cast<size_t>(senders), 'g');
    if (write(go[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return r;
    uint64_t gave_up = WaitSenders(pids);
    while (handler.taken < total - gave_up)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    r.rate = static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();
    r.dropped = gave_up + link.Dropped() + store.DroppedEvents() + store.RefusedEvents();
    link.Stop();
    close(go[0]);
    close(go[1]);
    return r;
}

Result RunRaw(const std::string &root, int senders, int events)
{
    Result r;
    key_t key = AgentLinkKey(root.c_str());
    int go[2];
    if (pipe(go) != 0)
        return r;
    std::vector<pid_t> pids = StartSenders(key, senders, events, go[0]);
    CMsgQueue queue;
    if (!queue.Create(key, false, true))
        return r;
    const uint64_t total = static_cast<uint64_t>(senders) * static_cast<uint64_t>(events);
    std::atomic<uint64_t> taken{0};
    std::thread receiver([&] {
        std::vector<unsigned char> packet(sizeof(long) + 8192);
        while (taken < total)
            if (msgrcv(queue.Id(), packet.data(), 8192, 0, 0) >= 0)
                ++taken;
            else if (errno != EINTR)
                break;
    });
    auto start = Clock::now();
    std::string bytes(static_cast<size_t>(senders), 'g');
    if (write(go[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return r;
    uint64_t gave_up = WaitSenders(pids);
    while (taken < total - gave_up)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    r.rate = static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();
    r.dropped = gave_up;
    queue.Close(); // ends a receiver still waiting
    receiver.join();
    close(go[0]);
    close(go[1]);
    return r;
}

void Stats(const char *what, const std::vector<double> &values)
{
    vt_bench::Spread s = vt_bench::spread(values);
    printf("%-34s min %8.2f  median %8.2f  max %8.2f\n", what, s.min, s.median, s.max);
}

} // namespace

int main(int argc, char **argv)
{
    const bool brief = vt_bench::short_mode(argc, argv);
    int rounds = brief ? vt_bench::kShortRounds : argc > 1 ? atoi(argv[1]) : 5;
    int senders = brief ? 2 : argc > 2 ? atoi(argv[2]) : 4;
    int events = brief ? 500 : argc > 3 ? atoi(argv[3]) : 10000;
    UseUtf8Texts();
    printf("load average before: %s\n", vt_bench::load_average().c_str());
    std::vector<double> agent, raw, ratio;
    uint64_t agent_dropped = 0, raw_dropped = 0;
    for (int round = 0; round < rounds; ++round) {
        // Folders whose queue keys no test or other run beside holds.
        vt_test::TempInstall scratch;
        std::string a = scratch.make_keyed_folder("agent", {AGENT_IPC_KEY_ID});
        std::string b = scratch.make_keyed_folder("raw", {AGENT_IPC_KEY_ID});
        // The two sides take turns going first.
        Result ra, rb;
        if (round % 2 == 0) {
            ra = RunAgent(a, senders, events);
            rb = RunRaw(b, senders, events);
        } else {
            rb = RunRaw(b, senders, events);
            ra = RunAgent(a, senders, events);
        }
        printf("round %d: agent %.0f events/s (%llu dropped), raw %.0f events/s (%llu dropped), ratio %.2f\n",
               round + 1, ra.rate, static_cast<unsigned long long>(ra.dropped), rb.rate,
               static_cast<unsigned long long>(rb.dropped), ra.rate / rb.rate);
        agent.push_back(ra.rate);
        raw.push_back(rb.rate);
        ratio.push_back(ra.rate / rb.rate);
        agent_dropped += ra.dropped;
        raw_dropped += rb.dropped;
    }
    Stats("agent, events per second", agent);
    Stats("raw receiver, events per second", raw);
    Stats("ratio agent / raw", ratio);
    printf("dropped: agent %llu, raw %llu\n", static_cast<unsigned long long>(agent_dropped),
           static_cast<unsigned long long>(raw_dropped));
    printf("load average after: %s\n", vt_bench::load_average().c_str());
    return 0;
}
