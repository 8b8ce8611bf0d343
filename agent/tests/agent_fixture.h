// Shared by the agent's tests: the agent and the link client as real
// programs in a temporary installation, the stand-in management server, and
// reading back the events the server received.
#pragma once

#include "agent/data/file_event.h"

#include <vt_test/daemon_process.h>
#include <vt_test/mgmt_server.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace agent_test {

extern const std::string kAgentProgram;
extern const std::string kClientProgram;
// A product GUID the tests register.
inline constexpr const char *kProduct = "11111111-2222-3333-4444-555555555555";

// The configuration file's text: the server 127.0.0.1 at `port`.
std::string ConfigText(uint16_t port);

// One event as the server received it in an upload.
struct UploadedEvent {
    EVENT_RECORD_HEADER header;
    std::string data;
    std::vector<std::pair<std::string, std::string>> attachments; // name, bytes
    std::string file; // the attachment it came in ("events_0000.dat", ...)
    std::chrono::steady_clock::time_point received; // when the server had the upload
};

// Every event of every upload (method 9801) the server received, in order.
std::vector<UploadedEvent> UploadedEvents(const std::vector<vt_test::MgmtRequest> &requests);
// The events with this code and subcode.
std::vector<UploadedEvent> WithCode(const std::vector<UploadedEvent> &events, uint32_t code, uint32_t subcode);

// The requests of one kind (methods by id).
std::vector<vt_test::MgmtRequest> Methods(const std::vector<vt_test::MgmtRequest> &requests, int id);
std::vector<vt_test::MgmtRequest> OfKind(const std::vector<vt_test::MgmtRequest> &requests,
                                         vt_test::MgmtRequest::Kind kind);

// A temporary installation with the agent configured for a stand-in server
// that is made (on a port of its own) but not yet started; the agent runs
// as a real daemon and is stopped when the test ends.
class AgentTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the agent; fails the test when it does not start.
    void StartAgent();
    // Runs the link client with these commands.
    vt_test::RunResult Client(const std::vector<std::string> &commands, int timeout_ms = 30000);
    // Waits until the server has received an upload whose events include
    // one with the code and subcode.
    bool WaitForEvent(uint32_t code, uint32_t subcode, int timeout_ms = 30000);
    // Files (not folders) below a folder of the installation.
    std::vector<std::string> FilesBelow(const std::string &relative) const;
    std::string DataDir() const { return install_->path("var/vtem/agentdata/"); }
    std::string EventDir() const { return DataDir() + "emevents/127.0.0.1/"; }
    std::string DebugLog() const;

    std::unique_ptr<vt_test::TempInstall> install_;
    std::unique_ptr<vt_test::MgmtServer> server_;
    std::unique_ptr<vt_test::DaemonProcess> agent_;
    uint16_t port_ = 0;
};

} // namespace agent_test
