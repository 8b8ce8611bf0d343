// vtconsole as a real process: its options; file mode against vtregd,
// vtlogd, vtscand (engine stand-in) and the file daemon's stand-in; mail
// mode and the misc daemon against the mail-daemon stand-in (staged as
// vtmaild and vtmiscd); split mode with the splitting library's stand-in;
// send mode against the SMTP test server on port 25 in a private network
// namespace.
#include <vt_test/daemon_process.h>
#include <vt_test/mail_daemon.h>
#include <vt_test/netns.h>
#include <vt_test/scan_stack.h>
#include <vt_test/settings_file.h>
#include <vt_test/smtp_server.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using vt_test::TempInstall;

const std::string kBin = VT_TEST_BIN_DIR;

// The EICAR test string, which virus scanners report by convention, is joined at run time and so
// does not stand in one piece in this source. The doubled backslash is a single character of the
// string.
std::string test_virus()
{
    std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    return s + "EICAR-STANDARD-ANTIVIRUS-" + "TEST-FILE!$H+H*";
}

// Runs the built program as a child process, so a test sees only its exit status and its two
// output streams. Entries in env are handed to that run, as the split test does for its log.
vt_test::RunResult vtconsole(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    std::vector<std::string> argv{kBin + "/vtconsole"};
    argv.insert(argv.end(), args.begin(), args.end());
    return vt_test::run_program(argv, env, 60000);
}

// An empty part is found at position 0 of every text, so asking for "" is always true. The option
// table relies on this for streams it makes no claim about.
bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The search goes on one character after each match, so overlapping matches would count
// separately. The fragments used here cannot overlap themselves.
size_t occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// A final line break does not produce an extra empty line, so the number of lines equals the
// number of records in a log.
Lines lines_of(const std::string &path)
{
    std::istringstream in(TempInstall::read_file(path));
    Lines lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// ---- options ----

struct OptionCase {
    std::vector<std::string> args;
    int status;
    std::string out; // fragment of standard output ("" for none)
    std::string err; // fragment of standard error ("" for none)
};

TEST(VtconsoleOptions, MessagesAndStatus)
{
    TempInstall inst;
    // Order matters in several rows. "-m -h" prints the help while "-h -s" is refused, and
    // --filedactions before --disinfect gives another message than --quarantine before
    // --filedactions. An option placed after the file, as in "-m a.eml -v", leaves the mode
    // without files.
    const std::vector<OptionCase> cases = {
        {{}, 1, "", "Nothing to do\n"},
        {{"-h"}, 0, "Usage: vtconsole <option[ argument[s]]> <file[s]>\nOptions:\n  -h, --help", ""},
        {{"-h"},
         0,
         "\n\nAgent ids:\n  vtsmtpd (1004), cgate (1204), courier (1654), milter (1104), postfix (1054), "
         "qmail (1154)\n",
         ""},
        {{"-h"}, 0, "      --sender <sender>           The mail sender (default: test@", ""},
        {{"-h"}, 0, "  -c, --count                     Maximum number of files to process\n", ""},
        {{"-m", "-h"}, 0, "Usage: vtconsole", ""},
        {{"-V"}, 0, "Command-line Scan Client version 1.0.0.0 (1)\nCopyright (c) Vantrel.", ""},
        {{"-f", "-m"}, 1, "", "Error: can not use -f, -V and -m at the same time\n"},
        {{"-h", "-s"}, 1, "", "Error: can not use -f, -V and -m at the same time\n"},
        {{"-m", "--split-mail"}, 1, "", "Error: can not use '-f', '-m' and '--split-mail' at the same time\n"},
        {{"--filedactions", "delete", "--disinfect"}, 1, "", "Error: cannot use --disinfect with --filedactions\n"},
        {{"--filedactions", "delete", "--delete"}, 1, "", "Error: cannot use --delete with --filedactions\n"},
        {{"--filedactions", "delete", "--quarantine"}, 1, "", "Error: cannot use --quarantine with --filedactions\n"},
        {{"--quarantine", "--filedactions", "x"},
         1,
         "",
         "Error: cannot use --disinfect, --delete or --quarantine with --filedactions\n"},
        {{"--filedactions", "a", "--filedactions", "b"}, 1, "", "Error: vtfiled actions string already set\n"},
        {{"--filedactions"}, 1, "", "Error: expected vtfiled actions\n"},
        {{"--sender"}, 1, "", "Error: expected sender address\n"},
        {{"--recipient"}, 1, "", "Error: expected recipiet(s) address(es)\n"},
        {{"--agent"}, 1, "", "Error: expected agent id\n"},
        {{"--agent", "999"}, 1, "", "Error: unkown agent id (999)\n"},
        {{"--agent", "exim"}, 1, "", "Error: unknown agent \"exim\"\n"},
        // Numbers as strtol reads them: blanks and one sign before the digits.
        {{"--agent", " +999"}, 1, "", "Error: unkown agent id (999)\n"},
        {{"--agent", "\t-5"}, 1, "", "Error: unkown agent id (-5)\n"},
        {{"--agent", "4294967297"}, 1, "", "Error: unknown agent \"4294967297\"\n"}, // beyond 32 bits: a name
        {{"--agent", "999 "}, 1, "", "Error: unknown agent \"999 \"\n"},
        {{"-i"}, 1, "", "Error: expected install path\n"},
        {{"--scan-depth"}, 1, "", "Error: expected scan depth value\n"},
        {{"--scan-depth", "4x"}, 1, "", "Error: invalid value (4x)\n"},
        {{"-p"}, 1, "", "Error: expected name pattern\n"},
        {{"--remote-ip"}, 1, "", "Error: expected an IP address\n"},
        {{"--server"}, 1, "", "Error: expected a server name or an IP address\n"},
        {{"-c"}, 1, "", "Error: expected a number\n"},
        {{"-c", "0"}, 1, "Error: invalid number (0)\n", ""},
        {{"-Q", "--count", "many"}, 1, "Error: invalid number (many)\n", ""},
        {{"-x"}, 1, "Command-line Scan Client version", "Error: unknown option `-x'\n"},
        {{"-f", "-"}, 1, "Usage: vtconsole", "Error: unknown option `-'\n"},
        {{"-m"}, 1, "", "Error: no files to scan\n"},
        {{"-m", "a.eml", "-v"}, 1, "", "Error: no files to scan\n"},
        {{"-M", "-m"}, 1, "", "Error: no files to scan\n"},
        {{"-s", "--sender", "a@b", "--recipient", "c@d"},
         255,
         "",
         "please specify the server address (see help for details)\n"},
        {{"-s", "--server", "h"}, 255, "", "please specify a sender (see help for details)\n"},
        {{"-s", "--sender", "a@b", "--server", "h"}, 255, "", "please specify a recipient (see help for details)\n"},
        {{"-Q", "-s", "--server", "h"}, 255, "", ""},
        {{"--split-mail", "/nonexistent"}, 1, "", "Warning: stat() has failed on \"/nonexistent\" (2 : "},
        {{"--split-mail", "/"}, 1, "", "Warning: \"/\" is not a regular file\n"},
        {{"-Q", "--split-mail", "/"}, 1, "", ""},
    };
    for (const OptionCase &c : cases) {
        // Only a label: it puts the full command line into the message of a failed row.
        std::string line;
        for (const std::string &a : c.args)
            line += " " + a;
        SCOPED_TRACE("vtconsole" + line);
        vt_test::RunResult r = vtconsole(c.args);
        EXPECT_EQ(c.status, r.status) << r.err;
        // With two empty fragments the searches below succeed whatever was printed. A failing run
        // that should be silent therefore needs this explicit check of standard error.
        if (c.out.empty() && c.err.empty() && c.status != 0) {
            EXPECT_EQ("", r.err); // quiet
        }
        EXPECT_TRUE(has(r.out, c.out)) << "stdout lacks: " << c.out << "\n" << r.out;
        EXPECT_TRUE(has(r.err, c.err)) << "stderr lacks: " << c.err << "\n" << r.err;
    }
}

// ---- file mode ----

class FileMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        inst.write_file("var/lib/vtfiled/.keep", "");
        virus = file("tree/virus.txt", "head " + test_virus() + " tail\n");
        risk = file("tree/risk.txt", "data VTCORE-TEST-RISKWARE data\n");
        clean = file("tree/clean.txt", "nothing here\n");
        nested = file("tree/sub/clean2.txt", "nothing either\n");
        tree = inst.path("tree");
        // The start returns an empty text on success and the reason otherwise. A fatal failure in
        // SetUp keeps the test body from running against half a stack.
        std::string why = stack.start(keys);
        ASSERT_TRUE(why.empty()) << why;
        vt_test::RunResult r = filed.start();
        ASSERT_EQ(0, r.status) << r.err;
    }
    std::string file(const std::string &name, const std::string &content)
    {
        inst.write_file(name, content);
        return inst.path(name);
    }
    // Replaces the control word for the replies that follow. The daemon keeps running, so rows can
    // change its behaviour between two runs of the program.
    void control(const std::string &word) { inst.write_file("var/lib/vtfiled/control", word); }
    // The log grows over all runs within a test. A test either removes it between runs or counts
    // the earlier requests too.
    Lines requests() { return lines_of(inst.path("var/lib/vtfiled/requests")); }

    // Declared first because the stack and the daemon are built on it. Members are destroyed in
    // reverse order, so both are gone before the installation folder is.
    TempInstall inst;
    vt_test::SettingsKeys keys;
    vt_test::ScanStack stack{inst};
    vt_test::DaemonProcess filed{inst, kBin + "/vtfiled", "vtfiled", "vtfiled.pid"};
    std::string virus, risk, clean, nested, tree;
};

