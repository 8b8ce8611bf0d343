/*
 * Drives the CRunPolicies scheduler against real policy folders in a temporary install. A test
 * writes policy.xml and policy.cnf, starts a Store, and polls until the run counters or hook
 * records show the expected state, then often checks the folders and files on disk as well. Runs
 * go on in other threads while the test continues, so shared values are atomic or read under a
 * lock. Lookups, syncs and single loads are called with RPStoreLock held, while starting and
 * stopping are called without it.
 */
#include <agentfw/run_policies.h>

#include <gtest/gtest.h>
#include <vt_test/poll.h>
#include <vt_test/thread_waits.h>
#include <vt_test/temp_install.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cwchar>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Widens byte by byte, which is right only for ASCII paths.
std::wstring W(const std::string &s)
{
    return std::wstring(s.begin(), s.end());
}

// Builds the text of policy.cnf. Interval 0 makes a policy that runs once, and any other value is
// the number of seconds between runs. An empty runlast means that it has not run yet.
std::string Cnf(bool enabled, int interval, const std::string &runlast = "", bool loaded = false, int runcount = 0)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<policyconfig>\n\t<loaded>" +
           std::string(loaded ? "true" : "false") + "</loaded>\n\t<enabled>" + (enabled ? "true" : "false") +
           "</enabled>\n\t<runcount>" + std::to_string(runcount) + "</runcount>\n\t<runinterval>" +
           std::to_string(interval) + "</runinterval>\n\t<runlast>" + runlast + "</runlast>\n</policyconfig>\n";
}

// The last part of the folder name becomes the policy's name. Sources may add a '#' and a number,
// as in "fresh#1", which is not part of the name.
void WritePolicy(const vt_test::TempInstall &t, const std::string &folder, const std::string &cnf,
                 const std::string &text = "t")
{
    t.write_file(folder + "/policy.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<policy app=\"test\" type=\"test\">\n\t<text>" + text +
                     "</text>\n</policy>\n");
    t.write_file(folder + "/policy.cnf", cnf);
}

class Store : public CRunPolicies {
public:
    Store() : CRunPolicies(L"test") {}
    // Stops here and not in the base destructor: by then the overrides and members of Store would
    // be gone while a run could still be using them.
    ~Store() override { RPStop(); }

    // Tells the test that a stop has begun.
    void RPStop() override
    {
        // Set before the base call, because that call blocks until the runs have ended and
        // StopWaitsForTheRunInProgress needs the flag earlier.
        stopping = true;
        CRunPolicies::RPStop();
    }

    CBasePolicy *RPNewPolicy(const wchar_t *folder, const wchar_t *name) override
    {
        return new CPolicyTest(folder, name);
    }
    // The inner braces release the mutex before the loop. If it were held during a blocked run,
    // Started() would hang in the test that is waiting for that run to show up.
    void OnRunPolicy(CBasePolicy *policy) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            started.push_back(policy->name);
            runFolderSeen = IsDirectoryW(policy->folder.c_str());
        }
        while (block)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Counted before the throw, so a failing run is seen as ended too.
        ++ended;
        if (throwInRun)
            throw std::runtime_error("run failed");
    }
    bool IsSettingsPolicy(CBasePolicy *policy) override { return policy->name == settingsName; }
    void OnLoadedPolicyEvent(CBasePolicy *policy) override { loadedEvents.push_back(policy->name); }
    void OnUnloadedPolicyEvent(CBasePolicy *policy) override { unloadedEvents.push_back(policy->name); }
    // Leaving remove false keeps the expired policy loaded. Setting it to true makes the store
    // drop the policy and its folder.
    void OnExpiredPolicyEvent(CBasePolicy *policy, bool &remove) override
    {
        expiredEvents.push_back(policy->name);
        remove = removeExpired;
    }

    std::vector<std::wstring> Started()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return started;
    }
    // Takes the store lock itself. The mutex is not recursive, so this must not be called where
    // the test already holds RPStoreLock. An unknown policy gives -1, which cannot be confused
    // with one that has run zero times.
    int RunCount(const wchar_t *name)
    {
        std::lock_guard<std::mutex> lock(RPStoreLock());
        CBasePolicy *p = RPFindPolicy(name);
        return p && p->config ? p->config->runcount : -1;
    }

    std::mutex mutex;
    std::vector<std::wstring> started;
    // Atomic because the test changes these while a run in another thread reads them. Setting
    // block before RPStart holds the very first run.
    std::atomic<bool> block{false};
    std::atomic<bool> throwInRun{false};
    std::atomic<int> ended{0};
    std::atomic<bool> stopping{false};
    bool runFolderSeen = false;
    bool removeExpired = false;
    std::wstring settingsName;
    std::vector<std::wstring> loadedEvents, unloadedEvents, expiredEvents;
};

