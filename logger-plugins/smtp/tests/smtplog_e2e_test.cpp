// smtp.so in the real vtlogd (with vtregd) on a temporary installation;
// messages sent through the logging client, mails received by scripted
// servers on 127.0.0.1 in the test process.
#include "logger-plugins/smtp/tests/mail_text.h"

#include <vtux/liblog.h>

#include <vt_test/daemon_process.h>
#include <vt_test/log_message.h>
#include <vt_test/logger_stack.h>
#include <vt_test/netns.h>
#include <vt_test/settings_file.h>
#include <vt_test/smtp_server.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using vt_test::poll_until;
using vt_test::SettingsKeys;

// The prefix of the plug-in's global settings. It ends in a slash because key names are appended
// to it directly.
const std::string kGlobal = "/VTUX/LoggerDaemon/Config/GlobalPluginSettings/smtp/";
const std::string kAdmin = "admin@vantrel.test";

using Field = vt_test::LogField;
using Message = vt_test::LogMessage;
using vt_test::log_text;
using vt_test::send_log;

// The malware report of an infected mail. The header recipients are two fields with the same id,
// while the real recipients are one value separated by ";". The real sender differs from the
// header's, so a test can see which of them an alert goes to. Expected bodies and recipient lists
// in several tests depend on these values.
std::vector<Field> mail_malware_fields()
{
    return {{LOG_P_STATUS, "infected", ""},         {LOG_P_MALWARE, "EICAR", ""},
            {LOG_P_TRIED_ACTION, "clean", ""},       {LOG_P_TAKEN_ACTION, "drop", ""},
            {LOG_P_OBJECT, "mail1", ""},             {LOG_P_AGENT, "smtp", ""},
            {LOG_P_REAL_SENDER, "sender@x.test", ""}, {LOG_P_REAL_RECIPIENTS, "r1@x.test;r2@x.test", ""},
            {LOG_P_HEADER_SENDER, "forged@x.test", ""}, {LOG_P_SUBJECT, "hi", ""},
            {LOG_P_HEADER_RECIPIENTS, "a@x.test", ""}, {LOG_P_HEADER_RECIPIENTS, "b@x.test", ""},
            {LOG_P_HEADERS, "X-A", "1"}};
}

// A content filter report; `notify` says who is to be told and `action` what was done with the
// mail. Both decide whether a mail goes out, so the tests vary them and leave the other fields
// alone. The last parameter exists for a recipient list with bad entries.
std::vector<Field> content_filter_fields(const std::string &notify, const std::string &action,
                                         const std::string &recipients = "r1@x.test;r2@x.test")
{
    return {{LOG_P_REAL_SENDER, "sender@x.test", ""}, {LOG_P_REAL_RECIPIENTS, recipients, ""},
            {LOG_P_HEADER_SENDER, "h@x.test", ""},    {LOG_P_HEADER_RECIPIENTS, "a@x.test", ""},
            {LOG_P_SUBJECT, "big", ""},              {LOG_P_CF_RULE_TYPE, "1", ""},
            {LOG_P_CF_RULE_NAME, "size", ""},         {LOG_P_CF_RULE_ID, "7", ""},
            {LOG_P_CF_RULE_ACTION, action, ""},      {LOG_P_CF_RULE_VALUE, "10M", ""},
            {LOG_P_CF_RULE_NOTIFY, notify, ""}};
}

// The recipients of each mail, in the order the server received them.
std::vector<std::vector<std::string>> recipients_per_mail(const vt_test::SmtpServer &server)
{
    // Each MAIL FROM opens a new list and the RCPT commands after it fill that list. A MAIL whose
    // dialogue failed later counts too, so the index agrees with server.messages() only while each
    // MAIL leads to a recorded body.
    std::vector<std::vector<std::string>> out;
    for (const std::string &c : server.commands()) {
        if (c.rfind("MAIL FROM", 0) == 0)
            out.emplace_back();
        else if (c.rfind("RCPT TO: <", 0) == 0 && !out.empty())
            out.back().push_back(c.substr(10, c.size() - 11));
    }
    return out;
}

// Gives each test its own installation and daemon stack. A test puts its settings together with
// keys() and spec(), calls start(), writes its templates, sends messages with send_log and then
// waits for mails on its scripted servers, because delivery happens in another process.
class SmtpPlugin : public ::testing::Test {
protected:
    vt_test::TempInstall inst;
    // Built from `inst`, so it has to be declared after it: members are constructed in this order
    // and destroyed in the reverse one, which keeps the installation in place for as long as the
    // stack exists.
    vt_test::LoggerStack stack{inst};
    // A reference into `stack`, so it has to come after it as well.
    vt_test::DaemonProcess &logd = stack.logd;

