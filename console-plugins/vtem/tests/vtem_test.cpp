// The vtem console plug-in run as "vtsafe vtem ..." against a real vtregd:
// the server address in the agent's configuration file (every other value
// of the file kept), the product list, the integration switch, and the
// files left untouched when a value, the file or the owner change fails.
#include <vt_test/console_registry.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace {

using vt_test::ConsoleRegistry;

// The console code counts a missing key as off and compares the whole value with "y" in either
// case, so tests can tell "never written" ("<absent>") from a stored "N".
const char kEnabled[] = "/VTUX/Agents/Enterprise/EnterpriseAgentEnabled";

// A configuration with every value of the file away from its default, in
// the agent's own written form.
std::string agent_config(const std::string &address, const std::string &port)
{
    // Tests compare this text byte for byte with what the console writes back, so tabs, element
    // order and the channel list must match the writer's form exactly. The Description holds "desk
    // ]]> top": a CDATA section cannot contain "]]>", so it is split after "]]" and reopened
    // before ">". Address and port are inserted as given, without escaping.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
           "<AgentConfiguration Version=\"1.0\">\n"
           "\t<Debug>\n"
           "\t\t<File>yes</File>\n"
           "\t\t<BeepOnError>yes</BeepOnError>\n"
           "\t\t<Channel id=\"1\" state=\"inactive\" name=\"error\"></Channel>\n"
           "\t\t<Channel id=\"51\" state=\"active\" name=\"first\"></Channel>\n"
           "\t\t<Channel id=\"52\" state=\"inactive\" name=\"log2\"></Channel>\n"
           "\t\t<Channel id=\"53\" state=\"active\" name=\"log3\"></Channel>\n"
           "\t\t<Channel id=\"7\" state=\"active\" name=\"seven\"></Channel>\n"
           "\t</Debug>\n"
           "\t<Connection>\n"
           "\t\t<ServerAddress>" +
           address +
           "</ServerAddress>\n"
           "\t\t<ServerPort>" +
           port +
           "</ServerPort>\n"
           "\t</Connection>\n"
           "\t<PrevConnection>\n"
           "\t\t<PrevServerAddress>10.1.2.3</PrevServerAddress>\n"
           "\t\t<PrevServerPort>9000</PrevServerPort>\n"
           "\t</PrevConnection>\n"
           "\t<Identification>\n"
           "\t\t<OriginalID>11111111-2222-3333-4444-555555555555</OriginalID>\n"
           "\t\t<ID>aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee</ID>\n"
           "\t\t<HWID>01234567-89ab-cdef-0123-456789abcdef</HWID>\n"
           "\t\t<CompName><![CDATA[host & <name>]]></CompName>\n"
           "\t\t<Description><![CDATA[desk ]]]]><![CDATA[> top]]></Description>\n"
           "\t</Identification>\n"
           "\t<Timers>\n"
           "\t\t<ConnectionMinPeriod>30</ConnectionMinPeriod>\n"
           "\t\t<GetPoliciesPeriod>120</GetPoliciesPeriod>\n"
           "\t\t<SendEventsPeriod>300</SendEventsPeriod>\n"
           "\t</Timers>\n"
           "\t<Language Type=\"custom\">\n"
           "\t\t<Name>Deutsch</Name>\n"
           "\t\t<File>de.xml</File>\n"
           "\t</Language>\n"
           "</AgentConfiguration>\n";
}

// The file the writer makes from defaults with this server.
std::string default_config(const std::string &address, const std::string &port)
{
    // Only the current server varies here. The previous server stays localhost:7072 because
    // setting a host changes just ServerAddress and ServerPort, and a configuration built from
    // defaults has no Language element at all.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
           "<AgentConfiguration Version=\"1.0\">\n"
           "\t<Debug>\n"
           "\t\t<File>no</File>\n"
           "\t\t<BeepOnError>no</BeepOnError>\n"
           "\t\t<Channel id=\"1\" state=\"active\" name=\"error\"></Channel>\n"
           "\t\t<Channel id=\"51\" state=\"active\" name=\"log1\"></Channel>\n"
           "\t\t<Channel id=\"52\" state=\"inactive\" name=\"log2\"></Channel>\n"
           "\t\t<Channel id=\"53\" state=\"inactive\" name=\"log3\"></Channel>\n"
           "\t</Debug>\n"
           "\t<Connection>\n"
           "\t\t<ServerAddress>" +
           address +
           "</ServerAddress>\n"
           "\t\t<ServerPort>" +
           port +
           "</ServerPort>\n"
           "\t</Connection>\n"
           "\t<PrevConnection>\n"
           "\t\t<PrevServerAddress>localhost</PrevServerAddress>\n"
           "\t\t<PrevServerPort>7072</PrevServerPort>\n"
           "\t</PrevConnection>\n"
           "\t<Identification>\n"
           "\t\t<OriginalID></OriginalID>\n"
           "\t\t<ID></ID>\n"
           "\t\t<HWID></HWID>\n"
           "\t\t<CompName><![CDATA[]]></CompName>\n"
           "\t\t<Description><![CDATA[]]></Description>\n"
           "\t</Identification>\n"
           "\t<Timers>\n"
           "\t\t<ConnectionMinPeriod>5</ConnectionMinPeriod>\n"
           "\t\t<GetPoliciesPeriod>60</GetPoliciesPeriod>\n"
           "\t\t<SendEventsPeriod>60</SendEventsPeriod>\n"
           "\t</Timers>\n"
           "</AgentConfiguration>\n";
}

