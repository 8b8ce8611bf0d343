// The agent link's messages and policy table: byte vectors built by hand
// from the item layout, round trips, a table of hostile messages and the
// slot rules of the table.
#include <agentfw/agent_link.h>

#include <gtest/gtest.h>
#include <vt_test/temp_install.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Appends the lowest byte first: 2003 is 0x7D3 and becomes D3 07 00 00. The unsigned cast gives a
// negative value its two's complement bytes, so -5 becomes FB FF FF FF.
void Word(Bytes &b, int32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(static_cast<uint32_t>(v) >> (8 * i)));
}
// A number item takes eight bytes: the tag 1 and the value.
void Int(Bytes &b, int32_t v)
{
    Word(b, 1);
    Word(b, v);
}
// A string item is the tag 2, a byte count that includes the closing zero, and the bytes without
// padding. "/a" has the count 3 and takes 11 bytes in all.
void Str(Bytes &b, const std::string &text)
{
    Word(b, 2);
    Word(b, static_cast<int32_t>(text.size() + 1));
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
}

Bytes Of(const CMsgQueueData &m)
{
    return Bytes(m.Data(), m.Data() + m.Length());
}

AgentLinkMessage Parse(const Bytes &bytes, std::wstring &guid, AgentLinkEvent &event)
{
    CMsgQueueData message;
    // The bytes are written as they are, without the build functions, so a test can present
    // messages those functions would not produce.
    message.Write(bytes.data(), static_cast<int>(bytes.size()));
    return ParseAgentMessage(message, guid, event);
}

// The event message of the item table, with the parts a test changes.
Bytes EventBytes(int32_t data_size, const std::string &data, int32_t count, const std::vector<std::string> &paths)
{
    // data_size and count are written as given, not derived from data and paths, so a caller can
    // make them disagree. The fixed values are the ones the layout and round-trip tests compare
    // with.
    Bytes b;
    Int(b, 2);
    Int(b, 0);
    Str(b, "source");
    Str(b, "object");
    Str(b, "title");
    Str(b, "text");
    Int(b, 2003);
    Int(b, 1);
    Int(b, -5);
    Int(b, 4);
    Int(b, data_size);
    // The data follows its size as bare bytes, with neither tag nor closing zero.
    b.insert(b.end(), data.begin(), data.end());
    Int(b, count);
    for (const auto &p : paths)
        Str(b, p);
    return b;
}

class AgentLinkTest : public ::testing::Test {
protected:
    // The tests convert between wide and UTF-8 text, so a failure to set that up ends the test
    // before its body runs.
    void SetUp() override { ASSERT_TRUE(UseUtf8Texts()); }
};