    // The plug-in's settings: these servers, and the caller's keys.
    SettingsKeys keys(const std::vector<std::string> &servers, const SettingsKeys &extra = {}) const
    {
        SettingsKeys k = {
            {kGlobal + "TemplatePath", inst.path("etc/templates")},
            {kGlobal + "Servers", ""},
            {kGlobal + "Timeout", "10"},
            {kGlobal + "MailFrom", "alerts@vantrel.test"},
        };
        // A server is a key name below "Servers", with an empty value. The order of the list is
        // the order in which the plug-in tries them, and the fail-over tests depend on it.
        for (const std::string &s : servers)
            k.emplace_back(kGlobal + "Servers/" + s, "");
        // The caller's keys come after the defaults, so a Timeout given in `extra` follows the
        // default of 10 in the list.
        return vt_test::join({k, extra});
    }
    // Mails for the messages of `name` to these addresses.
    static SettingsKeys spec(const std::string &name, const std::vector<std::string> &to,
                             const SettingsKeys &options = {})
    {
        // Addresses are key names below "DestEmails", the same scheme as for the servers.
        // `options` holds what belongs to this entry alone, such as a template or a header of its
        // own.
        SettingsKeys o = {{"DestEmails", ""}};
        for (const std::string &t : to)
            o.emplace_back("DestEmails/" + t, "");
        return vt_test::LoggerStack::spec(name, "smtp", vt_test::join({o, options}));
    }
    void start(const SettingsKeys &k)
    {
        // Writing a file creates the template directory before the daemon starts. The tests write
        // their templates after start() but before the first message, so they depend on a template
        // being read no earlier than a message needs it.
        inst.write_file("etc/templates/.keep", "");
        vt_test::RunResult r = stack.start({"smtp"}, k);
        // A failing ASSERT leaves this helper but not the test that called it, so after a failed
        // start the test runs on and fails again at its first message or wait.
        ASSERT_EQ(0, r.status) << r.err;
    }
    // For a test that needs several settings in turn on the same installation.
    void restart(const SettingsKeys &k)
    {
        vt_test::RunResult r = stack.restart({"smtp"}, k);
        ASSERT_EQ(0, r.status) << r.err;
    }
    static bool wait_mails(const vt_test::SmtpServer &server, size_t count)
    {
        // At least `count`, so a surplus mail does not make the wait fail. A test that forbids
        // surplus mails has to compare the exact number afterwards.
        return poll_until([&] { return server.messages().size() >= count; });
    }
    // Waits for the mail whose decoded body is `body`.
    static bool wait_body(const vt_test::SmtpServer &server, const std::string &body)
    {
        // Each poll parses the recorded mails again and accepts a match at any position. This
        // suits a marker message, whose mail may come after a number of others that the test does
        // not want to fix in advance.
        return poll_until([&] {
            for (const std::string &m : server.messages())
                if (smtp_test::parse_mail(m).body == body)
                    return true;
            return false;
        });
    }
};

