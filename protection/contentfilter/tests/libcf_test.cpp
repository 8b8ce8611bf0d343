// Content-filter rules: the line parser, the action lists and texts, the
// editing operations, and rule files read, written (against a golden file)
// and read back unchanged.
#include <vtux/libcf.h>

#include "protection/contentfilter/cf_internal.h"

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Ownership is of the pointer held: tests that put rules into a held list call release() first and
// reset() with the head they get back, since adding may change the head. unique_ptr does not call
// the deleter for null, so a handle may also stand for "no rule".
struct RuleDeleter {
    void operator()(libcf_rule *r) const { libcf_unload(r); }
};
using Rules = std::unique_ptr<libcf_rule, RuleDeleter>;

// Hands the parser the line as pointer and length, without a line break. By default no group is
// asked for and no flag is set, so a rule of any group comes back unmarked.
Rules parse(const std::string &line, const char *group = nullptr, int flags = 0)
{
    return Rules(cf::parse_line(line.data(), line.size(), group, flags));
}

// Keeps an absent text apart from an empty one in comparisons, and keeps a null pointer from being
// streamed or turned into a std::string, which would be undefined.
std::string text(const char *s)
{
    return s != nullptr ? s : "<null>";
}

// Every property of a rule in one line, for comparing rules.
std::string describe(const libcf_rule *r)
{
    // Condition and action are printed in hex and the other numbers in decimal: "condition=81" in
    // the tables below is 0x81, while "type=32" is thirty-two. The std::dec after the action
    // matters, because std::hex would otherwise stay on for notify and other_group. The links to
    // other rules are left out, so rules from different lists can compare equal.
    std::ostringstream out;
    out << "name=" << r->name << "|enabled=" << r->enabled << "|type=" << r->type << "|header=" << r->header_name
        << "|value=" << text(r->value) << "|condition=" << std::hex << r->condition << "|action=" << r->action
        << std::dec << "|notify=" << r->notify << "|group=" << r->group << "|other=" << r->other_group
        << "|reject=" << text(r->reject_message) << "|replace=" << text(r->replace_message);
    return out.str();
}

std::vector<std::string> describe_all(const libcf_rule *list)
{
    // Follows next directly and so includes rules marked as belonging to another group, which the
    // walk in visible() passes over. A null list gives an empty vector.
    std::vector<std::string> out;
    for (const libcf_rule *r = list; r != nullptr; r = r->next)
        out.push_back(describe(r));
    return out;
}

TEST(ContentFilterParser, LinesToRules)
{
    // The expected texts are in the format of describe(). They show what the parser fills in or
    // changes: a size rule asked for "!match" gets 0x84, negated greater-than, and "!exists" on a
    // body rule becomes a plain match on ".*". Blanks outside quotes vanish unless escaped, so Two
    // Words is read as TwoWords. Keys may be shortened, as "typ", "h" and "no" are.
    struct Case {
        const char *line;
        const char *rule; // null: the line yields no rule
    } const cases[] = {
        {"name: Big; enabled: true; type: mailsize; value: 1000000; condition: greater-than; action: "
         "reject(TooBig); notify: sender; group: strict",
         "name=Big|enabled=1|type=1|header=|value=1000000|condition=4|action=4|notify=2|group=strict|other=0|"
         "reject=TooBig|replace=<null>"},
        {"# a comment; name: x", nullptr},
        {" \t# an indented comment", nullptr},
        {"name: B; type: body; value: x; action: replace", nullptr},
        {"name: B; type: body; value: x; action: ignore,drop", nullptr},
        {"name: B; type: attachment-name; value: *.exe; action: replace(removed)",
         "name=B|enabled=1|type=8|header=|value=*.exe|condition=1|action=481|notify=0|group=|other=0|"
         "reject=<null>|replace=removed"},
        {"typ: header; n: Abbreviated; h: subject; v: win; a: drop; c: !match; e: n; no: admin; g: loose",
         "name=Abbreviated|enabled=0|type=2|header=SUBJECT|value=win|condition=81|action=2|notify=1|group=loose|"
         "other=0|reject=<null>|replace=<null>"},
        {": EmptyKeyIsName; type: body; value: v; action: drop",
         "name=EmptyKeyIsName|enabled=1|type=4|header=|value=v|condition=1|action=2|notify=0|group=|other=0|"
         "reject=<null>|replace=<null>"},
        {"name: S; type: mailsize; value: 0; action: drop", nullptr},
        {"name: S; type: mailsize; value: 12k; action: drop", nullptr},
        {"name: S; type: attachment-size; value: 12; condition: !match; action: drop",
         "name=S|enabled=1|type=32|header=|value=12|condition=84|action=2|notify=0|group=|other=0|reject=<null>|"
         "replace=<null>"},
        {"name: H; type: header; value: x; action: drop", nullptr},
        {"name: N; type: body; value: x", nullptr},
        {"name: N; value: x; action: drop", nullptr},
        {"name: E; type: header; header-name: X-Spam; condition: !exists; value: ignored; action: drop",
         "name=E|enabled=1|type=2|header=X-SPAM|value=.*|condition=82|action=2|notify=0|group=|other=0|"
         "reject=<null>|replace=<null>"},
        {"name: E; type: body; condition: !exists; action: drop",
         "name=E|enabled=1|type=4|header=|value=.*|condition=1|action=2|notify=0|group=|other=0|reject=<null>|"
         "replace=<null>"},
        {"name: Two Words; type: body; value: a b; action: drop",
         "name=TwoWords|enabled=1|type=4|header=|value=ab|condition=1|action=2|notify=0|group=|other=0|"
         "reject=<null>|replace=<null>"},
        {"name: \"Two Words\"; type: body; value: a\\ b\\;c\\n\\td; action: drop",
         "name=Two Words|enabled=1|type=4|header=|value=a b;c\n\td|condition=1|action=2|notify=0|group=|other=0|"
         "reject=<null>|replace=<null>"},
        {"name: Q; type: body; action: drop; value: \"unterminated",
         "name=Q|enabled=1|type=4|header=|value=|condition=1|action=2|notify=0|group=|other=0|reject=<null>|"
         "replace=<null>"},
        {"name: N; type: body; value: x; action: drop; notify: administrator,recipients",
         "name=N|enabled=1|type=4|header=|value=x|condition=1|action=2|notify=5|group=|other=0|reject=<null>|"
         "replace=<null>"},
        {"name: N; type: body; value: x; action: drop; notify: everybody", nullptr},
        {"name: N; type: body; value: x; action: drop; enabled: maybe", nullptr},
        {"name: N; type: body; value: x; action: drop; condition: greater", nullptr},
        {"name: N; type: mailsizeXYZ; value: 5; action: drop",
         "name=N|enabled=1|type=1|header=|value=5|condition=4|action=2|notify=0|group=|other=0|reject=<null>|"
         "replace=<null>"},
        {"name: N; type: unknown; value: 5; action: drop", nullptr},
        {"name: N; no colon here; type: body; value: 5; action: drop", nullptr},
        {"name: N; zzz: 1; type: body; value: 5; action: drop", nullptr},
        {"name: N;;; type: body; value: 5; action: drop",
         "name=N|enabled=1|type=4|header=|value=5|condition=1|action=2|notify=0|group=|other=0|reject=<null>|"
         "replace=<null>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Rules r = parse(c.line);
        if (c.rule == nullptr) {
            EXPECT_EQ(nullptr, r.get());
        } else {
            // ASSERT leaves the test here, because describe() would read through the null pointer.
            ASSERT_NE(nullptr, r.get());
            // One side is a std::string, so this compares characters and not addresses.
            EXPECT_EQ(c.rule, describe(r.get()));
        }
    }
}

TEST(ContentFilterParser, RulesOfOtherGroups)
{
    // Ends right after the group key, so that each case only has to append its group name.
    const std::string line = "name: N; type: body; value: 5; action: drop; group: ";
    struct Case {
        // A null or empty requested group means no filtering, even with the skip flag. A rule of
        // group "default" counts as the caller's own whatever group is asked for.
        const char *group_of_rule, *requested;
        int flags;
        // Without the skip flag a rule of another group is still returned and only marked, so a
        // caller that saves the list again does not lose it. With the flag the line gives no rule.
        int expected; // -1 no rule, else the other-group mark
    } const cases[] = {
        {"loose", "strict", 0, 1},     {"loose", "strict", CF_LOAD_SKIP_OTHER_GROUPS, -1},
        {"strict", "strict", 0, 0},    {"default", "strict", CF_LOAD_SKIP_OTHER_GROUPS, 0},
        {"loose", nullptr, 0, 0},      {"loose", "", CF_LOAD_SKIP_OTHER_GROUPS, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.group_of_rule) + " for " + text(c.requested));
        Rules r = parse(line + c.group_of_rule, c.requested, c.flags);
        if (c.expected < 0) {
            EXPECT_EQ(nullptr, r.get());
        } else {
            ASSERT_NE(nullptr, r.get());
            EXPECT_EQ(static_cast<uint32_t>(c.expected), r->other_group);
        }
    }
    // A rule without a group field keeps an empty group text, as the parser cases show, but
    // libcf_rule_group reports it as "default".
    Rules none = parse("name: N; type: body; value: 5; action: drop", "strict");
    EXPECT_STREQ("default", libcf_rule_group(none.get()));
}