TEST_F(FileMode, TreeVerdictsAndVirusList)
{
    vt_test::RunResult r = vtconsole({"-f", tree});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.out, virus + " => deny\n")) << r.out;
    EXPECT_TRUE(has(r.out, risk + " => deny\n")) << r.out;
    EXPECT_TRUE(has(r.out, clean + " => allow\n")) << r.out;
    EXPECT_TRUE(has(r.out, nested + " => allow\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Virus list")) << r.out;
    Lines seen = requests();
    // One request for each of the four files in the tree; the two folders cause none.
    ASSERT_EQ(4u, seen.size());
    // The ids belong to one run of the program and start at 0. A reverse search limited to
    // position 0 is a prefix test, and it checks the order of the ids without fixing the order in
    // which the walk finds the files.
    for (size_t i = 0; i < seen.size(); i++)
        EXPECT_EQ(0u, seen[i].rfind("id=" + std::to_string(i) + " path=", 0)) << seen[i];
    // Without action options all three lists are sent empty, which is why the infected files above
    // are only denied and stay as they are.
    EXPECT_TRUE(has(seen[0], " requester=vtconsole infected= suspected= riskware= value=2 last=0")) << seen[0];

    // Files named directly are handled in the order of the arguments, so the whole output can be
    // compared at once.
    r = vtconsole({"-f", "-v", virus, clean});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(virus + " => deny\n  -> Virus list: \n    -> (self) -> EICAR-Test-File\n" + clean +
                  " => allow\n  -> Virus list: none present\n",
              r.out);

    r = vtconsole({"-vv", "-f", risk});
    EXPECT_EQ(risk + " => deny\n  -> Virus list: \n    -> (self) -> Application.VtcoreTest\n"
                     "      -> Status: Infected, Action: Ignored\n",
              r.out);
}

