// The logger daemon's pieces without processes: value texts, message
// selections, message conversion and template variables, the queue.
#include "daemons/vtlogd/logd.h"
#include "daemons/vtlogd/tests/logd_queue_seam.h"

#include "core/base/steady_clock.h"
#include "core/log/log_internal.h"
#include "daemons/vtlogd/tests/expand_template.h"
#include "daemons/vtlogd/tests/value_texts.h"

#include <vt_test/poll.h>
#include <vt_test/thread_waits.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define VT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_TEST_ASAN 1
#endif
#endif
#ifdef VT_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(LogdValues, IntervalSizeAndBoolTexts)
{
    struct Case {
        bool (*parse)(const char *, int64_t *);
        const char *text;
        bool ok;
        int64_t value;
    };
    const Case cases[] = {
        {logd_parse_interval, "1w2d3h4m5s", true, 788645},
        {logd_parse_interval, "7d", false, 0},
        {logd_parse_interval, "60m", false, 0},
        {logd_parse_interval, "10", true, 0},
        {logd_parse_interval, "12345s", false, 0},
        {logd_parse_interval, "2H30M", true, 9000},
        {logd_parse_interval, "5x", false, 0},
        {logd_parse_size, "1g512m", true, 1610612736},
        {logd_parse_size, "1024k", false, 0},
        {logd_parse_size, "1023k1023b", true, 1048575},
        {logd_parse_size, "1K", true, 1024},
        {logd_parse_bool, "YES", true, 1},
        {logd_parse_bool, "n", true, 0},
        {logd_parse_bool, "False", true, 0},
        {logd_parse_bool, "on", false, 0},
    };
    for (const Case &c : cases) {
        int64_t v = -1;
        EXPECT_EQ(c.parse(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(LogdSpecs, NamesGiveMasks)
{
    struct Case {
        const char *name;
        uint32_t kind, source;
    };
    const Case cases[] = {
        {"vtmaild.virus", 16, 0x40000001}, {"*.error", 2, 0xFFFFFFFF}, {"VTLOGD.Info", 1, 0x10000001},
        {"vtscand.*", 0xFFFFFFFF, 0x10000002}, {"novtmaild", 0, 0}, {"vtnone.info", 0, 0},
        {"vtmaild.none", 0, 0},
    };
    for (const Case &c : cases) {
        uint32_t kind = 1, source = 1;
        logd_parse_msg_spec(c.name, &kind, &source);
        EXPECT_EQ(kind, c.kind) << c.name;
        EXPECT_EQ(source, c.source) << c.name;
    }
}

const void *num(uint32_t n)
{
    return reinterpret_cast<const void *>(uintptr_t{n});
}

liblog_request *request(uint32_t source, uint32_t type)
{
    liblog_request *r = liblog_request_new();
    liblog_request_set_param(r, LOG_P_SOURCE, num(source), nullptr);
    liblog_request_set_param(r, LOG_P_TYPE, num(type), nullptr);
    return r;
}

void set_all(liblog_request *r, const std::vector<uint32_t> &ids)
{
    for (uint32_t id : ids)
        liblog_request_set_param(r, id, ("v" + std::to_string(id & 0xFF)).c_str(), "value");
}

struct Converted {
    logger_msg_t *m = nullptr; // before rc, which the constructor fills through it
    core_error_code rc;
    Converted(liblog_request *r) : rc(logd_msg_from_request(&m, r)) { liblog_request_destroy(r); }
    ~Converted() { logd_msg_free(m); }
};

const std::vector<uint32_t> kMalware = {LOG_P_STATUS,       LOG_P_MALWARE, LOG_P_TRIED_ACTION,
                                         LOG_P_TAKEN_ACTION, LOG_P_OBJECT,  LOG_P_AGENT};

TEST(LogdMessages, MalwareNeedsAServerOrProxyClassAndItsFields)
{
    struct Case {
        uint32_t source;
        std::vector<uint32_t> more;
        core_error_code rc;
    };
    const Case cases[] = {
        {LOG_SRC_VTSCAND, {}, VT_EINVAL},
        {LOG_SRC_VTFILED, {LOG_P_FILENAME}, VT_OK},
        {LOG_SRC_VTFILED, {}, VT_ENOENT}, // the file name is required
        {LOG_SRC_VTAP, {LOG_P_URL, LOG_P_SENDER_IP}, VT_OK},
        {LOG_SRC_VTAP, {LOG_P_URL}, VT_ENOENT},
    };
    for (const Case &c : cases) {
        liblog_request *r = request(c.source, LOG_MSG_MALWARE);
        set_all(r, kMalware);
        set_all(r, c.more);
        EXPECT_EQ(Converted(r).rc, c.rc) << std::hex << c.source << " with " << c.more.size();
    }
}

TEST(LogdMessages, MailMalwareWithOptionalFieldsAbsentAndARecipientList)
{
    liblog_request *r = request(LOG_SRC_VTMAILD, LOG_MSG_MALWARE);
    set_all(r, kMalware);
    set_all(r, {LOG_P_REAL_SENDER, LOG_P_REAL_RECIPIENTS});
    Converted c(r);
    ASSERT_EQ(c.rc, VT_OK);
    for (int word = 14; word <= 18; word++)
        EXPECT_EQ(LOGGER_MSG_FIELD(c.m, word), nullptr) << word;
    EXPECT_STREQ(static_cast<char *>(LOGGER_MSG_FIELD(c.m, 12)), "v11"); // real sender 0x2000B

    liblog_request *r3 = request(LOG_SRC_VTMAILD, LOG_MSG_MALWARE);
    set_all(r3, kMalware);
    set_all(r3, {LOG_P_REAL_SENDER, LOG_P_REAL_RECIPIENTS});
    for (const char *rcpt : {"a", "b", "c"})
        liblog_request_set_param(r3, LOG_P_HEADER_RECIPIENTS, rcpt, nullptr);
    Converted c3(r3);
    ASSERT_EQ(c3.rc, VT_OK);
    EXPECT_EQ(expand_template(c3.m, "${begin:Mail.HeaderRecipients}${_item:name}=${Recipient} ${end}|${Daemon} ${MessageType}"),
              "1=a 2=b 3=c |VTMAILD MALWARE");
}

TEST(LogdMessages, SpamWithoutOptionalsSetsNoOptionalVariables)
{
    liblog_request *r = request(LOG_SRC_VTMAILD, LOG_MSG_SPAM);
    set_all(r, {LOG_P_TRIED_ACTION, LOG_P_TAKEN_ACTION, LOG_P_REAL_SENDER, LOG_P_REAL_RECIPIENTS, LOG_P_SPAM_SCORE,
                LOG_P_AGENT});
    Converted c(r);
    ASSERT_EQ(c.rc, VT_OK);
    EXPECT_EQ(expand_template(c.m, "${HeaderSender:type} ${HeaderRecipients:type} ${SpamScore}"), "  v14");
}

TEST(LogdMessages, ContentFilterWithoutRecipientListIsRefused)
{
    liblog_request *r = request(LOG_SRC_VTMAILD, LOG_MSG_CONTENTFILTER);
    set_all(r, {LOG_P_REAL_SENDER, LOG_P_REAL_RECIPIENTS, LOG_P_HEADER_SENDER, LOG_P_SUBJECT, LOG_P_CF_RULE_TYPE,
                LOG_P_CF_RULE_NAME, LOG_P_CF_RULE_ID, LOG_P_CF_RULE_ACTION, LOG_P_CF_RULE_VALUE,
                LOG_P_CF_RULE_NOTIFY});
    EXPECT_EQ(Converted(r).rc, VT_ENOENT);
}

TEST(LogdMessages, UnknownSourceAndUnnamedKinds)
{
    liblog_request *r = request(0x10004000, LOG_MSG_INFO);
    set_all(r, {LOG_P_MESSAGE});
    Converted info(r);
    ASSERT_EQ(info.rc, VT_OK);
    EXPECT_STREQ(info.m->source_name, "UNKNOWN");

    // The update summaries keep their text and number for the plug-ins,
    // and their text is a template's "Message".
    liblog_request *u = request(LOG_SRC_VTUPRAD, LOG_MSG_UPDATE_2);
    liblog_request_set_param(u, LOG_P_MESSAGE, "All update locations were successfully checked", nullptr);
    liblog_request_set_param(u, LOG_P_NUMBER, num(0x80000001), nullptr);
    Converted update(u);
    ASSERT_EQ(update.rc, VT_OK);
    EXPECT_STREQ(update.m->type_name, "UNKNOWN");
    EXPECT_STREQ(static_cast<char *>(LOGGER_MSG_FIELD(update.m, LOGGER_MSG_UPDATE_TEXT)),
                 "All update locations were successfully checked");
    EXPECT_STREQ(static_cast<char *>(LOGGER_MSG_FIELD(update.m, LOGGER_MSG_UPDATE_NUMBER)), "2147483649");
    EXPECT_EQ(expand_template(update.m, "${MessageType}:${Message}"), "UNKNOWN:All update locations were successfully checked");

    EXPECT_EQ(Converted(request(LOG_SRC_VTUPRAD, 4096)).rc, VT_EINVAL);
    EXPECT_EQ(Converted(request(LOG_SRC_VTUPRAD, LOG_MSG_INFO)).rc, VT_ENOENT); // no text
}

TEST(LogdMessages, DuplicateAndStreamRoundTrip)
{
    ASSERT_EQ(liblogng_init(LOG_SRC_VTMAILD), VT_OK);
    liblog_request *r = liblog_request_create(LOG_MSG_SPAM);
    liblogng_uninit();
    set_all(r, {LOG_P_TRIED_ACTION, LOG_P_TAKEN_ACTION, LOG_P_REAL_SENDER, LOG_P_REAL_RECIPIENTS, LOG_P_SPAM_SCORE,
                LOG_P_AGENT});
    liblog_request_set_param(r, LOG_P_HEADERS, "X-Spam", "yes");
    void *bytes = nullptr;
    int length = 0;
    ASSERT_EQ(liblog_request_to_stream(r, &bytes, &length), 0);
    liblog_request_destroy(r);
    logger_msg_t *m = nullptr;
    ASSERT_EQ(__msgmgr.msg_from_stream(&m, bytes, static_cast<uint32_t>(length)), 0);
    ASSERT_EQ(m->request_length, static_cast<uint32_t>(length));
    EXPECT_EQ(memcmp(m->request, bytes, static_cast<size_t>(length)), 0);
    free(bytes);
    logger_msg_t *copy = nullptr;
    ASSERT_EQ(__msgmgr.msg_dup(&copy, m), 0);
    EXPECT_EQ(copy->source_name, m->source_name);
    EXPECT_EQ(copy->type_name, m->type_name);
    EXPECT_NE(LOGGER_MSG_FIELD(copy, 8), LOGGER_MSG_FIELD(m, 8));
    EXPECT_STREQ(static_cast<char *>(LOGGER_MSG_FIELD(copy, 8)), "v11");
    __msgmgr.msg_free(m);
    EXPECT_EQ(expand_template(copy, "${begin:Headers}${Name}=${Value}${end}"), "X-Spam=yes");
    __msgmgr.msg_free(copy);
}

// Fields reach the plug-ins as their sender sent them: texts, list entries,
// header names and values alike, line breaks and control bytes included.
TEST(LogdMessages, FieldsKeepTheSendersBytes)
{
    const std::string value = "a\r\n.\r\n..b\t\x1b[31m\x7f";
    liblog_request *r = request(LOG_SRC_VTMAILD, LOG_MSG_SPAM);
    set_all(r, {LOG_P_TRIED_ACTION, LOG_P_TAKEN_ACTION, LOG_P_REAL_RECIPIENTS, LOG_P_SPAM_SCORE, LOG_P_AGENT});
    liblog_request_set_param(r, LOG_P_REAL_SENDER, value.c_str(), nullptr);
    liblog_request_set_param(r, LOG_P_HEADER_RECIPIENTS, value.c_str(), nullptr);
    liblog_request_set_param(r, LOG_P_HEADERS, value.c_str(), value.c_str());
    Converted c(r);
    ASSERT_EQ(c.rc, VT_OK);
    EXPECT_EQ(static_cast<const char *>(LOGGER_MSG_FIELD(c.m, 8)), value);
    EXPECT_EQ(expand_template(c.m, "${RealSender}|${begin:HeaderRecipients}${Recipient}${end}|${begin:Headers}${Name}=${Value}${end}"),
              value + "|" + value + "|" + value + "=" + value);
}

logger_msg_t *info_message(const char *text, uint32_t source = LOG_SRC_VTSCAND)
{
    liblog_request *r = request(source, LOG_MSG_INFO);
    liblog_request_set_param(r, LOG_P_MESSAGE, text, nullptr);
    logger_msg_t *m = nullptr;
    logd_msg_from_request(&m, r);
    liblog_request_destroy(r);
    return m;
}

// The kind of info_message's lines.
constexpr logd_line_kind kInfoLine{LOG_SRC_VTSCAND, LOG_MSG_INFO};

std::string text_of(logger_msg_t *m)
{
    std::string t = static_cast<char *>(LOGGER_MSG_FIELD(m, 6));
    logd_msg_free(m);
    return t;
}

TEST(LogdQueue, EachReaderTakesEveryMessageOnceAndTheLastFreesIt)
{
    logd_queue *q = logd_queue_create(100, 60);
    int a = logd_queue_add_reader(q, "a");
    int b = logd_queue_add_reader(q, "b");
    EXPECT_EQ(logd_queue_add_reader(q, "a"), a);
    logd_queue_lock(q);
    logd_queue_push(q, info_message("one"), {a, b});
    logd_queue_push(q, info_message("two"), {a, b});
    logd_queue_unlock(q);
    logger_msg_t *m = nullptr;
    ASSERT_EQ(logd_queue_pop(q, a, &m, 0), VT_OK);
    EXPECT_EQ(text_of(m), "one");
    ASSERT_EQ(logd_queue_pop(q, a, &m, 0), VT_OK);
    EXPECT_EQ(text_of(m), "two");
    EXPECT_EQ(logd_queue_size(q), 2u);
    ASSERT_EQ(logd_queue_pop(q, b, &m, 0), VT_OK);
    EXPECT_EQ(text_of(m), "one");
    EXPECT_EQ(logd_queue_size(q), 1u);
    // A reader added now starts after what is queued.
    int c = logd_queue_add_reader(q, "c");
    EXPECT_EQ(logd_queue_pop(q, c, &m, 0), VT_ETIMEOUT);
    ASSERT_EQ(logd_queue_pop(q, b, &m, 0), VT_OK);
    EXPECT_EQ(text_of(m), "two");
    EXPECT_EQ(logd_queue_size(q), 0u);
    EXPECT_EQ(logd_queue_pop(q, 7, &m, 0), VT_EINVAL);
    logd_queue_destroy(q);
}

TEST(LogdQueue, AWaitingReaderIsWokenByTheWakeAfterThePush)
{
    logd_queue *q = logd_queue_create(100, 60);
    int a = logd_queue_add_reader(q, "a");
    auto taken = std::async(std::launch::async, [&] {
        logger_msg_t *m = nullptr;
        long microseconds = vt_test::scaled_ms(10000) * 1000L;
        return logd_queue_pop(q, a, &m, microseconds) == VT_OK ? text_of(m) : std::string("timed out");
    });
    // The reader waits on an empty queue ...
    ASSERT_TRUE(vt_test::poll_until([&] { return logd_queue_waiting(q, a); }));
    logd_queue_lock(q);
    logd_queue_push(q, info_message("one"), {a});
    logd_queue_unlock(q);
    // ... and the wake, not a time-out, hands it the message.
    logd_queue_wake(q);
    ASSERT_EQ(taken.wait_for(vt_test::scaled(std::chrono::seconds(5))), std::future_status::ready);
    EXPECT_EQ(taken.get(), "one");
    logd_queue_destroy(q);
}

// A reader not counted for an entry passes it by, whether it reads before
// or after the reader that takes the entry for good (which must move its
// cursor off the entry it frees).
TEST(LogdQueue, ReaderNotCountedPassesEntriesBy)
{
    for (bool counted_first : {false, true}) {
        SCOPED_TRACE(counted_first ? "counted reader first" : "passing reader first");
        logd_queue *q = logd_queue_create(100, 60);
        int a = logd_queue_add_reader(q, "a");
        int dropped = logd_queue_add_reader(q, "dropped");
        logd_queue_lock(q);
        logd_queue_push(q, info_message("only a"), {a});
        logd_queue_push(q, info_message("both"), {a, dropped});
        logd_queue_unlock(q);
        logger_msg_t *m = nullptr;
        if (counted_first) {
            ASSERT_EQ(logd_queue_pop(q, a, &m, 0), VT_OK);
            EXPECT_EQ(text_of(m), "only a");
        }
        ASSERT_EQ(logd_queue_pop(q, dropped, &m, 0), VT_OK);
        EXPECT_EQ(text_of(m), "both");
        if (!counted_first) {
            ASSERT_EQ(logd_queue_pop(q, a, &m, 0), VT_OK);
            EXPECT_EQ(text_of(m), "only a");
        }
        ASSERT_EQ(logd_queue_pop(q, a, &m, 0), VT_OK);
        EXPECT_EQ(text_of(m), "both");
        EXPECT_EQ(logd_queue_size(q), 0u);
        logd_queue_destroy(q);
    }
}

// A sender is answered once its message has its place: readers stop at a
// place until its message is there, size and age checks leave it alone, and
// a place given up is passed.
TEST(LogdQueue, ReadersKeepTheOrderOfPlacesAndPassThoseGivenUp)
{
    logd_queue *q = logd_queue_create(1, 0);
    int a = logd_queue_add_reader(q, "a");
    int b = logd_queue_add_reader(q, "b");
    logd_queue_lock(q);
    logd_queue_push(q, info_message("old"), {a, b});
    queue_entry *first = logd_queue_reserve(q, {a, b}, kInfoLine);
    logd_queue_push(q, info_message("second"), {a, b});
    queue_entry *dropped = logd_queue_reserve(q, {a, b}, kInfoLine);
    logd_queue_push(q, info_message("fourth"), {a, b});
    logd_queue_unlock(q);
    logger_msg_t *taken[4] = {};
    size_t count = 0;
    ASSERT_EQ(logd_queue_take(q, a, taken, 4, &count), VT_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(text_of(taken[0]), "old");
    EXPECT_EQ(logd_queue_pop(q, a, &taken[0], 0), VT_ETIMEOUT);
    // The size check (one entry at most, due once the cycle of 0 s has passed)
    // removes what is ready before the first place and stops there; so
    // does the age check.
    ASSERT_TRUE(vt_test::poll_until(
        [&] {
            logd_queue_trim_size(q);
            return logd_queue_size(q) < 5;
        },
        5000));
    logd_queue_expire(q, 0);
    EXPECT_EQ(logd_queue_size(q), 4u);
    logd_queue_fill(q, first, info_message("first"));
    ASSERT_EQ(logd_queue_take(q, a, taken, 4, &count), VT_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(text_of(taken[0]), "first");
    EXPECT_EQ(text_of(taken[1]), "second");
    logd_queue_fill(q, dropped, nullptr);
    ASSERT_EQ(logd_queue_take(q, a, taken, 4, &count), VT_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(text_of(taken[0]), "fourth");
    ASSERT_EQ(logd_queue_take(q, b, taken, 4, &count), VT_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(text_of(taken[0]), "first");
    EXPECT_EQ(text_of(taken[1]), "second");
    EXPECT_EQ(text_of(taken[2]), "fourth");
    EXPECT_EQ(logd_queue_size(q), 0u);
    logd_queue_destroy(q);
}

// Receivers put messages in their places without the queue's lock: each
// fill that a waiting reader waits for wakes it, whichever reader it is and
// whether it waits for one message or for a run of them; a lost wake-up
// would leave a reader asleep until its time-out.
TEST(LogdQueue, FillsWithoutTheLockWakeEveryReaderWaitingForThem)
{
    logd_queue *q = logd_queue_create(100, 60);
    int one = logd_queue_add_reader(q, "one");
    int run = logd_queue_add_reader(q, "run");
    const long wait_us = vt_test::scaled_ms(30000) * 1000L;
    // A woken pop that finds its place still empty returns to wait again,
    // as a worker does; a lost wake-up keeps it for its whole time-out.
    auto popped = std::async(std::launch::async, [&] {
        logger_msg_t *m = nullptr;
        for (int tries = 0; tries < 3; tries++)
            if (logd_queue_pop(q, one, &m, wait_us) == VT_OK)
                return text_of(m);
        return std::string("timed out");
    });
    auto gathered = std::async(std::launch::async, [&] {
        logd_queue_gather(q, run, 3, std::chrono::microseconds(wait_us));
        logger_msg_t *taken[4] = {};
        size_t count = 0;
        logd_queue_take(q, run, taken, 4, &count);
        std::string texts;
        for (size_t i = 0; i < count; i++)
            texts += text_of(taken[i]) + " ";
        return texts;
    });
    // Both wait on an empty queue before anything comes.
    ASSERT_TRUE(vt_test::poll_until([&] { return logd_queue_waiting(q, one) && logd_queue_waiting(q, run); }));
    queue_entry *places[3];
    logd_queue_lock(q);
    for (queue_entry *&place : places)
        place = logd_queue_reserve(q, {one, run}, kInfoLine);
    logd_queue_unlock(q);
    // Filled one right after the other, the last place first, each wake
    // only by the fill that tells it is due: the first wakes the reader of
    // one message, which finds its place still empty and waits again while
    // the others come; the third is due for both.
    for (int i = 2; i >= 0; i--) {
        std::string text = "m" + std::to_string(i);
        if (logd_queue_fill(q, places[i], info_message(text.c_str())))
            logd_queue_wake(q);
    }
    ASSERT_EQ(popped.wait_for(vt_test::scaled(std::chrono::seconds(10))), std::future_status::ready);
    ASSERT_EQ(gathered.wait_for(vt_test::scaled(std::chrono::seconds(10))), std::future_status::ready);
    EXPECT_EQ(popped.get(), "m0");
    EXPECT_EQ(gathered.get(), "m0 m1 m2 ");
    logd_queue_destroy(q);
}

// Who a test thread is, for the pause hook: it holds only the thread named.
enum class role { other, filler, reader };
thread_local role tl_role = role::other;

// A hold at one pause point for one thread: the thread waits there, once,
// until the test lets it go.
struct pause_hold {
    role who = role::other;
    logd_pause_site site = logd_pause_site::fill_stored;
    bool armed = false;
    bool arrived = false;
    bool released = false;
};
std::mutex g_holds_mutex;
std::condition_variable g_holds_changed;
pause_hold g_holds[2];

void hold_at_pause_points(logd_pause_site site)
{
    std::unique_lock<std::mutex> lock(g_holds_mutex);
    for (pause_hold &h : g_holds) {
        if (!h.armed || h.arrived || h.who != tl_role || h.site != site)
            continue;
        h.arrived = true;
        g_holds_changed.notify_all();
        g_holds_changed.wait(lock, [&] { return h.released; });
    }
}

bool arrived(int hold)
{
    std::unique_lock<std::mutex> lock(g_holds_mutex);
    return g_holds_changed.wait_for(lock, vt_test::scaled(std::chrono::seconds(10)),
                                    [&] { return g_holds[hold].arrived; });
}

void release(int hold)
{
    std::lock_guard<std::mutex> lock(g_holds_mutex);
    g_holds[hold].released = true;
    g_holds_changed.notify_all();
}

// The wake-up rule, held open: a fill stores its message before it counts
// itself, and counts itself before it reads what readers wait for; a reader
// publishes what it waits for before it reads the count again. Each row
// holds a filler (and a reader) between the two steps of its half and lets
// the other party through: with either step of the fill the wrong way round
// the reader is never woken, although its message is there.
TEST(LogdQueue, TheWakeUpHoldsWhereverAFillerOrAReaderIsHeld)
{
    struct Case {
        const char *what;
        pause_hold reader_hold; // taken first, when armed
        pause_hold filler_hold;
    };
    const Case cases[] = {
        {"a filler held between storing its message and counting it",
         {},
         {role::filler, logd_pause_site::fill_stored, true}},
        {"a reader held after its look, a filler between counting and reading what readers wait for",
         {role::reader, logd_pause_site::reader_looked, true},
         {role::filler, logd_pause_site::fill_counted, true}},
    };
    logd_seam_set_pause_hook(hold_at_pause_points);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int round = 0; round < 3; round++) {
            logd_queue *q = logd_queue_create(100, 60);
            int r = logd_queue_add_reader(q, "r");
            logd_queue_lock(q);
            queue_entry *place = logd_queue_reserve(q, {r}, kInfoLine);
            logd_queue_unlock(q);
            {
                std::lock_guard<std::mutex> lock(g_holds_mutex);
                g_holds[0] = c.reader_hold;
                g_holds[1] = c.filler_hold;
            }
            std::atomic<bool> popped{false};
            std::string text;
            auto pop = [&] {
                tl_role = role::reader;
                logger_msg_t *m = nullptr;
                if (logd_queue_pop(q, r, &m, vt_test::scaled_ms(10000) * 1000L) == VT_OK)
                    text = text_of(m);
                popped = true;
            };
            auto fill = [&] {
                tl_role = role::filler;
                if (logd_queue_fill(q, place, info_message("there")))
                    logd_queue_wake(q);
            };
            std::thread reader, filler;
            if (c.reader_hold.armed) {
                reader = std::thread(pop);
                ASSERT_TRUE(arrived(0));
                filler = std::thread(fill);
                ASSERT_TRUE(arrived(1));
                release(0);
            } else {
                filler = std::thread(fill);
                ASSERT_TRUE(arrived(1));
                reader = std::thread(pop);
            }
            // The reader has taken its message, or waits for it.
            ASSERT_TRUE(vt_test::poll_until([&] { return popped || logd_queue_waiting(q, r); }));
            release(1);
            filler.join();
            bool woken = vt_test::poll_until([&] { return popped.load(); }, 2000);
            logd_queue_interrupt(q, true); // a reader never woken returns now
            reader.join();
            EXPECT_TRUE(woken) << "round " << round << ": the reader slept with its message there";
            EXPECT_EQ(text, "there");
            logd_queue_destroy(q);
        }
    }
    logd_seam_set_pause_hook(nullptr);
}

// A stop or a reload wakes every reader at once, whether it waits for one
// line or a run of them, and keeps them from waiting until it is over; a
// wait otherwise lasts its own time, not up to the next whole second.
TEST(LogdQueue, AnInterruptWakesEveryWaitingReaderAtOnce)
{
    using namespace std::chrono;
    logd_queue *q = logd_queue_create(100, 60);
    int one = logd_queue_add_reader(q, "one");
    int run = logd_queue_add_reader(q, "run");
    auto began = steady_clock::now();
    logger_msg_t *m = nullptr;
    EXPECT_EQ(logd_queue_pop(q, one, &m, 100000), VT_ETIMEOUT);
    EXPECT_GE(steady_clock::now() - began, milliseconds(100));
    EXPECT_LT(steady_clock::now() - began, vt_test::scaled(milliseconds(900)));
    const long forever = vt_test::scaled_ms(60000) * 1000L;
    auto popped = std::async(std::launch::async, [&] {
        logger_msg_t *got = nullptr;
        return logd_queue_pop(q, one, &got, forever);
    });
    auto gathered = std::async(std::launch::async, [&] { logd_queue_gather(q, run, 10, microseconds(forever)); });
    ASSERT_TRUE(vt_test::poll_until([&] { return logd_queue_waiting(q, one) && logd_queue_waiting(q, run); }));
    logd_queue_interrupt(q, true);
    ASSERT_EQ(popped.wait_for(vt_test::scaled(seconds(5))), std::future_status::ready);
    ASSERT_EQ(gathered.wait_for(vt_test::scaled(seconds(5))), std::future_status::ready);
    EXPECT_EQ(popped.get(), VT_ETIMEOUT);
    began = steady_clock::now();
    EXPECT_EQ(logd_queue_pop(q, one, &m, forever), VT_ETIMEOUT);
    EXPECT_LT(steady_clock::now() - began, vt_test::scaled(seconds(5)));
    logd_queue_interrupt(q, false);
    logd_queue_lock(q);
    logd_queue_push(q, info_message("after"), {one});
    logd_queue_unlock(q);
    ASSERT_EQ(logd_queue_pop(q, one, &m, forever), VT_OK);
    EXPECT_EQ(text_of(m), "after");
    logd_queue_destroy(q);
}

// Several receivers reserve and fill at once while a reader takes: every
// message arrives once, each receiver's in the order it queued them.
TEST(LogdQueue, ConcurrentReceiversLoseNothingAndKeepEachOnesOrder)
{
    constexpr int kReceivers = 4;
    constexpr int kEach = 2000;
    logd_queue *q = logd_queue_create(kReceivers * kEach, 60);
    int reader = logd_queue_add_reader(q, "reader");
    std::vector<std::thread> receivers;
    for (int r = 0; r < kReceivers; r++)
        receivers.emplace_back([&, r] {
            for (int n = 0; n < kEach; n++) {
                logd_queue_lock(q);
                queue_entry *place = logd_queue_reserve(q, {reader}, kInfoLine);
                logd_queue_unlock(q);
                std::string text = std::to_string(r) + " " + std::to_string(n);
                if (logd_queue_fill(q, place, info_message(text.c_str())))
                    logd_queue_wake(q);
            }
        });
    std::vector<int> next(kReceivers, 0);
    int taken_in_all = 0;
    bool in_order = true;
    while (taken_in_all < kReceivers * kEach) {
        logger_msg_t *taken[64] = {};
        size_t count = 0;
        if (logd_queue_take(q, reader, taken, 64, &count) != VT_OK) {
            // Nothing ready yet: the next fill wakes it.
            logd_queue_gather(q, reader, 1, std::chrono::milliseconds(100));
            continue;
        }
        for (size_t i = 0; i < count; i++) {
            int r = -1, n = -1;
            std::sscanf(static_cast<char *>(LOGGER_MSG_FIELD(taken[i], 6)), "%d %d", &r, &n);
            in_order = in_order && r >= 0 && r < kReceivers && n == next[static_cast<size_t>(r)];
            if (r >= 0 && r < kReceivers)
                next[static_cast<size_t>(r)] = n + 1;
        }
        logd_queue_give_back(q, reader, taken, count);
        taken_in_all += static_cast<int>(count);
    }
    for (std::thread &t : receivers)
        t.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(next, std::vector<int>(kReceivers, kEach));
    EXPECT_EQ(logd_queue_size(q), 0u);
    logd_queue_destroy(q);
}

// Whether a message's record is still allocated: AddressSanitizer poisons
// what is freed.
bool alive(const logger_msg_t *m)
{
#ifdef VT_TEST_ASAN
    return __asan_address_is_poisoned(m) == 0;
#else
    (void)m;
    return true;
#endif
}

// A thread that queues one message for `readers` each time it is asked to, as
// a receiver does, until it is asked for nothing.
class queueing_thread {
public:
    queueing_thread(logd_queue *q, std::vector<int> readers)
        : thread_([this, q, readers] {
              for (;;) {
                  std::unique_lock<std::mutex> lock(mutex_);
                  changed_.wait(lock, [&] { return asked_.size() > done_; });
                  std::string text = asked_[done_];
                  lock.unlock();
                  if (text.empty())
                      return;
                  logd_queue_lock(q);
                  logd_queue_push(q, info_message(text.c_str()), readers);
                  logd_queue_unlock(q);
                  lock.lock();
                  done_++;
                  changed_.notify_all();
              }
          })
    {
    }
    ~queueing_thread()
    {
        ask("");
        thread_.join();
    }
    // Has the thread queue `text` and waits until it has.
    void queue(const std::string &text)
    {
        ask(text);
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return done_ == asked_.size(); });
    }

private:
    void ask(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.push_back(text);
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> asked_;
    size_t done_ = 0;
    std::thread thread_;
};

// The allocator's lock of a receiver is not to be taken by the workers: a
// message every reader is done with goes back to the thread that queued it,
// which frees it when it queues its next one (or, idle, the expiry pass after
// the next); a reader's copy is freed at once, and a message a reader freed
// itself costs nothing else.
TEST(LogdQueue, AMessageGivenBackIsFreedByTheThreadThatQueuedIt)
{
#ifndef VT_TEST_ASAN
    GTEST_SKIP() << "needs AddressSanitizer to tell a freed record";
#endif
    logd_queue *q = logd_queue_create(100, 60);
    int a = logd_queue_add_reader(q, "a");
    int b = logd_queue_add_reader(q, "b");
    logger_msg_t *taken[4] = {};
    size_t count = 0;
    logger_msg_t *originals[2] = {};
    {
        queueing_thread receiver(q, {a, b});
        receiver.queue("one");
        receiver.queue("two");
        ASSERT_EQ(logd_queue_take(q, a, taken, 4, &count), VT_OK);
        ASSERT_EQ(count, 2u);
        logger_msg_t *copies[2] = {taken[0], taken[1]};
        logd_queue_give_back(q, a, taken, count);
        EXPECT_FALSE(alive(copies[0]) || alive(copies[1]));
        ASSERT_EQ(logd_queue_take(q, b, taken, 4, &count), VT_OK);
        ASSERT_EQ(count, 2u);
        EXPECT_STREQ(static_cast<char *>(LOGGER_MSG_FIELD(taken[1], 6)), "two");
        originals[0] = taken[0];
        originals[1] = taken[1];
        logd_queue_give_back(q, b, taken, count);
        EXPECT_TRUE(alive(originals[0]) && alive(originals[1]));
        receiver.queue("three");
        EXPECT_EQ(alive(originals[0]) + alive(originals[1]), 1);
    }
    // The receiver is gone: one pass finds that it queued since the last,
    // the next frees what came home to it.
    logd_queue_free_idle(q);
    EXPECT_EQ(alive(originals[0]) + alive(originals[1]), 1);
    logd_queue_free_idle(q);
    EXPECT_FALSE(alive(originals[0]) || alive(originals[1]));
    ASSERT_EQ(logd_queue_pop(q, a, &taken[0], 0), VT_OK);
    EXPECT_EQ(text_of(taken[0]), "three");
    ASSERT_EQ(logd_queue_pop(q, b, &taken[0], 0), VT_OK);
    EXPECT_EQ(text_of(taken[0]), "three");
    logd_queue_lock(q);
    logd_queue_push(q, info_message("four"), {a});
    logd_queue_unlock(q);
    ASSERT_EQ(logd_queue_pop(q, a, &taken[0], 0), VT_OK);
    EXPECT_EQ(text_of(taken[0]), "four");
    EXPECT_EQ(logd_queue_size(q), 0u);
    logd_queue_destroy(q);
}

// A thread that keeps queueing keeps only a few of a backlog's messages
// once they came home: it frees one for each it queues, so the rest would
// stay allocated for as long as it runs (a stuck plug-in's minute of lines,
// ten megabytes, kept for good); the next pass frees them.
TEST(LogdQueue, ABusyThreadKeepsFewOfABacklogThatCameHome)
{
#ifndef VT_TEST_ASAN
    GTEST_SKIP() << "needs AddressSanitizer to tell a freed record";
#endif
    constexpr size_t kBacklog = 1000;
    logd_queue *q = logd_queue_create(2 * kBacklog, 60);
    int a = logd_queue_add_reader(q, "a");
    std::vector<logger_msg_t *> backlog;
    {
        queueing_thread receiver(q, {a});
        for (size_t n = 0; n < kBacklog; n++)
            receiver.queue("backlog " + std::to_string(n));
        logger_msg_t *taken[64] = {};
        size_t count = 0;
        while (backlog.size() < kBacklog) {
            ASSERT_EQ(logd_queue_take(q, a, taken, 64, &count), VT_OK);
            ASSERT_GT(count, 0u);
            backlog.insert(backlog.end(), taken, taken + count);
            logd_queue_give_back(q, a, taken, count);
        }
        // Busy in each pass.
        for (int pass = 0; pass < 2; pass++) {
            receiver.queue("after " + std::to_string(pass));
            logd_queue_free_idle(q);
        }
        size_t kept = static_cast<size_t>(std::count_if(backlog.begin(), backlog.end(), alive));
        EXPECT_LT(kept, kBacklog / 10);
    }
    logd_queue_destroy(q);
}

// The places of a backlog that a stuck plug-in lost become spare. Once the
// queue is quiet, a pass keeps only a few of them: kept, each would hold a
// page of the arena it was made in for the daemon's life.
TEST(LogdQueue, AQuietQueueKeepsFewSparePlacesOfALostBacklog)
{
    constexpr size_t kBacklog = 1000;
    logd_queue *q = logd_queue_create(2 * kBacklog, 60);
    int a = logd_queue_add_reader(q, "a");
    logd_queue_lock(q);
    for (size_t n = 0; n < kBacklog; n++)
        logd_queue_push(q, info_message(("lost " + std::to_string(n)).c_str()), {a});
    logd_queue_unlock(q);
    ASSERT_TRUE(vt_test::poll_until([&] {
        logd_queue_expire(q, 0);
        return logd_queue_size(q) == 0;
    }));
    ASSERT_GE(logd_queue_spares(q), kBacklog / 2);
    // The pass that saw the backlog keeps room for another; the next one,
    // after a quiet while, does not.
    logd_queue_free_idle(q);
    logd_queue_free_idle(q);
    EXPECT_LE(logd_queue_spares(q), 16u);
    // The queue still takes lines.
    logd_queue_lock(q);
    logd_queue_push(q, info_message("after"), {a});
    logd_queue_unlock(q);
    logger_msg_t *taken = nullptr;
    ASSERT_EQ(logd_queue_pop(q, a, &taken, 0), VT_OK);
    EXPECT_EQ(text_of(taken), "after");
    logd_queue_destroy(q);
}

// How many messages a running reader may have waiting before the queue is
// full: one second of its measured work, at least a worker's run, at most
// the queue's maximum, and the maximum until a pace is measured (over a
// quarter of a second of its work, or a thousand messages). A reader whose
// pace would keep receivers waiting longer than logd_hold_most to take a
// run falls behind at once when its room fills, and holds nobody back;
// the others hold receivers back from then on.
TEST(LogdQueue, ARunningReaderHasRoomForAboutOneSecondOfItsWork)
{
    using std::chrono::milliseconds;
    struct Case {
        const char *what;
        uint32_t maximum;
        uint64_t messages; // noted as handled in `spent` (none: no note)
        milliseconds spent;
        size_t room;
        bool behind; // its room full, it falls behind at once
    };
    const Case cases[] = {
        {"not measured yet", 300, 0, milliseconds(0), 300, false},
        {"a mail relay, 10 a second", 300, 10, milliseconds(1000), 64, true},
        {"100 a second", 300, 100, milliseconds(1000), 100, true},
        {"1000 a second: a run takes longer than the most receivers wait", 2000, 500, milliseconds(500), 1000, true},
        {"2000 a second", 5000, 2000, milliseconds(1000), 2000, false},
        {"faster than the maximum", 500, 100000, milliseconds(1000), 500, false},
        {"too short a time to measure", 300, 10, milliseconds(100), 300, false},
        {"a thousand messages in a short time", 300, 1024, milliseconds(10), 300, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        logd_queue *q = logd_queue_create(c.maximum, 60);
        int a = logd_queue_add_reader(q, "a");
        logd_queue_pace(q, a, true);
        if (c.messages > 0)
            logd_queue_note_work(q, a, c.messages, c.spent, true);
        size_t pushed = 0;
        bool behind = false;
        while (pushed < 5000 && !behind && logd_queue_wait_room(q, milliseconds(0))) {
            behind = !logd_queue_watch(q).empty();
            if (behind)
                break;
            logd_queue_lock(q);
            logd_queue_push(q, info_message("line"), {a});
            logd_queue_unlock(q);
            pushed++;
        }
        EXPECT_EQ(pushed, c.room);
        EXPECT_EQ(behind, c.behind);
        EXPECT_EQ(logd_queue_backlog(q), c.behind ? 0u : c.room) << "a reader that fell behind is not counted";
        logd_queue_destroy(q);
    }
}

// Pushes `count` INFO lines for the readers.
void push_lines(logd_queue *q, int count, const std::vector<int> &readers)
{
    logd_queue_lock(q);
    for (int i = 0; i < count; i++)
        logd_queue_push(q, info_message("line"), readers);
    logd_queue_unlock(q);
}

// Only a reader whose worker runs holds receivers back; once it has taken
// an eighth of its room (its pace not known yet), a receiver waiting for
// room goes on. (The longest wait is lengthened: it is not what is at
// stake here.)
TEST(LogdQueue, ReceiversWaitingForRoomGoOnWhenTheRunningReaderCatchesUp)
{
    using std::chrono::milliseconds;
    logd_queue *q = logd_queue_create(80, 60);
    logd_queue_set_hold_most(q, std::chrono::hours(1));
    int a = logd_queue_add_reader(q, "a");
    int stopped = logd_queue_add_reader(q, "stopped");
    push_lines(q, 80, {a, stopped});
    EXPECT_TRUE(logd_queue_wait_room(q, milliseconds(0)));
    logd_queue_pace(q, a, true);
    EXPECT_FALSE(logd_queue_wait_room(q, milliseconds(0)));
    auto waiter =
        std::async(std::launch::async, [q] { return logd_queue_wait_room(q, vt_test::scaled(milliseconds(20000))); });
    ASSERT_TRUE(vt_test::poll_until_waiting_on(q->room));
    logger_msg_t *taken[16] = {};
    size_t count = 0;
    ASSERT_EQ(logd_queue_take(q, a, taken, 10, &count), VT_OK);
    for (size_t i = 0; i < count; i++)
        logd_msg_free(taken[i]);
    // 70 left is not an eighth below 80 yet.
    EXPECT_FALSE(logd_queue_wait_room(q, milliseconds(0)));
    ASSERT_EQ(logd_queue_pop(q, a, &taken[0], 0), VT_OK);
    logd_msg_free(taken[0]);
    ASSERT_EQ(waiter.wait_for(vt_test::scaled(std::chrono::seconds(10))), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    // A worker that ends holds nothing back.
    push_lines(q, 20, {a, stopped});
    EXPECT_FALSE(logd_queue_wait_room(q, milliseconds(0)));
    logd_queue_pace(q, a, false);
    EXPECT_TRUE(logd_queue_wait_room(q, milliseconds(0)));
    logd_queue_destroy(q);
}

// Takes `count` of the reader's messages and hands them back; false when
// fewer were there.
bool take_lines(logd_queue *q, int reader, size_t count)
{
    std::vector<logger_msg_t *> taken(count);
    size_t got = 0;
    if (logd_queue_take(q, reader, taken.data(), count, &got) != VT_OK)
        return false;
    logd_queue_give_back(q, reader, taken.data(), got);
    return got == count;
}

// A call begun just over the limit ago, as a stuck plug-in's is.
int64_t stuck_call_start()
{
    return vt_steady::now_ns() - std::chrono::nanoseconds(logd_stuck_after + std::chrono::milliseconds(1)).count();
}

// A plug-in inside one call for longer than the limit holds nobody back and
// is reported once. The size check, due once a cycle however often it is
// called, then drops its oldest lines and counts them for it. It works again
// once a call of its returned in time and it is back below its room,
// reported with that count, and then holds receivers back again.
TEST(LogdQueue, AStuckPlugInHoldsNobodyBackAndLosesOnlyItsOldestLines)
{
    using std::chrono::milliseconds;
    logd_queue *q = logd_queue_create(80, 1);
    // Losses are told when it works again, not before, however slow the test.
    logd_queue_set_loss_report_times(q, std::chrono::hours(1), std::chrono::hours(1));
    int a = logd_queue_add_reader(q, "stuck");
    logd_call_watch *watch = logd_queue_call_watch(q, a);
    ASSERT_NE(watch, nullptr);
    logd_queue_pace(q, a, true);
    push_lines(q, 80, {a});
    // A call that has just begun: the plug-in still counts as working.
    watch->since = vt_steady::now_ns();
    EXPECT_FALSE(logd_queue_wait_room(q, milliseconds(0)));
    EXPECT_TRUE(logd_queue_watch(q).empty());
    // Past the limit: receivers go on, and the daemon hears of it once.
    watch->since = stuck_call_start();
    EXPECT_TRUE(logd_queue_wait_room(q, milliseconds(0)));
    EXPECT_TRUE(logd_queue_stuck(q, a));
    std::vector<logd_plugin_report> reports = logd_queue_watch(q);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].plugin, "stuck");
    EXPECT_EQ(reports[0].reader, a);
    EXPECT_EQ(reports[0].news, logd_news::stuck);
    EXPECT_TRUE(logd_queue_watch(q).empty());
    EXPECT_EQ(logd_queue_backlog(q), 0u) << "a stuck reader is not a working one";
    push_lines(q, 40, {a});
    EXPECT_TRUE(logd_queue_wait_room(q, milliseconds(0)));
    ASSERT_TRUE(vt_test::poll_until(
        [&] {
            logd_queue_trim_size(q);
            return logd_queue_size(q) == 80;
        },
        5000));
    // Its call returns late: still stuck. Then calls in time, but 70 lines
    // to go is not below its room (80) by an eighth; 69 is.
    watch->since = 0;
    logd_queue_note_work(q, a, 1, milliseconds(1), false);
    ASSERT_TRUE(take_lines(q, a, 10));
    logd_queue_note_work(q, a, 10, milliseconds(1), true);
    EXPECT_TRUE(logd_queue_watch(q).empty());
    ASSERT_TRUE(take_lines(q, a, 1));
    logd_queue_note_work(q, a, 1, milliseconds(1), true);
    // What it lost is told before it works again, however recent.
    reports = logd_queue_watch(q);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].news, logd_news::lost);
    EXPECT_EQ(reports[0].loss, logd_loss::size);
    EXPECT_EQ(reports[0].count, 40u);
    EXPECT_EQ(reports[1].news, logd_news::works_again);
    EXPECT_FALSE(logd_queue_stuck(q, a));
    push_lines(q, 11, {a});
    EXPECT_FALSE(logd_queue_wait_room(q, milliseconds(0)));
    logd_queue_destroy(q);
}

// A plug-in holds no line it does not take, working or stuck: a line of
// another kind never waits for its reader, a place nobody else waits for is
// freed once the others took it, and the queue keeps only its own lines for
// it, in order. When a reload changes what it takes, it leaves the lines it
// would now pass by, none counted lost.
TEST(LogdQueue, AStuckPlugInHoldsOnlyTheLinesItTakes)
{
    logd_queue *q = logd_queue_create(1000, 60);
    logd_queue_set_loss_report_times(q, std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    int all = logd_queue_add_reader(q, "all");
    int alerts = logd_queue_add_reader(q, "alerts");
    logd_queue_set_takes(q, alerts, {{LOG_SRC_VTFILED, LOG_MSG_INFO}});
    logd_queue_pace(q, alerts, true);
    logd_queue_call_watch(q, alerts)->since = stuck_call_start();
    logd_queue_watch(q);
    ASSERT_TRUE(logd_queue_stuck(q, alerts));
    logd_queue_lock(q);
    for (int i = 0; i < 15; i++)
        logd_queue_push(q, info_message(std::to_string(i).c_str(), i % 3 == 0 ? LOG_SRC_VTFILED : LOG_SRC_VTSCAND),
                        {all, alerts});
    logd_queue_unlock(q);
    ASSERT_TRUE(take_lines(q, all, 6));
    EXPECT_EQ(logd_queue_size(q), 11u) << "the four taken by the others and not by it";
    ASSERT_TRUE(take_lines(q, all, 9));
    EXPECT_EQ(logd_queue_size(q), 5u);
    logger_msg_t *taken[16] = {};
    size_t count = 0;
    ASSERT_EQ(logd_queue_take(q, alerts, taken, 2, &count), VT_OK);
    ASSERT_EQ(count, 2u);
    for (size_t i = 0; i < count; i++) {
        EXPECT_STREQ(static_cast<char *>(LOGGER_MSG_FIELD(taken[i], 6)), std::to_string(3 * i).c_str());
        EXPECT_EQ(taken[i]->source_id, static_cast<uint32_t>(LOG_SRC_VTFILED));
    }
    logd_queue_give_back(q, alerts, taken, count);
    EXPECT_EQ(logd_queue_size(q), 3u);
    logd_queue_set_takes(q, alerts, {{LOG_SRC_VTMAILD, LOG_MSG_INFO}});
    EXPECT_EQ(logd_queue_size(q), 0u);
    for (const logd_plugin_report &r : logd_queue_watch(q, true))
        EXPECT_NE(r.news, logd_news::lost) << r.count;
    logd_queue_destroy(q);
}

// The age check drops a stuck plug-in's waiting lines as well, and they
// are told as lost for their age before the news that it works again.
TEST(LogdQueue, TheAgeCheckDropsAStuckPlugInsOldLinesAndCountsThem)
{
    using std::chrono::milliseconds;
    logd_queue *q = logd_queue_create(100, 1);
    logd_queue_set_loss_report_times(q, std::chrono::hours(1), std::chrono::hours(1));
    int a = logd_queue_add_reader(q, "stuck");
    logd_call_watch *watch = logd_queue_call_watch(q, a);
    ASSERT_NE(watch, nullptr);
    logd_queue_pace(q, a, true);
    watch->since = stuck_call_start();
    push_lines(q, 30, {a});
    ASSERT_EQ(logd_queue_watch(q).size(), 1u);
    // Queued before now: older than an age of 0.
    ASSERT_TRUE(vt_test::poll_until(
        [&] {
            logd_queue_expire(q, 0);
            return logd_queue_size(q) == 0;
        },
        5000));
    watch->since = 0;
    logd_queue_note_work(q, a, 1, milliseconds(1), true);
    std::vector<logd_plugin_report> reports = logd_queue_watch(q);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].news, logd_news::lost);
    EXPECT_EQ(reports[0].loss, logd_loss::age);
    EXPECT_EQ(reports[0].count, 30u);
    EXPECT_EQ(reports[1].news, logd_news::works_again);
    logd_queue_destroy(q);
}

// A receiver waiting for room goes on when the plug-in it waits for comes
// to count as stuck, with nobody taking anything to wake it (the longest
// wait for room is lengthened, so that only the stuck limit ends it).
TEST(LogdQueue, AReceiverWaitsNoLongerThanUntilThePlugInCountsAsStuck)
{
    using namespace std::chrono;
    logd_queue *q = logd_queue_create(10, 60);
    logd_queue_set_hold_most(q, hours(1));
    int a = logd_queue_add_reader(q, "a");
    logd_queue_pace(q, a, true);
    push_lines(q, 10, {a});
    logd_queue_call_watch(q, a)->since = stuck_call_start() + nanoseconds(milliseconds(100)).count();
    EXPECT_TRUE(logd_queue_wait_room(q, vt_test::scaled(milliseconds(10000))));
    logd_queue_destroy(q);
}

// A working plug-in's backlog is the lines it takes, not the places queued
// behind its cursor: a relay that takes one line in twenty, with room for
// 64 of its lines, fills its room once 64 alerts wait, not 64 lines (and,
// at its pace, then falls behind at once).
TEST(LogdQueue, AWorkingPlugInsBacklogIsTheLinesItTakes)
{
    using std::chrono::milliseconds;
    logd_queue *q = logd_queue_create(20000, 60);
    int all = logd_queue_add_reader(q, "all");
    int alerts = logd_queue_add_reader(q, "alerts");
    logd_queue_set_takes(q, alerts, {{LOG_SRC_VTFILED, LOG_MSG_INFO}});
    logd_queue_pace(q, alerts, true);
    logd_queue_note_work(q, alerts, 10, milliseconds(1000), true); // room: 64
    auto push_every_twentieth = [&](int lines) {
        logd_queue_lock(q);
        for (int i = 0; i < lines; i++)
            logd_queue_push(q, info_message("line", i % 20 == 19 ? LOG_SRC_VTFILED : LOG_SRC_VTSCAND), {all, alerts});
        logd_queue_unlock(q);
    };
    push_every_twentieth(63 * 20);
    EXPECT_TRUE(logd_queue_wait_room(q, milliseconds(0)));
    EXPECT_EQ(logd_queue_backlog(q), 63u);
    EXPECT_TRUE(logd_queue_watch(q).empty());
    push_every_twentieth(20);
    EXPECT_TRUE(logd_queue_wait_room(q, milliseconds(0)));
    std::vector<logd_plugin_report> reports = logd_queue_watch(q);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].plugin, "alerts");
    EXPECT_EQ(reports[0].news, logd_news::behind);
    logd_queue_destroy(q);
}