TEST(ContentFilterActions, ListsToBits)
{
    // The return value is either the action bits or VT_EINVAL, so one column serves for both. Bits
    // add up along the list: copy-to-quarantine,reject gives 0x40 | 0x04 = 0x44, and the move form
    // adds 0x1000 for 0x1044. A comma inside a message's parentheses does not split the list, and
    // a message on drop is accepted but not kept. A blank after a comma belongs to the next item's
    // name and makes it invalid.
    struct Case {
        const char *list;
        uint32_t bits;
        const char *reject, *replace, *message;
    } const cases[] = {
        {"drop", 0x02, nullptr, nullptr, ""},
        {"DROP", 0x02, nullptr, nullptr, ""},
        {"copy-to-quarantine,reject", 0x44, nullptr, nullptr, ""},
        {"move-to-quarantine,reject(Go away)", 0x1044, "Go away", nullptr, ""},
        {"reject(Too big, (really) sorry)", 0x04, "Too big, (really) sorry", nullptr, ""},
        {"copy-to-quarantine,replace(removed, see log)", 0x481, nullptr, "removed, see log", ""},
        {"copy-to-quarantine,ignore", 0x81, nullptr, nullptr, ""},
        {"quarantine,drop(dropped message)", 0x1042, nullptr, nullptr, ""},
        {"ignore,drop", VT_EINVAL, nullptr, nullptr, "invalid action order (\"drop\")"},
        {"ignore,ignore", VT_EINVAL, nullptr, nullptr, "invalid action order (\"ignore\")"},
        {"drop,copy-to-quarantine", VT_EINVAL, nullptr, nullptr, "invalid action order (\"copy-to-quarantine\")"},
        {"drop,bounce(x)", VT_EINVAL, nullptr, nullptr, "invalid action \"bounce(x)\""},
        {"", VT_EINVAL, nullptr, nullptr, "invalid action \"\""},
        {"drop, reject", VT_EINVAL, nullptr, nullptr, "invalid action \" reject\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        // Starts with action 0x02 and no messages, so that a refused list can be seen to have left
        // the rule as it was.
        libcf_rule *r = libcf_rule_new("n", CF_RULE_TYPE_BODY, nullptr, "v", 0, 0x02, 0, nullptr);
        char message[128] = "";
        EXPECT_EQ(c.bits, libcf_action(c.list, message, sizeof message, r));
        EXPECT_STREQ(c.message, message);
        // For a refused list the expected action is the 0x02 the rule was made with, since the
        // return value is then an error code and no set of bits.
        EXPECT_EQ(c.bits == VT_EINVAL ? 0x02u : c.bits, r->action) << "a refused list changes nothing";
        EXPECT_EQ(text(c.reject), text(r->reject_message));
        EXPECT_EQ(text(c.replace), text(r->replace_message));
        libcf_unload(r);
    }
    // Eight bytes hold seven characters and the terminating null, so the message is cut to exactly
    // "invalid". The null rule shows that a list can be checked without a rule to store it in.
    char tiny[8];
    EXPECT_EQ(VT_EINVAL, libcf_action("nonsense", tiny, sizeof tiny, nullptr));
    EXPECT_STREQ("invalid", tiny);
    // A caller that wants no error text passes a null buffer with size 0.
    EXPECT_EQ(0x02u, libcf_action("drop", nullptr, 0, nullptr));
}

TEST(ContentFilterActions, BitsToText)
{
    // The first text carries the message with its raw line breaks, the second writes them as
    // backslash sequences so that it stays on one line. Different bits can give the same text:
    // 0x40 and 0x41 are both copy-to-quarantine. The bit 0x1000 alone gives an empty text.
    struct Case {
        uint32_t bits;
        const char *text, *text2;
    } const cases[] = {
        {0x4C1, "replace,copy-to-quarantine(a\nb)", "replace,copy-to-quarantine(a\\nb)"},
        {0x481, "replace(a\nb)", "replace(a\\nb)"},
        {0x81, "ignore", "ignore"},
        {0x41, "copy-to-quarantine", "copy-to-quarantine"},
        {0x1042, "move-to-quarantine", "move-to-quarantine"},
        {0x1044, "move-to-quarantine,reject(r\r\nx)", "move-to-quarantine,reject(r\\r\\nx)"},
        {0x42, "copy-to-quarantine,drop", "copy-to-quarantine,drop"},
        {0x44, "copy-to-quarantine,reject(r\r\nx)", "copy-to-quarantine,reject(r\\r\\nx)"},
        {0x40, "copy-to-quarantine", "copy-to-quarantine"},
        {0x02, "drop", "drop"},
        {0x04, "reject(r\r\nx)", "reject(r\\r\\nx)"},
        {0x1000, "", ""},
    };
    // One rule carrying both messages serves for every case, so the table also shows that a
    // message appears only where the bits call for it: 0x42 shows neither, 0x44 only the reject
    // message.
    libcf_rule *r = libcf_rule_new("n", CF_RULE_TYPE_ATTACHMENT_NAME, nullptr, "v", 0, 0, 0, nullptr);
    libcf_rule_set_replace_message(r, "a\nb");
    // The copy is handed over to the rule, and the test does not free it itself.
    r->reject_message = strdup("r\r\nx");
    for (const Case &c : cases) {
        r->action = c.bits;
        EXPECT_STREQ(c.text, libcf_rule_action_str(r)) << std::hex << c.bits;
        EXPECT_STREQ(c.text2, libcf_rule_action_str2(r)) << std::hex << c.bits;
    }
    libcf_unload(r);
}

TEST(ContentFilterRules, TextForms)
{
    // The type values are single bits. 3 sets two of them and is no type at all, so it gives
    // "unknown" and not a list of names.
    const std::pair<uint32_t, const char *> types[] = {
        {1, "mailsize"}, {2, "header"}, {4, "body"}, {8, "attachment-name"}, {16, "attachment-type"},
        {32, "attachment-size"}, {3, "unknown"}};
    for (auto [v, s] : types)
        EXPECT_STREQ(s, libcf_rule_type_str(v));
    // The 0x80 bit negates and shows only as "!" before a condition: alone it gives "NONE". With
    // both match and exists set, as in 0x83, exists wins. The writer puts these texts into the
    // file in lower case.
    const std::pair<uint32_t, const char *> conditions[] = {
        {0x82, "!EXISTS"}, {0x81, "!MATCH"}, {0x84, "!GREATER-THAN"}, {0x83, "!EXISTS"}, {2, "EXISTS"},
        {1, "MATCH"},      {4, "GREATER-THAN"}, {0, "NONE"},          {0x80, "NONE"}};
    for (auto [v, s] : conditions)
        EXPECT_STREQ(s, libcf_rule_condition_str(v)) << v;
    // The index is the notify mask itself: 1 administrator, 2 sender, 4 recipients. Entry 5 = 1 +
    // 4 is therefore "administrator, recipients". The last entry, 8, has none of the three bits
    // and reads as "none".
    const char *notify[] = {"none",       "administrator",             "sender",
                            "administrator, sender", "recipients",   "administrator, recipients",
                            "sender, recipients",    "administrator, sender, recipients", "none"};
    for (uint32_t v = 0; v < 9; v++)
        EXPECT_STREQ(notify[v], libcf_rule_notify_str(v));
}

// Rules built in memory go through the same completion as parsed lines: a condition that does not
// suit the type is replaced, and input that cannot make a rule gives null.
TEST(ContentFilterRules, NewRuleIsCompletedLikeARuleRead)
{
    // Condition 0 asks for the type's default, which is match (1) for a body rule and greater-than
    // (4) for a size rule. The negation survives a replacement: 0x81 on a size rule becomes 0x84.
    // A missing value is accepted only with exists on a header rule, where it becomes ".*".
    struct Case {
        const char *what;
        const char *name;
        uint32_t type;
        const char *value;
        uint32_t condition;
        const char *rule;
    } const cases[] = {
        {"no value", "n", CF_RULE_TYPE_BODY, nullptr, CF_RULE_CONDITION_MATCH, nullptr},
        {"blank name", "   ", CF_RULE_TYPE_BODY, "v", CF_RULE_CONDITION_MATCH, nullptr},
        {"no name", nullptr, CF_RULE_TYPE_BODY, "v", CF_RULE_CONDITION_MATCH, nullptr},
        {"size text", "n", CF_RULE_TYPE_FILESIZE, "12k", 0, nullptr},
        {"exists without value", "n", CF_RULE_TYPE_HEADER, nullptr, CF_RULE_CONDITION_EXISTS | CF_RULE_CONDITION_NOT,
         "value=.*|condition=82"},
        {"condition 0, body", "n", CF_RULE_TYPE_BODY, "v", 0, "value=v|condition=1"},
        {"condition 0, size", "n", CF_RULE_TYPE_ATTACHMENT_SIZE, "9", 0, "value=9|condition=4"},
        {"negated match on a size rule", "n", CF_RULE_TYPE_FILESIZE, "9", 0x81, "value=9|condition=84"},
        {"exists on a body rule", "n", CF_RULE_TYPE_BODY, "v", CF_RULE_CONDITION_EXISTS, "value=v|condition=1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Header name "H" is passed for every type, so that the header cases have the name they
        // need. The empty group has to read back as "default" below.
        Rules r(libcf_rule_new(c.name, c.type, "H", c.value, c.condition, 0x02, 0, ""));
        if (c.rule == nullptr) {
            EXPECT_EQ(nullptr, r.get());
            continue;
        }
        ASSERT_NE(nullptr, r.get());
        std::string d = describe(r.get());
        // Looks for a fragment only, because the cases differ just in value and condition.
        EXPECT_NE(std::string::npos, d.find(c.rule)) << d;
        EXPECT_EQ(1u, r->enabled);
        EXPECT_STREQ("default", libcf_rule_group(r.get()));
    }
    // 0x481 is refused for a body rule by libcf_save but not here, so a rule that exists in memory
    // is not yet known to be writable.
    Rules unchecked(libcf_rule_new("n", CF_RULE_TYPE_BODY, nullptr, "v", 0, 0x481, 0, "g"));
    ASSERT_NE(nullptr, unchecked.get()) << "not compared with the action table";
    EXPECT_STREQ("g", libcf_rule_group(unchecked.get()));
}

// A list of rules named by letters, the given ones marked as of another group.
libcf_rule *letters(const std::string &names, const std::string &marked = "")
{
    // Each rule passes into the list as it is added, so the caller unloads only the head that is
    // returned. An empty name string gives a null list.
    libcf_rule *list = nullptr;
    for (char c : names) {
        libcf_rule *r = libcf_rule_new(std::string(1, c).c_str(), CF_RULE_TYPE_BODY, nullptr, "v", 0, 2, 0, nullptr);
        // The mark is set before adding because positions count only unmarked rules.
        r->other_group = marked.find(c) != std::string::npos;
        // A position past the end appends, so 1000 keeps the letters in the order given.
        list = libcf_rule_add(list, r, 1000);
    }
    return list;
}

std::string order(const libcf_rule *list)
{
    // Walks all rules, marked ones too, and checks that each neighbour points back. A wrong back
    // link puts "!broken" into the text, so a single comparison covers both the order and the
    // links and shows where they fail. The prev of the first rule is not looked at.
    std::string out;
    for (; list != nullptr; list = list->next) {
        out += list->name;
        if (list->next != nullptr && list->next->prev != list)
            out += "!broken";
    }
    return out;
}

std::string visible(libcf_rule *list)
{
    // Uses the library's own walk, which passes over rules marked as belonging to another group.
    // Comparing with order() shows which rules a caller gets to see.
    std::string out;
    for (libcf_rule *r = libcf_first(list); r != nullptr; r = libcf_next(r))
        out += r->name;
    return out;
}

TEST(ContentFilterRules, AddAndRemoveKeepTheListLinked)
{
    // Positions count visible rules only. In "abc" with "a" marked, position 0 is before b, which
    // gives aXbc. With "b" marked, position 1 is c, so X goes right before it: abXc. With "a" and
    // "b" marked only c counts, so position 1 is already past the end.
    struct Case {
        const char *list, *marked;
        int position;
        const char *expected;
    } const cases[] = {
        {"", "", 3, "X"},      {"abc", "", 0, "Xabc"}, {"abc", "", 1, "aXbc"},  {"abc", "", 3, "abcX"},
        {"abc", "", 9, "abcX"}, {"abc", "a", 0, "aXbc"}, {"abc", "ab", 1, "abcX"}, {"abc", "b", 1, "abXc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " at " + std::to_string(c.position));
        libcf_rule *list = letters(c.list, c.marked);
        libcf_rule *x = libcf_rule_new("X", CF_RULE_TYPE_BODY, nullptr, "v", 0, 2, 0, nullptr);
        // The returned head has to be kept: adding at position 0 makes the new rule the head, and
        // adding to a null list starts one.
        list = libcf_rule_add(list, x, c.position);
        EXPECT_EQ(c.expected, order(list));
        libcf_unload(list);
    }
    libcf_rule *list = letters("abcd", "c");
    EXPECT_EQ("abd", visible(list));
    // Deleting the head returns the following rule as the new head. The old pointer must not be
    // used after this.
    list = libcf_rule_delete(list, list);
    EXPECT_EQ("bcd", order(list));
    // The list is now b, c, d, so two steps lead to d. The marked c counts here because next does
    // not skip it.
    libcf_rule *d = list->next->next;
    // Unlike delete, remove only takes the rule out of the list and leaves it to the caller, who
    // unloads it below.
    list = libcf_rule_remove(list, d);
    EXPECT_EQ("bc", order(list));
    // The removed rule must no longer point into the list, since it is unloaded by itself while b
    // and c live on.
    EXPECT_EQ(nullptr, d->prev);
    libcf_unload(d);
    libcf_unload(list);
}

// One function changes any property, chosen by a number, and returns the head of the list, or null
// if it refuses. After a refusal the rule and the order have to be as before.
TEST(ContentFilterRules, ModifyKinds)
{
    struct Case {
        const char *what;
        uint32_t type;
        // 0 position, 1 enabled, 2 name, 3 type, 4 header name, 5 condition, 6 value, 7 action, 8
        // notify, 9 group. 10 is refused.
        int kind;
        // Holds a number or, for the text kinds, the address of a string, so kind and value must
        // agree: nothing in the type tells them apart. A null text is accepted for kind 6 and
        // becomes ".*".
        uintptr_t value;
        bool accepted;
        const char *changed; // part of the description after the change
    } const cases[] = {
        {"position", CF_RULE_TYPE_BODY, 0, 2, true, "order=acbd"},
        {"negative position", CF_RULE_TYPE_BODY, 0, static_cast<uintptr_t>(-1), false, "order=abcd"},
        {"enabled", CF_RULE_TYPE_BODY, 1, 0, true, "enabled=0"},
        {"name", CF_RULE_TYPE_BODY, 2, reinterpret_cast<uintptr_t>("renamed"), true, "name=renamed"},
        {"blank name", CF_RULE_TYPE_BODY, 2, reinterpret_cast<uintptr_t>("  "), false, "name=b"},
        {"type to size", CF_RULE_TYPE_BODY, 3, 32, true, "type=32|header=H|value=v|condition=84"},
        {"type to header", CF_RULE_TYPE_FILESIZE, 3, 2, true, "type=2|header=H|value=v|condition=81"},
        {"type to body", CF_RULE_TYPE_HEADER, 3, 4, true, "type=4|header=H|value=v|condition=81"},
        {"bad type", CF_RULE_TYPE_BODY, 3, 3, false, "type=4"},
        {"header name", CF_RULE_TYPE_HEADER, 4, reinterpret_cast<uintptr_t>("X-New"), true, "header=X-New"},
        {"header name on a body rule", CF_RULE_TYPE_BODY, 4, reinterpret_cast<uintptr_t>("X"), false, "header=H"},
        {"exists on a header rule", CF_RULE_TYPE_HEADER, 5, 0x82, true, "condition=82"},
        {"exists on a body rule", CF_RULE_TYPE_BODY, 5, 2, false, "condition=81"},
        {"greater-than on a size rule", CF_RULE_TYPE_FILESIZE, 5, 4, true, "condition=4"},
        {"greater-than on a body rule", CF_RULE_TYPE_BODY, 5, 4, false, "condition=81"},
        {"condition 3", CF_RULE_TYPE_HEADER, 5, 3, false, "condition=81"},
        {"value", CF_RULE_TYPE_BODY, 6, reinterpret_cast<uintptr_t>("new"), true, "value=new"},
        {"value absent", CF_RULE_TYPE_BODY, 6, 0, true, "value=.*"},
        {"action", CF_RULE_TYPE_BODY, 7, 0x481, true, "action=481"},
        {"notify", CF_RULE_TYPE_BODY, 8, 4, true, "notify=4"},
        {"combined notify", CF_RULE_TYPE_BODY, 8, 3, false, "notify=0"},
        {"group", CF_RULE_TYPE_BODY, 9, reinterpret_cast<uintptr_t>("g2"), true, "group=g2"},
        {"unknown kind", CF_RULE_TYPE_BODY, 10, 0, false, "name=b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The second of four rules is changed, so that it can move and has neighbours on both
        // sides. Position 2 counts without the rule itself: with b taken out the list is a, c, d,
        // and b goes before d, giving acbd.
        libcf_rule *list = letters("abcd");
        libcf_rule *b = list->next;
        // Set directly and not through kind 3, so that the starting state does not depend on the
        // function under test. The value stays "v" even for the size type.
        b->type = c.type;
        strcpy(b->header_name, "H");
        // Starts negated with the condition that fits the type, so that a change of type has to
        // swap the condition and keep the negation: 0x81 becomes 0x84 for body to size, and 0x84
        // becomes 0x81 for size to header.
        b->condition = c.type == CF_RULE_TYPE_FILESIZE ? 0x84 : 0x81;
        libcf_rule *result = libcf_rule_modify(list, b, c.kind, c.value);
        EXPECT_EQ(c.accepted, result != nullptr);
        // Null means refused and not an empty list. The old head is then still valid and must be
        // kept, or the list would be lost.
        if (result != nullptr)
            list = result;
        std::string d = describe(b) + "|order=" + order(list);
        EXPECT_NE(std::string::npos, d.find(c.changed)) << d;
        libcf_unload(list);
    }
}

TEST(ContentFilterRules, ReplaceMessageWithOwnLineBreaks)
{
    libcf_rule *r = libcf_rule_new("n", CF_RULE_TYPE_ATTACHMENT_NAME, nullptr, "v", 0, 0x481, 0, nullptr);
    libcf_rule_set_replace_message(r, "one\r\ntwo\rthree\nfour");
    // The size includes the terminating null: 6 leaves room for five characters, "one<b", so the
    // inserted break text may be cut in its middle. The pair "\r\n" counts as one line break, as
    // do a lone "\r" and a lone "\n".
    struct Case {
        size_t size;
        const char *expected;
    } const cases[] = {{64, "one<br>two<br>three<br>four"}, {6, "one<b"}, {4, "one"}, {1, ""}};
    for (const Case &c : cases) {
        char buffer[80];
        // The filler makes a write past the given size visible at buffer[size]. The buffer is
        // larger than the largest size, 64, so that this index stays inside it.
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(buffer, libcf_rule_replace_message2(r, "<br>", buffer, c.size));
        EXPECT_STREQ(c.expected, buffer);
        EXPECT_EQ('#', buffer[c.size]) << "written past the size";
    }
    char untouched[2] = {'#', '#'};
    // With size 0 there is no room even for the terminating null, so the call returns null and
    // writes nothing.
    EXPECT_EQ(nullptr, libcf_rule_replace_message2(r, "<br>", untouched, 0));
    EXPECT_EQ('#', untouched[0]);
    // Null clears the message, and a later read gives null and not an empty text.
    EXPECT_EQ(VT_OK, libcf_rule_set_replace_message(r, nullptr));
    EXPECT_EQ(nullptr, libcf_rule_replace_message(r));
    libcf_unload(r);
}

// googletest makes a new fixture object for each test, so each gets its own temporary folder and
// file names may repeat between tests.
class RuleFiles : public ::testing::Test {
protected:
    vt_test::TempInstall dir;
    // Writes the file and returns its full path, so that a call can stand directly inside
    // libcf_load. Using a name again replaces the earlier content.
    std::string file(const std::string &name, const std::string &content)
    {
        dir.write_file(name, content);
        return dir.path(name);
    }
    // The file with the time line of its head replaced.
    static std::string masked(const std::string &path)
    {
        // The writer puts two fixed lines before the time, so the position after the second line
        // break is where the time line starts. The tail begins at that line's own break and so
        // keeps it. The text must have at least three line breaks, otherwise the last substr
        // throws.
        std::string t = vt_test::TempInstall::read_file(path);
        size_t third = t.find('\n', t.find('\n') + 1) + 1;
        return t.substr(0, third) + "# <time>" + t.substr(t.find('\n', third));
    }
};

TEST_F(RuleFiles, ReadingLinesLimitsAndNumbers)
{
    std::string long_name(5000, 'n');
    // Mixes what a reader may meet: "\r\n" and "\n" line ends, blank lines, a comment, a line that
    // is no rule, one that is too long, one with control bytes, and a last rule without a line
    // break. Only A, B and C may come out.
    std::string content = "\r\n# head\r\n\r\nname: A; type: body; value: 1; action: drop\r\n"
                          "not a rule\n"
                          "name: B; type: body; value: 2; action: drop; group: loose\n"
                          "name: " + long_name + "; type: body; value: 3; action: drop\n" +
                          std::string("\x01\xff\x00binary; type: body", 19) + "\n"
                          "name: C; type: body; value: 4; action: drop";
    std::string path = file("rules.conf", content);
    // Maximum 0 sets no limit of the caller's own. Rule B belongs to group loose and is kept, but
    // marked.
    Rules all(libcf_load(path.c_str(), "strict", 0, 0));
    ASSERT_NE(nullptr, all.get());
    std::vector<std::string> names;
    std::vector<int32_t> numbers;
    for (libcf_rule *r = all.get(); r != nullptr; r = r->next) {
        names.push_back(r->name);
        numbers.push_back(libcf_rule_priority(r));
    }
    // The over-long line is cut at 4095 characters: its rest makes no rule.
    EXPECT_EQ((std::vector<std::string>{"A", "B", "C"}), names);
    // Numbers are places in the whole list: C is 2 although the marked B before it is hidden from
    // the walk below.
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2}), numbers);
    EXPECT_EQ("AC", visible(all.get()));
    // Without a group nothing is marked, so B is visible again. Reading stops at two rules and C
    // is left out.
    Rules two(libcf_load(path.c_str(), nullptr, 2, 0));
    EXPECT_EQ("AB", visible(two.get()));
    EXPECT_EQ(nullptr, libcf_load(dir.path("missing").c_str(), nullptr, 0, 0));
    // A file without rules gives the same null as a missing one, so the return value alone does
    // not tell a caller which it was.
    EXPECT_EQ(nullptr, libcf_load(file("empty.conf", "# nothing\n\n").c_str(), nullptr, 0, 0));
    EXPECT_EQ(nullptr, libcf_load(nullptr, nullptr, 0, 0));
}

TEST_F(RuleFiles, AtMostOneHundredThousandRules)
{
    std::string content;
    // Writes five lines more than the limit. The load below asks for maximum 0, so only the
    // library's own CF_MAX_RULES can cut the list.
    for (int i = 0; i < CF_MAX_RULES + 5; i++)
        content += "n:r;t:body;v:x;a:drop\n";
    Rules all(libcf_load(file("many.conf", content).c_str(), nullptr, 0, 0));
    int n = 0;
    for (libcf_rule *r = all.get(); r != nullptr; r = r->next)
        n++;
    EXPECT_EQ(CF_MAX_RULES, n);
}

TEST_F(RuleFiles, WrittenAsTheGoldenFile)
{
    std::string source = vt_test::TempInstall::read_file(VT_TEST_SOURCE_DIR "/tests/golden-source.conf");
    // Rules of groups other than strict are loaded with a mark. libcf_save follows next and does
    // not look at the mark, so they are written as well.
    Rules list(libcf_load(file("source.conf", source).c_str(), "strict", 0, 0));
    ASSERT_NE(nullptr, list.get());
    // A rule that never came from a file, with characters that need escaping: the blank in the
    // name is written as a backslash and a blank, the tab in the value as a backslash and "t".
    libcf_rule *made = libcf_rule_new("Made Here", CF_RULE_TYPE_BODY, nullptr, "tab\there", 0, 0x02,
                                      CF_RULE_NOTIFY_ADMIN | CF_RULE_NOTIFY_SENDER, nullptr);
    // The handle gives up the list before the call, because the head may change. Holding on to the
    // old one could free the wrong rule.
    libcf_rule *head = libcf_rule_add(list.release(), made, 1000);
    list.reset(head);
    std::string out = dir.path("out.conf");
    ASSERT_EQ(VT_OK, libcf_save(out.c_str(), nullptr, list.get()));
    // The time of writing differs on every run, so its line is masked before the comparison.
    EXPECT_EQ(vt_test::TempInstall::read_file(VT_TEST_SOURCE_DIR "/tests/golden.conf"), masked(out));
}

TEST_F(RuleFiles, LoadSaveLoadGivesTheSameRules)
{
    Rules list(libcf_load(VT_TEST_SOURCE_DIR "/tests/golden-source.conf", "strict", 0, 0));
    ASSERT_NE(nullptr, list.get());
    // Together these hold every character the writer escapes: blank, tab, ";", quote, backslash,
    // "\r" and "\n". The second adds commas and parentheses, which are not escaped but mean
    // something in an action list.
    const char *messages[] = {"Too big; sorry", "a, b (c) d", "quote \" and back\\slash", "two\r\nlines\nhere",
                              "tab\tand  spaces"};
    libcf_rule *head = list.release();
    for (const char *m : messages) {
        libcf_rule *r = libcf_rule_new("Message Rule", CF_RULE_TYPE_ATTACHMENT_TYPE, nullptr, "x", 0, 0, 0, nullptr);
        // Sets the action bits from a list without a message. The message follows by its own call,
        // so it reaches the rule without passing the list parser first.
        libcf_action("copy-to-quarantine,replace", nullptr, 0, r);
        libcf_rule_set_replace_message(r, m);
        head = libcf_rule_add(head, r, 1000);
        // Made the other way round, with the bits given directly and the message put into the
        // field, so that the writer also meets a rule libcf_action never touched.
        libcf_rule *j = libcf_rule_new("Reject Rule", CF_RULE_TYPE_HEADER, "SUBJECT", "x", 0, 0x04, 0, nullptr);
        j->reject_message = strdup(m);
        head = libcf_rule_add(head, j, 1000);
    }
    // Runs through all eight masks of the three notify bits, including 0, which has to come back
    // as 0.
    for (uint32_t notify = 0; notify < 8; notify++)
        head = libcf_rule_add(
            head, libcf_rule_new("Notify", CF_RULE_TYPE_BODY, nullptr, "n", 0, 0x02, notify, nullptr), 1000);
    // Condition 0 is replaced when the rule is made, so the file holds a real condition and the
    // rule read back has the same one.
    head = libcf_rule_add(head, libcf_rule_new("Zero", CF_RULE_TYPE_FILESIZE, nullptr, "5", 0, 0x02, 0, nullptr), 1000);
    list.reset(head);
    std::string out = dir.path("round.conf");
    ASSERT_EQ(VT_OK, libcf_save(out.c_str(), nullptr, list.get()));
    // The same group as in the first load, because describe() includes the other-group mark and
    // the two lists would differ otherwise.
    Rules again(libcf_load(out.c_str(), "strict", 0, 0));
    std::vector<std::string> before = describe_all(list.get()), after = describe_all(again.get());
    // Stops here on different lengths, since the loop would index past the end of the shorter
    // list.
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); i++)
        EXPECT_EQ(before[i], after[i]) << "rule " << i;
}

