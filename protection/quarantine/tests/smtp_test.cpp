// The SMTP session against the scripted server on 127.0.0.1.
#include "protection/quarantine/quar_internal.h"
#include "protection/quarantine/tests/quar_fixture.h"

#include <vt_test/smtp_server.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

// Drives smtp_session_connect and smtp_session_send against an in-process scripted server, and
// checks both the commands the server saw and the code and message the session reports. The
// server's behaviour is set per verb before the step that triggers it; "GREETING" stands for its
// opening line and "." for the end of a mail's text. Session owns one smtp_session for a scope, so
// it is destroyed before a server declared ahead of it. Connecting covers the greeting and HELO,
// while each send starts with RSET.
struct Session {
    smtp_session *s = nullptr;
    Session() { EXPECT_EQ(VT_OK, smtp_session_create(&s)); }
    ~Session() { smtp_session_destroy(s); }
    std::string message() const { return smtp_session_message(s); }
};

TEST(Smtp, SendsOneMailWithTheDocumentedCommands)
{
    vt_test::SmtpServer server;
    Session session;
    ASSERT_EQ(VT_OK, smtp_session_connect(session.s, server.address().c_str()));
    // The recipient argument is a list split at ';', so "c@d;e@f" must give two RCPT TO commands
    // in that order.
    ASSERT_EQ(VT_OK, smtp_session_send(session.s, "a@b", "c@d;e@f", "Subject: x\r\n\r\n.hidden\r\nend"));
    std::vector<std::string> expected{"HELO localhost", "RSET", "MAIL FROM: <a@b>", "RCPT TO: <c@d>",
                                      "RCPT TO: <e@f>", "DATA"};
    EXPECT_EQ(expected, server.commands());
    ASSERT_EQ(1u, server.messages().size());
    // Dot-stuffed; the terminator line follows the content's own line end.
    EXPECT_EQ("Subject: x\r\n\r\n..hidden\r\nend", server.messages()[0]);
    // A second mail on the same connection.
    ASSERT_EQ(VT_OK, smtp_session_send(session.s, "a@b", "c@d", ".x"));
    // Here the dot is the very first byte of the text, so stuffing has to work at the start and
    // not only after a line break.
    EXPECT_EQ("..x", server.messages().at(1));
    EXPECT_EQ(1, server.connections());
}

TEST(Smtp, GreetingsAndReplyForms)
{
    // An empty message in a row means that a successful connect must leave no error text behind.
    struct {
        const char *greeting;
        const char *helo;
        core_error_code connect;
        const char *message;
    } cases[] = {
        {"554 go away", "250 ok", VT_EFAULT, "Server greeting contained unexpected code 554"},
        {"220-first\r\n220 second", "250 ok", VT_OK, ""},
        {"220 hi", "250", VT_OK, ""},                            // a bare code
        {"220 hi", "250-a\r\n250-b\r\n250 c", VT_OK, ""},        // multi-line
        {"22x nonsense", "250 ok", VT_EFAULT, "Malformed server response"},
    };
    for (const auto &c : cases) {
        vt_test::SmtpServer server;
        server.set_reply("GREETING", c.greeting);
        server.set_reply("HELO", c.helo);
        Session session;
        EXPECT_EQ(c.connect, smtp_session_connect(session.s, server.address().c_str())) << c.greeting;
        EXPECT_EQ(c.message, session.message()) << c.greeting;
        // In the multi-line row, a client that stopped reading at "250-a" would take "250-b" for
        // the answer to RSET and never report 421.
        if (c.connect == VT_OK) {
            // The reply read after HELO's is RSET's, not a left-over line.
            server.set_reply("RSET", "421 closing");
            EXPECT_EQ(VT_EFAULT, smtp_session_send(session.s, "a@b", "c@d", "x"));
            EXPECT_EQ("Failed to reset SMTP session (421)", session.message());
        }
    }
}

TEST(Smtp, RefusalsAndLostConnections)
{
    // The expected texts differ by step: MAIL names the sender, RCPT the recipient, DATA only the
    // reply code, and "." quotes the whole reply line.
    struct {
        const char *verb;
        const char *reply; // nullptr: close the connection instead
        const char *message;
    } cases[] = {
        {"MAIL", "550 no", "Server refused to send mail for 'a@b'"},
        {"RCPT", "550 unknown", "Server refused to send mail to 'c@d'"},
        {"DATA", "503 bad sequence", "Server would not allow data to be sent (DATA: 503)"},
        {".", "554 rejected as spam", "Server refused message (error message: '554 rejected as spam')"},
        {".", nullptr, "Connection to server lost"},
        {"MAIL", nullptr, "Connection to server lost"},
    };
    for (const auto &c : cases) {
        vt_test::SmtpServer server;
        if (c.reply != nullptr)
            server.set_reply(c.verb, c.reply);
        else
            server.close_on(c.verb);
        Session session;
        ASSERT_EQ(VT_OK, smtp_session_connect(session.s, server.address().c_str()));
        // Only failure is asserted here, not a particular code; the message is what pins down the
        // cause.
        EXPECT_NE(VT_OK, smtp_session_send(session.s, "a@b", "c@d", "body")) << c.verb;
        EXPECT_EQ(c.message, session.message()) << c.verb;
    }
}

