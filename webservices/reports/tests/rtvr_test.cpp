// Virus reports: the service's requests and time rules, and the queue's
// merging, send decisions, pause, spool and stop, against the loopback
// server, with time steered through the clock seam.
#include "core/base/clock.h"
#include "webservices/proxy/tests/registry_fixture.h"
#include "webservices/reports/rtvr_replay_limit.h"
#include "webservices/reports/tests/report_test_util.h"

#include <vtux/errors.h>
#include <vtux/md5.h>
#include <vtux/vthttp.h>
#include <vtux/wslib.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

using report_test::query;
using vt_test::HttpRequest;
using vt_test::HttpResponse;
using vt_test::HttpServer;

namespace {

// Tests virus reports on two levels, with a loopback server and a clock that the tests move.
// Service calls the library directly, so a request is recorded once WSLibPerform returns. Queue
// uses the vtrtvr_* calls, where a sender thread merges equal texts, sends them when they are due
// and leaves the rest to a spool file at closing. Its tests hand in reports, let the thread take
// them in with settle(), advance the clock and then wait for requests. The clock is armed before
// the object under test is made and disarmed after that is gone.
constexpr time_t kStart = 1700000000;

// The virus-report service of a library object of its own, made at kStart.
struct Service {
    // The clock comes first, because the three-hour wait for scan counts runs from the moment the
    // service is made.
    Service()
    {
        vt_clock::arm(kStart);
        h = WSLibNew();
        server.handle([](const HttpRequest &) { return HttpResponse::text(200, "ok"); });
        WSLibSetOption(h, WSLIB_OPT_CacheDir, tmp.root().c_str());
        WSLibSetOption(h, WSRTVR_OPT_Server, server.address().c_str());
    }
    // The library object goes first, while the clock is still armed and the server and folder
    // members still exist.
    ~Service()
    {
        WSLibDelete(h);
        vt_clock::disarm();
    }
    // Returns the result of setting the option, so a test can check for a refused report; setting
    // it sends nothing, which is left to WSLibPerform.
    WSLibRet report(uint32_t type, uint32_t infected, uint32_t scanned, const char *name)
    {
        WSRtvrReport r{sizeof(WSRtvrReport), type, infected, scanned, name, 0};
        return WSLibSetOption(h, WSRTVR_OPT_Report, &r);
    }

