// The stats console plug-in run as "vtsafe stats ..." against a real
// vtregd with seeded counters: the tables, repeated displays and reset
// requests.
#include <vt_test/console_registry.h>

#include <vtux/xreg.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Keys = vt_test::SettingsKeys;

// Both prefixes end in a slash, so a seed only appends the value's name.
const std::string M = "/VTUX/MailDaemon/Stats/";
const std::string F = "/VTUX/FileDaemon/Stats/";

// Builds the exact text expected for one daemon's table. A border line is 41 characters wide, and
// so is a row: the label is right-aligned in 18 columns and the value left-aligned in 16, with the
// rules and spaces between them filling the other seven.
std::string table(const std::string &title, const std::vector<std::pair<std::string, std::string>> &rows)
{
    std::string out = "+---------------------------------------+\n" + title + "\n" +
                      "+-------------------+-------------------+\n";
    // A label may have at most 18 characters, because the subtraction is unsigned and would wrap
    // for a longer one; "Scanned" gets 11 spaces. A value may be longer than its 16 columns: the
    // 19 digits of 9223372036854775807 get no padding and push the closing rule three columns to
    // the right.
    for (const auto &r : rows)
        out += "|" + std::string(18 - r.first.size(), ' ') + r.first + " | " + r.second +
               std::string(16 - std::min<size_t>(16, r.second.size()), ' ') + "  |\n";
    return out + "+-------------------+-------------------+\n";
}

const std::string kMailTitle = "|     M A I L   S t a t i s t i c s     |";
const std::string kFileTitle = "|     F I L E   S t a t i s t i c s     |";

class Stats : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(reg.ok());
        reg.console.add_plugin("stats");
    }
    // The values probe how a counter is read: one above the 32-bit range, one with text after its
    // digits (12), one without digits (0), a negative one and the largest signed 64-bit number.
    // CacheSize is seeded in two places with different values, so the table reveals which key is
    // used.
    vt_test::ConsoleRegistry reg{{{M + "Scanned", "3000000000"},
                                  {M + "Infected", "12 of them"},
                                  {M + "Disinfected", "none"},
                                  {M + "Spam", "-4"},
                                  {M + "Filtered", "9223372036854775807"},
                                  {F + "Scanned", "7"},
                                  {F + "CacheHits", "5"},
                                  {"/temp/vtfiled/CacheSize", "42"},
                                  {F + "CacheSize", "99"}}};
    // Quarantined, Rejected, Ignored and Dropped are not seeded: an absent counter still gets its
    // row, with 0.
    const std::string mail = table(kMailTitle, {{"Scanned", "3000000000"},
                                                {"Infected", "12"},
                                                {"Disinfected", "0"},
                                                {"Quarantined", "0"},
                                                {"Rejected", "0"},
                                                {"Ignored", "0"},
                                                {"Dropped", "0"},
                                                {"Spam", "-4"},
                                                {"Filtered", "9223372036854775807"}});
    // Cache Size must be 42, the value below /temp/vtfiled; the 99 in the Stats key is a decoy
    // that must not appear.
    const std::string file = table(kFileTitle, {{"Scanned", "7"},
                                                {"Infected", "0"},
                                                {"Disinfected", "0"},
                                                {"Quarantined", "0"},
                                                {"Deleted", "0"},
                                                {"Denied", "0"},
                                                {"Ignored", "0"},
                                                {"Cache Size", "42"},
                                                {"Cache Hits", "5"}});
};

TEST_F(Stats, Tables)
{
    // The words after the daemon are the interval and then the count, so "0" "3" prints three
    // tables with no pause between them. The command and daemon names are also given in short or
    // alternative forms.
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"stats", "mail"}, mail},
        {{"s", "m", "0", "3"}, mail + mail + mail},
        {{"statistics", "file"}, file},
        {{"stats", "all"}, mail + file},
        // A negative interval never sleeps and without a count prints once;
        // no sleep follows the last table.
        {{"stats", "mail", "-5"}, mail},
        {{"stats", "f", "-5", "2"}, file + file},
        {{"stats", "mail", "999999999", "1"}, mail},
        {{"stats"}, mail + file},
    };
    for (const auto &c : cases) {
        vt_test::RunResult r = reg.run(c.args);
        EXPECT_EQ(r.status, 0) << c.args.back() << r.err;
        EXPECT_EQ(r.out, c.out) << c.args.back();
        EXPECT_EQ(r.err, "");
    }
    // Only the daemons whose settings exist are shown and asked to reset.
    ASSERT_EQ(xreg_del_key("/VTUX/MailDaemon"), 0);
    EXPECT_EQ(reg.run({"stats"}).out, file);
    EXPECT_EQ(reg.run({"stats", "reset"}).status, 0);
    // The reset must not bring the deleted key back by writing a request below it.
    EXPECT_EQ(reg.dump("/VTUX/MailDaemon"), "<no key /VTUX/MailDaemon>\n");
    EXPECT_EQ(reg.get("/VTUX/FileDaemon/ResetStats"), "1");
    // A request that cannot be written fails the command, with its cause.
    vt_test::RunResult failed =
        reg.run({"stats", "reset"}, "", vt_test::ConsoleRegistry::failing_key("/VTUX/FileDaemon/ResetStats"));
    EXPECT_EQ(failed.status, 3);
    EXPECT_EQ(failed.err,
              "Error: Registry error: Internal error in registry service (key '/VTUX/FileDaemon/ResetStats')\n");
    // This also removes the ResetStats value written above, so the last dump starts from an empty
    // tree.
    ASSERT_EQ(xreg_del_key("/VTUX/FileDaemon"), 0);
    // With neither daemon left, both the display and the reset succeed silently. The ":" ends one
    // command, and the next one names its plug-in again.
    vt_test::RunResult r = reg.run({"stats", ":", "stats", "reset"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(reg.dump("/VTUX"), "") << "nothing written";
}

} // namespace
