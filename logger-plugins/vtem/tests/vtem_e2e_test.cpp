// vtem.so in the real vtlogd (with vtregd) beside the real management
// agent vtemagentd on a temporary installation with the stand-in management
// server; messages sent through the logging client, events read back from
// the agent's event store, reports from the installation's files.
#include "logger-plugins/vtem/tests/vtem_messages.h"
#include "logger-plugins/vtem/vtem_state.h"

#include "agent/data/tests/data_fixture.h"
#include "agent/tests/agent_fixture.h"

#include <vtux/liblog.h>
#include <vtux/xreg.h>

#include <vt_test/log_message.h>
#include <vt_test/logger_stack.h>
#include <vt_test/stats_file.h>

#include <gtest/gtest.h>

#include "agent/data/pack_data_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using agentdata_test::ReadRecord;
using vt_test::log_text;
using vt_test::LogField;
using vt_test::LogMessage;
using vt_test::poll_until;
using vt_test::send_log;
using vtem_test::spam;
using vt_test::SettingsKeys;

const std::string kMail = "52207b42-415b-49a8-a8fc-b5b7f8407c67";
const std::string kSamba = "52207b42-415b-49a8-a8fc-b5b7f8407c68";
const std::string kMailReport = "var/tmp/vtem-report-vtmvn.xml";
const std::string kSambaReport = "var/tmp/vtem-report-vtsamba.xml";

std::string mask(uint32_t bits)
{
    return std::to_string(bits);
}

LogMessage mail_malware(const std::string &malware, const std::string &sender, const std::string &recipients,
                        const std::string *action_mask)
{
    LogMessage m{LOG_SRC_VTMAILD,
                 LOG_MSG_MALWARE,
                 {{LOG_P_STATUS, "infected", ""},
                  {LOG_P_MALWARE, malware, ""},
                  {LOG_P_TRIED_ACTION, "clean", ""},
                  {LOG_P_TAKEN_ACTION, "drop", ""},
                  {LOG_P_OBJECT, "mail", ""},
                  {LOG_P_AGENT, "smtp", ""},
                  {LOG_P_REAL_SENDER, sender, ""},
                  {LOG_P_REAL_RECIPIENTS, recipients, ""}}};
    if (action_mask != nullptr)
        m.fields.push_back({LOG_P_ACTION_MASK, *action_mask, ""});
    return m;
}

LogMessage file_malware(const std::string &malware, const std::string &action_mask)
{
    return {LOG_SRC_VTFILED,
            LOG_MSG_MALWARE,
            {{LOG_P_STATUS, "infected", ""},
             {LOG_P_MALWARE, malware, ""},
             {LOG_P_TRIED_ACTION, "clean", ""},
             {LOG_P_TAKEN_ACTION, "deny", ""},
             {LOG_P_OBJECT, "/srv/x", ""},
             {LOG_P_AGENT, "smb", ""},
             {LOG_P_FILENAME, "x", ""},
             {LOG_P_ACTION_MASK, action_mask, ""}}};
}

// The raw bytes of a log request, as the state file keeps them.
std::string request_bytes(const LogMessage &m)
{
    liblog_request *r = vt_test::make_log_request(m);
    void *stream = nullptr;
    int length = 0;
    liblog_request_to_stream(r, &stream, &length);
    std::string bytes(static_cast<const char *>(stream), static_cast<size_t>(length));
    free(stream);
    liblog_request_destroy(r);
    return bytes;
}

class VtemPlugin : public agent_test::AgentTest {
protected:
    std::unique_ptr<vt_test::LoggerStack> stack;
    bool registry = false; // the registry client is open