class RunPoliciesTest : public ::testing::Test {
protected:
    // Must stay above policies, whose initializer calls t.path. Each Store is local to its test
    // body, so it stops before this member is destroyed.
    vt_test::TempInstall t;
    std::wstring policies = W(t.path("store/policies"));
};

TEST_F(RunPoliciesTest, RunsDuePoliciesAndKeepsTheirBookkeeping)
{
    // Three cases: aaa runs once and is new, bbb is hourly with five earlier runs but no last run
    // time, so it is due, and off is disabled.
    WritePolicy(t, "store/policies/aaa", Cnf(true, 0));
    WritePolicy(t, "store/policies/bbb", Cnf(true, 3600, "", true, 5));
    WritePolicy(t, "store/policies/off", Cnf(false, 0));
    t.write_file("store/run/stale/x", "left from a crash");
    Store store;
    // With no run folder given, it is derived as the sibling "run" of the policies folder. The
    // stale content there is cleared by the start.
    ASSERT_TRUE(store.RPStart(policies.c_str(), nullptr, 0));
    EXPECT_EQ(store.RunDir(), W(t.path("store/run")));
    // bbb is missing because its file already says loaded, so it raises no event. A disabled
    // policy is loaded and reported like the others.
    EXPECT_EQ(store.loadedEvents, (std::vector<std::wstring>{L"aaa", L"off"}));
    EXPECT_EQ(store.Policies().size(), 3u);
    ASSERT_TRUE(vt_test::poll_until([&] { return store.RunCount(L"aaa") == 1 && store.RunCount(L"bbb") == 6; }));
    // The run counter already rises when a run starts, so the counts alone do not show that the
    // runs are over.
    ASSERT_TRUE(vt_test::poll_until([&] { return store.RPRunCount() == 0; }));
    EXPECT_TRUE(store.runFolderSeen);
    std::string cnf = vt_test::TempInstall::read_file(t.path("store/policies/bbb/policy.cnf"));
    // The new count, 5 + 1, must be on disk as well and not just in memory.
    EXPECT_NE(cnf.find("<runcount>6</runcount>"), std::string::npos);
    EXPECT_NE(cnf.find("<loaded>true</loaded>"), std::string::npos);
    // The one-shot policy expires at a later check and stays loaded.
    ASSERT_TRUE(vt_test::poll_until([&] {
        // The hook may be appending at this moment from a check of the scheduler, so the vector is
        // read under the store lock.
        std::lock_guard<std::mutex> lock(store.RPStoreLock());
        return !store.expiredEvents.empty();
    }));
    EXPECT_EQ(store.expiredEvents.front(), L"aaa");
    store.RPStop();
    EXPECT_NE(vt_test::TempInstall::read_file(t.path("store/policies/aaa/policy.cnf")).find("<expired>true</expired>"),
              std::string::npos);
    // Two runs in all: aaa and bbb once each, and none for the disabled policy.
    EXPECT_EQ(store.Started().size(), 2u);
    EXPECT_FALSE(PathExistsW(W(t.path("store/run")).c_str()));
}

