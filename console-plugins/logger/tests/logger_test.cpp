// The logger console plug-in run as "vtsafe logger ..." against a real
// vtregd: tables of command lines with their exact output, exit status and
// the keys afterwards (each table on one registry, in order); the interval
// and size texts of the table shared with the logger daemon; follow-up
// writes that fail; and plainlog set up only through the console, then
// writing and rotating its file under a real vtlogd.
#include <vt_test/console_cases.h>
#include <vt_test/console_registry.h>
#include <vt_test/poll.h>

#include "core/base/ownership.h"
#include "daemons/vtlogd/tests/value_texts.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

// Checks the logger commands from outside, by their output, their exit status and the registry
// keys they leave. Most tests hand a table of command lines to run, and the rows share one
// registry, so a row may rely on what earlier rows stored and their order matters. Other tests
// call reg.run directly, to go through a shared list of values, to make a chosen write fail, or to
// prepare a real daemon. The constants here build the key names and expected texts used
// throughout.
const std::string M = "/VTUX/LoggerDaemon/Config/Messages/Enum/";
// Holds the settings that apply to a whole plug-in, one level per plug-in: G + "smtp/Timeout".
const std::string G = "/VTUX/LoggerDaemon/Config/GlobalPluginSettings/";
// A plug-in is switched on globally by the mere presence of its key here, with an empty value;
// switching it off removes the key.
const std::string P = "/VTUX/LoggerDaemon/Plugins/Enum/";
// Stands for a key that does not exist. It has to be the very text that reg.get returns in that
// case, because the two are compared as strings.
const std::string A = "<absent>";
// The complete error output of a refused argument, which goes with exit status 3.
const std::string BAD = "Error: Bad or no arguments\n";

using Case = vt_test::ConsoleCase;

// Gives each test its own registry, since googletest builds a new fixture object per test; nothing
// stored by one test reaches another. Inside a test the registry is kept from row to row.
class Logger : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here also skips the test body, so no command runs against a registry
        // that did not come up.
        ASSERT_TRUE(reg.ok());
        reg.console.add_plugin("logger");
    }
    // The rows leave out the word "logger", which is passed here. Calls to reg.run have to give it
    // themselves.
    void run(const std::vector<Case> &cases) { vt_test::run_console_cases(reg, "logger", cases); }
    vt_test::ConsoleRegistry reg;
};

// The status line of an entry switched on for plainlog that has no Path:
// it writes nothing, and says why.
std::string without_path(const std::string &entry)
{
    // The name appears twice, in the message line and inside the key path, in the spelling of the
    // command rather than of the stored key: after enabling 'VTMAILD.VIRUS', a status for
    // 'vtmaild.virus' shows lower case in both places.
    return "vtlogd: plainlog plugin for '" + entry + "' messages is enabled but writes nothing:\n  '" + M + entry +
           "/plainlog' lacks a file to write to (its key 'Path' is missing)\n";
}

