// Path building, the data-folder layout and its name checks, and the tree
// operations that must never follow a link out of their tree.
#include "agent/data/tests/data_fixture.h"

#include "agent/data/data_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cwchar>

using namespace agentdata_test;

namespace {

// These tests make real folders and links, so they run inside the temporary installation; OptPaths
// only builds and compares texts.
class Paths : public DataTest {};

// The data paths as the engine sets them for /opt/Vantrel; restored after.
class OptPaths : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The paths are process-wide, so they are saved before the first change. TearDown also
        // runs after a failed assertion, which keeps /opt/Vantrel from leaking into later tests.
        wcscpy(saved_base_, CFileUt::m_szBasePath);
        wcscpy(saved_rel_, CFileUt::m_szDataRelPath);
        CFileUt::SetBasePath(L"/opt/Vantrel");
        wcscpy(CFileUt::m_szDataRelPath, L"/var/vtem/agentdata/");
    }
    void TearDown() override
    {
        // The saved text is copied back directly, not through SetBasePath, which can refuse a text
        // and would then leave the old one in place.
        wcscpy(CFileUt::m_szBasePath, saved_base_);
        wcscpy(CFileUt::m_szDataRelPath, saved_rel_);
    }
    wchar_t saved_base_[4096];
    wchar_t saved_rel_[4096];
};

const wchar_t *const kProduct = L"52207b42-415b-49a8-a8fc-b5b7f8407c67";
// Written in lower case on purpose: StoredRevisionsAndVersions makes the folder in upper case and
// looks it up with this spelling.
const wchar_t *const kPolicy = L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// `out` is handed to one call after another, so these checks also need each call to replace the
// old text, not append to it.
TEST_F(OptPaths, PathTexts)
{
    std::wstring out;
    // The double slash is expected: the base path and the relative path are joined with a "/"
    // although the relative path already begins with one. BasePathPlus, below, adds none.
    EXPECT_EQ(L"/opt/Vantrel//var/vtem/agentdata/events2.dat", CFileUt::DataFilePath(out, L"events2.dat"));
    // DataDirPath ends whatever it is given with a slash, even a name that looks like a file.
    EXPECT_EQ(L"/opt/Vantrel//var/vtem/agentdata/events2.dat/", CFileUt::DataDirPath(out, L"events2.dat"));
    EXPECT_EQ(L"/opt/Vantrel/var/log/vtemagentd.log", CFileUt::BasePathPlus(out, L"/var/log/vtemagentd.log"));
    CFileUt::SetBasePath(L"/opt/Vantrel/");
    EXPECT_STREQ(L"/opt/Vantrel/", CFileUt::GetBasePath());
    // A base path of 4096 characters is refused with a null result, and the check after it shows
    // that the earlier base path stays in force.
    EXPECT_EQ(nullptr, CFileUt::SetBasePath(std::wstring(4096, L'a').c_str()));
    EXPECT_STREQ(L"/opt/Vantrel/", CFileUt::GetBasePath());

    // Exactly one slash ends up between the two parts, whether both sides bring one or neither
    // does, and backslashes in either part become slashes. An empty path still gets the separator,
    // so "" and "x" give "/x".
    struct Join {
        const wchar_t *path, *part, *joined;
    } joins[] = {{L"a/", L"/b", L"a/b"}, {L"a", L"b", L"a/b"}, {L"a\\", L"b\\c", L"a/b/c"}, {L"", L"x", L"/x"}};
    for (const Join &j : joins) {
        std::wstring p = j.path;
        EXPECT_EQ(j.joined, CFileUt::AppendPathPart(p, j.part)) << N(j.path);
    }
    // A slash at the very start does not split: "/abc" has no directory part and keeps the slash
    // in its name. Elsewhere the last separator of either kind decides, so "x/y/z.att" gives "x/y"
    // and "z.att".
    struct Split {
        const wchar_t *path, *directory, *name;
    } splits[] = {{L"/abc", L"", L"/abc"}, {L"abc", L"", L"abc"}, {L"x/y/z.att", L"x/y", L"z.att"},
                  {L"a\\b", L"a", L"b"}, {L"", L"", L""}};
    for (const Split &s : splits) {
        EXPECT_EQ(s.directory, CFileUt::GetDirectoryPart(out, s.path)) << N(s.path);
        EXPECT_STREQ(s.name, CFileUt::GetFileNamePart(s.path)) << N(s.path);
    }
    // The function takes a pointer to text, so null has to be answered too; it counts as no
    // separator.
    EXPECT_FALSE(CFileUt::IsPathSeparator(nullptr));
    EXPECT_TRUE(CFileUt::IsPathSeparator(L"\\"));
}

