// The content-filter module on rule files of a temporary installation: the
// rules of one group with their texts, changes written whole under the
// file's lock, and files that must not be written over.
#include "scripting/script/tests/script_fixture.h"
#include "scripting/script/cf_texts.h"

#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

using script_test::EvalCase;
using script_test::ScriptTest;

namespace {

// Tests the content-filter functions by running short Lua chunks against a rule file in a
// temporary installation. The fixture keeps the file's path both in file_ and in the Lua global F,
// so a test can change rules through the script and compare the raw bytes from C++. The helpers
// build the Lua text: add() appends a rule, names() lists a group with its ids, and bytes() reads
// the file. The tests cover listing, wording, editing, refusal to overwrite unreadable files, and
// two processes writing at once.
class Cf : public ScriptTest {
protected:
    // The base fixture must run first, since install_ comes from it. The folders are made parent
    // first because mkdir creates one level, and the rule file itself is left out so that tests
    // start without one. The 'table' module is loaded because names() calls table.concat.
    void SetUp() override
    {
        ScriptTest::SetUp();
        ASSERT_EQ(exec("uses('cf', 'table')"), "");
        file_ = install_->path("etc/cf/rules.conf");
        mkdir(install_->path("etc").c_str(), 0755);
        mkdir(install_->path("etc/cf").c_str(), 0755);
        exec("F = '" + file_ + "'");
    }

    // Adds rule `name` of group `group` at the end: "true" or "false".
    std::string add(const std::string &group, const std::string &name, const std::string &rest)
    {
        // `rest` is pasted in as Lua source, so strings in it need their own quotes. Its order is
        // type, header name, value, condition, action, notify and an optional replacement text.
        return eval("cf_rule_add(F, '" + group + "', 1000, '" + name + "', " + rest + ")");
    }

    // "id:name" of each rule of a group, joined by ",".
    std::string names(const std::string &group)
    {
        // Turns a nil list into the text 'nil', so an absent group can be compared like any other
        // result.
        return eval("(function() local r = cf_rules(F, '" + group +
                    "') if not r then return 'nil' end local out = {} "
                    "for _, x in ipairs(r) do out[#out + 1] = x.id .. ':' .. x.name end "
                    "return table.concat(out, ',') end)()");
    }

    std::string bytes() { return vt_test::TempInstall::read_file(file_); }

