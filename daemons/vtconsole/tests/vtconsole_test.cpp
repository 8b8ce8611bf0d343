// vtconsole as a real process: its options; file mode against vtregd,
// vtlogd, vtscand (engine stand-in) and the file daemon's stand-in; split
// mode with the splitting library's stand-in; send mode against the SMTP
// test server on port 25 in a private network namespace.
#include <vt_test/daemon_process.h>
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

std::string test_virus()
{
    std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    return s + "EICAR-STANDARD-ANTIVIRUS-" + "TEST-FILE!$H+H*";
}

vt_test::RunResult vtconsole(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    std::vector<std::string> argv{kBin + "/vtconsole"};
    argv.insert(argv.end(), args.begin(), args.end());
    return vt_test::run_program(argv, env, 60000);
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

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
    const std::vector<OptionCase> cases = {
        {{}, 1, "", "Nothing to do\n"},
        {{"-h"}, 0, "Usage: vtconsole <option[ argument[s]]> <file[s]>\nOptions:\n  -h, --help", ""},
        {{"-h"}, 0, "\n\nAgent ids:\n  vtsmtpd (1004), cgate (1204), courier (1654), milter (1104), postfix (1054), "
                    "qmail (1154)\n", ""},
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
        {{"--quarantine", "--filedactions", "x"}, 1, "",
         "Error: cannot use --disinfect, --delete or --quarantine with --filedactions\n"},
        {{"--filedactions", "a", "--filedactions", "b"}, 1, "", "Error: vtfiled actions string already set\n"},
        {{"--filedactions"}, 1, "", "Error: expected vtfiled actions\n"},
        {{"--sender"}, 1, "", "Error: expected sender address\n"},
        {{"--recipient"}, 1, "", "Error: expected recipiet(s) address(es)\n"},
        {{"--agent"}, 1, "", "Error: expected agent id\n"},
        {{"--agent", "999"}, 1, "", "Error: unkown agent id (999)\n"},
        {{"--agent", "exim"}, 1, "", "Error: unknown agent \"exim\"\n"},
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
        {{"-s", "--sender", "a@b", "--recipient", "c@d"}, 255, "",
         "please specify the server address (see help for details)\n"},
        {{"-s", "--server", "h"}, 255, "", "please specify a sender (see help for details)\n"},
        {{"-s", "--sender", "a@b", "--server", "h"}, 255, "", "please specify a recipient (see help for details)\n"},
        {{"-Q", "-s", "--server", "h"}, 255, "", ""},
        {{"--split-mail", "/nonexistent"}, 1, "", "Warning: stat() has failed on \"/nonexistent\" (2 : "},
        {{"--split-mail", "/"}, 1, "", "Warning: \"/\" is not a regular file\n"},
        {{"-Q", "--split-mail", "/"}, 1, "", ""},
    };
    for (const OptionCase &c : cases) {
        std::string line;
        for (const std::string &a : c.args)
            line += " " + a;
        SCOPED_TRACE("vtconsole" + line);
        vt_test::RunResult r = vtconsole(c.args);
        EXPECT_EQ(c.status, r.status) << r.err;
        if (c.out.empty() && c.err.empty() && c.status != 0)
            EXPECT_EQ("", r.err); // quiet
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
    void control(const std::string &word) { inst.write_file("var/lib/vtfiled/control", word); }
    Lines requests() { return lines_of(inst.path("var/lib/vtfiled/requests")); }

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
    ASSERT_EQ(4u, seen.size());
    for (size_t i = 0; i < seen.size(); i++)
        EXPECT_EQ(0u, seen[i].rfind("id=" + std::to_string(i) + " path=", 0)) << seen[i];
    EXPECT_TRUE(has(seen[0], " requester=vtconsole infected= suspected= riskware= value=2 last=0")) << seen[0];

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
        std::string recorded;
    } rows[] = {
        {{"--disinfect"}, "infected=disinfect suspected=disinfect riskware=disinfect"},
        {{"--quarantine"}, "infected=move-to-quarantine "},
        {{"--delete", "--quarantine", "--disinfect"}, "infected=disinfect,move-to-quarantine,delete "},
        {{"--filedactions", "Disinfect,deny,ignore"}, "infected=disinfect,deny,ignore "},
        {{"--filedactions", "ignore,deny"}, "infected=ignore "},
    };
    for (const Row &row : rows) {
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
    std::string copy = seen[0].substr(seen[0].find(" path=") + 6);
    copy = copy.substr(0, copy.find(' '));
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_TRUE(std::filesystem::exists(virus));

    r = vtconsole({"--temp", "--keeptemp", "-f", clean});
    EXPECT_EQ(clean + " => allow\n", r.out);
    seen = requests();
    ASSERT_EQ(2u, seen.size());
    copy = seen[1].substr(seen[1].find(" path=") + 6);
    copy = copy.substr(0, copy.find(' '));
    struct stat st {};
    ASSERT_EQ(0, stat(copy.c_str(), &st)) << copy;
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(TempInstall::read_file(clean), TempInstall::read_file(copy));

    // -i names the installation folder of the copies.
    std::filesystem::create_directories(inst.path("other/var/tmp"));
    r = vtconsole({"--temp", "--keeptemp", "-i", inst.path("other"), "-f", clean});
    EXPECT_EQ(clean + " => allow\n", r.out);
    EXPECT_TRUE(has(requests().back(), " path=" + inst.path("other/var/tmp/vtconsole-")));

    r = vtconsole({"--temp", "-i", inst.path("missing"), "-f", clean});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(has(r.err, "Error: mkstemp() has failed on \"" + inst.path("missing/var/tmp/vtconsole-XXXXXX")))
        << r.err;
}

TEST_F(FileMode, CopiesGetTheProductGroup)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file another group needs root";
    group *g = getgrgid(1);
    ASSERT_NE(nullptr, g);
    // vtregd reads its settings at start: give it the product group now.
    stack.regd.stop();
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

// ---- split mode ----

TEST(SplitMode, LibraryCalledPerFile)
{
    TempInstall inst;
    std::string log = inst.path("mpack.log");
    inst.write_file("mail/one.eml", "From: a@b\nContent-Type: multipart/mixed; boundary=\"XX\"\n\n"
                                    "--XX\n\npart one\n--XX\n\npart two\n--XX--\n");
    inst.write_file("mail/junk.bin", "no header block");
    std::string one = inst.path("mail/one.eml"), junk = inst.path("mail/junk.bin");

    // Without the library: the loader's error and a warning per file.
    vt_test::RunResult r = vtconsole({"--split-mail", one}, {"VT_MPACK_LOG=" + log});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(has(r.err, "Error: dlopen() has failed on \"" + inst.path("var/lib/mail/libmpack.so") + "\" ("))
        << r.err;
    EXPECT_TRUE(has(r.err, "Warning: failed to split \"" + one + "\"\n")) << r.err;

    inst.write_file("var/lib/mail/.keep", "");
    std::filesystem::create_symlink(std::string(VT_TEST_LIB_DIR) + "/libmpack.so",
                                    inst.path("var/lib/mail/libmpack.so"));
    r = vtconsole({"-Q", "--split-mail", one, junk}, {"VT_MPACK_LOG=" + log});
    EXPECT_EQ(1, r.status);
    // The library's own messages are printed even when quiet; the warning is not.
    EXPECT_EQ("Error: CreateObject() has failed on \"" + junk + "\"\n", r.err);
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
        if (!vt_test::enter_private_network(why))
            GTEST_SKIP() << "SMTP tests need port 25 in a private network namespace: " << why;
        server = std::make_unique<vt_test::SmtpServer>(25);
    }
    vt_test::RunResult send(const std::vector<std::string> &files, const std::string &recipient = "rcpt@test")
    {
        std::vector<std::string> args{"-s", "--server", "127.0.0.1", "--sender", "sender@test", "--recipient",
                                      recipient};
        args.insert(args.end(), files.begin(), files.end());
        return vtconsole(args);
    }
    std::string file(const std::string &name, const std::string &content)
    {
        inst.write_file(name, content);
        return inst.path(name);
    }
    TempInstall inst;
    std::unique_ptr<vt_test::SmtpServer> server;
};

