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
// Events handed over together at most.
constexpr size_t kBatchLimit = 256;

} // namespace

bool CAgentLinkQueue::Start(key_t key)
{
    if (thread_.joinable())
        return true;
    // What products sent while no agent ran (one was killed) is kept.
    if (key == -1 || !queue_.TakeOver(key))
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
            Flush();
            handler_.OnDropped(L"messages still arriving at shut-down were left in the queue");
            return;
        }
        bool got = false;
        errno = 0;
        // Waits only with nothing in hand; otherwise takes what is waiting
        // and hands the batch over once the queue is empty.
        queue_.Receive(&message, 0, stopping || !batch_.empty(), &got);
        if (got) {
            Handle(message);
            if (batch_.size() >= kBatchLimit)
                Flush();
            continue;
        }
        if (errno == EIDRM || errno == EINVAL) {
            Flush();
            return; // the queue is gone
        }
        if (errno == ENOMSG || errno == EAGAIN) {
            Flush();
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

void CAgentLinkQueue::Flush()
{
    if (batch_.empty())
        return;
    std::vector<CFileEvent *> events;
    events.reserve(batch_.size());
    for (const auto &event : batch_)
        events.push_back(event.get());
    handler_.OnEvents(events);
    for (auto &event : batch_) {
        if (spare_.size() >= kBatchLimit)
            break;
        event->Clear();
        spare_.push_back(std::move(event));
    }
    batch_.clear();
}

std::unique_ptr<CFileEvent> CAgentLinkQueue::TakeSpare()
{
    if (spare_.empty())
        return std::make_unique<CFileEvent>(false);
    std::unique_ptr<CFileEvent> event = std::move(spare_.back());
    spare_.pop_back();
    return event;
}

void CAgentLinkQueue::Handle(CMsgQueueData &message)
{
    int32_t kind;
    if (message.ReadKind(&kind) && kind == kWakeKind)
        return;
    ++received_;
    std::wstring guid;
    AgentLinkEvent &in = in_;
    switch (ParseAgentMessage(message, guid, in)) {
    case AgentLinkMessage::kRegister:
        Flush(); // what came before goes first
        handler_.OnRegister(guid);
        return;
    case AgentLinkMessage::kEvent: {
        std::unique_ptr<CFileEvent> event = TakeSpare();
        // Swapped, so that both keep room for the next message.
        event->m_szSourceId.swap(in.source);
        event->m_szObjectGuid.swap(in.object);
        event->m_szTitle.swap(in.title);
        event->m_szText.swap(in.text);
        event->m_uCode = in.code;
        event->m_uSubcode = in.subcode;
        event->m_uResult = static_cast<uint32_t>(in.result);
        event->m_uFlags = in.flags;
        if (in.data.size() > kEventDataLimit ||
            !event->SetData(static_cast<uint32_t>(in.data.size()), in.data.data())) {
            ++dropped_;
            handler_.OnDropped(L"event data block too large");
            return;
        }
        for (std::wstring &path : in.attachments)
            event->m_Attachments.push_back(std::move(path));
        batch_.push_back(std::move(event));
        return;
    }
    case AgentLinkMessage::kMalformed:
        ++dropped_;
        handler_.OnDropped(L"malformed message");
        return;
    }
}
