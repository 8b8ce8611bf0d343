// Every part of an entry that needs a key to work (the table of
// core/settings/entry_needs.h with the needs of core/settings/entry_keys.h),
// without that key, on a running registry and logger daemon: the registry
// takes the write, `vtsafe conf load` refuses the file that `conf save`
// makes of it and changes nothing, vtlogd says at its reload which entry
// writes nothing and why, and the logger console's status shows it.
#include "core/settings/entry_needs.h"

#include <vtux/xreg.h>

#include <vt_test/console_registry.h>
#include <vt_test/logger_stack.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using vt_test::SettingsKeys;

const std::string kGlobal = "/VTUX/LoggerDaemon/Config/GlobalPluginSettings/";

class EntryNeeds : public ::testing::Test {
protected:
    vt_test::TempInstall inst;
    vt_test::LoggerStack stack{inst};
    vt_test::Console console{inst};
    std::string log = inst.path("var/log/all.log");
    bool registry_client = false;

    void TearDown() override
    {
        if (registry_client)
            libxreg_uninit();
    }
    // Every part of the table in use and whole; "*.*" writes everything
    // to the log whatever the case breaks.
    SettingsKeys whole() const
    {
        inst.write_file("etc/templates/.keep", "");
        return vt_test::join({
            vt_test::LoggerStack::spec("*.*", "plainlog", {{"Path", log}}),
            vt_test::LoggerStack::spec("*.error", "plainlog", {{"Path", inst.path("var/log/errors.log")}}),
            {{kGlobal + "smtp/TemplatePath", inst.path("etc/templates")},
             {kGlobal + "smtp/Servers/127.0.0.1:9", ""},
             {kGlobal + "smtp/Timeout", "10"},
             {kGlobal + "smtp/MailFrom", "alerts@vantrel.test"},
             {kGlobal + "tablelog/BackendPath", VT_TEST_LIB_DIR},
             {kGlobal + "tablelog/Backends/sqlite/Path", inst.path("var/log/rows.db")},
             {"/VTUX/UpraDaemon/UpdateServers/Default/Host", "127.0.0.1:9"}},
            vt_test::LoggerStack::spec("vtmaild.virus", "smtp", {{"DestEmails/admin@vantrel.test", ""}}),
            vt_test::LoggerStack::spec("vtmaild.virus", "tablelog", {{"ActiveBackends/sqlite", "y"}}),
        });
    }
    vt_test::RunResult vtsafe(const std::vector<std::string> &args) const
    {
        return console.run(args, "", {"LANG=C", "LC_ALL=C"});
    }
};

// One way to leave a needed key without what it must hold.
struct Break {
    const char *state; // as the messages say it
    // Makes the key at `path` so; 0 or the registry's result.
    int (*make)(const std::string &path);
};

int remove_key(const std::string &path)
{
    return xreg_del_key(path.c_str());
}
int empty_value(const std::string &path)
{
    return xreg_set_string(path.c_str(), "");
}
int drop_members(const std::string &path)
{
    int rc = xreg_del_key(path.c_str());
    return rc != 0 ? rc : xreg_set_string(path.c_str(), "");
}
int switch_members_off(const std::string &path)
{
    return xreg_set_string((path + "/sqlite").c_str(), "n");
}

// The ways of each need: missing, and holding too little where it can.
std::vector<Break> breaks_of(vt::key_need need)
{
    std::vector<Break> breaks{{"is missing", remove_key}};
    if (need == vt::key_need::value)
        breaks.push_back({"is empty", empty_value});
    if (need == vt::key_need::member)
        breaks.push_back({"has no sub-key", drop_members});
    if (need == vt::key_need::member_on)
        breaks.push_back({"switches no sub-key on", switch_members_off});
    return breaks;
}