TEST_F(RunPoliciesTest, RunningLimitStartsOneAtATime)
{
    WritePolicy(t, "store/policies/first", Cnf(true, 0));
    WritePolicy(t, "store/policies/second", Cnf(true, 0));
    Store store;
    // Set before the start, so that the first run cannot end before the test has looked at it.
    store.block = true;
    ASSERT_TRUE(store.RPStart(policies.c_str(), W(t.path("store/running")).c_str(), 1));
    ASSERT_TRUE(vt_test::poll_until([&] { return store.Started().size() == 1; }));
    EXPECT_EQ(store.Started()[0], L"first");
    // Several checks pass while the first run goes on.
    EXPECT_FALSE(vt_test::poll_until([&] { return store.Started().size() != 1u; }, 2200));
    // Both policies are due from the start, so only the limit of 1 can hold the second one back.
    EXPECT_EQ(store.Started().size(), 1u);
    // The first run can now end, which frees the one place for the second policy.
    store.block = false;
    ASSERT_TRUE(vt_test::poll_until([&] { return store.Started().size() == 2; }));
    EXPECT_EQ(store.Started()[1], L"second");
}

TEST_F(RunPoliciesTest, ThrowingRunStillCounts)
{
    WritePolicy(t, "store/policies/p", Cnf(true, 0));
    Store store;
    store.throwInRun = true;
    ASSERT_TRUE(store.RPStart(policies.c_str(), nullptr, 0));
    // ended rises before the exception leaves the hook, so waiting for RPRunCount to reach 0 is
    // what covers the clean-up after it.
    ASSERT_TRUE(vt_test::poll_until([&] { return store.ended == 1 && store.RPRunCount() == 0; }));
    EXPECT_EQ(store.RunCount(L"p"), 1);
    // The run's own folder goes even when the run failed, and the count is saved as for a normal
    // run.
    EXPECT_FALSE(PathExistsW(W(t.path("store/run/p")).c_str()));
    EXPECT_NE(vt_test::TempInstall::read_file(t.path("store/policies/p/policy.cnf")).find("<runcount>1</runcount>"),
              std::string::npos);
}

TEST_F(RunPoliciesTest, StopWaitsForTheRunInProgress)
{
    WritePolicy(t, "store/policies/slow", Cnf(true, 0));
    Store store;
    store.block = true;
    ASSERT_TRUE(store.RPStart(policies.c_str(), nullptr, 0));
    ASSERT_TRUE(vt_test::poll_until([&] { return store.Started().size() == 1; }));
    std::atomic<bool> stopReturned{false};
    // Taken here because this thread is the one that calls RPStop below, and the helper thread
    // watches it.
    const pid_t stopper = vt_test::thread_id();
    // Needs a thread of its own: RPStop blocks this one until block is cleared, so nobody else
    // could clear it.
    std::jthread releaser([&] {
        ASSERT_TRUE(vt_test::poll_until([&] { return store.stopping.load(); }));
        // The stop has begun and waits (for the scheduler's thread, then in
        // its pauses between looks at the runs): it may not come back while
        // the run goes on.
        EXPECT_TRUE(vt_test::poll_until_blocked(getpid(), stopper, [](const vt_test::blocked_call &call) {
            return call.futex_wait() || call.number == SYS_clock_nanosleep;
        }));
        EXPECT_FALSE(stopReturned);
        store.block = false;
    });
    store.RPStop();
    stopReturned = true;
    // Already 1 when RPStop returns, without polling. The stop also unloads the policies and
    // leaves the run count saved on disk.
    EXPECT_EQ(store.ended, 1);
    EXPECT_TRUE(store.Policies().empty());
    EXPECT_NE(vt_test::TempInstall::read_file(t.path("store/policies/slow/policy.cnf")).find("<runcount>1</runcount>"),
              std::string::npos);
}

