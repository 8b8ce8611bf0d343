// What a hostile or broken peer can send: every row must end in its
// messaging exception, with no attachment file left behind.
#include "agent-messaging/tests/memory_connection.h"

#include <agentfw/exceptions.h>
#include <agentmsg/msg_exceptions.h>
#include <agentmsg/msg_system.h>
#include <agentmsg/xml_method.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

using msg_test::MemoryConnection;

namespace {

// The empty line ends the HTTP head, and the DIME records follow it directly.
const std::string kHttp = "POST / HTTP/1.1\r\nContent-Type: application/dime\r\n\r\n";
// The type that Soap announces by default. It leads to CXMLMethod, as the cast in the last test
// confirms.
const std::string kMethodGuid = "94817630-6001-4fa9-995a-5e9ca4c7b5e6";

// Two bytes, the high one first; bits above the lower 16 are lost.
std::string Be16(uint32_t v)
{
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The high half comes first: (16 << 20) + 1 is 0x01000001 and gives the bytes 01 00 00 01.
std::string Be32(uint32_t v)
{
    return Be16(v >> 16) + Be16(v & 0xFFFF);
}

// Fills up with zeros to a multiple of four: 5 bytes become 8, while 4 stay 4 and none stay none.
std::string Padded(std::string s)
{
    s.resize((s.size() + 3) / 4 * 4, '\0');
    return s;
}

// Type, length and data. The padding is left to Record, which pads the options as a whole, so this
// suits records with a single option.
std::string Option(uint16_t type, const std::string &data)
{
    return Be16(type) + Be16(static_cast<uint32_t>(data.size())) + data;
}

// One record built field by field; `options_length` < 0 announces the
// options' own length.
std::string Record(bool mb, bool me, const std::string &options, const std::string &type, uint32_t data_length,
                   const std::string &data, int options_length = -1)
{
    std::string out;
    // The two low flags mark the first (4) and the last (2) record of a message; a record that is
    // both starts with 0x0E.
    out.push_back(static_cast<char>(0x08 | (mb ? 4 : 0) | (me ? 2 : 0)));
    out.push_back(0x10);
    // The header has 12 bytes, and its lengths count the fields without their padding. Announcing
    // another options length lets a row contradict the bytes that follow.
    out += Be16(options_length < 0 ? static_cast<uint32_t>(options.size()) : static_cast<uint32_t>(options_length));
    // The zero is the length of DIME's own ID field, which stays empty because attachments carry
    // their identifier in option 20000.
    out += Be16(0) + Be16(static_cast<uint32_t>(type.size())) + Be32(data_length);
    // Options and type are padded but the data is not, so the next record starts right after the
    // last data byte.
    return out + Padded(options) + Padded(type) + data;
}

// Builds the first record of a message, with the body's type GUID in option 20002, ended by a
// zero.
std::string Soap(bool me, const std::string &envelope, const std::string &guid = kMethodGuid)
{
    // An empty guid leaves the option out. To send an option whose text is empty, a row passes a
    // string of one zero byte.
    std::string options = guid.empty() ? "" : Option(20002, guid + std::string(1, '\0'));
    return Record(true, me, options, "application/soap+xml", static_cast<uint32_t>(envelope.size()), envelope);
}

// Builds a record that follows the envelope, so it never has the first-record flag. The identifier
// ends in a zero, like the GUID in Soap.
std::string Attachment(bool me, const std::string &id, const std::string &data)
{
    return Record(false, me, Option(20000, id + std::string(1, '\0')), "application/binary",
                  static_cast<uint32_t>(data.size()), data);
}

// A small envelope that the reader accepts, with one method and one parameter, so that a row using
// it fails for the reason the row names.
const std::string kEnvelope = "<s:Envelope xmlns:s=\"" AGENTMSG_SOAP_ENVELOPE_NS "\"><s:Body>"
                              "<method id=\"2\"><param name=\"r\" type=\"int32\">1</param></method>"
                              "</s:Body></s:Envelope>";

// The exception a row must end in: a plain CException, a CSocketException, a CXmlException, or the
// SystemException that CGuid throws for a bad text.
enum class Fails { Message, Socket, Xml, Guid };

// Counts the entries whose names do not start with a dot. A folder that cannot be opened counts as
// empty.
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

// Gives each test an attachments folder of its own, so that FilesIn sees only files the reader
// stored in that test.
class HostileReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = install_.path("in");
        mkdir(dir_.c_str(), 0700);
        system_.SetAttachmentsDirectory(std::wstring(dir_.begin(), dir_.end()).c_str());
        // With this type registered, messages get as far as the parsing of a method body, which
        // the row with deeply nested parameters needs.
        system_.RegisterObject(CXMLMethod::m_szObjectUid, &CXMLMethod::CreateObject);
    }