    vt_test::TempInstall tmp;
    HttpServer server;
    void *h = nullptr;
};

TEST(RtvrService, RequestFieldsInOrder)
{
    Service s;
    // The id is sent as an unsigned 32-bit number: 4294967296 - 2 is 4294967294.
    int product = -2;
    WSLibSetOption(s.h, WSLIB_OPT_ProductID, &product);
    WSLibSetOption(s.h, WSLIB_OPT_ComputerUID, "host-1");
    ASSERT_EQ(s.report(5, 3, 0, "Eicar-Test & Co/1"), 0);
    ASSERT_EQ(WSLibPerform(s.h, WSLIB_SRV_Rtvr), 0);
    auto reqs = s.server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    char uid[33];
    MD5Buffer("host-1", 6, uid);
    // The exact string also fixes the order of the fields and the escaping, where even '-' becomes
    // %2D.
    EXPECT_EQ(reqs[0].path(), std::string("/rtvr?country_id=0&computer_id=0&computer_uid=") + uid +
                                  "&product_id=4294967294&tip_produs=mail&tip_actiune=infects&infected=3"
                                  "&virus_name=Eicar%2DTest%20%26%20Co%2F1&");
    EXPECT_EQ(WSLibPerform(s.h, WSLIB_SRV_Rtvr), WSLIB_EOPTION); // nothing queued
}

TEST(RtvrService, ReportsThatAreRefused)
{
    Service s;
    EXPECT_EQ(WSLibSetOption(s.h, WSRTVR_OPT_Report, nullptr), WSLIB_EVALUE);
    EXPECT_EQ(WSLibSetOption(s.h, WSRTVR_OPT_Server, nullptr), WSLIB_EVALUE);
    for (uint32_t type : {0u, 3u, 4u, 7u, 11u})
        EXPECT_EQ(s.report(type, 1, 0, "v"), WSLIB_EVALUE) << type;
    // Type 9 is refused here only for its missing name; the scan counts further down are accepted
    // without one.
    EXPECT_EQ(s.report(9, 1, 0, nullptr), WSLIB_EVALUE);
    EXPECT_EQ(WSLibSetOption(s.h, 202, "x"), WSLIB_EOPTION);
    // The refused reports left nothing behind, so there is nothing to perform and the server sees
    // no request.
    EXPECT_EQ(WSLibPerform(s.h, WSLIB_SRV_Rtvr), WSLIB_EOPTION);
    EXPECT_EQ(s.server.request_count(), 0u);
}

TEST(RtvrService, LongNamesAreCutAtAWholeEscape)
{
    Service s;
    // Encoded, the name would take 600 characters; 510 are sent, which is 170 whole escapes, and
    // the last one is not split.
    std::string name(200, '-'); // every byte takes three characters
    ASSERT_EQ(s.report(1, 1, 0, name.c_str()), 0);
    ASSERT_EQ(WSLibPerform(s.h, WSLIB_SRV_Rtvr), 0);
    std::string sent = query(s.server.requests().at(0))["virus_name"];
    EXPECT_EQ(sent.size(), 510u);
    EXPECT_EQ(sent.substr(sent.size() - 3), "%2D");
}

TEST(RtvrService, ScanCountsWaitThreeHoursAfterTheServiceWasMade)
{
    Service s;
    ASSERT_EQ(s.report(2, 0, 5, nullptr), 0);
    // Exactly 10800 seconds are not enough yet: this count is only added to the one before, and
    // the next second makes the difference.
    vt_clock::advance(10800);
    ASSERT_EQ(s.report(2, 0, 3, nullptr), 0);
    EXPECT_EQ(WSLibPerform(s.h, WSLIB_SRV_Rtvr), WSLIB_EOPTION); // nothing queued yet
    vt_clock::advance(1);
    ASSERT_EQ(s.report(10, 0, 4, nullptr), 0);
    ASSERT_EQ(s.report(6, 0, 1, nullptr), 0); // every one queues from now on
    ASSERT_EQ(WSLibPerform(s.h, WSLIB_SRV_Rtvr), 0);
    auto reqs = s.server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    auto first = query(reqs[0]);
    EXPECT_EQ(first["tip_actiune"], "scans");
    EXPECT_EQ(first["tip_produs"], "fs");
    // The held counts go out as one sum with the report that ended the wait: 5 + 3 + 4 = 12.
    EXPECT_EQ(first["scanned"], "12");
    EXPECT_EQ(first["infected"], "0");
    EXPECT_EQ(first.count("virus_name"), 0u);
    // The type 6 report came after the wait, so it is a request of its own and not part of the
    // sum.
    EXPECT_EQ(query(reqs[1])["scanned"], "1");
    EXPECT_EQ(query(reqs[1])["tip_produs"], "mail");
}

TEST(RtvrService, AFailedRequestIsSentFirstNextTime)
{
    Service s;
    int calls = 0;
    // Only the first request fails; calls counts across the handler's runs.
    s.server.handle([&calls](const HttpRequest &) { return HttpResponse::text(calls++ == 0 ? 500 : 200, ""); });
    ASSERT_EQ(s.report(1, 1, 0, "first"), 0);
    EXPECT_EQ(WSLibPerform(s.h, WSLIB_SRV_Rtvr), WSLIB_EHTTP);
    ASSERT_EQ(s.report(1, 1, 0, "second"), 0);
    ASSERT_EQ(WSLibPerform(s.h, WSLIB_SRV_Rtvr), 0);
    auto reqs = s.server.requests();
    // "first" is there twice, once failed and once repeated ahead of "second".
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(query(reqs[1])["virus_name"], "first");
    EXPECT_EQ(query(reqs[2])["virus_name"], "second");
}

// ---- the queue ----------------------------------------------------------------

std::vector<std::string> spool_fields(const std::string &path)
{
    std::vector<std::string> out;
    gzFile in = gzopen(path.c_str(), "rb");
    // A missing file gives the same empty list as a spool without records, so a test that needs
    // the file to exist has to check that separately.
    if (in == nullptr)
        return out;
    std::string field;
    int c;
    // gzgetc gives -1 at the end or on an error, so c must be an int to tell that from a byte of
    // 255.
    while ((c = gzgetc(in)) >= 0) {
        // A zero byte ends each field; bytes after the last zero are not returned.
        if (c == 0) {
            out.push_back(field);
            field.clear();
        } else {
            field += static_cast<char>(c);
        }
    }
    gzclose(in);
    return out;
}

void write_spool(const std::string &path, const std::string &bytes)
{
    gzFile out = gzopen(path.c_str(), "wb");
    // The length comes from the string object, as the records contain zero bytes.
    gzwrite(out, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(out);
}

// A temporary installation without proxy, a report server and the clock
// armed; queues of kind 1 ("fs") report to it.
class Queue : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Armed before open() makes the queue, so that its first interval counts from kStart.
        vt_clock::arm(kStart);
        server.handle([](const HttpRequest &) { return HttpResponse::text(200, "ok"); });
        reg.install().write_file("var/lib/http/.keep", "");
        // The 1 in the file name is the queue kind that open() passes to vtrtvr_init.
        spool = reg.install().path("var/lib/http/rtvr1.dat");
    }
    void TearDown() override
    {
        // The queue ends before the clock is disarmed, because its sender thread reads the clock.
        // After close() q is null, which vtrtvr_uninit accepts.
        vtrtvr_uninit(q);
        vt_clock::disarm();
    }
    vtrtvr_queue *open(int interval = 1)
    {
        // An earlier queue is closed first, so its spool is written before the new queue reads the
        // same file. The interval is in hours: 1 means 3600 seconds on the test clock.
        vtrtvr_uninit(q);
        q = vtrtvr_init(server.address().c_str(), 1, interval);
        EXPECT_NE(q, nullptr);
        return q;
    }
    void close()
    {
        vtrtvr_uninit(q);
        q = nullptr;
    }
    // Every report handed in so far has been taken in by the sender thread
    // once it went round twice (it reads the clock once a round).
    void settle()
    {
        // One further read could belong to a round that began before the last report was handed
        // in, so two are awaited.
        uint64_t reads = vt_clock::reads();
        ASSERT_TRUE(vt_test::poll_until([&] { return vt_clock::reads() >= reads + 2; }, 10000));
    }
    void send(const std::string &text, int times = 1, int value = 0)
    {
        // A failed ASSERT leaves only this helper, not the test that called it.
        for (int i = 0; i < times; ++i)
            ASSERT_EQ(vtrtvr_send_report(q, text.c_str(), value), 0);
    }
    bool requests(size_t n) { return server.wait_for_requests(n, std::chrono::seconds(10)); }
    // The pass is over once the pause after each of its `sent` requests was
    // slept since `slept_before`: clock reads alone do not tell, as the HTTP
    // client reads the clock too while it waits for the last answer.
    void pass_over(uint64_t slept_before, uint64_t sent)
    {
        ASSERT_TRUE(vt_test::poll_until([&] { return vt_clock::slept_ms() - slept_before >= sent * 5000; }, 10000));
        // The last pause can end just before the sender finishes the pass, so it is given two more
        // rounds.
        settle();
    }

