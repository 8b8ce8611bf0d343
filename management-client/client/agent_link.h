// The product side of the agent link for one installed edition: registers
// the edition's product GUID on the agent's queue, polls the agent's policy
// table every 30 seconds for the folders of the edition's policies and hands
// them to the policy store and runner it derives from, and sends the policy
// events that the runner raises.
//
// The link's objects are the agent's: they are opened, never created, and
// used only when their owner is root or the product user and others have no
// access. A published folder is taken only when it resolves to a folder
// below the agent's policy cache. Events go through the edition's event
// sender, which keeps them while the agent is down.
//
// Threads and locks: the poll runs on the link's own scheduler thread,
// policy events come from the runner's check and its run threads. "MQ"
// guards the registration queue, "SM" the table; the poll takes "SM", then
// the table's semaphore, then the store's lock.
#pragma once

#include "management-client/events/emevent.h"

#include <agentfw/msg_queue.h>
#include <agentfw/run_policies.h>
#include <agentfw/scheduler.h>
#include <agentfw/sync_mem.h>

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class CAgentExL : public CRunPolicies {
public:
    // `key` is the link's key of the installation; polls come every
    // `poll_seconds`, at least every 30 seconds apart.
    CAgentExL(const wchar_t *product, key_t key, int poll_seconds);
    ~CAgentExL() override;

    // Starts the store and runner, registers the product and starts the
    // polls; true when the store started.
    bool RPStart(const wchar_t *policiesDir, const wchar_t *runDir, int runningLimit) override;
    // Stops the polls, then the store and runner, and closes the link.
    void RPStop() override;

    void OnLoadedPolicyEvent(CBasePolicy *policy) override;
    void OnExpiredPolicyEvent(CBasePolicy *policy, bool &remove) override;
    void OnUnloadedPolicyEvent(CBasePolicy *policy) override;

    // The queue that the link's events go to (the edition's event sender).
    void SetEventSender(emevent_t *sender) { events_ = sender; }
    // Queues an event of this product with the given files as attachments;
    // false when it cannot be queued.
    bool SendEvent(const std::wstring &object, uint32_t code, uint32_t subcode, int32_t result, uint32_t flags,
                   const wchar_t *title, const wchar_t *text, const std::vector<std::string> &attachments);

    // Sends the product's registration; on failure the queue is forgotten
    // and, with `retry`, opened and tried once more.
    bool RegisterProduct(bool retry);
    // Opens the agent's table when it is there and trusted, and remembers
    // its change counter less one, so that the next poll reads the list.
    bool AttachPolicyTable();
    // One poll (the command of the link's scheduler).
    void Poll();
    static void _UpdateHandler(_tag_SCHED_COMMAND command, void *context);

    // The folders of a publication that may be taken: those resolving to a
    // folder below the agent's policy cache, as their real paths; the others
    // are logged.
    std::vector<std::wstring> AcceptedPolicyFolders(const std::vector<std::string> &paths) const;

    const std::wstring &ProductGuid() const { return product_; }
    // The poll period in seconds.
    int PollPeriod() const { return poll_period_; }
    // The smallest poll period.
    static constexpr int kMinPollSeconds = 30;

private:
    void Disconnect();

    const std::wstring product_;
    CMsgQueue queue_;
    CSyncMem table_;
    uint32_t last_counter_ = 0;
    key_t key_;
    int poll_period_;
    CScheduler scheduler_;
    int poll_command_ = 0;
    pthread_mutex_t mq_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t sm_ = PTHREAD_MUTEX_INITIALIZER;
    emevent_t *events_ = nullptr;
    std::atomic<bool> stopping_{false};
    uid_t product_user_;
    std::string cache_root_;
    bool queue_untrusted_logged_ = false;
    bool table_untrusted_logged_ = false;
};
