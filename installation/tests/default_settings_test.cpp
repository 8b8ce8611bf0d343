// The default settings file and the one table it is made from: every key
// row of the guide's "Settings keys" section is in the file with its
// value, and the file holds nothing else; the file is in the layout the
// settings store itself writes; the tool reads only that section, rewrites
// the file only when it changes, and refuses a row it cannot read.
#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include "core/settings_store/xs_owner.h"

#include <vtux/xsettings.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string kTool = std::string(VT_TEST_TOOLS_DIR) + "/vtsettingsgen";
const std::string kGuide = std::string(VT_TEST_PROJECT_DIR) + "/docs/admin-guide.md";

struct Row {
    std::string key;
    std::string value;
    bool set;
};

// The test's own reading of the table, apart from the tool's: the rows of
// the section that begin with a key in backquotes followed by a default.
std::vector<Row> table_rows(const std::string &guide, const std::string &install_dir)
{
    static const std::regex row(R"(^\| `(/[^`]*)` \| (`([^`]*)`|\(empty\)|\(not set\)) \|)");
    std::ifstream in(guide);
    std::vector<Row> rows;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 3, "## ") == 0)
            inside = line == "## Settings keys";
        std::smatch m;
        if (!inside || !std::regex_search(line, m, row))
            continue;
        std::string value = m[3].str();
        for (size_t at; (at = value.find("<INSTALL>")) != std::string::npos;)
            value.replace(at, 9, install_dir);
        rows.push_back({m[1].str(), value, m[2].str() != "(not set)"});
    }
    return rows;
}

vt_test::RunResult make(const std::string &table, const std::string &install_dir, const std::string &output)
{
    return vt_test::run_program({kTool, "--table", table, "--install-dir", install_dir, "--output", output});
}

// The full path of every key of the store.
void collect(const xmlnode *node, std::vector<std::string> *paths)
{
    for (const xmlnode *child = node->child; child != nullptr; child = child->next) {
        char path[4096];
        if (xmlnode_get_full_path(child, path, sizeof path) == 0)
            paths->push_back(path);
        collect(child, paths);
    }
}

TEST(DefaultSettings, EveryRowOfTheTableIsInTheFileWithItsValueAndNothingElse)
{
    vt_test::TempInstall inst;
    // Characters that the file must escape: a text substitution into the
    // XML would break the file with them.
    const std::string dir = "/srv/a&b <c>";
    const std::string file = inst.path("vtsettings.xml");
    vt_test::RunResult r = make(kGuide, dir, file);
    ASSERT_EQ(r.status, 0) << r.err;

    vt::xs_store_ptr store(xs_alloc());
    ASSERT_EQ(xs_load_from_file(store.get(), file.c_str(), 1), 0);
    std::vector<Row> rows = table_rows(kGuide, dir);
    ASSERT_GT(rows.size(), 100u) << "the table was not found";
    std::set<std::string> written;
    for (const Row &row : rows) {
        char *value = nullptr;
        int rc = xs_get_string_alloc(store.get(), row.key.c_str(), &value);
        if (row.set) {
            EXPECT_EQ(rc, 0) << row.key;
            EXPECT_EQ(value != nullptr ? value : "<none>", row.value) << row.key;
            written.insert(row.key);
        } else {
            EXPECT_NE(rc, 0) << row.key << " is (not set) but in the file";
        }
        free(value);
    }
    // Every key of the file is a row or lies above one.
    std::vector<std::string> paths;
    collect(store->root, &paths);
    for (const std::string &path : paths) {
        if (path.empty() || written.count(path) != 0)
            continue;
        bool above = false;
        for (const std::string &key : written)
            above = above || key.compare(0, path.size() + 1, path + "/") == 0;
        EXPECT_TRUE(above) << path << " is in the file but in no row";
    }
    // Exactly what the store writes for these keys.
    const std::string again = inst.path("saved.xml");
    ASSERT_EQ(xs_save_to_file(store.get(), again.c_str()), 0);
    EXPECT_EQ(vt_test::TempInstall::read_file(again), vt_test::TempInstall::read_file(file));
}