    void SetUp() override
    {
        AgentTest::SetUp();
        stack = std::make_unique<vt_test::LoggerStack>(*install_);
        install_->write_file("var/stats/.keep", "");
        install_->write_file("var/lib/libvtux.so", ""); // the test is the product user
    }
    void TearDown() override
    {
        if (registry)
            libxreg_uninit();
        stack.reset();
        AgentTest::TearDown();
    }
    static SettingsKeys keys()
    {
        return vt_test::join({{{"/VTUX/Agents/Enterprise/EnterpriseAgentEnabled", "Y"}},
                              vt_test::LoggerStack::spec("*.*", "vtem")});
    }
    // Installs the editions, starts the agent and then the logger with vtem.
    vt_test::RunResult Start(bool mail = true, bool samba = true)
    {
        if (mail)
            install_->write_file("var/mail.inf", "mail edition\n");
        if (samba)
            install_->write_file("var/samba.inf", "samba edition\n");
        StartAgent();
        vt_test::RunResult r = stack->start({"vtem"}, keys());
        registry = r.status == 0 && libxreg_init() == 0;
        return r;
    }
    // The events of one edition with this code and subcode the agent stored.
    std::vector<ReadRecord> Stored(const std::string &product, uint32_t code, uint32_t subcode) const
    {
        std::vector<ReadRecord> out;
        for (const std::string &file : FilesBelow("var/vtem/agentdata/emevents")) {
            for (const ReadRecord &r : agentdata_test::ReadEventFile(file))
                if (r.header.code == code && r.header.subcode == subcode && product == r.header.sourceId)
                    out.push_back(r);
        }
        return out;
    }
    bool WaitStored(const std::string &product, uint32_t code, uint32_t subcode, size_t count) const
    {
        return poll_until([&] { return Stored(product, code, subcode).size() >= count; }, 30000);
    }
    // Writes the flush key and sends INFO messages until the mail report
    // (a new one) is there.
    bool Flush(const std::string &report = kMailReport)
    {
        std::string path = install_->path(report);
        unlink(path.c_str());
        if (xreg_set_string("/temp/vtem/flushreport", "1") != 0)
            return false;
        return poll_until([&] {
            send_log(log_text(0x12345678, "flush"));
            return access(path.c_str(), F_OK) == 0;
        });
    }
    // The information lines of the mail edition whose events the plug-in
    // made: the texts of the documents in its event folders (each stays
    // some minutes after the agent took it).
    std::set<std::string> MadeInformation() const
    {
        std::set<std::string> texts;
        const std::regex message("<message>(.*)</message>");
        std::smatch m;
        for (const std::string &file : FilesBelow("var/tmp/vtem-events"))
            if (file.find("/vtlogd.vtmvn.") != std::string::npos && file.ends_with("/vtem-info-event.xml")) {
                const std::string document = vt_test::TempInstall::read_file(file);
                if (std::regex_search(document, m, message))
                    texts.insert(m[1]);
            }
        return texts;
    }
    std::string Report(const std::string &report = kMailReport) const
    {
        return vt_test::TempInstall::read_file(install_->path(report));
    }
    // Writes a state file whose last report lies `age` seconds back.
    void WriteState(uint32_t age, const std::vector<std::string> &spam_entries = {}, uint32_t mail_scanned = 0)
    {
        vtem::header h;
        h.counters[vtem::MAIL_SCANNED] = mail_scanned;
        h.last_report = static_cast<uint32_t>(time(nullptr)) - age;
        std::vector<vtem::entry_bytes> spam;
        for (const std::string &e : spam_entries)
            spam.push_back({e.data(), static_cast<uint32_t>(e.size())});
        install_->write_file("var/vtem/.keep", "");
        ASSERT_TRUE(vtem::write_state_file(install_->path("var/vtem/vtem.dat"), h, {}, spam));
    }
    // Starts the logger anew with the registry's answer about the
    // management switch failing while the file "registry-away" exists.
    void StartLoggerWithTheSwitchAway()
    {
        ASSERT_EQ(0, stack->logd.stop().status);
        ASSERT_EQ(0, stack->logd.start({"LD_PRELOAD=" + std::string(VT_TEST_LIB_DIR) + "/vt_test_regfail.so",
                                        "VT_TEST_FAIL_KEY=/VTUX/Agents/Enterprise/EnterpriseAgentEnabled",
                                        "VT_TEST_FAIL_WHILE=" + install_->path("registry-away")})
                         .status);
    }
    // A reload whose read of the switch goes unanswered. The reload puts
    // its settings in force with the plug-in's state saved at its end: a
    // line acknowledged after that went through its start.
    void ReloadWithTheSwitchAway()
    {
        const std::string state = install_->path("var/vtem/vtem.dat");
        struct stat before {};
        ASSERT_EQ(0, stat(state.c_str(), &before));
        install_->write_file("registry-away", "");
        ASSERT_EQ(0, xreg_set_string("/temp/UpdateSettings/vtlogd", "1"));
        ASSERT_TRUE(poll_until([&] {
            struct stat now {};
            return stat(state.c_str(), &now) == 0 && (now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                                                      now.st_mtim.tv_nsec != before.st_mtim.tv_nsec);
        }));
    }
};

