// The documents that ship with the installation: each man page lints clean,
// names every option its program's help prints (and the console's page
// every command of every console plug-in, as the guide's reference does),
// and installs where man(1) reads it; every message of the suite that
// points at a document names one that ships.
#include <vt_test/console.h>
#include <vt_test/console_registry.h>
#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vt_test::RunResult;

const std::string kDocs = VT_TEST_SOURCE_DIR;

struct Page {
    const char *program;
    int section;
    std::string file() const { return std::string(program) + "." + std::to_string(section); }
    std::string source() const { return kDocs + "/man/" + file(); }
};

// One page per program of the installation.
const Page kPages[] = {
    {"vtregd", 8},  {"vtlogd", 8},      {"vtmond", 8},       {"vtscand", 8}, {"vtuprad", 8},    {"vtemagentd", 8},
    {"vtemclientd", 8}, {"vtsafe", 8}, {"vtsu", 8},         {"vtconsole", 1}, {"statgraph", 1},
};

const char *const kConsolePlugins[] = {"conf",    "info",    "lang",     "logger", "patch", "quarantine",
                                       "refresh", "registry", "snmp",    "stats",  "upra",  "vtem"};

std::string read_file(const std::string &path)
{
    return vt_test::TempInstall::read_file(path);
}

// The full path of an outside tool (programs are run without a shell):
// the first executable of that name along PATH or in the sbin folders,
// which a user's PATH may lack; the name itself when there is none, so
// that the run fails with status 127.
std::string tool(const std::string &name)
{
    const char *path = getenv("PATH");
    std::string folders = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin";
    std::istringstream in(folders);
    std::string folder;
    while (std::getline(in, folder, ':'))
        if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0)
            return folder + "/" + name;
    return name;
}

// The text without the overstrikes of bold and underline ("X\bX", "_\bX").
std::string without_overstrikes(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (i + 1 < text.size() && text[i + 1] == '\b') {
            i++;
            continue;
        }
        out += text[i];
    }
    return out;
}

// The page as mandoc renders it for a terminal wide enough that no command
// of a list is broken over two lines.
std::string rendered(const std::string &path)
{
    RunResult r = vt_test::run_program({tool("mandoc"), "-T", "ascii", "-O", "width=200", path});
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    return without_overstrikes(r.out);
}

// Every run of blanks and line ends as one blank, so that a command path
// matches however the text is laid out.
std::string one_line(const std::string &text)
{
    std::string out;
    for (char c : text) {
        bool blank = c == ' ' || c == '\t' || c == '\n';
        if (!blank)
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    return out;
}

// The option words of a text: words that start with "-" or "--" and a
// letter, at the start or after a blank, a comma, a bar or a bracket.
std::set<std::string> option_words(const std::string &text)
{
    static const std::regex word(R"((^|[\s,|\[(])(--?[A-Za-z][A-Za-z0-9-]*))");
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it)
        found.insert((*it)[2]);
    return found;
}

// The options a help text names: the option words of each line's first
// column, the text before the first run of two blanks (descriptions that
// mention other programs' options are not options of this one).
std::set<std::string> help_options(const std::string &help)
{
    std::set<std::string> found;
    std::istringstream in(help);
    std::string line;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos)
            continue;
        std::string column = line.substr(start, line.find("  ", start) - start);
        for (const std::string &w : option_words(column))
            found.insert(w);
    }
    return found;
}

