// What a crash leaves of the event store. An event is in its file once the
// store returns it; a writer that dies at any change of an event file (the
// fault seam), is killed at random (SIGKILL) or runs out of file size
// (RLIMIT_FSIZE) leaves files that open, hold every stored event exactly
// once (keyed ones by their replace and keep-first rules), mark no block
// without an owner, and take further events.
#include "agent/data/tests/data_fixture.h"

#include "agent/data/data_folders.h"
#include "agent/data/event_store.h"

#include <vt_test/daemon_process.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>

using namespace agentdata_test;

namespace {

std::string Guid(int n)
{
    char text[40];
    snprintf(text, sizeof text, "00000000-0000-0000-0000-%012d", n);
    return text;
}

const char *const kDate = "2024-01-01 10:00:00";

// The store with the engine's three locks.
struct Engine {
    pthread_mutex_t events = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t cache = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t boolean = PTHREAD_MUTEX_INITIALIZER;
    bool due = false;
    std::unique_ptr<CEventStore> store;

    Engine()
    {
        EventStoreSettings s;
        s.events = &events;
        s.events_cache = &cache;
        s.boolean = &boolean;
        s.send_events_due = &due;
        s.agent_id = L"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
        s.hardware_id = L"00000000-0000-0000-0000-0a0b0c0d0e0f";
        s.server_key = L"localhost";
        store = std::make_unique<CEventStore>(s);
    }
    void Unkeyed(int n, const std::string &attachment = "")
    {
        auto e = MakeEvent(2001, 1, 0, Guid(n), kDate, "data " + std::to_string(n));
        if (!attachment.empty())
            e->m_Attachments.push_back(W(attachment));
        store->StoreEvent(e.get());
    }
    void Keyed(int n, uint32_t code, uint32_t subcode, uint32_t flags, size_t data = 10,
               const std::string &attachment = "")
    {
        auto e = MakeEvent(code, subcode, flags, Guid(n), kDate, std::string(data, static_cast<char>('a' + n % 26)));
        if (!attachment.empty())
            e->m_Attachments.push_back(W(attachment));
        store->StoreEvent(e.get());
    }
};

// One event as read back: its GUID, data and attachments.
std::string Fingerprint(const ReadRecord &r)
{
    std::string out = r.guid + "/" + std::to_string(std::hash<std::string>{}(r.data));
    for (const auto &a : r.attachments)
        out += "/" + a.first + ":" + std::to_string(std::hash<std::string>{}(a.second));
    return out;
}

// What the event files hold, as the upload would send it: the other events
// as a multiset, the keyed ones after the overflow pack is merged in, and
// the send copy.
struct State {
    std::multiset<std::string> unkeyed;
    std::vector<std::string> keyed;
    std::vector<std::string> send;
    bool operator==(const State &o) const { return unkeyed == o.unkeyed && keyed == o.keyed && send == o.send; }
};

std::ostream &operator<<(std::ostream &out, const State &s)
{
    out << "unkeyed:";
    for (const auto &g : s.unkeyed)
        out << " " << g.substr(30, 6);
    out << " keyed:";
    for (const auto &g : s.keyed)
        out << " " << g.substr(30, 6);
    out << " send:";
    for (const auto &g : s.send)
        out << " " << g.substr(30, 6);
    return out;
}

// The same state with GUIDs only.
State Guids(const State &s)
{
    State out;
    for (const auto &f : s.unkeyed)
        out.unkeyed.insert(f.substr(0, 36));
    for (const auto &f : s.keyed)
        out.keyed.push_back(f.substr(0, 36));
    for (const auto &f : s.send)
        out.send.push_back(f.substr(0, 36));
    return out;
}

class Crash : public DataTest {
protected:
    std::string Ev(const std::string &name) const { return EventDir() + name; }