// The message text of an information or error event: the XML document
// among its attachments, packed into one container when the event is zipped.
std::string MessageOf(const ReadRecord &r, const std::string &scratch)
{
    std::string document = agentdata_test::EventDocument(r.attachments, scratch);
    std::smatch m;
    return std::regex_search(document, m, std::regex("<message>(.*)</message>")) ? std::string(m[1])
                                                                                   : "(no document)";
}

// An information or error message and the editions that hear of it.
struct Routed {
    uint32_t source;
    uint32_t kind;
    bool mail, samba;
};

void PrintTo(const Routed &r, std::ostream *out)
{
    *out << "source " << std::hex << r.source << std::dec << " kind " << r.kind;
}

// Each run sends one message of each code, then an update summary, which
// goes to both editions: once its event is stored, so is whatever the two
// messages gave, in the order each edition's sender sent it. (Stored events
// of one code replace each other, so a run uses each code once.)
class VtemRouting : public VtemPlugin, public ::testing::WithParamInterface<std::pair<Routed, Routed>> {};

TEST_P(VtemRouting, InformationAndErrorsReachTheSourcesEditions)
{
    ASSERT_EQ(0, Start().status);
    const Routed info = GetParam().first, error = GetParam().second;
    ASSERT_EQ(VT_OK, send_log(log_text(info.source, "the information <&>", info.kind)));
    ASSERT_EQ(VT_OK, send_log(log_text(error.source, "the error <&>", error.kind)));
    ASSERT_EQ(VT_OK, send_log({LOG_SRC_VTUPRAD, LOG_MSG_UPDATE_1, {{LOG_P_MESSAGE, "marker", ""}}}));
    const std::string scratch = install_->path("unpacked");
    for (const std::string &product : {kMail, kSamba}) {
        ASSERT_TRUE(WaitStored(product, 1310, 1, 1)) << product;
        bool mail = product == kMail;
        for (uint32_t code : {2003u, 2001u}) {
            const Routed &r = code == 2003 ? info : error;
            std::vector<std::string> got;
            for (const ReadRecord &e : Stored(product, code, 0))
                got.push_back(MessageOf(e, scratch));
            std::vector<std::string> expected;
            if (mail ? r.mail : r.samba)
                expected.push_back(code == 2003 ? "the information &lt;&amp;&gt;" : "the error &lt;&amp;&gt;");
            EXPECT_EQ(expected, got) << product << " " << code;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, VtemRouting,
    ::testing::Values(
        std::make_pair(Routed{LOG_SRC_VTSCAND, LOG_MSG_INFO, true, true}, Routed{LOG_SRC_VTLOGD, LOG_MSG_ERROR, true, true}),
        std::make_pair(Routed{LOG_SRC_VTEMCLIENT, LOG_MSG_INFO, true, true},
                       Routed{0xFFFFFFFFu, LOG_MSG_ERROR, true, true}),
        std::make_pair(Routed{LOG_SRC_VTMAILD, LOG_MSG_INFO, true, false},
                       Routed{LOG_SRC_VTSMTPD, LOG_MSG_ERROR, true, false}),
        std::make_pair(Routed{LOG_SRC_VTTESTD, LOG_MSG_INFO, false, false},
                       Routed{LOG_SRC_VTFILED, LOG_MSG_ERROR, false, true}),
        // DEBUG messages make no event; nor does a proxy's error.
        std::make_pair(Routed{LOG_SRC_VTSCAND, LOG_MSG_DEBUG, false, false},
                       Routed{LOG_SRC_VTAP, LOG_MSG_ERROR, false, false})),
    [](const ::testing::TestParamInfo<std::pair<Routed, Routed>> &p) { return "pair" + std::to_string(p.index); });

TEST_F(VtemPlugin, OneEditionInstalled)
{
    ASSERT_EQ(0, Start(true, false).status);
    ASSERT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTFILED, "for samba")));
    ASSERT_EQ(VT_OK, send_log(file_malware("W32/Samba", mask(LOG_MALWARE_INFECTED))));
    ASSERT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTSCAND, "for both")));
    ASSERT_TRUE(WaitStored(kMail, 2003, 0, 1));
    ASSERT_TRUE(Flush());
    std::vector<ReadRecord> infos = Stored(kMail, 2003, 0);
    ASSERT_EQ(1u, infos.size());
    EXPECT_EQ("for both", MessageOf(infos[0], install_->path("unpacked")));
    EXPECT_TRUE(Stored(kSamba, 2003, 0).empty());
    EXPECT_NE(std::string::npos, Report().find("<TopViruses>\n\t\t</TopViruses>")); // the Samba virus was not kept
    EXPECT_NE(0, access(install_->path(kSambaReport).c_str(), F_OK));
}

