// The event store as the engine uses it: normalisation, which file an
// event goes to, the overflow road while another thread holds EVENTS, the
// room limits, attachment rules by origin, and nothing dropped silently.
#include "agent/data/tests/data_fixture.h"

#include "agent/data/data_folders.h"
#include "agent/data/debug_log.h"
#include "agent/data/event_store.h"

#include <vt_test/planted.h>
#include <vt_test/poll.h>
#include <vt_test/thread_waits.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace agentdata_test;

namespace {

// Runs a real CEventStore on the fixture's folders, with mutexes, a flag and a log that belong to
// the test. An event handed to StoreEvent is normalised, and the flags this leaves decide whether
// it goes to a keyed pack or to a sequential file; while another thread holds EVENTS, both kinds
// have an overflow file. The tests then read the files from disk and check the store's counters
// and log lines, so that what is refused or dropped has to leave a trace. Packs are closed before
// they are read, which Packed does.
const wchar_t *const kAgentId = L"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const wchar_t *const kHardwareId = L"00000000-0000-0000-0000-0a0b0c0d0e0f";

// A fresh GUID text.
std::string Guid4()
{
    // Raised before use, so the first text ends in 101 and does not meet the fixed ones ending in
    // 001 to 003 that the tests spell out. Being static, it runs on through the tests of one
    // process.
    static int n = 100;
    char text[40];
    snprintf(text, sizeof text, "00000000-0000-0000-0000-%012d", ++n);
    return text;
}

// The fixture owns what the settings only point to: the three mutexes, the log and due_. They have
// to outlive the store. The store sets due_ when a send is wanted, and the tests clear and read it
// directly.
class Store : public DataTest {
protected:
    void SetUp() override
    {
        DataTest::SetUp();
        pthread_mutex_init(&events_, nullptr);
        pthread_mutex_init(&cache_, nullptr);
        pthread_mutex_init(&boolean_, nullptr);
        log_.Open(W(Root() + "/debug.log").c_str(), true, L"", nullptr, nullptr);
        EventStoreSettings s;
        s.events = &events_;
        s.events_cache = &cache_;
        s.boolean = &boolean_;
        s.send_events_due = &due_;
        s.agent_id = kAgentId;
        s.hardware_id = kHardwareId;
        s.server_key = kServerKey;
        s.log = &log_;
        store_ = std::make_unique<CEventStore>(s);
    }
    void TearDown() override
    {
        // The store goes first, while the mutexes it points to still exist.
        store_.reset();
        pthread_mutex_destroy(&events_);
        pthread_mutex_destroy(&cache_);
        pthread_mutex_destroy(&boolean_);
        DataTest::TearDown();
    }
    std::string Ev(const std::string &name) const { return EventDir() + name; }
    std::vector<std::string> Guids(const std::vector<ReadRecord> &records) const
    {
        std::vector<std::string> out;
        for (const ReadRecord &r : records)
            out.push_back(r.guid);
        return out;
    }
    std::vector<ReadRecord> Packed(const char *name)
    {
        // Both packs are closed so that the read sees what is on disk. The files stay, and the
        // store opens them again for the next keyed event, so a test can look and then go on
        // storing.
        store_->EventsPack().Close(false);
        store_->EventsCachePack().Close(false);
        return ReadPack(Ev(name));
    }
    // A valid sequential file of exactly `size` bytes: the version word and
    // records whose data blocks are zeros.
    void SizedFile(const std::string &path, long long size)
    {
        Bytes b = {1, 0, 0, 0};
        long long left = size - 4;
        std::vector<std::pair<size_t, uint32_t>> headers;
        // Each round adds a 500-byte header and as much data as is still needed, up to
        // kEventDataLimit. For 10485759 bytes the version word leaves 10485755, so one record with
        // 10485255 data bytes ends it exactly. At least 500 bytes must be left in each round, or
        // left - 500 turns negative and the cast makes it huge.
        while (left > 0) {
            uint32_t data = static_cast<uint32_t>(std::min<long long>(left - 500, kEventDataLimit));
            Bytes h(500, 0);
            Put32(h, 0, 500);
            Put32(h, 492, data);
            size_t at = b.size();
            b.insert(b.end(), h.begin(), h.end());
            b.resize(at + 500 + data, 0);
            left -= 500 + data;
        }
        WriteBytes(path, b);
        // A failed ASSERT in a helper returns from the helper only; the calling test goes on with
        // the failure recorded.
        ASSERT_EQ(size, SizeOf(path));
    }