// A working plug-in whose room is full falls behind at once when its pace
// would keep receivers waiting longer than logd_hold_most before its room
// comes free (a relay at any speed of tens of milliseconds a mail or more),
// or once receivers have waited that long for it (it takes nothing): it is
// told once with the wait, receivers go on, its lines are left to the size
// check, and it counts as keeping pace again once it is back within its
// room, by what it takes in half of logd_hold_most (an eighth of its room
// at most, one line at least).
TEST(LogdQueue, APlugInThatWouldKeepReceiversWaitingFallsBehindAndHoldsNobodyBack)
{
    using namespace std::chrono;
    struct Case {
        const char *what;
        uint64_t per_second; // its pace
        uint32_t room;       // which that gives it
        uint32_t slack;      // and how far below its room it keeps pace again
        bool at_once;
    };
    const Case cases[] = {
        {"a relay at a second a mail", 1, 64, 1, true},
        {"a relay at 50 ms a mail", 20, 64, 1, true},
        {"a relay at 5 ms a mail", 200, 200, 5, true},
        {"fast enough, but it takes nothing", 4000, 1000, 100, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        logd_queue *q = logd_queue_create(1000, 0);
        logd_queue_set_loss_report_times(q, hours(1), hours(1));
        int a = logd_queue_add_reader(q, "slow");
        logd_queue_pace(q, a, true);
        logd_queue_note_work(q, a, c.per_second, milliseconds(1000), true);
        push_lines(q, static_cast<int>(c.room), {a});
        auto began = steady_clock::now();
        EXPECT_TRUE(logd_queue_wait_room(q, c.at_once ? milliseconds(0) : vt_test::scaled(milliseconds(20000))));
        if (!c.at_once) {
            EXPECT_GE(steady_clock::now() - began, logd_hold_most);
        }
        std::vector<logd_plugin_report> reports = logd_queue_watch(q);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].plugin, "slow");
        EXPECT_EQ(reports[0].news, logd_news::behind);
        if (!c.at_once) {
            EXPECT_GE(reports[0].waited, logd_hold_most);
        }
        push_lines(q, 1200 - static_cast<int>(c.room), {a});
        EXPECT_TRUE(logd_queue_wait_room(q, milliseconds(0)));
        ASSERT_TRUE(vt_test::poll_until(
            [&] {
                logd_queue_trim_size(q);
                return logd_queue_size(q) == 1000;
            },
            5000));
        // At its room less its slack, not yet; a line below, it keeps pace.
        const uint32_t caught_up = c.room - c.slack;
        ASSERT_TRUE(take_lines(q, a, 1000 - caught_up));
        logd_queue_note_work(q, a, 0, milliseconds(0), false);
        EXPECT_TRUE(logd_queue_watch(q).empty());
        ASSERT_TRUE(take_lines(q, a, 1));
        logd_queue_note_work(q, a, 0, milliseconds(0), false);
        reports = logd_queue_watch(q);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].news, logd_news::lost);
        EXPECT_EQ(reports[0].count, 200u);
        EXPECT_EQ(reports[0].limit, 1000u);
        EXPECT_EQ(reports[1].news, logd_news::keeps_pace);
        // Its room full again, it holds receivers back as before: the one
        // too slow to come free falls behind again at once.
        push_lines(q, static_cast<int>(c.slack + 1), {a});
        EXPECT_EQ(logd_queue_wait_room(q, milliseconds(0)), c.at_once);
        logd_queue_destroy(q);
    }
}