// Covers the two levels of switching. The global switch adds or removes the plug-in's key, whereas
// a message is switched off by storing "n" in its entry.
TEST_F(Logger, EnableDisableAndStatus)
{
    // A status reports the asked message first and then the wider entries that are switched on.
    // For vtmaild.spam the names tried are vtmaild.spam, vtmaild.*, *.spam and *.*; the first is
    // reported as disabled, vtmaild.* and *.* as enabled, and *.spam, which was never switched on,
    // gets no line. After vtmaild.* is disabled only the line for *.* remains. Enabling a single
    // message also creates the global key, as the fourth row shows.
    run({
        {{"file", "status"}, 0, "vtlogd: plainlog plugin is disabled\n"},
        {{"file", "enable"}, 0, "vtlogd: plainlog plugin enabled\n", "", {{P + "plainlog", ""}}},
        {{"file", "status"}, 0, "vtlogd: plainlog plugin is enabled\n"},
        {{"file", "enable", "VTMAILD.VIRUS"},
         0,
         "vtlogd: plainlog plugin for 'VTMAILD.VIRUS' messages enabled\n",
         "",
         {{M + "VTMAILD.VIRUS/plainlog", "y"}, {M + "vtmaild.virus/smtp/DestEmails", ""}, {P + "plainlog", ""}}},
        // The registry compares key names without regard to case.
        {{"file", "status", "vtmaild.virus"}, 0, without_path("vtmaild.virus")},
        {{"file", "status", "vtmaild.spam"}, 0, "vtlogd: plainlog plugin for 'vtmaild.spam' messages is disabled\n"},
        {{"file", "enable", "vtmaild.*"}, 0, "vtlogd: plainlog plugin for 'vtmaild.*' messages enabled\n"},
        {{"file", "enable", "*.*"}, 0, "vtlogd: plainlog plugin for '*.*' messages enabled\n"},
        {{"file", "status", "vtmaild.spam"},
         0,
         "vtlogd: plainlog plugin for 'vtmaild.spam' messages is disabled\n" + without_path("vtmaild.*") +
             without_path("*.*")},
        {{"file", "disable", "vtmaild.*"}, 0, "vtlogd: plainlog plugin for 'vtmaild.*' messages disabled\n", "",
         {{M + "vtmaild.*/plainlog", "n"}}},
        {{"file", "status", "vtmaild.*"},
         0,
         "vtlogd: plainlog plugin for 'vtmaild.*' messages is disabled\n" + without_path("*.*")},
        // Names that only the logger daemon knows are not the console's.
        {{"file", "enable", "vtmilterd.virus"}, 3, "", BAD, {{M + "vtmilterd.virus/plainlog", A}}},
        {{"file", "enable", "VtSnmpd.Info"}, 3, "", BAD, {{M + "VtSnmpd.Info/plainlog", A}}},
        {{"file", "enable", "vtsad.spam"}, 0, "vtlogd: plainlog plugin for 'vtsad.spam' messages enabled\n"},
        {{"file", "enable", "vtnone.virus"}, 3, "", BAD, {{M + "vtnone.virus/plainlog", A}}},
        {{"file", "enable", "vtmaild"}, 3, "", BAD},
        {{"file", "status", "vtmaild.none"}, 3, "", BAD},
        {{"snmp", "disable"}, 0, "vtlogd: snmp plugin disabled\n", "", {{P + "snmp", A}}},
        {{"file", "disable"}, 0, "vtlogd: plainlog plugin disabled\n", "", {{P + "plainlog", A}}},
        {{"smtp", "status"}, 0, "vtlogd: smtp plugin is disabled\n"},
    });
    // Run outside the table because the table supplies the full word "logger"; here the shortened
    // "log" has to reach the same command.
    vt_test::RunResult r = reg.run({"log", "snmp", "enable", "*.*"});
    EXPECT_EQ(r.out, "vtlogd: snmp plugin for '*.*' messages enabled\n");
    EXPECT_EQ(r.status, 0);
}

