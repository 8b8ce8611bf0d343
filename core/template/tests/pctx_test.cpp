/*
 * Checks the pctx template engine through its C interface by comparing rendered text and numeric
 * result codes with expected ones. Ctx holds a context while a test uses it: set fills it with
 * dotted names, and run assigns a template, renders it and folds a failure into the returned
 * string, so a table can state text and errors in one column. The tests of silent runs and of the
 * callback call the engine's run functions directly, since run asks for visible output and frees
 * the buffer itself.
 */
#include <vtux/pctx.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Owns one context and must not be copied: both copies would hand the same pointer to
// pctx_destroy.
struct Ctx {
    pctx *c = nullptr;
    Ctx(int parse_mode, int error_mode, const char *unknown = nullptr)
    {
        EXPECT_EQ(pctx_create(&c, parse_mode, error_mode, unknown), 0);
    }
    ~Ctx() { pctx_destroy(&c); }
    void set(const Vars &vars)
    {
        // ASSERT_EQ returns from set alone, so a refused name leaves the later ones unset while
        // the calling test goes on.
        for (const auto &v : vars)
            ASSERT_EQ(pctx_set_var(c, v.first.c_str(), v.second.c_str()), 0) << v.first;
    }
    // Runs the template; the result text or "<error N>".
    std::string run(const std::string &tmpl)
    {
        // The caller's string may be a temporary. The copy keeps the template text in place after
        // run returns, until the next template replaces it.
        keep = tmpl;
        int rc = pctx_assign_template(c, keep.c_str());
        if (rc != 0)
            return "<parse " + std::to_string(rc) + ">";
        char *text = nullptr;
        int length = 0;
        rc = pctx_run_template(c, &text, &length, 0);
        if (rc != 0) {
            // A failed run must leave text null, so this path has nothing to free.
            EXPECT_EQ(text, nullptr);
            return "<error " + std::to_string(rc) + ">";
        }
        std::string out(text);
        // An empty result is reported with length 1, not 0, while "hello" gives 5.
        EXPECT_EQ(length, out.empty() ? 1 : static_cast<int>(out.size()));
        free(text);
        return out;
    }
    std::string keep;
};

// Dotted names build arrays: the two List names make List an array with the items a and b. Empty
// exists but holds no text, which the ifset row needs.
const Vars kVars = {
    {"Message", "hello"},
    {"List.a", "A"},
    {"List.b", "B"},
    {"Three.x", "1"},
    {"Three.y", "2"},
    {"Three.z", "3"},
    {"Mail.HeaderRecipients.1.Recipient", "r1"},
    {"Mail.HeaderRecipients.2.Recipient", "r2"},
    {"Empty", ""},
};

struct Case {
    const char *tmpl;
    const char *expected;
};

TEST(Pctx, ExpansionTable)
{
    const Case cases[] = {
        {"plain text", "plain text"},
        {"$Message!", "hello!"},
        {"${Message}", "hello"},
        {"${MESSAGE}", "hello"},                           // names ignore case
        {"${begin:List}[${_item}]${end}", "[A][B]"},
        {"${begin:List}${_item:index} ${end}", "1 2 "},
        {"${Three:count} ${Three} ${Message:type} ${List:type}", "3 [ array ] STRING ARRAY"},
        {"${begin:List}${_item:name}${_parent:name}${end}", "aListbList"},
        {"${ifset:Message}yes${ifsetelse}no${endifset}", "yes"},
        {"${ifset:Nothing}yes${ifsetelse}no${endifset}", "no"},
        {"${ifset:Empty}set${endifset}", "set"},           // an empty text exists
        {"$Mail.HeaderRecipients", "[ array ].HeaderRecipients"}, // unbraced: first component only
        {"${Mail.HeaderRecipients.2.Recipient}", "r2"},
        {"${begin:Mail.HeaderRecipients}\"${Recipient}\" ${end}", "\"r1\" \"r2\" "},
        {"${begin:Message}x${end}", "[ control var not array ]"},
        {"$$ and ${$}", "$ and $"},
        {"${_global.Message}", "hello"},
        {"${Unknown}-", "-"},                              // error mode 0 writes nothing
        {"${begin:Unknown}x${end}y", "y"},
        {"${begin:List}${ifset:_item}<${_item}>${endifset}${end}", "<A><B>"},
        {"${begin:List}a", "aa"},                          // an open block is closed at the end
        {"${end}text", "text"},                            // lenient: a stray end is dropped
        {"${}x", "x"},                                     // lenient: an empty name is dropped
        {"cost 5$", "cost 5$"},                            // a lone "$" at the end
        {"${Message", "${Message"},                        // no closing brace: literal
        {"${ifset}x", "{ifset}x"},                         // malformed ifset: the rest is literal
        {"", ""},
    };
    for (const Case &c : cases) {
        // Each row gets a fresh context, so no row depends on the template or variables of
        // another.
        Ctx ctx(0, 0);
        ctx.set(kVars);
        EXPECT_EQ(ctx.run(c.tmpl), c.expected) << c.tmpl;
    }
}

