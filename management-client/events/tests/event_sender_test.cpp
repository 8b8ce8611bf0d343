// emevent_send: each event type as the agent receives it, byte for byte, and
// the files its attachments point to.
#include "management-client/events/emevent.h"
#include "management-client/events/event_sender.h"
#include "management-client/events/event_spool.h"
#include "management-client/events/tests/link_bytes.h"
#include "management-client/events/tests/queue_fixture.h"

#include <vtux/errors.h>

#include <dirent.h>

#include <functional>
#include <memory>

namespace {

using namespace queue_test;
using link_bytes::Bytes;

const std::string kMail = "52207b42-415b-49a8-a8fc-b5b7f8407c67";
const std::string kSamba = "52207b42-415b-49a8-a8fc-b5b7f8407c68";
// Kept at full length here; the comparison cuts it to "Linux/FreeBSD/OpenSolaris dashbo", the 32
// characters that travel.
const std::string kDashTitle = "Linux/FreeBSD/OpenSolaris dashboard event";
const std::string kDashText = "XML containing a Linux/FreeBSD/OpenSolaris dashboard event";

// Copies each wide character into one char, which is right only for ASCII; the GUIDs and
// attachment paths compared here are expected to be that.
std::string Narrow(const std::wstring &w)
{
    return std::string(w.begin(), w.end());
}

struct Deleter {
    void operator()(emevent_t *h) const { emevent_destroy(h); }
};
using Sender = std::unique_ptr<emevent_t, Deleter>;

// Puts the files that events attach into place before a test sends, because emevent_send refuses
// an event at once when an attachment is missing.
class EventSender : public AgentQueueTest {
protected:
    void SetUp() override
    {
        AgentQueueTest::SetUp();
        install_.write_file("var/tmp/report.xml", "<report/>");
        install_.write_file("var/tmp/vtem-product-status-vtmvn.xml", "<ProductStatus/>");
        install_.write_file("var/tmp/vtem-product-status-vtmvn.xsl", "<xsl/>");
    }
    // The folder an attachment was put in must be a new one of the sender's
    // own, holding the file under its name.
    void ExpectOwnFolder(const std::string &path, const std::string &name)
    {
        // The base stops before the edition name, so the check fits either sender; rfind from
        // position 0 returns 0 only when the path begins with the base.
        std::string base = install_.path("var/tmp/vtem-events/emevent_tests.");
        EXPECT_EQ(path.rfind(base, 0), 0u) << path;
        EXPECT_EQ(path.substr(path.rfind('/') + 1), name) << path;
    }
};

// The update data: a string item with the text, then an int item.
Bytes UpdateData(const std::string &text, int32_t number)
{
    Bytes b;
    link_bytes::Str(b, text);
    link_bytes::Int(b, number);
    return b;
}

// Each row pairs a call with the event it must produce. All rows are sent first, then the received
// events are sorted by sender and compared in row order, after the source and the attachment
// paths, which the table leaves open, are filled in.
TEST_F(EventSender, EveryTypeBecomesItsEventByteForByte)
{
    CreateQueue();
    Sender mail(emevent_create(EMEVENT_KIND_MAIL));
    Sender samba(emevent_create(EMEVENT_KIND_SAMBA));
    ASSERT_TRUE(mail && samba);
    const std::string report = install_.path("var/tmp/report.xml");
    const std::string xml = install_.path("var/tmp/vtem-product-status-vtmvn.xml");
    const std::string xsl = install_.path("var/tmp/vtem-product-status-vtmvn.xsl");

    struct Row {
        emevent_t *sender;
        int type;
        std::function<uint32_t(emevent_t *, int)> send;
        link_bytes::Event expected; // attachments: the file names
    };
    // The lambdas keep the bare pointer, not a copy of the text. That works because they are given
    // literals or the strings declared above, which outlive the rows.
    auto text = [](const char *t) { return [t](emevent_t *h, int type) { return emevent_send(h, type, t); }; };
    auto number = [](int n, const char *t) {
        return [n, t](emevent_t *h, int type) { return emevent_send(h, type, n, t); };
    };
    auto flag = [](int raised) { return [raised](emevent_t *h, int type) { return emevent_send(h, type, raised); }; };
    // Leaves the source empty; it is filled in from the row's sender before the comparison.
    auto ev = [](std::string object, int32_t code, int32_t subcode, int32_t result, int32_t flags, std::string title,
                 std::string body, Bytes data, std::vector<std::string> files) {
        link_bytes::Event e;
        e.object = std::move(object);
        e.code = code;
        e.subcode = subcode;
        e.result = result;
        e.flags = flags;
        e.title = std::move(title);
        e.text = std::move(body);
        e.data = std::move(data);
        e.attachments = std::move(files);
        return e;
    };
    // Order matters in the file lists: the status call passes the XML document first, yet the
    // event must carry the stylesheet first. For the dashboard types a raised flag gives result 0
    // and a flag of 0 gives result 1; the row with flag 7 shows that any nonzero value counts as
    // raised.
    const std::vector<Row> rows = {
        {mail.get(), EMEVENT_ERROR, text("disk <full> & more"),
         ev(kMail, 2001, 0, 0, 513, "Linux/FreeBSD error event", "XML+XSL containing a Linux/FreeBSD error event",
            {}, {"vtem-error-event.xsl", "vtem-error-event.xml"})},
        {mail.get(), EMEVENT_WARNING, text("w"),
         ev(kMail, 2002, 0, 0, 513, "Linux/FreeBSD warning event",
            "XML+XSL containing a Linux/FreeBSD warning event", {}, {"vtem-warning-event.xsl", "vtem-warning-event.xml"})},
        {mail.get(), EMEVENT_INFO, text("i"),
         ev(kMail, 2003, 0, 0, 513, "Linux/FreeBSD info event", "XML+XSL containing a Linux/FreeBSD info event", {},
            {"vtem-info-event.xsl", "vtem-info-event.xml"})},
        {mail.get(), EMEVENT_SPAM, text(report.c_str()),
         ev(kMail, 2004, 0, 0, 512, "Linux/FreeBSD spam event", "XML+XSL containing a Linux/FreeBSD spam event", {},
            {"report.xml"})},
        {mail.get(), EMEVENT_VIRUS, text(report.c_str()),
         ev(kMail, 2005, 0, 0, 512, "Linux/FreeBSD virus event", "XML+XSL containing a Linux/FreeBSD virus event", {},
            {"report.xml"})},
        {mail.get(), EMEVENT_STATUS,
         [&](emevent_t *h, int type) { return emevent_send(h, type, xml.c_str(), xsl.c_str()); },
         ev("", 310, 0, 0, 513, "Linux/FreeBSD status event", "XML+XSL containing a Linux/FreeBSD status event", {},
            {"vtem-product-status-vtmvn.xsl", "vtem-product-status-vtmvn.xml"})},
        {mail.get(), EMEVENT_UPDATE_1, number(5, "sigs"),
         ev(kMail, 1310, 1, 0, 1, "Linux/FreeBSD/OpenSolaris update event",
            "buffstore containing a Linux/FreeBSD/OpenSolaris update event", UpdateData("sigs", 5), {})},
        {mail.get(), EMEVENT_UPDATE_2, number(-7, ""),
         ev(kMail, 1310, 2, 0, 1, "Linux/FreeBSD/OpenSolaris update event",
            "buffstore containing a Linux/FreeBSD/OpenSolaris update event", UpdateData("", -7), {})},
        {mail.get(), EMEVENT_DASH_UPDATE, flag(1), ev(kMail, 2008, 3, 0, 1, kDashTitle, kDashText, {}, {})},
        {samba.get(), EMEVENT_DASH_UPDATE, flag(0), ev(kSamba, 2009, 1, 1, 1, kDashTitle, kDashText, {}, {})},
        {mail.get(), EMEVENT_DASH_ANTISPAM, flag(1), ev(kMail, 2008, 1, 0, 1, kDashTitle, kDashText, {}, {})},
        {mail.get(), EMEVENT_DASH_ANTISPAM, flag(0), ev(kMail, 2008, 1, 1, 1, kDashTitle, kDashText, {}, {})},
        {mail.get(), EMEVENT_DASH_CONTENTFILTER, flag(7), ev(kMail, 2008, 2, 0, 1, kDashTitle, kDashText, {}, {})},
        {samba.get(), EMEVENT_DASH_VFS, flag(1), ev(kSamba, 2009, 2, 0, 1, kDashTitle, kDashText, {}, {})},
    };
    // A 0 here says only that the event was queued; its arrival is checked below.
    for (const Row &row : rows)
        ASSERT_EQ(row.send(row.sender, row.type), 0u) << row.type;

    // Per sender the events come in order, each sender registering first.
    std::vector<Received> got;
    // Take counts events and not registrations: the 14 rows arrive as 16 messages, two of them
    // registrations.
    ASSERT_TRUE(Take(rows.size(), got));
    // The two senders have separate queues, so their events may interleave in any order. Only the
    // order within one sender can be checked, which is why the events are split by source.
    std::vector<Received> mail_events, samba_events;
    int registrations = 0;
    // Taken by non-const reference because the events are moved out; the entries of got must not
    // be used after this loop.
    for (Received &r : got) {
        if (r.kind == AGENT_MSG_REGISTER) {
            ++registrations;
            continue;
        }
        ASSERT_EQ(r.kind, AGENT_MSG_EVENT);
        (Narrow(r.event.source) == kMail ? mail_events : samba_events).push_back(std::move(r));
    }
    EXPECT_EQ(registrations, 2);
    size_t m = 0, s = 0;
    for (const Row &row : rows) {
        // Each sender has its own index, so a row meets the next event of its own sender. With
        // at(), a missing event ends the test with an exception instead of a read past the end.
        const Received &r = row.sender == mail.get() ? mail_events.at(m++) : samba_events.at(s++);
        link_bytes::Event expected = row.expected;
        expected.source = row.sender == mail.get() ? kMail : kSamba;
        // Titles travel cut to the 32 characters of the agent's record.
        expected.title = expected.title.substr(0, 32);
        // The sizes must match before the loop indexes both lists with the same i.
        ASSERT_EQ(r.event.attachments.size(), expected.attachments.size()) << row.type;
        for (size_t i = 0; i < expected.attachments.size(); ++i) {
            // The folder's name has a part made up at run time, so the path cannot stand in the
            // table. Once its folder and file name are checked, the real path replaces the
            // expected name, and the byte comparison then covers the whole message.
            std::string path = Narrow(r.event.attachments[i]);
            ExpectOwnFolder(path, expected.attachments[i]);
            expected.attachments[i] = path;
        }
        EXPECT_EQ(r.bytes, link_bytes::EventMessage(expected)) << row.type;
    }

    // What the attachments hold.
    const Received &error = mail_events[0];
    // Attachment 1 is the XML document and attachment 0 its stylesheet. Reading them after
    // delivery relies on the sender keeping an event's folder for a while once it was sent.
    EXPECT_EQ(vt_test::TempInstall::read_file(Narrow(error.event.attachments[1])),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<?xml-stylesheet type=\"text/xsl\" href=\"vtem-error-event.xsl\"?>\n"
              "<event>\n"
              "\t<message>disk &lt;full&gt; &amp; more</message>\n"
              "</event>\n");
    // The template's "/event" and "message" must agree with the element names of the XML document
    // above, or the page would show no text.
    EXPECT_EQ(vt_test::TempInstall::read_file(Narrow(error.event.attachments[0])),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<xsl:stylesheet xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" version=\"1.0\">\n"
              "<xsl:template match=\"/event\">\n"
              "\t<html>\n"
              "\t\t<body>\n"
              "\t\t\t<center><b>error</b><br/><xsl:value-of select=\"message\"/></center>\n"
              "\t\t</body>\n"
              "\t</html>\n"
              "</xsl:template>\n"
              "</xsl:stylesheet>\n");
    // The indexes follow the mail rows of the table: 3 is the spam event and 5 the status event. A
    // row inserted before them shifts these numbers.
    EXPECT_EQ(vt_test::TempInstall::read_file(Narrow(mail_events[3].event.attachments[0])), "<report/>");
    EXPECT_EQ(vt_test::TempInstall::read_file(Narrow(mail_events[5].event.attachments[0])), "<xsl/>");
    EXPECT_EQ(vt_test::TempInstall::read_file(Narrow(mail_events[5].event.attachments[1])), "<ProductStatus/>");
    // Two events of one kind never share their documents.
    EXPECT_NE(mail_events[0].event.attachments[1], mail_events[1].event.attachments[1]);
}

// Entries of a folder (none when it does not exist).
size_t EntriesIn(const std::string &folder)
{
    // A folder that cannot be opened counts as 0 entries, so the result does not tell a missing
    // folder from an empty one.
    size_t n = 0;
    if (DIR *dir = opendir(folder.c_str())) {
        while (struct dirent *entry = readdir(dir))
            n += std::string(entry->d_name) != "." && std::string(entry->d_name) != "..";
        closedir(dir);
    }
    return n;
}

// The caller of a text event (the logger's receiving thread) only hands it
// over: the folder and documents are made by the queue, here at its stop.
TEST_F(EventSender, TextEventsLeaveTheirFileWorkToTheQueue)
{
    CEventMail sender(install_.root()); // not started: nothing runs beside the test
    ASSERT_EQ(sender.SendDocumentEvent("info", 2003, L"title", L"text", "disk full"), 0u);
    // Must be checked before Stop, which is what writes the documents in this test.
    EXPECT_EQ(EntriesIn(install_.path("var/tmp/vtem-events")), 0u);
    EXPECT_EQ(sender.GetPendingCount(), 1u);

    // Although no worker ever ran, Stop still writes the documents and then spools the event, so
    // the file can be read only after this call.
    sender.Stop();
    std::string bytes = vt_test::TempInstall::read_file(install_.path("var/vtem/spool/emevent_tests.vtmvn"));
    std::deque<QueuedEvent> spooled;
    std::string why;
    // Parsing with the sender's own settings also proves that the folder has the queue's base and
    // prefix, since ParseSpool refuses others.
    ASSERT_TRUE(ParseSpool(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), sender.Settings(),
                           spooled, why))
        << why;
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_NE(vt_test::TempInstall::read_file(spooled[0].folder + "/vtem-info-event.xml").find("disk full"),
              std::string::npos);
    EXPECT_EQ(sender.DroppedCount(), 0u);
}