// Sends one message per case through the same daemon. Each case waits for its mail before the next
// message goes out, so mail i belongs to case i; a case that mailed twice would shift the ones
// after it.
TEST_F(SmtpPlugin, BuiltInTemplates)
{
    vt_test::SmtpServer server;
    start(keys({server.address()}, spec("*.*", {kAdmin})));
    struct Case {
        const char *name;
        Message message;
        std::string subject;
        // The addresses of the one expected mail, in RCPT order: several addresses here mean one
        // mail to all of them, not a mail each.
        std::vector<std::string> to;
        std::string body;
    };
    // The closing lines shared by the malware and spam texts; the other built-in texts end without
    // them.
    const std::string thanks = "\r\n\r\nThank you for choosing Vantrel\r\nhttps://www.vantrel.com";
    // The first message holds a placeholder and "$$" that must arrive unchanged, so inserted text
    // is not expanded a second time. Repeated fields become a list of quoted items with a space
    // after each, and an action reads as taken (tried), as in "drop (clean)". The content filter
    // cases go to the sender or the recipients of the filtered mail in place of the configured
    // address.
    const std::vector<Case> cases = {
        {"info", log_text(LOG_SRC_VTSCAND, "disk full ${Vantrel} $$"), "System information", {kAdmin},
         "Message from Vantrel:\r\n\r\ndisk full ${Vantrel} $$"},
        {"error", log_text(LOG_SRC_VTMOND, "gone", LOG_MSG_ERROR), "System information", {kAdmin},
         "Message from Vantrel:\r\n\r\ngone"},
        {"debug", log_text(LOG_SRC_VTUPRAD, "trace", LOG_MSG_DEBUG), "System information", {kAdmin},
         "Message from Vantrel:\r\n\r\ntrace"},
        {"mail malware",
         {LOG_SRC_VTMAILD, LOG_MSG_MALWARE, mail_malware_fields()},
         "System information",
         {kAdmin},
         "Vantrel found an infected object in a message:\r\n\r\nReal receivers: r1@x.test;r2@x.test\r\n"
         "From: forged@x.test\r\nTo: \"a@x.test\" \"b@x.test\" \r\nHeaders: \"X-A: 1\" \r\nMail subject: hi\r\n"
         "Virus: EICAR\r\nhttps://virusinfo.vantrel.com/vfind/?q=EICAR\r\nObject: mail1\r\nStatus: infected\r\n"
         "Agent: smtp\r\nAction: drop (clean)" +
             thanks},
        {"file malware",
         {LOG_SRC_VTFILED,
          LOG_MSG_MALWARE,
          {{LOG_P_STATUS, "infected", ""},
           {LOG_P_MALWARE, "EICAR", ""},
           {LOG_P_TRIED_ACTION, "clean", ""},
           {LOG_P_TAKEN_ACTION, "deny", ""},
           {LOG_P_OBJECT, "/srv/a", ""},
           {LOG_P_AGENT, "smb", ""},
           {LOG_P_FILENAME, "a.exe", ""}}},
         "System information",
         {kAdmin},
         "Vantrel found an infected object in a file:\r\n\r\nFile: a.exe\r\nVirus: EICAR\r\n"
         "https://virusinfo.vantrel.com/vfind/?q=EICAR\r\nObject: /srv/a\r\nStatus: infected\r\nAgent: smb\r\n"
         "Action: deny (clean)" +
             thanks},
        {"spam",
         {LOG_SRC_VTMAILD,
          LOG_MSG_SPAM,
          {{LOG_P_TRIED_ACTION, "tag", ""},
           {LOG_P_TAKEN_ACTION, "drop", ""},
           {LOG_P_REAL_SENDER, "s@x.test", ""},
           {LOG_P_REAL_RECIPIENTS, "r@x.test", ""},
           {LOG_P_HEADER_SENDER, "h@x.test", ""},
           {LOG_P_SENDER_IP, "10.0.0.1", ""},
           {LOG_P_SUBJECT, "caf\xC3\xA9 offer", ""},
           {LOG_P_SPAM_SCORE, "9.5", ""},
           {LOG_P_AGENT, "milter", ""},
           {LOG_P_HEADER_RECIPIENTS, "a@x.test", ""},
           {LOG_P_HEADERS, "X-Spam", "yes"}}},
         "System information",
         {kAdmin},
         "Vantrel found a spam message:\r\n\r\nSender: h@x.test\r\nReal receivers: r@x.test\r\nFrom: h@x.test\r\n"
         "To: \"a@x.test\" \r\nHeaders: \"X-Spam: yes\" Mail subject: caf\xC3\xA9 offer\r\nIP Sender: 10.0.0.1\r\n"
         "Score: 9.5\r\nAgent: milter\r\nAction: drop (tag)" +
             thanks},
        {"content filter to the sender",
         {LOG_SRC_VTMAILD, LOG_MSG_CONTENTFILTER, content_filter_fields("Sender", "quarantined")},
         "System information",
         {"sender@x.test"},
         "Your mail to r1@x.test;r2@x.test was blocked because the size limit was exceeded"},
        {"content filter to the recipients",
         {LOG_SRC_VTMAILD, LOG_MSG_CONTENTFILTER, content_filter_fields("recipients", "quarantined")},
         "System information",
         {"r1@x.test", "r2@x.test"},
         "sender@x.test's e-mail, with subject 'big', was blocked because the size exceeded the maximum limit set "
         "by your administrator"},
        {"new version",
         {LOG_SRC_VTUPRAD,
          LOG_MSG_NEWVERSION,
          {{LOG_P_NEW_VERSION, "2.0", ""}, {LOG_P_URL, "https://u.test", ""}, {LOG_P_PRODUCT, "P", ""}}},
         "New Version Available",
         {kAdmin},
         "A new version of P is available (2.0). Visit https://u.test for download and more information."},
        {"new patch",
         {LOG_SRC_VTUPRAD,
          LOG_MSG_NEWPATCH,
          {{LOG_P_PATCH_ID, "12", ""},
           {LOG_P_PATCH_PRIORITY, "high", ""},
           {LOG_P_PATCH_SUMMARY, "sum", ""},
           {LOG_P_PATCH_DESCRIPTION, "fixes things", ""}}},
         "New Patch Available",
         {kAdmin},
         "A new patch with the priority high is available. Its ID is 12 and the description for it is: "
         "fixes things"},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_EQ(VT_OK, send_log(cases[i].message));
        // Also guards the index below: without it a missing mail would mean reading past the end
        // of the list.
        ASSERT_TRUE(wait_mails(server, i + 1));
        smtp_test::MailText mail = smtp_test::parse_mail(server.messages()[i]);
        EXPECT_EQ(cases[i].body, mail.body);
        EXPECT_EQ(cases[i].subject, mail.header("Subject"));
        EXPECT_EQ("alerts@vantrel.test", mail.header("From"));
        EXPECT_EQ(cases[i].to, recipients_per_mail(server).at(i));
    }
}

