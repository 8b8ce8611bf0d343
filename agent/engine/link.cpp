// The engine's side of the agent link: registrations and events from the
// local products, and the policy table published for them.
#include "agent/engine/agent_engine.h"
#include "agent/engine/host_identity.h"

#include "agent/data/data_folders.h"

#include <agentfw/agent_link.h>
#include <agentfw/named_lock.h>
#include <agentfw/portability.h>

#include <cstring>
#include <ctime>
#include <cwchar>

namespace {

// How long a publication waits for the products to let go of the table.
constexpr int kPublishWaitMs = 60000;

} // namespace

bool CEnterpriseManagerAgentImpl::StartQueueThread()
{
    return m_LinkQueue.Start(m_nLinkKey);
}

void CEnterpriseManagerAgentImpl::StopQueueThread()
{
    m_LinkQueue.Stop();
}

void CEnterpriseManagerAgentImpl::OnRegister(const std::wstring &guid)
{
    if (!IsGuidName(guid.c_str())) {
        m_DebugLog.PrintChannel(2, L"", L"agent link: registration refused, \"%s\" is no product GUID",
                                guid.c_str());
        return;
    }
    CNamedLock apps(&m_hRegApps, false, L"REGAPPS");
    for (const std::wstring &known : m_RegisteredApps)
        if (wcscasecmp(known.c_str(), guid.c_str()) == 0)
            return;
    // "agent" and the agent's own ID take two of the table's slots.
    if (m_RegisteredApps.size() >= static_cast<size_t>(kAgentMaxRegisteredProducts) + 2) {
        m_DebugLog.PrintChannel(2, L"", L"agent link: registration of %s refused, %d products are registered",
                                guid.c_str(), kAgentMaxRegisteredProducts);
        return;
    }
    m_RegisteredApps.push_back(guid);
    m_RegisteredApps.sort();
}

void CEnterpriseManagerAgentImpl::OnEvents(const std::vector<CFileEvent *> &events)
{
    // The events of one batch came together: each is stamped with that
    // second here, as the store would stamp it, so that the trace names the
    // date-time the store's key rule compares.
    wchar_t now[100];
    TimeToText(now, time(nullptr));
    for (CFileEvent *event : events)
        if (event->m_szDateTime.empty())
            event->m_szDateTime = now;
    // Each event a product handed over, before the store applies its rules
    // (an event of a key may give way to another): what was handed over can
    // be followed to here.
    if (m_DebugLog.ChannelEnabled(kLinkTraceChannel))
        for (const CFileEvent *event : events) {
            std::wstring files;
            for (const std::wstring &path : event->m_Attachments)
                files += L" " + path;
            m_DebugLog.PrintChannel(kLinkTraceChannel, L"",
                                    L"agent link: event %u/%u of %s stamped %s taken, attachments:%s", event->m_uCode,
                                    event->m_uSubcode, event->m_szSourceId.c_str(), event->m_szDateTime.c_str(),
                                    files.c_str());
        }
    if (m_pEventStore)
        m_pEventStore->StoreEvents(events, EventOrigin::kAgentLink);
}

void CEnterpriseManagerAgentImpl::OnDropped(const wchar_t *why)
{
    m_DebugLog.PrintChannel(2, L"", L"agent link: message dropped: %s", why);
}

bool CEnterpriseManagerAgentImpl::CreatePolicyTable()
{
    // Made anew, so that no semaphore value or table of an earlier run
    // survives; the creator finds the semaphore taken.
    if (m_nLinkKey == -1 || !m_PolicyTable.Create(m_nLinkKey, sizeof(AGENT_POLICY_TABLE), true))
        return false;
    if (!m_PolicyTable.Attach(false, 0, false)) {
        m_PolicyTable.Close();
        return false;
    }
    auto *table = static_cast<AGENT_POLICY_TABLE *>(m_PolicyTable.Address());
    table->reserved = 0;
    table->change_counter = 0;
    table->slots_used = 0;
    std::list<std::wstring> products = RegisteredApps();
    products.push_back(L"agent");
    products.push_back(CEnterpriseManagerAgentApp::GetID());
    FillPolicyTable(products);
    m_PolicyTable.Detach();
    if (!m_PolicyTable.Unlock()) {
        m_PolicyTable.Close();
        return false;
    }
    return true;
}

void CEnterpriseManagerAgentImpl::ClosePolicyTable()
{
    m_PolicyTable.Close();
}

void CEnterpriseManagerAgentImpl::FillPolicyTable(const std::list<std::wstring> &products)
{
    auto *table = static_cast<AGENT_POLICY_TABLE *>(m_PolicyTable.Address());
    if (table == nullptr)
        return;
    ++table->change_counter;
    for (const std::wstring &product : products) {
        std::string guid;
        if (!NarrowPath(guid, product.c_str(), 41))
            continue;
        AGENT_POLICY_SLOT *slot = FindPolicySlot(table, guid.c_str(), true);
        if (slot == nullptr)
            continue;
        // The products can write the segment too: the count is kept here
        // and only written to the table, never read back from it.
        uint32_t count = 0;
        slot->count = count;
        std::wstring folder = CAgentDataFolders::ProductPolicyDir(m_szServerKey.c_str(), product.c_str());
        if (folder.empty())
            continue;
        std::list<std::wstring> names;
        ListDirectory(names, folder.c_str(), false, true, false, false);
        for (const std::wstring &name : names) {
            if (name.substr(0, name.find(L'#')).size() != 36)
                continue;
            if (count >= static_cast<uint32_t>(kAgentPoliciesPerSlot))
                break;
            std::string path;
            if (!NarrowPath(path, (folder + name).c_str(), kAgentPolicyPathBytes))
                continue;
            char *entry = slot->paths[count];
            memset(entry, 0, kAgentPolicyPathBytes);
            memcpy(entry, path.data(), path.size());
            slot->count = ++count;
        }
    }
}

void CEnterpriseManagerAgent::PublishPolicies(const std::list<std::wstring> &products)
{
    if (!m_PolicyTable.Attach(true, kPublishWaitMs, true)) {
        m_DebugLog.PrintChannel(2, L"", L"policy table busy; publication skipped");
        return;
    }
    FillPolicyTable(products);
    m_PolicyTable.Detach();
}
