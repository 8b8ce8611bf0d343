// vtsafe as a real process with the test plug-ins of test_plugin.cpp linked
// into a temporary installation's plug-in folder: one table of command
// lines (exit status, output fragments, handler calls recorded to a file),
// the exact usage text, the plug-in limit and the run from the crash handler.
#include <vt_test/console.h>
#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Build-time folder of the helper programs. The crash handler test takes `vt_crash_helper` from
// here.
const std::string kBin = VT_TEST_BIN_DIR;

// Splits a file into lines without their newlines, so text ending in a newline gives no extra
// empty element and empty text gives an empty vector. Rows that expect no records rely on this,
// and on `read_file` giving empty text for a file that does not exist.
Lines read_lines(const std::string &path)
{
    std::istringstream in(vt_test::TempInstall::read_file(path));
    Lines lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Temporary installation holding good, refused and broken plug-ins side by side. gtest builds a
// new fixture for each TEST_F, so tests share no files, but the rows of `kCases` all run inside
// one fixture. What happens inside a plug-in comes back through the record file: `run` passes its
// path in the environment, the handlers append to it, and the test reads it once the process is
// done.
class Vtsafe : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Pairs each built variant with the short name it is installed under, for example
        // `vtsafe_test_alpha` as `alpha`. The short name matters for on-demand loading, where the
        // word typed is looked for as "<word>.plg". The last three are there to be refused: two
        // for their interface version, one for its name pattern.
        for (const char *name : {"alpha", "beta", "gamma", "delta", "newer", "older", "badname"})
            console.add_plugin(std::string("vtsafe_test_") + name, name);
        // Right suffix, wrong content: scanning the folder with `-h` must report it and still exit
        // with 0, while asking for `junk` under `-o` must fail with 2.
        console.write_plugin_file("junk.plg", "not a shared object\n");
        // A folder that carries the plug-in suffix. The `-h` row expects that standard error does
        // not mention it.
        std::filesystem::create_directories(console.plugin_dir() + "/dir.plg");
        // Target of the word EMPTY in `kCases`. Its counterpart "missing" must never be created,
        // because the MISSING row expects the folder to fail to open.
        std::filesystem::create_directories(inst.path("empty"));
    }
    // Takes the options by value, so the added variable does not pile up in the caller's copy.
    // Runs that go straight to `console.run` do not get the record path from here.
    vt_test::RunResult run(const std::vector<std::string> &args, vt_test::RunOptions options = {})
    {
        options.env.push_back("VTSAFE_TEST_RECORD=" + record);
        return console.run(args, options);
    }
    // Must stay the first of the three fields: members are initialised in order of declaration,
    // and both `console` and `record` are built from it. It is also destroyed last.
    vt_test::TempInstall inst;
    vt_test::Console console{inst};
    // Only a path at this point. The file appears when a plug-in appends its first line, so after
    // a run in which no init, handler or uninit was called it does not exist.
    std::string record = inst.path("record.txt");
};

// One command line and what it must lead to. Every member has a default, so a row may stop after
// the last one it needs. An empty `records` is still a strict check (nothing may have run),
// whereas an empty `out`, `err` or `not_err` checks nothing.
struct Case {
    // The words EMPTY and MISSING are placeholders: the real paths are known only once the fixture
    // exists, so the test swaps them in just before the run.
    std::vector<std::string> args = {};
    // In the table, 0 is success, 1 invalid usage, 2 a plug-in, command, parameter or syntax that
    // cannot be resolved, 3 a failing init or handler, and 5 options that leave no action to carry
    // out.
    int status = 0;
    // For `alpha g /k` the handler line is "alpha|g|getkey|s:/k": the word typed, `g`, matches the
    // pattern "re:(getkey|g)", so the second field keeps that word while the third is the label
    // fixed in the handler.
    Lines records = {};   // handler, init and uninit calls, in order
    Lines out = {};       // fragments of standard output
    Lines err = {};       // fragments of standard error
    // Tells apart failures that share an exit status. `-o ../x` and `-o ch 4711` both end with 2,
    // but for the first the text "failed to load '" must be absent, which shows that no file was
    // tried.
    Lines not_err = {};   // texts standard error must not hold
    // Used with VTSAFE_TEST_FAIL_INIT, which makes a plug-in's init return an error after it has
    // written its line. That row therefore expects init and uninit, with no handler line between
    // them.
    std::string env = {}; // one more "NAME=value", or empty
    // Text for standard input. The `cat` command of alpha reads it to the end and echoes it, so
    // the same two lines are expected in `out`.
    std::string input = {};
};

