// Every console command run by a member of the product group who is not
// root, on an installation laid out as installed (its folders, groups and
// default settings) with a running registry: what the guide gives the group
// works, and what is root's fails with a status that says so and the real
// cause, changing nothing.
#include <vt_test/console.h>
#include <vt_test/console_registry.h>
#include <vt_test/daemon_process.h>
#include <vt_test/product_member.h>
#include <vt_test/temp_install.h>

#include <vtux/quarantine.h>
#include <vtux/xreg.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vt_test::ConsoleRegistry;

// The folders of the installation with their modes, the product group's
// given to the member's group, as the staging lays them out.
void lay_out(const vt_test::TempInstall &inst, gid_t product)
{
    // Each line of the layout gives a path, an octal mode and a group. Blank lines, lines starting
    // with '#' and lines with fewer than three fields are skipped.
    std::ifstream layout(std::string(VT_TEST_PROJECT_DIR) + "/installation/layout.txt");
    std::string line;
    while (std::getline(layout, line)) {
        std::istringstream fields(line);
        std::string path, mode, group;
        if (line.empty() || line[0] == '#' || !(fields >> path >> mode >> group))
            continue;
        std::string full = inst.path(path);
        // A path containing ".so" names a file, not a folder. Nothing is created for it here, so
        // it must already exist or the chmod below fails the test.
        if (path.find(".so") == std::string::npos) {
            // Writing a file into the folder brings the folder into being along with its parents;
            // the file is then removed so that the folder starts out empty.
            inst.write_file(path + "/.keep", "");
            unlink((full + "/.keep").c_str());
        }
        // The mode text is read in base 8, so "0750" gives read, write and search to the owner,
        // read and search to the group and nothing to others.
        ASSERT_EQ(0, chmod(full.c_str(), static_cast<mode_t>(std::stoul(mode, nullptr, 8)))) << path;
        // Everything is owned by root. Only the word "product" selects the member's group; any
        // other group name in the layout ends up as group 0.
        ASSERT_EQ(0, chown(full.c_str(), 0, group == "product" ? product : 0)) << path;
    }
}

// One command line and what it must lead to. The table fills the fields by position, so their
// order matters; a trailing field that is left out takes its default, which means no text to look
// for, no follow-up check and no input.
struct Case {
    std::vector<std::string> args; // after "vtsafe"; "$H" stands for her folder
    // The exit status of the console: 0 for a command that is hers, 3 for one that is refused or
    // fails.
    int status;
    std::string says = {}; // found in what she reads (standard output and error)
    // Runs straight after the command, before the next case, so it sees the registry and the
    // folders just as this command left them.
    std::function<void()> after = {};
    // What the command reads on standard input, used by the cases that take a list of keys, such
    // as getkeys, setkeys and delkeys.
    std::string input = {};
};

