// plainlog in the real vtlogd (with vtregd) on a temporary installation
// whose log folder is a small tmpfs of its own: what a full disk leaves in
// the log once room is made again.
#include <vt_test/log_message.h>
#include <vt_test/logger_stack.h>
#include <vt_test/poll.h>
#include <vt_test/private_mount.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using vt_test::log_text;
using vt_test::poll_until;
using vt_test::send_log;
using vt_test::TempInstall;

class PlainlogDisk : public ::testing::Test {
protected:
    TempInstall install;
    std::string folder = install.path("var/log/full");
    std::string log = folder + "/plain.log";
    std::string marks = install.path("var/log/marks.log");
    std::unique_ptr<vt_test::PrivateTmpfs> disk;
    std::unique_ptr<vt_test::LoggerStack> stack;

    void TearDown() override
    {
        stack.reset();
        disk.reset();
    }
    // Sends a DEBUG line that marks.log takes as well and waits until it is
    // there: plainlog has handled everything sent before it.
    bool mark(const std::string &name)
    {
        if (send_log(log_text(LOG_SRC_VTTESTD, name, LOG_MSG_DEBUG)) != VT_OK)
            return false;
        return poll_until([&] { return TempInstall::read_file(marks).find(name) != std::string::npos; });
    }
};

// Lines the log cannot take are cut back to the last whole line and
// counted; the first write once there is room again says how many were lost.
TEST_F(PlainlogDisk, AFullDiskLeavesWholeLinesAndSaysHowManyWereLost)
{
    install.write_file("var/log/full/.keep", "");
    disk = std::make_unique<vt_test::PrivateTmpfs>(folder, 64 * 1024);
    if (!disk->mounted())
        GTEST_SKIP() << disk->why();
    stack = std::make_unique<vt_test::LoggerStack>(install);
    ASSERT_EQ(stack->start({"plainlog"}, vt_test::join({vt_test::LoggerStack::spec("*.*", "plainlog", {{"Path", log}}),
                                                        vt_test::LoggerStack::spec("*.debug", "plainlog",
                                                                                   {{"Path", marks}})}))
                  .status,
              0);
    ASSERT_TRUE(poll_until([&] { return !TempInstall::read_file(log).empty(); }));
    // Only what is left of the log's page can still be written: some 4000
    // bytes, which lines of about 100 do not fill exactly.
    ASSERT_TRUE(vt_test::fill_file_system(folder + "/filler"));

    constexpr int kLines = 100;
    for (int i = 0; i < kLines; i++) {
        char text[16];
        snprintf(text, sizeof text, "line %03d ", i);
        ASSERT_EQ(send_log(log_text(LOG_SRC_VTTESTD, text + std::string(58, 'x'))), VT_OK);
    }
    ASSERT_TRUE(mark("mark-full"));
    ASSERT_EQ(unlink((folder + "/filler").c_str()), 0);
    for (int i = kLines; i < kLines + 3; i++)
        ASSERT_EQ(send_log(log_text(LOG_SRC_VTTESTD, "line " + std::to_string(i) + " after")), VT_OK);
    ASSERT_TRUE(mark("mark-room"));
    ASSERT_TRUE(poll_until([&] { return TempInstall::read_file(log).find("mark-room") != std::string::npos; }));

    const std::string text = TempInstall::read_file(log);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::regex stamp(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d )");
    const std::regex before(R"(VTTESTD[^:]* INFO: line (\d{3}) x{58})");
    const std::regex notice("VTLOGD ERROR: Vantrel Logger Daemon lost (\\d+) line\\(s\\) that could not be written "
                            "to '" + log + "': No space left on device");
    std::vector<std::string> lines = vt_test::read_lines(log);
    ASSERT_GE(lines.size(), 6u) << text;
    EXPECT_TRUE(lines[0].ends_with(" VTLOGD INFO: Vantrel Logger Daemon has started")) << lines[0];
    int whole = 0; // lines sent before room was made that are in the log
    size_t at = 1; // after "has started"
    std::smatch m;
    for (; at < lines.size(); at++) {
        ASSERT_TRUE(std::regex_search(lines[at], m, stamp, std::regex_constants::match_continuous)) << lines[at];
        std::string rest = lines[at].substr(20);
        if (!std::regex_match(rest, m, before))
            break;
        EXPECT_EQ(std::stoi(m[1]), whole) << lines[at];
        whole++;
    }
    // The disk took some of the lines, not all.
    EXPECT_GT(whole, 0) << text;
    EXPECT_LT(whole, kLines) << text;
    ASSERT_LT(at, lines.size()) << text;
    // Then one line for the lost ones (those sent and the first mark), and
    // the lines sent once there was room, in order.
    std::string rest = lines[at].substr(20);
    ASSERT_TRUE(std::regex_match(rest, m, notice)) << text;
    EXPECT_EQ(std::stoi(m[1]), kLines - whole + 1) << text;
    std::vector<std::string> tail;
    for (size_t i = at + 1; i < lines.size(); i++)
        tail.push_back(lines[i].substr(20));
    EXPECT_EQ(tail.size(), 4u) << text;
    for (size_t i = 0; i < 3 && i < tail.size(); i++)
        EXPECT_TRUE(tail[i].ends_with(" INFO: line " + std::to_string(kLines + i) + " after")) << tail[i];
    if (tail.size() == 4u) {
        EXPECT_TRUE(tail[3].ends_with(" DEBUG: mark-room")) << tail[3];
    }
    EXPECT_EQ(text.find("mark-full"), std::string::npos);
}

} // namespace