// A reader that a reload removes loses the places that wait for it, also
// those whose messages are not there yet, but only of the kinds it takes.
TEST(LogdQueue, AReaderARemovalLeavesLosesOnlyPlacesOfKindsItTakes)
{
    logd_queue *q = logd_queue_create(100, 60);
    logd_queue_set_loss_report_times(q, std::chrono::hours(1), std::chrono::hours(1));
    int removed = logd_queue_add_reader(q, "removed");
    int other = logd_queue_add_reader(q, "other");
    logd_queue_set_takes(q, removed, {{LOG_SRC_VTFILED, LOG_MSG_INFO}});
    logd_queue_lock(q);
    queue_entry *taken = logd_queue_reserve(q, {removed, other}, {LOG_SRC_VTFILED, LOG_MSG_INFO});
    queue_entry *passed = logd_queue_reserve(q, {removed, other}, kInfoLine);
    logd_queue_unlock(q);
    logd_queue_drop_reader(q, removed, logd_loss::removed);
    std::vector<logd_plugin_report> reports = logd_queue_watch(q, true);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].count, 1u);
    logd_queue_fill(q, taken, info_message("taken", LOG_SRC_VTFILED));
    logd_queue_fill(q, passed, info_message("passed"));
    EXPECT_TRUE(take_lines(q, other, 2));
    EXPECT_EQ(logd_queue_size(q), 0u);
    logd_queue_destroy(q);
}

