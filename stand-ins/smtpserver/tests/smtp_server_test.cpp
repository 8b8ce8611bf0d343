// The scripted server as a client sees it over a plain socket.
#include <vt_test/poll.h>
#include <vt_test/smtp_server.h>
#include <vt_test/time_factor.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

class Client {
public:
    explicit Client(uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~Client() { close(fd_); }
    bool connected() const { return connected_; }
    void send_text(const std::string &t) { ASSERT_EQ(ssize_t(t.size()), send(fd_, t.data(), t.size(), 0)); }
    // One reply line; "" when the server closed.
    std::string line()
    {
        std::string out;
        char c;
        while (true) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, vt_test::scaled_ms(5000)) != 1 || recv(fd_, &c, 1, 0) != 1)
                return out;
            out.push_back(c);
            if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0)
                return out.substr(0, out.size() - 2);
        }
    }

    // The bytes that arrived by the time the first one came.
    std::string bytes_now()
    {
        char buf[64];
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, vt_test::scaled_ms(5000)) != 1)
            return "";
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }

private:
    int fd_;
    bool connected_ = false;
};

TEST(SmtpServer, ScriptedRepliesAndRecordedMessage)
{
    vt_test::SmtpServer server;
    server.set_replies("RCPT", {"250 first", "550 second"});
    server.set_reply(".", "554 rejected");
    Client c(server.port());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ("220 localhost scripted", c.line());
    c.send_text("HELO x\r\nMAIL FROM: <a@b>\r\nRCPT TO: <c@d>\r\nRCPT TO: <e@f>\r\nRCPT TO: <g@h>\r\n");
    EXPECT_EQ("250 localhost", c.line());
    EXPECT_EQ("250 sender ok", c.line());
    EXPECT_EQ("250 first", c.line());
    EXPECT_EQ("550 second", c.line());
    EXPECT_EQ("550 second", c.line()); // the last reply repeats
    c.send_text("DATA\r\n");
    EXPECT_EQ("354 go ahead", c.line());
    c.send_text("..dot\r\nbody\r\n.\r\n");
    EXPECT_EQ("554 rejected", c.line());
    ASSERT_EQ(1u, server.messages().size());
    EXPECT_EQ("..dot\r\nbody", server.messages()[0]);
    EXPECT_EQ("RCPT TO: <g@h>", server.commands().at(4));
    // The envelope holds the recipients the server accepted.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"c@d"}}), server.envelopes());
}

TEST(SmtpServer, ClosesWhereScripted)
{
    vt_test::SmtpServer server;
    server.close_on("MAIL");
    Client c(server.port());
    EXPECT_EQ("220 localhost scripted", c.line());
    c.send_text("MAIL FROM: <a@b>\r\n");
    EXPECT_EQ("", c.line());
    EXPECT_TRUE(server.wait_for_commands(1));
}

TEST(SmtpServer, FloodsWhereScriptedUntilTheClientGoes)
{
    vt_test::SmtpServer server;
    server.flood_on("HELO", "250-more\r\n");
    {
        Client c(server.port());
        EXPECT_EQ("220 localhost scripted", c.line());
        c.send_text("HELO x\r\n");
        for (int i = 0; i < 1000; i++)
            ASSERT_EQ("250-more", c.line());
    }
    // Once the client went, the server serves the next one.
    Client next(server.port());
    EXPECT_EQ("220 localhost scripted", next.line());
}

// A dripped reply comes a byte at a time, whole in the end.
TEST(SmtpServer, DripsWhereScripted)
{
    vt_test::SmtpServer server;
    server.drip_on("GREETING", std::chrono::milliseconds(vt_test::scaled_ms(1000)));
    {
        Client c(server.port());
        ASSERT_TRUE(c.connected());
        EXPECT_EQ("2", c.bytes_now());
    }
    server.drip_on("GREETING", std::chrono::milliseconds(5));
    Client whole(server.port());
    EXPECT_EQ("220 localhost scripted", whole.line());
}

// A hung relay: connections are taken and never answered until it speaks
// again, which closes the one it holds and answers the next, waiting one.
TEST(SmtpServer, SilentUntilItSpeaksAgain)
{
    vt_test::SmtpServer server;
    server.silent_on("GREETING");
    Client held(server.port());
    Client waiting(server.port());
    ASSERT_TRUE(held.connected() && waiting.connected());
    ASSERT_TRUE(vt_test::poll_until([&] { return server.connections() == 1; }));
    server.speak_again();
    EXPECT_EQ("", held.line()) << "closed without a word";
    EXPECT_EQ("220 localhost scripted", waiting.line());
}

} // namespace