TEST_F(RunPoliciesTest, SyncFromSources)
{
    // This policy is in the store and among the sources, "gone" is only in the store, "fresh" only
    // among the sources, and the source named ".." must not be taken as a policy.
    WritePolicy(t, "store/policies/7786d885-fe61-457b-b76d-dbef32771bbe", Cnf(false, 60, "", true, 7), "old");
    WritePolicy(t, "store/policies/gone", Cnf(false, 0, "", true));
    WritePolicy(t, "incoming/7786d885-fe61-457b-b76d-dbef32771bbe#12", Cnf(false, 60), "new");
    WritePolicy(t, "incoming/fresh#1", Cnf(false, 0));
    WritePolicy(t, "incoming/..", Cnf(false, 0));
    Store store;
    ASSERT_TRUE(store.RPStart(policies.c_str(), nullptr, 0));
    // Drops whatever the start reported, so that the check below sees events of the sync alone.
    store.loadedEvents.clear();
    std::lock_guard<std::mutex> lock(store.RPStoreLock());
    store.RPSyncPolicies({W(t.path("incoming/7786d885-fe61-457b-b76d-dbef32771bbe#12")), W(t.path("incoming/fresh#1")),
                          W(t.path("incoming/.."))});
    EXPECT_EQ(store.unloadedEvents, std::vector<std::wstring>{L"gone"});
    EXPECT_FALSE(PathExistsW(W(t.path("store/policies/gone")).c_str()));
    // The replaced policy raises no event, because it counted as loaded before and its new copy
    // takes that state over.
    EXPECT_EQ(store.loadedEvents, std::vector<std::wstring>{L"fresh"});
    // The lookup ignores case: the folder name is in lower case and the name asked for is in upper
    // case.
    CBasePolicy *kept = store.RPFindPolicy(L"7786D885-FE61-457B-B76D-DBEF32771BBE");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->folder, W(t.path("store/policies/7786d885-fe61-457b-b76d-dbef32771bbe")));
    // The content comes from the new copy while the run state comes from the old one, although the
    // incoming file says 0 runs and not loaded.
    EXPECT_EQ(static_cast<CPolicyDataTest *>(kept->data)->text, L"new");
    EXPECT_EQ(kept->config->runcount, 7); // run state survives the new copy
    EXPECT_TRUE(kept->config->loaded);
    EXPECT_TRUE(IsDirectoryW(W(t.path("store/policies/fresh")).c_str()));
    EXPECT_EQ(store.Policies().size(), 2u);
    // A name that leads out of the policies folder is refused, and so is a call with neither name
    // nor source.
    EXPECT_FALSE(store.RPLoadPolicy(L"../outside", nullptr));
    EXPECT_FALSE(store.RPLoadPolicy(nullptr, nullptr));
}

TEST_F(RunPoliciesTest, DamagedPolicyLeavesNoFolder)
{
    WritePolicy(t, "store/policies/good", Cnf(false, 0));
    // The XML breaks off inside an element, and the configuration has mismatched tags. The start
    // still succeeds with the good policy and removes the bad folder.
    t.write_file("store/policies/bad/policy.xml", "<policy app=\"test\" type=\"test\"><text>");
    t.write_file("store/policies/bad/policy.cnf", "<policyconfig><x></y>");
    Store store;
    ASSERT_TRUE(store.RPStart(policies.c_str(), nullptr, 0));
    std::lock_guard<std::mutex> lock(store.RPStoreLock());
    EXPECT_EQ(store.Policies().size(), 1u);
    EXPECT_EQ(store.RPFindPolicy(L"bad"), nullptr);
    EXPECT_FALSE(PathExistsW(W(t.path("store/policies/bad")).c_str()));
    EXPECT_TRUE(IsDirectoryW(W(t.path("store/policies/good")).c_str()));

    // A loaded policy received again in a form that does not load is
    // unloaded, and its folder goes too.
    std::string damaged = t.path("incoming/good#2");
    t.write_file("incoming/good#2/policy.xml", "<policy app=\"test\"");
    t.write_file("incoming/good#2/policy.cnf", Cnf(false, 0));
    // Without a name, the policy is identified by its source folder, where "good#2" means "good".
    // The earlier version is not kept as a fallback.
    EXPECT_FALSE(store.RPLoadPolicy(nullptr, W(damaged).c_str()));
    EXPECT_TRUE(store.Policies().empty());
    EXPECT_FALSE(PathExistsW(W(t.path("store/policies/good")).c_str()));
}

