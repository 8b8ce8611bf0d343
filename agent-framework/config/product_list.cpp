#include "agent-framework/config/product_list.h"

#include "agent-framework/config/file_ut.h"

#include <agentfw/portability.h>

#include <cwchar>
#include <mutex>

wchar_t CProdInstConf::m_szFileName[CProdInstConf::kPathCapacity] = L"products.xml";

namespace {

wchar_t g_path[CProdInstConf::kPathCapacity];
std::mutex g_path_mutex;

std::wstring Esc(const std::wstring &text)
{
    return XmlEscapedW(text.c_str(), false);
}

} // namespace

const wchar_t *CProdInstConf::GetFilePath(bool create)
{
    std::lock_guard<std::mutex> lock(g_path_mutex);
    if (create || g_path[0] == L'\0') {
        std::wstring path = std::wstring(szInstallPath) + L"/etc/" + m_szFileName;
        if (path.size() >= static_cast<size_t>(kPathCapacity))
            path.clear();
        wcscpy(g_path, path.c_str());
        if (create && !path.empty())
            CFileUt::MakeDirectoryTree(g_path, true);
    }
    return g_path;
}

bool CProdInstConf::IsInstalled(const wchar_t *guid, const wchar_t *path)
{
    if (guid == nullptr)
        return false;
    CProdInstConf document;
    document.Load(path != nullptr ? path : GetFilePath(false));
    return document.Find(guid) != nullptr;
}

bool CProdInstConf::Load(const wchar_t *path)
{
    ClearPath();
    return path != nullptr && *path != L'\0' && ParseFile(path, true);
}

const CProductEntry *CProdInstConf::Find(const wchar_t *guid) const
{
    if (guid == nullptr)
        return nullptr;
    for (const CProductEntry &e : m_list)
        if (wcscasecmp(e.Guid.c_str(), guid) == 0)
            return &e;
    return nullptr;
}

bool CProdInstConf::Add(const CProductEntry &entry)
{
    if (entry.Name.empty() || entry.Description.empty())
        return false;
    for (CProductEntry &e : m_list)
        if (wcscasecmp(e.Guid.c_str(), entry.Guid.c_str()) == 0) {
            e.Name = entry.Name;
            e.Guid = entry.Guid;
            e.Version = entry.Version;
            e.Description = entry.Description;
            return true;
        }
    m_list.push_back(entry);
    if (m_list.back().InstallDate.empty()) {
        wchar_t now[100];
        m_list.back().InstallDate = TimeToText(now, time(nullptr));
    }
    return true;
}

void CProdInstConf::Remove(const wchar_t *guid)
{
    if (guid == nullptr)
        return;
    m_list.remove_if([&](const CProductEntry &e) { return wcscasecmp(e.Guid.c_str(), guid) == 0; });
}

bool CProdInstConf::Save(const wchar_t *path)
{
    return SaveTo(path, ConfigSaveOptions{}) == ConfigWriteStatus::kOk;
}

ConfigWriteStatus CProdInstConf::SaveTo(const wchar_t *path, const ConfigSaveOptions &options, int *error)
{
    return WriteConfigFile(path, Text(), options, error);
}

std::wstring CProdInstConf::Text() const
{
    std::wstring t = L"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Products>\n";
    for (const CProductEntry &e : m_list) {
        t += L"\t<Product>\n";
        t += L"\t\t<Name>" + Esc(e.Name) + L"</Name>\n";
        t += L"\t\t<Guid>" + Esc(e.Guid) + L"</Guid>\n";
        t += L"\t\t<Description>" + Esc(e.Description) + L"</Description>\n";
        t += L"\t\t<Version>" + Esc(e.Version) + L"</Version>\n";
        t += L"\t\t<InstallDate>" + Esc(e.InstallDate) + L"</InstallDate>\n";
        t += L"\t</Product>\n";
    }
    t += L"</Products>\n";
    return t;
}

void CProdInstConf::OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes,
                              const wchar_t *text)
{
    if (start) {
        if (PathIs(L"/Products/Product"))
            m_entry = CProductEntry{};
        return;
    }
    if (text == nullptr)
        text = L"";
    if (PathIs(L"/Products/Product")) {
        if (!m_entry.Name.empty() && !m_entry.Description.empty())
            m_list.push_back(m_entry);
    } else if (PathIs(L"/Products/Product/Name")) {
        m_entry.Name = text;
    } else if (PathIs(L"/Products/Product/Guid")) {
        m_entry.Guid = text;
    } else if (PathIs(L"/Products/Product/Version")) {
        m_entry.Version = text;
    } else if (PathIs(L"/Products/Product/Description")) {
        m_entry.Description = text;
    } else if (PathIs(L"/Products/Product/InstallDate")) {
        m_entry.InstallDate = text;
    }
}