// The size check never drops a line that a working plug-in has still to
// take (that plug-in holds receivers back instead); the lines before it,
// which only a reader without a worker waits for, go.
TEST(LogdQueue, TheSizeCheckLeavesTheLinesOfAWorkingPlugInAlone)
{
    logd_queue *q = logd_queue_create(5, 0);
    int working = logd_queue_add_reader(q, "working");
    int idle = logd_queue_add_reader(q, "idle");
    logd_queue_pace(q, working, true);
    push_lines(q, 10, {working, idle});
    ASSERT_TRUE(take_lines(q, working, 2));
    ASSERT_TRUE(vt_test::poll_until(
        [&] {
            logd_queue_trim_size(q);
            return logd_queue_size(q) < 10;
        },
        5000));
    EXPECT_EQ(logd_queue_size(q), 8u);
    EXPECT_TRUE(take_lines(q, working, 8));
    logd_queue_destroy(q);
}

// Every line a reader does not get counts for it, once: the age check drops
// a working plug-in's old lines too, a line dropped while two readers wait
// for it counts for both, a reader left by a stop or a reload loses what
// waits for it (a place still unfilled too, which its receiver fills for the
// others all the same), and a plug-in's own failures count by their reason.
TEST(LogdQueue, EveryLineAReaderLosesCountsOnceForIt)
{
    logd_queue *q = logd_queue_create(100, 60);
    logd_queue_set_loss_report_times(q, std::chrono::hours(1), std::chrono::hours(1));
    int a = logd_queue_add_reader(q, "a");
    int b = logd_queue_add_reader(q, "b");
    logd_queue_pace(q, a, true);
    push_lines(q, 3, {a, b});
    ASSERT_TRUE(vt_test::poll_until([&] {
        logd_queue_expire(q, 0);
        return logd_queue_size(q) == 0;
    }));
    EXPECT_TRUE(logd_queue_watch(q).empty()) << "told before they settled";
    auto losses = [&] {
        std::vector<std::string> told;
        for (const logd_plugin_report &r : logd_queue_watch(q, true))
            told.push_back(r.plugin + " " + std::to_string(static_cast<int>(r.news)) + " " +
                           std::to_string(static_cast<int>(r.loss)) + " " + std::to_string(r.count) + " " + r.reason);
        return told;
    };
    const std::string lost_age = " 2 1 3 ";
    EXPECT_EQ(losses(), (std::vector<std::string>{"a" + lost_age, "b" + lost_age}));
    EXPECT_TRUE(losses().empty()) << "told twice";
    push_lines(q, 2, {a, b});
    logd_queue_lock(q);
    queue_entry *place = logd_queue_reserve(q, {a, b}, kInfoLine);
    logd_queue_push(q, info_message("last"), {a, b});
    logd_queue_unlock(q);
    logd_queue_drop_reader(q, b, logd_loss::stop);
    EXPECT_EQ(losses(), (std::vector<std::string>{"b 2 2 4 "}));
    logd_queue_fill(q, place, info_message("filled"));
    EXPECT_TRUE(take_lines(q, a, 4));
    logd_queue_note_undelivered(q, a, 2, "the relay did not answer");
    logd_queue_note_undelivered(q, a, 1, "the disk is full");
    logd_queue_note_undelivered(q, a, 1, "the relay did not answer");
    EXPECT_EQ(losses(), (std::vector<std::string>{"a 3 0 3 the relay did not answer", "a 3 0 1 the disk is full"}));
    EXPECT_EQ(logd_queue_size(q), 0u);
    logd_queue_destroy(q);
}