TEST_F(SendMode, BodyIsDotStuffedAndLineEndsRepaired)
{
    std::string long_line(5000, 'x');
    std::string stuffed_long = "." + std::string(4092, 'y') + ".z"; // a dot at a piece boundary
    std::string cr_at_boundary = std::string(4092, 'c') + "\r\n";    // CR ends one piece, LF the next
    std::string body = "Subject: t\n\n.\n..two\nbare\ncrlf\r\n" + long_line + "\n" + stuffed_long + "\n" +
                       cr_at_boundary + "last";
    std::string mail = file("m.eml", body);
    vt_test::RunResult r = send({mail}, "a@test;b@test");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(mail + " => ok\n", r.out);
    ASSERT_EQ(1u, server->messages().size());
    EXPECT_EQ("Subject: t\r\n\r\n..\r\n...two\r\nbare\r\ncrlf\r\n" + long_line + "\r\n." + stuffed_long + "\r\n" +
                  cr_at_boundary + "last",
              server->messages()[0]);
    Lines commands = server->commands();
    EXPECT_EQ((Lines{"HELO vtconsole.localdomain", "MAIL FROM: <sender@test>", "RCPT TO: <a@test;b@test>", "DATA",
                     "QUIT"}),
              commands);
}

TEST_F(SendMode, EachFileItsOwnSession)
{
    std::string a = file("d/a.eml", "Subject: a\n\nA\n");
    std::string b = file("d/b.eml", "Subject: b\n\nB\n");
    vt_test::RunResult r = send({inst.path("d")});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(2u, occurrences(r.out, " => ok\n")) << r.out;
    EXPECT_EQ(2, server->connections());
    Lines messages = server->messages();
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ((Lines{"Subject: a\r\n\r\nA", "Subject: b\r\n\r\nB"}), messages);
}