TEST_F(FileMode, ActionsReachTheDaemon)
{
    struct Row {
        std::vector<std::string> options;
        // A fragment ending in a blank also proves that nothing follows the last action. The three
        // single options always give the order disinfect, move-to-quarantine, delete, whatever
        // their order on the command line, and "ignore,deny" is already reduced to "ignore" before
        // it is sent.
        std::string recorded;
    } rows[] = {
        {{"--disinfect"}, "infected=disinfect suspected=disinfect riskware=disinfect"},
        {{"--quarantine"}, "infected=move-to-quarantine "},
        {{"--delete", "--quarantine", "--disinfect"}, "infected=disinfect,move-to-quarantine,delete "},
        {{"--filedactions", "Disinfect,deny,ignore"}, "infected=disinfect,deny,ignore "},
        {{"--filedactions", "ignore,deny"}, "infected=ignore "},
    };
    for (const Row &row : rows) {
        // Removes the log so that the single request found below belongs to this row.
        unlink(inst.path("var/lib/vtfiled/requests").c_str());
        std::vector<std::string> args = row.options;
        args.insert(args.end(), {"-f", clean});
        vt_test::RunResult r = vtconsole(args);
        EXPECT_EQ(0, r.status) << r.err;
        Lines seen = requests();
        ASSERT_EQ(1u, seen.size());
        EXPECT_TRUE(has(seen[0], row.recorded)) << seen[0];
    }
    // The daemon carries the actions out: riskware disinfected, the virus deleted.
    vt_test::RunResult r = vtconsole({"--disinfect", "-f", risk});
    // The verdict is given after the action: a file that was denied without options is allowed
    // once it has been disinfected or deleted.
    EXPECT_EQ(risk + " => allow\n", r.out);
    EXPECT_FALSE(has(TempInstall::read_file(risk), "VTCORE-TEST-RISKWARE"));
    r = vtconsole({"--delete", "-f", virus});
    EXPECT_EQ(virus + " => allow\n", r.out);
    EXPECT_FALSE(std::filesystem::exists(virus));
}

TEST_F(FileMode, TemporaryCopies)
{
    vt_test::RunResult r = vtconsole({"--temp", "-f", virus});
    EXPECT_EQ(virus + " => deny\n", r.out) << r.err;
    Lines seen = requests();
    ASSERT_EQ(1u, seen.size());
    std::string prefix = " path=" + inst.path("var/tmp/vtconsole-");
    ASSERT_TRUE(has(seen[0], prefix)) << seen[0];
    // Skips the six characters of " path=". The path then ends at the next blank, which works as
    // long as the installation folder has no blank in its name.
    std::string copy = seen[0].substr(seen[0].find(" path=") + 6);
    copy = copy.substr(0, copy.find(' '));
    // The copy is gone after the run while the file it was made from is untouched.
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_TRUE(std::filesystem::exists(virus));

    r = vtconsole({"--temp", "--keeptemp", "-f", clean});
    EXPECT_EQ(clean + " => allow\n", r.out);
    seen = requests();
    // The second run adds to the same log, so its request is at index 1.
    ASSERT_EQ(2u, seen.size());
    copy = seen[1].substr(seen[1].find(" path=") + 6);
    copy = copy.substr(0, copy.find(' '));
    struct stat st {};
    ASSERT_EQ(0, stat(copy.c_str(), &st)) << copy;
    // The mask drops the file type from the mode word and leaves the permission bits: owner read
    // and write, group read, nothing for others.
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(TempInstall::read_file(clean), TempInstall::read_file(copy));

    // -i names the installation folder of the copies.
    std::filesystem::create_directories(inst.path("other/var/tmp"));
    // The request still shows up in the log of the first installation. So -i moves the copies to
    // another folder but leaves the program talking to the same daemon.
    r = vtconsole({"--temp", "--keeptemp", "-i", inst.path("other"), "-f", clean});
    EXPECT_EQ(clean + " => allow\n", r.out);
    EXPECT_TRUE(has(requests().back(), " path=" + inst.path("other/var/tmp/vtconsole-")));

    // The folder for copies is not created on demand: without var/tmp the copy fails and so does
    // the run.
    r = vtconsole({"--temp", "-i", inst.path("missing"), "-f", clean});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(has(r.err, "Error: mkstemp() has failed on \"" + inst.path("missing/var/tmp/vtconsole-XXXXXX")))
        << r.err;
}

TEST_F(FileMode, CopiesGetTheProductGroup)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file another group needs root";
    // Group 1 is not the group of root, so finding it on the copy cannot come from the defaults of
    // the running user. The setting takes the name of the group, not its number.
    group *g = getgrgid(1);
    ASSERT_NE(nullptr, g);
    // vtregd reads its settings at start: give it the product group now.
    stack.regd.stop();
    // This replaces the whole settings file, so it has to happen between the stop and the start of
    // the daemon.
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/VTUX/Gid", g->gr_name}}));
    ASSERT_EQ(0, stack.regd.start().status);
    vt_test::RunResult r = vtconsole({"--temp", "--keeptemp", "-f", clean});
    EXPECT_EQ(clean + " => allow\n", r.out) << r.err;
    Lines seen = requests();
    ASSERT_EQ(1u, seen.size());
    std::string copy = seen[0].substr(seen[0].find(" path=") + 6);
    copy = copy.substr(0, copy.find(' '));
    struct stat st {};
    ASSERT_EQ(0, stat(copy.c_str(), &st));
    EXPECT_EQ(1u, st.st_gid);
}

TEST_F(FileMode, PatternCountAndQuiet)
{
    // Of the four files in the tree, clean.txt and clean2.txt match the pattern; the others are
    // passed over without a line of output.
    vt_test::RunResult r = vtconsole({"-p", "*clean*", "-f", tree});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(2u, occurrences(r.out, " => ")) << r.out;
    EXPECT_FALSE(has(r.out, virus));

    // The directory itself and two files: three walk entries.
    file("flat/a", "a\n");
    file("flat/b", "b\n");
    file("flat/c", "c\n");
    r = vtconsole({"-c", "2", "-f", inst.path("flat")});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(2u, occurrences(r.out, " => ")) << r.out;
    // Files named directly are not counted.
    r = vtconsole({"-c", "1", "-f", virus, risk, clean});
    EXPECT_EQ(3u, occurrences(r.out, " => ")) << r.out;

    // The tree holds infected files and the status is still 0. A verdict is not a failure, and
    // quiet mode leaves the status as the only result.
    r = vtconsole({"-Q", "-f", tree});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
}

