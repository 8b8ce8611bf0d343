// The plug-in driven in this process through its interface record, with the
// logger daemon's own configuration and message code, the registry daemon
// for the configurations and the built back ends: transaction ids, and the
// warnings of failed stores and commits.
#include "logger-plugins/tablelog/tablelog.h"
#include "logger-plugins/tablelog/tests/sqlite_rows.h"

#include "core/base/clock.h"
#include "core/log/log_internal.h"
#include "daemons/vtlogd/logd.h"

#include <vtux/xreg.h>

#include <vt_test/daemon_process.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

extern "C" logger_plugin_interface_t logger_plugin_interface;
extern "C" uint64_t logger_plugin_undelivered(char *reason, size_t size);

namespace {

TEST(TablelogIds, CountWithinTheSecondAndNeverRepeat)
{
    const uint64_t t = 1700000000;
    vt_clock::arm(static_cast<time_t>(t));
    uint64_t first = tablelog_make_tid();
    EXPECT_EQ(t * 100000, first);
    EXPECT_EQ(t * 100000 + 1, tablelog_make_tid());
    EXPECT_EQ(t * 100000 + 2, tablelog_make_tid());
    vt_clock::advance(1);
    EXPECT_EQ((t + 1) * 100000, tablelog_make_tid());

    // A burst beyond 100000 a second borrows from the next second, and the
    // next second goes on from there instead of repeating.
    vt_clock::advance(1);
    std::set<uint64_t> seen;
    uint64_t last = 0;
    for (int i = 0; i < 100005; i++) {
        uint64_t id = tablelog_make_tid();
        EXPECT_GT(id, last);
        last = id;
    }
    EXPECT_EQ((t + 2) * 100000 + 100004, last);
    vt_clock::advance(1);
    EXPECT_EQ(last + 1, tablelog_make_tid());
    // A clock set back gives no id twice either.
    vt_clock::arm(static_cast<time_t>(t));
    EXPECT_EQ(last + 2, tablelog_make_tid());
    vt_clock::disarm();
}

// What a back end of this test received: statements of the text form, and
// rows of the values entry with each value as text ("NULL" for none).
struct Received {
    std::vector<std::string> statements;
    std::vector<std::vector<std::string>> rows;
};
Received g_received;

int received_begin(tablelog_handle *out, uint64_t)
{
    *out = &g_received;
    return 0;
}
int received_end(tablelog_handle)
{
    return 0;
}
int received_execute(tablelog_handle, const char *statement)
{
    g_received.statements.push_back(statement);
    return 0;
}
char *received_build(const tablelog_table_t *row)
{
    return strdup(row->name);
}
int received_row(tablelog_handle, const tablelog_table_t *row)
{
    std::vector<std::string> values;
    for (int i = 0; i < row->column_count; i++) {
        const tablelog_column_t &c = row->columns[i];
        values.push_back(c.type != TABLELOG_COL_TEXT ? std::to_string(c.value.number)
                                                     : c.value.text != nullptr ? c.value.text : "NULL");
    }
    g_received.rows.push_back(values);
    return 0;
}

// A back end with the values entry receives every row through it, values
// as they are; one without it gets the statements it builds.
TEST(TablelogRows, TheValuesEntryWhenTheBackendHasOne)
{
    tablelog_backend_interface_t iface{};
    iface.begin = received_begin;
    iface.commit = iface.rollback = received_end;
    iface.execute = received_execute;
    iface.build_insert = received_build;
    liblog_request *r = liblog_request_new();
    liblog_request_set_param(r, LOG_P_SOURCE, reinterpret_cast<const void *>(uintptr_t{LOG_SRC_VTSCAND}), nullptr);
    liblog_request_set_param(r, LOG_P_TYPE, reinterpret_cast<const void *>(uintptr_t{LOG_MSG_INFO}), nullptr);
    liblog_request_set_param(r, LOG_P_MESSAGE, "it's; --", nullptr);
    logger_msg_t *m = nullptr;
    ASSERT_EQ(VT_OK, logd_msg_from_request(&m, r));
    liblog_request_destroy(r);
    tablelog_handle handle = nullptr;

    g_received = {};
    ASSERT_EQ(0, tablelog_store(42, {&iface, received_row}, m, &handle));
    EXPECT_TRUE(g_received.statements.empty());
    ASSERT_EQ(1u, g_received.rows.size());
    const std::vector<std::string> &row = g_received.rows[0];
    ASSERT_EQ(28u, row.size());
    EXPECT_EQ("42", row[0]);
    EXPECT_EQ(std::to_string(LOG_SRC_VTSCAND), row[2]);
    EXPECT_EQ("NULL", row[4]);     // err_msg
    EXPECT_EQ("it's; --", row[6]); // inf_msg

    g_received = {};
    ASSERT_EQ(0, tablelog_store(43, {&iface, nullptr}, m, &handle));
    EXPECT_TRUE(g_received.rows.empty());
    EXPECT_EQ(std::vector<std::string>{"tablelog_events"}, g_received.statements);
    logd_msg_free(m);
}

class TablelogWarnings : public ::testing::Test {
protected:
    vt_test::TempInstall inst;
    vt_test::DaemonProcess regd{inst, std::string(VT_TEST_BIN_DIR) + "/vtregd", "vtregd", "vtregd.pid"};
    logger_config_t *global = nullptr;
    logger_config_t *config = nullptr;
    logger_config_t *configs[1] = {};
    uintptr_t slots[1] = {};
    std::string db = inst.path("var/log/f.db");