// Losses are told once none came for a while, or every so often while they
// go on; a watch before either keeps them.
TEST(LogdQueue, LossesAreToldOnceSettledOrWhileTheyGoOn)
{
    using std::chrono::hours;
    using std::chrono::milliseconds;
    struct Case {
        const char *what;
        milliseconds settled, every;
        bool told;
    };
    const Case cases[] = {
        {"settled", milliseconds(0), hours(1), true},
        {"going on long enough", hours(1), milliseconds(0), true},
        {"neither", hours(1), hours(1), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        logd_queue *q = logd_queue_create(100, 60);
        logd_queue_set_loss_report_times(q, c.settled, c.every);
        int a = logd_queue_add_reader(q, "a");
        logd_queue_note_lost(q, a, logd_loss::size, 5);
        std::vector<logd_plugin_report> told = logd_queue_watch(q);
        EXPECT_EQ(told.size(), c.told ? 1u : 0u);
        if (c.told) {
            EXPECT_EQ(told[0].count, 5u);
        }
        logd_queue_destroy(q);
    }
}

std::atomic<int> g_handled{0};

int count_message(logger_msg_t *, logger_config_t **, unsigned)
{
    g_handled++;
    return 0;
}

// A failed reload starts the workers of the settings in force again, calling
// init once more; a plug-in that has no init is started all the same.
TEST(LogdWorkers, RetryAfterAFailedReloadRestartsAPlugInWithoutInit)
{
    logger_plugin_interface_t iface{};
    iface.name = "noinit";
    iface.handle_message = count_message;
    logger_config_t config{nullptr, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, nullptr, PTHREAD_MUTEX_INITIALIZER};
    logd_settings ctx;
    ctx.plugins.emplace_back();
    ctx.plugins[0].iface = &iface;
    ctx.plugin_names.emplace_back("noinit");
    ctx.specs.emplace_back();
    ctx.specs[0].kind_mask = ctx.specs[0].source_mask = 0xFFFFFFFFu;
    ctx.specs[0].configs = {&config};
    logd_current = &ctx;
    logd_the_queue = logd_queue_create(100, 60);
    ASSERT_EQ(logd_start_plugins(true), VT_OK);
    ASSERT_EQ(logd_start_threads(false), VT_OK);
    logd_stop_threads();
    logd_uninit_plugins();
    ASSERT_EQ(logd_start_threads(true), VT_OK);
    logd_queue_lock(logd_the_queue);
    logd_queue_push(logd_the_queue, info_message("after the reload"), logd_active_readers());
    logd_queue_unlock(logd_the_queue);
    logd_queue_wake(logd_the_queue);
    EXPECT_TRUE(vt_test::poll_until([] { return g_handled.load() == 1; }, 5000));
    logd_stop_threads();
    logd_stop_plugins();
    logd_queue_destroy(logd_the_queue);
    logd_the_queue = nullptr;
    logd_current = nullptr;
}

// Plug-ins that take every message, one configuration each, in force with
// a queue of their own for as long as the fixture lives.
struct plugins_in_force {
    logger_config_t config{nullptr, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, nullptr, PTHREAD_MUTEX_INITIALIZER};
    logd_settings ctx;
    explicit plugins_in_force(std::initializer_list<logger_plugin_interface_t *> ifaces)
    {
        ctx.specs.emplace_back();
        ctx.specs[0].kind_mask = ctx.specs[0].source_mask = 0xFFFFFFFFu;
        for (logger_plugin_interface_t *iface : ifaces) {
            ctx.plugins.emplace_back();
            ctx.plugins.back().iface = iface;
            ctx.plugin_names.emplace_back(iface->name);
            ctx.specs[0].configs.push_back(&config);
        }
        logd_current = &ctx;
        logd_the_queue = logd_queue_create(100000, 60);
    }
    ~plugins_in_force()
    {
        logd_queue_destroy(logd_the_queue);
        logd_the_queue = nullptr;
        logd_current = nullptr;
    }
};

std::atomic<int> g_drained{0};
std::atomic<bool> g_inside{false};
std::atomic<bool> g_released{false};

// At the final stop a working plug-in is handed everything queued for it,
// while a plug-in that does not come back from its call is left behind:
// its worker keeps running and its record stays until it returns.
TEST(LogdWorkers, TheFinalStopDrainsWorkingPlugInsAndLeavesAHungOneBehind)
{
    constexpr int kLines = 5000;
    logger_plugin_interface_t counter{}, hung{};
    counter.name = "counter";
    counter.handle_message = [](logger_msg_t *, logger_config_t **, unsigned) {
        g_drained++;
        return 0;
    };
    hung.name = "hung";
    hung.handle_message = [](logger_msg_t *, logger_config_t **, unsigned) {
        g_inside = true;
        while (!g_released)
            std::this_thread::yield();
        return 0;
    };
    plugins_in_force fixture({&hung, &counter});
    ASSERT_EQ(logd_start_plugins(true), VT_OK);
    push_lines(logd_the_queue, kLines, logd_active_readers());
    ASSERT_EQ(logd_start_threads(false), VT_OK);
    ASSERT_TRUE(vt_test::poll_until([] { return g_inside.load(); }));
    auto give_up = std::chrono::steady_clock::now() + vt_test::scaled(std::chrono::milliseconds(20000));
    EXPECT_FALSE(logd_stop_threads(
        true, [give_up] { return g_drained < kLines && std::chrono::steady_clock::now() < give_up; },
        std::chrono::milliseconds(0)));
    EXPECT_EQ(g_drained, kLines);
    EXPECT_TRUE(logd_workers_left_behind());
    // What the hung plug-in never gets counts for it, and apart from it the
    // line inside its call, whose fate the daemon cannot know.
    for (int reader : logd_active_readers())
        logd_queue_drop_reader(logd_the_queue, reader, logd_loss::stop);
    uint64_t lost = 0, unknown = 0;
    for (const logd_plugin_report &r : logd_queue_watch(logd_the_queue, true)) {
        EXPECT_EQ(r.plugin, "hung");
        ASSERT_TRUE(r.news == logd_news::fate_unknown || (r.news == logd_news::lost && r.loss == logd_loss::stop));
        (r.news == logd_news::lost ? lost : unknown) += r.count;
    }
    EXPECT_EQ(lost, static_cast<uint64_t>(kLines - 1));
    EXPECT_EQ(unknown, 1u);
    g_released = true;
    EXPECT_TRUE(logd_stop_threads(
        true, [] { return true; }, std::chrono::milliseconds(0)));
    EXPECT_FALSE(logd_workers_left_behind());
    logd_stop_plugins();
}

std::mutex g_said_mutex;
std::vector<std::string> g_said; // what the writer was handed, in order
std::atomic<bool> g_stop_line_held{false};
std::atomic<bool> g_stop_line_inside{false};

// The stop's last lines go through the workers: each plug-in whose worker
// ended is handed what was queued for it, then its stop line, then its
// uninit, on a worker of its own. One whose stop line does not return (its
// file hangs) is given up on and left behind, that line of unknown fate,
// and the stop goes on without it.
TEST(LogdWorkers, TheStopsLastLinesGoThroughTheWorkersAndAHungStopLineIsLeftBehind)
{
    logger_plugin_interface_t writer{}, hung{};
    writer.name = "writer";
    writer.handle_message = [](logger_msg_t *m, logger_config_t **, unsigned) {
        std::lock_guard<std::mutex> lock(g_said_mutex);
        g_said.push_back(static_cast<char *>(LOGGER_MSG_FIELD(m, 6)));
        return 0;
    };
    writer.daemon_stopped = [](logger_config_t **, unsigned) {
        std::lock_guard<std::mutex> lock(g_said_mutex);
        g_said.push_back("stopped");
    };
    writer.uninit = [] {
        std::lock_guard<std::mutex> lock(g_said_mutex);
        g_said.push_back("uninit");
    };
    hung.name = "hung";
    hung.handle_message = [](logger_msg_t *, logger_config_t **, unsigned) { return 0; };
    hung.daemon_stopped = [](logger_config_t **, unsigned) {
        g_stop_line_inside = true;
        while (g_stop_line_held)
            std::this_thread::yield();
    };
    plugins_in_force fixture({&writer, &hung});
    ASSERT_EQ(logd_start_plugins(true), VT_OK);
    ASSERT_EQ(logd_start_threads(false), VT_OK);
    ASSERT_TRUE(logd_stop_threads(
        true, [] { return true; }, std::chrono::milliseconds(0)));
    EXPECT_EQ(logd_readers_of_ended_workers(), logd_active_readers());
    push_lines(logd_the_queue, 2, logd_active_readers());
    g_stop_line_held = true;
    EXPECT_FALSE(logd_say_stopped(
        [] {
            std::lock_guard<std::mutex> lock(g_said_mutex);
            return !g_stop_line_inside || g_said.size() < 4;
        },
        std::chrono::milliseconds(0)));
    {
        std::lock_guard<std::mutex> lock(g_said_mutex);
        EXPECT_EQ(g_said, (std::vector<std::string>{"line", "line", "stopped", "uninit"}));
    }
    EXPECT_TRUE(logd_workers_left_behind());
    std::vector<logd_plugin_report> reports = logd_queue_watch(logd_the_queue, true);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].plugin, "hung");
    EXPECT_EQ(reports[0].news, logd_news::fate_unknown);
    EXPECT_EQ(reports[0].count, 1u);
    g_stop_line_held = false;
    EXPECT_TRUE(logd_stop_threads(
        true, [] { return true; }, std::chrono::milliseconds(0)));
    logd_stop_plugins();
    std::lock_guard<std::mutex> lock(g_said_mutex);
    EXPECT_EQ(g_said.size(), 4u) << "uninit once";
}