// Follows the per-message options through setting, reading and removal, together with the switches
// that some of them set as a side effect.
TEST_F(Logger, FileOptions)
{
    // The entry used by most rows. LogRotate below it has a value of its own and is also the
    // parent of Interval, Size, Entries and Count.
    const std::string V = M + "vtmaild.virus/plainlog/";
    // Setting an interval turns LogRotate to "y", but removing the interval leaves it at "n", so
    // the follow-up does not run on removal. Only the exact word "disable" removes a limit;
    // "DISABLE" is checked as a value and refused. Reading falls back to wider entries: the size
    // of vtmaild.virus comes from vtmaild.* and its template from *.*. A path that is set nowhere
    // prints nothing and succeeds as long as the entry is not switched on. Leaving out the message
    // altogether gives status 2 instead of 3.
    run({
        {{"file", "interval", "vtmaild.virus", "1d12h"},
         0,
         "Rotate interval (vtmaild.virus) set to '1d12h'\n",
         "",
         {{V + "LogRotate/Interval", "1d12h"}, {V + "LogRotate", "y"}}},
        {{"file", "rotate", "vtmaild.virus", "n"}, 0, "Rotate (vtmaild.virus) set to 'n'\n", "", {{V + "LogRotate", "n"}}},
        {{"file", "interval", "vtmaild.virus", "disable"},
         0,
         "Rotate interval (vtmaild.virus) disabled\n",
         "",
         {{V + "LogRotate/Interval", A}, {V + "LogRotate", "n"}}},
        {{"file", "interval", "vtmaild.virus", "disable"}, 0, "Rotate interval (vtmaild.virus) disabled\n"},
        {{"file", "interval", "vtmaild.virus", "DISABLE"}, 3, "", BAD},
        {{"file", "entries", "*.error", "+50"}, 0, "Rotate entries (*.error) set to '+50'\n", "",
         {{M + "*.error/plainlog/LogRotate/Entries", "+50"}, {M + "*.error/plainlog/LogRotate", "y"}}},
        {{"file", "entries", "*.error", "5x"}, 3, "", BAD},
        {{"file", "entries", "*.error", ""}, 3, "", BAD},
        {{"file", "count", "*.error", " -2"}, 0, "Rotate count (*.error) set to ' -2'\n"},
        {{"file", "rotate", "vtmaild.virus", "YES"}, 0, "Rotate (vtmaild.virus) set to 'YES'\n", "",
         {{V + "LogRotate", "YES"}}},
        {{"file", "rotate", "vtmaild.virus", "maybe"}, 3, "", BAD, {{V + "LogRotate", "YES"}}},
        {{"file", "rotate", "vtbad.virus", "y"}, 3, "", BAD},
        {{"file", "path", "vtfiled.virus", "/var/log/v.log"},
         0,
         "vtlogd: plainlog plugin for 'vtfiled.virus' messages enabled\nFile path (vtfiled.virus) set to "
         "'/var/log/v.log'\n",
         "",
         {{M + "vtfiled.virus/plainlog/Path", "/var/log/v.log"}, {M + "vtfiled.virus/plainlog", "y"},
          {P + "plainlog", ""}}},
        {{"file", "template", "*.*", "${Message} # x"}, 0, "Template (*.*) set to '${Message} # x'\n", "",
         {{M + "*.*/plainlog/MsgTemplate", "${Message} # x"}}},
        {{"file", "size", "vtmaild.*", "10m"}, 0, "Rotate size (vtmaild.*) set to '10m'\n"},
        {{"file", "size", "vtmaild.virus"}, 0, "Rotate size (vtmaild.*): 10m\n"},
        {{"file", "path", "vtscand.info"}, 0, ""},
        // Switched on, an entry without its file, or with an empty one,
        // writes nothing: its path shows that, and fails.
        {{"file", "enable", "vtscand.info"}, 0, "vtlogd: plainlog plugin for 'vtscand.info' messages enabled\n"},
        {{"file", "path", "vtscand.info"},
         3,
         "",
         "Error: File path (vtscand.info): the entry is enabled and lacks a file to write to (its key 'Path' is "
         "missing), so it writes nothing\n"},
        {{"file", "path", "vtscand.info", ""}, 0,
         "vtlogd: plainlog plugin for 'vtscand.info' messages enabled\nFile path (vtscand.info) set to ''\n"},
        {{"file", "path", "vtscand.info"},
         3,
         "File path (vtscand.info): \n",
         "Error: File path (vtscand.info): the entry is enabled and lacks a file to write to (its key 'Path' is "
         "empty), so it writes nothing\n"},
        {{"file", "template", "vtmaild.virus"}, 0, "Template (*.*): ${Message} # x\n"},
        {{"file", "path", "nope"}, 3, "", BAD},
        {{"file", "path"}, 2, "", "Error: Command logger::path is missing required parameter 'message' (1)\n"},
    });
}

// Every text of the table shared with the logger daemon's tests: the
// console stores exactly the texts that the daemon reads to the same value.
TEST_F(Logger, IntervalAndSizeTextsOfTheDaemon)
{
    std::vector<ValueText> rows = load_value_texts(VT_VALUE_TEXTS);
    // Keeps the test from passing with nothing checked if the table comes back empty or cut short.
    ASSERT_GT(rows.size(), 30u);
    for (const ValueText &row : rows) {
        // The kind serves both as the command word and as the choice of key; whatever is not
        // "interval" is taken as a size.
        std::string key = M + "*.info/plainlog/LogRotate/" + (row.kind == "interval" ? "Interval" : "Size");
        vt_test::RunResult r = reg.run({"logger", "file", row.kind, "*.info", row.text});
        // The row says whether the console is to accept the text; a refusal gives status 3.
        EXPECT_EQ(r.status, row.console ? 0 : 3) << row.text;
        // An accepted text is stored as typed, not converted to a number, and a refused one must
        // leave no key behind.
        EXPECT_EQ(reg.get(key), row.console ? row.text : A) << row.text;
        // Removes the limit so that the next row starts without it. Otherwise a refused text would
        // still find the value of the row before, and the check for an absent key would fail.
        reg.run({"logger", "file", row.kind, "*.info", "disable"});
    }
}

