// The snmp console plug-in run as "vtsafe snmp ..." against a real vtregd:
// one table of command lines with their exact output, exit status and the
// keys afterwards, in order.
#include <vt_test/console_cases.h>
#include <vt_test/console_registry.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Keys = vt_test::SettingsKeys;

using Case = vt_test::ConsoleCase;

// The cases share one registry and build on each other, so their order is part of the test. The
// first community case fails because nothing has stored that key yet, the second stores it and the
// third shows it. A case put in between can change what later ones find, as when 65536 is refused
// and the port must still read 0161.
TEST(Snmp, ShowAndSetEverySetting)
{
    // ContextName is seeded so that the ctxname case shows a value the plug-in did not write
    // itself.
    vt_test::ConsoleRegistry reg(Keys{{"/VTUX/SNMP/ContextName", "ctx"}});
    // A fatal assertion, because without a working registry each case below would fail for a
    // reason that has nothing to do with the plug-in.
    ASSERT_TRUE(reg.ok());
    reg.console.add_plugin("snmp");
    // Expected when a plain setting has no key. The two passwords differ: show() treats their
    // missing key as not set and returns 0, which the first authpass case checks.
    const std::string nokey = "Error: Registry error: The specified key does not exist\n";
    // The words are compared with strcmp, so case matters: authpriv gets this message and leaves
    // the key absent, while authPriv is stored.
    const std::string level = "Error: accepted values are: `noAuthNoPriv', `authNoPriv' or `authPriv'\n";
    // Expected for a whole number of any size outside the range, such as -1 or
    // 99999999999999999999. Text that is no number, such as 80a or an empty word, gets the other
    // message, so the two groups together check both branches of port_ok().
    const std::string ports = "Error: accepted values are: 0 ... 65535\n";
    // The fields are the command words, exit status, standard output, standard error, keys to
    // check afterwards and standard input. Status 3 goes with the paths where the plug-in returns
    // VT_EFAULT. The secname case uses ":" to chain a set and a show in one command line.
    std::vector<Case> cases{
        {{"community"}, 3, "", nokey},
        {{"community", "public"}, 0, "", "", {{"/VTUX/SNMP/Community", "public"}}},
        {{"community"}, 0, "Community: 'public'\n"},
        {{"secname", "admin", ":", "snmp", "secname"},
         0,
         "Security name: 'admin'\n",
         "",
         {{"/VTUX/SNMP/SecurityName", "admin"}}},
        {{"seclevel", "authpriv"}, 3, "", level, {{"/VTUX/SNMP/SecurityLevel", "<absent>"}}},
        {{"seclevel", "authPriv"}, 0, "", "", {{"/VTUX/SNMP/SecurityLevel", "authPriv"}}},
        {{"seclevel"}, 0, "Security level: 'authPriv'\n"},
        {{"auth", "SHA"}, 3, "", "Error: accepted values are: `MD5' or `SHA1'\n"},
        {{"auth", "sha1"}, 3, "", "Error: accepted values are: `MD5' or `SHA1'\n"},
        {{"auth", "SHA1"}, 0, "", "", {{"/VTUX/SNMP/AuthProto", "SHA1"}}},
        {{"priv", "3DES"}, 3, "", "Error: accepted values are: `DES' or `AES'\n"},
        {{"priv", "AES"}, 0, "", "", {{"/VTUX/SNMP/SecurityPrivProto", "AES"}}},
        // Passwords are stored as typed for the SNMP daemon, shown only as
        // set or not set.
        {{"authpass"}, 0, "Authentication password: 'not set'\n"},
        {{"authpass", "s3cret"}, 0, "", "", {{"/VTUX/SNMP/AuthProtoPass", "s3cret"}}},
        {{"authpass"}, 0, "Authentication password: 'set'\n"},
        {{"privpass", ""}, 0, "", "", {{"/VTUX/SNMP/SecurityPrivProtoPass", ""}}},
        {{"privpass"}, 0, "Privacy password: 'not set'\n"},
        {{"privpass", "other"}, 0, "", "", {{"/VTUX/SNMP/SecurityPrivProtoPass", "other"}}},
        {{"privpass"}, 0, "Privacy password: 'set'\n"},
        // "-" takes the password from standard input, out of the process
        // list; other settings store "-" as it stands.
        {{"authpass", "-"}, 0, "", "", {{"/VTUX/SNMP/AuthProtoPass", "from input"}}, "from input\r\n"},
        {{"privpass", "-"}, 0, "", "", {{"/VTUX/SNMP/SecurityPrivProtoPass", "p - 2"}}, "p - 2\nnext line\n"},
        {{"community", "-"}, 0, "", "", {{"/VTUX/SNMP/Community", "-"}}, "not read\n"},
        {{"engid", "0x80001f88"}, 0, "", "", {{"/VTUX/SNMP/SecurityEngineID", "0x80001f88"}}},
        {{"engid"}, 0, "Engine ID: '0x80001f88'\n"},
        {{"ctxengid", "e2"}, 0, "", "", {{"/VTUX/SNMP/ContextEngineID", "e2"}}},
        {{"ctxengid"}, 0, "Context Engine ID: 'e2'\n"},
        {{"ctxname"}, 0, "Context name: 'ctx'\n"},
        {{"port", "65535"}, 0, "", "", {{"/VTUX/SnmpDaemon/Port", "65535"}}},
        {{"port", "0161"}, 0, "", "", {{"/VTUX/SnmpDaemon/Port", "0161"}}},
        {{"port"}, 0, "Daemon port: '0161'\n"},
        {{"port", "65536"}, 3, "", ports, {{"/VTUX/SnmpDaemon/Port", "0161"}}},
        {{"port", "-1"}, 3, "", ports},
        {{"port", "99999999999999999999"}, 3, "", ports},
        {{"port", "80a"}, 3, "", "Error: bad or no arguments\n"},
        {{"port", ""}, 3, "", "Error: bad or no arguments\n"},
        // Blanks and one sign before the digits, as strtol takes them; the
        // word is stored as it was typed.
        {{"port", "+80"}, 0, "", "", {{"/VTUX/SnmpDaemon/Port", "+80"}}},
        {{"port", " 80"}, 0, "", "", {{"/VTUX/SnmpDaemon/Port", " 80"}}},
        {{"port", "\t-0"}, 0, "", "", {{"/VTUX/SnmpDaemon/Port", "\t-0"}}},
        {{"port", " -1"}, 3, "", ports, {{"/VTUX/SnmpDaemon/Port", "\t-0"}}},
        {{"port", "+99999999999999999999"}, 3, "", ports},
        {{"port", "80 "}, 3, "", "Error: bad or no arguments\n"},
        {{"port", " "}, 3, "", "Error: bad or no arguments\n"},
        {{"port", "+-80"}, 3, "", "Error: bad or no arguments\n"},
        {{"port", "-"}, 3, "", "Error: bad or no arguments\n"},
        {{"host", "127.0.0.1"}, 0, "", "", {{"/VTUX/SnmpDaemon/Host", "127.0.0.1"}}},
        {{"host"}, 0, "Daemon host: '127.0.0.1'\n"},
    };
    // The first "snmp" word comes from this argument, which is why the cases leave it out and the
    // chained secname case has to repeat it after the colon.
    vt_test::run_console_cases(reg, "snmp", cases);
}

} // namespace