// Must stay above `kCases`: globals of one source file are initialised in order of definition, and
// the table's rows are built from this string.
const std::string E = "Error: ";

// -o keeps the load order (and so the order of init and uninit) the order
// in which the command line names the plug-ins.
const std::vector<Case> kCases = {
    // Options.
    {{}, 0, {}, {"Usage: vtsafe [options [--]]", "Available plugins:", ". alpha           - First test plug-in"}},
    {{"-v", "3"}, 5, {}, {"Usage: vtsafe"}, {E + "Incorrect usage\n"}},
    {{"-h", "-V"}, 1, {}, {"Usage: vtsafe", "No plugins have been loaded."}, {E + "Invalid usage\n"}},
    {{"-V", "-h"}, 1, {}, {}, {E + "Invalid usage\n"}},
    {{"-p"}, 1, {}, {}, {E + "Invalid usage\n"}},
    {{"-"}, 1, {}, {}, {E + "Invalid usage\n"}},
    {{"-x", "alpha"}, 1, {}, {}, {E + "Invalid usage\n"}},
    {{"-o"}, 5, {}, {"No plugins have been loaded.\nThis is because you have selected on-demand"}, {}},
    {{"-V"}, 0, {}, {"Console version", "Re-run with a higher verbosity level"}},
    {{"-V", "-v", "0"}, 0, {}, {"Re-run with a higher verbosity level"}},
    {{"-V", "-v", "2"}, 0, {}, {"Plugin version information:", ". alpha version 1.2.3.4", ". beta version 2.0.0.1"}},
    {{"-V", "-v", "3"}, 0, {}, {"      Author: Test Author A"}},
    {{"-V", "-v", " +3"}, 0, {}, {"      Author: Test Author A"}}, // a level as strtol reads it
    {{"-v", "alpha", "g", "/k"}, 0, {"alpha:init", "alpha|g|getkey|s:/k", "alpha:uninit"}},
    {{"-v", "0"}, 2, {}, {}, {E + "Plugin '0' does not exist or has failed to load\n"}},
    {{"--", "-x"}, 2, {}, {}, {E + "Plugin '-x' does not exist or has failed to load\n"}},
    {{"-D", "alpha", "g", "/k", ",", "server", "add", "h"}, 0, {}},
    {{"-p", "EMPTY", "-h"}, 0, {}, {"vtsafe could not find any loadable plugins"}},
    {{"-p", "EMPTY", "-V", "-v", "2"}, 0, {}, {"It is possible that vtsafe could not find any plugins."}},
    {{"-p", "MISSING", "-h"}, 0, {}, {}, {E + "Failed to open plugin directory '"}},
    // Loading and selecting plug-ins.
    {{"-h"},
     0,
     {},
     {},
     {"WARNING: plugin '", "/newer.plg' uses a different plugin interface than vtsafe",
      "/older.plg' uses a different plugin interface",
      "/junk.plg': ", E + "Internal error: failed to compile plugin name regexp '(unclosed': ( p:"},
     {"dir.plg"}},
    {{"al", "g", "/a"}, 0, {"alpha:init", "alpha|g|getkey|s:/a", "alpha:uninit"}},
    {{"Al"}, 2, {}, {}, {E + "Plugin 'Al' does not exist or has failed to load\n"}},
    {{"-o", "gamma", ":", "alpha", ":", "al"},
     0,
     {"gamma:init", "gamma|default|def|s:-", "alpha:init", "alpha|default|def|s:none", "gamma|default|def|s:-",
      "gamma:uninit", "alpha:uninit"}},
    {{"-o", "alpha", "g", "/a"}, 0, {"alpha:init", "alpha|g|getkey|s:/a", "alpha:uninit"}},
    {{"de"}, 2, {}, {}, {E + "Plugin 'de' does not exist or has failed to load\n"}},
    {{"delta"}, 0, {}, {" \ndelta - Fourth test plug-in\n \nThis plugin provides no commands\n \n"}},
    {{"-o", "../x"}, 2, {}, {}, {E + "Plugin '../x' does not exist or has failed to load\n"}, {"failed to load '"}},
    {{"-o", ".."}, 2, {}, {}, {E + "Plugin '..' does not exist"}, {"failed to load '"}},
    {{"-o", ""}, 2, {}, {}, {E + "Plugin '' does not exist"}, {"failed to load '"}},
    // A control character leads out of no folder: such a word is looked for.
    {{"-o", "no\x01such"}, 2, {}, {}, {E + "failed to load '", "/no\x01such.plg': "}},
    {{"-o", "ch", "4711"}, 2, {}, {}, {E + "failed to load '", "/ch.plg': ", E + "Plugin 'ch' does not exist"}},
    {{"-o", "newer"}, 2, {}, {}, {"WARNING: plugin '", E + "Plugin 'newer' does not exist"}},
    {{"-o", "junk"}, 2, {}, {}, {E + "failed to load '", E + "Plugin 'junk' does not exist"}},
    // Command lines of several commands and actions.
    {{"-o", "alpha", "g", "/a", ",", "setkey", "/b", "x", ":", "beta", "one"},
     0,
     {"alpha:init", "alpha|g|getkey|s:/a", "alpha|setkey|setkey|s:/b|s:x", "beta:init", "beta|one|one", "alpha:uninit",
      "beta:uninit"}},
    {{"-o", "alpha", "g", "/a", ",", "setkey", "/b", ":", "beta", "one"},
     2,
     {},
     {},
     {E + "Command alpha::setkey is missing required parameter 'value' (2)\n"}},
    {{"alpha", "g", "/a", "extra"},
     2,
     {},
     {},
     {E + "Syntax error: expecting ',' or ':' or end-of-line after '/a' ('extra' found instead)\n"}},
    {{"alpha", "g", "/a", ":", "beta", "one", "two"},
     2,
     {},
     {},
     {E + "Syntax error: expecting ',' or ':' or end-of-line after 'one' ('two' found instead)\n"}},
    {{"alpha", "nosuch"}, 2, {}, {}, {E + "No such command 'nosuch' in the context of plugin 'alpha'\n"}},
    {{"alpha", "server", "add", "h", ",", "del", "h"},
     0,
     {"alpha:init", "alpha|add|add|s:h", "alpha|del|del|s:h", "alpha:uninit"}},
    {{"alpha", "server", "add", "h", ",", "getkey", "/x"},
     2,
     {},
     {},
     {E + "No such command 'getkey' in the context of plugin 'alpha'\n"}},
    {{"alpha", "server"}, 0, {"alpha:init", "alpha|server|server", "alpha:uninit"}},
    {{"alpha", "server", ":", "beta", "one"},
     2,
     {},
     {},
     {E + "No such command ':' in the context of plugin 'alpha'\n"}},
    {{"alpha", "opts"}, 0, {}, {"Help of \x1b[1mopts\x1b[0m\n"}},
    {{"alpha"}, 0, {"alpha:init", "alpha|default|def|s:none", "alpha:uninit"}},
    {{"-o", "alpha", ",", "gamma", "w"},
     0,
     {"alpha:init", "alpha|default|def|s:none", "gamma:init", "gamma|default|def|s:w", "alpha:uninit", "gamma:uninit"}},
    {{"gamma", "help"},
     2,
     {},
     {},
     {E + "No such command 'help' in the context of plugin 'gamma'\n",
      E + "Syntax error: expecting ',' or end of command line between 'gamma' and 'help'\n"}},
    {{"delta", "x"}, 2, {}, {}, {E + "Syntax error: expecting ',' or end of command line between 'delta' and 'x'\n"}},
    {{"beta"}, 0, {}, {"\n\x1b[1mbeta\x1b[0m help for vtsafe\n"}},
    {{"alpha", "x"}, 0, {"alpha:init", "alpha|x|xyz", "alpha:uninit"}},
    {{"alpha", "xyz"}, 2, {}, {}, {E + "No such command 'xyz' in the context of plugin 'alpha'\n"}},
    {{"alpha", "getkey", "/a"}, 0, {"alpha:init", "alpha|getkey|getkey|s:/a", "alpha:uninit"}},
    {{"alpha", "noimpl"}, 2, {}, {}, {E + "command 'noimpl' is not implemented\n"}},
    {{"alpha", "broken"}, 2, {}, {}, {E + "No such command 'broken' in the context of plugin 'alpha'\n"}},
    {{"-o", "alpha", "badtype"}, 2, {}, {}, {}, {"Error"}},
    {{"alpha", "badregex", "x"}, 2, {}, {}, {E + "Internal error \n"}},
    // Parameters.
    {{"-o", "alpha", "opts", "str", ":", "beta", "one"},
     0,
     {"alpha:init", "alpha|str|str|s:dflt", "beta:init", "beta|one|one", "alpha:uninit", "beta:uninit"}},
    {{"alpha", "opts", "str", "abc"}, 0, {"alpha:init", "alpha|str|str|s:abc", "alpha:uninit"}},
    {{"alpha", "opts", "str", "AB"},
     2,
     {},
     {},
     {E + "Syntax error: expecting ',' or ':' or end-of-line after 'str' ('AB' found instead)\n"}},
    {{"alpha", "opts", "strnodef"}, 0, {"alpha:init", "alpha|strnodef|strnodef|s:-", "alpha:uninit"}},
    {{"alpha", "opts", "optint", "abc"}, 0, {"alpha:init", "alpha|optint|optint|i:0", "alpha:uninit"}},
    {{"alpha", "opts", "optint", "12x"}, 0, {"alpha:init", "alpha|optint|optint|i:12", "alpha:uninit"}},
    {{"alpha", "opts", "optint"}, 0, {"alpha:init", "alpha|optint|optint|i:7", "alpha:uninit"}},
    {{"alpha", "opts", "int", "-42"}, 0, {"alpha:init", "alpha|int|int|i:-42", "alpha:uninit"}},
    {{"alpha", "opts", "int", "abc"}, 2, {}, {}, {E + "Parameter 'n' (1) of command alpha::int in not an integer\n"}},
    {{"alpha", "opts", "int"}, 2, {}, {}, {E + "Command alpha::int is missing required parameter 'n' (1)\n"}},
    {{"alpha", "opts", "float", "2.5"}, 0, {"alpha:init", "alpha|float|float|f:2.5", "alpha:uninit"}},
    {{"alpha", "opts", "float", "2.5e3"},
     2,
     {},
     {},
     {E + "Parameter 'f' (1) of command alpha::float in not a float\n"}},
    {{"alpha", "opts", "optfloat"}, 0, {"alpha:init", "alpha|optfloat|optfloat|f:0", "alpha:uninit"}},
    {{"alpha", "opts", "list", "a", "\\:", "b,c", ",", "optlist"},
     0,
     {"alpha:init", "alpha|list|list|l:3:a,\\:,b,c", "alpha|optlist|optlist|l:0:", "alpha:uninit"}},
    {{"alpha", "opts", "list", ":", "beta", "one"},
     2,
     {},
     {},
     {E + "Parameter 'items' (1) of command alpha:list was specified as empty list\n"}},
    {{"alpha", "opts", "list", "X"},
     2,
     {},
     {},
     {E + "Parameter 'items' (1) of command alpha:list was specified as empty list\n"}},
    {{"alpha", "setkey", "/k", "\\:"}, 0, {"alpha:init", "alpha|setkey|setkey|s:/k|s::", "alpha:uninit"}},
    {{"alpha", "setkey", "/k", "\\,x"}, 0, {"alpha:init", "alpha|setkey|setkey|s:/k|s:\\,x", "alpha:uninit"}},
    {{"alpha", "opts", "pair", "ab", "5"}, 0, {"alpha:init", "alpha|pair|pair|s:ab|i:5", "alpha:uninit"}},
    {{"alpha", "valued"}, 0, {"alpha:init", "alpha|valued|valued|s:dv", "alpha:uninit"}},
    {{"alpha", "g", "k"},
     2,
     {},
     {},
     {E + "Parameter 'key' (1) of command alpha::g was not specified in the correct format\n"}},
    // Help.
    {{"help"}, 0, {}, {"Usage: vtsafe [options [--]]"}},
    {{"help", "alpha"},
     0,
     {},
     {" \nalpha - First test plug-in\n \nProvides the following commands:\n   getkey\n   setkey\n",
      "For more details on each command use:\n    vtsafe help alpha <command>\n \n"}},
    {{"help", "alpha", "g"},
     0,
     {},
     {" \nThere is no help available for this command\nThere are no subcommands for the specified command\n"
      "Usage:\n   vtsafe alpha g <key> \n \n"}},
    {{"help", "alpha", "opts", "pair"}, 0, {}, {"   vtsafe alpha opts pair <a> [b] \n"}},
    {{"help", "alpha", "opts"}, 0, {}, {" \nHelp of \x1b[1mopts\x1b[0m\n \n"}},
    {{"help", "alpha", "server"},
     0,
     {},
     {"There is no help available for this command\nThe following subcommands are available for 'server':\n"
      "   add\n   del\n"}},
    {{"help", "alpha", "x"}, 0, {}, {"This command takes no parameters\n"}},
    {{"help", "alpha", "server", "nosuch"},
     0,
     {},
     {" \nNo such (sub)command 'nosuch' in 'alpha server'\nPlease use:\n    vtsafe help alpha server\n"
      "for a list of available (sub)commands\n \n"}},
    {{"help", "nosuch"}, 2, {}, {}, {E + "Plugin 'nosuch' does not exist or has failed to load\n"}},
    {{"help", "alpha", ":", "beta", "one"}, 0, {}, {"Provides the following commands:"}},
    {{"alpha", "g", "/a", ":", "help", "beta"},
     0,
     {"alpha:init", "alpha|g|getkey|s:/a", "alpha:uninit"},
     {"\x1b[1mbeta\x1b[0m help for vtsafe"}},
    // Tree dump.
    {{"--dumpcommandtree"},
     0,
     {},
     {"alpha\n        re:(getkey|g) (getkey)\n",
      "        server (server)\n                add (add)\n"
      "                del (del)\n        opts (opts)\n                int (int)\n",
      "beta\n        one (one)\n        probe (probe)\n", "gamma\n"}},
    // Handlers: failures, init, children, standard input.
    {{"-o", "alpha", "g", "/a", ",", "fail", ",", "x"},
     3,
     {"alpha:init", "alpha|g|getkey|s:/a", "alpha|fail|fail", "alpha:uninit"}},
    {{"-o", "alpha", "g", "/a"}, 3, {"alpha:init", "alpha:uninit"}, {}, {}, {}, "VTSAFE_TEST_FAIL_INIT=1"},
    {{"alpha", "forkfail", "0", ",", "x"},
     0,
     {"alpha:init", "alpha|forkfail|forkfail|i:0", "alpha|x|xyz", "alpha:uninit"}},
    {{"alpha", "forkfail", "-2147483633", ",", "x"},
     3,
     {"alpha:init", "alpha|forkfail|forkfail|i:-2147483633", "alpha:uninit"}},
    {{"alpha", "forkfail", "256", ",", "x"}, 3, {"alpha:init", "alpha|forkfail|forkfail|i:256", "alpha:uninit"}},
    {{"alpha", "cat"},
     0,
     {"alpha:init", "alpha|cat|cat", "alpha:uninit"},
     {"line one\nline two\n"},
     {},
     {},
     "",
     "line one\nline two\n"},
    {{"-o", "alpha", "probe", ":", "gamma"},
     0,
     {"alpha:init", "gamma:init", "gamma|default|def|s:-", "alpha:uninit", "gamma:uninit"},
     {"alpha probe 1\n", "gamma probe 3\n"}},
};

