// The server program driven by a script folder, as tests of other programs
// use it: it prints its port, answers as scripted and, once it gets SIGTERM,
// leaves what it received in the folder.
#include <agentmsg/agent_documents.h>
#include <agentmsg/msg_system.h>
#include <agentmsg/xml_method.h>
#include <vt_test/temp_install.h>
#include <vt_test/time_factor.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

// The program with its standard output on a pipe; killed if the test ends
// before it is stopped.
class Program {
public:
    explicit Program(const std::vector<std::string> &argv)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // The child's copy of the pipe's write end lives on as descriptor 1, so both originals
            // can be closed before the program starts.
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char *> args;
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached when execv fails. _exit skips the exit handlers and the stdio buffers copied
            // from the test process, and Wait() then reports 127.
            _exit(127);
        }
        // With the parent's write end closed, Line() sees end of file if the server dies before
        // printing, instead of waiting out its time.
        close(out[1]);
        out_ = out[0];
    }
    ~Program()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    // The first line of its output, waiting at most 10 s.
    std::string Line()
    {
        std::string line;
        char c;
        // Reads single bytes so that nothing after the line end is taken, and the wait starts anew
        // for each byte. On a time-out or end of file the part read so far is returned; an empty
        // one becomes port 0 in the test below and fails its assertion.
        while (line.find('\n') == std::string::npos) {
            struct pollfd p {out_, POLLIN, 0};
            if (poll(&p, 1, vt_test::scaled_ms(10000)) <= 0 || read(out_, &c, 1) != 1)
                break;
            line.push_back(c);
        }
        return line;
    }
    // SIGTERM, then its exit status.
    int Stop()
    {
        kill(pid_, SIGTERM);
        return Wait();
    }
    // Its exit status once it ends on its own.
    int Wait()
    {
        int status = -1;
        waitpid(pid_, &status, 0);
        // The process is reaped, so its number may be reused; -1 keeps the destructor from killing
        // a stranger.
        pid_ = -1;
        // An end by signal gives -1, so a crash cannot pass for an exit status of 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

TEST(MgmtServerProgram, AnswersFromItsScriptFolderAndKeepsWhatItReceived)
{
    vt_test::TempInstall install;
    install.write_file("script/replies.conf", "identify_result 5\nproduct 11111111-2222-3333-4444-555555555555\n");
    install.write_file("script/policy.xml",
                       "<AgentPolicyResponse result=\"ok\" HWID=\"H\"><Product guid=\"agent\">"
                       "<Policy guid_instmap=\"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee\" modified=\"2\">"
                       "<File name=\"p.xml\"/></Policy></Product></AgentPolicyResponse>");
    install.write_file("script/p.xml", "<policy/>");
    install.write_file("in/.keep", "");
    std::string dir = install.path("script");
    // Port 0 leaves the choice to the system, so the test learns the real port from the printed
    // line.
    Program server({std::string(VT_TEST_BIN_DIR) + "/vt_mgmt_server", "--port", "0", "--dir", dir});
    int port = atoi(server.Line().c_str());
    ASSERT_GT(port, 0);

    msgsys::CTcpMessagingClient client;
    // Both reply classes are registered by uid, as the dynamic_casts below count on GetObject()
    // yielding them.
    client.RegisterObject(CXMLMethod::m_szObjectUid, &CXMLMethod::CreateObject);
    client.RegisterObject(CAgentPolicyResponse::m_szObjectUid, &CAgentPolicyResponse::CreateObject);
    std::string in = install.path("in");
    // Widens byte by byte, which is right for ASCII paths; the attachment's path is narrowed the
    // same way further down.
    client.SetAttachmentsDirectory(std::wstring(in.begin(), in.end()).c_str());
    msgsys::CTcpClientConnection *connection = client.Connect(L"127.0.0.1", static_cast<unsigned short>(port));

    CXMLMethod identify(10003);
    // Naming identify as the parent puts the value into that method; it shows up as the hwid param
    // in the envelope checked at the end.
    CVariant hwid(L"hwid", &identify);
    hwid.SetString(L"H");
    msgsys::CMessage message;
    message.SetObject(&identify);
    client.SendMessage(connection, message);
    std::unique_ptr<msgsys::CMessage> reply(client.ReceiveMessage(connection));
    std::unique_ptr<msgsys::CObject> body(reply->GetObject());
    auto *method = dynamic_cast<CXMLMethod *>(body.get());
    ASSERT_NE(method, nullptr);
    CVariant result(L"result", method);
    EXPECT_EQ(result.GetInt(), 5);

    CAgentPolicyRequest request;
    message.SetObject(&request);
    client.SendMessage(connection, message);
    reply.reset(client.ReceiveMessage(connection));
    body.reset(reply->GetObject());
    auto *policies = dynamic_cast<CAgentPolicyResponse *>(body.get());
    ASSERT_NE(policies, nullptr);
    EXPECT_EQ(policies->hwid, L"H");
    wchar_t path[4096];
    // Attachment "0" is the p.xml that the scripted policy names, so its text must match the file
    // in the script folder.
    reply->GetAttachmentFile(L"0", path, 4096);
    EXPECT_EQ(vt_test::TempInstall::read_file(std::string(path, path + wcslen(path))), "<policy/>");
    reply->RemoveAttachmentFiles();
    client.Disconnect(connection);

    // Stop() comes before the reads because the server leaves its records after SIGTERM, and
    // waiting for its exit means they are complete. The folders count requests from 0: identify is
    // 0, the policy request 1.
    EXPECT_EQ(server.Stop(), 0);
    std::string envelope = vt_test::TempInstall::read_file(dir + "/received/0/envelope.xml");
    EXPECT_NE(envelope.find("<param name=\"hwid\" type=\"string\">H</param>"), std::string::npos);
    EXPECT_NE(vt_test::TempInstall::read_file(dir + "/received/1/envelope.xml").find("<AgentPolicyRequest"),
              std::string::npos);
}

TEST(MgmtServerProgram, RefusesABadScriptOrCommandLine)
{
    vt_test::TempInstall install;
    install.write_file("script/replies.conf", "no_such_key 1\n");
    std::string program = std::string(VT_TEST_BIN_DIR) + "/vt_mgmt_server";
    Program bad_script({program, "--port", "0", "--dir", install.path("script")});
    // Wait() sends no signal, so the program has to refuse by itself: status 1 for an unknown
    // script key, 2 for a missing --dir.
    EXPECT_EQ(bad_script.Wait(), 1);
    Program no_dir({program, "--port", "0"});
    EXPECT_EQ(no_dir.Wait(), 2);
}

} // namespace
