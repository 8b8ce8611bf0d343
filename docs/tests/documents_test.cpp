// The documents that ship with the installation: each man page lints clean,
// names every option its program's help prints, shows the help's usage as
// its synopsis and the help's option entries as they are printed (and the
// console's page every command of every console plug-in, as the guide's
// reference does), and installs where man(1) reads it; every message of the
// suite that points at a document names one that ships, and every message
// the guide's troubleshooting quotes is one that a program can print; the
// guide's row of a setting whose range and default the code defines once
// states that definition.
#include <vt_test/console.h>
#include <vt_test/console_registry.h>
#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include "core/base/error_table.h"
#include "core/settings/scan_depth.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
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
    {"vtemclientd", 8}, {"vtsafe", 8}, {"vtsu", 8},         {"vtconsole", 1}, {"vtscan", 1}, {"statgraph", 1},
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

// Every run of blanks and line ends as one blank, none at the ends, so that
// a command path matches however the text is laid out.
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
    if (!out.empty() && out.back() == ' ')
        out.pop_back();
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

// The usage line of a help text without its "Usage: ", the program named
// by its base name ("vtregd <option>"), its blanks as one_line leaves them.
std::string usage_line(const std::string &help)
{
    std::istringstream in(help);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Usage: ", 0) != 0)
            continue;
        std::string rest = line.substr(7);
        size_t end = rest.find(' ');
        std::string program = rest.substr(0, end);
        program = program.substr(program.rfind('/') + 1);
        return one_line(program + (end == std::string::npos ? "" : rest.substr(end)));
    }
    return "";
}

// The entries of the usage's list, as printed: the first column of each
// line after the usage line that has a description after a run of two
// blanks or a " - " ("-s, --start", "-i <path>", "login").
std::vector<std::string> usage_entries(const std::string &help)
{
    std::vector<std::string> entries;
    std::istringstream in(help);
    std::string line;
    bool after_usage = false;
    while (std::getline(in, line)) {
        if (!after_usage) {
            after_usage = line.rfind("Usage: ", 0) == 0;
            continue;
        }
        size_t start = line.find_first_not_of(' ');
        size_t gap = start == std::string::npos ? std::string::npos
                                                : std::min(line.find("  ", start), line.find(" - ", start));
        if (gap != std::string::npos)
            entries.push_back(line.substr(start, gap - start));
    }
    return entries;
}

// The text of a section of a page as mandoc renders it ("SYNOPSIS"): its
// lines up to the next section heading, its blanks as one_line leaves them.
std::string rendered_section(const std::string &page, const std::string &name)
{
    std::istringstream in(page);
    std::string line, text;
    bool inside = false;
    while (std::getline(in, line)) {
        bool heading = !line.empty() && line[0] != ' ';
        if (heading && inside)
            break;
        if (inside)
            text += line + "\n";
        inside = inside || line == name;
    }
    return one_line(text);
}

