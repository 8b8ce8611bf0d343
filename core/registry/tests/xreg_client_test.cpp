// The registry client while the daemon is down: errors and the settings-file
// fall-back. The exchanges with a running daemon are tested end to end with
// the daemon itself.
#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <vt_test/planted_server.h>
#include <vt_test/product_member.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class ClientDown : public ::testing::Test {
protected:
    vt_test::TempInstall inst;

    void write_settings()
    {
        xs_store *s = xs_alloc();
        xs_set_string(s, "/VTUX/Name", "abcdef");
        xs_set_blob(s, "/VTUX/Bin", "\x01\x02", 2);
        xs_set_string(s, "/VTUX/Sub/A", "a");
        xs_set_string(s, "/VTUX/Sub/B", "b");
        inst.write_file("etc/.keep", "");
        ASSERT_EQ(0, xs_save_to_file(s, inst.path("etc/vtsettings.xml").c_str()));
        xs_free(s);
    }
};

TEST_F(ClientDown, WithoutFallbackEveryCallIsLost)
{
    write_settings();
    ASSERT_EQ(0, libxreg_init());
    char buf[16];
    EXPECT_EQ(-5, xreg_get_string("/VTUX/Name", buf, sizeof buf));
    EXPECT_EQ(-5, xreg_set_string("/VTUX/Name", "x"));
    EXPECT_EQ(0, libxreg_uninit());
}

TEST_F(ClientDown, FallbackAnswersReadsFromTheSettingsFile)
{
    write_settings();
    xreg_settings settings{1};
    ASSERT_EQ(0, libxreg_init_ex(&settings));
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(0, xreg_get_string("/vtux/name", buf, sizeof buf));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(-18, xreg_get_string("/VTUX/Bin", buf, sizeof buf));
    void *bytes = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(-18, xreg_get_blob2("/VTUX/Name", &bytes, &n));
    ASSERT_EQ(0, xreg_get_blob2("/VTUX/Bin", &bytes, &n));
    EXPECT_EQ(2u, n);
    EXPECT_EQ(0, memcmp(bytes, "\x01\x02\0", 3));
    free(bytes);
    EXPECT_EQ(-3, xreg_get_string("/VTUX/None", buf, sizeof buf));

    xreg_stat_info info{};
    ASSERT_EQ(0, xreg_stat("/VTUX/Name", &info));
    EXPECT_STREQ("Name", info.name);
    EXPECT_EQ(6u, info.value_size);
    free(info.name);

    xreg_enum_handle *h = nullptr;
    ASSERT_EQ(0, xreg_enum_open("/VTUX/Sub", &h));
    xreg_enum_entry *e = nullptr;
    ASSERT_EQ(0, xreg_enum_read(h, &e));
    EXPECT_STREQ("A", e->name);
    ASSERT_EQ(0, xreg_enum_read(h, &e));
    EXPECT_STREQ("B", e->name);
    EXPECT_EQ(-13, xreg_enum_read(h, &e));
    EXPECT_EQ(-13, xreg_enum_read(h, &e));
    xreg_enum_close(h);

    EXPECT_EQ(-22, xreg_set_string("/VTUX/Name", "x"));
    EXPECT_EQ(-22, xreg_add_key("/VTUX/New"));
    EXPECT_EQ(-22, xreg_del_key("/VTUX/Name"));

    // A second set-up adds a user and leaves the flag alone.
    xreg_settings off{0};
    EXPECT_EQ(0, libxreg_init_ex(&off));
    EXPECT_EQ(0, xreg_get_string("/vtux/name", buf, sizeof buf));
    EXPECT_EQ(-1, libxreg_uninit());
    EXPECT_EQ(0, libxreg_uninit());
}

// In a socket folder the product group may write, a member's server at
// the registry's name is a registry that is down: reads come from the
// settings file, writes are refused.
TEST_F(ClientDown, AMembersServerAtTheRegistrysNameIsADaemonThatIsDown)
{
    vt_test::ProductMember member(inst);
    if (!member.ok())
        GTEST_SKIP() << vt_test::ProductMember::needs();
    ASSERT_TRUE(member.share_socket_folder());
    vt_test::PlantedServer planted(inst.sockdir() + "/vtregd", member.uid, member.gid);
    ASSERT_TRUE(planted.ok());
    write_settings();
    xreg_settings settings{1};
    ASSERT_EQ(0, libxreg_init_ex(&settings));
    char buf[8];
    EXPECT_EQ(0, xreg_get_string("/VTUX/Name", buf, sizeof buf));
    EXPECT_STREQ("abcdef", buf);
    EXPECT_EQ(-22, xreg_set_string("/VTUX/Name", "x"));
    EXPECT_EQ(0, libxreg_uninit());
}

TEST_F(ClientDown, FallbackWithoutAFileIsLost)
{
    xreg_settings settings{1};
    ASSERT_EQ(0, libxreg_init_ex(&settings));
    char buf[8];
    EXPECT_EQ(-5, xreg_get_string("/VTUX/Name", buf, sizeof buf));
    EXPECT_EQ(0, XRegUninit(LOCAL_MACHINE));
}

TEST_F(ClientDown, NullArguments)
{
    EXPECT_EQ(-12, libxreg_init_ex(nullptr));
    EXPECT_EQ(-12, xreg_notify_wait(nullptr, 10, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-12, xreg_notify_cancel(nullptr));
    EXPECT_EQ(0, XRegUninit(LOCAL_MACHINE));
    // That uninit had no user to drop: the next user is the last one again.
    ASSERT_EQ(0, libxreg_init());
    EXPECT_EQ(0, libxreg_uninit());
    EXPECT_EQ(0, XRegLogin(LOCAL_MACHINE, "user", "pass"));
    EXPECT_STREQ("The operation has timed out", XRegErrString(-20));
}

} // namespace