    // Opens the files as the agent would and reads what they hold; checks
    // that the block map marks exactly the blocks that entries own.
    State Read()
    {
        State s;
        for (int i = 0; i < 10; ++i)
            for (const ReadRecord &r : ReadSequentialFile(Ev("events_000" + std::to_string(i) + ".dat")))
                s.unkeyed.insert(Fingerprint(r));
        for (const ReadRecord &r : ReadSequentialFile(Ev("events_cache.dat")))
            s.unkeyed.insert(Fingerprint(r));
        // An empty pack (its start cut short) holds nothing and is left to
        // the store to start.
        if (SizeOf(Ev("events2.dat")) > 0) {
            CEventPackFile main;
            EXPECT_TRUE(main.OpenExisting(W(Ev("events2.dat")).c_str()));
            if (main.Version() == 2) {
                CDataFile raw;
                Bytes map(main.Map().size());
                EXPECT_TRUE(raw.Open(Ev("events2.dat"), O_RDONLY) && raw.ReadAt(28, map.data(), map.size()));
                EXPECT_EQ(Bytes(main.Map().begin(), main.Map().end()), map) << "a block marked without an owner";
            }
        }
        // The overflow pack is merged into a copy, as the upload would.
        std::string scratch = Ev("events2.dat");
        if (SizeOf(Ev("events2_cache.dat")) > 0) {
            scratch = Root() + "/scratch.dat";
            unlink(scratch.c_str());
            if (SizeOf(Ev("events2.dat")) >= 0) {
                EXPECT_TRUE(CFileUt::CopyPath(W(Ev("events2.dat")).c_str(), W(scratch).c_str()));
            }
            if (SizeOf(scratch) <= 0) {
                CEventPackFile fresh;
                fresh.Open(W(scratch).c_str(), 2, true);
            }
            EXPECT_TRUE(MergePackFile(W(scratch).c_str(), W(Ev("events2_cache.dat")).c_str()));
        }
        for (const ReadRecord &r : ReadPack(scratch))
            s.keyed.push_back(Fingerprint(r));
        for (const ReadRecord &r : ReadSequentialFile(Ev("events2send.dat")))
            s.send.push_back(Fingerprint(r));
        return s;
    }

