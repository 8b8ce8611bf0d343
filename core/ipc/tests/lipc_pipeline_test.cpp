// Pipelined exchanges of a client endpoint: messages sent ahead of their
// replies, replies handed on in order, more than the socket buffers hold,
// and how an exchange ends when the server fails it.
#include "core/ipc/lipc_pipeline.h"

#include "core/ipc/lipc_transport.h"
#include "core/ipc/tests/lipc_test_util.h"

#include <vt_test/poll.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace lipc_test;

namespace {

// Gives its messages in order and keeps the replies. `available(n)` tells
// how many of the messages may be sent once n replies came (all by default).
class Peer : public lipc_pipeline_peer {
public:
    explicit Peer(std::vector<std::string> messages) : messages_(std::move(messages)) {}

    bool next_message(const void **payload, uint32_t *length) override
    {
        size_t allowed = available ? available(replies.size()) : messages_.size();
        if (next_ >= messages_.size() || next_ >= allowed)
            return false;
        *payload = messages_[next_].data();
        *length = static_cast<uint32_t>(messages_[next_].size());
        ++next_;
        return true;
    }
    void take_reply(const void *payload, uint32_t length) override
    {
        replies.emplace_back(static_cast<const char *>(payload), length);
    }

    std::function<size_t(size_t)> available;
    std::vector<std::string> replies;

private:
    std::vector<std::string> messages_;
    size_t next_ = 0;
};

std::vector<std::string> numbered(int count, size_t size)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; i++) {
        std::string m = std::to_string(i);
        m.resize(size, static_cast<char>('a' + i % 26));
        out.push_back(m);
    }
    return out;
}