// Covers the two lists, whose members are keys with empty values, and the texts refused as
// members.
TEST_F(Logger, SmtpServersAndRecipients)
{
    // A member's key is the list path with the name added, which is why "a/b" must leave neither
    // "a/b" nor "a" behind.
    const std::string S = G + "smtp/Servers/";
    const std::string D = M + "vtmaild.virus/smtp/DestEmails/";
    // Listing fails until the first server creates the list key, yet the heading is already out by
    // then. A "," starts another command at the same level, so one command line adds b and c and
    // removes b. Removing an unknown server succeeds while removing an unknown recipient fails.
    // "disable" is an ordinary address here, not the word that removes an option. After the
    // refused removal of "../Servers", the key of server c must still be there.
    run({
        {{"smtp", "server", "list"}, 3, "List of email servers:\n",
         "Error: Registry error: could not open enum on the specified key: The specified key does not exist\n"},
        {{"smtp", "server", "add", "mail.example:2525"}, 0, "New email server added: mail.example:2525\n", "",
         {{S + "mail.example:2525", ""}}},
        {{"smtp", "server", "add", "b", ",", "add", "c", ",", "del", "b"},
         0,
         "New email server added: b\nNew email server added: c\nServer b removed from list\n"},
        {{"smtp", "server", "list"}, 0, "List of email servers:\nmail.example:2525\nc\n"},
        {{"smtp", "server", "del", "nothere"}, 0, "Server nothere removed from list\n"},
        {{"smtp", "server", "add", "a/b"}, 3, "", BAD, {{S + "a/b", A}, {S + "a", A}}},
        {{"smtp", "server", "add", "a\tb"}, 3, "", BAD},
        {{"smtp", "server", "add", ".."}, 3, "", BAD},
        {{"smtp", "server", "del", "../Servers"}, 3, "", BAD, {{S + "c", ""}}},
        {{"smtp", "email", "add", "vtmaild.virus", "a@b.example"},
         0,
         "New email address added (a@b.example) for 'vtmaild.virus' messages\n",
         "",
         {{D + "a@b.example", ""}, {P + "smtp", ""}, {M + "vtmaild.virus/smtp", "y"}}},
        {{"smtp", "email", "add", "vtmaild.virus", "disable"},
         0,
         "New email address added (disable) for 'vtmaild.virus' messages\n",
         "",
         {{D + "disable", ""}}},
        {{"smtp", "email", "list", "vtmaild.virus"}, 0, "List of destination emails:\na@b.example\ndisable\n"},
        {{"smtp", "email", "del", "vtmaild.virus", "disable"},
         0,
         "Email address disable removed from list\n",
         "",
         {{D + "disable", A}, {D + "a@b.example", ""}}},
        {{"smtp", "email", "del", "vtmaild.virus", "nobody@x"}, 3, "", "Error: Email address nobody@x was not found\n"},
        {{"smtp", "email", "del", "vtbad.virus", "a@b.example"}, 3, "", "Error: invalid arguments\n"},
        {{"smtp", "email", "del", "vtmaild.virus", "x/y"}, 3, "", "Error: invalid arguments\n"},
        {{"smtp", "email", "add", "vtmaild.virus", "x\ty"}, 3, "", BAD, {{D + "x\ty", A}}},
        {{"smtp", "email", "list", "bad.name"}, 3, "List of destination emails:\n", BAD},
        {{"smtp", "email", "list", "*.error"}, 3, "List of destination emails:\n",
         "Error: Registry error: could not open enum on the specified key: The specified key does not exist\n"},
    });
}

