// vtemclientd as a real daemon with the real registry and logger daemons,
// the agent and the stand-in management server: policies of every type,
// status reports and dashboard items, outages of the agent and of the
// client, the mail-group library, and objects of the link it must not use.
#include "management-client/client/tests/client_fixture.h"
#include "management-client/client/tests/registry_dump.h"
#include "management-client/events/event_spool.h"

#include <agentfw/agent_link.h>
#include <agentfw/sync_mem.h>

#include <vt_test/poll.h>
#include <vtux/liblog.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>

namespace {

using namespace client_test;
using registry_test::Keys;

// Each policy has a GUID of its own, by which PolicyEvents later picks its events out of all that
// were uploaded.
const char kAlerts[] = "a1000000-0000-4000-8000-000000000001";
const char kLogging[] = "a2000000-0000-4000-8000-000000000002";
const char kUpdate[] = "a3000000-0000-4000-8000-000000000003";
const char kSmtp[] = "a4000000-0000-4000-8000-000000000004";
const char kGroups[] = "a5000000-0000-4000-8000-000000000005";
const char kNoGroup[] = "a6000000-0000-4000-8000-000000000006";
const char kDashboard[] = "a7000000-0000-4000-8000-000000000007";
const char kSambaPolicy[] = "a8000000-0000-4000-8000-000000000008";
const char kPeriodic[] = "a9000000-0000-4000-8000-000000000009";

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The uploaded events of one policy (object) with this subcode of 201.
std::vector<agent_test::UploadedEvent> PolicyEvents(const std::vector<agent_test::UploadedEvent> &events,
                                                    const char *policy, uint32_t subcode)
{
    std::vector<agent_test::UploadedEvent> out;
    // The GUID in the event header decides, so events of other policies with the same subcode drop
    // out and a test can count the runs of one policy.
    for (const auto &e : agent_test::WithCode(events, 201, subcode))
        if (std::string(e.header.objectGuid) == policy)
            out.push_back(e);
    return out;
}

// Adds nothing to the fixture; it gives these tests their own suite name.
class ClientEndToEnd : public ClientTest {};

// Serves eight policies at once, lets the daemons run them, and checks three results: the exact
// registry changes, the logger's new file, and the events with their response documents at the
// server.
TEST_F(ClientEndToEnd, EveryPolicyTypeSetsItsKeysAndIsReportedWithItsResponse)
{
    const std::string entries = "/VTUX/LoggerDaemon/Config/Messages/Enum/";
    // Seven policies belong to the mail edition and one to the Samba edition. "File-Logging" is
    // written with capitals to show that the type is found regardless of case, and the group
    // "Nobody" is there to fail.
    Serve({
        {kMail,
         {
             {kAlerts, "alerts.xml",
              PolicyFile("vtmvn", "mail-alerts",
                         "<enableAlerts>1</enableAlerts><daemon>vtmaild</daemon><messageType>virus</messageType>"
                         "<emailAddress>admin@example.com</emailAddress>")},
             {kLogging, "logging.xml",
              PolicyFile("vtmvn", "File-Logging",
                         "<enableLog>1</enableLog><daemon>vtmaild</daemon><messageType>info</messageType>"
                         "<logFile>policy.log</logFile>")},
             {kUpdate, "update.xml",
              PolicyFile("vtmvn", "update-settings",
                         "<updateServer>upd.example</updateServer><interval>2</interval>"
                         "<insecureUpdate>1</insecureUpdate>")},
             {kSmtp, "smtp.xml",
              PolicyFile("vtmvn", "protocol-smtp",
                         "<realServer>mx</realServer><realPort>25</realPort><smtpPort>2525</smtpPort>"
                         "<timeout>30</timeout><threads>4</threads><maximumMailSize>1000</maximumMailSize>"
                         "<networks>10.0.0.0,255.0.0.0</networks><domains>example.com</domains>")},
             {kGroups, "groups.xml",
              PolicyFile("vtmvn", "mail-settings",
                         "<groupName>Sales</groupName><antispamFilters>rbl;Bayesian</antispamFilters>"
                         "<rblTimeout>5</rblTimeout>")},
             {kNoGroup, "nogroup.xml",
              PolicyFile("vtmvn", "mail-settings", "<groupName>Nobody</groupName><rblTimeout>5</rblTimeout>")},
             {kDashboard, "dash.xml",
              PolicyFile("vtmvn", "53fa89b8-1ff6-4a25-abfd-ccc682a9f9b1",
                         "<UPDATEOLDER enable=\"1\"/><ASDISABLED enable=\"0\"/><CFDISABLED enable=\"0\"/>")},
         }},
        {kSamba,
         {{kSambaPolicy, "samba.xml",
           PolicyFile("vtsamba", "protocol-samba",
                      "<infectedActions>quarantine</infectedActions><extensions>all</extensions>"
                      "<maximumFileSize>0</maximumFileSize>")}}},
    });
    // Taken before the daemons start, so the keys that the client sets at its own start are among
    // the changes and have to be listed below.
    const Keys before = registry_test::Dump();
    StartAllRegistered();

    const std::string smtp = "/VTUX/Agents/SmtpProxy", upra = "/VTUX/UpraDaemon", mail = "/VTUX/MailDaemon";
    // The full set of changed keys, compared for equality later, so a key too many fails the test
    // as well as a missing one. The client's name and version are copied from the live registry,
    // which means that only the fact of their change is checked. The interval of 2 hours becomes
    // 7200 seconds, the server "mx" and port 25 become "mx:25", and the extensions "all" become
    // "*".
    const Keys expected = {
        // The client itself.
        {"/VTUX/Versions/EnterpriseClient/Name", Registry("/VTUX/Versions/EnterpriseClient/Name")},
        {"/VTUX/Versions/EnterpriseClient/Version", Registry("/VTUX/Versions/EnterpriseClient/Version")},
        {"/temp/UpdateSettings/vtemclientd", "0"},
        // mail-alerts
        {entries + "vtmaild.virus/smtp", "Y"},
        {entries + "vtmaild.virus/smtp/DestEmails/admin@example.com", ""},
        {"/temp/UpdateSettings/vtlogd", "1"},
        // file-logging
        {entries + "vtmaild.info/plainlog", "Y"},
        {entries + "vtmaild.info/plainlog/Path", install_->path("var/log/policy.log")},
        // what the logger daemon's configurations take, published at its reload
        {"/temp/LoggerDaemon/Takes", "ffffffff:ffffffff 40000001:00000001"},
        // update-settings
        {upra + "/UpdateServers/Default/Host", "upd.example"},
        {upra + "/CheckSecs", "7200"},
        {mail + "/PushUpdate", "Y"},
        {upra + "/UpdateLocations/main/AllowInsecureUpdate", "Y"},
        {upra + "/UpdateServers/Default/UseProxy", "false"},
        {"/temp/UpdateSettings/vtuprad", "1"},
        {"/temp/UpdateSettings/vtmaild", "1"},
        // protocol-smtp
        {smtp + "/SMTPServer", "mx:25"},
        {smtp + "/Port", "2525"},
        {smtp + "/Timeout", "30"},
        {smtp + "/Threads", "4"},
        {smtp + "/MaxMailSize", "1000"},
        {smtp + "/TrustedNetworks/10.0.0.0", "255.0.0.0"},
        {smtp + "/RelayDomains/example.com", ""},
        {"/temp/UpdateSettings/vtsmtpd", "1"},
        // mail-settings (the group "Nobody" writes nothing)
        {mail + "/Antispam/RblTimeout", "5"},
        {mail + "/Antispam/DnsServers", ""},
        {mail + "/Antispam/RblServers", ""},
        {mail + "/Antispam/eml/filter/rbl/CacheEnabled", "1"},
        {mail + "/Antispam/eml/filter/multi/AsianCharsets", "0"},
        {mail + "/Antispam/eml/filter/multi/CyrilicCharsets", "0"},
        // dashboard
        {"/temp/upra/cupdate", "1"},
        // protocol-samba
        {"/VTUX/FileDaemon/Actions/OnInfected", "quarantine"},
        {"/VTUX/FileDaemon/Actions/OnSuspected", ""},
        {"/VTUX/FileDaemon/Actions/OnRiskware", ""},
        {"/VTUX/FileDaemon/Targets/Extensions", "*"},
        {"/VTUX/FileDaemon/Targets/MaximumSize", "0"},
        {"/temp/UpdateSettings/vtfiled", "1"},
    };
    // The runs come with the client's next poll of the agent's table.
    ASSERT_TRUE(vt_test::poll_until(
        [&] { return registry_test::Changes(before, registry_test::Dump()).size() >= expected.size(); }, 60000))
        << Log();
    // One event per policy, 7 for mail and 1 for Samba. Waiting for them makes sure that the runs
    // have ended before the keys are compared.
    ASSERT_TRUE(vt_test::poll_until([&] { return WithCode(Stored(), 201, 7).size() >= 8; }, 20000));
    // The wait above asks only for enough changes; this asks for exactly these.
    EXPECT_EQ(registry_test::Changes(before, registry_test::Dump()), expected);
    // The policy named the filter "Bayesian", so this also covers the match that ignores case.
    EXPECT_TRUE(Contains(vt_test::TempInstall::read_file(install_->path("var/lib/mail/vtgm.groups")),
                         "setting\tSettings/Antispam/Engines/UseBayesFilter\tY\n"));

    // The logger daemon, told to reload, writes the next message of the
    // policy's message entry into the policy's file.
    ASSERT_EQ(liblogng_init(LOG_SRC_VTMAILD), VT_OK);
    // The message is logged anew on each try, because one logged before the daemon has reloaded
    // would not go into the policy's file.
    EXPECT_TRUE(vt_test::poll_until(
        [&] {
            liblogng_log_string(LOG_MSG_INFO, "after the policy");
            return Contains(vt_test::TempInstall::read_file(install_->path("var/log/policy.log")), "after the policy");
        },
        20000));
    liblogng_uninit();

    // A new start of the agent uploads what it stored: four events per run.
    RestartAgent();
    // Waiting for the last kind of event of a run; the list of uploads is read after that.
    ASSERT_TRUE(WaitUploaded(kMail, 201, 7));
    std::vector<agent_test::UploadedEvent> events = Uploaded();
    // What the server must have got from each policy. Just one run fails, and its text names the
    // missing group.
    struct Expected {
        const char *policy;
        const char *product;
        const char *file;
        const char *result;
    } const runs[] = {
        {kAlerts, kMail, "alerts.xml", "success"},  {kLogging, kMail, "logging.xml", "success"},
        {kUpdate, kMail, "update.xml", "success"},  {kSmtp, kMail, "smtp.xml", "success"},
        {kGroups, kMail, "groups.xml", "success"},  {kNoGroup, kMail, "nogroup.xml", "group 'Nobody' does not exist"},
        {kDashboard, kMail, "dash.xml", "success"}, {kSambaPolicy, kSamba, "samba.xml", "success"},
    };
    // Each size is asserted before an element is used, so a missing event ends the test with the
    // policy's GUID instead of reading past the end.
    for (const Expected &run : runs) {
        ASSERT_EQ(PolicyEvents(events, run.policy, 4).size(), 1u) << run.policy;
        // These three carry the number of the run as their result, which is 1 for a first run,
        // also for the policy that failed. Subcode 4 is checked for its presence only.
        for (uint32_t subcode : {5u, 6u, 7u}) {
            auto got = PolicyEvents(events, run.policy, subcode);
            ASSERT_EQ(got.size(), 1u) << run.policy << " " << subcode;
            EXPECT_EQ(got[0].header.result, 1u) << run.policy << " " << subcode;
            EXPECT_STREQ(got[0].header.sourceId, run.product);
        }
        // The event with subcode 7 brings the response document, attached under the name of the
        // policy file; success or failure is read from its response element.
        auto stopped = PolicyEvents(events, run.policy, 7)[0];
        ASSERT_EQ(stopped.attachments.size(), 1u) << run.policy;
        EXPECT_EQ(stopped.attachments[0].first, run.file);
        EXPECT_TRUE(Contains(stopped.attachments[0].second, std::string("\t<response>") + run.result + "</response>\n"))
            << stopped.attachments[0].second;
    }
    // The log shows the type as the server wrote it, not as the table spells it.
    EXPECT_TRUE(Contains(Log(), "received policy: 'File-Logging'"));
}

// Follows one round of reports for both editions, checks the status document piece by piece, then
// brings the update time up to date and expects the items about it to end.
TEST_F(ClientEndToEnd, StatusReportsAndDashboardItemsReachTheServer)
{
    // Taken at the start and used much later as the update time of today.
    const std::string now = std::to_string(time(nullptr));
    // Read as strtoll reads it: a blank and a sign before the digits pass.
    SetRegistry("/VTUX/UpraDaemon/LastUpdate", " +" + std::to_string(time(nullptr) - 86400));
    // The brackets must come out escaped in the report, as "7.1&lt;beta&gt;".
    SetRegistry("/VTUX/ScanDaemon/SigVersion", "7.1<beta>");
    SetRegistry("/VTUX/ScanDaemon/SigCount", "1200");
    // Of the two shares, "printers" loads the vtvfs3 module and "data" loads another one, which
    // gives the Samba edition something to report.
    install_->write_file("etc/smb.conf", "[global]\n\tworkgroup = HOME\n[data]\n\tpath = /srv/data\n"
                                         "\tvfs objects = audit\n[printers]\n\tpath = /var/spool\n"
                                         "\tvfs objects = vtvfs3\n");
    SetRegistry("/VTUX/FileDaemon/SMBCONFPath", install_->path("etc/smb.conf"));
    // A pid file without a number must read as no process, so the Monitor Daemon is expected as
    // not running further down.
    install_->write_file("run/vtmond.pid", "letters\n");
    // The file is made below the installation and then moved to the socket directory, where the
    // report looks for pid files.
    ASSERT_EQ(rename(install_->path("run/vtmond.pid").c_str(), (install_->sockdir() + "/vtmond.pid").c_str()), 0);
    server_->start(port_);
    StartAgent();
    StartClient();
    ASSERT_TRUE(TriggerReports()) << Log();
    // Two status events are expected, one per edition, together with the items of both, before the
    // agent is restarted to upload them.
    ASSERT_TRUE(vt_test::poll_until([&] {
        auto stored = Stored();
        return WithCode(stored, 310, 0).size() == 2 && !WithCode(stored, 2008, 3).empty() &&
               !WithCode(stored, 2009, 1).empty() && !WithCode(stored, 2009, 2).empty();
    })) << Log();
    RestartAgent();
    // The last argument is the result to wait for: 0 while an item stands, 1 once it has ended.
    ASSERT_TRUE(WaitUploaded(kMail, 2008, 3, 0));
    ASSERT_TRUE(WaitUploaded(kSamba, 2009, 2, 0));
    EXPECT_TRUE(WaitUploaded(kSamba, 2009, 1, 0));
    auto events = Uploaded();
    // Antispam is on: no filter item.
    EXPECT_TRUE(agent_test::WithCode(events, 2008, 1).empty());

    // Exactly one status report per edition; the loop tells them apart by their source.
    auto status = agent_test::WithCode(events, 310, 0);
    ASSERT_EQ(status.size(), 2u);
    for (const auto &event : status) {
        const bool mail = std::string(event.header.sourceId) == kMail;
        const std::string base = mail ? "vtem-product-status-vtmvn" : "vtem-product-status-vtsamba";
        EXPECT_STREQ(event.header.objectGuid, "");
        // The two documents travel as one compressed attachment.
        ASSERT_EQ(event.attachments.size(), 1u);
        // Unpacked into a map from file name to content, so the names of both files are checked by
        // looking them up.
        std::map<std::string, std::string> files = Unpacked(event.attachments[0].second);
        ASSERT_EQ(files.size(), 2u) << base;
        const std::string &xml = files[base + ".xml"];
        EXPECT_EQ(xml.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<?xml-stylesheet type=\"text/xsl\" href=\"" +
                           base + ".xsl\"?>\n<ProductStatus app=\"Kestrion Unices Generic Client\">\n"),
                  0u)
            << xml;
        // Cuts a daemon's status out of the document. The fixed text before the name has 16
        // characters and that between name and status has 18, hence 34: for "Mail Daemon", 11
        // characters long, the status starts 45 characters after the match.
        auto block = [&](const std::string &name) {
            size_t at = xml.find("\t\t<name>Vantrel " + name + "</name>\n\t\t<status>");
            // Tells a daemon that is not listed at all from one that is listed as not running.
            return at == std::string::npos
                       ? std::string("(missing)")
                       : xml.substr(at + name.size() + 34, xml.find("</status>", at) - (at + name.size() + 34));
        };
        // These four were started by the fixture, so a memory size must be shown for them.
        for (const char *running : {"Registry Daemon", "Logger Daemon", "Management Agent", "Management Client"})
            EXPECT_TRUE(Contains(block(running), " KB")) << running << ": " << block(running);
        // The first and the last were never started; the middle one has the pid file full of
        // letters.
        for (const char *absent : {"Scan Daemon", "Monitor Daemon", "Upra! Daemon"})
            EXPECT_EQ(block(absent), "not running") << absent;
        // Each edition lists its own daemon and leaves out the other's.
        EXPECT_EQ(block("Mail Daemon"), mail ? "not running" : "(missing)");
        EXPECT_EQ(block("File Daemon"), mail ? "(missing)" : "not running");
        size_t daemons = 0;
        // Searching on from one character after the last hit moves the loop forward until no block
        // is left.
        for (size_t at = xml.find("\t<daemon>\n"); at != std::string::npos; at = xml.find("\t<daemon>\n", at + 1))
            ++daemons;
        // The mail edition has 8 common and 4 own daemons, the Samba edition 8 and 1.
        EXPECT_EQ(daemons, mail ? 12u : 9u);
        // One unbroken text, so the order of the elements is checked along with their values. The
        // update time is expected just as the registry holds it, with its blank and sign.
        const std::string enterprise =
            std::string("\t<Enterprise>\n") + "\t\t<ApplicationName>Vantrel " + (mail ? "Mailvane" : "Filevane") +
            "</ApplicationName>\n\t\t<ApplicationVersion>1.0</ApplicationVersion>\n" + "\t\t<ApplicationGUID>" +
            (mail ? kMail : kSamba) + "</ApplicationGUID>\n" + "\t\t<LastUpdate>" +
            Registry("/VTUX/UpraDaemon/LastUpdate") + "</LastUpdate>\n" +
            "\t\t<LastUpdateStatus>1</LastUpdateStatus>\n\t\t<Shield>1</Shield>\n" +
            (mail ? "\t\t<Antispam>1</Antispam>\n\t\t<ContentFilteringStatus>1</ContentFilteringStatus>\n"
                    "\t\t<ContentFilteringConfig>1</ContentFilteringConfig>\n"
                    "\t\t<AttachmentFilteringStatus>1</AttachmentFilteringStatus>\n"
                    "\t\t<AttachmentFilteringConfig>1</AttachmentFilteringConfig>\n"
                  : "") +
            "\t\t<SignaturesVersion>7.1&lt;beta&gt;</SignaturesVersion>\n\t\t<SignaturesNr>1200</SignaturesNr>\n"
            "\t</Enterprise>\n</ProductStatus>\n";
        EXPECT_TRUE(Contains(xml, enterprise)) << xml;
        EXPECT_TRUE(Contains(files[base + ".xsl"], "<xsl:template match=\"/ProductStatus\">\n"));
    }