// A restarted registry daemon has forgotten the flush key and its
// notification: the plug-in places it again, so a flush asked after the
// restart is answered within seconds. (The key is written anew on each try:
// a value written before the plug-in is back is overwritten by it.)
TEST_F(VtemPlugin, AFlushIsAnsweredAfterARegistryRestart)
{
    ASSERT_EQ(0, Start().status);
    ASSERT_TRUE(Flush());
    ASSERT_EQ(0, stack->regd.stop().status);
    ASSERT_EQ(0, stack->regd.start().status);
    const std::string path = install_->path(kMailReport);
    unlink(path.c_str());
    int tries = 0;
    EXPECT_TRUE(poll_until(
        [&] {
            xreg_set_string("/temp/vtem/flushreport", std::to_string(++tries).c_str());
            send_log(log_text(0x12345678, "flush"));
            return access(path.c_str(), F_OK) == 0;
        },
        5000));
}

TEST_F(VtemPlugin, UpdateSummariesBecomeUpdateEvents)
{
    ASSERT_EQ(0, Start().status);
    ASSERT_EQ(VT_OK, send_log({LOG_SRC_VTUPRAD, LOG_MSG_UPDATE_1, {{LOG_P_MESSAGE, "abcd", ""}, {LOG_P_NUMBER, "5", ""}}}));
    ASSERT_EQ(VT_OK, send_log({LOG_SRC_VTUPRAD, LOG_MSG_UPDATE_2, {{LOG_P_MESSAGE, "done", ""}}}));
    // The data: a string item with the text, then an int item with the number.
    auto item_data = [](const std::string &text, uint32_t number) {
        auto le = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
        return le(2) + le(static_cast<uint32_t>(text.size() + 1)) + text + std::string(1, '\0') + le(1) + le(number);
    };
    for (const std::string &product : {kMail, kSamba}) {
        ASSERT_TRUE(WaitStored(product, 1310, 1, 1)) << product;
        ASSERT_TRUE(WaitStored(product, 1310, 2, 1)) << product;
        EXPECT_EQ(item_data("abcd", 5), Stored(product, 1310, 1)[0].data);
        EXPECT_EQ(item_data("done", 0), Stored(product, 1310, 2)[0].data);
    }
}

