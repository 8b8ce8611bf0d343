// Starting the daemons beside instances of themselves, as real processes.
#include "core/log/log_internal.h"

#include <vtux/liblog.h>
#include <vtux/lipc.h>
#include <vtux/request.h>
#include <vtux/xreg.h>

#include <vt_test/daemon_process.h>
#include <vt_test/logger_stack.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

// Both parts are joined at run time; VT_TEST_BIN_DIR is a string set by the build, so the tests
// start the binaries of that build directory.
std::string bin(const char *name)
{
    return std::string(VT_TEST_BIN_DIR) + "/" + name;
}

// True when the logger daemon acknowledges one log line.
bool logger_answers()
{
    liblog_request *line = liblog_request_create(LOG_MSG_INFO);
    liblog_request_set_param(line, LOG_P_MESSAGE, "beside", nullptr);
    request_node *tree = nullptr;
    void *stream = nullptr;
    bool answered = false;
    // The line is first turned into a request tree, then into bytes, then sent; each step runs
    // only when the one before it returned VT_OK, so a failure anywhere leaves `answered` false.
    if (log_request_tree(line, &tree, &stream) == VT_OK) {
        void *bytes = nullptr;
        uint32_t length = 0;
        lipc_handle *client = nullptr;
        if (requestSaveTree(tree, &bytes, &length) == VT_OK && LIPC_client_init(&client, "vtlogd") == VT_OK) {
            lipc_request *pending = nullptr;
            void *reply = nullptr;
            uint32_t reply_length = 0;
            answered = LIPC_client_send_request(client, &pending, nullptr, nullptr, bytes, length, nullptr, &reply,
                                                &reply_length, vt_test::scaled_ms(10000)) == VT_OK;
            // A pending request is released through its client, so this has to come before the
            // client itself is taken down.
            if (pending != nullptr)
                LIPC_client_destroy_request(client, pending);
            LIPC_client_uninit(client);
        }
        free(bytes);
        // The tree and the stream are released only after the send, and only on the path where
        // log_request_tree succeeded.
        __requestFreeNode(tree, 1, 1);
        free(stream);
    }
    liblog_request_destroy(line);
    return answered;
}

// "-d" beside a running instance takes the PID file first: it ends with the
// framework's "already started" line and status 128, and the running
// instance keeps its PID file and its socket.
TEST(DebugRun, BesideARunningInstanceEndsAndLeavesItAlone)
{
    // Declared first because the stack and uprad are built on it: locals are destroyed in reverse
    // order, so the daemons' objects go before the install they use.
    vt_test::TempInstall inst;
    vt_test::LoggerStack stack(inst);
    vt_test::DaemonProcess &regd = stack.regd, &logd = stack.logd;
    vt_test::DaemonProcess uprad(inst, bin("vtuprad"), "", "vtuprad.pid");
    // "/K" is the value the registry case reads back below, and the error rule gives the logger a
    // plugin with a file inside the temporary install.
    vt_test::SettingsKeys keys = vt_test::join({
        vt_test::LoggerStack::spec("*.error", "plainlog", {{"Path", inst.path("var/log/error.log")}}),
        {{"/K", "v"}, {"/VTUX/UpraDaemon/UpdateLocations", ""}, {"/VTUX/UpraDaemon/UpdateServers", ""}},
    });
    vt_test::RunResult started = stack.start({"plainlog"}, keys);
    ASSERT_EQ(started.status, 0) << started.err;
    // The client library is initialised once the registry daemon is up, since the first case calls
    // xreg_get_string from this process.
    ASSERT_EQ(libxreg_init(), 0);
    started = uprad.start();
    ASSERT_EQ(started.status, 0) << started.err;

    struct Case {
        const char *name; // the framework's name of the daemon
        vt_test::DaemonProcess *daemon;
        // A std::function lets the table hold a plain function, a lambda without captures and one
        // that captures the local uprad.
        std::function<bool()> serves; // the running instance still does its work
    } const cases[] = {
        {"Vantrel Registry Daemon", &regd,
         [] {
             char value[8] = {};
             return xreg_get_string("/K", value, sizeof value) == 0 && std::string(value) == "v";
         }},
        {"Vantrel Logger Daemon", &logd, logger_answers},
        {"Vantrel Upra! Daemon", &uprad, [&] { return vt_test::wait_for_pid_lock(uprad.pid_file()) == uprad.pid(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The PID is noted before the second instance runs, so the comparison afterwards would
        // show a PID file that had been rewritten or removed.
        pid_t running = c.daemon->pid();
        vt_test::RunResult r = c.daemon->run({"-d"});
        EXPECT_EQ(r.status, 128);
        EXPECT_EQ(r.err, std::string(c.name) + " is already started\n");
        EXPECT_EQ(c.daemon->pid(), running);
        EXPECT_TRUE(c.daemon->running());
        EXPECT_TRUE(c.serves());
    }
    libxreg_uninit();
}

} // namespace