// The run folder is emptied at every start. Loading happens before that, so
// this store refuses to load anything while the folder it would empty is not
// the one the case expects: a wrong folder fails the case, never the machine.
class GuardedStore : public Store {
public:
    CBasePolicy *RPNewPolicy(const wchar_t *folder, const wchar_t *name) override
    {
        // Throwing keeps the policy from being loaded, so the case then fails at its check that
        // one policy is present.
        if (RunDir() != expected)
            throw std::runtime_error("the store would empty another run folder");
        return Store::RPNewPolicy(folder, name);
    }
    std::wstring expected;
};

TEST_F(RunPoliciesTest, DerivedRunFolderIsBesideThePolicies)
{
    // The working directory belongs to the whole process, so it is saved here and restored at the
    // end for the tests that follow.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(t.root().c_str()), 0);
    WritePolicy(t, "pol/one", Cnf(false, 0));
    WritePolicy(t, "store/policies/two", Cnf(false, 0));
    t.write_file("run/stale", "x");
    // The first folder of the temporary path lies directly below "/" and
    // holds at least that path, so an unguarded store would load from it.
    std::string top = t.root().substr(0, t.root().find('/', 1));
    // The first row is a relative name with no folder part, the second has a trailing slash that
    // must not lead to "store/policies/run". In the third, a root such as "/tmp/x" gives "/tmp",
    // whose sibling would be the system's own "/run", so the start has to be refused.
    struct Case {
        std::wstring policies, run; // run empty: the start is refused
    } cases[] = {
        {L"pol", L"./run"},
        {policies + L"/", W(t.path("store/run"))},
        {W(top), L""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.policies.begin(), c.policies.end()));
        GuardedStore store;
        store.expected = c.run;
        // Stays false if RPStart throws, so the comparison after it still has a defined value.
        bool started = false;
        EXPECT_NO_THROW(started = store.RPStart(c.policies.c_str(), nullptr, 0));
        EXPECT_EQ(started, !c.run.empty());
        if (started) {
            EXPECT_EQ(store.Policies().size(), 1u);
        }
    }
    // The start on "pol" has to empty "./run", so the stale file must be gone.
    EXPECT_FALSE(PathExistsW(W(t.path("run/stale")).c_str())) << "the working folder's run folder was emptied";
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(RunPoliciesTest, ExpiredPolicyRemovedWhenTheHookAsks)
{
    // Interval 0 with one run already counted: the policy has nothing left to do, so it expires
    // without being started.
    WritePolicy(t, "store/policies/done", Cnf(true, 0, "2025-01-01 00:00:00", true, 1));
    Store store;
    store.removeExpired = true;
    ASSERT_TRUE(store.RPStart(policies.c_str(), nullptr, 0));
    ASSERT_TRUE(vt_test::poll_until([&] {
        std::lock_guard<std::mutex> lock(store.RPStoreLock());
        return store.Policies().empty();
    }));
    // Removal takes the folder from disk as well as the entry from the store.
    EXPECT_FALSE(PathExistsW(W(t.path("store/policies/done")).c_str()));
    EXPECT_TRUE(store.Started().empty());
}

} // namespace