// Lays out an installation, starts the registry, lets root prepare some state and then runs the
// whole table of commands as the member against that one installation. Nothing is reset between
// cases, so each starts from what the earlier ones left. A case checks the exit status, a piece of
// the output and, where given, the resulting state. Most checks do not stop the test, so one run
// can show several wrong commands.
TEST(GroupMember, EveryConsoleCommand)
{
    // Locals are destroyed in reverse order, so the daemon and the console declared below go
    // before the installation they work in.
    vt_test::TempInstall inst;
    vt_test::ProductMember member(inst);
    // Without the conditions that a product member needs, the test is skipped with the reason
    // instead of failing.
    if (!member.ok())
        GTEST_SKIP() << vt_test::ProductMember::needs();
    lay_out(inst, member.gid);
    // The mkdir must succeed, so this folder may not be among those that the layout has already
    // created.
    ASSERT_EQ(0, mkdir(inst.path("share").c_str(), 0755));
    // The same generated defaults are written twice, once as the live settings under etc and once
    // under share. They come from the table in the administrator's guide, so a default changed
    // there changes what the cases below see, for example the 16 expected for ScanDepth.
    for (const char *settings : {"etc/vtsettings.xml", "share/vtsettings.xml"}) {
        vt_test::RunResult made = vt_test::run_program({std::string(VT_TEST_TOOLS_DIR) + "/vtsettingsgen", "--table",
                                                        std::string(VT_TEST_PROJECT_DIR) + "/docs/admin-guide.md",
                                                        "--install-dir", inst.root(), "--output", inst.path(settings)});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    vt_test::DaemonProcess regd{inst, std::string(VT_TEST_BIN_DIR) + "/vtregd", "vtregd", "vtregd.pid"};
    // The daemon has to be running before libxreg_init and before any console command that uses
    // the registry.
    ASSERT_EQ(0, regd.start().status);
    vt_test::Console console(inst);
    // Each plug-in whose commands appear in the table must be listed here, and a new command group
    // needs its name added.
    for (const char *plugin : {"conf", "info", "lang", "logger", "patch", "quarantine", "refresh", "registry", "snmp",
                               "stats", "upra", "vtem"})
        console.add_plugin(plugin);
    // The C locale keeps the messages in the untranslated English that the table looks for, and a
    // fixed time zone keeps printed times independent of the machine.
    const std::vector<std::string> env = {"LANG=C", "LC_ALL=C", "TZ=UTC"};
    // Runs a command with the test's own user, which has to be root for the chown calls above to
    // work. A failure is recorded but does not stop the test; the standard output is returned for
    // callers that need it.
    auto as_root = [&](const std::vector<std::string> &args) {
        vt_test::RunResult r = console.run(args, "", env);
        EXPECT_EQ(0, r.status) << args[0] << " " << args.back() << ": " << r.err;
        return r.out;
    };

    // What root has set up before: a daemon that takes reload signals, the
    // mail daemon's settings, the registry's users and interfaces, a mail
    // in the malware quarantine.
    ASSERT_EQ(0, libxreg_init());
    // Starts at "0" so that the "1" expected after "refresh vtlogd" can only have been written
    // later than this.
    ASSERT_EQ(0, xreg_set_string("/temp/UpdateSettings/vtlogd", "0"));
    ASSERT_EQ(0, xreg_add_key("/VTUX/MailDaemon"));
    // Only the first list spells out its type; the element type of the range is deduced from it,
    // and the other braces convert to it. The entries added here, "mail", "ru" and "lo", are the
    // ones the member later tries to delete or change, so those refusals concern entries that
    // exist.
    for (const std::vector<std::string> &line :
         {std::vector<std::string>{"registry", "configure", "localusers", "add", "mail"},
          {"registry", "configure", "remoteusers", "add", "ru", "pw"},
          {"registry", "configure", "interfaces", "add", "lo"}})
        as_root(line);
    {
        ASSERT_EQ(VT_OK, libquar2_init());
        // The flag has the quarantine created if needed. One real item must be in it so that the
        // refused commands below have something they could have listed, copied or deleted.
        libquar2_qdir *q = nullptr;
        ASSERT_EQ(VT_OK, libquar2_open_quarantine("malware", VTQ_CREATE, &q));
        inst.write_file("in/mail.eml", "Subject: hello\n\nbody\n");
        lq_filedata *md = lq_filedata_create();
        lq_filedata_add_param(md, QPN_SZ_SUBJECT, "hello");
        // The mail is added as a copy, with the subject stored as a separate parameter in md; md
        // stays owned by this block and is destroyed after the call.
        EXPECT_EQ(VT_OK, libquar2_add_file(q, inst.path("in/mail.eml").c_str(), md, VTQ_JUST_COPY));
        lq_filedata_destroy(md);
        // The quarantine is closed before the library is shut down, and both happen before the
        // console commands open the same quarantine themselves.
        libquar2_close_quarantine(q);
        libquar2_uninit();
    }
    std::string item = as_root({"quarantine", "RAOsulist", "malware"});
    // Keeps the first line of the listing as the item's name: "a\nb" gives "a". Without a line
    // end, find returns npos and the whole text is kept.
    item = item.substr(0, item.find('\n'));
    // An empty name would make the single-item commands below run without a real item, so the test
    // stops here instead.
    ASSERT_NE("", item);

    const std::string H = member.home();
    // Shared by the cases in which the registry turns the write down. Commands that refuse before
    // or without asking the registry have their own texts in the table.
    const std::string root_only = "The registry service could not verify the specified user credentials";
    const std::string only_root_opens = "Failed to open quarantine 'malware': only root may open it";
    const std::string L = "/VTUX/LoggerDaemon/Config/Messages/Enum/";
    // Filled by the check after "conf save" and compared by the check after "conf load", so these
    // two cases must stay in this order with no registry change between them.
    std::string tree; // the registry before a refused load
    // The order of the cases is part of the test. ScanDepth is read as 16 before setkey makes it 3
    // and setkeys makes it 4; "lang" is expected to find no default before "lang en" sets one,
    // which delkey removes later; the mail server, the email address and the update server
    // "second" are added, used and deleted in turn. A case that is moved or inserted must fit the
    // state left by those before it. The lambdas capture locals by reference, so the table may not
    // outlive this function.
    const std::vector<Case> cases = {
        // The settings file: hers to save; a load is root's.
        {{"conf", "save", "$H/s.conf"},
         0,
         "",
         [&] {
             struct stat st {};
             ASSERT_EQ(0, stat((H + "/s.conf").c_str(), &st));
             // The saved file has to belong to the member, which also shows that the command ran
             // under her user and not under root's.
             EXPECT_EQ(member.uid, st.st_uid) << "the file stays hers";
             // The mask keeps the permission bits together with the set-id and sticky bits, so the
             // file must be exactly 0600: readable by nobody else, as saved settings can hold
             // stored passwords.
             EXPECT_EQ(0600u, st.st_mode & 07777);
             // Taken after the save, so that the comparison in the next case covers the load
             // alone.
             tree = ConsoleRegistry::dump();
         }},
        {{"conf", "load", "$H/s.conf"},
         3,
         "Only root may load a settings file",
         [&] {
             // Compares the complete dump instead of a few keys, so even a partly applied load
             // would show.
             EXPECT_EQ(tree, ConsoleRegistry::dump());
             // rmdir succeeds only on an empty folder, so its success proves that the refused load
             // left no backup behind.
             EXPECT_EQ(0, rmdir(inst.path("var/backups").c_str())) << "a backup was left";
             // Puts the folder back, since the check above has just removed it and the remaining
             // commands share this installation.
             mkdir(inst.path("var/backups").c_str(), 0750);
         }},
        {{"info"}, 0, "malware    :   unknown (only root may count its files)"},
        {{"lang"}, 0, "Default language not set"},
        {{"lang", "en"}, 0, "", [] { EXPECT_EQ("en", ConsoleRegistry::get("/VTUX/Lang")); }},
        // The logger's settings, but for the keys only root may change.
        {{"logger", "basepath"}, 0, "Logger plugin base path: '" + inst.path("var/lib/logger") + "'"},
        {{"logger", "basepath", "$H"}, 3, root_only},
        {{"logger", "file", "enable"}, 0, "vtlogd: plainlog plugin enabled"},
        {{"logger", "file", "enable", "*.debug"}, 0, "vtlogd: plainlog plugin for '*.debug' messages enabled"},
        {{"logger", "file", "status", "*.debug"}, 0, "is enabled but writes nothing:"},
        {{"logger", "file", "disable", "*.debug"}, 0, "vtlogd: plainlog plugin for '*.debug' messages disabled"},
        {{"logger", "file", "status"}, 0, "vtlogd: plainlog plugin is enabled"},
        {{"logger", "file", "status", "*.error"}, 0, "vtlogd: plainlog plugin for '*.error' messages is enabled\n"},
        {{"logger", "file", "path", "*.info"}, 0, "File path (*.info): " + inst.path("var/log/vantrel.log")},
        {{"logger", "file", "path", "vtmaild.virus", "$H/v.log"},
         3,
         root_only,
         [&] { EXPECT_EQ("<absent>", ConsoleRegistry::get(L + "vtmaild.virus/plainlog/Path")); }},
        {{"logger", "file", "template", "*.info", "${Message}"}, 0, "Template (*.info) set to '${Message}'"},
        {{"logger", "file", "rotate", "*.info", "y"}, 0, "Rotate (*.info) set to 'y'"},
        {{"logger", "file", "interval", "*.info", "1d"}, 0, "Rotate interval (*.info) set to '1d'"},
        {{"logger", "file", "size", "*.info", "10m"}, 0, "Rotate size (*.info) set to '10m'"},
        {{"logger", "file", "entries", "*.info", "1000"}, 0, "Rotate entries (*.info) set to '1000'"},
        {{"logger", "file", "count", "*.info", "5"}, 0, "Rotate count (*.info) set to '5'"},
        {{"logger", "smtp", "status"}, 0, "vtlogd: smtp plugin is disabled"},
        {{"logger", "smtp", "server", "add", "127.0.0.1:2525"}, 0, "New email server added: 127.0.0.1:2525"},
        {{"logger", "smtp", "server", "list"}, 0, "List of email servers:\n127.0.0.1:2525"},
        {{"logger", "smtp", "server", "del", "127.0.0.1:2525"}, 0, "Server 127.0.0.1:2525 removed from list"},
        {{"logger", "smtp", "email", "add", "vtmaild.virus", "a@x.test"}, 0, "New email address added (a@x.test)"},
        {{"logger", "smtp", "email", "list", "vtmaild.virus"}, 0, "List of destination emails:\na@x.test"},
        {{"logger", "smtp", "email", "del", "vtmaild.virus", "a@x.test"}, 0, "Email address a@x.test removed"},
        {{"logger", "smtp", "tplpath"}, 0, "Template path: "},
        {{"logger", "smtp", "tplpath", "$H"}, 3, root_only},
        {{"logger", "smtp", "timeout", "30"}, 0, "Timeout set to '30'"},
        {{"logger", "smtp", "mailfrom", "alerts@x.test"}, 0, "Mail from set to 'alerts@x.test'"},
        {{"logger", "smtp", "alertsender", "n"}, 0, "Alert sender set to 'n'"},
        {{"logger", "smtp", "sendertpl", "s.tpl"}, 3, root_only},
        {{"logger", "smtp", "alertrecv", "n"}, 0, "Alert receiver set to 'n'"},
        {{"logger", "smtp", "recvtpl", "r.tpl"}, 3, root_only},
        {{"logger", "smtp", "addheader", "n"}, 0, "Add header set to 'n'"},
        {{"logger", "smtp", "gheadname", "X-A"}, 0, "Header name set to 'X-A'"},
        {{"logger", "smtp", "gheadval", "b"}, 0, "Header value set to 'b'"},
        {{"logger", "smtp", "tplfile", "vtmaild.virus", "t.tpl"}, 3, root_only},
        {{"logger", "smtp", "ovrglobalhead", "vtmaild.virus", "n"}, 0, "Override global header (vtmaild.virus)"},
        {{"logger", "smtp", "lheadname", "vtmaild.virus", "X-B"}, 0, "Header name (vtmaild.virus) set to 'X-B'"},
        {{"logger", "smtp", "lheadval", "vtmaild.virus", "c"}, 0, "Header value (vtmaild.virus) set to 'c'"},
        {{"logger", "smtp", "enable"}, 0, "vtlogd: smtp plugin enabled"},
        {{"logger", "smtp", "disable"}, 0, "vtlogd: smtp plugin disabled"},
        {{"logger", "snmp", "enable"}, 0, "vtlogd: snmp plugin enabled"},
        {{"logger", "snmp", "disable"}, 0, "vtlogd: snmp plugin disabled"},
        {{"logger", "snmp", "status"}, 0, "vtlogd: snmp plugin is disabled"},
        {{"logger", "snmp", "alert", "TRAP"}, 0, "SNMP alert type set to 'TRAP'"},
        {{"logger", "snmp", "version", "2c"}, 0, "SNMP version set to '2c'"},
        {{"logger", "snmp", "port", "162"}, 0, "Port set to '162'"},
        {{"logger", "snmp", "timeout", "5"}, 0, "Timeout set to '5'"},
        {{"logger", "snmp", "retries", "3"}, 0},
        {{"logger", "snmp", "host", "*.error", "127.0.0.1"}, 0, "Destination host for '*.error' messages set to"},
        // Patches are root's: they install files as root.
        {{"patch", "list"}, 0, "No patches found"},
        {{"patch", "install", "1"}, 3, "Error: "},
        {{"patch", "uninstall", "1"}, 3, "Error: "},
        // The quarantines' items and counts are root's; their limits are not.
        {{"quarantine", "status", "malware"}, 3, only_root_opens},
        {{"quarantine", "list", "malware"}, 3, only_root_opens},
        {{"quarantine", "search", "malware", "subject", "*"}, 3, only_root_opens},
        {{"quarantine", "delete", "malware", "subject", "*"}, 3, only_root_opens},
        {{"quarantine", "copy", "malware", "subject", "*", "$H"}, 3, only_root_opens},
        {{"quarantine", "move", "malware", "subject", "*", "$H"}, 3, only_root_opens},
        {{"quarantine", "resend", "malware", "subject", "*", "127.0.0.1:25"}, 3, only_root_opens},
        {{"quarantine", "purge", "malware"}, 3, only_root_opens},
        {{"quarantine", "mboxexport", "malware", "$H/m.mbox", "1"}, 3, only_root_opens},
        {{"quarantine", "RAOsulist", "malware"}, 3, only_root_opens},
        {{"quarantine", "RAOsuinfo", "malware", item}, 3, only_root_opens},
        {{"quarantine", "RAOsucopy", "malware", "$H", item}, 3, only_root_opens},
        {{"quarantine", "RAOsumbex", "malware", "$H/x.mbox", item}, 3, only_root_opens},
        {{"quarantine", "RAOsufind", "malware", "subject", "*"}, 3, only_root_opens},
        {{"quarantine", "configure"}, 0, "Maximum number of files"},
        {{"quarantine", "configure", "malware", "maxentries", "100"},
         0,
         "",
         [] { EXPECT_EQ("100", ConsoleRegistry::get("/VTUX/Quarantine/Directories/malware/MaxEntries")); }},
        {{"refresh"}, 0},
        {{"refresh", "vtlogd"}, 0, "", [] { EXPECT_EQ("1", ConsoleRegistry::get("/temp/UpdateSettings/vtlogd")); }},
        // Keys: what the group may change; who is admitted is root's.
        {{"registry", "getkey", "/VTUX/ScanDaemon/ScanDepth"}, 0, "16"},
        {{"registry", "setkey", "/VTUX/ScanDaemon/ScanDepth", "3"}, 0},
        {{"registry", "delkey", "/VTUX/Lang"}, 0},
        {{"registry", "getkeys"}, 0, "/VTUX/Proxy/Enabled<>", {}, "/VTUX/Proxy\n"},
        {{"registry", "setkeys"},
         0,
         "",
         [] { EXPECT_EQ("4", ConsoleRegistry::get("/VTUX/ScanDaemon/ScanDepth")); },
         "/VTUX/ScanDaemon/ScanDepth<>4\n"},
        {{"registry", "delkeys"},
         0,
         "",
         [] { EXPECT_EQ("<absent>", ConsoleRegistry::get("/VTUX/SNMP")); },
         "/VTUX/SNMP\n"},
        {{"registry", "setlink", "/VTUX/ScanDaemon", "$H/link.xml"}, 3, root_only},
        {{"registry", "genuuid"}, 0, "-"},
        {{"registry", "encode", "secret"}, 0},
        {{"registry", "configure"}, 0, "Allow remote connections : no"},
        {{"registry", "configure", "localusers", "add", "nobody"}, 3, root_only},
        {{"registry", "configure", "localusers", "delete", "mail"}, 3, root_only},
        {{"registry", "configure", "remoteusers", "add", "rv", "pw"}, 3, root_only},
        {{"registry", "configure", "remoteusers", "password", "ru", "pw2"}, 3, root_only},
        {{"registry", "configure", "remoteusers", "delete", "ru"}, 3, root_only},
        {{"registry", "configure", "interfaces", "add", "eth0"}, 3, root_only},
        {{"registry", "configure", "interfaces", "delete", "lo"}, 3, root_only},
        {{"registry", "configure", "tcplisten"}, 0, "no"},
        {{"registry", "configure", "tcplisten", "y"}, 3, root_only},
        // The outside SNMP daemon's settings.
        {{"snmp", "community", "public"}, 0},
        {{"snmp", "community"}, 0, "public"},
        {{"snmp", "secname", "s"}, 0},
        {{"snmp", "seclevel", "authPriv"}, 0},
        {{"snmp", "auth", "SHA1"}, 0},
        {{"snmp", "authpass", "apw"}, 0},
        {{"snmp", "priv", "AES"}, 0},
        {{"snmp", "privpass", "ppw"}, 0},
        {{"snmp", "engid", "e"}, 0},
        {{"snmp", "ctxengid", "c"}, 0},
        {{"snmp", "ctxname", "n"}, 0},
        {{"snmp", "port", "161"}, 0},
        {{"snmp", "host", "127.0.0.1"}, 0},
        {{"stats"}, 0},
        {{"stats", "mail", "1", "1"}, 0, "M A I L"},
        {{"stats", "file", "1", "1"}, 0, "F I L E"},
        {{"stats", "all"}, 0, "M A I L"},
        {{"stats", "reset"}, 0, "", [] { EXPECT_EQ("1", ConsoleRegistry::get("/VTUX/MailDaemon/ResetStats")); }},
        // Updates: the servers and proxies are the group's; the folders
        // updates are written to are root's.
        {{"upra"}, 0, "Update servers:"},
        {{"upra", "useragent", "UA"}, 0},
        {{"upra", "refresh"}, 0},
        {{"upra", "forceupdate"}, 0},
        {{"upra", "loglevel", "info"}, 0},
        {{"upra", "checkinterval", "3600"}, 0},
        {{"upra", "locations"}, 0, "Update locations:"},
        {{"upra", "locations", "add", "extra", "$H"}, 3, root_only},
        {{"upra", "locations", "delete", "extra"}, 3, "No such location defined"},
        {{"upra", "updateservers"}, 0, "Default"},
        {{"upra", "updateservers", "add", "second", "127.0.0.1:8080"}, 0},
        {{"upra", "updateservers", "host", "second", "127.0.0.1:8081"}, 0},
        {{"upra", "updateservers", "proxyoverride", "enabled", "second", "n"}, 0},
        {{"upra", "updateservers", "proxyoverride", "host", "second", "127.0.0.1:3128"}, 0},
        {{"upra", "updateservers", "proxyoverride", "user", "second", "u"}, 0},
        {{"upra", "updateservers", "proxyoverride", "password", "second", "p"}, 0},
        {{"upra", "updateservers", "proxyoverride", "domain", "second", "d"}, 0},
        {{"upra", "updateservers", "delete", "second"}, 0},
        {{"upra", "globalproxy"}, 0, "Global proxy settings:"},
        {{"upra", "globalproxy", "enabled", "n"}, 0},
        {{"upra", "globalproxy", "host", "127.0.0.1:3128"}, 0},
        {{"upra", "globalproxy", "user", "u"}, 0},
        {{"upra", "globalproxy", "password", "p"}, 0},
        {{"upra", "globalproxy", "domain", "d"}, 0},
        {{"upra", "globalproxy", "oldproxy", "u:p@127.0.0.1:3128"}, 0},
        // Management: the switch is the group's, the agent's files root's;
        // a switch that cannot list the products is not thrown.
        {{"vtem"}, 0, "enable = 'N'"},
        {{"vtem", "host"}, 0, "host = 'localhost:7072'"},
        {{"vtem", "host", "127.0.0.1:7072"}, 3, "only root may write '" + inst.path("etc/vtemagentd.xml") + "'"},
        {{"vtem", "update"}, 3, "only root may write '" + inst.path("etc/products.xml") + "'"},
        {{"vtem", "enable", "y"},
         3,
         "only root may write '" + inst.path("etc/products.xml") + "'",
         [&] {
             // The switch was "n" before and must still be "n": a refused enable may not leave the
             // setting changed without the products list that goes with it.
             EXPECT_EQ("n", ConsoleRegistry::get("/VTUX/Agents/Enterprise/EnterpriseAgentEnabled"));
             // A nonzero result from access with F_OK means the file cannot be found, so the
             // refused command has not left even an empty products list.
             EXPECT_NE(0, access(inst.path("etc/products.xml").c_str(), F_OK));
         }},
        {{"vtem", "enable", "n"}, 0, "already disabled"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args;
        std::string line;
        for (const std::string &a : c.args) {
            // rfind with position 0 matches only at the start of the word, so "$H/s.conf" becomes
            // her folder plus "/s.conf" and a bare "$H" becomes the folder itself. A word such as
            // "${Message}" does not match and is passed on unchanged.
            args.push_back(a.rfind("$H", 0) == 0 ? H + a.substr(2) : a);
            // Collects the words as the table has them, with "$H" unexpanded, so a failure message
            // can be found in the table by its text.
            line += a + " ";
        }
        // The options carry the member's identity together with the fixed environment and the
        // case's input; this is what sets these runs apart from those of as_root.
        vt_test::RunResult r = console.run(args, member.options(env, c.input));
        EXPECT_EQ(c.status, r.status) << line << "\n" << r.out << r.err;
        // Both streams are joined, as some expected texts are results and others are errors. The
        // text may stand anywhere in the output, and a case that names none passes this check with
        // any output.
        EXPECT_NE(std::string::npos, (r.out + r.err).find(c.says)) << line << "\n" << r.out << r.err;
        // The status alone is not enough: each failing command must also write something to
        // standard error, even where the table expects no particular text.
        if (c.status != 0) {
            EXPECT_NE("", r.err) << line << ": a failure says why";
        }
        // Most cases have no follow-up, and calling an empty std::function would throw. The check
        // also runs when the expectations above have failed, because they do not end the loop.
        if (c.after)
            c.after();
    }
    // Pairs with libxreg_init above and comes after the last case, while the registry daemon is
    // still in scope; the daemon object is destroyed only when the test returns.
    libxreg_uninit();
}

} // namespace
