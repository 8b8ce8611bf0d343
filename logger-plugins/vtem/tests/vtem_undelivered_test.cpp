// The plug-in driven in this process through its interface record, with the
// logger daemon's own message code and the registry daemon: what it counts
// for the daemon as taken and not delivered.
#include "daemons/vtlogd/logd.h"
#include "logger-plugins/vtem/tests/vtem_messages.h"
#include "logger-plugins/vtem/vtem_state.h"

#include <vtux/xreg.h>

#include <vt_test/daemon_process.h>
#include <vt_test/log_message.h>
#include <vt_test/poll.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

extern "C" logger_plugin_interface_t logger_plugin_interface;
extern "C" uint64_t logger_plugin_undelivered(char *reason, size_t size);

namespace {

class VtemUndelivered : public ::testing::Test {
protected:
    vt_test::TempInstall inst;
    vt_test::DaemonProcess regd{inst, std::string(VT_TEST_BIN_DIR) + "/vtregd", "vtregd", "vtregd.pid"};
    bool started = false;

    void SetUp() override
    {
        inst.write_file("var/mail.inf", "mail edition\n");
        inst.write_file("var/tmp/.keep", "");
        inst.write_file("etc/vtsettings.xml",
                        vt_test::settings_text({{"/VTUX/Agents/Enterprise/EnterpriseAgentEnabled", "y"}}));
        ASSERT_EQ(0, regd.start().status);
        ASSERT_EQ(0, libxreg_init());
        logger_plugin_interface.msgmgr = &__msgmgr;
        ASSERT_EQ(0, logger_plugin_interface.init());
        started = true;
    }
    void TearDown() override
    {
        if (started)
            logger_plugin_interface.uninit();
        libxreg_uninit();
    }
    // Hands one message to the plug-in as the daemon's receiving thread does.
    static void receive(const vt_test::LogMessage &message)
    {
        liblog_request *r = vt_test::make_log_request(message);
        ASSERT_NE(nullptr, r);
        logger_msg_t *m = nullptr;
        ASSERT_EQ(VT_OK, logd_msg_from_request(&m, r));
        liblog_request_destroy(r);
        logger_plugin_interface.receive_hook(m);
        logd_msg_free(m);
    }
    static void receive_spam(const std::string &sender) { receive(vtem_test::spam(sender)); }
};

constexpr size_t kBeyond = 3; // spam messages beyond a full list

// A full list is reported at once, and nothing is lost.
TEST_F(VtemUndelivered, AFullListThatIsReportedLosesNothing)
{
    for (size_t i = 0; i < vtem::kListLimit + kBeyond; i++)
        ASSERT_NO_FATAL_FAILURE(receive_spam("s" + std::to_string(i) + "@x.test"));
    char reason[256] = {};
    EXPECT_EQ(0u, logger_plugin_undelivered(reason, sizeof reason));
    EXPECT_NE(std::string::npos, vt_test::TempInstall::read_file(inst.path("var/tmp/vtem-report-vtmvn.xml"))
                                     .find("Spam=\"10000\""));
}

// While the report cannot be written, the spam that finds the list full is
// left out of the next report, and counted.
TEST_F(VtemUndelivered, SpamLeftOutOfAReportThatCannotBeWrittenIsCounted)
{
    // A folder in the report's place: the report cannot be written.
    inst.write_file("var/tmp/vtem-report-vtmvn.xml/.keep", "");
    for (size_t i = 0; i < vtem::kListLimit + kBeyond; i++)
        ASSERT_NO_FATAL_FAILURE(receive_spam("s" + std::to_string(i) + "@x.test"));
    char reason[256] = {};
    EXPECT_EQ(kBeyond, logger_plugin_undelivered(reason, sizeof reason));
    EXPECT_STREQ("they are left out of the management report: its list is full and the report cannot be written",
                 reason);
    EXPECT_EQ(0u, logger_plugin_undelivered(reason, sizeof reason));
}

// The sender makes each event's documents on its own thread, after the line
// was taken: events it cannot make are the plug-in's losses, counted with
// their reason, where before they went to a standard error that leads
// nowhere inside the logger daemon.
TEST_F(VtemUndelivered, EventsTheSenderCannotMakeAreCounted)
{
    // A file in the place of the events' folders (the sender made them at
    // its start): no event folder can be made.
    std::filesystem::remove_all(inst.path("var/tmp/vtem-events"));
    inst.write_file("var/tmp/vtem-events", "");
    constexpr uint64_t kLines = 5;
    for (uint64_t i = 0; i < kLines; i++)
        ASSERT_NO_FATAL_FAILURE(receive(vt_test::log_text(LOG_SRC_VTMAILD, "information " + std::to_string(i))));
    char reason[256] = {};
    uint64_t counted = 0;
    EXPECT_TRUE(vt_test::poll_until([&] {
        counted += logger_plugin_undelivered(reason, sizeof reason);
        return counted >= kLines;
    }));
    EXPECT_EQ(kLines, counted);
    EXPECT_STREQ("management events could not be made: their documents could not be written, or they do not fit "
                 "the system's message size",
                 reason);
}

} // namespace
