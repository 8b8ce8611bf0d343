// Watches through a restart of the real registry daemon, on the test clock:
// one loss line and one return line for all the watches of a daemon, no new
// placement before a second has passed, the signal key written again and a
// key without a signal value left as others wrote it.
#include "core/registry/notify_watch.h"

#include "core/base/clock.h"

#include <vtux/liblog.h>
#include <vtux/xreg.h>

#include <vt_test/daemon_process.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Poll = vt::notify_watch::poll_result;
using Lines = std::vector<std::pair<uint32_t, std::string>>;

const char kSignal[] = "/temp/UpdateSettings/vttestd";
const char kStatus[] = "/temp/upra/update_status";

Lines g_lines;

void record(uint32_t type, const char *text)
{
    g_lines.emplace_back(type, text);
}

std::string value_of(const char *key)
{
    char v[64] = {};
    return xreg_get_string(key, v, sizeof v) == 0 ? v : "<absent>";
}

struct ArmedClock {
    ArmedClock() { vt_clock::arm(1000000); }
    ~ArmedClock() { vt_clock::disarm(); }
};

// A running registry daemon with its client open, on the test clock.
class NotifyWatch : public ::testing::Test {
protected:
    vt_test::TempInstall inst;
    vt_test::DaemonProcess regd{inst, std::string(VT_TEST_BIN_DIR) + "/vtregd", "vtregd", "vtregd.pid"};
    std::unique_ptr<ArmedClock> clock;

    void SetUp() override
    {
        inst.write_file("etc/vtsettings.xml", vt_test::settings_text({}));
        ASSERT_EQ(regd.start().status, 0);
        ASSERT_EQ(libxreg_init(), 0);
        clock = std::make_unique<ArmedClock>();
        g_lines.clear();
    }
    void TearDown() override
    {
        libxreg_uninit();
        clock.reset();
    }
};

TEST_F(NotifyWatch, ARegistryRestartIsOneLossOneReturnAndANewPlacementAfterASecond)
{
    {
        vt::registry_link link(record);
        vt::notify_watch signal(link, kSignal, XRNT_SUBKEYS, "0");
        vt::notify_watch status(link, kStatus, XRNT_SUBKEYS, nullptr);
        ASSERT_EQ(signal.place(), 0);
        ASSERT_EQ(status.place(), 0);
        ASSERT_EQ(xreg_set_string(kSignal, "1"), 0);
        EXPECT_TRUE(vt_test::poll_until([&] { return signal.poll(10) == Poll::fired; }));

        ASSERT_EQ(regd.stop().status, 0);
        ASSERT_EQ(regd.start().status, 0);
        EXPECT_TRUE(vt_test::poll_until([&] {
            signal.poll(0);
            status.poll(0);
            return signal.handle() == nullptr && status.handle() == nullptr;
        }));
        // Written by the update daemon before the watch is back.
        ASSERT_EQ(xreg_set_string(kStatus, "Pending"), 0);
        // Within the second the registry is not asked again.
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(signal.poll(0), Poll::quiet);
            EXPECT_EQ(status.poll(0), Poll::quiet);
        }
        EXPECT_EQ(value_of(kSignal), "<absent>");
        EXPECT_EQ(g_lines, (Lines{{LOG_MSG_ERROR, "lost the registry daemon; its notifications are placed again "
                                                  "once it answers"}}));

        vt_clock::advance(1);
        EXPECT_EQ(signal.poll(0), Poll::placed_again);
        EXPECT_EQ(value_of(kSignal), "0");
        EXPECT_EQ(g_lines.size(), 1u); // one watch is still lost
        EXPECT_EQ(status.poll(0), Poll::placed_again);
        EXPECT_EQ(value_of(kStatus), "Pending");
        ASSERT_EQ(g_lines.size(), 2u);
        EXPECT_EQ(g_lines[1], (std::pair<uint32_t, std::string>{LOG_MSG_INFO, "registered with the registry daemon again"}));

        ASSERT_EQ(xreg_set_string(kStatus, "Idle"), 0);
        EXPECT_TRUE(vt_test::poll_until([&] { return status.poll(10) == Poll::fired; }));
        EXPECT_EQ(signal.poll(0), Poll::quiet);
    }
}

// A registry that answers but refuses the key has not been lost: the watch
// says which key and what the registry answered, once however often it
// tries again, and no outage is logged.
TEST_F(NotifyWatch, ARefusedKeyIsToldOnceAndIsNoLoss)
{
    {
        vt::registry_link link(record);
        vt::notify_watch refused(link, "/temp/..", XRNT_KEYONLY, nullptr);
        const int rc = refused.place(); // no key name: the registry answers, and refuses it
        ASSERT_NE(rc, 0);
        const std::string told =
            std::string("the registry daemon refused to create the key \"/temp/..\": ") + XRegErrString(rc);
        EXPECT_EQ(refused.failure(), told);
        for (int pass = 0; pass < 3; pass++) {
            vt_clock::advance(1);
            EXPECT_EQ(refused.poll(0), Poll::quiet);
        }
        EXPECT_EQ(g_lines, (Lines{{LOG_MSG_ERROR, told}}));
    }
}

} // namespace
