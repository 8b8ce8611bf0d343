// Reading a registry branch whole from a real registry daemon: the same
// keys, values, links and order as a key-by-key walk, with many requests on
// their way at once; left-out names, missing keys and a daemon that is down.
#include "core/registry/xreg_tree.h"

#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <vt_test/console_registry.h>
#include <vt_test/daemon_process.h>
#include <vt_test/lipc_tap.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The tree below the key in the form of vt_test::ConsoleRegistry::dump,
// which reads key by key.
std::string render(const vt::registry_key &key, const std::string &path)
{
    std::string out;
    for (const vt::registry_key &c : key.children) {
        std::string child = path + "/" + c.name;
        out += child;
        if (c.value_type == XRKT_BLOB) {
            out += " :blob ";
            for (unsigned char b : c.value) {
                char hex[4];
                snprintf(hex, sizeof hex, "%02x", b);
                out += hex;
            }
        } else {
            out += " = " + c.value;
        }
        if (c.link)
            out += " (link)";
        if (c.value_result != 0 || c.list_result != 0)
            out += " <failed " + std::to_string(c.value_result) + " " + std::to_string(c.list_result) + ">";
        out += "\n" + render(c, child);
    }
    return out;
}

class XregTree : public ::testing::Test {
protected:
    // Starts the daemon on these keys; the client talks to it through the tap.
    void start(const vt_test::SettingsKeys &keys)
    {
        inst.write_file("etc/vtsettings.xml", vt_test::settings_text(keys));
        ASSERT_EQ(regd.start().status, 0);
        tap = std::make_unique<vt_test::LipcTap>(inst.path("tap/vtregd"), inst.sockdir() + "/vtregd");
        ASSERT_TRUE(tap->ok());
        // The client takes its socket path once, at its start.
        setenv("VTSOCKPATH", inst.path("tap").c_str(), 1);
        ASSERT_EQ(libxreg_init(), 0);
        setenv("VTSOCKPATH", inst.sockdir().c_str(), 1);
    }
    void TearDown() override { libxreg_uninit(); }

    vt_test::TempInstall inst;
    vt_test::DaemonProcess regd{inst, std::string(VT_TEST_BIN_DIR) + "/vtregd", "vtregd", "vtregd.pid"};
    std::unique_ptr<vt_test::LipcTap> tap;
};

TEST_F(XregTree, ReadsABranchAsAKeyByKeyWalkSeesIt)
{
    vt_test::SettingsKeys keys{{"/VTUX/T", "top"}, {"/VTUX/T/a", "1"}, {"/VTUX/T/b/c", "two words"},
                               {"/VTUX/T/b/d", ""}, {"/VTUX/T/b/d/e", " outer blanks \n"}};
    // A branch wider than the exchange's window, values of every size.
    for (int i = 0; i < 700; i++)
        keys.emplace_back("/VTUX/T/w/k" + std::to_string(i), std::string(static_cast<size_t>(i % 97), 'v'));
    start(keys);
    ASSERT_EQ(xreg_set_blob("/VTUX/T/b/bin", "\x00\x01\xff", 3), 0);
    ASSERT_EQ(xreg_set_blob("/VTUX/T/b/none", "", 0), 0);
    ASSERT_EQ(xreg_link_set("/VTUX/T/a", "other.xml"), 0);
    const std::string walked = vt_test::ConsoleRegistry::dump("/VTUX/T");
    ASSERT_NE(walked.find("/VTUX/T/a = 1 (link)\n"), std::string::npos) << walked;
    ASSERT_NE(walked.find("/VTUX/T/b/bin :blob 0001ff\n/VTUX/T/b/none :blob \n"), std::string::npos) << walked;

    int before = tap->requests();
    vt::registry_key top;
    vt::read_registry_tree("/VTUX/T", &top);
    EXPECT_EQ(top.name, "/VTUX/T");
    EXPECT_EQ(top.value, "top");
    EXPECT_EQ(top.value_result, 0);
    EXPECT_EQ(top.list_result, 0);
    EXPECT_EQ(render(top, "/VTUX/T"), walked);
    // A listing for each of the 709 keys and a read for each but the 12
    // listed empty, as a key-by-key walk makes them, but not one at a time.
    EXPECT_EQ(tap->requests() - before, 709 + 697);
    EXPECT_GT(tap->most_in_flight(), 64);
}

TEST_F(XregTree, LeftOutNamesAndMissingKeys)
{
    start({{"/VTUX/S/keep", "1"}, {"/VTUX/S/Stats/x", "2"}, {"/VTUX/S/keep/stats", "3"}, {"/VTUX/S/z", "4"}});
    vt::registry_key top;
    vt::read_registry_tree("/VTUX/S", &top, [](const char *name) { return strcasecmp(name, "stats") == 0; });
    EXPECT_EQ(render(top, "/VTUX/S"), "/VTUX/S/keep = 1\n/VTUX/S/z = 4\n");

    vt::read_registry_tree("/VTUX/None", &top);
    EXPECT_EQ(top.value_result, XREG_ENOKEY);
    EXPECT_EQ(top.list_result, XREG_ENOKEY);
    EXPECT_TRUE(top.children.empty());
}

TEST(XregTreeDaemonDown, LostWithoutFallbackAndFromTheSettingsFileWithIt)
{
    vt_test::TempInstall inst;
    inst.write_file("etc/vtsettings.xml",
                    vt_test::settings_text({{"/VTUX/F", "f"}, {"/VTUX/F/a", "1"}, {"/VTUX/F/a/b", "2"}}));
    for (int fallback : {0, 1}) {
        xreg_settings settings{fallback};
        ASSERT_EQ(libxreg_init_ex(&settings), 0);
        vt::registry_key top;
        vt::read_registry_tree("/VTUX/F", &top);
        if (fallback) {
            EXPECT_EQ(top.value, "f");
            EXPECT_EQ(render(top, "/VTUX/F"), "/VTUX/F/a = 1\n/VTUX/F/a/b = 2\n");
        } else {
            EXPECT_EQ(top.value_result, XREG_ECONNLOST);
            EXPECT_EQ(top.list_result, XREG_ECONNLOST);
        }
        EXPECT_EQ(libxreg_uninit(), 0);
    }
}

} // namespace
