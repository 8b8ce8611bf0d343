// Exact bytes of the management link. The vectors below are written by hand
// from the record layout (never produced by the writer): the writer's output
// must equal each, and the reader must decode each.
#include "agent-messaging/tests/memory_connection.h"

#include <agentfw/exceptions.h>
#include <agentfw/portability.h>
#include <agentmsg/msg_exceptions.h>
#include <agentmsg/msg_system.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

using msg_test::MemoryConnection;

namespace {

// Takes int because a braced list of char would reject values such as 0xF9 where char is signed.
// Going through push_back keeps zero bytes, at which a string built from a literal would end.
std::string Bytes(std::initializer_list<int> list)
{
    std::string out;
    for (int b : list)
        out.push_back(static_cast<char>(b));
    return out;
}

// The fixed texts of the envelope, copied from the wire description.
const std::string kHttp = "POST / HTTP/1.1\r\nContent-Type: application/dime\r\n\r\n";
const std::string kSoapBegin =
    "\r\n<soap:Envelope xmlns:soap=\"http://www.w3.org/2002/12/soap-envelope\">\r\n\t<soap:Header>";
const std::string kRoutingBegin = "\r\n\t\t<ws-routing:path xmlns:ws-routing=\"http://schemas.xmlsoap.org/rp/\">";
const std::string kRoutingEnd = "\r\n\t\t</ws-routing:path>";
const std::string kBodyBegin = "\r\n\t</soap:Header>\r\n\t<soap:Body>";
const std::string kEnd = "</soap:Body>\r\n</soap:Envelope>\r\n";
const std::string kSoapType = "application/soap+xml";       // 20 bytes: no padding
const std::string kBinaryType = "application/binary";       // 18 bytes: two zero bytes follow
const std::string kPad2 = Bytes({0, 0});

// The envelope of a message without routing texts around `body`.
std::string Envelope(const std::string &body)
{
    // The fixed parts come to 242 bytes. An empty body therefore gives 242, and the seven bytes of
    // <ping/> give 249, which are the DATA_LENGTH values in the vectors below.
    return kSoapBegin + kRoutingBegin + kRoutingEnd + kBodyBegin + body + kEnd;
}

// A body object of a fixed type that writes fixed XML and records what the
// reader hands it.
class RecordingBody : public msgsys::CObject {
public:
    // The default kind is in upper case while the vectors hold lower case, so a test that uses the
    // default also checks that the writer changes the case.
    explicit RecordingBody(const wchar_t *kind = L"0BADC0DE-1234-4ABC-8DEF-0123456789AB", std::string xml = "<ping/>")
        : kind_(kind), xml_(std::move(xml))
    {
    }
    const wchar_t *GetKind() override { return kind_; }
    // The pointer refers to xml_ and stays valid only as long as this object does.
    const char *XmlEncode() override { return xml_.c_str(); }
    void XmlBeginDecoding() override { trace += L"begin;"; }
    void XmlEndDecoding() override { trace += L"end;"; }
    void XmlStartNamespace(const wchar_t *prefix, const wchar_t *ns) override
    {
        trace += L"ns(" + std::wstring(prefix) + L"=" + ns + L");";
    }
    void XmlEndNamespace(const wchar_t *prefix) override { trace += L"/ns(" + std::wstring(prefix) + L");"; }
    // The attributes come as one flat array of alternating names and values, ended by a null name,
    // so the loop moves two entries at a time. The count starts again at each element and so
    // describes the last one opened.
    void XmlStartElement(const wchar_t *name, const wchar_t *const *attributes) override
    {
        trace += L"<" + std::wstring(name);
        attribute_count = 0;
        for (const wchar_t *const *a = attributes; a[0] != nullptr; a += 2, ++attribute_count)
            trace += L" " + std::wstring(a[0]) + L"=" + a[1];
        trace += L">";
        last_name = name;
    }
    void XmlEndElement(const wchar_t *name) override { trace += L"</" + std::wstring(name) + L">"; }
    // Text is kept out of the trace and appended, so the result is the same whether it arrives in
    // one call or in several. The length comes from count, not from a terminator.
    void XmlCData(const wchar_t *text, int count) override { text_seen.append(text, static_cast<size_t>(count)); }

