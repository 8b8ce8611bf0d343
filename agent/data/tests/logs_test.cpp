// The event log file (its written form and the reader's state rules) and
// the debug log (channels, prefixes and the cut at 5 MiB).
#include "agent/data/tests/data_fixture.h"

#include "agent/data/debug_log.h"
#include "agent/data/event_log.h"

#include <agentfw/exceptions.h>
#include <agentfw/portability.h>

#include <unistd.h>

#include <regex>
#include <sstream>

using namespace agentdata_test;

namespace {

// Checks the XML event log and the text debug log by writing files below Root() and comparing them
// with exact expectations. The event log tests wrap events with Doc, read them through OpenFile or
// Load, and look at the entries kept and the exception texts; one test compares what Save writes
// byte for byte. The debug log tests write through CDebugLog, read the file back and strip the
// clock-dependent stamps with WithoutTimeStamps. That helper expects a stamp on every line, so the
// header has to be cut off first.
class EventLogFile : public DataTest {
protected:
    std::string Path() const { return Root() + "/eventlog.xml"; }
    // Turns the outcome of Load into a string. An exception without a text gives an empty string,
    // which stays distinct from the marker returned when Load succeeds.
    std::wstring Thrown(CFileEventLog &log)
    {
        try {
            log.Load();
        } catch (const Exception &e) {
            return e.GetText() != nullptr ? e.GetText() : L"";
        }
        return L"(nothing thrown)";
    }
};

// Serves both as the expected output of Save and as input for the reader, so a change to the
// written frame has to be made here too.
std::string Doc(const std::string &events)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlog version=\"1.0\">\n" + events + "</eventlog>\n";
}

TEST_F(EventLogFile, WrittenFormAndReadBack)
{
    CFileEventLog log;
    log.m_szPath = W(Path());
    log.SetSource(L"src \"q\" <&>");
    log.AddEntry(1, L"a < b", L"m & n");
    // Type 7 has no name of its own and is written as "unknown"; the null message becomes an empty
    // message element.
    log.AddEntry(7, L"odd type", nullptr);
    // AddEntry's own times are replaced by fixed ones because the timestamp is part of the text
    // compared below. The first entry added is at the front and is written first.
    log.m_Entries.front().timestamp = 1700000000;
    log.m_Entries.back().timestamp = 1700000001;
    log.Save();
    EXPECT_EQ(Doc("\t<event source=\"src &quot;q&quot; &lt;&amp;&gt;\" timestamp=\"1700000000\" type=\"warning\">\n"
                  "\t\t<subject>a &lt; b</subject>\n\t\t<message>m &amp; n</message>\n\t</event>\n"
                  "\t<event source=\"src &quot;q&quot; &lt;&amp;&gt;\" timestamp=\"1700000001\" type=\"unknown\">\n"
                  "\t\t<subject>odd type</subject>\n\t\t<message></message>\n\t</event>\n"),
              ReadText(Path()));
    CFileEventLog back;
    back.OpenFile(W(Path()).c_str());
    // The file holds two events, but the reader refuses the type name "unknown" that Save itself
    // wrote, so one entry comes back.
    ASSERT_EQ(1u, back.m_Entries.size());
    const CEventLogEntry &e = back.m_Entries.front();
    EXPECT_EQ(L"a < b", e.subject);
    EXPECT_EQ(L"m & n", e.message);
    EXPECT_EQ(L"src \"q\" <&>", e.source);
    EXPECT_EQ(1, e.type);
    EXPECT_EQ(1700000000, e.timestamp);
    EXPECT_TRUE(back.m_bError); // the entry of type "unknown" did not fit
}