Bytes reply_bytes(uint32_t id, const std::string &payload)
{
    Bytes b = header(id, static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A server that answers nothing before it has every one of `count`
// requests of 4 bytes: a client that waits for each reply before sending
// the next would never see one.
TEST(LipcPipeline, SendsAheadAndHandsRepliesOnInOrder)
{
    vt_test::TempInstall install;
    RawServer server("vtraw");
    Client client("vtraw");
    constexpr int kCount = 40;
    std::jthread peer_thread([&] {
        int c = server.accept_one();
        std::vector<uint32_t> ids;
        Bytes all = read_n(c, kCount * (24 + 4));
        for (size_t at = 0; at + 28 <= all.size(); at += 28)
            ids.push_back(get32(all.data() + at + 4));
        Bytes answers;
        for (size_t i = 0; i < ids.size(); i++) {
            std::string text(all.begin() + static_cast<long>(i * 28 + 24),
                             all.begin() + static_cast<long>(i * 28 + 28));
            Bytes one = reply_bytes(ids[i], "re:" + text);
            answers.insert(answers.end(), one.begin(), one.end());
        }
        send_all(c, answers);
    });
    Peer peer(numbered(kCount, 4));
    ASSERT_EQ(lipc_client_pipeline(client.handle, peer, vt_test::scaled_ms(5000)), VT_OK);
    std::vector<std::string> expect;
    for (const std::string &m : numbered(kCount, 4))
        expect.push_back("re:" + m);
    EXPECT_EQ(peer.replies, expect);
    EXPECT_EQ(LIPC_server_get_request_count(client.handle), 1); // pooled
}

// 300 messages of 48 KiB each way, far past both socket buffers; the second
// half comes only with the reply to the first half's last message, as a
// reader's next requests come from its answers.
TEST(LipcPipeline, MovesMoreThanTheSocketsHoldAndAsksForMoreAfterReplies)
{
    vt_test::TempInstall install;
    EchoServer server("vttest");
    Client client("vttest");
    std::vector<std::string> messages = numbered(300, 48 * 1024);
    Peer peer(messages);
    peer.available = [](size_t replies) { return replies < 150 ? 150 : 300; };
    ASSERT_EQ(lipc_client_pipeline(client.handle, peer, vt_test::scaled_ms(10000)), VT_OK);
    EXPECT_EQ(peer.replies, messages);
    // The connection is clean for the next exchange.
    std::string reply;
    ASSERT_EQ(client.call("after", &reply), VT_OK);
    EXPECT_EQ(reply, "after");
}

// A connection that the server closed while it was pooled is not used.
TEST(LipcPipeline, PooledConnectionClosedByServerIsReplaced)
{
    vt_test::TempInstall install;
    RawServer server("vtraw");
    Client client("vtraw");
    std::atomic<bool> closed{false};
    std::jthread peer_thread([&] {
        for (int round = 0; round < 2; round++) {
            int c = server.accept_one();
            uint32_t id = RawServer::read_request(c, 1);
            send_all(c, reply_bytes(id, "ok"));
            if (round == 0) {
                shutdown(c, SHUT_RDWR);
                closed = true;
            }
        }
    });
    for (int round = 0; round < 2; round++) {
        Peer peer({"x"});
        ASSERT_EQ(lipc_client_pipeline(client.handle, peer, vt_test::scaled_ms(5000)), VT_OK) << round;
        EXPECT_EQ(peer.replies, std::vector<std::string>{"ok"});
        ASSERT_TRUE(vt_test::poll_until([&] { return closed.load(); }));
    }
}

// How exchanges end that the server breaks off after its first good reply:
// the error, the replies handed on before it, and a connection that is not
// pooled.
TEST(LipcPipeline, FailuresEndTheExchangeAndDropTheConnection)
{
    struct Case {
        const char *what;
        std::function<Bytes(const std::vector<uint32_t> &ids)> after_first; // sent after the first good reply
        bool close_after;
        core_error_code expect;
    };
    const std::vector<Case> cases = {
        {"a reply with another id", [](const std::vector<uint32_t> &ids) { return reply_bytes(ids[1] + 2, "?"); },
         false, VT_EPIPE},
        {"a reply without the magic", [](const std::vector<uint32_t> &ids) { return header(ids[1], 0, 0x1234u); },
         false, VT_EPIPE},
        {"the server closes", [](const std::vector<uint32_t> &) { return Bytes{}; }, true, VT_EDISCONNECTED},
        {"a reply past the last awaited one",
         [](const std::vector<uint32_t> &ids) {
             Bytes b = reply_bytes(ids[1], "2");
             Bytes c = reply_bytes(ids[2], "3");
             Bytes d = reply_bytes(ids[2], "4");
             b.insert(b.end(), c.begin(), c.end());
             b.insert(b.end(), d.begin(), d.end());
             return b;
         },
         false, VT_EPIPE},
    };
    for (const Case &k : cases) {
        vt_test::TempInstall install;
        RawServer server("vtraw");
        Client client("vtraw");
        std::jthread peer_thread([&] {
            int c = server.accept_one();
            std::vector<uint32_t> ids;
            for (int i = 0; i < 3; i++)
                ids.push_back(RawServer::read_request(c, 1));
            Bytes first = reply_bytes(ids[0], "1");
            Bytes rest = k.after_first(ids);
            first.insert(first.end(), rest.begin(), rest.end());
            send_all(c, first);
            if (k.close_after)
                shutdown(c, SHUT_RDWR);
        });
        Peer peer({"a", "b", "c"});
        EXPECT_EQ(lipc_client_pipeline(client.handle, peer, vt_test::scaled_ms(5000)), k.expect) << k.what;
        EXPECT_EQ(peer.replies.front(), "1") << k.what;
        peer_thread.join();
        EXPECT_EQ(LIPC_server_get_request_count(client.handle), 0) << k.what;
    }
}

TEST(LipcPipeline, WaitWithoutProgressTimesOut)
{
    vt_test::TempInstall install;
    RawServer server("vtraw");
    Client client("vtraw");
    Peer peer({"x"});
    EXPECT_EQ(lipc_client_pipeline(client.handle, peer, 100), VT_ETIMEOUT);
    EXPECT_TRUE(peer.replies.empty());
    EXPECT_EQ(LIPC_server_get_request_count(client.handle), 0);
}

} // namespace
