// The messaging system over real TCP against the stand-in management server.
#include <agentmsg/agent_documents.h>
#include <agentmsg/msg_exceptions.h>
#include <agentmsg/msg_system.h>
#include <agentmsg/xml_method.h>
#include <vt_test/descriptors.h>
#include <vt_test/mgmt_server.h>
#include <vt_test/poll.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>

using vt_test::MgmtFault;
using vt_test::MgmtRequest;
using vt_test::MgmtScript;
using vt_test::MgmtServer;

namespace {

using namespace std::chrono_literals;

// Widens byte by byte without decoding, so the result is right for ASCII text alone; a UTF-8 path
// would turn into one wrong wide character per byte. Paths and ids in these tests must stay ASCII.
std::wstring Wide(const std::string &s)
{
    return std::wstring(s.begin(), s.end());
}

// Narrows the path the same crude way Wide widens it. A file that cannot be opened reads as an
// empty string, so a comparison with non-empty content also proves that the file exists.
std::string ReadFile(const std::wstring &path)
{
    std::ifstream in(std::string(path.begin(), path.end()), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names that begin with a dot are left out, which drops "." and ".." but hidden files too. A
// directory that cannot be opened counts as 0 entries.
size_t Entries(const std::string &dir)
{
    size_t n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

// The agent's side: a client with the four body classes the agent registers.
class Client : public msgsys::CTcpMessagingClient {
public:
    // The client needs a factory for each body class it is to receive. The policy and product
    // requests are missing here because the tests send them and never get them back.
    Client()
    {
        RegisterObject(CXMLMethod::m_szObjectUid, &CXMLMethod::CreateObject);
        RegisterObject(CAgentAuthRequest::m_szObjectUid, &CAgentAuthRequest::CreateObject);
        RegisterObject(CAgentPolicyResponse::m_szObjectUid, &CAgentPolicyResponse::CreateObject);
        RegisterObject(CAgentProductResponse::m_szObjectUid, &CAgentProductResponse::CreateObject);
    }
};

// A received message with its body; the attachment files go with it.
struct RemoveFilesAndDelete {
    // The order matters: the message knows which files it brought, so they have to be removed
    // while it still exists.
    void operator()(msgsys::CMessage *message) const
    {
        message->RemoveAttachmentFiles();
        delete message;
    }
};

// Message and body are owned separately. Assigning a new Reply to an old one destroys the old
// message and so deletes its attachment files from disk; read them before reusing the variable.
struct Reply {
    std::unique_ptr<msgsys::CMessage, RemoveFilesAndDelete> message;
    std::unique_ptr<msgsys::CObject> body;
    // Gives nullptr when there is no body or when it is of another class. The pointer is borrowed
    // and ends with the Reply.
    template <typename T>
    T *As() const
    {
        return dynamic_cast<T *>(body.get());
    }
};

class OverTcp : public ::testing::Test {
protected:
    // Starts the server but does not connect, so that each test can set its script, and change
    // time-outs, before calling Connect.
    void SetUp() override
    {
        attachments_ = install_.path("attachments");
        mkdir(attachments_.c_str(), 0700);
        client_.SetAttachmentsDirectory(Wide(attachments_).c_str());
        client_.SetIoTimeout(vt_test::scaled_ms(5000));
        server_.start();
    }
    // Runs for tests that end their connection themselves too. They set connection_ to nullptr
    // afterwards, so that the same connection is not ended twice.
    void TearDown() override
    {
        client_.Disconnect(connection_);
        server_.stop();
    }

    // Overwrites connection_ without ending the connection it held; disconnect first when calling
    // this again within a test.
    void Connect() { connection_ = client_.Connect(L"127.0.0.1", server_.port()); }

    // Sends one message and blocks until one reply has come, so requests on the connection never
    // overlap. The body stays the caller's: callers pass objects from their own stack, which must
    // live until this returns. Socket errors pass through as exceptions.
    Reply Exchange(msgsys::CObject *body, const std::vector<std::pair<std::wstring, std::string>> &files = {})
    {
        msgsys::CMessage message;
        message.SetObject(body);
        // The pairs hold the id first and the path second, while AddAttachment takes the path
        // first. Swapping them would still compile.
        for (const auto &[id, path] : files)
            message.AddAttachment(Wide(path).c_str(), id.c_str());
        client_.SendMessage(connection_, message);
        Reply reply;
        // The message gets its owner before the body is taken from it, so an exception from
        // GetObject still frees the message and removes its files.
        reply.message.reset(client_.ReceiveMessage(connection_));
        reply.body.reset(reply.message->GetObject());
        return reply;
    }

    // Sends the method with string parameters and returns the answer.
    Reply Call(int id, const std::vector<std::pair<std::wstring, std::wstring>> &params)
    {
        // The method is declared before the variants because they report to it, even when they are
        // destroyed. The list keeps each variant at a fixed address while more are added, which a
        // growing vector would not.
        CXMLMethod method(id);
        std::list<CVariant> values;
        for (const auto &[name, value] : params)
            values.emplace_back(name.c_str(), &method).SetString(value);
        return Exchange(&method);
    }

    std::string DataFile(const std::string &name, const std::string &content)
    {
        install_.write_file("data/" + name, content);
        return install_.path("data/" + name);
    }

    vt_test::TempInstall install_;
    std::string attachments_;
    Client client_;
    msgsys::CTcpClientConnection *connection_ = nullptr;
    MgmtServer server_;
};

// Binding a variant to the name fetches the value from the method. The odd -12345 marks a reply of
// another class; 0 would not do, since it is an expected result in the tests.
int ReplyInt(const Reply &reply, const wchar_t *name)
{
    auto *method = reply.As<CXMLMethod>();
    if (method == nullptr)
        return -12345;
    CVariant value(name, method);
    return value.GetInt();
}

// Sends five kinds of request over one connection. The scripted numbers differ from each other, so
// a value that lands in the wrong reply shows up. A method's reply carries the id of its request
// plus one, as in 10001 and 10002.
TEST_F(OverTcp, EveryRequestKindGetsItsReply)
{
    MgmtScript script;
    script.auth_result = 1;
    script.identify_result = 7;
    script.rights_result = 0;
    script.rights = 42;
    script.products = {L"11111111-2222-3333-4444-555555555555", L"66666666-7777-8888-9999-aaaaaaaaaaaa"};
    script.events_operrcode = 3;
    server_.set_script(script);
    Connect();
    EXPECT_GT(client_.GetSocket(connection_), 0);
    EXPECT_EQ(client_.GetSocket(nullptr), 0);

    CAgentAuthRequest auth(L"host", L"Linux_|_", L"", L"HW", L"127.0.0.1", L"", L"1.0", L"1.0");
    Reply r = Exchange(&auth);
    EXPECT_EQ(ReplyInt(r, L"result"), 1);

    r = Call(10001, {{L"hwid", L"HW"}});
    ASSERT_NE(r.As<CXMLMethod>(), nullptr);
    EXPECT_EQ(r.As<CXMLMethod>()->GetId(), 10002);
    EXPECT_EQ(ReplyInt(r, L"number"), 2);
    // The guid names count from zero, so with "number" at 2 the last one is guid_1.
    CVariant second(L"guid_1", r.As<CXMLMethod>());
    EXPECT_STREQ(second.GetString(), L"66666666-7777-8888-9999-aaaaaaaaaaaa");

    r = Call(10003, {{L"hwid", L"HW"}, {L"macs", L"00:11:22:33:44:55"}});
    EXPECT_EQ(r.As<CXMLMethod>()->GetId(), 10004);
    EXPECT_EQ(ReplyInt(r, L"result"), 7);

    r = Call(10005, {{L"hwid", L"HW"}});
    EXPECT_EQ(r.As<CXMLMethod>()->GetId(), 10006);
    EXPECT_EQ(ReplyInt(r, L"result"), 0);
    EXPECT_EQ(ReplyInt(r, L"rights"), 42);

    // The event upload carries its files as attachments; a 1 MiB file and an
    // empty one arrive intact.
    std::string big(1 << 20, '\0');
    // The fixed seed gives the same bytes on each run, and random content reveals blocks that are
    // lost, repeated or out of order, which a uniform filling would hide.
    std::mt19937 random(7);
    for (char &c : big)
        c = static_cast<char>(random());
    std::string big_path = DataFile("events2send.dat", big);
    std::string empty_path = DataFile("events_0000.dat", "");
    {
        // The two variants are declared after the method they report to, so they are destroyed
        // before it. The reply is read after this scope has closed and therefore cannot depend on
        // the request.
        CXMLMethod method(9801);
        CVariant hwid(L"hwid", &method);
        hwid.SetString(L"HW");
        CVariant when(L"datetime", &method);
        when.SetString(L"2024-01-02 03:04:05");
        r = Exchange(&method, {{L"events2send.dat", big_path}, {L"events_0000.dat", empty_path}});
    }
    EXPECT_EQ(r.As<CXMLMethod>()->GetId(), 9802);
    EXPECT_EQ(ReplyInt(r, L"operrcode"), 3);

    // The server works on its own thread, so its records are read after waiting for them.
    ASSERT_TRUE(server_.wait_for_requests(5, 5s));
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].kind, MgmtRequest::Kind::Auth);
    EXPECT_EQ(requests[0].auth->description, L"Linux_|_");
    EXPECT_EQ(requests[2].method_id, 10003);
    EXPECT_EQ(requests[2].param(L"macs"), L"00:11:22:33:44:55");
    EXPECT_EQ(requests[4].param(L"datetime"), L"2024-01-02 03:04:05");
    // Attachments are expected in the order in which they were added, under the ids given to
    // Exchange rather than their paths.
    ASSERT_EQ(requests[4].attachments.size(), 2u);
    EXPECT_EQ(requests[4].attachments[0].id, "events2send.dat");
    EXPECT_EQ(std::hash<std::string>()(requests[4].attachments[0].data), std::hash<std::string>()(big));
    EXPECT_EQ(requests[4].attachments[0].data, big);
    EXPECT_EQ(requests[4].attachments[1].id, "events_0000.dat");
    EXPECT_EQ(requests[4].attachments[1].size, 0u);
    // Connections are numbered from 1. The same number throughout shows that the client did not
    // reconnect between requests.
    for (const auto &request : requests)
        EXPECT_EQ(request.connection, 1u);
}

TEST_F(OverTcp, AServerKeepingNoRecordsAnswersEachMessageAndCountsIt)
{
    // The same method three times, the second answer with the wrong id: an
    // answer made once per connection still follows the fault.
    MgmtScript script;
    script.identify_result = 7;
    script.keep_records = false;
    script.fault = MgmtFault::WrongReplyId;
    // Messages are counted from 0, so this picks the second one.
    script.fault_at = 1;
    server_.set_script(script);
    Connect();
    std::vector<int> ids;
    for (int i = 0; i < 3; ++i) {
        Reply r = Call(10003, {{L"hwid", L"HW"}});
        ASSERT_NE(r.As<CXMLMethod>(), nullptr);
        ids.push_back(r.As<CXMLMethod>()->GetId());
        EXPECT_EQ(ReplyInt(r, L"result"), 7);
    }
    // The fault adds one to the proper reply id, 10004 to 10005, and leaves the rest of the reply
    // alone, which is why the result is still 7 in each round.
    EXPECT_EQ(ids, (std::vector<int>{10004, 10005, 10004}));
    ASSERT_TRUE(server_.wait_for_requests(3, 5s));
    EXPECT_EQ(server_.request_count(), 3u);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(server_.replies().empty());
}

// Runs two kinds of response with files over one connection, then asks for a product that the
// script does not have.
TEST_F(OverTcp, PolicyAndProductResponsesBringTheirFiles)
{
    install_.write_file("files/policy.xml", "<policy/>");
    install_.write_file("files/extra.bin", std::string(70000, 'e'));
    install_.write_file("files/setup.exe", "MZ");
    MgmtScript script;
    script.files_dir = install_.path("files");
    script.policy_response = std::make_shared<CAgentPolicyResponse>();
    script.policy_response->result = true;
    POLICY_RESPONSE_INFO policy;
    policy.guid_instmap = L"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    // The request below states 3 for the same policy, so reading 4 shows that the value came from
    // the script and is not an echo.
    policy.modified = 4;
    policy.files = {L"policy.xml", L"extra.bin"};
    script.policy_response->products = {{L"agent", {policy}}};
    auto product = std::make_shared<CAgentProductResponse>();
    product->result = true;
    product->guid = L"11111111-2222-3333-4444-555555555555";
    product->version = L"2.1";
    product->add_files = {L"setup.exe"};
    script.product_responses[L"11111111-2222-3333-4444-555555555555"] = product;
    server_.set_script(script);
    Connect();

    CAgentPolicyRequest request;
    request.hwid = L"HW";
    // The nesting is product, policy, file: product "agent" has one policy with modified 3, and
    // that has one file, policy.xml, of 9 bytes, the length of "<policy/>". The server's record is
    // checked for this 9 at the end.
    request.products = {{L"agent", {{L"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", 3, {{L"policy.xml", 9}}}}}};
    Reply r = Exchange(&request);
    auto *response = r.As<CAgentPolicyResponse>();
    ASSERT_NE(response, nullptr);
    EXPECT_TRUE(response->result);
    ASSERT_EQ(response->products.size(), 1u);
    EXPECT_EQ(response->products[0].policies.at(0).modified, 4);
    wchar_t path[4096];
    // Attachments of a response are addressed by their position as text, "0" and "1", in the order
    // of the policy's file list, not by file name. The size passed counts wide characters, not
    // bytes.
    r.message->GetAttachmentFile(L"0", path, 4096);
    EXPECT_EQ(ReadFile(path), "<policy/>");
    r.message->GetAttachmentFile(L"1", path, 4096);
    EXPECT_EQ(ReadFile(path), std::string(70000, 'e'));
    // Both files are still there because r holds the message that owns them.
    EXPECT_EQ(Entries(attachments_), 2u);

    CAgentProductRequest product_request;
    product_request.guid = L"11111111-2222-3333-4444-555555555555";
    product_request.ostype = 10000;
    // Replacing r removes the two policy files. The ids start again at "0" for the new message.
    r = Exchange(&product_request);
    ASSERT_NE(r.As<CAgentProductResponse>(), nullptr);
    EXPECT_EQ(r.As<CAgentProductResponse>()->version, L"2.1");
    r.message->GetAttachmentFile(L"0", path, 4096);
    EXPECT_EQ(ReadFile(path), "MZ");

    // An unknown guid gets a regular response with a false result and the connection stays usable;
    // it is not a transport error.
    product_request.guid = L"99999999-2222-3333-4444-555555555555";
    r = Exchange(&product_request);
    EXPECT_FALSE(r.As<CAgentProductResponse>()->result);

    ASSERT_TRUE(server_.wait_for_requests(3, 5s));
    auto seen = server_.requests();
    ASSERT_EQ(seen[0].kind, MgmtRequest::Kind::PolicyRequest);
    EXPECT_EQ(seen[0].policy_request->products.at(0).policies.at(0).files.at(0).size, 9);
    EXPECT_EQ(seen[1].product_request->ostype, 10000);
}

TEST_F(OverTcp, AStalledServerEndsInTheTimeOut)
{
    MgmtScript script;
    script.fault = MgmtFault::Stall;
    server_.set_script(script);
    // Replaces the longer time-out from SetUp so that the test does not wait seconds for a reply
    // that never comes.
    client_.SetIoTimeout(300);
    Connect();
    CXMLMethod method(10003);
    msgsys::CMessage message;
    message.SetObject(&method);
    client_.SendMessage(connection_, message);
    try {
        // If a message arrives after all, it is freed here and the next line fails the test; when
        // the call throws, nothing is deleted.
        delete client_.ReceiveMessage(connection_);
        ADD_FAILURE() << "no time-out";
    } catch (const msgsys::CSocketException &e) {
        // A time-out has the same exception class as other socket failures, so the code is what
        // tells them apart.
        EXPECT_EQ(e.GetCode(), ETIMEDOUT);
    }
}

// Takes one whole reply first to learn its size and where its records start, then repeats the
// request with the server closing after a chosen number of bytes. Whatever the place, the receive
// has to throw and the attachments directory has to be empty again.
TEST_F(OverTcp, APeerClosingAnywhereInTheReplyLeavesNoFile)
{
    install_.write_file("files/a", std::string(40000, 'a'));
    install_.write_file("files/b", "bb");
    MgmtScript script;
    script.files_dir = install_.path("files");
    script.policy_response = std::make_shared<CAgentPolicyResponse>();
    script.policy_response->result = true;
    POLICY_RESPONSE_INFO policy;
    policy.files = {L"a", L"b"};
    script.policy_response->products = {{L"p", {policy}}};
    server_.set_script(script);
    Connect();
    CAgentPolicyRequest request;
    Reply whole = Exchange(&request);
    ASSERT_EQ(server_.replies().size(), 1u);
    MgmtServer::Reply reply = server_.replies()[0];
    // Ending this connection lets Connect be called afresh in the loop, and removing the files of
    // the whole reply makes 0 the right count there. The message's owner asks for the removal once
    // more at the end of the test.
    client_.Disconnect(connection_);
    connection_ = nullptr;
    whole.message->RemoveAttachmentFiles();

    // A cut at 0 closes before the first byte of the reply.
    std::vector<size_t> cuts = {0, 20};
    for (size_t offset : reply.record_offsets) {
        cuts.push_back(offset);      // at a record boundary
        cuts.push_back(offset + 5);  // inside its fixed header
        cuts.push_back(offset + 30); // inside its options or type
    }
    // The first attachment holds 40000 bytes, so 20000 past the start of its record is well inside
    // the data, when part of the file may already have been written.
    cuts.push_back(reply.record_offsets[1] + 20000); // inside an attachment's data
    // All but the last byte: a reply that is nearly complete still has to be refused.
    cuts.push_back(reply.bytes.size() - 1);
    for (size_t cut : cuts) {
        SCOPED_TRACE(cut);
        script.fault = MgmtFault::CloseAfter;
        script.fault_bytes = cut;
        // The new script has to be in place before connecting, so that the fault applies to this
        // round.
        server_.set_script(script);
        Connect();
        msgsys::CMessage message;
        message.SetObject(&request);
        client_.SendMessage(connection_, message);
        EXPECT_THROW(delete client_.ReceiveMessage(connection_), msgsys::CSocketException);
        // A failed receive does not end the connection for the caller; it still has to be
        // disconnected.
        client_.Disconnect(connection_);
        connection_ = nullptr;
        // The caller never got a message whose files it could remove, so the client itself must
        // have cleaned up what it had stored.
        EXPECT_EQ(Entries(attachments_), 0u);
    }
}

TEST_F(OverTcp, BrokenRepliesEndInTheirMessages)
{
    struct {
        MgmtFault fault;
        const wchar_t *message;
    } cases[] = {
        {MgmtFault::HttpStatus, L"Bad HTTP header"},
        {MgmtFault::BadRecord, L"DIME option runs past its header"},
        {MgmtFault::HugeLength, L"Envelope too large"},
    };
    // Each case uses its own connection, so unread bytes of one broken reply cannot reach the next
    // case. The exact text of the exception is compared, which ties each fault to the check that
    // is meant to catch it.
    for (const auto &c : cases) {
        MgmtScript script;
        script.fault = c.fault;
        server_.set_script(script);
        Connect();
        CXMLMethod method(10005);
        msgsys::CMessage message;
        message.SetObject(&method);
        client_.SendMessage(connection_, message);
        try {
            delete client_.ReceiveMessage(connection_);
            ADD_FAILURE() << "accepted";
        } catch (const msgsys::CException &e) {
            EXPECT_STREQ(e.GetMessage(), c.message);
        }
        client_.Disconnect(connection_);
        connection_ = nullptr;
    }

    // A wrong reply id is no error at this level: the message arrives as usual, with 10007 in
    // place of 10006, and comparing ids is left to the caller.
    MgmtScript wrong;
    wrong.fault = MgmtFault::WrongReplyId;
    server_.set_script(wrong);
    Connect();
    Reply r = Call(10005, {{L"hwid", L"HW"}});
    EXPECT_EQ(r.As<CXMLMethod>()->GetId(), 10007);
}

// Writing to a socket whose peer has closed raises SIGPIPE by default, and that would end the
// whole test process. Getting an exception here shows that the failure is reported as an ordinary
// error instead.
TEST_F(OverTcp, APeerClosingDuringAFileSendRaisesNoSignal)
{
    MgmtScript script;
    script.fault = MgmtFault::CloseWhileReceiving;
    script.fault_bytes = 100000;
    server_.set_script(script);
    // The server closes after 100000 bytes. 64 MiB is far more than socket buffers usually take
    // in, so the client is still sending when that happens.
    std::string big_path = DataFile("big", std::string(64 << 20, 'x'));
    Connect();
    CXMLMethod method(9801);
    msgsys::CMessage message;
    message.SetObject(&method);
    message.AddAttachment(Wide(big_path).c_str(), L"events2send.dat");
    EXPECT_THROW(client_.SendMessage(connection_, message), msgsys::CSocketException);
}

TEST_F(OverTcp, ConnectFailuresLeaveNoDescriptor)
{
    // Compared by what each descriptor names, not by their count: the count
    // also moves with connections the server accepts and ends on its own
    // thread (a client of another test can reach the free port it picked).
    auto leaked_since = [](const std::map<int, std::string> &before) {
        std::string leaked;
        vt_test::poll_until(
            [&] { return (leaked = vt_test::new_descriptors(before, vt_test::descriptor_targets())).empty(); }, 5000);
        return leaked;
    };
    // The port is read before the stop, and the snapshot is taken after it, so that the server's
    // own listening socket is not part of the comparison.
    uint16_t port = server_.port();
    server_.stop();
    auto before = vt_test::descriptor_targets();
    try {
        client_.Connect(L"127.0.0.1", port);
        ADD_FAILURE() << "connected to a stopped server";
    } catch (const msgsys::CSocketException &e) {
        EXPECT_EQ(e.GetCode(), ECONNREFUSED);
        EXPECT_STREQ(e.GetMessage(), L"Connection refused");
    }
    // The "invalid" top-level domain is reserved and does not resolve. A failed name lookup and an
    // empty host are reported with the same class as a refused connection.
    EXPECT_THROW(client_.Connect(L"no-such-host.invalid", port), msgsys::CSocketException);
    EXPECT_THROW(client_.Connect(L"", port), msgsys::CSocketException);

    EXPECT_EQ(leaked_since(before), "");

    // The server comes back on the same port; "localhost" resolves.
    server_.start();
    // A new snapshot is needed because the restarted server has its listening socket open again.
    before = vt_test::descriptor_targets();
    EXPECT_EQ(server_.port(), port);
    connection_ = client_.Connect(L"localhost", port);
    client_.Disconnect(connection_);
    connection_ = nullptr;

    // A listener whose queue is full never completes the connect.
    int full = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(full, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(full, 0), 0);
    getsockname(full, reinterpret_cast<sockaddr *>(&address), &length);
    std::vector<msgsys::CTcpClientConnection *> queued;
    client_.SetConnectTimeout(300);
    bool timed_out = false;
    // The kernel completes the first connections without an accept call, so they may succeed. How
    // many fit with a backlog of 0 depends on the system, hence up to four attempts until one
    // times out.
    for (int i = 0; i < 4 && !timed_out; ++i) {
        try {
            queued.push_back(client_.Connect(L"127.0.0.1", ntohs(address.sin_port)));
        } catch (const msgsys::CSocketException &e) {
            EXPECT_EQ(e.GetCode(), ETIMEDOUT);
            timed_out = true;
        }
    }
    EXPECT_TRUE(timed_out);
    // The queued connections and the listener were opened after the snapshot, so they must be
    // closed before the last comparison.
    for (auto *c : queued)
        client_.Disconnect(c);
    close(full);
    // The server closes its side of the last connection on its own thread.
    EXPECT_EQ(leaked_since(before), "");
}

} // namespace