    vt_test::Registry reg{std::map<std::string, std::string>{{"/VTUX/Proxy/Enabled", "no"}}};
    HttpServer server;
    vtrtvr_queue *q = nullptr;
    std::string spool;
};

TEST_F(Queue, TenEqualTextsMakeOneRequestAfterTheInterval)
{
    open(1);
    send("W32/Test", 10);
    settle();
    vt_clock::advance(3599);
    // The sender must have seen second 3599 before the count is checked; without this, zero
    // requests would prove nothing.
    settle();
    EXPECT_EQ(server.request_count(), 0u);
    vt_clock::advance(1);
    ASSERT_TRUE(requests(1));
    auto fields = query(server.requests()[0]);
    EXPECT_EQ(fields["infected"], "10");
    EXPECT_EQ(fields["virus_name"], "W32%2FTest");
    EXPECT_EQ(fields["tip_produs"], "fs");
    EXPECT_EQ(fields["tip_actiune"], "infects");
}

TEST_F(Queue, IntervalZeroSendsAtEveryWakeUp)
{
    open(0);
    send("a");
    // "b" is handed in only after the request for "a" arrived, so the two cannot share a pass and
    // the order is fixed.
    ASSERT_TRUE(requests(1));
    send("b");
    ASSERT_TRUE(requests(2));
    EXPECT_EQ(query(server.requests()[1])["virus_name"], "b");
}

