// The background sender of a daemon's own lines, against a stand-in logger
// daemon that leaves requests unanswered when told to.
#include "core/log/log_report.h"

#include <vtux/liblog.h>

#include <vt_test/stand_in_daemon.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

// The texts of the lines the stand-in was sent, oldest first.
std::vector<std::string> texts(vt_test::StandInDaemon &logger)
{
    std::vector<std::string> out;
    for (const vt_test::SeenRequest &seen : logger.seen()) {
        liblog_request *r = nullptr;
        if (liblog_request_from_stream(&r, seen.log_stream.data(), static_cast<int>(seen.log_stream.size())) != VT_OK)
            continue;
        const char *text = nullptr;
        out.push_back(liblog_request_get_param(r, LOG_P_MESSAGE, &text) == VT_OK && text != nullptr ? text : "");
        liblog_request_destroy(r);
    }
    return out;
}

// A line the logger leaves unanswered is sent again; one it leaves
// unanswered three times is dropped, and the next line says so.
TEST(LogReport, ALineTheLoggerDoesNotTakeIsSentAgainThenToldAsDroppedWithTheNext)
{
    vt_test::TempInstall inst;
    std::atomic<int> unanswered{2};
    vt_test::StandInDaemon logger("vtlogd", [&](request_node *, bool *silent) -> request_node * {
        if (unanswered > 0) {
            unanswered--;
            *silent = true;
        }
        return nullptr;
    });
    ASSERT_TRUE(logger.listening());

    log_report(LOG_MSG_ERROR, "first");
    ASSERT_TRUE(logger.wait_for(3, 40000));
    EXPECT_EQ(texts(logger), (std::vector<std::string>{"first", "first", "first"}));

    unanswered = 3;
    log_report(LOG_MSG_ERROR, "second");
    ASSERT_TRUE(logger.wait_for(6, 40000));
    log_report(LOG_MSG_ERROR, "third");
    ASSERT_TRUE(logger.wait_for(7, 40000));
    const std::vector<std::string> seen = texts(logger);
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 3, seen.end()),
              (std::vector<std::string>{"second", "second", "second", "third (1 earlier lines were not taken by the logger)"}));
}

} // namespace
