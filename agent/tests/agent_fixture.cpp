#include "agent/tests/agent_fixture.h"

#include "agent/data/tests/data_fixture.h"

#include <agentfw/agent_link.h>
#include <vt_test/poll.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>

namespace agent_test {

const std::string kAgentProgram = VT_TEST_BIN_DIR "/vtemagentd";
const std::string kClientProgram = VT_TEST_BIN_DIR "/vt_agent_link_client";

std::string ConfigText(uint16_t port)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
           "<AgentConfiguration Version=\"1.0\">\n"
           "\t<Connection>\n"
           "\t\t<ServerAddress>127.0.0.1</ServerAddress>\n"
           "\t\t<ServerPort>" +
           std::to_string(port) +
           "</ServerPort>\n"
           "\t</Connection>\n"
           "\t<PrevConnection>\n"
           "\t\t<PrevServerAddress>127.0.0.1</PrevServerAddress>\n"
           "\t\t<PrevServerPort>" +
           std::to_string(port) +
           "</PrevServerPort>\n"
           "\t</PrevConnection>\n"
           "</AgentConfiguration>\n";
}

std::vector<UploadedEvent> UploadedEvents(const std::vector<vt_test::MgmtRequest> &requests)
{
    std::vector<UploadedEvent> out;
    char tmpl[] = "/tmp/vt-upload-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    for (const auto &request : requests) {
        if (request.kind != vt_test::MgmtRequest::Kind::Method || request.method_id != 9801)
            continue;
        for (const auto &attachment : request.attachments) {
            std::string path = dir + "/" + attachment.id;
            std::ofstream(path, std::ios::binary) << attachment.data;
            for (const auto &record : agentdata_test::ReadSequentialFile(path))
                out.push_back({record.header, record.data, record.attachments, attachment.id, request.received});
        }
    }
    vt_test::remove_tree(dir);
    return out;
}

std::vector<UploadedEvent> WithCode(const std::vector<UploadedEvent> &events, uint32_t code, uint32_t subcode)
{
    std::vector<UploadedEvent> out;
    for (const auto &e : events)
        if (e.header.code == code && e.header.subcode == subcode)
            out.push_back(e);
    return out;
}

std::vector<vt_test::MgmtRequest> Methods(const std::vector<vt_test::MgmtRequest> &requests, int id)
{
    std::vector<vt_test::MgmtRequest> out;
    for (const auto &r : requests)
        if (r.kind == vt_test::MgmtRequest::Kind::Method && r.method_id == id)
            out.push_back(r);
    return out;
}

std::vector<vt_test::MgmtRequest> OfKind(const std::vector<vt_test::MgmtRequest> &requests,
                                         vt_test::MgmtRequest::Kind kind)
{
    std::vector<vt_test::MgmtRequest> out;
    for (const auto &r : requests)
        if (r.kind == kind)
            out.push_back(r);
    return out;
}

void AgentTest::SetUp()
{
    install_ = std::make_unique<vt_test::TempInstall>(std::initializer_list<int>{AGENT_IPC_KEY_ID});
    server_ = std::make_unique<vt_test::MgmtServer>();
    server_->start(0); // takes a free port, kept for the later starts
    port_ = server_->port();
    server_->stop();
    install_->write_file("etc/vtemagentd.xml", ConfigText(port_));
    mkdir(install_->path("var").c_str(), 0755);
    mkdir(install_->path("var/tmp").c_str(), 0755);
    agent_ = std::make_unique<vt_test::DaemonProcess>(*install_, kAgentProgram, "", "vtemagentd.pid");
}

void AgentTest::TearDown()
{
    agent_.reset();
    server_.reset();
    install_.reset();
}

void AgentTest::StartAgent()
{
    vt_test::RunResult r = agent_->start();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

vt_test::RunResult AgentTest::Client(const std::vector<std::string> &commands, int timeout_ms)
{
    std::vector<std::string> argv{kClientProgram, "--install", install_->root()};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return vt_test::run_program(argv, {}, timeout_ms);
}

bool AgentTest::WaitForEvent(uint32_t code, uint32_t subcode, int timeout_ms)
{
    return vt_test::poll_until([&] { return !WithCode(UploadedEvents(server_->requests()), code, subcode).empty(); },
                               timeout_ms);
}

std::vector<std::string> AgentTest::FilesBelow(const std::string &relative) const
{
    std::vector<std::string> files;
    std::vector<std::string> pending{install_->path(relative)};
    while (!pending.empty()) {
        std::string dir = pending.back();
        pending.pop_back();
        DIR *d = opendir(dir.c_str());
        if (d == nullptr)
            continue;
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string path = dir + "/" + name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode))
                pending.push_back(path);
            else
                files.push_back(path);
        }
        closedir(d);
    }
    return files;
}

std::string AgentTest::DebugLog() const
{
    return vt_test::TempInstall::read_file(install_->path("var/log/vtemagentd.log"));
}

} // namespace agent_test