// Runs every row in the same installation. The checks are EXPECT rather than ASSERT, so one
// failing row does not hide the results of those after it.
TEST_F(Vtsafe, CommandLines)
{
    for (const Case &c : kCases) {
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back(a == "EMPTY" ? inst.path("empty") : a == "MISSING" ? inst.path("missing") : a);
        // Built from the row's own words, not from `args`, so a failure shows EMPTY instead of a
        // temporary path and can be found in the table. The quotes keep an empty word visible, as
        // in `-o ''`.
        std::string line;
        for (const std::string &a : c.args)
            line += " '" + a + "'";
        // Lives until the end of the loop body, so each failure message carries the command line
        // of its own row and no other.
        SCOPED_TRACE("vtsafe" + line);
        // Plug-ins open the record in append mode, so without this a row would also see the lines
        // of the rows before it. The result is ignored because the file is often not there.
        unlink(record.c_str());
        vt_test::RunOptions options;
        options.input = c.input;
        // An empty `env` means no extra variable, not a variable with an empty name.
        if (!c.env.empty())
            options.env.push_back(c.env);
        vt_test::RunResult r = run(args, options);
        EXPECT_EQ(c.status, r.status) << r.err;
        Lines records = read_lines(record);
        // Compares the whole list, so order, missing calls and surplus calls all count. For
        // example, the `-D` row expects an empty list: a dry run must not even call init.
        EXPECT_EQ(c.records, records);
        // Each fragment is searched for from the start of the output, so the order of a row's
        // fragments is not checked. Where adjacency matters, the row uses one longer fragment with
        // newlines in it.
        for (const std::string &f : c.out)
            EXPECT_NE(r.out.find(f), std::string::npos) << "stdout lacks: " << f << "\n" << r.out;
        for (const std::string &f : c.err)
            EXPECT_NE(r.err.find(f), std::string::npos) << "stderr lacks: " << f << "\n" << r.err;
        for (const std::string &f : c.not_err)
            EXPECT_EQ(r.err.find(f), std::string::npos) << "stderr holds: " << f << "\n" << r.err;
    }
}

