// A temporary installation with vtregd, the watchdog and staged test
// daemons (the test daemon under several names) as real processes.
#pragma once

#include <vtux/lipc.h>
#include <vtux/request.h>
#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <vt_test/daemon_process.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mond_test {

using vt_test::poll_until;
using Keys = std::vector<std::pair<std::string, std::string>>;

const std::string kVtregd = std::string(VT_TEST_BIN_DIR) + "/vtregd";
const std::string kVtmond = std::string(VT_TEST_BIN_DIR) + "/vtmond";
// The same watchdog built to take shortened waits from the environment
// (VTMOND_HEARTBEAT_TIMEOUT_MS and the like), which the installed one ignores.
const std::string kVtmondSeamed = std::string(VT_TEST_BIN_DIR) + "/vtmond_seamed";
const std::string kTestDaemon = std::string(VT_TEST_BIN_DIR) + "/vt_mtestd";



class Installation {
public:
    vt_test::TempInstall install;
    vt_test::DaemonProcess regd{install, kVtregd, "vtregd", "vtregd.pid"};
    std::vector<std::unique_ptr<vt_test::DaemonProcess>> daemons;

    Installation()
    {
        // The product user and group: the owner of the installed library.
        install.write_file("var/lib/libvtux.so", "");
        install.write_file("var/tmp/.keep", "");
    }
    ~Installation()
    {
        // The daemons go before the registry they read.
        daemons.clear();
        libxreg_uninit();
    }

    // Stages the test daemon as bin/<name>; `markers` are files in var/tmp.
    vt_test::DaemonProcess &stage(const std::string &name, const std::vector<std::string> &markers = {})
    {
        std::string bin = "bin/" + name;
        install.write_file(bin, vt_test::TempInstall::read_file(kTestDaemon));
        chmod(install.path(bin).c_str(), 0755);
        for (const std::string &m : markers)
            install.write_file("var/tmp/" + m, "");
        daemons.push_back(std::make_unique<vt_test::DaemonProcess>(install, install.path(bin), name, name + ".pid"));
        return *daemons.back();
    }

    bool start_registry(const Keys &keys)
    {
        install.write_file("etc/vtsettings.xml", vt_test::settings_text(keys));
        return regd.start().status == 0 && libxreg_init() == 0;
    }

    std::string get(const std::string &path)
    {
        char buf[512] = {};
        return xreg_get_string(path.c_str(), buf, sizeof buf) == 0 ? buf : "<absent>";
    }

    std::vector<std::string> order_log() const
    {
        std::vector<std::string> lines;
        std::ifstream in(install.path("var/tmp/order.log"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    void clear_order_log() const { install.write_file("var/tmp/order.log", ""); }
};

// One request tree sent to a socket; the reply's text parameter `id`.
inline std::string exchange(const std::string &socket, request_node *tree, uint32_t id)
{
    void *bytes = nullptr;
    uint32_t length = 0;
    if (requestSaveTree(tree, &bytes, &length) != VT_OK)
        return "<unsaved>";
    lipc_handle *client = nullptr;
    std::string result = "<no reply>";
    if (LIPC_client_init(&client, socket.c_str()) == VT_OK) {
        lipc_request *rq = nullptr;
        uint32_t zero = 0, reply_len = 0;
        void *reply = nullptr;
        if (LIPC_client_send_request(client, &rq, nullptr, nullptr, bytes, length, &zero, &reply, &reply_len,
                                     vt_test::scaled_ms(20000)) == VT_OK) {
            request_node *answer = nullptr;
            char text[2048] = {};
            if (requestLoadTree(&answer, reply, static_cast<int32_t>(reply_len)) == VT_OK &&
                requestGetParameter(answer, id, text, sizeof text - 1) == VT_OK)
                result = text;
            if (answer != nullptr)
                __requestFreeNode(answer, 1, 1);
        }
        if (rq != nullptr)
            LIPC_client_destroy_request(client, rq);
        LIPC_client_uninit(client);
    }
    free(bytes);
    return result;
}

} // namespace mond_test
