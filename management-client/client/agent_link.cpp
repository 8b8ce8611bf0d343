/*
 * Registers a product with the agent and turns the policy list the agent publishes into calls on
 * the policy store. RPStart tries both link objects once, starts the store, then the scheduler
 * whose periodic command runs Poll. Poll registers again, copies the product's paths while the
 * table is attached, and detaches before it checks the folders and calls RPSyncPolicies.
 * AttachPolicyTable and Poll share last_counter_, which decides whether a list is read at all.
 * RPStop ends the polls before it closes the queue and table they use.
 */
#include "management-client/client/agent_link.h"
#include "management-client/events/event_sender.h"
#include "core/base/ownership.h"
#include "core/text/install_path.h"

#include <agentfw/agent_link.h>
#include <agentfw/named_lock.h>
#include <vtux/install.h>
#include <vtux/liblog.h>
#include <vtux/util.h>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// How long a poll waits for the agent to let go of the table.
constexpr int kTableWaitMs = 30000;
constexpr int kTableStepMs = 100;

std::string Narrow(const std::wstring &text)
{
    std::string out;
    NarrowPath(out, text.c_str(), 4096);
    return out;
}

// The real path of `path`, or empty.
std::string RealPath(const std::string &path)
{
    vt::malloc_ptr<char> real(realpath(path.c_str(), nullptr));
    return real ? std::string(real.get()) : std::string();
}

} // namespace

CAgentExL::CAgentExL(const wchar_t *product, key_t key, int poll_seconds)
    : CRunPolicies(product), product_(product != nullptr ? product : L""), key_(key),
      poll_period_(poll_seconds < kMinPollSeconds ? kMinPollSeconds : poll_seconds),
      product_user_(vtuid(nullptr, 0))
{
    cache_root_ = vt::install_path() + "/var/vtem/agentdata/policies/cache";
}

CAgentExL::~CAgentExL()
{
    // A poll uses this object's members, so the scheduler must be stopped while they still exist;
    // the base destructor could not reach this override.
    RPStop();
}

bool CAgentExL::RPStart(const wchar_t *policiesDir, const wchar_t *runDir, int runningLimit)
{
    // Has to be cleared before the scheduler starts, or after an earlier RPStop a poll would skip
    // its wait loop and read nothing.
    stopping_ = false;
    {
        CNamedLock mq(&mq_, false, L"MQ");
        RegisterProduct(false);
    }
    {
        CNamedLock sm(&sm_, false, L"SM");
        AttachPolicyTable();
    }
    // The store is ready before the first poll can hand folders to it.
    if (!CRunPolicies::RPStart(policiesDir, runDir, runningLimit))
        return false;
    scheduler_.Init();
    if (poll_command_ == 0) {
        SCHED_TIMING timing{};
        timing.word[0] = SCHED_PERIODIC;
        timing.word[1] = poll_period_;
        poll_command_ = scheduler_.AddCommand(timing, &CAgentExL::_UpdateHandler, this, 0);
    }
    scheduler_.Start();
    return true;
}

void CAgentExL::RPStop()
{
    // Set before the scheduler is stopped, so that a poll in its wait loop gives up at its next
    // step instead of using up the 30 seconds.
    stopping_ = true;
    scheduler_.Stop();
    poll_command_ = 0; // a stopped scheduler has dropped its commands
    CRunPolicies::RPStop();
    Disconnect();
}

void CAgentExL::Disconnect()
{
    {
        CNamedLock mq(&mq_, false, L"MQ");
        queue_.Close(); // the agent's: a product never removes it
    }
    CNamedLock sm(&sm_, false, L"SM");
    table_.Close();
}

