/*
 * Lists, copies and deletes folder trees, and on top of that loads, saves and schedules policies,
 * each a folder holding an .xml and a .cnf file. CBasePolicy::Load parses the .xml for app and
 * type, lets CreatePolicyData choose the data class, has that object parse the same file again,
 * and then loads the CPolicyConfig. Saving goes through CAtomicFile, whose Commit is reached only
 * when every write has succeeded. For a run, IsDueAt notes the time in lastcheck, MarkRunStart
 * takes its time from there and advances the run state, and UndoRunStart puts the counters back.
 */
#include <agentfw/dir_tree.h>
#include <agentfw/policy.h>

#include "core/base/ownership.h"
#include "core/text/safe_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>

namespace {

constexpr size_t kTreePathCapacity = 1024;
// Depth counts from 0 at the starting folder, so folders at depths 0 to 15 are read; one at depth
// 16 is still listed by its parent but not opened.
constexpr int kMaxListDepth = 16;

std::wstring TimeText(time_t t)
{
    // Zero means "not set" and is written as empty text, which ReadTime turns back into 0, so an
    // unset time survives a save and a load.
    if (t <= 0)
        return std::wstring();
    wchar_t buffer[100];
    return TimeToText(buffer, t);
}

time_t ReadTime(const wchar_t *text)
{
    return text == nullptr || *text == L'\0' ? 0 : TextToTime(text);
}

bool ReadBool(const wchar_t *text)
{
    // Text other than "true", in whatever case, counts as false, including "1" and "yes".
    return text != nullptr && wcscasecmp(text, L"true") == 0;
}

const wchar_t *BoolText(bool value)
{
    return value ? L"true" : L"false";
}

bool EndsWithNoCase(const std::wstring &text, const wchar_t *suffix)
{
    size_t n = wcslen(suffix);
    // The strict comparison means a text that consists of the suffix alone does not match.
    return text.size() > n && wcscasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

std::wstring DropTrailingStar(const wchar_t *path)
{
    std::wstring p = path;
    if (!p.empty() && p.back() == L'*')
        p.pop_back();
    return p;
}

// Appends the entries of one folder in sorted order, each folder directly before its own contents.
// A folder that cannot be opened or whose path cannot be narrowed adds nothing, and no error is
// reported.
void ListInto(std::vector<std::wstring> &list, const std::wstring &folder, const std::wstring &prefix, bool files,
              bool folders, bool fullPaths, bool recursive, int depth)
{
    std::string narrow;
    if (depth >= kMaxListDepth || !NarrowPath(narrow, folder.c_str(), 4096))
        return;
    std::vector<std::pair<std::string, bool>> entries;
    {
        // The handle lives only in this block, so it is closed before the recursion below and
        // nested levels do not each hold a descriptor open.
        vt::unique_dir dir(opendir(narrow.c_str()));
        if (!dir)
            return;
        while (dirent *e = readdir(dir.get())) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            // The entry's type comes with it on most file systems; only
            // where it does not is the entry looked up by name.
            bool is_dir = e->d_type == DT_DIR, is_file = e->d_type == DT_REG;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                std::string path = narrow + "/" + e->d_name;
                if (lstat(path.c_str(), &st) != 0)
                    continue;
                is_dir = S_ISDIR(st.st_mode);
                is_file = S_ISREG(st.st_mode);
            }
            // Symbolic links are neither type here, and lstat does not follow them either, so they
            // are left out and the recursion cannot run in circles through them.
            if (is_dir || is_file)
                entries.emplace_back(e->d_name, is_dir);
        }
    }
    // readdir gives no fixed order; sorting by the bytes of the name makes "the first match" in
    // FindFileWithSuffix and in the CBasePolicy constructor repeatable.
    std::sort(entries.begin(), entries.end());
    for (const auto &[name_narrow, is_dir] : entries) {
        std::vector<wchar_t> wide(name_narrow.size() + 1);
        if (MultiToWide(wide.data(), static_cast<int>(wide.size()), name_narrow.c_str()) == 0)
            continue;
        std::wstring name = wide.data();
        std::wstring full;
        PathJoin(full, folder.c_str(), name.c_str());
        // Relative names grow with the recursion: "b.txt" inside "a" is listed as "a/b.txt", while
        // the starting folder itself is not part of the name.
        std::wstring relative = prefix.empty() ? name : prefix + L"/" + name;
        if ((is_dir && folders) || (!is_dir && files))
            list.push_back(fullPaths ? full : relative);
        if (is_dir && recursive)
            ListInto(list, full, relative, files, folders, fullPaths, recursive, depth + 1);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Path helpers

bool IsPathSeparator(wchar_t c)
{
    return c == L'/' || c == L'\\';
}

// Returns what follows the last separator: "a/b" gives "b", while "a/" and a plain "b" without a
// separator both give an empty text.
std::wstring &FileNamePart(std::wstring &out, const wchar_t *path)
{
    out.clear();
    if (path == nullptr)
        return out;
    const wchar_t *last = nullptr;
    for (const wchar_t *p = path; *p; ++p)
        if (IsPathSeparator(*p))
            last = p;
    if (last != nullptr)
        out = last + 1;
    return out;
}

std::wstring &ParentPath(std::wstring &out, const wchar_t *path)
{
    out.clear();
    if (path == nullptr)
        return out;
    const wchar_t *last = nullptr;
    for (const wchar_t *p = path; *p; ++p)
        if (IsPathSeparator(*p))
            last = p;
    // A separator at the very start does not count as a parent: "/a/b" gives "/a", but "/a" gives
    // an empty text.
    if (last != nullptr && last != path)
        out.assign(path, static_cast<size_t>(last - path));
    return out;
}

std::wstring &PathJoin(std::wstring &out, const wchar_t *base, const wchar_t *rest)
{
    // Built in a local string because base or rest may point into out, which is overwritten only
    // at the end.
    std::wstring result = base ? base : L"";
    if (!result.empty() && IsPathSeparator(result.back()))
        result.pop_back();
    if (rest != nullptr && *rest != L'\0') {
        result += L'/';
        // One separator is dropped from each side of the joint, so "a/" and "/b" give "a/b". With
        // a null rest the function just normalizes base: one trailing separator goes and
        // backslashes become slashes.
        result += IsPathSeparator(*rest) ? rest + 1 : rest;
    }
    std::replace(result.begin(), result.end(), L'\\', L'/');
    // Longer results are cut to 4095 characters without any sign to the caller.
    if (result.size() >= 4096)
        result.resize(4095);
    out = std::move(result);
    return out;
}

// Returns the first entry in sorted order whose full path ends in the suffix, ignoring case.
// Folders are looked at as well as files. The result points into out and lasts as long as out is
// unchanged; folder must not point into out, which is cleared first.
const wchar_t *FindFileWithSuffix(std::wstring &out, const wchar_t *folder, const wchar_t *suffix)
{
    out.clear();
    if (folder == nullptr || suffix == nullptr)
        return nullptr;
    std::vector<std::wstring> entries;
    ListFolder(entries, folder, true, true, true, false);
    for (const auto &entry : entries)
        if (EndsWithNoCase(entry, suffix)) {
            out = entry;
            return out.c_str();
        }
    return nullptr;
}

// Adds to list without clearing it, so results of several calls can be gathered in one vector.
void ListFolder(std::vector<std::wstring> &list, const wchar_t *folder, bool files, bool folders, bool fullPaths,
                bool recursive)
{
    if (folder == nullptr || *folder == L'\0')
        return;
    std::wstring base;
    PathJoin(base, folder, nullptr);
    ListInto(list, base, std::wstring(), files, folders, fullPaths, recursive, 0);
}

bool MakeDirW(const wchar_t *path)
{
    std::string p;
    if (!NarrowPath(p, path, 4096))
        return false;
    return mkdir(p.c_str(), 0777) == 0 || errno == EEXIST;
}

bool MakeDirs(const wchar_t *path, bool lastIsFile)
{
    if (path == nullptr || *path == L'\0')
        return false;
    std::wstring p = path;
    std::replace(p.begin(), p.end(), L'\\', L'/');
    // With lastIsFile the last component is cut off: "/a/b/c.txt" leaves "/a/b", and a name
    // without a slash leaves nothing to create.
    if (lastIsFile) {
        size_t slash = p.rfind(L'/');
        p = slash == std::wstring::npos ? std::wstring() : p.substr(0, slash);
    }
    size_t start = 0;
    while (start <= p.size()) {
        size_t slash = p.find(L'/', start);
        size_t end = slash == std::wstring::npos ? p.size() : slash;
        std::wstring component = p.substr(start, end - start);
        // Empty parts come from a leading or doubled slash. These, "." and ".." are not created
        // themselves but stay in the prefix handed to mkdir, so "/a/../b" makes "/a" and then
        // "/a/../b".
        if (!component.empty() && component != L"." && component != L"..") {
            std::string narrow;
            if (!NarrowPath(narrow, p.substr(0, end).c_str(), 4096))
                break;
            if (mkdir(narrow.c_str(), 0777) != 0 && errno != EEXIST)
                break;
        }
        if (slash == std::wstring::npos)
            break;
        start = slash + 1;
    }
    return true;
}

bool CopyFolder(const wchar_t *source, const wchar_t *target)
{
    if (source == nullptr || target == nullptr || *source == L'\0' || *target == L'\0')
        return false;
    if (wcscmp(source, target) == 0)
        return true;
    // Creates just the parents of target, since its last component is treated as a file name; the
    // folder itself is left to copy_tree.
    MakeDirs(target, true);
    std::string from, to;
    if (!NarrowPath(from, DropTrailingStar(source).c_str(), kTreePathCapacity) ||
        !NarrowPath(to, target, kTreePathCapacity))
        return false;
    // copy_tree takes the destination first and the source second.
    return copy_tree(to.c_str(), from.c_str()) == 0;
}

bool DeleteFolderTree(const wchar_t *path)
{
    std::string narrow;
    if (path == nullptr || !NarrowPath(narrow, DropTrailingStar(path).c_str(), kTreePathCapacity))
        return false;
    return remove_tree(narrow.c_str()) == 0;
}

bool PathExistsW(const wchar_t *path)
{
    struct stat st;
    return StatFileW(path, &st) == 0;
}

bool IsRegularFileW(const wchar_t *path)
{
    struct stat st;
    return StatFileW(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectoryW(const wchar_t *path)
{
    struct stat st;
    return StatFileW(path, &st) == 0 && S_ISDIR(st.st_mode);
}

wchar_t *ToForwardSlashesW(wchar_t *path)
{
    for (wchar_t *p = path; p && *p; ++p)
        if (*p == L'\\')
            *p = L'/';
    return path;
}

char *ToForwardSlashes(char *path)
{
    for (char *p = path; p && *p; ++p)
        if (*p == '\\')
            *p = '/';
    return path;
}

bool IsSafePathComponent(const wchar_t *name)
{
    return vt::safe_path_component(name, vt::kPeerName);
}

// ---------------------------------------------------------------------------
// CPolicyConfig

CPolicyConfig::CPolicyConfig(CBasePolicy *owner_) : owner(owner_)
{}

// Load calls this before parsing, so an element absent from the file ends up with the value set
// here and not with one from an earlier load.
void CPolicyConfig::ResetToDefaults()
{
    loaded = false;
    enabled = true;
    expired = false;
    runcount = 0;
    runstart = runstop = 0;
    // Goes through SetInterval so that checkstep always fits runinterval.
    SetInterval(0);
    runlast = runreallast = 0;
    username.clear();
    runrequest = false;
    lastcheck = 0;
    saved_runcount = 0;
    saved_runlast = saved_runreallast = 0;
}

// Sets the interval together with checkstep, the number of seconds after each interval boundary
// during which IsDueAt still reports the policy as due. The first row whose limit lies above the
// interval wins: 300 gives 60, 3600 gives 3600, and 604800 or more falls through to 86400.
void CPolicyConfig::SetInterval(int32_t seconds)
{
    static const struct {
        int32_t below;
        int32_t step;
    } steps[] = {{60, 10}, {600, 60}, {3600, 600}, {36000, 3600}, {86400, 18000}, {604800, 36000}};
    runinterval = seconds;
    checkstep = 86400;
    for (const auto &s : steps)
        if (seconds < s.below) {
            checkstep = s.step;
            break;
        }
}

void CPolicyConfig::OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes, const wchar_t *text)
{
    // Values are taken at the end of an element; start events carry nothing that is needed here.
    if (start || text == nullptr)
        return;
    if (PathIs(L"/policyconfig/loaded"))
        loaded = ReadBool(text);
    else if (PathIs(L"/policyconfig/enabled"))
        enabled = ReadBool(text);
    else if (PathIs(L"/policyconfig/expired"))
        expired = ReadBool(text);
    else if (PathIs(L"/policyconfig/runcount"))
        runcount = static_cast<int32_t>(wcstol(text, nullptr, 10));
    else if (PathIs(L"/policyconfig/runstart"))
        runstart = ReadTime(text);
    else if (PathIs(L"/policyconfig/runstop"))
        runstop = ReadTime(text);
    else if (PathIs(L"/policyconfig/runinterval"))
        SetInterval(static_cast<int32_t>(wcstol(text, nullptr, 10)));
    else if (PathIs(L"/policyconfig/runlast"))
        runlast = ReadTime(text);
    else if (PathIs(L"/policyconfig/runreallast"))
        runreallast = ReadTime(text);
    else if (PathIs(L"/policyconfig/username"))
        username = text;
}

bool CPolicyConfig::Load()
{
    ResetToDefaults();
    std::wstring file;
    if (owner == nullptr || FindFileWithSuffix(file, owner->folder.c_str(), L".cnf") == nullptr)
        return false;
    return ParseFile(file.c_str(), true);
}

// Rewrites the .cnf file that already exists in the folder and fails if there is none; WriteNew
// makes a file at a given path. A pending runrequest, lastcheck and the saved_ values are not
// written, so they do not outlast a reload.
bool CPolicyConfig::Save()
{
    std::wstring path;
    if (owner == nullptr || FindFileWithSuffix(path, owner->folder.c_str(), L".cnf") == nullptr)
        return false;
    CAtomicFile file;
    FILE *out = file.Open(path.c_str());
    if (out == nullptr)
        return false;
    bool ok = PrintWideToFile(out, L"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n") >= 0 &&
              PrintWideToFile(out, L"<policyconfig>\n") >= 0 &&
              PrintWideToFile(out, L"\t<loaded>%s</loaded>\n", BoolText(loaded)) >= 0 &&
              PrintWideToFile(out, L"\t<enabled>%s</enabled>\n", BoolText(enabled)) >= 0 &&
              PrintWideToFile(out, L"\t<expired>%s</expired>\n", BoolText(expired)) >= 0 &&
              PrintWideToFile(out, L"\t<runcount>%d</runcount>\n", runcount) >= 0 &&
              PrintWideToFile(out, L"\t<runstart>%s</runstart>\n", TimeText(runstart).c_str()) >= 0 &&
              PrintWideToFile(out, L"\t<runstop>%s</runstop>\n", TimeText(runstop).c_str()) >= 0 &&
              PrintWideToFile(out, L"\t<runinterval>%d</runinterval>\n", runinterval) >= 0 &&
              PrintWideToFile(out, L"\t<runlast>%s</runlast>\n", TimeText(runlast).c_str()) >= 0 &&
              PrintWideToFile(out, L"\t<runreallast>%s</runreallast>\n", TimeText(runreallast).c_str()) >= 0 &&
              PrintWideToFile(out, L"\t<username>%s</username>\n", XmlEscapedW(username.c_str(), false).c_str()) >= 0 &&
              PrintWideToFile(out, L"</policyconfig>\n") >= 0;
    return ok && file.Commit();
}

// Writes only the schedule. Run state such as loaded, runcount and runlast is left out, so a later
// Load gives it the defaults of a policy that has not run. The times are caller's text and are
// escaped, not parsed.
bool CPolicyConfig::WriteNew(const wchar_t *path, bool enabled_, const wchar_t *runstart_, const wchar_t *runstop_,
                             int32_t runinterval_, const wchar_t *username_)
{
    if (path == nullptr || *path == L'\0')
        return false;
    CAtomicFile file;
    FILE *out = file.Open(path);
    if (out == nullptr)
        return false;
    bool ok = PrintWideToFile(out, L"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n") >= 0 &&
              PrintWideToFile(out, L"<policyconfig>\n") >= 0 &&
              PrintWideToFile(out, L"\t<enabled>%s</enabled>\n", BoolText(enabled_)) >= 0 &&
              PrintWideToFile(out, L"\t<runstart>%s</runstart>\n", XmlEscapedW(runstart_, false).c_str()) >= 0 &&
              PrintWideToFile(out, L"\t<runstop>%s</runstop>\n", XmlEscapedW(runstop_, false).c_str()) >= 0 &&
              PrintWideToFile(out, L"\t<runinterval>%d</runinterval>\n", runinterval_) >= 0 &&
              PrintWideToFile(out, L"\t<username>%s</username>\n", XmlEscapedW(username_, false).c_str()) >= 0 &&
              PrintWideToFile(out, L"</policyconfig>\n") >= 0;
    return ok && file.Commit();
}

// Carries the run history over to another config while its own schedule, that is enabled, start,
// stop, interval and user, stays as it is.
void CPolicyConfig::CopyRunState(const CPolicyConfig &other)
{
    loaded = other.loaded;
    expired = other.expired;
    runcount = other.runcount;
    runlast = other.runlast;
    runreallast = other.runreallast;
    saved_runcount = other.saved_runcount;
    saved_runlast = other.saved_runlast;
    saved_runreallast = other.saved_runreallast;
    lastcheck = other.lastcheck;
    // Requests are merged, not copied, so one already pending here is not lost when other has
    // none.
    if (other.runrequest)
        runrequest = true;
}

// Tells whether a run should start now. The enabled flag, the user and the start/stop window are
// checked first and hold even for a requested run; a request skips just the interval test.
bool CPolicyConfig::IsDueAt(const wchar_t *user, time_t now)
{
    if (!enabled)
        return false;
    if (!username.empty() && (user == nullptr || wcscasecmp(username.c_str(), user) != 0))
        return false;
    // Kept for MarkRunStart, so that the run is booked at the moment it was judged due. A call
    // that fails the enabled or user test leaves the earlier value.
    lastcheck = now;
    if ((runstart > 0 && now < runstart) || (runstop > 0 && now > runstop))
        return false;
    if (runrequest)
        return true;
    // Without an interval the policy runs once: it is due until MarkRunStart sets runlast.
    if (runinterval <= 0)
        return runlast <= 0;
    time_t interval = runinterval;
    time_t base;
    if (runlast > 0)
        base = runlast;
    else if (runstart > 0)
        base = runstart - interval;
    else
        base = now - interval;
    time_t d = now - base;
    // Due in the first checkstep seconds after each boundary. With an interval of 86400 checkstep
    // is 36000: 90000 seconds after the base the remainder is 3600 and the run is due; at 130000
    // it is 43600, and the policy waits for the boundary at 172800.
    return d >= interval && d % interval <= checkstep;
}

bool CPolicyConfig::IsExpiredAt(time_t now)
{
    // Once set, expired stays set here and the tests are skipped. A policy without an interval
    // expires through its first run, one with an interval when runstop has passed; at runstop
    // itself it has not expired, which matches IsDueAt.
    if (!expired) {
        if (runinterval <= 0)
            expired = runlast > 0;
        else
            expired = runstop > 0 && runstop < now;
    }
    return expired;
}

// Books a run as started, before its outcome is known. The old values are saved first so that
// UndoRunStart can take the booking back; a second call overwrites them, so just the latest start
// can be undone.
void CPolicyConfig::MarkRunStart()
{
    saved_runcount = runcount;
    saved_runlast = runlast;
    saved_runreallast = runreallast;
    runrequest = false;
    // If no check has recorded a time yet, the clock is used.
    if (lastcheck <= 0)
        lastcheck = time(nullptr);
    time_t now = lastcheck;
    if (runinterval > 0) {
        time_t interval = runinterval;
        if (runlast <= 0)
            runlast = (runstart > 0 ? runstart : now) - interval;
        // Moves runlast by whole intervals so that late starts do not shift the schedule. With
        // interval 3600, runlast 10000 and now 17500, two intervals are added and runlast becomes
        // 17200, while runreallast gets 17500. A requested run at 12000 would leave runlast at
        // 10000.
        if (now > runlast)
            runlast += interval * ((now - runlast) / interval);
    } else {
        runlast = now;
    }
    runreallast = now;
    ++runcount;
}

// Restores the count and both times, so the same slot can become due again. The request that
// MarkRunStart cleared is not brought back.
void CPolicyConfig::UndoRunStart()
{
    runcount = saved_runcount;
    runlast = saved_runlast;
    runreallast = saved_runreallast;
}

// ---------------------------------------------------------------------------
// CBasePolicyData

CBasePolicyData::CBasePolicyData(CBasePolicy *owner_, const wchar_t *app_, const wchar_t *type_)
    : owner(owner_), app(app_ ? app_ : L""), type(type_ ? type_ : L"")
{}

bool CBasePolicyData::Load()
{
    std::wstring file;
    if (owner == nullptr || FindFileWithSuffix(file, owner->folder.c_str(), L".xml") == nullptr)
        return false;
    return ParseFile(file.c_str(), true);
}

// Opens the policy file and writes the header and the opening <policy> tag. A derived class then
// writes its elements to the returned stream and calls EndSave, which closes the tag and commits.
// As with the config, the .xml file must already exist in the folder.
FILE *CBasePolicyData::BeginSave(CAtomicFile &file)
{
    std::wstring path;
    if (owner == nullptr || FindFileWithSuffix(path, owner->folder.c_str(), L".xml") == nullptr)
        return nullptr;
    return BeginSaveTo(file, path);
}

FILE *CBasePolicyData::BeginSaveTo(CAtomicFile &file, const std::wstring &path)
{
    FILE *out = file.Open(path.c_str());
    if (out == nullptr)
        return nullptr;
    if (PrintWideToFile(out, L"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n") < 0 ||
        PrintWideToFile(out, L"<policy app=\"%s\" type=\"%s\">\n", XmlEscapedW(app.c_str(), true).c_str(),
                        XmlEscapedW(type.c_str(), true).c_str()) < 0) {
        // Gives up the half-written output here, as the caller gets null and has no stream to
        // finish.
        file.Abort();
        return nullptr;
    }
    return out;
}

bool CBasePolicyData::EndSave(CAtomicFile &file)
{
    FILE *out = file.Stream();
    return out != nullptr && PrintWideToFile(out, L"</policy>\n") >= 0 && file.Commit();
}

bool CBasePolicyData::Save()
{
    CAtomicFile file;
    return BeginSave(file) != nullptr && EndSave(file);
}

// PutWideToFile reports success as 0, whereas PrintWideToFile does so with any value that is not
// negative, hence the two kinds of test.
bool CBasePolicyData::WriteResponse(FILE *stream)
{
    if (stream == nullptr)
        return false;
    // The response is text; escaped so that the policy file stays readable.
    return PrintWideToFile(stream, L"<response>\n") >= 0 &&
           PutWideToFile(stream, XmlEscapedW(response.c_str(), false).c_str()) == 0 &&
           PrintWideToFile(stream, L"\n</response>\n") >= 0;
}

std::wstring &CBasePolicyData::GetKeyPath(std::wstring &out, const wchar_t *first, const wchar_t *second) const
{
    // Null parts become empty but their separators stay: app "a", type "b", first "c" and a null
    // second give "a\b\c\".
    out = app + L"\\" + type + L"\\" + (first ? first : L"") + L"\\" + (second ? second : L"");
    return out;
}

// ---------------------------------------------------------------------------
// CBasePolicy

CBasePolicy::CBasePolicy(const wchar_t *folder_, const wchar_t *name_) : name(name_ ? name_ : L"")
{
    // The given path may be just the beginning of an existing folder's path, in any case:
    // "/p/back" resolves to "/p/Backup_1" if that is the first sibling in sorted order that
    // matches. Without a match the given path is kept, so the folder need not exist yet.
    std::wstring given;
    PathJoin(given, folder_ ? folder_ : L"", nullptr);
    std::wstring resolved = given;
    std::wstring parent;
    ParentPath(parent, given.c_str());
    if (!parent.empty() && !given.empty()) {
        std::vector<std::wstring> siblings;
        ListFolder(siblings, parent.c_str(), false, true, true, false);
        const std::wstring &prefix = given;
        for (const auto &s : siblings)
            if (s.size() >= prefix.size() && wcsncasecmp(s.c_str(), prefix.c_str(), prefix.size()) == 0) {
                resolved = s;
                break;
            }
    }
    PathJoin(folder, resolved.c_str(), nullptr);
}

CBasePolicy::~CBasePolicy()
{
    DropParts();
}

// data goes back through DeletePolicyData, the counterpart of CreatePolicyData, while config was
// made with plain new in Load. Both pointers are nulled because Load, its failure paths and the
// destructor all come through here.
void CBasePolicy::DropParts()
{
    if (data != nullptr) {
        DeletePolicyData(data);
        data = nullptr;
    }
    delete config;
    config = nullptr;
}

void CBasePolicy::OnElement(bool start, const wchar_t *, const wchar_t *const *attributes, const wchar_t *)
{
    // Attributes are read from the start event of the root element.
    if (!start || !PathIs(L"/policy"))
        return;
    if (const wchar_t *v = FindAttribute(attributes, L"app"))
        app = v;
    if (const wchar_t *v = FindAttribute(attributes, L"type"))
        type = v;
}

bool CBasePolicy::Load()
{
    // Old parts and names go first, so app and type from an earlier load cannot choose the data
    // class. After a failure at any step below, data and config are both null.
    DropParts();
    app.clear();
    type.clear();
    std::wstring file;
    if (FindFileWithSuffix(file, folder.c_str(), L".xml") == nullptr)
        return false;
    if (!ParseFile(file.c_str(), true))
        return false;
    data = CreatePolicyData(app.c_str(), type.c_str());
    // No data class exists for this app and type.
    if (data == nullptr)
        return false;
    if (!data->Load()) {
        DropParts();
        return false;
    }
    config = new CPolicyConfig(this);
    if (!config->Load()) {
        DropParts();
        return false;
    }
    return true;
}

bool CBasePolicy::Save()
{
    // The data is committed before the config is written, so a failure in the config leaves the
    // new data in place.
    return data != nullptr && config != nullptr && data->Save() && config->Save();
}

// Copies the folder to target and loads a new policy from it, which the caller owns. What was in
// target is deleted first so that old files do not mix with the copy; target must therefore not be
// this policy's own folder. On failure both target and the new object are removed.
CBasePolicy *CBasePolicy::CopyTo(const wchar_t *target)
{
    CBasePolicy *copy = CreatePolicy(target, name.c_str());
    if (copy == nullptr)
        return nullptr;
    DeleteFolderTree(target);
    std::wstring source = folder + L"/*";
    if (!CopyFolder(source.c_str(), target) || !copy->Load()) {
        DeleteFolderTree(target);
        DeletePolicy(copy);
        return nullptr;
    }
    // The flags are carried over separately from the copied files.
    copy->flags = flags;
    return copy;
}

// ---------------------------------------------------------------------------
// Test kind

void CPolicyDataTest::OnElement(bool start, const wchar_t *, const wchar_t *const *, const wchar_t *value)
{
    if (!start && value != nullptr && PathIs(L"/policy/text"))
        text = value;
}

bool CPolicyDataTest::Load()
{
    // Cleared first so that a file without a text element does not keep the text of an earlier
    // load.
    text.clear();
    return CBasePolicyData::Load();
}

bool CPolicyDataTest::Save()
{
    CAtomicFile file;
    FILE *out = BeginSave(file);
    if (out == nullptr)
        return false;
    // On a failed write EndSave is skipped, so nothing is committed.
    if (PrintWideToFile(out, L"\t<text>%s</text>\n", XmlEscapedW(text.c_str(), false).c_str()) < 0)
        return false;
    return EndSave(file);
}

CBasePolicy *CPolicyTest::CreatePolicy(const wchar_t *folder_, const wchar_t *name_)
{
    return new CPolicyTest(folder_, name_);
}

// Accepts just the pair "test" and "test", ignoring case; for other pairs the null result makes
// CBasePolicy::Load fail.
CBasePolicyData *CPolicyTest::CreatePolicyData(const wchar_t *app_, const wchar_t *type_)
{
    if (app_ != nullptr && type_ != nullptr && wcscasecmp(app_, L"test") == 0 && wcscasecmp(type_, L"test") == 0)
        return new CPolicyDataTest(this, app_, type_);
    return nullptr;
}
