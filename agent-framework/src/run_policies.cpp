/*
 * Keeps the policies of one folder loaded and runs the due ones, each in its own thread on a
 * private copy of its folder. About once a second the scheduler calls RPRunPoliciesHandler, which
 * takes lock_ and lets RPCheckPolicies expire policies or start runs; RPRunPolicyThread does the
 * work unlocked and reports back through RPEndRun. The threads share policies_ and runs_. lock_ is
 * not recursive, so helpers such as RPLoadPolicy, RPFindRun and RPEndRun take no lock themselves
 * and depend on their caller. RPStop has to end the scheduler and wait for the runs before the
 * policies are freed.
 */
#include <agentfw/exceptions.h>
#include <agentfw/run_policies.h>

#include <chrono>
#include <cwchar>
#include <system_error>
#include <thread>

namespace {

// The path without the separators it ends with.
std::wstring WithoutTrailingSeparators(std::wstring path)
{
    // A path made of separators alone, such as "/", comes out empty; RPStart depends on this to
    // recognise the root.
    while (!path.empty() && IsPathSeparator(path.back()))
        path.pop_back();
    return path;
}

} // namespace

CRunPolicies::CRunPolicies(const wchar_t *name) : name_(name ? name : L"")
{
}

CRunPolicies::~CRunPolicies()
{
    RPStop();
}

std::wstring CRunPolicies::NameOf(const wchar_t *folderName)
{
    std::wstring n = folderName ? folderName : L"";
    // Everything from the first '#' on is dropped, so "abc#3" and "abc#4" both name the policy
    // "abc". A null name, or one that starts with '#', gives an empty string.
    size_t hash = n.find(L'#');
    if (hash != std::wstring::npos)
        n.resize(hash);
    return n;
}

bool CRunPolicies::RPStart(const wchar_t *policiesDir, const wchar_t *runDir, int runningLimit)
{
    // The placeholder differs from a real user name, so the first RPCheckPolicies sees a change of
    // user and requests a run of the settings policies.
    currentUser_ = L"__NOT_INITIALIZED__";
    policiesDir_ = policiesDir ? policiesDir : L"";
    runDir_ = runDir ? runDir : L"";
    runningLimit_ = runningLimit;
    if (runDir_.empty() && !policiesDir_.empty()) {
        // The run folder is emptied at every start and stop, so its sibling
        // formula must never name the system's "/run".
        std::wstring dir = WithoutTrailingSeparators(policiesDir_), parent;
        ParentPath(parent, dir.c_str());
        parent = WithoutTrailingSeparators(parent);
        if (parent.empty()) {
            // No parent is left for "/policies" or "/", and the start is refused, while a relative
            // "policies" falls back to "." and gets its run folder beside it.
            if (dir.empty() || IsPathSeparator(dir.front()))
                return false;
            parent = L".";
        }
        PathJoin(runDir_, parent.c_str(), L"run");
    }
    // Loading comes before the scheduler starts, so the first check already finds the full list.
    RPLoadAll();
    scheduler_.Init();
    // Command ids start at 1, so 0 means that no check is registered. The guard keeps a repeated
    // start from adding a second one; the period is one second.
    if (checkCommand_ == 0) {
        SCHED_TIMING timing{};
        timing.word[0] = SCHED_PERIODIC;
        timing.word[1] = 1;
        checkCommand_ = scheduler_.AddCommand(timing, &CRunPolicies::RPRunPoliciesHandler, this, 0);
    }
    started_ = scheduler_.Start();
    return started_;
}

void CRunPolicies::RPStop()
{
    // The scheduler goes first: once it has stopped, no further check can add to runs_, and the
    // wait below can come to an end.
    scheduler_.Stop();
    checkCommand_ = 0; // a stopped scheduler has dropped its commands
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (runs_.empty())
                break;
        }
        // The sleep is outside the lock, because a finishing run needs lock_ to take its record
        // out of runs_.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        RPUnloadAll();
    }
    if (started_ && !runDir_.empty())
        DeleteFolderTree(runDir_.c_str());
    started_ = false;
}

CBasePolicy *CRunPolicies::RPFindPolicy(const wchar_t *name)
{
    if (name == nullptr || *name == L'\0')
        return nullptr;
    for (CBasePolicy *p : policies_)
        if (wcscasecmp(p->name.c_str(), name) == 0)
            return p;
    return nullptr;
}

