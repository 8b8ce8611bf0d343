// Which files the host trusts: every file opened by name (scripts, data
// files, archives) must be a regular file below the installation directory,
// owned (with every folder down to it) by root or the product user, and
// writable by neither group nor others. Anything else is refused with
// VT_EACCESS, never skipped.
#include "scripting/script/tests/script_fixture.h"

#include <vtux/xar.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

using script_test::RunResult;
using script_test::ScriptTest;

namespace {

// A folder outside every installation, removed at the end.
struct OutsideDir {
    // Kept as a string because both the tests and the destructor need the name; the destructor
    // hands it to remove_tree, so files a test writes here need no cleanup of their own.
    std::string path;
    OutsideDir()
    {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/vt-outside-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~OutsideDir() { vt_test::remove_tree(path); }
};

// Starts each test from an installation that passes the trust rule and holds one good script. A
// test then breaks a single property, so a refusal can be put down to that property. The members
// are public because the prepare functions in the table reach them through a Trust reference.
class Trust : public ScriptTest {
public:
    void SetUp() override
    {
        ScriptTest::SetUp();
        // The trust walk judges the installation directory itself too, as the 0757 row below
        // shows, so its mode is set outright before any script runs.
        chmod(install_->root().c_str(), 0755);
        ok_ = put("scripts/ok.lua", "return 5");
        // With the scripts folder as the search path, a bare name such as "ok.lua" finds the file
        // written above.
        vtscript_set_script_search_paths(host_, install_->path("scripts").c_str());
    }

    std::string ok_;
};

// One way a file can pass or fail. The name prepare returns is what run_script gets, and it must
// also turn up in the refusal message.
struct Row {
    const char *what;
    // Prepares the installation; returns the name to run.
    std::function<std::string(Trust &, const std::string &outside)> prepare;
    const char *rule; // "" when the script runs
};

TEST_F(Trust, TrustTable)
{
    OutsideDir outside;
    std::string root = install_->root();
    const Row rows[] = {
        {"installed file", [](Trust &, const std::string &) { return std::string("ok.lua"); }, ""},
        {"group-writable file",
         [](Trust &t, const std::string &) {
             t.put("scripts/gw.lua", "return 1", 0664);
             return std::string("gw.lua");
         },
         "it is writable by group or others"},
        {"world-writable file",
         [](Trust &t, const std::string &) {
             // Mode 0646 gives write permission to others but not to the group, so this row fails
             // if only the group bit is tested.
             t.put("scripts/ww.lua", "return 1", 0646);
             return std::string("ww.lua");
         },
         "it is writable by group or others"},
        {"group-writable folder",
         [](Trust &t, const std::string &) {
             t.put("scripts/sub/x.lua", "return 1");
             // The script keeps its good mode and only its folder becomes group-writable, so the
             // message has to name the folder.
             chmod(t.install_->path("scripts/sub").c_str(), 0775);
             return std::string("sub/x.lua");
         },
         "/scripts/sub\", which is writable by group or others"},
        {"world-writable installation directory",
         [](Trust &t, const std::string &) {
             // Nothing about ok.lua changes here; the same name that ran in the first row is now
             // refused because of the top folder. The loop puts the mode back before the next row.
             chmod(t.install_->root().c_str(), 0757);
             return std::string("ok.lua");
         },
         "\", which is writable by group or others"},
        {"outside the installation",
         [](Trust &, const std::string &out) {
             // The location is checked before the owner rule, so the expected message does not
             // depend on who owns the folders above this path.
             std::string path = out + "/x.lua";
             FILE *f = fopen(path.c_str(), "w");
             fputs("return 1", f);
             fclose(f);
             return path;
         },
         "it lies outside the installation directory"},
        {"symbolic link",
         [](Trust &t, const std::string &) {
             // The link points to the trusted ok.lua, so the target gives no ground for refusal
             // and the link itself must be the reason.
             symlink(t.ok_.c_str(), t.install_->path("scripts/link.lua").c_str());
             return std::string("link.lua");
         },
         "it is a symbolic link"},
        {"folder linked to outside",
         [](Trust &t, const std::string &out) {
             FILE *f = fopen((out + "/y.lua").c_str(), "w");
             fputs("return 1", f);
             fclose(f);
             // Here the link is a folder in the middle of the path, not the last name. The file
             // opens, but the real path read from its descriptor lies in the outside folder, hence
             // the location rule and not the symbolic link rule.
             symlink(out.c_str(), t.install_->path("scripts/out").c_str());
             return std::string("out/y.lua");
         },
         "it lies outside the installation directory"},
        {"not a regular file",
         [](Trust &t, const std::string &) {
             // A plain blocking open of a FIFO for reading waits for a writer, and none exists
             // here, so this row also needs the check to return without waiting.
             mkfifo(t.install_->path("scripts/fifo.lua").c_str(), 0644);
             return std::string("fifo.lua");
         },
         "it is not a regular file"},
    };
    for (const Row &row : rows) {
        // Undoes the 0757 of the installation directory row, which would otherwise carry over into
        // the rows after it.
        chmod(root.c_str(), 0755);
        std::string name = row.prepare(*this, outside.path);
        RunResult r = run_script(name);
        // An empty rule marks the row that must run; 5 is the value ok.lua returns.
        if (*row.rule == '\0') {
            EXPECT_EQ(r.rc, 0) << row.what << ": " << r.message;
            EXPECT_EQ(r.exit_code, 5) << row.what;
            continue;
        }
        EXPECT_EQ(r.rc, -1) << row.what;
        EXPECT_EQ(r.error, VT_EACCESS) << row.what;
        EXPECT_NE(r.message.find("is not trusted"), std::string::npos) << row.what << ": " << r.message;
        EXPECT_NE(r.message.find(name), std::string::npos) << row.what << ": " << r.message;
        EXPECT_NE(r.message.find(row.rule), std::string::npos) << row.what << ": " << r.message;
    }
}

TEST_F(Trust, OwnersOtherThanRootAndTheProductUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing owners needs root";
    const uid_t stranger = 4242;
    const uid_t product = 65534; // an existing account ("nobody") as the product user
    // This is the one step that sets uid 65534 apart from the stranger: the account owns the
    // installed libvtux.so. It has to come before the scripts run, or product.lua would belong to
    // just another foreign user.
    ASSERT_EQ(chown(install_->path("var/lib/libvtux.so").c_str(), product, 0), 0);
    std::string mine = put("scripts/product.lua", "return 6");
    ASSERT_EQ(chown(mine.c_str(), product, 0), 0);
    std::string theirs = put("scripts/stranger.lua", "return 7");
    ASSERT_EQ(chown(theirs.c_str(), stranger, 0), 0);
    put("scripts/sub/in.lua", "return 8");
    // Only the folder changes hands and in.lua stays as written, so the refusal below must come
    // from the walk through the folders.
    ASSERT_EQ(chown(install_->path("scripts/sub").c_str(), stranger, 0), 0);

    EXPECT_EQ(run_script("product.lua").exit_code, 6);
    RunResult file = run_script("stranger.lua");
    EXPECT_EQ(file.error, VT_EACCESS);
    EXPECT_NE(file.message.find("it belongs to a user who may not own it"), std::string::npos) << file.message;
    RunResult folder = run_script("sub/in.lua");
    EXPECT_EQ(folder.error, VT_EACCESS);
    EXPECT_NE(folder.message.find("/scripts/sub\", which belongs to a user who may not own it"), std::string::npos)
        << folder.message;
}

// Both search folders hold an ok.lua, and the working directory comes first. Exit code 99 would
// mean the planted script ran, and 5 that the search passed over it to the good one. The expected
// result is neither: a refused file ends the search, and only a missing one lets it go on.
TEST_F(Trust, APlantedScriptInTheWorkingDirectoryIsRefusedNotSkipped)
{
    OutsideDir outside;
    FILE *f = fopen((outside.path + "/ok.lua").c_str(), "w");
    fputs("return 99", f);
    fclose(f);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(outside.path.c_str()), 0);
    vtscript_set_script_search_paths(host_, (".," + install_->path("scripts")).c_str());
    RunResult r = run_script("ok.lua");
    // The working directory belongs to the whole process, so it is restored before the results are
    // checked and before the outside folder is removed at the end of the scope.
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.error, VT_EACCESS);
    EXPECT_NE(r.message.find("'./ok.lua' is not trusted"), std::string::npos) << r.message;
}