// Names and groups that hold line breaks, ";" or blanks read back as they
// were and never become rules or fields of their own.
TEST_F(RuleFiles, NamesAndGroupsCannotAddRulesOrFields)
{
    // Its last field takes in whatever follows it on the line.
    const char *injected = "name: Injected; type: body; value: x; action: drop; group: g";
    // The writer puts the name into a comment line and into a field, and both must stay on one
    // line. The group "g; enabled: false" is written with a backslash before the ";" and before
    // each blank, so it reads back as one group text and does not switch the rule off.
    const struct {
        std::string name, group;
    } cases[] = {
        {std::string("two\n") + injected, ""},
        {std::string("two\r\n") + injected, "g"},
        {"Plain", std::string("g\n") + injected},
        {"Plain", "g; enabled: false"},
        {"Plain", "with space"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + " / " + c.group);
        Rules one(libcf_rule_new(c.name.c_str(), CF_RULE_TYPE_BODY, nullptr, "v", 0, 0x02, 0, c.group.c_str()));
        ASSERT_NE(nullptr, one.get());
        std::string out = dir.path("names.conf");
        ASSERT_EQ(VT_OK, libcf_save(out.c_str(), nullptr, one.get()));
        Rules back(libcf_load(out.c_str(), nullptr, 0, 0));
        // Compares whole lists, so an added rule fails the test as surely as a changed field.
        EXPECT_EQ(describe_all(one.get()), describe_all(back.get())) << vt_test::TempInstall::read_file(out);
    }
}