std::mutex g_run_mutex;
std::vector<std::string> g_run_lines, g_run_written;
std::atomic<bool> g_run_hold{false};
std::atomic<bool> g_run_held{false};

// A stop that gives up on a plug-in that writes each run at its end, while
// it is inside a call of the run, lets it close the run once the call
// returns: the lines it was handed go out (at least those up to the call;
// more if the call returned before the stop gave up), none is of unknown
// fate, and what its worker still held counts as lost: every line once.
TEST(LogdWorkers, AStopThatGivesUpOnABatchingPlugInLetsItCloseItsRun)
{
    constexpr int kLines = 40;
    logger_plugin_interface_t batcher{};
    batcher.name = "batcher";
    batcher.handle_message = [](logger_msg_t *m, logger_config_t **, unsigned) {
        std::string text = static_cast<char *>(LOGGER_MSG_FIELD(m, 6));
        if (text == "3") {
            g_run_held = true;
            while (g_run_hold)
                std::this_thread::yield();
        }
        std::lock_guard<std::mutex> lock(g_run_mutex);
        g_run_lines.push_back(text);
        return 0;
    };
    plugins_in_force fixture({&batcher});
    fixture.ctx.plugins[0].batch = [](int open) {
        std::lock_guard<std::mutex> lock(g_run_mutex);
        if (open == 0)
            g_run_written.insert(g_run_written.end(), g_run_lines.begin(), g_run_lines.end());
        g_run_lines.clear();
    };
    ASSERT_EQ(logd_start_plugins(true), VT_OK);
    logd_queue_lock(logd_the_queue);
    for (int n = 0; n < kLines; n++)
        logd_queue_push(logd_the_queue, info_message(std::to_string(n).c_str()), logd_active_readers());
    logd_queue_unlock(logd_the_queue);
    g_run_hold = true;
    ASSERT_EQ(logd_start_threads(false), VT_OK);
    ASSERT_TRUE(vt_test::poll_until([] { return g_run_held.load(); }));
    std::thread release;
    EXPECT_TRUE(logd_stop_threads(
        true,
        [&] {
            // Given up on now: its call returns just after.
            release = std::thread([] { g_run_hold = false; });
            return false;
        },
        vt_test::scaled(std::chrono::milliseconds(20000))));
    release.join();
    std::vector<std::string> written;
    {
        std::lock_guard<std::mutex> lock(g_run_mutex);
        written = g_run_written;
    }
    ASSERT_GE(written.size(), 4u);
    for (size_t n = 0; n < written.size(); n++)
        EXPECT_EQ(written[n], std::to_string(n));
    for (int reader : logd_active_readers())
        logd_queue_drop_reader(logd_the_queue, reader, logd_loss::stop);
    uint64_t lost = 0;
    for (const logd_plugin_report &r : logd_queue_watch(logd_the_queue, true)) {
        EXPECT_EQ(r.news, logd_news::lost);
        lost += r.count;
    }
    EXPECT_EQ(written.size() + lost, static_cast<uint64_t>(kLines));
    logd_stop_plugins();
}

