/*
 * Checks the path helpers, the rules for when a policy is due or expired, and the loading, saving
 * and copying of policies stored as one .xml and one .cnf file in a folder. Schedule tests pass
 * explicit times instead of using the clock. MarkRunStart takes no time and works with the one
 * given to the IsDueAt call before it, so the order of these calls matters. In the file tests,
 * data and config of a policy are used only after Load has succeeded.
 */
#include <agentfw/policy.h>

#include <gtest/gtest.h>
#include <vt_test/temp_install.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Widens byte by byte, which is right for ASCII only: a two-byte UTF-8 letter would become two
// characters.
std::wstring W(const std::string &s)
{
    return std::wstring(s.begin(), s.end());
}

// A local time on 10 June 2025, the day used in kPolicyCnf (tm_mon counts from 0). With tm_isdst
// at -1, mktime works out by itself whether daylight saving time applies.
time_t Local(int hour, int min, int sec)
{
    struct tm t {};
    t.tm_year = 2025 - 1900;
    t.tm_mon = 5;
    t.tm_mday = 10;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_isdst = -1;
    return mktime(&t);
}

// Element and attribute names are in upper case here, while Save writes them in lower case. The
// tests for loading and saving depend on this difference.
const char kPolicyXml[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
                          "<POLICY APP=\"Test\" TYPE=\"TEST\">\n\t<text>hello</text>\n</POLICY>\n";
const char kPolicyCnf[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<policyconfig>\n"
                          "\t<loaded>TRUE</loaded>\n\t<enabled>true</enabled>\n\t<expired>false</expired>\n"
                          "\t<runcount>4</runcount>\n\t<runstart></runstart>\n\t<runstop>2099-01-02 03:04:05</runstop>\n"
                          "\t<runinterval>300</runinterval>\n\t<runlast>2025-06-10 10:00:00</runlast>\n"
                          "\t<runreallast>2025-06-10 10:00:20</runreallast>\n\t<username></username>\n"
                          "</policyconfig>\n";

TEST(PolicyPaths, Helpers)
{
    std::wstring out;
    // At most one separator is dropped on each side of the joint, then one slash is put in. That
    // is why "/x/y//" with "z" keeps a double slash. Backslashes become slashes, and a null second
    // part leaves the base as it is.
    struct {
        const wchar_t *base, *rest, *joined;
    } joins[] = {
        {L"a/", L"/b", L"a/b"},       {L"a", L"b", L"a/b"},     {L"a\\", L"b\\c", L"a/b/c"},
        {L"/x/y", nullptr, L"/x/y"}, {L"/x/y//", L"z", L"/x/y//z"},
    };
    for (const auto &j : joins)
        EXPECT_EQ(PathJoin(out, j.base, j.rest), j.joined);
    // A name without a separator gives an empty string, not the name itself. In the same way
    // ParentPath returns nothing for "/top", not the root.
    EXPECT_EQ(FileNamePart(out, L"name"), L"");
    EXPECT_EQ(FileNamePart(out, L"a/b\\c"), L"c");
    EXPECT_EQ(ParentPath(out, L"/top"), L"");
    EXPECT_EQ(ParentPath(out, L"a/b\\c"), L"a/b");
    EXPECT_EQ(ParentPath(out, L"name"), L"");
    wchar_t slashes[] = L"a\\b\\c";
    EXPECT_STREQ(ToForwardSlashesW(slashes), L"a/b/c");
}

TEST(PolicyPaths, SafeComponents)
{
    // Dots are refused only when they are the whole name, "." or "..", so "..a" passes. Separators
    // of both kinds and control characters, 0x7f included, are refused anywhere in the name.
    const wchar_t *good[] = {L"7786d885-fe61-457b-b76d-dbef32771bbe", L"agent", L"a.b", L"..a"};
    const wchar_t *bad[] = {L"", L".", L"..", L"a/b", L"a\\b", L"/abs", L"a\nb", L"a\x7f"};
    for (const wchar_t *n : good)
        EXPECT_TRUE(IsSafePathComponent(n)) << n;
    for (const wchar_t *n : bad)
        EXPECT_FALSE(IsSafePathComponent(n));
    EXPECT_FALSE(IsSafePathComponent(nullptr));
}

TEST(PolicyPaths, FoldersAndListing)
{
    vt_test::TempInstall t;
    std::wstring root = W(t.root());
    // With true the last part counts as a file name and is not created. The path is walked step by
    // step, so a/b is made before ".." leads back and a/c follows.
    EXPECT_TRUE(MakeDirs((root + L"/a/./b/../c/file.txt").c_str(), true));
    EXPECT_TRUE(IsDirectoryW((root + L"/a/b").c_str()));
    EXPECT_TRUE(IsDirectoryW((root + L"/a/c").c_str()));
    EXPECT_FALSE(PathExistsW((root + L"/a/c/file.txt").c_str()));
    EXPECT_FALSE(MakeDirs(L"", false));
    EXPECT_TRUE(MakeDirW((root + L"/a").c_str()));

    t.write_file("p/z.CNF", "x");
    t.write_file("p/b.xml", "x");
    t.write_file("p/sub/deep.xml", "x");
    std::wstring found;
    // The suffix is compared without regard to case, so ".cnf" finds z.CNF. The failed search
    // below returns null and also empties the string, which still held this result.
    EXPECT_NE(FindFileWithSuffix(found, (root + L"/p").c_str(), L".cnf"), nullptr);
    EXPECT_EQ(found, root + L"/p/z.CNF");
    EXPECT_EQ(FindFileWithSuffix(found, (root + L"/p").c_str(), L".dat"), nullptr);
    EXPECT_TRUE(found.empty());
    std::vector<std::wstring> list;
    // These flags give the files of all levels with names relative to the folder; the second call
    // gives only the top-level folders with full paths. The comparison includes the order, so the
    // result has to be sorted, whatever order the file system delivers.
    ListFolder(list, (root + L"/p").c_str(), true, false, false, true);
    std::vector<std::wstring> expected = {L"b.xml", L"sub/deep.xml", L"z.CNF"};
    EXPECT_EQ(list, expected);
    list.clear();
    ListFolder(list, (root + L"/p").c_str(), false, true, true, false);
    EXPECT_EQ(list, std::vector<std::wstring>{root + L"/p/sub"});

    EXPECT_TRUE(CopyFolder((root + L"/p/*").c_str(), (root + L"/q/r").c_str()));
    EXPECT_TRUE(IsRegularFileW((root + L"/q/r/sub/deep.xml").c_str()));
    EXPECT_TRUE(CopyFolder(L"same", L"same"));
    EXPECT_FALSE(CopyFolder(L"", L"x"));
    EXPECT_TRUE(DeleteFolderTree((root + L"/q/*").c_str()));
    EXPECT_FALSE(PathExistsW((root + L"/q").c_str()));
}

TEST(PolicyPaths, ListingSkipsLinksAndOtherEntries)
{
    vt_test::TempInstall t;
    std::wstring root = W(t.root());
    t.write_file("p/file.xml", "x");
    t.write_file("p/dir/inner.xml", "x");
    // Both links lead to entries that exist, so they are missing from the list because they are
    // links and not because they are broken. Following linkdir would list inner.xml twice.
    ASSERT_EQ(symlink("file.xml", (t.root() + "/p/link.xml").c_str()), 0);
    ASSERT_EQ(symlink("dir", (t.root() + "/p/linkdir").c_str()), 0);
    ASSERT_EQ(mkfifo((t.root() + "/p/pipe.xml").c_str(), 0600), 0);
    std::vector<std::wstring> list;
    ListFolder(list, (root + L"/p").c_str(), true, true, false, true);
    EXPECT_EQ(list, (std::vector<std::wstring>{L"dir", L"dir/inner.xml", L"file.xml"}));
}

TEST(PolicyConfig, CheckSteps)
{
    CPolicyConfig c(nullptr);
    struct {
        // The pairs test both sides of several limits: 59 seconds still give a step of 10 but 60
        // give 60, and one second less than a week gives 36000 while a full week gives 86400.
        int interval, step;
    } cases[] = {{0, 10},      {59, 10},       {60, 60},        {599, 60},      {600, 600},
                 {3600, 3600}, {36000, 18000}, {86400, 36000}, {604799, 36000}, {604800, 86400}};
    for (const auto &k : cases) {
        c.SetInterval(k.interval);
        EXPECT_EQ(c.checkstep, k.step) << k.interval;
    }
}

TEST(PolicyConfig, PeriodicGridAndRunStart)
{
    CPolicyConfig c(nullptr);
    c.SetInterval(300);
    c.runlast = Local(10, 0, 0);
    // The interval of 300 puts the next grid point at 10:05:00, and its check step is 60. 10:05:30
    // is within one step after that point, 10:06:30 is 90 seconds late and has missed it, and
    // 10:04:59 is too early.
    EXPECT_TRUE(c.IsDueAt(L"", Local(10, 5, 30)));
    EXPECT_FALSE(c.IsDueAt(L"", Local(10, 6, 30)));
    EXPECT_FALSE(c.IsDueAt(L"", Local(10, 4, 59)));
    // Asked again because MarkRunStart uses the time of the latest call, which would otherwise be
    // 10:04:59.
    ASSERT_TRUE(c.IsDueAt(L"", Local(10, 5, 30)));
    c.MarkRunStart();
    // runlast takes the grid point and runreallast the actual time, so late starts do not shift
    // the schedule. UndoRunStart later brings back the old runlast and run count.
    EXPECT_EQ(c.runlast, Local(10, 5, 0));
    EXPECT_EQ(c.runreallast, Local(10, 5, 30));
    EXPECT_EQ(c.runcount, 1);
    EXPECT_FALSE(c.IsDueAt(L"", Local(10, 5, 40)));
    c.UndoRunStart();
    EXPECT_EQ(c.runlast, Local(10, 0, 0));
    EXPECT_EQ(c.runcount, 0);
}

TEST(PolicyConfig, NewPeriodicPolicyRunsAtOnce)
{
    CPolicyConfig c(nullptr);
    c.SetInterval(600);
    time_t now = Local(12, 34, 56);
    ASSERT_TRUE(c.IsDueAt(L"", now));
    c.MarkRunStart();
    // Without an earlier run there is no grid yet, so the first start becomes its origin: 12:34:56
    // makes the next run due at 12:44:56.
    EXPECT_EQ(c.runlast, now);
    EXPECT_FALSE(c.IsDueAt(L"", now + 599));
    EXPECT_TRUE(c.IsDueAt(L"", now + 600));
}

TEST(PolicyConfig, OneShotAndLimits)
{
    // Without an interval a policy runs once. It is due until it has started and counts as expired
    // from then on.
    CPolicyConfig once(nullptr);
    time_t now = Local(9, 0, 0);
    ASSERT_TRUE(once.IsDueAt(L"", now));
    EXPECT_FALSE(once.IsExpiredAt(now));
    once.MarkRunStart();
    EXPECT_FALSE(once.IsDueAt(L"", now + 1));
    EXPECT_TRUE(once.IsExpiredAt(now + 1));

    CPolicyConfig user(nullptr);
    user.username = L"alice";
    // A policy bound to a user is not due while no user is given. Names are compared without
    // regard to case.
    EXPECT_FALSE(user.IsDueAt(L"", now));
    EXPECT_TRUE(user.IsDueAt(L"ALICE", now));

    CPolicyConfig window(nullptr);
    window.SetInterval(60);
    // Before runstart the policy is not due but not expired either, so it must not be discarded
    // yet. After runstop it is both.
    window.runstart = now + 100;
    window.runstop = now + 1000;
    EXPECT_FALSE(window.IsDueAt(L"", now));
    EXPECT_FALSE(window.IsExpiredAt(now));
    EXPECT_FALSE(window.IsDueAt(L"", now + 1001));
    EXPECT_TRUE(window.IsExpiredAt(now + 1001));

    CPolicyConfig disabled(nullptr);
    disabled.enabled = false;
    // A request does not override the disabled state.
    disabled.runrequest = true;
    EXPECT_FALSE(disabled.IsDueAt(L"", now));

    CPolicyConfig requested(nullptr);
    requested.SetInterval(3600);
    requested.runlast = now - 10;
    EXPECT_FALSE(requested.IsDueAt(L"", now));
    // A request makes the policy due between grid points, here 10 seconds after a run with an
    // interval of one hour. MarkRunStart clears it, so one request leads to one extra run.
    requested.runrequest = true;
    EXPECT_TRUE(requested.IsDueAt(L"", now));
    requested.MarkRunStart();
    EXPECT_FALSE(requested.runrequest);
}

class PolicyFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        t.write_file("policies/7786d885-fe61-457b-b76d-dbef32771bbe/policy.xml", kPolicyXml);
        t.write_file("policies/7786d885-fe61-457b-b76d-dbef32771bbe/policy.cnf", kPolicyCnf);
        folder = W(t.path("policies/7786d885-fe61-457b-b76d-dbef32771bbe"));
    }
    vt_test::TempInstall t;
    std::wstring folder;
};