bool CAgentExL::RegisterProduct(bool retry)
{
    if (queue_.Id() < 0) {
        if (!queue_.Open(key_, true))
            return false;
        if (!AgentLinkQueueTrusted(queue_.Id(), product_user_)) {
            if (!queue_untrusted_logged_)
                liblogng_log_string(LOG_MSG_ERROR,
                                    "management client: the agent link's queue is not trusted (owner or access "
                                    "rights); not used");
            queue_untrusted_logged_ = true;
            queue_.Close();
            return false;
        }
        queue_untrusted_logged_ = false;
    }
    CMsgQueueData message;
    bool sent = false;
    // A Send that succeeds without setting `sent` counts as a failure too. If the agent was
    // started anew with another queue, the old one is closed here and the retry opens and checks
    // the new one; passing false ends the recursion after two tries.
    if (BuildRegisterMessage(message, product_.c_str()) && queue_.Send(&message, true, &sent) && sent)
        return true;
    queue_.Close();
    return retry && RegisterProduct(false);
}

bool CAgentExL::AttachPolicyTable()
{
    if (!table_.Open(key_))
        return false;
    if (!AgentLinkTableTrusted(table_.SemaphoreId(), table_.SegmentId(), product_user_)) {
        if (!table_untrusted_logged_)
            liblogng_log_string(LOG_MSG_ERROR, "management client: the agent's policy table is not trusted (owner, "
                                               "access rights or size); not used");
        table_untrusted_logged_ = true;
        table_.Close();
        return false;
    }
    table_untrusted_logged_ = false;
    if (!table_.Attach(true, kTableWaitMs, false)) {
        table_.Close();
        return false;
    }
    // Unsigned arithmetic keeps this right at zero: a counter of 0 is remembered as 4294967295,
    // which still differs from 0.
    last_counter_ = static_cast<const AGENT_POLICY_TABLE *>(table_.Address())->change_counter - 1;
    table_.Detach();
    return true;
}

void CAgentExL::_UpdateHandler(_tag_SCHED_COMMAND command, void *context)
{
    auto *self = static_cast<CAgentExL *>(context);
    if (command == SCHED_STOP)
        self->stopping_ = true; // a poll waiting for the table gives up
    else
        self->Poll();
}

void CAgentExL::Poll()
{
    {
        // Every poll: an agent that was started anew learns the product.
        CNamedLock mq(&mq_, false, L"MQ");
        RegisterProduct(true);
    }
    CNamedLock sm(&sm_, false, L"SM");
    // A negative id means that no table is held, after a failed start or after one was closed
    // below. A fresh attach also resets last_counter_, so a new agent's list is read even if its
    // counter equals the old one.
    if (table_.SegmentId() < 0 && !AttachPolicyTable())
        return;
    bool attached = false;
    // Up to 300 tries about 100 ms apart, each with a wait of 0, instead of one long wait: this
    // way stopping_ is looked at before every try.
    for (int waited = 0; !attached && waited < kTableWaitMs && !stopping_; waited += kTableStepMs) {
        attached = table_.Attach(true, 0, false);
        if (!attached) {
            // An agent that went away took its table along.
            if (!AgentLinkTableTrusted(table_.SemaphoreId(), table_.SegmentId(), product_user_)) {
                table_.Close();
                return;
            }
            usleep(kTableStepMs * 1000);
        }
    }
    if (!attached)
        return;
    const auto *table = static_cast<const AGENT_POLICY_TABLE *>(table_.Address());
    uint32_t counter = table->change_counter;
    if (counter == last_counter_) {
        table_.Detach();
        return;
    }
    // Stored before the contents are checked, so a damaged list is logged once and not again at
    // every poll until the counter changes.
    last_counter_ = counter;
    std::string guid = Narrow(product_);
    bool damaged = table->slots_used > static_cast<uint32_t>(kAgentPolicySlots);
    bool found = false;
    std::vector<std::string> paths;
    for (const AGENT_POLICY_SLOT &slot : table->slots) {
        if (strncasecmp(slot.guid, guid.c_str(), 40) != 0 || strnlen(slot.guid, sizeof slot.guid) == sizeof slot.guid)
            continue;
        found = true;
        damaged = damaged || slot.count > static_cast<uint32_t>(kAgentPoliciesPerSlot);
        for (uint32_t k = 0; !damaged && k < slot.count; ++k) {
            // The search is bounded by the field: n equal to kAgentPolicyPathBytes means no
            // terminator, so the longest path taken is one byte shorter.
            size_t n = strnlen(slot.paths[k], kAgentPolicyPathBytes);
            damaged = n == kAgentPolicyPathBytes;
            paths.emplace_back(slot.paths[k], n);
        }
        break;
    }
    // The paths are copies by now, so the table is given back before the file system checks and
    // the wait for the store's lock.
    table_.Detach();
    if (damaged) {
        liblogng_log_string(LOG_MSG_ERROR,
                            "management client: the agent's policy table holds counts or paths out of their bounds; "
                            "ignored");
        return;
    }
    if (!found)
        return; // the product has no slot: what is loaded stays
    // A slot with a count of 0 gets here with an empty list and is synchronised, unlike a missing
    // slot.
    std::vector<std::wstring> folders = AcceptedPolicyFolders(paths);
    std::lock_guard<std::mutex> store(RPStoreLock());
    RPSyncPolicies(folders);
}