// Lists and the tree dump leave out refused plug-ins.
TEST_F(Vtsafe, RefusedPluginsAreInNoList)
{
    // The three views that list plug-ins. The version view needs `-v 3` to prove anything: without
    // a higher level it prints only a hint to run it again, and level 3 adds the author lines.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-h"}, {"-V", "-v", "3"}, {"--dumpcommandtree"}}) {
        vt_test::RunResult r = run(args);
        EXPECT_EQ(0, r.status);
        // "Other interface" is the description shared by newer and older, so an entry printed
        // without its name would be caught too. Only standard output is searched, because the
        // warnings on standard error do name the refused files.
        for (const char *refused : {"newer", "older", "badname", "Other interface"})
            EXPECT_EQ(r.out.find(refused), std::string::npos) << refused << " in\n" << r.out;
    }
}

// The part of the usage text common to all cases. It stops at the blank line before the plug-in
// list, since what follows depends on what was loaded and each caller appends its own ending.
std::string usage_text()
{
    return "\n"
           "Usage: vtsafe [options [--]] <plugin action> [':' <plugin action> ...]\n"
           "  Options:\n"
           "      -h, --help         - display this help message\n"
           "      -V, --version      - display version information\n"
           "      -D, --dryrun       - dry run (syntax check). Mainly intended for testing\n"
           "      -v, --verbosity    - set verbosity level\n"
           "\n"
           "  Plugin actions are specified in the form:\n"
           "      plugin_name [[command specification] [',' command specification [...]]]\n"
           "  Command specifications are formed as follows:\n"
           "      command [subcommand ...] [parameters]\n"
           "  In the above:\n"
           "      plugin_name    - name of the plugin to which the desired action belongs.\n"
           "                       see below for a list of available plugins (if any)\n"
           "      command        - plugin-specific command. Use\n"
           "                             vtsafe help plugin_name\n"
           "                       for a list of commands available for plugin_name\n"
           "      subcommand     - for multi-leveled plugin commands, specifies the desired\n"
           "                       subcommand. Use\n"
           "                             vtsafe help plugin_name command\n"
           "                       for a list of available subcommands (if any) or required\n"
           "                       parameters\n"
           "      parameters     - command/subcommand specific parameters. Use\n"
           "                             vtsafe help plugin_name command subcommand [subcommand ...]\n"
           "                       for a list of required parameters (if any)\n"
           "\n";
}