TEST(DefaultSettings, ToolReadsOnlyItsSectionAndRewritesTheFileOnlyWhenItChanges)
{
    vt_test::TempInstall inst;
    const std::string head = "# Guide\n\n## Settings keys\n\n| Key | Default | Meaning |\n|---|---|---|\n";
    const std::string other = "\n## Logging\n\n| `/VTUX/Elsewhere` | `1` | another section's table |\n";
    const std::string table = inst.path("guide.md");
    const std::string file = inst.path("out.xml");
    inst.write_file("guide.md", head + "| `/VTUX/Log/Path` | `<INSTALL>/var/log` | a | b |\n" + other);
    ASSERT_EQ(make(table, "/opt/x/", file).status, 0);
    vt::xs_store_ptr store(xs_alloc());
    ASSERT_EQ(xs_load_from_file(store.get(), file.c_str(), 1), 0);
    char value[64] = {};
    EXPECT_EQ(xs_get_string(store.get(), "/VTUX/Log/Path", value, sizeof value), 0);
    EXPECT_STREQ(value, "/opt/x/var/log");
    EXPECT_NE(xs_get_string(store.get(), "/VTUX/Elsewhere", value, sizeof value), 0);

    struct stat first {}, second {};
    ASSERT_EQ(stat(file.c_str(), &first), 0);
    ASSERT_EQ(make(table, "/opt/x", file).status, 0);
    ASSERT_EQ(stat(file.c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino) << "an unchanged file was replaced";
    ASSERT_EQ(make(table, "/opt/y", file).status, 0);
    EXPECT_NE(vt_test::TempInstall::read_file(file).find("/opt/y/var/log"), std::string::npos);
}

// The sentences that open a row's meaning become the marks of its key;
// everywhere else the same words are just words.
TEST(DefaultSettings, MarksOfTheTableAreOnTheirKeys)
{
    vt_test::TempInstall inst;
    inst.write_file("guide.md", "## Settings keys\n\n| Key | Default | Meaning |\n|---|---|---|\n"
                                "| `/VTUX/A` | `1` | Needed by `vtlogd`. The folder. |\n"
                                "| `/VTUX/L` | (empty) | Sub-keys of any name. Needed by `vtuprad` and `vtsafe upra`. "
                                "One each. |\n"
                                "| `/VTUX/P` | `2` | Plain. Needed by `vtlogd`. |\n");
    const std::string file = inst.path("out.xml");
    vt_test::RunResult r = make(inst.path("guide.md"), "/opt/x", file);
    ASSERT_EQ(r.status, 0) << r.err;
    vt::xs_store_ptr store(xs_alloc());
    ASSERT_EQ(xs_load_from_file(store.get(), file.c_str(), 1), 0);
    struct Expect {
        const char *key;
        const char *needed;
        const char *subkeys;
    } const expected[] = {
        {"/VTUX/A", "vtlogd", nullptr}, {"/VTUX/L", "vtuprad vtsafe upra", "any"}, {"/VTUX/P", nullptr, nullptr},
        {"/VTUX", nullptr, nullptr},
    };
    for (const Expect &e : expected) {
        xmlnode *node = nullptr;
        ASSERT_EQ(xs_path_get(store.get(), e.key, &node), 0) << e.key;
        const char *needed = xmlnode_get_mark(node, XMLNODE_MARK_NEEDED);
        const char *subkeys = xmlnode_get_mark(node, XMLNODE_MARK_SUBKEYS);
        EXPECT_EQ(needed ? needed : "<none>", std::string(e.needed ? e.needed : "<none>")) << e.key;
        EXPECT_EQ(subkeys ? subkeys : "<none>", std::string(e.subkeys ? e.subkeys : "<none>")) << e.key;
    }
}

TEST(DefaultSettings, ToolRefusesRowsItCannotRead)
{
    vt_test::TempInstall inst;
    const std::string head = "## Settings keys\n\n| Key | Default | Meaning |\n|---|---|---|\n";
    struct Case {
        const char *rows;
        const char *message;
    } cases[] = {
        // A bare value could be a typo of a code span or of a marker.
        {"| `/VTUX/A` | 5 | bare |\n", "the default of '/VTUX/A' is neither `text`, (empty) nor (not set)"},
        {"| `/VTUX/A` | `1` | x |\n| `/VTUX/A` | `2` | y |\n", ":6: '/VTUX/A' has a row already"},
        {"| `/VTUX/A` | (not set) | x |\n| `/VTUX/A/B` | `1` | y |\n", "'/VTUX/A' is (not set) but has keys below it"},
        {"| `/temp/A` | `1` | x |\n", "'/temp/A' is not a key path below /VTUX"},
        {"| `/VTUX/A/` | `1` | x |\n", "'/VTUX/A/' is not a key path below /VTUX"},
        {"| `/VTUX/A` | `1` |\n", "a key row needs a key in backquotes, a default and a meaning"},
        {"", "has no key rows"},
        {"| `/VTUX/A` | `1` | Needed by vtlogd. x |\n", "'/VTUX/A' opens with \"Needed by \" but names no"},
        {"| `/VTUX/A` | `1` | Needed by `vtlogd` x |\n", "'/VTUX/A' opens with \"Needed by \" but names no"},
        {"| `/VTUX/A` | (not set) | Needed by `vtlogd`. x |\n", "'/VTUX/A' is (not set) and so cannot carry a mark"},
    };
    for (const Case &c : cases) {
        unlink(inst.path("out.xml").c_str());
        inst.write_file("guide.md", head + c.rows);
        vt_test::RunResult r = make(inst.path("guide.md"), "/opt/x", inst.path("out.xml"));
        EXPECT_EQ(r.status, 1) << c.rows;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.rows << r.err;
        struct stat st {};
        EXPECT_NE(stat(inst.path("out.xml").c_str(), &st), 0) << c.rows << " wrote a file";
    }
}

} // namespace
