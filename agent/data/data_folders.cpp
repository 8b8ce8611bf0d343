/*
 * Builds the paths of policy, product, event and temporary files by checking names and then
 * joining the parts one folder at a time. Longer builders call the shorter ones, and an empty path
 * from an inner step passes through Below unchanged, so a refused name comes out as an empty path
 * at the end. The two Find methods work the other way and read a revision or version back from
 * folder names on disk. The relative folder names are static arrays read at each call, so a Set
 * call changes only the paths built after it.
 */
#include "agent/data/data_folders.h"

#include "agent-framework/config/agent_config.h"
#include "agent-framework/config/file_ut.h"
#include "core/text/safe_path.h"

#include <agentfw/portability.h>

#include <cwchar>
#include <list>

wchar_t CAgentDataFolders::m_szPoliciesRelPath[kPathCapacity] = L"policies\\";
wchar_t CAgentDataFolders::m_szProductsRelPath[kPathCapacity] = L"products\\";
wchar_t CAgentDataFolders::m_szEventsRelPath[kPathCapacity] = L"emevents\\";

namespace {

// A server key fit to name a folder.
bool ServerKeyOk(const wchar_t *key)
{
    return IsValidServerAddress(key);
}

// A product: a GUID, or "agent" for the agent's own policies.
bool ProductOk(const wchar_t *product)
{
    return product != nullptr && (IsGuidName(product) || wcscmp(product, L"agent") == 0);
}

// A text that is given and not empty.
bool Present(const wchar_t *text)
{
    return text != nullptr && *text != L'\0';
}

// {data}{relative}, ending with "/"; empty when the result does not fit.
std::wstring Folder(const wchar_t *relative)
{
    std::wstring out;
    CFileUt::DataDirPath(out, relative);
    return out;
}

// The path, or the empty path when it does not fit the path buffers.
std::wstring Fits(std::wstring path)
{
    // The path buffers also need room for a terminator, so 4095 characters fit and 4096 do not.
    if (path.size() >= static_cast<size_t>(CAgentDataFolders::kPathCapacity))
        path.clear();
    return path;
}

// `folder` (ending with "/") followed by `name` and, for a folder, "/".
std::wstring Below(const std::wstring &folder, const std::wstring &name, bool is_folder)
{
    // An empty folder means that an earlier step failed; joining the name anyway would lose the
    // base it belongs under.
    if (folder.empty())
        return std::wstring();
    std::wstring out = folder;
    CFileUt::AppendPathPart(out, name.c_str());
    if (is_folder)
        out += L'/';
    return Fits(out);
}

// Looks through the folders below `dir` named "{GUID}#{rest}" and gives the
// rest of the first whose GUID matches (case ignored); false when none does.
bool FindHashFolder(const std::wstring &dir, const wchar_t *guid, std::wstring &rest)
{
    if (dir.empty() || guid == nullptr)
        return false;
    std::list<std::wstring> names;
    CFileUt::ListDirectory(names, dir.c_str(), false, true, false, false);
    for (const std::wstring &name : names) {
        size_t hash = name.find(L'#');
        // Without a '#', find gives npos and substr takes the whole name, so a folder named by the
        // GUID alone matches too, with an empty rest. For "{GUID}#12" the rest is "12".
        std::wstring first = name.substr(0, hash);
        if (first.size() == 36 && wcscasecmp(first.c_str(), guid) == 0) {
            rest = hash == std::wstring::npos ? std::wstring() : name.substr(hash + 1);
            return true;
        }
    }
    return false;
}

// Copies a relative folder name that fits; a longer one is refused.
void SetText(wchar_t *target, const wchar_t *text)
{
    // The length must stay below the capacity because wcscpy also writes the terminator. Null or
    // refused text leaves the earlier name in place.
    if (text != nullptr && wcslen(text) < static_cast<size_t>(CAgentDataFolders::kPathCapacity))
        wcscpy(target, text);
}

} // namespace

bool IsGuidName(const wchar_t *text)
{
    unsigned char bytes[16];
    return text != nullptr && GuidFromText(text, bytes) == 0;
}

bool IsBareFileName(const wchar_t *text)
{
    return vt::safe_path_component(text, vt::kPeerEntryName);
}

bool IsDecimalVersion(const wchar_t *text)
{
    if (text == nullptr || *text == L'\0' || wcslen(text) > 64)
        return false;
    // True only while the last character was a digit, which a dot needs before it and the text
    // needs at its end: "2.1" passes, "2..1" stops at the second dot, and "2." ends with false.
    bool digit_before = false;
    for (const wchar_t *p = text; *p != L'\0'; ++p) {
        if (*p >= L'0' && *p <= L'9') {
            digit_before = true;
        } else if (*p == L'.' && digit_before) {
            digit_before = false;
        } else {
            return false;
        }
    }
    return digit_before;
}

std::wstring CAgentDataFolders::PolicyCacheDir(const wchar_t *server_key)
{
    std::wstring dir = Folder(m_szPoliciesRelPath);
    dir = Below(dir, L"cache", true);
    if (server_key == nullptr)
        return dir;
    // An invalid key must give the empty path and not the cache folder itself, which is the parent
    // of the server folders.
    return ServerKeyOk(server_key) ? Below(dir, server_key, true) : std::wstring();
}

std::wstring CAgentDataFolders::ProductPolicyDir(const wchar_t *server_key, const wchar_t *product)
{
    if (!ServerKeyOk(server_key) || !ProductOk(product))
        return std::wstring();
    return Below(PolicyCacheDir(server_key), product, true);
}

