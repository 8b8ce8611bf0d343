// Applying the policies against a real registry daemon: for each type a
// table of settings and exactly the keys that change (every key of the
// registry is compared before and after), and the result text.
#include "management-client/client/tests/policy_fixture.h"
#include "management-client/client/tests/registry_dump.h"

#include <vt_test/daemon_process.h>
#include <vt_test/settings_file.h>
#include <vtux/encoding.h>
#include <vtux/xreg.h>

#include <algorithm>
#include <map>

namespace {

using namespace policy_test;
using registry_test::Changes;
using registry_test::Dump;
using registry_test::Keys;
using registry_test::kRemoved;
using registry_test::Walk;

// Applies policies built from short settings texts and compares the whole registry before and
// after. A test gives Check a table of rows; for each row Check writes the preset keys, loads the
// policy, dumps the registry, applies the policy, and compares the changed keys and the saved
// result text. SetUp starts the daemon, connects to it and records the keys present as the
// baseline. Restore uses that baseline after each row to remove the added keys, so that rows do
// not build on one another. Mail settings also go to a group file, which is compared separately.
const std::string kVtregd = std::string(VT_TEST_BIN_DIR) + "/vtregd";
// An entry below this is named daemon, dot, message type, and then the log plug-in, as in
// "vtmaild.virus/smtp".
const std::string kEntries = "/VTUX/LoggerDaemon/Config/Messages/Enum/";

// One policy and its full effect. A key that changes without being listed fails the row, so an
// empty map means that the policy must write nothing.
struct Row {
    std::string settings;
    Keys changed; // key -> new value, or kRemoved
    std::string result;
    // These keys are written before the first dump, so they count as the old state and show up in
    // changed only if the policy alters or removes them.
    Keys preset = {};
};

// Takes the field's name as the result text spells it, which is not the element's name: "maximum
// file size" stands for maximumFileSize.
std::string Invalid(const std::string &field)
{
    return "invalid value given for '" + field + "'";
}

class PolicyApply : public PolicyTest {
protected:
    void SetUp() override
    {
        PolicyTest::SetUp();
        regd_ = std::make_unique<vt_test::DaemonProcess>(install_, kVtregd, "vtregd", "vtregd.pid");
        // The settings file has to be there before start, so that the daemon comes up with it.
        install_.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/VTUX/Base", "1"}}));
        ASSERT_EQ(regd_->start().status, 0);
        // Connecting needs a running daemon, so it waits for the start to report success.
        ASSERT_EQ(XRegInit2(), 0);
        baseline_ = Walk();
    }
    void TearDown() override
    {
        // The connection is closed while the daemon still runs; destroying regd_ comes after it.
        XRegUninit(LOCAL_MACHINE);
        regd_.reset();
        PolicyTest::TearDown();
    }