TEST_F(OptPaths, DataFolders)
{
    const std::wstring data = L"/opt/Vantrel//var/vtem/agentdata/";
    const std::wstring product = kProduct, policy = kPolicy;
    // The calls run while the table is built, after SetUp has set the paths. Revision 0 is a valid
    // revision, "agent" is accepted as a product in policy paths, and an empty product in
    // PolicyRunDir stands for the server's own folder.
    struct Case {
        std::wstring got, expected;
    } cases[] = {
        {CAgentDataFolders::PolicyCacheDir(), data + L"policies/cache/"},
        {CAgentDataFolders::PolicyCacheDir(L"srv"), data + L"policies/cache/srv/"},
        {CAgentDataFolders::ProductPolicyDir(L"srv", L"agent"), data + L"policies/cache/srv/agent/"},
        {CAgentDataFolders::ProductPolicyDir(L"srv", kProduct), data + L"policies/cache/srv/" + product + L"/"},
        {CAgentDataFolders::PolicyRunDir(L"srv", L""), data + L"policies/run/srv/"},
        {CAgentDataFolders::PolicyRunDir(L"srv", kProduct), data + L"policies/run/srv/" + product + L"/"},
        {CAgentDataFolders::PolicyFolderPath(L"srv", kProduct, kPolicy, 12),
         data + L"policies/cache/srv/" + product + L"/" + policy + L"#12/"},
        {CAgentDataFolders::PolicyFilePath(L"10.0.0.1", L"agent", kPolicy, 0, L"policy.cnf"),
         data + L"policies/cache/10.0.0.1/agent/" + policy + L"#0/policy.cnf"},
        {CAgentDataFolders::ProductDir(), data + L"products/"},
        {CAgentDataFolders::ProductDir(L"srv"), data + L"products/srv/"},
        {CAgentDataFolders::ProductFolderPath(L"srv", kProduct, L"2.1"), data + L"products/srv/" + product + L"#2.1/"},
        {CAgentDataFolders::ProductConfigPath(L"srv", kProduct, L"3"),
         data + L"products/srv/" + product + L"#3/config.xml"},
        {CAgentDataFolders::EventDir(), data + L"emevents/"},
        {CAgentDataFolders::EventDir(L"srv"), data + L"emevents/srv/"},
        {CAgentDataFolders::EventFilePath(L"srv", L"events2.dat"), data + L"emevents/srv/events2.dat"},
        {CAgentDataFolders::TempDir(), data + L"temp/"},
        {CAgentDataFolders::TempFilePath(L"eventatt_zip"), data + L"temp/eventatt_zip"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, c.got);

    // Names from outside that fail their checks give no path.
    std::wstring refused[] = {
        CAgentDataFolders::PolicyCacheDir(L".."),
        CAgentDataFolders::PolicyCacheDir(L"a/b"),
        CAgentDataFolders::EventDir(L""),
        CAgentDataFolders::ProductPolicyDir(L"srv", L"../x"),
        CAgentDataFolders::ProductPolicyDir(L"srv", L"52207b42-415b-49a8-a8fc-b5b7f8407c6g"),
        CAgentDataFolders::PolicyRunDir(L"srv", L".."),
        CAgentDataFolders::PolicyFolderPath(L"srv", kProduct, L"../../../../../etc/passwd-xxxxxxxxxx", 1),
        CAgentDataFolders::PolicyFolderPath(L"srv", kProduct, kPolicy, -1),
        CAgentDataFolders::PolicyFilePath(L"srv", kProduct, kPolicy, 1, L"../x"),
        CAgentDataFolders::PolicyFilePath(L"srv", kProduct, kPolicy, 1, L"."),
        CAgentDataFolders::PolicyFilePath(L"srv", kProduct, kPolicy, 1, L"a\x01"),
        CAgentDataFolders::ProductFolderPath(L"srv", L"agent", L"1"),
        CAgentDataFolders::ProductFolderPath(L"srv", kProduct, L"2.x"),
        CAgentDataFolders::ProductFolderPath(L"srv", kProduct, L"1/../../x"),
        CAgentDataFolders::ProductFolderPath(L"srv", kProduct, L"1..2"),
        CAgentDataFolders::ProductFilePath(L"srv", kProduct, L"1", L"a/b"),
        CAgentDataFolders::EventFilePath(L"srv", L"../events2.dat"),
        CAgentDataFolders::EventFilePath(nullptr, L"events2.dat"),
        CAgentDataFolders::TempFilePath(L""),
    };
    // A refused name gives an empty text, never a shortened or repaired path. Some entries differ
    // from an accepted one only slightly: EventDir without an argument gives the parent folder but
    // an empty server is refused, "agent" has policy folders but no product folder, and one GUID
    // fails only because its last character, "g", is not a hex digit.
    for (const std::wstring &r : refused)
        EXPECT_EQ(L"", r);

    // Relative folder names written with '\' give '/'.
    CAgentDataFolders::SetEventsRelPath(L"ev\\ents\\");
    EXPECT_EQ(data + L"ev/ents/srv/", CAgentDataFolders::EventDir(L"srv"));
    // TearDown does not restore this setting, so the test puts it back itself; otherwise later
    // tests would find their event folder under "ev/ents". The check above is an EXPECT, so this
    // line is reached even when it fails.
    CAgentDataFolders::SetEventsRelPath(L"emevents\\");
}

TEST_F(Paths, StoredRevisionsAndVersions)
{
    std::wstring policies = CAgentDataFolders::ProductPolicyDir(kServerKey, kProduct);
    // The folder on disk has the GUID in upper case while the lookups pass it in lower case, so
    // they succeed only if the comparison ignores case.
    CFileUt::MakeDirectoryTree((policies + L"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0#7/").c_str(), false);
    EXPECT_EQ(7, CAgentDataFolders::FindPolicyRevision(kServerKey, kProduct, kPolicy));
    // The path carries the GUID as the caller spelled it, with the revision found on disk: the
    // folder ends in "F0#7", the result in "f0#7/".
    EXPECT_EQ(policies + L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0#7/",
              CAgentDataFolders::PolicyFolderPath(kServerKey, kProduct, kPolicy, CAgentDataFolders::kStoredRevision));
    std::wstring products = CAgentDataFolders::ProductDir(kServerKey);
    CFileUt::MakeDirectoryTree((products + kProduct + L"#2.1/").c_str(), false);
    EXPECT_EQ(L"2.1", CAgentDataFolders::FindProductVersion(kServerKey, kProduct));
    // A null version asks for the stored one, as kStoredRevision does for a policy.
    EXPECT_EQ(products + kProduct + L"#2.1/", CAgentDataFolders::ProductFolderPath(kServerKey, kProduct, nullptr));
    // A policy without a folder gives 0.
    EXPECT_EQ(0, CAgentDataFolders::FindPolicyRevision(kServerKey, kProduct, L"11111111-2222-3333-4444-555555555555"));
}

TEST_F(Paths, DirectoriesAndListing)
{
    std::wstring root = W(Root());
    // With true the last part is taken as a file name and left out: a and a/b are made, c.dat is
    // not, as the stat further down confirms.
    ASSERT_TRUE(CFileUt::MakeDirectoryTree((root + L"/a/b/c.dat").c_str(), true));
    struct stat st;
    ASSERT_EQ(0, stat((Root() + "/a/b").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits and leaves only the permissions to compare.
    EXPECT_EQ(0750u, st.st_mode & 0777);
    EXPECT_NE(0, stat((Root() + "/a/b/c.dat").c_str(), &st));
    EXPECT_FALSE(CFileUt::MakeDirectoryTree(L"", true));
    // A bare name with strip-last is taken whole.
    char cwd[4096];
    // A bare name is relative to the working directory, which belongs to the whole process. It is
    // therefore changed just for this one call and set back before anything else runs.
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(Root().c_str()));
    CFileUt::MakeDirectoryTree(L"bare", true);
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_EQ(0, stat((Root() + "/bare").c_str(), &st));

    // The entry put in beforehand shows that listing a missing folder neither clears the list nor
    // adds to it.
    std::list<std::wstring> list = {L"kept"};
    CFileUt::ListDirectory(list, (root + L"/missing").c_str(), true, true, true, true);
    EXPECT_EQ(std::list<std::wstring>{L"kept"}, list);
    File("l/f1", "1");
    File("l/d/f2", "2");
    ASSERT_EQ(0, symlink((Root() + "/a").c_str(), (Root() + "/l/link").c_str()));
    list.clear();
    // The result holds bare names, including f2 from the subfolder, and the link is absent.
    // Directory order is unspecified, hence the sort before comparing.
    CFileUt::ListDirectory(list, (root + L"/l").c_str(), true, true, false, true);
    list.sort();
    EXPECT_EQ((std::list<std::wstring>{L"d", L"f1", L"f2"}), list);
    // A folder gives -1, not the size the file system reports for it.
    EXPECT_EQ(-1, CFileUt::GetFileSize((root + L"/l").c_str()));
    EXPECT_EQ(1, CFileUt::GetFileSize((root + L"/l/f1").c_str()));
    EXPECT_TRUE(CFileUt::PathExists((root + L"/l/f1").c_str()));
    EXPECT_FALSE(CFileUt::PathExists(L""));
    std::wstring found;
    // f1 is the only regular file directly in this folder, so the answer does not depend on
    // directory order.
    EXPECT_EQ(L"f1", CFileUt::FindFileInDirectory(found, (root + L"/l").c_str(), true));
    // The search covers the folder that contains the given path: for l/d that is l, where f1 lies.
    EXPECT_EQ(root + L"/l/f1", CFileUt::FindFileInPathDirectory(found, (root + L"/l/d").c_str(), false));
}

TEST_F(Paths, CopyMoveAndRemoveNeverFollowLinksOut)
{
    std::wstring root = W(Root());
    std::string outside = File("outside/keep", "keep");
    File("tree/a", "A");
    File("tree/sub/b", "B");
    // One link leads to a folder outside the tree and one to a file there, so following either
    // would show up in the copy or damage "outside" on removal.
    ASSERT_EQ(0, symlink((Root() + "/outside").c_str(), (Root() + "/tree/out").c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), (Root() + "/tree/keep-link").c_str()));

    // Copying a path onto itself succeeds without touching the disk; x does not exist before or
    // after.
    EXPECT_TRUE(CFileUt::CopyPath((root + L"/x").c_str(), (root + L"/x").c_str()));
    EXPECT_NE(0, access((Root() + "/x").c_str(), F_OK));
    ASSERT_TRUE(CFileUt::CopyPath((root + L"/tree").c_str(), (root + L"/copy").c_str()));
    std::list<std::wstring> copied;
    CFileUt::ListDirectory(copied, (root + L"/copy").c_str(), true, true, false, true);
    copied.sort();
    // Neither link appears, and nothing from "outside" was copied in through them.
    EXPECT_EQ((std::list<std::wstring>{L"a", L"b", L"sub"}), copied);

    // A file into an existing folder and to a new name; the copy is 0640 at
    // most; a link is not copied.
    chmod((Root() + "/tree/a").c_str(), 0755);
    // The target is an existing folder, so the file lands in it under its own name, as outside/a.
    // The next call names a path whose folders do not exist yet, and they are made.
    ASSERT_TRUE(CFileUt::CopyPath((root + L"/tree/a").c_str(), (root + L"/outside").c_str()));
    ASSERT_TRUE(CFileUt::CopyPath((root + L"/tree/a").c_str(), (root + L"/new/dir/a2").c_str()));
    struct stat st;
    ASSERT_EQ(0, stat((Root() + "/new/dir/a2").c_str(), &st));
    // The source was set to 0755; limited to 0640 the copy loses its execute bits and all access
    // for others.
    EXPECT_EQ(0640u, st.st_mode & 0777);
    EXPECT_EQ("A", ReadText(Root() + "/outside/a"));
    EXPECT_FALSE(CFileUt::CopyPath((root + L"/tree/keep-link").c_str(), (root + L"/k").c_str()));

    // The move also makes the missing target folder. The sizes then show the single byte at the
    // new path and nothing at the old one.
    ASSERT_TRUE(CFileUt::MovePath((root + L"/new/dir/a2").c_str(), (root + L"/moved/a3").c_str()));
    EXPECT_EQ(1, SizeOf(Root() + "/moved/a3"));
    EXPECT_EQ(-1, SizeOf(Root() + "/new/dir/a2"));

    // The trailing slash is accepted. The tree still holds both links, so this is where a removal
    // that followed them would reach "outside".
    ASSERT_TRUE(CFileUt::RemovePath((root + L"/tree/").c_str()));
    EXPECT_NE(0, access((Root() + "/tree").c_str(), F_OK));
    // Four bytes are the untouched "keep": the links went, their target stayed.
    EXPECT_EQ(4, SizeOf(outside));
    // Removing something that is not there counts as success, while an empty path is refused.
    EXPECT_TRUE(CFileUt::RemovePath((root + L"/tree").c_str())); // already gone
    EXPECT_FALSE(CFileUt::RemovePath(L""));
    // Paths that do not fit are refused, not cut.
    std::wstring long_path = root + L"/" + std::wstring(4100, L'p');
    EXPECT_FALSE(CFileUt::RemovePath(long_path.c_str()));
    EXPECT_FALSE(CFileUt::MakeDirectory(long_path.c_str()));
    // The source exists, copied there earlier in this test, so only the overlong target can make
    // this call fail.
    EXPECT_FALSE(CFileUt::CopyPath((root + L"/outside/a").c_str(), long_path.c_str()));
}

} // namespace
