// The mail client against the mail-daemon stand-in as a real process: the
// result words and modifications it reads, what it sends (from the
// daemon's record file), faulty replies, and several threads at once.
#include <vtux/libmail.h>

#include <vt_test/mail_daemon.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Record = vt_test::MailDaemon::Record;

// Each test writes mail files whose X-Vtmaild headers, or a control text, steer the daemon
// process, sends them through libmail_analyse or libmail_analyse_st, and checks the result word,
// the field list and the daemon's records. The fixture owns the install tree, the running daemon
// and both opened clients, while Request owns one request together with the path text it points
// to. The daemon must run before the clients are opened, and the clients are closed before it
// stops.
class MailClient : public ::testing::Test {
protected:
    // Declared before daemon, which is constructed from it; members go in reverse order, so the
    // daemon is destroyed while the tree still exists.
    vt_test::TempInstall install;
    vt_test::MailDaemon daemon{install};

    void SetUp() override
    {
        // A fatal failure here ends SetUp and skips the test body, but gtest still runs TearDown.
        vt_test::RunResult r = daemon.start();
        ASSERT_EQ(0, r.status) << r.err;
        ASSERT_EQ(VT_OK, libmail_init());
        ASSERT_EQ(VT_OK, libmail_init_st());
    }
    void TearDown() override
    {
        libmail_uninit_st();
        libmail_uninit();
        daemon.stop();
    }
    // A mail file below var/tmp with the given headers.
    std::string mail(const std::string &name, const std::string &headers)
    {
        // The Subject line is appended directly, so headers must be empty or end with a newline,
        // or the last header would run into it.
        install.write_file("var/tmp/" + name, headers + "Subject: test\n\nbody\n");
        return install.path("var/tmp/" + name);
    }
};

struct Request {
    libmail_request r{};
    std::string path;
    // Do not copy a Request: r.mail_path points into this object's own path, and the destructor
    // releases what r holds.
    explicit Request(const std::string &mail_path) : path(mail_path)
    {
        r.mail_path = path.c_str();
        r.sender = "sender@example.org";
        libmail_set_recipients(&r, "rcpt@example.org");
        r.agent_id = 7;
    }
    ~Request() { libmail_destroy_request(&r); }
    // Walks from the first field until a call returns something other than VT_OK, so the end of
    // the list and an error look alike and callers must check the count. An entry reads like "32
    // Subject=[SPAM] offer".
    std::vector<std::string> fields()
    {
        std::vector<std::string> out;
        uint32_t kind = 0;
        const char *name = nullptr, *value = nullptr;
        for (core_error_code rc = libmail_first_field(&r, &kind, &name, &value); rc == VT_OK;
             rc = libmail_next_field(&r, &kind, &name, &value))
            out.push_back(std::to_string(kind) + " " + name + "=" + value);
        return out;
    }
};

TEST_F(MailClient, ResultWordsFromTheMarkerHeaders)
{
    struct Case {
        const char *marker; // "" : no marker header
        // An absent marker still means forward, while "none" gives an empty result word. Words
        // separated by commas are joined as bits.
        uint32_t result;
    } const cases[] = {
        {"", LIBMAIL_FORWARD},
        {"forward", LIBMAIL_FORWARD},
        {"drop", LIBMAIL_DROP},
        {"reject", LIBMAIL_REJECT},
        {"refuse", LIBMAIL_REFUSE},
        {"none", 0},
        {"forward,drop", LIBMAIL_FORWARD | LIBMAIL_DROP},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.marker);
        std::string headers = *c.marker ? std::string("X-Vtmaild-Result: ") + c.marker + "\n" : "";
        // Both entry points have the same signature and must agree. n gives every run its own
        // file, so seven cases make m0 to m13.
        for (auto analyse : {libmail_analyse, libmail_analyse_st}) {
            Request q(mail("m" + std::to_string(n++), headers));
            // A preset of 0xFF proves that the call writes the word; starting from zero, the
            // "none" case would pass even if nothing were stored.
            q.r.result = 0xFF;
            EXPECT_EQ(VT_OK, analyse(&q.r));
            EXPECT_EQ(c.result, q.r.result);
            EXPECT_EQ(VT_ENOENT, libmail_first_field(&q.r, nullptr, nullptr, nullptr));
        }
    }
}

