// The agent as a real daemon against the stand-in management server, with
// the link client as a local product.
#include "agent/tests/agent_fixture.h"

#include <agentmsg/agent_documents.h>
#include <vt_test/console.h>
#include <vt_test/poll.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>

namespace {

using namespace agent_test;
using Kind = vt_test::MgmtRequest::Kind;

constexpr const char *kDownloaded = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
constexpr const char *kSettingsPolicy = "5e771165-0000-4000-8000-000000000001";
constexpr const char *kProductPolicy = "9011c1e5-0000-4000-8000-000000000002";

std::wstring W(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

std::string SettingsPolicyFile(int send_events_period)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<policy app=\"agent\" type=\"Settings\">\n<settings>\n"
           "<connection_min_period>5</connection_min_period>\n<agent_status_period>0</agent_status_period>\n"
           "<send_events_period>" +
           std::to_string(send_events_period) +
           "</send_events_period>\n<get_policies_period>60</get_policies_period>\n</settings>\n"
           "<response>\n</response>\n</policy>\n";
}

POLICY_RESPONSE_INFO Policy(const char *guid, int revision, std::vector<std::wstring> files, bool enabled = true)
{
    POLICY_RESPONSE_INFO p;
    p.guid_instmap = W(guid);
    p.modified = revision;
    p.enabled = enabled;
    p.files = std::move(files);
    return p;
}

// The files of a script, written into a folder of the installation.
std::string ScriptFiles(vt_test::TempInstall &install, const std::vector<std::pair<std::string, std::string>> &files)
{
    for (const auto &[name, content] : files)
        install.write_file("script/" + name, content);
    return install.path("script");
}

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class AgentEndToEnd : public AgentTest {
protected:
    // Sends the event through the link client (waiting for the client).
    void SendEvent(const std::vector<std::string> &fields)
    {
        std::vector<std::string> commands{"event"};
        commands.insert(commands.end(), fields.begin(), fields.end());
        vt_test::RunResult r = Client(commands);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Waits until the event files hold `n` records of the link's events.
    bool StoredEvents(size_t n)
    {
        return vt_test::poll_until(
            [&] { return agentdata_count(EventDir() + "events_0000.dat") >= n; }, 10000);
    }
    static size_t agentdata_count(const std::string &path);
    // Cycles that ended without a server since the start.
    size_t FailedCycles() const
    {
        std::string log = DebugLog();
        size_t n = 0;
        for (size_t at = log.find("connection cycle ended"); at != std::string::npos;
             at = log.find("connection cycle ended", at + 1))
            ++n;
        return n;
    }
};

} // namespace

#include "agent/data/tests/data_fixture.h"

namespace {

size_t AgentEndToEnd::agentdata_count(const std::string &path)
{
    return agentdata_test::ReadSequentialFile(path).size();
}

TEST_F(AgentEndToEnd, FirstContactStoresProductsAndPoliciesAndPublishesThem)
{
    std::string product_bytes(70000, 'p');
    std::string dir = ScriptFiles(*install_, {{"tool.bin", product_bytes},
                                              {"readme.txt", "read me"},
                                              {"settings.xml", SettingsPolicyFile(120)},
                                              {"rules.xml", "<rules>1</rules>"}});
    vt_test::MgmtScript script;
    script.files_dir = dir;
    script.products = {W(kDownloaded)};
    auto product = std::make_shared<CAgentProductResponse>();
    product->result = true;
    product->guid = W(kDownloaded);
    product->version = L"2.1";
    product->install_command_line = L"setup.sh";
    product->add_files = {L"tool.bin", L"readme.txt"};
    script.product_responses[W(kDownloaded)] = product;
    script.policy_response = std::make_shared<CAgentPolicyResponse>();
    script.policy_response->result = true;
    script.policy_response->products = {{L"agent", {Policy(kSettingsPolicy, 3, {L"settings.xml"})}},
                                        {W(kProduct), {Policy(kProductPolicy, 7, {L"rules.xml"})}}};
    server_->set_script(script);

    StartAgent();
    // The product registers (and sends an event, which shows that the
    // registration before it was taken) while the server is away, and
    // waits for the agent to publish its policies.
    install_->write_file("var/tmp/note.txt", "note");
    auto product_side = std::async(std::launch::async, [&] {
        return Client({"register", kProduct, "event", std::string("source=") + kProduct, "code=2003", "subcode=1",
                       "title=hello", "wait", kProduct, "40000"},
                      45000);
    });
    ASSERT_TRUE(StoredEvents(1));
    server_->start(port_);
    vt_test::RunResult waited = product_side.get();
    ASSERT_EQ(waited.status, 0) << waited.err;

    const std::string policy_folder =
        DataDir() + "policies/cache/127.0.0.1/" + kProduct + "/" + kProductPolicy + "#7";
    // The paths as the agent builds them may double a separator.
    std::string published = waited.out;
    for (size_t at; (at = published.find("//")) != std::string::npos;)
        published.erase(at, 1);
    EXPECT_TRUE(Contains(published, "policy " + policy_folder + "\n")) << waited.out;
    EXPECT_EQ(vt_test::TempInstall::read_file(policy_folder + "/rules.xml"), "<rules>1</rules>");
    EXPECT_TRUE(Contains(vt_test::TempInstall::read_file(policy_folder + "/policy.cnf"), "<policyconfig>"));

    // What the server saw, in order.
    ASSERT_TRUE(vt_test::poll_until([&] { return Methods(server_->requests(), 9801).size() >= 3; }));
    std::vector<vt_test::MgmtRequest> requests = server_->requests();
    std::vector<std::string> sequence;
    for (const auto &r : requests)
        sequence.push_back(r.kind == Kind::Auth             ? "auth"
                           : r.kind == Kind::PolicyRequest  ? "policies"
                           : r.kind == Kind::ProductRequest ? "product"
                                                            : std::to_string(r.method_id));
    // A downloaded product makes an upload due before the policies.
    const std::vector<std::string> expected{"auth",    "10003", "10005",    "9801", "10001",
                                            "product", "9801",  "policies", "9801"};
    ASSERT_GE(sequence.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(sequence.begin(), sequence.begin() + 9), expected);
    const std::wstring hwid = requests[0].auth->hwid;
    EXPECT_EQ(requests[1].param(L"hwid"), hwid);
    EXPECT_EQ(requests[1].param_types.count(L"macs"), 1u);
    EXPECT_EQ(requests[5].product_request->guid, W(kDownloaded));
    EXPECT_EQ(requests[5].product_request->version, L"");
    std::set<std::wstring> asked;
    for (const auto &p : requests[7].policy_request->products) {
        asked.insert(p.product_guid);
        EXPECT_TRUE(p.policies.empty());
    }
    EXPECT_EQ(asked, (std::set<std::wstring>{L"agent", L"917e5dc7-3d30-4c45-b040-4b3b2ad912fc", W(kProduct)}));

    // The product, whole and not executable.
    const std::string product_folder = DataDir() + "products/127.0.0.1/" + kDownloaded + "#2.1/";
    EXPECT_EQ(vt_test::TempInstall::read_file(product_folder + "tool.bin"), product_bytes);
    EXPECT_EQ(vt_test::TempInstall::read_file(product_folder + "readme.txt"), "read me");
    EXPECT_TRUE(Contains(vt_test::TempInstall::read_file(product_folder + "config.xml"), "setup.sh"));
    struct stat st;
    ASSERT_EQ(stat((product_folder + "tool.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // The agent's own settings policy runs and changes the upload period.
    EXPECT_TRUE(vt_test::poll_until([&] {
        return Contains(vt_test::TempInstall::read_file(install_->path("etc/vtemagentd.xml")),
                        "<SendEventsPeriod>120</SendEventsPeriod>");
    }));

    // A restart keeps the identity and reports the stored policy.
    const std::string config_before = vt_test::TempInstall::read_file(install_->path("etc/vtemagentd.xml"));
    ASSERT_EQ(agent_->stop().status, 0);
    server_->clear_records();
    StartAgent();
    ASSERT_TRUE(vt_test::poll_until([&] { return !OfKind(server_->requests(), Kind::PolicyRequest).empty(); }));
    requests = server_->requests();
    EXPECT_EQ(requests[0].auth->hwid, hwid);
    const auto &again = *OfKind(requests, Kind::PolicyRequest)[0].policy_request;
    bool listed = false;
    for (const auto &p : again.products)
        if (p.product_guid == L"agent" && p.policies.size() == 1) {
            listed = p.policies[0].guid_instmap == W(kSettingsPolicy) && p.policies[0].modified == 3 &&
                     p.policies[0].files.size() == 1 && p.policies[0].files[0].name == L"settings.xml";
        }
    EXPECT_TRUE(listed);
    const std::string config_after = vt_test::TempInstall::read_file(install_->path("etc/vtemagentd.xml"));
    for (const char *element : {"<ID>", "<HWID>"}) {
        size_t a = config_before.find(element), b = config_after.find(element);
        ASSERT_NE(a, std::string::npos);
        EXPECT_EQ(config_before.substr(a, 50), config_after.substr(b, 50));
    }
}

TEST_F(AgentEndToEnd, EventsReachTheServerAndTheirFilesGo)
{
    std::string dir = ScriptFiles(*install_, {{"settings.xml", SettingsPolicyFile(60)}});
    vt_test::MgmtScript script;
    script.files_dir = dir;
    script.policy_response = std::make_shared<CAgentPolicyResponse>();
    script.policy_response->result = true;
    // Disabled: received and loaded, never run (so no later events).
    script.policy_response->products = {{L"agent", {Policy(kSettingsPolicy, 1, {L"settings.xml"}, false)}}};
    server_->set_script(script);
    StartAgent();

    install_->write_file("var/tmp/report.xml", "<report/>");
    ASSERT_EQ(symlink("/etc/passwd", install_->path("var/tmp/sneaky").c_str()), 0);
    ASSERT_EQ(Client({"register", kProduct}).status, 0);
    SendEvent({std::string("source=") + kProduct, "code=2003", "subcode=1", "flags=4", "title=first", "data=abc",
               "attach=" + install_->path("var/tmp/report.xml")});
    SendEvent({std::string("source=") + kProduct, "code=2004", "subcode=2", "title=second", "attach=/etc/shadow",
               "attach=" + install_->path("var/tmp/sneaky")});
    ASSERT_TRUE(StoredEvents(2));
    server_->start(port_);
    ASSERT_TRUE(WaitForEvent(201, 4));

    std::vector<UploadedEvent> events = UploadedEvents(server_->requests());
    auto first = WithCode(events, 2003, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_STREQ(first[0].header.sourceId, kProduct);
    EXPECT_STREQ(first[0].header.title, "first");
    EXPECT_EQ(first[0].data, "abc");
    ASSERT_EQ(first[0].attachments.size(), 1u);
    EXPECT_EQ(first[0].attachments[0].first, "report.xml");
    EXPECT_EQ(first[0].attachments[0].second, "<report/>");
    auto second = WithCode(events, 2004, 2);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(second[0].attachments.empty());
    EXPECT_TRUE(Contains(DebugLog(), "attachment /etc/shadow refused"));

    auto status = WithCode(events, 301, 1);
    ASSERT_FALSE(status.empty());
    std::vector<std::string> names;
    for (const auto &a : status[0].attachments)
        names.push_back(a.first);
    EXPECT_EQ(names, (std::vector<std::string>{"status.xml", "statusex.xml", "status.xsl"}));
    for (auto [code, subcode] : {std::pair{201u, 3u}, {201u, 4u}, {101u, 1u}, {861u, 10000u}})
        EXPECT_FALSE(WithCode(events, code, subcode).empty()) << code << "/" << subcode;

    // Confirmed uploads leave no event file behind.
    EXPECT_TRUE(vt_test::poll_until([&] {
        for (const std::string &f : FilesBelow("var/vtem/agentdata/emevents"))
            if (Contains(f, "events"))
                return false;
        return true;
    }));
}

// With the configuration's trace channel on, the agent names each event it
// takes from the link, the date-time it stamped it with (the one its store
// keeps and compares under a key) and its attachments, so that a soak can
// follow what a product handed over; the channel is off unless the
// configuration says so.
TEST_F(AgentEndToEnd, EventsTakenFromTheLinkAreNamedOnlyWhenTheTraceChannelIsOn)
{
    install_->write_file("var/tmp/report.xml", "<report/>");
    const std::string event = std::string("agent link: event 2003/1 of ") + kProduct + " stamped ";
    const std::string files = " taken, attachments: " + install_->path("var/tmp/report.xml");
    size_t stored = 0;
    for (const char *state : {"", "inactive", "active"}) {
        SCOPED_TRACE(state);
        std::string config = ConfigText(port_);
        if (*state != '\0')
            config.insert(config.find("\t<Connection>"), std::string("\t<Debug>\n\t\t<Channel id=\"53\" state=\"") +
                                                             state + "\" name=\"log3\"></Channel>\n\t</Debug>\n");
        install_->write_file("etc/vtemagentd.xml", config);
        StartAgent();
        ASSERT_EQ(Client({"register", kProduct}).status, 0);
        SendEvent({std::string("source=") + kProduct, "code=2003", "subcode=1", "flags=4",
                   "attach=" + install_->path("var/tmp/report.xml")});
        ASSERT_TRUE(StoredEvents(++stored));
        const auto records = agentdata_test::ReadSequentialFile(EventDir() + "events_0000.dat");
        ASSERT_EQ(records.size(), stored);
        const std::string taken = event + records.back().header.dateTime + files;
        EXPECT_EQ(Contains(DebugLog(), taken), std::string(state) == "active") << DebugLog();
        ASSERT_EQ(agent_->stop().status, 0);
    }
}

// A server set through the console while the agent runs survives the
// agent's stop, and the next start connects there.
TEST_F(AgentEndToEnd, TheConsolesServerOutlivesTheRunningAgent)
{
    server_->start(port_);
    StartAgent();
    ASSERT_TRUE(vt_test::poll_until([&] { return !OfKind(server_->requests(), Kind::Auth).empty(); }));
    vt_test::MgmtServer next;
    next.start(0);
    const std::string host = "127.0.0.1:" + std::to_string(next.port());
    vt_test::Console console(*install_);
    console.add_plugin("vtem");
    vt_test::RunResult r = console.run({"vtem", "host", host});
    ASSERT_EQ(r.status, 0) << r.err;

    ASSERT_EQ(agent_->stop().status, 0);
    EXPECT_EQ(console.run({"vtem", "host"}).out, "host = '" + host + "'\n");
    StartAgent();
    EXPECT_TRUE(vt_test::poll_until([&] { return !OfKind(next.requests(), Kind::Auth).empty(); }));
}

TEST_F(AgentEndToEnd, EventsRaisedWhileTheServerIsAwayAreAllUploadedLater)
{
    server_->start(port_);
    StartAgent();
    ASSERT_TRUE(vt_test::poll_until([&] { return !Methods(server_->requests(), 9801).empty(); }));
    ASSERT_EQ(Client({"register", kProduct}).status, 0);

    // Urgent events, so that each is due for upload at once.
    auto raise = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            SendEvent({std::string("source=") + kProduct, "code=2003", "subcode=" + std::to_string(i), "flags=4",
                       "title=during outage"});
    };
    auto all_of = [&](int from, int to) {
        return vt_test::poll_until([&] {
            std::vector<UploadedEvent> events = UploadedEvents(server_->requests());
            for (int i = from; i < to; ++i)
                if (WithCode(events, 2003, static_cast<uint32_t>(i)).size() != 1)
                    return false;
            return true;
        });
    };
    auto away_for_two_cycles = [&]() {
        size_t failed = FailedCycles();
        return vt_test::poll_until([&] { return FailedCycles() >= failed + 2; }, 30000);
    };

    // The server is stopped and comes back on the same port.
    server_->stop();
    raise(0, 3);
    ASSERT_TRUE(away_for_two_cycles());
    EXPECT_TRUE(agent_->running());
    server_->start(0);
    EXPECT_TRUE(all_of(0, 3));

    // A server process that the agent talked to is killed outright.
    server_->stop();
    install_->write_file("killed/replies.conf", "identify_result 1\n");
    std::vector<std::string> argv{VT_TEST_BIN_DIR "/vt_mgmt_server", "--port", std::to_string(port_), "--dir",
                                  install_->path("killed")};
    pid_t killed = fork();
    if (killed == 0) {
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    ASSERT_GT(killed, 0);
    raise(100, 101);
    bool uploaded = vt_test::poll_until([&] { return FilesBelow("var/vtem/agentdata/emevents").empty(); });
    kill(killed, SIGKILL);
    waitpid(killed, nullptr, 0);
    ASSERT_TRUE(uploaded);
    raise(3, 6);
    ASSERT_TRUE(away_for_two_cycles());
    EXPECT_TRUE(agent_->running());
    server_->start(0);
    EXPECT_TRUE(all_of(0, 6));
}

// With the configuration an installation ships (made by the console, the
// previous server left at its default), every failed cycle is a line of
// the debug log with its step, reason and code, each line with its time;
// a server that accepts and never answers is named although the cycle
// then fails on the default server behind it.
TEST_F(AgentEndToEnd, FailedCyclesAreLoggedWithTheShippedSettings)
{
    unlink(install_->path("etc/vtemagentd.xml").c_str());
    // A port nobody listens on, and one that takes connections and never
    // answers (the kernel completes them without an accept).
    auto bound = [](bool listening) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length), 0);
        if (listening) {
            EXPECT_EQ(listen(fd, 16), 0);
        }
        return std::make_pair(fd, ntohs(a.sin_port));
    };
    auto [refusing_fd, refusing] = bound(false);
    auto [silent_fd, silent] = bound(true);
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\]:   )");
    auto logged = [&](const std::string &text) {
        std::istringstream lines(DebugLog());
        for (std::string line; std::getline(lines, line);)
            if (std::regex_search(line, stamp) && line.find(text) != std::string::npos)
                return true;
        return false;
    };
    vt_test::Console console(*install_);
    console.add_plugin("vtem");
    struct Case {
        uint16_t port;
        std::string line;
        int wait_ms; // a silent server is given up after the 60 s of a receive
    } const cases[] = {
        {refusing, "connection to 127.0.0.1:" + std::to_string(refusing) + " failed: Connection refused (111); trying "
                   "localhost:7072", 30000},
        {silent, "connection to 127.0.0.1:" + std::to_string(silent) + " failed: Connection timed out (110); trying "
                 "localhost:7072", 120000},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(console.run({"vtem", "host", "127.0.0.1:" + std::to_string(c.port)}).status, 0);
        StartAgent();
        EXPECT_TRUE(vt_test::poll_until([&] { return logged(c.line); }, c.wait_ms)) << DebugLog();
        // The cycle ends once the next server failed as well.
        EXPECT_TRUE(vt_test::poll_until([&] { return logged("connection cycle ended in the connection: "); }, 30000))
            << DebugLog();
        ASSERT_EQ(agent_->stop().status, 0);
    }
    close(refusing_fd);
    close(silent_fd);
}

} // namespace