// Every action list of up to three items, with a message on each item, on
// a rule of every type: what a load gives, a save and a second load give
// again, and the lists reach every combination of bits an action list can
// give.
TEST_F(RuleFiles, EveryActionListReadsBackTheSameAfterASave)
{
    const std::vector<std::string> names = {"ignore",   "drop", "reject", "replace", "copy-to-quarantine",
                                            "move-to-quarantine", "quarantine"};
    // Holds 7 + 49 + 343 = 399 lists, with the items in every order and also repeated.
    std::vector<std::string> lists;
    for (const std::string &a : names) {
        lists.push_back(a + "(m1)");
        for (const std::string &b : names) {
            lists.push_back(a + "(m1)," + b + "(m2)");
            for (const std::string &c : names)
                lists.push_back(a + "(m1)," + b + "(m2)," + c + "(m3)");
        }
    }
    std::string source;
    // Counts all lines, those the parser refuses too, so a rule's name leads back to the type and
    // list it came from: 399 lists for each of six types make 2394 lines.
    int n = 0;
    for (const char *type : {"mailsize", "header", "body", "attachment-name", "attachment-type", "attachment-size"})
        for (const std::string &list : lists)
            source += "name: R" + std::to_string(n++) + "; type: " + type +
                      (strcmp(type, "header") == 0 ? "; header-name: X-H" : "") + "; value: 5; action: " + list + "\n";
    // Lists the parser refuses give no rule, so what arrives here are exactly the accepted
    // combinations. The value 5 suits size rules, which take only a number, as well as the text
    // types.
    Rules loaded(libcf_load(file("all.conf", source).c_str(), nullptr, 0, 0));
    ASSERT_NE(nullptr, loaded.get());
    std::set<uint32_t> combinations;
    for (const libcf_rule *r = loaded.get(); r != nullptr; r = r->next)
        combinations.insert(r->action);
    // Comparing whole sets works both ways: a combination that can no longer be reached fails the
    // test just like a new one.
    EXPECT_EQ((std::set<uint32_t>{0x02, 0x04, 0x41, 0x42, 0x44, 0x81, 0x441, 0x481, 0x1042, 0x1044}), combinations);
    // A message whose bit a later item cleared ("reject(m1),drop") stays in
    // the rule read but has no place in any action list: it is not compared.
    for (libcf_rule *r = loaded.get(); r != nullptr; r = r->next) {
        if (!(r->action & MAILD_STATUS_REJECT))
            cf::replace_text(&r->reject_message, nullptr);
        if (!(r->action & MAILD_STATUS_DELETE_PART))
            cf::replace_text(&r->replace_message, nullptr);
    }
    std::string out = dir.path("saved.conf");
    ASSERT_EQ(VT_OK, libcf_save(out.c_str(), nullptr, loaded.get()));
    Rules again(libcf_load(out.c_str(), nullptr, 0, 0));
    std::vector<std::string> before = describe_all(loaded.get()), after = describe_all(again.get());
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); i++)
        EXPECT_EQ(before[i], after[i]) << "rule " << i;
}

