// statgraph as a program: listing, dumping and drawing statistics files
// written with the project's own writer, its command-line errors and
// statuses, its usage text, and charts that cannot be written.
#include <vt_test/daemon_process.h>
#include <vt_test/png_pixels.h>
#include <vt_test/stats_file.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vt_test::Rgba;
using vt_test::RunResult;

// Runs the built tool as a separate program and checks what a caller can see: the status, both
// output streams and the PNG file. A test writes its input with stats_file, starts the tool with
// run and, for a drawing, decodes the picture with chart to compare pixels. The files a test makes
// live in the fixture's own temporary installation, so tests share no data. Messages are mostly
// compared whole, so a changed wording in the tool must be changed here too.
const std::string kStatgraph = VT_TEST_BIN_DIR "/statgraph";

constexpr Rgba kRed = {255, 0, 0, 255};
// The top edge of the area in a one-column chart; the fill below it is kRed.
constexpr Rgba kDarkRed = {195, 0, 0, 255};
constexpr Rgba kGreen = {0, 255, 0, 255};

// Ends every item with a newline, the last one too, as the tool ends its rows.
std::string lines(const std::vector<std::string> &items)
{
    std::string out;
    for (const std::string &i : items)
        out += i + "\n";
    return out;
}

// The test framework builds a new fixture for each test, so every test starts with a fresh
// installation.
class Statgraph : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The product user is the owner of the installed core library: us.
        install.write_file("var/lib/libvtux.so", "");
        // Writing this empty file makes the folder that stats_file puts its files into.
        install.write_file("var/stats/.keep", "");
    }

    // A statistics file below the installation, written through the writer.
    std::string stats_file(const std::string &name, const std::vector<std::string> &columns,
                           const std::vector<std::vector<uint32_t>> &rows)
    {
        const std::string path = install.path("var/stats/" + name);
        // A fatal assertion cannot be used in a function that returns a value, so a failed write
        // is recorded and the test goes on.
        EXPECT_TRUE(vt_test::write_stats_file(path, columns, rows));
        return path;
    }

    // Takes the arguments without the program; the path is put in front of the local copy. An
    // empty list therefore starts the tool with no arguments at all.
    static RunResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), kStatgraph);
        return vt_test::run_program(args);
    }

    static vt_test::PngPixels chart(const std::string &path)
    {
        // The whole file is read and decoded at once; a picture that does not decode is recorded
        // as a failure with its path.
        vt_test::PngPixels png = vt_test::decode_png(vt_test::TempInstall::read_file(path));
        EXPECT_TRUE(png.ok()) << path;
        return png;
    }

    // Uses lstat so that a symbolic link counts as existing even when its target does not.
    static bool exists(const std::string &path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    vt_test::TempInstall install;
};