// Loads a policy in one of two ways. With a source, that folder replaces the policy's folder under
// policiesDir_ and is loaded from there; without one, the existing folder called name is loaded in
// place. If loading fails, the result is false, and both an older policy of that name and the
// folder are gone.
bool CRunPolicies::RPLoadPolicy(const wchar_t *name, const wchar_t *source)
{
    std::wstring policyName;
    if (source != nullptr && *source != L'\0') {
        std::wstring sourceCopy = WithoutTrailingSeparators(source), last;
        FileNamePart(last, sourceCopy.c_str());
        policyName = NameOf(last.c_str());
        // The name has to be checked before it is joined to policiesDir_, because the resulting
        // folder is deleted with all its content next.
        if (!IsSafePathComponent(policyName.c_str()))
            return false;
        std::wstring target;
        RPPolicyPath(target, policyName.c_str());
        DeleteFolderTree(target.c_str());
        std::wstring from = sourceCopy + L"/*";
        CopyFolder(from.c_str(), target.c_str());
    } else {
        policyName = NameOf(name);
        if (!IsSafePathComponent(policyName.c_str()))
            return false;
    }
    // The old policy is looked up before the new one enters the list, since both carry the same
    // name and its run state is still needed.
    CBasePolicy *old = RPFindPolicy(policyName.c_str());
    std::wstring folder;
    RPPolicyPath(folder, policyName.c_str());
    CBasePolicy *loaded = RPNewPolicy(folder.c_str(), policyName.c_str());
    if (loaded != nullptr) {
        if (loaded->Load()) {
            policies_.push_back(loaded);
            CPolicyConfig *config = loaded->config;
            if (old != nullptr && old->config != nullptr)
                config->CopyRunState(*old->config);
            // Clearing the flag lets RPCheckPolicies judge the expiry anew, as it skips policies
            // already marked expired.
            config->expired = false;
            if (!config->loaded) {
                OnLoadedPolicyEvent(loaded);
                config->loaded = true;
            }
            config->Save();
        } else {
            RPDeletePolicy(loaded);
            loaded = nullptr;
        }
    }
    if (old != nullptr) {
        policies_.remove(old);
        RPDeletePolicy(old);
    }
    // A folder that does not load would only be tried again at every start.
    if (loaded == nullptr)
        DeleteFolderTree(folder.c_str());
    return loaded != nullptr;
}

void CRunPolicies::RPUnloadPolicy(const wchar_t *name, bool deleteFolder)
{
    CBasePolicy *policy = RPFindPolicy(name);
    if (policy == nullptr)
        return;
    // The event is sent while the policy is still listed and its folder still there. The name
    // argument may point into the policy itself, as in RPCheckPolicies, so it must not be used
    // once the policy is deleted.
    OnUnloadedPolicyEvent(policy);
    if (deleteFolder && IsSafePathComponent(policy->name.c_str())) {
        std::wstring folder;
        RPPolicyPath(folder, policy->name.c_str());
        DeleteFolderTree(folder.c_str());
    }
    policies_.remove(policy);
    delete policy;
}

void CRunPolicies::RPSyncPolicies(const std::vector<std::wstring> &sources)
{
    // Bit 1 marks candidates for removal. With A and B loaded and sources "/in/B#2" and "/in/C",
    // the bit is cleared on B alone: A is unloaded with its folder, B is replaced and C is added.
    // An empty source list unloads every policy.
    for (CBasePolicy *p : policies_)
        p->flags |= 1u;
    for (const auto &source : sources) {
        std::wstring trimmed = WithoutTrailingSeparators(source), last;
        FileNamePart(last, trimmed.c_str());
        if (CBasePolicy *p = RPFindPolicy(NameOf(last.c_str()).c_str()))
            p->flags &= ~1u;
    }
    // Names are collected first, as RPUnloadPolicy takes elements out of the list that is being
    // walked.
    std::vector<std::wstring> gone;
    for (CBasePolicy *p : policies_)
        if (p->flags & 1u)
            gone.push_back(p->name);
    for (const auto &n : gone)
        RPUnloadPolicy(n.c_str(), true);
    for (const auto &source : sources)
        RPLoadPolicy(nullptr, source.c_str());
}

void CRunPolicies::RPSyncFolder(const wchar_t *folder)
{
    std::vector<std::wstring> sources;
    ListFolder(sources, folder && *folder ? folder : policiesDir_.c_str(), false, true, true, false);
    RPSyncPolicies(sources);
}

void CRunPolicies::RPLoadAll()
{
    std::vector<std::wstring> names;
    ListFolder(names, policiesDir_.c_str(), false, true, false, false);
    for (const auto &n : names)
        RPLoadPolicy(n.c_str(), nullptr);
    if (!runDir_.empty())
        DeleteFolderTree(runDir_.c_str());
}

void CRunPolicies::RPUnloadAll()
{
    for (CBasePolicy *p : policies_)
        RPDeletePolicy(p);
    policies_.clear();
}

CRunPolicies::RunRecord *CRunPolicies::RPFindRun(const wchar_t *name)
{
    for (const auto &r : runs_)
        if (r->copy != nullptr && wcscasecmp(r->copy->name.c_str(), name) == 0)
            return r.get();
    return nullptr;
}

void CRunPolicies::RPEndRun(const wchar_t *name)
{
    // The policy is looked up by name because it may have been reloaded or unloaded during the
    // run; if it is gone, just the record is erased.
    CBasePolicy *policy = RPFindPolicy(name);
    if (policy != nullptr && policy->config != nullptr) {
        // A mark set by RPMarkPolicy during the run takes back what MarkRunStart noted at its
        // start.
        if (policy->mark) {
            policy->mark = false;
            policy->config->UndoRunStart();
        }
        policy->config->Save();
    }
    for (auto it = runs_.begin(); it != runs_.end(); ++it)
        if ((*it)->copy != nullptr && wcscasecmp((*it)->copy->name.c_str(), name) == 0) {
            runs_.erase(it);
            break;
        }
}

