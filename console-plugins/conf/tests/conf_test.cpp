// The conf console plug-in run as "vtsafe conf ..." against a real vtregd:
// the fresh file and its unchanged re-save, the round trip of every kind of
// value and name (also across a vtregd restart), links, the whole-file
// check that refuses a file before any write, the whole-tree check against
// the installation's own default settings with the backup every load
// leaves, failed writes on both sides, the reload signals, and a real vtlogd
// taking a changed plainlog path.
#include "console-plugins/conf/tests/conf_texts.h"
#include "core/settings/entry_keys.h"
#include "core/settings_store/xs_owner.h"

#include <vt_test/console_registry.h>
#include <vt_test/lipc_tap.h>
#include <vt_test/poll.h>

#include <vtux/liblog.h>
#include <vtux/xsettings.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;
using vt_test::ConsoleRegistry;

class Conf : public ::testing::Test {
protected:
    // Starts the registry on these keys. The shipped default settings mark
    // nothing: no key is needed, and a key is known only when the registry
    // holds it (tests of the marks use the installation's own file).
    void start(const Keys &keys = {})
    {
        reg = std::make_unique<ConsoleRegistry>(keys);
        ASSERT_TRUE(reg->ok());
        reg->console.add_plugin("conf");
        reg->install.write_file("share/vtsettings.xml", vt_test::settings_text({{"/VTUX", ""}}));
    }
    std::string file(const std::string &name = "etc/vtsettings.conf") const { return reg->install.path(name); }
    vt_test::RunResult conf(const std::string &command, const std::string &path = "",
                            const std::vector<std::string> &options = {})
    {
        std::vector<std::string> args{"conf", command};
        if (!path.empty())
            args.push_back(path);
        args.insert(args.end(), options.begin(), options.end());
        return reg->run(args);
    }
    std::unique_ptr<ConsoleRegistry> reg;
};

