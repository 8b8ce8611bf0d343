// The receiving end of the agent link's queue. One thread takes every
// message as soon as it arrives (it waits in the kernel, not by polling),
// turns registrations and events into calls of its handler and drops what
// does not parse, telling the handler why. Events that are waiting together
// go to the handler together (in the order they came), so that a burst is
// stored with few file operations. Stopping lets the thread take every
// message still waiting before the queue is removed, so that nothing a
// product handed over is lost with it.
#pragma once

#include "agent/data/file_event.h"

#include <agentfw/agent_link.h>
#include <agentfw/msg_queue.h>

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

class CAgentLinkQueue {
public:
    class Handler {
    public:
        virtual void OnRegister(const std::wstring &guid) = 0;
        // The events are the queue's; the handler stores what it keeps.
        virtual void OnEvents(const std::vector<CFileEvent *> &events) = 0;
        virtual void OnDropped(const wchar_t *why) = 0;

    protected:
        ~Handler() = default;
    };

    explicit CAgentLinkQueue(Handler &handler) : handler_(handler) {}
    ~CAgentLinkQueue() { Stop(); }
    CAgentLinkQueue(const CAgentLinkQueue &) = delete;
    CAgentLinkQueue &operator=(const CAgentLinkQueue &) = delete;

    // Creates the queue for the key anew (a queue left on the key is
    // removed first) and starts the thread; true when both succeed or the
    // thread runs already.
    bool Start(key_t key);
    // Stops the thread after it has taken every waiting message, then
    // removes the queue. Harmless when not started.
    void Stop();
    bool Running() const { return thread_.joinable(); }
    int QueueId() const { return queue_.Id(); }

    uint64_t Received() const { return received_; }
    uint64_t Dropped() const { return dropped_; }

private:
    void Run();
    // Adds an event to the batch, or hands the batch over and then the
    // registration.
    void Handle(CMsgQueueData &message);
    // Hands the waiting events to the handler.
    void Flush();

    // A used event to fill, or a new one.
    std::unique_ptr<CFileEvent> TakeSpare();

    Handler &handler_;
    std::vector<std::unique_ptr<CFileEvent>> batch_;
    // Events handed over before, emptied: a burst reuses them and the room
    // of their texts instead of allocating each anew (thread only).
    std::vector<std::unique_ptr<CFileEvent>> spare_;
    AgentLinkEvent in_; // the message being parsed (thread only)
    CMsgQueue queue_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> dropped_{0};
};