// Compares whole outputs where `CommandLines` looks for fragments, so a changed space or blank
// line in the usage text fails here.
TEST_F(Vtsafe, UsageBytes)
{
    // The fixture's own folder would not do: junk.plg and the refused plug-ins write to standard
    // error, and this run expects that to be empty and the list to have exactly one entry.
    std::string only_beta = inst.path("only-beta");
    std::filesystem::create_directories(only_beta);
    std::filesystem::create_symlink(vt_test::Console::built_plugin("vtsafe_test_beta"), only_beta + "/beta.plg");
    vt_test::RunResult listed = run({"-p", only_beta, "-h"});
    EXPECT_EQ(0, listed.status);
    EXPECT_EQ(usage_text() + "Available plugins:\n   1. beta            - Second test plug-in\n \n", listed.out);
    EXPECT_EQ("", listed.err);

    // Here the fixture's folder can be used: with `-o` nothing is loaded until a word names a
    // plug-in, so its broken files cause no messages and standard error holds just the one line.
    vt_test::RunResult none = run({"-o", "-v", "2"});
    EXPECT_EQ(5, none.status);
    EXPECT_EQ(usage_text() + "No plugins have been loaded.\n"
                             "This is because you have selected on-demand plugin loading. To see a list of all\n"
                             "available plugins please re-run vtsafe without the --ondemand (or -o) option\n \n",
              none.out);
    EXPECT_EQ("Error: Incorrect usage\n", none.err);

    vt_test::RunResult version = run({"-V"});
    EXPECT_EQ(0, version.status);
    // Cuts the output at the first newline before searching, so the words found further down would
    // not pass. With no newline at all, `find` gives npos and the whole output counts as the first
    // line.
    EXPECT_NE(std::string::npos, version.out.substr(0, version.out.find('\n')).find("Console version"))
        << "the version is the first line:\n"
        << version.out;
}