TEST_F(PolicyFolder, LoadsUpperCaseDocument)
{
    // A prefix of the folder name finds the folder.
    CPolicyTest policy(W(t.path("policies/7786D885")).c_str(), L"p");
    // The search ignores case as well: 7786D885 was given, and the policy keeps the full name as
    // it is on disk.
    EXPECT_EQ(policy.folder, folder);
    CPolicyTest trailing((folder + L"/").c_str(), L"p");
    EXPECT_EQ(trailing.folder, folder);
    ASSERT_TRUE(policy.Load());
    EXPECT_EQ(policy.app, L"Test");
    EXPECT_EQ(policy.type, L"TEST");
    // The class of data shows what Load chose from app and type. Case does not matter for the
    // choice, yet both values are kept as written in the file.
    auto *data = dynamic_cast<CPolicyDataTest *>(policy.data);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->text, L"hello");
    CPolicyConfig &c = *policy.config;
    EXPECT_TRUE(c.loaded);
    EXPECT_EQ(c.runcount, 4);
    // An empty time element is read as 0, which means that no limit is set.
    EXPECT_EQ(c.runstart, 0);
    EXPECT_GT(c.runstop, 0);
    EXPECT_EQ(c.runinterval, 300);
    // The step is not stored in the file; it follows from the interval of 300.
    EXPECT_EQ(c.checkstep, 60);
    EXPECT_EQ(c.runlast, Local(10, 0, 0));
    EXPECT_EQ(c.runreallast, Local(10, 0, 20));
}

