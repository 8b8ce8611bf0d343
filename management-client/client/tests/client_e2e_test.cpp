// vtemclientd as a real daemon with the real registry and logger daemons,
// the agent and the stand-in management server: policies of every type,
// status reports and dashboard items, outages of the agent and of the
// client, the mail-group library, and objects of the link it must not use.
#include "management-client/client/tests/client_fixture.h"
#include "management-client/client/tests/registry_dump.h"

#include <vt_test/poll.h>
#include <vtux/liblog.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>

namespace {

using namespace client_test;
using registry_test::Keys;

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
    for (const auto &e : agent_test::WithCode(events, 201, subcode))
        if (std::string(e.header.objectGuid) == policy)
            out.push_back(e);
    return out;
}

class ClientEndToEnd : public ClientTest {};

TEST_F(ClientEndToEnd, EveryPolicyTypeSetsItsKeysAndIsReportedWithItsResponse)
{
    const std::string spec = "/VTUX/LoggerDaemon/Config/Messages/Enum/";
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
    const Keys before = registry_test::Dump();
    StartAllRegistered();

    const std::string smtp = "/VTUX/Agents/SmtpProxy", upra = "/VTUX/UpraDaemon", mail = "/VTUX/MailDaemon";
    const Keys expected = {
        // The client itself.
        {"/VTUX/Versions/EnterpriseClient/Name", Registry("/VTUX/Versions/EnterpriseClient/Name")},
        {"/VTUX/Versions/EnterpriseClient/Version", Registry("/VTUX/Versions/EnterpriseClient/Version")},
        {"/temp/UpdateSettings/vtemclientd", "0"},
        // mail-alerts
        {spec + "vtmaild.virus/smtp", "Y"},
        {spec + "vtmaild.virus/smtp/DestEmails/admin@example.com", ""},
        {"/temp/UpdateSettings/vtlogd", "1"},
        // file-logging
        {spec + "vtmaild.info/plainlog", "Y"},
        {spec + "vtmaild.info/plainlog/Path", install_->path("var/log/policy.log")},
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
    ASSERT_TRUE(vt_test::poll_until([&] { return WithCode(Stored(), 201, 7).size() >= 8; }, 20000));
    EXPECT_EQ(registry_test::Changes(before, registry_test::Dump()), expected);
    EXPECT_TRUE(Contains(vt_test::TempInstall::read_file(install_->path("var/lib/mail/vtgm.groups")),
                         "setting\tSettings/Antispam/Engines/UseBayesFilter\tY\n"));

    // The logger daemon, told to reload, writes the next message of the
    // policy's specification into the policy's file.
    ASSERT_EQ(liblogng_init(LOG_SRC_VTMAILD), VT_OK);
    EXPECT_TRUE(vt_test::poll_until(
        [&] {
            liblogng_log_string(LOG_MSG_INFO, "after the policy");
            return Contains(vt_test::TempInstall::read_file(install_->path("var/log/policy.log")),
                            "after the policy");
        },
        20000));
    liblogng_uninit();

    // A new start of the agent uploads what it stored: four events per run.
    RestartAgent();
    ASSERT_TRUE(WaitUploaded(kMail, 201, 7));
    std::vector<agent_test::UploadedEvent> events = Uploaded();
    struct Expected {
        const char *policy;
        const char *product;
        const char *file;
        const char *result;
    } const runs[] = {
        {kAlerts, kMail, "alerts.xml", "success"},
        {kLogging, kMail, "logging.xml", "success"},
        {kUpdate, kMail, "update.xml", "success"},
        {kSmtp, kMail, "smtp.xml", "success"},
        {kGroups, kMail, "groups.xml", "success"},
        {kNoGroup, kMail, "nogroup.xml", "group 'Nobody' does not exist"},
        {kDashboard, kMail, "dash.xml", "success"},
        {kSambaPolicy, kSamba, "samba.xml", "success"},
    };
    for (const Expected &run : runs) {
        ASSERT_EQ(PolicyEvents(events, run.policy, 4).size(), 1u) << run.policy;
        for (uint32_t subcode : {5u, 6u, 7u}) {
            auto got = PolicyEvents(events, run.policy, subcode);
            ASSERT_EQ(got.size(), 1u) << run.policy << " " << subcode;
            EXPECT_EQ(got[0].header.result, 1u) << run.policy << " " << subcode;
            EXPECT_STREQ(got[0].header.sourceId, run.product);
        }
        auto stopped = PolicyEvents(events, run.policy, 7)[0];
        ASSERT_EQ(stopped.attachments.size(), 1u) << run.policy;
        EXPECT_EQ(stopped.attachments[0].first, run.file);
        EXPECT_TRUE(Contains(stopped.attachments[0].second,
                             std::string("\t<response>") + run.result + "</response>\n"))
            << stopped.attachments[0].second;
    }
    EXPECT_TRUE(Contains(Log(), "received policy: 'File-Logging'"));
}

} // namespace