TEST_F(Trust, DataFilesAndArchivesAreCheckedToo)
{
    put("scripts/open.txt", "data");
    put("scripts/writable.txt", "data", 0666);
    EXPECT_EQ(eval("open_resource('open.txt'):size()"), "4");
    // The script has not loaded a module that defines vterrno, which the comparison with nil
    // confirms, so the error code is read from the C side on the next line.
    EXPECT_EQ(eval("open_resource('writable.txt'), vterrno == nil"), "nil,true");
    EXPECT_EQ(*__debug_get_error(), VT_EACCESS);

    std::string archive = install_->path("res.xar");
    vtxar_archive *a = vtxar_archive_create(archive.c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_NONE);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(vtxar_archive_add(a, ok_.c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_NONE), 0);
    ASSERT_EQ(vtxar_archive_close(a), 0);
    // The archive is complete and closed by now, so its group write bit is all that stands in the
    // way. The C call and the script's uses() must both refuse it.
    chmod(archive.c_str(), 0664);
    EXPECT_EQ(vtscript_add_XAR_resource(host_, archive.c_str()), -1);
    EXPECT_EQ(*__debug_get_error(), VT_EACCESS);
    EXPECT_EQ(eval("uses(':" + archive + "')"), "-1");
    // Only the mode changes between the refused and the accepted call, which shows that the mode
    // was the reason.
    chmod(archive.c_str(), 0644);
    EXPECT_EQ(eval("uses(':" + archive + "')"), "0");
    // One archive is counted after three attempts, so the two refused ones left no entry behind.
    EXPECT_EQ(host_->resource_count, 1u);
}

} // namespace
