// Read commands of the console plug-ins whose reads fail, through the
// console against a real vtregd (running or stopped): each still handles
// all of its input and prints what it could read, and the console then
// ends with its failure status, 3, so that a script sees the failure.
#include <vt_test/console_registry.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(FailedReads, EndWithTheConsoleFailureStatus)
{
    const std::string nokey = "Error: Registry error: The specified key does not exist\n";
    const std::string down = "The connection to the registry service was lost";
    struct Case {
        std::vector<std::string> args;
        bool registry_down;
        std::string input, out, err;
    } const cases[] = {
        // A missing key among others: the others are still dumped.
        {{"registry", "getkeys"}, false, "/VTUX/Nothing\n/VTUX/Other\n", "/VTUX/Other<>o\n", nokey},
        {{"logger", "file", "status"}, true, "", "", "Error: Registry error: " + down + "\n"},
        // One failed read per name that covers the message.
        {{"logger", "file", "status", "vtmaild.virus"},
         true,
         "",
         "",
         "Error: Registry error: " + down + "\nError: Registry error: " + down + "\nError: Registry error: " + down +
             "\nError: Registry error: " + down + "\n"},
        {{"logger", "file", "path", "*.*"}, true, "", "", "Error: Registry error: " + down + "\n"},
        // Not "Default language not set": nobody knows.
        {{"lang"}, true, "", "", "Error: " + down + "\n"},
    };
    for (const Case &c : cases) {
        vt_test::ConsoleRegistry reg(vt_test::SettingsKeys{{"/VTUX/Other", "o"}});
        ASSERT_TRUE(reg.ok());
        for (const char *plugin : {"registry", "logger", "lang"})
            reg.console.add_plugin(plugin);
        if (c.registry_down) {
            ASSERT_EQ(reg.regd.stop().status, 0);
        }
        vt_test::RunResult r = reg.run(c.args, c.input);
        EXPECT_EQ(r.status, 3) << c.args[0] << " " << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args.back();
    }
}

} // namespace
