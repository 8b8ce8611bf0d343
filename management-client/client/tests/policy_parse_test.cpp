// Reading the policies: for each type a table of settings, what the
// response document echoes of them and the result text; the policy classes
// by application and type; the response document itself.
#include "management-client/client/tests/policy_fixture.h"

#include <sys/stat.h>

namespace {

using namespace policy_test;

// One case of a table that Check runs. The settings are raw XML that the fixture places between
// the <settings> tags, so character references such as &lt; are still to be decoded by the parser.
struct Row {
    const char *settings;
    // Compared as one string, so the order of the lines, the tabs and the final newline all count.
    // A setting missing from the policy still needs its line here.
    std::string echoed; // the settings lines of the response document
    std::string result;
};

// One settings line of a response document.
std::string L(const std::string &name, const std::string &attributes, const std::string &value)
{
    // The value goes in as it is, so a caller passes text that is already escaped, such as
    // "x&lt;y&amp;". Attributes bring their own leading space, and the two tabs match the depth of
    // a setting in the document.
    return "\t\t<" + name + attributes + ">" + value + "</" + name + ">\n";
}

// The field is the wording used in the message, which can differ from the element name: "message
// type" for messageType, "log file" for logFile.
std::string Invalid(const std::string &field)
{
    return "invalid value given for '" + field + "'";
}

class PolicyParsing : public PolicyTest {
protected:
    // Runs each row through a full cycle of writing the policy file, loading it and saving the
    // response. Rows with a bad value must load as well: the refusal shows in the result text, not
    // as a failed Load.
    void Check(const char *type, const std::vector<Row> &rows, const std::string &app = "vtmvn")
    {
        for (const Row &row : rows) {
            // Load writes the same folder and file name for each row, replacing the previous
            // policy, and returns a new object, so no parsed value carries over from one row to
            // the next.
            auto policy = Load(type, row.settings, app);
            // A failed ASSERT leaves only Check: the remaining rows are skipped, but the calling
            // test goes on after the call. The settings text is printed because the rows have no
            // names.
            ASSERT_TRUE(policy) << row.settings;
            Response r = Save(*policy);
            EXPECT_EQ(r.settings, row.echoed) << row.settings;
            EXPECT_EQ(r.result, row.result) << row.settings;
        }
    }
};

// The values are given as echoed, not as sent: "all" in a policy comes back as "*". Each line
// carries enabled="1", whatever the policy says.
std::string MailAlerts(const std::string &enable, const std::string &daemon, const std::string &type,
                       const std::string &address)
{
    const std::string on = " enabled=\"1\"";
    return L("enableAlerts", on, enable) + L("daemon", on, daemon) + L("messageType", on, type) +
           L("emailAddress", on, address);
}

TEST_F(PolicyParsing, MailAlerts)
{
    // Only lower-case "all" turns into "*"; "All" is kept. The second, empty daemon in that row
    // does not clear the first. In the last row both values are bad: the result names message
    // type, which comes first, and neither value is echoed.
    Check("mail-alerts",
          {
              {"<enableAlerts>1</enableAlerts><daemon>all</daemon><messageType>virus</messageType>"
               "<emailAddress>a@b.cd</emailAddress>",
               MailAlerts("1", "*", "virus", "a@b.cd"), "success"},
              {"<daemon>All</daemon><messageType>all</messageType><daemon></daemon>",
               MailAlerts("0", "All", "*", ""), "success"},
              {"<emailAddress>x&lt;y&amp;</emailAddress>", MailAlerts("0", "", "", "x&lt;y&amp;"), "success"},
              {"<daemon>vt/../x</daemon>", MailAlerts("0", "", "", ""), Invalid("daemon")},
              {"<messageType>vi&#9;rus</messageType><daemon>a/b</daemon>", MailAlerts("0", "", "", ""),
               Invalid("message type")},
          });
}

TEST_F(PolicyParsing, FileLogging)
{
    const std::string off = " enabled=\"0\"", on = " enabled=\"1\"";
    // The rotation lines arrive ready-made because their enabled attribute follows the policy,
    // while the lines built here have a fixed enabled="0".
    auto echo = [&](const std::string &enable, const std::string &daemon, const std::string &type,
                    const std::string &file, const std::string &rotate, const std::string &rotation) {
        return L("enableLog", off, enable) + L("daemon", off, daemon) + L("messageType", off, type) +
               L("logFile", off, file) + L("enableLogRotate", off, rotate) + rotation;
    };
    // The rotation lines when nothing was accepted. Rows with a refused value expect them too, so
    // a rotateInterval sent with enabled="1" but holding "1h2" comes back disabled and empty.
    const std::string none = L("rotateInterval", off, "") + L("rotateLogSize", off, "") +
                             L("rotateEntries", off, "") + L("rotateCount", off, "");
    // A rotation value counts only with enabled="1", in any case of the attribute name: "5M"
    // without it is dropped. A bare "mail.log" is placed below var/log of the installation. Two
    // dots are refused as a path component but allowed inside a name, as in "a..b.log". An empty
    // log file is accepted with enableLog 0 and refused with 1.
    Check("file-logging",
          {
              {"<enableLog>1</enableLog><daemon>vtmaild</daemon><messageType>info</messageType>"
               "<logFile>mail.log</logFile><enableLogRotate>1</enableLogRotate>"
               "<rotateInterval enabled=\"1\">12h</rotateInterval><rotateLogSize>5M</rotateLogSize>"
               "<rotateEntries ENABLED=\"1\">100</rotateEntries><rotateCount enabled=\"1\"></rotateCount>",
               echo("1", "vtmaild", "info", install_.path("var/log/mail.log"), "1",
                    L("rotateInterval", on, "12h") + L("rotateLogSize", off, "") + L("rotateEntries", on, "100") +
                        L("rotateCount", on, "")),
               "success"},
              {"<logFile>/srv/log/a..b.log</logFile><rotateInterval enabled=\"1\">h</rotateInterval>",
               echo("0", "", "", "/srv/log/a..b.log", "0",
                    L("rotateInterval", on, "h") + L("rotateLogSize", off, "") + L("rotateEntries", off, "") +
                        L("rotateCount", off, "")),
               "success"},
              {"<enableLog>0</enableLog><logFile></logFile>", echo("0", "", "", "", "0", none), "success"},
              {"<enableLog>1</enableLog><logFile></logFile>", echo("1", "", "", "", "0", none), Invalid("log file")},
              {"<logFile>/var/log/../../etc/x</logFile>", echo("0", "", "", "", "0", none), Invalid("log file")},
              {"<logFile>../x.log</logFile>", echo("0", "", "", "", "0", none), Invalid("log file")},
              {"<logFile>/var/log/*.log</logFile>", echo("0", "", "", "", "0", none), Invalid("log file")},
              {"<logFile>a\\b</logFile>", echo("0", "", "", "", "0", none), Invalid("log file")},
              {"<rotateInterval enabled=\"1\">1h2</rotateInterval>", echo("0", "", "", "", "0", none),
               Invalid("rotate interval")},
              {"<rotateCount enabled=\"1\">1x</rotateCount>", echo("0", "", "", "", "0", none),
               Invalid("rotate count")},
              {"<daemon>..</daemon>", echo("0", "", "", "", "0", none), Invalid("daemon")},
          });
}

TEST_F(PolicyParsing, UpdateSettings)
{
    const std::string off = " enabled=\"0\"";
    // insecureUpdate and proxyPassword are fixed because no row changes them. The first row does
    // send a password, and the empty line expected for it checks that the response never repeats
    // it.
    auto echo = [&](const std::string &server, const std::string &interval, const std::string &push,
                    const std::string &proxy, const std::string &host, const std::string &port,
                    const std::string &user, const std::string &domain) {
        return L("updateServer", off, server) + L("interval", off, interval) + L("pushUpdate", off, push) +
               L("useProxy", off, proxy) + L("insecureUpdate", off, "0") + L("proxyHost", off, host) +
               L("proxyPort", off, port) + L("proxyUser", off, user) + L("proxyDomain", off, domain) +
               L("proxyPassword", off, "");
    };
    // The interval is sent in hours and echoed in seconds: 8 gives 8 * 3600 = 28800 and 24 gives
    // 86400, the largest value accepted here. An empty interval becomes 28800, but a refused one
    // stays empty. The twenty-digit number does not fit 64 bits and must be refused rather than
    // wrap into range. Proxy host and port are dropped unless useProxy is 1, and 70000 lies above
    // the highest port, 65535.
    Check("update-settings",
          {
              {"<updateServer>u.example</updateServer><interval>8</interval><pushUpdate>0</pushUpdate>"
               "<useProxy>1</useProxy><proxyHost>p</proxyHost><proxyPort>3128</proxyPort>"
               "<proxyUser>u</proxyUser><proxyDomain>d</proxyDomain><proxyPassword>secret</proxyPassword>",
               echo("u.example", "28800", "0", "1", "p", "3128", "u", "d"), "success"},
              {"<interval></interval><proxyPort>80</proxyPort><proxyHost>h</proxyHost>",
               echo("", "28800", "1", "0", "", "", "", ""), "success"},
              {"<interval>24</interval>", echo("", "86400", "1", "0", "", "", "", ""), "success"},
              {"<interval>25</interval>", echo("", "", "1", "0", "", "", "", ""), Invalid("interval")},
              {"<interval>0</interval>", echo("", "", "1", "0", "", "", "", ""), Invalid("interval")},
              {"<interval>99999999999999999999</interval>", echo("", "", "1", "0", "", "", "", ""),
               Invalid("interval")},
              {"<interval>8h</interval>", echo("", "", "1", "0", "", "", "", ""), Invalid("interval")},
              {"<useProxy>1</useProxy><proxyPort>70000</proxyPort>", echo("", "", "1", "1", "", "", "", ""),
               Invalid("proxy port")},
              {"<updateServer></updateServer>", echo("", "", "1", "0", "", "", "", ""), Invalid("update server")},
          });
}

TEST_F(PolicyParsing, SmtpProtocol)
{
    const std::string on = " enabled=\"1\"";
    auto echo = [&](const std::string &server, const std::string &port, const std::string &smtp,
                    const std::string &timeout, const std::string &threads, const std::string &size,
                    const std::string &networks, const std::string &domains) {
        return L("realServer", on, server) + L("realPort", on, port) + L("smtpPort", on, smtp) +
               L("timeout", on, timeout) + L("threads", on, threads) + L("maximumMailSize", on, size) +
               L("networks", on, networks) + L("domains", on, domains);
    };
    // Zero is accepted as a timeout but not as a port. Empty networks and domains are accepted,
    // while an empty server or mail size is refused. Each entry of the domain list is checked:
    // "a.example;x/y" fails on its second entry and "..;b" on its first, yet the empty entry in
    // "a.example;;b.example" passes and is echoed unchanged.
    Check("protocol-smtp",
          {
              {"<realServer>mx</realServer><realPort>25</realPort><smtpPort>2525</smtpPort><timeout>0</timeout>"
               "<threads>4</threads><maximumMailSize>1000</maximumMailSize>"
               "<networks>10.0.0.0,255.0.0.0</networks><domains>a.example;;b.example</domains>",
               echo("mx", "25", "2525", "0", "4", "1000", "10.0.0.0,255.0.0.0", "a.example;;b.example"), "success"},
              {"<networks></networks><domains></domains>", echo("", "", "", "", "", "", "", ""), "success"},
              {"<realPort>0</realPort>", echo("", "", "", "", "", "", "", ""), Invalid("real port")},
              {"<smtpPort>70000</smtpPort>", echo("", "", "", "", "", "", "", ""), Invalid("smtp port")},
              {"<timeout>-1</timeout>", echo("", "", "", "", "", "", "", ""), Invalid("timeout")},
              {"<threads>4x</threads>", echo("", "", "", "", "", "", "", ""), Invalid("threads")},
              {"<maximumMailSize></maximumMailSize>", echo("", "", "", "", "", "", "", ""),
               Invalid("maximum mail size")},
              {"<realServer></realServer>", echo("", "", "", "", "", "", "", ""), Invalid("real server")},
              {"<domains>a.example;x/y</domains>", echo("", "", "", "", "", "", "", ""), Invalid("domains")},
              {"<domains>..;b</domains>", echo("", "", "", "", "", "", "", ""), Invalid("domains")},
          });
}

TEST_F(PolicyParsing, SambaProtocol)
{
    const std::string on = " enabled=\"1\"";
    // suspectedActions and riskwareActions are fixed as empty because no row sets them.
    auto echo = [&](const std::string &common, const std::string &infected, const std::string &extensions,
                    const std::string &size) {
        return L("commonActions", on, common) + L("infectedActions", on, infected) +
               L("suspectedActions", on, "") + L("riskwareActions", on, "") + L("extensions", on, extensions) +
               L("maximumFileSize", on, size);
    };
    // What the keyword "executables" expands to. The echo holds this list and not the keyword, so
    // a change to the product's list has to be made here as well.
    const std::string executables = "exe;com;dll;ocx;scr;bin;dat;386;vxd;sys;wdm;cla;class;ovl;ole";
    // The keywords match in any case: "ExecutAbles" gives the list and "ALL" gives "*". An empty
    // extensions element also means "*", while a missing one stays empty. An empty maximum file
    // size is accepted, unlike the maximum mail size of protocol-smtp.
    Check("protocol-samba",
          {
              {"<commonActions>1</commonActions><infectedActions>clean;quarantine</infectedActions>"
               "<extensions>ExecutAbles</extensions><maximumFileSize>100</maximumFileSize>",
               echo("1", "clean;quarantine", executables, "100"), "success"},
              {"<extensions></extensions><maximumFileSize></maximumFileSize>", echo("0", "", "*", ""), "success"},
              {"<extensions>ALL</extensions>", echo("0", "", "*", ""), "success"},
              {"<extensions>doc;xls</extensions>", echo("0", "", "doc;xls", ""), "success"},
              {"<maximumFileSize>-5</maximumFileSize>", echo("0", "", "", ""), Invalid("maximum file size")},
              {"<maximumFileSize>10k</maximumFileSize>", echo("0", "", "", ""), Invalid("maximum file size")},
              {"<infectedActions></infectedActions>", echo("0", "", "", ""), Invalid("infected actions")},
          },
          "vtsamba");
}

// Only the settings that the rows vary are parameters; the others stand at the values echoed when
// a policy leaves them out. A new default in the settings class therefore shows up in each row.
std::string MailSettings(const std::string &group, const std::string &timeout, const std::string &dns,
                         const std::string &rbl)
{
    // These lines carry no enabled attribute, unlike those of the other types that use L.
    auto e = [](const std::string &name, const std::string &value) { return L(name, "", value); };
    return e("groupName", group) + e("enableAntivirus", "1") + e("addAntivirusHeader", "1") +
           e("commonActions", "1") + e("virusActions", "") + e("suspectedActions", "") + e("riskwareActions", "") +
           e("enableAntispam", "1") + e("addAntispamHeaders", "1") + e("antispamModifySubject", "1") +
           e("antispamAggressivity", "") + e("antispamFilters", "") + e("antispamActions", "") +
           e("enableCf", "0") + e("addCfHeader", "1") + e("rblTimeout", timeout) + e("dnsServers", dns) +
           e("rblServers", rbl) + e("rblCache", "1") + e("markAsian", "0") + e("markCyrillic", "0") +
           e("addFooter", "1");
}

TEST_F(PolicyParsing, MailSettings)
{
    // The library and its groups file must be in the installation before mailgroup_load, and the
    // library must be loaded before Check, since a policy's group name is looked up through it.
    StageMailGroups();
    ASSERT_TRUE(mailgroup_load());
    // The staged group is "Sales", so "sales" shows that the lookup ignores case and that the echo
    // keeps the policy's spelling. An unknown group has a message of its own, while an empty name
    // is an ordinary invalid value. Zero is refused for this timeout, though protocol-smtp accepts
    // it.
    Check("mail-settings",
          {
              {"<groupName>sales</groupName><rblTimeout>5</rblTimeout><dnsServers>1.2.3.4</dnsServers>"
               "<rblServers>zen,127.0.0.2</rblServers>",
               MailSettings("sales", "5", "1.2.3.4", "zen,127.0.0.2"), "success"},
              {"<dnsServers></dnsServers><rblServers></rblServers>", MailSettings("", "", "", ""), "success"},
              {"<groupName>Nobody</groupName>", MailSettings("", "", "", ""), "group 'Nobody' does not exist"},
              {"<groupName></groupName>", MailSettings("", "", "", ""), Invalid("group name")},
              {"<rblTimeout>0</rblTimeout>", MailSettings("", "", "", ""), Invalid("rbl timeout")},
              {"<rblTimeout>5s</rblTimeout>", MailSettings("", "", "", ""), Invalid("rbl timeout")},
          });
    // The library stays on disk with "Sales" in its groups file; only the loaded state is gone.
    // The answer must then be "internal error", not that the group does not exist. TearDown
    // unloads once more, so unloading twice has to be harmless.
    mailgroup_unload();
    Check("mail-settings", {{"<groupName>Sales</groupName>", MailSettings("", "", "", ""), "internal error"}});
}

TEST_F(PolicyParsing, Dashboard)
{
    const char *type = "53fa89b8-1ff6-4a25-abfd-ccc682a9f9b1";
    // Dashboard items are empty elements with their state in an attribute, so L does not fit them.
    auto item = [](const std::string &name, int enable) {
        return "\t\t<" + name + " enable=\"" + std::to_string(enable) + "\"/>\n";
    };
    // Names match in any case and are echoed in upper case. An element without attributes comes
    // back as 1, but the one with ENABLE="1" and other="x" comes back as 0.
    Check(type, {{"<UPDATEERROR enable=\"0\"/><updateolder ENABLE=\"1\" other=\"x\"/><ASDISABLED enable=\"1\"/>"
                  "<CFDISABLED/>",
                  item("UPDATEERROR", 0) + item("UPDATEOLDER", 0) + item("ASDISABLED", 1) + item("CFDISABLED", 1),
                  "success"}});
    // This type differs from the one above only in its last digit, and for this application it
    // answers with VFS in place of ASDISABLED and CFDISABLED. Items missing from the policy count
    // as 1, while the value "true" gives 0. The upper-case application name is accepted too.
    Check("53fa89b8-1ff6-4a25-abfd-ccc682a9f9b0",
          {{"<VFS enable=\"true\"/>", item("UPDATEERROR", 1) + item("UPDATEOLDER", 1) + item("VFS", 0), "success"}},
          "VTSAMBA");
}

// The fixture's Load returns null when the policy object refuses to load, so each check here reads
// that pointer. The settings are left empty in the first four, so that only the application and
// type decide.
TEST_F(PolicyParsing, ApplicationAndTypeChooseTheSettingsClass)
{
    EXPECT_TRUE(Load("FILE-LOGGING", "", "VTMVN"));
    EXPECT_TRUE(Load("file-logging", "", "vtsamba"));
    EXPECT_FALSE(Load("file-logging", "", "agent"));
    EXPECT_FALSE(Load("unknown-type", "", "vtmvn"));
    // A file that is no XML document, or whose settings break it.
    EXPECT_FALSE(Load("mail-alerts", "<daemon>a</settings>"));
    // XML 1.0 does not allow the character U+0001, so the whole document is refused, not just this
    // one value.
    EXPECT_FALSE(Load("mail-alerts", "<daemon>\x01</daemon>"));
}

TEST_F(PolicyParsing, TheResponseDocumentIsWholeEscapedAndPrivate)
{
    // The parser decodes the name to "vt&mvn" before it is compared with the known applications.
    auto policy = Load("mail-alerts", "<daemon>vt&quot;d</daemon>", "vt&amp;mvn", "alerts.xml");
    ASSERT_FALSE(policy); // an application of no edition
    policy = Load("mail-alerts", "<daemon>vt'd&quot;</daemon><emailAddress>bad</emailAddress>", "vtmvn", "alerts.xml");
    ASSERT_TRUE(policy);
    // The cast is unchecked and relies on the type "mail-alerts" loaded above. Apply must run
    // before Save, because the response text expected below is the outcome that Apply leaves
    // behind.
    static_cast<CVTEMMailAlertsPolicyData *>(policy->data)->Apply();
    // The response takes the name of the policy file, so the fixture has to be told to read
    // alerts.xml.
    Response r = Save(*policy, "alerts.xml");
    // Compares the full text, including the two head lines that Check does not look at. Quotes
    // inside an element's text come back plain, although &quot; was sent; the mail-alerts table
    // covers < and &, which must be escaped.
    EXPECT_EQ(r.whole, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<policy app=\"vtmvn\" type=\"mail-alerts\">\n"
                       "\t<settings>\n"
                       "\t\t<enableAlerts enabled=\"1\">0</enableAlerts>\n"
                       "\t\t<daemon enabled=\"1\">vt'd\"</daemon>\n"
                       "\t\t<messageType enabled=\"1\"></messageType>\n"
                       "\t\t<emailAddress enabled=\"1\">bad</emailAddress>\n"
                       "\t</settings>\n"
                       "\t<response>out of memory</response>\n"
                       "</policy>\n");
    struct stat st {};
    ASSERT_EQ(stat(install_.path("var/tmp/alerts.xml").c_str(), &st), 0);
    // The mask drops the file type bits. The mode lets the owner read and write and the group
    // read, and gives others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A policy file whose name is no plain file name answers as the dummy.
    policy = Load("mail-alerts", "", "vtmvn", "odd\x01name.xml", "9a1b2c3d-0000-4000-8000-000000000002");
    ASSERT_TRUE(policy);
    // Save is called on the data directly because the fixture's Save would look for a response
    // named after the policy file, and this one is written to vtem-dummy.xml.
    ASSERT_TRUE(policy->data->Save());
    EXPECT_NE(vt_test::TempInstall::read_file(install_.path("var/tmp/vtem-dummy.xml")).find("<response>success"),
              std::string::npos);
}

} // namespace