TEST_F(MailClient, ModificationsAreWalkedInOrderAndCut)
{
    std::string long_value(1500, 'v');
    // A modify line holds the kind, a number, the name, and then the rest of the line as value,
    // blanks included: "1 0 X-Scanned yes, clean" comes back as kind 1, number 0, value "yes,
    // clean".
    Request q(mail("mods", "X-Vtmaild-Result: forward\n"
                           "X-Vtmaild-Modify: 1 0 X-Scanned yes, clean\n"
                           "X-Vtmaild-Modify: 32 3 Subject [SPAM] offer\n"
                           "X-Vtmaild-Modify: 16 9 footer " + long_value + "\n"));
    // One Request serves both calls, so the second must replace the fields of the first; appending
    // would give six instead of three.
    for (auto analyse : {libmail_analyse, libmail_analyse_st}) {
        ASSERT_EQ(VT_OK, analyse(&q.r));
        EXPECT_EQ(uint32_t{LIBMAIL_FORWARD | LIBMAIL_MODIFIED}, q.r.result);
        std::vector<std::string> fields = q.fields();
        ASSERT_EQ(3u, fields.size());
        EXPECT_EQ("1 X-Scanned=yes, clean", fields[0]);
        EXPECT_EQ("32 Subject=[SPAM] offer", fields[1]);
        // The 1500 characters come back cut to 1023.
        EXPECT_EQ("16 footer=" + long_value.substr(0, 1023), fields[2]);
        // The walk does not hand out the number, so it is read from the list itself: the second
        // node carries the 3 of the Subject line.
        EXPECT_EQ(3u, q.r.fields->next->number);
    }
}

// Returning 0 lets the wait go on.
int keep_waiting(uintptr_t)
{
    return 0;
}

