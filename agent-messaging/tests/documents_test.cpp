/*
 * Checks that the agent's request and response documents write the exact XML expected of them and
 * read back to the same values, and that a product configuration file survives being saved and
 * parsed. The fixture registers a factory for each of the five document types; RoundTrip encodes a
 * document and hands the XML to Read, which passes it through DecodeBody as the body of a complete
 * message and returns the typed object that the reader made. Reading therefore covers the whole
 * message path and not only the document's parser. The configuration file test stands apart, as it
 * works on a temporary folder and sends nothing.
 */
#include "agent-messaging/tests/memory_connection.h"

#include <agentmsg/agent_documents.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

using msg_test::DecodeBody;

namespace {

// Factory for the document types registered below without a CreateObject function. The object
// belongs to whoever takes the body from the received message; here that is DecodeBody, which puts
// it in a unique_ptr.
template <typename T>
msgsys::CObject *Make()
{
    return new T;
}

// Fixture with its own messaging system. GoogleTest builds a new fixture object for each test, so
// no registration or state passes from one test to the next.
class Documents : public ::testing::Test {
protected:
    // Registration has to come before the first Read: for a type that nothing is registered for,
    // DecodeBody returns null and the cast check in Read fails.
    void SetUp() override
    {
        system_.RegisterObject(CAgentAuthRequest::m_szObjectUid, &CAgentAuthRequest::CreateObject);
        system_.RegisterObject(CAgentPolicyRequest::m_szObjectUid, &Make<CAgentPolicyRequest>);
        system_.RegisterObject(CAgentPolicyResponse::m_szObjectUid, &CAgentPolicyResponse::CreateObject);
        system_.RegisterObject(CAgentProductRequest::m_szObjectUid, &Make<CAgentProductRequest>);
        system_.RegisterObject(CAgentProductResponse::m_szObjectUid, &CAgentProductResponse::CreateObject);
    }

    // Writes the document, reads it back through the messaging system.
    template <typename T>
    std::unique_ptr<T> RoundTrip(T &document)
    {
        // The encoded text is copied into a temporary string for Read, so the result does not
        // depend on how long the document keeps its buffer.
        return Read<T>(document.XmlEncode());
    }
    // Sends the XML under T's own identifier and gives the caller ownership of the object created
    // for it. The XML need not come from XmlEncode, which lets tests feed in forms that the writer
    // does not produce, such as repeated elements.
    template <typename T>
    std::unique_ptr<T> Read(const std::string &xml)
    {
        auto body = DecodeBody(system_, T::m_szObjectUid, xml);
        // The cast proves that the identifier led to the right factory, not merely that some body
        // came back.
        T *typed = dynamic_cast<T *>(body.get());
        EXPECT_NE(typed, nullptr);
        // Ownership moves from the base pointer to the typed one. Without the release, both smart
        // pointers would delete the same object.
        body.release();
        return std::unique_ptr<T>(typed);
    }

