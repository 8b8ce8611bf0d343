// Policy synchronisation: tell the server which policies are stored, then
// apply its answer: remove what is no longer assigned, store new revisions
// with their files and run settings, report every policy received and
// reload the agent's own policies into the runner.
//
// Every name from the server is checked before it becomes a path (a product
// is a GUID or "agent", a policy a GUID, a revision a number that is not
// negative, a file a bare name); a policy that fails is refused whole, with
// a line in the debug log, and its attachments are passed over. Every path
// is built by the data folders, so nothing lands outside the data folder.
#include "agent/engine/agent_engine.h"
#include "agent/engine/host_identity.h"
#include "agent/engine/received_reply.h"

#include "agent/data/data_folders.h"

#include <agentfw/named_lock.h>
#include <agentmsg/agent_documents.h>

#include <cwchar>

namespace {

bool SameText(const std::wstring &a, const std::wstring &b)
{
    return wcscasecmp(a.c_str(), b.c_str()) == 0;
}

bool IsProductName(const std::wstring &product)
{
    return product == L"agent" || IsGuidName(product.c_str());
}

// The stored policies of one product, for the request.
PRODUCT_POLICIES StoredPolicies(const wchar_t *server_key, const std::wstring &product)
{
    PRODUCT_POLICIES out;
    out.product_guid = product;
    std::wstring dir = CAgentDataFolders::ProductPolicyDir(server_key, product.c_str());
    if (dir.empty())
        return out;
    std::list<std::wstring> names;
    CFileUt::ListDirectory(names, dir.c_str(), false, true, false, false);
    for (const std::wstring &name : names) {
        size_t hash = name.find(L'#');
        POLICY_INFO policy;
        policy.guid_instmap = name.substr(0, hash);
        if (policy.guid_instmap.size() != 36)
            continue;
        policy.modified = hash == std::wstring::npos ? 0 : TextToIntW(name.c_str() + hash + 1);
        std::wstring folder = dir + name;
        std::list<std::wstring> files;
        CFileUt::ListDirectory(files, folder.c_str(), true, false, false, true);
        for (const std::wstring &file : files) {
            if (wcscasecmp(file.c_str(), L"policy.cnf") == 0)
                continue;
            POLICY_FILE_INFO info;
            info.name = file;
            std::wstring path = folder;
            CFileUt::AppendPathPart(path, file.c_str());
            info.size = static_cast<int32_t>(CFileUt::GetFileSize(path.c_str()));
            policy.files.push_back(info);
        }
        out.policies.push_back(policy);
    }
    return out;
}

} // namespace

bool CEnterpriseManagerAgentImpl::SyncPolicies(const wchar_t *server_key, const std::list<std::wstring> &products)
{
    CNamedLock policies(&m_hPolicies, false, L"POLICIES");

    CAgentPolicyRequest request;
    request.hwid = CEnterpriseManagerAgentApp::GetHWID();
    for (const std::wstring &product : products)
        if (IsProductName(product))
            request.products.push_back(StoredPolicies(server_key, product));

    std::unique_ptr<ReceivedReply> reply = Exchange(request);
    auto *response = reply->Body<CAgentPolicyResponse>();
    if (response == nullptr || !response->result)
        return false;

    // What is no longer assigned goes.
    for (const PRODUCT_POLICIES &asked : request.products) {
        const PRODUCT_RESPONSE_POLICIES *listed = nullptr;
        for (const auto &p : response->products)
            if (SameText(p.product_guid, asked.product_guid))
                listed = &p;
        for (const POLICY_INFO &held : asked.policies) {
            bool kept = false;
            if (listed != nullptr)
                for (const auto &policy : listed->policies)
                    kept = kept || SameText(policy.guid_instmap, held.guid_instmap);
            if (kept)
                continue;
            std::wstring folder = CAgentDataFolders::PolicyFolderPath(
                server_key, asked.product_guid.c_str(), held.guid_instmap.c_str(), CAgentDataFolders::kStoredRevision);
            if (!folder.empty() && !RemovePath(folder.c_str()))
                m_DebugLog.PrintChannel(1, L"", L"policy folder %s not removed", folder.c_str());
            std::lock_guard<std::mutex> runner(RPStoreLock());
            RPUnloadPolicy(held.guid_instmap.c_str(), true);
        }
    }

    // What is listed is stored; each listed file takes one attachment, in
    // order, whether or not its policy is taken.
    int attachment = 0;
    for (const auto &product : response->products) {
        for (const auto &policy : product.policies) {
            const int first = attachment;
            attachment += static_cast<int>(policy.files.size());
            const wchar_t *guid = policy.guid_instmap.c_str();
            bool names_ok = IsProductName(product.product_guid) && IsGuidName(guid) && policy.modified >= 0;
            for (const std::wstring &file : policy.files)
                names_ok = names_ok && IsBareFileName(file.c_str()) && wcscasecmp(file.c_str(), L"policy.cnf") != 0;
            for (int i = first; names_ok && i < attachment; ++i)
                names_ok = reply->Message().HasAttachment(std::to_wstring(i));
            if (!names_ok) {
                m_DebugLog.PrintChannel(2, L"", L"policy \"%s\" of product \"%s\" refused: a name or file is not valid",
                                        guid, product.product_guid.c_str());
                continue;
            }
            const wchar_t *owner = product.product_guid.c_str();
            int stored = CAgentDataFolders::FindPolicyRevision(server_key, owner, guid);
            std::wstring folder = CAgentDataFolders::PolicyFolderPath(server_key, owner, guid, policy.modified);
            if (folder.empty())
                continue;
            if (stored != policy.modified) {
                std::wstring old = CAgentDataFolders::PolicyFolderPath(server_key, owner, guid, stored);
                if (!old.empty() && PathExists(old.c_str()) && !RemovePath(old.c_str()))
                    m_DebugLog.PrintChannel(1, L"", L"policy folder %s not removed", old.c_str());
                MakeDirectoryTree(folder.c_str(), false);
            }
            for (size_t k = 0; k < policy.files.size(); ++k) {
                wchar_t source[4096];
                reply->Message().GetAttachmentFile(std::to_wstring(first + static_cast<int>(k)).c_str(), source,
                                                   4096);
                std::wstring target = CAgentDataFolders::PolicyFilePath(server_key, owner, guid, policy.modified,
                                                                        policy.files[k].c_str());
                if (target.empty() || !StoreReceivedFile(source, target.c_str()))
                    m_DebugLog.PrintChannel(1, L"", L"policy file %s not stored", target.c_str());
            }
            std::wstring config = folder + L"policy.cnf";
            if (!CPolicyConfig::WriteNew(config.c_str(), policy.enabled, policy.run_start.c_str(),
                                         policy.run_stop.c_str(), policy.run_interval, policy.username.c_str()))
                m_DebugLog.PrintChannel(1, L"", L"policy settings %s not written", config.c_str());

            std::lock_guard<std::mutex> runner(RPStoreLock());
            OnPolicyReceivedEvent(owner, guid);
            if (SameText(product.product_guid, L"agent") || SameText(product.product_guid, kUnassignedAgentId))
                RPLoadPolicy(guid, nullptr);
        }
    }
    return true;
}