TEST_F(Conf, FreshFileThenUnchangedSaves)
{
    start({{"/VTUX/Lang", "en"},
             {"/VTUX/ScanDaemon/Threads", "4"},
             {"/VTUX/ScanDaemon/Stats/Scanned", "7"},
             {"/VTUX/WatchDog/QuarantineAll", "y"},
             {"/VTUX/MailDaemon/data/x", "1"}});
    vt_test::RunResult r = conf("save");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    std::string text = vt_test::TempInstall::read_file(file());
    EXPECT_EQ(text, conf_header(file()) +
                        "# The default language of the suite, shown and set with \"vtsafe lang\"\n"
                        "# (read by components outside this system; no daemon is told of a change)\n"
                        "Lang = en\n"
                        "ScanDaemon = {\n"
                        "    # The number of threads to use when scanning for malware (a reasonable\n"
                        "    # number should be used because the antimalware scan is very CPU intensive)\n"
                        "    Threads = 4\n"
                        "}\n"
                        "\n"
                        "MailDaemon\n");
    struct stat before;
    ASSERT_EQ(stat(file().c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 07777, 0600u);
    for (int i = 0; i < 2; ++i) {
        r = conf("save");
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat after;
        ASSERT_EQ(stat(file().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged save rewrote the file";
        EXPECT_EQ(vt_test::TempInstall::read_file(file()), text);
    }
    // A file saved elsewhere names itself in its header, so that the load
    // it suggests loads that very file.
    r = conf("save", file("etc/other.conf"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string other = file("etc/other.conf");
    EXPECT_EQ(vt_test::TempInstall::read_file(other).rfind(conf_header(other), 0), 0u);
    // The plug-in answers to "co" too; a changed value rewrites its line.
    ASSERT_EQ(xreg_set_string("/VTUX/ScanDaemon/Threads", "8"), 0);
    r = reg->run({"co", "save"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Comment lines directly above the changed line go with it.
    std::string changed = text;
    size_t from = changed.find("    # The number of threads");
    changed.replace(from, changed.find("Threads = 4") + 11 - from, "    Threads = 8");
    EXPECT_EQ(vt_test::TempInstall::read_file(file()), changed);
}

// A save reads the registry with many requests on their way to the daemon
// at once, not one exchange per key.
TEST_F(Conf, SaveSendsAheadOfTheDaemonsReplies)
{
    Keys keys;
    for (int i = 0; i < 50; i++)
        keys.emplace_back("/VTUX/Many/k" + std::to_string(i), std::to_string(i));
    start(keys);
    vt_test::LipcTap tap(reg->install.path("tap/vtregd"), reg->install.sockdir() + "/vtregd");
    ASSERT_TRUE(tap.ok());
    vt_test::RunResult r = reg->run({"conf", "save"}, "", {"VTSOCKPATH=" + reg->install.path("tap")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = vt_test::TempInstall::read_file(file());
    EXPECT_NE(text.find("\nMany = {\n    k0 = 0\n    k1 = 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n    k49 = 49\n}\n"), std::string::npos) << text;
    EXPECT_GE(tap.requests(), 101);
    EXPECT_GT(tap.most_in_flight(), 1);
}

// Every value and name the registry can hold comes back byte for byte and
// kind for kind, also after the registry daemon saved and reloaded it.
TEST_F(Conf, RoundTripOfEveryValueAndName)
{
    start();
    std::string ascii, big(200000, 'v');
    for (int c = 1; c < 0x80; ++c)
        ascii += char(c);
    std::string all_bytes;
    for (int c = 0; c < 256; ++c)
        all_bytes += char(c);
    big[100000] = '\n';
    const Keys texts = {
        {"/VTUX/Plain/Threads", "4"},
        {"/VTUX/Plain/Spaced", "  outer blanks  "},
        {"/VTUX/Plain/Tab", "\tx\t"},
        {"/VTUX/Plain/Ascii", ascii},
        {"/VTUX/Plain/Lines", "first\nsecond\r\n"},
        {"/VTUX/Plain/Brace", "{"},
        {"/VTUX/Plain/BraceText", "{x}"},
        {"/VTUX/Plain/Hash", "# not a comment"},
        {"/VTUX/Plain/Accents", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
        {"/VTUX/Plain/Lax", "\xED\xA0\x80"},
        {"/VTUX/Plain/Big", big},
        {"/VTUX/Plain/Empty", ""},
        {"/VTUX/Names/a b", "1"},
        {"/VTUX/Names/VTUX", "2"},
        {"/VTUX/Names/\xC3\xBC" "ber", "3"},
        {"/VTUX/Names/}", "4"},
        {"/VTUX/Names/#x", "5"},
        {"/VTUX/Names/x=y", "6"},
        {"/VTUX/Names/%YQ", "7"},
        {"/VTUX/Names/n@m:*.-_", "8"},
        {"/VTUX/Names/VTUX/VTUX", "9"},
        {"/VTUX/Deep/a/b/c/d/e/f", "deep"},
        {"/VTUX/Deep/a", "value and sub-keys"},
    };
    // The branch that is never exported comes first, where a load leaves it.
    ASSERT_EQ(xreg_set_string("/VTUX/Stats/Kept", "volatile"), 0);
    for (const auto &k : texts)
        ASSERT_EQ(xreg_set_string(k.first.c_str(), k.second.c_str()), 0) << k.first;
    ASSERT_EQ(xreg_set_blob("/VTUX/Blobs/All", all_bytes.data(), uint32_t(all_bytes.size())), 0);
    ASSERT_EQ(xreg_set_blob("/VTUX/Blobs/Empty", "", 0), 0);
    ASSERT_EQ(xreg_set_blob("/VTUX/Blobs/Parent", "\x01", 1), 0);
    ASSERT_EQ(xreg_set_string("/VTUX/Blobs/Parent/Child", "c"), 0);
    const std::string original = ConsoleRegistry::dump();

    ASSERT_EQ(conf("save").status, 0);
    const std::string saved = vt_test::TempInstall::read_file(file());
    // Empty "/VTUX" but for the branch that is never exported.
    xreg_enum_handle *en = nullptr;
    ASSERT_EQ(xreg_enum_open("/VTUX", &en), 0);
    xreg_enum_entry *e = nullptr;
    while (xreg_enum_read(en, &e) == 0)
        if (std::string(e->name) != "Stats") {
            ASSERT_EQ(xreg_del_key(("/VTUX/" + std::string(e->name)).c_str()), 0);
        }
    xreg_enum_close(en);
    ASSERT_NE(ConsoleRegistry::dump(), original);

    // Keys that neither the registry nor the default settings know now.
    vt_test::RunResult r = conf("load", "", {"--accept-unknown"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ConsoleRegistry::dump(), original);

    // Through the registry daemon's own file and back.
    libxreg_uninit();
    ASSERT_EQ(reg->regd.stop().status, 0);
    ASSERT_EQ(reg->regd.start().status, 0);
    ASSERT_EQ(libxreg_init(), 0);
    EXPECT_EQ(ConsoleRegistry::dump(), original);
    ASSERT_EQ(conf("save").status, 0);
    EXPECT_EQ(vt_test::TempInstall::read_file(file()), saved);
}

// A link is written as its subtree; a load changes the subtree and leaves
// the key a link, whose file then holds the change.
TEST_F(Conf, LinksStayLinks)
{
    start();
    ASSERT_EQ(xreg_set_string("/VTUX/Linked/A", "1"), 0);
    ASSERT_EQ(xreg_set_string("/VTUX/Linked/B", "2"), 0);
    ASSERT_EQ(xreg_link_set("/VTUX/Linked", "linked.xml"), 0);
    ASSERT_EQ(conf("save").status, 0);
    std::string text = vt_test::TempInstall::read_file(file());
    EXPECT_NE(text.find("Linked = {\n    A = 1\n    B = 2\n}\n"), std::string::npos) << text;
    text.replace(text.find("B = 2"), 5, "B = 3\n    C = new");
    reg->install.write_file("etc/vtsettings.conf", text);
    vt_test::RunResult r = conf("load", "", {"--accept-unknown"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ConsoleRegistry::dump("/VTUX/Linked"), "/VTUX/Linked/A = 1\n/VTUX/Linked/B = 3\n/VTUX/Linked/C = new\n");
    xreg_stat_info info{};
    ASSERT_EQ(xreg_stat("/VTUX/Linked", &info), 0);
    free(info.name);
    EXPECT_EQ(info.link_flag, 1u);
    ASSERT_EQ(reg->regd.stop().status, 0);
    EXPECT_NE(vt_test::TempInstall::read_file(reg->install.path("etc/linked.xml")).find("new"), std::string::npos);
}

// A file that fails any check is refused before the first write, with the
// line that failed; the registry stays as it was.
TEST_F(Conf, RefusedFilesChangeNothing)
{
    start({{"/VTUX/Keep/A", "1"}, {"/VTUX/Keep/B", "2"}, {"/VTUX/Other", "x"}});
    const std::string before = ConsoleRegistry::dump();
    std::string long_path;
    for (int i = 0; i < 131; ++i)
        long_path += std::string(1000, 'n') + " = {\n";
    long_path += "x = 1\n";
    for (int i = 0; i < 131; ++i)
        long_path += "}\n";
    struct Case {
        std::string note;
        std::string text;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"syntax", "Keep = {\nA = 1\nB b = 2\n}\n", 3,
         "Error: Syntax error at line 3. Invalid option definition, '=' expected.\n"},
        {"bad base64", "Keep :base64 = ####\n", 3, "Error: Invalid Base64 text in the value at line 1.\n"},
        {"empty name", "% = 1\n", 3, "Error: Invalid option name at line 1.\n"},
        {"dot", "%Lg = 1\n", 3, "Error: Invalid option name at line 1.\n"},
        {"dot dot", "Keep = {\n%Li4 = 1\n}\n", 3, "Error: Invalid option name at line 2.\n"},
        {"slash", "%YS9i = 1\n", 3, "Error: Invalid option name at line 1.\n"},
        {"zero byte", "%YQBi = 1\n", 3, "Error: Invalid option name at line 1.\n"},
        {"nesting", conf_nested(1025), 3, "Error: Blocks nested too deeply at line 1025.\n"},
        {"long path", long_path, 3, "Error: Key path longer than 131071 bytes at line 131.\n"},
        {"unclosed", "Keep = {\nA = 1\n", 3, "Error: Syntax error at line 1. The block opened there is not closed.\n"},
        {"no entries", "# nothing\n\n", 3, ""},
        {"skipped only", "Stats = {\nx = 1\n}\n", 3, ""},
        {"binary", std::string("Keep = {\nA = \x01\x02\0\x03\n}\n", 20), 3,
         "Error: Invalid characters in the value at line 2.\n"},
        {"redefined", "Keep = 1\nKEEP = 2\n", 3, "Error: Error at line 2. Redefinition of option 'KEEP'.\n"},
    };
    for (const Case &c : cases) {
        reg->install.write_file("etc/in.conf", c.text);
        vt_test::RunResult r = conf("load", file("etc/in.conf"));
        EXPECT_EQ(r.status, c.status) << c.note;
        std::string err = !c.err.empty() ? c.err
                                         : "Error: The file '" + file("etc/in.conf") +
                                               "' holds no settings; nothing was loaded.\n";
        // The reload signals follow every load; this registry has none to
        // signal, which is no error.
        EXPECT_EQ(r.err, err) << c.note;
        EXPECT_EQ(ConsoleRegistry::dump(), before) << c.note;
    }
    // A key name that a load refuses the registry refuses too; one that the
    // registry's own file brought in is not saved either.
    EXPECT_EQ(xreg_set_string("/VTUX/Keep/../x", "1"), XREG_EINTERNAL);
    EXPECT_EQ(ConsoleRegistry::dump(), before);
    const std::string settings = reg->install.path("etc/vtsettings.xml");
    // Restarts the registry on its file, edited by `edit` in between.
    auto restart_with = [&](const std::function<void(std::string &)> &edit) {
        libxreg_uninit();
        ASSERT_EQ(reg->regd.stop().status, 0);
        std::string text = vt_test::TempInstall::read_file(settings);
        edit(text);
        reg->install.write_file("etc/vtsettings.xml", text);
        chmod(settings.c_str(), 0600);
        ASSERT_EQ(reg->regd.start().status, 0);
        ASSERT_EQ(libxreg_init(), 0);
    };
    const std::string dots = "<key encoding=\"text/plain\" name=\"..\"></key>\n";
    restart_with([&](std::string &text) { text.insert(text.find('\n', text.find("name=\"Keep\"")) + 1, dots); });
    vt_test::RunResult saved = conf("save");
    EXPECT_EQ(saved.status, 3);
    EXPECT_EQ(saved.err, "Error: The key '/VTUX/Keep/..' cannot be saved: its name is not allowed in the settings file\n");
    EXPECT_NE(access(file().c_str(), F_OK), 0);
    restart_with([&](std::string &text) {
        const size_t at = text.find("name=\"..\"");
        ASSERT_NE(at, std::string::npos);
        const size_t from = text.rfind('\n', at) + 1;
        text.erase(from, text.find('\n', text.find("</key>", at)) + 1 - from);
    });
    EXPECT_EQ(ConsoleRegistry::dump(), before);
    // Too large, missing, or not a file.
    ASSERT_EQ(truncate(file("etc/in.conf").c_str(), (64 << 20) + 1), 0);
    vt_test::RunResult r = conf("load", file("etc/in.conf"));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.substr(0, 41), "Error: File mapping error: 'File too larg");
    r = conf("load", file("etc/missing.conf"));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "Error: File open error: 'No such file or directory' on file '" + file("etc/missing.conf") + "'\n");
    r = conf("load", file("etc"));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(ConsoleRegistry::dump(), before);
}

// The registry on the installation's own default settings, made by the
// build's tool from the guide's table as the staging makes them: the
// registry's file and the shipped copy whose marks a load checks against.
class WholeTree : public Conf {
protected:
    void SetUp() override
    {
        start();
        libxreg_uninit();
        ASSERT_EQ(reg->regd.stop().status, 0);
        for (const char *settings : {"etc/vtsettings.xml", "share/vtsettings.xml"}) {
            vt_test::RunResult made = vt_test::run_program(
                {std::string(VT_TEST_TOOLS_DIR) + "/vtsettingsgen", "--table",
                 std::string(VT_TEST_PROJECT_DIR) + "/docs/admin-guide.md", "--install-dir", reg->install.root(),
                 "--output", reg->install.path(settings)});
            ASSERT_EQ(made.status, 0) << made.err;
        }
        ASSERT_EQ(reg->regd.start().status, 0);
        ASSERT_EQ(libxreg_init(), 0);
        ASSERT_EQ(conf("save").status, 0);
        saved = vt_test::TempInstall::read_file(file());
    }
    // The backup a load names on its standard output.
    static std::string backup_of(const vt_test::RunResult &r)
    {
        const std::string head = "The settings before this load were saved to '";
        size_t at = r.out.find(head);
        if (at == std::string::npos)
            return "";
        at += head.size();
        return r.out.substr(at, r.out.find('\'', at) - at);
    }
    // The number of files in the folder of backups.
    long backups() const
    {
        std::error_code ec;
        std::filesystem::directory_iterator files(reg->install.path("var/backups"), ec);
        return ec ? 0 : std::distance(files, std::filesystem::directory_iterator());
    }
    std::string saved; // the whole tree as "conf save" writes it
};

// A file that is no whole settings tree changes nothing, fails and leaves
// no backup; the backup of a load made loads back to the tree before it.
TEST_F(WholeTree, FilesThatAreNoWholeTreeChangeNothing)
{
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string text = saved;
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::string base_path = "BasePath = " + reg->install.path("var/lib/logger") + "\n";
    struct Case {
        const char *note;
        std::string text;
        std::string err; // after the lines of the reload signals' absence
    } const cases[] = {
        {"one line of a value that begins with '='", "x = = y\n",
         "Error: Unknown key '/VTUX/x': no program of the suite reads it and the registry does not hold it\n"
         "Error: The file lacks the key '/VTUX/LoggerDaemon/Config/Messages/Enum', which vtlogd needs; a file to "
         "load holds the whole settings tree\n"
         "Error: Nothing was loaded\n"},
        {"a misspelled key", replaced("ScanDepth = 16", "ScanDeptj = 11"),
         "Error: Unknown key '/VTUX/ScanDaemon/ScanDeptj': no program of the suite reads it and the registry does "
         "not hold it\n"
         "Error: Nothing was loaded: correct the keys, or load them anyway with --accept-unknown\n"},
        {"a needed key left out", replaced(base_path, ""),
         "Error: The file lacks the key '/VTUX/LoggerDaemon/Plugins/BasePath', which vtlogd needs; a file to load "
         "holds the whole settings tree\n"
         "Error: Nothing was loaded\n"},
        {"a needed key below a list left out", replaced("Host = update.vantrel.com:80", "Hots = x"),
         "Error: Unknown key '/VTUX/UpraDaemon/UpdateServers/Default/Hots': no program of the suite reads it and "
         "the registry does not hold it\n"
         "Error: The file lacks the key '/VTUX/UpraDaemon/UpdateServers/Default/Host', which vtuprad needs; a "
         "file to load holds the whole settings tree\n"
         "Error: Nothing was loaded\n"},
    };
    const std::string before = ConsoleRegistry::dump();
    ASSERT_NE(before.find("/VTUX/ScanDaemon/ScanDepth = 16"), std::string::npos) << before;
    for (const Case &c : cases) {
        reg->install.write_file("etc/in.conf", c.text);
        vt_test::RunResult r = conf("load", file("etc/in.conf"));
        EXPECT_EQ(r.status, 3) << c.note;
        EXPECT_EQ(r.err, c.err) << c.note;
        EXPECT_EQ(ConsoleRegistry::dump(), before) << c.note;
        EXPECT_EQ(backup_of(r), "") << c.note << ": " << r.out;
    }
    EXPECT_EQ(backups(), 0);

    // Accepted, the misspelled key is loaded and the real one goes: the
    // registry becomes equal to the file. Its backup brings the tree back.
    reg->install.write_file("etc/in.conf", cases[1].text);
    vt_test::RunResult r = conf("load", file("etc/in.conf"), {"--accept-unknown"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Warning: No program of the suite reads the key '/VTUX/ScanDaemon/ScanDeptj'; it is loaded as "
                     "--accept-unknown asks\n");
    EXPECT_EQ(ConsoleRegistry::get("/VTUX/ScanDaemon/ScanDeptj"), "11");
    EXPECT_EQ(ConsoleRegistry::get("/VTUX/ScanDaemon/ScanDepth"), "<absent>");
    const std::string backup = backup_of(r);
    EXPECT_EQ(backup.rfind(reg->install.path("var/backups/vtsettings-"), 0), 0u) << r.out;
    EXPECT_EQ(vt_test::TempInstall::read_file(backup).rfind(conf_header(backup), 0), 0u);
    vt_test::RunResult back = conf("load", backup);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(ConsoleRegistry::dump(), before);
    // Names below a list are any names; the option is no path.
    reg->install.write_file("etc/in.conf",
                            replaced("UpdateServers = {\n", "UpdateServers = {\n        Mirror = {\n            Host = "
                                                            "m:80\n        }\n\n"));
    r = reg->run({"conf", "load", "--accept-unknown", file("etc/in.conf")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ConsoleRegistry::get("/VTUX/UpraDaemon/UpdateServers/Mirror/Host"), "m:80");
    r = conf("load", file("etc/in.conf"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// Each load that changes the tree leaves a backup, and the newest ten are
// kept (a file of another name in the folder is left alone); a file that
// cannot be read leaves none.
TEST_F(WholeTree, BackupsArePrunedToTheNewestTen)
{
    reg->install.write_file("var/backups/notes.txt", "mine");
    reg->install.write_file("etc/in.conf", saved);
    std::vector<std::string> made;
    for (int i = 0; i < 12; ++i) {
        vt_test::RunResult r = conf("load", file("etc/in.conf"));
        ASSERT_EQ(r.status, 0) << r.err;
        made.push_back(backup_of(r));
        ASSERT_NE(made.back(), "") << r.out;
    }
    EXPECT_EQ(backups(), 11);
    for (size_t i = 0; i < made.size(); ++i)
        EXPECT_EQ(access(made[i].c_str(), F_OK) == 0, i >= 2) << made[i];
    EXPECT_EQ(vt_test::TempInstall::read_file(reg->install.path("var/backups/notes.txt")), "mine");

    for (const std::string &unreadable : {file("etc/missing.conf"), file("etc")}) {
        vt_test::RunResult r = conf("load", unreadable);
        EXPECT_EQ(r.status, 3) << unreadable;
        EXPECT_EQ(backup_of(r), "") << r.out;
        EXPECT_EQ(backups(), 11) << unreadable;
    }
}

// Inside an entry of a name the administrator chose (a message entry of the
// logger, a quarantine) the entry's name and each of its keys are checked
// as its reader takes them: a misspelling there is refused like any other.
TEST_F(WholeTree, MisspellingsInsideEntriesAreUnknownKeys)
{
    // The text with the first `from` after `after` replaced by `to`.
    auto replaced = [&](const std::string &after, const std::string &from, const std::string &to) {
        std::string text = saved;
        size_t at = text.find(from, text.find(after));
        EXPECT_NE(at, std::string::npos) << after << " ... " << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::string messages = "/VTUX/LoggerDaemon/Config/Messages/Enum/";
    const struct Case {
        std::string text;
        std::string unknown;
        std::string lacking = {}; // the entry that lost a key it needs
    } cases[] = {
        {replaced("*.error = {", "Path = ", "Pth = "), messages + "*.error/plainlog/Pth", messages + "*.error/plainlog"},
        {replaced("", "*.error = {", "*.eror = {"), messages + "*.eror"},
        {replaced("malware = {", "MaxEntries = ", "MaxEntrys = "), "/VTUX/Quarantine/Directories/malware/MaxEntrys"},
    };
    const std::string before = ConsoleRegistry::dump();
    for (const Case &c : cases) {
        reg->install.write_file("etc/in.conf", c.text);
        vt_test::RunResult r = conf("load", file("etc/in.conf"));
        EXPECT_EQ(r.status, 3) << c.unknown;
        std::string unknown = "Error: Unknown key '" + c.unknown +
                              "': no program of the suite reads it and the registry does not hold it\n";
        if (c.lacking.empty()) {
            EXPECT_EQ(r.err, unknown + "Error: Nothing was loaded: correct the keys, or load them anyway with "
                                       "--accept-unknown\n");
        } else {
            EXPECT_EQ(r.err, unknown + "Error: The entry '" + c.lacking +
                                 "' is in use and lacks a file to write to (its key 'Path' is missing), without "
                                 "which it does nothing; set the key, or switch the entry off\n"
                                 "Error: Nothing was loaded\n");
        }
        EXPECT_EQ(ConsoleRegistry::dump(), before) << c.unknown;
    }
    vt_test::RunResult r = conf("load", file("etc/in.conf"), {"--accept-unknown"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ConsoleRegistry::get("/VTUX/Quarantine/Directories/malware/MaxEntrys"), "0");
}

// The keys the default file marks "Sub-keys of any name" are the keys of
// entries whose readers' tables a load checks: a key marked and not in the
// tables would refuse every entry below it, one in the tables and not
// marked is a list the guide does not describe.
TEST_F(WholeTree, EveryListOfTheDefaultsHasItsReadersTable)
{
    vt::xs_store_ptr defaults(xs_alloc());
    ASSERT_EQ(xs_load_from_file(defaults.get(), reg->install.path("share/vtsettings.xml").c_str(), 1), 0);
    xmlnode *root = nullptr;
    ASSERT_EQ(xs_path_get(defaults.get(), "/VTUX", &root), 0);
    std::vector<std::string> marked;
    std::function<void(const xmlnode *, const std::string &)> walk = [&](const xmlnode *n, const std::string &path) {
        for (const xmlnode *c = n->child; c != nullptr; c = c->next) {
            std::string key = path + "/" + c->name;
            const char *any = xmlnode_get_mark(c, XMLNODE_MARK_SUBKEYS);
            if (any != nullptr && strcmp(any, "any") == 0 && key.rfind("/VTUX/WatchDog/", 0) != 0)
                marked.push_back(key);
            walk(c, key);
        }
    };
    walk(root, "/VTUX");
    std::vector<std::string> listed;
    for (const vt::entry_list &l : vt::kEntryLists)
        listed.emplace_back(l.key);
    std::sort(marked.begin(), marked.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(marked, listed);
}

TEST_F(Conf, LoadMakesTheRegistryEqualToTheFile)
{
    start({{"/VTUX/ScanDaemon/Threads", "4"},
             {"/VTUX/ScanDaemon/Core", "/c"},
             {"/VTUX/LoggerDaemon/Plugins/BasePath", "/b"},
             {"/VTUX/Proxy", "on"},
             {"/VTUX/Proxy/Host", "p:1"},
             {"/VTUX/Proxy/User", "u"},
             {"/VTUX/WatchDog/QuarantineAll", "y"},
             {"/temp/UpdateSettings/vtlogd", "0"},
             {"/temp/UpdateSettings/vtscand", "x"}});
    reg->install.write_file("etc/in.conf", "# the whole tree, wrapped\n"
                                           "VTUX = {\n"
                                           "    scandaemon = {\n"
                                           "        THREADS = 8\n"
                                           "        Core = /c\n"
                                           "        Depth :base64 = IDMg\n"
                                           "    }\n"
                                           "    Proxy = on\n"
                                           "    Proxy = {\n"
                                           "    }\n"
                                           "    New :blob = AAE=\n"
                                           "}\n");
    vt_test::RunResult r = conf("load", file("etc/in.conf"), {"--accept-unknown"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Warning: No program of the suite reads the key '/VTUX/ScanDaemon/Depth'; it is loaded as "
                     "--accept-unknown asks\n"
                     "Warning: No program of the suite reads the key '/VTUX/New'; it is loaded as --accept-unknown "
                     "asks\n");
    EXPECT_EQ(ConsoleRegistry::dump(), "/VTUX/ScanDaemon = \n"
                                       "/VTUX/ScanDaemon/Threads = 8\n"
                                       "/VTUX/ScanDaemon/Core = /c\n"
                                       "/VTUX/ScanDaemon/Depth =  3 \n"
                                       "/VTUX/Proxy = on\n"
                                       "/VTUX/WatchDog = \n"
                                       "/VTUX/WatchDog/QuarantineAll = y\n"
                                       "/VTUX/New :blob 0001\n");
    EXPECT_EQ(ConsoleRegistry::get("/temp/UpdateSettings/vtlogd"), "1");
    EXPECT_EQ(ConsoleRegistry::get("/temp/UpdateSettings/vtscand"), "1");
}

TEST_F(Conf, FailedWritesAreReported)
{
    start({{"/VTUX/A", "1"}, {"/VTUX/B", "2"}, {"/VTUX/C", "3"}, {"/temp/UpdateSettings/vtlogd", "0"}});
    reg->install.write_file("etc/in.conf", "A = 10\nB = 20\nD = 40\n");
    vt_test::RunResult r = reg->run({"conf", "load", file("etc/in.conf"), "--accept-unknown"}, "",
                                    ConsoleRegistry::failing_key("/VTUX/B"));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Warning: No program of the suite reads the key '/VTUX/D'; it is loaded as --accept-unknown "
                     "asks\n"
                     "Error: Registry error: Internal error in registry service (key '/VTUX/B')\n");
    // The other changes are made; the reload is still asked for.
    EXPECT_EQ(ConsoleRegistry::dump(), "/VTUX/A = 10\n/VTUX/B = 2\n/VTUX/D = 40\n");
    EXPECT_EQ(ConsoleRegistry::get("/temp/UpdateSettings/vtlogd"), "1");

    // A file that cannot be written fails the save; nothing is left behind.
    r = conf("save", file("missing/dir/out.conf"));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Error: Cannot create a temporary file beside '" + file("missing/dir/out.conf") +
                         "': No such file or directory\n");
    reg->install.write_file("etc/bad.conf", "a b = c\n");
    r = conf("save", file("etc/bad.conf"));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Error: Syntax error at line 1. Invalid option definition, '=' expected.\n");
    EXPECT_EQ(vt_test::TempInstall::read_file(file("etc/bad.conf")), "a b = c\n");
}

// A changed plainlog path loaded from the file reaches a running vtlogd
// through its reload signal: the next message goes to the new file.
TEST_F(Conf, RunningLoggerDaemonTakesTheLoadedPath)
{
    const std::string spec = "/VTUX/LoggerDaemon/Config/Messages/Enum/*.*/plainlog";
    start({{"/VTUX/LoggerDaemon/Plugins/BasePath", VT_TEST_LIB_DIR},
             {"/VTUX/LoggerDaemon/Plugins/Enum/plainlog", ""},
             {spec, "y"}});
    ASSERT_EQ(xreg_set_string((spec + "/Path").c_str(), file("var/log/old.log").c_str()), 0);
    reg->install.write_file("var/log/.keep", "");
    vt_test::DaemonProcess logd(reg->install, std::string(VT_TEST_BIN_DIR) + "/vtlogd", "vtlogd", "vtlogd.pid");
    ASSERT_EQ(logd.start().status, 0);
    ASSERT_TRUE(vt_test::poll_until([] { return ConsoleRegistry::get("/temp/UpdateSettings/vtlogd") != "<absent>"; }));
    ASSERT_EQ(conf("save").status, 0);
    std::string text = vt_test::TempInstall::read_file(file());
    text.replace(text.find("old.log"), 7, "new.log");
    reg->install.write_file("etc/vtsettings.conf", text);
    vt_test::RunResult r = conf("load");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ConsoleRegistry::get(spec + "/Path"), file("var/log/new.log"));
    // The daemon reloads on its own time: send until a line arrives there.
    ASSERT_EQ(liblogng_init(0x18000000), VT_OK);
    bool arrived = vt_test::poll_until([&] {
        liblog_request *req = liblog_request_create(LOG_MSG_INFO);
        liblog_request_set_param(req, LOG_P_MESSAGE, "after the load", nullptr);
        liblogng_send_request(req);
        liblog_request_destroy(req);
        return access(file("var/log/new.log").c_str(), F_OK) == 0;
    });
    liblogng_uninit();
    EXPECT_TRUE(arrived);
}

} // namespace
