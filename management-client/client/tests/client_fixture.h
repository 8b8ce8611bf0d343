// The management client end to end: a temporary installation with both
// editions, the real registry daemon, the logger daemon with its text log
// plug-in (every message to "var/log/all.log"), the agent with the stand-in
// management server (made stopped, as the agent tests make it), the
// mail-group library stand-in, and vtemclientd as a real daemon.
#pragma once

#include "agent/data/tests/data_fixture.h"
#include "agent/tests/agent_fixture.h"

#include <vt_test/daemon_process.h>
#include <vt_test/settings_file.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace client_test {

inline constexpr const char *kMail = "52207b42-415b-49a8-a8fc-b5b7f8407c67";
inline constexpr const char *kSamba = "52207b42-415b-49a8-a8fc-b5b7f8407c68";

// One policy the server hands out: its GUID, its file and when it runs.
struct ServedPolicy {
    std::string guid;
    std::string file;    // the policy file's name
    std::string content; // the policy file
    int run_interval = 0;
};

// A policy file of a type with these settings elements.
std::string PolicyFile(const std::string &app, const std::string &type, const std::string &settings);

class ClientTest : public agent_test::AgentTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Scripts the server to hand out these policies per product GUID.
    void Serve(const std::map<std::string, std::vector<ServedPolicy>> &policies);
    // Starts the client and waits until its editions run (it has written
    // its reload key); fails the test otherwise.
    void StartClient();
    // Starts the agent with the server stopped, then the client (which
    // registers its editions), then the server: the agent's first talk with
    // the server includes the editions.
    void StartAllRegistered();
    // Stops and starts the agent: it keeps what it stored and uploads it at
    // once.
    void RestartAgent();
    // Asks the client for its status reports and dashboard checks now.
    void TriggerReports();

    // A registry value, empty when it cannot be read.
    static std::string Registry(const char *key);
    static void SetRegistry(const std::string &key, const std::string &value);
    // The events the server received in uploads, in order.
    std::vector<agent_test::UploadedEvent> Uploaded() const;
    // Waits until uploads hold an event of the product with this code and
    // subcode (and, unless -1, result).
    bool WaitUploaded(const char *product, uint32_t code, uint32_t subcode, int64_t result = -1,
                      int timeout_ms = 30000);
    // The events the agent holds for upload, of all its event files.
    std::vector<agentdata_test::ReadRecord> Stored() const;
    static std::vector<agentdata_test::ReadRecord> WithCode(const std::vector<agentdata_test::ReadRecord> &records,
                                                            uint32_t code, uint32_t subcode);
    // The files of a compressed attachment, by name.
    std::map<std::string, std::string> Unpacked(const std::string &container) const;
    std::string Log() const;
    std::string ClientPath(const std::string &relative) const { return install_->path(relative); }

    std::unique_ptr<vt_test::DaemonProcess> regd_;
    std::unique_ptr<vt_test::DaemonProcess> logd_;
    std::unique_ptr<vt_test::DaemonProcess> client_;
};

} // namespace client_test