std::mutex g_written_mutex;
std::vector<std::string> g_written;
std::atomic<bool> g_hold{false};
std::atomic<bool> g_held{false};
std::atomic<int> g_held_count{0};

// A reload pauses every worker at the end of its current call. While it
// waits for a plug-in inside a long call, the others go on (they are asked
// to pause only once that one has), and a call longer than the pause may
// wait for makes it give up; once that call has returned every worker
// pauses (holding no receiver back), and the workers ended then leave what
// they held to the next workers of their readers, which hand it over
// first: every line once, in order.
TEST(LogdWorkers, APauseWaitsForEveryCallToEndAndEndedWorkersLeaveWhatTheyHeld)
{
    constexpr int kLines = 2000; // a second of the writer's work
    logger_plugin_interface_t writer{}, held{};
    writer.name = "writer";
    writer.handle_message = [](logger_msg_t *m, logger_config_t **, unsigned) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        std::lock_guard<std::mutex> lock(g_written_mutex);
        g_written.push_back(static_cast<char *>(LOGGER_MSG_FIELD(m, 6)));
        return 0;
    };
    held.name = "held";
    held.handle_message = [](logger_msg_t *, logger_config_t **, unsigned) {
        g_held = true;
        while (g_hold)
            std::this_thread::yield();
        g_held_count++;
        return 0;
    };
    plugins_in_force fixture({&writer, &held});
    ASSERT_EQ(logd_start_plugins(true), VT_OK);
    logd_queue_lock(logd_the_queue);
    for (int n = 0; n < kLines; n++)
        logd_queue_push(logd_the_queue, info_message(std::to_string(n).c_str()), logd_active_readers());
    logd_queue_unlock(logd_the_queue);
    g_hold = true;
    ASSERT_EQ(logd_start_threads(false), VT_OK);
    ASSERT_TRUE(vt_test::poll_until([] { return g_held.load(); }));
    ASSERT_TRUE(vt_test::poll_until(
        [] { return logd_plugin_in_call_longer_than(std::chrono::milliseconds(50)) != nullptr; }));
    auto written = [] {
        std::lock_guard<std::mutex> lock(g_written_mutex);
        return g_written.size();
    };
    // The pause waits for the held call, and gives up once the writer has
    // shown that it goes on meanwhile.
    const size_t at_ask = written();
    EXPECT_FALSE(logd_pause_workers(vt_test::scaled(std::chrono::milliseconds(5000)),
                                    [&] { return written() < at_ask + 20; }));
    EXPECT_GE(written(), at_ask + 20) << "the writer stopped while the pause waited for the held call";
    // The held call is still under way. (The first row in a call is named;
    // the writer's own calls are short, but under a loaded machine one may
    // be caught midway, so the look is repeated.)
    EXPECT_TRUE(vt_test::poll_until([] {
        const plugin_thread_t *busy = logd_plugin_in_call_longer_than(std::chrono::milliseconds(50));
        return busy != nullptr && strcmp(busy->iface->name, "held") == 0;
    })) << "the held call ended while the pause waited";
    size_t before = written();
    EXPECT_TRUE(vt_test::poll_until([&] { return written() > before; })) << "the writer stopped with the pause";
    g_hold = false;
    ASSERT_TRUE(logd_pause_workers(vt_test::scaled(std::chrono::milliseconds(5000)), [] { return true; }));
    // Paused, a worker's backlog holds no receiver back: it waits for the
    // reload, not for its plug-in.
    EXPECT_EQ(logd_queue_backlog(logd_the_queue), 0u);
    size_t paused_at = written();
    logd_stop_threads();
    ASSERT_LT(paused_at, static_cast<size_t>(kLines)) << "the test needs the writer to be paused midway";
    ASSERT_EQ(logd_start_threads(false), VT_OK);
    EXPECT_TRUE(vt_test::poll_until([&] { return written() == kLines && g_held_count == kLines; }));
    logd_stop_threads();
    std::vector<std::string> expected;
    for (int n = 0; n < kLines; n++)
        expected.push_back(std::to_string(n));
    {
        std::lock_guard<std::mutex> lock(g_written_mutex);
        EXPECT_EQ(g_written, expected);
    }
    EXPECT_EQ(g_held_count, kLines);
    logd_stop_plugins();
}