    void Wipe()
    {
        vt_test::remove_tree(Root() + "/var/vtem");
        CFileUt::MakeDirectoryTree(CAgentDataFolders::EventDir(kServerKey).c_str(), false);
        CFileUt::MakeDirectoryTree(CAgentDataFolders::TempDir().c_str(), false);
    }
};

// ---- the fault seam ----

struct Seam {
    int countdown = 0;
    bool torn = false;
} g_seam;

size_t SeamHook(off_t offset, size_t bytes)
{
    if (--g_seam.countdown != 0)
        return bytes;
    if (g_seam.torn && offset >= 0 && bytes > 0) {
        off_t boundary = (offset / 4096 + 1) * 4096;
        if (offset + static_cast<off_t>(bytes) > boundary)
            return static_cast<size_t>(boundary - offset); // the first page goes in, then the process ends
    }
    raise(SIGKILL);
    return 0;
}

void SeamCut()
{
    raise(SIGKILL);
}

// The scenario: appends, keyed adds, replacements, the overflow files, a
// merge and a copy to version 1, as the engine and the upload make them.
std::vector<std::function<void(Engine &)>> Scenario(const std::string &attachment)
{
    auto overflow = [](const std::function<void(Engine &)> &add) {
        return [add](Engine &e) {
            pthread_mutex_lock(&e.events); // the store finds EVENTS taken
            add(e);
            pthread_mutex_unlock(&e.events);
        };
    };
    std::string big(30000, 'b');
    return {
        [](Engine &e) { e.Unkeyed(1); },
        [=](Engine &e) { e.Unkeyed(2, attachment); },
        [](Engine &e) { e.Keyed(3, 301, 1, EVENT_FLAG_REPLACE); },
        [](Engine &e) { e.Keyed(4, 301, 2, EVENT_FLAG_REPLACE, 30000); },
        [](Engine &e) { e.Keyed(5, 201, 3, EVENT_FLAG_KEEP_FIRST); },
        // Slot 3 lies across a page boundary of the file.
        [](Engine &e) { e.Keyed(6, 301, 3, EVENT_FLAG_REPLACE, 50); },
        [](Engine &e) { e.Keyed(7, 301, 3, EVENT_FLAG_REPLACE, 5000); },
        [=](Engine &e) { e.Keyed(8, 301, 2, EVENT_FLAG_REPLACE, 5000, attachment); },
        [](Engine &e) { e.Keyed(9, 201, 3, EVENT_FLAG_KEEP_FIRST); },
        [](Engine &e) { e.Unkeyed(10); },
        overflow([](Engine &e) { e.Unkeyed(11); }),
        overflow([](Engine &e) { e.Keyed(12, 301, 3, EVENT_FLAG_REPLACE, 100); }),
        overflow([](Engine &e) { e.Keyed(13, 302, 1, EVENT_FLAG_REPLACE, 25000); }),
        [](Engine &e) {
            pthread_mutex_lock(&e.events);
            pthread_mutex_lock(&e.cache);
            if (e.store->OpenEventsPack() && e.store->OpenEventsCachePack() &&
                e.store->EventsPack().Merge(e.store->EventsCachePack()))
                e.store->EventsCachePack().Close(true);
            e.store->EventsPack().Close(false);
            pthread_mutex_unlock(&e.cache);
            pthread_mutex_unlock(&e.events);
        },
        [](Engine &e) {
            pthread_mutex_lock(&e.events);
            std::wstring send = CAgentDataFolders::EventFilePath(L"localhost", L"events2send.dat");
            std::wstring main = CAgentDataFolders::EventFilePath(L"localhost", L"events2.dat");
            CopyPackFile(send.c_str(), 1, main.c_str());
            pthread_mutex_unlock(&e.events);
        },
        [](Engine &e) { e.Keyed(14, 303, 1, EVENT_FLAG_REPLACE); },
    };
}

TEST_F(Crash, AWriterEndedAtAnyChangeLeavesOldOrNewState)
{
    std::string attachment = File("var/tmp/ev/report.xml", std::string(3000, 'r'));
    auto ops = Scenario(attachment);
    // The state after each step, from a run without faults.
    std::vector<State> after;
    {
        Engine engine;
        after.push_back(Read());
        for (auto &op : ops) {
            op(engine);
            engine.store->EventsPack().Close(false);
            engine.store->EventsCachePack().Close(false);
            after.push_back(Read());
        }
    }
    ASSERT_EQ(4u, after.back().unkeyed.size()); // 1, 2, 10, 11
    ASSERT_EQ(6u, after.back().keyed.size());
    int checked = 0;
    for (bool torn : {false, true}) {
        for (int k = 1;; ++k) {
            Wipe();
            int pipe_fds[2];
            ASSERT_EQ(0, pipe(pipe_fds));
            int status = vt_test::in_child([&] {
                close(pipe_fds[0]);
                g_seam = Seam{k, torn};
                g_pfnDataWriteHook = SeamHook;
                g_pfnDataWriteCut = SeamCut;
                Engine engine;
                for (size_t i = 0; i < ops.size(); ++i) {
                    ops[i](engine);
                    unsigned char done = static_cast<unsigned char>(i + 1);
                    if (write(pipe_fds[1], &done, 1) != 1)
                        return 3;
                }
                return 0;
            });
            close(pipe_fds[1]);
            unsigned char done = 0, byte;
            while (read(pipe_fds[0], &byte, 1) == 1)
                done = byte;
            close(pipe_fds[0]);
            if (status == 0)
                break; // the scenario made fewer than k changes
            ASSERT_EQ(128 + SIGKILL, status) << "k " << k;
            // At its next start the agent cuts what the crash left short.
            Engine restarted;
            restarted.store->CheckEventFiles();
            for (const char *name : {"events_0000.dat", "events_cache.dat"}) {
                CDataFile f;
                bool damaged = false;
                if (f.Open(Ev(name), O_RDONLY)) {
                    EXPECT_EQ(f.Size(), SequentialWholeEnd(f, 0, f.Size(), damaged)) << name << " k " << k;
                }
            }
            State now = Read();
            EXPECT_TRUE(now == after[done] || now == after[done + 1u])
                << (torn ? "torn " : "") << "k " << k << " after step " << int(done) << "\n  got  " << now
                << "\n  old  " << after[done] << "\n  new  " << after[done + 1u];
            // Later events are taken.
            Engine engine;
            engine.Unkeyed(90);
            engine.Keyed(91, 399, 1, EVENT_FLAG_REPLACE, 100);
            engine.store->EventsPack().Close(false);
            State later = Read();
            EXPECT_EQ(now.unkeyed.size() + 1, later.unkeyed.size()) << "k " << k;
            EXPECT_EQ(now.keyed.size() + 1, later.keyed.size()) << "k " << k;
            ++checked;
        }
    }
    EXPECT_LT(100, checked);
}

// ---- SIGKILL at random points ----

TEST_F(Crash, AWriterKilledAtRandomLosesNothingItStored)
{
    std::mt19937 random(20240101);
    constexpr int kKeys = 12;
    // Stored events, and events the child may have stored before it was
    // killed without reporting them.
    std::set<int> committed_unkeyed, maybe_unkeyed;
    std::map<int, std::set<int>> keyed_allowed; // key -> the last stored event and later unreported ones
    std::set<int> keyed_stored;                 // keys with a stored event
    int next = 1;
    for (int round = 0; round < 200; ++round) {
        if (round % 10 == 0) {
            Wipe();
            committed_unkeyed.clear();
            maybe_unkeyed.clear();
            keyed_allowed.clear();
            keyed_stored.clear();
        }
        int first = next;
        int pipe_fds[2];
        ASSERT_EQ(0, pipe(pipe_fds));
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(pipe_fds[0]);
            Engine engine;
            for (int n = first; n < first + 100000; ++n) {
                if (n % 3 == 0)
                    engine.Keyed(n, 500 + n % kKeys, 1, EVENT_FLAG_REPLACE, static_cast<size_t>(n % 5) * 9000);
                else
                    engine.Unkeyed(n);
                if (write(pipe_fds[1], &n, sizeof n) != sizeof n)
                    _exit(3);
            }
            _exit(0);
        }
        close(pipe_fds[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(200, 15000)(random)));
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        int n, last = first - 1;
        while (read(pipe_fds[0], &n, sizeof n) == sizeof n) {
            last = n;
            if (n % 3 == 0) {
                keyed_allowed[500 + n % kKeys] = {n};
                keyed_stored.insert(500 + n % kKeys);
            } else
                committed_unkeyed.insert(n);
        }
        close(pipe_fds[0]);
        int in_flight = last + 1;
        next = in_flight + 1;
        if (in_flight % 3 == 0)
            keyed_allowed[500 + in_flight % kKeys].insert(in_flight);
        else
            maybe_unkeyed.insert(in_flight);

        State s = Guids(Read());
        for (int u : committed_unkeyed)
            EXPECT_EQ(1u, s.unkeyed.count(Guid(u))) << "round " << round << " event " << u;
        for (const std::string &g : s.unkeyed) {
            int number = std::stoi(g.substr(24));
            EXPECT_TRUE(committed_unkeyed.count(number) || maybe_unkeyed.count(number)) << "round " << round;
            EXPECT_EQ(1u, s.unkeyed.count(g)) << "round " << round << " event " << number;
        }
        std::set<std::string> keyed(s.keyed.begin(), s.keyed.end());
        EXPECT_EQ(keyed.size(), s.keyed.size()) << "round " << round;
        for (const auto &[key, allowed] : keyed_allowed) {
            int found = 0;
            for (int event : allowed)
                found += static_cast<int>(keyed.count(Guid(event)));
            // A key with a stored event holds exactly one of the allowed.
            EXPECT_EQ(keyed_stored.count(key) ? 1 : found, found) << "round " << round << " key " << key;
            EXPECT_LE(found, 1) << "round " << round << " key " << key;
        }
        for (const std::string &g : s.keyed) {
            int number = std::stoi(g.substr(24));
            EXPECT_TRUE(keyed_allowed[500 + number % kKeys].count(number)) << "round " << round << " event " << number;
        }
    }
}

