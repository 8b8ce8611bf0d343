// The SMTP client against the scripted server on 127.0.0.1: the dialogue,
// what counts as sent, refused addresses and headers, and hostile servers.
#include "logger-plugins/smtp/smtp_client.h"
#include "logger-plugins/smtp/tests/mail_text.h"


#include <vt_test/smtp_server.h>
#include <vt_test/time_factor.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using vt_smtp::CSMTP;

// The defaults make a mail that an unscripted server accepts, so a test sets just the field it is
// about.
struct Mail {
    std::string sender = "alerts@vantrel.test";
    std::vector<std::string> recipients = {"admin@vantrel.test"};
    std::string body = "Message from Vantrel:\r\n\r\nhello";
    std::string subject = "System information";
};

// Sends the mail to the server; `failure` (when given) receives why it
// was not sent.
bool send_mail(const vt_test::SmtpServer &server, const Mail &mail, int limit_seconds = 20,
               std::string *failure = nullptr)
{
    // The results of the setters are dropped here, so a refused sender or recipient shows only in
    // what Send() returns and in Failure().
    CSMTP smtp;
    smtp.SetSender(mail.sender.c_str());
    for (const std::string &r : mail.recipients)
        smtp.AddRecipients(r.c_str());
    smtp.SetSubject(mail.subject.c_str());
    smtp.SetBody(mail.body.c_str(), vt_smtp::ENCODER_QUOTED, true);
    smtp.SetDialogueLimit(limit_seconds);
    smtp.SetServer("127.0.0.1", server.port());
    bool sent = smtp.Send();
    if (failure != nullptr)
        *failure = smtp.Failure();
    return sent;
}

size_t count_prefix(const std::vector<std::string> &commands, const std::string &prefix)
{
    // rfind with position 0 can match at the start of the command alone, so this is a "starts
    // with" test; its result adds 0 or 1.
    size_t n = 0;
    for (const std::string &c : commands)
        n += c.rfind(prefix, 0) == 0;
    return n;
}