TEST_F(EventLogFile, ReaderRules)
{
    auto event = [](const std::string &attributes, const std::string &body = "<subject>s</subject>") {
        return "<event " + attributes + ">" + body + "</event>";
    };
    // The cases show that element names, attribute names and type names match in any letter case,
    // that source, timestamp and type must come in that order, and that an additional attribute
    // after them is tolerated. A timestamp must be a whole number other than 0: "5" is kept, "0"
    // and "12x" are not. An unknown element inside an event does not cost the entry, but a root
    // version of 2.0 costs them all.
    struct Case {
        std::string document;
        size_t entries;
    } cases[] = {
        {Doc(event("source=\"s\" timestamp=\"5\" type=\"Warning\"")), 1},
        {Doc(event("source=\"s\" timestamp=\"5\" type=\"notice\"")), 0},
        {Doc(event("type=\"error\" source=\"s\" timestamp=\"5\"")), 0},
        {Doc(event("source=\"s\" timestamp=\"0\" type=\"error\"")), 0},
        {Doc(event("source=\"s\" timestamp=\"12x\" type=\"error\"")), 0},
        {Doc(event("source=\"s\" timestamp=\"5\" type=\"critical\" extra=\"1\"")), 1},
        {Doc(event("SOURCE=\"s\" TimeStamp=\"5\" TYPE=\"INFORMATION\"")), 1},
        {Doc("<EVENT source=\"s\" timestamp=\"5\" type=\"error\"></EVENT>"), 0}, // its end is not "event"
        {Doc(event("source=\"s\" timestamp=\"5\" type=\"error\"", "<other/><subject>s</subject>")), 1},
        {"<eventlog version=\"2.0\">" + event("source=\"s\" timestamp=\"5\" type=\"error\"") + "</eventlog>", 0},
        {"<EventLog Version=\"1.0\">" + event("source=\"s\" timestamp=\"5\" type=\"error\"") + "</EventLog>", 1},
    };
    for (const Case &c : cases) {
        File("eventlog.xml", c.document);
        // A new log for every case keeps entries of an earlier document out of the count.
        CFileEventLog log;
        log.OpenFile(W(Path()).c_str());
        EXPECT_EQ(c.entries, log.m_Entries.size()) << c.document;
    }
}

TEST_F(EventLogFile, Failures)
{
    CFileEventLog log;
    EXPECT_EQ(L"No event log file specified", Thrown(log));
    // Records that the handler ran; without it, a Save that threw nothing would pass unnoticed.
    int code = 0;
    try {
        log.Save();
    } catch (const Exception &e) {
        code = 1;
        EXPECT_STREQ(L"No event log file specified", e.GetText());
    }
    EXPECT_EQ(1, code);
    log.m_szPath = W(Path());
    EXPECT_EQ(L"No such file or directory", Thrown(log));
    File("eventlog.xml", "");
    EXPECT_EQ(L"no element found (line 1)", Thrown(log));
    // Entries read before a parse error stay.
    File("eventlog.xml", "<eventlog version=\"1.0\">\n<event source=\"s\" timestamp=\"5\" type=\"error\"></event>\n"
                         "<event></eventlog>");
    EXPECT_EQ(L"mismatched tag (line 3)", Thrown(log));
    EXPECT_EQ(1u, log.m_Entries.size());
    // A file that cannot be written is left alone, silently.
    log.m_szPath = W(Root() + "/missing/eventlog.xml");
    // An exception here would fail the test, so a missing folder must not make Save throw, unlike
    // a missing path above.
    log.Save();
    EXPECT_EQ(-1, SizeOf(Root() + "/missing/eventlog.xml"));
}

class DebugLog : public DataTest {
protected:
    std::string Path() const { return Root() + "/debug.log"; }
    // The lines without the time stamp that opens each (which must be there).
    static std::string WithoutTimeStamps(const std::string &text)
    {
        // Matches a date, a time and the space after it, 20 characters in all.
        static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
        std::istringstream in(text);
        std::string out;
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            // EXPECT is needed here because gtest's ASSERT macros return without a value and do
            // not compile in a function that returns a string.
            EXPECT_TRUE(std::regex_search(line, m, stamp)) << line;
            // A line without a stamp is kept whole, so it still shows up in the caller's
            // comparison.
            out += line.substr(m.empty() ? 0 : m.length(0)) + "\n";
        }
        return out;
    }
};

