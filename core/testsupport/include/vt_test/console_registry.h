// The console against a real registry daemon on a temporary installation,
// for the tests of the console plug-ins: vtregd starts on a settings file
// holding the given keys, vtsafe runs with the plug-ins the test links in
// (LANG=C, TZ=UTC), and the test reads the registry afterwards through the
// registry client, which never falls back to the settings file, so what it
// reads is what the daemon holds. Header-only: it links where a test
// already links the core library; the test names vtsafe and vtregd in
// DEPENDS.
//
//   vt_test::ConsoleRegistry reg(vt_test::SettingsKeys{{"/VTUX/Lang", "en"}});
//   reg.console.add_plugin("lang");
//   auto r = reg.run({"lang", "de"});
//   EXPECT_EQ(reg.get("/VTUX/Lang"), "de");
#pragma once

#include "core/base/ownership.h"
#include "core/registry/xreg_owners.h"

#include <vt_test/console.h>
#include <vt_test/daemon_process.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>
#include <vtux/xreg.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vt_test {

class ConsoleRegistry {
public:
    // Starts vtregd with these keys ("/VTUX" exists in any case); `ok()`
    // tells whether it runs and the test's registry client is set up.
    explicit ConsoleRegistry(const SettingsKeys &keys = {})
    {
        SettingsKeys all{{"/VTUX", ""}};
        all.insert(all.end(), keys.begin(), keys.end());
        install.write_file("etc/vtsettings.xml", settings_text(all));
        started_ = regd.start().status == 0 && libxreg_init() == 0;
    }
    ~ConsoleRegistry() { libxreg_uninit(); }
    ConsoleRegistry(const ConsoleRegistry &) = delete;
    ConsoleRegistry &operator=(const ConsoleRegistry &) = delete;

    bool ok() const { return started_; }

    // Runs vtsafe in the C locale and UTC.
    RunResult run(const std::vector<std::string> &args, const std::string &input = "",
                  std::vector<std::string> env = {}) const
    {
        env.insert(env.begin(), {"LANG=C", "LC_ALL=C", "TZ=UTC"});
        return console.run(args, input, env);
    }

    // The environment that makes the console's registry client fail every
    // write and delete of this key (the registry's internal error, -11);
    // the test names vt_test_regfail in DEPENDS.
    static std::vector<std::string> failing_key(const std::string &path)
    {
        return {"LD_PRELOAD=" + std::string(VT_TEST_LIB_DIR) + "/vt_test_regfail.so", "VT_TEST_FAIL_KEY=" + path};
    }

    // A string value, "<absent>" for a missing key, "<blob>" for a blob.
    static std::string get(const std::string &path)
    {
        char *text = nullptr;
        int rc = xreg_get_string2(path.c_str(), &text);
        if (rc == XREG_ENOKEY)
            return "<absent>";
        if (rc == XREG_ETYPE)
            return "<blob>";
        if (rc != 0)
            return "<error " + std::to_string(rc) + ">";
        std::string value = text;
        free(text);
        return value;
    }

    // Every key below `path` (itself excluded), depth first in the
    // registry's order, one line each: "<path> = <value>", blobs as
    // "<path> :blob <hex>", links marked " (link)".
    static std::string dump(const std::string &path = "/VTUX")
    {
        std::string out;
        vt::xreg_enum_ptr en;
        if (xreg_enum_open(path.c_str(), vt::out(en)) != 0)
            return "<no key " + path + ">\n";
        xreg_enum_entry *e = nullptr;
        while (xreg_enum_read(en.get(), &e) == 0) {
            std::string child = path + "/" + e->name;
            out += child;
            if (e->value_type == XRKT_BLOB) {
                void *bytes = nullptr;
                uint32_t length = 0;
                xreg_get_blob2(child.c_str(), &bytes, &length);
                out += " :blob ";
                for (uint32_t i = 0; i < length; ++i) {
                    char hex[4];
                    snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char *>(bytes)[i]);
                    out += hex;
                }
                free(bytes);
            } else {
                out += " = " + get(child);
            }
            if (e->link_flag)
                out += " (link)";
            out += "\n" + dump(child);
        }
        return out;
    }

    TempInstall install;
    DaemonProcess regd{install, std::string(VT_TEST_BIN_DIR) + "/vtregd", "vtregd", "vtregd.pid"};
    Console console{install};

private:
    bool started_ = false;
};

} // namespace vt_test
