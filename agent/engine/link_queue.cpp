#include "agent/engine/link_queue.h"

#include <agentfw/agent_link.h>

#include <cerrno>
#include <system_error>

namespace {

// The kind of the message that wakes the thread for stopping; no product
// sends it (the link's kinds start at 1), and it is ignored silently.
constexpr int32_t kWakeKind = 0;
// Messages taken at most once a stop was asked for, so that a product that
// never stops sending cannot hold the agent's shut-down.
constexpr int kStopDrainLimit = 65536;

} // namespace

bool CAgentLinkQueue::Start(key_t key)
{
    if (thread_.joinable())
        return true;
    if (key == -1 || !queue_.Create(key, false, true))
        return false;
    stop_ = false;
    try {
        thread_ = std::thread(&CAgentLinkQueue::Run, this);
    } catch (const std::system_error &) {
        queue_.Close();
        return false;
    }
    return true;
}

void CAgentLinkQueue::Stop()
{
    if (thread_.joinable()) {
        stop_ = true;
        // Wakes a thread waiting in the kernel. When the queue is full the
        // thread is not waiting: it sees the flag after its next message.
        CMsgQueueData wake(16);
        bool sent = false;
        if (wake.StartMessage(kWakeKind))
            queue_.Send(&wake, true, &sent);
        thread_.join();
    }
    queue_.Close();
    stop_ = false;
}

void CAgentLinkQueue::Run()
{
    CMsgQueueData message(CMsgQueue::kReceiveReserve);
    int drained = 0;
    for (;;) {
        bool stopping = stop_;
        if (stopping && ++drained > kStopDrainLimit) {
            handler_.OnDropped(L"messages still arriving at shut-down were left in the queue");
            return;
        }
        bool got = false;
        errno = 0;
        queue_.Receive(&message, 0, stopping, &got);
        if (got) {
            Handle(message);
            continue;
        }
        if (errno == EIDRM || errno == EINVAL)
            return; // the queue is gone
        if (errno == ENOMSG || errno == EAGAIN) {
            if (stopping)
                return; // nothing is waiting any more
            continue;
        }
        if (errno == EINTR || errno == ENOMEM)
            continue;
        ++dropped_;
        handler_.OnDropped(errno == E2BIG ? L"message larger than the receive buffer"
                                          : L"message of another kind than the link's");
    }
}

void CAgentLinkQueue::Handle(CMsgQueueData &message)
{
    int32_t kind;
    if (message.ReadKind(&kind) && kind == kWakeKind)
        return;
    ++received_;
    std::wstring guid;
    AgentLinkEvent in;
    switch (ParseAgentMessage(message, guid, in)) {
    case AgentLinkMessage::kRegister:
        handler_.OnRegister(guid);
        return;
    case AgentLinkMessage::kEvent: {
        CFileEvent event(false);
        event.m_szSourceId = std::move(in.source);
        event.m_szObjectGuid = std::move(in.object);
        event.m_szTitle = std::move(in.title);
        event.m_szText = std::move(in.text);
        event.m_uCode = in.code;
        event.m_uSubcode = in.subcode;
        event.m_uResult = static_cast<uint32_t>(in.result);
        event.m_uFlags = in.flags;
        if (in.data.size() > kEventDataLimit ||
            !event.SetData(static_cast<uint32_t>(in.data.size()), in.data.data())) {
            ++dropped_;
            handler_.OnDropped(L"event data block too large");
            return;
        }
        for (std::wstring &path : in.attachments)
            event.m_Attachments.push_back(std::move(path));
        handler_.OnEvent(event);
        return;
    }
    case AgentLinkMessage::kMalformed:
        ++dropped_;
        handler_.OnDropped(L"malformed message");
        return;
    }
}