    vt_test::TempInstall install_;
    std::string dir_;
    msgsys::CMessagingSystem system_;
};

// All rows go through the same messaging system, so each one also shows that the failure before it
// left nothing behind that disturbs the next.
TEST_F(HostileReader, EveryBrokenMessageEndsInItsExceptionAndLeavesNoFile)
{
    std::string many = kHttp + Soap(false, kEnvelope);
    // Runs from 0 to 10000 inclusive, which makes 10001 attachments, one more than the limit. The
    // identifiers differ, so none is dropped as a repeat.
    for (int i = 0; i <= 10000; ++i)
        many += Attachment(i == 10000, std::to_string(i), "");

    // Each entity holds ten references to the one before it, so l9 would expand to 10^9 copies of
    // "lol", about 3 GB, from a text of a few hundred bytes.
    std::string laughs = "<!DOCTYPE l [<!ENTITY l0 \"lol\">";
    for (int i = 1; i <= 9; ++i)
        laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
            std::string refs;
            for (int k = 0; k < 10; ++k)
                refs += "&l" + std::to_string(i - 1) + ";";
            return refs;
        }() + "\">";
    laughs += "]><l>&l9;</l>";
    // 100000 start tags take only 300 KB, far below the envelope limit, so the size check does not
    // hide the error meant here.
    std::string open_deep;
    for (int i = 0; i < 100000; ++i)
        open_deep += "<a>";
    // Each param is closed again, so the XML is well formed and the rejection has to come from the
    // limit on nesting.
    std::string deep_params = "<s:Envelope xmlns:s=\"" AGENTMSG_SOAP_ENVELOPE_NS "\"><s:Body><method id=\"1\">";
    for (int i = 0; i < 20000; ++i)
        deep_params += "<param name=\"p\" type=\"struct\">";
    for (int i = 0; i < 20000; ++i)
        deep_params += "</param>";
    deep_params += "</method></s:Body></s:Envelope>";

    struct Row {
        const char *what;
        // The cuts are counted from the start of a record. Soap's has a 12-byte header, 44 bytes
        // of options and 20 of type: 7 ends inside the header, 20 inside the options, and 100
        // after 24 bytes of envelope. The attachment cut at 60 has 40 bytes before its data, so 20
        // of its 100 bytes arrive. Of the two option rows, one announces 40 bytes where 4 follow,
        // the other 1 byte where none is left.
        std::string bytes;
        Fails fails;
        const wchar_t *message; // for Fails::Message
    } rows[] = {
        {"status line", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", Fails::Message,
         L"Bad HTTP header"},
        {"short status line, then close", "HTTP/1.1 404 x\r\n\r\n", Fails::Message, L"Bad HTTP header"},
        {"request line cut short", kHttp.substr(0, 20), Fails::Socket, nullptr},
        {"nothing after the request line", kHttp, Fails::Socket, nullptr},
        {"record header cut short", kHttp + Soap(true, kEnvelope).substr(0, 7), Fails::Socket, nullptr},
        {"options cut short", kHttp + Soap(true, kEnvelope).substr(0, 20), Fails::Socket, nullptr},
        {"envelope cut short", kHttp + Soap(true, kEnvelope).substr(0, 100), Fails::Socket, nullptr},
        {"option past the announced options",
         kHttp + Record(true, true, Be16(20002) + Be16(40) + std::string(4, 'x'), "t", 0, "", 8), Fails::Message,
         L"DIME option runs past its header"},
        {"option length past a short area",
         kHttp + Record(true, true, Be16(20002) + Be16(1), "t", 0, "", 4), Fails::Message,
         L"DIME option runs past its header"},
        {"envelope over 16 MiB", kHttp + Record(true, true, "", "t", (16u << 20) + 1, ""), Fails::Message,
         L"Envelope too large"},
        {"attachment over 1 GiB",
         kHttp + Soap(false, kEnvelope) + Record(false, true, Option(20000, std::string("0", 2)), "t", (1u << 30) + 1, ""),
         Fails::Message, L"Attachment too large"},
        {"huge announced length", kHttp + Record(true, true, "", "t", 0xFFFFFFFFu, "x"), Fails::Message,
         L"Envelope too large"},
        {"attachment without identifier",
         kHttp + Soap(false, kEnvelope) + Attachment(false, "0", "abc") + Record(false, true, "", "t", 3, "abc"),
         Fails::Message, L"Attachment without identifier"},
        {"identifier that is no UTF-8",
         kHttp + Soap(false, kEnvelope) + Attachment(true, "\xff\xfe", "abc"), Fails::Message,
         L"Invalid attachment indentifier"},
        {"second envelope", kHttp + Soap(false, kEnvelope) + Soap(true, kEnvelope), Fails::Message,
         L"Unexpected DIME record"},
        {"more than 10 000 attachments", many, Fails::Message, L"Too many attachments"},
        {"closed inside an attachment",
         kHttp + Soap(false, kEnvelope) + Attachment(false, "0", "first") +
             Attachment(true, "1", std::string(100, 'z')).substr(0, 60),
         Fails::Socket, nullptr},
        {"closed after an attachment", kHttp + Soap(false, kEnvelope) + Attachment(false, "0", "first"),
         Fails::Socket, nullptr},
        {"malformed envelope", kHttp + Soap(true, "<a><b></a>"), Fails::Xml, nullptr},
        {"envelope that is not XML at all", kHttp + Soap(true, std::string(50, '\x01')), Fails::Xml, nullptr},
        {"entities that expand without bound", kHttp + Soap(true, laughs), Fails::Xml, nullptr},
        {"elements nested deep and left open", kHttp + Soap(true, open_deep),
         Fails::Xml, nullptr},
        {"method parameters nested without bound", kHttp + Soap(true, deep_params), Fails::Message,
         L"Method parameters nested too deeply"},
        {"type GUID that does not parse", kHttp + Soap(true, kEnvelope, "{not a guid}"), Fails::Guid, nullptr},
        {"empty type GUID", kHttp + Soap(true, kEnvelope, std::string(1, '\0')), Fails::Guid, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // Pieces of at most 4096 bytes make the longer messages arrive in several receives.
        MemoryConnection connection(row.bytes, 4096);
        // The socket and XML handlers stand before the one for CException, so that those errors
        // are told apart from a plain messaging error.
        try {
            // Should a message come back after all, it is deleted and the row fails.
            delete system_.ReceiveMessage(&connection);
            ADD_FAILURE() << "accepted";
        } catch (const msgsys::CSocketException &) {
            EXPECT_EQ(row.fails, Fails::Socket);
        } catch (const msgsys::CXmlException &) {
            EXPECT_EQ(row.fails, Fails::Xml);
        } catch (const msgsys::CException &e) {
            EXPECT_EQ(row.fails, Fails::Message);
            // Rows that expect another kind of failure have no text to compare.
            if (row.message != nullptr) {
                EXPECT_STREQ(e.GetMessage(), row.message);
            }
            EXPECT_EQ(e.GetCode(), -1);
        } catch (const SystemException &) {
            EXPECT_EQ(row.fails, Fails::Guid);
        }
        // This matters most for rows where a whole attachment arrived before the failure, such as
        // "closed after an attachment": its file must be gone too.
        EXPECT_EQ(FilesIn(dir_), 0u);
    }
}