TEST_F(VtemPlugin, MasksCountAndReportsShowTopListsAndTraffic)
{
    ASSERT_TRUE(vt_test::write_stats_file(install_->path("var/stats/vtmaild.stats"), {"Scanned"}, {{100}, {130}}));
    ASSERT_TRUE(vt_test::write_stats_file(install_->path("var/stats/vtfiled.stats"), {"SCANNED"}, {{7}, {9}}));
    WriteState(600); // the traffic of the two rows since
    ASSERT_EQ(0, Start().status);
    const std::string all = mask(0x3FF | 0x400); // every bit and an unknown one
    const std::string infected_moved = mask(LOG_MALWARE_INFECTED | LOG_MALWARE_QUARANTINED);
    const std::string denied = mask(LOG_MALWARE_INFECTED | LOG_MALWARE_ACCESS_DENIED);
    const std::string dropped = mask(LOG_SPAM_DROPPED | LOG_SPAM_REJECTED);
    const std::string rejected = mask(LOG_SPAM_REJECTED | LOG_SPAM_NO_ACTION);
    const std::string no_action = mask(LOG_SPAM_NO_ACTION);
    const std::vector<LogMessage> messages = {
        mail_malware("EICAR", "a@x.test", "r1@x.test;r2@x.test", &all),
        mail_malware("EICAR", "a@x.test", "r2@x.test", &infected_moved),
        mail_malware("Bad]]>Name \xC3\xA9", "b@x.test", "r2@x.test", nullptr), // no mask: kept, counts nothing
        file_malware("W32/Samba", denied),
        file_malware("W32/Samba", all),
        spam("s1@x.test", &dropped),
        spam("s2@x.test", &rejected),
        spam("s2@x.test", &no_action),
        spam("s2@x.test", nullptr),
        log_text(LOG_SRC_VTMAILD, "scanned", LOG_MSG_SCANNING),
        log_text(LOG_SRC_VTMAILD, "scanned", LOG_MSG_SCANNING),
        log_text(LOG_SRC_VTFILED, "scanned", LOG_MSG_SCANNING),
        // Malware of other sources counts nothing and is not kept.
        {LOG_SRC_VTAP,
         LOG_MSG_MALWARE,
         {{LOG_P_STATUS, "s", ""},
          {LOG_P_MALWARE, "Web", ""},
          {LOG_P_TRIED_ACTION, "t", ""},
          {LOG_P_TAKEN_ACTION, "k", ""},
          {LOG_P_OBJECT, "o", ""},
          {LOG_P_AGENT, "a", ""},
          {LOG_P_URL, "http://x.test/", ""},
          {LOG_P_SENDER_IP, "10.0.0.1", ""},
          {LOG_P_ACTION_MASK, all, ""}}},
    };
    for (const LogMessage &m : messages)
        ASSERT_EQ(VT_OK, send_log(m));
    ASSERT_TRUE(Flush());
    std::string mail = Report();
    for (const std::string &line :
         {std::string("<ScannedItems Items=\"2\" Infected=\"2\" Suspicious=\"1\"/>"),
          std::string("<Resolved Disinfected=\"1\" Deleted=\"1\" MovedQuar=\"2\" CopyQuar=\"1\" Dropped=\"1\" "
                      "Rejected=\"1\" Ignored=\"1\"/>"),
          std::string("<TopSenders>\n\t\t\t<Entry Count=\"2\"><![CDATA[a@x.test]]></Entry>\n\t\t\t<Entry "
                      "Count=\"1\"><![CDATA[b@x.test]]></Entry>\n\t\t</TopSenders>"),
          std::string("<TopReceivers>\n\t\t\t<Entry Count=\"3\"><![CDATA[r2@x.test]]></Entry>\n\t\t\t<Entry "
                      "Count=\"1\"><![CDATA[r1@x.test]]></Entry>\n\t\t</TopReceivers>"),
          std::string("<Entry Count=\"2\"><![CDATA[EICAR]]></Entry>\n\t\t\t<Entry Count=\"1\"><![CDATA[Bad]]]]><!"
                      "[CDATA[>Name \xC3\xA9]]></Entry>"),
          std::string("<ScannedItems Items=\"2\" Spam=\"4\" NotSpam=\"0\"/>"),
          std::string("<Resolved Items=\"4\" Dropped=\"1\" Rejected=\"1\" NoAction=\"1\"/>"),
          std::string("<TopSpamSenders>\n\t\t\t<Entry Count=\"3\"><![CDATA[s2@x.test]]></Entry>\n\t\t\t<Entry "
                      "Count=\"1\"><![CDATA[s1@x.test]]></Entry>\n\t\t</TopSpamSenders>")})
        EXPECT_NE(std::string::npos, mail.find(line)) << line << "\n" << mail;
    EXPECT_TRUE(std::regex_search(mail, std::regex("<MailServerTraffic>\n\t\t<Sample timestamp=\"[0-9]+\" "
                                                   "count=\"30\"/>\n\t</MailServerTraffic>")))
        << mail;
    std::string samba = Report(kSambaReport);
    for (const std::string &line :
         {std::string("<ScannedItems Items=\"1\" Infected=\"2\" Suspicious=\"1\"/>"),
          std::string("<Resolved Disinfected=\"1\" Deleted=\"1\" MovedQuar=\"1\" CopyQuar=\"1\" Dropped=\"0\" "
                      "Rejected=\"0\" Ignored=\"1\" Denied=\"2\"/>"),
          std::string("<TopViruses>\n\t\t\t<Entry Count=\"2\"><![CDATA[W32/Samba]]></Entry>\n\t\t</TopViruses>")})
        EXPECT_NE(std::string::npos, samba.find(line)) << line << "\n" << samba;
    EXPECT_TRUE(std::regex_search(samba, std::regex("<SambaTraffic>\n\t\t<Sample timestamp=\"[0-9]+\" "
                                                    "count=\"2\"/>\n\t</SambaTraffic>")))
        << samba;
    // Each report went to the agent as a virus event of its edition.
    EXPECT_TRUE(WaitStored(kMail, 2005, 0, 1));
    EXPECT_TRUE(WaitStored(kSamba, 2005, 0, 1));

    // A report starts the counters and lists again.
    ASSERT_TRUE(Flush());
    mail = Report();
    EXPECT_NE(std::string::npos, mail.find("<ScannedItems Items=\"0\" Spam=\"0\" NotSpam=\"0\"/>")) << mail;
    EXPECT_NE(std::string::npos, mail.find("<TopSenders>\n\t\t</TopSenders>")) << mail;
}