// That nothing is sent cannot be waited for, so a marker message follows the silent ones. Messages
// are handled in the order sent, so a mail caused by an earlier one would have arrived before the
// marker's.
TEST_F(SmtpPlugin, MessagesThatMailNothing)
{
    vt_test::SmtpServer server;
    start(keys({server.address()}, spec("*.*", {kAdmin})));
    // The content filter entries have the fields of the sender's case in BuiltInTemplates, apart
    // from the case of "Sender", with either the party to notify or the action changed. That one
    // change is what keeps each of them silent.
    const std::vector<Message> silent = {
        log_text(LOG_SRC_VTMAILD, "scanned", LOG_MSG_SCANNING), // no built-in text
        {LOG_SRC_VTAP,
         LOG_MSG_MALWARE,
         {{LOG_P_STATUS, "infected", ""},
          {LOG_P_MALWARE, "EICAR", ""},
          {LOG_P_TRIED_ACTION, "block", ""},
          {LOG_P_TAKEN_ACTION, "block", ""},
          {LOG_P_OBJECT, "o", ""},
          {LOG_P_AGENT, "http", ""},
          {LOG_P_URL, "http://127.0.0.1/x", ""},
          {LOG_P_SENDER_IP, "127.0.0.1", ""}}},
        {LOG_SRC_VTMAILD, LOG_MSG_CONTENTFILTER, content_filter_fields("NONE", "quarantined")},
        {LOG_SRC_VTMAILD, LOG_MSG_CONTENTFILTER, content_filter_fields("sender", "refused [Blocked]")},
        {LOG_SRC_VTMAILD, LOG_MSG_CONTENTFILTER, content_filter_fields("sender", "dropped!")}, // 8 characters
        {LOG_SRC_VTMAILD, LOG_MSG_CONTENTFILTER, content_filter_fields("postmaster", "quarantined")},
    };
    for (const Message &m : silent)
        ASSERT_EQ(VT_OK, send_log(m));
    ASSERT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTSCAND, "marker")));
    ASSERT_TRUE(wait_mails(server, 1));
    // One mail, with the marker's text, means that none of the messages before it was mailed.
    EXPECT_EQ(1u, server.messages().size());
    EXPECT_EQ("Message from Vantrel:\r\n\r\nmarker", smtp_test::parse_mail(server.messages()[0]).body);
}

TEST_F(SmtpPlugin, RecipientsWithLineBreaksGetNoCommand)
{
    vt_test::SmtpServer server;
    start(keys({server.address()}, spec("*.*", {kAdmin})));
    // The recipient value splits at ";" into three entries. The second carries a line break with a
    // command behind it and the third a bracket; both are dropped, and the first still gets the
    // mail.
    ASSERT_EQ(VT_OK, send_log({LOG_SRC_VTMAILD, LOG_MSG_CONTENTFILTER,
                           content_filter_fields("recipients", "quarantined",
                                                 "ok@x.test;evil@x.test\r\nRCPT TO: <root@x.test>;b<c@x.test")}));
    ASSERT_TRUE(wait_mails(server, 1));
    EXPECT_EQ((std::vector<std::string>{"ok@x.test"}), recipients_per_mail(server).at(0));
    // Had the line break gone through, the server would have recorded the text behind it as a
    // command of its own, so every command is searched and not just the recipient lists.
    for (const std::string &c : server.commands())
        EXPECT_EQ(std::string::npos, c.find("root@")) << c;
}

