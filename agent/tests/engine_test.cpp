// The engine in this process, its scheduler stopped so that no cycle runs
// on its own: the policy handlers, the status documents and the small
// helpers of the program.
#include "agent/engine/agent_engine.h"
#include "agent/engine/agent_policy.h"
#include "agent/engine/host_identity.h"
#include "agent/engine/install_path.h"
#include "agent/tests/agent_fixture.h"

#include "agent/data/tests/data_fixture.h"

#include <agentfw/agent_link.h>
#include <agentfw/portability.h>
#include <agentfw/xml_data.h>
#include <agentmsg/agent_documents.h>
#include <vt_test/poll.h>

#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cwchar>
#include <map>
#include <regex>

namespace {

using agentdata_test::N;
using agentdata_test::W;

class TestEngine : public CEnterpriseManagerAgent {
public:
    using CEnterpriseManagerAgentImpl::m_bServerChanged;
    using CEnterpriseManagerAgentImpl::m_Config;
    using CEnterpriseManagerAgentImpl::m_hConfig;
    using CEnterpriseManagerAgentImpl::m_hEvents;
    using CEnterpriseManagerAgentImpl::m_PolicyTable;
};

class EngineTest : public ::testing::Test {
protected:
    const std::string kRunDir = "var/vtem/agentdata/policies/run/127.0.0.1/";

    void SetUp() override
    {
        setlocale(LC_ALL, "C.UTF-8");
        install_ = std::make_unique<vt_test::TempInstall>(std::initializer_list<int>{AGENT_IPC_KEY_ID});
        server_ = std::make_unique<vt_test::MgmtServer>();
        server_->start(0);
        port_ = server_->port();
        server_->stop();
        install_->write_file("etc/vtemagentd.xml", agent_test::ConfigText(port_));
        wcscpy(szInstallPath, W(install_->root()).c_str());
        StartEngine();
    }
    // A new engine on the installation's files, as a new agent process
    // starts it (its start-up save allowed again), without a cycle or a
    // policy run of its own.
    void StartEngine()
    {
        engine_.reset();
        CEnterpriseManagerAgentImpl::m_bCanWriteConfigFile = true;
        engine_ = std::make_unique<TestEngine>();
        engine_->Init();
        engine_->RPStop();
    }
    void TearDown() override
    {
        engine_.reset();
        server_.reset();
        install_.reset();
    }

    // An agent policy in a folder of its own where the runner puts its run
    // copies, loaded.
    std::unique_ptr<CAgentPolicy> Load(const std::string &name, const std::string &type, const std::string &body)
    {
        std::string folder = kRunDir + name;
        install_->write_file(folder + "/" + name + ".xml",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<policy app=\"agent\" type=\"" + type +
                                 "\">\n" + body + "<response>\n</response>\n</policy>\n");
        install_->write_file(folder + "/policy.cnf", "<?xml version=\"1.0\"?><policyconfig></policyconfig>");
        auto policy = std::make_unique<CAgentPolicy>(W(install_->path(folder)).c_str(), W(name).c_str());
        EXPECT_TRUE(policy->Load());
        return policy;
    }
    std::string PolicyFile(const std::string &name) const
    {
        return vt_test::TempInstall::read_file(install_->path(kRunDir + name + "/" + name + ".xml"));
    }
    // The keyed events stored so far for a policy (object), by subcode.
    std::map<uint32_t, agentdata_test::ReadRecord> Events(const std::string &object) const
    {
        std::map<uint32_t, agentdata_test::ReadRecord> out;
        std::string dir = install_->path("var/vtem/agentdata/emevents/127.0.0.1/");
        for (const char *file : {"events2.dat", "events_0000.dat"}) {
            auto records = std::string(file) == "events2.dat" ? agentdata_test::ReadPack(dir + file)
                                                              : agentdata_test::ReadSequentialFile(dir + file);
            for (const auto &r : records)
                if (r.header.code == 201 && std::string(r.header.objectGuid) == object)
                    out[r.header.subcode] = r;
        }
        return out;
    }
    AgentSettings Settings() { return engine_->Settings(); }
    // The agent's connections to a server: each begins with its
    // authentication. A connection that another process on the machine
    // makes to the server's port (one that took it for free) is none.
    static size_t Visits(const vt_test::MgmtServer &server)
    {
        return agent_test::OfKind(server.requests(), vt_test::MgmtRequest::Kind::Auth).size();
    }
    void SetServer(const std::wstring &address, int port, const std::wstring &prev, int prev_port)
    {
        pthread_mutex_lock(&engine_->m_hConfig);
        engine_->m_Config.ServerAddress = address;
        engine_->m_Config.ServerPort = port;
        engine_->m_Config.PrevServerAddress = prev;
        engine_->m_Config.PrevServerPort = prev_port;
        pthread_mutex_unlock(&engine_->m_hConfig);
        engine_->m_bServerChanged = false;
    }