// ---- out of file size ----

TEST_F(Crash, WriteFailuresLoseNothingStored)
{
    int pipe_fds[2];
    ASSERT_EQ(0, pipe(pipe_fds));
    std::string attachment = File("var/tmp/ev/a", std::string(20000, 'a'));
    int status = vt_test::in_child([&] {
        close(pipe_fds[0]);
        signal(SIGXFSZ, SIG_IGN);
        Engine engine;
        struct rlimit limit;
        getrlimit(RLIMIT_FSIZE, &limit);
        auto store = [&](int n, bool keyed) {
            uint64_t dropped = engine.store->DroppedEvents();
            if (keyed)
                engine.Keyed(n, 600 + n % 4, 1, EVENT_FLAG_REPLACE, static_cast<size_t>(n) * 700, attachment);
            else
                engine.Unkeyed(n, attachment);
            if (engine.store->DroppedEvents() == dropped && write(pipe_fds[1], &n, sizeof n) != sizeof n)
                _exit(3);
        };
        for (int n = 1; n <= 8; ++n)
            store(n, n % 2 == 0);
        // Files may not grow much further: some events fail part-way.
        struct rlimit tight = limit;
        tight.rlim_cur = static_cast<rlim_t>(SizeOf(EventDir() + "events_0000.dat") + 30000);
        setrlimit(RLIMIT_FSIZE, &tight);
        for (int n = 9; n <= 30; ++n)
            store(n, n % 2 == 0);
        setrlimit(RLIMIT_FSIZE, &limit);
        for (int n = 31; n <= 34; ++n)
            store(n, n % 2 == 0);
        return engine.store->DroppedEvents() > 0 ? 0 : 4;
    });
    close(pipe_fds[1]);
    ASSERT_EQ(0, status);
    std::set<int> unkeyed;
    std::map<int, int> keyed;
    int n;
    while (read(pipe_fds[0], &n, sizeof n) == sizeof n)
        (n % 2 == 0 ? keyed[600 + n % 4] : (unkeyed.insert(n), keyed[-1])) = n;
    close(pipe_fds[0]);
    keyed.erase(-1);
    State s = Guids(Read());
    std::multiset<std::string> expected_unkeyed;
    for (int u : unkeyed)
        expected_unkeyed.insert(Guid(u));
    EXPECT_EQ(expected_unkeyed, s.unkeyed);
    std::set<std::string> expected_keyed;
    for (const auto &k : keyed)
        expected_keyed.insert(Guid(k.second));
    EXPECT_EQ(expected_keyed, std::set<std::string>(s.keyed.begin(), s.keyed.end()));
    EXPECT_EQ(expected_keyed.size(), s.keyed.size());
    EXPECT_TRUE(unkeyed.count(33) && keyed.count(600 + 34 % 4)) << "the last events were stored";
}

} // namespace
