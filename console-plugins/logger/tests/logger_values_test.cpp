// Message names and value texts of the logger console plug-in, without
// processes: the interval and size texts of the table shared with the
// logger daemon (the console's value always the daemon's), and the
// expansion of a message name into the names whose settings cover it.
#include "console-plugins/logger/logger.h"
#include "daemons/vtlogd/tests/value_texts.h"

#include <vtux/errors.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Each row of the shared table goes to the parser its kind selects. A row marked for the console
// must return 0 and yield the number in the daemon column, compared as decimal text; any other row
// must return VT_EINVAL.
TEST(LoggerValues, TextsReadAsTheLoggerDaemonReadsThem)
{
    std::vector<ValueText> rows = load_value_texts(VT_VALUE_TEXTS);
    // Without a floor on the row count, a table that loaded empty would let the loop check nothing
    // and still pass.
    ASSERT_GT(rows.size(), 30u);
    for (const ValueText &row : rows) {
        uint64_t value = 7;
        int rc = row.kind == "interval" ? logger_parse_interval(row.text.c_str(), &value)
                                        : logger_parse_filesize(row.text.c_str(), &value);
        EXPECT_EQ(rc, row.console ? 0 : static_cast<int>(VT_EINVAL)) << row.text;
        if (row.console) {
            EXPECT_EQ(std::to_string(value), row.daemon) << row.text;
        }
    }
    uint64_t value = 7;
    // Empty text is accepted and stores 0 over the 7 set above, while a null pointer is an error.
    EXPECT_EQ(logger_parse_interval("", &value), 0);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(logger_parse_interval(nullptr, &value), static_cast<int>(VT_EINVAL));
}

TEST(LoggerValues, MessageNamesExpand)
{
    struct Case {
        const char *name;
        std::string names; // joined by blanks; empty: refused
    };
    // An accepted name expands from narrowest to widest: itself, the daemon's wildcard, the
    // event's wildcard, then "*.*". Names that coincide appear once, so "vtmaild.*" gives two. The
    // first keeps the caller's case, the derived ones are lower-case.
    const Case cases[] = {
        {"vtmaild.virus", "vtmaild.virus vtmaild.* *.virus *.*"},
        {"VTMAILD.Virus", "VTMAILD.Virus vtmaild.* *.virus *.*"},
        {"vtmaild.*", "vtmaild.* *.*"},
        {"*.error", "*.error *.*"},
        {"*.*", "*.*"},
        {"vtmilterd.spam", ""}, // a daemon only the logger daemon knows
        {"vtsad.newpatch", "vtsad.newpatch vtsad.* *.newpatch *.*"},
        {"vtmaild", ""},
        {"vtmaild.", ""},
        {".virus", ""},
        {"vtmaild.virus.x", ""},
        {"vtnone.virus", ""},
        {"", ""},
    };
    for (const Case &c : cases) {
        int count = -1;
        char **names = logger_check_message_get(c.name, &count);
        EXPECT_EQ(logger_check_message_set(c.name), c.names.empty() ? 0 : 1) << c.name;
        std::string joined;
        for (int i = 0; names != nullptr && i < count; ++i)
            joined += (i ? " " : "") + std::string(names[i]);
        EXPECT_EQ(joined, c.names) << c.name;
        logger_free_messages(names, count);
    }
    EXPECT_EQ(logger_check_message_set(nullptr), 0);
}

TEST(LoggerValues, WordsAndMembers)
{
    for (const char *yes : {"y", "Yes", "YES", "1"})
        EXPECT_TRUE(logger_is_yesno(yes) && logger_is_yes(yes)) << yes;
    for (const char *no : {"n", "No", "0"})
        EXPECT_TRUE(logger_is_yesno(no) && !logger_is_yes(no)) << no;
    for (const char *other : {"", "true", "01", "y ", "on"})
        EXPECT_FALSE(logger_is_yesno(other)) << other;
    // Leading blanks and a sign are accepted, a trailing blank is not: "  7" passes and "1 "
    // fails.
    for (const char *number : {"0", "+50", "-3", "  7"})
        EXPECT_TRUE(logger_is_integer(number)) << number;
    for (const char *other : {"", "+", "5x", "1 ", "0x10", " "})
        EXPECT_FALSE(logger_is_integer(other)) << other;
    for (const char *member : {"a@b.example", "host:25", "disable", "...", "a b"})
        EXPECT_TRUE(logger_member_ok(member)) << member;
    // "." and ".." are refused as whole names, since "..." passes above; a slash or control
    // character is refused, a blank between letters is not.
    for (const char *other : {"", ".", "..", "a/b", "/", "a\nb", "a\tb", "\x7f"})
        EXPECT_FALSE(logger_member_ok(other)) << other;
}

} // namespace