// Where a plug-in's call waits until the test opens the gate.
struct call_gate {
    std::atomic<bool> closed{false};
    std::atomic<bool> reached{false};
    void pass()
    {
        reached = true;
        while (closed)
            std::this_thread::yield();
    }
};
call_gate g_first_gate, g_second_gate;
std::atomic<int> g_first_lines{0};

// Queues a line of `text` for the reader alone and wakes it.
void push_for(int reader, const char *text)
{
    logd_queue_lock(logd_the_queue);
    const bool wake = logd_queue_push(logd_the_queue, info_message(text), {reader});
    logd_queue_unlock(logd_the_queue);
    if (wake)
        logd_queue_wake(logd_the_queue);
}

// A worker that begins a long call while a pause waits for another's (one
// idle when the workers were sorted, as the plain log is between two
// lines) is waited for in its turn as the first was: the worker paused
// meanwhile goes on while that call lasts, and the pause ends once both
// calls have.
TEST(LogdWorkers, ACallThatTurnsLongWhileAPauseWaitsHoldsNoPausedWorker)
{
    logger_plugin_interface_t first{}, second{};
    first.name = "first";
    first.handle_message = [](logger_msg_t *m, logger_config_t **, unsigned) {
        if (strcmp(static_cast<char *>(LOGGER_MSG_FIELD(m, 6)), "hold") == 0)
            g_first_gate.pass();
        else
            g_first_lines++;
        return 0;
    };
    second.name = "second";
    second.handle_message = [](logger_msg_t *, logger_config_t **, unsigned) {
        g_second_gate.pass();
        return 0;
    };
    plugins_in_force fixture({&first, &second});
    ASSERT_EQ(logd_start_plugins(true), VT_OK);
    ASSERT_EQ(logd_start_threads(false), VT_OK);
    const int first_reader = logd_active_readers()[0], second_reader = logd_active_readers()[1];
    // (Each look goes on when it fails, so that the gates open and the
    // workers end.)
    g_first_gate.closed = true;
    g_second_gate.closed = true;
    push_for(first_reader, "hold");
    EXPECT_TRUE(vt_test::poll_until([] {
        const plugin_thread_t *busy = logd_plugin_in_call_longer_than(std::chrono::milliseconds(50));
        return busy != nullptr && strcmp(busy->iface->name, "first") == 0;
    }));
    // The pause waits for the first call, the second worker idle.
    std::atomic<bool> waited{false};
    auto paused = std::async(std::launch::async, [&] {
        return logd_pause_workers(vt_test::scaled(std::chrono::milliseconds(60000)), [&] {
            waited = true;
            return true;
        });
    });
    EXPECT_TRUE(vt_test::poll_until([&] { return waited.load(); }));
    push_for(second_reader, "hold");
    EXPECT_TRUE(vt_test::poll_until([] { return g_second_gate.reached.load(); }));
    // The first call returns: its worker pauses, and goes on again once the
    // second call is found to be a long one.
    g_first_gate.closed = false;
    for (const char *text : {"1", "2", "3"})
        push_for(first_reader, text);
    EXPECT_TRUE(vt_test::poll_until([] { return g_first_lines == 3; }))
        << "a paused worker waited for another worker's long call";
    EXPECT_EQ(paused.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the pause ended with a call under way";
    g_second_gate.closed = false;
    EXPECT_EQ(paused.wait_for(vt_test::scaled(std::chrono::seconds(60))), std::future_status::ready);
    EXPECT_TRUE(paused.get());
    logd_stop_threads();
    logd_stop_plugins();
}

// A context with one plug-in (the record given), with or without one
// configuration for it.
logd_settings *context_of(logger_plugin_interface_t *iface, bool with_config)
{
    auto *ctx = new logd_settings;
    ctx->plugins.emplace_back();
    ctx->plugins[0].iface = iface;
    ctx->plugin_names.emplace_back(iface->name);
    ctx->specs.emplace_back();
    ctx->specs[0].configs = {nullptr};
    if (with_config) {
        logger_config_t *c = logger_cfgmgr.cfg_clone(&empty_config);
        ctx->specs[0].configs[0] = c;
        ctx->plugins[0].configs.push_back(c);
        ctx->plugins[0].slots.push_back(0);
    }
    return ctx;
}

// After a reload the plug-in's record describes only the new settings' configurations,
// also when the new settings give the plug-in none.
TEST(LogdSettings, ReleasedSettingsLeaveNoConfigurationsBehindInTheRecord)
{
    for (bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "configured again" : "no longer configured");
        logger_plugin_interface_t iface{};
        iface.name = "shared";
        logd_settings *old = context_of(&iface, true);
        logd_install_settings(old);
        ASSERT_EQ(iface.msg_config_count, 1u);
        logd_settings *fresh = context_of(&iface, kept);
        logd_install_settings(fresh);
        logd_destroy_settings(old);
        delete old;
        if (kept) {
            EXPECT_EQ(iface.msg_configs, fresh->plugins[0].configs.data());
            EXPECT_EQ(iface.msg_config_count, 1u);
        } else {
            EXPECT_EQ(iface.msg_configs, nullptr);
            EXPECT_EQ(iface.msg_config_slots, nullptr);
            EXPECT_EQ(iface.msg_config_count, 0u);
        }
        logd_destroy_settings(fresh);
        delete fresh;
    }
}

TEST(LogdConfig, CloneCompilesTemplatesAndRefusesBadOnes)
{
    char key[] = "MsgTemplate";
    char good[] = "${Message}!";
    char bad[] = "${end}";
    logger_config_option_t option{key, "t", LOGGER_OPT_NOT_UNIQUE, LOGGER_OPT_TEMPLATE, 0, good, 0, nullptr, 0};
    logger_config_t tmpl{&option, 1, 0, 0, 0, nullptr, PTHREAD_MUTEX_INITIALIZER};
    logger_config_t *c = logger_cfgmgr.cfg_clone(&tmpl);
    ASSERT_NE(c, nullptr);
    auto *t = static_cast<logger_template_t *>(c->options[0].object);
    ASSERT_NE(t, nullptr);
    pctx_set_var(t->compiled, "Message", "hi");
    char *text = nullptr;
    int length = 0;
    ASSERT_EQ(pctx_run_template(t->compiled, &text, &length, 0), 0);
    EXPECT_STREQ(text, "hi!");
    free(text);
    logger_cfgmgr.cfg_free(c);
    option.text = bad; // strict parse: a stray end does not compile
    EXPECT_EQ(logger_cfgmgr.cfg_clone(&tmpl), nullptr);
}

} // namespace

namespace {

// The table of interval and size texts shared with the console's logger
// plug-in: the daemon reads each text to the value of its "daemon" column.
TEST(LogdValues, SharedTableOfTexts)
{
    std::vector<ValueText> rows = load_value_texts(VT_TEST_SOURCE_DIR "/tests/value_texts.txt");
    ASSERT_GT(rows.size(), 30u);
    for (const ValueText &row : rows) {
        int64_t value = -1;
        bool ok = row.kind == "interval" ? logd_parse_interval(row.text.c_str(), &value)
                                         : logd_parse_size(row.text.c_str(), &value);
        EXPECT_EQ(ok, row.daemon != "-") << row.text;
        if (ok) {
            EXPECT_EQ(std::to_string(value), row.daemon) << row.text;
        }
    }
}

} // namespace
