// The background sender of a daemon's own lines, against a stand-in logger
// daemon that leaves requests unanswered when told to. The sender is one
// per process and keeps its way to the logger, so the tests share one
// installation and one stand-in.
#include "core/log/log_report.h"

#include <vtux/liblog.h>

#include <vt_test/poll.h>
#include <vt_test/stand_in_daemon.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Requests the stand-in leaves unanswered before it answers again.
std::atomic<int> g_unanswered{0};

class LogReport : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        inst_ = new vt_test::TempInstall;
        logger_ = new vt_test::StandInDaemon("vtlogd", [](request_node *, bool *silent) -> request_node * {
            if (g_unanswered > 0) {
                g_unanswered--;
                *silent = true;
            }
            return nullptr;
        });
    }
    static void TearDownTestSuite()
    {
        delete logger_;
        delete inst_;
    }
    void SetUp() override
    {
        ASSERT_TRUE(logger_->listening());
        seen_before_ = logger_->seen().size();
    }

    // The texts of the lines the stand-in was sent in this test, oldest first.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        const std::vector<vt_test::SeenRequest> seen = logger_->seen();
        for (size_t i = seen_before_; i < seen.size(); i++)
            out.push_back(vt_test::logged_text(seen[i]));
        return out;
    }
    // Waits until the stand-in was sent `n` lines in this test.
    bool wait_for(size_t n) const { return logger_->wait_for(seen_before_ + n, 40000); }

    static vt_test::TempInstall *inst_;
    static vt_test::StandInDaemon *logger_;
    size_t seen_before_ = 0;
};

vt_test::TempInstall *LogReport::inst_ = nullptr;
vt_test::StandInDaemon *LogReport::logger_ = nullptr;

// A line the logger leaves unanswered is sent again; one it leaves
// unanswered three times is dropped, and the next line says so.
TEST_F(LogReport, ALineTheLoggerDoesNotTakeIsSentAgainThenToldAsDroppedWithTheNext)
{
    g_unanswered = 2;
    log_report(LOG_MSG_ERROR, "first");
    ASSERT_TRUE(wait_for(3));
    EXPECT_EQ(texts(), (std::vector<std::string>{"first", "first", "first"}));

    g_unanswered = 3;
    log_report(LOG_MSG_ERROR, "second");
    ASSERT_TRUE(wait_for(6));
    log_report(LOG_MSG_ERROR, "third");
    ASSERT_TRUE(wait_for(7));
    const std::vector<std::string> seen = texts();
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 3, seen.end()),
              (std::vector<std::string>{"second", "second", "second", "third (1 earlier lines were not taken by the logger)"}));
}

// The lines a sink was handed, and whether it takes them.
std::mutex g_sunk_mutex;
std::vector<std::string> g_sunk;
std::atomic<bool> g_sink_takes{true};

int record_line(uint32_t, const char *text)
{
    std::lock_guard<std::mutex> hold(g_sunk_mutex);
    g_sunk.emplace_back(text);
    return g_sink_takes ? 1 : 0;
}

size_t sunk()
{
    std::lock_guard<std::mutex> hold(g_sunk_mutex);
    return g_sunk.size();
}

// In the logger daemon the lines go to its own plug-ins through the sink it
// sets, never to its socket; a line the sink does not take goes there.
TEST_F(LogReport, ASinkTakesTheLinesTheSocketWouldElseGet)
{
    liblogng_set_report_sink(record_line);
    log_report(LOG_MSG_ERROR, "taken");
    ASSERT_TRUE(vt_test::poll_until([] { return sunk() == 1; }));
    g_sink_takes = false;
    log_report(LOG_MSG_ERROR, "refused");
    ASSERT_TRUE(wait_for(1));
    liblogng_set_report_sink(nullptr);
    EXPECT_EQ(texts(), (std::vector<std::string>{"refused"}));
    std::lock_guard<std::mutex> hold(g_sunk_mutex);
    EXPECT_EQ(g_sunk, (std::vector<std::string>{"taken", "refused"}));
}

} // namespace
