// Tables of console command lines for the tests of the console plug-ins:
// each case runs "vtsafe <plugin> <words>" against a ConsoleRegistry and
// checks the exit status, both outputs and registry values afterwards.
// Header-only, for tests: it reports through GoogleTest's expectations.
#pragma once

#include <vt_test/console_registry.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt_test {

// One command line of a table and what it must leave.
struct ConsoleCase {
    std::vector<std::string> args; // the words after the plug-in's name
    int status = 0;
    std::string out = {};
    std::string err = {};
    SettingsKeys keys = {}; // values afterwards ("<absent>": no such key)
    std::string input = {}; // standard input of the console
};

// Runs the cases in turn through `plugin`; each failure names the case's
// words (each cut to 40 characters).
inline void run_console_cases(const ConsoleRegistry &reg, const std::string &plugin,
                              const std::vector<ConsoleCase> &cases)
{
    for (const ConsoleCase &c : cases) {
        std::vector<std::string> args{plugin};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string line;
        for (const auto &a : c.args)
            line += "'" + a.substr(0, 40) + "' ";
        RunResult r = reg.run(args, c.input);
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << line;
        EXPECT_EQ(r.err, c.err) << line;
        for (const auto &k : c.keys)
            EXPECT_EQ(reg.get(k.first), k.second) << line << ": " << k.first;
    }
}

} // namespace vt_test