TEST_F(FileMode, MissingFilesFailTheRun)
{
    vt_test::RunResult r = vtconsole({"-f", inst.path("nothing"), clean});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(has(r.err, "Error: stat() has failed on \"" + inst.path("nothing") + "\" (2 : ")) << r.err;
    EXPECT_EQ("", r.out); // the run ends at the missing file

    // An entry that is gone when the walk reaches it (here a dangling link).
    std::filesystem::create_symlink(inst.path("tree/gone"), inst.path("tree/sub/dangling"));
    // stat() follows links, so a link without a target fails like a missing file. Within a walk
    // this fails the run but does not stop it: the four real files still get their verdicts.
    r = vtconsole({"-f", tree});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(has(r.err, "Error: stat() has failed on \"" + inst.path("tree/sub/dangling") + "\"")) << r.err;
    EXPECT_EQ(4u, occurrences(r.out, " => ")) << r.out;
}

TEST_F(FileMode, DaemonDown)
{
    filed.stop();
    vt_test::RunResult r = vtconsole({"-f", tree, clean});
    EXPECT_EQ(1, r.status);
    // The first file fails, which ends the walk; the run goes on with the next argument.
    EXPECT_EQ(2u, occurrences(r.out, "error ( could not connect to vtfiled socket ( -1 ) )\n")) << r.out;
}

TEST_F(FileMode, HostileReplies)
{
    struct Row {
        const char *control;
        int status;
        // Compared as a prefix, because the "no-status" message goes on with a pointer value that
        // differs from run to run. The numbers 48 to 51 in the control words are the characters
        // '0' to '3'. A deny leaves the status at 0, while a pair of numbers with no verdict, such
        // as 0 and 51, fails the run.
        std::string verdict;
    } rows[] = {
        {"bad-marker", 1, "error ( failed to read vtfiled response ( -1 ) )\n"},
        {"huge-length", 1, "error ( failed to read vtfiled response ( -1 ) )\n"},
        {"huge-count", 1, "error ( failed to read vtfiled response ( -1 ) )\n"},
        {"bad-element-size", 1, "error ( failed to read vtfiled response ( -1 ) )\n"},
        {"cut", 1, "error ( failed to read vtfiled response ( -1 ) )\n"},
        {"close", 1, "error ( failed to read vtfiled response ( -1 ) )\n"},
        {"no-params", 1, "error ( failed to get parameters ( (nil), (nil) ) )\n"},
        {"no-status", 1, "error ( failed to get parameters ( (nil), 0x"},
        {"unknown-types", 0, "allow\n"},
        {"reply 0 51", 1, "failed\n"},
        {"reply 0 50", 0, "allow\n"},
        {"reply 1 48", 0, "deny\n"},
        {"reply 1 49", 1, "failed\n"},
    };
    for (const Row &row : rows) {
        control(row.control);
        vt_test::RunResult r = vtconsole({"-f", clean});
        EXPECT_EQ(row.status, r.status) << row.control;
        EXPECT_EQ(0u, r.out.find(clean + " => " + row.verdict)) << row.control << ": " << r.out;
    }
}

// ---- mail mode and the misc daemon ----

class MailMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both daemons run in every test, so a test can also check that the one not meant to be
        // asked has no records.
        vt_test::RunResult r = maild.start();
        ASSERT_EQ(0, r.status) << r.err;
        r = miscd.start();
        ASSERT_EQ(0, r.status) << r.err;
    }
    // A mail below "mail/" with the given header lines first.
    std::string mail(const std::string &name, const std::string &headers)
    {
        // The given headers go directly before the subject line, so each must bring its own line
        // break. A missing one would merge it with the subject.
        inst.write_file("mail/" + name, headers + "Subject: test\n\nbody\n");
        return inst.path("mail/" + name);
    }

    TempInstall inst;
    vt_test::MailDaemon maild{inst, "vtmaild"};
    vt_test::MailDaemon miscd{inst, "vtmiscd"};
};