    std::string file_;
};

TEST_F(Cf, MissingFileIsAnEmptyListAndAddingCreatesIt)
{
    EXPECT_EQ(names("a"), "nil");
    // Changes to a missing file fail, and the access check after them shows that they did not
    // create it either.
    EXPECT_EQ(eval("cf_rule_enable(F, 'a', 0), cf_rule_remove(F, 'a', '0'), cf_rule_priority(F, 'a', 0, 1)"),
              "false,false,false");
    EXPECT_NE(access(file_.c_str(), F_OK), 0);
    EXPECT_EQ(add("a", "first", "CF_RULE_TYPE_BODY, nil, 'word', 1, 2, 0"), "true");
    EXPECT_EQ(names("a"), "0:first");
    // The file exists by now, yet a group without rules still gives nil and not an empty table.
    EXPECT_EQ(names("b"), "nil");
    EXPECT_EQ(eval("cf_default_config()"), install_->path("etc/cf/Default-cf.conf"));
}

// Ids number the rules across the whole file, not within a group. The four rules are added as a,
// b, a, a, so group a holds ids 0, 2 and 3 while group b holds id 1.
TEST_F(Cf, RulesOfTwoGroupsWithTheirTexts)
{
    ASSERT_EQ(add("a", "header", "CF_RULE_TYPE_HEADER, 'Subject', 'spam', 1, 64 + 2, 5"), "true");
    ASSERT_EQ(add("b", "size", "CF_RULE_TYPE_FILESIZE, nil, '1000', 129, 4, 0"), "true");
    ASSERT_EQ(add("a", "name", "CF_RULE_TYPE_ATTACHMENT_NAME, nil, 'x', 129, 64 + 128 + 1024, 2, 'removed'"),
              "true");
    ASSERT_EQ(add("a", "attachment", "CF_RULE_TYPE_ATTACHMENT_SIZE, nil, '5', 132, 2, 1"), "true");
    EXPECT_EQ(names("a"), "0:header,2:name,3:attachment");
    EXPECT_EQ(names("b"), "1:size");
    // Keeps both lists in globals, so the cases below index one loaded result.
    ASSERT_EQ(exec("a = cf_rules(F, 'a') b = cf_rules(F, 'b')"), "");
    const std::vector<EvalCase> cases = {
        {"a[1].type, a[1].typeasnumber, a[1].headername, a[1].value, a[1].enabled", "header,2,SUBJECT,spam,true"},
        {"a[1].condition, a[1].action, a[1].notify", "matches,move to quarantine, drop,administrator, recipients"},
        // The rule library keeps size rules to "greater than" or its negation.
        {"b[1].type, b[1].condition, b[1].action, b[1].notify", "mail size,is less than or equal to,reject,no one"},
        // A file keeps a quarantine copy with a replaced attachment as the
        // one action list that gives both: bits 0x441.
        {"a[2].type, a[2].condition, a[2].action, a[2].replacemessage, a[2].actionasnumber",
         "attachment name,does not match,move to quarantine,removed,1089"},
        {"a[3].type, a[3].condition, a[3].action", "attachment size,is less than or equal to,drop"},
        {"a[1].replacemessage, a[1].conditionasnumber, a[1].actionasnumber, a[1].notifyasnumber", ",1,66,5"},
    };
    for (const EvalCase &c : cases)
        EXPECT_EQ(eval(c.code), c.expected) << c.code;
}

// Needs no fixture, because the text functions work on plain numbers.
TEST(CfTexts, ConditionActionAndNotify)
{
    // In a condition, bit 128 negates and the low bits choose the relation: 130 is 128 + 2, the
    // negation of "exists". With no low bit, as in 0 or 128, the text is "unknown". The second
    // argument changes the wording of relation 1: 1 gives "equals" and 4 gives "matches". Among
    // actions, drop hides reject (2 | 4), and 128 reads "replace, ignore" only in combination with
    // 1024.
    const struct {
        std::string got, expected;
    } cases[] = {
        {vt_script::cf_condition_text(129, 1), "differs"},
        {vt_script::cf_condition_text(129, 32), "differs"},
        {vt_script::cf_condition_text(129, 2), "does not match"},
        {vt_script::cf_condition_text(1, 1), "equals"},
        {vt_script::cf_condition_text(1, 4), "matches"},
        {vt_script::cf_condition_text(130, 2), "does not exist"},
        {vt_script::cf_condition_text(2, 2), "exists"},
        {vt_script::cf_condition_text(132, 1), "is less than or equal to"},
        {vt_script::cf_condition_text(4, 1), "is greater than"},
        {vt_script::cf_condition_text(7, 2), "matches"}, // the first set bit decides
        {vt_script::cf_condition_text(0, 2), "unknown"},
        {vt_script::cf_condition_text(128, 2), "unknown"},
        {vt_script::cf_action_text(64 | 2), "move to quarantine, drop"},
        {vt_script::cf_action_text(64 | 128 | 1024), "copy to quarantine, replace, ignore"},
        {vt_script::cf_action_text(128), "ignore"},
        {vt_script::cf_action_text(1024), ""},
        {vt_script::cf_action_text(2 | 4), "drop"},
        {vt_script::cf_action_text(4), "reject"},
        {vt_script::cf_notify_text(0), "no one"},
        {vt_script::cf_notify_text(5), "administrator, recipients"},
        {vt_script::cf_notify_text(2), "sender"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.expected);
}

TEST_F(Cf, RemoveEnableDisableAndMove)
{
    for (const char *name : {"r0", "r1", "r2", "r3"})
        ASSERT_EQ(add("g", name, "CF_RULE_TYPE_BODY, nil, 'v', 1, 2, 0"), "true");
    std::string before = bytes();
    // None of these calls names an existing rule: the ids run from 0 to 3, and the remove list
    // holds empty items, a non-number and the unused id 7. Each must return false and leave the
    // file byte for byte the same.
    for (const char *call : {"cf_rule_remove(F, 'g', ',,x,7')", "cf_rule_enable(F, 'g', 4)",
                             "cf_rule_disable(F, 'g', 9)", "cf_rule_priority(F, 'g', 12, 0)"}) {
        EXPECT_EQ(eval(call), "false") << call;
        EXPECT_EQ(bytes(), before) << call;
    }
    // Lua lists start at 1, so the rule with id 1 is item 2. The list is loaded again after the
    // change, which shows that the change reached the file.
    EXPECT_EQ(eval("cf_rule_disable(F, 'g', 1), cf_rules(F, 'g')[2].enabled"), "true,false");
    EXPECT_EQ(eval("cf_rule_enable(F, 'g', 1), cf_rules(F, 'g')[2].enabled"), "true,true");
    // Moving id 3 to place 0 shifts the others down, and the ids are numbered afresh from the new
    // order.
    EXPECT_EQ(eval("cf_rule_priority(F, 'g', 3, 0)"), "true");
    EXPECT_EQ(names("g"), "0:r3,1:r0,2:r1,3:r2");
    // Both ids refer to the numbering before the call: 0 is r3 and 3 is r2. Renumbering after the
    // first removal would leave no id 3 to remove.
    EXPECT_EQ(eval("cf_rule_remove(F, 'g', '0,3')"), "true");
    EXPECT_EQ(names("g"), "0:r0,1:r1");
}

TEST_F(Cf, FilesThatCannotBeReadWholeAreNeverWrittenOver)
{
    const std::string rule = "name: r; type: body; value: v; condition: matches; action: drop\n";
    std::string many;
    // The bound is inclusive, so this writes 100001 rules.
    for (int i = 0; i <= 100000; ++i)
        many += rule;
    const struct {
        const char *name;
        std::string content;
    } cases[] = {
        {"damaged line", rule + "this is not a rule at all\n" + rule},
        {"more rules than one load takes", many},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        install_->write_file("etc/cf/rules.conf", c.content);
        // The list is nil although valid rules stand before the damaged line; a partial load is
        // not shown as if it were the whole file.
        EXPECT_EQ(names("default"), "nil");
        EXPECT_EQ(add("default", "new", "CF_RULE_TYPE_BODY, nil, 'w', 1, 2, 0"), "false");
        EXPECT_EQ(eval("cf_rule_disable(F, 'default', 0), cf_rule_remove(F, 'default', '0')"), "false,false");
        // Compared after the add, disable and remove attempts, so a write by any of them would
        // show.
        EXPECT_EQ(bytes(), c.content);
    }
    // A folder where the file should be cannot be read as a rule file.
    unlink(file_.c_str());
    // The old file has to be unlinked first, as mkdir fails on an existing path. The stat check at
    // the end shows that the failed add did not put a file in the folder's place.
    mkdir(file_.c_str(), 0755);
    EXPECT_EQ(names("default"), "nil");
    EXPECT_EQ(add("default", "new", "CF_RULE_TYPE_BODY, nil, 'w', 1, 2, 0"), "false");
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// A rule is added only as something the next call reads back, so that the
// file never turns into one that may not be written over.
TEST_F(Cf, AnAddedRuleLeavesAFileThatTakesTheNextChange)
{
    // `rule` holds the arguments from the rule name onward; `added` is the expected answer of
    // cf_rule_add.
    const struct {
        const char *rule, *added;
    } cases[] = {
        {"'copy', CF_RULE_TYPE_BODY, nil, 'v', 1, 64 + 128 + 1024, 0", "true"},
        {"'replace', CF_RULE_TYPE_BODY, nil, 'v', 1, 128 + 1024, 0", "false"}, // attachment rules only
        {"'nothing', CF_RULE_TYPE_BODY, nil, 'v', 1, 0, 0", "false"},
    };
    std::string names_so_far = "0:first";
    ASSERT_EQ(add("g", "first", "CF_RULE_TYPE_BODY, nil, 'v', 1, 2, 0"), "true");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        std::string before = bytes();
        EXPECT_EQ(eval(std::string("cf_rule_add(F, 'g', 1000, ") + c.rule + ")"), c.added);
        // A refused rule must leave the bytes as they were. The one accepted case is the second
        // rule in the file, hence id 1.
        if (std::string(c.added) == "false")
            EXPECT_EQ(bytes(), before);
        else
            names_so_far += ",1:copy";
        EXPECT_EQ(names("g"), names_so_far);
        // Shows that the file can still be changed after either outcome. Disabling and then
        // enabling leaves rule 0 enabled for the next case.
        EXPECT_EQ(eval("cf_rule_disable(F, 'g', 0), cf_rule_enable(F, 'g', 0)"), "true,true");
    }
}

TEST_F(Cf, ConcurrentWritersLoseNoRule)
{
    // Two processes add rules to one file at the same time; without the
    // lock, one would write over what the other added in between.
    const int kEach = 25;
    // Each child works on its own copy of the interpreter, so the file is what the two share. The
    // children leave through _exit, which skips the fixture's teardown; otherwise a child could
    // clean up the installation while the other is still writing.
    auto writer = [&](const char *prefix) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < kEach; ++i)
                if (add("g", prefix + std::to_string(i), "CF_RULE_TYPE_BODY, nil, 'v', 1, 2, 0") != "true")
                    _exit(1);
            _exit(0);
        }
        return pid;
    };
    pid_t first = writer("a");
    pid_t second = writer("b");
    // Both children must have ended before the rules are counted. Exit status 0 means that all 25
    // adds of that child returned true.
    for (pid_t pid : {first, second}) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Two writers with 25 rules each make 50; a smaller count would mean that one overwrote the
    // other's addition.
    EXPECT_EQ(eval("#cf_rules(F, 'g')"), std::to_string(2 * kEach));
}

} // namespace
