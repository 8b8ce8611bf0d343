// The mail-group module against the mail-group library stand-in staged in
// the temporary installation.
#include "scripting/script/tests/script_fixture.h"

#include <unistd.h>

using script_test::EvalCase;
using script_test::ScriptTest;

namespace {

// Stages the library afresh for each test and unloads it afterwards, so neither groups nor a
// loaded library pass from one test to the next.
class Vtgm : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        // Written into the installation rather than linked, so a test can delete this copy without
        // touching the built library.
        put("var/lib/mail/libvtgm.so",
            vt_test::TempInstall::read_file(std::string(VT_TEST_LIB_DIR) + "/libvtgm.so"), 0755);
        ASSERT_EQ(exec("uses('vtgm', 'vtbase', 'table')"), "");
    }
    void TearDown() override
    {
        // Needs the script host, so it has to run before the base class takes its fixture down.
        exec("vtgm_unload()");
        ScriptTest::TearDown();
    }

    // Runs the rows in order on one host, so a row sees the groups and the last error its
    // predecessors left.
    void check(const std::vector<EvalCase> &cases)
    {
        for (const EvalCase &c : cases)
            EXPECT_EQ(eval(c.code), c.expected) << c.code;
    }
};

TEST_F(Vtgm, WithoutTheLibraryEverythingFails)
{
    // uses('vtgm') has already succeeded in SetUp, so the module itself loads without the library,
    // and its absence shows only when a function needs it.
    unlink(install_->path("var/lib/mail/libvtgm.so").c_str());
    // Functions that read answer nil, those that change something answer false. The reason is
    // asked for again at the end to show that the later calls fail for the same cause as
    // vtgm_load.
    check({
        {"vtgm_load()", "false"},
        {"vtstrerror()", "failed to load the group management library"},
        {"vtgm_groups()", "nil"},
        {"vtgm_group_add('a', 1, 'd')", "false"},
        {"vtgm_group_remove('a')", "false"},
        {"vtgm_group_set_priority('a', 1)", "false"},
        {"vtgm_group_recipients('a')", "nil"},
        {"vtgm_group_sender_add('a', 'x')", "false"},
        {"vtgm_group_get_setting('a', 'x')", "nil"},
        {"vtgm_group_set_setting('a', 'x', 'y')", "false"},
        {"vtstrerror()", "failed to load the group management library"},
    });
}

TEST_F(Vtgm, GroupsAndTheirCriteria)
{
    // Groups are listed in the order they were added, and an empty description comes back as nil.
    // Of '  *@example.com second-word' the leading blanks and the second word are dropped, and the
    // wildcard earns the rest a "glob:" prefix. Removal therefore misses '*@example.com' but finds
    // 'GLOB:*@EXAMPLE.COM', since case does not count. A list whose last entry is removed reads as
    // nil, not as an empty table.
    check({
        {"vtgm_load()", "true"},
        {"vtgm_group_add('Sales', 3, 'sales people')", "true"},
        {"vtgm_group_add('Dev', 1, '')", "true"},
        {"#vtgm_groups()", "2"},
        {"vtgm_groups()[1].name, vtgm_groups()[1].priority, vtgm_groups()[1].description", "Sales,3,sales people"},
        {"vtgm_groups()[2].name, vtgm_groups()[2].description", "Dev,nil"},
        {"vtgm_group_set_priority('Dev', 7)", "true"},
        {"vtgm_groups()[2].priority", "7"},
        {"vtgm_group_recipient_add('Sales', '  *@example.com second-word')", "true"},
        {"vtgm_group_recipient_add('Sales', 'bob@example.com')", "true"},
        {"table.concat(vtgm_group_recipients('Sales'), ';')", "glob:*@example.com;bob@example.com"},
        {"vtgm_group_recipient_remove('Sales', '*@example.com')", "false"},
        {"vterrno() == VT_ENOENT", "true"},
        {"vtstrerror()",
         "could not find a criteria named \"Recipients\" and with a value of \"*@example.com\""},
        {"vtgm_group_recipient_remove('Sales', 'GLOB:*@EXAMPLE.COM')", "true"},
        {"table.concat(vtgm_group_recipients('Sales'), ';')", "bob@example.com"},
        {"vtgm_group_senders('Sales')", "nil"},
        {"vtgm_group_sender_add('Dev', 'boss@example.com')", "true"},
        {"vtgm_group_sender_remove('Dev', 'boss@example.com')", "true"},
        {"vtgm_group_senders('Dev')", "nil"},
        {"vtgm_group_sender_remove('Dev', 'nobody')", "false"},
        {"vterrno() == VT_ENOENT", "true"},
        {"vtgm_group_recipients('Nobody')", "nil"},
        {"vterrno(), vtstrerror()", "2,failed to get group \"Nobody\""},
        {"vtgm_group_remove('Dev')", "true"},
        {"vtgm_group_remove('Dev')", "false"},
        {"vtstrerror()", "failed to remove the group"},
        {"#vtgm_groups()", "1"},
    });
    // What was written survives a reload of the library.
    exec("vtgm_unload()");
    // There is no vtgm_load here: the first call has to bring the library back by itself. Sales
    // must return without the recipient that was removed above.
    check({
        {"vtgm_groups()[1].name, vtgm_groups()[1].description", "Sales,sales people"},
        {"table.concat(vtgm_group_recipients('Sales'), ';')", "bob@example.com"},
    });
}