// Documents that cannot be written on the worker are a counted, logged loss.
TEST_F(EventSender, TextEventWhoseDocumentsCannotBeWrittenIsCountedAndLogged)
{
    // A regular file at the name of the parent folder makes every attempt to create an event
    // folder fail.
    install_.write_file("var/tmp/vtem-events", "a file where the folders would go");
    CEventMail sender(install_.root());
    // The call still returns 0 because the documents are not tried yet; the loss shows only in the
    // count and the log after Stop.
    ASSERT_EQ(sender.SendDocumentEvent("error", 2001, L"title", L"text", "x"), 0u);
    sender.Stop();
    EXPECT_EQ(sender.DroppedCount(), 1u);
    EXPECT_TRUE(LogLines::Has("management event 2001/0 not sent: its documents cannot be written"));
    EXPECT_EQ(sender.GetPendingCount(), 0u);
}

// Log texts come as their senders wrote them: the document replaces what
// XML 1.0 forbids (control characters, bytes that are not UTF-8) by U+FFFD.
TEST(EventDocument, MessageHoldsOnlyWhatXmlAllows)
{
    // The byte E9 would begin a longer UTF-8 sequence, but 1B cannot continue it. Both are
    // therefore replaced, each by its own U+FFFD (EF BF BD), while the tab and the harmless "[1m"
    // stay.
    EXPECT_EQ(CEventBase::EventDocument("error", "a\x01<b>\tcaf\xE9\x1b[1m"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<?xml-stylesheet type=\"text/xsl\" href=\"vtem-error-event.xsl\"?>\n"
              "<event>\n"
              "\t<message>a\xEF\xBF\xBD&lt;b&gt;\tcaf\xEF\xBF\xBD\xEF\xBF\xBD[1m</message>\n"
              "</event>\n");
}

// A message longer than the document takes is cut between characters: no
// entity and no UTF-8 sequence is split, and the escaped text stays within
// its 4096 bytes, terminator included.
TEST(EventDocument, ALongMessageIsCutBetweenCharacters)
{
    const std::string head = "\t<message>";
    const std::string tail = "</message>\n</event>\n";
    // With 4095 bytes for text, "&" after 4094 letters would need five more as "&amp;" and is
    // dropped. The "b" behind it would fit but is dropped too, as the cut ends the text there. The
    // two-byte character would reach 4096 and goes as well, while "<" after 4090 letters becomes
    // "&lt;" and ends at 4094.
    struct Case {
        std::string message;
        std::string kept_end; // what the cut text ends with
    } cases[] = {
        {std::string(4094, 'a') + "&b", std::string(4094, 'a')},
        {std::string(4094, 'a') + "\xC3\xA9", std::string(4094, 'a')},
        {std::string(4090, 'a') + "<", std::string(4090, 'a') + "&lt;"},
    };
    for (const Case &c : cases) {
        std::string document = CEventBase::EventDocument("info", c.message.c_str());
        size_t from = document.find(head) + head.size();
        size_t to = document.find(tail);
        // Without the tail, the length computed below would be meaningless.
        ASSERT_NE(to, std::string::npos);
        std::string kept = document.substr(from, to - from);
        EXPECT_LE(kept.size(), 4095u);
        EXPECT_EQ(kept, c.kept_end) << c.message.size();
    }
}

TEST_F(EventSender, WrongKindsTypesAndFilesAreRefused)
{
    EXPECT_EQ(emevent_create(0), nullptr);
    EXPECT_EQ(emevent_create(3), nullptr);
    emevent_destroy(nullptr);
    Sender mail(emevent_create(EMEVENT_KIND_MAIL));
    ASSERT_TRUE(mail);
    // An unknown type gives VT_EINVAL, whereas a known type with an unusable file gives
    // VT_EUNKNOWN below.
    for (int type : {0, 7, 14, -1})
        EXPECT_EQ(emevent_send(mail.get(), type, "x"), VT_EINVAL) << type;
    EXPECT_EQ(emevent_send(mail.get(), EMEVENT_VIRUS, install_.path("var/tmp/none.xml").c_str()), VT_EUNKNOWN);
    // The first file is good and the second is a folder: one unusable attachment refuses the whole
    // event.
    EXPECT_EQ(emevent_send(mail.get(), EMEVENT_STATUS, install_.path("var/tmp/report.xml").c_str(),
                           install_.path("var/tmp").c_str()),
              VT_EUNKNOWN);
    // This test creates no agent queue, so an event queued by mistake would still be waiting here.
    EXPECT_EQ(mail->sender->GetPendingCount(), 0u);
    // A handle without a sender, built on the stack and so never given to emevent_destroy; sending
    // on it must return an error rather than use the null pointer.
    emevent_t empty{nullptr, EMEVENT_KIND_MAIL};
    EXPECT_EQ(emevent_send(&empty, EMEVENT_INFO, "x"), 0xFFFFFFFFu);
}

} // namespace