namespace {

TEST_F(RunPoliciesTest, SettingsPolicyRunsOnceAfterStart)
{
    // Ran a minute ago with an hourly interval: not due by its grid.
    wchar_t recent[100];
    // Written with the store's own time format, so that runlast can be read back from the file.
    TimeToText(recent, time(nullptr) - 60);
    std::string last(recent, recent + wcslen(recent));
    WritePolicy(t, "store/policies/settings", Cnf(true, 3600, last, true, 2));
    WritePolicy(t, "store/policies/plain", Cnf(true, 3600, last, true, 2));
    Store store;
    store.settingsName = L"settings";
    ASSERT_TRUE(store.RPStart(policies.c_str(), nullptr, 0));
    // The count goes from 2 to 3, one run beyond what the interval alone would allow.
    ASSERT_TRUE(vt_test::poll_until([&] { return store.RunCount(L"settings") == 3 && store.RPRunCount() == 0; }));
    // The plain policy has the same times but still about 3540 seconds to wait, so it does not
    // run.
    EXPECT_EQ(store.Started(), std::vector<std::wstring>{L"settings"});
    EXPECT_EQ(store.RunCount(L"plain"), 2);
}

TEST_F(RunPoliciesTest, PeriodicPolicyRunsAgain)
{
    WritePolicy(t, "store/policies/tick", Cnf(true, 1));
    Store store;
    ASSERT_TRUE(store.RPStart(policies.c_str(), nullptr, 0));
    // At least three, not exactly three, because another run can start between two looks at the
    // counter.
    ASSERT_TRUE(vt_test::poll_until([&] { return store.RunCount(L"tick") >= 3; }));
    store.RPStop();
    EXPECT_GE(store.Started().size(), 3u);
}

TEST_F(RunPoliciesTest, MarkedRunDoesNotCount)
{
    WritePolicy(t, "store/policies/m", Cnf(true, 0));
    Store store;
    store.block = true;
    ASSERT_TRUE(store.RPStart(policies.c_str(), nullptr, 0));
    ASSERT_TRUE(vt_test::poll_until([&] { return store.Started().size() == 1; }));
    // Read while the run is still blocked, which shows that the count rises at the start of a run
    // and not at its end.
    EXPECT_EQ(store.RunCount(L"m"), 1);
    // The name matches "m" regardless of case. Marking has to happen during the run, because its
    // effect, taking the count back to 0, shows when the run ends.
    store.RPMarkPolicy(L"M");
    store.block = false;
    ASSERT_TRUE(vt_test::poll_until([&] { return store.RPRunCount() == 0; }));
    EXPECT_EQ(store.RunCount(L"m"), 0);
    // Not counted, so the one-shot policy is due again and runs once more.
    ASSERT_TRUE(vt_test::poll_until([&] { return store.Started().size() == 2 && store.RPRunCount() == 0; }));
    EXPECT_EQ(store.RunCount(L"m"), 1);
}

TEST_F(RunPoliciesTest, SyncFolderAndReload)
{
    // Not present in the folder synced below, so it is dropped in spite of its three earlier runs.
    WritePolicy(t, "store/policies/keep", Cnf(false, 0, "", true, 3));
    WritePolicy(t, "elsewhere/one", Cnf(false, 0));
    WritePolicy(t, "elsewhere/two#5", Cnf(false, 0));
    Store store;
    ASSERT_TRUE(store.RPStart(policies.c_str(), nullptr, 0));
    {
        std::lock_guard<std::mutex> lock(store.RPStoreLock());
        // Each subfolder serves as a source, so the store afterwards holds just one and two, the
        // latter without its "#5".
        store.RPSyncFolder(W(t.path("elsewhere")).c_str());
        EXPECT_EQ(store.Policies().size(), 2u);
        EXPECT_NE(store.RPFindPolicy(L"two"), nullptr);
        EXPECT_EQ(store.RPFindPolicy(L"keep"), nullptr);
    }
    // Called without the store lock, which is why the braces above end before it. The two synced
    // policies must be there again after the reload.
    store.RPReloadPolicies();
    std::lock_guard<std::mutex> lock(store.RPStoreLock());
    EXPECT_EQ(store.Policies().size(), 2u);
    EXPECT_NE(store.RPFindPolicy(L"one"), nullptr);
}

} // namespace
