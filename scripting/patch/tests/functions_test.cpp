// The patch script functions: vtpatch_run_tool against the patching-tool
// stand-in, the runner's file functions and the tool-output line splitter.
#include "scripting/patch/patch_internal.h"
#include "scripting/patch/tool_output.h"
#include "scripting/script/tests/script_fixture.h"

#include <vtux/vtpatch.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

using script_test::ScriptTest;

// Names in a folder.
std::vector<std::string> patch_test_files(const std::string &folder)
{
    // Names come in readdir order, unsorted, and a folder that cannot be opened gives an empty
    // list. The one caller expects a single name, so order does not matter there.
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(dir))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(dir);
    }
    return names;
}

class RunTool : public ScriptTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first because put() and host_ below depend on the installation and
        // script host it prepares.
        ScriptTest::SetUp();
        put("bin/vtupd", vt_test::TempInstall::read_file(std::string(VT_TEST_BIN_DIR) + "/vtupd"), 0755);
        luareg_vtpatch(host_->state);
        // sink and failing are globals because vtpatch_run_tool takes the name of a function, not
        // its value. sink appends "kind|text" to the global lines, which run_tool empties before
        // each run.
        ASSERT_EQ(exec("uses('vtbase', 'table')\n"
                       "function sink(kind, text) lines[#lines + 1] = kind .. '|' .. text end\n"
                       "function failing(kind, text) error('stop here') end"),
                  "");
    }

    // Runs the tool told by `control`; "rc,error text,lines".
    std::string run_tool(const std::string &control, const std::string &command = "install",
                         const std::string &function = "sink")
    {
        put("bin/vtupd.ctl", control);
        exec("lines = {}");
        // Lua evaluates the three results from left to right, so the error and the collected lines
        // are read after the tool has ended.
        return eval("vtpatch_run_tool('" + command + "', 42, '" + function +
                    "'), (vterrno() ~= 0 and vtstrerror() or ''), table.concat(lines, ';')");
    }

    std::string arguments() { return vt_test::TempInstall::read_file(install_->path("bin/vtupd.args")); }
};

// The long line shows the limit: 4095 bytes are taken first, "I: " and 4092 x, and the other 908 x
// follow as a second line that keeps the kind msg although it has no prefix of its own. Lines
// passed before a failure are kept, so "exit 3" still reports "msg|a".
TEST_F(RunTool, OutputLinesAndEndings)
{
    const struct {
        const char *name;
        std::string control;
        std::string expected;
    } cases[] = {
        {"prefixes", "write I: working\\r\\n\nwrite E: broken\\n\nwrite plain\\n\n", "0,,msg|working;err|broken;err|plain"},
        {"line in two writes", "write I: par\npause 300\nwrite t\\n", "0,,msg|part"},
        {"no final newline", "write I: one\\n\nwrite I: last", "0,,msg|one"},
        {"line longer than the buffer", "write I: \nrepeat 5000 x\nwrite \\n\nwrite E: after\\n",
         "0,,msg|" + std::string(4092, 'x') + ";msg|" + std::string(908, 'x') + ";err|after"},
        {"error status", "write I: a\\n\nexit 3", "-1,The patching tool encountered an error,msg|a"},
        {"killed", "write I: a\\n\nkill", "-1,The patching tool has terminated unexpectedly,msg|a"},
        {"silent", "", "0,,"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The second field of run_tool is the last error, so it is cleared here; otherwise the
        // text of a failing case could show up in a later one.
        exec("vt_set_last_error()");
        EXPECT_EQ(run_tool(c.control), c.expected);
    }
}

// The command word is matched without regard to case and becomes -i or -u; the patch number
// follows as the second argument.
TEST_F(RunTool, CommandWords)
{
    const struct {
        const char *command;
        const char *option;
    } cases[] = {{"install", "-i"}, {"InStAlL", "-i"}, {"uninstall", "-u"}, {"UNINSTALL", "-u"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(run_tool("", c.command), "0,,");
        EXPECT_EQ(arguments(), std::string(c.option) + "\n42\n");
    }
    // The successful runs left an argument record. With it gone, its absence after the loop proves
    // that none of the refused calls started the tool. Those calls cover an unknown word, a number
    // as the word, an undefined name, a global that is a table, and a function passed by value.
    unlink(install_->path("bin/vtupd.args").c_str());
    // Any other word is refused before the tool starts.
    for (const char *call : {"vtpatch_run_tool('remove', 1, 'sink')", "vtpatch_run_tool(1, 1, 'sink')",
                             "vtpatch_run_tool('install', 1, 'nothing')", "vtpatch_run_tool('install', 1, 'lines')",
                             "vtpatch_run_tool('install', 1, sink)"})
        EXPECT_EQ(eval(call).rfind("error: ", 0), 0u) << call;
    EXPECT_NE(access(install_->path("bin/vtupd.args").c_str(), F_OK), 0);
}

TEST_F(RunTool, RaisingFunctionEndsTheTool)
{
    // Without the SIGTERM the tool would go on for a minute.
    EXPECT_EQ(run_tool("write I: a\\n\npause 60000\nwrite I: b\\n", "install", "failing"),
              "-1,The patching tool has terminated unexpectedly,");
}

TEST_F(RunTool, MissingToolIsAnError)
{
    // A tool that cannot be started gives the same text as one that exits with an error status,
    // and no lines.
    unlink(install_->path("bin/vtupd").c_str());
    EXPECT_EQ(run_tool(""), "-1,The patching tool encountered an error,");
}

class RunnerFunctions : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        vt_patch::register_runner_functions(host_->state);
    }
};