// Error mode 0 writes nothing for an unknown reference, 1 writes a marker and 2 ends the run with
// a code. A stray ifsetelse is refused even in parse mode 0, while an open block is closed even in
// mode 1.
TEST(Pctx, StrictParseAndErrorModes)
{
    struct ModeCase {
        int parse_mode, error_mode;
        const char *tmpl;
        const char *expected;
    };
    const ModeCase cases[] = {
        {1, 0, "${end}", "<parse 1103>"},
        {1, 0, "${endifset}", "<parse 1116>"},
        {1, 0, "${}", "<parse 1104>"},
        {1, 0, "${begin:}x${end}", "<parse 1102>"},
        {1, 0, "${ifset}x", "<parse 1113>"},
        {0, 0, "${ifsetelse}", "<parse 1115>"},
        {1, 0, "${begin:List}open", "openopen"},
        {0, 1, "${Unknown}|${Message:bogus}", "[ unknown parser token ]|[ unknown parser token ]"},
        {0, 2, "a${Unknown}b", "<error 1005>"},
        {0, 2, "${Message:bogus}", "<error 1108>"},
        {0, 2, "${begin:Nope}x${end}", "<error 1005>"},
        {0, 2, "${ifset:Nope}x${endifset}ok", "ok"},       // ifset lookups are never errors
    };
    for (const ModeCase &c : cases) {
        Ctx ctx(c.parse_mode, c.error_mode);
        ctx.set(kVars);
        EXPECT_EQ(ctx.run(c.tmpl), c.expected) << c.tmpl;
    }
    // The third argument replaces the marker text of error mode 1, so only the brackets remain.
    Ctx quiet(0, 1, "");
    quiet.set(kVars);
    EXPECT_EQ(quiet.run("[${Unknown}]"), "[]");
    std::string long_ref = "${" + std::string(501, 'a') + "}";
    Ctx strict(1, 0);
    EXPECT_EQ(strict.run(long_ref), "<parse 1004>");
    std::string long_block = "${begin:" + std::string(501, 'a') + "}x${end}";
    EXPECT_EQ(strict.run(long_block), "<parse 1004>");
}

TEST(Pctx, VariableNames)
{
    Ctx ctx(0, 0);
    for (const char *bad : {"_x", "begin", "END", "has space", "a:b", ""})
        EXPECT_EQ(pctx_set_var(ctx.c, bad, "v"), 1001) << bad;
    // A name component may have 50 characters but not 51.
    EXPECT_EQ(pctx_set_var(ctx.c, std::string(51, 'n').c_str(), "v"), 1001);
    EXPECT_EQ(pctx_set_var(ctx.c, std::string(50, 'n').c_str(), "v"), 0);
    // The path has 250 + 1 + 250 = 501 characters. Its components are too long as well, so the
    // expected 1004 shows that the check of the whole length wins over 1001.
    EXPECT_EQ(pctx_set_var(ctx.c, (std::string(250, 'a') + "." + std::string(250, 'b')).c_str(), "v"), 1004);
}

TEST(Pctx, ReplacingAnArrayByAString)
{
    Ctx ctx(0, 0);
    // The order matters: setting Mail as text after its child drops the child, so the count
    // becomes 0.
    ctx.set({{"Mail.Subject", "s"}, {"Mail", "plain"}});
    EXPECT_EQ(ctx.run("${Mail}|${Mail.Subject}|${Mail:count}"), "plain||0");
    // And a string turned into an array by a child.
    ctx.set({{"Mail.Subject", "t"}});
    EXPECT_EQ(ctx.run("${Mail}|${Mail.Subject}"), "[ array ]|t");
}