// Rules made with any action bits (as the script module makes them from
// the named bits): a save either refuses the rule and writes nothing, or
// writes a file that loads again and then stays the same through a save.
TEST_F(RuleFiles, RulesMadeWithAnyActionBitsAreWrittenSoThatTheyLoad)
{
    // Seven single bits give 128 masks for each of the two types, so 256 rules are made.
    const uint32_t bits[] = {0x01, 0x02, 0x04, 0x40, 0x80, 0x400, 0x1000};
    // The bits may change on the way, because the file holds the action as text. 0x40 is written
    // as copy-to-quarantine, which reads back as 0x41, and 0x1040 as move-to-quarantine, which
    // reads back as 0x1042.
    struct Expected {
        uint32_t type, made, read; // read 0: the save is refused
    } const expected[] = {
        {CF_RULE_TYPE_BODY, 0x4C0, 0x441},            // quarantine copy and replace
        {CF_RULE_TYPE_ATTACHMENT_NAME, 0x4C0, 0x441},
        {CF_RULE_TYPE_BODY, 0x480, 0},                // replace is for attachment rules
        {CF_RULE_TYPE_ATTACHMENT_NAME, 0x400, 0x481},
        {CF_RULE_TYPE_BODY, 0x40, 0x41},
        {CF_RULE_TYPE_BODY, 0x1040, 0x1042},
        {CF_RULE_TYPE_BODY, 0x42, 0x42},
        {CF_RULE_TYPE_BODY, 0x44, 0x44},
        {CF_RULE_TYPE_BODY, 0xC0, 0x81},
        {CF_RULE_TYPE_BODY, 0, 0},                    // no action
        {CF_RULE_TYPE_BODY, 0x1001, 0},
    };
    std::string path = dir.path("made.conf");
    int checked = 0;
    for (uint32_t type : {CF_RULE_TYPE_BODY, CF_RULE_TYPE_ATTACHMENT_NAME}) {
        // Bit i of the mask selects bits[i]: mask 5, binary 101, gives 0x01 | 0x04 = 0x05. Each
        // mask gives a different value, so no combination is made twice for a type.
        for (uint32_t mask = 0; mask < (1u << std::size(bits)); mask++) {
            uint32_t made = 0;
            for (size_t i = 0; i < std::size(bits); i++)
                if (mask & (1u << i))
                    made |= bits[i];
            SCOPED_TRACE(std::to_string(type) + " made with " + std::to_string(made));
            Rules rule(libcf_rule_new("R", type, nullptr, "v", 0, made, 0, nullptr));
            ASSERT_NE(nullptr, rule.get());
            // Every rule gets both messages, whether or not its bits use them. Their parentheses
            // and comma also test the splitting of the action list.
            libcf_rule_set_replace_message(rule.get(), "gone (see log)");
            rule->reject_message = strdup("no, thanks");
            // Put back in every round, so that a refused save is checked against known content and
            // not against the file of the round before.
            dir.write_file("made.conf", "old\n");
            core_error_code rc = libcf_save(path.c_str(), nullptr, rule.get());
            // After a refusal the handle stays null, which the table check below counts as 0.
            Rules back(rc == VT_OK ? libcf_load(path.c_str(), nullptr, 0, 0) : nullptr);
            if (rc != VT_OK) {
                EXPECT_EQ(VT_EINVAL, rc);
                EXPECT_EQ("old\n", vt_test::TempInstall::read_file(path));
            } else {
                ASSERT_NE(nullptr, back.get()) << "a file the library wrote does not load";
                EXPECT_EQ(nullptr, back->next);
                // The rule read is compared with its own second reading and not with the rule
                // made, because the first save may settle the bits to another value. From then on
                // they must not change.
                ASSERT_EQ(VT_OK, libcf_save(path.c_str(), nullptr, back.get()));
                Rules again(libcf_load(path.c_str(), nullptr, 0, 0));
                ASSERT_NE(nullptr, again.get());
                EXPECT_EQ(describe(back.get()), describe(again.get()));
            }
            for (const Expected &e : expected) {
                if (e.type != type || e.made != made)
                    continue;
                EXPECT_EQ(e.read, back ? back->action : 0u);
                checked++;
            }
        }
    }
    // Every row of the table must have been met exactly once. Without this count a row with bits
    // the loop never makes would pass without a check.
    EXPECT_EQ(static_cast<int>(std::size(expected)), checked);
}

