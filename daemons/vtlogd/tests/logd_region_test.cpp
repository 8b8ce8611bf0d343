// Queued messages live in regions of their own: made as the allocator would
// make them, and a drained backlog gives its memory back whole.
#include "daemons/vtlogd/logd.h"
#include "daemons/vtlogd/logd_region.h"

#include "core/log/log_internal.h"
#include "daemons/vtlogd/tests/expand_template.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const void *num(uint32_t n)
{
    return reinterpret_cast<const void *>(uintptr_t{n});
}

// A received request: the decoded form and the bytes it came as.
struct Received {
    liblog_request *request = nullptr;
    void *bytes = nullptr;
    int length = 0;
    Received(uint32_t source, uint32_t type, const std::vector<std::pair<uint32_t, std::string>> &params)
    {
        request = liblog_request_new();
        liblog_request_set_param(request, LOG_P_SOURCE, num(source), nullptr);
        liblog_request_set_param(request, LOG_P_TYPE, num(type), nullptr);
        for (const auto &[id, value] : params)
            liblog_request_set_param(request, id, value.c_str(), id == LOG_P_HEADERS ? "value" : nullptr);
        EXPECT_EQ(liblog_request_to_stream(request, &bytes, &length), 0);
    }
    ~Received()
    {
        liblog_request_destroy(request);
        free(bytes);
    }
    logger_msg_t *queued() const
    {
        logger_msg_t *m = nullptr;
        EXPECT_EQ(logd_msg_queued(&m, request, bytes, static_cast<uint32_t>(length)), VT_OK);
        return m;
    }
};

// Two passes of the idle check with nothing made between them: the first
// keeps as many spare regions as were taken since the pass before, the
// second none.
void quiet_passes()
{
    logd_region_trim();
    logd_region_trim();
}

Received info(const std::string &text)
{
    return Received(LOG_SRC_VTSCAND, LOG_MSG_INFO, {{LOG_P_MESSAGE, text}});
}

// A queued message carries what one made by the allocator carries, its
// request's bytes included, also when it is too large for a region and when
// its lists come from the allocator beside it; its copies are the daemon's
// ordinary messages.
TEST(LogdRegion, QueuedMessagesCarryWhatTheRequestSaid)
{
    const std::string large(40000, 'x');
    struct Case {
        Received in;
        const char *tmpl;
    };
    const Case cases[] = {
        {info("scanned 12 files"), "${MessageType} ${Message}"},
        {info(large), "${Message}"},
        {Received(LOG_SRC_VTMAILD, LOG_MSG_SPAM,
                  {{LOG_P_TRIED_ACTION, "reject"},
                   {LOG_P_TAKEN_ACTION, "rejected"},
                   {LOG_P_REAL_SENDER, "a@example.org"},
                   {LOG_P_REAL_RECIPIENTS, "b@example.org"},
                   {LOG_P_SPAM_SCORE, "7"},
                   {LOG_P_AGENT, "filter"},
                   {LOG_P_HEADERS, "X-Spam"}}),
         "${TriedAction}|${TakenAction}|${RealSender}|${begin:RealRecipients}${Recipient}${end}|${Agent}|"
         "${begin:Headers}${Name}=${Value}${end}"},
    };
    for (const Case &c : cases) {
        logger_msg_t *made = nullptr;
        ASSERT_EQ(logd_msg_from_request(&made, c.in.request), VT_OK);
        logger_msg_t *q = c.in.queued();
        ASSERT_NE(q, nullptr);
        const std::string want = expand_template(made, c.tmpl);
        EXPECT_NE(want, "<populate failed>");
        EXPECT_EQ(expand_template(q, c.tmpl), want);
        ASSERT_EQ(q->request_length, static_cast<uint32_t>(c.in.length));
        EXPECT_EQ(memcmp(q->request, c.in.bytes, q->request_length), 0);
        ASSERT_TRUE(logd_msg_mark_peer(q, 1000, 42));
        logger_msg_t *copy = nullptr;
        ASSERT_EQ(logd_msg_dup(&copy, q), VT_OK);
        logd_msg_free(q);
        EXPECT_EQ(expand_template(copy, c.tmpl), want);
        EXPECT_STREQ(copy->source_name, (std::string(made->source_name) + " (uid 1000, pid 42)").c_str());
        logd_msg_free(copy);
        logd_msg_free(made);
    }
}

// A backlog made by one thread while another frees it in order, as a stuck
// plug-in's lines are: once both are done, every region went back.
TEST(LogdRegion, ADrainedBacklogGivesEveryRegionBack)
{
    quiet_passes();
    const size_t before = logd_region_count();
    const Received in = info(std::string(300, 'a'));
    constexpr int kMessages = 20000;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<logger_msg_t *> backlog;
    size_t most_regions = 0;
    std::thread maker([&] {
        for (int i = 0; i < kMessages; i++) {
            logger_msg_t *m = in.queued();
            std::lock_guard<std::mutex> lock(mutex);
            backlog.push_back(m);
            most_regions = std::max(most_regions, logd_region_count());
            ready.notify_one();
        }
    });
    for (int freed = 0; freed < kMessages; freed++) {
        std::unique_lock<std::mutex> lock(mutex);
        // Let the backlog grow first, then drain it while it still grows.
        ready.wait(lock, [&] { return backlog.size() > (freed < kMessages / 2 ? size_t{5000} : 0) ||
                                      freed + backlog.size() == kMessages; });
        logger_msg_t *m = backlog.front();
        backlog.pop_front();
        lock.unlock();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(static_cast<const char *>(LOGGER_MSG_FIELD(m, LOGGER_MSG_TEXT)), std::string(300, 'a'));
        logd_msg_free(m);
    }
    maker.join();
    EXPECT_GE(most_regions, before + 5000 * 300 / (64 * 1024)) << "the backlog was not made in regions";
    // The flow's spares stay for one pass, for a flow that goes on.
    logd_region_trim();
    EXPECT_GT(logd_region_count(), before);
    EXPECT_LE(logd_region_count(), before + 32);
    logd_region_trim();
    EXPECT_EQ(logd_region_count(), before);
}

// One message still queued keeps its own region only, and a thread whose
// blocks were all released keeps taking from its region.
TEST(LogdRegion, ALiveMessageKeepsOnlyItsRegion)
{
    quiet_passes();
    const size_t before = logd_region_count();
    const Received in = info(std::string(200, 'b'));
    std::vector<logger_msg_t *> made;
    std::thread maker([&] {
        for (int i = 0; i < 3000; i++) {
            made.push_back(in.queued());
            // A message freed at once leaves its region to the next.
            logd_msg_free(in.queued());
        }
    });
    maker.join();
    ASSERT_GE(logd_region_count(), before + 3);
    for (size_t i = 0; i < made.size(); i++)
        if (i != made.size() / 2)
            logd_msg_free(made[i]);
    quiet_passes();
    EXPECT_EQ(logd_region_count(), before + 1);
    EXPECT_EQ(static_cast<const char *>(LOGGER_MSG_FIELD(made[made.size() / 2], LOGGER_MSG_TEXT)),
              std::string(200, 'b'));
    logd_msg_free(made[made.size() / 2]);
    quiet_passes();
    EXPECT_EQ(logd_region_count(), before);
}

} // namespace