// Runs with the working folder changed, restoring it afterwards.
class WorkingFolder {
public:
    // The working folder belongs to the whole process and is inherited by the programs it starts.
    // The old one is read before the change, and the destructor restores it even when a fatal
    // assertion leaves the test early.
    explicit WorkingFolder(const std::string &dir) : old_(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~WorkingFolder() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

TEST_F(MailMode, VerdictsAndModifications)
{
    // The first number is the kind of modification: 1, 2, 4, 8, 16 and 32 each have a name in the
    // output. The last line uses 3, which is none of them although it is 1 and 2 combined, and is
    // listed as unknown.
    const std::string kinds = "X-Vtmaild-Modify: 1 0 X-A a\tb\\c\"d\nX-Vtmaild-Modify: 2 0 B v\n"
                              "X-Vtmaild-Modify: 4 0 C v\nX-Vtmaild-Modify: 8 0 D v\nX-Vtmaild-Modify: 16 0 E v\n"
                              "X-Vtmaild-Modify: 32 0 F cr\rhere\nX-Vtmaild-Modify: 3 7 G v\n";
    struct Row {
        std::string headers;
        std::vector<std::string> options;
        // The number shown by -v is a set of bits: forward 1, drop 2, reject 4, refuse 8, and 0x10
        // when there are modifications. A rejected and modified mail is 0x14, and forward with
        // drop is 3, which is malformed because only one result may be set. In the list, tab and
        // CR appear as \t and \r and other unprintable bytes as two hex digits, while backslashes
        // and quotes stay as they are.
        std::string verdict; // after "<path> => "; "" for nothing at all
    } rows[] = {
        {"", {}, "forward\n"},
        {"X-Vtmaild-Result: drop\n", {"-v"}, "drop (0x00000002)\n"},
        {"X-Vtmaild-Result: reject\n", {}, "reject\n"},
        {"X-Vtmaild-Result: refuse\n", {"-v"}, "refuse (0x00000008)\n"},
        {"X-Vtmaild-Result: none\n", {}, "unknown\n"},
        {"X-Vtmaild-Result: forward,drop\n", {"-v"}, "malformed (0x00000003)\n"},
        {"", {"-vv"}, "forward (0x00000001)\n Info attached: no\n"},
        // Modifications are listed from -vv on.
        {"X-Vtmaild-Modify: 2 0 Subject new\n", {"-v"}, "forward (0x00000011)\n"},
        {kinds,
         {"-vv"},
         "forward (0x00000011)\n Info attached: yes\n   (header add) \"X-A\" => \"a\\tb\\c\"d\"\n"
         "   (header modify) \"B\" => \"v\"\n   (header delete) \"C\" => \"v\"\n   (body modify) \"D\" => \"v\"\n"
         "   (footer set) \"E\" => \"v\"\n   (subject set) \"F\" => \"cr\\rhere\"\n   (unknown) \"G\" => \"v\"\n"},
        {"X-Vtmaild-Result: reject\nX-Vtmaild-Modify: 1 0 N \x01\x7f\xff\n",
         {"--force", "-vv"},
         "reject (0x00000014)\n Info attached: yes\n   (header add) \"N\" => \"\\x01\\x7f\\xff\"\n"},
        {"X-Vtmaild-Result: drop\nX-Vtmaild-Modify: 1 0 N v\n", {"-Q", "-vv"}, ""},
    };
    int n = 0;
    for (const Row &row : rows) {
        // Each row gets a mail of its own, numbered by n, so its path in the output cannot be
        // confused with that of another row.
        std::string m = mail(std::to_string(n++) + ".eml", row.headers);
        std::vector<std::string> args = row.options;
        args.insert(args.end(), {"-m", m});
        vt_test::RunResult r = vtconsole(args);
        SCOPED_TRACE(row.headers);
        // Drop, reject and even a malformed result leave the status at 0; only a failure to get a
        // result would change it.
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", r.err);
        EXPECT_EQ(row.verdict.empty() ? "" : m + " => " + row.verdict, r.out);
    }
}

TEST_F(MailMode, EnvelopeReachesTheDaemon)
{
    std::string m = mail("a.eml", "");
    vt_test::RunResult r = vtconsole({"-m", m});
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<vt_test::MailDaemon::Record> seen = maild.records();
    ASSERT_EQ(1u, seen.size());
    // Records are read by key: 0x0200 is the path, 0x1300 the sender, 0x0F00 the recipients,
    // 0x1501 the agent and 0x3100 the remote address.
    EXPECT_EQ(m, seen[0].at(0x0200));
    EXPECT_EQ(0u, seen[0].at(0x1300).rfind("test@", 0)) << seen[0].at(0x1300);
    EXPECT_EQ(seen[0].at(0x1300), seen[0].at(0x0F00)); // the default address for both
    EXPECT_EQ("1004", seen[0].at(0x1501));
    // An option that was not given leaves its key out of the request; it is not sent as an empty
    // value.
    EXPECT_FALSE(seen[0].has(0x3100));
    EXPECT_FALSE(seen[0].has(0x3301)); // no time limit

    // A relative path reaches the daemon joined to the working folder; the
    // output keeps it as given.
    maild.clear_records();
    // 45 characters is the longest text form of an IPv6 address. The program is given 48 and the
    // daemon receives the first 45. The digits are no real address, so the value is passed on
    // without a check of its format.
    std::string address(45, '9');
    {
        // The block restores the working folder before the records are read.
        WorkingFolder here(inst.root());
        r = vtconsole({"--sender", "s@example.org", "--recipient", "a@example.org;b@example.org", "--agent", "POSTFIX",
                       "--remote-ip", address + "123", "-m", "mail/a.eml"});
    }
    EXPECT_EQ("mail/a.eml => forward\n", r.out) << r.err;
    seen = maild.records();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(m, seen[0].at(0x0200));
    EXPECT_EQ("s@example.org", seen[0].at(0x1300));
    EXPECT_EQ("a@example.org;b@example.org", seen[0].at(0x0F00));
    // Agent names are matched without regard to case, and the id is what reaches the daemon.
    EXPECT_EQ("1054", seen[0].at(0x1501));
    EXPECT_EQ(address, seen[0].at(0x3100));
    EXPECT_TRUE(miscd.records().empty());
}

TEST_F(MailMode, FailuresEndTheRun)
{
    std::string good = mail("good.eml", ""), other = mail("other.eml", "");
    const char raw[] = "Subject: x\n\nnul \0 here\n";
    // The length is given explicitly because the text contains a zero byte, where a plain
    // conversion would stop. Without the terminator it is 23 bytes, the size reported by the block
    // check below.
    inst.write_file("mail/binary.eml", std::string(raw, sizeof raw - 1));
    std::string binary = inst.path("mail/binary.eml");

    // Not plain text: refused before the daemon, and the run ends there.
    vt_test::RunResult r = vtconsole({"-m", good, binary, other});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(good + " => forward\n", r.out);
    EXPECT_EQ("Error: file \"" + binary + "\" is not and EML. Use --force option to scan it anyway\n", r.err);
    // Only the first mail reached the daemon: the second was refused by the check and the third
    // was never tried.
    EXPECT_EQ(1u, maild.records().size());
    r = vtconsole({"-vvvv", "-v", "-m", binary});
    // The output has no "=>" line at all, so the check is done before the path of the mail is
    // printed.
    EXPECT_EQ("  checking block #0, size 23 byte(s)\n    -> found non-smtp character (code: 00)\n", r.out);
    r = vtconsole({"--force", "-m", binary});
    EXPECT_EQ(binary + " => forward\n", r.out);
    EXPECT_EQ(0, r.status);

    // An argument that cannot be stat'ed is passed over, and fails the run.
    r = vtconsole({"-m", inst.path("none"), good});
    // File mode differs here: there a missing argument ends the run.
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(good + " => forward\n", r.out);
    EXPECT_TRUE(has(r.err, "Error: stat() has failed on \"" + inst.path("none") + "\" (2 : ")) << r.err;

    struct Row {
        const char *control;
        int status;
        // The whole rest of the output after the first "=>". It is empty in the failing rows
        // because the path is printed before the daemon is asked and the run then ends without
        // touching the second mail. The last row is no failure, so the second mail follows.
        // VT_ENOENT comes with status 11 and VT_EUNKNOWN with 1.
        std::string verdict;
        std::string err;
    } rows[] = {
        {"omit-result\n", 11, "", "Error: failed to analyse mail (VT_ENOENT)\n"},
        {"omit-child 0500\n", 11, "", "Error: failed to analyse mail (VT_ENOENT)\n"},
        {"close\n", 1, "", "Error: failed to analyse mail (VT_EUNKNOWN)\n"},
        {"empty-modified\n", 0, "forward\n" + other + " => forward\n", ""},
    };
    std::string modified = mail("modified.eml", "X-Vtmaild-Modify: 1 0 N v\n");
    for (const Row &row : rows) {
        maild.control(row.control);
        r = vtconsole({"-m", modified, other});
        EXPECT_EQ(row.status, r.status) << row.control;
        EXPECT_EQ(modified + " => " + row.verdict, r.out) << row.control;
        EXPECT_EQ(row.err, r.err) << row.control;
    }

    // The daemon down (and no watchdog to take the request).
    maild.stop();
    r = vtconsole({"-m", good, other});
    EXPECT_EQ(1, r.status);
    // The line stays unfinished: the path was already printed when the connection failed, and the
    // second mail is not tried.
    EXPECT_EQ(good + " => ", r.out);
    EXPECT_EQ("Error: failed to analyse mail (VT_EUNKNOWN)\n", r.err);
}

TEST_F(MailMode, MiscVerdicts)
{
    struct Row {
        const char *result; // the stand-in's result word
        std::vector<std::string> options;
        // The low bits give the verdict, the high bits what happened to the file, and the first
        // match wins. 0x1c09 holds clean (1), error (8), replaced (0x400), modified (0x800) and
        // removed (0x1000) and is reported as clean and replaced. 0x180a has 2 and 8 with 0x800
        // and 0x1000, so infected goes before error and modified before removed. Only a reported
        // error makes the status 1.
        std::string verdict;
        int status;
    } rows[] = {
        {"0x1", {"-v"}, "clean (unmodified) (0x1)\n", 0},
        {"0x2", {}, "infected (unmodified)\n", 0},
        {"0x4", {"-v"}, "infected (unmodified) (0x4)\n", 0},
        {"0x8", {"-v"}, "error (unmodified) (0x8)\n", 1},
        {"0", {"-v"}, "unknown (unmodified) (0x0)\n", 0},
        {"0x401", {}, "clean (replaced)\n", 0},
        {"0x802", {}, "infected (modified)\n", 0},
        {"0x1004", {}, "infected (removed)\n", 0},
        {"0x1c09", {"-v"}, "clean (replaced) (0x1c09)\n", 0},
        {"0x180a", {}, "infected (modified)\n", 0},
        {"0x1008", {}, "error (removed)\n", 1},
        {"0x2", {"-Q"}, "", 0},
    };
    int n = 0;
    for (const Row &row : rows) {
        // Clears the earlier rows, so exactly one record is expected for this one.
        miscd.clear_records();
        inst.write_file("files/" + std::to_string(n), std::string("X-Vtmiscd-Result: ") + row.result + "\n");
        // The counter moves on only here, after the line above has written the file under the same
        // number.
        std::string f = inst.path("files/" + std::to_string(n++));
        std::vector<std::string> args = row.options;
        args.insert(args.end(), {"-M", "-f", f});
        vt_test::RunResult r = vtconsole(args);
        SCOPED_TRACE(row.result);
        EXPECT_EQ(row.status, r.status) << r.err;
        EXPECT_EQ(row.verdict.empty() ? "" : f + " => " + row.verdict, r.out);
        std::vector<vt_test::MailDaemon::Record> seen = miscd.records();
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ("1", seen[0].at(0x0101)); // a file to scan
        EXPECT_EQ(f, seen[0].at(0x0200));
    }
    // With -M the mail daemon is not asked in any of the rows.
    EXPECT_TRUE(maild.records().empty());
}

TEST_F(MailMode, MiscMailsAndWalks)
{
    std::string m = mail("a.eml", "X-Vtmiscd-Result: 0x4\n");
    // The length 3 keeps the zero byte and the character after it.
    inst.write_file("mail/binary.eml", std::string("a\0b", 3));
    std::string binary = inst.path("mail/binary.eml");

    // Mails go to the misc daemon as command 0, after the plain-text check.
    vt_test::RunResult r = vtconsole({"-M", "-m", m, binary});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(m + " => infected (unmodified)\n", r.out);
    EXPECT_TRUE(has(r.err, "Error: file \"" + binary + "\" is not and EML")) << r.err;
    std::vector<vt_test::MailDaemon::Record> seen = miscd.records();
    // The binary mail was refused by the text check, so only the first one left a record.
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("0", seen[0].at(0x0101));
    EXPECT_FALSE(seen[0].has(0x4200));
    EXPECT_TRUE(maild.records().empty());

    // Files of a walk, the binary one included.
    miscd.clear_records();
    r = vtconsole({"-M", "-f", inst.path("mail")});
    // Files are not checked for plain text, so the binary one is scanned as well. It has no result
    // header and comes back as unknown, which is not a failure.
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.out, m + " => infected (unmodified)\n")) << r.out;
    EXPECT_TRUE(has(r.out, binary + " => unknown (unmodified)\n")) << r.out;
    // One record for each file: the folder given as the argument is walked but not sent.
    EXPECT_EQ(2u, miscd.records().size());