// A link in a folder others may write could lead to any plug-in: it is not
// followed, whatever it leads to, and the error names the folder.
TEST_F(Vtsafe, APlugInLinkedFromAFolderOthersMayWriteIsNotLoaded)
{
    // The same plug-in is linked from a private folder in `UsageBytes` and is listed there, so the
    // mode of this folder is what makes the difference.
    std::string open = inst.path("open");
    std::filesystem::create_directories(open);
    // An explicit chmod is needed because the umask usually strips the write bits when a folder is
    // created. ASSERT stops the test here, since without those bits the checks below would say
    // nothing about the rule.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    std::filesystem::create_symlink(vt_test::Console::built_plugin("vtsafe_test_beta"), open + "/beta.plg");
    vt_test::RunResult listed = run({"-p", open, "-h"});
    EXPECT_NE(listed.err.find("Error: the plug-in '" + open + "/beta.plg' lies below \"" + open +
                              "\", which is writable by group or others; it is not loaded\n"),
              std::string::npos)
        << listed.err;
    // Neither the usage text nor the folder's name contains "beta", so any match would mean the
    // plug-in was listed.
    EXPECT_EQ(listed.out.find("beta"), std::string::npos) << listed.out;
}

// At most 1024 plug-ins: the folder's further entries are not loaded, and a
// word that would need loading fails without trying.
TEST_F(Vtsafe, PluginLimit)
{
    std::string many = inst.path("many");
    std::filesystem::create_directories(many);
    // One entry more than the limit, named b0 to b1024. All lead to the same file, so the limit
    // has to count folder entries, not distinct files or plug-in names.
    for (int i = 0; i < 1025; i++)
        std::filesystem::create_symlink(vt_test::Console::built_plugin("vtsafe_test_beta"),
                                        many + "/b" + std::to_string(i) + ".plg");
    vt_test::RunResult r = run({"-p", many, "-h"});
    // Going over the limit is no error: the surplus entry is left out and the list is still
    // printed.
    EXPECT_EQ(0, r.status);
    // The list is numbered from 1, so its last number shows how many were loaded: 1024 must be
    // there and 1025 must not.
    EXPECT_NE(r.out.find("1024. beta"), std::string::npos);
    EXPECT_EQ(r.out.find("1025."), std::string::npos);

    r = run({"-p", many, "nosuch"});
    EXPECT_EQ(2, r.status);
    // Equality instead of a search is the point here: an attempt to load nosuch.plg would add a
    // "failed to load '" line, as the `-o ch 4711` row shows.
    EXPECT_EQ("Error: Plugin 'nosuch' does not exist or has failed to load\n", r.err);
}

