// vtlogd (with vtregd) running plainlog, tablelog with its SQLite back end
// and smtp together on a temporary installation: what one message's fields
// become in each output, and the daemon's own reload warnings in the log.
#include "logger-plugins/smtp/tests/mail_text.h"
#include "logger-plugins/tablelog/tests/sqlite_rows.h"

#include <vtux/liblog.h>
#include <vtux/xreg.h>

#include <vt_test/log_message.h>
#include <vt_test/logger_stack.h>
#include <vt_test/settings_file.h>
#include <vt_test/smtp_server.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using vt_test::poll_until;
using vt_test::read_lines;
using vt_test::SettingsKeys;

const std::string kGlobal = "/VTUX/LoggerDaemon/Config/GlobalPluginSettings/";

class LoggerPlugins : public ::testing::Test {
protected:
    vt_test::TempInstall inst;
    vt_test::LoggerStack stack{inst};
    std::string log = inst.path("var/log/all.log");
    bool registry_client = false;

    void TearDown() override
    {
        if (registry_client)
            libxreg_uninit();
    }
    // Every message to the plain log, and alert mails to this server.
    SettingsKeys keys(const std::string &server) const
    {
        inst.write_file("etc/templates/.keep", "");
        return vt_test::join({
            {{kGlobal + "smtp/TemplatePath", inst.path("etc/templates")},
             {kGlobal + "smtp/Servers", ""},
             {kGlobal + "smtp/Servers/" + server, ""},
             {kGlobal + "smtp/Timeout", "10"},
             {kGlobal + "smtp/MailFrom", "alerts@vantrel.test"}},
            vt_test::LoggerStack::spec("*.*", "plainlog", {{"Path", log}}),
            vt_test::LoggerStack::spec("*.*", "smtp", {{"DestEmails", ""}, {"DestEmails/admin@vantrel.test", ""}}),
        });
    }
};

TEST_F(LoggerPlugins, AFieldReachesEachOutputAsItsFormAllows)
{
    vt_test::SmtpServer server;
    const std::string db = inst.path("var/log/rows.db");
    SettingsKeys k = vt_test::join({
        keys(server.address()),
        {{kGlobal + "tablelog/BackendPath", VT_TEST_LIB_DIR},
         {kGlobal + "tablelog/Backends", ""},
         {kGlobal + "tablelog/Backends/sqlite", ""},
         {kGlobal + "tablelog/Backends/sqlite/Path", db}},
        vt_test::LoggerStack::spec("*.*", "tablelog", {{"ActiveBackends", ""}, {"ActiveBackends/sqlite", "y"}}),
    });
    vt_test::RunResult r = stack.start({"plainlog", "tablelog", "smtp"}, k);
    ASSERT_EQ(0, r.status) << r.err;
    // A header value that would end an SMTP message's data early.
    const std::string value = "a\r\n.\r\n..b";
    ASSERT_EQ(VT_OK, vt_test::send_log({LOG_SRC_VTMAILD,
                                        LOG_MSG_SPAM,
                                        {{LOG_P_TRIED_ACTION, "t", ""},
                                         {LOG_P_TAKEN_ACTION, "k", ""},
                                         {LOG_P_REAL_SENDER, "s@x.test", ""},
                                         {LOG_P_REAL_RECIPIENTS, "r@x.test", ""},
                                         {LOG_P_SPAM_SCORE, "9", ""},
                                         {LOG_P_AGENT, "a", ""},
                                         {LOG_P_HEADERS, "X-A", value}}}));

    // The database row holds the value byte for byte.
    ASSERT_TRUE(poll_until([&] { return tablelog_test::count(db, "tablelog_chdrs") == 1; }));
    EXPECT_EQ((std::vector<tablelog_test::Row>{{"X-A", value}}),
              tablelog_test::query(db, "SELECT name, value FROM tablelog_chdrs"));

    // The text log keeps the message on one line.
    ASSERT_TRUE(poll_until([&] { return read_lines(log).size() >= 2; }));
    std::vector<std::string> lines = read_lines(log);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("VTMAILD SPAM: sender: s@x.test, recipients: r@x.test, sender IP: , subject: '', score: 9, agent: a, "
              "action: k (t), headers: ( \"X-A: a\\r\\n.\\r\\n..b\" )",
              lines[1].substr(20));

    // The alert mail carries it in its body, and its data ended where the
    // mail did: after DATA the server saw nothing but QUIT.
    ASSERT_TRUE(poll_until([&] {
        std::vector<std::string> seen = server.commands();
        return std::find(seen.begin(), seen.end(), "QUIT") != seen.end();
    }));
    ASSERT_EQ(1u, server.messages().size());
    std::string body = smtp_test::parse_mail(server.messages()[0]).body;
    EXPECT_NE(std::string::npos, body.find("Headers: \"X-A: " + value + "\" Mail subject: ")) << body;
    EXPECT_TRUE(body.ends_with("https://www.vantrel.com")) << body;
    std::vector<std::string> commands = server.commands();
    auto data = std::find(commands.begin(), commands.end(), "DATA");
    ASSERT_NE(commands.end(), data);
    EXPECT_EQ((std::vector<std::string>{"DATA", "QUIT"}), std::vector<std::string>(data, commands.end()));
}

// Once detached, the daemon logs the warnings of a reload through its
// plug-ins: a reload that switches alert mail off says so in the log, and
// names the entry and the key it lacks, once.
TEST_F(LoggerPlugins, APlugInUnloadedByAReloadSaysSoInTheLog)
{
    vt_test::RunResult r = stack.start({"plainlog", "smtp"}, keys("127.0.0.1:9"));
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_EQ(0, libxreg_init());
    registry_client = true;
    ASSERT_TRUE(poll_until([&] { return read_lines(log).size() == 1; })); // the started line
    ASSERT_EQ(0, xreg_del_key((kGlobal + "smtp/TemplatePath").c_str()));
    ASSERT_EQ(0, xreg_set_string("/temp/UpdateSettings/vtlogd", "1"));
    ASSERT_TRUE(poll_until([&] { return read_lines(log).size() >= 3; }));
    std::vector<std::string> lines = read_lines(log);
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("VTLOGD ERROR: plugin 'smtp' has invalid/missing global configuration options and will be "
              "unloaded",
              lines[1].substr(20));
    EXPECT_EQ("VTLOGD ERROR: the entry '/VTUX/LoggerDaemon/Config/GlobalPluginSettings/smtp' writes nothing: "
              "it lacks the setting of its templates' folder (its key 'TemplatePath' is missing)",
              lines[2].substr(20));
    EXPECT_TRUE(stack.logd.running());
}

} // namespace