    // The misc daemon down: the run ends at the first file.
    miscd.stop();
    r = vtconsole({"-v", "-M", "-f", m, binary});
    EXPECT_EQ(1, r.status);
    // The exact comparison shows that the second file was not tried. The error name in brackets
    // appears with -v and is left out in the run below.
    EXPECT_EQ(m + " => error (library: VT_EUNKNOWN)\n", r.out);
    r = vtconsole({"-M", "-m", m});
    EXPECT_EQ(m + " => error\n", r.out);
    EXPECT_EQ(1, r.status);
}

TEST_F(MailMode, TemporaryCopiesForEachDaemon)
{
    std::string m = mail("a.eml", "");
    struct Row {
        std::vector<std::string> mode;
        // The daemon that should receive the copy. The pointer only refers to a member of the
        // fixture, which outlives the table.
        vt_test::MailDaemon *daemon;
    } rows[] = {{{"-m"}, &maild}, {{"-M", "-m"}, &miscd}, {{"-M", "-f"}, &miscd}};
    for (const Row &row : rows) {
        row.daemon->clear_records();
        std::vector<std::string> args{"--temp", "-i", inst.root()};
        args.insert(args.end(), row.mode.begin(), row.mode.end());
        args.push_back(m);
        vt_test::RunResult r = vtconsole(args);
        SCOPED_TRACE(row.mode.back());
        EXPECT_EQ(0, r.status) << r.err;
        // The output names the file given on the command line, while the daemon is asked about the
        // copy.
        EXPECT_EQ(0u, r.out.rfind(m + " => ", 0)) << r.out;
        std::vector<vt_test::MailDaemon::Record> seen = row.daemon->records();
        ASSERT_EQ(1u, seen.size());
        std::string copy = seen[0].at(0x0200);
        EXPECT_EQ(0u, copy.rfind(inst.path("var/tmp/vtconsole-"), 0)) << copy;
        ASSERT_EQ(1u, seen[0].notes.size());
        EXPECT_EQ(0u, seen[0].notes[0].rfind("mail mode 640 group ", 0)) << seen[0].notes[0];
        EXPECT_FALSE(std::filesystem::exists(copy));
    }
}