// Each case scripts a fresh server, sends one mail to three recipients and checks the result, the
// failure text and what the server saw of the dialogue.
TEST(SmtpClient, DialogueOutcomes)
{
    struct Case {
        const char *name;
        std::function<void(vt_test::SmtpServer &)> script;
        bool sent;
        // A body counts once the server has received it, so this can be 1 while `sent` is false,
        // as when the final reply is 554.
        size_t messages;     // bodies the server received
        // Tells a dialogue that ended before DATA from one where DATA itself was refused; both
        // leave no body behind.
        bool data_sent;      // whether DATA was sent
        std::string failure; // what Failure() says
    };
    // 5004 characters in one reply line. It is still a plain 250, so its length alone must not
    // fail the dialogue.
    const std::string long_line = "250 " + std::string(5000, 'x');
    // The mail counts as sent once the reply to the final dot is positive, so trouble at QUIT
    // changes nothing. The failure text quotes the last reply that decided the outcome, with a
    // control or non-ASCII byte shown as "?".
    const std::vector<Case> cases = {
        {"plain", [](vt_test::SmtpServer &) {}, true, 1, true, ""},
        {"greeting 554", [](vt_test::SmtpServer &s) { s.set_reply("GREETING", "554 go away"); }, false, 0, false,
         "answered \"554 go away\""},
        {"multi-line greeting", [](vt_test::SmtpServer &s) { s.set_reply("GREETING", "220-one\r\n220 two"); },
         true, 1, true, ""},
        {"multi-line HELO", [](vt_test::SmtpServer &s) { s.set_reply("HELO", "250-a\r\n250-b\r\n250 c"); }, true, 1,
         true, ""},
        {"reply line of 5000 characters",
         [&](vt_test::SmtpServer &s) { s.set_reply("HELO", long_line); }, true, 1, true, ""},
        {"HELO refused", [](vt_test::SmtpServer &s) { s.set_reply("HELO", "502 no"); }, false, 0, false,
         "answered \"502 no\""},
        {"MAIL refused", [](vt_test::SmtpServer &s) { s.set_reply("MAIL", "550 no\x01\xE9"); }, false, 0, false,
         "answered \"550 no??\""},
        {"only the second recipient, with 251",
         [](vt_test::SmtpServer &s) { s.set_replies("RCPT", {"550 no", "251 forwarded", "550 no"}); }, true, 1,
         true, ""},
        {"every recipient 550", [](vt_test::SmtpServer &s) { s.set_replies("RCPT", {"550 a", "550 b", "550 c"}); },
         false, 0, false, "answered \"550 c\""},
        {"DATA refused", [](vt_test::SmtpServer &s) { s.set_reply("DATA", "451 later"); }, false, 0, true,
         "answered \"451 later\""},
        {"rejected after the data", [](vt_test::SmtpServer &s) { s.set_reply(".", "554 rejected"); }, false, 1,
         true, "answered \"554 rejected\""},
        {"closed after the data", [](vt_test::SmtpServer &s) { s.close_on("."); }, false, 1, true,
         "closed the connection"},
        {"QUIT fails after 250", [](vt_test::SmtpServer &s) { s.close_on("QUIT"); }, true, 1, true, ""},
        {"QUIT refused after 250", [](vt_test::SmtpServer &s) { s.set_reply("QUIT", "500 what"); }, true, 1, true,
         ""},
        {"5xx everywhere",
         [](vt_test::SmtpServer &s) {
             // The greeting is the first reply the client reads, so the dialogue ends there and
             // the refusals of the later verbs are not reached.
             for (const char *verb : {"GREETING", "HELO", "MAIL", "RCPT", "DATA", ".", "QUIT", "*"})
                 s.set_reply(verb, "554 no");
         },
         false, 0, false, "answered \"554 no\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vt_test::SmtpServer server;
        c.script(server);
        Mail mail;
        // Three recipients match the three scripted RCPT replies. One accepted address, by 250 or
        // 251, is enough to go on to DATA; with all three refused the last reply, "550 c", is the
        // one reported.
        mail.recipients = {"a@vantrel.test", "b@vantrel.test", "c@vantrel.test"};
        std::string failure;
        EXPECT_EQ(c.sent, send_mail(server, mail, 20, &failure));
        EXPECT_EQ(c.failure, failure);
        EXPECT_EQ(c.messages, server.messages().size());
        // Comparing with exactly 1 also catches a DATA command sent twice in the cases that expect
        // it.
        EXPECT_EQ(c.data_sent, count_prefix(server.commands(), "DATA") == 1);
        // A failed dialogue is not tried again on a new connection.
        EXPECT_EQ(1, server.connections());
        if (c.sent) {
            EXPECT_EQ("QUIT", server.commands().back());
        }
    }
}

// A round trip: the client encodes the body and doubles leading dots, the server records it, and
// parse_mail undoes both. A byte lost or added on the way makes the comparison fail.
TEST(SmtpClient, BodyArrivesIntact)
{
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string binary(300000, '\0');
    // The remainder is 0 to 254, so the bytes run from 1 to 255; a zero byte would end the text
    // early in SetBody.
    for (char &c : binary)
        c = static_cast<char>(1 + random() % 255); // the body is a C text
    // Dots stand at the start of the body, after a line break and alone on a line, where an
    // undoubled one would end the data. The 200 letters exceed the 76 characters of a
    // quoted-printable line, so the encoder's own line breaks have to vanish again.
    const std::vector<std::string> bodies = {
        ".", "..x", "a\r\n.\r\nb", ".\r\n..\r\n.", "line\r\n.\r\n", std::string(200, 'A') + "\r\n." + "\xE9", binary,
    };
    for (const std::string &body : bodies) {
        // Just the first 20 bytes, which keeps the 300000-byte body out of the trace.
        SCOPED_TRACE(body.substr(0, 20));
        vt_test::SmtpServer server;
        Mail mail;
        mail.body = body;
        ASSERT_TRUE(send_mail(server, mail));
        ASSERT_EQ(1u, server.messages().size());
        smtp_test::MailText text = smtp_test::parse_mail(server.messages()[0]);
        EXPECT_EQ(body, text.body);
        EXPECT_EQ("quoted-printable", text.header("Content-Transfer-Encoding"));
        EXPECT_EQ("alerts@vantrel.test", text.header("From"));
        EXPECT_EQ("admin@vantrel.test", text.header("To"));
        EXPECT_EQ("System information", text.header("Subject"));
    }
}

TEST(SmtpClient, EnvelopeAndHeaders)
{
    vt_test::SmtpServer server;
    CSMTP smtp;
    ASSERT_TRUE(smtp.SetSender("alerts@vantrel.test"));
    // Both ";" and "," separate addresses, and the empty piece between two commas is skipped
    // without counting as refused. The result is the number of refused addresses.
    EXPECT_EQ(0, smtp.AddRecipients("a@x;b@x,,c@x"));
    ASSERT_TRUE(smtp.SetExtraHeader("X-Alert", "virus"));
    smtp.SetSubject("New Patch Available");
    smtp.SetBody("text", vt_smtp::ENCODER_QUOTED, true);
    smtp.SetServer("127.0.0.1", server.port());
    ASSERT_TRUE(smtp.Send());
    // The whole dialogue in order: one RCPT per address, although the "To" header names the three
    // together.
    const std::vector<std::string> expected = {"HELO localhost",     "MAIL FROM: <alerts@vantrel.test>",
                                               "RCPT TO: <a@x>",     "RCPT TO: <b@x>",
                                               "RCPT TO: <c@x>",     "DATA",
                                               "QUIT"};
    EXPECT_EQ(expected, server.commands());
    smtp_test::MailText text = smtp_test::parse_mail(server.messages().at(0));
    EXPECT_EQ("a@x, b@x, c@x", text.header("To"));
    EXPECT_EQ("virus", text.header("X-Alert"));
    EXPECT_EQ("New Patch Available", text.header("Subject"));
    EXPECT_EQ("1.0", text.header("MIME-Version"));
    EXPECT_EQ("text/plain; charset=utf-8", text.header("Content-Type"));
    EXPECT_FALSE(text.header("Date").empty());
    // Five groups of lower-case hex digits, 8-4-4-4-12, then a host part. regex_match needs the
    // whole value to fit, so stray text around the id fails too.
    const std::regex id("<[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}@[A-Za-z0-9.-]+>");
    EXPECT_TRUE(std::regex_match(text.header("Message-ID"), id)) << text.header("Message-ID");
}

// Every mail has a Message-ID of its own; a mail tried on one server after
// another keeps its own, so copies of one mail can be told apart from
// other mails.
TEST(SmtpClient, MessageIdsAreUniqueAndKeptAcrossServers)
{
    vt_test::SmtpServer server;
    constexpr int kMails = 50;
    for (int i = 0; i < kMails; i++)
        ASSERT_TRUE(send_mail(server, Mail()));
    std::set<std::string> ids;
    for (const std::string &m : server.messages())
        ids.insert(smtp_test::parse_mail(m).header("Message-ID"));
    EXPECT_EQ(static_cast<size_t>(kMails), ids.size());
    // A missing header reads as an empty string, and a single one would still leave fifty
    // different values in the set, so it is checked apart from the size.
    EXPECT_EQ(0u, ids.count(""));

    vt_test::SmtpServer rejecting, accepting;
    // Refusing at the final dot, not earlier, lets this server record the body, so its Message-ID
    // can be compared below.
    rejecting.set_reply(".", "451 try again");
    CSMTP smtp;
    smtp.SetSender("alerts@vantrel.test");
    smtp.AddRecipients("admin@vantrel.test");
    smtp.SetBody("text", vt_smtp::ENCODER_QUOTED, true);
    smtp.SetServer("127.0.0.1", rejecting.port());
    EXPECT_FALSE(smtp.Send());
    // The same object sends again with only the server changed. The id belongs to the mail held in
    // the object, not to one call of Send().
    smtp.SetServer("127.0.0.1", accepting.port());
    EXPECT_TRUE(smtp.Send());
    ASSERT_EQ(1u, rejecting.messages().size());
    ASSERT_EQ(1u, accepting.messages().size());
    const std::string id = smtp_test::parse_mail(accepting.messages()[0]).header("Message-ID");
    EXPECT_EQ(smtp.MessageId(), id);
    EXPECT_EQ(id, smtp_test::parse_mail(rejecting.messages()[0]).header("Message-ID"));
    EXPECT_EQ(0u, ids.count(id));
}

TEST(SmtpClient, LineBreaksAndBracketsInAddressesAreRefused)
{
    CSMTP smtp;
    // Six entries, of which four are refused: one with a CRLF and a command behind it, one with a
    // bare line feed, one with a bracket and one with a control character. The good ones before
    // and after them are kept, in order.
    EXPECT_EQ(4, smtp.AddRecipients("ok@x;evil@x\r\nRCPT TO: <root@x>;b\nc@x,d<e@x;f\x01@x;late@x"));
    EXPECT_EQ((std::vector<std::string>{"ok@x", "late@x"}), smtp.Recipients());
    // 502 characters without a forbidden one among them, so it is the length that gets this
    // address refused.
    EXPECT_EQ(1, smtp.AddRecipients((std::string(500, 'a') + "@x").c_str()));
    for (const char *sender : {"a@x\r\nRCPT TO: <b@x>", "a@x\n", "<a@x>", "", "a\x7f@x"})
        EXPECT_FALSE(smtp.SetSender(sender)) << sender;
    // A line break is refused in the value and in the name alike, since either would start a
    // header line of its own.
    EXPECT_FALSE(smtp.SetExtraHeader("X-A", "v\r\nBcc: evil@x"));
    EXPECT_FALSE(smtp.SetExtraHeader("X-A\n", "v"));

    // With the sender refused nothing is sent at all.
    vt_test::SmtpServer server;
    Mail mail;
    mail.sender = "a@x\r\nRCPT TO: <evil@x>";
    EXPECT_FALSE(send_mail(server, mail));
    EXPECT_EQ(0, server.connections());
}

// A flood and a stall end in the same failure text: bytes that keep coming do not extend the
// limit, because it covers the whole dialogue and not the wait for the next byte.
TEST(SmtpClient, HostileServersFailWithinTheDialogueLimit)
{
    struct Case {
        const char *name;
        std::function<void(vt_test::SmtpServer &)> script;
    };
    // The floods are a line without an end and a reply whose "250-" lines each announce another;
    // neither completes a reply, so the time limit is what stops them.
    const std::vector<Case> cases = {
        {"endless greeting line", [](vt_test::SmtpServer &s) { s.flood_on("GREETING", "x"); }},
        {"endless HELO reply", [](vt_test::SmtpServer &s) { s.flood_on("HELO", "250-more\r\n"); }},
        {"endless line after the data", [](vt_test::SmtpServer &s) { s.flood_on(".", "2"); }},
        {"stall at the greeting", [](vt_test::SmtpServer &s) { s.silent_on("GREETING"); }},
        {"stall after RCPT", [](vt_test::SmtpServer &s) { s.silent_on("RCPT"); }},
        {"stall after the data", [](vt_test::SmtpServer &s) { s.silent_on("."); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vt_test::SmtpServer server;
        c.script(server);
        std::string failure;
        EXPECT_FALSE(send_mail(server, Mail(), 1, &failure));
        EXPECT_EQ("did not answer within 1 s", failure);
        EXPECT_EQ(1, server.connections());
    }
}

// Whatever the limit of the whole dialogue, a server must greet within 10 s
// of the connection and answer each further step within 30 s; a server
// slow at every step but within those waits gets the mail when there is no
// limit (0), and is cut at the limit when there is one.
TEST(SmtpClient, FixedStepWaitsAndTheDialogueLimit)
{
    using namespace std::chrono_literals;
    // Five delays of 3 s make about 15 s in all, each well inside the wait for its step. With a
    // limit of 8 s the greeting and HELO take 6 s, and the reply to MAIL, due at 9 s, comes too
    // late.
    auto slow_steps = [](vt_test::SmtpServer &s) {
        for (const char *verb : {"GREETING", "HELO", "MAIL", "DATA", "."})
            s.delay_on(verb, 3s);
    };
    struct Case {
        const char *name;
        std::function<void(vt_test::SmtpServer &)> script;
        int limit;
        bool sent;
        std::string failure;
    };
    // The limit of 60 s in the second case lies far above the 10 s for the greeting, so the
    // failure text shows that the shorter wait applied.
    const std::vector<Case> cases = {
        {"slow at every step, no limit", slow_steps, 0, true, ""},
        {"greeting after 12 s", [](vt_test::SmtpServer &s) { s.delay_on("GREETING", 12s); }, 60, false,
         "did not greet within 10 s"},
        {"slow at every step, past the limit", slow_steps, 8, false, "did not answer within 8 s"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vt_test::SmtpServer server;
        c.script(server);
        std::string failure;
        EXPECT_EQ(c.sent, send_mail(server, Mail(), c.limit, &failure));
        EXPECT_EQ(c.failure, failure);
        // The cut dialogues end before the data, so their servers have no body to show.
        EXPECT_EQ(c.sent ? 1u : 0u, server.messages().size());
    }
}

TEST(SmtpClient, UnreachableServerFails)
{
    uint16_t port;
    {
        // The server picks a port and is destroyed at the end of the block, which leaves a port
        // number that nobody listens on.
        vt_test::SmtpServer gone;
        port = gone.port();
    }
    CSMTP smtp;
    smtp.SetSender("a@x");
    smtp.AddRecipients("b@x");
    smtp.SetBody("text", vt_smtp::ENCODER_QUOTED, true);
    smtp.SetServer("127.0.0.1", port);
    EXPECT_FALSE(smtp.Send());
    // A failed connect is reported with the system's own text for the error.
    EXPECT_EQ(strerror(ECONNREFUSED), smtp.Failure());
    smtp.SetServer("", 25);
    EXPECT_FALSE(smtp.Send());
    EXPECT_EQ("was given no sender, recipient or server", smtp.Failure());
}

} // namespace