TEST(Pctx, ItemsRepeatInCaseInsensitiveNameOrder)
{
    Ctx ctx(0, 0);
    // The names sort as text, so 10 and 11 come before 2. The index counts positions from 1, which
    // makes item 10 the third: "10/3".
    for (int i = 0; i < 12; i++)
        ctx.set({{"R." + std::to_string(i) + ".V", std::to_string(i)}});
    // In the order of insertion these would give "213".
    ctx.set({{"N.b", "2"}, {"N.A", "1"}, {"N.c", "3"}});
    EXPECT_EQ(ctx.run("${begin:R}${V}/${_item:index} ${end}"),
              "0/1 1/2 10/3 11/4 2/5 3/6 4/7 5/8 6/9 7/10 8/11 9/12 ");
    EXPECT_EQ(ctx.run("${begin:N}${_item}${end}"), "123");
}

TEST(Pctx, ValuesAreInsertedAsTextOnly)
{
    Ctx ctx(0, 0);
    ctx.set({{"Message", "${Secret} $$ ${begin:X}"}, {"Secret", "no"}});
    // The value is not parsed again: otherwise "no" would appear and "$$" would shrink to "$".
    EXPECT_EQ(ctx.run("[${Message}]"), "[${Secret} $$ ${begin:X}]");
}

TEST(Pctx, UnnamedBeginRepeatsTheFirstArrayOfTheScope)
{
    Ctx ctx(0, 0);
    ctx.set({{"A", "x"}, {"B.1", "p"}, {"B.2", "q"}, {"C.1", "z"}});
    // A is text and is passed over; B is the first array, and C is not reached.
    EXPECT_EQ(ctx.run("${begin}${_item}${end}"), "pq");
}

TEST(Pctx, ClearAndSilentRuns)
{
    Ctx ctx(0, 2);
    ctx.set(kVars);
    EXPECT_EQ(pctx_clear_var_tree(ctx.c), 0);
    EXPECT_EQ(pctx_clear_var_tree(nullptr), 0);
    ctx.keep = "${Message}";
    ASSERT_EQ(pctx_assign_template(ctx.c, ctx.keep.c_str()), 0);
    char *text = nullptr;
    int length = 0;
    EXPECT_EQ(pctx_run_template(ctx.c, &text, &length, 1), 1005); // errors still count
    // The assigned template stays in the context, so a variable set now is seen by the next run
    // without assigning again.
    ctx.set({{"Message", "back"}});
    EXPECT_EQ(pctx_run_template(ctx.c, &text, &length, 1), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(length, 1);
    // Even a silent run hands out an allocated, empty string that the caller must free.
    free(text);
}

struct Pieces {
    std::vector<std::pair<std::string, bool>> got; // text, literal
    // The index of the piece to refuse; -1 matches no size, so nothing is refused.
    int refuse_at = -1;
};

int collect(const char *text, int length, void *argument, uintptr_t fourth)
{
    auto *p = static_cast<Pieces *>(argument);
    if (static_cast<int>(p->got.size()) == p->refuse_at) {
        p->got.emplace_back("<refused>", false);
        return 1;
    }
    // The piece is built from its length, without counting on a closing NUL.
    p->got.emplace_back(std::string(text, static_cast<size_t>(length)), fourth == PCTX_LITERAL || fourth == PCTX_DOLLAR);
    return 0;
}

TEST(Pctx, CallbackReceivesEachPiece)
{
    Ctx ctx(0, 0);
    ctx.set(kVars);
    ctx.keep = "a${Message}$$b";
    ASSERT_EQ(pctx_assign_template(ctx.c, ctx.keep.c_str()), 0);
    Pieces p;
    EXPECT_EQ(pctx_run_template_with_callback(ctx.c, collect, &p), 0);
    std::vector<std::pair<std::string, bool>> expected{{"a", true}, {"hello", false}, {"$", true}, {"b", true}};
    EXPECT_EQ(p.got, expected);
    Pieces refusing;
    refusing.refuse_at = 1;
    EXPECT_EQ(pctx_run_template_with_callback(ctx.c, collect, &refusing), 0);
    // "a" is taken, "hello" is recorded as refused, then "$" and "b" still arrive: four entries,
    // and the run returns 0.
    EXPECT_EQ(refusing.got.size(), 4u); // the refusal ends only that element
}

} // namespace