namespace {

using namespace policy_test;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class MailGroupLibrary : public PolicyTest {};

TEST_F(MailGroupLibrary, IsUsedOnlyWhenWholeAndStarted)
{
    EXPECT_FALSE(mailgroup_load()); // not installed
    EXPECT_FALSE(mailgroup_loaded());
    // Hides the Row of the parsing tables inside this test.
    struct Row {
        const char *library;
        // Names the one function that is to fail; empty means that none does.
        const char *failing; // written to the stand-in's "vtgm.fail"
        // Expected not only of the load but also of each later call that needs the library.
        bool loads;
    } rows[] = {
        {"libvtgm.so", "", true},
        {"libvtgm_incomplete.so", "", false},
        {"libvtgm.so", "vtgm_set", false},
        {"libvtgm.so", "vtgmplugin_load", false},
        {"libvtgm.so", "vtgmplugin_load_vtgm", false},
    };
    for (const Row &row : rows) {
        // Whichever library is chosen, it is stored as libvtgm.so, so the incomplete one is found
        // under the usual name.
        StageMailGroups(row.library);
        // Written for each row, even when empty, because the file would otherwise still name the
        // function that failed in the row before.
        install_.write_file("var/lib/mail/vtgm.fail", std::string(row.failing) + "\n");
        EXPECT_EQ(mailgroup_load(), row.loads) << row.library << " " << row.failing;
        EXPECT_EQ(mailgroup_loaded(), row.loads);
        // After a failed load, lookups and settings must answer false although "Sales" is in the
        // groups file: a library that started only partly must not be used.
        EXPECT_EQ(mailgroup_group_exists(L"Sales"), row.loads);
        EXPECT_EQ(mailgroup_set_setting(L"Sales", L"Settings/X", L"1"), row.loads);
        // False in each row. In the row that loads, this shows that the group is checked, since
        // the same setting was just accepted for "Sales".
        EXPECT_FALSE(mailgroup_set_setting(L"Nobody", L"Settings/X", L"1"));
        // Also called after a failed load. It lets the next row start from an unloaded state, so
        // that its result comes from its own library and not from the one before.
        mailgroup_unload();
        EXPECT_FALSE(mailgroup_loaded());
    }
}

} // namespace