// The text of an HTML fragment as a terminal shows it: tags dropped, the
// entities mandoc writes decoded (its angle brackets, U+27E8 and U+27E9, as
// "<" and ">"), blanks as one_line leaves them.
std::string html_text(const std::string &html)
{
    static const std::regex tag("<[^>]*>");
    static const std::regex number("&#(x?)([0-9A-Fa-f]+);");
    std::string text = std::regex_replace(html, tag, "");
    std::string out;
    std::smatch m;
    while (std::regex_search(text, m, number)) {
        out += m.prefix();
        int code = std::stoi(m[2], nullptr, m[1].length() != 0 ? 16 : 10);
        out += code == 0x27E8 ? '<' : code == 0x27E9 ? '>' : code < 0x80 ? static_cast<char>(code) : '?';
        text = m.suffix();
    }
    out += text;
    for (auto [entity, c] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&nbsp;", " "}, {"&amp;", "&"}})
        for (size_t at; (at = out.find(entity)) != std::string::npos;)
            out.replace(at, strlen(entity), c);
    return one_line(out);
}

// One tag of a page's OPTIONS list, at any depth: its head and the text up
// to the next tag.
struct Tag {
    std::string head;
    std::string body;
};

std::vector<Tag> option_tags(const std::string &path)
{
    RunResult r = vt_test::run_program({tool("mandoc"), "-T", "html", path});
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    size_t start = r.out.find("id=\"OPTIONS\"");
    if (start == std::string::npos)
        return {};
    std::string html = r.out.substr(start, r.out.find("<h1", start) - start);
    std::vector<Tag> tags;
    for (size_t at = html.find("<dt"); at != std::string::npos;) {
        size_t head = html.find('>', at) + 1;
        size_t close = html.find("</dt>", head);
        size_t next = html.find("<dt", close);
        tags.push_back({html_text(html.substr(head, close - head)), html_text(html.substr(close, next - close))});
        at = next;
    }
    return tags;
}

std::string lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// The page shows what the program's help shows, in its words: the usage
// line is the synopsis and each option entry a tag of OPTIONS as printed.
// The page may say more in a tag's text; a tag the usage does not list says
// that it is not listed.
TEST(ManPages, SynopsisAndOptionsAreTheUsageAsPrinted)
{
    vt_test::TempInstall install;
    for (const Page &p : kPages) {
        RunResult help = vt_test::run_program({std::string(VT_TEST_BIN_DIR) + "/" + p.program, "-h"});
        std::string usage = usage_line(help.out);
        ASSERT_FALSE(usage.empty()) << p.program << " -h:\n" << help.out;
        EXPECT_EQ(rendered_section(rendered(p.source()), "SYNOPSIS"), usage) << p.file();
        std::vector<Tag> tags = option_tags(p.source());
        std::vector<std::string> entries = usage_entries(help.out);
        for (const std::string &entry : entries) {
            bool listed = std::any_of(tags.begin(), tags.end(), [&](const Tag &t) { return t.head == entry; });
            EXPECT_TRUE(listed || entry[0] != '-') << p.file() << " has no option \"" << entry << "\" as -h prints it";
        }
        for (const Tag &t : tags) {
            bool in_usage = std::find(entries.begin(), entries.end(), t.head) != entries.end();
            EXPECT_TRUE(in_usage || lower(t.body).find("not listed by") != std::string::npos)
                << p.file() << ": \"" << t.head << "\" is no entry of the usage and its text does not say so";
        }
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

// The string literals of a C or C++ source, each with the literals that
// directly follow it joined on ("a" "b" is "ab"), escapes read; comments
// and character literals are skipped.
std::vector<std::string> string_literals(const std::string &src)
{
    std::vector<std::string> literals;
    bool joining = false;
    size_t i = 0;
    while (i < src.size()) {
        char c = src[i];
        if (src.compare(i, 2, "//") == 0) {
            i = src.find('\n', i);
        } else if (src.compare(i, 2, "/*") == 0) {
            i = src.find("*/", i + 2);
            i = i == std::string::npos ? i : i + 2;
        } else if (c == '\'' && (i == 0 || !isalnum(static_cast<unsigned char>(src[i - 1])))) {
            for (i++; i < src.size() && src[i] != '\''; i++)
                i += src[i] == '\\' ? 1 : 0;
            i++;
            joining = false;
        } else if (c == '"') {
            std::string text;
            if (i > 0 && src[i - 1] == 'R') {
                size_t open = src.find('(', i);
                std::string close = ")" + src.substr(i + 1, open - i - 1) + "\"";
                size_t end = src.find(close, open);
                text = src.substr(open + 1, end - open - 1);
                i = end == std::string::npos ? end : end + close.size();
            } else {
                for (i++; i < src.size() && src[i] != '"'; i++) {
                    if (src[i] == '\\' && i + 1 < src.size()) {
                        char e = src[++i];
                        text += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                    } else {
                        text += src[i];
                    }
                }
                i++;
            }
            if (joining)
                literals.back() += text;
            else
                literals.push_back(text);
            joining = true;
        } else {
            joining = joining && isspace(static_cast<unsigned char>(c));
            i++;
        }
    }
    return literals;
}

// The texts a program can print, as windows over the literals of every
// source the installation is built from (not the tests, stand-ins,
// benchmarks and fuzzers, nor build or staging folders): each literal with
// the two that follow it in its file, apart by a byte that no message holds,
// so that a placeholder may stand for what a program puts between literals
// ("cannot save the settings file \"" + file + "\": ").
std::vector<std::string> product_texts()
{
    namespace fs = std::filesystem;
    static const std::set<std::string> skipped = {"tests", "testsupport", "stand-ins", "bench", "fuzz", "docs"};
    fs::path root = fs::path(kDocs).parent_path();
    std::vector<std::string> texts;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = it->path().filename().string();
        if (it->is_directory()) {
            bool top = it.depth() == 0;
            if (skipped.count(name) || name[0] == '.' ||
                (top && (name.rfind("build", 0) == 0 || name.rfind("stage", 0) == 0)))
                it.disable_recursion_pending();
            continue;
        }
        std::string ext = it->path().extension().string();
        if (ext != ".cpp" && ext != ".c" && ext != ".h")
            continue;
        std::vector<std::string> literals = string_literals(read_file(it->path().string()));
        for (size_t i = 0; i < literals.size(); i++) {
            std::string window = one_line(literals[i]);
            for (size_t next = i + 1; next < literals.size() && next <= i + 2; next++)
                window += '\x01' + one_line(literals[next]);
            texts.push_back(window);
        }
    }
    return texts;
}

// The messages the guide's Troubleshooting quotes: the first cells of the
// rows of its tables headed "message".
std::vector<std::string> troubleshooting_messages(const std::string &guide)
{
    size_t start = guide.find("\n## Troubleshooting");
    std::string section = guide.substr(start, guide.find("\n## ", start + 1) - start);
    std::vector<std::string> messages;
    std::istringstream in(section);
    std::string line;
    bool in_table = false;
    while (std::getline(in, line)) {
        if (line.rfind("| message |", 0) == 0) {
            in_table = true;
            continue;
        }
        in_table = in_table && line.rfind("|", 0) == 0;
        if (!in_table || line.rfind("|---", 0) == 0)
            continue;
        messages.push_back(line.substr(2, line.find(" | ") - 2));
    }
    return messages;
}

// One part of a quoted message: its longest piece of text, and the part
// with its placeholders matching any text.
struct MessagePart {
    std::string longest;
    std::regex pattern;
};

// A quoted message as parts, split at ": " (the parts a program may print
// from different texts: "Error: " and the reason); placeholders are "*file*"
// and "...". Parts that are placeholders only are left out.
std::vector<MessagePart> message_parts(const std::string &message)
{
    static const std::regex placeholder(R"(\*[^*]+\*|\.\.\.)");
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::vector<MessagePart> parts;
    std::string text = one_line(message);
    for (size_t at = 0; at <= text.size();) {
        size_t colon = text.find(": ", at);
        std::string part = text.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        at = colon == std::string::npos ? text.size() + 1 : colon + 2;
        std::string pattern, longest;
        std::sregex_token_iterator it(part.begin(), part.end(), placeholder, {-1, 0}), end;
        for (int i = 0; it != end; ++it, ++i) {
            std::string piece = *it;
            if (i % 2 == 1) {
                pattern += ".*";
                continue;
            }
            pattern += std::regex_replace(piece, special, "\\$&");
            if (piece.size() > longest.size())
                longest = piece;
        }
        if (longest.find_first_not_of(' ') != std::string::npos)
            parts.push_back({longest, std::regex(pattern)});
    }
    return parts;
}

TEST(DocumentReferences, TroubleshootingQuotesMessagesTheProgramsPrint)
{
    std::vector<std::string> messages = troubleshooting_messages(read_file(kDocs + "/admin-guide.md"));
    ASSERT_GT(messages.size(), 40u) << "the guide's troubleshooting tables are not where this test looks";
    std::vector<std::string> texts = product_texts();
    for (const std::string &message : messages)
        for (const MessagePart &part : message_parts(message)) {
            bool found = std::any_of(texts.begin(), texts.end(), [&](const std::string &t) {
                return t.find(part.longest) != std::string::npos && std::regex_search(t, part.pattern);
            });
            EXPECT_TRUE(found) << "the guide quotes \"" << message << "\", which no program prints";
        }
}

// vtscand and the engine module take "ScanDepth" from one definition; the
// default settings file is made from the guide's table, so a guide that
// drifted from it would install another default than the programs use.
TEST(GuideSettings, ScanDepthRowStatesTheCodesRangeAndDefault)
{
    std::istringstream guide(read_file(kDocs + "/admin-guide.md"));
    std::string row;
    for (std::string line; std::getline(guide, line);)
        if (line.rfind("| `/VTUX/ScanDaemon/ScanDepth` |", 0) == 0)
            row = line;
    ASSERT_FALSE(row.empty()) << "no row of ScanDepth in the guide";
    EXPECT_NE(row.find("| `" + std::to_string(vt::kScanDepthDefault) + "` |"), std::string::npos) << row;
    EXPECT_NE(row.find("(" + std::to_string(vt::kScanDepthLowest) + " to " + std::to_string(vt::kScanDepthDeepest) +
                       ")"),
              std::string::npos)
        << row;
}

// Each row of the guide's table of result codes gives a name, its number as
// the programs print it and in hexadecimal, all three as the one table of
// codes has them.
TEST(GuideSettings, ResultCodesAreTheTablesNamesAndNumbers)
{
    std::istringstream guide(read_file(kDocs + "/admin-guide.md"));
    static const std::regex row(R"(^\| (VT_[A-Z_]+) \| (-?[0-9]+) \(0x([0-9A-F]{8})\) \| .+ \|$)");
    int rows = 0;
    for (std::string line; std::getline(guide, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row))
            continue;
        rows++;
        auto code = static_cast<core_error_code>(std::stoul(m[3].str(), nullptr, 16));
        EXPECT_EQ(vt::error_name(code), m[1].str()) << line;
        EXPECT_EQ(std::to_string(static_cast<int32_t>(code)), m[2].str()) << line;
    }
    EXPECT_GE(rows, 8) << "the guide's table of result codes is not where this test looks";
}

// The quarantines the guide says an installation configures are those of
// its own settings table, from which the build makes the default file.
TEST(GuideSettings, TheQuarantinesItSaysAreConfiguredAreThoseOfTheDefaultSettings)
{
    const std::string guide = one_line(read_file(kDocs + "/admin-guide.md"));
    static const std::regex row(R"(\| `/VTUX/Quarantine/Directories/([a-z]+)/)");
    std::set<std::string> in_table;
    for (std::sregex_iterator it(guide.begin(), guide.end(), row), end; it != end; ++it)
        in_table.insert((*it)[1]);
    ASSERT_FALSE(in_table.empty()) << "no quarantine rows in the guide's settings table";

    static const std::regex sentence(R"(the installation configures ((`[a-z]+`(, | and )?)+))");
    std::smatch said;
    ASSERT_TRUE(std::regex_search(guide, said, sentence)) << "the guide names no configured quarantines";
    std::set<std::string> named;
    const std::string list = said[1];
    static const std::regex name("`([a-z]+)`");
    for (std::sregex_iterator it(list.begin(), list.end(), name), end; it != end; ++it)
        named.insert((*it)[1]);
    EXPECT_EQ(named, in_table);
}

} // namespace