TEST_F(Statgraph, ListPrintsTheColumnsInFileOrder)
{
    // The names are in neither alphabetical nor reverse order, so a tool that sorted them would
    // fail here.
    const std::string path = stats_file("list.stats", {"zeta", "alpha", "mid"}, {{1, 2, 3}});
    const RunResult r = run({"--list", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "zeta\nalpha\nmid\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run({"-l", path}).out, r.out);
}

// The window is the last 288 rows; the file holds 3, so 285 zero rows come
// first. An unknown column reads as zeros.
TEST_F(Statgraph, DumpPrintsTheRowsOfTheWindow)
{
    // The value 4000000000 is above the signed 32-bit maximum of 2147483647, so printing it as a
    // signed number would show. It also fills the ten-character column completely. The dump below
    // asks for the columns in the opposite order to the file, and the output must follow the
    // request.
    const std::string path = stats_file("dump.stats", {"mails", "spam"}, {{7, 1}, {4000000000u, 2}, {12, 3}});
    const RunResult r = run({"--dump", path, "24_hours", "spam,mails"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = {"288 entries"};
    for (int i = 0; i < 285; i++)
        want.push_back("          0          0");
    want.push_back("          1          7");
    want.push_back("          2 4000000000");
    want.push_back("          3         12");
    EXPECT_EQ(r.out, lines(want));

    // An hour is 12 rows, so a row covers 300 seconds. A week is 7 * 288 = 2016 rows, and three
    // years of 365 days are 3 * 365 * 288 = 315360.
    for (const auto &[interval, entries] : std::vector<std::pair<std::string, std::string>>{
             {"1_hour", "12 entries\n"}, {"1_week", "2016 entries\n"}, {"3_years", "315360 entries\n"}}) {
        const RunResult w = run({"--dump", path, interval, "mails"});
        ASSERT_EQ(w.status, 0) << interval;
        EXPECT_EQ(w.out.substr(0, w.out.find('\n') + 1), entries);
        // stol reads the number at the start of the expected line and stops at the space; the
        // added 1 is the newline of the "entries" line itself.
        EXPECT_EQ(std::count(w.out.begin(), w.out.end(), '\n'), std::stol(entries) + 1) << interval;
    }
}

TEST_F(Statgraph, CommandLineErrorsAndStatuses)
{
    const std::string file = stats_file("args.stats", {"a", "b"}, {{1, 2}});
    const std::string out = install.path("out.png");
    const std::string syntax = "Syntax error\n \n";
    std::string many;
    // Builds c0 to c16, 17 names and so one above the limit. They need not exist in the file,
    // because the limit is checked before it is opened.
    for (int i = 0; i < 17; i++)
        many += (i ? "," : "") + std::string("c") + std::to_string(i);
    // One run and its expected result. The flag usage is false for errors found after the command
    // line was accepted, since the tool then returns its status without the usage text.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        bool usage = true; // printed on standard output after the error
    };
    // Status 255 is a syntax error, 2 an invalid interval, and 1 an unknown action, a missing
    // command or a file that does not open. The rows that leave out one option give all the
    // others, so that only its message is due. The row with 17 columns passes the same list as
    // titles, as unequal counts would be reported first. A final "-t" without a value counts as
    // not given, and "1_Hour" shows that interval names are case-sensitive.
    const std::vector<Case> cases = {
        {{"-d", "-i", file, "-o", out, "-c", "a,b", "-n", "x", "-t", "1_hour"},
         255,
         "You have specified 2 column names and 1 column titles\n" + syntax},
        {{"-d", "-o", out, "-c", "a", "-n", "x", "-t", "1_hour"}, 255, "You must specify the desired input file\n" + syntax},
        {{"-d", "-i", file, "-c", "a", "-n", "x", "-t", "1_hour"}, 255, "You must specify the desired output file\n" + syntax},
        {{"-d", "-i", file, "-o", out, "-n", "x", "-t", "1_hour"}, 255, "You must specify the desired columns\n" + syntax},
        {{"-d", "-i", file, "-o", out, "-c", "a", "-t", "1_hour"}, 255,
         "You must specify the desired column titles\n" + syntax},
        {{"-d", "-i", file, "-o", out, "-c", "a", "-n", "x"}, 255, "You must specify the desired interval\n" + syntax},
        {{"-d", "-i", file, "-o", out, "-c", "a", "-n", "x", "-t"}, 255,
         "You must specify the desired interval\n" + syntax},
        {{"-d", "-i", file, "stray"}, 255, "Invalid option 'stray'\n" + syntax},
        {{"-d", "-i", file, "-o", out, "-c", many, "-n", many, "-t", "1_hour"}, 255,
         "You have specified 17 columns; a chart holds at most 16\n" + syntax},
        {{"--dump", file, "1_hour"}, 255, "You must specify the desired columns\n" + syntax},
        {{"-l"}, 255, "You must specify the desired input file\n" + syntax},
        {{"-d", "-i", file, "-o", out, "-c", "a", "-n", "x", "-t", "2_hours"}, 2, "Invalid interval: '2_hours'\n", false},
        {{"--dump", file, "1_Hour", "a"}, 2, "Invalid interval: '1_Hour'\n", false},
        {{"-d", "-i", install.path("none.stats"), "-o", out, "-c", "a", "-n", "x", "-t", "1_hour"}, 1,
         "Failed to open input file '" + install.path("none.stats") + "'\n", false},
        {{"-z"}, 1, "Unknown action '-z'\n \n"},
        {{"--draw2"}, 1, "Unknown action '--draw2'\n \n"},
        {{}, 1, ""},
        {{"-h"}, 0, ""},
        {{"--help", "extra"}, 0, ""},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args)
            line += a + " ";
        // Names the arguments of the failing row in the test's report.
        SCOPED_TRACE(line);
        const RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // Works in both directions: usage text that is missing and usage text that should not be
        // there both fail.
        EXPECT_EQ(r.out.find("Usage: ") != std::string::npos, c.usage);
        // All rows share one output path, and none of them gets as far as creating it.
        EXPECT_FALSE(exists(out));
    }
}

TEST_F(Statgraph, UsageTextAndVersionLine)
{
    const RunResult version = run({"-V"});
    ASSERT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("Statistics Chart Tool version "), std::string::npos) << version.out;
    std::ifstream in(VT_TEST_SOURCE_DIR "/tests/usage.txt");
    std::stringstream golden;
    golden << in.rdbuf();
    std::string want = golden.str();
    // The stored text has a mark of 9 characters where the tool prints its own path, which differs
    // between build folders. If the mark or the whole file were missing, find would return npos
    // and replace would throw, so the test cannot pass by accident.
    want.replace(want.find("@PROGRAM@"), 9, kStatgraph);
    const RunResult help = run({"--help"});
    ASSERT_EQ(help.status, 0);
    // The help begins with the version line, which is taken from the run above so that the stored
    // text need not change with each version.
    EXPECT_EQ(help.out, version.out + want);
    // Without arguments the tool prints the same text, though it ends with status 1 instead of 0.
    EXPECT_EQ(run({}).out, help.out);
}

TEST_F(Statgraph, DamagedFilesAreNotRead)
{
    // One file holds 2000 bytes of text, the other only 100 zero bytes. All three commands that
    // read a file must refuse both with the same message.
    install.write_file("var/stats/bad.stats", std::string(2000, 'x'));
    install.write_file("var/stats/short.stats", std::string(100, '\0'));
    for (const char *name : {"bad.stats", "short.stats"}) {
        const std::string path = install.path(std::string("var/stats/") + name);
        const std::string err = "Failed to open input file '" + path + "'\n";
        for (const auto &args : std::vector<std::vector<std::string>>{
                 {"-l", path},
                 {"--dump", path, "1_hour", "a"},
                 {"-d", "-i", path, "-o", install.path("x.png"), "-c", "a", "-n", "A", "-t", "1_hour"}}) {
            const RunResult r = run(args);
            EXPECT_EQ(r.status, 1) << args[0] << " " << name;
            EXPECT_EQ(r.err, err);
        }
    }
    EXPECT_FALSE(exists(install.path("x.png")));
}

// A column name the file does not hold, wherever it stands in the list,
// fails before anything is drawn or printed.
TEST_F(Statgraph, UnknownColumnsAreNotReadAsZeros)
{
    const std::string path = stats_file("c.stats", {"mails", "spam"}, {{1, 2}});
    const std::string png = install.path("c.png");
    // Each list of titles is as long as its list of columns; otherwise drawing would stop earlier,
    // at the unequal counts, with status 255.
    const struct {
        const char *columns, *titles;
    } cases[] = {
        {"nothere", "N"},
        {"mails,nothere", "M,N"},
        {"nothere,spam", "N,S"},
        {"mails,", "M,E"}, // an empty name
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.columns);
        for (const auto &args : std::vector<std::vector<std::string>>{
                 {"-d", "-i", path, "-o", png, "-c", c.columns, "-n", c.titles, "-t", "1_hour"},
                 {"--dump", path, "1_hour", c.columns}}) {
            const RunResult r = run(args);
            EXPECT_EQ(r.status, 2) << args[0];
            EXPECT_EQ(r.err, "Failed to read data from the input file\n") << args[0];
            // Empty output shows that the dump refuses the names before it prints its line with
            // the number of entries.
            EXPECT_EQ(r.out, "") << args[0];
        }
        EXPECT_FALSE(exists(png));
    }
}