    // An update of today ends the item; the server hears of it once.
    SetRegistry("/VTUX/UpraDaemon/LastUpdate", now);
    ASSERT_TRUE(TriggerReports()) << Log();
    // Both editions' items are stored before the agent restarts: what
    // reaches it after its start waits for the next upload period.
    ASSERT_TRUE(vt_test::poll_until([&] {
        auto stored = Stored();
        // True once an event of this kind with the result 1 has been stored.
        auto ended = [&](uint32_t code, uint32_t subcode) {
            for (const auto &r : WithCode(stored, code, subcode))
                if (r.header.result == 1)
                    return true;
            return false;
        };
        return ended(2008, 3) && ended(2009, 1);
    })) << Log();
    // The restart makes the agent upload now what the wait above has seen in its store.
    RestartAgent();
    ASSERT_TRUE(WaitUploaded(kMail, 2008, 3, 1));
    EXPECT_TRUE(WaitUploaded(kSamba, 2009, 1, 1));
    // This item did not change between the two rounds, so the second round must not have sent it
    // again.
    EXPECT_EQ(agent_test::WithCode(Uploaded(), 2009, 2).size(), 1u);
}

// The agent keeps one event per policy and kind until it uploads (the
// earliest; a later one of the same second replaces it): the runs made while
// it is away are seen in the client's spool, the last of them at the server.
TEST_F(ClientEndToEnd, NothingIsLostWhileTheAgentOrTheClientIsAway)
{
    // A policy that runs again and again, so that its run number shows which runs were kept,
    // spooled or uploaded.
    Serve({{kMail,
            {{kPeriodic, "periodic.xml",
              PolicyFile("vtmvn", "53fa89b8-1ff6-4a25-abfd-ccc682a9f9b1", "<UPDATEOLDER enable=\"0\"/>"), 5}}}});
    // The client's own copy of the policy's configuration, in which it counts the runs.
    const std::string config =
        install_->path(std::string("var/vtem/clientdata/policies/cache/") + kPeriodic + "/policy.cnf");
    // The tag "<runcount>" is 10 characters long, so the number starts 10 after the hit, and atoi
    // stops at the closing tag. Before the file or the tag exists the count is 0.
    auto runs = [&] {
        std::string text = vt_test::TempInstall::read_file(config);
        size_t at = text.find("<runcount>");
        return at == std::string::npos ? 0 : atoi(text.c_str() + at + 10);
    };
    // The result in the header is the run number, so this asks whether the agent has stored the
    // end of just this run.
    auto stored_run = [&](int run) {
        for (const auto &r : WithCode(Stored(), 201, 7))
            if (std::string(r.header.objectGuid) == kPeriodic && static_cast<int>(r.header.result) == run)
                return true;
        return false;
    };
    StartAllRegistered();
    // The first run goes the whole way to the server before anything is taken away; it is the run
    // expected first in the uploads at the end.
    ASSERT_TRUE(vt_test::poll_until([&] { return stored_run(1); }, 60000)) << Log();
    RestartAgent();
    ASSERT_TRUE(WaitUploaded(kMail, 201, 7, 1));

    // The agent goes: the policy keeps running. A run made while the agent
    // was stopping may have reached it in part, the rest spooled.
    const int before_agent_stop = runs();
    ASSERT_EQ(agent_->stop().status, 0);
    // The counts before and after the stop enclose the runs that may have been split between agent
    // and spool. Later runs can only be in the spool.
    const int at_agent_stop = runs();
    // Two more runs while the agent is away make sure that the spool has something to hold.
    ASSERT_TRUE(vt_test::poll_until([&] { return runs() >= at_agent_stop + 2; }, 60000));
    // The client goes too, right after a run: what the agent did not get is
    // spooled, every run in order.
    const int before = runs();
    ASSERT_TRUE(vt_test::poll_until([&] { return runs() > before; }, 60000));
    ASSERT_EQ(client_->stop().status, 0);
    // Read after the client has ended, so the number cannot move any more.
    const int at_client_stop = runs();
    const std::string spool = install_->path("var/vtem/spool/vtemclientd.vtmvn");
    std::string bytes = vt_test::TempInstall::read_file(spool);
    std::deque<QueuedEvent> spooled;
    std::string why;
    // Parsed with the settings made for this daemon and product; a spool that does not fit them
    // fails here with the reason.
    ASSERT_TRUE(ParseSpool(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                           EventQueueSettingsFor(install_->root(), "vtemclientd", "vtmvn"), spooled, why))
        << why;
    std::vector<std::pair<int32_t, uint32_t>> in_spool, expected;
    // Each spooled message is decoded the way the agent would read it, and reduced to its run
    // number and subcode. Other events in the spool are left out of the comparison.
    for (const QueuedEvent &e : spooled) {
        CMsgQueueData m;
        m.Write(e.message.data(), static_cast<int>(e.message.size()));
        std::wstring guid;
        AgentLinkEvent event;
        ASSERT_EQ(ParseAgentMessage(m, guid, event), AgentLinkMessage::kEvent);
        if (event.code == 201 && event.subcode >= 5 && event.subcode <= 7)
            in_spool.emplace_back(event.result, event.subcode);
    }
    // The most the spool can hold: three events for each run since before the agent's stop, in the
    // order in which they were made.
    for (int run = before_agent_stop + 1; run <= at_client_stop; ++run)
        for (uint32_t subcode : {5u, 6u, 7u})
            expected.emplace_back(run, subcode);
    auto spooled_text = [&] {
        std::string text;
        for (const auto &[run, subcode] : in_spool)
            text += " " + std::to_string(run) + "/" + std::to_string(subcode);
        return text;
    };
    // Must hold before the next check, which steps back from the end of the expected list by the
    // size of the spool.
    ASSERT_LE(in_spool.size(), expected.size()) << spooled_text();
    // The spool must be the tail of the expected list. If the count was 3 before the stop and 6 at
    // the client's end, 9 events are expected; a spool with 7 of them must start with run 4,
    // subcode 7.
    EXPECT_TRUE(std::equal(in_spool.begin(), in_spool.end(), expected.end() - static_cast<long>(in_spool.size())))
        << "the last runs, in order:" << spooled_text();
    // A lower limit for the same list: had the agent's stop been at run 4, runs 5 and 6 would
    // demand at least 6 events.
    EXPECT_GE(in_spool.size(), 3u * static_cast<size_t>(at_client_stop - at_agent_stop))
        << "every run after the agent's stop:" << spooled_text();

    // Both come back while the server is away: the spool goes to the agent
    // first, and the agent learns the product again.
    server_->stop();
    // Remembers how many requests had come before the restart, so that older ones cannot satisfy
    // the wait below.
    const size_t heard = server_->requests().size();
    StartAgent();
    StartClient();
    // The agent stamps what it receives and keeps, per policy and kind, the
    // last event of the first second it heard of them: when the spool takes
    // longer than a second to drain, that is an earlier spooled run, never a
    // run made after the restart.
    int kept = 0;
    // Searches from the newest run down and keeps the first one that the agent has stored. The
    // wait ends only when the spool is empty too, so nothing is still on its way from there.
    ASSERT_TRUE(vt_test::poll_until(
        [&] {
            for (int run = at_client_stop; run > before_agent_stop; --run)
                if (stored_run(run)) {
                    kept = run;
                    return vt_test::TempInstall::read_file(spool).empty();
                }
            return false;
        },
        60000))
        << Log();
    server_->start(port_);
    ASSERT_TRUE(vt_test::poll_until([&] {
        auto requests = server_->requests();
        // Leaves just the requests that came after the server's return.
        requests.erase(requests.begin(), requests.begin() + static_cast<long>(heard));
        // A policy request that names the mail product shows that the agent has learned of it from
        // the restarted client. The GUID is widened from its 36 characters for the comparison.
        for (const auto &r : agent_test::OfKind(requests, vt_test::MgmtRequest::Kind::PolicyRequest))
            for (const auto &p : r.policy_request->products)
                if (p.product_guid == std::wstring(kMail, kMail + 36))
                    return true;
        return false;
    }));
    // The run found in the agent's store must be the one that arrives.
    ASSERT_TRUE(WaitUploaded(kMail, 201, 7, kept));

    // What the server got of the runs came in order. An upload that the
    // agent's stop cut off before its answer keeps its events, and the next
    // upload sends them again: a run may come twice in a row, never after a
    // later one.
    for (uint32_t subcode : {5u, 6u, 7u}) {
        // The run numbers of one subcode, in the order of their upload.
        std::vector<uint32_t> results;
        for (const auto &e : PolicyEvents(Uploaded(), kPeriodic, subcode))
            results.push_back(e.header.result);
        std::string seen;
        for (uint32_t r : results)
            seen += " " + std::to_string(r);
        // Equal neighbours count as sorted, so a repeated upload passes while a run after a later
        // one fails.
        EXPECT_TRUE(std::is_sorted(results.begin(), results.end())) << subcode << ":" << seen;
        EXPECT_EQ(results.front(), 1u);
        // Checked for all three subcodes, not just for the one that was waited for.
        EXPECT_NE(std::find(results.begin(), results.end(), static_cast<uint32_t>(kept)), results.end());
    }
}

