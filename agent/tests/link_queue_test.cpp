// The receiving end of the agent link reuses its events from burst to
// burst: each event still reaches the handler as it was sent, with nothing
// left of the event that used the same object before.
#include "agent/engine/link_queue.h"

#include <agentfw/agent_link.h>
#include <agentfw/msg_queue.h>
#include <vt_test/poll.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// What the handler saw of one event.
struct Seen {
    std::wstring guid, hardware, date, source, title;
    uint32_t code = 0, flags = 0;
    int32_t attachment_count = 0;
    std::string data;
    std::vector<std::wstring> attachments;
};

// Records each event, then fills what the store would fill, so that a
// reused event that is not emptied shows it in the next burst.
class Recorder : public CAgentLinkQueue::Handler {
public:
    void OnRegister(const std::wstring &) override {}
    void OnEvents(const std::vector<CFileEvent *> &events) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (CFileEvent *e : events) {
            Seen s;
            s.guid = e->m_szEventGuid;
            s.hardware = e->m_szHardwareId;
            s.date = e->m_szDateTime;
            s.source = e->m_szSourceId;
            s.title = e->m_szTitle;
            s.code = e->m_uCode;
            s.flags = e->m_uFlags;
            s.attachment_count = e->m_nAttachmentCount;
            if (e->m_pData)
                s.data.assign(reinterpret_cast<const char *>(e->m_pData.get()), e->m_uDataSize);
            s.attachments.assign(e->m_Attachments.begin(), e->m_Attachments.end());
            seen_.push_back(std::move(s));
            e->m_szEventGuid = L"filled by the store";
            e->m_szHardwareId = L"filled by the store";
            e->m_szDateTime = L"2024-01-01 10:00:00";
            e->m_nAttachmentCount = 9;
        }
    }
    void OnDropped(const wchar_t *) override {}
    std::vector<Seen> Events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

TEST(AgentLinkQueue, ReusedEventsArriveAsSentBurstAfterBurst)
{
    UseUtf8Texts();
    vt_test::TempInstall install{AGENT_IPC_KEY_ID};
    Recorder recorder;
    CAgentLinkQueue link(recorder);
    key_t key = AgentLinkKey(install.root().c_str());
    ASSERT_TRUE(link.Start(key));
    CMsgQueue product;
    ASSERT_TRUE(product.Open(key, true));

    // Bursts larger than one hand-over; the first carries data and
    // attachments, the second none.
    const int kBurst = 300;
    std::vector<AgentLinkEvent> sent;
    for (int burst = 0; burst < 2; ++burst) {
        for (int i = 0; i < kBurst; ++i) {
            AgentLinkEvent e;
            e.source = L"52207b42-415b-49a8-a8fc-b5b7f8407c67";
            e.title = burst == 0 ? L"a longer title of the first burst" : L"second";
            e.code = static_cast<uint32_t>(burst * 1000 + i);
            if (burst == 0) {
                e.flags = EVENT_FLAG_ZIP;
                e.data.assign(static_cast<size_t>(1 + i % 50), static_cast<unsigned char>('a' + i % 26));
                e.attachments = {L"/opt/Vantrel/var/tmp/a" + std::to_wstring(i)};
            }
            CMsgQueueData message;
            ASSERT_TRUE(BuildEventMessage(message, e));
            bool queued = false;
            ASSERT_TRUE(vt_test::poll_until([&] { return product.Send(&message, true, &queued) && queued; }, 10000));
            sent.push_back(std::move(e));
        }
        size_t want = sent.size();
        ASSERT_TRUE(vt_test::poll_until([&] { return recorder.Events().size() >= want; }, 10000));
    }
    link.Stop();

    std::vector<Seen> seen = recorder.Events();
    ASSERT_EQ(sent.size(), seen.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].code, seen[i].code);
        EXPECT_EQ(sent[i].flags, seen[i].flags);
        EXPECT_EQ(sent[i].source, seen[i].source);
        EXPECT_EQ(sent[i].title, seen[i].title);
        EXPECT_EQ(std::string(sent[i].data.begin(), sent[i].data.end()), seen[i].data);
        EXPECT_EQ(sent[i].attachments, seen[i].attachments);
        // What the store fills is empty again.
        EXPECT_EQ(L"", seen[i].guid);
        EXPECT_EQ(L"", seen[i].hardware);
        EXPECT_EQ(L"", seen[i].date);
        EXPECT_EQ(0, seen[i].attachment_count);
    }
}

} // namespace
