// Product download: tell the server what is stored of one product, then
// apply its answer. Nothing of the answer is trusted as a path: the product
// GUID must be the one asked for, the version decimal and every file a bare
// name, or the answer is refused whole. A new version is assembled in a
// staging folder beside the product folders and renamed into place only
// once every listed file is in it, so a product folder always holds one
// whole version. Files are stored 0640 (never executable); no installer is
// ever started from here.
#include "agent/engine/agent_engine.h"
#include "agent/engine/received_reply.h"

#include "agent/data/data_folders.h"

#include <agentfw/named_lock.h>
#include <agentmsg/agent_documents.h>
#include <agentmsg/wide_string.h>

#include <cstdio>
#include <cwchar>

namespace {

// Every regular file of a folder and its sub-folders, by name.
std::list<std::wstring> FilesBelow(const std::wstring &folder)
{
    std::list<std::wstring> names;
    if (!folder.empty())
        CFileUt::ListDirectory(names, folder.c_str(), true, false, false, true);
    return names;
}

} // namespace

bool CEnterpriseManagerAgentImpl::DownloadProduct(const wchar_t *server_key, const wchar_t *guid, int ostype)
{
    CNamedLock products(&m_hProducts, false, L"PRODUCTS");
    if (guid == nullptr || !IsGuidName(guid))
        return false;
    const std::wstring old_version = CAgentDataFolders::FindProductVersion(server_key, guid);
    const std::wstring old_folder = CAgentDataFolders::ProductFolderPath(server_key, guid, old_version.c_str());

    CAgentProductRequest request;
    request.guid = guid;
    request.version = old_version;
    request.ostype = ostype;
    for (const std::wstring &name : FilesBelow(old_folder)) {
        POLICY_FILE_INFO info;
        info.name = name;
        std::wstring path = CAgentDataFolders::ProductFilePath(server_key, guid, old_version.c_str(), name.c_str());
        info.size = static_cast<int32_t>(GetFileSize(path.c_str()));
        request.files.push_back(info);
    }

    std::unique_ptr<ReceivedReply> reply = Exchange(request);
    auto *response = reply->Body<CAgentProductResponse>();
    if (response == nullptr || !response->result)
        return false;

    const std::wstring &version = response->version;
    bool ok = wcscasecmp(response->guid.c_str(), guid) == 0 && IsDecimalVersion(version.c_str());
    for (const std::wstring &name : response->add_files)
        ok = ok && IsBareFileName(name.c_str()) && wcscasecmp(name.c_str(), L"config.xml") != 0;
    for (const std::wstring &name : response->remove_files)
        ok = ok && IsBareFileName(name.c_str());
    for (size_t i = 0; ok && i < response->add_files.size(); ++i)
        ok = reply->Message().HasAttachment(std::to_wstring(i));
    if (!ok) {
        m_DebugLog.PrintChannel(2, L"", L"product %s: answer refused (product \"%s\", version \"%s\" or a file name "
                                        L"is not valid, or a file is missing)",
                                guid, response->guid.c_str(), version.c_str());
        return false;
    }

    const bool renew = version != old_version;
    const std::wstring final_folder = CAgentDataFolders::ProductFolderPath(server_key, guid, version.c_str());
    // A new version is assembled under a name that is no product folder
    // (a dot before the GUID), then renamed over.
    std::wstring folder = final_folder;
    if (final_folder.empty())
        return false;
    if (renew) {
        folder = CAgentDataFolders::ProductDir(server_key) + L"." + guid + L"#" + version + L"/";
        RemovePath(folder.c_str());
        if (!MakeDirectory(folder.c_str())) {
            m_DebugLog.PrintChannel(1, L"", L"product %s: staging folder %s not made", guid, folder.c_str());
            return false;
        }
    }
    bool complete = true;
    for (size_t i = 0; i < response->add_files.size(); ++i) {
        wchar_t source[4096];
        reply->Message().GetAttachmentFile(std::to_wstring(i).c_str(), source, 4096);
        std::wstring target = folder;
        AppendPathPart(target, response->add_files[i].c_str());
        if (!StoreReceivedFile(source, target.c_str())) {
            complete = false;
            m_DebugLog.PrintChannel(1, L"", L"product %s: file %s not stored", guid, target.c_str());
        }
    }
    if (!renew) {
        for (const std::wstring &name : response->remove_files) {
            std::wstring target =
                CAgentDataFolders::ProductFilePath(server_key, guid, old_version.c_str(), name.c_str());
            if (!target.empty() && !RemovePath(target.c_str()))
                m_DebugLog.PrintChannel(1, L"", L"product %s: file %s not removed", guid, target.c_str());
        }
    }
    CAgentProductCfgFile config;
    config.guid = guid;
    config.version = version;
    config.install_command_line = response->install_command_line;
    config.uninstall_command_line = response->uninstall_command_line;
    std::wstring config_path = folder;
    AppendPathPart(config_path, L"config.xml");
    if (!config.Save(config_path.c_str())) {
        complete = false;
        m_DebugLog.PrintChannel(1, L"", L"product %s: %s not written", guid, config_path.c_str());
    }
    if (!renew)
        return true;

    // The old version goes only when the new one is whole; otherwise the
    // next synchronisation reports the old version and gets the new again.
    std::string from, to;
    if (!complete || !NarrowAgentPath(from, folder) || !NarrowAgentPath(to, final_folder)) {
        RemovePath(folder.c_str());
        return false;
    }
    if (!old_folder.empty() && !old_version.empty() && !RemovePath(old_folder.c_str()))
        m_DebugLog.PrintChannel(1, L"", L"product %s: old folder %s not removed", guid, old_folder.c_str());
    while (!to.empty() && to.back() == '/')
        to.pop_back();
    while (!from.empty() && from.back() == '/')
        from.pop_back();
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        m_DebugLog.PrintChannel(1, L"", L"product %s: version %s not put in place", guid, version.c_str());
        RemovePath(folder.c_str());
        return false;
    }
    return true;
}

std::wstring CEnterpriseManagerAgentImpl::FindInstallFile(const wchar_t *server_key, const wchar_t *guid,
                                                          const wchar_t *version)
{
    std::wstring folder = CAgentDataFolders::ProductFolderPath(server_key, guid, version);
    std::list<std::wstring> names = FilesBelow(folder);
    for (const wchar_t *wanted : {L"setup.exe", L"setup.msi", L".exe", L".msi"})
        for (const std::wstring &name : names) {
            std::wstring lower;
            MakeLower(lower, name);
            if (lower.find(wanted) != std::wstring::npos) {
                std::wstring path = folder;
                AppendPathPart(path, name.c_str());
                return path;
            }
        }
    return std::wstring();
}