TEST_F(SmtpPlugin, TemplateFilesAndExtraHeaders)
{
    vt_test::SmtpServer server;
    SettingsKeys k = keys({server.address()}, {
                                                  {kGlobal + "TemplateFile", "marked.tpl"},
                                                  {kGlobal + "AddCustomHeader", "yes"},
                                                  {kGlobal + "HeaderName", "X-Vantrel"},
                                                  {kGlobal + "HeaderValue", "global"},
                                              });
    // Each entry matches a different daemon, so a message meets exactly one of them and shows the
    // settings of that entry: the global ones, its own, or its own with a header that has to be
    // refused.
    for (const SettingsKeys &s :
         {spec("VTSCAND.INFO", {kAdmin}), // the global template and header
          spec("VTMOND.INFO", {kAdmin},
               {{"TemplateFile", "unmarked.tpl"},
                {"OverrideGlobalHeader", "y"},
                {"HeaderName", "X-Own"},
                {"HeaderValue", "mine"}}),
          spec("VTUPRAD.INFO", {kAdmin},
               {{"TemplateFile", "other.tpl"}, {"OverrideGlobalHeader", "y"}, {"HeaderName", "X-Bad"},
                {"HeaderValue", "v\r\nBcc: evil@x.test"}})})
        k.insert(k.end(), s.begin(), s.end());
    start(k);
    inst.write_file("etc/templates/marked.tpl", "Custom ${Vantrel} alert: ${Message} from ${Daemon}");
    // This template lacks the mark that the other two contain. It is not used, and the second case
    // below expects the built-in text instead.
    inst.write_file("etc/templates/unmarked.tpl", "No mark: ${Message}");
    inst.write_file("etc/templates/other.tpl", "Other ${Vantrel}: ${Message}");
    struct Case {
        Message message;
        std::string body;
        // Empty where no custom header may appear. In the third case the entry's own header has a
        // line break in its value: the mail still goes out, without that header and without the
        // global one in its place.
        std::string header, value;
    };
    const std::vector<Case> cases = {
        {log_text(LOG_SRC_VTSCAND, "one"), "Custom Vantrel alert: one from VTSCAND", "X-Vantrel", "global"},
        {log_text(LOG_SRC_VTMOND, "two"), "Message from Vantrel:\r\n\r\ntwo", "X-Own", "mine"},
        {log_text(LOG_SRC_VTUPRAD, "three"), "Other Vantrel: three", "", ""},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        ASSERT_EQ(VT_OK, send_log(cases[i].message));
        ASSERT_TRUE(wait_mails(server, i + 1));
        smtp_test::MailText mail = smtp_test::parse_mail(server.messages()[i]);
        EXPECT_EQ(cases[i].body, mail.body);
        if (!cases[i].header.empty()) {
            EXPECT_EQ(cases[i].value, mail.header(cases[i].header));
        }
        // The names that do not belong to the case have to be absent. This shows that a header
        // does not stay behind for the next mail and that the refused value did not turn into a
        // "Bcc" line.
        for (const char *name : {"X-Vantrel", "X-Own", "X-Bad", "Bcc"})
            if (cases[i].header != name) {
                EXPECT_EQ("", mail.header(name)) << name;
            }
    }
}

TEST_F(SmtpPlugin, LinesOfDotsArriveIntact)
{
    vt_test::SmtpServer server;
    // The template has a dot at the start of its first line, a dot alone and two dots, and the
    // message adds a last line that starts with one. A lone dot that was not doubled would end the
    // mail early.
    start(keys({server.address()}, spec("*.*", {kAdmin}, {{"TemplateFile", "dots.tpl"}})));
    inst.write_file("etc/templates/dots.tpl", ".${Vantrel}\r\n.\r\n..\r\n${Message}");
    for (const std::string text : {".", "..x", ". ."}) {
        ASSERT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTSCAND, text)));
        // The whole decoded body is compared, so a lost or doubled dot leaves no match and the
        // wait runs out.
        ASSERT_TRUE(wait_body(server, ".Vantrel\r\n.\r\n..\r\n" + text)) << text;
    }
}

TEST_F(SmtpPlugin, InfectedMailAlertsItsRealSenderAndRecipients)
{
    vt_test::SmtpServer server;
    // The switches are spelled "1" and "true" here and "y" or "yes" in other tests; each of these
    // spellings turns the option on.
    start(keys({server.address()}, [&] {
        SettingsKeys k = {{kGlobal + "AlertSender", "1"},
                          {kGlobal + "SenderTemplate", "sender.tpl"},
                          {kGlobal + "AlertReceivers", "true"},
                          {kGlobal + "ReceiverTemplate", "receivers.tpl"}};
        SettingsKeys s = spec("vtmaild.virus", {kAdmin});
        k.insert(k.end(), s.begin(), s.end());
        return k;
    }()));
    inst.write_file("etc/templates/sender.tpl", "${Vantrel}: your mail carried ${Malware}");
    inst.write_file("etc/templates/receivers.tpl", "${Vantrel}: a mail to you carried ${Malware}");
    ASSERT_EQ(VT_OK, send_log({LOG_SRC_VTMAILD, LOG_MSG_MALWARE, mail_malware_fields()}));
    // One mail for the entry, one for the sender and one for both recipients together, sent in
    // that order; the indexes below rely on it.
    ASSERT_TRUE(wait_mails(server, 3));
    auto to = recipients_per_mail(server);
    EXPECT_EQ((std::vector<std::string>{kAdmin}), to.at(0));
    // The real sender, not the forged one of the header. In the same way the next check expects
    // the real recipients and not those named in the header.
    EXPECT_EQ((std::vector<std::string>{"sender@x.test"}), to.at(1));
    EXPECT_EQ((std::vector<std::string>{"r1@x.test", "r2@x.test"}), to.at(2));
    EXPECT_EQ("Vantrel: your mail carried EICAR", smtp_test::parse_mail(server.messages()[1]).body);
    EXPECT_EQ("Vantrel: a mail to you carried EICAR", smtp_test::parse_mail(server.messages()[2]).body);
    // Starts at 1 because mail 0 is the administrator's, which is not one of the alerts to the
    // correspondents.
    for (size_t i = 1; i < 3; i++)
        EXPECT_EQ("Infected email", smtp_test::parse_mail(server.messages()[i]).header("Subject"));
}

