// The version-2 pack file: its sizes and bytes against the format's
// numbers, a small file built by hand and read back, the keyed match, the
// limits, hostile headers and runs, merging and copying.
#include "agent/data/tests/data_fixture.h"

#include <vt_test/allocation_watch.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <numeric>

using namespace agentdata_test;

namespace {

// Exercises CEventPackFile and the pack-file functions on real files in the fixture's event
// folder. Expected offsets and sizes are literal numbers, and damaged files are made from a small
// pack assembled byte by byte, so the layout is not tested against itself. The usual path is to
// add events through an open pack, close it, and read the entries back from disk with ReadPack or
// ReadSequentialFile. The numbers depend on each other: the map takes N * (A + 1) bytes, a slot
// 508 + 52 * A bytes, and the blocks follow the last slot.
const std::string kSource = "52207b42-415b-49a8-a8fc-b5b7f8407c67";

std::string Guid(int n)
{
    // Twelve padded digits make the text 36 characters long. With its end zero it fills the 37
    // bytes from slot + 4 right up to the source id at slot + 41.
    char text[40];
    snprintf(text, sizeof text, "00000000-0000-0000-0000-%012d", n);
    return text;
}

size_t MarkedBlocks(const CEventPackFile &p)
{
    // A map byte of 1 marks a block in use, so the count shows what an add took and what a refusal
    // or a replacement gave back.
    return static_cast<size_t>(std::count(p.Map().begin(), p.Map().end(), 1));
}

// A small pack built by hand: N = 2, A = 1, B = 16, so T = 4, the map at
// 28, slots of 560 bytes at 32 and the blocks at 1152.
Bytes SmallPack(uint32_t in_use)
{
    // 1152 is 28 + 4 + 2 * 560. Each slot has the 500-byte record header, 8 bytes for the data run
    // and one 52-byte attachment descriptor. No block is marked and the block area is not there
    // yet.
    Bytes b(1152, 0);
    Put32(b, 0, 2);
    Put32(b, 4, 24);
    Put32(b, 8, 2);
    Put32(b, 12, 1);
    Put32(b, 16, 16);
    // The map's size does not come from this word: a new default file has 5000 here and a map of
    // 30000 bytes. In the small pack both happen to be 4.
    Put32(b, 20, 4);
    Put32(b, 24, in_use);
    return b;
}

// Entry 0 of the small pack: 20 bytes of data in blocks 0-1 and a 5-byte
// attachment "a" in block 2.
Bytes SmallPackWithEntry()
{
    Bytes b = SmallPack(1);
    // Mark i is byte 28 + i, so these are blocks 0 to 2, and block 3 stays free at byte 31.
    b[28] = b[29] = b[30] = 1;
    size_t slot = 32;
    Put32(b, slot, 500);
    PutText(b, slot + 4, Guid(1));
    PutText(b, slot + 41, kSource);
    Put32(b, slot + 152, 2001);
    Put32(b, slot + 164, 0);
    PutText(b, slot + 168, "hand");
    PutText(b, slot + 457, "2024-01-01 10:00:00");
    // 20 bytes at 16 a block need two blocks, so the run below has to be {0, 1}: first and last
    // block, both included.
    Put32(b, slot + 492, 20);
    Put32(b, slot + 496, 1);
    Put32(b, slot + 500, 0); // data run {0, 1}
    Put32(b, slot + 504, 1);
    // The attachment descriptor starts here with its size word of 44, then the name, the length at
    // slot + 548 and the run. The next slot begins at slot + 560.
    Put32(b, slot + 508, 44);
    PutText(b, slot + 512, "a");
    Put32(b, slot + 548, 5);
    Put32(b, slot + 552, 2); // attachment run {2, 2}
    Put32(b, slot + 556, 2);
    // The data ends 12 bytes short of block 2. The attachment still starts at 1152 + 32, because a
    // part begins on a block of its own.
    b.resize(1152 + 3 * 16, 0);
    PutText(b, 1152, "twenty bytes of data");
    PutText(b, 1152 + 32, "hello");
    return b;
}

// OpenMain makes a version-2 file where there is none, with 5000 slots, 5 attachments a slot and
// blocks of 20480 bytes. An existing file keeps the numbers in its own header, so a test that
// writes SmallPack first works with two slots and 16-byte blocks.
class Pack : public DataTest {
protected:
    std::string Main() const { return EventDir() + "events2.dat"; }
    bool OpenMain(CEventPackFile &p) { return p.Open(W(Main()).c_str(), 2, false); }
};

TEST_F(Pack, NewFileSizesAndBytesFollowTheFormat)
{
    CEventPackFile p;
    ASSERT_TRUE(OpenMain(p));
    // 28 + 5000 * 6: a new file is header and map. Slots and blocks come into being as entries are
    // written.
    EXPECT_EQ(30028, SizeOf(Main()));
    // Seven little-endian words: 2, 24, 5000, 5, 20480, 5000 and 0. The header size of 24 leaves
    // out the version word, which is why the map starts at 28.
    Bytes head = {2, 0, 0, 0, 24, 0, 0, 0, 0x88, 0x13, 0, 0, 5, 0, 0, 0, 0, 0x50, 0, 0, 0x88, 0x13, 0, 0, 0, 0, 0, 0};
    Bytes file = ReadBytes(Main());
    EXPECT_EQ(head, Bytes(file.begin(), file.begin() + 28));
    EXPECT_TRUE(std::all_of(file.begin() + 28, file.end(), [](unsigned char c) { return c == 0; }));
    EXPECT_EQ(30028, p.SlotOffset(0));
    EXPECT_EQ(30028 + 768, p.SlotOffset(1));
    EXPECT_EQ(3870028, p.BlockOffset(0));
    // Slot 5000 is one past the last, and its offset is allowed because the blocks begin there:
    // 30028 + 5000 * 768 = 3870028. One step further gives the error value -3, and so does index
    // 30000 in a map of 30000 bytes.
    EXPECT_EQ(3870028, p.SlotOffset(5000));
    EXPECT_EQ(-3, p.SlotOffset(5001));
    EXPECT_EQ(-3, p.MapOffset(30000));

    auto empty = MakeEvent(2001, 1, 0, Guid(1));
    ASSERT_TRUE(p.AddEvent(empty.get()));
    // Without data or attachments just the 500-byte record header is written, not the whole
    // 768-byte slot.
    EXPECT_EQ(30528, SizeOf(Main()));
    EXPECT_EQ(1u, Get32(ReadBytes(Main()), 24));

    auto with_data = MakeEvent(2001, 1, 0, Guid(2), "2024-01-01 10:00:00", std::string(100, 'd'));
    with_data->m_Attachments.push_back(W(File("in/empty", "")));
    ASSERT_TRUE(p.AddEvent(with_data.get()));
    // The file ends with the last data byte, not at the end of the 20480-byte block.
    EXPECT_EQ(3870028 + 100, SizeOf(Main()));
    file = ReadBytes(Main());
    size_t slot = 30028 + 768;
    EXPECT_EQ(1, file[28]);
    EXPECT_EQ(0, file[29]);
    EXPECT_EQ(0u, Get32(file, slot + 500)); // data run {0, 0}
    EXPECT_EQ(0u, Get32(file, slot + 504));
    EXPECT_EQ(44u, Get32(file, slot + 508));
    EXPECT_EQ(0u, Get32(file, slot + 548));
    EXPECT_EQ(0u, Get32(file, slot + 552)); // an empty attachment's run
    // An empty part holds no block, so its run ends one before it starts: first 0, last -1, read
    // here as an unsigned word. A run of {0, 0} would claim the data's block.
    EXPECT_EQ(0xFFFFFFFFu, Get32(file, slot + 556));
    EXPECT_EQ(std::string(100, 'd'), std::string(file.begin() + 3870028, file.end()));
}

TEST_F(Pack, AHandBuiltFileReadsBack)
{
    WriteBytes(Main(), SmallPackWithEntry());
    auto entries = ReadPack(Main());
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(Guid(1), entries[0].guid);
    EXPECT_EQ("twenty bytes of data", entries[0].data);
    ASSERT_EQ(1u, entries[0].attachments.size());
    EXPECT_EQ("a", entries[0].attachments[0].first);
    EXPECT_EQ("hello", entries[0].attachments[0].second);

    // One more entry fills the two slots; a third is refused (U = N).
    CEventPackFile p;
    ASSERT_TRUE(OpenMain(p));
    auto second = MakeEvent(2001, 2, 0, Guid(2));
    ASSERT_TRUE(p.AddEvent(second.get()));
    uint32_t size, count;
    auto third = MakeEvent(2001, 3, 0, Guid(3));
    EVENT_RECORD_HEADER h;
    CFileEvent::ToRecordHeader(h, third.get(), nullptr);
    // FindSlot names the reason, kFull, where AddEvent just returns false.
    EXPECT_EQ(CEventPackFile::kFull, p.FindSlot(h, size, count));
    EXPECT_FALSE(p.AddEvent(third.get()));
    p.Close(false);
    EXPECT_EQ(2u, ReadPack(Main()).size());
}

// Each case stores one event, then a second with the same code 301, and looks at which is left. A
// replacing event takes the slot when its date is the same as or earlier than the stored one; a
// later one leaves the old entry in place. Source and object are compared without case.
TEST_F(Pack, KeyedMatch)
{
    struct Case {
        const char *what;
        uint32_t flags;
        uint32_t subcode;
        std::string source;
        std::string object;
        std::string date;
        size_t entries;    // afterwards
        bool replaced;     // slot 0 holds the new event
    } cases[] = {
        {"later date is not stored", EVENT_FLAG_REPLACE, 1, kSource, "obj", "2024-01-01 10:00:05", 1, false},
        {"same date replaces", EVENT_FLAG_REPLACE, 1, kSource, "obj", "2024-01-01 10:00:00", 1, true},
        {"earlier date replaces", EVENT_FLAG_REPLACE, 1, kSource, "obj", "2024-01-01 09:59:59", 1, true},
        {"keep first never replaces", EVENT_FLAG_KEEP_FIRST, 1, kSource, "obj", "2023-01-01 00:00:00", 1, false},
        {"any subcode matches subcode 2", EVENT_FLAG_REPLACE_ANY_SUBCODE, 2, kSource, "obj", "2024-01-01 10:00:00", 1,
         true},
        {"subcode is part of the key", EVENT_FLAG_REPLACE, 2, kSource, "obj", "2024-01-01 10:00:00", 2, false},
        {"source compared without case", EVENT_FLAG_REPLACE, 1, "52207B42-415B-49A8-A8FC-B5B7F8407C67", "OBJ",
         "2024-01-01 10:00:00", 1, true},
        {"another object is another key", EVENT_FLAG_REPLACE, 1, kSource, "other", "2024-01-01 10:00:00", 2, false},
        {"an unkeyed event takes a new slot", 0, 1, kSource, "obj", "2024-01-01 10:00:00", 2, false},
    };
    for (const Case &c : cases) {
        CFileUt::RemovePath(W(Main()).c_str());
        CEventPackFile p;
        ASSERT_TRUE(OpenMain(p));
        // Source and object stay as MakeEvent sets them, and the cases count on these matching
        // kSource and "obj".
        auto first = MakeEvent(301, 1, EVENT_FLAG_REPLACE, Guid(1), "2024-01-01 10:00:00", "first");
        ASSERT_TRUE(p.AddEvent(first.get()));
        auto next = MakeEvent(301, c.subcode, c.flags, Guid(2), c.date, "second");
        next->m_szSourceId = W(c.source);
        next->m_szObjectGuid = W(c.object);
        // True in every case, also where the old entry is kept: an event left out by the key rules
        // is no failure to the caller.
        EXPECT_TRUE(p.AddEvent(next.get())) << c.what;
        p.Close(false);
        auto entries = ReadPack(Main());
        ASSERT_EQ(c.entries, entries.size()) << c.what;
        EXPECT_EQ(c.replaced ? Guid(2) : Guid(1), entries[0].guid) << c.what;
        EXPECT_EQ(c.replaced ? "second" : "first", entries[0].data) << c.what;
    }
}

TEST_F(Pack, Limits)
{
    CEventPackFile p;
    ASSERT_TRUE(OpenMain(p));
    auto six = MakeEvent(2001, 1, 0, Guid(1));
    // A new file has A = 5, so the sixth attachment is one too many. The whole event is refused,
    // not cut to five.
    for (int i = 0; i < 6; ++i)
        six->m_Attachments.push_back(W(File("in/f" + std::to_string(i), "x")));
    EXPECT_FALSE(p.AddEvent(six.get()));
    auto too_big = MakeEvent(2001, 1, 0, Guid(2), "2024-01-01 10:00:00", std::string(10485761, 'x'));
    EXPECT_FALSE(p.AddEvent(too_big.get()));
    auto big_file = MakeEvent(2001, 1, 0, Guid(3));
    big_file->m_Attachments.push_back(W(File("in/big", std::string(10485761, 'y'))));
    EXPECT_FALSE(p.AddEvent(big_file.get()));
    // A refused event must leave neither a used slot nor a marked block, or room would be taken
    // that no entry owns.
    EXPECT_EQ(0u, p.Header().entriesInUse);
    EXPECT_EQ(0u, MarkedBlocks(p));

    auto largest = MakeEvent(2001, 1, 0, Guid(4), "2024-01-01 10:00:00", std::string(10485760, 'z'));
    ASSERT_TRUE(p.AddEvent(largest.get()));
    // 10485760 / 20480 = 512 blocks exactly. The limit itself is allowed, while one byte more was
    // refused above.
    EXPECT_EQ(512u, MarkedBlocks(p));
    // Empty paths are skipped in a pack file.
    auto empty_path = MakeEvent(2001, 1, 0, Guid(5));
    empty_path->m_Attachments = {L"", W(File("in/one", "1"))};
    ASSERT_TRUE(p.AddEvent(empty_path.get()));
    p.Close(false);
    auto entries = ReadPack(Main());
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(10485760u, entries[0].data.size());
    EXPECT_EQ(1u, entries[1].attachments.size());
}

TEST_F(Pack, ReplacedEntriesGiveTheirBlocksBack)
{
    CEventPackFile p;
    ASSERT_TRUE(OpenMain(p));
    auto two = MakeEvent(301, 1, EVENT_FLAG_REPLACE, Guid(1));
    two->m_Attachments = {W(File("in/a", std::string(30000, 'a'))), W(File("in/b", std::string(30000, 'b')))};
    ASSERT_TRUE(p.AddEvent(two.get()));
    // 30000 bytes need two blocks of 20480, so the two files mark four.
    EXPECT_EQ(4u, MarkedBlocks(p));
    auto none = MakeEvent(301, 1, EVENT_FLAG_REPLACE, Guid(2));
    ASSERT_TRUE(p.AddEvent(none.get()));
    EXPECT_EQ(0u, MarkedBlocks(p));
    auto next = MakeEvent(302, 1, 0, Guid(3), "2024-01-01 10:00:00", std::string(30000, 'n'));
    ASSERT_TRUE(p.AddEvent(next.get()));
    // Freed blocks are found again from the start of the map: the new 30000 bytes take blocks 0
    // and 1.
    EXPECT_EQ((std::vector<uint8_t>{1, 1, 0}), std::vector<uint8_t>(p.Map().begin(), p.Map().begin() + 3));

    // An entry with an empty attachment is replaced; its run held no block.
    auto empty = MakeEvent(303, 1, EVENT_FLAG_REPLACE, Guid(4));
    empty->m_Attachments = {W(File("in/empty", ""))};
    ASSERT_TRUE(p.AddEvent(empty.get()));
    auto again = MakeEvent(303, 1, EVENT_FLAG_REPLACE, Guid(5), "2024-01-01 10:00:00", "x");
    ASSERT_TRUE(p.AddEvent(again.get()));
    // Two blocks for event 302 and one for the "x". If freeing took the empty run for a real
    // block, a mark of 302 could be cleared and the count would be wrong.
    EXPECT_EQ(3u, MarkedBlocks(p));
    p.Close(false);
    auto entries = ReadPack(Main());
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ(Guid(5), entries[2].guid);
}

// Each case damages one thing in a pack that otherwise opens, so the refusal comes from the check
// it names. Several step just over a bound: A may be 1 to 50, B 1 to 204800, the map length word 1
// to 50000. The run cases rest on blocks 0 to 3 and on 20 bytes of data that need two of them.
TEST_F(Pack, OpenRefusesHostileFilesAndLeavesThemAlone)
{
    struct Case {
        const char *what;
        std::function<void(Bytes &)> damage;
    } cases[] = {
        {"version 7", [](Bytes &b) { Put32(b, 0, 7); }},
        {"header size 23", [](Bytes &b) { Put32(b, 4, 23); }},
        {"no slots", [](Bytes &b) { Put32(b, 8, 0); }},
        {"60000 slots", [](Bytes &b) { Put32(b, 8, 60000); }},
        {"A = 0", [](Bytes &b) { Put32(b, 12, 0); }},
        {"A = 51", [](Bytes &b) { Put32(b, 12, 51); }},
        {"B = 0", [](Bytes &b) { Put32(b, 16, 0); }},
        {"B = 204801", [](Bytes &b) { Put32(b, 16, 204801); }},
        {"map length 0", [](Bytes &b) { Put32(b, 20, 0); }},
        {"map length 50001", [](Bytes &b) { Put32(b, 20, 50001); }},
        {"U over N", [](Bytes &b) { Put32(b, 24, 3); }},
        {"map cut", [](Bytes &b) { b.resize(30); }},
        {"slot size word", [](Bytes &b) { Put32(b, 32, 501); }},
        {"data over 10 MiB", [](Bytes &b) { Put32(b, 32 + 492, 10485761); }},
        {"too many attachments", [](Bytes &b) { Put32(b, 32 + 496, 2); }},
        {"data run past the blocks", [](Bytes &b) { Put32(b, 32 + 504, 4); }},
        {"data run too short", [](Bytes &b) { Put32(b, 32 + 504, 0); }},
        {"data run backwards", [](Bytes &b) { Put32(b, 32 + 500, 2); }},
        {"negative data run", [](Bytes &b) { Put32(b, 32 + 500, 0xFFFFFFFF); }},
        {"attachment size word", [](Bytes &b) { Put32(b, 32 + 508, 45); }},
        {"attachment over 10 MiB", [](Bytes &b) { Put32(b, 32 + 548, 10485761); }},
        {"attachment run overlaps the data", [](Bytes &b) { Put32(b, 32 + 552, 1); Put32(b, 32 + 556, 1); }},
        {"empty attachment with a block", [](Bytes &b) { Put32(b, 32 + 548, 0); }},
        {"slot cut off", [](Bytes &b) { b.resize(32 + 300); }},
    };
    for (const Case &c : cases) {
        Bytes b = SmallPackWithEntry();
        c.damage(b);
        WriteBytes(Main(), b);
        CEventPackFile p;
        EXPECT_FALSE(OpenMain(p)) << c.what;
        // errno is read before ReadBytes can change it. The comparison after it shows that a
        // refused file was neither repaired nor started anew.
        EXPECT_EQ(EBADMSG, errno) << c.what;
        EXPECT_EQ(b, ReadBytes(Main())) << c.what;
    }
    // A folder in the file's place is not replaced either.
    CFileUt::RemovePath(W(Main()).c_str());
    CFileUt::MakeDirectory(W(Main()).c_str());
    CEventPackFile p;
    EXPECT_FALSE(OpenMain(p));
    struct stat st;
    EXPECT_TRUE(stat(Main().c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// Header words announce a map of up to 2.55 million blocks and up to 50 000
// slots in use; a file too short for them is refused before anything of
// that size is allocated.
TEST_F(Pack, AnnouncedSizesAreCheckedAgainstTheFileFirst)
{
    if (!vt_test::AllocationWatch::available())
        GTEST_SKIP() << "allocations can be watched in sanitizer builds only";
    struct Case {
        const char *what;
        uint32_t slots, attachments, in_use;
        size_t size; // of the file: the start, or the whole map
    } cases[] = {
        {"the largest map, cut off", 50000, 50, 0, 28},
        {"every slot in use, none there", 50000, 1, 50000, 28 + 100000},
    };
    // The first case announces 50000 * 51 = 2550000 map bytes, the second 50000 slots of 560
    // bytes, 28000000 in all. The second file does contain its 100000-byte map, and reading that
    // stays under the bound.
    constexpr size_t kMost = 1 << 20; // well below either announced size
    for (const Case &c : cases) {
        Bytes b(c.size, 0);
        Put32(b, 0, 2);
        Put32(b, 4, 24);
        Put32(b, 8, c.slots);
        Put32(b, 12, c.attachments);
        Put32(b, 16, 16);
        Put32(b, 20, 4);
        Put32(b, 24, c.in_use);
        WriteBytes(Main(), b);
        CEventPackFile p;
        // Started after the test's own buffer is built, so the largest allocation seen belongs to
        // the open.
        vt_test::AllocationWatch watch;
        EXPECT_FALSE(p.OpenExisting(W(Main()).c_str())) << c.what;
        EXPECT_EQ(EBADMSG, errno) << c.what;
        EXPECT_LT(watch.largest(), kMost) << c.what;
    }
}

// The ends remembered of sequential files stay with files that exist: a
// copy that replaces its target, and a pack closed with removal, forget the
// file that goes.
TEST_F(Pack, CopiesAndRemovalsForgetTheFilesThatGo)
{
    WriteBytes(Main(), SmallPackWithEntry());
    const std::wstring target = W(EventDir() + "send.dat");
    ASSERT_TRUE(CopyPackFile(target.c_str(), 1, W(Main()).c_str()));
    // Taken after the first copy, so the target's end is already counted. Each later copy puts a
    // new file in its place; if the old one were not forgotten, the count would grow by three.
    const size_t known = KnownSequentialEnds();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(CopyPackFile(target.c_str(), 1, W(Main()).c_str()));
    EXPECT_EQ(known, KnownSequentialEnds());
    CEventPackFile sent;
    ASSERT_TRUE(sent.OpenExisting(target.c_str()));
    sent.Close(true);
    EXPECT_EQ(known - 1, KnownSequentialEnds());
}

TEST_F(Pack, StrayMarksAreFreedAtOpen)
{
    Bytes b = SmallPackWithEntry();
    b[31] = 1; // block 3 marked, no entry owns it
    WriteBytes(Main(), b);
    CEventPackFile p;
    ASSERT_TRUE(OpenMain(p));
    // Opening brings the marks in line with the runs of the entries in use, in memory and on disk.
    // A mark left standing would keep block 3 from later entries.
    EXPECT_EQ((std::vector<uint8_t>{1, 1, 1, 0}), p.Map());
    EXPECT_EQ(0, ReadBytes(Main())[31]);
}

TEST_F(Pack, MergeIntoVersionOneKeepsTheHeaders)
{
    WriteBytes(Main(), SmallPackWithEntry());
    {
        CEventPackFile p;
        ASSERT_TRUE(OpenMain(p));
        auto second = MakeEvent(2001, 2, 0, Guid(2), "2024-01-01 10:00:00", "data two");
        ASSERT_TRUE(p.AddEvent(second.get()));
    }
    std::string send = EventDir() + "events2send.dat";
    ASSERT_TRUE(CopyPackFile(W(send).c_str(), 1, W(Main()).c_str()));
    Bytes pack = ReadBytes(Main());
    // After the version word a version-1 record is the 500-byte header, the data, then the
    // attachment with 44 bytes before its content. Record 1 takes 500 + 20 + 44 + 5 bytes, so
    // record 2 starts at 573.
    Bytes v1 = ReadBytes(send);
    ASSERT_EQ(1u, Get32(v1, 0));
    // Record 1: the slot's header as it was, then data and attachment.
    EXPECT_EQ(Bytes(pack.begin() + 32, pack.begin() + 532), Bytes(v1.begin() + 4, v1.begin() + 504));
    EXPECT_EQ("twenty bytes of data", std::string(v1.begin() + 504, v1.begin() + 524));
    auto records = ReadSequentialFile(send);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("hello", records[0].attachments.at(0).second);
    EXPECT_EQ("data two", records[1].data);
    // Slot 1 begins at 32 + 560 = 592, and its first 500 bytes have to reappear unchanged as the
    // header of record 2.
    EXPECT_EQ(Bytes(pack.begin() + 592, pack.begin() + 1092),
              Bytes(v1.begin() + 524 + 49, v1.begin() + 524 + 49 + 500));

    // The same version is a copy; a missing source makes nothing.
    std::string copy = EventDir() + "copy.dat";
    ASSERT_TRUE(CopyPackFile(W(copy).c_str(), 2, W(Main()).c_str()));
    EXPECT_EQ(pack, ReadBytes(copy));
    std::string none = EventDir() + "none.dat";
    EXPECT_FALSE(CopyPackFile(W(EventDir() + "out.dat").c_str(), 1, W(none).c_str()));
    // Opening the source for a copy must not create it, as OpenMain would.
    EXPECT_EQ(-1, SizeOf(none));
    EXPECT_EQ(-1, SizeOf(EventDir() + "out.dat"));
}

// Entries are gathered into large writes; one larger than a gathering goes
// alone, between the others, in its place.
TEST_F(Pack, MergeIntoVersionOneKeepsOrderAcrossGatheredAndLargeEntries)
{
    // The 1.5 MiB entry is the one too large to be gathered. If it were written while "first"
    // still waited in the gathering, the two would change places.
    const std::vector<std::string> data = {"first", std::string(1536 * 1024, 'L'), "third", "fourth"};
    {
        CEventPackFile p;
        ASSERT_TRUE(OpenMain(p));
        for (size_t i = 0; i < data.size(); ++i) {
            auto e = MakeEvent(2001, static_cast<uint32_t>(i), 0, Guid(static_cast<int>(i)), "2024-01-01 10:00:00",
                               data[i]);
            ASSERT_TRUE(p.AddEvent(e.get()));
        }
    }
    std::string send = EventDir() + "events2send.dat";
    ASSERT_TRUE(CopyPackFile(W(send).c_str(), 1, W(Main()).c_str()));
    auto records = ReadSequentialFile(send);
    ASSERT_EQ(data.size(), records.size());
    for (size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(Guid(static_cast<int>(i)), records[i].guid);
        EXPECT_EQ(data[i], records[i].data) << i;
    }
    // 4 + 2000 + 5 + 1572864 + 5 + 6 = 1574884 bytes. A gathering written twice or left unwritten
    // would show here.
    EXPECT_EQ(static_cast<long long>(4 + 4 * kRecordHeaderSize + 5 + 1536 * 1024 + 5 + 6), SizeOf(send));
}

TEST_F(Pack, MergeIntoAFullTargetStopsWithWholeEntries)
{
    std::string small = EventDir() + "small.dat";
    WriteBytes(small, SmallPack(0));
    {
        CEventPackFile source;
        ASSERT_TRUE(OpenMain(source));
        for (int i = 1; i <= 3; ++i) {
            auto e = MakeEvent(2001, static_cast<uint32_t>(i), 0, Guid(i), "2024-01-01 10:00:00", "d" + std::to_string(i));
            ASSERT_TRUE(source.AddEvent(e.get()));
        }
        CEventPackFile target;
        ASSERT_TRUE(target.OpenExisting(W(small).c_str()));
        // False says that the merge is not complete, though the first two entries stay in the
        // target. The second merge, by file name, finds the target full from the start, so d1 and
        // d2 are not doubled.
        EXPECT_FALSE(target.Merge(source));
        EXPECT_FALSE(MergePackFile(W(small).c_str(), W(Main()).c_str()));
    }
    auto entries = ReadPack(small);
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("d1", entries[0].data);
    EXPECT_EQ("d2", entries[1].data);

    // Merging keyed entries twice changes nothing the second time.
    std::string other = EventDir() + "other.dat";
    auto keyed = MakeEvent(301, 1, EVENT_FLAG_REPLACE, Guid(9));
    ASSERT_TRUE(AddEventToPackFile(W(other).c_str(), keyed.get()));
    CFileUt::RemovePath(W(Main()).c_str());
    {
        CEventPackFile fresh;
        // Opening alone makes the version-2 file; the scope ends before AddEventToPackFile works
        // on the same path.
        ASSERT_TRUE(OpenMain(fresh));
    }
    auto one = MakeEvent(301, 1, EVENT_FLAG_REPLACE, Guid(8));
    ASSERT_TRUE(AddEventToPackFile(W(Main()).c_str(), one.get()));
    // Guid(9) has the key and date of Guid(8) and so replaces it. Merged again, it meets its own
    // earlier copy, and one entry remains.
    ASSERT_TRUE(MergePackFile(W(Main()).c_str(), W(other).c_str()));
    ASSERT_TRUE(MergePackFile(W(Main()).c_str(), W(other).c_str()));
    entries = ReadPack(Main());
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(Guid(9), entries[0].guid);
}

TEST_F(Pack, CompressedAttachmentsInAPack)
{
    CEventPackFile p;
    ASSERT_TRUE(OpenMain(p));
    // With EVENT_FLAG_ZIP the two files become one attachment. An event without files gets no
    // archive at all, not an empty one.
    auto zip = MakeEvent(2001, 1, EVENT_FLAG_ZIP, Guid(1));
    zip->m_Attachments = {W(File("in/x", "xx")), W(File("in/y", "yy"))};
    auto none = MakeEvent(2001, 2, EVENT_FLAG_ZIP, Guid(2));
    ASSERT_TRUE(p.AddEvent(zip.get()));
    ASSERT_TRUE(p.AddEvent(none.get()));
    p.Close(false);
    auto entries = ReadPack(Main());
    ASSERT_EQ(2u, entries.size());
    ASSERT_EQ(1u, entries[0].attachments.size());
    // rfind from position 0 can match at the start only, so the result 0 means that the name
    // begins with this prefix.
    EXPECT_EQ(0u, entries[0].attachments[0].first.rfind("eventatt_zip_", 0));
    EXPECT_LT(0u, entries[0].attachments[0].second.size());
    EXPECT_TRUE(entries[1].attachments.empty());
}

} // namespace