    pthread_mutex_t events_, cache_, boolean_;
    bool due_ = false;
    CDebugLog log_;
    std::unique_ptr<CEventStore> store_;
};

// The flags are plain numbers, to show which bits survive. For 201/3, 0x1215 comes out as just
// 0x02. For 201/5, 0x206 becomes 0x205: 0x200 and 0x04 stay, and 0x02 gives way to 0x01. Code 2001
// keeps its 0x14 untouched. Code 901 is refused without an attachment and accepted with one, its
// flags unchanged both times.
TEST_F(Store, Normalisation)
{
    struct Case {
        uint32_t code, subcode, flags;
        std::wstring source;
        bool attachment;
        uint32_t flags_after;
        bool refused;
    } cases[] = {
        {201, 3, 0x1215, L"", false, 0x02, false},
        {201, 5, 0x206, L"", false, 0x205, false},
        {201, 8, 0x02, L"", false, 0x01, false},
        {201, 9, 0x01, L"", false, 0x02, false},
        {101, 1, 0x02, L"", false, 0x01, false},
        {301, 1, 0x00, L"", false, 0x01, false},
        {310, 1, 0x06, L"", false, 0x05, false},
        {901, 1, 0x04, L"", false, 0x04, true},
        {901, 1, 0x04, L"", true, 0x04, false},
        {2001, 1, 0x14, L"", false, 0x14, false},
    };
    for (const Case &c : cases) {
        CFileEvent e;
        e.m_uCode = c.code;
        e.m_uSubcode = c.subcode;
        e.m_uFlags = c.flags;
        if (c.attachment)
            e.m_Attachments.push_back(L"/x");
        EXPECT_EQ(!c.refused, store_->NormalizeEvent(&e)) << c.code << "/" << c.subcode;
        EXPECT_EQ(c.flags_after, e.m_uFlags) << c.code << "/" << c.subcode;
    }
    struct Identity {
        std::wstring source_in, source_out;
    } identities[] = {{L"", kAgentId}, {L"AGENT", kAgentId}, {L"agent", kAgentId}, {L"product", L"product"}};
    // An empty source id, or the word AGENT in upper or lower case, becomes the agent's own id;
    // another name is left as it is. The hardware id and a 36-character GUID are filled in for all
    // four.
    for (const Identity &i : identities) {
        CFileEvent e;
        e.m_szSourceId = i.source_in;
        ASSERT_TRUE(store_->NormalizeEvent(&e));
        EXPECT_EQ(i.source_out, e.m_szSourceId);
        EXPECT_EQ(kHardwareId, e.m_szHardwareId);
        EXPECT_EQ(36u, e.m_szEventGuid.size());
    }
    CFileEvent e;
    e.m_Attachments = {L"/a", L"/b"};
    // The first call fills the count from the list. The second keeps the 5 although the list still
    // has two paths, so a count already given is not overwritten.
    store_->NormalizeEvent(&e);
    EXPECT_EQ(2, e.m_nAttachmentCount);
    e.m_nAttachmentCount = 5;
    store_->NormalizeEvent(&e);
    EXPECT_EQ(5, e.m_nAttachmentCount);
}

TEST_F(Store, KeyedAndOtherEventsGoToTheirFiles)
{
    // Code 901 has no attachment here, so the event is counted and logged as refused and must not
    // turn up in either file below.
    auto refused = MakeEvent(901, 1, 0, Guid4());
    store_->StoreEvent(refused.get());
    EXPECT_EQ(1u, store_->RefusedEvents());
    auto plain = MakeEvent(2001, 1, 0, "00000000-0000-0000-0000-000000000001");
    // Neither event is given a flag. Normalising sets 0x02 on 201/3, which makes it keyed and
    // sends it to events2.dat; 2001 gets none and goes to the sequential file.
    auto keyed = MakeEvent(201, 3, 0, "00000000-0000-0000-0000-000000000002");
    store_->StoreEvent(plain.get());
    store_->StoreEvent(keyed.get());
    EXPECT_EQ(std::vector<std::string>{"00000000-0000-0000-0000-000000000001"},
              Guids(ReadSequentialFile(Ev("events_0000.dat"))));
    EXPECT_EQ(std::vector<std::string>{"00000000-0000-0000-0000-000000000002"}, Guids(Packed("events2.dat")));
    EXPECT_NE(std::string::npos, ReadText(Root() + "/debug.log").find("refused: no attachment"));

    std::list<std::wstring> files = {W(File("var/vtem/agentdata/stats/status.xml", "<status/>"))};
    // No id is passed, so both ids checked in slot 1 come from the store's settings. The call
    // empties the list, so the caller has no paths left in it afterwards.
    store_->AddEvent(nullptr, nullptr, 301, 1, 0, 1, L"Agent Status", nullptr, 0, nullptr, &files);
    EXPECT_TRUE(files.empty());
    auto pack = Packed("events2.dat");
    ASSERT_EQ(2u, pack.size());
    EXPECT_STREQ("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", pack[1].header.sourceId);
    EXPECT_STREQ("00000000-0000-0000-0000-0a0b0c0d0e0f", pack[1].header.hardwareId);
    ASSERT_EQ(1u, pack[1].attachments.size());
    EXPECT_EQ("<status/>", pack[1].attachments[0].second);
}

// The lowest number wins whose file is missing or smaller than 10485760 bytes. With 0 full, 1 over
// the limit and 2 at 50 bytes the choice is 2; with file 1 alone, the missing 0 is chosen.
TEST_F(Store, SequentialFileChoice)
{
    std::wstring path;
    struct Case {
        std::vector<std::pair<int, long long>> files; // number, size
        std::string chosen;
    } cases[] = {
        {{{0, 10485760}}, "events_0001.dat"},
        {{{1, 100}}, "events_0000.dat"},
        {{{0, 10485759}}, "events_0000.dat"},
        {{{0, 10485760}, {1, 20000000}, {2, 50}}, "events_0002.dat"},
    };
    for (const Case &c : cases) {
        for (int i = 0; i < 10; ++i)
            unlink(Ev("events_000" + std::to_string(i) + ".dat").c_str());
        for (const auto &f : c.files) {
            std::string name = Ev("events_000" + std::to_string(f.first) + ".dat");
            WriteBytes(name, {});
            // truncate gives the size without writing data. The choice goes by size, so it does
            // not matter here that the content is no valid event file.
            ASSERT_EQ(0, truncate(name.c_str(), f.second));
        }
        store_->FindEventListFile(path, kServerKey);
        EXPECT_EQ(Ev(c.chosen), N(path));
    }
    for (int i = 0; i < 10; ++i) {
        std::string name = Ev("events_000" + std::to_string(i) + ".dat");
        WriteBytes(name, {});
        ASSERT_EQ(0, truncate(name.c_str(), 10485760));
    }
    store_->FindEventListFile(path, kServerKey);
    // All ten names are taken by full files, and the empty path says that there is no candidate.
    EXPECT_EQ(L"", path);
    auto urgent = MakeEvent(2001, 1, EVENT_FLAG_URGENT, "00000000-0000-0000-0000-000000000001");
    store_->StoreEvent(urgent.get());
    EXPECT_EQ(1u, store_->DroppedEvents());
    // The send is asked for although the urgent event itself was dropped.
    EXPECT_TRUE(due_);
    EXPECT_NE(std::string::npos, ReadText(Root() + "/debug.log").find("all event files are full"));

    // A chosen file may grow past 10 MiB by its record.
    unlink(Ev("events_0000.dat").c_str());
    // This time a record is really appended, so the file has to be well formed. One byte below the
    // limit still counts as room, and the record without data adds its 500 bytes in full.
    SizedFile(Ev("events_0000.dat"), 10485759);
    auto grows = MakeEvent(2001, 1, 0, "00000000-0000-0000-0000-000000000002");
    store_->StoreEvent(grows.get());
    EXPECT_EQ(10485759 + 500, SizeOf(Ev("events_0000.dat")));
}

TEST_F(Store, WhileAnotherThreadHoldsEventsTheOverflowFilesTakeOver)
{
    std::atomic<bool> release{false}, held{false};
    std::thread upload([&] {
        pthread_mutex_lock(&events_);
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pthread_mutex_unlock(&events_);
    });
    // EVENTS must be taken before the first event is stored, or that event could go to
    // events_0000.dat.
    ASSERT_TRUE(vt_test::poll_until([&] { return held.load(); }));

    auto plain = MakeEvent(2001, 1, EVENT_FLAG_URGENT, "00000000-0000-0000-0000-000000000001");
    auto keyed = MakeEvent(301, 1, EVENT_FLAG_REPLACE | EVENT_FLAG_URGENT, "00000000-0000-0000-0000-000000000002");
    store_->StoreEvent(plain.get());
    EXPECT_TRUE(due_);
    // Cleared so that the next check sees the keyed event alone.
    due_ = false;
    store_->StoreEvent(keyed.get());
    EXPECT_FALSE(due_); // urgent is not looked at for keyed events
    EXPECT_EQ(std::vector<std::string>{"00000000-0000-0000-0000-000000000001"},
              Guids(ReadSequentialFile(Ev("events_cache.dat"))));
    EXPECT_EQ(-1, SizeOf(Ev("events_0000.dat")));

    // A keyed event with EVENT_FLAG_WAIT waits for EVENTS instead.
    std::atomic<bool> stored{false};
    auto waiting = MakeEvent(302, 1, EVENT_FLAG_REPLACE | EVENT_FLAG_WAIT, "00000000-0000-0000-0000-000000000003");
    std::thread waiter([&] {
        store_->StoreEvent(waiting.get());
        stored = true;
    });
    // Waits until the thread is seen blocked on events_. Without this, stored could be false
    // merely because the thread had not started yet.
    EXPECT_TRUE(vt_test::poll_until_waiting_on(events_));
    EXPECT_FALSE(stored);
    release = true;
    upload.join();
    ASSERT_TRUE(vt_test::poll_until([&] { return stored.load(); }));
    waiter.join();
    // The event that waited is in the main pack, and the one that did not stays in the overflow
    // pack: storing into one does not empty the other.
    EXPECT_EQ(std::vector<std::string>{"00000000-0000-0000-0000-000000000003"}, Guids(Packed("events2.dat")));
    EXPECT_EQ(std::vector<std::string>{"00000000-0000-0000-0000-000000000002"}, Guids(Packed("events2_cache.dat")));
}

TEST_F(Store, TheOverflowFileTakesRecordsUpTo20MiB)
{
    // Exactly 20 MiB still takes a record, because the size is looked at before the append: the
    // first event makes 20972020 bytes, the second finds more than 20971520 and is dropped. The
    // sequential files differ here, as one of exactly 10485760 bytes is already full.
    SizedFile(Ev("events_cache.dat"), 20971520);
    pthread_mutex_lock(&events_);
    // Storing runs on a thread of its own, because the overflow files are for the case that
    // another thread holds EVENTS.
    std::thread other([&] {
        auto one = MakeEvent(2001, 1, 0, "00000000-0000-0000-0000-000000000001");
        auto two = MakeEvent(2001, 1, 0, "00000000-0000-0000-0000-000000000002");
        store_->StoreEvent(one.get());
        store_->StoreEvent(two.get());
    });
    other.join();
    pthread_mutex_unlock(&events_);
    EXPECT_EQ(20971520 + 500, SizeOf(Ev("events_cache.dat")));
    EXPECT_EQ(1u, store_->DroppedEvents());
    EXPECT_NE(std::string::npos, ReadText(Root() + "/debug.log").find("the overflow file is full"));
}

// Events from kAgentLink may attach from var/tmp and those from kAgent from the agent's data
// folder, neither from the other's. A refused attachment does not cost the event: each case still
// expects one record, with the names that were let in. The counter runs on through the cases, so
// each compares the difference.
TEST_F(Store, AttachmentsOnlyFromTheirOriginsFolder)
{
    std::string tmp_file = File("var/tmp/ev1/report.xml", "report");
    std::string outside = File("etc/secret", "secret");
    std::string data_file = File("var/vtem/agentdata/stats/status.xml", "status");
    ASSERT_EQ(0, symlink(outside.c_str(), (Root() + "/var/tmp/ev1/link").c_str()));
    // This folder has a plain file, a link to a file outside and a link to a folder outside. When
    // the folder itself is attached, just "a" goes in; the links are passed over and not counted
    // as refused.
    File("var/tmp/ev2/a", "a");
    ASSERT_EQ(0, symlink(outside.c_str(), (Root() + "/var/tmp/ev2/b").c_str()));
    ASSERT_EQ(0, symlink((Root() + "/etc").c_str(), (Root() + "/var/tmp/ev2/dir").c_str()));
    struct Case {
        EventOrigin origin;
        std::vector<std::string> paths;
        std::vector<std::string> names;
        uint64_t refused;
    } cases[] = {
        {EventOrigin::kAgentLink, {tmp_file}, {"report.xml"}, 0},
        {EventOrigin::kAgentLink, {outside}, {}, 1},
        {EventOrigin::kAgentLink, {Root() + "/var/tmp/ev1/link"}, {}, 1},
        {EventOrigin::kAgentLink, {Root() + "/var/tmp/../../" + Root().substr(1) + "/etc/secret"}, {}, 1},
        {EventOrigin::kAgentLink, {Root() + "/var/tmp/ev2/"}, {"a"}, 0},
        {EventOrigin::kAgentLink, {data_file}, {}, 1},
        {EventOrigin::kAgent, {data_file}, {"status.xml"}, 0},
        {EventOrigin::kAgent, {tmp_file}, {}, 1},
    };
    int n = 0;
    for (const Case &c : cases) {
        unlink(Ev("events_0000.dat").c_str());
        uint64_t before = store_->RefusedAttachments();
        auto e = MakeEvent(2001, 1, 0, Guid4());
        for (const std::string &p : c.paths)
            e->m_Attachments.push_back(W(p));
        store_->StoreEvent(e.get(), c.origin);
        auto records = ReadSequentialFile(Ev("events_0000.dat"));
        ASSERT_EQ(1u, records.size()) << n;
        std::vector<std::string> names;
        for (const auto &a : records[0].attachments) {
            names.push_back(a.first);
            // The content is looked at as well, since a harmless name could still carry the bytes
            // of the file outside.
            EXPECT_NE("secret", a.second) << n;
        }
        EXPECT_EQ(c.names, names) << n;
        EXPECT_EQ(c.refused, store_->RefusedAttachments() - before) << n;
        ++n;
    }
    EXPECT_NE(std::string::npos, ReadText(Root() + "/debug.log").find("/etc/secret refused"));
}

// The group may write var/tmp and send events over the agent link: a file
// she put there, a link or a FIFO, or a second name she gave a file of
// root's, is refused without being opened, and a FIFO holds nobody.
TEST_F(Store, AttachmentsAMemberPutInVarTmpAreRefusedUnopened)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the plantings their owner";
    File("var/tmp/.keep", "");
    // The group may write, and the sticky bit keeps members from removing or renaming files that
    // belong to others.
    chmod((Root() + "/var/tmp").c_str(), 01770);
    const std::string path = Root() + "/var/tmp/planted";
    // Stores one event with the planted path and expects it on disk without the attachment, one
    // more refusal counted and the file unopened. opened is asked after the store is done, so it
    // covers the whole call.
    auto refused = [&](const char *what, const std::function<bool()> &opened) {
        SCOPED_TRACE(what);
        unlink(Ev("events_0000.dat").c_str());
        uint64_t before = store_->RefusedAttachments();
        auto e = MakeEvent(2001, 1, 0, Guid4());
        e->m_Attachments.push_back(W(path));
        // Opening a FIFO for reading normally blocks until a writer comes, so the call runs under
        // a time limit.
        EXPECT_TRUE(vt_test::returns_within([&] { store_->StoreEvent(e.get(), EventOrigin::kAgentLink); }, path));
        auto records = ReadSequentialFile(Ev("events_0000.dat"));
        ASSERT_EQ(1u, records.size());
        EXPECT_TRUE(records[0].attachments.empty());
        EXPECT_EQ(1u, store_->RefusedAttachments() - before);
        EXPECT_FALSE(opened());
        // A link leads outside var/tmp; the others are no file of root's.
        EXPECT_NE(std::string::npos, ReadText(Root() + "/debug.log").find("attachment " + path + " refused ("));
        // Moved away so that the next planting has to produce its own log line. The loop below
        // still reads this one from debug.log.seen.
        rename((Root() + "/debug.log").c_str(), (Root() + "/debug.log.seen").c_str());
    };
    for (const vt_test::PlantingCase &c : vt_test::kPlantings) {
        unlink(path.c_str());
        vt_test::Planted planted(c.kind, path, Root() + "/secret");
        ASSERT_TRUE(planted.made());
        refused(c.what, [&] { return planted.opened(); });
        if (c.kind != vt_test::Planting::link_to_roots_file) {
            EXPECT_NE(std::string::npos, ReadText(Root() + "/debug.log.seen")
                                             .find("refused (not a regular file of root's with one name)"));
        }
    }
    unlink(path.c_str());
    const std::string secret = File("etc/shadow", "root's");
    // A second hard link is a regular file of root's, so type and owner alone would let it in; the
    // number of names is what tells it apart. The watch is on the secret's own name, since both
    // names lead to the same file.
    ASSERT_EQ(0, link(secret.c_str(), path.c_str()));
    vt_test::OpenWatch watch(secret);
    ASSERT_TRUE(watch.watching());
    refused("a second name of a file of root's", [&] { return watch.opened(); });
}