// A policy that needs the library must end with an error in its response, write none of its keys,
// and leave the client running.
TEST_F(ClientEndToEnd, WithoutItsMailGroupLibraryTheClientRunsOn)
{
    // The library's start-up fails.
    install_->write_file("var/lib/mail/vtgm.fail", "vtgmplugin_load_vtgm\n");
    Serve({{kMail,
            {{kGroups, "groups.xml",
              PolicyFile("vtmvn", "mail-settings", "<groupName>Sales</groupName><rblTimeout>5</rblTimeout>")}}}});
    StartAllRegistered();
    ASSERT_TRUE(vt_test::poll_until([&] { return !WithCode(Stored(), 201, 7).empty(); }, 60000)) << Log();
    EXPECT_TRUE(Contains(Log(), "mail-group library not used: its start-up (vtgmplugin_load_vtgm) failed"));
    // The policy did carry a timeout of 5; it stays out of the registry because Apply returns
    // before ApplyNetwork once an error is recorded.
    EXPECT_EQ(Registry("/VTUX/MailDaemon/Antispam/RblTimeout"), "");
    RestartAgent();
    ASSERT_TRUE(WaitUploaded(kMail, 201, 7));
    auto stopped = PolicyEvents(Uploaded(), kGroups, 7);
    ASSERT_EQ(stopped.size(), 1u);
    ASSERT_EQ(stopped[0].attachments.size(), 1u);
    // The text comes from the group name element, whose check finds no loaded library.
    EXPECT_TRUE(Contains(stopped[0].attachments[0].second, "\t<response>internal error</response>\n"));
    // The client is still there, and stops on SIGTERM.
    EXPECT_TRUE(client_->running());
    // An end with status 0 shows that the client still handles its stop in the regular way.
    EXPECT_EQ(client_->stop().status, 0);
    EXPECT_FALSE(client_->running());
}