// Entries add up, but an address gets a text once per line: each entry
// sends its own mail to its own addresses (the domain in any case), less
// those that already got the same text for the line; an entry with a text
// of its own sends it to its addresses whatever the others sent.
TEST_F(SmtpPlugin, OneMailPerAddressPerLine)
{
    vt_test::SmtpServer server;
    // The first message matches all three entries. The first two share the built-in text and, but
    // for the case of the domain, one address, which gets that text once. The third entry has its
    // own template and therefore mails the same address again.
    start(keys({server.address()}, vt_test::join({
                                       spec("*.info", {kAdmin, "first@vantrel.test"}),
                                       spec("vtscand.info", {"admin@VANTREL.TEST", "second@vantrel.test"}),
                                       spec("vtscand.*", {kAdmin}, {{"TemplateFile", "own.tpl"}}),
                                   })));
    inst.write_file("etc/templates/own.tpl", "Own ${Vantrel}: ${Message}");
    ASSERT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTSCAND, "one line")));
    // From another daemon, so just the first entry matches and the marker adds a single mail.
    ASSERT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTMOND, "marker")));
    ASSERT_TRUE(wait_body(server, "Message from Vantrel:\r\n\r\nmarker"));
    std::vector<std::vector<std::string>> to = recipients_per_mail(server);
    std::vector<std::string> bodies;
    for (const std::string &m : server.messages())
        bodies.push_back(smtp_test::parse_mail(m).body);
    // The line's three mails in the entries' order, then the marker's.
    const std::string builtin = "Message from Vantrel:\r\n\r\none line";
    // Three mails for the line and one for the marker. The exact number also guards the indexes
    // used below.
    ASSERT_EQ(4u, bodies.size());
    // The recipients of the two built-in mails are pooled, because the test leaves open which of
    // the two entries serves the shared address.
    std::vector<std::string> first_to, own_to;
    for (size_t i = 0; i < 3; i++) {
        if (bodies[i] == builtin)
            first_to.insert(first_to.end(), to.at(i).begin(), to.at(i).end());
        else
            own_to = to.at(i);
    }
    // Sorting puts the shared address first in either spelling, since "admin" sorts before "first"
    // and "second". Four addresses were configured for this text and one is a duplicate, which
    // leaves three.
    std::sort(first_to.begin(), first_to.end());
    ASSERT_EQ(3u, first_to.size());
    EXPECT_TRUE(first_to.at(0) == kAdmin || first_to.at(0) == "admin@VANTREL.TEST") << first_to.at(0);
    EXPECT_EQ("first@vantrel.test", first_to.at(1));
    EXPECT_EQ("second@vantrel.test", first_to.at(2));
    EXPECT_EQ((std::vector<std::string>{kAdmin}), own_to);
    // The marker is a new line, so the address that already got a mail for the line before gets
    // one again.
    EXPECT_EQ((std::vector<std::string>{kAdmin, "first@vantrel.test"}), to.at(3));
}