// ---- split mode ----

TEST(SplitMode, LibraryCalledPerFile)
{
    TempInstall inst;
    std::string log = inst.path("mpack.log");
    // A mail with two parts, which the library logs as "2". The other file has no header block and
    // makes it fail.
    inst.write_file("mail/one.eml", "From: a@b\nContent-Type: multipart/mixed; boundary=\"XX\"\n\n"
                                    "--XX\n\npart one\n--XX\n\npart two\n--XX--\n");
    inst.write_file("mail/junk.bin", "no header block");
    std::string one = inst.path("mail/one.eml"), junk = inst.path("mail/junk.bin");

    // Without the library: the loader's error and a warning per file.
    vt_test::RunResult r = vtconsole({"--split-mail", one}, {"VT_MPACK_LOG=" + log});
    // split() returns false before it asks for any symbol, so nothing is logged in this run.
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(has(r.err, "Error: dlopen() has failed on \"" + inst.path("var/lib/mail/libmpack.so") + "\" ("))
        << r.err;
    EXPECT_TRUE(has(r.err, "Warning: failed to split \"" + one + "\"\n")) << r.err;

    // The placeholder creates the folder, without which the link to the built library could not be
    // made.
    inst.write_file("var/lib/mail/.keep", "");
    std::filesystem::create_symlink(std::string(VT_TEST_LIB_DIR) + "/libmpack.so",
                                    inst.path("var/lib/mail/libmpack.so"));
    r = vtconsole({"-Q", "--split-mail", one, junk}, {"VT_MPACK_LOG=" + log});
    // One failed file is enough for status 1, although the first file was split. The failure is
    // remembered in g_settings.any_failed, while vtconsole_split_mode() itself returns VT_OK.
    EXPECT_EQ(1, r.status);
    // The library's own messages are printed even when quiet; the warning is not.
    EXPECT_EQ("Error: CreateObject() has failed on \"" + junk + "\"\n", r.err);
    // Both runs were given the same log, but the first never loaded the library. The two lines are
    // therefore from the second run, in the order of the arguments.
    EXPECT_EQ((Lines{one + " 2", junk + " failed"}), lines_of(log));

    r = vtconsole({"--split-mail", one}, {"VT_MPACK_LOG=" + log});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
}

// ---- send mode ----

class SendMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        // Must come before the server is created, as a listening socket belongs to the network
        // namespace it was made in. The program started later inherits the namespace and finds the
        // server at 127.0.0.1. After a skip the test body does not run, so it never meets the null
        // server pointer.
        if (!vt_test::enter_private_network(why))
            GTEST_SKIP() << "SMTP tests need port 25 in a private network namespace: " << why;
        server = std::make_unique<vt_test::SmtpServer>(25);
    }
    // The files come last, after all the options. Only the recipient varies between the tests.
    vt_test::RunResult send(const std::vector<std::string> &files, const std::string &recipient = "rcpt@test")
    {
        std::vector<std::string> args{"-s",          "--server",    "127.0.0.1", "--sender",
                                      "sender@test", "--recipient", recipient};
        args.insert(args.end(), files.begin(), files.end());
        return vtconsole(args);
    }
    std::string file(const std::string &name, const std::string &content)
    {
        inst.write_file(name, content);
        return inst.path(name);
    }
    TempInstall inst;
    // A pointer, because the server can only be made once the namespace is entered and one test
    // replaces it for each of its rows.
    std::unique_ptr<vt_test::SmtpServer> server;
};

TEST_F(SendMode, BodyIsDotStuffedAndLineEndsRepaired)
{
    // Longer than the pieces in which a file is read, so the line must come out unbroken and
    // without extra line ends.
    std::string long_line(5000, 'x');
    // The leading dot and 4092 letters make 4093 characters, so the second dot opens the next
    // piece. It is not at the start of a line and must stay single.
    std::string stuffed_long = "." + std::string(4092, 'y') + ".z"; // a dot at a piece boundary
    std::string cr_at_boundary = std::string(4092, 'c') + "\r\n";   // CR ends one piece, LF the next
    // The mail mixes bare LF and CRLF, has lines that begin with one and with two dots, and ends
    // without a line break.
    std::string body =
        "Subject: t\n\n.\n..two\nbare\ncrlf\r\n" + long_line + "\n" + stuffed_long + "\n" + cr_at_boundary + "last";
    std::string mail = file("m.eml", body);
    vt_test::RunResult r = send({mail}, "a@test;b@test");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(mail + " => ok\n", r.out);
    ASSERT_EQ(1u, server->messages().size());
    // Every line that begins with a dot gains one, so "." becomes ".." and "..two" becomes
    // "...two". A bare LF becomes CRLF, and an existing CRLF stays as it is even when its two
    // characters are read in different pieces.
    EXPECT_EQ("Subject: t\r\n\r\n..\r\n...two\r\nbare\r\ncrlf\r\n" + long_line + "\r\n." + stuffed_long + "\r\n" +
                  cr_at_boundary + "last",
              server->messages()[0]);
    Lines commands = server->commands();
    // The complete dialogue in order. The recipient text goes out as it was given, in a single
    // RCPT command, even with a semicolon in it.
    EXPECT_EQ(
        (Lines{"HELO vtconsole.localdomain", "MAIL FROM: <sender@test>", "RCPT TO: <a@test;b@test>", "DATA", "QUIT"}),
        commands);
}