TEST_F(RuleFiles, ARefusedSaveLeavesTheOldFileWhole)
{
    std::string path = file("cf.conf", "old content\n");
    // The maker accepts replace on a body rule and only the save refuses it. The bad rule goes
    // between a and b, which shows that the whole list is checked before anything is written.
    libcf_rule *bad = libcf_rule_new("Bad", CF_RULE_TYPE_BODY, nullptr, "x", 0, 0x481, 0, nullptr);
    libcf_rule *list = libcf_rule_add(letters("ab"), bad, 1);
    EXPECT_EQ(VT_EINVAL, libcf_save(path.c_str(), nullptr, list));
    EXPECT_EQ("old content\n", vt_test::TempInstall::read_file(path));
    list = libcf_rule_delete(list, bad);
    // The temporary file is made in the target's own folder, so a missing folder already fails
    // when the stream is opened. That is VT_EUNKNOWN and not the VT_EINVAL of a refused rule.
    EXPECT_EQ(VT_EUNKNOWN, libcf_save(dir.path("no/such/folder/cf.conf").c_str(), nullptr, list));
    ASSERT_EQ(VT_OK, libcf_save(path.c_str(), nullptr, list));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The mode comes from the Commit(0640) in libcf_save. The mask drops the file type bits, which
    // st_mode also holds.
    EXPECT_EQ(0640u, st.st_mode & 07777);
    DIR *d = opendir(dir.root().c_str());
    std::vector<std::string> entries;
    // Collects names that start with a dot, other than "." and "..", since the writer's temporary
    // files have such names. The vector is indexed in the message below only when the check fails,
    // so an empty one is never read.
    while (dirent *e = readdir(d))
        if (e->d_name[0] == '.' && e->d_name[1] != '\0' && strcmp(e->d_name, "..") != 0)
            entries.push_back(e->d_name);
    closedir(d);
    EXPECT_TRUE(entries.empty()) << "a temporary file is left: " << entries[0];
    Rules back(libcf_load(path.c_str(), nullptr, 0, 0));
    EXPECT_EQ("ab", visible(back.get()));
    libcf_unload(list);
}