// The alerts of one infected mail: a mail per entry, then the mail to the
// infected mail's sender and the one to its recipients. Where their texts
// are the same, each mail still names only its own recipients in "To:"
// (neither one entry's administrators to another's, nor the recipients of
// the infected mail to its sender), and an address that got the text
// already is left out of the later mails.
TEST_F(SmtpPlugin, AlertMailsNameOnlyTheirOwnRecipients)
{
    vt_test::SmtpServer server;
    const std::vector<std::string> first = {"one@admins.test", "both@admins.test"};
    // The second address is the shared one of the first entry with its domain in capitals. It
    // counts as the same mailbox, yet the spelling still shows which entry a mail came from.
    const std::vector<std::string> second = {"two@admins.test", "both@ADMINS.TEST"};
    start(keys({server.address()}, vt_test::join({{{kGlobal + "AlertSender", "y"},
                                                   {kGlobal + "SenderTemplate", "same.tpl"},
                                                   {kGlobal + "AlertReceivers", "y"},
                                                   {kGlobal + "ReceiverTemplate", "same.tpl"}},
                                                  spec("vtmaild.virus", first),
                                                  spec("*.virus", second),
                                                  spec("vtscand.info", {kAdmin})})));
    inst.write_file("etc/templates/same.tpl", "${Vantrel}: a mail of yours carried ${Malware}");
    std::vector<Field> fields = mail_malware_fields();
    // Puts the sender among the recipients of its own mail. The sender's alert has the same text
    // and goes out first, so the later mail to the recipients has to leave this address out.
    for (Field &f : fields)
        if (f.id == LOG_P_REAL_RECIPIENTS)
            f.value = "r1@x.test;sender@x.test;r2@x.test";
    ASSERT_EQ(VT_OK, send_log({LOG_SRC_VTMAILD, LOG_MSG_MALWARE, fields}));
    ASSERT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTSCAND, "marker")));
    // Two entries, the sender, the recipients and the marker make five. The marker comes last and
    // is left out of the loop below, which covers the first four.
    ASSERT_TRUE(wait_mails(server, 5));
    std::vector<std::vector<std::string>> to = recipients_per_mail(server);
    ASSERT_EQ(5u, to.size());
    std::set<std::pair<std::string, std::string>> got; // (address, domain in lower case; text)
    std::vector<std::vector<std::string>> entry_mails, correspondents;
    for (size_t i = 0; i < 4; i++) {
        smtp_test::MailText mail = smtp_test::parse_mail(server.messages()[i]);
        std::string joined;
        for (const std::string &address : to[i]) {
            joined += (joined.empty() ? "" : ", ") + address;
            std::string lower = address;
            // Lowers the part from the "@" on, because the case of a domain does not matter while
            // the part before it is compared as written.
            std::transform(lower.begin() + lower.find('@'), lower.end(), lower.begin() + lower.find('@'), ::tolower);
            // insert reports false when the pair is there already, which means that the same
            // mailbox got the same text a second time.
            EXPECT_TRUE(got.insert({lower, mail.body}).second) << address << " got the text twice";
        }
        // The header has to list exactly the envelope's addresses, in the same order, so nobody
        // learns of an address that another mail went to.
        EXPECT_EQ(joined, mail.header("To"));
        (mail.header("Subject") == "Infected email" ? correspondents : entry_mails).push_back(to[i]);
    }
    // Each entry's mail within its own addresses, the shared one in one.
    ASSERT_EQ(2u, entry_mails.size());
    // Compares the spelling exactly, so the shared address in capitals fits the second entry and
    // not the first. An empty mail fits neither.
    auto within = [](const std::vector<std::string> &mail, const std::vector<std::string> &entry) {
        return !mail.empty() && std::all_of(mail.begin(), mail.end(), [&](const std::string &a) {
            return std::find(entry.begin(), entry.end(), a) != entry.end();
        });
    };
    // The test accepts the two entries' mails in either order: the first mail shows which entry it
    // belongs to, and the other one then has to fit the other entry.
    bool in_order = within(entry_mails[0], first);
    EXPECT_TRUE(within(entry_mails[0], in_order ? first : second)) << entry_mails[0].size();
    EXPECT_TRUE(within(entry_mails[1], in_order ? second : first)) << entry_mails[1].size();
    // Two addresses per entry make four; the shared one is mailed once, which leaves three.
    EXPECT_EQ(3u, entry_mails[0].size() + entry_mails[1].size());
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"sender@x.test"}, {"r1@x.test", "r2@x.test"}}), correspondents);
}

TEST_F(SmtpPlugin, FailOverSendsExactlyOneCopy)
{
    uint16_t closed_port;
    {
        // Its port has no listener once the block ends, so the first server in the list refuses
        // the connection.
        vt_test::SmtpServer gone;
        closed_port = gone.port();
    }
    vt_test::SmtpServer rejecting, accepting, unused;
    // This server reads the whole mail before it refuses, the latest point at which moving on to
    // the next server is still right.
    rejecting.set_reply(".", "554 rejected after the data");
    // The order matters: a refused connection, a refusal after the data, a server that accepts,
    // and one behind it that must stay untouched.
    start(keys({"127.0.0.1:" + std::to_string(closed_port), rejecting.address(), accepting.address(),
                unused.address()},
               spec("*.*", {kAdmin})));
    ASSERT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTSCAND, "first")));
    ASSERT_TRUE(wait_mails(accepting, 1));
    // The rejected mail was offered to this server once and not tried on it again.
    EXPECT_EQ(1u, rejecting.messages().size());

    // A server that took the mail but fails QUIT gets no second copy, and
    // the next server is not contacted.
    accepting.close_on("QUIT");
    ASSERT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTSCAND, "second")));
    ASSERT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTSCAND, "marker")));
    ASSERT_TRUE(wait_body(accepting, "Message from Vantrel:\r\n\r\nmarker"));
    // The mails "first", "second" and the marker. A repeat of "second" after its failed QUIT would
    // make four, or would show as a connection to the server behind.
    EXPECT_EQ(3u, accepting.messages().size());
    EXPECT_EQ(0, unused.connections());
}

