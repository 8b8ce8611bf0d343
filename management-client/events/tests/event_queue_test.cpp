// The event queue over a real System V queue that the test creates, removes
// and creates again: order, waiting while the agent is away, the bound, the
// spool and the attachment folders.
#include "management-client/events/event_spool.h"
#include "management-client/events/tests/queue_fixture.h"

#include <vt_test/planted.h>

#include <vtux/errors.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>

namespace {

using namespace queue_test;

const std::wstring kProduct = L"52207b42-415b-49a8-a8fc-b5b7f8407c67";

AgentLinkEvent Event(uint32_t code, size_t data_bytes = 0)
{
    AgentLinkEvent e;
    e.code = code;
    e.title = L"title";
    e.data.assign(data_bytes, 'd');
    return e;
}

bool Exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string Read(const std::string &path)
{
    return vt_test::TempInstall::read_file(path);
}

// Sets a file's times back by `seconds`.
void Age(const std::string &path, int seconds)
{
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// The agent link's queue, counting the worker's attempts to open it: each
// pass that finds the agent away makes one.
class CountingQueue : public CAgentEvSchedL {
public:
    using CAgentEvSchedL::CAgentEvSchedL;
    ~CountingQueue() override { Stop(); }
    int Opens() const { return opens_; }

protected:
    std::unique_ptr<CAgentEv> CreateAgentEv() override
    {
        return std::make_unique<Counting>(CAgentEvSchedL::CreateAgentEv(), opens_);
    }

private:
    class Counting : public CAgentEv {
    public:
        Counting(std::unique_ptr<CAgentEv> link, std::atomic<int> &opens)
            : CAgentEv(link->Product()), link_(std::move(link)), opens_(opens)
        {
        }
        Result Send(CMsgQueueData &message) override { return link_->Send(message); }
        bool Open() override
        {
            ++opens_;
            open_ = link_->Open();
            return open_;
        }

    private:
        std::unique_ptr<CAgentEv> link_;
        std::atomic<int> &opens_;
    };
    std::atomic<int> opens_{0};
};

class EventQueue : public AgentQueueTest {
protected:
    EventQueueSettings Settings()
    {
        EventQueueSettings s = EventQueueSettingsFor(install_.root(), "qtest", "vtmvn");
        s.pass_ms = 50;
        return s;
    }
    std::unique_ptr<CAgentEvSchedL> MakeQueue(const EventQueueSettings &s)
    {
        return std::make_unique<CAgentEvSchedL>(kProduct, s, key_, geteuid());
    }
    std::unique_ptr<CAgentEvSchedL> StartQueue()
    {
        auto q = MakeQueue(Settings());
        EXPECT_TRUE(q->Start());
        return q;
    }
    // The spooled events as the next start would read them.
    std::deque<QueuedEvent> Spooled()
    {
        std::string bytes = Read(Settings().spool_path);
        std::deque<QueuedEvent> events;
        std::string why;
        EXPECT_TRUE(ParseSpool(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), Settings(),
                               events, why))
            << why;
        return events;
    }
    static uint32_t CodeOf(const QueuedEvent &e)
    {
        CMsgQueueData m;
        m.Write(e.message.data(), static_cast<int>(e.message.size()));
        std::wstring guid;
        AgentLinkEvent event;
        ParseAgentMessage(m, guid, event);
        return event.code;
    }
};

TEST_F(EventQueue, EventsWaitForTheAgentAndArriveInOrderAfterEachOfItsStarts)
{
    auto queue = StartQueue();
    for (uint32_t code : {1, 2, 3})
        ASSERT_EQ(queue->AddEvent(Event(code), ""), 0u);
    EXPECT_EQ(queue->GetPendingCount(), 3u);

    // The agent comes: the product registers first, then the events follow
    // as they were queued, each with the product as its source.
    CreateQueue();
    std::vector<Received> got;
    ASSERT_TRUE(Take(3, got));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].kind, AGENT_MSG_REGISTER);
    EXPECT_EQ(got[0].guid, kProduct);
    EXPECT_EQ(EventCodes(got), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(got[1].event.source, kProduct);
    EXPECT_TRUE(vt_test::poll_until([&] { return queue->GetPendingCount() == 0; }));

    // The agent goes and starts again with a new queue: what was queued in
    // between reaches the new queue after a new registration.
    RemoveQueue();
    for (uint32_t code : {4, 5})
        ASSERT_EQ(queue->AddEvent(Event(code), ""), 0u);
    CreateQueue();
    got.clear();
    ASSERT_TRUE(Take(2, got));
    EXPECT_EQ(got[0].kind, AGENT_MSG_REGISTER);
    EXPECT_EQ(EventCodes(got), (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(queue->DroppedCount(), 0u);
}

TEST_F(EventQueue, AFullQueueHoldsTheRestBackInOrder)
{
    CreateQueue();
    auto queue = StartQueue();
    // The kernel's queue holds a few of these at a time.
    for (uint32_t code = 0; code < 12; ++code)
        ASSERT_EQ(queue->AddEvent(Event(code, 3000), ""), 0u);
    ASSERT_TRUE(vt_test::poll_until([&] { return Waiting() > 0 && queue->GetPendingCount() < 12; }));
    EXPECT_GT(queue->GetPendingCount(), 0u);

    std::vector<Received> got;
    ASSERT_TRUE(Take(12, got));
    std::vector<uint32_t> expected;
    for (uint32_t code = 0; code < 12; ++code)
        expected.push_back(code);
    EXPECT_EQ(EventCodes(got), expected);
}

TEST_F(EventQueue, BeyondTenThousandEventsTheOldestAreDroppedAndCounted)
{
    auto queue = StartQueue();
    for (uint32_t code = 0; code < 10003; ++code)
        ASSERT_EQ(queue->AddEvent(Event(code), ""), 0u);
    EXPECT_EQ(queue->GetPendingCount(), 10000u);
    EXPECT_EQ(queue->DroppedCount(), 3u);
    // The worker may log between two of the drops: the lines add up to 3.
    EXPECT_TRUE(vt_test::poll_until([] {
        unsigned long total = 0;
        const std::string mark = "management events dropped: ";
        for (const std::string &line : LogLines::Lines())
            if (size_t at = line.find(mark); at != std::string::npos)
                total += std::stoul(line.substr(at + mark.size()));
        return total == 3;
    }));
    queue->Stop();
    std::deque<QueuedEvent> spooled = Spooled();
    ASSERT_EQ(spooled.size(), 10000u);
    EXPECT_EQ(CodeOf(spooled.front()), 3u);
    EXPECT_EQ(CodeOf(spooled.back()), 10002u);
}

// Events are added on threads that a log line waits on: dropping one at the
// bound must not cost them the removal of its folder.
TEST_F(EventQueue, AnEventDroppedAtTheBoundLeavesItsFolderToTheWorker)
{
    EventQueueSettings s = Settings();
    s.max_events = 1;
    auto queue = MakeQueue(s); // no worker yet: nothing else can remove the folder
    CEventFolder folder(s);
    ASSERT_TRUE(folder.WriteFile("status.xml", "x"));
    std::string path = folder.Release();
    ASSERT_EQ(queue->AddEvent(Event(1), path), 0u);
    ASSERT_EQ(queue->AddEvent(Event(2), ""), 0u);
    EXPECT_EQ(queue->DroppedCount(), 1u);
    EXPECT_TRUE(Exists(path));
    ASSERT_TRUE(queue->Start());
    EXPECT_TRUE(vt_test::poll_until([&] { return !Exists(path); }));
}

TEST_F(EventQueue, BeyondSixtyFourMebibytesTheOldestAreDropped)
{
    auto queue = StartQueue();
    const size_t events = 9600;
    for (uint32_t code = 0; code < events; ++code)
        ASSERT_EQ(queue->AddEvent(Event(code, 7000), ""), 0u);
    CMsgQueueData one;
    AgentLinkEvent sample = Event(0, 7000);
    sample.source = kProduct;
    ASSERT_TRUE(BuildEventMessage(one, sample));
    const size_t kept = (64u << 20) / static_cast<size_t>(one.Length());
    ASSERT_LT(kept, events);
    EXPECT_EQ(queue->GetPendingCount(), kept);
    EXPECT_EQ(queue->DroppedCount(), events - kept);
}

TEST_F(EventQueue, WhatIsLeftAtStopIsSpooledAndSentFirstByTheNextStart)
{
    auto queue = StartQueue();
    CEventFolder folder(Settings());
    ASSERT_TRUE(folder.WriteFile("report.xml", "<r/>"));
    std::string kept_folder = folder.PathOf("");
    kept_folder.pop_back();
    ASSERT_EQ(queue->AddEvent(Event(10), folder.Release()), 0u);
    ASSERT_EQ(queue->AddEvent(Event(11), ""), 0u);
    queue.reset(); // stops: the agent is away, so both go to the spool
    ASSERT_TRUE(Exists(Settings().spool_path));
    struct stat st {};
    ASSERT_EQ(stat(Settings().spool_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(Spooled().size(), 2u);
    EXPECT_EQ(Spooled().front().folder, kept_folder);

    queue = StartQueue();
    ASSERT_EQ(queue->AddEvent(Event(12), ""), 0u);
    CreateQueue();
    std::vector<Received> got;
    ASSERT_TRUE(Take(3, got));
    EXPECT_EQ(EventCodes(got), (std::vector<uint32_t>{10, 11, 12}));
    EXPECT_EQ(Read(kept_folder + "/report.xml"), "<r/>");
    EXPECT_TRUE(vt_test::poll_until([&] { return !Exists(Settings().spool_path); }));
}

TEST_F(EventQueue, SpooledEventsStayInTheSpoolFileUntilTheyReachTheAgent)
{
    {
        auto queue = StartQueue();
        for (uint32_t code = 0; code < 12; ++code)
            ASSERT_EQ(queue->AddEvent(Event(code, 3000), ""), 0u);
    }
    ASSERT_EQ(Spooled().size(), 12u);

    // While the agent is away the next start keeps them on disk, so that a
    // crash loses none of them.
    auto queue = std::make_unique<CountingQueue>(kProduct, Settings(), key_, geteuid());
    ASSERT_TRUE(queue->Start());
    ASSERT_EQ(queue->AddEvent(Event(100), ""), 0u);
    ASSERT_TRUE(vt_test::poll_until([&] { return queue->Opens() >= 3; }));
    ASSERT_EQ(Spooled().size(), 12u);

    // The agent takes a few at a time: the file holds those not yet sent.
    CreateQueue();
    ASSERT_TRUE(vt_test::poll_until([&] {
        size_t n = Spooled().size();
        return Waiting() > 0 && n < 12u && n + 1 == queue->GetPendingCount();
    }));
    std::deque<QueuedEvent> left = Spooled();
    for (size_t i = 0; i < left.size(); ++i)
        EXPECT_EQ(CodeOf(left[i]), 12 - left.size() + i);

    std::vector<Received> got;
    ASSERT_TRUE(Take(13, got));
    EXPECT_TRUE(vt_test::poll_until([&] { return !Exists(Settings().spool_path); }));
}

TEST_F(EventQueue, ADamagedSpoolIsSetAsideAndReported)
{
    install_.write_file("var/vtem/spool/qtest.vtmvn", "VTEMSPL1\x05");
    CreateQueue();
    auto queue = StartQueue();
    EXPECT_FALSE(Exists(Settings().spool_path));
    EXPECT_EQ(Read(Settings().spool_path + ".bad"), std::string("VTEMSPL1\x05"));
    EXPECT_TRUE(LogLines::Has("spool file " + Settings().spool_path + " is damaged"));
    ASSERT_EQ(queue->AddEvent(Event(1), ""), 0u);
    std::vector<Received> got;
    ASSERT_TRUE(Take(1, got));
    EXPECT_EQ(EventCodes(got), std::vector<uint32_t>{1});
}

TEST_F(EventQueue, AnEventKeepsItsOwnFilesUntilSomeTimeAfterItWasSent)
{
    install_.write_file("var/tmp/status.xml", "first");
    EventQueueSettings s = Settings();
    s.folder_grace_seconds = 0;
    auto queue = MakeQueue(s);
    ASSERT_TRUE(queue->Start());

    CEventFolder folder(s);
    ASSERT_TRUE(folder.Made());
    ASSERT_TRUE(folder.AddFile(install_.path("var/tmp/status.xml"), "status.xml"));
    EXPECT_FALSE(folder.AddFile(install_.path("var/tmp"), "folder"));
    EXPECT_FALSE(folder.AddFile(install_.path("var/tmp/missing"), "missing"));
    EXPECT_FALSE(folder.WriteFile("../escape", "x"));
    const std::string attachment = folder.PathOf("status.xml");
    struct stat st {};
    ASSERT_EQ(stat(folder.PathOf("").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    std::string path = folder.Release();
    ASSERT_EQ(path.rfind(install_.path("var/tmp/vtem-events/qtest.vtmvn."), 0), 0u) << path;
    ASSERT_EQ(queue->AddEvent(Event(310), path), 0u);

    // The writer replaces its file: the queued event keeps what it had.
    install_.write_file("var/tmp/status.new", "second");
    ASSERT_EQ(rename(install_.path("var/tmp/status.new").c_str(), install_.path("var/tmp/status.xml").c_str()), 0);
    EXPECT_EQ(Read(attachment), "first");

    CreateQueue();
    std::vector<Received> got;
    ASSERT_TRUE(Take(1, got));
    EXPECT_TRUE(vt_test::poll_until([&] { return !Exists(path); }));
}

// The group may write var/tmp: what a member put at the name of the events'
// folder, or at a file an event is to carry, is refused unopened (a FIFO
// holds nobody), and the refusal of the folder is logged.
TEST_F(EventQueue, NothingAMemberPutInVarTmpBecomesPartOfAnEvent)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the plantings their owner";
    install_.write_file("var/tmp/.keep", "");
    chmod(install_.path("var/tmp").c_str(), 01770);
    EventQueueSettings s = Settings();
    const std::string base = install_.path("var/tmp/vtem-events");
    for (const vt_test::PlantingCase &c : vt_test::kPlantings) {
        SCOPED_TRACE(c.what);
        LogLines::Clear();
        vt_test::remove_tree(base);
        vt_test::Planted planted(c.kind, base, install_.path("secret"));
        ASSERT_TRUE(planted.made());
        bool made = true;
        EXPECT_TRUE(vt_test::returns_within([&] { made = CEventFolder(s).Made(); }, base));
        EXPECT_FALSE(made);
        // The folder is found by a walk from "/", which follows only links of
        // root's; a file is no folder, whoever made it.
        const vt::OwnerFault fault =
            c.kind == vt_test::Planting::link_to_roots_file ? vt::OwnerFault::owner : vt::OwnerFault::not_folder;
        EXPECT_TRUE(LogLines::Has("management events: the folder \"" + base + "\" " + vt::describe(fault) +
                                  "; no event is kept there"));
        EXPECT_FALSE(planted.opened());
    }
    // A folder of her own, in which she could swap what an event carries.
    vt_test::remove_tree(base);
    ASSERT_EQ(mkdir(base.c_str(), 0750), 0);
    ASSERT_EQ(chown(base.c_str(), vt_test::kPlanter, vt_test::kPlanter), 0);
    EXPECT_FALSE(CEventFolder(s).Made());
    EXPECT_TRUE(LogLines::Has(vt::describe(vt::OwnerFault::owner)));
    vt_test::remove_tree(base);

    CEventFolder folder(s);
    ASSERT_TRUE(folder.Made());
    const std::string source = install_.path("var/tmp/status.xml");
    for (const vt_test::PlantingCase &c : vt_test::kPlantings) {
        SCOPED_TRACE(std::string("an attachment: ") + c.what);
        unlink(source.c_str());
        vt_test::Planted planted(c.kind, source, install_.path("secret"));
        ASSERT_TRUE(planted.made());
        bool added = true;
        EXPECT_TRUE(vt_test::returns_within([&] { added = folder.AddFile(source, "status.xml"); }, source));
        EXPECT_FALSE(added);
        EXPECT_FALSE(Exists(folder.PathOf("status.xml")));
        EXPECT_FALSE(planted.opened());
    }
}

TEST_F(EventQueue, FoldersLeftOverForADayGoAtStartUnlessASpooledEventNeedsThem)
{
    EventQueueSettings s = Settings();
    const std::string base = s.folder_base;
    for (const char *name : {"qtest.vtmvn.old111", "qtest.vtmvn.new222", "other.vtmvn.old333"})
        install_.write_file("var/tmp/vtem-events/" + std::string(name) + "/f", "x");
    Age(base + "qtest.vtmvn.old111", 2 * 86400);
    Age(base + "other.vtmvn.old333", 2 * 86400);
    // An old folder that a spooled event still carries.
    {
        auto queue = MakeQueue(s);
        CEventFolder folder(s);
        ASSERT_TRUE(folder.WriteFile("a", "a"));
        std::string path = folder.Release();
        ASSERT_EQ(queue->AddEvent(Event(1), path), 0u);
        queue->Stop();
        Age(path, 2 * 86400);
        install_.write_file("spooled-folder", path);
    }
    std::string spooled = Read(install_.path("spooled-folder"));
    auto queue = StartQueue();
    EXPECT_FALSE(Exists(base + "qtest.vtmvn.old111"));
    EXPECT_TRUE(Exists(base + "qtest.vtmvn.new222"));
    EXPECT_TRUE(Exists(base + "other.vtmvn.old333"));
    EXPECT_TRUE(Exists(spooled + "/a"));
}

TEST_F(EventQueue, AnEventThatCannotFitTheSystemMessageSizeIsRefusedAtOnce)
{
    auto queue = StartQueue();
    CEventFolder folder(Settings());
    ASSERT_TRUE(folder.WriteFile("a", "a"));
    std::string path = folder.Release();
    EXPECT_EQ(queue->AddEvent(Event(1, KernelMessageLimit()), path), VT_EUNKNOWN);
    EXPECT_EQ(queue->GetPendingCount(), 0u);
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(LogLines::Has("management event 1/0 refused"));

    // Long texts are cut to the record's sizes instead.
    AgentLinkEvent long_texts = Event(2);
    long_texts.title = std::wstring(5000, L't');
    long_texts.text = std::wstring(5000, L'x');
    long_texts.object = std::wstring(5000, L'o');
    ASSERT_EQ(queue->AddEvent(long_texts, ""), 0u);
    CreateQueue();
    std::vector<Received> got;
    ASSERT_TRUE(Take(1, got));
    const AgentLinkEvent &e = got.back().event;
    EXPECT_EQ(e.title, std::wstring(32, L't'));
    EXPECT_EQ(e.text, std::wstring(255, L'x'));
    EXPECT_EQ(e.object, std::wstring(36, L'o'));
}

TEST_F(EventQueue, AQueueOpenToOthersIsNotUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the test queue of root and its mode change need root";
    CreateQueue();
    struct msqid_ds ds {};
    ASSERT_EQ(msgctl(agent_.Id(), IPC_STAT, &ds), 0);
    ds.msg_perm.mode = 0666;
    ASSERT_EQ(msgctl(agent_.Id(), IPC_SET, &ds), 0);
    auto queue = StartQueue();
    ASSERT_EQ(queue->AddEvent(Event(1), ""), 0u);
    ASSERT_TRUE(vt_test::poll_until([] { return LogLines::Has("queue is not trusted"); }));
    EXPECT_EQ(Waiting(), 0u);
    EXPECT_EQ(queue->GetPendingCount(), 1u);

    ds.msg_perm.mode = 0660;
    ASSERT_EQ(msgctl(agent_.Id(), IPC_SET, &ds), 0);
    std::vector<Received> got;
    ASSERT_TRUE(Take(1, got));
    EXPECT_EQ(EventCodes(got), std::vector<uint32_t>{1});
}

} // namespace