std::wstring CAgentDataFolders::PolicyRunDir(const wchar_t *server_key, const wchar_t *part)
{
    // The part is optional: null or empty text selects the server's run folder itself, while text
    // that is given must pass ProductOk.
    if (!ServerKeyOk(server_key) || (Present(part) && !ProductOk(part)))
        return std::wstring();
    std::wstring dir = Below(Below(Folder(m_szPoliciesRelPath), L"run", true), server_key, true);
    return Present(part) ? Below(dir, part, true) : dir;
}

std::wstring CAgentDataFolders::PolicyFolderPath(const wchar_t *server_key, const wchar_t *product,
                                                 const wchar_t *policy, int revision)
{
    if (!IsGuidName(policy))
        return std::wstring();
    // Only kStoredRevision (-2) starts a lookup; other negative values, such as -1, are refused by
    // the check below. When no folder is stored the lookup gives 0, so the path ends in "#0" and
    // need not exist on disk.
    if (revision == kStoredRevision)
        revision = FindPolicyRevision(server_key, product, policy);
    if (revision < 0)
        return std::wstring();
    return Below(ProductPolicyDir(server_key, product), std::wstring(policy) + L"#" + std::to_wstring(revision), true);
}

std::wstring CAgentDataFolders::PolicyFilePath(const wchar_t *server_key, const wchar_t *product, const wchar_t *policy,
                                               int revision, const wchar_t *file_name)
{
    // Checking the file name first refuses a bad one before the disk is searched for a stored
    // revision.
    if (!IsBareFileName(file_name))
        return std::wstring();
    return Below(PolicyFolderPath(server_key, product, policy, revision), file_name, false);
}

std::wstring CAgentDataFolders::ProductDir(const wchar_t *server_key)
{
    std::wstring dir = Folder(m_szProductsRelPath);
    if (server_key == nullptr)
        return dir;
    return ServerKeyOk(server_key) ? Below(dir, server_key, true) : std::wstring();
}

std::wstring CAgentDataFolders::ProductFolderPath(const wchar_t *server_key, const wchar_t *product,
                                                  const wchar_t *version)
{
    if (!ServerKeyOk(server_key) || !IsGuidName(product))
        return std::wstring();
    std::wstring stored;
    if (!Present(version)) {
        stored = FindProductVersion(server_key, product);
        // The pointer now leads into stored, which therefore has to live until the path is built.
        version = stored.c_str();
    }
    // A stored folder may carry no version ("{GUID}#"); anything else must
    // be decimal.
    if (Present(version) && !IsDecimalVersion(version))
        return std::wstring();
    return Below(ProductDir(server_key), std::wstring(product) + L"#" + version, true);
}

std::wstring CAgentDataFolders::ProductFilePath(const wchar_t *server_key, const wchar_t *product,
                                                const wchar_t *version, const wchar_t *file_name)
{
    if (!IsBareFileName(file_name))
        return std::wstring();
    return Below(ProductFolderPath(server_key, product, version), file_name, false);
}

std::wstring CAgentDataFolders::ProductConfigPath(const wchar_t *server_key, const wchar_t *product,
                                                  const wchar_t *version)
{
    return ProductFilePath(server_key, product, version, L"config.xml");
}

std::wstring CAgentDataFolders::EventDir(const wchar_t *server_key)
{
    std::wstring dir = Folder(m_szEventsRelPath);
    if (server_key == nullptr)
        return dir;
    return ServerKeyOk(server_key) ? Below(dir, server_key, true) : std::wstring();
}

std::wstring CAgentDataFolders::EventFilePath(const wchar_t *server_key, const wchar_t *file_name)
{
    // EventDir takes a null key to mean the folder above the server folders, so null is refused
    // here: an event file belongs to one server.
    if (server_key == nullptr || !IsBareFileName(file_name))
        return std::wstring();
    std::wstring dir = EventDir(server_key);
    // Adding the name to an empty dir would leave a bare file name, which is a path relative to
    // the working directory.
    return dir.empty() ? dir : Fits(dir + file_name);
}

std::wstring CAgentDataFolders::TempDir()
{
    return Folder(L"temp");
}

std::wstring CAgentDataFolders::TempFilePath(const wchar_t *name)
{
    if (!IsBareFileName(name))
        return std::wstring();
    return Fits(TempDir() + name);
}

int CAgentDataFolders::FindPolicyRevision(const wchar_t *server_key, const wchar_t *product, const wchar_t *policy)
{
    std::wstring rest;
    // A missing folder and a stored revision 0 give the same result, so 0 does not prove that the
    // policy is stored.
    if (!FindHashFolder(ProductPolicyDir(server_key, product), policy, rest))
        return 0;
    return TextToIntW(rest.c_str());
}

std::wstring CAgentDataFolders::FindProductVersion(const wchar_t *server_key, const wchar_t *product)
{
    std::wstring rest;
    // The return value is not needed, because rest stays empty when nothing matches.
    FindHashFolder(ProductDir(server_key), product, rest);
    return rest;
}

void CAgentDataFolders::SetPoliciesRelPath(const wchar_t *text)
{
    SetText(m_szPoliciesRelPath, text);
}

void CAgentDataFolders::SetProductsRelPath(const wchar_t *text)
{
    SetText(m_szProductsRelPath, text);
}

void CAgentDataFolders::SetEventsRelPath(const wchar_t *text)
{
    SetText(m_szEventsRelPath, text);
}