// Covers the plug-in-wide and per-message options, then walks through the conditions under which
// the alert switches change the entry of vtmaild.virus.
TEST_F(Logger, SmtpOptionsAndAlertSwitches)
{
    const std::string S = G + "smtp/";
    // Carries the on/off value of the message and is the parent of its options and of DestEmails.
    const std::string V = M + "vtmaild.virus/smtp";
    // The alert rows depend on each other. "Yes" for the sender stores "y" and creates an empty
    // recipient list. "0" for the receivers changes nothing, as the sender is still on; "n" for
    // the sender then finds both off and the list empty, and stores "n". Adding a recipient brings
    // back "y", which survives the next "NO" because the list has a member. Deleting that
    // recipient alone does not switch the message off; the final "no" does.
    run({
        {{"smtp", "timeout", "30s"}, 3, "", BAD, {{S + "Timeout", A}}},
        {{"smtp", "timeout", "45"}, 0, "Timeout set to '45'\n", "", {{S + "Timeout", "45"}}},
        {{"smtp", "timeout"}, 0, "Timeout: 45\n"},
        {{"smtp", "mailfrom"}, 3, "", "Error: Registry error: The specified key does not exist\n"},
        {{"smtp", "mailfrom", ""}, 0, "Mail from set to ''\n", "", {{S + "MailFrom", ""}}},
        {{"smtp", "tplpath", "/t"}, 0, "Template path set to '/t'\n"},
        {{"smtp", "addheader", "on"}, 3, "", BAD},
        {{"smtp", "gheadname", "X-Scan"}, 0, "Header name set to 'X-Scan'\n", "", {{S + "HeaderName", "X-Scan"}}},
        {{"smtp", "tplfile", "vtmaild.virus", "v.tpl"}, 0, "Template file (vtmaild.virus) set to 'v.tpl'\n", "",
         {{V + "/TemplateFile", "v.tpl"}}},
        {{"smtp", "ovrglobalhead", "*.spam", "maybe"}, 3, "", BAD},
        {{"smtp", "lheadval", "*.spam", "v"}, 0, "Header value (*.spam) set to 'v'\n", "", {{M + "*.spam/smtp/HeaderValue", "v"}}},
        // A yes switches alerts for vtmaild.virus on.
        {{"smtp", "alertsender", "Yes"},
         0,
         "Alert sender set to 'Yes'\n",
         "",
         {{S + "AlertSender", "Yes"}, {P + "smtp", ""}, {V, "y"}, {V + "/DestEmails", ""}}},
        // Another switch on: a no leaves the message on.
        {{"smtp", "alertrecv", "0"}, 0, "Alert receiver set to '0'\n", "", {{V, "y"}}},
        // Both off and no recipient: the message goes off.
        {{"smtp", "alertsender", "n"}, 0, "Disabled smtp for vtmail.virus\nAlert sender set to 'n'\n", "", {{V, "n"}}},
        // A recipient keeps the message on.
        {{"smtp", "email", "add", "vtmaild.virus", "r@x.example"}, 0,
         "New email address added (r@x.example) for 'vtmaild.virus' messages\n", "", {{V, "y"}}},
        {{"smtp", "alertrecv", "NO"}, 0, "Alert receiver set to 'NO'\n", "", {{V, "y"}}},
        {{"smtp", "email", "del", "vtmaild.virus", "r@x.example"}, 0, "Email address r@x.example removed from list\n"},
        {{"smtp", "alertrecv", "no"}, 0, "Disabled smtp for vtmail.virus.\nAlert receiver set to 'no'\n", "", {{V, "n"}}},
    });
}

// A no on an empty registry, where neither the recipient list nor the other switch exists.
TEST_F(Logger, SmtpAlertSwitchWithoutRecipientList)
{
    const std::string V = M + "vtmaild.virus/smtp";
    // Two errors are expected, in this order: the list cannot be opened, which counts as no
    // recipient, and then AlertReceivers cannot be read, which counts as on. The message is
    // therefore left alone, its key stays absent, and the command still succeeds because its own
    // option was stored.
    run({
        {{"smtp", "alertsender", "no"},
         0,
         "Alert sender set to 'no'\n",
         "Error: Registry error: could not open enum on the specified key: The specified key does not exist\n"
         "Error: Registry error: The specified key does not exist\n",
         {{V, A}}},
    });
}