TEST_F(Store, ADamagedPackIsKeptAsideAndANewOneStarted)
{
    // 60000 slots are more than a pack may have, so the open fails. The old bytes have to be found
    // unchanged in the .bad file, and the event that met the damage goes into the new pack.
    Bytes damaged(30028, 0);
    Put32(damaged, 0, 2);
    Put32(damaged, 4, 24);
    Put32(damaged, 8, 60000);
    WriteBytes(Ev("events2.dat"), damaged);
    auto keyed = MakeEvent(301, 1, EVENT_FLAG_REPLACE, "00000000-0000-0000-0000-000000000001");
    store_->StoreEvent(keyed.get());
    EXPECT_EQ(damaged, ReadBytes(Ev("events2.dat.bad")));
    EXPECT_EQ(1u, Packed("events2.dat").size());
    EXPECT_NE(std::string::npos, ReadText(Root() + "/debug.log").find("moved aside"));
}

// A crash right after the store created "events2.dat" leaves it empty. The
// upload's copy finds no events in it and leaves it alone, so that the store
// starts it as version 2 and a new keyed event still replaces the old one.
TEST_F(Store, AnEmptyPackLeftByACrashIsStartedByTheStore)
{
    WriteBytes(Ev("events2.dat"), {});
    std::wstring send = W(Ev("events2send.dat"));
    EXPECT_FALSE(CopyPackFile(send.c_str(), 1, W(Ev("events2.dat")).c_str()));
    EXPECT_EQ(0, SizeOf(Ev("events2.dat")));
    EXPECT_EQ(-1, SizeOf(Ev("events2send.dat")));
    // Both events have code 301, subcode 1 and the same date, so the second takes the slot of the
    // first and one guid is left.
    for (const char *guid : {"00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000002"}) {
        auto keyed = MakeEvent(301, 1, EVENT_FLAG_REPLACE, guid);
        store_->StoreEvent(keyed.get());
    }
    EXPECT_EQ(2, store_->EventsPack().Version());
    EXPECT_EQ(std::vector<std::string>{"00000000-0000-0000-0000-000000000002"}, Guids(Packed("events2.dat")));
}