TEST_F(DebugLog, ChannelsAndPrefixes)
{
    CDebugLog log;
    log.Open(W(Path()).c_str(), true, L"", L"Jan  1 2024", L"10:00:00");
    std::string header = ReadText(Path());
    // The start time differs from run to run, so the comparison stops just before it.
    EXPECT_EQ(0u, header.find("Generic debug system\nCompiled at Jan  1 2024 10:00:00\nStarted at  "));
    EXPECT_EQ("\n\n", header.substr(header.size() - 2));
    // Everything from this offset on was written by the calls below.
    size_t start = header.size();
    log.PrintChannel(3, L"", L"text %d", 1);
    log.PrintChannel(3, L"tag", L"text %s", L"two");
    // This source name is not printed; the expected line has nothing between the prefix and the
    // dash.
    log.PrintChannel(1, L"$check_for_thread", L"three");
    log.EnableChannel(2, false);
    log.PrintChannel(2, L"", L"off");
    // Channel 100 does not exist yet, so the line is dropped. SetChannel then enlarges the table
    // to 110 channels and the same call prints.
    log.PrintChannel(100, L"", L"beyond the table");
    log.SetChannel(100, L"[C100]:", true);
    EXPECT_EQ(110u, log.ChannelCount());
    log.PrintChannel(100, L"", L"now");
    log.Print(L"t", L"plain");
    log.Close();
    log.Print(L"", L"closed");
    EXPECT_EQ("[INFO]:   text 1\n[INFO]:   tag - text two\n[ERROR]:   - three\n[C100]:now\nt - plain\n",
              WithoutTimeStamps(ReadText(Path()).substr(start)));
}

TEST_F(DebugLog, CutToItsLastPartBeforePassingTheLimit)
{
    // Leaves 880 bytes of room below 5242880, while the line written below needs 1021: a
    // 20-character stamp, 1000 letters and the newline.
    File("debug.log", std::string(5242880 - 880, 'x').replace(0, 5, "first"));
    CDebugLog log;
    log.Open(W(Path()).c_str(), false, nullptr, nullptr, nullptr);
    std::string after_header = ReadText(Path());
    log.Write(std::wstring(1000, L'y'));
    std::string text = ReadText(Path());
    const size_t stamp = std::string("2024-01-01 10:00:00 ").size();
    // The cut keeps 2621440 bytes, half the limit, and the new line follows it: 2621440 + 20 +
    // 1001 = 2622461.
    ASSERT_EQ(2621440u + stamp + 1001u, text.size());
    // Compared with the file as it stood after Open, so anything Open appended counts towards the
    // part that is kept.
    EXPECT_EQ(after_header.substr(after_header.size() - 2621440), text.substr(0, 2621440));
    EXPECT_EQ(std::string(1000, 'y') + "\n", WithoutTimeStamps(text.substr(2621440)));
}

TEST_F(DebugLog, FileNames)
{
    CDebugLog log;
    log.SetFileName(L"/var/log/x.log");
    EXPECT_EQ(L"/var/log/x.log", log.Path());
    log.SetFileName(L"plain.log");
    wchar_t exe[4096];
    ASSERT_NE(nullptr, GetExePathW(exe, 4096));
    std::wstring dir = exe;
    // A name without a folder is placed beside the executable; the + 1 keeps the slash.
    EXPECT_EQ(dir.substr(0, dir.rfind(L'/') + 1) + L"plain.log", log.Path());
    log.SetFileName(L"");
    EXPECT_EQ(L"", log.Path());
    log.Open(W(Root() + "/no/such/folder/x.log").c_str(), true, L"", nullptr, nullptr);
    // Capturing starts after Open, so the message compared here is the one that Write prints when
    // it has no file. The dropped text itself does not appear in it.
    testing::internal::CaptureStdout();
    log.Write(L"dropped");
    EXPECT_EQ("Cannot open debug file: " + Root() + "/no/such/folder/x.log\n", testing::internal::GetCapturedStdout());
}

} // namespace
