// The record and attachment headers and the sequential event file: byte
// vectors built by hand from the format, texts cut to their fields, what a
// failed or cut-short record leaves, and readers given damaged files.
#include "agent/data/tests/data_fixture.h"

#include "agent/data/data_folders.h"
#include "agent/data/pack_data_file.h"

#include <fcntl.h>

#include <sys/stat.h>

#include <cstring>
#include <set>

using namespace agentdata_test;

namespace {

// With 36 characters the guid fills its 37-byte field to the last place: it runs from offset 4 to
// 39, the closing zero is at 40 and the next text begins at 41.
const std::string kGuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// The record header of the format's table: the numbers at their offsets,
// each text zero-ended in its field.
Bytes HandRecordHeader(uint32_t data_size, uint32_t attachments)
{
    // Starting from zeros gives every text its terminator and padding, so a whole-header
    // comparison also catches stray bytes left behind a text.
    Bytes b(500, 0);
    Put32(b, 0, 500);
    PutText(b, 4, kGuid);
    PutText(b, 41, "src-id");
    PutText(b, 78, "object");
    PutText(b, 115, "hw");
    Put32(b, 152, 201);
    Put32(b, 156, 3);
    Put32(b, 160, 7);
    Put32(b, 164, 2);
    PutText(b, 168, "Title");
    PutText(b, 201, "Some text");
    PutText(b, 457, "2024-01-01 10:00:00");
    // The two counts are parameters because they describe what follows the header: data_size bytes
    // of data, then that many attachments, each with its own header.
    Put32(b, 492, data_size);
    Put32(b, 496, attachments);
    return b;
}

Bytes HandAttachmentHeader(const std::string &name, uint32_t size)
{
    // The name has the 36 bytes from offset 4 up to the size at 40; whatever the text does not use
    // stays zero.
    Bytes b(44, 0);
    Put32(b, 0, 44);
    PutText(b, 4, name);
    Put32(b, 40, size);
    return b;
}

std::unique_ptr<CFileEvent> HandEvent(const std::string &data)
{
    // These values must stay the same as the ones in HandRecordHeader, since tests compare the
    // encoded event with those bytes. The data size and the attachment count are the exceptions:
    // they come from the data and from m_Attachments.
    auto e = std::make_unique<CFileEvent>();
    e->m_szEventGuid = W(kGuid);
    e->m_szSourceId = L"src-id";
    e->m_szObjectGuid = L"object";
    e->m_szHardwareId = L"hw";
    e->m_uCode = 201;
    e->m_uSubcode = 3;
    e->m_uResult = 7;
    e->m_uFlags = 2;
    e->m_szTitle = L"Title";
    e->m_szText = L"Some text";
    e->m_szDateTime = L"2024-01-01 10:00:00";
    e->SetData(static_cast<uint32_t>(data.size()), data.data());
    return e;
}

Bytes Prefix(Bytes b, size_t n)
{
    b.resize(n);
    return b;
}

void Append(Bytes &to, const Bytes &more)
{
    to.insert(to.end(), more.begin(), more.end());
}

void Append(Bytes &to, const std::string &more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// The seam of the event files: fail the n-th change from now on.
int g_fail_at = 0;
// The counter drops on each call and the call that brings it to 0 is allowed no bytes. With
// g_fail_at at 2 the first call passes, the second fails, and later ones pass again because the
// counter is then negative. It must be set anew before each use.
size_t FailNth(off_t, size_t bytes)
{
    return --g_fail_at == 0 ? 0 : bytes;
}

class FileEvent : public DataTest {
protected:
    std::string Seq() const { return EventDir() + "events_0000.dat"; }
    // The leading 1 is the number the tests expect back as the version word at the start of a new
    // file.
    bool AppendTo(const std::string &path, CFileEvent &e) { return CFileEvent::AppendToFile(1, &e, W(path).c_str()); }
};

TEST_F(FileEvent, HeadersMatchTheFormatByteForByte)
{
    auto event = HandEvent("abc");
    EVENT_RECORD_HEADER h;
    std::vector<std::wstring> files;
    event->m_Attachments.push_back(W(File("in/a.txt", "hello")));
    // The attachment count in the header is taken from the event's list, so the attachment has to
    // be added before this call for the count to be 1.
    CFileEvent::ToRecordHeader(h, event.get(), &files);
    unsigned char raw[500];
    EncodeRecordHeader(h, raw);
    EXPECT_EQ(HandRecordHeader(3, 1), Bytes(raw, raw + 500));

    EVENT_RECORD_HEADER back;
    // Decoding starts from the hand-built bytes, not from the encoder's output, so a mistake made
    // the same way in both directions cannot cancel itself out.
    Bytes hand = HandRecordHeader(3, 1);
    ASSERT_TRUE(DecodeRecordHeader(hand.data(), back));
    EXPECT_STREQ("src-id", back.sourceId);
    EXPECT_STREQ("2024-01-01 10:00:00", back.dateTime);
    EXPECT_EQ(201u, back.code);
    EXPECT_EQ(7u, back.result);
    EXPECT_EQ(3u, back.dataSize);

    EVENT_ATTACHMENT_HEADER a;
    strcpy(a.name, "a.txt");
    a.fileSize = 5;
    unsigned char araw[44];
    EncodeAttachmentHeader(a, araw);
    EXPECT_EQ(HandAttachmentHeader("a.txt", 5), Bytes(araw, araw + 44));
}

TEST_F(FileEvent, SequentialFileIsVersionWordAndWholeRecords)
{
    auto event = HandEvent("abc");
    event->m_Attachments.push_back(W(File("in/a.txt", "hello")));
    ASSERT_TRUE(AppendTo(Seq(), *event));
    auto second = HandEvent("");
    ASSERT_TRUE(AppendTo(Seq(), *second));

    // The version word is stored low byte first. The whole file comes to 4 + 500 + 3 + 44 + 5 +
    // 500 = 1056 bytes, with no padding between the parts.
    Bytes expected = {1, 0, 0, 0};
    Append(expected, HandRecordHeader(3, 1));
    Append(expected, std::string("abc"));
    Append(expected, HandAttachmentHeader("a.txt", 5));
    Append(expected, std::string("hello"));
    Append(expected, HandRecordHeader(0, 0)); // no second version word
    EXPECT_EQ(expected, ReadBytes(Seq()));
}

TEST_F(FileEvent, TextsAreCutToTheirFieldsAtACharacterBoundary)
{
    struct Case {
        // A pointer to member lets one loop put the input into a different text field for each
        // case, while offset says where that field lies in the encoded header.
        std::wstring CFileEvent::*field;
        std::string input;
        size_t offset;
        std::string stored;
    } cases[] = {
        {&CFileEvent::m_szTitle, std::string(40, 't'), 168, std::string(32, 't')},
        {&CFileEvent::m_szSourceId, std::string(50, 's'), 41, std::string(36, 's')},
        // 17 two-byte characters are 34 bytes: 16 fit the 32-byte title.
        {&CFileEvent::m_szTitle,
         [] {
             std::string s;
             for (int i = 0; i < 17; ++i)
                 s += "\xc3\xa9";
             return s;
         }(),
         168,
         [] {
             std::string s;
             for (int i = 0; i < 16; ++i)
                 s += "\xc3\xa9";
             return s;
         }()},
        // 255 characters but 256 bytes: the last character goes.
        {&CFileEvent::m_szText, std::string(254, 'a') + "\xc3\xa9", 201, std::string(254, 'a')},
        {&CFileEvent::m_szDateTime, "2024-01-01 10:00:00", 457, "2024-01-01 10:00:00"},
    };
    // A field's limit is the distance to the next field less one byte for the zero. The title has
    // 201 - 168 - 1 = 32 bytes, the source id 78 - 41 - 1 = 36 and the text 457 - 201 - 1 = 255.
    for (const Case &c : cases) {
        auto e = HandEvent("");
        (*e).*c.field = W(c.input);
        EVENT_RECORD_HEADER h;
        CFileEvent::ToRecordHeader(h, e.get(), nullptr);
        unsigned char raw[500];
        EncodeRecordHeader(h, raw);
        // The string is read up to the first zero, so this checks the terminator too: a full title
        // without one would run on into "Some text" at offset 201.
        std::string stored(reinterpret_cast<const char *>(raw + c.offset));
        EXPECT_EQ(c.stored, stored) << c.input;
    }
}

TEST_F(FileEvent, EmptyDateTimeBecomesNowAndNewIdentityKeepsItsOwn)
{
    auto e = HandEvent("");
    e->m_szDateTime.clear();
    ASSERT_TRUE(AppendTo(Seq(), *e));
    // The append writes the time into the event object itself, not just into the file; 19 is the
    // length of a text such as "2024-01-01 10:00:00".
    EXPECT_EQ(19u, e->m_szDateTime.size());
    CFileEvent fresh(true);
    EXPECT_EQ(36u, fresh.m_szEventGuid.size());
    std::wstring created = fresh.m_szDateTime;
    ASSERT_TRUE(AppendTo(Seq(), fresh));
    // This also shows that the constructor had set a time: had it been empty, the append would
    // have filled it in and the two would differ.
    EXPECT_EQ(created, fresh.m_szDateTime);
}

TEST_F(FileEvent, AttachmentRulesOfTheSequentialFile)
{
    // The path names a folder, and one such attachment stands for the files below it, subfolders
    // included. Each is stored under its last name only, so sub/b becomes "b".
    std::string dir = Root() + "/var/x/dir/";
    File("var/x/dir/a", "A");
    File("var/x/dir/sub/b", "BB");
    auto folder = HandEvent("");
    folder->m_Attachments.push_back(W(dir));
    auto missing = HandEvent("");
    missing->m_Attachments.push_back(W(Root() + "/no/such/file"));
    ASSERT_TRUE(AppendTo(Seq(), *folder));
    ASSERT_TRUE(AppendTo(Seq(), *missing));

    auto records = ReadSequentialFile(Seq());
    ASSERT_EQ(2u, records.size());
    // A set is compared because the order in which a folder's files are listed is not fixed.
    std::set<std::pair<std::string, std::string>> got(records[0].attachments.begin(), records[0].attachments.end());
    EXPECT_EQ((std::set<std::pair<std::string, std::string>>{{"a", "A"}, {"b", "BB"}}), got);
    // A file that cannot be found does not fail the record. It keeps its place as an attachment
    // with its name and no bytes, so the count in the header still holds.
    ASSERT_EQ(1u, records[1].attachments.size());
    EXPECT_EQ("file", records[1].attachments[0].first);
    EXPECT_EQ("", records[1].attachments[0].second);

    // An empty path fails the whole record; a new file keeps its version
    // word.
    std::string other = EventDir() + "events_0001.dat";
    auto empty = HandEvent("x");
    empty->m_Attachments.push_back(L"");
    EXPECT_FALSE(AppendTo(other, *empty));
    EXPECT_EQ((Bytes{1, 0, 0, 0}), ReadBytes(other));
    // Such a record says nothing about the file it was meant for: a sound
    // file stays in place, whatever an earlier call left in errno.
    Bytes before = ReadBytes(Seq());
    errno = EBADMSG;
    EXPECT_FALSE(AppendTo(Seq(), *empty));
    EXPECT_EQ(before, ReadBytes(Seq()));
    // SizeOf gives -1 for a file that does not exist, so this says that nothing was moved aside.
    EXPECT_EQ(-1, SizeOf(Seq() + ".bad"));
}

TEST_F(FileEvent, CompressedAttachmentsAreOneFile)
{
    auto three = HandEvent("");
    // The flag is added to the ones HandEvent sets; it turns the whole attachment list into a
    // single container.
    three->m_uFlags |= EVENT_FLAG_ZIP;
    for (const char *n : {"in/x", "in/y", "in/z"})
        three->m_Attachments.push_back(W(File(n, std::string("content of ") + n)));
    auto none = HandEvent("");
    none->m_uFlags |= EVENT_FLAG_ZIP;
    ASSERT_TRUE(AppendTo(Seq(), *three));
    ASSERT_TRUE(AppendTo(Seq(), *none));

    auto records = ReadSequentialFile(Seq());
    ASSERT_EQ(2u, records.size());
    ASSERT_EQ(1u, records[0].attachments.size());
    // rfind with start 0 can match only at the beginning, so a result of 0 means the name starts
    // with this prefix. The rest of the name is left open.
    EXPECT_EQ(0u, records[0].attachments[0].first.rfind("eventatt_zip_", 0));
    // The attachment is a container of the three files.
    std::string container = Root() + "/container";
    // The container is opened by path, so the attachment's bytes first go back into a file of
    // their own.
    WriteBytes(container, Bytes(records[0].attachments[0].second.begin(), records[0].attachments[0].second.end()));
    CPackDataFile pack;
    ASSERT_TRUE(pack.Open(W(container).c_str(), L"rb"));
    std::wstring name;
    uint32_t size, packed;
    std::set<std::wstring> names;
    // AtEnd is asked before Next, so the end of the container ends the loop without a failed read.
    // The contents of each entry have to be skipped in the body, before the loop looks for the
    // next entry.
    for (bool ok = pack.First(name, size, packed); ok; ok = !pack.AtEnd() && pack.Next(name, size, packed)) {
        names.insert(name);
        ASSERT_TRUE(pack.SkipCurrent());
    }
    EXPECT_EQ((std::set<std::wstring>{L"x", L"y", L"z"}), names);
    // Without paths: one empty attachment named after a file never made.
    ASSERT_EQ(1u, records[1].attachments.size());
    EXPECT_EQ(0u, records[1].attachments[0].first.rfind("eventatt_zip_", 0));
    EXPECT_EQ("", records[1].attachments[0].second);
    // The temporary containers are gone.
    std::list<std::wstring> left;
    CFileUt::ListDirectory(left, CAgentDataFolders::TempDir().c_str(), true, false, false, false);
    EXPECT_TRUE(left.empty());
}

TEST_F(FileEvent, ARecordThatFailsPartWayIsCutBack)
{
    auto one = HandEvent("one");
    auto two = HandEvent("two");
    ASSERT_TRUE(AppendTo(Seq(), *one));
    // One record with three bytes of data makes 4 + 500 + 3 = 507 bytes, the size the file has to
    // return to after the failure.
    long long whole = SizeOf(Seq());
    auto failing = HandEvent("three");
    failing->m_Attachments.push_back(W(File("in/a", "attachment")));
    g_fail_at = 2; // the record itself goes in, its attachment header does not
    // The file already has its version word, so that write does not count here. On a new file it
    // would be the first change and the second would be the record.
    g_pfnDataWriteHook = FailNth;
    EXPECT_FALSE(AppendTo(Seq(), *failing));
    g_pfnDataWriteHook = nullptr;
    EXPECT_EQ(whole, SizeOf(Seq()));
    // The next record has to begin right where the first one ends; leftovers of the failed one in
    // between would make it unreadable.
    ASSERT_TRUE(AppendTo(Seq(), *two));
    auto records = ReadSequentialFile(Seq());
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("one", records[0].data);
    EXPECT_EQ("two", records[1].data);
}

TEST_F(FileEvent, AFailedVersionWordIsWrittenAgainByTheNextRecord)
{
    // The first change to a new file is its version word. When that write
    // fails, the file must not keep a word that was never written.
    for (bool batch : {false, true}) {
        // Each pass needs a file that does not exist, or the version word would not be the first
        // change and the hook would hit the record instead.
        unlink(Seq().c_str());
        auto lost = HandEvent("lost");
        g_fail_at = 1;
        g_pfnDataWriteHook = FailNth;
        if (batch) {
            // The batch call works on a file the caller has opened. The inner scope closes it
            // before the next append opens the same path.
            CDataFile file;
            ASSERT_TRUE(file.Open(Seq(), O_RDWR | O_CREAT));
            EXPECT_EQ(0u, CFileEvent::WriteBatchToFile(1, {lost.get()}, file));
        } else {
            EXPECT_FALSE(AppendTo(Seq(), *lost));
        }
        g_pfnDataWriteHook = nullptr;
        auto next = HandEvent("next");
        ASSERT_TRUE(AppendTo(Seq(), *next)) << batch;
        Bytes bytes = ReadBytes(Seq());
        // Get32 reads four bytes, so the length is made sure of first.
        ASSERT_LE(4u, bytes.size());
        EXPECT_EQ(1u, Get32(bytes, 0)) << batch;
        auto records = ReadSequentialFile(Seq());
        ASSERT_EQ(1u, records.size()) << batch;
        EXPECT_EQ("next", records[0].data);
    }
}

TEST_F(FileEvent, RememberedFileEndsStayBounded)
{
    // Each upload removes the event files and later writes make new ones;
    // what is remembered about files written must not grow with them.
    auto e = HandEvent("x");
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(AppendTo(EventDir() + "many_" + std::to_string(i) + ".dat", *e));
    // The count must be below the 300 files written, without fixing the exact limit here. The
    // check after it rules out the trivial pass in which nothing is remembered at all.
    EXPECT_GT(300u, KnownSequentialEnds());
    EXPECT_LT(0u, KnownSequentialEnds());
}

TEST_F(FileEvent, ATornTailIsCutBeforeTheNextAppend)
{
    auto one = HandEvent("one");
    ASSERT_TRUE(AppendTo(Seq(), *one));
    long long whole = SizeOf(Seq());
    // Each tail is what an interrupted write could leave after a whole record, stopped at a
    // different part: the header, the data, the attachment header or the attachment bytes.
    struct Tail {
        const char *what;
        Bytes bytes;
    } tails[] = {
        {"part of a header", Prefix(HandRecordHeader(0, 0), 100)},
        {"header without its data", HandRecordHeader(50, 0)},
        {"attachment header cut",
         [] {
             // The header promises one attachment, but only 20 of the 44 bytes of its header are
             // there.
             Bytes b = HandRecordHeader(0, 1);
             b.resize(520);
             return b;
         }()},
        {"attachment bytes cut",
         [] {
             Bytes b = HandRecordHeader(0, 1);
             // Nine bytes are announced and three follow.
             Append(b, HandAttachmentHeader("a", 9));
             Append(b, std::string("abc"));
             return b;
         }()},
    };
    for (const Tail &t : tails) {
        Bytes file = ReadBytes(Seq());
        // Cutting to the first record drops the "next" of the previous pass. The file is then
        // changed without AppendToFile, so an end remembered from an earlier append no longer fits
        // and the tail has to be found anew.
        file.resize(static_cast<size_t>(whole));
        Append(file, t.bytes);
        WriteBytes(Seq(), file);
        auto next = HandEvent("next");
        ASSERT_TRUE(AppendTo(Seq(), *next)) << t.what;
        auto records = ReadSequentialFile(Seq());
        ASSERT_EQ(2u, records.size()) << t.what;
        EXPECT_EQ("next", records[1].data) << t.what;
        // 507 + 500 + 4 = 1011 bytes: the new record took the place of the tail and nothing of the
        // tail is left behind it.
        EXPECT_EQ(whole + 500 + 4, SizeOf(Seq())) << t.what;
    }
}

TEST_F(FileEvent, AFileThatDoesNotParseIsKeptAside)
{
    Bytes bad = {1, 0, 0, 0};
    Append(bad, HandRecordHeader(0, 0));
    // Offset 4 is the size word of the first record, just after the version word. Enough bytes
    // follow for a full header, so a wrong size here is damage and not a record cut short; cutting
    // it off would lose data.
    Put32(bad, 4, 499);
    Append(bad, std::string(100, 'x'));
    WriteBytes(Seq(), bad);
    auto e = HandEvent("new");
    ASSERT_TRUE(AppendTo(Seq(), *e));
    // The old file is kept byte for byte under the new name, and the append starts a fresh file in
    // its place.
    EXPECT_EQ(bad, ReadBytes(Seq() + ".bad"));
    auto records = ReadSequentialFile(Seq());
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("new", records[0].data);
}

TEST_F(FileEvent, AppendEventFileTakesWholeRecordsOnly)
{
    std::string cache = EventDir() + "events_cache.dat";
    for (const char *d : {"c1", "c2"}) {
        auto e = HandEvent(d);
        ASSERT_TRUE(AppendTo(cache, *e));
    }
    Bytes torn = ReadBytes(cache);
    // Ten bytes of a header stand for a record still unfinished in the source; they must not be
    // copied along.
    Append(torn, Prefix(HandRecordHeader(0, 0), 10));
    WriteBytes(cache, torn);

    // Into a file that does not exist: the version word comes first.
    ASSERT_TRUE(CFileEvent::AppendEventFile(W(Seq()).c_str(), W(cache).c_str()));
    auto e = HandEvent("m1");
    ASSERT_TRUE(AppendTo(Seq(), *e));
    // The same source is taken a second time, which shows that the first copy did not use it up.
    // The target now exists, so the source's version word has to be left out, or it would shift
    // the records after it.
    ASSERT_TRUE(CFileEvent::AppendEventFile(W(Seq()).c_str(), W(cache).c_str()));
    std::vector<std::string> data;
    for (const ReadRecord &r : ReadSequentialFile(Seq()))
        data.push_back(r.data);
    EXPECT_EQ((std::vector<std::string>{"c1", "c2", "m1", "c1", "c2"}), data);
    // A source shorter than its version word is refused.
    WriteBytes(cache, Bytes{1, 0});
    EXPECT_FALSE(CFileEvent::AppendEventFile(W(Seq()).c_str(), W(cache).c_str()));
}

TEST_F(FileEvent, ReadersRefuseDamagedRecords)
{
    // The sound record is 500 + 3 + 44 + 5 = 552 bytes. Its attachment header begins at 503, so
    // the attachment's size field is at 503 + 40 = 543. The limit of 10 MiB is 10485760 bytes, and
    // the cases use one more.
    Bytes good = HandRecordHeader(3, 1);
    Append(good, std::string("abc"));
    Append(good, HandAttachmentHeader("a", 5));
    Append(good, std::string("hello"));
    struct Case {
        const char *what;
        std::function<void(Bytes &)> damage;
        // ReadFromFile covers the header and its data only. Damage further on leaves it successful
        // and must be caught by SkipAttachments.
        bool header_reads;
    } cases[] = {
        {"header size 499", [](Bytes &b) { Put32(b, 0, 499); }, false},
        {"data over 10 MiB", [](Bytes &b) { Put32(b, 492, 10485761); }, false},
        {"data cut short", [](Bytes &b) { b.resize(502); }, false},
        {"attachment size word 43", [](Bytes &b) { Put32(b, 503, 43); }, true},
        {"attachment over 10 MiB", [](Bytes &b) { Put32(b, 543, 10485761); }, true},
        {"attachment bytes cut", [](Bytes &b) { b.resize(b.size() - 1); }, true},
        {"attachment header cut", [](Bytes &b) { b.resize(520); }, true},
    };
    std::string path = Root() + "/damaged.dat";
    for (const Case &c : cases) {
        Bytes b = good;
        c.damage(b);
        WriteBytes(path, b);
        CDataFile f;
        ASSERT_TRUE(f.Open(path, O_RDONLY));
        CFileEvent e;
        // This file has no version word, so the record starts at 0. After a successful read, at is
        // where the attachments begin.
        off_t at = 0;
        EXPECT_EQ(c.header_reads, CFileEvent::ReadFromFile(&e, f, at)) << c.what;
        if (c.header_reads) {
            EXPECT_FALSE(CFileEvent::SkipAttachments(f, at, e.m_nAttachmentCount)) << c.what;
        }
        bool damaged = false;
        Bytes with_version = {1, 0, 0, 0};
        Append(with_version, b);
        WriteBytes(path, with_version);
        f.Open(path, O_RDONLY);
        // The same damage behind a version word: no whole record is found, so the end of the sound
        // part is 4, directly after that word.
        EXPECT_EQ(4, SequentialWholeEnd(f, 0, f.Size(), damaged)) << c.what;
    }
}

TEST_F(FileEvent, StoredAttachmentPaths)
{
    std::string data = DataDir();
    // The servers flag chooses the tree and the code chooses the folder in it. Attachments and the
    // event's own folder can part ways: code 310 puts the first under products_status and the
    // second under base_events. For code 101 the file is always products.xml, whatever the guid.
    struct Case {
        bool servers;
        uint32_t code;
        std::string hwid;
        std::string guid;
        int index;
        std::string path;
        std::string folder;
    } cases[] = {
        {true, 301, "hw", "g1", 1, "servers/hw/agent_status/g1_1.att", "servers/hw/agent_status/g1/"},
        {false, 101, "hw", "g2", 1, "agents/hw/products_status/products.xml", "agents/hw/products_status/g2/"},
        {false, 310, "hw", "g3", 2, "agents/hw/products_status/g3_2.att", "agents/hw/base_events/g3/"},
        {true, 201, "", "g4.xml", 1, "servers/policies_status/g4.xml_1.att", "servers/policies_status/g4/"},
        {true, 2001, "hw", "g5", 3, "servers/hw/base_events/g5_3.att", "servers/hw/base_events/g5/"},
        {true, 2001, "../x", "g6", 1, "", ""},
        {true, 2001, "hw", "..", 1, "", ""},
        {true, 2001, "hw", "a\\b", 1, "", ""},
        // Control characters split no path: the store keeps them as it always did.
        {true, 2001, "hw", "g\t8", 1, "servers/hw/base_events/g\t8_1.att", "servers/hw/base_events/g\t8/"},
        {true, 2001, "h\x01w", "g9", 1, "servers/h\x01w/base_events/g9_1.att", "servers/h\x01w/base_events/g9/"},
    };
    for (const Case &c : cases) {
        CFileEvent e;
        e.m_uCode = c.code;
        e.m_szHardwareId = W(c.hwid);
        e.m_szEventGuid = W(c.guid);
        std::string path = N(CFileEvent::StoredAttachmentPath(c.servers, e, c.index));
        std::string folder = N(CFileEvent::StoredEventFolder(c.servers, e));
        // An id that could lead out of its folder gives an empty path, not the bare data folder,
        // so a caller can tell a refusal from a place to write to.
        EXPECT_EQ(c.path.empty() ? "" : data + c.path, path) << c.guid;
        EXPECT_EQ(c.folder.empty() ? "" : data + c.folder, folder) << c.guid;
    }
    CFileEvent e;
    e.m_uCode = 2001;
    e.m_szHardwareId = L"hw";
    e.m_szEventGuid = L"g7";
    // Two attachments are announced but only the first is created; the removal still has to
    // succeed.
    e.m_nAttachmentCount = 2;
    // File takes paths below Root, so the root and the slash after it are cut off the full path.
    std::string first = File(N(CFileEvent::StoredAttachmentPath(true, e, 1)).substr(Root().size() + 1), "1");
    // A file inside the event's folder makes sure that the folder goes together with its contents.
    File(N(CFileEvent::StoredEventFolder(true, e)).substr(Root().size() + 1) + "x", "x");
    EXPECT_TRUE(CFileEvent::RemoveStoredFiles(true, e));
    EXPECT_EQ(-1, SizeOf(first));
    EXPECT_EQ(-1, SizeOf(N(CFileEvent::StoredEventFolder(true, e))));
}

} // namespace