TEST_F(Queue, AThousandReportsGoOutAfterFiveMinutesNineHundredNinetyNineWait)
{
    open(1);
    send("many", 999);
    settle();
    // Five minutes are over, but 999 reports are one short of the number that may go out early.
    vt_clock::advance(300);
    settle();
    EXPECT_EQ(server.request_count(), 0u);
    // 300 + 3300 makes the full 3600 seconds, after which any number of reports is sent.
    vt_clock::advance(3300);
    ASSERT_TRUE(requests(1));
    EXPECT_EQ(query(server.requests()[0])["infected"], "999");
    settle();

    // The pass paused 5 seconds after its request: the next one is due 300
    // seconds after the pass began, once a thousand reports wait.
    send("more", 999);
    settle();
    // With the 5 seconds of the pause this makes 300, so now only the number of waiting reports
    // holds the pass back.
    vt_clock::advance(295);
    settle();
    EXPECT_EQ(server.request_count(), 1u);
    // The thousandth report sets off the pass without any further move of the clock.
    send("more");
    ASSERT_TRUE(requests(2));
    EXPECT_EQ(query(server.requests()[1])["infected"], "1000");
}

TEST_F(Queue, EachReportSentIsFollowedByAFiveSecondPause)
{
    open(1);
    send("one");
    send("two", 2);
    send("three", 3);
    settle();
    // Taken before the clock moves, since the pauses begin as soon as the pass does.
    uint64_t slept = vt_clock::slept_ms();
    vt_clock::advance(3600);
    ASSERT_TRUE(requests(3));
    pass_over(slept, 3);
    // Three requests times 5000 ms, the pause after the last one included; an exact comparison
    // also catches a pause too many.
    EXPECT_EQ(vt_clock::slept_ms() - slept, 15000u);
    std::vector<std::string> counts;
    for (const auto &r : server.requests())
        counts.push_back(query(r)["infected"]);
    EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "3"})); // in order of first arrival
}

TEST_F(Queue, AFailedRequestDiscardsThePassButSendsItsReportAgain)
{
    int calls = 0;
    // The first request gets a 503, every later one a 200.
    server.handle([&calls](const HttpRequest &) { return HttpResponse::text(calls++ == 0 ? 503 : 200, ""); });
    open(1);
    send("x");
    send("y");
    settle();
    vt_clock::advance(3600);
    ASSERT_TRUE(requests(1));
    settle();
    EXPECT_EQ(server.request_count(), 1u); // "y" went with the pass
    // The failed flag makes the next interval send even without reports;
    // the service sends the failed request again first.
    send("z");
    settle();
    vt_clock::advance(3600);
    // The three are the failed "x", its repeat and "z"; "y" never reaches the server.
    ASSERT_TRUE(requests(3));
    EXPECT_EQ(query(server.requests()[1])["virus_name"], "x");
    EXPECT_EQ(query(server.requests()[2])["virus_name"], "z");
}