    std::unique_ptr<vt_test::TempInstall> install_;
    std::unique_ptr<vt_test::MgmtServer> server_;
    std::unique_ptr<TestEngine> engine_;
    uint16_t port_ = 0;
};

TEST_F(EngineTest, SettingsPolicyTakesOnlyPeriodsInRange)
{
    auto policy = Load("settings1", "Settings",
                       "<settings>\n<connection_min_period>4</connection_min_period>\n"
                       "<send_events_period>120</send_events_period>\n<get_policies_period>14401</get_policies_period>\n"
                       "</settings>\n");
    engine_->OnRunPolicy(policy.get());
    AgentSettings s = Settings();
    EXPECT_EQ(s.connection_min_period, 5);
    EXPECT_EQ(s.send_events_period, 120);
    EXPECT_EQ(s.get_policies_period, 60);
    EXPECT_NE(vt_test::TempInstall::read_file(install_->path("etc/vtemagentd.xml"))
                  .find("<SendEventsPeriod>120</SendEventsPeriod>"),
              std::string::npos);
    std::string file = PolicyFile("settings1");
    EXPECT_NE(file.find("<response>\n<connection_min_period>5</connection_min_period>\n"
                        "<agent_status_period>0</agent_status_period>\n<send_events_period>120</send_events_period>\n"
                        "<get_policies_period>60</get_policies_period>\n</response>"),
              std::string::npos)
        << file;
    auto events = Events("settings1");
    ASSERT_EQ(events.count(5), 1u);
    ASSERT_EQ(events.count(7), 1u);
    EXPECT_STREQ(events[5].header.title, "Agent settings - started");
    EXPECT_TRUE(events[5].attachments.empty());
    EXPECT_EQ(events[7].header.result, 1u);
    ASSERT_EQ(events[7].attachments.size(), 1u);
    EXPECT_EQ(events[7].attachments[0].second, file);
}

TEST_F(EngineTest, ConnectionPolicyChecksTheServerItIsGiven)
{
    struct Case {
        const char *name;
        std::wstring address;
        int port;
        bool keep;
        std::wstring server;
        int server_port;
        std::wstring previous;
        std::string error;
    } const cases[] = {
        {"same", L"127.0.0.1", 7072, true, L"127.0.0.1", 7072, L"old", ""},
        {"host name", L"mgmt.example.org", 65534, true, L"mgmt.example.org", 65534, L"127.0.0.1", ""},
        {"forgets the old", L"mgmt.example.org", 7000, false, L"mgmt.example.org", 7000, L"old", ""},
        {"broadcast address", L"10.0.0.255", 7000, true, L"127.0.0.1", 7072, L"old", "Server error (10.0.0.255)"},
        {"port too high", L"mgmt.example.org", 65535, true, L"127.0.0.1", 7072, L"old", "Invalid port (65535)"},
        {"port zero", L"mgmt.example.org", 0, true, L"127.0.0.1", 7072, L"old", "Invalid port (0)"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetServer(L"127.0.0.1", 7072, L"old", 1);
        std::string name = "connection" + std::to_string(n++);
        auto policy = Load(name, "connection",
                           "<settings>\n<connection>\n<server_address>" + N(c.address) +
                               "</server_address>\n<server_port>" + std::to_string(c.port) +
                               "</server_port>\n<keepServer>" + (c.keep ? "true" : "false") +
                               "</keepServer>\n</connection>\n</settings>\n");
        engine_->OnRunPolicy(policy.get());
        AgentSettings s = Settings();
        EXPECT_EQ(s.server_address, c.server);
        EXPECT_EQ(s.server_port, c.server_port);
        EXPECT_EQ(s.prev_server_address, c.previous);
        EXPECT_EQ(engine_->m_bServerChanged.load(), c.server != L"127.0.0.1");
        std::string file = PolicyFile(name);
        EXPECT_NE(file.find("<error_message>" + c.error + "</error_message>\n</connection>\n</response>"),
                  std::string::npos)
            << file;
        EXPECT_NE(file.find("<keepServer>true</keepServer>\n<error_message>"), std::string::npos);
    }
}

TEST_F(EngineTest, InstallPolicyNeverStartsTheInstaller)
{
    const std::string installed = "11111111-2222-3333-4444-000000000001";
    const std::string offered = "11111111-2222-3333-4444-000000000002";
    install_->write_file("etc/products.xml",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Products>\n<Product>\n<Name>Mail</Name>\n"
                         "<Guid>" + installed + "</Guid>\n<Description>d</Description>\n</Product>\n</Products>\n");
    const std::string marker = install_->path("installer-ran");
    install_->write_file("script/Setup.EXE", "#!/bin/sh\ntouch " + marker + "\n");
    install_->write_file("script/tool.exe", "#!/bin/sh\ntouch " + marker + "\n");
    vt_test::MgmtScript script;
    script.files_dir = install_->path("script");
    auto product = std::make_shared<CAgentProductResponse>();
    product->result = true;
    product->guid = W(offered);
    product->version = L"1";
    product->add_files = {L"tool.exe", L"Setup.EXE"};
    script.product_responses[W(offered)] = product;
    server_->set_script(script);
    server_->start(port_);

    struct Case {
        std::string guid;
        size_t connections; // connections the run makes
        std::string result;
        std::string last_title;
    } const cases[] = {
        {"", 0, "Invalid guid", "Install product - error"},
        {installed, 0, "Product is already installed", "Install product - already installed"},
        {offered, 1, "Install error", "Install product - error"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.guid);
        std::string name = "install" + std::to_string(n++);
        size_t before = Visits(*server_);
        auto policy = Load(name, "Install", "<settings>\n<name>x</name>\n<guid>" + c.guid + "</guid>\n</settings>\n");
        engine_->OnRunPolicy(policy.get());
        EXPECT_EQ(Visits(*server_) - before, c.connections);
        EXPECT_NE(PolicyFile(name).find("<result>" + c.result + "</result>"), std::string::npos);
        auto events = Events(name);
        ASSERT_EQ(events.count(7), 1u);
        EXPECT_EQ(events[7].header.title, c.last_title.substr(0, 32)); // the record's field
        EXPECT_EQ(events.count(6), c.guid == offered ? 1u : 0u);
    }
    const std::string stored =
        install_->path("var/vtem/agentdata/products/127.0.0.1/" + offered + "#1/Setup.EXE");
    struct stat st;
    ASSERT_EQ(stat(stored.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);
    std::string found = N(engine_->FindInstallFile(L"127.0.0.1", W(offered).c_str(), nullptr));
    for (size_t at; (at = found.find("//")) != std::string::npos;)
        found.erase(at, 1);
    EXPECT_EQ(found, stored);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST_F(EngineTest, FunctionsOfAnotherSystemAreReportedAsUnsupported)
{
    struct Case {
        const char *name, *type, *body, *text;
        bool response, attached;
    } const cases[] = {
        {"netsend0", "netsend", "<settings>\n<destination></destination>\n</settings>\n",
         "Agent netsend - invalid settings", true, true},
        {"netsend1", "netsend", "<settings>\n<destination>host</destination>\n</settings>\n",
         "This function is not supported by this operating system", false, true},
        {"uninstall0", "uninstall", "<settings>\n<product>p</product>\n</settings>\n",
         "This function is not supported by this operating system", false, true},
        {"script0", "wmiscript", "<settings>\n<output_file>o</output_file>\n</settings>\n",
         "This function is not supported by this operating system", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto policy = Load(c.name, c.type, c.body);
        engine_->OnRunPolicy(policy.get());
        auto events = Events(c.name);
        ASSERT_EQ(events.count(7), 1u);
        EXPECT_STREQ(events[7].header.text, c.text);
        EXPECT_EQ(events[7].attachments.size(), c.attached ? 1u : 0u);
        EXPECT_EQ(PolicyFile(c.name).find("<result>") != std::string::npos, c.response);
    }
}

TEST_F(EngineTest, UploadedEventsStayUntilTheServerConfirmsThem)
{
    const std::string events = install_->path("var/vtem/agentdata/emevents/127.0.0.1/");
    // A keyed event stored while the upload holds EVENTS lands in the
    // overflow pack.
    pthread_mutex_lock(&engine_->m_hEvents);
    engine_->AddEvent(L"agent", L"held", 310, 1, 0, 1, L"product status", L"", 0, nullptr, nullptr);
    pthread_mutex_unlock(&engine_->m_hEvents);
    ASSERT_EQ(agentdata_test::ReadPack(events + "events2_cache.dat").size(), 1u);

    vt_test::MgmtScript refusing;
    refusing.events_errorcode = 5;
    server_->set_script(refusing);
    server_->start(port_);
    engine_->SetDue(true, false);
    engine_->ServerConnection();
    ASSERT_EQ(agent_test::Methods(server_->requests(), 9801).size(), 1u);
    // Refused: the events are kept (merged into the main pack), nothing of
    // the send copy stays.
    EXPECT_EQ(agentdata_test::SizeOf(events + "events2_cache.dat"), -1);
    EXPECT_EQ(agentdata_test::SizeOf(events + "events2send.dat"), -1);
    auto kept = agentdata_test::ReadPack(events + "events2.dat");
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const auto &r) { return r.header.code == 310; }));
    EXPECT_NE(vt_test::TempInstall::read_file(install_->path("var/log/vtemagentd.log")).find("error 5"),
              std::string::npos);

    server_->set_script(vt_test::MgmtScript());
    engine_->ServerConnection(); // still due: the refused upload is tried again at once
    auto uploads = agent_test::Methods(server_->requests(), 9801);
    ASSERT_EQ(uploads.size(), 2u);
    auto sent = agent_test::UploadedEvents({uploads[1]});
    EXPECT_EQ(agent_test::WithCode(sent, 310, 1).size(), 1u);
    EXPECT_EQ(agentdata_test::SizeOf(events + "events2.dat"), -1);
}

TEST_F(EngineTest, AfterAServerChangeTheOldServerIsVisitedFirst)
{
    vt_test::MgmtServer old_server;
    old_server.start(0);
    server_->start(port_);
    SetServer(L"127.0.0.1", port_, L"127.0.0.1", old_server.port());
    engine_->m_bServerChanged = true;
    engine_->ServerConnection();
    EXPECT_EQ(Visits(old_server), 1u);
    EXPECT_EQ(Visits(*server_), 0u);
    EXPECT_FALSE(engine_->m_bServerChanged.load());
    // The hand-over made an upload due for the new server.
    engine_->ServerConnection();
    EXPECT_EQ(Visits(old_server), 1u);
    EXPECT_EQ(Visits(*server_), 1u);
    EXPECT_EQ(agent_test::Methods(server_->requests(), 9801).size(), 1u);
}

// Every product may write the policy table's segment. Counts that another
// process changes while the agent publishes never steer the agent's writes
// outside the table.
TEST_F(EngineTest, PublishingIsNotSteeredByCountsOthersWrite)
{
    const std::string product = "11111111-2222-3333-4444-000000000009";
    const std::string dir = "var/vtem/agentdata/policies/cache/127.0.0.1/" + product + "/";
    for (int i = 0; i < 100; ++i) {
        char name[64];
        snprintf(name, sizeof name, "%08d-0000-0000-0000-000000000000#1", i);
        install_->write_file(dir + name + "/p.xml", "<policy/>");
    }
    const int segment = engine_->m_PolicyTable.SegmentId();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        void *address = shmat(segment, nullptr, 0);
        if (address == reinterpret_cast<void *>(-1))
            _exit(1);
        auto *table = static_cast<volatile AGENT_POLICY_TABLE *>(address);
        // Small, then huge, as fast as it goes; bounded in time.
        for (time_t end = time(nullptr) + 30; time(nullptr) < end;)
            for (uint32_t value : {0u, 0x7ffffff0u}) {
                table->slots_used = value;
                for (auto &slot : table->slots)
                    slot.count = value;
            }
        _exit(0);
    }
    for (int round = 0; round < 20; ++round)
        engine_->PublishPolicies({W(product)});
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    // Made anew, the table works as before.
    ASSERT_TRUE(engine_->m_PolicyTable.Attach(true, 1000, false));
    memset(engine_->m_PolicyTable.Address(), 0, sizeof(AGENT_POLICY_TABLE));
    engine_->FillPolicyTable({W(product)});
    auto *table = static_cast<AGENT_POLICY_TABLE *>(engine_->m_PolicyTable.Address());
    EXPECT_EQ(ReadPolicySlot(table, product.c_str()).size(), 100u);
    engine_->m_PolicyTable.Detach();
}

// The elements of an XML file as "name attr=value ..." lines, in order.
class ElementList : public CXMLParser {
public:
    void OnStartElement(const wchar_t *name, const wchar_t *const *attributes) override
    {
        std::wstring line = name;
        for (const wchar_t *const *a = attributes; a != nullptr && a[0] != nullptr; a += 2)
            line += std::wstring(L" ") + a[0] + L"=" + a[1];
        lines.push_back(N(line));
    }
    void OnEndElement(const wchar_t *name, const wchar_t *text) override
    {
        if (text != nullptr && *text != L'\0')
            texts.push_back(N(text));
    }
    std::vector<std::string> lines, texts;
};

TEST_F(EngineTest, StatusDocumentsAreWellFormedAndComplete)
{
    pthread_mutex_lock(&engine_->m_hConfig);
    engine_->m_Config.ServerAddress = L"a&b<c>";
    pthread_mutex_unlock(&engine_->m_hConfig);
    std::wstring path;
    ASSERT_TRUE(engine_->WriteStatusFile(path));
    std::string status = vt_test::TempInstall::read_file(N(path));
    EXPECT_EQ(status.back(), '>'); // no line end after the root
    ElementList doc;
    ASSERT_TRUE(doc.ParseFile(path.c_str()));
    EXPECT_EQ(doc.lines[0], "agentstatus version=1.0");
    EXPECT_NE(std::find(doc.texts.begin(), doc.texts.end(), "a&b<c>"), doc.texts.end());
    EXPECT_TRUE(std::regex_search(status, std::regex("<timestamp>[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d "
                                                     "\\d\\d:\\d\\d:\\d\\d \\d{4}</timestamp>")))
        << status;

    ASSERT_TRUE(engine_->WriteStatusExFile(path));
    EXPECT_EQ(vt_test::TempInstall::read_file(N(path)),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<wmistatus version=\"1.0\">\n</wmistatus>\n");

    ASSERT_TRUE(engine_->WriteStatusStyleFile(path));
    ElementList style;
    ASSERT_TRUE(style.ParseFile(path.c_str()));
    auto has = [&](const std::string &line) {
        return std::find(style.lines.begin(), style.lines.end(), line) != style.lines.end();
    };
    EXPECT_EQ(style.lines.front(), "xsl:stylesheet version=1.0 xmlns:xsl=http://www.w3.org/1999/XSL/Transform");
    EXPECT_EQ(style.lines.back(), "xsl:output method=html");
    for (const char *line : {"xsl:template match=agentstatus", "xsl:template match=wmistatus",
                             "div id=divAgStatus class=sidebarContent", "div id=divWMIStatus",
                             "xsl:value-of select=fullcompname", "xsl:value-of select=timestamp",
                             "xsl:value-of select=agentsettings/port", "xsl:value-of select=cpuinfodescr",
                             "xsl:value-of select=cpuinfo", "xsl:value-of select=meminfodescr",
                             "xsl:value-of select=memory", "xsl:value-of select=osinfodescr",
                             "xsl:value-of select=osinfo"})
        EXPECT_TRUE(has(line)) << line;
    for (const char *text : {"Agent status", "WMI status", "Computer Name:", "Timestamp:", "Agent port:"})
        EXPECT_NE(std::find(style.texts.begin(), style.texts.end(), text), style.texts.end()) << text;
    size_t headers = 0;
    for (const std::string &line : style.lines)
        headers += line.rfind("table class=containerHeader dir=ltr", 0) == 0;
    EXPECT_EQ(headers, 2u);
}

TEST_F(EngineTest, ADamagedConfigurationNeverReplacesItsBackup)
{
    engine_.reset();
    const std::string good = agent_test::ConfigText(port_);
    install_->write_file("etc/vtemagentd.xml", "<AgentConfiguration><Connection></Timers>");
    install_->write_file("etc/vtemagentd.xml.bak", good);
    StartEngine();
    EXPECT_EQ(vt_test::TempInstall::read_file(install_->path("etc/vtemagentd.xml.bak")), good);
    // The settings came from the backup and were saved over the damaged file.
    EXPECT_EQ(Settings().server_port, port_);
    EXPECT_NE(vt_test::TempInstall::read_file(install_->path("etc/vtemagentd.xml")).find("</"), std::string::npos);
}

// The stop writes only what the run changed and has not written: the
// hardware id computed for a file without one; nothing over a file that
// needed no change, whatever was written into it meanwhile (a server set by
// the console for the next start).
TEST_F(EngineTest, TheStopWritesOnlyWhatTheRunChanged)
{
    const std::string path = install_->path("etc/vtemagentd.xml");
    for (bool with_hwid : {false, true}) {
        SCOPED_TRACE(with_hwid);
        engine_.reset();
        CEnterpriseAgentConfiguration config;
        config.ServerAddress = L"127.0.0.1";
        config.ServerPort = port_;
        config.OriginalID = config.ID = L"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
        config.HWID = L"01234567-89ab-cdef-0123-456789abcdef";
        config.CompName = CEnterpriseManagerAgentApp::GetCompName();
        config.Description = L"desk";
        config.Save(W(path).c_str());
        std::string written = vt_test::TempInstall::read_file(path);
        if (!with_hwid) { // no element at all (an empty one is a value to mend at start)
            const size_t at = written.find("\t\t<HWID>");
            written.erase(at, written.find('\n', at) + 1 - at);
            install_->write_file("etc/vtemagentd.xml", written);
        }
        StartEngine();
        ASSERT_EQ(vt_test::TempInstall::read_file(path), written); // nothing to save at start
        config.ServerPort = port_ + 1;
        config.Save(W(path).c_str());
        const std::string edited = vt_test::TempInstall::read_file(path);
        engine_.reset();
        const std::string after = vt_test::TempInstall::read_file(path);
        if (with_hwid)
            EXPECT_EQ(after, edited);
        else
            EXPECT_NE(after.find("<HWID>" + N(CEnterpriseManagerAgentApp::GetHWID()) + "</HWID>"), std::string::npos)
                << after;
    }
}

TEST(AgentHelpers, InstallationPathFromTheLinkTarget)
{
    struct Case {
        const char *target, *path;
    } const cases[] = {
        {"/opt/Vantrel/etc", "/opt/Vantrel"},
        {"/srv/x/etc/sub", "/srv/x"},
        {"/a/etc/b/etc", "/a/etc/b"},
        {"/srv/etcetera", "/opt/Vantrel"},
        {"relative", "/opt/Vantrel"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(InstallPathFromLinkTarget(c.target), c.path) << c.target;
}

TEST(AgentHelpers, HardwareIdAndMacList)
{
    const unsigned char address[6] = {0x00, 0x1a, 0x2B, 0x3c, 0x4d, 0xff};
    wchar_t id[40];
    FormatHardwareId(id, 40, address);
    EXPECT_STREQ(id, L"00000000-0000-0000-0000-001a2b3c4dff");
    wchar_t list[64] = L"";
    for (const wchar_t *mac : {L"001A2B3C4DFF", L"001A2B3C4DFF", L"AABBCCDDEEFF"})
        AppendMac(list, 64, mac);
    EXPECT_STREQ(list, L"001A2B3C4DFF#AABBCCDDEEFF"); // a bonded address appears once
    wchar_t small[20] = L"";
    AppendMac(small, 20, L"001A2B3C4DFF");
    AppendMac(small, 20, L"AABBCCDDEEFF"); // does not fit: left out, never cut
    EXPECT_STREQ(small, L"001A2B3C4DFF");
}

} // namespace