TEST_F(Vtgm, SettingsAreWrittenAndSurviveAReload)
{
    // A setting is stored below "Settings/", which the setter adds: 'Antivirus/Enable' is read
    // back as 'Settings/Antivirus/Enable'. The getter takes the full path, so the last part alone
    // is not found.
    check({
        {"vtgm_group_add('Sales', 1, 'd')", "true"},
        {"vtgm_group_set_setting('Sales', 'Antivirus/Enable', 'yes')", "true"},
        {"vtgm_group_get_setting('Sales', 'Settings/Antivirus/Enable')", "yes"},
        {"vtgm_group_get_setting('Sales', 'Enable')", "nil"},
        {"vtstrerror()", "could not get the setting \"Enable\""},
    });
    exec("vtgm_unload()");
    // After the unload the value can only come from what the setter had written out.
    check({
        {"vtgm_group_get_setting('Sales', 'Settings/Antivirus/Enable')", "yes"},
        {"vtgm_group_set_setting('Nobody', 'a', 'b')", "false"},
    });
}

TEST_F(Vtgm, LibraryFailures)
{
    // Each row pairs a failure with a call that runs into it. The same failure may appear with
    // several calls, because the message depends on what the call was doing.
    const struct {
        // Written to vtgm.fail to choose the step that breaks.
        const char *failing;
        const char *call;
        const char *result;
        // The text vtstrerror() must give right after the call.
        const char *message;
    } cases[] = {
        {"vtgm_set", "vtgm_load()", "false", "failed to disable group management statistics"},
        {"vtgmplugin_load", "vtgm_load()", "false", "failed to load the group management plugin"},
        {"vtgmplugin_load_vtgm", "vtgm_load()", "false", "failed to load the group management tree"},
        {"vtgm_get_groups", "vtgm_groups()", "nil", "failed to retreive the list of groups"},
        {"null-records", "vtgm_group_add('New', 1, 'd')", "false", "failed to add a new group"},
        {"null-records", "vtgm_group_sender_add('Sales', 'x')", "false", "failed to set criteria \"Sender\""},
        {"vtgmplugin_write_group", "vtgm_group_recipient_add('Sales', 'x')", "false",
         "the backend has failed to write the group \"Sales\""},
        {"vtgmplugin_write_group", "vtgm_group_set_setting('Sales', 'a', 'b')", "false",
         "the backend has failed to write the group \"Sales\""},
        {"vtgm_get_criteria", "vtgm_group_recipients('Sales')", "nil", "failed to get criteria \"Recipients\""},
        {"vtgm_add_setting", "vtgm_group_set_setting('Sales', 'a', 'b')", "false",
         "could not set the setting \"a\""},
    };
    // Done while no failure is set, since several rows need Sales to exist. The group outlives the
    // unload in each round.
    ASSERT_EQ(eval("vtgm_group_add('Sales', 1, 'd')"), "true");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failing);
        // Each row starts with the library unloaded; the vtgm_load rows in particular need the
        // loading steps to run again.
        exec("vtgm_unload()");
        put("var/lib/mail/vtgm.fail", std::string(c.failing) + "\n");
        EXPECT_EQ(eval(c.call), c.result);
        // A separate eval, because the call itself returns only false or nil. It must follow
        // directly, before another call can replace the last error.
        EXPECT_EQ(eval("vtstrerror()"), c.message);
    }
}

} // namespace