TEST_F(VtemPlugin, ReportsAreDueEighteenThousandSecondsAfterTheLast)
{
    struct Case {
        uint32_t age;
        bool reported;
    };
    // The message reaches the plug-in a while after the state file is
    // written (the daemon starts in between, slowly on a loaded machine):
    // five minutes of room keep the not-yet-due case from tipping over.
    for (const Case &c : {Case{17700, false}, Case{18000, true}}) {
        SCOPED_TRACE(c.age);
        if (c.reported) {
            stack->logd.stop();
            WriteState(c.age, {}, 77);
            ASSERT_EQ(0, stack->restart_logger().status);
        } else {
            WriteState(c.age, {}, 77);
            ASSERT_EQ(0, Start().status);
        }
        // The plug-in reports before the daemon acknowledges the message.
        ASSERT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTSCAND, "tick")));
        EXPECT_EQ(c.reported, access(install_->path(kMailReport).c_str(), F_OK) == 0);
        EXPECT_EQ(c.reported, access(install_->path(kSambaReport).c_str(), F_OK) == 0);
    }
    EXPECT_NE(std::string::npos, Report().find("<ScannedItems Items=\"77\" Infected=\"0\" Suspicious=\"0\"/>"));
}

TEST_F(VtemPlugin, TheTenThousandthSpamReports)
{
    std::string one = request_bytes(spam("s@x.test", nullptr));
    WriteState(10, std::vector<std::string>(9999, one));
    ASSERT_EQ(0, Start().status);
    ASSERT_NE(0, access(install_->path(kMailReport).c_str(), F_OK));
    ASSERT_EQ(VT_OK, send_log(spam("last@x.test", nullptr)));
    EXPECT_NE(std::string::npos, Report().find("<ScannedItems Items=\"0\" Spam=\"10000\" NotSpam=\"0\"/>"));
    EXPECT_NE(std::string::npos, Report().find("<Entry Count=\"9999\"><![CDATA[s@x.test]]></Entry>"));
}