TEST_F(SendMode, LineBreaksInAddressesAreRefused)
{
    std::string mail = file("m.eml", "Subject: x\n\nx\n");
    vt_test::RunResult r = send({mail}, "a@test>\r\nRCPT TO: <evil@test");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(mail + " => failed\n", r.out);
    EXPECT_TRUE(has(r.err, "must not hold CR or LF")) << r.err;
    EXPECT_EQ(0, server->connections());
}

TEST_F(SendMode, ServerFailures)
{
    std::string mail = file("m.eml", "Subject: x\n\nx\n");
    struct Row {
        const char *what;
        std::function<void(vt_test::SmtpServer &)> script;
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
    EXPECT_EQ("Error: wait_fd_read() has failed (timeout?)\n", r.err);
}

// A server that closes in the middle of the data: the mail is cut, so no
// final dot is sent and the file fails.
TEST_F(SendMode, ServerClosingMidDataFails)
{
    server->close_in_data(4096);
    std::string mail = file("big.eml", "Subject: big\n\n" + std::string(32 << 20, 'a'));
    vt_test::RunResult r = send({mail});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(mail + " => failed\n", r.out);
    EXPECT_TRUE(has(r.err, "Error: send() has failed (")) << r.err;
    EXPECT_FALSE(has(r.err, "wait_fd_read")) << r.err;
    EXPECT_TRUE(server->messages().empty());
}

TEST_F(SendMode, MissingFileEndsTheRun)
{
    std::string mail = file("m.eml", "Subject: x\n\nx\n");
    vt_test::RunResult r = send({inst.path("none"), mail});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(has(r.err, "Error: stat() has failed on \"" + inst.path("none") + "\"")) << r.err;
}

} // namespace