// Builds one list entry in the writer's layout. The plug-in takes the version of an entry it adds
// from the major and minor numbers of VTUX_VERSION, so the fixed 1.0 makes the expected texts hold
// only while those are 1 and 0.
std::string product(const std::string &name, const std::string &guid, const std::string &description,
                    const std::string &date)
{
    return "\t<Product>\n\t\t<Name>" + name + "</Name>\n\t\t<Guid>" + guid + "</Guid>\n\t\t<Description>" +
           description + "</Description>\n\t\t<Version>1.0</Version>\n\t\t<InstallDate>" + date +
           "</InstallDate>\n\t</Product>\n";
}

// These must equal the edition GUIDs the plug-in uses to add and remove entries. The two differ
// only in the last digit, 7 for mail and 8 for samba, so take care not to swap them.
const char kMail[] = "52207b42-415b-49a8-a8fc-b5b7f8407c67";
const char kSamba[] = "52207b42-415b-49a8-a8fc-b5b7f8407c68";

// GoogleTest builds a new fixture object for each test, so registry values and files set by one
// test do not reach the next. Within a test, state carries over from one run to the next, and
// several tests rely on that.
class Vtem : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so no test goes on without a
        // working registry.
        ASSERT_TRUE(reg.ok());
        reg.console.add_plugin("vtem");
        // Makes sure etc/ exists before a command opens or locks files there. The name has five
        // characters, which is what the filter in etc_files() relies on to leave it out.
        reg.install.write_file("etc/.keep", "");
    }
    std::string config_path() const { return reg.install.path("etc/vtemagentd.xml"); }
    std::string products_path() const { return reg.install.path("etc/products.xml"); }
    std::string read(const std::string &path) const { return vt_test::TempInstall::read_file(path); }
    // Files in etc/ (a temporary file left behind would show here).
    std::vector<std::string> etc_files() const
    {
        // A name is dropped only if it starts with a dot and has at most five characters: ".",
        // ".." and ".keep". A longer hidden name, such as a temporary file's, is kept and so shows
        // up in a comparison.
        std::vector<std::string> names;
        DIR *d = opendir(reg.install.path("etc").c_str());
        // If the folder cannot be opened, the loop ends at once and the result is empty.
        while (dirent *e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.' || std::string(e->d_name).size() > 5)
                names.push_back(e->d_name);
        if (d)
            closedir(d);
        // readdir gives no fixed order, so two listings can be compared only once sorted.
        std::sort(names.begin(), names.end());
        return names;
    }
    void edition(const char *program, bool present)
    {
        // The plug-in finds an edition by asking access() for read and execute permission on the
        // program and does not run it, so a stub is enough. The execute bits matter even for root,
        // for whom access() denies execution when no such bit is set.
        std::string path = reg.install.path(std::string("bin/") + program);
        if (present) {
            reg.install.write_file(std::string("bin/") + program, "#!/bin/false\n");
            chmod(path.c_str(), 0755);
        } else {
            unlink(path.c_str());
        }
    }
    vt_test::ConsoleRegistry reg;
};

