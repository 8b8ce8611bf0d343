/*
 * Checks the buffer in which messages are built and the System V queue that carries them between
 * objects and processes. A message is a row of items, each a 4-byte tag followed by an int or by a
 * counted byte string, and StartMessage puts the message kind in front as an int item. Reading and
 * writing share one position in the buffer. Send and Receive report through their result and
 * through a flag, which the tests often preset to the opposite value to prove that it was written.
 * Queue tests take their key from their own temporary folder.
 */
#include "agent-framework/tests/ipc_helpers.h"

#include <agentfw/msg_queue.h>

#include <gtest/gtest.h>
#include <vt_test/temp_install.h>

#include <sys/msg.h>

#include <clocale>
#include <cstring>
#include <vector>

namespace {

std::vector<unsigned char> Bytes(const CBuffStore &b)
{
    return std::vector<unsigned char>(b.Data(), b.Data() + b.Length());
}

TEST(BuffStore, ItemsAsDescribed)
{
    CBuffStore b;
    ASSERT_TRUE(b.PutInt(5));
    ASSERT_TRUE(b.PutString(L"ab"));
    ASSERT_TRUE(b.PutString(nullptr));
    // The int item takes 8 bytes: tag 1 and the value. A string item is tag 2, a count that
    // includes the closing zero, then the bytes: "ab" has count 3. A null string is stored like an
    // empty one, with count 1 and just the zero. Numbers lie with the low byte first.
    const std::vector<unsigned char> expected = {1, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 0,
                                                 2, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(b), expected);

    CBuffStore in(static_cast<int>(expected.size()), const_cast<unsigned char *>(expected.data()), false);
    int32_t value = 0;
    std::wstring text;
    EXPECT_TRUE(in.GetInt(&value));
    EXPECT_EQ(value, 5);
    EXPECT_TRUE(in.GetString(text));
    EXPECT_EQ(text, L"ab");
    // Preset so that an empty result proves the string was overwritten and not just left alone.
    text = L"x";
    EXPECT_TRUE(in.GetString(text));
    EXPECT_EQ(text, L"");
    EXPECT_EQ(in.Position(), in.Length());
    EXPECT_FALSE(in.GetInt(&value));
}

TEST(BuffStore, WrongItemsLeaveThePosition)
{
    CBuffStore b;
    b.PutString(L"word");
    b.PutInt(-7);
    // Writing leaves the position behind the last item, so it has to go back before the items can
    // be read.
    b.SetPosition(0);
    int32_t value;
    EXPECT_FALSE(b.GetInt(&value));
    EXPECT_EQ(b.Position(), 0);
    EXPECT_TRUE(b.PeekTag(CBuffStore::kTagString));
    wchar_t small[4];
    EXPECT_FALSE(b.GetStringBuf(small, 4)); // count 5 > capacity 4
    EXPECT_EQ(b.Position(), 0);
    std::wstring text;
    // GetText takes both kinds of item and turns an int into decimal text. The failed GetString in
    // between leaves the position on the int item, so the next GetText still finds -7.
    EXPECT_TRUE(b.GetText(text));
    EXPECT_EQ(text, L"word");
    EXPECT_FALSE(b.GetString(text));
    EXPECT_TRUE(b.GetText(text));
    EXPECT_EQ(text, L"-7");
    EXPECT_FALSE(b.PeekTag(CBuffStore::kTagInt));
}

TEST(BuffStore, DamagedStringItemsRefused)
{
    // A whole string item has an 8-byte head of tag and count. The first case claims 9 bytes where
    // 2 follow, the second leaves no byte for the closing zero, the third reads as -1 in a signed
    // int, and the last ends after 5 bytes of the head.
    struct Case {
        const char *name;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"count beyond the length", {2, 0, 0, 0, 9, 0, 0, 0, 'a', 0}},
        {"count zero", {2, 0, 0, 0, 0, 0, 0, 0}},
        {"negative count", {2, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 'a'}},
        {"head cut short", {2, 0, 0, 0, 1}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        CBuffStore b(static_cast<int>(c.bytes.size()), c.bytes.data(), false);
        std::wstring text;
        wchar_t buffer[16];
        EXPECT_FALSE(b.GetString(text));
        EXPECT_FALSE(b.GetStringBuf(buffer, 16));
        EXPECT_FALSE(b.GetText(text));
        EXPECT_EQ(b.Position(), 0);
    }
}

TEST(BuffStore, WriteReadAndGrowth)
{
    CBuffStore b(4);
    EXPECT_EQ(b.Capacity(), 4);
    const char raw[] = "0123456789";
    ASSERT_TRUE(b.Write(raw, 10));
    // Growth goes to the needed size plus 512, here from 4 to 522. The Reserve(1) at the end shows
    // that a smaller request does not shrink the buffer.
    EXPECT_EQ(b.Capacity(), 10 + 512);
    EXPECT_TRUE(b.Write(raw, 0));
    EXPECT_FALSE(b.Write(raw, -1));
    // Writing inside the content replaces bytes and inserts none: offsets 2 and 3 become x and y,
    // and the length stays 10.
    b.SetPosition(2);
    ASSERT_TRUE(b.Write("xy", 2));
    EXPECT_EQ(b.Length(), 10);
    b.SetPosition(0);
    char out[11] = {};
    // A read of 11 bytes out of 10 fails as a whole. Nothing is consumed, so the full read after
    // it still starts at 0.
    EXPECT_FALSE(b.Read(out, 11));
    EXPECT_EQ(b.Position(), 0);
    ASSERT_TRUE(b.Read(out, 10));
    EXPECT_STREQ(out, "01xy456789");
    EXPECT_TRUE(b.Reserve(1));
    EXPECT_EQ(b.Capacity(), 522);
}

TEST(BuffStore, MultibyteStringsCountBytes)
{
    // The byte form of a wide string depends on the process locale, and the plain C locale cannot
    // be relied on for accented letters. The setting holds for the whole process, so it is put
    // back at the end for the tests that follow.
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    CBuffStore b;
    b.PutString(L"\u00e9t\u00e9");
    EXPECT_EQ(b.Data()[4], 6); // 5 bytes and the zero
    b.SetPosition(0);
    std::wstring text;
    EXPECT_TRUE(b.GetString(text));
    EXPECT_EQ(text, L"\u00e9t\u00e9");
    setlocale(LC_ALL, "C");
}

TEST(MsgQueueData, KindFirst)
{
    CMsgQueueData m;
    EXPECT_FALSE(m.ready);
    ASSERT_TRUE(m.StartMessage(3));
    EXPECT_TRUE(m.ready);
    m.PutString(L"guid");
    int32_t kind = 0;
    // Finds the kind at the start although the position is behind the string just written. Reading
    // also clears ready, so the buffer needs a new StartMessage before it can be sent.
    EXPECT_TRUE(m.ReadKind(&kind));
    EXPECT_EQ(kind, 3);
    EXPECT_FALSE(m.ready);
    ASSERT_TRUE(m.StartMessage(4));
    // Only the new kind item is left, 4 bytes of tag and 4 of value: StartMessage discards the old
    // content.
    EXPECT_EQ(m.Length(), 8);
}

class MsgQueueTest : public ::testing::Test {
protected:
    // Has to stay declared before key. Members are initialised in the order of declaration, and
    // ftok needs a path that exists.
    vt_test::TempInstall install{0x2b};
    key_t key = ipc_test::KeyFor(install.root(), 0x2b);
};

TEST_F(MsgQueueTest, CreateOpenSendReceive)
{
    CMsgQueue owner;
    ASSERT_TRUE(owner.Create(key, false, true));
    struct msqid_ds ds;
    ASSERT_EQ(msgctl(owner.Id(), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0660u);

    CMsgQueue peer;
    ASSERT_TRUE(peer.Open(key, false));
    EXPECT_FALSE(peer.IsOwner());

    CMsgQueueData out, in;
    bool flag = true;
    // With true as third argument the call returns at once on an empty queue. With false it waits
    // for a message, which the child process in a later test relies on.
    EXPECT_TRUE(peer.Receive(&in, 0, true, &flag) == false && !flag); // empty queue
    EXPECT_FALSE(peer.Send(&out, true, &flag)); // not ready
    ASSERT_TRUE(out.StartMessage(7));
    out.PutString(L"{guid}");
    out.PutInt(42);
    ASSERT_TRUE(peer.Send(&out, false, &flag));
    EXPECT_TRUE(flag);

    ASSERT_TRUE(owner.Receive(&in, 0, false, &flag));
    ASSERT_TRUE(flag);
    EXPECT_EQ(in.Length(), out.Length());
    EXPECT_EQ(0, memcmp(in.Data(), out.Data(), static_cast<size_t>(out.Length())));
    // Reads behind Length on purpose: four zero bytes must follow the message in the buffer,
    // though the length does not count them.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(in.Data()[in.Length() + i], 0);
    int32_t kind, value;
    std::wstring text;
    ASSERT_TRUE(in.ReadKind(&kind));
    EXPECT_EQ(kind, 7);
    EXPECT_TRUE(in.GetString(text));
    EXPECT_EQ(text, L"{guid}");
    EXPECT_TRUE(in.GetInt(&value));
    EXPECT_EQ(value, 42);

    // Closing the owner removes the queue from the system, so a later Open on the same key finds
    // nothing.
    owner.Close();
    CMsgQueue late;
    EXPECT_FALSE(late.Open(key, false));
}

TEST_F(MsgQueueTest, OversizedMessageRefusedBySender)
{
    CMsgQueue q;
    ASSERT_TRUE(q.Create(key, false, true));
    CMsgQueueData big;
    ASSERT_TRUE(big.StartMessage(1));
    // The filler alone is as large as the receive reserve, and the kind item in front pushes the
    // message over it.
    std::vector<unsigned char> filler(CMsgQueue::kReceiveReserve, 'x');
    big.Write(filler.data(), static_cast<int>(filler.size()));
    bool sent = true;
    EXPECT_FALSE(q.Send(&big, true, &sent));
    EXPECT_FALSE(sent);
}

TEST_F(MsgQueueTest, ForeignMessageTooLongForTheReserveIsDropped)
{
    CMsgQueue q;
    ASSERT_TRUE(q.Create(key, false, true));
    bool sent = false;
    struct msqid_ds ds;
    ASSERT_EQ(msgctl(q.Id(), IPC_STAT, &ds), 0);
    size_t size = CMsgQueue::kReceiveReserve;
    // The queue has to hold the large message and the small one behind it. Raising its size above
    // the system's limit takes privileges, so the test is skipped without them.
    if (ds.msg_qbytes < size + 16) {
        ds.msg_qbytes = size + 64;
        if (msgctl(q.Id(), IPC_SET, &ds) != 0)
            GTEST_SKIP() << "cannot raise the queue size (needs root)";
    }
    // Goes straight to msgsnd, since Send would refuse this length. The size passed to msgsnd does
    // not include the leading long with the message type.
    std::vector<unsigned char> packet(sizeof(long) + size, 0);
    long type = 1;
    memcpy(packet.data(), &type, sizeof type);
    if (msgsnd(q.Id(), packet.data(), size, IPC_NOWAIT) != 0)
        GTEST_SKIP() << "the system limits messages below the receive reserve";
    CMsgQueueData small;
    ASSERT_TRUE(small.StartMessage(2));
    ASSERT_TRUE(q.Send(&small, true, &sent));
    CMsgQueueData in;
    bool received = true;
    // The failing call still takes the message off the queue. If it stayed at the front, the small
    // message behind it would never be reached.
    EXPECT_FALSE(q.Receive(&in, 0, true, &received));
    EXPECT_FALSE(received);
    ASSERT_TRUE(q.Receive(&in, 0, true, &received));
    ASSERT_TRUE(received);
    int32_t kind;
    ASSERT_TRUE(in.ReadKind(&kind));
    EXPECT_EQ(kind, 2);
}

TEST_F(MsgQueueTest, MessagesOfTheWrongSizeAreRefused)
{
    CMsgQueue q;
    ASSERT_TRUE(q.Create(key, false, true));
    auto sendRaw = [&](long type, size_t size) {
        std::vector<unsigned char> packet(sizeof(long) + size, 0);
        memcpy(packet.data(), &type, sizeof type);
        return msgsnd(q.Id(), packet.data(), size, IPC_NOWAIT) == 0;
    };
    ASSERT_TRUE(sendRaw(1, 2));  // shorter than the trailer
    ASSERT_TRUE(sendRaw(1, 5));  // kind value cut short
    ASSERT_TRUE(sendRaw(9, 12)); // a type that is no int tag
    CMsgQueueData in;
    bool received = true;
    // Consumes the 2-byte message although it fails, so the next call gets the 5-byte one. That
    // one is received, but 4 of its bytes are the trailer, which leaves 1 of the 4 bytes of the
    // kind. The third message fails in ReadKind because its type, 9, stands where the int tag
    // should be.
    EXPECT_FALSE(q.Receive(&in, 0, true, &received));
    EXPECT_FALSE(received);
    ASSERT_TRUE(q.Receive(&in, 0, true, &received));
    ASSERT_TRUE(received);
    int32_t kind;
    EXPECT_FALSE(in.ReadKind(&kind));
    ASSERT_TRUE(q.Receive(&in, 0, true, &received));
    EXPECT_FALSE(in.ReadKind(&kind));
    EXPECT_FALSE(q.Receive(&in, 0, true, &received)); // queue empty again
}

TEST_F(MsgQueueTest, TwoProcessesExchangeMessages)
{
    CMsgQueue agent;
    ASSERT_TRUE(agent.Create(key, false, true));
    // Runs in a forked process, where a failed gtest assertion would not reach the parent. Each
    // step therefore has its own exit status, 10 to 13, which Wait hands back. The queue exists
    // before the fork, so Open cannot come too early.
    ipc_test::Child product([this] {
        CMsgQueue q;
        if (!q.Open(key, false))
            return 10;
        CMsgQueueData m;
        bool flag = false;
        if (!q.Receive(&m, 1, false, &flag) || !flag)
            return 11;
        int32_t kind;
        std::wstring text;
        if (!m.ReadKind(&kind) || kind != 5 || !m.GetString(text) || text != L"ping")
            return 12;
        m.StartMessage(6);
        m.PutString(L"pong");
        // Message type: the first word of the buffer, the int tag 1.
        if (!q.Send(&m, false, &flag) || !flag)
            return 13;
        return 0;
    });
    ASSERT_TRUE(product.Started());
    CMsgQueueData m;
    ASSERT_TRUE(m.StartMessage(5));
    m.PutString(L"ping");
    bool flag = false;
    ASSERT_TRUE(agent.Send(&m, false, &flag));
    // Waiting first makes sure that the child has taken the ping and sent its answer. An earlier
    // Receive that accepts every message could fetch the agent's own ping back.
    ASSERT_EQ(product.Wait(), 0);
    ASSERT_TRUE(agent.Receive(&m, 0, true, &flag));
    ASSERT_TRUE(flag);
    int32_t kind;
    std::wstring text;
    ASSERT_TRUE(m.ReadKind(&kind));
    EXPECT_EQ(kind, 6);
    ASSERT_TRUE(m.GetString(text));
    EXPECT_EQ(text, L"pong");
}

// The agent removes what lies on its key and makes the queue anew. A queue of
// another user that is still there at the creation (it could not be removed,
// or it was put back in between) must not be taken for the agent's own: the
// agent would read registrations and events from it.
TEST_F(MsgQueueTest, ForeignQueueOnTheKeyIsNotTakenOver)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two other users";
    // A System V queue outlives the process that made it, so the child's queue would stay in the
    // system after the test.
    ipc_test::KeyCleanup cleanup(key);
    ipc_test::Child foreign([this] {
        if (!ipc_test::BecomeUser(65534))
            return 10;
        // IPC_EXCL makes the call fail if the key is already in use, so success proves that the
        // queue belongs to this user. Mode 0666 lets the agent open it, so permissions alone would
        // not keep the agent from using it.
        return msgget(key, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0 : 11;
    });
    ASSERT_EQ(foreign.Wait(), 0);
    const int foreignId = msgget(key, 0);
    ASSERT_GE(foreignId, 0);
    ipc_test::Child agent([this, foreignId] {
        if (!ipc_test::BecomeUser(1))
            return 10;
        CMsgQueue q;
        if (!q.Create(key, false, true))
            return 0;
        // Tells the two failures apart: 12 means the foreign queue was taken over, 13 that another
        // queue was used.
        return q.Id() == foreignId ? 12 : 13;
    });
    EXPECT_EQ(agent.Wait(), 0);
    EXPECT_EQ(msgget(key, 0), foreignId);

    // A queue that can be removed is replaced by a new one.
    msgctl(foreignId, IPC_RMID, nullptr);
    const int leftover = msgget(key, IPC_CREAT | 0666);
    ASSERT_GE(leftover, 0);
    CMsgQueue q;
    ASSERT_TRUE(q.Create(key, false, true));
    // A new id proves that the old queue was removed and not reused. The mode below confirms it:
    // 0660, not the 0666 of the leftover.
    EXPECT_NE(q.Id(), leftover);
    struct msqid_ds ds;
    ASSERT_EQ(msgctl(q.Id(), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0660u);
}

} // namespace