TEST_F(SendMode, EachFileItsOwnSession)
{
    std::string a = file("d/a.eml", "Subject: a\n\nA\n");
    std::string b = file("d/b.eml", "Subject: b\n\nB\n");
    vt_test::RunResult r = send({inst.path("d")});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(2u, occurrences(r.out, " => ok\n")) << r.out;
    // Two files make two connections, because each session ends with its own QUIT before the next
    // begins.
    EXPECT_EQ(2, server->connections());
    Lines messages = server->messages();
    // A folder lists its files in no fixed order, so the messages are sorted before they are
    // compared.
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ((Lines{"Subject: a\r\n\r\nA", "Subject: b\r\n\r\nB"}), messages);
}

TEST_F(SendMode, LineBreaksInAddressesAreRefused)
{
    std::string mail = file("m.eml", "Subject: x\n\nx\n");
    // The recipient holds a line break followed by a second command. Written into the RCPT line as
    // it stands, it would reach the server as two commands.
    vt_test::RunResult r = send({mail}, "a@test>\r\nRCPT TO: <evil@test");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(mail + " => failed\n", r.out);
    EXPECT_TRUE(has(r.err, "must not hold CR or LF")) << r.err;
    // The addresses are checked before a connection is opened, so the server sees nothing of this
    // run.
    EXPECT_EQ(0, server->connections());
}

TEST_F(SendMode, ServerFailures)
{
    std::string mail = file("m.eml", "Subject: x\n\nx\n");
    struct Row {
        const char *what;
        // Prepares the server before the program runs. The key is the command whose answer is
        // replaced, with "GREETING" for the first line of the session and "." for the answer after
        // the data.
        std::function<void(vt_test::SmtpServer &)> script;
        // An empty text marks the row that must succeed. In the others the server's answer is
        // quoted together with its line end, so the closing quote stands on the next line. In the
        // row with several 250 lines, a client that stopped at the first would take the rest for
        // answers to its next commands.
        std::string err;
    } rows[] = {
        {"554 after the data", [](vt_test::SmtpServer &s) { s.set_reply(".", "554 rejected"); },
         "Error: SMTP answered '554 rejected\r\n'; aborting\n"},
        {"greeting other than 220", [](vt_test::SmtpServer &s) { s.set_reply("GREETING", "421 busy"); },
         "Error: SMTP answered '421 busy\r\n'; aborting\n"},
        {"garbage", [](vt_test::SmtpServer &s) { s.set_reply("MAIL", "hello there"); },
         "Error: SMTP answered 'hello there\r\n'; aborting\n"},
        {"multi-line replies read to their end",
         [](vt_test::SmtpServer &s) { s.set_reply("HELO", "250-first\r\n250-second\r\n250 last"); }, ""},
        {"closed instead of answering DATA", [](vt_test::SmtpServer &s) { s.close_on("DATA"); },
         "Error: wait_fd_read() has failed\n"},
    };
    for (const Row &row : rows) {
        // Needed as a separate step: the assignment below builds the new server before it drops
        // the old one, which would still hold port 25.
        server.reset(); // a fresh server on port 25 per row
        server = std::make_unique<vt_test::SmtpServer>(25);
        row.script(*server);
        vt_test::RunResult r = send({mail});
        bool ok = row.err.empty();
        EXPECT_EQ(ok ? 0 : 1, r.status) << row.what;
        EXPECT_EQ(mail + (ok ? " => ok\n" : " => failed\n"), r.out) << row.what;
        EXPECT_TRUE(has(r.err, row.err)) << row.what << ": " << r.err;
    }
}

TEST_F(SendMode, SilentServerTimesOut)
{
    server->silent_on("GREETING");
    std::string mail = file("m.eml", "Subject: x\n\nx\n");
    vt_test::RunResult r = send({mail});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(mail + " => failed\n", r.out);
    // The word in brackets tells silence from a closed connection, which gives the same message
    // without it.
    EXPECT_EQ("Error: wait_fd_read() has failed (timeout?)\n", r.err);
}

// A server that closes in the middle of the data: the mail is cut, so no
// final dot is sent and the file fails.
TEST_F(SendMode, ServerClosingMidDataFails)
{
    server->close_in_data(4096);
    // The 32 MiB are far more than the socket buffers take. A small mail could be handed over
    // completely before the client noticed that the server had closed.
    std::string mail = file("big.eml", "Subject: big\n\n" + std::string(32 << 20, 'a'));
    vt_test::RunResult r = send({mail});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(mail + " => failed\n", r.out);
    EXPECT_TRUE(has(r.err, "Error: send() has failed (")) << r.err;
    // After the failed send the client does not wait for an answer, so this message must be
    // missing.
    EXPECT_FALSE(has(r.err, "wait_fd_read")) << r.err;
    EXPECT_TRUE(server->messages().empty());
}

TEST_F(SendMode, MissingFileEndsTheRun)
{
    std::string mail = file("m.eml", "Subject: x\n\nx\n");
    vt_test::RunResult r = send({inst.path("none"), mail});
    EXPECT_EQ(1, r.status);
    // The missing file comes first and ends the run, so the good mail behind it is not sent and no
    // result line appears.
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(has(r.err, "Error: stat() has failed on \"" + inst.path("none") + "\"")) << r.err;
}

} // namespace