    void SetUp() override { start({{"FailExecute", "5"}, {"FailCommit", "3"}}); }
    // The plug-in with the fault back end, these of its options set.
    void start(const vt_test::SettingsKeys &faults)
    {
        const std::string g = "/VTUX/LoggerDaemon/Config/GlobalPluginSettings/tablelog";
        const std::string m = "/VTUX/LoggerDaemon/Config/Messages/Enum/*.*/tablelog";
        inst.write_file("var/log/.keep", "");
        vt_test::SettingsKeys keys = {
            {g + "/BackendPath", VT_TEST_LIB_DIR},
            {g + "/Backends", ""},
            {g + "/Backends/failing", ""},
            {g + "/Backends/failing/Path", db},
            {m + "/ActiveBackends", ""},
            {m + "/ActiveBackends/failing", "y"},
        };
        for (const auto &[option, value] : faults)
            keys.emplace_back(g + "/Backends/failing/" + option, value);
        inst.write_file("etc/vtsettings.xml", vt_test::settings_text(keys));
        ASSERT_EQ(0, regd.start().status);
        ASSERT_EQ(0, libxreg_init());
        logger_plugin_interface_t &p = logger_plugin_interface;
        p.cfgmgr = &logger_cfgmgr;
        p.lstmgr = &logger_lstmgr;
        global = logger_cfgmgr.cfg_clone(p.global_config);
        ASSERT_EQ(0, logger_cfgmgr.cfg_load(global, g.c_str()));
        config = logger_cfgmgr.cfg_clone(p.msg_config);
        ASSERT_EQ(0, logger_cfgmgr.cfg_load(config, m.c_str()));
        configs[0] = config;
        p.global_config_loaded = global;
        p.msg_configs = configs;
        p.msg_config_slots = slots;
        p.msg_config_count = 1;
        ASSERT_EQ(0, p.check_global_config(global));
        ASSERT_EQ(0, p.init());
    }
    void TearDown() override
    {
        logger_plugin_interface.uninit();
        logger_cfgmgr.cfg_free(config);
        logger_cfgmgr.cfg_free(global);
        libxreg_uninit();
    }
    static void handle(const std::string &text)
    {
        liblog_request *r = liblog_request_new();
        liblog_request_set_param(r, LOG_P_SOURCE, reinterpret_cast<const void *>(uintptr_t{LOG_SRC_VTSCAND}), nullptr);
        liblog_request_set_param(r, LOG_P_TYPE, reinterpret_cast<const void *>(uintptr_t{LOG_MSG_INFO}), nullptr);
        liblog_request_set_param(r, LOG_P_MESSAGE, text.c_str(), nullptr);
        logger_msg_t *m = nullptr;
        ASSERT_EQ(VT_OK, logd_msg_from_request(&m, r));
        liblog_request_destroy(r);
        logger_plugin_interface.handle_message(m, logger_plugin_interface.msg_configs, 1);
        logd_msg_free(m);
    }
};

TEST_F(TablelogWarnings, FailedStoresAndCommitsAreReported)
{
    // The database's creation took three statements and the first commit.
    testing::internal::CaptureStderr();
    handle("one");   // execute 4, commit 2
    handle("two");   // execute 5 fails
    handle("three"); // execute 6, commit 3 fails
    handle("four");  // execute 7, commit 4
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("WARNING: backend 'failing' did not store transaction ")) << err;
    EXPECT_NE(std::string::npos, err.find("WARNING: backend 'failing' failed to commit transaction ")) << err;
    EXPECT_NE(std::string::npos, err.find("the message is not stored (1 failed commits)\n")) << err;
    EXPECT_EQ((std::vector<tablelog_test::Row>{{"one"}, {"four"}}),
              tablelog_test::query(db, "SELECT inf_msg FROM tablelog_events ORDER BY TID"));
    // The daemon hears of both messages, once, with the reason of the last.
    char reason[256] = {};
    EXPECT_EQ(2u, logger_plugin_undelivered(reason, sizeof reason));
    EXPECT_STREQ("the database back end 'failing' did not commit them", reason);
    EXPECT_EQ(0u, logger_plugin_undelivered(reason, sizeof reason));
}

class TablelogLocked : public TablelogWarnings {
protected:
    void SetUp() override { start({}); }
};

// A row that another connection's lock keeps out for longer than the back
// end's busy wait is lost, and counted; once the lock goes, rows are stored
// and nothing more is counted.
TEST_F(TablelogLocked, ARowTheDatabaseDoesNotTakeIsCounted)
{
    tablelog_test::WriteLock lock(db);
    ASSERT_TRUE(lock.held()) << lock.error();
    testing::internal::CaptureStderr();
    handle("while locked");
    testing::internal::GetCapturedStderr();
    lock.release();
    handle("after the lock");
    char reason[256] = {};
    EXPECT_EQ(1u, logger_plugin_undelivered(reason, sizeof reason));
    EXPECT_STREQ("the database back end 'failing' did not store them (code 0x8000000F)", reason);
    EXPECT_EQ(0u, logger_plugin_undelivered(reason, sizeof reason));
    EXPECT_EQ((std::vector<tablelog_test::Row>{{"after the lock"}}),
              tablelog_test::query(db, "SELECT inf_msg FROM tablelog_events ORDER BY TID"));
}

} // namespace