// Compares built messages with bytes laid out by hand and leaves the parser out, so an error made
// alike in building and parsing would still show.
TEST_F(AgentLinkTest, MessagesHaveTheItemLayout)
{
    CMsgQueueData reg;
    ASSERT_TRUE(BuildRegisterMessage(reg, L"11111111-2222-3333-4444-555555555555"));
    Bytes expected;
    Int(expected, 1);
    Str(expected, "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(Of(reg), expected);

    AgentLinkEvent event;
    event.source = L"source";
    event.object = L"object";
    event.title = L"title";
    event.text = L"text";
    event.code = 2003;
    event.subcode = 1;
    event.result = -5;
    event.flags = 4;
    event.data = {'a', 'b', 'c'};
    event.attachments = {L"/x/one", L"/x/two", L"/x/three"};
    CMsgQueueData msg;
    ASSERT_TRUE(BuildEventMessage(msg, event));
    EXPECT_EQ(Of(msg), EventBytes(3, "abc", 3, {"/x/one", "/x/two", "/x/three"}));

    // No data: no raw bytes between the size and the count.
    event.data.clear();
    event.attachments.clear();
    // msg still holds the longer first message, so equality also requires that building replaces
    // the old content.
    ASSERT_TRUE(BuildEventMessage(msg, event));
    EXPECT_EQ(Of(msg), EventBytes(0, "", 0, {}));
}

TEST_F(AgentLinkTest, ParsedMessagesGiveBackWhatWasSent)
{
    std::wstring guid;
    AgentLinkEvent event;
    Bytes reg;
    Int(reg, 1);
    // The two escaped bytes are the UTF-8 form of U+00E4, which has to arrive as a single wide
    // character.
    Str(reg, "g\xc3\xa4");
    ASSERT_EQ(Parse(reg, guid, event), AgentLinkMessage::kRegister);
    EXPECT_EQ(guid, L"g\u00e4");

    // The explicit length of 4 keeps the leading zero byte, at which a plain literal would end.
    // The data has to come back with its zero and 0xff bytes unchanged.
    ASSERT_EQ(Parse(EventBytes(4, std::string("\0x\xff" "y", 4), 2, {"/a", "/b"}), guid, event),
              AgentLinkMessage::kEvent);
    EXPECT_EQ(event.source, L"source");
    EXPECT_EQ(event.object, L"object");
    EXPECT_EQ(event.title, L"title");
    EXPECT_EQ(event.text, L"text");
    EXPECT_EQ(event.code, 2003u);
    EXPECT_EQ(event.subcode, 1u);
    EXPECT_EQ(event.result, -5);
    EXPECT_EQ(event.flags, 4u);
    EXPECT_EQ(event.data, (std::vector<unsigned char>{0, 'x', 0xff, 'y'}));
    EXPECT_EQ(event.attachments, (std::vector<std::wstring>{L"/a", L"/b"}));
}

TEST_F(AgentLinkTest, HostileMessagesAreMalformed)
{
    // The two GUIDs stand on either side of the limit: 255 characters are accepted and 256
    // refused.
    Bytes longest_guid, too_long_guid;
    Int(longest_guid, 1);
    Str(longest_guid, std::string(255, 'g'));
    Int(too_long_guid, 1);
    Str(too_long_guid, std::string(256, 'g'));
    Bytes unknown;
    Int(unknown, 3);
    Str(unknown, "x");
    // The kind is that of a registration, but a number item stands where the GUID string belongs.
    Bytes registration_without_text;
    Int(registration_without_text, 1);
    Int(registration_without_text, 7);
    // The string claims 100 bytes and one follows, so the parser has to compare the count with
    // what is left.
    Bytes string_past_end;
    Int(string_past_end, 1);
    Word(string_past_end, 2);
    Word(string_past_end, 100);
    string_past_end.push_back('x');
    Bytes huge_title;
    Int(huge_title, 2);
    Int(huge_title, 0);
    Str(huge_title, "s");
    Str(huge_title, "o");
    Str(huge_title, std::string(4096, 't'));
    Bytes cut = EventBytes(0, "", 1, {"/a"});
    // The last item is "/a" with its closing zero. Taking off three bytes leaves its tag and its
    // count of 3 with nothing behind them.
    cut.resize(cut.size() - 3);

    // Rows that differ from a good message in one point show which check refuses it. Path lengths
    // come as a pair, 4095 accepted and 4096 refused, and a count of a million paths has to fail
    // although a single one follows.
    struct Case {
        const char *what;
        Bytes bytes;
        AgentLinkMessage expected;
    } const cases[] = {
        {"empty", {}, AgentLinkMessage::kMalformed},
        {"kind without value", {1, 0, 0, 0, 1}, AgentLinkMessage::kMalformed},
        {"string first", [] { Bytes b; Str(b, "x"); return b; }(), AgentLinkMessage::kMalformed},
        {"unknown kind", unknown, AgentLinkMessage::kMalformed},
        {"GUID of 255 characters", longest_guid, AgentLinkMessage::kRegister},
        {"GUID of 256 characters", too_long_guid, AgentLinkMessage::kMalformed},
        {"registration without text", registration_without_text, AgentLinkMessage::kMalformed},
        {"string count past the end", string_past_end, AgentLinkMessage::kMalformed},
        {"title of 4096 characters", huge_title, AgentLinkMessage::kMalformed},
        {"negative data size", EventBytes(-1, "", 0, {}), AgentLinkMessage::kMalformed},
        {"data size past the end", EventBytes(1000, "abc", 0, {}), AgentLinkMessage::kMalformed},
        {"more paths than bytes", EventBytes(0, "", 1000000, {"/a"}), AgentLinkMessage::kMalformed},
        {"negative path count", EventBytes(0, "", -1, {}), AgentLinkMessage::kMalformed},
        {"fewer paths than counted", EventBytes(0, "", 2, {"/a"}), AgentLinkMessage::kMalformed},
        {"last path cut", cut, AgentLinkMessage::kMalformed},
        {"path of 4095 characters", EventBytes(0, "", 1, {std::string(4095, 'p')}), AgentLinkMessage::kEvent},
        {"path of 4096 characters", EventBytes(0, "", 1, {std::string(4096, 'p')}), AgentLinkMessage::kMalformed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh results for each row keep an earlier parse from showing through.
        std::wstring guid;
        AgentLinkEvent event;
        EXPECT_EQ(Parse(c.bytes, guid, event), c.expected);
    }
}

TEST_F(AgentLinkTest, KeyIsTheInstallationDirectorysWithTheProjectId)
{
    vt_test::TempInstall install;
    // ftok works on an existing file and uses the low eight bits of the project id, here 0xe9. A
    // missing or empty path therefore gives -1, as the last two checks expect.
    EXPECT_EQ(AgentLinkKey(install.root().c_str()), ftok(install.root().c_str(), 0x2be9));
    EXPECT_NE(AgentLinkKey(install.root().c_str()), -1);
    EXPECT_EQ(AgentLinkKey((install.root() + "/missing").c_str()), -1);
    EXPECT_EQ(AgentLinkKey(""), -1);
}

TEST(AgentPolicyTable, SlotsAreFoundWithoutCaseAndNeverMoreThan25)
{
    auto table = std::make_unique<AGENT_POLICY_TABLE>();
    // All zero bytes make an empty table: slots_used is 0 and the first added GUID gets slot 0.
    memset(table.get(), 0, sizeof *table);
    AGENT_POLICY_SLOT *agent = FindPolicySlot(table.get(), "agent", true);
    ASSERT_EQ(agent, &table->slots[0]);
    // The last argument decides whether a missing GUID is added. With false the search leaves the
    // table alone, so slots_used is still 1 after both lookups.
    EXPECT_EQ(FindPolicySlot(table.get(), "AGENT", false), agent);
    EXPECT_EQ(FindPolicySlot(table.get(), "other", false), nullptr);
    EXPECT_EQ(table->slots_used, 1u);
    // Together with "agent" in slot 0 the loop brings the table to 25 entries, filled in order
    // without gaps.
    for (int i = 1; i < 25; ++i) {
        std::string guid = "product-" + std::to_string(i);
        ASSERT_EQ(FindPolicySlot(table.get(), guid.c_str(), true), &table->slots[i]) << guid;
    }
    // A full table answers null and keeps its count, so a caller that adds has to expect null too.
    EXPECT_EQ(FindPolicySlot(table.get(), "the 26th", true), nullptr);
    EXPECT_EQ(table->slots_used, 25u);
    // A GUID is written with at most 50 bytes.
    table->slots_used = 24;
    std::string longer(60, 'g');
    // With the count set back to 24, the last slot is given out again and its former GUID
    // overwritten. 50 of the 60 characters remain, and strnlen keeps the check itself inside the
    // field.
    AGENT_POLICY_SLOT *slot = FindPolicySlot(table.get(), longer.c_str(), true);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(strnlen(slot->guid, sizeof slot->guid), 50u);
}

TEST(AgentPolicyTable, ReadingBoundsEveryFieldByItsSize)
{
    auto table = std::make_unique<AGENT_POLICY_TABLE>();
    memset(table.get(), 0, sizeof *table);
    AGENT_POLICY_SLOT *slot = FindPolicySlot(table.get(), "11111111-2222-3333-4444-555555555555", true);
    ASSERT_NE(slot, nullptr);
    strcpy(slot->paths[0], "/first");
    // The field is filled to its last byte, so reading has to stop at its size of 4096 instead of
    // looking for a zero.
    memset(slot->paths[1], 'x', sizeof slot->paths[1]); // no terminator
    slot->count = 2;
    std::vector<std::string> paths = ReadPolicySlot(table.get(), "11111111-2222-3333-4444-555555555555");
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], "/first");
    EXPECT_EQ(paths[1], std::string(4096, 'x'));
    // The count is read from the table and may hold any number, so reading stops at 100 paths. The
    // unused, empty ones are returned as well, which is why the size is 100 though two were
    // filled.
    slot->count = 0xFFFFFFFF;
    EXPECT_EQ(ReadPolicySlot(table.get(), "11111111-2222-3333-4444-555555555555").size(), 100u);
    EXPECT_TRUE(ReadPolicySlot(table.get(), "not there").empty());
}