TEST_F(MailClient, ParametersSentFollowTheRules)
{
    std::string path = mail("params", "");
    struct Case {
        const char *what;
        bool st;
        bool cancel;
        uint32_t timeout;
        const char *remote;
        const char *agent_text;
        // 0x3301 is sent only when a callback is set and the multi-threaded call is used, as the
        // timeout times 1000: 30 becomes "30000". An empty remote address is left out, whereas an
        // empty agent text is still sent by libmail_analyse; libmail_analyse_st leaves the agent
        // text out even when it is set.
        std::map<uint32_t, std::string> expected; // "<absent>" for parameters not sent
    } const cases[] = {
        {"callback with 30 s", false, true, 30, "", "", {{0x3301, "30000"}, {0x3100, "<absent>"}, {0xAC00, ""}}},
        {"no callback", false, false, 30, "192.0.2.1", "agent", {{0x3301, "<absent>"}, {0x3100, "192.0.2.1"},
                                                                  {0xAC00, "agent"}}},
        {"single-threaded", true, true, 30, "192.0.2.2", "agent", {{0x3301, "<absent>"}, {0x3100, "192.0.2.2"},
                                                                    {0xAC00, "<absent>"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, records of earlier cases would break the count of one and records[0] would
        // be the wrong request.
        daemon.clear_records();
        Request q(path);
        libmail_add_recipient(&q.r, "second@example.org");
        q.r.timeout = c.timeout;
        q.r.cancel = c.cancel ? keep_waiting : nullptr;
        snprintf(q.r.remote_address, sizeof q.r.remote_address, "%s", c.remote);
        snprintf(q.r.agent_text, sizeof q.r.agent_text, "%s", c.agent_text);
        ASSERT_EQ(VT_OK, (c.st ? libmail_analyse_st : libmail_analyse)(&q.r));
        std::vector<Record> records = daemon.records();
        ASSERT_EQ(1u, records.size());
        const Record &rec = records[0];
        EXPECT_EQ(path, rec.at(0x0200));
        EXPECT_EQ("sender@example.org", rec.at(0x1300));
        EXPECT_EQ("rcpt@example.org;second@example.org", rec.at(0x0F00));
        EXPECT_EQ("7", rec.at(0x1501));
        for (const auto &[id, value] : c.expected)
            EXPECT_EQ(value, rec.at(id)) << std::hex << id;
    }
}

TEST_F(MailClient, FaultyRepliesKeepNoModification)
{
    std::string path = mail("faulty", "X-Vtmaild-Modify: 1 0 X-A a\nX-Vtmaild-Modify: 1 0 X-B b\n");
    struct Case {
        const char *control;
        core_error_code rc;
        // An omitted child fails the call with VT_ENOENT, yet the result word already read stays
        // as LIBMAIL_FORWARD, without the modified bit. Without a result, or with a closed
        // connection, it is 0.
        uint32_t result;
    } const cases[] = {
        {"omit-result\n", VT_ENOENT, 0},
        {"omit-child 0101\n", VT_ENOENT, LIBMAIL_FORWARD},
        {"omit-child 1601\n", VT_ENOENT, LIBMAIL_FORWARD},
        {"omit-child 0500\n", VT_ENOENT, LIBMAIL_FORWARD},
        {"omit-child 1700\n", VT_ENOENT, LIBMAIL_FORWARD},
        {"empty-modified\n", VT_OK, LIBMAIL_FORWARD},
        {"close\n", VT_EUNKNOWN, 0}, // diverted, and no watchdog runs
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.control);
        // Works on the running daemon and stays in force for both calls below.
        daemon.control(c.control);
        for (auto analyse : {libmail_analyse, libmail_analyse_st}) {
            Request q(path);
            EXPECT_EQ(c.rc, analyse(&q.r));
            EXPECT_EQ(c.result, q.r.result);
            // The mail asks for two modifications, so a null list shows that no partly read one is
            // left behind.
            EXPECT_EQ(nullptr, q.r.fields);
            EXPECT_EQ(VT_ENOENT, libmail_first_field(&q.r, nullptr, nullptr, nullptr));
        }
    }
}

std::atomic<int> g_cancel_calls{0};
// Gives 0 on the first call and 1 on the second, which ends the wait.
int give_up_second_time(uintptr_t)
{
    return ++g_cancel_calls >= 2;
}

TEST_F(MailClient, SlowDaemonRunsTheCancelCallbackEachTimeOut)
{
    // The delay must outlast two timeouts of one second. A reply before the second one would end
    // the call with VT_OK and a count of one.
    daemon.control("delay 2500\n");
    Request q(mail("slow", ""));
    q.r.timeout = 1;
    q.r.cancel = give_up_second_time;
    g_cancel_calls = 0;
    EXPECT_EQ(VT_EABORT, libmail_analyse(&q.r));
    EXPECT_EQ(2, g_cancel_calls.load());
}

TEST_F(MailClient, SeveralThreadsShareTheEndpoint)
{
    // markers and results run in parallel, and the index is also written as the modification
    // number, so a reply can be matched to its request in two ways.
    const char *markers[] = {"forward", "drop", "reject", "refuse"};
    const uint32_t results[] = {LIBMAIL_FORWARD, LIBMAIL_DROP, LIBMAIL_REJECT, LIBMAIL_REFUSE};
    std::vector<std::string> paths;
    for (int i = 0; i < 4; i++)
        paths.push_back(mail(std::string("t") + markers[i], std::string("X-Vtmaild-Result: ") + markers[i] +
                                                                "\nX-Vtmaild-Modify: 1 " + std::to_string(i) +
                                                                " X-Thread t\n"));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; i++) {
                // Threads at the same step ask for different mails: with i = 2, thread 3 takes k =
                // 1, "drop", and thread 4 takes k = 2, "reject". A reply handed to the wrong
                // thread then shows up as a mismatch.
                int k = (t + i) % 4;
                Request q(paths[k]);
                // The null test has to come before number is read, since a reply without fields
                // must count as wrong and not crash the thread.
                if (libmail_analyse(&q.r) != VT_OK || q.r.result != (results[k] | LIBMAIL_MODIFIED) ||
                    q.r.fields == nullptr || q.r.fields->number != static_cast<uint32_t>(k))
                    wrong++;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(0, wrong.load());
    // Eight threads with 25 requests each make 200 records, so no request was lost or sent twice.
    EXPECT_EQ(200u, daemon.records().size());
}

// The call itself succeeds for a file that does not exist; only the zero result word tells the
// caller that no action was given.
TEST_F(MailClient, UnreadableMailGetsNoAction)
{
    Request q(install.path("var/tmp/missing"));
    EXPECT_EQ(VT_OK, libmail_analyse(&q.r));
    EXPECT_EQ(0u, q.r.result);
}

} // namespace