TEST_F(Store, EventsStoredTogetherKeepTheirOrderAndTheirParts)
{
    // A damaged file first: the group write refuses it, and the events go
    // one by one into a new file, the damaged one kept aside.
    Bytes damaged = {1, 0, 0, 0, 9, 9, 9};
    for (int i = 0; i < 600; ++i)
        damaged.push_back(0xEE);
    WriteBytes(Ev("events_0000.dat"), damaged);
    std::string attachment = File("var/tmp/part.txt", "part");
    // owned keeps the events alive while batch holds plain pointers to them. When the vector grows
    // it moves the unique_ptrs, not the events, so pointers taken earlier stay valid.
    std::vector<std::unique_ptr<CFileEvent>> owned;
    std::vector<CFileEvent *> batch;
    std::vector<std::string> expected;
    for (int i = 0; i < 150; ++i) {
        std::string guid = Guid4();
        owned.push_back(MakeEvent(2003, static_cast<uint32_t>(i), 0, guid, "2024-01-01 10:00:00",
                                  "data " + std::to_string(i)));
        // Events 7, 57 and 107 carry the file. Records with an attachment thus stand between plain
        // ones, and a wrong length in one would spoil those after it.
        if (i % 50 == 7)
            owned.back()->m_Attachments.push_back(W(attachment));
        batch.push_back(owned.back().get());
        expected.push_back(guid);
    }
    // A keyed event among them goes to the pack.
    owned.push_back(MakeEvent(301, 1, EVENT_FLAG_REPLACE, Guid4()));
    batch.push_back(owned.back().get());
    store_->StoreEvents(batch);

    EXPECT_EQ(damaged, ReadBytes(Ev("events_0000.dat.bad")));
    auto records = ReadSequentialFile(Ev("events_0000.dat"));
    // The same 150 guids in the order given, although the group write was refused and the events
    // were stored again one by one: none is missing and none is there twice.
    EXPECT_EQ(Guids(records), expected);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].data, "data " + std::to_string(i));
        EXPECT_EQ(records[i].attachments.size(), i % 50 == 7 ? 1u : 0u) << i;
    }
    EXPECT_EQ(1u, Packed("events2.dat").size());
    // Moving the damaged file aside and storing again does not count as a drop.
    EXPECT_EQ(0u, store_->DroppedEvents());
}

} // namespace
