// A real vtregd on a temporary installation, seeded with a settings file.
#pragma once

#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace settings_test {

using Keys = std::vector<std::pair<std::string, std::string>>;

class RegdTest : public ::testing::Test {
protected:
    // Members are built in declaration order and destroyed in reverse, so the installation must
    // stay above the daemon that is constructed from it.
    vt_test::TempInstall inst;
    vt_test::DaemonProcess daemon{inst, std::string(VT_TEST_BIN_DIR) + "/vtregd", "vtregd", "vtregd.pid"};
    // Becomes true only after XRegInit2 succeeds, so a test that never calls start(), or fails
    // inside it, skips XRegUninit.
    bool client_ = false;

    // Starts vtregd with the keys (and "/VTUX") in its settings file and
    // initialises the registry client of this process.
    void start(const Keys &keys)
    {
        xs_store *s = xs_alloc();
        xs_set_string(s, "/VTUX", "");
        for (const auto &k : keys)
            xs_set_string(s, k.first.c_str(), k.second.c_str());
        std::string file = inst.path("etc/vtsettings.xml");
        inst.write_file("etc/vtsettings.xml", "");
        ASSERT_EQ(0, xs_save_to_file(s, file.c_str()));
        xs_free(s);
        // The daemon starts after the file is saved and before the client initialises. A failed
        // ASSERT leaves only start(); the calling test body goes on.
        ASSERT_EQ(0, daemon.start().status);
        ASSERT_EQ(0, XRegInit2());
        client_ = true;
    }
    void TearDown() override
    {
        if (client_)
            XRegUninit(LOCAL_MACHINE);
    }
    static std::string get(const std::string &path)
    {
        char *text = nullptr;
        uint32_t size = 0;
        int rc = XRegGetValue2(LOCAL_MACHINE, path.c_str(), &text, &size);
        // A failed read becomes text: -3 gives "<-3>", which a test can compare like a value.
        if (rc != 0)
            return "<" + std::to_string(rc) + ">";
        std::string out(text, size);
        free(text);
        return out;
    }
    static void set(const std::string &path, const std::string &value)
    {
        // A failure here ends set(), not the test that called it.
        ASSERT_EQ(0, XRegSetValue(LOCAL_MACHINE, path.c_str(), value.c_str())) << path;
    }
};

} // namespace settings_test