// A writer killed while its temporary file is being written leaves the old
// file as it was.
TEST_F(RuleFiles, AWriterKilledWhileWritingLeavesTheOldFile)
{
    const std::string old_text = "name: Old; type: body; value: x; action: drop\n";
    std::string path = file("cf.conf", old_text);
    // Enough rules to keep the writer busy for a while, so that the parent has a chance to see the
    // temporary file.
    constexpr int kRules = 20000;
    std::string many;
    for (int i = 0; i < kRules; i++)
        many += "n:r" + std::to_string(i) + ";t:body;v:some\\ longer\\ value;a:reject(message);no:sender\n";
    Rules list(libcf_load(file("many.conf", many).c_str(), nullptr, 0, 0));
    unlink(dir.path("many.conf").c_str());
    // Tells that a save is under way by the prefix of the writer's temporary file, the only sign
    // of it visible from another process.
    auto writing = [&] {
        bool found = false;
        DIR *d = opendir(dir.root().c_str());
        while (dirent *e = readdir(d))
            found = found || strncmp(e->d_name, ".vttmp", 6) == 0;
        closedir(d);
        return found;
    };
    bool caught = false;
    // Catching the writer is a matter of timing, so a miss is tried again, up to five times in
    // all.
    for (int attempt = 0; attempt < 5 && !caught; attempt++) {
        // An earlier attempt may have finished its save, so the old content has to be put back
        // first.
        file("cf.conf", old_text);
        // The child has its own copy of the loaded list and can save it at once. It leaves through
        // _exit, so that it neither runs the fixture's destructor nor goes on with the tests.
        pid_t pid = fork();
        if (pid == 0)
            _exit(libcf_save(path.c_str(), nullptr, list.get()) == VT_OK ? 0 : 1);
        int status = 0;
        bool killed = false;
        // WNOHANG returns 0 while the child runs, so the loop keeps looking for the temporary
        // file. Once the child has ended by itself, waitpid returns its pid and the loop ends with
        // killed still false.
        while (!killed && waitpid(pid, &status, WNOHANG) != pid) {
            if (writing()) {
                kill(pid, SIGKILL);
                // Waits until the child is really gone before the file is read, and leaves no
                // zombie behind.
                waitpid(pid, &status, 0);
                killed = true;
            }
        }
        if (!killed)
            continue; // done before it could be caught: again
        // Old or new, but whole: a kill just after the rename finds the new one.
        std::string text = vt_test::TempInstall::read_file(path);
        // Only a kill before the rename proves the point. If the new file is already in place, it
        // must hold all the rules, and another attempt follows.
        caught = text == old_text;
        if (!caught) {
            Rules back(libcf_load(path.c_str(), nullptr, 0, 0));
            int n = 0;
            for (libcf_rule *r = back.get(); r != nullptr; r = r->next)
                n++;
            EXPECT_EQ(kRules, n);
        }
    }
    // Without this the test would pass on a machine where the save is too quick to be caught,
    // having shown nothing.
    EXPECT_TRUE(caught) << "the writer was never caught while writing";
}

TEST(ContentFilter, DefaultConfigAndGuard)
{
    vt_test::TempInstall install;
    char buffer[4096];
    EXPECT_EQ(install.root() + "/etc/cf/Default-cf.conf", libcf_default_config(buffer, sizeof buffer));
    // The path is cut to the buffer, seven characters and the terminating null, and the cut text
    // is still returned.
    char small[8];
    EXPECT_EQ(install.root().substr(0, 7), libcf_default_config(small, sizeof small));
    // Each init needs its own uninit: after two inits the first uninit returns -1 because one is
    // still open, and only the second returns VT_OK.
    EXPECT_EQ(VT_OK, libcf_init());
    EXPECT_EQ(VT_OK, libcf_init());
    EXPECT_EQ(static_cast<core_error_code>(-1), libcf_uninit());
    EXPECT_EQ(VT_OK, libcf_uninit());
}

} // namespace