void CRunPolicies::RPReloadPolicies()
{
    std::lock_guard<std::mutex> lock(lock_);
    RPUnloadAll();
    RPLoadAll();
}

void CRunPolicies::RPMarkPolicy(const wchar_t *name)
{
    std::lock_guard<std::mutex> lock(lock_);
    if (CBasePolicy *p = RPFindPolicy(name))
        p->mark = true;
}

std::wstring &CRunPolicies::RPPolicyPath(std::wstring &out, const wchar_t *name) const
{
    return PathJoin(out, policiesDir_.c_str(), name);
}

std::wstring &CRunPolicies::RPRunPath(std::wstring &out, const wchar_t *name) const
{
    return PathJoin(out, runDir_.c_str(), name);
}

size_t CRunPolicies::RPRunCount()
{
    std::lock_guard<std::mutex> lock(lock_);
    return runs_.size();
}

void CRunPolicies::RPRunPoliciesHandler(_tag_SCHED_COMMAND command, void *store)
{
    if (command != SCHED_RUN || store == nullptr)
        return;
    auto *self = static_cast<CRunPolicies *>(store);
    std::lock_guard<std::mutex> lock(self->lock_);
    self->RPCheckPolicies();
}

void CRunPolicies::RPCheckPolicies()
{
    if (policies_.empty())
        return;
    wchar_t user[256];
    GetLoggedUserW(user);
    // A change of user makes the settings policies ask for a run, whatever their own schedule
    // says.
    if (currentUser_ != user) {
        currentUser_ = user;
        for (CBasePolicy *p : policies_)
            if (IsSettingsPolicy(p) && p->config != nullptr)
                p->config->runrequest = true;
    }
    for (auto it = policies_.begin(); it != policies_.end();) {
        // The iterator moves on before the policy is handled, since RPUnloadPolicy may remove the
        // current element.
        CBasePolicy *policy = *it++;
        CPolicyConfig *config = policy->config;
        if (config == nullptr || config->expired || RPFindRun(policy->name.c_str()) != nullptr)
            continue;
        if (config->IsExpired()) {
            bool remove = false;
            OnExpiredPolicyEvent(policy, remove);
            if (remove) {
                RPUnloadPolicy(policy->name.c_str(), true);
            } else {
                config->expired = true;
                config->Save();
            }
            continue;
        }
        if (!config->IsDue(currentUser_.c_str()))
            continue;
        // A mark belongs to one run, so an older one is cleared before the next can start.
        policy->mark = false;
        // A limit of 0 means no limit, and a negative one becomes a huge number with the same
        // effect. The loop goes on instead of stopping, so that later policies still get their
        // expiry check.
        if (runningLimit_ != 0 && runs_.size() >= static_cast<size_t>(runningLimit_))
            continue;
        std::wstring runPath;
        RPRunPath(runPath, policy->name.c_str());
        CBasePolicy *copy = policy->CopyTo(runPath.c_str());
        bool started = false;
        if (copy != nullptr) {
            runs_.push_back(std::make_unique<RunRecord>(RunRecord{this, copy}));
            // The record lives behind a unique_ptr, so its address stays valid for the thread
            // while runs_ grows or shrinks.
            RunRecord *record = runs_.back().get();
            try {
                std::thread(&CRunPolicies::RPRunPolicyThread, record).detach();
                started = true;
            } catch (const std::system_error &) {
            }
        }
        if (started) {
            // The thread may be running already, but its RPEndRun needs lock_, which is held for
            // the whole check, so the start is noted before the end can be.
            config->MarkRunStart();
            continue;
        }
        DeleteFolderTree(runPath.c_str());
        if (copy != nullptr) {
            // RPEndRun compares the names of the copies in runs_, so the copy is freed after it.
            RPEndRun(policy->name.c_str());
            RPDeletePolicy(copy);
        }
    }
}

void CRunPolicies::RPRunPolicyThread(RunRecord *record)
{
    // Both pointers are read now because RPEndRun destroys the record.
    CRunPolicies *store = record->store;
    CBasePolicy *copy = record->copy;
    try {
        // lock_ is not held here, so a long run does not hold up the checks and RPMarkPolicy can
        // be called meanwhile.
        store->OnRunPolicy(copy);
    } catch (...) {
        // A failing run still ends normally and counts.
    }
    // The folder goes while the record is still in runs_; otherwise a new run of the policy could
    // be copying into the same path.
    DeleteFolderTree(copy->folder.c_str());
    std::lock_guard<std::mutex> lock(store->lock_);
    std::wstring name = copy->name;
    store->RPEndRun(name.c_str());
    store->RPDeletePolicy(copy);
}