TEST_F(EntryNeeds, EveryPartWithoutEachKeyItNeeds)
{
    const SettingsKeys keys = whole();
    // The status command of a logger plug-in's group, and the entry of each
    // list part that whole() uses (a plug-in's own settings are shown with
    // the status of its entry).
    const std::map<std::string, std::string> group = {{"plainlog", "file"}, {"smtp", "smtp"}};
    const std::map<std::string, std::string> entry_of = {{"plainlog", "*.error"},
                                                         {"smtp", "vtmaild.virus"},
                                                         {"tablelog", "vtmaild.virus"},
                                                         {"/VTUX/UpraDaemon/UpdateServers", "Default"}};
    inst.write_file("share/vtsettings.xml", vt_test::settings_text({{"/VTUX", ""}}));
    for (const char *plugin : {"conf", "logger"})
        console.add_plugin(plugin);
    ASSERT_EQ(0, stack.start({"plainlog", "smtp", "tablelog"}, keys).status);
    ASSERT_EQ(0, libxreg_init());
    registry_client = true;
    ASSERT_TRUE(vt_test::poll_until([&] { return !vt_test::read_lines(log).empty(); })); // the started line
    const std::string saved = inst.path("etc/case.conf");

    size_t cases = 0;
    for (const vt::entry_part &part : vt::kEntryParts) {
        const std::string name = part.entry != nullptr  ? part.entry
                                 : part.part != nullptr ? entry_of.at(part.part)
                                                        : entry_of.at(part.list);
        const std::string key = std::string(part.list) + "/" + name + (part.part ? "/" + std::string(part.part) : "");
        for (const vt::shaped_key &k : part.shape->keys) {
            if (k.need == vt::key_need::none)
                continue;
            for (const Break &b : breaks_of(k.need)) {
                ++cases;
                const std::string note = key + "/" + k.path + " " + b.state;
                for (const auto &w : keys)
                    ASSERT_EQ(0, xreg_set_string(w.first.c_str(), w.second.c_str())) << note;
                // Not refused: root and the group may switch a part off so.
                ASSERT_EQ(0, b.make(key + "/" + k.path)) << note;
                const std::string why =
                    "lacks " + std::string(k.lacking) + " (its key '" + k.path + "' " + b.state + ")";

                const std::string before = vt_test::ConsoleRegistry::dump();
                ASSERT_EQ(0, vtsafe({"conf", "save", saved}).status) << note;
                vt_test::RunResult r = vtsafe({"conf", "load", saved});
                EXPECT_EQ(3, r.status) << note;
                EXPECT_NE(std::string::npos, r.err.find("Error: The entry '" + key + "' is in use and " + why))
                    << note << "\n"
                    << r.err;
                EXPECT_EQ(before, vt_test::ConsoleRegistry::dump()) << note;

                if (std::string(part.reader) == "vtlogd") {
                    ASSERT_EQ(0, xreg_set_string("/temp/UpdateSettings/vtlogd", "1"));
                    const std::string told = "VTLOGD ERROR: the entry '" + key + "' writes nothing: it " + why;
                    EXPECT_TRUE(vt_test::poll_until([&] {
                        for (const std::string &line : vt_test::read_lines(log))
                            if (line.find(told) != std::string::npos)
                                return true;
                        return false;
                    })) << note;
                }

                if (group.count(part.plugin != nullptr ? part.plugin : "") != 0) {
                    std::string entry = part.part != nullptr ? name : entry_of.at(part.plugin);
                    r = vtsafe({"logger", group.at(part.plugin), "status", entry});
                    EXPECT_EQ(0, r.status) << note;
                    EXPECT_NE(std::string::npos, r.out.find("'" + entry + "' messages is enabled but writes nothing:"))
                        << note << "\n"
                        << r.out;
                    EXPECT_NE(std::string::npos, r.out.find("  '" + key + "' " + why)) << note << "\n" << r.out;
                }
            }
        }
    }
    EXPECT_EQ(17u, cases); // every need of the table, each way it can lack
    EXPECT_TRUE(stack.logd.running());
}

} // namespace