    // Removes every key that the registry did not hold at the start.
    void Restore()
    {
        // The keys are collected first and deleted afterwards, so the registry does not change
        // during the walk. Only added keys go: a baseline key keeps any new value that a policy
        // gave it, so a row that changed one would affect the rows after it.
        std::vector<std::string> added;
        for (const auto &[key, entry] : Walk())
            if (baseline_.count(key) == 0)
                added.push_back(key);
        // Longer paths come first. A parent's path is a prefix of its child's and so always
        // shorter, which means that "/a/b" is deleted before "/a".
        std::sort(added.begin(), added.end(), [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
        for (const std::string &key : added)
            XRegDelKey(LOCAL_MACHINE, key.c_str());
    }
    // Applies each row's policy on a registry holding its preset keys and
    // compares what changed.
    void Check(const char *type, const std::vector<Row> &rows, const std::string &app = "vtmvn")
    {
        for (const Row &row : rows) {
            for (const auto &[key, value] : row.preset)
                ASSERT_EQ(XRegSetValue(LOCAL_MACHINE, key.c_str(), value.c_str()), 0) << key;
            auto policy = Load(type, row.settings, app);
            ASSERT_TRUE(policy) << row.settings;
            // Taken after the presets and the loading, so that the comparison shows the work of
            // ApplyPolicyData alone.
            Keys before = Dump();
            // True does not mean that the policy took effect: refused policies return it as well,
            // and their reason is found only in the result that Save gives.
            ASSERT_TRUE(ApplyPolicyData(policy->data));
            EXPECT_EQ(Changes(before, Dump()), row.changed) << row.settings;
            EXPECT_EQ(Save(*policy).result, row.result) << row.settings;
            Restore();
        }
    }

    std::unique_ptr<vt_test::DaemonProcess> regd_;
    std::map<std::string, std::pair<std::string, bool>> baseline_;
};

TEST_F(PolicyApply, MailAlerts)
{
    // The switch and the parent of the address list for virus messages of vtmaild; the address
    // itself becomes a key name below DestEmails, with an empty value.
    const std::string smtp = kEntries + "vtmaild.virus/smtp";
    // Switching alerts off takes only the policy's address away: the smtp key turns from "N" to
    // "Y" even then, since other addresses may be listed. The third row has no enableAlerts and
    // adds no address either, and "all" with "all" becomes the entry "*.*". Addresses need a dot
    // in the domain and no two dots in a row. A missing address is reported as "out of memory",
    // with nothing written.
    Check("mail-alerts",
          {
              {"<enableAlerts>1</enableAlerts><daemon>vtmaild</daemon><messageType>virus</messageType>"
               "<emailAddress>a@b.cd</emailAddress>",
               {{smtp, "Y"}, {smtp + "/DestEmails/a@b.cd", ""}, {"/temp/UpdateSettings/vtlogd", "1"}},
               "success"},
              {"<enableAlerts>0</enableAlerts><daemon>vtmaild</daemon><messageType>virus</messageType>"
               "<emailAddress>a@b.cd</emailAddress>",
               // The address goes; its list stays, empty.
               {{smtp, "Y"},
                {smtp + "/DestEmails", ""},
                {smtp + "/DestEmails/a@b.cd", kRemoved},
                {"/temp/UpdateSettings/vtlogd", "1"}},
               "success",
               {{smtp, "N"}, {smtp + "/DestEmails/a@b.cd", ""}}},
              {"<daemon>all</daemon><messageType>all</messageType><emailAddress>x@y.org</emailAddress>",
               {{kEntries + "*.*/smtp", "Y"}, {"/temp/UpdateSettings/vtlogd", "1"}}, "success"},
              {"<daemon>vtfiled</daemon><messageType>CF</messageType><emailAddress>a@b.cd</emailAddress>", {},
               "invalid combination of 'daemon' and 'message type'"},
              {"<daemon>vtmaild</daemon><messageType>virus</messageType><emailAddress>a@bcd</emailAddress>", {},
               Invalid("email address")},
              {"<daemon>vtmaild</daemon><messageType>virus</messageType><emailAddress>a..b@c.de</emailAddress>",
               {}, Invalid("email address")},
              {"<daemon>vtmaild</daemon><messageType>virus</messageType>", {}, "out of memory"},
          });
}

TEST_F(PolicyApply, FileLogging)
{
    // The plain log entry for info messages of vtmaild; path and rotation are keys below it.
    const std::string plain = kEntries + "vtmaild.info/plainlog";
    // Only the first row names a log file, and only there do path and rotation keys appear. The
    // second and third rows ask for rotation without a file, and they switch the log on and write
    // nothing else. Which message types are allowed depends on the daemon: "scanning" passes for
    // vtfiled and is refused for vtlogd. A '*' in the file name is refused too, and a missing
    // message type gives "out of memory".
    Check("file-logging",
          {
              {"<daemon>vtmaild</daemon><messageType>info</messageType><logFile>/srv/mail.log</logFile>"
               "<enableLogRotate>1</enableLogRotate><rotateInterval enabled=\"1\">12h</rotateInterval>"
               "<rotateCount enabled=\"1\">7</rotateCount>",
               {{plain, "Y"},
                {plain + "/Path", "/srv/mail.log"},
                {plain + "/LogRotate", "1"},
                {plain + "/LogRotate/Interval", "12h"},
                {plain + "/LogRotate/Count", "7"},
                {"/temp/UpdateSettings/vtlogd", "1"}},
               "success"},
              {"<daemon>vtmaild</daemon><messageType>info</messageType><enableLogRotate>1</enableLogRotate>",
               {{plain, "Y"}, {"/temp/UpdateSettings/vtlogd", "1"}}, "success"},
              {"<daemon>vtfiled</daemon><messageType>scanning</messageType>"
               "<rotateEntries enabled=\"1\">9</rotateEntries>",
               {{kEntries + "vtfiled.scanning/plainlog", "Y"}, {"/temp/UpdateSettings/vtlogd", "1"}}, "success"},
              {"<daemon>vtlogd</daemon><messageType>scanning</messageType>", {},
               "invalid combination of 'daemon' and 'message type'"},
              {"<daemon>vtmaild</daemon><logFile>/srv/*.log</logFile><messageType>info</messageType>", {},
               Invalid("log file")},
              {"<daemon>vtmaild</daemon>", {}, "out of memory"},
          });
}

TEST_F(PolicyApply, UpdateSettings)
{
    const std::string upra = "/VTUX/UpraDaemon", server = upra + "/UpdateServers/Default";
    // The insecure-update setting is written below each location found in the registry, so the
    // rows need some to exist; two of them show that the enumeration does not stop at the first.
    const Keys locations = {{upra + "/UpdateLocations/first", "a"}, {upra + "/UpdateLocations/second", "b"}};
    std::vector<char> encoded(64);
    // The expected registry value is made with the same encoder, so the comparison relies on equal
    // input giving equal output.
    ASSERT_GT(EncodeString("secret", encoded.data()), 0);
    const std::string too_big(1100, 'p');
    // The interval comes in hours and is stored in seconds: 8 becomes 8 * 3600 = 28800. Proxy host
    // and port are joined as "p:3128", or stay "p" without a port. Left-out elements have
    // defaults, "Y" for PushUpdate and "N" for AllowInsecureUpdate, while a missing interval
    // writes no CheckSecs. In the first row Host and PushUpdate stay written although the result
    // is an error, but the two UpdateSettings keys are not set. An interval of 30 or a proxy
    // without a host stops the policy before it writes anything.
    Check("update-settings",
          {
              // Without update locations the enumeration fails.
              {"<updateServer>u</updateServer>",
               {{server + "/Host", "u"}, {"/VTUX/MailDaemon/PushUpdate", "Y"}}, "registry error"},
              {"<updateServer>u.example</updateServer><interval>8</interval><pushUpdate>0</pushUpdate>"
               "<insecureUpdate>1</insecureUpdate><useProxy>1</useProxy><proxyHost>p</proxyHost>"
               "<proxyPort>3128</proxyPort><proxyUser>u</proxyUser><proxyDomain>d</proxyDomain>"
               "<proxyPassword>secret</proxyPassword>",
               {{server + "/Host", "u.example"},
                {upra + "/CheckSecs", "28800"},
                {"/VTUX/MailDaemon/PushUpdate", "N"},
                {upra + "/UpdateLocations/first/AllowInsecureUpdate", "Y"},
                {upra + "/UpdateLocations/second/AllowInsecureUpdate", "Y"},
                {server + "/UseProxy", "true"},
                {server + "/UseProxy/Host", "p:3128"},
                {server + "/UseProxy/User", "u"},
                {server + "/UseProxy/UserDomain", "d"},
                {server + "/UseProxy/Password", encoded.data()},
                {"/temp/UpdateSettings/vtuprad", "1"},
                {"/temp/UpdateSettings/vtmaild", "1"}},
               "success", locations},
              {"<updateServer>u</updateServer><useProxy>1</useProxy><proxyHost>p</proxyHost>",
               {{server + "/Host", "u"},
                {"/VTUX/MailDaemon/PushUpdate", "Y"},
                {upra + "/UpdateLocations/first/AllowInsecureUpdate", "N"},
                {upra + "/UpdateLocations/second/AllowInsecureUpdate", "N"},
                {server + "/UseProxy", "true"},
                {server + "/UseProxy/Host", "p"},
                {"/temp/UpdateSettings/vtuprad", "1"},
                {"/temp/UpdateSettings/vtmaild", "1"}},
               "success", locations},
              // A password that cannot be stored refuses the policy before its first write.
              {"<updateServer>u</updateServer><useProxy>1</useProxy><proxyHost>p</proxyHost>"
               "<proxyPassword>" +
                   too_big + "</proxyPassword>",
               {}, "password is too big", locations},
              {"<interval>30</interval><updateServer>u</updateServer>", {}, Invalid("interval"), locations},
              {"<useProxy>1</useProxy><updateServer>u</updateServer>", {}, "out of memory", locations},
          });
    // The password is kept encoded, never as it came.
    EXPECT_EQ(std::string(encoded.data()).find("secret"), std::string::npos);
    // Decoding shows that the stored form still gives the password back, so the check above did
    // not pass on damaged text.
    std::vector<char> decoded(64);
    ASSERT_GT(DecodeString(encoded.data(), decoded.data()), 0);
    EXPECT_STREQ(decoded.data(), "secret");
}

TEST_F(PolicyApply, SmtpProtocol)
{
    const std::string p = "/VTUX/Agents/SmtpProxy";
    // The keys that both successful rows share. Server and port are stored as one value, so "mx"
    // and "25" give "mx:25", while smtpPort has a key of its own.
    const Keys numbers = {{p + "/SMTPServer", "mx:25"},
                          {p + "/Port", "2525"},
                          {p + "/Timeout", "30"},
                          {p + "/Threads", "4"},
                          {p + "/MaxMailSize", "1000"}};
    const char *base = "<realServer>mx</realServer><realPort>25</realPort><smtpPort>2525</smtpPort>"
                       "<timeout>30</timeout><threads>4</threads><maximumMailSize>1000</maximumMailSize>";
    // Adds a row's own keys to a copy of the shared ones. A map's insert keeps an entry that is
    // already there, so this cannot replace one of the shared values.
    auto with = [&](Keys more) {
        Keys k = numbers;
        k.insert(more.begin(), more.end());
        return k;
    };
    Check("protocol-smtp",
          {
              {std::string(base) + "<networks>10.0.0.0,255.0.0.0;;192.168.1.0,255.255.255.0</networks>"
                                   "<domains>a.example;;b.example</domains>",
               with({{p + "/TrustedNetworks/10.0.0.0", "255.0.0.0"},
                     {p + "/TrustedNetworks/192.168.1.0", "255.255.255.0"},
                     {p + "/RelayDomains/a.example", ""},
                     {p + "/RelayDomains/b.example", ""},
                     {"/temp/UpdateSettings/vtsmtpd", "1"}}),
               "success"},
              // Without networks and domains both lists are emptied.
              {base,
               with({{p + "/TrustedNetworks", ""},
                     {p + "/TrustedNetworks/1.1.1.1", kRemoved},
                     {p + "/RelayDomains", ""},
                     {p + "/RelayDomains/old.example", kRemoved},
                     {"/temp/UpdateSettings/vtsmtpd", "1"}}),
               "success",
               {{p + "/TrustedNetworks", "x"},
                {p + "/TrustedNetworks/1.1.1.1", "255.0.0.0"},
                {p + "/RelayDomains", "x"},
                {p + "/RelayDomains/old.example", ""}}},
              // A bad network entry, even after good ones, refuses the policy
              // before its first write.
              {std::string(base) + "<networks>10.0.0.0,255.0.0.0;10.0.0.1</networks>", {}, Invalid("networks")},
              {std::string(base) + "<networks>10.0.0.0x,255.0.0.0</networks>", {}, Invalid("networks")},
              {std::string(base) + "<networks>1.2.3.4,255.0.0.0/8</networks>", {}, Invalid("networks")},
              {"<realPort>0</realPort><realServer>mx</realServer>", {}, Invalid("real port")},
          });
}

TEST_F(PolicyApply, SambaProtocol)
{
    const std::string f = "/VTUX/FileDaemon";
    // With commonActions the infected action goes to all three keys, so "quarantine" replaces both
    // "ignore" settings; without it each key gets its own. The extension setting "all" is stored
    // as "*". A missing maximum size is written as an empty value rather than left alone, and "10
    // MB" is refused because the size must be a plain number. The policies belong to the other
    // product, hence the last argument.
    Check("protocol-samba",
          {
              {"<commonActions>1</commonActions><infectedActions>quarantine</infectedActions>"
               "<suspectedActions>ignore</suspectedActions><riskwareActions>ignore</riskwareActions>"
               "<extensions>all</extensions><maximumFileSize>100</maximumFileSize>",
               {{f + "/Actions/OnInfected", "quarantine"},
                {f + "/Actions/OnSuspected", "quarantine"},
                {f + "/Actions/OnRiskware", "quarantine"},
                {f + "/Targets/Extensions", "*"},
                {f + "/Targets/MaximumSize", "100"},
                {"/temp/UpdateSettings/vtfiled", "1"}},
               "success"},
              {"<infectedActions>a</infectedActions><suspectedActions>b</suspectedActions>"
               "<riskwareActions>c</riskwareActions><extensions>doc</extensions>",
               {{f + "/Actions/OnInfected", "a"},
                {f + "/Actions/OnSuspected", "b"},
                {f + "/Actions/OnRiskware", "c"},
                {f + "/Targets/Extensions", "doc"},
                {f + "/Targets/MaximumSize", ""},
                {"/temp/UpdateSettings/vtfiled", "1"}},
               "success"},
              {"<maximumFileSize>10 MB</maximumFileSize><infectedActions>a</infectedActions>", {},
               Invalid("maximum file size")},
          },
          "vtsamba");
}

TEST_F(PolicyApply, MailSettings)
{
    StageMailGroups();
    ASSERT_TRUE(mailgroup_load());
    const std::string m = "/VTUX/MailDaemon";
    // The part of a mail policy that goes to the registry; the group's own settings go to the
    // group file compared below. CyrilicCharsets is expected as "0" although the policy does not
    // mention it, because a missing mark counts as off.
    const Keys network = {{m + "/Antispam/RblTimeout", "5"},
                          {m + "/Antispam/DnsServers/1.2.3.4", ""},
                          {m + "/Antispam/RblServers/zen", "127.0.0.2"},
                          {m + "/Antispam/eml/filter/rbl/CacheEnabled", "0"},
                          {m + "/Antispam/eml/filter/multi/AsianCharsets", "1"},
                          {m + "/Antispam/eml/filter/multi/CyrilicCharsets", "0"},
                          {"/temp/UpdateSettings/vtmaild", "1"}};
    const char *settings = "<groupName>Sales</groupName><enableAntivirus>0</enableAntivirus>"
                           "<virusActions>drop</virusActions><suspectedActions>keep</suspectedActions>"
                           "<antispamFilters>rbl;BAYESIAN;unknown</antispamFilters><enableCf>1</enableCf>"
                           "<rblTimeout>5</rblTimeout><dnsServers>1.2.3.4</dnsServers>"
                           "<rblServers>zen,127.0.0.2</rblServers><rblCache>0</rblCache><markAsian>1</markAsian>";
    Check("mail-settings", {{settings, network, "success"}});
    // The virus action "drop" is written for suspected and riskware too, although the policy asks
    // for "keep" on suspected mail. Filter names are matched without regard to case and unknown
    // ones are skipped, so "rbl;BAYESIAN;unknown" turns on the Rbl and Bayes filters and writes
    // "N" for the rest. Settings that the policy leaves out are still written: Antispam/Enable as
    // "Y", Aggressivity and Actions as empty text.
    EXPECT_EQ(GroupsFile(), "group\tSales\t1\n"
                            "setting\tSettings/Antivirus/Enable\tN\n"
                            "setting\tSettings/Antivirus/AddHeaders\tY\n"
                            "setting\tSettings/Antivirus/ActionsOnVirus\tdrop\n"
                            "setting\tSettings/Antivirus/ActionsOnSuspected\tdrop\n"
                            "setting\tSettings/Antivirus/ActionsOnRiskware\tdrop\n"
                            "setting\tSettings/Antispam/Enable\tY\n"
                            "setting\tSettings/Antispam/AddHeaders\tY\n"
                            "setting\tSettings/Antispam/ModifySubject\tY\n"
                            "setting\tSettings/Antispam/Aggressivity\t\n"
                            "setting\tSettings/Antispam/Engines/UseMultiFilter\tN\n"
                            "setting\tSettings/Antispam/Engines/UseBWFilter\tN\n"
                            "setting\tSettings/Antispam/Engines/UseRblFilter\tY\n"
                            "setting\tSettings/Antispam/Engines/UseIMGFilter\tN\n"
                            "setting\tSettings/Antispam/Engines/UseURLFilter\tN\n"
                            "setting\tSettings/Antispam/Engines/UseBayesFilter\tY\n"
                            "setting\tSettings/Antispam/Engines/UsePBayesFilter\tN\n"
                            "setting\tSettings/Antispam/Engines/UseHeurFilter\tN\n"
                            "setting\tSettings/Antispam/Engines/UseSigFilter\tN\n"
                            "setting\tSettings/Antispam/Actions\t\n"
                            "setting\tSettings/ContentFilter/Enable\tY\n"
                            "setting\tSettings/ContentFilter/AddHeaders\tY\n"
                            "setting\tSettings/AddFooters\tY\n");
    // Restore cleans only the registry, so the group file keeps the first policy's settings. This
    // copy lets the end of the test show that the refused policies did not touch it.
    const std::string groups = GroupsFile();
    // Each server entry needs a name and a value, so "broken" without a comma spoils the whole
    // list. The name becomes part of a registry key, and one with path steps such as "../x" is
    // refused. "1.2.3.4.5" fails as a DNS server because it has five numbers where an IPv4 address
    // has four.
    Check("mail-settings",
          {
              // A bad server entry, even after good ones, refuses the policy
              // before its first write.
              {"<groupName>Sales</groupName><rblTimeout>5</rblTimeout>"
               "<rblServers>zen,127.0.0.2;broken;x,1</rblServers>",
               {}, Invalid("rbl servers")},
              {"<groupName>Sales</groupName><rblServers>../x,1</rblServers>", {}, Invalid("rbl servers")},
              {"<groupName>Sales</groupName><dnsServers>1.2.3.4;1.2.3.4.5</dnsServers>", {}, Invalid("dns servers")},
              {"<groupName>Nobody</groupName>", {}, "group 'Nobody' does not exist"},
          });
    EXPECT_EQ(GroupsFile(), groups);
}

TEST_F(PolicyApply, Dashboard)
{
    // This type is named by a GUID instead of a word, and its settings are attributes, not element
    // text. The second row, in which UPDATEOLDER carries an additional attribute and the other two
    // elements are 0, changes no key at all and still reports success. A result of "success"
    // therefore does not prove that something was written.
    Check("53fa89b8-1ff6-4a25-abfd-ccc682a9f9b1",
          {
              {"<UPDATEOLDER enable=\"1\"/><ASDISABLED enable=\"0\"/><CFDISABLED enable=\"1\"/>",
               {{"/temp/upra/cupdate", "1"},
                {"/VTUX/MailDaemon/Plugins/Antispam/Enable", "Y"},
                {"/temp/UpdateSettings/vtmaild", "1"}},
               "success"},
              {"<UPDATEOLDER enable=\"1\" other=\"1\"/><ASDISABLED enable=\"0\"/><CFDISABLED enable=\"0\"/>", {},
               "success"},
          });
}

// Every type reports a registry that takes no key, instead of success.
TEST_F(PolicyApply, AnUnwrittenKeyIsARegistryError)
{
    // Each case holds just enough settings to get past the checks of its type, so that the first
    // thing to fail is a registry write and not the input.
    struct Case {
        const char *type;
        const char *settings;
        const char *app;
    } cases[] = {
        {"mail-alerts", "<daemon>vtmaild</daemon><messageType>virus</messageType><emailAddress>a@b.cd</emailAddress>",
         "vtmvn"},
        {"file-logging", "<daemon>vtmaild</daemon><messageType>info</messageType>", "vtmvn"},
        {"update-settings", "<updateServer>u</updateServer>", "vtmvn"},
        {"protocol-smtp", "<realServer>mx</realServer>", "vtmvn"},
        {"protocol-samba", "<infectedActions>a</infectedActions>", "vtsamba"},
        {"53fa89b8-1ff6-4a25-abfd-ccc682a9f9b1", "<UPDATEOLDER enable=\"1\"/>", "vtmvn"},
    };
    // The daemon stops after SetUp has connected, so the connection exists but nothing answers it.
    // Check cannot be used from here on, since its dumps need the running daemon as well.
    ASSERT_EQ(regd_->stop().status, 0);
    for (const Case &c : cases) {
        auto policy = Load(c.type, c.settings, c.app);
        ASSERT_TRUE(policy) << c.type;
        // A failed write does not make this return false either; the error has to reach the result
        // text, which is what is reported for the policy.
        ASSERT_TRUE(ApplyPolicyData(policy->data));
        EXPECT_EQ(Save(*policy).result, "registry error") << c.type;
    }
}

} // namespace