TEST_F(VtemPlugin, KeptMessagesSurviveARestart)
{
    ASSERT_EQ(0, Start().status);
    const std::string infected = mask(LOG_MALWARE_INFECTED);
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(VT_OK, send_log(mail_malware("V" + std::to_string(i % 3), "a@x.test", "r@x.test", &infected)));
    ASSERT_EQ(0, stack->logd.stop().status);
    vtem::state_contents saved;
    std::string why;
    ASSERT_EQ(vtem::read_result::ok, vtem::read_state_file(install_->path("var/vtem/vtem.dat"), &saved, &why));
    EXPECT_EQ(12u, saved.malware.size());
    EXPECT_EQ(12u, saved.head.counters[vtem::MAIL_INFECTED]);
    struct stat st {};
    ASSERT_EQ(0, stat(install_->path("var/vtem/vtem.dat").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);

    ASSERT_EQ(0, stack->restart_logger().status);
    ASSERT_TRUE(Flush());
    std::string mail = Report();
    EXPECT_NE(std::string::npos, mail.find("<ScannedItems Items=\"0\" Infected=\"12\" Suspicious=\"0\"/>")) << mail;
    EXPECT_NE(std::string::npos, mail.find("<Entry Count=\"12\"><![CDATA[a@x.test]]></Entry>")) << mail;
    EXPECT_NE(std::string::npos, mail.find("<Entry Count=\"4\"><![CDATA[V0]]></Entry>")) << mail;
}

TEST_F(VtemPlugin, ADamagedStateFileIsReportedAndStartsAfresh)
{
    install_->write_file("var/vtem/vtem.dat", std::string("VTEM-3.1.0\0\0\0\0\0\0", 16) + std::string(96, '\x01') +
                                                  "\xff\xff\xff\xff");
    vt_test::RunResult r = Start();
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("WARNING: vtem: the state file '" +
                                            install_->path("var/vtem/vtem.dat") + "' is damaged"))
        << r.err;
    ASSERT_TRUE(Flush());
    EXPECT_NE(std::string::npos, Report().find("<ScannedItems Items=\"0\" Infected=\"0\" Suspicious=\"0\"/>"));
}

TEST_F(VtemPlugin, IdleOrRefusedWithoutItsSettings)
{
    struct Case {
        const char *name;
        std::string enabled;
        bool editions, specified;
        std::string warning; // on vtlogd's start, empty for none
    };
    const std::vector<Case> cases = {
        {"management off", "n", true, true, ""},
        {"no edition", "y", false, true, "WARNING: plugin 'vtem' has failed to initialize and will not be used\n"},
        {"no message entry", "y", true, false, "WARNING: vtem: no message entry enables the plug-in"},
    };
    StartAgent();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(install_->path("var/mail.inf").c_str());
        if (c.editions)
            install_->write_file("var/mail.inf", "");
        // plainlog keeps the daemon running when vtem does not.
        SettingsKeys k = vt_test::join({{{"/VTUX/Agents/Enterprise/EnterpriseAgentEnabled", c.enabled}},
                                        vt_test::LoggerStack::spec("*.*", "plainlog",
                                                                   {{"Path", install_->path("var/log/all.log")}})});
        if (c.specified)
            k = vt_test::join({k, vt_test::LoggerStack::spec("*.*", "vtem")});
        vt_test::RunResult r = stack->restart({"vtem", "plainlog"}, k);
        ASSERT_EQ(0, r.status) << r.err;
        if (c.warning.empty())
            EXPECT_EQ(std::string::npos, r.err.find("WARNING")) << r.err;
        else
            EXPECT_NE(std::string::npos, r.err.find(c.warning)) << r.err;
        ASSERT_EQ(VT_OK, send_log(spam("s@x.test", nullptr)));
        ASSERT_EQ(0, stack->logd.stop().status);
        // Nothing was kept, so nothing was saved.
        EXPECT_NE(0, access(install_->path("var/vtem/vtem.dat").c_str(), F_OK));
    }
}

