// The update settings model of the upra plug-in, compiled into the test and
// loaded from a real vtregd, and the plug-in's handlers called through its
// interface record after the model was lost.
#include "console-plugins/upra/upra.h"

#include <vt_test/console_registry.h>

#include <vtux/errors.h>
#include <vtux/vtsafe_plugin.h>
#include <vtux/xreg.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// The plug-in's own interface record, linked into this test, so that its handlers can be called
// directly and their return codes checked without the console in between.
extern "C" vtsafe_plugin_interface_t vtsafe_plugin_interface;

namespace {

using Keys = vt_test::SettingsKeys;

const std::string U = "/VTUX/UpraDaemon/";

// The fixture gives each test a registry of its own, so a test may delete whole lists without
// affecting the next.
class UpraModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The dump prints times with their zone. Without a fixed zone the expected "+0000 (UTC)"
        // line would depend on the machine; tzset makes the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_TRUE(reg.ok());
    }
    // The line that names a list the settings lack.
    std::string missing(const std::string &key) const
    {
        // The settings path lies in the test's own install tree, so the message has to be put
        // together at run time.
        return "Error: vtsafe upra needs the key '" + key + "', which is missing from the settings file " +
               reg.install.path("etc/vtsettings.xml") + "\n";
    }
    // What a dump prints.
    std::string dump(const upra_config &m, int flags)
    {
        // config_dump writes to stdout, so the capture must start before the call. Reading the
        // captured text also ends the capture, which lets the next dump start a new one.
        testing::internal::CaptureStdout();
        config_dump(m, flags);
        return testing::internal::GetCapturedStdout();
    }
    // Only one location and one server exist, and the proxy, user agent, log level and last check
    // are left out to show what the model holds for absent keys. "600x" and "maybe" are malformed
    // on purpose.
    vt_test::ConsoleRegistry reg{{{U + "UpdateLocations/avx", "/l/avx"},
                                  {U + "UpdateLocations/avx/AllowInsecureUpdate", "maybe"},
                                  {U + "UpdateServers/Default/Host", "d.example"},
                                  {U + "CheckSecs", "600x"},
                                  {U + "LastUpdate", "1"}}};
};

TEST_F(UpraModel, LoadsWhatTheRegistryHolds)
{
    auto m = config_load();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->proxy_enabled, 0);
    EXPECT_EQ(m->proxy_host, "");
    EXPECT_EQ(m->check_interval, 600);
    EXPECT_EQ(m->log_level, "error") << "an absent log level";
    // The AllowInsecureUpdate value is nested below "avx" and must not be counted as a second
    // location.
    ASSERT_EQ(m->locations.size(), 1u);
    EXPECT_EQ(m->locations[0].allow_insecure, 0) << "a word parse_bool rejects is false";
    // config_srv compares the exact spelling, config_srv_any_case ignores letter case; the only
    // server is stored as "Default".
    EXPECT_EQ(config_srv(*m, "default"), nullptr);
    EXPECT_NE(config_srv(*m, "Default"), nullptr);
    EXPECT_NE(config_srv_any_case(*m, "DEFAULT"), nullptr);

    // With no section selected only the closing separator line remains. Each selected section puts
    // one more such line before its heading.
    EXPECT_EQ(dump(*m, 0), " \n");
    EXPECT_EQ(dump(*m, UPRA_DUMP_UPDATE | UPRA_DUMP_USER_AGENT),
              " \nUser agent: (not set)\n"
              " \nVantrel Upra! Update settings:\n"
              "   Last check      : unknown\n"
              "   Last update     : Thu, 01 Jan 1970 00:00:01 +0000 (UTC)\n"
              "   Log level       : error\n"
              "   Update interval : 600\n \n");

    // Digits at the front count, so "600x" gave 600 above; a value with none gives 0 and does not
    // fail the load.
    ASSERT_EQ(xreg_set_string((U + "CheckSecs").c_str(), "letters"), 0);
    // This empties the list but leaves the UpdateLocations key itself, so the load still succeeds
    // and the dump shows a bare heading.
    ASSERT_EQ(xreg_del_key((U + "UpdateLocations/avx").c_str()), 0);
    m = config_load();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->check_interval, 0);
    EXPECT_EQ(dump(*m, UPRA_DUMP_LOCATIONS), " \nUpdate locations:\n \n");
}

TEST_F(UpraModel, LoadFailsWithoutItsLists)
{
    // Here the list's own key goes, not just its entries, and that makes the load fail with both
    // the registry's error and the line naming the key.
    ASSERT_EQ(xreg_del_key((U + "UpdateServers").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(config_load());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: The specified key does not exist\n" + missing("/VTUX/UpraDaemon/UpdateServers"));
}

// Runs a command of the plug-in's table with string words (null: absent).
int run(vtsafe_command_t *table, uint32_t count, const char *word, std::initializer_list<const char *> values)
{
    // Returns the handler's result, or -1 when no command has exactly this pattern.
    for (uint32_t i = 0; i < count; ++i) {
        if (strcmp(table[i].pattern, word) != 0)
            continue;
        // The values go into a copy of the parameters, so the plug-in's table stays unchanged and
        // no word is left over for a later call.
        std::vector<vtsafe_param_t> params(table[i].params, table[i].params + table[i].param_count);
        // Words are matched to parameters by position, and parameters beyond the last word get
        // null. The words are string literals behind the const_cast, so a handler may only read
        // them.
        auto v = values.begin();
        for (auto &p : params)
            p.value = v != values.end() ? const_cast<char *>(*v++) : nullptr;
        return table[i].handler(params.data(), static_cast<uint32_t>(params.size()));
    }
    return -1;
}

TEST_F(UpraModel, AfterAFailedReloadLaterCommandsFailCleanly)
{
    vtsafe_plugin_interface_t &p = vtsafe_plugin_interface;
    // init has to run while the lists are still complete; the server list is deleted only
    // afterwards, so that the first reload is what loses the model.
    ASSERT_EQ(p.init(), 0);
    ASSERT_EQ(xreg_del_key((U + "UpdateServers").c_str()), 0);
    testing::internal::CaptureStderr();
    // The write succeeds, the reload after it does not.
    EXPECT_EQ(run(p.commands, p.command_count, "useragent", {"Agent/2"}), static_cast<int>(VT_EFAULT));
    EXPECT_EQ(reg.get("/VTUX/UserAgent"), "Agent/2");
    // A null value asks for the current level and "debug" would set it. Both must fail, as must
    // the default command, which takes no parameters.
    EXPECT_EQ(run(p.commands, p.command_count, "loglevel", {nullptr}), static_cast<int>(VT_EFAULT));
    EXPECT_EQ(run(p.commands, p.command_count, "loglevel", {"debug"}), static_cast<int>(VT_EFAULT));
    EXPECT_EQ(p.default_command->handler(nullptr, 0), static_cast<int>(VT_EFAULT));
    const std::string lost = "Error: The update settings could not be loaded; no further command runs\n";
    // The failed reload prints its two lines once; each of the three later commands adds only the
    // short line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: The specified key does not exist\n" +
                                                          missing("/VTUX/UpraDaemon/UpdateServers") + lost + lost + lost);
    EXPECT_EQ(reg.get(U + "LogLevel"), "<absent>") << "nothing written once the model is gone";
    p.uninit();
}

} // namespace