TEST_F(PolicyFolder, SaveRoundTripWithEscapedValues)
{
    CPolicyTest policy(folder.c_str(), L"p");
    ASSERT_TRUE(policy.Load());
    // Sets a known mode, so that the check below would notice a Save that puts a new file with
    // default permissions in place of the old one.
    chmod(t.path("policies/7786d885-fe61-457b-b76d-dbef32771bbe/policy.cnf").c_str(), 0640);
    auto *data = static_cast<CPolicyDataTest *>(policy.data);
    data->text = L"a < b & \"c\" \u00e9";
    // Written without escaping, this would close the username element early and add an element of
    // its own.
    policy.config->username = L"</username><evil>";
    policy.config->runcount = 9;
    ASSERT_TRUE(policy.Save());

    CPolicyTest again(folder.c_str(), L"p");
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(static_cast<CPolicyDataTest *>(again.data)->text, L"a < b & \"c\" \u00e9");
    EXPECT_EQ(again.config->username, L"</username><evil>");
    EXPECT_EQ(again.config->runcount, 9);
    EXPECT_EQ(again.config->runlast, Local(10, 0, 0));
    struct stat st;
    ASSERT_EQ(stat(t.path("policies/7786d885-fe61-457b-b76d-dbef32771bbe/policy.cnf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::string cnf = vt_test::TempInstall::read_file(t.path("policies/7786d885-fe61-457b-b76d-dbef32771bbe/policy.cnf"));
    EXPECT_NE(cnf.find("\t<runcount>9</runcount>\n"), std::string::npos);
    EXPECT_NE(cnf.find("\t<runstart></runstart>\n"), std::string::npos);
    EXPECT_NE(cnf.find("\t<runlast>2025-06-10 10:00:00</runlast>\n"), std::string::npos);
    std::string xml = vt_test::TempInstall::read_file(t.path("policies/7786d885-fe61-457b-b76d-dbef32771bbe/policy.xml"));
    // rfind with position 0 matches at the start of the text only, so the whole head of the file
    // is compared.
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<policy app=\"Test\" type=\"TEST\">\n", 0), 0u);
}

TEST_F(PolicyFolder, DamagedOrMissingFilesFailToLoadAndStay)
{
    t.write_file("policies/7786d885-fe61-457b-b76d-dbef32771bbe/policy.cnf", "<policyconfig><runcount>1");
    CPolicyTest damaged(folder.c_str(), L"p");
    EXPECT_TRUE(damaged.Load()); // cut after a complete element: readable
    t.write_file("policies/7786d885-fe61-457b-b76d-dbef32771bbe/policy.cnf", "<policyconfig><runcount>1</x>");
    // The same object had loaded successfully before. A failed Load drops that result too, so
    // pointers taken earlier from config or data must not be used afterwards. The damaged file
    // itself stays.
    EXPECT_FALSE(damaged.Load());
    EXPECT_EQ(damaged.config, nullptr);
    EXPECT_EQ(damaged.data, nullptr);
    EXPECT_TRUE(IsRegularFileW((folder + L"/policy.cnf").c_str()));

    t.write_file("policies/7786d885-fe61-457b-b76d-dbef32771bbe/policy.xml", "<policy app=\"other\" type=\"test\"/>");
    CPolicyTest unknownKind(folder.c_str(), L"p");
    EXPECT_FALSE(unknownKind.Load());

    t.write_file("other/only.xml", kPolicyXml);
    CPolicyTest noConfig(W(t.path("other")).c_str(), L"o");
    EXPECT_FALSE(noConfig.Load());
    CPolicyDataTest data(&noConfig, L"test", L"test");
    CPolicyConfig config(&noConfig);
    // Save works on a .cnf file that already exists; a new one comes from WriteNew.
    EXPECT_FALSE(config.Save()); // never creates the file
    EXPECT_FALSE(PathExistsW(W(t.path("other/policy.cnf")).c_str()));
}

TEST_F(PolicyFolder, CopyToMakesALoadedCopy)
{
    CPolicyTest policy(folder.c_str(), L"p");
    ASSERT_TRUE(policy.Load());
    // The flags are set in memory and never saved here, so the copy can only have them from the
    // object itself, not from the copied files.
    policy.flags = 1;
    std::wstring target = W(t.path("run/7786d885-fe61-457b-b76d-dbef32771bbe"));
    CBasePolicy *copy = policy.CopyTo(target.c_str());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->folder, target);
    EXPECT_EQ(copy->name, L"p");
    EXPECT_EQ(copy->flags, 1u);
    EXPECT_EQ(static_cast<CPolicyDataTest *>(copy->data)->text, L"hello");
    // The copy was made by CopyTo, and it goes back through DeletePolicy instead of a plain
    // delete.
    policy.DeletePolicy(copy);

    CBasePolicy base(folder.c_str(), L"b");
    // The base class cannot make a copy and returns null, so callers have to check the result.
    EXPECT_EQ(base.CopyTo(target.c_str()), nullptr);
}