TEST_F(VtemPlugin, AnyKindSourceAndMaskIsAcknowledged)
{
    ASSERT_EQ(0, Start().status);
    const std::string every = mask(0xFFFFFFFFu), none = mask(0);
    const std::vector<LogMessage> odd = {
        mail_malware("", "", ";;;", &every),
        spam("", &none),
        {LOG_SRC_VTUPRAD, LOG_MSG_UPDATE_1, {{LOG_P_MESSAGE, "", ""}}},
        {0x00000000u, LOG_MSG_UPDATE_2, {{LOG_P_MESSAGE, "x", ""}, {LOG_P_NUMBER, "4294967295", ""}}},
        {LOG_SRC_VTAP, 4096, {{LOG_P_MESSAGE, "unnamed", ""}}},
        log_text(0x70000000u, std::string(4000, ']') + ">"),
        {LOG_SRC_VTMAILD, LOG_MSG_NEWPATCH, {{LOG_P_PATCH_ID, "1", ""}}}, // incomplete: the daemon drops it
    };
    for (const LogMessage &m : odd)
        EXPECT_EQ(VT_OK, send_log(m));
    ASSERT_TRUE(Flush());
    EXPECT_TRUE(stack->logd.running());
}

} // namespace

// A reload of the logger whose read of the management switch the registry
// does not answer (busy or away at that moment) makes every line it took
// into its event once the registry answers again: none is lost in silence.
TEST_F(VtemPlugin, AReloadTheRegistryDoesNotAnswerLeavesNoLineUnmade)
{
    ASSERT_EQ(0, Start().status);
    ASSERT_NO_FATAL_FAILURE(StartLoggerWithTheSwitchAway());
    ASSERT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTMAILD, "before")));
    ASSERT_TRUE(poll_until([&] { return MadeInformation().count("before") == 1; }, 30000));
    ASSERT_NO_FATAL_FAILURE(ReloadWithTheSwitchAway());
    ASSERT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTMAILD, "while away")));
    unlink(install_->path("registry-away").c_str());
    // The daemon goes on receiving: a line a second.
    int n = 0;
    EXPECT_TRUE(poll_until(
        [&] {
            send_log(log_text(LOG_SRC_VTMAILD, "after " + std::to_string(++n)));
            const std::set<std::string> made = MadeInformation();
            return made.count("while away") == 1 && made.count("after 1") == 1;
        },
        30000))
        << "made: " << ::testing::PrintToString(MadeInformation());
}

// The same, but the logger is stopped before a further line comes: the
// plug-in asks the registry once more as it is unloaded, and the lines it
// kept meanwhile become events through the spool and the next start.
TEST_F(VtemPlugin, AStopAfterTheRegistryCameBackLeavesNoKeptLineUnmade)
{
    ASSERT_EQ(0, Start().status);
    ASSERT_NO_FATAL_FAILURE(StartLoggerWithTheSwitchAway());
    ASSERT_NO_FATAL_FAILURE(ReloadWithTheSwitchAway());
    for (const char *text : {"kept 1", "kept 2", "kept 3"})
        ASSERT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTMAILD, text)));
    unlink(install_->path("registry-away").c_str());
    ASSERT_EQ(0, stack->logd.stop().status);
    ASSERT_EQ(0, stack->logd.start().status);
    EXPECT_TRUE(poll_until(
        [&] {
            const std::set<std::string> made = MadeInformation();
            return made.count("kept 1") == 1 && made.count("kept 2") == 1 && made.count("kept 3") == 1;
        },
        30000))
        << "made: " << ::testing::PrintToString(MadeInformation());
}

namespace {

// Lines the logger took just before an ordered stop are made into their
// events: by the sender before the stop ends, or from its spool after the
// start that follows.
TEST_F(VtemPlugin, AStopRightAfterABurstLeavesNoLineUnmade)
{
    ASSERT_EQ(0, Start().status);
    constexpr int kLines = 400;
    for (int n = 0; n < kLines; n++)
        ASSERT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTMAILD, "burst " + std::to_string(n))));
    vt_test::RunResult stopped = stack->logd.stop();
    ASSERT_EQ(0, stopped.status) << stopped.out << stopped.err;
    ASSERT_EQ(0, stack->logd.start().status);
    std::set<std::string> made;
    EXPECT_TRUE(poll_until(
        [&] {
            made = MadeInformation();
            return made.size() >= kLines;
        },
        30000));
    int missing = 0;
    for (int n = 0; n < kLines; n++)
        missing += made.count("burst " + std::to_string(n)) == 0;
    EXPECT_EQ(0, missing) << vt_test::TempInstall::read_file(install_->path("var/log/vantrel.log"));
}

} // namespace