// Owner and mode of a System V object as a product sees them: trusted only
// for root or the product user as owner and without access for others.
TEST(AgentLinkTrust, OwnerAndModeDecide)
{
    // Changing the owner of these objects takes root rights, so other users skip the test instead
    // of failing it.
    if (geteuid() != 0)
        GTEST_SKIP() << "giving objects to other owners needs root";
    // The id has to differ from 0 and 1, which the rows use for root and for an unrelated owner.
    const uid_t product = 65534;
    // Each refused row changes one thing: read and write, read, or execute permission for others,
    // a foreign owner, or a segment that does not have the table's size.
    struct Row {
        uid_t owner;
        mode_t mode;
        size_t segment;
        bool trusted;
    } rows[] = {
        {0, 0660, sizeof(AGENT_POLICY_TABLE), true},
        {product, 0600, sizeof(AGENT_POLICY_TABLE), true},
        {0, 0666, sizeof(AGENT_POLICY_TABLE), false},
        {0, 0664, sizeof(AGENT_POLICY_TABLE), false},
        {0, 0661, sizeof(AGENT_POLICY_TABLE), false},
        {1, 0660, sizeof(AGENT_POLICY_TABLE), false},
        {0, 0660, 4096, false},
    };
    for (const Row &row : rows) {
        // IPC_PRIVATE makes new objects for each row, so nothing is shared with other processes
        // through a key.
        int queue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        int sem = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
        int shm = shmget(IPC_PRIVATE, row.segment, IPC_CREAT | 0600);
        ASSERT_TRUE(queue >= 0 && sem >= 0 && shm >= 0);
        struct msqid_ds q {};
        // The current values are read first, because IPC_SET also writes fields the test does not
        // mean to change, such as the group and the queue's size limit.
        msgctl(queue, IPC_STAT, &q);
        q.msg_perm.uid = row.owner;
        q.msg_perm.mode = row.mode;
        ASSERT_EQ(msgctl(queue, IPC_SET, &q), 0);
        struct semid_ds s {};
        semctl(sem, 0, IPC_STAT, &s);
        s.sem_perm.uid = row.owner;
        s.sem_perm.mode = row.mode;
        ASSERT_EQ(semctl(sem, 0, IPC_SET, &s), 0);
        struct shmid_ds m {};
        shmctl(shm, IPC_STAT, &m);
        m.shm_perm.uid = row.owner;
        m.shm_perm.mode = row.mode;
        ASSERT_EQ(shmctl(shm, IPC_SET, &m), 0);
        // The segment size has no bearing on the queue, so in the 4096-byte row the queue is still
        // expected to pass while the table is not.
        bool queue_trusted = row.segment == sizeof(AGENT_POLICY_TABLE) ? row.trusted : true;
        EXPECT_EQ(AgentLinkQueueTrusted(queue, product), queue_trusted) << row.owner << " " << std::oct << row.mode;
        EXPECT_EQ(AgentLinkTableTrusted(sem, shm, product), row.trusted) << row.owner << " " << std::oct << row.mode;
        // Without a product user only root is trusted.
        EXPECT_EQ(AgentLinkQueueTrusted(queue, static_cast<uid_t>(-1)), queue_trusted && row.owner == 0);
        // System V objects outlive the process, so each row removes its own.
        msgctl(queue, IPC_RMID, nullptr);
        semctl(sem, 0, IPC_RMID);
        shmctl(shm, IPC_RMID, nullptr);
    }
    // An id of -1 is what the get calls return on failure, and it has to be refused as well.
    EXPECT_FALSE(AgentLinkQueueTrusted(-1, product));
    EXPECT_FALSE(AgentLinkTableTrusted(-1, -1, product));
}

} // namespace