// The command paths of `vtsafe --dumpcommandtree`: "<plugin>" for each
// plug-in and "<plugin> <word> ..." for each command, the word being the
// command's name or, without one, the first alternative of its pattern.
std::vector<std::string> command_paths(const std::string &dump)
{
    static const std::regex entry(R"((\S+) \((.*)\))");
    std::vector<std::string> paths;
    std::vector<std::string> stack;
    std::istringstream in(dump);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        size_t indent = line.find_first_not_of(' ');
        if (indent == 0) {
            stack = {line};
            paths.push_back(line);
            continue;
        }
        std::smatch m;
        std::string rest = line.substr(indent);
        if (!std::regex_match(rest, m, entry)) {
            ADD_FAILURE() << "unexpected line of the command tree: " << line;
            continue;
        }
        std::string word = m[2];
        if (word.empty()) {
            word = m[1];
            if (word.rfind("re:", 0) == 0)
                word = word.substr(3);
            word = word.substr(word.find_first_not_of('('));
            word = word.substr(0, word.find_first_of("|)"));
        }
        stack.resize(indent / 8);
        stack.push_back(word);
        std::string path;
        for (const std::string &w : stack)
            path += (path.empty() ? "" : " ") + w;
        paths.push_back(path);
    }
    return paths;
}

TEST(ManPages, LintCleanAlongTheirOwnManpath)
{
    // The references between the pages are looked up in a manpath of the
    // pages themselves. Style level is the strictest that applies: the
    // "base" rules of mandoc are those of one operating system's own pages.
    vt_test::TempInstall manpath;
    for (const Page &p : kPages) {
        std::string folder = manpath.path("man" + std::to_string(p.section));
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(p.source(), folder + "/" + p.file());
    }
    RunResult index = vt_test::run_program({tool("makewhatis"), manpath.root()});
    ASSERT_EQ(index.status, 0) << index.err;
    for (const Page &p : kPages) {
        RunResult r = vt_test::run_program({tool("mandoc"), "-M", manpath.root(), "-T", "lint", "-W", "style", p.source()});
        EXPECT_EQ(r.status, 0) << p.file();
        EXPECT_EQ(r.out + r.err, "") << p.file();
    }
}

TEST(ManPages, EveryOptionOfTheHelpIsInThePage)
{
    vt_test::TempInstall install;
    for (const Page &p : kPages) {
        RunResult help = vt_test::run_program({std::string(VT_TEST_BIN_DIR) + "/" + p.program, "-h"});
        std::set<std::string> options = help_options(help.out);
        ASSERT_TRUE(options.count("-h") && options.count("--help")) << p.program << " -h:\n" << help.out;
        std::set<std::string> documented = option_words(rendered(p.source()));
        for (const std::string &option : options)
            EXPECT_TRUE(documented.count(option)) << p.file() << " lacks " << option;
    }
}

TEST(ManPages, EveryConsoleCommandIsInTheConsolePageAndTheGuide)
{
    vt_test::TempInstall install;
    vt_test::Console console(install);
    for (const char *plugin : kConsolePlugins)
        console.add_plugin(plugin);
    RunResult tree = console.run({"--dumpcommandtree"});
    ASSERT_EQ(tree.status, 0) << tree.err;
    std::vector<std::string> paths = command_paths(tree.out);
    for (const char *plugin : kConsolePlugins)
        ASSERT_NE(std::find(paths.begin(), paths.end(), plugin), paths.end()) << plugin << " is not loaded";
    std::string page = one_line(rendered(kDocs + "/man/vtsafe.8"));
    std::string guide = one_line(read_file(kDocs + "/admin-guide.md"));
    for (const std::string &path : paths) {
        EXPECT_NE(page.find(path), std::string::npos) << "vtsafe.8 lacks \"" << path << "\"";
        EXPECT_NE(guide.find(path), std::string::npos) << "the guide lacks \"" << path << "\"";
    }
}