TEST_F(HostileReader, ABrokenEnvelopeReportsTheParsersMessageAndLine)
{
    // The envelope breaks off in its third line.
    std::string envelope = "\r\n<soap:Envelope xmlns:soap=\"" AGENTMSG_SOAP_ENVELOPE_NS "\">\r\n\t<soap:Header>";
    MemoryConnection connection(kHttp + Soap(true, envelope));
    try {
        delete system_.ReceiveMessage(&connection);
        ADD_FAILURE();
    } catch (const msgsys::CXmlException &e) {
        EXPECT_STREQ(e.GetMessage(), L"no element found (line 3)");
        EXPECT_NE(e.GetCode(), 0);
    }
}

// The first attachment of an identifier wins, as with AddAttachment, and the message is still
// accepted.
TEST_F(HostileReader, ASecondAttachmentOfTheSameIdentifierIsDropped)
{
    MemoryConnection connection(kHttp + Soap(false, kEnvelope) + Attachment(false, "same", "first") +
                                Attachment(true, "same", "second"));
    std::unique_ptr<msgsys::CMessage> message(system_.ReceiveMessage(&connection));
    // The body needs an owner of its own, because deleting the message does not delete it.
    std::unique_ptr<msgsys::CObject> body(message->GetObject());
    auto *method = dynamic_cast<CXMLMethod *>(body.get());
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->Parameters().size(), 1u);
    ASSERT_EQ(message->GetAttachments()->size(), 1u);
    EXPECT_EQ(FilesIn(dir_), 1u); // the second file of "same" is never kept
    wchar_t path[512];
    message->GetAttachmentFile(L"same", path, 512);
    // Narrows the path character by character, which works for ASCII paths.
    FILE *f = fopen(std::string(path, path + wcslen(path)).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Zeroed, and read one byte short of its size, so the text always ends in a zero.
    char text[16] = {};
    fread(text, 1, sizeof text - 1, f);
    fclose(f);
    EXPECT_STREQ(text, "first");
    // The message was accepted, so its file is still on disk and the test removes it through the
    // message.
    message->RemoveAttachmentFiles();
}

} // namespace
