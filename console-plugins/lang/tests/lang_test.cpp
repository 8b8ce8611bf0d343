// The lang console plug-in run as "vtsafe lang ..." against a real vtregd.
#include <vt_test/console_registry.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs a chain of console commands against one registry, checking exit status, both output streams
// and the stored value after each table row, then a long word's truncated display and a refused
// write.
TEST(Lang, ShowsAndStoresTheDefaultLanguage)
{
    vt_test::ConsoleRegistry reg;
    ASSERT_TRUE(reg.ok());
    reg.console.add_plugin("lang");
    // An expected "<absent>" keeps a missing key apart from a stored empty word, although both
    // show the same text.
    struct {
        std::vector<std::string> args;
        int status;
        std::string out, err, stored;
    } cases[] = {
        {{"lang"}, 0, "Default language not set\n", "", "<absent>"},
        {{"lang", ""}, 0, "", "", ""},
        {{"lang"}, 0, "Default language not set\n", "", ""},
        {{"lang", "xx_NOWHERE"}, 0, "", "", "xx_NOWHERE"},
        {{"lang"}, 0, "xx_NOWHERE\n", "", "xx_NOWHERE"},
        {{"lang", "de_DE", ":", "lang"}, 0, "de_DE\n", "", "de_DE"},
    };
    // The rows share one registry, so each builds on what the earlier ones stored; reordering them
    // changes the expected results.
    for (const auto &c : cases) {
        vt_test::RunResult r = reg.run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.size();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(reg.get("/VTUX/Lang"), c.stored);
    }
    // At most 99 characters are shown.
    ASSERT_EQ(reg.run({"lang", std::string(150, 'l')}).status, 0);
    EXPECT_EQ(reg.run({"lang"}).out, std::string(99, 'l') + "\n");
    // A write the registry refuses.
    vt_test::RunResult r = reg.run({"lang", "fr"}, "", vt_test::ConsoleRegistry::failing_key("/VTUX/Lang"));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Error: Internal error in registry service\n");
}

} // namespace