TEST(ManPages, InstalledWhereManReadsThem)
{
    vt_test::TempInstall prefix;
    RunResult install = vt_test::run_program(
        {VT_TEST_CMAKE_COMMAND, "--install", VT_TEST_BUILD_DIR, "--prefix", prefix.root(), "--component", "docs"});
    ASSERT_EQ(install.status, 0) << install.err;
    for (const Page &p : kPages) {
        std::string path = prefix.path("share/man/man" + std::to_string(p.section) + "/" + p.file());
        EXPECT_EQ(read_file(path), read_file(p.source())) << path;
        // man-db's sandbox is not available in every container.
        RunResult man = vt_test::run_program({tool("man"), "-l", path},
                                             {"MAN_DISABLE_SECCOMP=1", "MANWIDTH=100", "MANPAGER=cat", "PAGER=cat"});
        EXPECT_EQ(man.status, 0) << p.file() << ": " << man.err;
        EXPECT_TRUE(std::regex_search(without_overstrikes(man.out), std::regex(std::string("NAME\\s+") + p.program + " ")))
            << p.file() << ":\n" << man.out;
    }
    EXPECT_EQ(read_file(prefix.path("share/doc/admin-guide.md")), read_file(kDocs + "/admin-guide.md"));
}

// The documents a text names: "the 'x' man page", "the x(N) man page" and
// "the administrator's guide", as the files of this folder that ship them.
std::vector<std::string> named_documents(const std::string &text)
{
    static const std::regex quoted(R"(the '([a-z]+)' man page)");
    static const std::regex sectioned(R"(the ([a-z]+)\(([18])\) man page)");
    std::vector<std::string> files;
    for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it) {
        std::string name = (*it)[1];
        bool one = std::filesystem::exists(kDocs + "/man/" + name + ".1");
        files.push_back(kDocs + "/man/" + name + (one ? ".1" : ".8"));
    }
    for (std::sregex_iterator it(text.begin(), text.end(), sectioned), end; it != end; ++it)
        files.push_back(kDocs + "/man/" + std::string((*it)[1]) + "." + std::string((*it)[2]));
    if (one_line(text).find("the administrator's guide") != std::string::npos)
        files.push_back(kDocs + "/admin-guide.md");
    return files;
}

RunResult console_help(const std::vector<std::string> &words)
{
    vt_test::TempInstall install;
    vt_test::Console console(install);
    console.add_plugin(words[0]);
    std::vector<std::string> args{"help"};
    args.insert(args.end(), words.begin(), words.end());
    return console.run(args);
}

TEST(DocumentReferences, MessagesNameDocumentsThatShip)
{
    struct Case {
        const char *what;
        std::function<std::string()> text;
    };
    const Case cases[] = {
        {"vtregd without a settings file",
         [] {
             vt_test::TempInstall install;
             vt_test::DaemonProcess regd(install, std::string(VT_TEST_BIN_DIR) + "/vtregd", "vtregd", "vtregd.pid");
             RunResult r = regd.run({"-s"});
             return r.out + r.err;
         }},
        {"vtsafe help vtem", [] { return console_help({"vtem"}).out; }},
        {"vtsafe help vtem host", [] { return console_help({"vtem", "host"}).out; }},
        {"vtsafe help vtem update", [] { return console_help({"vtem", "update"}).out; }},
        {"vtsafe help vtem enable", [] { return console_help({"vtem", "enable"}).out; }},
        {"vtsafe help conf load", [] { return console_help({"conf", "load"}).out; }},
        {"vtsafe help conf save", [] { return console_help({"conf", "save"}).out; }},
        {"vtsafe help logger", [] { return console_help({"logger"}).out; }},
        {"vtsafe help stats", [] { return console_help({"stats"}).out; }},
        {"the head of a file written by vtsafe conf save",
         [] {
             vt_test::ConsoleRegistry reg;
             EXPECT_TRUE(reg.ok());
             reg.console.add_plugin("conf");
             std::string file = reg.install.path("etc/vtsettings.conf");
             RunResult r = reg.run({"conf", "save", file});
             EXPECT_EQ(r.status, 0) << r.err;
             return read_file(file);
         }},
    };
    for (const Case &c : cases) {
        std::string text = c.text();
        std::vector<std::string> files = named_documents(text);
        EXPECT_FALSE(files.empty()) << c.what << " names no document:\n" << text;
        for (const std::string &f : files)
            EXPECT_TRUE(std::filesystem::exists(f)) << c.what << " names " << f << ", which does not ship";
    }
}

} // namespace