    msgsys::CMessagingSystem system_;
};

// Covers the exact layout, the escaping in both directions, and what the reader makes of repeated
// and missing elements.
TEST_F(Documents, AuthenticationRequest)
{
    // The arguments fill Name, Description, OriginalID, HWID, IPAddress, UserName, FileVersion and
    // LogicVersion in that order. The empty user name still writes its element.
    CAgentAuthRequest plain(L"host1", L"Linux_|_", L"917e5dc7-3d30-4c45-b040-4b3b2ad912fc", L"HW-1", L"127.0.0.1",
                            L"", L"1.0.0.0", L"1.0");
    EXPECT_STREQ(plain.XmlEncode(),
                 "<AgentAuthRequest><Identification><Name>host1</Name><Description>Linux_|_</Description>"
                 "<OriginalID>917e5dc7-3d30-4c45-b040-4b3b2ad912fc</OriginalID><HWID>HW-1</HWID>"
                 "<IPAddress>127.0.0.1</IPAddress><UserName></UserName></Identification><Version>"
                 "<FileVersion>1.0.0.0</FileVersion><LogicVersion>1.0</LogicVersion></Version></AgentAuthRequest>");
    EXPECT_STREQ(plain.GetKind(), L"DF126180-E8DE-479B-B6B8-12683FABC58F");

    // Quotes are escaped in element text as well as ampersands and angle brackets: a"&b must come
    // out as a&quot;&amp;b, and the read below must undo that.
    CAgentAuthRequest special(L"a\"&b", L"<d>", L"", L"h\"&", L"", L"", L"", L"");
    std::string xml = special.XmlEncode();
    EXPECT_NE(xml.find("<Name>a&quot;&amp;b</Name><Description>&lt;d&gt;</Description>"), std::string::npos);
    EXPECT_NE(xml.find("<HWID>h&quot;&amp;</HWID>"), std::string::npos);
    auto back = RoundTrip(special);
    EXPECT_EQ(back->name, L"a\"&b");
    EXPECT_EQ(back->description, L"<d>");
    EXPECT_EQ(back->hwid, L"h\"&");

    // An element that occurs twice gives the two texts joined; texts are
    // taken untrimmed.
    auto twice = Read<CAgentAuthRequest>("<AgentAuthRequest><Identification><Name> a </Name><Name>b</Name>"
                                         "</Identification><Version><LogicVersion>2</LogicVersion></Version>"
                                         "</AgentAuthRequest>");
    // The first text is a space, an a and a space, the second is b, so the result keeps both
    // spaces. The elements left out of this XML do not stop the read.
    EXPECT_EQ(twice->name, L" a b");
    EXPECT_EQ(twice->logic_version, L"2");
}

TEST_F(Documents, PolicyRequest)
{
    // With no products the root is still written as a start and an end tag; in this document only
    // File uses the short form.
    CAgentPolicyRequest empty;
    empty.hwid = L"HW";
    EXPECT_STREQ(empty.XmlEncode(), "<AgentPolicyRequest HWID=\"HW\"></AgentPolicyRequest>");

    CAgentPolicyRequest request;
    request.hwid = L"HW";
    // The braces nest as product (guid, policies), policy (guid_instmap, modified, files) and file
    // (name, size). The size of -1 checks that negative numbers keep their sign both ways, and the
    // second name needs escaping inside an attribute.
    request.products = {{L"agent", {{L"G1", 12, {{L"a.xml", 100}, {L"b x\"&.bin", -1}}}, {L"G2", 0, {}}}}, {L"P2", {}}};
    EXPECT_STREQ(request.XmlEncode(),
                 "<AgentPolicyRequest HWID=\"HW\"><Product guid=\"agent\">"
                 "<Policy guid_instmap=\"G1\" modified=\"12\"><File name=\"a.xml\" size=\"100\" />"
                 "<File name=\"b x&quot;&amp;.bin\" size=\"-1\" /></Policy>"
                 "<Policy guid_instmap=\"G2\" modified=\"0\"></Policy></Product>"
                 "<Product guid=\"P2\"></Product></AgentPolicyRequest>");
    auto back = RoundTrip(request);
    EXPECT_EQ(back->hwid, L"HW");
    // ASSERT and not EXPECT, because the lines after it index into the vector and must not run
    // when the count is wrong.
    ASSERT_EQ(back->products.size(), 2u);
    ASSERT_EQ(back->products[0].policies.size(), 2u);
    EXPECT_EQ(back->products[0].policies[0].modified, 12);
    ASSERT_EQ(back->products[0].policies[0].files.size(), 2u);
    EXPECT_EQ(back->products[0].policies[0].files[1].name, L"b x\"&.bin");
    EXPECT_EQ(back->products[0].policies[0].files[1].size, -1);
    // G2 follows a policy with two files, so an empty list shows that the reader starts each
    // policy afresh.
    EXPECT_TRUE(back->products[0].policies[1].files.empty());
    EXPECT_EQ(back->products[1].product_guid, L"P2");
}

// Checks the written form of a full response, then the reader's tolerance and defaults with XML
// written by hand, and last what a response says when nothing was set.
TEST_F(Documents, PolicyResponse)
{
    CAgentPolicyResponse response;
    response.result = true;
    response.hwid = L"HW";
    POLICY_RESPONSE_INFO policy;
    policy.guid_instmap = L"G";
    policy.guid_instance = L"I";
    policy.guid_template = L"T";
    policy.modified = 3;
    // Set against the default: a policy read without this attribute counts as enabled, as the
    // second policy further down shows.
    policy.enabled = false;
    policy.run_start = L"01-01-2010 00:00:00";
    policy.run_interval = 60;
    policy.username = L"root";
    policy.files = {L"policy.xml"};
    response.products = {{L"P", {policy}}};
    EXPECT_STREQ(response.XmlEncode(),
                 "<AgentPolicyResponse result=\"ok\" HWID=\"HW\"><Product guid=\"P\"><Policy guid_instmap=\"G\""
                 " guid_instance=\"I\" guid_template=\"T\" modified=\"3\" enabled=\"false\""
                 " run_start=\"01-01-2010 00:00:00\" run_stop=\"\" run_interval=\"60\" username=\"root\">"
                 "<File name=\"policy.xml\" /></Policy></Product></AgentPolicyResponse>");
    auto back = RoundTrip(response);
    EXPECT_TRUE(back->result);
    ASSERT_EQ(back->products.size(), 1u);
    // The call to at() throws when the list is empty, so a lost policy fails the test instead of
    // reading past the end.
    const auto &p = back->products[0].policies.at(0);
    EXPECT_EQ(p.guid_template, L"T");
    EXPECT_FALSE(p.enabled);
    EXPECT_EQ(p.run_interval, 60);
    EXPECT_EQ(p.files, std::vector<std::wstring>{L"policy.xml"});
    // The flag tells whether an Agent element was present at all. It is false here, and becomes
    // true below for an empty Agent element with no policies.
    EXPECT_FALSE(back->agent_section);

    auto read = Read<CAgentPolicyResponse>(
        "<AgentPolicyResponse result=\"OK\" HWID=\"h\"><Product guid=\"P\">"
        "<Policy guid_instmap=\"A\" modified=\"7\" enabled=\"FALSE\" run_interval=\"x\"><File name=\"1\"/>"
        "<File name=\"2\"/></Policy><Policy guid_instmap=\"B\"/></Product><Agent/></AgentPolicyResponse>");
    // The words in result and enabled are matched without regard to case: "OK" counts as ok, and
    // "FALSE" further down as false.
    EXPECT_TRUE(read->result);
    EXPECT_TRUE(read->agent_section);
    ASSERT_EQ(read->products.at(0).policies.size(), 2u);
    const auto &a = read->products[0].policies[0];
    EXPECT_EQ(a.modified, 7);
    EXPECT_FALSE(a.enabled);
    // The text "x" is no number and reads as 0; the read itself does not fail.
    EXPECT_EQ(a.run_interval, 0);
    EXPECT_EQ(a.files, (std::vector<std::wstring>{L"1", L"2"}));
    // The next policy inherits nothing from the one before it.
    const auto &b = read->products[0].policies[1];
    // Policy B has only its guid_instmap, so these are the values for missing attributes: 0 for
    // modified, true for enabled, and no files.
    EXPECT_EQ(b.modified, 0);
    EXPECT_TRUE(b.enabled);
    EXPECT_TRUE(b.files.empty());
    // Writing the document again gives the standard form: "OK" becomes "ok", the interval "x" has
    // become 0, missing attributes appear with their defaults, and the empty Agent section is
    // kept.
    EXPECT_STREQ(read->XmlEncode(), "<AgentPolicyResponse result=\"ok\" HWID=\"h\"><Product guid=\"P\">"
                                    "<Policy guid_instmap=\"A\" guid_instance=\"\" guid_template=\"\" modified=\"7\""
                                    " enabled=\"false\" run_start=\"\" run_stop=\"\" run_interval=\"0\" username=\"\">"
                                    "<File name=\"1\" /><File name=\"2\" /></Policy>"
                                    "<Policy guid_instmap=\"B\" guid_instance=\"\" guid_template=\"\" modified=\"0\""
                                    " enabled=\"true\" run_start=\"\" run_stop=\"\" run_interval=\"0\" username=\"\">"
                                    "</Policy></Product><Agent></Agent></AgentPolicyResponse>");

    auto agent = Read<CAgentPolicyResponse>("<AgentPolicyResponse result=\"yes\"><Agent><Policy guid_instmap=\"Z\">"
                                            "<File name=\"f\"/></Policy></Agent></AgentPolicyResponse>");
    // "yes" is not "ok" and therefore reads as a failure.
    EXPECT_FALSE(agent->result);
    EXPECT_TRUE(agent->products.empty());
    // Policies directly under Agent go to a list of their own and do not create a product.
    ASSERT_EQ(agent->agent_policies.size(), 1u);
    EXPECT_EQ(agent->agent_policies[0].files, std::vector<std::wstring>{L"f"});

    // A response reports failure until its result is set.
    CAgentPolicyResponse nothing;
    EXPECT_STREQ(nothing.XmlEncode(), "<AgentPolicyResponse result=\"fail\" HWID=\"\"></AgentPolicyResponse>");
}

// Besides the round trips, this covers the file lookup that uses up its matches, and the two
// spellings of the install command line.
TEST_F(Documents, ProductRequestAndResponse)
{
    CAgentProductRequest request;
    request.guid = L"G";
    request.ostype = 10000;
    EXPECT_STREQ(request.XmlEncode(), "<AgentProductRequest guid=\"G\" version=\"\" ostype=\"10000\"></AgentProductRequest>");
    request.version = L"2.1";
    request.files = {{L"sub\\Setup.exe", 10}, {L"", 5}, {L"b", 7}};
    EXPECT_STREQ(request.XmlEncode(), "<AgentProductRequest guid=\"G\" version=\"2.1\" ostype=\"10000\">"
                                      "<File name=\"sub\\Setup.exe\" size=\"10\" /><File name=\"\" size=\"5\" />"
                                      "<File name=\"b\" size=\"7\" /></AgentProductRequest>");
    auto back = RoundTrip(request);
    EXPECT_EQ(back->ostype, 10000);
    // The entry with the empty name is read like the others; it is FindFile that passes over it.
    ASSERT_EQ(back->files.size(), 3u);
    int32_t size = 0;
    // FindFile ignores case and treats both slashes alike, so SUB/setup.EXE finds sub\Setup.exe
    // and delivers its size, 10. Passing true as the last argument empties the name of the entry
    // found, so that a later search cannot match it again.
    EXPECT_TRUE(back->FindFile(L"SUB/setup.EXE", &size, true));
    EXPECT_EQ(size, 10);
    EXPECT_FALSE(back->FindFile(L"sub/setup.exe", &size, false)); // its name was emptied
    EXPECT_FALSE(back->FindFile(L"", &size, false));              // empty names are skipped

    CAgentProductResponse response;
    response.result = true;
    response.guid = L"G";
    response.version = L"2.1";
    response.install_command_line = L"setup.exe /q";
    response.add_files = {L"setup.exe", L"data.bin"};
    response.remove_files = {L"old.bin"};
    // Added files are written before removed ones, and the unset uninstall command line still gets
    // an empty attribute.
    EXPECT_STREQ(response.XmlEncode(),
                 "<AgentProductResponse result=\"ok\" guid=\"G\" version=\"2.1\" install_command_line=\"setup.exe /q\""
                 " uninstall_command_line=\"\"><AddFile name=\"setup.exe\" /><AddFile name=\"data.bin\" />"
                 "<RemFile name=\"old.bin\" /></AgentProductResponse>");
    auto read = RoundTrip(response);
    EXPECT_TRUE(read->result);
    EXPECT_EQ(read->add_files, response.add_files);
    EXPECT_EQ(read->remove_files, response.remove_files);

    // Of command_line and install_command_line the later one wins.
    auto later = Read<CAgentProductResponse>(
        "<AgentProductResponse result=\"Ok\" install_command_line=\"a\" command_line=\"b\"/>");
    // Here command_line comes second, so b replaces a. The order in the XML decides, not the
    // spelling.
    EXPECT_EQ(later->install_command_line, L"b");
    auto earlier = Read<CAgentProductResponse>(
        "<AgentProductResponse command_line=\"b\" install_command_line=\"a\"/>");
    EXPECT_EQ(earlier->install_command_line, L"a");
    // A missing result attribute reads as failure.
    EXPECT_FALSE(earlier->result);
}

// Checks the exact text and the permissions of a saved file, then reads it back, and repeats this
// with texts that need escaping.
TEST_F(Documents, ProductConfigurationFile)
{
    vt_test::TempInstall install;
    std::string path = install.path("config.xml");
    // Widens byte by byte, which is right only for an ASCII path.
    std::wstring wpath(path.begin(), path.end());
    CAgentProductCfgFile file;
    file.guid = L"33594537-6183-4aae-a137-b92fdccef79b";
    file.version = L"2.1";
    // The outer spaces must reach the file unchanged, because trimming happens on reading and not
    // on saving.
    file.install_command_line = L"  setup.exe /q ";
    file.uninstall_command_line = L"uninstall.sh";
    ASSERT_TRUE(file.Save(wpath.c_str()));
    EXPECT_EQ(vt_test::TempInstall::read_file(path),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
              "<product>\n"
              "\t<guid>33594537-6183-4aae-a137-b92fdccef79b</guid>\n"
              "\t<version>2.1</version>\n"
              "\t<install_command_line><![CDATA[  setup.exe /q ]]></install_command_line>\n"
              "\t<uninstall_command_line><![CDATA[uninstall.sh]]></uninstall_command_line>\n"
              "</product>\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask leaves only the permission bits: the owner reads and writes, the group reads, and
    // others have no access.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A second object is used so that its values can only come from the file.
    CAgentProductCfgFile read;
    ASSERT_TRUE(read.ParseFile(wpath.c_str()));
    EXPECT_EQ(read.guid, file.guid);
    EXPECT_EQ(read.install_command_line, L"setup.exe /q"); // trimmed on reading
    EXPECT_EQ(read.uninstall_command_line, L"uninstall.sh");

    // Texts that would break the file are escaped; "]]>" is split across
    // two sections and reads back whole.
    file.version = L"<1&2>";
    file.install_command_line = L"run ]]> now";
    ASSERT_TRUE(file.Save(wpath.c_str()));
    std::string text = vt_test::TempInstall::read_file(path);
    EXPECT_NE(text.find("\t<version>&lt;1&amp;2&gt;</version>\n"), std::string::npos);
    // The first section holds "run ]]" and the second "> now". Neither contains the end mark, and
    // a parser joins the two texts again.
    EXPECT_NE(text.find("<![CDATA[run ]]]]><![CDATA[> now]]>"), std::string::npos);
    CAgentProductCfgFile again;
    ASSERT_TRUE(again.ParseFile(wpath.c_str()));
    EXPECT_EQ(again.version, L"<1&2>");
    EXPECT_EQ(again.install_command_line, L"run ]]> now");

    // A missing parent folder makes Save return false; it neither throws nor creates the folder.
    EXPECT_FALSE(file.Save(L"/nonexistent-folder/config.xml"));
}

} // namespace