// Covers the SNMP settings and the base path, the one command here that belongs to no plug-in.
TEST_F(Logger, SnmpAndBasePath)
{
    const std::string S = G + "snmp/";
    // Reading a plug-in-wide option that was never set is an error, unlike a per-message option
    // found nowhere. A refused alert type leaves its key absent. Setting the retries succeeds
    // without output, and "-1" passes as a timeout because the check asks only for an integer. The
    // host of vtscand.virus is found under *.virus, and the output names the entry it came from.
    run({
        {{"snmp", "alert"}, 3, "", "Error: Registry error: The specified key does not exist\n"},
        {{"snmp", "alert", "trap"}, 3, "", "Error: Accepted values for alert type are: TRAP or INFORM\n",
         {{S + "AlertType", A}}},
        {{"snmp", "alert", "TRAP"}, 0, "SNMP alert type set to 'TRAP'\n", "", {{S + "AlertType", "TRAP"}}},
        {{"snmp", "alert"}, 0, "Alert type: TRAP\n"},
        {{"snmp", "version", "2"}, 3, "", "Error: Accepted values for version are: 1, 2c or 3\n"},
        {{"snmp", "version", "v2c"}, 3, "", "Error: Accepted values for version are: 1, 2c or 3\n"},
        {{"snmp", "version", "2c"}, 0, "SNMP version set to '2c'\n", "", {{S + "Version", "2c"}}},
        {{"snmp", "port", "161/udp"}, 3, "", BAD},
        {{"snmp", "port", "161"}, 0, "Port set to '161'\n", "", {{S + "Port", "161"}}},
        {{"snmp", "retries", "3"}, 0, "", "", {{S + "Retries", "3"}}},
        {{"snmp", "retries"}, 0, "Retries: 3\n"},
        {{"snmp", "timeout", "-1"}, 0, "Timeout set to '-1'\n"},
        {{"snmp", "host", "*.virus", "nms.example"}, 0, "Destination host for '*.virus' messages set to nms.example\n", "",
         {{M + "*.virus/snmp/Host", "nms.example"}}},
        {{"snmp", "host", "vtscand.virus"}, 0, "Destination host (*.virus): nms.example\n"},
        {{"basepath"}, 3, "", "Error: Registry error: The specified key does not exist\n"},
        {{"basepath", "/opt/Vantrel/var/lib/logger"}, 0, "Logger plugin base path set to '/opt/Vantrel/var/lib/logger'\n",
         "", {{"/VTUX/LoggerDaemon/Plugins/BasePath", "/opt/Vantrel/var/lib/logger"}}},
        {{"basepath"}, 0, "Logger plugin base path: '/opt/Vantrel/var/lib/logger'\n"},
    });
}