TEST_F(Queue, PendingReportsAreSpooledAndReplayed)
{
    open(1);
    // Spooled as text, count and value: three reports of "A" give a count of 3, while the value
    // stays 7 and is not added up.
    send("A", 3, 7);
    send("B", 1, -2);
    close();
    struct stat st;
    ASSERT_EQ(stat(spool.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::vector<std::string> expected = {"A", "3", "7", "B", "1", "-2"};
    EXPECT_EQ(spool_fields(spool), expected);

    // No time passes before the close, so nothing is due and the replayed records are written back
    // unchanged.
    open(1); // replays the spool, which stays until the queue closes
    EXPECT_EQ(spool_fields(spool), expected);
    close();
    EXPECT_EQ(spool_fields(spool), expected);

    open(1);
    settle();
    uint64_t slept = vt_clock::slept_ms();
    // Replayed reports wait for the interval like new ones, counted from this opening.
    vt_clock::advance(3600);
    ASSERT_TRUE(requests(2));
    pass_over(slept, 2);
    close();
    // Both records were sent, so closing leaves none for the next queue to replay.
    EXPECT_TRUE(spool_fields(spool).empty());
}

TEST_F(Queue, SpoolsAreReadAsTheirFieldsSay)
{
    using namespace std::string_literals;
    // The s suffix keeps the zero byte in each literal, and the pieces are separate because "\0"
    // followed by a digit would be read as one octal escape. kept is what closing writes back
    // after the replay.
    struct Case {
        const char *label;
        std::string bytes;
        std::vector<std::string> kept;
    } cases[] = {
        {"a count with trailing characters counts one", "X\0"s "4abc\0"s "9\0"s, {"X", "1", "9"}},
        {"a value with trailing characters is 0", "Y\0"s "2\0"s "5z\0"s, {"Y", "2", "0"}},
        {"a huge count is capped", "Z\0"s "99999999999\0"s "1\0"s, {"Z", "10000", "1"}},
        {"a negative count replays nothing", "N\0"s "-5\0"s "1\0"s "O\0"s "1\0"s "1\0"s, {"O", "1", "1"}},
        {"an empty field ends the records", "P\0"s "1\0"s "1\0"s "\0"s "Q\0"s "1\0"s "1\0"s, {"P", "1", "1"}},
        {"a record cut short is dropped", "R\0"s "1\0"s, {}},
        {"a text longer than 1023 characters is cut", std::string(2000, 't') + "\0"s "1\0"s "1\0"s,
         {std::string(1023, 't'), "1", "1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        write_spool(spool, c.bytes);
        open(1);
        // Closing at once, with the clock standing still, sends nothing, so the new spool shows
        // exactly how the old one was read.
        close();
        EXPECT_EQ(spool_fields(spool), c.kept);
    }
    // Not gzip data at all: it only loses what it held.
    reg.install().write_file("var/lib/http/rtvr1.dat", "not a spool");
    // An unreadable spool does not keep the queue from opening, and closing replaces it with a
    // valid one.
    open(1);
    send("after");
    close();
    EXPECT_EQ(spool_fields(spool), (std::vector<std::string>{"after", "1", "0"}));
}

// Eleven records of ten thousand each: a hundred thousand reports are
// replayed, so the eleventh text is never handed in again.
TEST_F(Queue, AReplayStopsAfterAHundredThousandReports)
{
    using namespace std::string_literals;
    // The first ten texts use up the limit, 10 x 10000 = 100000, which leaves nothing for "T10".
    std::string bytes;
    for (int i = 0; i < 11; ++i)
        bytes += "T" + std::to_string(i) + "\0"s + "10000\0"s + "1\0"s;
    write_spool(spool, bytes);
    open(1);
    close();
    auto fields = spool_fields(spool);
    // Ten records of three fields; i / 3 is the record number, so the text at index 27 is "T9".
    ASSERT_EQ(fields.size(), 30u);
    for (size_t i = 0; i < fields.size(); i += 3) {
        EXPECT_EQ(fields[i], "T" + std::to_string(i / 3));
        EXPECT_EQ(fields[i + 1], "10000");
    }
}

TEST_F(Queue, ALowerReplayLimitSetForTestsHoldsUntilReset)
{
    using namespace std::string_literals;
    const std::string bytes = "A\0"s "4\0"s "1\0"s "B\0"s "3\0"s "1\0"s;
    // The limit counts reports, not records: with 5, "A" takes 4 and "B" gets the 1 left of its 3;
    // with 3, "A" itself is cut to 3 and "B" is gone.
    struct Case {
        long limit;
        std::vector<std::string> kept;
    } cases[] = {
        {5, {"A", "4", "1", "B", "1", "1"}},
        {3, {"A", "3", "1"}},
        {0, {"A", "4", "1", "B", "3", "1"}}, // the product's own limit again
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        // Set before open(), because the replay takes place there.
        vt_ws::set_rtvr_replay_limit(c.limit);
        write_spool(spool, bytes);
        open(1);
        close();
        EXPECT_EQ(spool_fields(spool), c.kept);
    }
    EXPECT_EQ(vt_ws::set_rtvr_replay_limit(0), 100000);
}

TEST_F(Queue, WithoutASenderThreadClosingMergesAndSpoolsTheReports)
{
    // The call returns the setting it replaces: true here, and false when the thread is switched
    // on again below.
    EXPECT_TRUE(vt_ws::set_rtvr_sender_thread(false));
    open(1);
    send("A", 3, 7);
    send("B");
    // No thread has taken the reports in, so closing merges them itself; settle() would time out
    // here, as no sender reads the clock.
    close();
    EXPECT_FALSE(vt_ws::set_rtvr_sender_thread(true));
    EXPECT_EQ(spool_fields(spool), (std::vector<std::string>{"A", "3", "7", "B", "1", "0"}));
}

TEST_F(Queue, TheTenThousandAndFirstDistinctTextIsRefused)
{
    open(1);
    // The bound is inclusive, so 10001 texts are handed in, "v0" to "v10000". send() expects 0 for
    // each of them: the caller is not told that the last one is dropped.
    for (int i = 0; i <= 10000; ++i)
        send("v" + std::to_string(i));
    close();
    auto fields = spool_fields(spool);
    ASSERT_EQ(fields.size(), 30000u);
    // The last record kept starts at index 29997, three fields for each of the 9999 before it.
    EXPECT_EQ(fields[3 * 9999], "v9999");
    for (size_t i = 0; i < fields.size(); i += 3)
        ASSERT_NE(fields[i], "v10000");
}

TEST_F(Queue, AStopDuringASendPassSpoolsWhatWasNotSent)
{
    report_test::TraceFile trace(reg.install());
    report_test::Gate gate;
    server.handle([&gate](const HttpRequest &) {
        gate.wait();
        return HttpResponse::text(200, "ok");
    });
    open(1);
    int on = 1;
    // Needed for the stop line to appear in the trace file.
    ASSERT_EQ(vthttp_set_option(WSLIB_OPT_Debug, &on), 0);
    send("first");
    send("second");
    send("third");
    settle();
    vt_clock::advance(3600);
    // From here the sender is held in its first request, with two more reports of the pass still
    // to go.
    ASSERT_TRUE(requests(1));
    send("late"); // callers only append, whatever the server does
    // Closing may wait for the sender, which is itself waiting at the gate, so it runs on its own
    // thread and leaves the test free to open the gate.
    std::thread closing([this] { close(); });
    // The stop has to be asked for before the answer is let through, or the pass could go on to
    // "second".
    EXPECT_TRUE(trace.shows("CWSLib::Stop() ===> Service=2"));
    gate.open();
    closing.join();
    EXPECT_EQ(server.request_count(), 1u);
    auto fields = spool_fields(spool);
    // Four records: the one for "first" comes before "second", as its request was stopped and does
    // not count as sent.
    ASSERT_EQ(fields.size(), 12u);
    EXPECT_EQ(fields[3], "second");
    EXPECT_EQ(fields[6], "third");
    EXPECT_EQ(fields[9], "late");
}

TEST(RtvrQueue, CallsWithoutQueueOrServerAreRefused)
{
    // Clears the last error, so that the VT_EINVAL below must come from vtrtvr_init.
    vt_set_last_error(VT_OK, nullptr);
    EXPECT_EQ(vtrtvr_init(nullptr, 0, 1), nullptr);
    EXPECT_EQ(*__debug_get_error(), VT_EINVAL);
    EXPECT_EQ(vtrtvr_send_report(nullptr, "x", 0), -1);
    EXPECT_EQ(*__debug_get_error(), VT_EINVAL);
    vtrtvr_uninit(nullptr);
}

} // namespace