TEST_F(PolicyFolder, WriteNewAndResponse)
{
    std::wstring path = W(t.path("new/policy.cnf"));
    MakeDirs(path.c_str(), true);
    // An empty stop time and a null user name both mean "not set". They come back from Load as 0
    // and an empty string.
    ASSERT_TRUE(CPolicyConfig::WriteNew(path.c_str(), false, L"2025-06-10 08:00:00", L"", 120, nullptr));
    EXPECT_FALSE(CPolicyConfig::WriteNew(L"", true, nullptr, nullptr, 0, nullptr));
    t.write_file("new/policy.xml", kPolicyXml);
    CPolicyTest policy(W(t.path("new")).c_str(), L"n");
    ASSERT_TRUE(policy.Load());
    EXPECT_FALSE(policy.config->enabled);
    EXPECT_EQ(policy.config->runstart, Local(8, 0, 0));
    EXPECT_EQ(policy.config->runstop, 0);
    EXPECT_EQ(policy.config->runinterval, 120);
    EXPECT_TRUE(policy.config->username.empty());

    policy.data->response = L"done <ok>";
    CAtomicFile file;
    // The test does not close the stream itself. Commit completes the file, so it is read only
    // after that.
    FILE *out = file.Open(W(t.path("new/response.txt")).c_str());
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(policy.data->WriteResponse(out));
    ASSERT_TRUE(file.Commit());
    EXPECT_EQ(vt_test::TempInstall::read_file(t.path("new/response.txt")),
              "<response>\ndone &lt;ok&gt;\n</response>\n");
    EXPECT_FALSE(policy.data->WriteResponse(nullptr));
}

} // namespace