// A follow-up write that fails after the command's own key was written:
// the confirmation is printed and the command fails.
TEST_F(Logger, FailedFollowUpWritesFailTheCommand)
{
    // One command with a single write made to fail: the arguments after "logger", the full name of
    // the failing key, the expected normal output, and the keys that must hold their values
    // afterwards.
    struct FollowUp {
        std::vector<std::string> args;
        std::string failing;
        std::string out;
        Keys keys;
    };
    // In each row the failing key is a later write, so the command's own option or list member is
    // already stored. The rows also fix the order of the writes: setting a path stores Path, then
    // "y" for the message, then the global key; adding a recipient writes the global key before
    // the message's "y".
    const FollowUp cases[] = {
        {{"file", "entries", "*.info", "3"},
         M + "*.info/plainlog/LogRotate",
         "Rotate entries (*.info) set to '3'\n",
         {{M + "*.info/plainlog/LogRotate/Entries", "3"}}},
        {{"file", "path", "*.info", "/l"},
         P + "plainlog",
         "vtlogd: plainlog plugin for '*.info' messages enabled\nFile path (*.info) set to '/l'\n",
         {{M + "*.info/plainlog/Path", "/l"}, {M + "*.info/plainlog", "y"}}},
        {{"smtp", "email", "add", "*.info", "x@y.example"},
         M + "*.info/smtp",
         "New email address added (x@y.example) for '*.info' messages\n",
         {{M + "*.info/smtp/DestEmails/x@y.example", ""}, {P + "smtp", ""}}},
        {{"smtp", "alertsender", "y"}, M + "vtmaild.virus/smtp", "Alert sender set to 'y'\n", {{P + "smtp", ""}}},
    };
    for (const FollowUp &c : cases) {
        // reg.run takes the whole command line, so the plug-in's word goes in front of the row's
        // arguments.
        std::vector<std::string> args{"logger"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The failure is requested as an argument of this run, for the one key named.
        vt_test::RunResult r = reg.run(args, "", vt_test::ConsoleRegistry::failing_key(c.failing));
        EXPECT_EQ(r.status, 3) << c.failing;
        // The confirmation is still printed, because the value it reports was written.
        EXPECT_EQ(r.out, c.out) << c.failing;
        EXPECT_EQ(r.err, "Error: Registry error: Internal error in registry service\n") << c.failing;
        // Nothing is rolled back: what was written before the failing key has to be still there.
        for (const auto &k : c.keys)
            EXPECT_EQ(reg.get(k.first), k.second) << c.failing << ": " << k.first;
    }
}

// plainlog set up only through the console, then fed by the real logger
// daemon: the file is written with the template and rotates after three
// entries.
TEST_F(Logger, PlainlogSetUpThroughTheConsoleWritesAndRotates)
{
    // Uses the same installation as the console commands, so the daemon works with the registry
    // that they fill.
    vt_test::DaemonProcess logd(reg.install, std::string(VT_TEST_BIN_DIR) + "/vtlogd", "vtlogd", "vtlogd.pid");
    std::string log = reg.install.path("var/log/console.log");
    // A file inside var/log makes sure that the directory exists before the daemon opens its log
    // there.
    reg.install.write_file("var/log/.keep", "");
    // Neither "enable" nor "rotate" is called: setting the path switches the plug-in on for the
    // message, and setting the entry limit switches rotation on. The base path points to the
    // directory of the libraries under test.
    const std::vector<std::vector<std::string>> setup = {
        {"logger", "basepath", VT_TEST_LIB_DIR},
        {"logger", "file", "path", "vtlogd.info", log},
        {"logger", "file", "template", "vtlogd.info", "line: ${Message}"},
        {"logger", "file", "entries", "vtlogd.info", "3"},
    };
    // All settings are in place before the daemon starts for the first time.
    for (const auto &args : setup) {
        vt_test::RunResult r = reg.run(args);
        // Printing args[2] is fine for each row, as the shortest one has exactly three words.
        ASSERT_EQ(r.status, 0) << args[2] << r.err;
    }
    // Each start and stop of the daemon logs one line of its own.
    for (int round = 0; round < 2; ++round) {
        // Two rounds give four entries: started, stopped, started, stopped. The limit of three is
        // thus reached by the first entry of the second run, so the count has to carry over from
        // one daemon run to the next.
        ASSERT_EQ(logd.start().status, 0);
        ASSERT_EQ(logd.stop().status, 0);
    }
    // Read after the last stop, when the daemon writes no more.
    std::string text = vt_test::TempInstall::read_file(log);
    // The fourth entry is a stop line, so that is what the current file must hold. The template's
    // "line: " comes after the "VTLOGD INFO: " prefix.
    EXPECT_NE(text.find("VTLOGD INFO: line: Vantrel Logger Daemon has stopped\n"), std::string::npos) << text;
    // Three entries went to a rotated file, the fourth started a new one.
    int lines = 0;
    // The comparison adds 1 for each line end and 0 for other characters.
    for (char c : text)
        lines += c == '\n';
    EXPECT_EQ(lines, 1) << text;
    std::vector<std::string> rotated;
    // The owner closes the directory even when one of the assertions below leaves the test early.
    vt::unique_dir dir(opendir(reg.install.path("var/log").c_str()));
    // readdir must not be given a null directory, so a failed open ends the test here.
    ASSERT_TRUE(dir);
    // rfind with position 0 tests only for the prefix. The prefix ends in a dot, which leaves out
    // console.log itself; console.log.ctl matches and is excluded by name.
    while (dirent *e = readdir(dir.get()))
        if (std::string(e->d_name).rfind("console.log.", 0) == 0 && std::string(e->d_name) != "console.log.ctl")
            rotated.push_back(e->d_name);
    // Fatal because rotated[0] is used next. More than one file would mean that rotation happened
    // too often.
    ASSERT_EQ(rotated.size(), 1u);
    // The directory entry holds only the bare name, so the path is put together again.
    std::string old = vt_test::TempInstall::read_file(reg.install.path("var/log/" + rotated[0]));
    EXPECT_NE(old.find("line: Vantrel Logger Daemon has started"), std::string::npos) << old;
    int old_lines = 0;
    for (char c : old)
        old_lines += c == '\n';
    // Exactly the limit: the first three entries, with the fourth in the new file.
    EXPECT_EQ(old_lines, 3) << old;
}

} // namespace
