/*
 * Checks command-line parsing, value conversion, the running of actions and the error texts
 * against one small table of options. The fixture's parse() hands an argument list to parse_args
 * together with that table, and the tests then look at the return code, the table's fields and the
 * shared `calls` list. The action functions append to that list, which shows which of them ran and
 * in what order. The list outlives a single test, so SetUp empties it before each one that uses
 * the fixture.
 */
#include <vtux/util.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> calls;

int record_a(clo_value) { calls.push_back("a"); return 1; }
int record_b(clo_value) { calls.push_back("b"); return 2; }
// The 7 for a value of 99 lets a test see an action's own result come back through parse_args.
int record_value(clo_value v) { calls.push_back("n=" + std::to_string(v.number)); return v.number == 99 ? 7 : 0; }

class Options : public ::testing::Test {
protected:
    void SetUp() override { calls.clear(); }
    // A parsed string value is heap memory that the caller has to free.
    void TearDown() override
    {
        if (options_[2].value.text != nullptr)
            free(options_[2].value.text);
    }

    int parse(std::vector<const char *> args)
    {
        // parse_args expects the program's name first, as in main's argv.
        args.insert(args.begin(), "prog");
        return parse_args(static_cast<int>(args.size()), const_cast<char **>(args.data()), options_, kCount);
    }

    static constexpr int kCount = 5;
    // Tests address these rows by index, so a new row belongs at the end, with kCount raised. Only
    // "number" has a default (5) and acts while parsing; only "alpha" may run together with
    // others.
    clo_option options_[kCount] = {
        {'v', "verbose", 0, 0, nullptr, 0, CLO_TYPE_BOOL, {}, {}},
        {'n', "number", CLO_TAKES_VALUE | CLO_ACTION_NOW, 0, record_value, 0, CLO_TYPE_INT, {}, {5}},
        {'f', "file", CLO_TAKES_VALUE, 0, nullptr, 0, CLO_TYPE_STRING, {}, {}},
        {'a', "alpha", CLO_ACTION_MIXED, 0, record_a, 0, CLO_TYPE_BOOL, {}, {}},
        {'b', "beta", 0, 0, record_b, 0, CLO_TYPE_BOOL, {}, {}},
    };
};

TEST_F(Options, ShortLongAndSingleDashLongNames)
{
    EXPECT_EQ(parse({"-v", "--file", "x.conf", "-number", "12"}), 0);
    EXPECT_TRUE(options_[0].present);
    EXPECT_STREQ(options_[2].value.text, "x.conf");
    EXPECT_EQ(options_[1].value.number, 12);
    // No test code calls do_clo_action here, so the entry comes from the parse itself.
    EXPECT_EQ(calls, std::vector<std::string>{"n=12"});
}

TEST_F(Options, ParserErrors)
{
    struct Case {
        std::vector<const char *> args;
        int rc;
    };
    const Case cases[] = {
        {{"--verbose", "word"}, CLO_EUNKNOWN},
        {{"-x"}, CLO_EUNKNOWN},
        {{"--nosuch"}, CLO_EUNKNOWN},
        {{"-"}, CLO_EUNKNOWN},
        {{"-v", "--file"}, CLO_EMISSING},
        {{"-n", "abc"}, CLO_EINVALID},
        {{"-n", "99999999999"}, CLO_EINVALID},
        {{"-n", "99"}, 7},
    };
    for (const auto &c : cases) {
        // Clears only `calls`; the option table carries over from row to row.
        Options::SetUp();
        EXPECT_EQ(parse(c.args), c.rc) << c.args[0];
    }
}

TEST(OptionValues, ConversionByType)
{
    struct Case {
        int type;
        const char *text;
        int rc;
        int number;
    };
    const Case cases[] = {
        {CLO_TYPE_BOOL, "on", 0, 1},     {CLO_TYPE_BOOL, "true", 0, 1}, {CLO_TYPE_BOOL, "1", 0, 1},
        {CLO_TYPE_BOOL, "off", 0, 0},    {CLO_TYPE_BOOL, "false", 0, 0}, {CLO_TYPE_BOOL, "yes", CLO_EINVALID, -1},
        {CLO_TYPE_INT, "-42", 0, -42},   {CLO_TYPE_INT, "x", CLO_EINVALID, -1}, {3, "1", CLO_EUNKNOWN, -1},
    };
    for (const auto &c : cases) {
        clo_option option{};
        option.type = c.type;
        // A value of -1 in the rows that fail shows that a refused text leaves the option's number
        // alone.
        option.value.number = -1;
        EXPECT_EQ(clo_get_value(&option, c.text), c.rc) << c.text;
        EXPECT_EQ(option.value.number, c.number) << c.text;
    }
    clo_option text_option{};
    text_option.type = CLO_TYPE_STRING;
    EXPECT_EQ(clo_get_value(&text_option, std::string(251, 'x').c_str()), CLO_ETOOLONG);
    EXPECT_EQ(clo_get_value(&text_option, std::string(250, 'x').c_str()), 0);
    free(text_option.value.text);
    EXPECT_EQ(clo_get_value(nullptr, "x"), CLO_EMISSING);
    EXPECT_EQ(clo_get_value(&text_option, nullptr), CLO_EMISSING);
}

TEST_F(Options, ActionsRunAloneOrAllMixable)
{
    EXPECT_EQ(do_clo_action(options_, kCount), 0);
    options_[3].present = 1;
    // The action's result comes back negated: record_a returns 1.
    EXPECT_EQ(do_clo_action(options_, kCount), -1);
    EXPECT_EQ(calls, std::vector<std::string>{"a"});
    calls.clear();
    options_[4].present = 1; // beta may not run together with others
    EXPECT_EQ(do_clo_action(options_, kCount), CLO_EMIXED);
    // The mix is refused before any action has run.
    EXPECT_TRUE(calls.empty());
    options_[4].flags |= CLO_ACTION_MIXED;
    // This is -1, the same as for "alpha" alone, so the list of calls is what proves that both
    // ran.
    EXPECT_EQ(do_clo_action(options_, kCount), (-1) | (-2));
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Options, ValueOrDefaultAndTexts)
{
    EXPECT_EQ(clo_option_value(options_, 1).number, 5);
    EXPECT_EQ(parse({"-n", "8"}), 0);
    EXPECT_EQ(clo_option_value(options_, 1).number, 8);
    // With no valid type the stored 8 is not handed out.
    options_[1].type = 0;
    EXPECT_EQ(clo_option_value(options_, 1).number, 0);
    EXPECT_STREQ(clo_strerror(CLO_EMIXED), "Action mixed.\n");
    EXPECT_STREQ(clo_strerror(CLO_EMISSING), "Argument missing.\n");
    EXPECT_STREQ(clo_strerror(42), "");
}

} // namespace
