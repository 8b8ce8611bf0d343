// Shared by the event sender tests: a temporary installation whose agent
// link queue the test creates, removes and creates again as the agent would,
// reading what the senders put on it; and the event log of the process.
#pragma once

#include "management-client/events/event_queue.h"

#include <agentfw/agent_link.h>
#include <agentfw/msg_queue.h>
#include <vt_test/poll.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <sys/msg.h>

#include <mutex>
#include <string>
#include <vector>

namespace queue_test {

// Lines the process's senders logged since the last Clear.
class LogLines {
public:
    static void Capture() { SetEventLog(&LogLines::Add); }
    static std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(Mutex());
        return Store();
    }
    static void Clear()
    {
        std::lock_guard<std::mutex> lock(Mutex());
        Store().clear();
    }
    static bool Has(const std::string &part)
    {
        for (const std::string &line : Lines())
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }

private:
    static void Add(const char *line)
    {
        std::lock_guard<std::mutex> lock(Mutex());
        Store().push_back(line);
    }
    static std::mutex &Mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &Store()
    {
        static std::vector<std::string> lines;
        return lines;
    }
};

// One message taken from the queue: its kind and its whole bytes.
struct Received {
    int32_t kind = 0;
    std::vector<unsigned char> bytes;
    std::wstring guid;     // a registration's GUID
    AgentLinkEvent event;  // an event
};

class AgentQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseUtf8Texts();
        LogLines::Capture();
        LogLines::Clear();
        key_ = AgentLinkKey(install_.root().c_str());
        RemoveQueue();
    }
    void TearDown() override
    {
        RemoveQueue();
        SetEventLog(nullptr);
    }

    // Creates the agent's queue anew (mode 0660, as the agent does).
    void CreateQueue()
    {
        ASSERT_TRUE(agent_.Create(key_, false, true));
    }
    void RemoveQueue()
    {
        agent_.Close();
        int id = msgget(key_, 0);
        if (id >= 0)
            msgctl(id, IPC_RMID, nullptr);
    }
    // Messages waiting on the queue.
    size_t Waiting()
    {
        struct msqid_ds ds {};
        return msgctl(agent_.Id(), IPC_STAT, &ds) == 0 ? ds.msg_qnum : 0;
    }
    // Takes messages until `events` events arrived (registrations are kept
    // as well); false when they do not come in time.
    bool Take(size_t events, std::vector<Received> &out, int ms = 20000)
    {
        size_t seen = 0;
        for (const Received &r : out)
            seen += r.kind == AGENT_MSG_EVENT;
        return vt_test::poll_until(
            [&] {
                for (;;) {
                    CMsgQueueData message;
                    bool got = false;
                    if (!agent_.Receive(&message, 0, true, &got) || !got)
                        break;
                    Received r;
                    r.bytes.assign(message.Data(), message.Data() + message.Length());
                    AgentLinkMessage m = ParseAgentMessage(message, r.guid, r.event);
                    r.kind = m == AgentLinkMessage::kRegister ? AGENT_MSG_REGISTER
                             : m == AgentLinkMessage::kEvent  ? AGENT_MSG_EVENT
                                                              : 0;
                    seen += r.kind == AGENT_MSG_EVENT;
                    out.push_back(std::move(r));
                }
                return seen >= events;
            },
            ms);
    }
    static std::vector<uint32_t> EventCodes(const std::vector<Received> &messages)
    {
        std::vector<uint32_t> codes;
        for (const Received &r : messages)
            if (r.kind == AGENT_MSG_EVENT)
                codes.push_back(r.event.code);
        return codes;
    }

    vt_test::TempInstall install_;
    key_t key_ = -1;
    CMsgQueue agent_;
};

} // namespace queue_test
