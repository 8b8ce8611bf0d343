// A policy is a folder holding the policy file ("*.xml": kind and settings)
// and the policyconfig file ("*.cnf": run bookkeeping). CBasePolicy owns the
// settings (CBasePolicyData, one subclass per kind) and the bookkeeping
// (CPolicyConfig). Files are rewritten atomically and values escaped.
#pragma once

#include <agentfw/portability.h>
#include <agentfw/xml_data.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class CBasePolicy;
class CBasePolicyData;
class CPolicyConfig;

// ---------------------------------------------------------------------------
// Path and folder helpers (results use forward slashes).

// True for '/' and '\\', the separators paths may come with.
bool IsPathSeparator(wchar_t c);
std::wstring &FileNamePart(std::wstring &out, const wchar_t *path);
std::wstring &ParentPath(std::wstring &out, const wchar_t *path);
std::wstring &PathJoin(std::wstring &out, const wchar_t *base, const wchar_t *rest);
// Full path of the first entry (name order) whose path ends with `suffix`
// (case ignored); null and `out` empty when there is none.
const wchar_t *FindFileWithSuffix(std::wstring &out, const wchar_t *folder, const wchar_t *suffix);
// Appends regular files and/or directories (name order; links are not
// followed).
void ListFolder(std::vector<std::wstring> &list, const wchar_t *folder, bool files, bool folders, bool fullPaths,
                bool recursive);
bool MakeDirs(const wchar_t *path, bool lastIsFile);
bool MakeDirW(const wchar_t *path);
bool CopyFolder(const wchar_t *source, const wchar_t *target);
bool DeleteFolderTree(const wchar_t *path);
bool PathExistsW(const wchar_t *path);
bool IsRegularFileW(const wchar_t *path);
bool IsDirectoryW(const wchar_t *path);
wchar_t *ToForwardSlashesW(wchar_t *path);
char *ToForwardSlashes(char *path);
// True for a name from outside that may become one path component: not
// empty, not "." or "..", no separator, NUL or control character.
bool IsSafePathComponent(const wchar_t *name);

// ---------------------------------------------------------------------------

class CPolicyConfig : public CXMLData {
public:
    explicit CPolicyConfig(CBasePolicy *owner);

    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes,
                   const wchar_t *text) override;
    virtual bool Load();
    virtual bool Save();
    virtual void CopyRunState(const CPolicyConfig &other);

    bool IsDue(const wchar_t *user) { return IsDueAt(user, time(nullptr)); }
    bool IsDueAt(const wchar_t *user, time_t now);
    bool IsExpired() { return IsExpiredAt(time(nullptr)); }
    bool IsExpiredAt(time_t now);
    void MarkRunStart();
    void UndoRunStart();
    void SetInterval(int32_t seconds);
    void ResetToDefaults();

    static bool WriteNew(const wchar_t *path, bool enabled, const wchar_t *runstart, const wchar_t *runstop,
                         int32_t runinterval, const wchar_t *username);

    CBasePolicy *owner;
    bool loaded = false;
    bool enabled = true;
    bool expired = false;
    int32_t runcount = 0;
    time_t runstart = 0;
    time_t runstop = 0;
    int32_t runinterval = 0;
    int32_t checkstep = 10;
    time_t runlast = 0;
    time_t runreallast = 0;
    std::wstring username;
    bool runrequest = false;
    time_t lastcheck = 0;
    int32_t saved_runcount = 0;
    time_t saved_runlast = 0;
    time_t saved_runreallast = 0;
};

class CBasePolicyData : public CXMLData {
public:
    CBasePolicyData(CBasePolicy *owner, const wchar_t *app, const wchar_t *type);

    virtual bool Load();
    virtual bool Save();
    bool WriteResponse(FILE *stream);
    std::wstring &GetKeyPath(std::wstring &out, const wchar_t *first, const wchar_t *second) const;

    CBasePolicy *owner;
    std::wstring app;
    std::wstring type;
    std::wstring response;

protected:
    // Opens the owner's existing policy file for rewriting and writes its
    // first two lines; null when there is none or it cannot be written.
    FILE *BeginSave(CAtomicFile &file);
    // The same for the file at `path`.
    FILE *BeginSaveTo(CAtomicFile &file, const std::wstring &path);
    // Writes the closing line and replaces the file.
    bool EndSave(CAtomicFile &file);
};

class CBasePolicy : public CXMLData {
public:
    CBasePolicy(const wchar_t *folder, const wchar_t *name);
    ~CBasePolicy() override;

    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes,
                   const wchar_t *text) override;
    virtual CBasePolicy *CreatePolicy(const wchar_t *folder, const wchar_t *name) { return nullptr; }
    virtual void DeletePolicy(CBasePolicy *policy) { delete policy; }
    virtual CBasePolicyData *CreatePolicyData(const wchar_t *app, const wchar_t *type) { return nullptr; }
    virtual void DeletePolicyData(CBasePolicyData *data) { delete data; }

    bool Load();
    bool Save();
    CBasePolicy *CopyTo(const wchar_t *folder);

    std::wstring folder;
    std::wstring name;
    std::wstring app;
    std::wstring type;
    CBasePolicyData *data = nullptr;
    CPolicyConfig *config = nullptr;
    uint32_t flags = 0;
    bool mark = false;

private:
    void DropParts();
};

// Test kind: app and type "test", one text setting.
class CPolicyDataTest : public CBasePolicyData {
public:
    using CBasePolicyData::CBasePolicyData;
    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes,
                   const wchar_t *text) override;
    bool Load() override;
    bool Save() override;

    std::wstring text;
};

class CPolicyTest : public CBasePolicy {
public:
    using CBasePolicy::CBasePolicy;
    CBasePolicy *CreatePolicy(const wchar_t *folder, const wchar_t *name) override;
    CBasePolicyData *CreatePolicyData(const wchar_t *app, const wchar_t *type) override;
};