TEST_F(Vtem, HostKeepsEveryOtherValueOfTheFile)
{
    reg.install.write_file("etc/vtemagentd.xml", agent_config("old.example", "8443"));
    vt_test::RunResult r = reg.run({"vtem", "host"});
    EXPECT_EQ(r.out, "host = 'old.example:8443'\n");
    r = reg.run({"vtem", "host", "new.example:8080"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A successful change prints nothing on either stream.
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read(config_path()), agent_config("new.example", "8080"));
    // "em" is the second name in the plug-in's "vtem|em" pattern, and without a command it runs
    // the default one, status.
    r = reg.run({"em"});
    EXPECT_EQ(r.out, "enable = 'N'\nhost   = 'new.example:8080'\n");
    EXPECT_EQ(r.status, 0);
    // Neither host nor status creates the switch; only "enable" writes a missing key.
    EXPECT_EQ(ConsoleRegistry::get(kEnabled), "<absent>");
}

TEST_F(Vtem, HostValuesAndRefusals)
{
    struct Case {
        std::string value;
        // The plug-in returns VT_EINVAL for a bad host or port and VT_EUNKNOWN for a file that
        // does not parse, but the exit status seen by the tests is 3 for both.
        int status;
        std::string err;
        std::string address, port; // the file afterwards
    };
    // The rows run in order on one file, so their order matters: a refused row expects the server
    // of the last accepted one. Refused values mostly use host "b" after "a:1" was stored, so a
    // write that should not happen would show. "srv-1.example:" has an empty port text and keeps
    // port 7072. The port is checked before the host, so "<b>:80" gets past the port check and
    // fails on the name.
    const Case cases[] = {
        {"mail.example:8080", 0, "", "mail.example", "8080"},
        {"10.0.0.1", 0, "", "10.0.0.1", "7072"},
        {"srv-1.example:", 0, "", "srv-1.example", "7072"},
        {"a:65535", 0, "", "a", "65535"},
        {"a:1", 0, "", "a", "1"},
        {"b:0", 3, "Error: invalid port number\n", "a", "1"},
        {"b:65536", 3, "Error: invalid port number\n", "a", "1"},
        {"b:80x", 3, "Error: invalid port number\n", "a", "1"},
        {"b:-1", 3, "Error: invalid port number\n", "a", "1"},
        {"<b>:80", 3, "Error: invalid host name '<b>'\n", "a", "1"},
        {"b&c", 3, "Error: invalid host name 'b&c'\n", "a", "1"},
        {":80", 3, "Error: invalid host name ''\n", "a", "1"},
        {"10.0.0.0", 3, "Error: invalid host name '10.0.0.0'\n", "a", "1"},
        {"../x", 3, "Error: invalid host name '../x'\n", "a", "1"},
        // At most 15 digits, as ever.
        {"a:000000000000080", 0, "", "a", "80"},
        {"b:0000000000000080", 3, "Error: invalid port number\n", "a", "80"},
    };
    // No file exists yet, so this shows the document's defaults.
    vt_test::RunResult r = reg.run({"vtem", "host"});
    EXPECT_EQ(r.out, "host = 'localhost:7072'\n");
    for (const Case &c : cases) {
        r = reg.run({"vtem", "host", c.value});
        EXPECT_EQ(r.status, c.status) << c.value;
        EXPECT_EQ(r.err, c.err) << c.value;
        // Comparing the whole file after every row also catches a refused value that changes
        // something else.
        EXPECT_EQ(read(config_path()), default_config(c.address, c.port)) << c.value;
    }
    struct stat st;
    ASSERT_EQ(stat(config_path().c_str(), &st), 0);
    // The mask leaves only the permission bits: owner may read and write, group may read, others
    // get nothing.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Vtem, MalformedConfigurationIsNeverWrittenOver)
{
    // The mismatched closing tag stands on the third line, which is the line number expected in
    // the error.
    const std::string broken = "<AgentConfiguration>\n<Connection>\n<ServerAddress>x</Server>\n";
    reg.install.write_file("etc/vtemagentd.xml", broken);
    vt_test::RunResult r = reg.run({"vtem", "host", "h.example"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Error: parse error at line 3\n");
    EXPECT_EQ(read(config_path()), broken);
    r = reg.run({"vtem", "host"});
    EXPECT_EQ(r.status, 3);
    // The file is parsed before anything is printed, so a failure leaves the output empty.
    EXPECT_EQ(r.out, "");
    // The status still reports the switch, and fails.
    r = reg.run({"vtem"});
    // Status prints the switch before it reads the file, so one run gives both a line of output
    // and an error.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "enable = 'N'\n");
    EXPECT_EQ(r.err, "Error: parse error at line 3\n");
    // A file cut short is not complete either.
    reg.install.write_file("etc/vtemagentd.xml", agent_config("a", "1").substr(0, 300));
    // The first 300 bytes end inside the Debug channel list, so the root element is never closed.
    r = reg.run({"vtem", "host", "h.example"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(read(config_path()), agent_config("a", "1").substr(0, 300));
}

TEST_F(Vtem, UpdateWritesThePresentEditions)
{
    const std::regex date("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    vt_test::RunResult r = reg.run({"vtem", "update"});
    EXPECT_EQ(r.out, "No installed product detected\n");
    // The list is written even when no edition is present, with an empty Products element.
    EXPECT_EQ(read(products_path()), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Products>\n</Products>\n");

    edition("vtfiled", true);
    r = reg.run({"vtem", "update"});
    EXPECT_EQ(r.out, "Added product 'Vantrel Filevane'\n");
    std::string text = read(products_path());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, date)) << text;
    // The install date comes from the clock and cannot be predicted, so it is taken from the file
    // and put into the expected text. It is copied now because the match refers to text, which is
    // assigned again below.
    const std::string samba_date = m.str();
    EXPECT_EQ(text, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Products>\n" +
                        product("VTSAMBA", kSamba, "Vantrel Filevane", samba_date) + "</Products>\n");

    // A product of another maker stays; a listed edition keeps its date.
    std::string other =
        product("OTHER", "00000000-0000-0000-0000-000000000001", "Other product", "2001-02-03 04:05:06");
    std::string samba_old = product("VTSAMBA", kSamba, "Vantrel Filevane", "2000-01-01 00:00:00");
    reg.install.write_file("etc/products.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Products>\n" + other +
                                                   samba_old + "</Products>\n");
    edition("vtmaild", true);
    r = reg.run({"vtem", "update"});
    // A line is printed for each present edition, also for one already listed, in the plug-in's
    // own order with mail first. In the file the new mail entry comes last, after the entries that
    // were there.
    EXPECT_EQ(r.out, "Added product 'Vantrel Mailvane'\nAdded product 'Vantrel Filevane'\n");
    text = read(products_path());
    // The search starts at the new entry, since the 2001 and 2000 dates before it would match
    // first. The piece needs a named string because m keeps pointing into it until m.str() is used
    // below.
    std::string added = text.substr(text.find("VTMVN"));
    ASSERT_TRUE(std::regex_search(added, m, date));
    EXPECT_EQ(text, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Products>\n" + other + samba_old +
                        product("VTMVN", kMail, "Vantrel Mailvane", m.str()) + "</Products>\n");

    // An edition no longer installed leaves the list.
    edition("vtfiled", false);
    r = reg.run({"vtem", "update"});
    EXPECT_EQ(r.out, "Added product 'Vantrel Mailvane'\n");
    EXPECT_EQ(read(products_path()).find(kSamba), std::string::npos);
    EXPECT_NE(read(products_path()).find("OTHER"), std::string::npos);

    // A list that does not parse is not written over.
    reg.install.write_file("etc/products.xml", "<Products><Product>");
    r = reg.run({"vtem", "update"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Error: parse error at line 1\n");
    EXPECT_EQ(read(products_path()), "<Products><Product>");
}

TEST_F(Vtem, IntegrationSwitch)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        // key is the registry value expected after the command.
        std::string out, err, key;
    };
    // The rows depend on each other: each starts from the switch the one before left. The first
    // leaves the key absent, the second creates it as "N" merely by asking. Turning it on runs the
    // product update first, hence the extra "No installed product detected" line; turning it off
    // does not.
    const Case cases[] = {
        {{"vtem"}, 0, "enable = 'N'\nhost   = 'localhost:7072'\n", "", "<absent>"},
        {{"vtem", "enable"}, 0, "enable = 'N'\n", "", "N"},
        {{"vtem", "enable", "x"}, 3, "", "Error: only values `y', `Y', `n' and `N' are allowed\n", "N"},
        {{"vtem", "enable", "yes"}, 3, "", "Error: only values `y', `Y', `n' and `N' are allowed\n", "N"},
        {{"vtem", "enable", "n"}, 0, "The enterprise management integration is already disabled\n", "", "N"},
        {{"vtem", "enable", "y"}, 0, "No installed product detected\nYou must now restart the product\n", "", "Y"},
        {{"vtem", "enable", "Y"}, 0, "The enterprise management integration is already enabled\n", "", "Y"},
        {{"vtem", "enable"}, 0, "enable = 'Y'\n", "", "Y"},
        {{"vtem", "enable", "N"}, 0, "You must now restart the product\n", "", "N"},
    };
    for (const Case &c : cases) {
        vt_test::RunResult r = reg.run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
        EXPECT_EQ(ConsoleRegistry::get(kEnabled), c.key) << c.args.back();
    }
    // Enabling writes the product list; a value in any case but "y" is off.
    EXPECT_EQ(access(products_path().c_str(), F_OK), 0);
    ASSERT_EQ(xreg_set_string(kEnabled, "yes"), 0);
    EXPECT_EQ(reg.run({"vtem"}).out, "enable = 'N'\nhost   = 'localhost:7072'\n");
    ASSERT_EQ(xreg_set_string(kEnabled, "y"), 0);
    EXPECT_EQ(reg.run({"vtem"}).out, "enable = 'Y'\nhost   = 'localhost:7072'\n");
    // A product list that cannot be written leaves the integration off,
    // also for root, and the command fails.
    ASSERT_EQ(xreg_set_string(kEnabled, "N"), 0);
    ASSERT_EQ(unlink(products_path().c_str()), 0);
    // A directory in place of the file fails for root too, whom permission bits would not stop: it
    // can be opened for reading, but read() then fails with "Is a directory".
    ASSERT_EQ(mkdir(products_path().c_str(), 0755), 0);
    vt_test::RunResult r = reg.run({"vtem", "enable", "y"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: can not read '" + products_path() + "' (Is a directory)\n");
    // The update runs before the key is set, so its failure returns with the switch unchanged.
    EXPECT_EQ(ConsoleRegistry::get(kEnabled), "N");
}

// The owner of the product user cannot be given by an ordinary user: the
// write fails before the rename, the old file stays and no temporary file
// is left.
TEST_F(Vtem, FailedOwnerChangeLeavesTheOldFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the console as another user";
    // The product user is "daemon"; the console runs as "nobody", whom the
    // registry daemon admits once it has read the local users.
    ASSERT_EQ(xreg_set_string("/VTUX/Uid", "daemon"), 0);
    ASSERT_EQ(xreg_set_string("/VTUX/Gid", "daemon"), 0);
    ASSERT_EQ(xreg_set_string("/VTUX/Registry/LocalUsers/nobody", ""), 0);
    // The client connection is closed before the daemon stops and opened again once the new one
    // runs.
    libxreg_uninit();
    ASSERT_EQ(reg.regd.stop().status, 0);
    ASSERT_EQ(reg.regd.start().status, 0);
    ASSERT_EQ(libxreg_init(), 0);
    group *g = getgrnam("daemon");
    ASSERT_NE(g, nullptr);
    reg.install.write_file("etc/vtemagentd.xml", agent_config("old.example", "8443"));
    reg.install.write_file("etc/products.xml", "<Products>\n</Products>\n");
    chmod(reg.install.root().c_str(), 0755);
    chmod(reg.install.sockdir().c_str(), 0755);
    // The unprivileged user must be able to create files in etc/, otherwise the command would fail
    // earlier and not reach the owner change under test.
    chmod(reg.install.path("etc").c_str(), 0777);
    const std::vector<std::string> before = etc_files();
    // The error file lies outside etc/, so it does not disturb the listing compared below.
    const std::string err_file = reg.install.path("err.txt");
    for (const char *command : {"host", "update"}) {
        // 100 means the setup in the child failed and 101 that the program could not be started,
        // so neither can be taken for the command's own status 3.
        int status = vt_test::in_child([&] {
            int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            // The user is changed last, because after setuid the process may no longer change its
            // groups. The group is the product's own, which leaves the owner as the part that
            // cannot be given.
            if (fd < 0 || dup2(fd, STDERR_FILENO) < 0 || setgroups(0, nullptr) != 0 || setgid(g->gr_gid) != 0 ||
                setuid(65534) != 0)
                return 100;
            std::string program = vt_test::Console::program();
            std::vector<std::string> args{program, "vtem", command};
            if (std::string(command) == "host")
                args.push_back("new.example:8080");
            // argv points into the strings of args, so args must be complete before the pointers
            // are taken.
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            setenv("VT_INSTALL_DIR", reg.install.root().c_str(), 1);
            setenv("VTSOCKPATH", reg.install.sockdir().c_str(), 1);
            // execv returns only when it fails.
            execv(program.c_str(), argv.data());
            return 101;
        });
        std::string err = read(err_file);
        EXPECT_EQ(status, 3) << command << err;
        std::string path = std::string(command) == "host" ? config_path() : products_path();
        EXPECT_EQ(err, "Error: failed to change the ownership of '" + path + "' (Operation not permitted)\n")
            << command;
        // The same names as before means no temporary file was left.
        EXPECT_EQ(etc_files(), before) << command;
    }
    EXPECT_EQ(read(config_path()), agent_config("old.example", "8443"));
    EXPECT_EQ(read(products_path()), "<Products>\n</Products>\n");
}

} // namespace
