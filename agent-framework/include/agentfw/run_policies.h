// The policy store and runner: keeps the policies of one program in a
// policies directory (one folder each), checks them once a second and runs
// each due policy in a thread of its own on a copy of its folder in a run
// directory. What a policy is and what a run does belongs to the subclass.
//
// Subclasses whose hooks must see the unload at shut-down call RPStop in
// their own destructor (the base destructor can no longer reach them).
#pragma once

#include <agentfw/policy.h>
#include <agentfw/scheduler.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CRunPolicies {
public:
    struct RunRecord {
        CRunPolicies *store;
        CBasePolicy *copy;
    };

    explicit CRunPolicies(const wchar_t *name);
    virtual ~CRunPolicies();
    CRunPolicies(const CRunPolicies &) = delete;
    CRunPolicies &operator=(const CRunPolicies &) = delete;

    // Without a run folder the sibling "run" of the policies folder is used
    // (in the working folder when the policies folder has no folder part);
    // a policies folder directly below "/" gets none, and the start fails.
    virtual bool RPStart(const wchar_t *policiesDir, const wchar_t *runDir, int runningLimit);
    virtual void RPStop();
    virtual CBasePolicy *RPNewPolicy(const wchar_t *folder, const wchar_t *name) { return nullptr; }
    virtual void RPDeletePolicy(CBasePolicy *policy) { delete policy; }
    virtual void RPCheckPolicies();
    virtual bool IsSettingsPolicy(CBasePolicy *policy) { return false; }
    virtual void OnRunPolicy(CBasePolicy *policy) {}
    virtual void OnLoadedPolicyEvent(CBasePolicy *policy) {}
    virtual void OnExpiredPolicyEvent(CBasePolicy *policy, bool &remove) {}
    virtual void OnUnloadedPolicyEvent(CBasePolicy *policy) {}

    // Callers hold the store lock (RPStoreLock) for these, except in RPStart.
    CBasePolicy *RPFindPolicy(const wchar_t *name);
    // False when the name is not a safe folder name, or when the policy
    // cannot be loaded; then the folder of that name is deleted.
    bool RPLoadPolicy(const wchar_t *name, const wchar_t *source);
    void RPUnloadPolicy(const wchar_t *name, bool deleteFolder);
    void RPSyncPolicies(const std::vector<std::wstring> &sources);
    void RPSyncFolder(const wchar_t *folder);
    void RPLoadAll();
    void RPUnloadAll();
    RunRecord *RPFindRun(const wchar_t *name);
    void RPEndRun(const wchar_t *name);

    void RPReloadPolicies();
    void RPMarkPolicy(const wchar_t *name);
    std::wstring &RPPolicyPath(std::wstring &out, const wchar_t *name) const;
    std::wstring &RPRunPath(std::wstring &out, const wchar_t *name) const;
    size_t RPRunCount();

    std::mutex &RPStoreLock() { return lock_; }
    const std::list<CBasePolicy *> &Policies() const { return policies_; }
    const std::wstring &PoliciesDir() const { return policiesDir_; }
    const std::wstring &RunDir() const { return runDir_; }

    static void RPRunPoliciesHandler(_tag_SCHED_COMMAND command, void *store);
    static void RPRunPolicyThread(RunRecord *record);

protected:
    // The scheduler that RPStart starts: a subclass may add its own commands
    // before, which then start and stop with the store's.
    CScheduler &RPScheduler() { return scheduler_; }

private:
    // The policy's name from a folder name: the part before the first '#'.
    static std::wstring NameOf(const wchar_t *folderName);

    std::wstring name_;
    std::wstring policiesDir_;
    std::wstring runDir_;
    int runningLimit_ = 0;
    std::list<CBasePolicy *> policies_;
    std::wstring currentUser_;
    std::mutex lock_;
    CScheduler scheduler_;
    int checkCommand_ = 0;
    std::list<std::unique_ptr<RunRecord>> runs_;
    bool started_ = false;
};