// A missing file and a file without a version record both give nil instead of raising a script
// error.
TEST_F(RunnerFunctions, Digests)
{
    std::string empty = put("empty", "");
    std::string abc = put("abc", "abc");
    const std::pair<std::string, std::string> cases[] = {
        {"sha1sum('" + empty + "')", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"sha1sum('" + abc + "')", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1sum('" + install_->path("missing") + "')", "nil"},
        {"versionof('" + abc + "')", "nil"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(eval(c.first), c.second) << c.first;
}

TEST_F(RunnerFunctions, CopyKeepsOwnerAndMode)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files another owner";
    std::string source = put("source", "data", 04750);
    ASSERT_EQ(chown(source.c_str(), 1, 2), 0);
    // chown can clear the set-user-id bit, so the mode is set again after it; without this the
    // source itself might lack the bit the copy has to keep.
    ASSERT_EQ(chmod(source.c_str(), 04750), 0);
    std::string target = install_->path("target");
    EXPECT_EQ(eval("copy('" + source + "', '" + target + "')"), "0");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1u);
    EXPECT_EQ(st.st_gid, 2u);
    // The mask keeps the permission, set-id and sticky bits and drops the file type that st_mode
    // also holds.
    EXPECT_EQ(st.st_mode & 07777, 04750u);
    EXPECT_EQ(vt_test::TempInstall::read_file(target), "data");
    EXPECT_EQ(eval("copy('" + install_->path("missing") + "', '" + target + "')"), "-1");
}

TEST_F(RunnerFunctions, MoveAcrossFileSystemsKeepsSetUserId)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files another owner";
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array.
    char other_template[] = "/dev/shm/vt-move-XXXXXX";
    struct stat here {}, there {};
    if (mkdtemp(other_template) == nullptr)
        GTEST_SKIP() << "no second file system at /dev/shm";
    std::string other = other_template;
    stat(install_->root().c_str(), &here);
    stat(other.c_str(), &there);
    // Within one file system a plain rename is enough and keeps owner and mode by itself, so the
    // copying path would go untested. The folder is removed before the skip, as nothing after it
    // runs.
    if (here.st_dev == there.st_dev) {
        vt_test::remove_tree(other);
        GTEST_SKIP() << "/dev/shm is on the same file system as the installation";
    }
    std::string source = put("setuid", "program", 0755);
    ASSERT_EQ(chown(source.c_str(), 1, 2), 0);
    ASSERT_EQ(chmod(source.c_str(), 06755), 0);
    std::string target = other + "/program";
    EXPECT_EQ(eval("move('" + source + "', '" + target + "')"), "0");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 06755u);
    EXPECT_EQ(st.st_uid, 1u);
    EXPECT_EQ(st.st_gid, 2u);
    EXPECT_EQ(vt_test::TempInstall::read_file(target), "program");
    EXPECT_NE(access(source.c_str(), F_OK), 0);

    // A failure leaves no temporary file beside the destination.
    source = put("again", "x");
    // The first destination lies in a folder that does not exist, the second is itself a folder
    // that is not empty; both moves have to fail.
    EXPECT_EQ(eval("move('" + source + "', '" + other + "/missing-folder/x')"), "-1");
    EXPECT_EQ(eval("move('" + source + "', '" + other + "')"), "-1");
    std::vector<std::string> left;
    for (const auto &entry : patch_test_files(other))
        left.push_back(entry);
    EXPECT_EQ(left, std::vector<std::string>{"program"});
    vt_test::remove_tree(other);
}

// With a buffer of 8 bytes, "I: 1234567" fills it at "I: 12345", which goes out as "12345"; "67"
// follows at the newline and is still msg. The prefix needs its blank: "I:x" is passed whole as
// err, and so is an empty line.
TEST(ToolOutput, SplitsLinesAndSortsThem)
{
    // What has not seen its newline by the end of the output is never passed.
    const struct {
        std::vector<std::string> pieces;
        std::string expected;
    } cases[] = {
        {{"I: a\r\n", "E: b\n", "c\n"}, "msg|a;err|b;err|c;"},
        {{"I: ha", "lf\n"}, "msg|half;"},
        {{"I: x\ntail"}, "msg|x;"},
        {{"I: 12345678"}, "msg|12345;"}, // buffer of 8 bytes below
        {{"I: 1234567\n"}, "msg|12345;msg|67;"},
        {{"\n\n"}, "err|;err|;"},
        {{"I:x\n"}, "err|I:x;"},
    };
    for (const auto &c : cases) {
        std::string out;
        // Returning true asks the splitter to go on; the small buffer size makes the cutting
        // visible with short texts.
        vt_patch::ToolOutput split([&](const char *kind, const std::string &text) {
            out += std::string(kind) + "|" + text + ";";
            return true;
        }, 8);
        for (const auto &p : c.pieces)
            EXPECT_TRUE(split.feed(p.data(), p.size()));
        EXPECT_EQ(out, c.expected);
    }
    // The function accepts "a" and refuses "b", so feed returns false and "c" is not passed: two
    // calls, not three.
    int calls = 0;
    vt_patch::ToolOutput stop([&](const char *, const std::string &) { return ++calls < 2; });
    EXPECT_FALSE(stop.feed("a\nb\nc\n", 6));
    EXPECT_EQ(calls, 2);
}

} // namespace
