/*
 * Tests the parts of a message without a connection: the attachment list, who owns the body, the
 * path and text that XML data objects see, and the values that exceptions carry. Messages and
 * documents are driven by direct calls, with the XML events made by hand in the order in which a
 * parser would report them.
 */
#include "agent-messaging/tests/memory_connection.h"

#include <agentmsg/msg_exceptions.h>
#include <agentmsg/msg_object.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Widens byte by byte, so it suits ASCII paths only.
std::wstring Wide(const std::string &s)
{
    return std::wstring(s.begin(), s.end());
}

// Runs the step and returns the text of the messaging exception it throws, or a marker when
// nothing is thrown. It also expects the code -1, so it does not fit exceptions that carry a
// system error number. Exceptions of other types pass through and fail the test.
std::wstring CatchMessage(const std::function<void()> &step)
{
    try {
        step();
    } catch (const msgsys::CException &e) {
        EXPECT_EQ(e.GetCode(), -1);
        return e.GetMessage();
    }
    return L"(nothing thrown)";
}

TEST(Message, AttachmentsAreLookedUpByIdentifier)
{
    msgsys::CMessage message;
    wchar_t path[16];
    EXPECT_EQ(CatchMessage([&] { message.GetAttachmentFile(L"0", path, 16); }), L"No attachments files");
    EXPECT_EQ(message.GetAttachments(), nullptr);

    message.AddAttachment(L"/p/b", L"b");
    message.AddAttachment(L"/p/a", L"a");
    message.AddAttachment(L"/p/C", L"C");
    message.AddAttachment(L"/p/other", L"a"); // the first path of an identifier stays
    std::vector<std::wstring> order;
    for (const auto &entry : *message.GetAttachments())
        order.push_back(entry.first);
    // The entries come sorted by character value and not in the order of adding: C is 67, a is 97
    // and b is 98.
    EXPECT_EQ(order, (std::vector<std::wstring>{L"C", L"a", L"b"}));

    message.GetAttachmentFile(L"a", path, 16);
    EXPECT_STREQ(path, L"/p/a");
    // The size counts the ending zero, so 3 leaves room for two characters of "/p/b".
    message.GetAttachmentFile(L"b", path, 3); // cut to fit, zero-ended
    EXPECT_STREQ(path, L"/p");
    // Lookup respects case, so A does not find the entry a.
    EXPECT_EQ(CatchMessage([&] { message.GetAttachmentFile(L"A", path, 16); }), L"Invalid attachment indentifier");
}

TEST(Message, RemovingAttachmentFilesReportsAFileThatStays)
{
    vt_test::TempInstall install;
    install.write_file("one", "1");
    install.write_file("two", "2");
    msgsys::CMessage message;
    EXPECT_TRUE(message.RemoveAttachmentFiles()); // nothing to remove
    message.AddAttachment(Wide(install.path("one")).c_str(), L"1");
    message.AddAttachment(L"/nonexistent/file", L"2");
    message.AddAttachment(Wide(install.path("two")).c_str(), L"3");
    // The missing second file makes the result false, yet the third is still deleted and the list
    // is cleared.
    EXPECT_FALSE(message.RemoveAttachmentFiles());
    EXPECT_EQ(message.GetAttachments(), nullptr);
    EXPECT_EQ(access(install.path("one").c_str(), F_OK), -1);
    EXPECT_EQ(access(install.path("two").c_str(), F_OK), -1);
}

// A message only points to its body. If it owned it, the body would be deleted twice here, once by
// each smart pointer.
TEST(Message, DeletingAMessageLeavesItsBodyAlive)
{
    auto body = std::make_unique<msg_test::RawBody>(L"k", "<x/>");
    auto message = std::make_unique<msgsys::CMessage>();
    message->SetObject(body.get());
    message.reset();
    EXPECT_STREQ(body->XmlEncode(), "<x/>");
}

// Writes each event into a log: + and the path for a start, - and the path with the text in
// brackets for an end.
class PathRecorder : public CXMLDataObject {
public:
    const wchar_t *GetKind() override { return L"k"; }
    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes, const wchar_t *text,
                   int count) override
    {
        log += (start ? L"+" : L"-") + Path();
        // The length comes from count, so the text need not end in a zero.
        if (!start)
            log += L"[" + std::wstring(text, static_cast<size_t>(count)) + L"]";
        log += L" ";
    }
    std::wstring log;
};

TEST(Message, DataObjectsSeeTheirPathAndTheTextAfterTheLastChild)
{
    PathRecorder doc;
    const wchar_t *none[] = {nullptr, nullptr};
    doc.XmlStartElement(L"A", none);
    doc.XmlCData(L"x", 1);
    doc.XmlStartElement(L"B", none);
    doc.XmlCData(L"in", 2);
    doc.XmlEndElement(L"B");
    doc.XmlCData(L"y ", 2);
    doc.XmlEndElement(L"A");
    // The x before the child B is dropped, and A's end reports only "y ", untrimmed. The path at
    // an end event still includes the element being closed.
    EXPECT_EQ(doc.log, L"+/A +/A/B -/A/B[in] -/A[y ] ");
    EXPECT_TRUE(doc.Path().empty());
    doc.XmlEndElement(L"unbalanced"); // never shortens the path below empty
    EXPECT_TRUE(doc.Path().empty());
}

TEST(Message, ExceptionsCarryTheirValuesInCopies)
{
    std::unique_ptr<msgsys::CException> original = std::make_unique<msgsys::CException>(L"text", nullptr, 7);
    msgsys::CException copy(*original);
    // Destroying the original first proves that the copy holds its own text.
    original.reset();
    EXPECT_EQ(copy.GetCode(), 7);
    EXPECT_STREQ(copy.GetMessage(), L"text");
    // A null detail reads back as an empty string, so callers need no null check.
    EXPECT_STREQ(copy.GetDetail(), L"");
    msgsys::CException assigned;
    EXPECT_EQ(assigned.GetCode(), 0);
    assigned = copy;
    EXPECT_STREQ(assigned.GetMessage(), L"text");

    msgsys::CMemoryException memory;
    // On Linux 12 is ENOMEM and, below, 111 is ECONNREFUSED; the messages are the system's own
    // texts for them.
    EXPECT_EQ(memory.GetCode(), 12);
    EXPECT_STREQ(memory.GetMessage(), L"Cannot allocate memory");
    msgsys::CSocketException refused(111);
    EXPECT_STREQ(refused.GetMessage(), L"Connection refused");

    msgsys::CRemoteException remote(L"m", L"d", 9);
    EXPECT_STREQ(remote.XmlEncode(), "");
    EXPECT_STREQ(remote.GetDetail(), L"d");
    EXPECT_STREQ(static_cast<msgsys::CObject &>(remote).GetKind(), L"{7786D885-FE61-457b-B76D-DBEF32771BBE}");
}

} // namespace
