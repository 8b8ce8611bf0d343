// The agent against a server that fails or lies and against hostile local
// messages: each cycle that goes wrong ends cleanly, nothing is written
// outside the data folder, the agent keeps running and the next cycle works.
#include "agent/tests/agent_fixture.h"

#include <agentfw/agent_link.h>
#include <agentmsg/agent_documents.h>
#include <vt_test/poll.h>

#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

namespace {

using namespace agent_test;
using Kind = vt_test::MgmtRequest::Kind;

constexpr const char *kPolicy = "5e771165-0000-4000-8000-000000000001";
constexpr const char *kOther = "bbbbbbbb-bbbb-cccc-dddd-eeeeeeeeeeee";

// Widens byte by byte without decoding UTF-8, so it is right for ASCII text only, such as the
// GUIDs and product names passed here.
std::wstring W(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Builds a successful answer holding one product with one policy. The names go in unchecked, which
// lets the hostile cases pass a climbing path or a negative revision through the same builder as
// the good ones.
std::shared_ptr<CAgentPolicyResponse> PolicyResponse(const std::string &product, const std::string &policy,
                                                      int revision, std::vector<std::wstring> files)
{
    auto response = std::make_shared<CAgentPolicyResponse>();
    response->result = true;
    POLICY_RESPONSE_INFO info;
    info.guid_instmap = W(policy);
    info.modified = revision;
    info.files = std::move(files);
    response->products = {{W(product), {info}}};
    return response;
}

// The GUID given here is the one the answer claims for itself. Nothing ties it to the product the
// agent asked for, so a test can make the two differ.
std::shared_ptr<CAgentProductResponse> ProductResponse(const std::string &guid, const std::wstring &version,
                                                       std::vector<std::wstring> add,
                                                       std::vector<std::wstring> remove = {})
{
    auto response = std::make_shared<CAgentProductResponse>();
    response->result = true;
    response->guid = W(guid);
    response->version = version;
    response->add_files = std::move(add);
    response->remove_files = std::move(remove);
    return response;
}

// Shared waits and file checks for the fault tests. They watch the agent from outside, through the
// requests the server recorded and the files below the installation, so they hold whichever way a
// cycle went wrong.
class AgentFaults : public AgentTest {
protected:
    // The files of the installation outside the data folder, the log, the
    // configuration and what the test wrote.
    std::vector<std::string> StrayFiles() const
    {
        // Walks the whole installation and keeps what no exception covers. The exceptions match as
        // substrings anywhere in the path, except the pid file, which must match whole. A file
        // misplaced inside the data folder is therefore not reported here; tests that care look
        // there themselves.
        std::vector<std::string> stray;
        for (const std::string &f : FilesBelow(""))
            if (!Contains(f, "/var/vtem/agentdata/") && !Contains(f, "/var/log/vtemagentd.log") &&
                !Contains(f, "/etc/vtemagentd.xml") && !Contains(f, "/script/") &&
                f != agent_->pid_file())
                stray.push_back(f);
        return stray;
    }
    // Files the agent made while it received (the attachments' folder).
    std::vector<std::string> TempFiles() const { return FilesBelow("var/vtem/agentdata/temp"); }
    bool ConnectionsReach(size_t n) const
    {
        return vt_test::poll_until([&] { return server_->connections() >= n; }, 30000);
    }
    // The last connection's requests.
    std::vector<vt_test::MgmtRequest> LastConnection() const
    {
        std::vector<vt_test::MgmtRequest> out;
        std::vector<vt_test::MgmtRequest> all = server_->requests();
        size_t last = all.empty() ? 0 : all.back().connection;
        for (const auto &r : all)
            if (r.connection == last)
                out.push_back(r);
        return out;
    }
    // Waits for a connection after `n` that ends with its final upload (a
    // whole cycle).
    bool WholeCycleAfter(size_t n)
    {
        // An upload also comes before the policy request within a cycle, so a 9801 counts only
        // once a policy request has been seen. With the order 9801, 10001, policies, 9801 it is
        // the second 9801 that ends the wait. Each poll scans the records afresh, with the flag
        // cleared.
        return vt_test::poll_until([&] {
            bool policies = false;
            for (const auto &r : server_->requests())
                if (r.connection > n) {
                    policies = policies || r.kind == Kind::PolicyRequest;
                    if (policies && r.kind == Kind::Method && r.method_id == 9801)
                        return true;
                }
            return false;
        });
    }
};

// --- A server that fails part-way ---------------------------------------

struct FaultCase {
    const char *name;
    vt_test::MgmtFault fault;
    // Counted from zero, with the authentication as message 0. A fault at 1 thus hits the first
    // request after it.
    int at;           // message of the connection the fault hits
    // How much of the answer goes out before the connection is closed; the other faults leave it
    // 0.
    size_t bytes;     // CloseAfter
    const char *step; // of the cycle, named in the log line of its end
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be shown as raw bytes.
void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

// The fixture already derives from the GoogleTest base class, so only the parameter interface is
// added; TestWithParam would bring in that base a second time.
class AgentServerFaults : public AgentFaults, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(AgentServerFaults, TheCycleFailsCleanlyAndTheNextOneWorks)
{
    const FaultCase &c = GetParam();
    // Over 200000 bytes, so that the cut after 100000 bytes falls inside the attachment and not
    // behind it.
    const std::string big = "<policy app=\"x\" type=\"y\">" + std::string(200000, ' ') + "</policy>";
    install_->write_file("script/big.xml", big);
    vt_test::MgmtScript good;
    good.files_dir = install_->path("script");
    good.policy_response = PolicyResponse(kProduct, kPolicy, 1, {L"big.xml"});
    // The faulty script differs from the good one in its fault alone, so the recovery further down
    // is down to the fault being gone and not to another answer.
    vt_test::MgmtScript faulty = good;
    faulty.fault = c.fault;
    faulty.fault_at = c.at;
    faulty.fault_bytes = c.bytes;
    // Set before the server starts, so that the very first connection already meets the fault.
    server_->set_script(faulty);
    server_->start(port_);
    StartAgent();
    ASSERT_EQ(Client({"register", kProduct}).status, 0);

    // Message numbers start at zero, so the faulty message has arrived once the count exceeds its
    // number: for message 5 that takes six requests. Swapping the script sooner could remove the
    // fault before the agent meets it.
    ASSERT_TRUE(vt_test::poll_until([&] { return server_->request_count() > static_cast<size_t>(c.at); }));
    server_->set_script(good);
    // Only a stall keeps the connection open, and the agent would otherwise sit in its receive
    // until that times out. Starting with port 0 brings the server back on its earlier port, where
    // the agent's configuration still points.
    if (c.fault == vt_test::MgmtFault::Stall) {
        // Stopping the server closes the stalled connection.
        server_->stop();
        server_->start(0);
    }
    // Any connection counted up to here may have met the fault, so only a later one can show that
    // the agent recovered.
    size_t faulty_connections = server_->connections();
    ASSERT_TRUE(WholeCycleAfter(faulty_connections));
    // The step shows that the cycle broke where the case intended. The attachment case, for
    // example, needs "connection cycle ended in the policy download: ".
    EXPECT_TRUE(Contains(DebugLog(), std::string("connection cycle ended in the ") + c.step + ": ")) << DebugLog();
    EXPECT_TRUE(agent_->running());
    // Matters most for the attachment cut half-way: its partial file must not stay in the
    // receiving folder.
    EXPECT_TRUE(TempFiles().empty());
    // The server has the upload before the agent has its answer; the send
    // copy goes once the answer is in.
    auto send_copy_left = [&] {
        for (const std::string &f : FilesBelow("var/vtem/agentdata/emevents"))
            if (Contains(f, "events2send.dat"))
                return true;
        return false;
    };
    EXPECT_TRUE(vt_test::poll_until([&] { return !send_copy_left(); }));
    // The folder is named after the policy and its revision, here "#1". Comparing the full content
    // rules out that the truncated first download was kept as the policy.
    EXPECT_EQ(vt_test::TempInstall::read_file(DataDir() + "policies/cache/127.0.0.1/" + kProduct + "/" + kPolicy +
                                              "#1/big.xml"),
              big);
}

// The positions follow the order of a cycle without downloaded products: authentication 0,
// identification 1, rights request 2, then 9801, 10001 and the policy request at 5. A request
// added to the cycle before one of these shifts its number. Case names become test names, so they
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Faults, AgentServerFaults,
    ::testing::Values(FaultCase{"stall", vt_test::MgmtFault::Stall, 1, 0, "identification"},
                      // The policy answer (message 5) is cut inside its attachment.
                      FaultCase{"close_inside_attachment", vt_test::MgmtFault::CloseAfter, 5, 100000,
                                "policy download"},
                      FaultCase{"wrong_reply_id", vt_test::MgmtFault::WrongReplyId, 1, 0, "identification"},
                      FaultCase{"huge_length", vt_test::MgmtFault::HugeLength, 2, 0, "rights request"}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

TEST_F(AgentFaults, AStalledServerDoesNotHoldTheStop)
{
    vt_test::MgmtScript script;
    script.fault = vt_test::MgmtFault::Stall;
    script.fault_at = 1; // every connection stalls after its authentication
    server_->set_script(script);
    server_->start(port_);
    StartAgent();
    // The second request is the one left without an answer, so from here on the agent is waiting
    // on the server when the stop reaches it.
    ASSERT_TRUE(vt_test::poll_until([&] { return server_->request_count() >= 2; }));
    vt_test::RunResult stop = agent_->stop();
    EXPECT_EQ(stop.status, 0);
    // Ended by itself, not killed.
    EXPECT_EQ(stop.out.substr(stop.out.size() - 6), " done\n") << stop.out;
    EXPECT_FALSE(agent_->running());
}

// --- A server that lies ---------------------------------------------------

struct HostileCase {
    const char *name;
    // Changes the script in place after the test has set its file folder, so a case adds only the
    // answer that lies.
    std::function<void(vt_test::MgmtScript &)> script;
};

// Serves the same purpose as the printer of the fault cases.
void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.name;
}

class AgentHostileServer : public AgentFaults, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(AgentHostileServer, NamesThatAreNoNamesAreRefused)
{
    // The file the answers refer to really exists, so a refusal comes from the names and not from
    // a file the server could not deliver.
    install_->write_file("script/ok.xml", "<x/>");
    vt_test::MgmtScript script;
    script.files_dir = install_->path("script");
    GetParam().script(script);
    server_->set_script(script);
    server_->start(port_);
    StartAgent();
    // Waiting for the upload after the policy request means that the answer has been dealt with
    // before the log and folders are examined.
    ASSERT_TRUE(WholeCycleAfter(0));
    EXPECT_TRUE(agent_->running());
    EXPECT_TRUE(Contains(DebugLog(), "refused")) << DebugLog();
    EXPECT_EQ(StrayFiles(), std::vector<std::string>());
    EXPECT_TRUE(TempFiles().empty());
    // Nothing of the answer was stored.
    EXPECT_EQ(FilesBelow("var/vtem/agentdata/products"), std::vector<std::string>());
    // This folder need not be empty, only free of the offered file. The check is needed besides
    // StrayFiles: "../ok.xml" would land beside the policy's own folder, still within the data
    // folder.
    for (const std::string &f : FilesBelow("var/vtem/agentdata/policies"))
        EXPECT_FALSE(Contains(f, "ok.xml")) << f;
}

// Lists kProduct, so that the agent asks for it, and files the answer under that name whatever
// GUID the answer carries. With kOther in the answer, the agent asks for one product and is handed
// another.
void Product(vt_test::MgmtScript &s, std::shared_ptr<CAgentProductResponse> response)
{
    s.products = {W(kProduct)};
    s.product_responses[W(kProduct)] = std::move(response);
}

INSTANTIATE_TEST_SUITE_P(
    Names, AgentHostileServer,
    ::testing::Values(
        HostileCase{"policy_guid_climbs",
                    [](auto &s) { s.policy_response = PolicyResponse("agent", "../../../../etc", 1, {L"ok.xml"}); }},
        HostileCase{"policy_file_climbs",
                    [](auto &s) { s.policy_response = PolicyResponse("agent", kPolicy, 1, {L"../ok.xml"}); }},
        HostileCase{"policy_file_absolute",
                    [](auto &s) { s.policy_response = PolicyResponse("agent", kPolicy, 1, {L"/tmp/ok.xml"}); }},
        HostileCase{"policy_product_climbs",
                    [](auto &s) { s.policy_response = PolicyResponse("../x", kPolicy, 1, {L"ok.xml"}); }},
        HostileCase{"policy_revision_negative",
                    [](auto &s) { s.policy_response = PolicyResponse("agent", kPolicy, -4, {L"ok.xml"}); }},
        HostileCase{"product_of_another_guid",
                    [](auto &s) { Product(s, ProductResponse(kOther, L"1.0", {L"ok.xml"})); }},
        HostileCase{"product_version_climbs",
                    [](auto &s) { Product(s, ProductResponse(kProduct, L"../../x", {L"ok.xml"})); }},
        HostileCase{"product_file_climbs",
                    [](auto &s) { Product(s, ProductResponse(kProduct, L"1.0", {L"../../ok.xml"})); }},
        HostileCase{"product_removes_above",
                    [](auto &s) { Product(s, ProductResponse(kProduct, L"1.0", {L"ok.xml"}, {L"../../.."})); }},
        HostileCase{"product_list_names_no_guid",
                    [](auto &s) {
                        // Here the list itself carries the bad name, so the Product helper does
                        // not fit. The answer is stored under the same name, so a request for it
                        // would find a matching reply.
                        s.products = {L"../../x"};
                        s.product_responses[L"../../x"] = ProductResponse("../../x", L"1.0", {L"ok.xml"});
                    }}),
    [](const ::testing::TestParamInfo<HostileCase> &info) { return std::string(info.param.name); });

TEST_F(AgentFaults, AShellCharacterIsJustACharacter)
{
    // A legal file name with no path separator, so it has to be stored as it stands. In an
    // unquoted shell command the semicolon would end the command and run touch.
    install_->write_file("script/x;touch pwned", "content");
    vt_test::MgmtScript script;
    script.files_dir = install_->path("script");
    script.policy_response = PolicyResponse("agent", kPolicy, 1, {L"x;touch pwned"});
    server_->set_script(script);
    server_->start(port_);
    StartAgent();
    ASSERT_TRUE(WholeCycleAfter(0));
    EXPECT_EQ(vt_test::TempInstall::read_file(DataDir() + "policies/cache/127.0.0.1/agent/" + kPolicy +
                                              "#1/x;touch pwned"),
              "content");
    EXPECT_EQ(StrayFiles(), std::vector<std::string>());
}

// --- A killed agent --------------------------------------------------------

// A service manager starts a killed agent again; what the products sent
// in between waits in the queue the killed one left, and is taken over.
TEST_F(AgentFaults, EventsSentWhileTheAgentWasKilledArriveAfterItsRestart)
{
    StartAgent();
    // The key derives from the installation's root folder and must be computed just as the agent
    // does, or the lookup finds another queue or none. ftok uses only the low 8 bits of the
    // number, here 0xe9.
    const key_t key = ftok(install_->root().c_str(), 0x2be9);
    // Without IPC_CREAT this only looks the queue up, so a valid result proves that the agent
    // created it.
    const int before = msgget(key, 0);
    ASSERT_GE(before, 0);
    // A System V queue belongs to the kernel and outlives its creator, so the client can still
    // send successfully while no agent runs.
    agent_->kill_hard();
    ASSERT_EQ(Client({"register", kProduct, "event", "code=2003", "subcode=11", "title=while down"}).status, 0);

    StartAgent();
    // A queue removed and created anew under the same key would get another identifier, and the
    // waiting messages would be gone. The same identifier shows that the old queue was taken over.
    EXPECT_EQ(msgget(key, 0), before);
    ASSERT_EQ(Client({"event", "code=2003", "subcode=12", "title=after"}).status, 0);
    server_->start(port_);
    EXPECT_TRUE(WaitForEvent(2003, 12));
    EXPECT_TRUE(WaitForEvent(2003, 11));
    EXPECT_TRUE(agent_->running());
}

// --- Hostile local messages -----------------------------------------------

TEST_F(AgentFaults, HostileLocalMessagesAreDroppedAndTheQueueKeepsFlowing)
{
    StartAgent();
    int queue = msgget(ftok(install_->root().c_str(), 0x2be9), 0);
    ASSERT_GE(queue, 0);
    // Sends bytes past the link classes, which would only build well-formed messages. A message
    // starts with its type as a long, and the size given to msgsnd leaves that long out.
    // IPC_NOWAIT makes a full queue a failed expectation instead of a hang.
    auto raw = [&](long type, const std::vector<unsigned char> &text) {
        std::vector<unsigned char> packet(sizeof(long) + text.size());
        memcpy(packet.data(), &type, sizeof type);
        memcpy(packet.data() + sizeof(long), text.data(), text.size());
        return msgsnd(queue, packet.data(), text.size(), IPC_NOWAIT) == 0;
    };
    // Wrong sizes: shorter than an item, an event cut after its kind, a
    // data size far past the end; and a type that is no item tag.
    EXPECT_TRUE(raw(1, {1, 0}));
    EXPECT_TRUE(raw(1, {2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(raw(2, {1, 0, 0, 0, 2, 0, 0, 0}));
    CMsgQueue link;
    ASSERT_TRUE(link.Open(ftok(install_->root().c_str(), 0x2be9), true));
    CMsgQueueData forged;
    bool sent = false;
    // Well-formed but with a path for a GUID: the builder accepts it, so the refusal has to come
    // from the agent that receives it.
    ASSERT_TRUE(BuildRegisterMessage(forged, L"../../etc/passwd"));
    EXPECT_TRUE(link.Send(&forged, true, &sent) && sent);

    // A flood of registrations: 23 products at most besides the agent.
    std::vector<std::string> commands;
    // Thirty different GUIDs, ending in 000000000000 to 000000000029, so repeats cannot hide the
    // limit: 23 are taken and 7 are turned away. Each has 36 characters and fits the buffer with
    // its terminator.
    for (int i = 0; i < 30; ++i) {
        char guid[40];
        snprintf(guid, sizeof guid, "11111111-2222-3333-4444-%012d", i);
        commands.push_back("register");
        commands.push_back(guid);
    }
    // Sent by the same client run after the registrations, so its arrival shows that the flood did
    // not block the queue.
    commands.insert(commands.end(), {"event", "code=2003", "subcode=9", "title=after"});
    ASSERT_EQ(Client(commands).status, 0);
    // The event after all of it arrives.
    ASSERT_TRUE(vt_test::poll_until(
        [&] { return !FilesBelow("var/vtem/agentdata/emevents/127.0.0.1").empty(); }, 10000));
    std::string log = DebugLog();
    EXPECT_TRUE(Contains(log, "agent link: message dropped: malformed message")) << log;
    EXPECT_TRUE(Contains(log, "\"../../etc/passwd\" is no product GUID")) << log;
    EXPECT_TRUE(Contains(log, "23 products are registered")) << log;

    // Started only now, so that the first policy request already covers every registration that
    // was accepted.
    server_->start(port_);
    ASSERT_TRUE(vt_test::poll_until([&] { return !OfKind(server_->requests(), Kind::PolicyRequest).empty(); }));
    // The 23 accepted products plus two entries that the first-contact test also expects: "agent"
    // and one fixed GUID. Neither the forged name nor the 7 surplus products may add to it.
    EXPECT_EQ(OfKind(server_->requests(), Kind::PolicyRequest)[0].policy_request->products.size(), 25u);
    EXPECT_TRUE(WaitForEvent(2003, 9));
    EXPECT_TRUE(agent_->running());
}

} // namespace