TEST(Smtp, AddressesWithLineBreaksAreRefused)
{
    vt_test::SmtpServer server;
    Session session;
    ASSERT_EQ(VT_OK, smtp_session_connect(session.s, server.address().c_str()));
    // Passed through unchanged, this sender would end the MAIL line early and put a second command
    // on the wire.
    EXPECT_EQ(VT_EFAULT, smtp_session_send(session.s, "a@b\r\nRCPT TO: <x@y>", "c@d", "x"));
    // The line break sits in the second recipient, so the whole list has to be checked before MAIL
    // goes out, as the loop below demands.
    EXPECT_EQ(VT_EFAULT, smtp_session_send(session.s, "a@b", "c@d;e@f\nDATA", "x"));
    EXPECT_EQ(VT_EFAULT, smtp_session_send(session.s, nullptr, "c@d", "x"));
    for (const std::string &c : server.commands())
        EXPECT_EQ(std::string::npos, c.find("MAIL")) << c;
}

TEST(Smtp, OverlongReplyAndUnreachableServer)
{
    vt_test::SmtpServer server;
    // Each line, at about 2000 bytes, would fit in 3072 on its own; together they pass 4000, so
    // the limit must count the whole multi-line reply.
    server.set_reply("RSET", "250-" + std::string(2000, 'a') + "\r\n250 " + std::string(2000, 'b'));
    Session session;
    ASSERT_EQ(VT_OK, smtp_session_connect(session.s, server.address().c_str()));
    EXPECT_EQ(VT_ENOSPC, smtp_session_send(session.s, "a@b", "c@d", "x"));
    EXPECT_EQ("The server's reply is too long (more than 3072 bytes)", session.message());

    Session other;
    uint16_t port = 0;
    {
        // The inner block ends this server before the connect, which leaves a port number that was
        // just in use but has no listener.
        vt_test::SmtpServer gone;
        port = gone.port();
    }
    std::string address = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(VT_EFAULT, smtp_session_connect(other.s, address.c_str()));
    EXPECT_EQ("Could not connect to '127.0.0.1", other.message());
}

// A reply that never ends, as endless lines or as one line, fails the mail
// with its reason.
TEST(Smtp, EndlessRepliesSayWhy)
{
    // The first flood is made of complete lines that never reach a final "250 " line; the second
    // is a single line without an end.
    for (const char *flood : {"250-more\r\n", "x"}) {
        vt_test::SmtpServer server;
        server.flood_on(".", flood);
        Session session;
        ASSERT_EQ(VT_OK, smtp_session_connect(session.s, server.address().c_str()));
        EXPECT_EQ(VT_ENOSPC, smtp_session_send(session.s, "a@b", "c@d", "x")) << flood;
        EXPECT_EQ("The server's reply is too long (more than 3072 bytes)", session.message()) << flood;
    }
}

// A server that sends its replies a byte at a time, each within the wait of
// a step, is given the deadline of a mail in all: at connecting, where the
// greeting counts, and in the mail.
TEST(Smtp, ADrippingServerMeetsTheDeadline)
{
    quar_test::SmtpMailSeconds deadline(1);
    // 44 bytes at 300 ms each take about 13 seconds, far beyond the one-second deadline, although
    // no single byte is late.
    const std::string slow_reply = std::string("250 ") + std::string(40, 'a');
    for (const char *verb : {"GREETING", "."}) {
        vt_test::SmtpServer server;
        // A greeting needs code 220, so the leading "250" is swapped for it and the rest, from the
        // space on, is kept.
        server.set_reply(verb, verb == std::string(".") ? slow_reply : "220" + slow_reply.substr(3));
        server.drip_on(verb, std::chrono::milliseconds(300));
        Session session;
        // With a slow greeting this call itself must fail, and rc goes straight to the checks
        // below; with a slow "." it must succeed, and rc is then replaced by the result of the
        // send.
        core_error_code rc = smtp_session_connect(session.s, server.address().c_str());
        if (verb == std::string(".")) {
            ASSERT_EQ(VT_OK, rc);
            rc = smtp_session_send(session.s, "a@b", "c@d", "x");
        }
        EXPECT_NE(VT_OK, rc) << verb;
        EXPECT_EQ("The server did not finish within 1 seconds", session.message()) << verb;
    }
}

TEST(Smtp, IdleSessionSendsNoop)
{
    vt_test::SmtpServer server;
    // The idle time is a global shared with the other tests, so it is put back after the inner
    // block has ended the session.
    int saved = lq_smtp_idle_seconds;
    lq_smtp_idle_seconds = 1;
    {
        Session session;
        ASSERT_EQ(VT_OK, smtp_session_connect(session.s, server.address().c_str()));
        // Two commands are awaited, the HELO from connecting and then the NOOP, which is why index
        // 1 is read next.
        EXPECT_TRUE(server.wait_for_commands(2, 10000));
        EXPECT_EQ("NOOP", server.commands().at(1));
    }
    lq_smtp_idle_seconds = saved;
}

} // namespace