// Without an edition the client has nothing to manage, so the start must fail where the caller can
// still see it: in the exit status, on the error output and in the log.
TEST_F(ClientEndToEnd, WithoutAnyEditionTheStartFailsAndSaysWhy)
{
    // An edition counts as installed by its daemon's program file, so removing both files leaves
    // none.
    for (const char *daemon : {"bin/vtmaild", "bin/vtfiled"})
        unlink(install_->path(daemon).c_str());
    // The editions are looked for before the daemon detaches.
    vt_test::RunResult r = client_->run({"-s"});
    EXPECT_EQ(r.status, 255);
    // The whole error output is compared, so the message must name both paths and nothing else may
    // be printed.
    EXPECT_EQ(r.err, "Error: no edition of the product is installed (looked for \"" + install_->path("bin/vtmaild") +
                         "\" and \"" + install_->path("bin/vtfiled") + "\")\n");
    EXPECT_FALSE(client_->running());
    EXPECT_TRUE(vt_test::poll_until([&] { return Contains(Log(), "no edition of the product is installed"); }));
}

// An edition whose policy scheduler does not start ends the client after it
// has detached: one line of its log says so first.
TEST_F(ClientEndToEnd, AnEditionWhoseSchedulerFailsEndsTheClientWithALine)
{
    // A separate test build of the client, which reads from its environment which edition's
    // scheduler is to fail.
    vt_test::DaemonProcess client(*install_, std::string(VT_TEST_BIN_DIR) + "/vtemclientd_seamed", "",
                                  "vtemclientd.pid");
    for (const std::string edition : {"mail", "Samba"}) {
        SCOPED_TRACE(edition);
        // The edition is part of the line, so the line of the first round cannot satisfy the
        // second.
        const std::string line = "VTEMCLIENT ERROR: management client: the policy scheduler of the " + edition +
                                 " edition did not start; the client ends";
        // The status is 0 although the client is about to end, because the starting process has
        // returned before the scheduler fails. The log line and the vanished process are the only
        // signs.
        EXPECT_EQ(client.run({"-s"}, {"VTEMCLIENTD_FAIL_START=" + edition}).status, 0);
        EXPECT_TRUE(vt_test::poll_until([&] { return Contains(Log(), line); })) << Log();
        EXPECT_TRUE(vt_test::poll_until([&] { return !client.running(); }));
    }
}

