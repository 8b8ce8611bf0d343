// Path settings and file operations of the agent. Paths are built in wide
// text and narrowed only at the system call; a path that does not fit the
// 4096-character buffers fails the call instead of naming another file.
// Copying, moving and removing use native calls (no shell): a link is
// copied never, removed as itself, and never followed out of a tree.
#include "agent-framework/config/file_ut.h"

#include "core/base/full_io.h"
#include "core/base/replace_file.h"
#include "core/base/ownership.h"

#include <agentfw/dir_tree.h>
#include <agentfw/portability.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <vector>

wchar_t szInstallPath[4097];
wchar_t CFileUt::m_szBasePath[CFileUt::kPathCapacity];
// The backslash is harmless because the functions that append this part convert the finished path.
// The trailing separator is needed: they add the caller's part straight after it.
wchar_t CFileUt::m_szDataRelPath[CFileUt::kPathCapacity] = L"data\\";

namespace {

// Directory levels that the recursive listing descends at most.
constexpr int kMaxListDepth = 64;

bool IsSep(wchar_t c)
{
    return c == L'/' || c == L'\\';
}

void Slashes(std::wstring &text)
{
    for (wchar_t &c : text)
        if (c == L'\\')
            c = L'/';
}

// Copies one regular file: a temporary file in the target's folder, renamed
// over the target once complete. The copy gets the source's mode, at most
// 0640.
bool CopyRegularFile(const std::string &source, const std::string &target)
{
    // O_NOFOLLOW makes a link fail to open, and O_NONBLOCK keeps a FIFO without a writer from
    // blocking the call. The type is then checked on the open descriptor, so it belongs to the
    // very file that is read.
    vt::unique_fd in(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (!in || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    vt::replacement_file out(target, ".copyXXXXXX");
    if (!out.valid())
        return false;
    std::vector<char> block(65536);
    bool ok = true;
    for (;;) {
        ssize_t n = read(in.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file and a negative count an error; a copy cut short by an error
        // is not committed.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!vt::write_full(out.fd(), block.data(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    // The mask can only take permissions away: 0755 becomes 0640, 0600 stays 0600 and 0444 becomes
    // 0440.
    return ok && out.commit(st.st_mode & 0640);
}

std::string BaseName(const std::string &path)
{
    // Trailing slashes are passed over first, so "/a/b/" gives "b" and not an empty name.
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    size_t slash = path.rfind('/', end - 1);
    return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
}

// The destination as "cp" and "mv" take it: inside an existing folder the
// source keeps its name.
std::string IntoFolder(const std::string &source, const std::string &destination)
{
    struct stat st;
    // lstat does not follow links, so a link to a folder counts as the destination itself and not
    // as a folder to copy into.
    if (lstat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return destination + (destination.back() == '/' ? "" : "/") + BaseName(source);
    return destination;
}

// What "cp" and "mv" start with: both paths narrowed with '/', the folders
// of the destination made, the source's own status (a link not followed)
// and the final destination.
bool PrepareTransfer(const wchar_t *source, const wchar_t *destination, std::string &from, std::string &to,
                     struct stat &st)
{
    if (source == nullptr || destination == nullptr || !NarrowAgentPath(from, source) ||
        !NarrowAgentPath(to, destination))
        return false;
    CFileUt::ToSlashesA(from.data());
    CFileUt::ToSlashesA(to.data());
    // Everything up to the last separator is made, so "/a/b/" creates b and the source lands
    // inside it, while "/a/b" creates only "/a". This must come before IntoFolder, which looks at
    // what exists. It also precedes the check of the source, so the folders stay even if there is
    // none.
    CFileUt::MakeDirectoryTree(destination, true);
    if (lstat(from.c_str(), &st) != 0)
        return false;
    to = IntoFolder(from, to);
    return true;
}

bool IsSpecialPrefix(const std::wstring &p)
{
    // These prefixes name folders that exist already or nothing at all, so MakeDirectoryTree goes
    // on to the next part without creating them.
    return p.empty() || p == L"." || p == L"./" || p == L".\\" || p == L"..";
}

void ListInto(std::list<std::wstring> &list, const std::wstring &directory, bool files, bool directories,
              bool full_paths, bool recursive, int depth)
{
    std::string narrow;
    if (!NarrowAgentPath(narrow, directory))
        return;
    vt::unique_dir dir(opendir(narrow.c_str()));
    if (!dir)
        return;
    while (dirent *entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        // Kept on the heap: an array of this size in every frame of the recursion would add up on
        // the stack.
        std::vector<wchar_t> wide(CFileUt::kPathCapacity);
        if (MultiToWide(wide.data(), CFileUt::kPathCapacity, entry->d_name) == 0)
            continue;
        std::wstring full = directory;
        CFileUt::AppendPathPart(full, wide.data());
        // A path too long for the buffers is left out, along with everything below it.
        if (full.size() >= CFileUt::kPathCapacity)
            continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            // Some file systems do not report the type in the entry.
            struct stat st;
            std::string path = narrow + "/" + entry->d_name;
            // A link stays unknown here, so, like an entry reported as a link, it is neither
            // listed nor descended into.
            if (lstat(path.c_str(), &st) == 0)
                type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (files && type == DT_REG)
            list.push_back(full_paths ? full : std::wstring(wide.data()));
        else if (directories && type == DT_DIR)
            list.push_back(full_paths ? full : std::wstring(wide.data()));
        // Folders are descended even when they are not listed themselves, and a listed folder
        // comes before its contents. Depth starts at 0, so the starting folder and 63 levels below
        // it are read.
        if (recursive && type == DT_DIR && depth + 1 < kMaxListDepth)
            ListInto(list, full, files, directories, full_paths, recursive, depth + 1);
    }
}

} // namespace

bool NarrowAgentPath(std::string &out, const std::wstring &path)
{
    // ASCII is itself in every multibyte encoding; paths mostly are.
    if (std::all_of(path.begin(), path.end(), [](wchar_t c) { return c > 0 && c < 0x80; })) {
        // The test above also holds for an empty path, which is refused here. The limit leaves
        // room for the terminator: 4096 characters do not fit if that is the capacity.
        if (path.empty() || path.size() >= static_cast<size_t>(CFileUt::kPathCapacity))
            return false;
        out.assign(path.begin(), path.end());
        return true;
    }
    return NarrowPath(out, path.c_str(), CFileUt::kPathCapacity);
}

const wchar_t *CFileUt::GetBasePath()
{
    // Once set, by SetBasePath or by an earlier call, the base is reused and the executable is not
    // looked up again.
    if (m_szBasePath[0] != L'\0')
        return ToSlashes(m_szBasePath);
    if (GetExePathW(m_szBasePath, kPathCapacity) == nullptr) {
        // The buffer is left empty, so the next call tries again.
        m_szBasePath[0] = L'\0';
        return m_szBasePath;
    }
    // Cuts off the file name and keeps one closing slash: "/opt/agent/bin/agentd" gives
    // "/opt/agent/bin/".
    size_t n = wcslen(m_szBasePath);
    while (n > 0 && !IsSep(m_szBasePath[n - 1]))
        --n;
    if (n > 0)
        --n;
    m_szBasePath[n] = L'/';
    m_szBasePath[n + 1] = L'\0';
    return ToSlashes(m_szBasePath);
}

const wchar_t *CFileUt::SetBasePath(const wchar_t *path)
{
    if (path == nullptr || *path == L'\0')
        return nullptr;
    // The new value is completed and measured in a separate string, so a refused path leaves the
    // former base in force.
    std::wstring value = path;
    Slashes(value);
    if (value.back() != L'/')
        value += L'/';
    if (value.size() >= static_cast<size_t>(kPathCapacity))
        return nullptr;
    wcscpy(m_szBasePath, value.c_str());
    return m_szBasePath;
}

std::wstring &CFileUt::BasePathPlus(std::wstring &out, const wchar_t *part)
{
    out = GetBasePath();
    return AppendPathPart(out, part);
}

std::wstring &CFileUt::DataDirPath(std::wstring &out, const wchar_t *part)
{
    out = GetBasePath();
    out += m_szDataRelPath;
    if (part != nullptr)
        out += part;
    // The closing slash is the difference from DataFilePath, so that a file name can be appended
    // directly to the result.
    if (!out.empty() && !IsSep(out.back()))
        out += L'/';
    Slashes(out);
    return out;
}

std::wstring &CFileUt::DataFilePath(std::wstring &out, const wchar_t *part)
{
    out = GetBasePath();
    out += m_szDataRelPath;
    if (part != nullptr)
        out += part;
    Slashes(out);
    return out;
}

std::wstring &CFileUt::AppendPathPart(std::wstring &path, const wchar_t *part)
{
    // One separator is dropped from each side and one put between: "/a/" and "/b" give "/a/b". A
    // null or empty part leaves the path with a closing slash.
    if (!path.empty() && IsSep(path.back()))
        path.pop_back();
    const wchar_t *p = part != nullptr ? part : L"";
    if (IsSep(*p))
        ++p;
    path += L'/';
    path += p;
    Slashes(path);
    return path;
}

std::wstring &CFileUt::GetDirectoryPart(std::wstring &out, const wchar_t *path)
{
    out.clear();
    if (path == nullptr)
        return out;
    size_t n = wcslen(path);
    // The loop stops before the first character, so a leading slash does not count as a divider:
    // "/a/b" gives "/a", but "/a" gives an empty text, as a bare name does. CConfigFolderLock
    // tells those two apart itself.
    for (size_t i = n; i > 1; --i)
        if (IsSep(path[i - 1])) {
            out.assign(path, i - 1);
            break;
        }
    Slashes(out);
    return out;
}

const wchar_t *CFileUt::GetFileNamePart(const wchar_t *path)
{
    if (path == nullptr || *path == L'\0')
        return path;
    size_t n = wcslen(path);
    // The result points into the caller's text and lives as long as it does. A path ending in a
    // separator gives an empty name; "/a" comes back whole, because the leading slash is not
    // examined.
    for (size_t i = n; i > 1; --i)
        if (IsSep(path[i - 1]))
            return path + i;
    return path;
}

bool CFileUt::IsPathSeparator(const wchar_t *c)
{
    return c != nullptr && IsSep(*c);
}

wchar_t *CFileUt::ToSlashes(wchar_t *text)
{
    if (text != nullptr)
        for (wchar_t *p = text; *p != L'\0'; ++p)
            if (*p == L'\\')
                *p = L'/';
    return text;
}

char *CFileUt::ToSlashesA(char *text)
{
    if (text != nullptr)
        for (char *p = text; *p != '\0'; ++p)
            if (*p == '\\')
                *p = '/';
    return text;
}

bool CFileUt::MakeDirectory(const wchar_t *path)
{
    std::string narrow;
    if (path == nullptr || !NarrowAgentPath(narrow, path))
        return false;
    ToSlashesA(narrow.data());
    // An entry that exists already counts as success, whatever its kind. The process umask can
    // narrow the mode further.
    return mkdir(narrow.c_str(), 0750) == 0 || errno == EEXIST;
}

bool CFileUt::MakeDirectoryTree(const wchar_t *path, bool strip_last)
{
    if (path == nullptr || *path == L'\0')
        return false;
    std::wstring copy = path;
    if (strip_last) {
        size_t last = copy.find_last_of(L"/\\");
        if (last != std::wstring::npos)
            copy.resize(last);
    }
    bool rooted = IsSep(path[0]);
    std::wstring prefix;
    size_t at = 0;
    // Builds the path one part at a time and makes each prefix: "/a//b" tries "/a" and then
    // "/a/b", the empty part between the slashes being skipped.
    while (at <= copy.size()) {
        size_t next = copy.find_first_of(L"/\\", at);
        if (next == std::wstring::npos)
            next = copy.size();
        std::wstring part = copy.substr(at, next - at);
        at = next + 1;
        if (part.empty())
            continue;
        if (!prefix.empty() || rooted)
            prefix += L'/';
        prefix += part;
        if (IsSpecialPrefix(prefix))
            continue;
        if (!MakeDirectory(prefix.c_str()) && errno != EEXIST && prefix.size() > 1)
            break;
    }
    // True says that a path was given, not that each folder could be made; callers notice a
    // missing folder in their next operation.
    return true;
}

bool CFileUt::CopyPath(const wchar_t *source, const wchar_t *destination)
{
    // Compares the text alone. Source and destination spelled alike need no work, and going on
    // would turn a folder into a copy inside itself.
    if (source != nullptr && destination != nullptr && wcscmp(source, destination) == 0)
        return true;
    std::string from, to;
    struct stat st;
    if (!PrepareTransfer(source, destination, from, to, st))
        return false;
    if (S_ISREG(st.st_mode))
        return CopyRegularFile(from, to);
    // copy_tree takes the target first. Links and special files reach the refusal below.
    if (S_ISDIR(st.st_mode))
        return copy_tree(to.c_str(), from.c_str()) == 0;
    return false;
}

bool CFileUt::MovePath(const wchar_t *source, const wchar_t *destination)
{
    if (source != nullptr && destination != nullptr && wcscmp(source, destination) == 0)
        return true;
    std::string from, target;
    struct stat st;
    if (!PrepareTransfer(source, destination, from, target, st))
        return false;
    if (rename(from.c_str(), target.c_str()) == 0)
        return true;
    // Only a move between file systems falls back to copying; any other error is final. The source
    // is removed after the copy has succeeded, so a failed copy leaves it in place.
    if (errno != EXDEV)
        return false;
    return CopyPath(source, destination) && RemovePath(source);
}

bool CFileUt::RemovePath(const wchar_t *path)
{
    std::string narrow;
    if (path == nullptr || *path == L'\0' || !NarrowAgentPath(narrow, path))
        return false;
    ToSlashesA(narrow.data());
    // With a trailing slash lstat would follow a link to a folder; without it the link itself is
    // seen and unlinked.
    while (narrow.size() > 1 && narrow.back() == '/')
        narrow.pop_back();
    struct stat st;
    // A path that is already gone counts as removed.
    if (lstat(narrow.c_str(), &st) != 0)
        return errno == ENOENT;
    if (S_ISDIR(st.st_mode))
        return remove_tree(narrow.c_str()) == 0;
    return unlink(narrow.c_str()) == 0 || errno == ENOENT;
}

bool CFileUt::PathExists(const wchar_t *path)
{
    struct stat st;
    return path != nullptr && *path != L'\0' && StatFileW(path, &st) == 0;
}

long long CFileUt::GetFileSize(const wchar_t *path)
{
    std::string narrow;
    if (path == nullptr || !NarrowAgentPath(narrow, path))
        return -1;
    vt::unique_fd fd(open(narrow.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    // Folders and special files give -1 like a failed open, so 0 means a regular file that is
    // empty.
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<long long>(st.st_size);
}

void CFileUt::ListDirectory(std::list<std::wstring> &list, const wchar_t *directory, bool files,
                            bool directories, bool full_paths, bool recursive)
{
    if (directory == nullptr)
        return;
    // Entries are appended; what the list held before stays.
    ListInto(list, directory, files, directories, full_paths, recursive, 0);
}

std::wstring &CFileUt::FindFileInDirectory(std::wstring &out, const wchar_t *directory, bool name_only)
{
    out.clear();
    std::list<std::wstring> names;
    ListDirectory(names, directory, true, false, false, false);
    if (!names.empty()) {
        if (name_only) {
            // The last file in the order readdir returns them, which is not sorted, so the result
            // is predictable only when the folder holds a single file.
            out = names.back();
        } else {
            // A null directory cannot get here, because ListDirectory leaves the names empty for
            // it.
            out = directory;
            out += L'/';
            out += names.back();
            Slashes(out);
        }
    }
    return out;
}

std::wstring &CFileUt::FindFileInPathDirectory(std::wstring &out, const wchar_t *path, bool name_only)
{
    std::wstring dir;
    // A path without a folder part gives an empty directory, which cannot be listed, so nothing is
    // found; the current folder is not searched.
    GetDirectoryPart(dir, path);
    return FindFileInDirectory(out, dir.c_str(), name_only);
}

bool CFileUt::WriteTextFile(const wchar_t *path, const wchar_t *text)
{
    if (path == nullptr || *path == L'\0')
        return false;
    // Unlike WriteConfigFile, this takes no folder lock, so callers that may write the same file
    // at once must arrange their own order.
    CAtomicFile file;
    FILE *out = file.Open(path, 0640, 0640);
    if (out == nullptr)
        return false;
    if (PutWideToFile(out, text != nullptr ? text : L"") != 0)
        return false;
    return file.Commit();
}