    std::wstring trace;
    std::wstring text_seen;
    std::wstring last_name;
    int attribute_count = 0;

private:
    // Only the pointer is stored, so the text passed to the constructor must outlive the object.
    // The tests pass literals.
    const wchar_t *kind_;
    std::string xml_;
};

// Factory registered for the test GUID. The object is created with new, and the test that fetches
// it through GetObject() becomes its owner.
msgsys::CObject *CreateTestBody()
{
    return new RecordingBody;
}

std::string WriteFile(const std::string &path, const std::string &content)
{
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the path is returned. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Widens byte by byte, which is right for ASCII only; the other direction below goes through
// UTF-8.
std::wstring Wide(const std::string &s)
{
    return std::wstring(s.begin(), s.end());
}

std::string Narrow(const std::wstring &s)
{
    std::string out;
    WideToUtf8(out, s.c_str(), s.size());
    return out;
}

std::string ReadFile(const std::wstring &path)
{
    std::ifstream in(Narrow(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names that start with a dot are skipped, which leaves out the entries for the folder itself and
// its parent. A folder that cannot be opened counts as 0.
size_t FilesIn(const std::string &dir)
{
    size_t n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

// The messaging system and an attachments folder of its own.
class Wire : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder belongs to this fixture object, so FilesIn() sees only what the current test
        // has received.
        dir_ = install_.path("attachments");
        mkdir(dir_.c_str(), 0700);
        system_.SetAttachmentsDirectory(Wide(dir_).c_str());
        system_.RegisterObject(L"0badc0de-1234-4abc-8def-0123456789ab", &CreateTestBody);
    }

    // Reads one message from `bytes` and owns it with its body.
    struct Received {
        // Message and body have separate owners here, because deleting the message does not delete
        // the body that GetObject() returned.
        std::unique_ptr<msgsys::CMessage> message;
        std::unique_ptr<msgsys::CObject> body;
        // Null both when there is no body and when it has another type, so callers assert on it
        // before use.
        RecordingBody *test_body() const { return dynamic_cast<RecordingBody *>(body.get()); }
    };
    Received Read(const std::string &bytes, size_t piece = static_cast<size_t>(-1))
    {
        MemoryConnection connection(bytes, piece);
        Received r;
        r.message.reset(system_.ReceiveMessage(&connection));
        r.body.reset(r.message->GetObject());
        // Every byte has to be used up: on a shared connection, leftover bytes would be taken for
        // the start of the next message.
        EXPECT_EQ(connection.Consumed(), bytes.size());
        return r;
    }

    // Each call has a connection of its own, so the result holds the bytes of this one message and
    // nothing sent earlier.
    std::string Written(msgsys::CMessage &message)
    {
        MemoryConnection connection;
        system_.SendMessage(&connection, message);
        return connection.Sent();
    }

    // Members are destroyed in reverse order, so system_ goes before install_, which supplies the
    // folder it writes to.
    vt_test::TempInstall install_;
    std::string dir_;
    msgsys::CMessagingSystem system_;
};

TEST_F(Wire, MessageWithoutAttachmentsIsOneRecord)
{
    const std::string envelope = Envelope("<ping/>");
    ASSERT_EQ(envelope.size(), 249u);
    // The first byte carries the version in its upper five bits: 1 << 3 is 8, MB adds 4 and ME
    // adds 2, which makes 0x0E. The option takes 2 bytes for its number, 2 for its length and 37
    // of data, so OPTIONS_LENGTH is 41. The three bytes that pad it to 44 are not counted.
    const std::string vector = kHttp +
        Bytes({0x0E,       // VERSION 1, MB 1, ME 1, CF 0
               0x10,       // TYPE_T 1 (media type)
               0x00, 0x29, // OPTIONS_LENGTH 41
               0x00, 0x00, // ID_LENGTH 0
               0x00, 0x14, // TYPE_LENGTH 20
               0x00, 0x00, 0x00, 0xF9, // DATA_LENGTH 249
               0x4E, 0x22, // option 20002: the body's type GUID
               0x00, 0x25}) + // its 37 bytes: 36 characters and a zero
        "0badc0de-1234-4abc-8def-0123456789ab" + Bytes({0x00, 0x00, 0x00, 0x00}) + // zero, then 3 of padding
        kSoapType + envelope;

    RecordingBody body;
    msgsys::CMessage message;
    message.SetObject(&body);
    EXPECT_EQ(Written(message), vector);

    // The same bytes are read with two piece sizes, as the result must not depend on how the
    // stream is portioned.
    for (size_t piece : {static_cast<size_t>(-1), static_cast<size_t>(1)}) {
        Received r = Read(vector, piece);
        ASSERT_NE(r.test_body(), nullptr);
        EXPECT_EQ(r.test_body()->trace, L"begin;<ping></ping>end;");
        EXPECT_EQ(r.message->GetAttachments(), nullptr);
    }
}

TEST_F(Wire, TwoAttachmentsInIdentifierOrderMarkOnlyTheLastAsEnd)
{
    // The first bytes of the three records are 8 + 4, 8 and 8 + 2: only the envelope begins the
    // message and only the last attachment ends it. A receiver relies on the final mark to know
    // when to stop reading, so it must not appear earlier. DATA_LENGTH also leaves out padding, as
    // in the empty envelope with its 242 bytes.
    const std::string vector = kHttp +
        Bytes({0x0C, 0x10,             // MB 1, ME 0; TYPE_T 1
               0x00, 0x00, 0x00, 0x00, // no options (no body object), no ID
               0x00, 0x14,             // TYPE_LENGTH 20
               0x00, 0x00, 0x00, 0xF2}) + // DATA_LENGTH 242
        kSoapType + Envelope("") +
        Bytes({0x08, 0x10,             // MB 0, ME 0
               0x00, 0x06, 0x00, 0x00, // OPTIONS_LENGTH 6, ID_LENGTH 0
               0x00, 0x12,             // TYPE_LENGTH 18
               0x00, 0x00, 0x00, 0x05, // DATA_LENGTH 5
               0x4E, 0x20, 0x00, 0x02, 'C', 0x00, // option 20000 "C" and its zero
               0x00, 0x00}) +          // padding of the options to 8
        kBinaryType + kPad2 + "12345" +
        Bytes({0x0A, 0x10,             // MB 0, ME 1
               0x00, 0x06, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x03,
               0x4E, 0x20, 0x00, 0x02, 'a', 0x00, 0x00, 0x00}) +
        kBinaryType + kPad2 + "xyz";

    msgsys::CMessage message;
    // Added as "a" and then "C" but written the other way round: identifiers are ordered by
    // character value, and 'C' (0x43) comes before 'a' (0x61). Neither the order of adding nor a
    // comparison without case would give this vector.
    message.AddAttachment(Wide(WriteFile(install_.path("lower"), "xyz")).c_str(), L"a");
    message.AddAttachment(Wide(WriteFile(install_.path("upper"), "12345")).c_str(), L"C");
    EXPECT_EQ(Written(message), vector);

    Received r = Read(vector, 3);
    EXPECT_EQ(r.body, nullptr);
    ASSERT_NE(r.message->GetAttachments(), nullptr);
    ASSERT_EQ(r.message->GetAttachments()->size(), 2u);
    EXPECT_EQ(ReadFile(r.message->GetAttachments()->at(L"C")), "12345");
    EXPECT_EQ(ReadFile(r.message->GetAttachments()->at(L"a")), "xyz");
    struct stat st {};
    ASSERT_EQ(stat(Narrow(r.message->GetAttachments()->at(L"a")).c_str(), &st), 0);
    // Received files may be read and written by their owner only, since they hold message content.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A search with rfind from position 0 can match only at the start, so this checks the
    // beginning of the path.
    EXPECT_EQ(Narrow(r.message->GetAttachments()->at(L"a")).rfind(dir_ + "/MSG", 0), 0u);
    // The map keeps only paths, so the files have to be removed by this call while the message
    // still exists.
    EXPECT_TRUE(r.message->RemoveAttachmentFiles());
    EXPECT_EQ(FilesIn(dir_), 0u);
}

TEST_F(Wire, EnvelopeDataIsNeverPaddedAndAnAttachmentMayBeEmpty)
{
    // The two tags take 5 + 6 = 11 bytes, so the body has 759 bytes and the envelope 242 + 759 =
    // 1001. That is one more than a multiple of four, so a writer that padded the data would add
    // three bytes and shift the next record.
    const std::string body = "<pad>" + std::string(759 - 11, 'x') + "</pad>";
    const std::string envelope = Envelope(body);
    ASSERT_EQ(envelope.size(), 1001u);
    const std::string vector = kHttp +
        Bytes({0x0C, 0x10, 0x00, 0x29, 0x00, 0x00, 0x00, 0x14,
               0x00, 0x00, 0x03, 0xE9, // DATA_LENGTH 1001
               0x4E, 0x22, 0x00, 0x25}) +
        "0badc0de-1234-4abc-8def-0123456789ab" + Bytes({0, 0, 0, 0}) + kSoapType + envelope +
        // The next record starts right after the 1001st byte.
        Bytes({0x0A, 0x10, 0x00, 0x06, 0x00, 0x00, 0x00, 0x12,
               0x00, 0x00, 0x00, 0x00, // DATA_LENGTH 0: an empty file
               0x4E, 0x20, 0x00, 0x02, '0', 0x00, 0x00, 0x00}) +
        kBinaryType + kPad2;

    RecordingBody sent_body(L"0badc0de-1234-4abc-8def-0123456789ab", body);
    msgsys::CMessage message;
    message.SetObject(&sent_body);
    message.AddAttachment(Wide(WriteFile(install_.path("empty"), "")).c_str(), L"0");
    EXPECT_EQ(Written(message), vector);

    Received r = Read(vector);
    ASSERT_NE(r.test_body(), nullptr);
    EXPECT_EQ(r.test_body()->text_seen, Wide(std::string(759 - 11, 'x')));
    // The path is written into the caller's buffer, whose size is passed along in characters.
    wchar_t path[512];
    r.message->GetAttachmentFile(L"0", path, 512);
    EXPECT_EQ(ReadFile(path), "");
    r.message->RemoveAttachmentFiles();
}

TEST_F(Wire, RoutingTextsGoIntoTheHeaderAndTheReaderIgnoresThem)
{
    // The routing elements add 224 bytes to the 242 of a bare envelope, which gives 466 or 0x1D2.
    // The two via elements share one fwd element and keep the order in which they were added.
    const std::string envelope = kSoapBegin + kRoutingBegin +
        "\r\n\t\t\t<ws-routing:from>urn:agent</ws-routing:from>"
        "\r\n\t\t\t<ws-routing:to>urn:server</ws-routing:to>"
        "\r\n\t\t\t<ws-routing:fwd>"
        "\r\n\t\t\t\t<ws-routing:via>hop1</ws-routing:via>"
        "\r\n\t\t\t\t<ws-routing:via>hop2</ws-routing:via>"
        "\r\n\t\t\t</ws-routing:fwd>" +
        kRoutingEnd + kBodyBegin + kEnd;
    ASSERT_EQ(envelope.size(), 466u);
    const std::string vector = kHttp +
        Bytes({0x0E, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14,
               0x00, 0x00, 0x01, 0xD2}) + // DATA_LENGTH 466
        kSoapType + envelope;

    // Without a body object there is no type option, so OPTIONS_LENGTH is 0 and the media type
    // follows the fixed header directly.
    msgsys::CMessage message;
    message.SetFrom(L"urn:agent");
    message.SetTo(L"urn:server");
    message.AddVia(L"hop1");
    message.AddVia(L"hop2");
    EXPECT_EQ(Written(message), vector);

    Received r = Read(vector);
    EXPECT_EQ(r.body, nullptr);
    EXPECT_TRUE(r.message->GetFrom().empty());
}

TEST_F(Wire, TheTypeComesFromTheFirstOptionWhateverItsNumber)
{
    // Option 7 instead of 20002, then a second message on the same stream
    // whose type nobody registered: its envelope is still read to its end.
    const std::string body = "<ping/>";
    std::string first = kHttp +
        Bytes({0x0E, 0x10, 0x00, 0x29, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0xF9, 0x00, 0x07, 0x00, 0x25}) +
        "0badc0de-1234-4abc-8def-0123456789ab" + Bytes({0, 0, 0, 0}) + kSoapType + Envelope(body);
    std::string second = kHttp +
        Bytes({0x0E, 0x10, 0x00, 0x29, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0xF9, 0x4E, 0x22, 0x00, 0x25}) +
        "11111111-2222-3333-4444-555555555555" + Bytes({0, 0, 0, 0}) + kSoapType + Envelope(body);
    // Both messages go through one connection and one system. If the first were read too far or
    // not far enough, the second would not start at its own header.
    MemoryConnection connection(first + second);
    std::unique_ptr<msgsys::CMessage> a(system_.ReceiveMessage(&connection));
    std::unique_ptr<msgsys::CObject> a_body(a->GetObject());
    ASSERT_NE(dynamic_cast<RecordingBody *>(a_body.get()), nullptr);
    std::unique_ptr<msgsys::CMessage> b(system_.ReceiveMessage(&connection));
    // Nothing has to be freed for the second message, because without a registered type it has no
    // body object.
    EXPECT_EQ(b->GetObject(), nullptr);
    EXPECT_EQ(connection.Consumed(), first.size() + second.size());
}

TEST_F(Wire, OnlyTheBodyOfTheEnvelopeNamespaceReachesTheBodyObject)
{
    // The option block is the same in each case: 4 bytes of number and length, 37 of data and 3 of
    // padding, 44 in all.
    const std::string type = Bytes({0x4E, 0x22, 0x00, 0x25}) + "0badc0de-1234-4abc-8def-0123456789ab" +
                             Bytes({0, 0, 0, 0});
    // The header's <x/> and the <after/> behind the body must not show up in a trace. Names in a
    // namespace arrive as the namespace, a bar and the local name. In the last case no body opens,
    // yet the begin and end calls still come. The text "t" is missing from the first trace because
    // the recorder keeps text separately.
    struct {
        const char *envelope;
        const wchar_t *trace;
    } cases[] = {
        // "Body" and "body" in the envelope namespace both open the body.
        {"<e:Envelope xmlns:e=\"" AGENTMSG_SOAP_ENVELOPE_NS "\"><e:Header><x/></e:Header><e:body><a k=\"v\">t</a>"
         "</e:body></e:Envelope>",
         L"begin;<a k=v></a>end;"},
        {"<e:Envelope xmlns:e=\"" AGENTMSG_SOAP_ENVELOPE_NS "\"><e:Body><a/></e:Body><after/></e:Envelope>",
         L"begin;<a></a>end;"},
        // A Body of another namespace is an ordinary element; so are
        // namespaced names inside the body, and declarations there pass on.
        {"<e:Envelope xmlns:e=\"" AGENTMSG_SOAP_ENVELOPE_NS "\"><e:Body><o:Body xmlns:o=\"urn:o\"/></e:Body>"
         "</e:Envelope>",
         L"begin;ns(o=urn:o);<urn:o|Body></urn:o|Body>/ns(o);end;"},
        {"<Body><a/></Body>", L"begin;end;"},
    };
    for (const auto &c : cases) {
        std::string envelope = c.envelope;
        // DATA_LENGTH is written with the high byte first. Its upper two bytes are fixed at zero,
        // which is enough for envelopes below 65536 bytes such as these.
        std::string bytes = kHttp + Bytes({0x0E, 0x10, 0x00, 0x29, 0x00, 0x00, 0x00, 0x14}) +
                            Bytes({0, 0, static_cast<int>(envelope.size() >> 8), static_cast<int>(envelope.size() & 0xFF)}) +
                            type + kSoapType + envelope;
        Received r = Read(bytes);
        ASSERT_NE(r.test_body(), nullptr);
        EXPECT_EQ(r.test_body()->trace, c.trace) << c.envelope;
    }
}

TEST_F(Wire, LongNamesAttributeListsAndTextsArePassedWhole)
{
    // Names, attribute values and text alone come to 2 x 5000 + 12 x 5000 + 40000 = 110000 bytes.
    // That is more than two length bytes can hold, so the header below fills a third one.
    std::string name(5000, 'n');
    std::string element = "<" + name;
    for (int i = 0; i < 12; ++i)
        element += " a" + std::to_string(i) + "=\"" + std::string(5000, 'v') + "\"";
    element += ">" + std::string(40000, 't') + "</" + name + ">";
    std::string envelope = Envelope(element);
    std::string bytes = kHttp + Bytes({0x0E, 0x10, 0x00, 0x29, 0x00, 0x00, 0x00, 0x14}) +
                        Bytes({0x00, static_cast<int>(envelope.size() >> 16), static_cast<int>((envelope.size() >> 8) & 0xFF),
                               static_cast<int>(envelope.size() & 0xFF), 0x4E, 0x22, 0x00, 0x25}) +
                        "0badc0de-1234-4abc-8def-0123456789ab" + Bytes({0, 0, 0, 0}) + kSoapType + envelope;
    // With pieces of 1000 bytes, a single name or value is spread over several reads and has to be
    // joined again.
    Received r = Read(bytes, 1000);
    ASSERT_NE(r.test_body(), nullptr);
    EXPECT_EQ(r.test_body()->last_name, Wide(name));
    EXPECT_EQ(r.test_body()->attribute_count, 12);
    EXPECT_EQ(r.test_body()->text_seen, std::wstring(40000, L't'));
}

TEST_F(Wire, OneSystemWritesAndReadsMessagesInTurnAsFreshSystemsDo)
{
    // The writer and the reader keep buffers and the last body type from one
    // message to the next: nothing of one message may show in the next.
    RecordingBody large(L"0badc0de-1234-4abc-8def-0123456789ab",
                        "<big a=\"1\" b=\"2\" c=\"\xc3\xa9\">" + std::string(20000, 'x') + "</big>");
    RecordingBody small(L"0badc0de-1234-4abc-8def-0123456789ab", "<one k=\"v\"/>");
    RecordingBody braced(L"{11111111-2222-3333-4444-555555555555}", "<b/>");
    RecordingBody nil(L"00000000-0000-0000-0000-000000000000", "<n/>");
    // The order matters: the small body follows the large one, so leftovers of a longer buffer
    // would show, and the message without a body follows one with a type, so a type kept too long
    // would show. Large and small come again at the end, after other types were in use.
    msgsys::CObject *bodies[] = {&large, &small, &braced, nullptr, &nil, &large, &small};
    std::string stream;
    std::vector<std::string> alone;
    for (msgsys::CObject *body : bodies) {
        msgsys::CMessage message;
        message.SetObject(body);
        MemoryConnection connection;
        // A system that has handled nothing else supplies the reference bytes, and the shared
        // system_ must produce the same ones.
        msgsys::CMessagingSystem fresh;
        fresh.SendMessage(&connection, message);
        alone.push_back(connection.Sent());
        EXPECT_EQ(Written(message), alone.back());
        stream += alone.back();
    }
    MemoryConnection connection(stream);
    for (const std::string &bytes : alone) {
        std::unique_ptr<msgsys::CMessage> message(system_.ReceiveMessage(&connection));
        std::unique_ptr<msgsys::CObject> body(message->GetObject());
        msgsys::CMessagingSystem fresh;
        // Types are registered per system, so this one needs its own registration to create the
        // same bodies as system_.
        fresh.RegisterObject(L"0badc0de-1234-4abc-8def-0123456789ab", &CreateTestBody);
        MemoryConnection one(bytes);
        std::unique_ptr<msgsys::CMessage> expected(fresh.ReceiveMessage(&one));
        std::unique_ptr<msgsys::CObject> expected_body(expected->GetObject());
        // Both sides must agree on whether there is a body before either pointer is followed; a
        // type that nobody registered gives none.
        ASSERT_EQ(body == nullptr, expected_body == nullptr);
        if (body != nullptr) {
            auto *got = dynamic_cast<RecordingBody *>(body.get());
            auto *want = dynamic_cast<RecordingBody *>(expected_body.get());
            EXPECT_EQ(got->trace, want->trace);
            EXPECT_EQ(got->text_seen, want->text_seen);
        }
    }
    EXPECT_EQ(connection.Consumed(), stream.size());
}

TEST_F(Wire, WriterChecksTheHeaderItIsGiven)
{
    // Calls the header writer directly, so that it can be given headers which SendMessage would
    // not build from a message.
    msgsys::CMessagingSystemData data;
    MemoryConnection connection;
    struct {
        uint16_t version;
        uint32_t option_count;
        uint16_t option_length;
        bool options_missing;
        const wchar_t *message;
    } cases[] = {
        {1, 1, 0xFFFC, false, L"Too many options in DIME header"}, // 4 + 65532 > 65535
        {2, 0, 0, false, L"Invalid DIME version"},
        {1, 2, 0, true, L"Invalid DIME options"},
    };
    // Large enough for the longest option in the table, 0xFFFC bytes, so the option's pointer and
    // length fit together even though that header is refused.
    std::vector<unsigned char> payload(0xFFFF);
    for (const auto &c : cases) {
        // There is only one option object, so the case with a count of 2 goes with a null pointer
        // and never refers to a second one.
        msgsys::DimeOption option{20000, c.option_length, payload.data()};
        msgsys::DimeHeader header;
        header.version = c.version;
        header.option_count = c.option_count;
        header.pOptions = c.options_missing ? nullptr : &option;
        try {
            data.SendDimeHeader(header, connection);
            ADD_FAILURE() << "accepted";
        } catch (const msgsys::CException &e) {
            EXPECT_STREQ(e.GetMessage(), c.message);
            EXPECT_EQ(e.GetCode(), -1);
        }
    }
    // Each check has to come before the first byte is sent, because half a header would leave the
    // receiver out of step.
    EXPECT_EQ(connection.Sent(), "");
}

TEST_F(Wire, SendingFailuresLeaveTheConnectionUntouched)
{
    MemoryConnection connection;
    msgsys::CMessage message;
    RecordingBody bad(L"not-a-guid");
    message.SetObject(&bad);
    EXPECT_THROW(system_.SendMessage(&connection, message), SystemException);
    // Takes the bad body out again, so that the following failures come from the connection and
    // the attachment alone.
    message.SetObject(nullptr);
    try {
        system_.SendMessage(nullptr, message);
        ADD_FAILURE();
    } catch (const msgsys::CException &e) {
        EXPECT_STREQ(e.GetMessage(), L"No connection");
    }
    // The envelope is the first record on the wire, so an empty connection after this failure
    // shows that the missing file is noticed before the envelope is sent.
    message.AddAttachment(L"/nonexistent/file", L"0");
    EXPECT_THROW(system_.SendMessage(&connection, message), msgsys::CSystemException);
    EXPECT_EQ(connection.Sent(), "");

    // A remote exception travels as an empty body under its type, which no
    // receiver registers.
    system_.SendRemoteException(&connection, 5, L"m", L"d");
    Received r = Read(connection.Sent());
    EXPECT_EQ(r.body, nullptr);
    EXPECT_NE(connection.Sent().find("7786d885-fe61-457b-b76d-dbef32771bbe"), std::string::npos);
    EXPECT_NE(connection.Sent().find(kBodyBegin + kEnd), std::string::npos);
}

} // namespace
