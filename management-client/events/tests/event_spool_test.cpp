// The spool file: a vector built by hand from the layout, the round trip,
// and a table of damaged files.
#include "management-client/events/event_spool.h"
#include "management-client/events/tests/link_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace link_bytes;

// A non-empty folder in these tests is accepted only when it is folder_base, then folder_prefix,
// then at least one more character; the folder rows of the damage table each break one part of
// that.
EventQueueSettings Settings()
{
    EventQueueSettings s;
    s.folder_base = "/i/var/tmp/vtem-events/";
    s.folder_prefix = "prog.vtmvn.";
    return s;
}

// Low byte comes first whatever the host order: 0x00000102 is appended as 02 01 00 00.
void Bytes32(std::string &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

// Both parts carry their own byte count and no terminator, so an empty folder is just four zero
// bytes. The counts are taken from the arguments, which lets a test wrap a broken message in a
// sound record.
std::string Record(const Bytes &message, const std::string &folder)
{
    std::string out;
    Bytes32(out, static_cast<uint32_t>(message.size()));
    out.append(message.begin(), message.end());
    Bytes32(out, static_cast<uint32_t>(folder.size()));
    out += folder;
    return out;
}

// Only the code varies, so two samples compare unequal exactly when their codes differ. The
// attachment path is fixed and need not match the record's folder: the 310 record has none and
// must still be read.
Bytes Sample(int32_t code)
{
    Event e;
    e.source = "52207b42-415b-49a8-a8fc-b5b7f8407c67";
    e.object = "policy";
    e.title = "t";
    e.text = "x";
    e.code = code;
    e.subcode = 7;
    e.result = 2;
    e.data = {1, 2, 3};
    e.attachments = {"/i/var/tmp/vtem-events/prog.vtmvn.Ab12Cd/policy.xml"};
    return EventMessage(e);
}

bool Parse(const std::string &bytes, std::deque<QueuedEvent> &events, std::string &why)
{
    return ParseSpool(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), Settings(), events, why);
}

class Spool : public ::testing::Test {
protected:
    void SetUp() override { UseUtf8Texts(); }
};

TEST_F(Spool, HandBuiltFileReadsAndWritesBackTheSameBytes)
{
    const std::string folder = "/i/var/tmp/vtem-events/prog.vtmvn.Ab12Cd";
    std::string file = std::string("VTEMSPL1") + Record(Sample(201), folder) + Record(Sample(310), "");
    std::deque<QueuedEvent> events;
    std::string why;
    ASSERT_TRUE(Parse(file, events, why)) << why;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, Sample(201));
    EXPECT_EQ(events[0].folder, folder);
    EXPECT_EQ(events[1].message, Sample(310));
    EXPECT_EQ(events[1].folder, "");
    // Comparing with the hand-built bytes, not with a second parse, pins the layout itself; an
    // error made alike in reader and writer would survive a mere round trip.
    EXPECT_EQ(SpoolBytes(events), file);

    std::deque<QueuedEvent> none;
    EXPECT_EQ(SpoolBytes(none), "VTEMSPL1");
    // The magic alone is a valid spool of no events, unlike the zero-byte file in the table below.
    EXPECT_TRUE(Parse("VTEMSPL1", none, why));
    EXPECT_TRUE(none.empty());
}

TEST_F(Spool, DamagedFilesAreRefusedWhole)
{
    // The record ends with a 4-byte length and a 40-byte folder. Cutting 50 bytes therefore
    // reaches 6 bytes into the message, while cutting 2 damages the folder only.
    const std::string good = Record(Sample(201), "/i/var/tmp/vtem-events/prog.vtmvn.Ab12Cd");
    Bytes malformed = Sample(201);
    // Takes the zero byte and the last two letters of the attachment text. Record then writes the
    // shorter length, so the framing holds and only decoding the message can fail.
    malformed.resize(malformed.size() - 3);
    Bytes registration = RegisterMessage("g");
    std::string huge_length;
    // The largest 32-bit length with nothing behind it: a bounds check that added it to an offset
    // in 32 bits would wrap and pass.
    Bytes32(huge_length, 0xFFFFFFFFu);
    struct Row {
        const char *what;
        std::string bytes;
    } rows[] = {
        {"empty", ""},
        {"other magic", "VTEMSPL2" + good},
        {"length cut", "VTEMSPL1" + good + "\x10\x00"},
        {"message cut", "VTEMSPL1" + good.substr(0, good.size() - 50)},
        {"huge message length", "VTEMSPL1" + huge_length},
        {"zero message length", "VTEMSPL1" + Record({}, "")},
        {"folder cut", "VTEMSPL1" + good.substr(0, good.size() - 2)},
        {"message not an event", "VTEMSPL1" + Record(malformed, "")},
        {"registration", "VTEMSPL1" + Record(registration, "")},
        {"folder elsewhere", "VTEMSPL1" + Record(Sample(1), "/tmp/prog.vtmvn.Ab12Cd")},
        {"folder of another queue", "VTEMSPL1" + Record(Sample(1), "/i/var/tmp/vtem-events/other.vtmvn.x")},
        {"folder below another", "VTEMSPL1" + Record(Sample(1), "/i/var/tmp/vtem-events/prog.vtmvn.a/../../x")},
        {"folder is the prefix", "VTEMSPL1" + Record(Sample(1), "/i/var/tmp/vtem-events/prog.vtmvn.")},
        {"control character", "VTEMSPL1" + Record(Sample(1), "/i/var/tmp/vtem-events/prog.vtmvn.\n")},
        {"trailing byte", "VTEMSPL1" + good + "x"},
    };
    // Each row gets its own queue and reason, so nothing carries over. The empty queue matters
    // most for the trailing byte row, where a complete good record precedes the damage.
    for (const Row &row : rows) {
        std::deque<QueuedEvent> events;
        std::string why;
        EXPECT_FALSE(Parse(row.bytes, events, why)) << row.what;
        EXPECT_TRUE(events.empty()) << row.what;
        EXPECT_FALSE(why.empty()) << row.what;
    }
}

} // namespace