TEST_F(SmtpPlugin, HostileServerCostsOnlyItsTimeout)
{
    vt_test::SmtpServer flooding, accepting;
    // A line starting with "250-" announces another one, so this reply does not end and the
    // dialogue limit is what gets the plug-in away from it.
    flooding.flood_on("HELO", "250-more\r\n");
    start(keys({flooding.address(), accepting.address()}, [&] {
        // This Timeout follows the default of 10 from keys(). One second per message keeps the
        // test short.
        SettingsKeys k = {{kGlobal + "Timeout", "1"}};
        SettingsKeys s = spec("*.*", {kAdmin});
        k.insert(k.end(), s.begin(), s.end());
        return k;
    }()));
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTSCAND, "alert " + std::to_string(i))));
    ASSERT_TRUE(wait_mails(accepting, 3));
    // A server that greets and then floods is tried anew for each message, unlike the relay in the
    // next test, which does not even greet and is passed over afterwards.
    EXPECT_EQ(3, flooding.connections());
    EXPECT_TRUE(flooding.messages().empty());
    // The endless reply must cost neither the alerts nor the daemon itself.
    EXPECT_TRUE(logd.running());
}

// A relay that takes the connection and never greets is left after the
// greeting's 10 seconds, also with the shipped Timeout 0 (no bound of the
// whole dialogue), and the next server gets the alert: within 15 seconds
// of a quiet machine, not after 300. The following mails pass the silent
// relay over: a line that two entries mail goes to the next server twice
// without a second wait of 10 seconds, let alone two.
TEST_F(SmtpPlugin, ARelayThatNeverGreetsIsLeftForTheNext)
{
    vt_test::SmtpServer silent, accepting;
    silent.silent_on("GREETING");
    // The error message below matches the first entry alone and makes one mail; the later info
    // message matches both entries and makes two, so three mails are expected in the end.
    start(keys({silent.address(), accepting.address()}, vt_test::join({{{kGlobal + "Timeout", "0"}},
                                                                       spec("vtscand.*", {kAdmin}),
                                                                       spec("*.info", {"other@vantrel.test"})})));
    ASSERT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTSCAND, "alert", LOG_MSG_ERROR)));
    // 15000 ms leaves 5 s beyond the 10 s wait for a greeting, so this fails if the plug-in waits
    // longer than that for the silent relay.
    EXPECT_TRUE(poll_until([&] { return !accepting.messages().empty(); }, 15000));
    ASSERT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTSCAND, "both entries")));
    EXPECT_TRUE(wait_mails(accepting, 3));
    // The one connection is from the first message; the two later mails went straight to the
    // second server.
    EXPECT_EQ(1, silent.connections());
}

TEST_F(SmtpPlugin, ServerEntries)
{
    std::string why;
    // The test needs port 25 itself, which ordinary users may not bind and another service may
    // hold. Where no private network can be set up it is skipped, not failed.
    if (!vt_test::enter_private_network(why))
        GTEST_SKIP() << why;
    // Created after the network has been entered, because a socket belongs to the network its
    // process is in when it is opened.
    vt_test::SmtpServer port25(25), port2525(2525);
    struct Case {
        std::string entry;
        vt_test::SmtpServer *server; // the one that gets the mail
    };
    // No port, port 0 and 70000, which is above the highest port 65535, all lead to port 25. The
    // last entry shows that a valid port is used as given.
    const std::vector<Case> cases = {
        {"127.0.0.1", &port25},
        {"127.0.0.1:0", &port25},
        {"127.0.0.1:70000", &port25},
        {"127.0.0.1:2525", &port2525},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].entry);
        SettingsKeys k = keys({cases[i].entry}, spec("*.*", {kAdmin}));
        if (i == 0)
            start(k);
        else
            restart(k);
        // One server serves three of the cases, so the wait is for one more mail than before and
        // not for a fixed number.
        size_t before = cases[i].server->messages().size();
        ASSERT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTSCAND, cases[i].entry)));
        EXPECT_TRUE(wait_mails(*cases[i].server, before + 1));
    }

    // Ten servers refusing at the greeting, then port 25 as the eleventh
    // entry: that one is never tried. The second message reaching the tenth
    // server shows that the first one was done with.
    std::vector<std::unique_ptr<vt_test::SmtpServer>> refusing;
    std::vector<std::string> entries;
    // These ten fill the list up to the last entry that is tried. Each refuses at the greeting, so
    // a message works its way through all of them.
    for (int n = 0; n < 10; n++) {
        refusing.push_back(std::make_unique<vt_test::SmtpServer>());
        refusing.back()->set_reply("GREETING", "554 no service");
        entries.push_back(refusing.back()->address());
    }
    entries.push_back("127.0.0.1:25");
    restart(keys(entries, spec("*.*", {kAdmin})));
    // The cases above have connected to this server already, so what counts is that the number
    // does not change.
    int before = port25.connections();
    ASSERT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTSCAND, "one")));
    ASSERT_EQ(VT_OK, send_log(log_text(LOG_SRC_VTSCAND, "two")));
    // Messages are handled one after another. When the second one reaches the tenth server, the
    // first has been through its whole list, and an attempt at an eleventh entry would have been
    // counted by now.
    ASSERT_TRUE(poll_until([&] { return refusing.back()->connections() == 2; }));
    EXPECT_EQ(before, port25.connections());
}

} // namespace