TEST_F(Statgraph, OneColumnIsAFilledRedArea)
{
    // Twelve equal rows fill the one-hour window exactly, so no zero rows come first and the area
    // has the same height across the whole plot.
    const std::string path = stats_file("one.stats", {"mails"}, std::vector<std::vector<uint32_t>>(12, {40}));
    const std::string png_path = install.path("one.png");
    const RunResult r = run({"-d", "-i", path, "-o", png_path, "-c", "mails", "-n", "Mails", "-t", "1_hour"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A successful drawing prints nothing on either stream.
    EXPECT_EQ(r.out + r.err, "");
    const auto png = chart(png_path);
    // The size is asserted first, because the pixel positions below hold only for a picture of 550
    // by 172.
    ASSERT_EQ(png.width, 550u);
    ASSERT_EQ(png.height, 172u);
    // 40 rows above the x axis at y = 112, over all 462 plot columns.
    for (uint32_t x = 76; x <= 537; x++) {
        // y grows downwards, so the top edge of the value 40 is at 112 - 40 = 72, and y = 111 is
        // the lowest row above the axis.
        ASSERT_EQ(png.at(x, 72), kDarkRed) << x;
        ASSERT_EQ(png.at(x, 111), kRed) << x;
    }
}

TEST_F(Statgraph, TwoColumnsAreRedAndGreenLines)
{
    // Constant columns give level lines, so one y position for each line can be checked over the
    // full width. The colours follow the order given with -c: red first, then green.
    const std::string path = stats_file("two.stats", {"low", "high"}, std::vector<std::vector<uint32_t>>(12, {10, 40}));
    const std::string png_path = install.path("two.png");
    const RunResult r = run({"-d", "-i", path, "-o", png_path, "-c", "low,high", "-n", "Low,High", "-t", "1_hour"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto png = chart(png_path);
    for (uint32_t x = 76; x <= 537; x++) {
        ASSERT_EQ(png.at(x, 111), kRed) << x;  // the smallest value, row 1
        ASSERT_EQ(png.at(x, 25), kGreen) << x; // the largest, the plot's top
        ASSERT_NE(png.at(x, 100), kRed) << x;  // lines, not areas
    }
}

TEST_F(Statgraph, DefaultTitlesAreTimeMailsAndTheProductTitle)
{
    const std::string path = stats_file("titles.stats", {"mails"}, {{3}, {9}});
    // Data, column and interval stay the same in every call, so pictures can differ only through
    // the extra title options.
    auto draw = [&](const std::string &out, std::vector<std::string> extra) {
        std::vector<std::string> args = {"-d", "-i", path, "-o", install.path(out), "-c", "mails", "-n", "M", "-t",
                                         "6_hours"};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return chart(install.path(out));
    };
    const auto defaults = draw("defaults.png", {});
    const auto given = draw("given.png", {"-x", "Time", "-y", "Mails", "-T", "Vantrel Statistics"});
    const auto long_names =
        draw("long.png", {"--xtitle", "Time", "--ytitle", "Mails", "--graphtitle", "Vantrel Statistics"});
    // Comparing whole pictures checks the titles without reading text from pixels: giving the
    // defaults by hand, in short or long form, must change nothing.
    EXPECT_EQ(defaults.rgba, given.rgba);
    EXPECT_EQ(defaults.rgba, long_names.rgba);
    // The counterpart of the equal pictures above: changing any one title must change the picture,
    // which would not happen if that title were never drawn. Each turn overwrites the same file.
    for (const auto &other : {std::vector<std::string>{"-x", "Hour"}, std::vector<std::string>{"-y", "Spam"},
                              std::vector<std::string>{"-T", "Other"}})
        EXPECT_NE(draw("other.png", other).rgba, defaults.rgba) << other[0];
}

// Output that cannot be created or written: the reason on standard error,
// status 3, and no file left behind (a device is never removed).
TEST_F(Statgraph, ChartsThatCannotBeWrittenFail)
{
    const std::string path = stats_file("w.stats", {"mails"}, {{5}});
    install.write_file("plain-file", "");
    auto draw = [&](const std::string &out) {
        return run({"-d", "-i", path, "-o", out, "-c", "mails", "-n", "M", "-t", "1_hour"});
    };
    const std::string missing = install.path("no-such-folder/c.png");
    RunResult r = draw(missing);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Failed to create the output file '" + missing + "': No such file or directory\n");
    EXPECT_FALSE(exists(missing));
    // Here a plain file stands where a folder is needed, so the output cannot be created either.
    const std::string under_file = install.path("plain-file/c.png");
    EXPECT_EQ(draw(under_file).status, 3);

    // Linux lets this device be opened but fails writes to it for lack of space, so the error
    // comes from the write step and not from creating the file.
    r = draw("/dev/full");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Failed to write the output file '/dev/full': No space left on device\n");
    // The tool removes a failed output only when it is a regular file, so the device must still be
    // there.
    EXPECT_TRUE(exists("/dev/full"));

    // A file size limit stops the write part-way; the partial file goes.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
    // without special rights.
    struct rlimit small = old_limit;
    small.rlim_cur = 600;
    // The signal's default action would end the tool before it could report anything. Ignored
    // signals and limits pass to child processes, so the tool sees its write fail with "File too
    // large" instead.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string cut = install.path("cut.png");
    r = draw(cut);
    // The limit also applies to the test process, so it is lifted before the results are checked.
    // The signal stays ignored until the limit is gone.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Failed to write the output file '" + cut + "': File too large\n");
    EXPECT_FALSE(exists(cut));
}

} // namespace