std::vector<std::wstring> CAgentExL::AcceptedPolicyFolders(const std::vector<std::string> &paths) const
{
    std::vector<std::wstring> accepted;
    std::string root = RealPath(cache_root_);
    for (const std::string &path : paths) {
        std::string real = RealPath(path);
        struct stat st {};
        // The character after the root must be a slash: with the root /x/cache, /x/cache/p1
        // passes, while /x/cache2/p1 and /x/cache itself do not. Links and ".." are already
        // resolved in both paths. A root that cannot be resolved refuses every folder.
        bool below = !root.empty() && real.size() > root.size() + 1 && real.compare(0, root.size(), root) == 0 &&
                     real[root.size()] == '/';
        if (!below || stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            liblogng_log_string(LOG_MSG_ERROR,
                                "management client: policy folder %s skipped: not a folder below the agent's policy "
                                "cache",
                                path.c_str());
            continue;
        }
        std::vector<wchar_t> wide(real.size() + 1);
        if (MultiToWide(wide.data(), static_cast<int>(wide.size()), real.c_str()) > 0)
            accepted.emplace_back(wide.data());
    }
    return accepted;
}

bool CAgentExL::SendEvent(const std::wstring &object, uint32_t code, uint32_t subcode, int32_t result,
                          uint32_t flags, const wchar_t *title, const wchar_t *text,
                          const std::vector<std::string> &attachments)
{
    // Until SetEventSender has given a sender, events are dropped with false, a result that the
    // policy event methods below do not look at.
    return events_ != nullptr &&
           emevent_queue(events_, object, code, subcode, result, flags, title, text, attachments) == 0;
}

void CAgentExL::OnLoadedPolicyEvent(CBasePolicy *policy)
{
    SendEvent(policy->name, EVENT_POLICY, EVENT_POLICY_LOADED, EVENT_RESULT_NONE, EVENT_FLAG_KEEP_FIRST, L"Policy loaded", L"Policy was loaded by product", {});
}

void CAgentExL::OnExpiredPolicyEvent(CBasePolicy *policy, bool &)
{
    SendEvent(policy->name, EVENT_POLICY, EVENT_POLICY_EXPIRED, EVENT_RESULT_NONE, EVENT_FLAG_KEEP_FIRST, L"Policy expired", L"Policy has expired", {});
}

void CAgentExL::OnUnloadedPolicyEvent(CBasePolicy *policy)
{
    SendEvent(policy->name, EVENT_POLICY, EVENT_POLICY_UNLOADED, EVENT_RESULT_NONE, EVENT_FLAG_KEEP_FIRST, L"Policy unloaded", L"Policy was unloaded by product",
              {});
}