// The crash handler runs "bin/vtsafe ch <pid>": no plug-in is named "ch",
// so the console reports the unknown word and ends at once, without
// waiting for standard input.
TEST_F(Vtsafe, ChFromTheCrashHandlerEnds)
{
    // Written so that the `bin` folder exists; `create_symlink` does not create parent folders and
    // would throw.
    inst.write_file("bin/.keep", "");
    std::filesystem::create_symlink(vt_test::Console::program(), inst.path("bin/vtsafe"));
    vt_test::RunResult r = vt_test::run_program({kBin + "/vt_crash_helper", "ch", inst.root()}, {"VTCH=1"}, 20000);
    // This is the status of the helper, not of vtsafe, which ends with 2 for this word as the
    // direct run below shows. That vtsafe was started at all is seen from its message in the
    // helper's standard error.
    EXPECT_EQ(137, r.status) << r.err;
    EXPECT_NE(r.err.find("Error: Plugin 'ch' does not exist or has failed to load\n"), std::string::npos) << r.err;

    // Second half of the check: with standard input held open, a console that read it to the end
    // would hang until the timeout instead of returning 2. The number after `ch` is arbitrary, as
    // the lookup already fails on the first word.
    vt_test::RunOptions held;
    held.hold_input = true;
    held.timeout_ms = 20000;
    vt_test::RunResult direct = console.run({"ch", "4711"}, held);
    EXPECT_EQ(2, direct.status);
}

} // namespace