// First opens the agent's queue and table to everyone and expects the client to leave them unused,
// then restores them and puts two bad folders into the table.
TEST_F(ClientEndToEnd, ObjectsOpenToOthersAndFoldersOutsideTheCacheAreNotUsed)
{
    // The test changes the mode of objects that belong to the agent and is skipped for an ordinary
    // user.
    if (geteuid() != 0)
        GTEST_SKIP() << "changing the agent's objects needs root";
    StartAgent();
    const key_t key = AgentLinkKey(install_->root().c_str());
    // Opened without the flag to create them, so the calls succeed only if the agent has made all
    // three.
    const int queue = msgget(key, 0), semaphore = semget(key, 1, 0), segment = shmget(key, 0, 0);
    ASSERT_TRUE(queue >= 0 && semaphore >= 0 && segment >= 0);
    // Reads each object's state before setting it, so the owner and the other fields stay as they
    // are and just the mode changes.
    auto set_mode = [&](mode_t mode) {
        struct msqid_ds q {};
        msgctl(queue, IPC_STAT, &q);
        q.msg_perm.mode = mode;
        ASSERT_EQ(msgctl(queue, IPC_SET, &q), 0);
        struct shmid_ds m {};
        shmctl(segment, IPC_STAT, &m);
        m.shm_perm.mode = mode;
        ASSERT_EQ(shmctl(segment, IPC_SET, &m), 0);
    };
    // Set before the client starts, so it meets the open objects on its first attempt.
    set_mode(0666);
    StartClient();
    ASSERT_TRUE(TriggerReports()) << Log();
    ASSERT_TRUE(vt_test::poll_until([&] {
        // The link and the status reports' sender both refuse the queue.
        return Contains(Log(), "the agent link's queue is not trusted (owner or access rights); not used") &&
               Contains(Log(), "the agent's policy table is not trusted") &&
               Contains(Log(), "the agent link's queue is not trusted (owner or access rights); nothing is sent");
    })) << Log();
    // The refusal must have an effect and not just a log line: no status report has reached the
    // agent.
    EXPECT_TRUE(WithCode(Stored(), 310, 0).empty());
    set_mode(0660);
    // The client is not restarted here; reports arriving now show that it tries the objects again.
    ASSERT_TRUE(vt_test::poll_until([&] { return !WithCode(Stored(), 310, 0).empty(); })) << Log();

    // A table that names folders outside the agent's cache, one of them
    // through a link inside it: neither is taken.
    const std::string outside = install_->path("elsewhere/b0000000-0000-4000-8000-00000000000b#1");
    // A complete policy folder, so that it is its place and not a missing file that keeps it from
    // being run.
    install_->write_file("elsewhere/b0000000-0000-4000-8000-00000000000b#1/p.xml",
                         PolicyFile("vtmvn", "protocol-smtp", "<realServer>evil</realServer>"));
    install_->write_file("elsewhere/b0000000-0000-4000-8000-00000000000b#1/policy.cnf",
                         "<?xml version=\"1.0\"?>\n<policyconfig/>\n");
    const std::string cache = DataDir() + "policies/cache/127.0.0.1/" + kMail + "/";
    // Writing a file creates the directory that the link needs. The installation's root and its
    // slash are cut off, since write_file takes a path below the root.
    install_->write_file(cache.substr(install_->root().size() + 1) + ".keep", "");
    const std::string linked = cache + "c0000000-0000-4000-8000-00000000000c#1";
    // By its own path the link lies in the cache, by its target outside, so a check of the path
    // text alone would let it through.
    ASSERT_EQ(symlink(outside.c_str(), linked.c_str()), 0);
    CSyncMem table;
    ASSERT_TRUE(table.Open(key));
    ASSERT_TRUE(table.Attach(true, 30000, false));
    auto *t = static_cast<AGENT_POLICY_TABLE *>(table.Address());
    AGENT_POLICY_SLOT *slot = FindPolicySlot(t, kMail, true);
    ASSERT_NE(slot, nullptr);
    strcpy(slot->paths[0], outside.c_str());
    strcpy(slot->paths[1], linked.c_str());
    slot->count = 2;
    // Raised after the paths and the count are in place, to mark the table as changed for the
    // client.
    ++t->change_counter;
    table.Detach();
    ASSERT_TRUE(vt_test::poll_until(
        [&] {
            return Contains(Log(), "policy folder " + outside + " skipped") &&
                   Contains(Log(), "policy folder " + linked + " skipped");
        },
        45000))
        << Log();
    // The served policy would have set this key to "evil"; it stays empty, so neither folder was
    // run.
    EXPECT_EQ(Registry("/VTUX/Agents/SmtpProxy/SMTPServer"), "");
    // Nothing may have been copied into the client's own cache either.
    EXPECT_TRUE(FilesBelow("var/vtem/clientdata/policies/cache").empty());
}

// Runs the program with its options while no client is running.
TEST_F(ClientEndToEnd, CommandLine)
{
    vt_test::RunResult help = client_->run({"-h"});
    // Both outputs are joined, so it does not matter to which of them the help is written.
    for (const char *line :
         {"Create a daemon process", "Stop the daemon process", "Show this help", "Print version information"})
        EXPECT_TRUE(Contains(help.out + help.err, line)) << help.out << help.err;
    vt_test::RunResult version = client_->run({"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(Contains(version.out, "Management Client")) << version.out;
    // Stopping when there is nothing to stop counts as success, so a stop can be repeated.
    EXPECT_EQ(client_->run({"-k"}).status, 0); // nothing running
    // An unknown option must be refused and not taken as a start.
    EXPECT_NE(client_->run({"-x"}).status, 0);
}

} // namespace
