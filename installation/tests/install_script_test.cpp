// scripts/install into a DESTDIR: the tree for PREFIX lies below DESTDIR
// and its settings name PREFIX, with the systemd units below share/systemd;
// a second run changes nothing; an edited settings file is kept, the new
// default goes beside it, and the run after that changes nothing either.
// Every run as root gives back owners and modes changed in between.
#include "installation/tests/staged.h"

#include "core/settings_store/xs_owner.h"

#include <vt_test/settings_file.h>
#include <vtux/xsettings.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

const std::string kScript = std::string(VT_TEST_PROJECT_DIR) + "/scripts/install";

// Every entry below `root` with what a change to it would move: its kind,
// mode, owner, group, size, inode, modification and change times (the
// change time moves with every write, rename, chmod and chown, so equal
// listings mean that nothing was touched).
std::map<std::string, std::string> listing(const std::string &root)
{
    return installation_test::entries_below(root, [](const struct stat &st, const fs::path &) {
        return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
               std::to_string(st.st_size) + " #" + std::to_string(st.st_ino) + " m" +
               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " c" +
               std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    });
}

TEST(InstallScript, IntoADestdirTwiceChangesNothingAndKeepsAnEditedSettingsFile)
{
    vt_test::TempInstall inst;
    const std::string dest = inst.path("dest");
    const std::string prefix = "/opt/VantrelTest";
    const std::string settings = dest + prefix + "/etc/vtsettings.xml";
    auto install = [&] {
        return vt_test::run_program({kScript, prefix}, {"DESTDIR=" + dest, "VT_BUILD=" VT_TEST_BUILD_DIR},
                                    installation_test::kInstallMs);
    };

    vt_test::RunResult first = install();
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // Outside /opt/Vantrel every command needs the installation named.
    const std::string run = "  VT_INSTALL_DIR=" + prefix + " " + prefix + "/bin/";
    EXPECT_NE(first.out.find(run + "vtregd -s\n" + run + "vtlogd -s\n" + run + "vtmond -s\n" + run + "vtscand -s\n" +
                             run + "vtuprad -s\n"),
              std::string::npos)
        << first.out;
    EXPECT_EQ(vt_test::settings_value(settings, "/VTUX/LoggerDaemon/Plugins/BasePath"), prefix + "/var/lib/logger");
    EXPECT_TRUE(fs::is_regular_file(dest + prefix + "/bin/vtscand"));
    EXPECT_TRUE(fs::is_regular_file(dest + prefix + "/var/lib/scan/vtcore.so"));
    EXPECT_EQ(fs::status(dest + prefix + "/var/tmp").permissions(), fs::perms(01770));
    EXPECT_TRUE(fs::is_regular_file(dest + prefix + "/share/systemd/vantrel.target"));
    const std::string fresh = vt_test::TempInstall::read_file(settings);
    auto installed = listing(dest);

    vt_test::RunResult second = install();
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(installation_test::changes(installed, listing(dest)), "");

    // An administrator's change is kept; the default goes beside it.
    vt::xs_store_ptr store(xs_alloc());
    ASSERT_EQ(xs_load_from_file(store.get(), settings.c_str(), 1), 0);
    ASSERT_EQ(xs_set_string(store.get(), "/VTUX/ScanDaemon/Threads", "8"), 0);
    ASSERT_EQ(xs_save_to_file(store.get(), settings.c_str()), 0);
    const std::string edited = vt_test::TempInstall::read_file(settings);
    vt_test::RunResult third = install();
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(vt_test::TempInstall::read_file(settings), edited);
    EXPECT_EQ(vt_test::TempInstall::read_file(settings + ".new"), fresh);
    EXPECT_NE(third.out.find("vtsettings.xml.new"), std::string::npos) << third.out;
    auto kept = listing(dest);

    vt_test::RunResult fourth = install();
    ASSERT_EQ(fourth.status, 0) << fourth.err;
    EXPECT_EQ(installation_test::changes(kept, listing(dest)), "");

    // Installed from a default that lacked a key: the next run adds the key
    // to the kept settings, as the package's upgrade does, and says so.
    const char *key = "/VTUX/UpraDaemon/IOTimeout";
    for (const std::string &file : {settings, dest + prefix + "/share/vtsettings.xml"}) {
        vt::xs_store_ptr older(xs_alloc());
        xmlnode *node = nullptr;
        ASSERT_EQ(xs_load_from_file(older.get(), file.c_str(), 1), 0);
        ASSERT_EQ(xs_path_get(older.get(), key, &node), 0);
        xmlnode_unlink(node);
        xmlnode_free(node);
        ASSERT_EQ(xs_save_to_file(older.get(), file.c_str()), 0);
    }
    vt_test::RunResult fifth = install();
    ASSERT_EQ(fifth.status, 0) << fifth.err;
    EXPECT_NE(fifth.out.find("added to " + settings + ": " + key + " = \"10\""), std::string::npos) << fifth.out;
    EXPECT_EQ(vt_test::settings_value(settings, key), "10");
    EXPECT_EQ(vt_test::settings_value(settings, "/VTUX/ScanDaemon/Threads"), "8");
}

TEST(InstallScript, EveryRunGivesBackOwnersAndModes)
{
    // A program, a folder and the kept settings file given to another
    // user, a mode widened: the next run makes them root's again and
    // restores the mode of the staged tree (the settings file keeps its own).
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give files to another user";
    vt_test::TempInstall inst;
    const std::string root = inst.path("dest/opt/VantrelTest");
    auto install = [&] {
        return vt_test::run_program({kScript, "/opt/VantrelTest"},
                                    {"DESTDIR=" + inst.path("dest"), "VT_BUILD=" VT_TEST_BUILD_DIR},
                                    installation_test::kInstallMs);
    };
    vt_test::RunResult first = install();
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const uid_t nobody = 65534;
    struct Tampered {
        std::string path;
        mode_t mode;
    };
    const Tampered tampered[] = {
        {root + "/bin/vtscand", 0777},
        {root + "/var/tmp", 0777},
        {root + "/etc/vtsettings.xml", 0640},
    };
    for (const Tampered &t : tampered) {
        ASSERT_EQ(lchown(t.path.c_str(), nobody, nobody), 0) << t.path;
        ASSERT_EQ(chmod(t.path.c_str(), t.mode), 0) << t.path;
    }
    vt_test::RunResult second = install();
    ASSERT_EQ(second.status, 0) << second.err;
    for (const Tampered &t : tampered) {
        struct stat st {};
        ASSERT_EQ(lstat(t.path.c_str(), &st), 0) << t.path;
        EXPECT_EQ(st.st_uid, 0u) << t.path;
        EXPECT_EQ(st.st_gid, 0u) << t.path;
    }
    EXPECT_EQ(fs::status(root + "/bin/vtscand").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(root + "/var/tmp").permissions(), fs::perms(01770));
    EXPECT_EQ(fs::status(root + "/etc/vtsettings.xml").permissions(), fs::perms(0640));
}

} // namespace
