/*
 * Tests the install path and the product user and group through the public calls. The expected ids
 * and names come from the running process and the account database, so no fixed ids are assumed.
 * The id tests expect the steps that follow the registry, so they need "/VTUX/Uid" and "/VTUX/Gid"
 * to be unset.
 */
#include <vtux/install.h>

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <pwd.h>
#include <grp.h>
#include <unistd.h>

#include <string>

namespace {

TEST(InstallPath, FollowsEnvironmentAndCutsToSize)
{
    vt_test::TempInstall install;
    char buf[4096];
    EXPECT_EQ(std::string(vtget_install_path(buf, sizeof buf)), install.root());
    char small[5];
    // Five bytes hold four characters and the closing zero.
    EXPECT_EQ(std::string(vtget_install_path(small, sizeof small)), install.root().substr(0, 4));
    unsetenv("VT_INSTALL_DIR");
    EXPECT_STREQ(vtget_install_path(buf, sizeof buf), "/opt/Vantrel");
}

TEST(ProductIds, OwnerOfTheLibraryFileIsTheProductUserAndGroup)
{
    vt_test::TempInstall install;
    // The content is irrelevant; only the owner and group of the file count.
    install.write_file("var/lib/libvtux.so", "x");
    passwd *pw = getpwuid(geteuid());
    group *gr = getgrgid(getegid());
    ASSERT_NE(pw, nullptr);
    ASSERT_NE(gr, nullptr);
    char name[64];
    EXPECT_EQ(vtuid(name, sizeof name), geteuid());
    EXPECT_EQ(std::string(name), pw->pw_name);
    EXPECT_EQ(vtgid(name, sizeof name), getegid());
    EXPECT_EQ(std::string(name), gr->gr_name);
    char two[2];
    vtuid(two, sizeof two);
    EXPECT_EQ(std::string(two), std::string(pw->pw_name).substr(0, 1));
}

TEST(ProductIds, WithoutLibraryFileFallsBackToTheProductAccount)
{
    vt_test::TempInstall install;
    passwd *pw = getpwnam("vantrel");
    group *gr = getgrnam("vantrel");
    EXPECT_EQ(vtuid(nullptr, 0), pw != nullptr ? pw->pw_uid : static_cast<uid_t>(-1));
    // Holds whether or not the machine has the account.
    EXPECT_EQ(vtgid(nullptr, 0), gr != nullptr ? gr->gr_gid : static_cast<gid_t>(-1));
}

} // namespace
