// vtsettingsadd, which an upgrade runs: the settings get the keys that the
// new default brings beside the previous one, and nothing else changes,
// in the file while the registry does not run and in the running registry
// when it does.
#include "core/settings_store/xs_owner.h"

#include <vt_test/daemon_process.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>

#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

const std::string kTool = std::string(VT_TEST_BIN_DIR) + "/vtsettingsadd";

// The previous default; the new one changes a default (A), brings a key
// (New), a key below a key the previous one had (B/Fresh) and a key with
// one below it (E, E/Deep), and keeps D.
const vt_test::SettingsKeys kPrevious = {{"/VTUX/A", "1"}, {"/VTUX/B/C", "2"}, {"/VTUX/D", "4"}};
const vt_test::SettingsKeys kNew = {{"/VTUX/A", "9"},     {"/VTUX/B/C", "2"},     {"/VTUX/D", "4"},
                                    {"/VTUX/New", "5"},   {"/VTUX/B/Fresh", "6"}, {"/VTUX/E", "e"},
                                    {"/VTUX/E/Deep", "7"}};

struct Installed {
    vt_test::TempInstall inst;
    std::string previous = inst.path("share/previous.xml");
    std::string latest = inst.path("share/vtsettings.xml");
    std::string settings = inst.path("etc/vtsettings.xml");

    // The administrator set A, removed B (with B/C) and D, and added Extra.
    Installed()
    {
        inst.write_file("share/previous.xml", vt_test::settings_text(kPrevious));
        inst.write_file("share/vtsettings.xml", vt_test::settings_text(kNew));
        inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/VTUX/A", "3"}, {"/VTUX/Extra", "x"}}));
        chmod(settings.c_str(), 0600);
    }
    vt_test::RunResult add(std::vector<std::string> args)
    {
        args.insert(args.begin(), kTool);
        return vt_test::run_program(args);
    }
};

TEST(SettingsAdd, TheFileGetsWhatTheNewDefaultBringsAndKeepsWhatTheAdministratorDid)
{
    Installed i;
    vt_test::RunResult r = i.add({"--file", i.settings, i.previous, i.latest});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    struct Want {
        const char *key;
        const char *value;
    } const wants[] = {
        {"/VTUX/A", "3"},            // set by the administrator, whatever the new default
        {"/VTUX/Extra", "x"},        // the administrator's own
        {"/VTUX/New", "5"},          // new
        {"/VTUX/E", "e"},            // new, with the key below it
        {"/VTUX/E/Deep", "7"},       //
        {"/VTUX/D", "<none>"},       // removed by the administrator, not new
        {"/VTUX/B", "<none>"},       // removed by the administrator ...
        {"/VTUX/B/Fresh", "<none>"}, // ... so nothing new goes below it
    };
    for (const Want &w : wants)
        EXPECT_EQ(vt_test::settings_value(i.settings, w.key), w.value) << w.key;
    EXPECT_EQ(r.out, "added to " + i.settings + ": /VTUX/New = \"5\"\n" + "added to " + i.settings +
                         ": /VTUX/E = \"e\"\n" + "added to " + i.settings + ": /VTUX/E/Deep = \"7\"\n");
    struct stat st {};
    ASSERT_EQ(stat(i.settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Nothing more to add: the file is not written again.
    const std::string once = vt_test::TempInstall::read_file(i.settings);
    const ino_t inode = st.st_ino;
    r = i.add({"--file", i.settings, i.previous, i.latest});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(vt_test::TempInstall::read_file(i.settings), once);
    ASSERT_EQ(stat(i.settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);
}

// What it cannot read or may not write it leaves alone, with status 1.
TEST(SettingsAdd, LeavesSettingsItMayNotTrustOrCannotReadAsTheyAre)
{
    struct Case {
        const char *what;
        std::function<void(Installed &)> spoil;
        const char *said;
    } const cases[] = {
        {"settings others may write", [](Installed &i) { chmod(i.settings.c_str(), 0666); },
         "is writable by group or others"},
        {"a linked file others may write",
         [](Installed &i) {
             vt::xs_store_ptr s(xs_alloc());
             ASSERT_EQ(xs_load_from_file(s.get(), i.settings.c_str(), 1), 0);
             ASSERT_EQ(xs_set_string(s.get(), "/VTUX/Linked/Inside", "1"), 0);
             ASSERT_EQ(xs_set_link(s.get(), "/VTUX/Linked", "linked.xml"), 0);
             ASSERT_EQ(xs_save_to_file(s.get(), i.settings.c_str()), 0);
             chmod(i.inst.path("etc/linked.xml").c_str(), 0666);
         },
         "linked.xml\" is writable by group or others"},
        {"a new default that is not XML",
         [](Installed &i) { i.inst.write_file("share/vtsettings.xml", "<vtsettings>"); },
         "Error parsing XML at line 1"},
        {"no new default", [](Installed &i) { std::filesystem::remove(i.latest); }, "cannot read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Installed i;
        c.spoil(i);
        const std::string before = vt_test::TempInstall::read_file(i.settings);
        vt_test::RunResult r = i.add({"--file", i.settings, i.previous, i.latest});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(vt_test::TempInstall::read_file(i.settings), before);
    }
    {
        Installed i;
        EXPECT_EQ(i.add({i.previous}).status, 2);
    }
}

// Without the previous default, a key the settings lack may be one the
// administrator removed: nothing is added, and the tool says so, with
// status 0.
TEST(SettingsAdd, WithoutThePreviousDefaultNothingIsAdded)
{
    Installed i;
    const std::string none = i.inst.path("share/none.xml");
    const std::string before = vt_test::TempInstall::read_file(i.settings);
    vt_test::RunResult r = i.add({"--file", i.settings, none, i.latest});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no key was added: the previous default \"" + none + "\" is missing"), std::string::npos)
        << r.err;
    EXPECT_EQ(vt_test::TempInstall::read_file(i.settings), before);
    for (const char *key : {"/VTUX/D", "/VTUX/New", "/VTUX/E"})
        EXPECT_EQ(vt_test::settings_value(i.settings, key), "<none>") << key;
}

// While the registry runs, its tree is the settings: the keys go there (it
// would save its tree over a change to its file).
TEST(SettingsAdd, ARunningRegistryGetsTheKeys)
{
    Installed i;
    vt_test::DaemonProcess registry(i.inst, std::string(VT_TEST_BIN_DIR) + "/vtregd", "vtregd", "vtregd.pid");
    ASSERT_EQ(registry.start().status, 0);
    vt_test::RunResult r = i.add({i.previous, i.latest});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("added to the running registry: /VTUX/New = \"5\"\n"), std::string::npos) << r.out;
    ASSERT_EQ(libxreg_init(), 0);
    char value[64] = "";
    EXPECT_EQ(xreg_get_string("/VTUX/E/Deep", value, sizeof value), 0);
    EXPECT_STREQ(value, "7");
    EXPECT_EQ(xreg_get_string("/VTUX/A", value, sizeof value), 0);
    EXPECT_STREQ(value, "3");
    EXPECT_NE(xreg_get_string("/VTUX/D", value, sizeof value), 0);
    libxreg_uninit();
    ASSERT_EQ(registry.stop().status, 0);
    EXPECT_EQ(vt_test::settings_value(i.settings, "/VTUX/New"), "5");
}

} // namespace
