// The agent's policy documents: which kinds load, what each reads, and that
// what Save writes reads back the same, escaped values included.
#include "agent/engine/agent_policy.h"

#include <agentfw/portability.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <clocale>
#include <memory>

namespace {

class AgentPolicyTest : public ::testing::Test {
protected:
    void SetUp() override { setlocale(LC_ALL, "C.UTF-8"); }

    // A policy folder with the policy file and a policyconfig file; the
    // policy loaded from it.
    std::unique_ptr<CAgentPolicy> Load(const std::string &xml)
    {
        install_.write_file("policy/policy.xml", xml);
        install_.write_file("policy/policy.cnf", "<?xml version=\"1.0\"?><policyconfig></policyconfig>");
        std::wstring folder;
        Utf8ToWide(folder, install_.path("policy").c_str(), install_.path("policy").size());
        auto policy = std::make_unique<CAgentPolicy>(folder.c_str(), L"policy");
        if (!policy->Load())
            return nullptr;
        return policy;
    }
    std::string File() const { return vt_test::TempInstall::read_file(install_.path("policy/policy.xml")); }

    vt_test::TempInstall install_;
};

std::string Policy(const std::string &app, const std::string &type, const std::string &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<policy app=\"" + app + "\" type=\"" + type + "\">\n" + body +
           "</policy>\n";
}

TEST_F(AgentPolicyTest, OnlyAgentPoliciesOfKnownTypesLoad)
{
    struct Case {
        const char *app, *type;
        bool loads;
    } const cases[] = {
        {"Agent", "SETTINGS", true}, {"agent", "install", true}, {"agent", "uninstall", true},
        {"agent", "netsend", true},  {"agent", "wmiscript", true}, {"agent", "Connection", true},
        {"vtmvn", "settings", false}, {"agent", "reboot", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.app) + "/" + c.type);
        auto policy = Load(Policy(c.app, c.type, ""));
        EXPECT_EQ(policy != nullptr, c.loads);
    }
    auto settings = Load(Policy("Agent", "Settings", ""));
    ASSERT_NE(settings, nullptr);
    EXPECT_NE(dynamic_cast<CAgentSettingsPolicyData *>(settings->data), nullptr);
}

TEST_F(AgentPolicyTest, ConnectionPolicyReadsAndWritesItsFields)
{
    struct Case {
        const char *keep;
        bool expected;
    } const cases[] = {{"TRUE", true}, {"yes", false}, {nullptr, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keep != nullptr ? c.keep : "(none)");
        std::string keep = c.keep != nullptr ? std::string("<keepServer>") + c.keep + "</keepServer>\n" : "";
        auto policy = Load(Policy("agent", "connection",
                                  "<settings>\n<connection>\n<server_address>mgmt.example.org</server_address>\n"
                                  "<server_port>7080</server_port>\n" +
                                      keep + "</connection>\n</settings>\n<response>\n</response>\n"));
        ASSERT_NE(policy, nullptr);
        auto *data = static_cast<CAgentConnectionPolicyData *>(policy->data);
        EXPECT_EQ(data->settings.server_address, L"mgmt.example.org");
        EXPECT_EQ(data->settings.server_port, 7080);
        EXPECT_EQ(data->settings.keepServer, c.expected);
    }

    // What Save writes reads back, values that need escaping included.
    auto policy = Load(Policy("agent", "connection", "<settings>\n</settings>\n<response>\n</response>\n"));
    ASSERT_NE(policy, nullptr);
    auto *data = static_cast<CAgentConnectionPolicyData *>(policy->data);
    data->settings.server_address = L"a&b<c>";
    data->response.server_address = L"x\"y";
    data->response.server_port = 9;
    data->response.keepServer = false;
    data->response.error_message = L"Invalid port (65535) & more";
    ASSERT_TRUE(data->Save());
    auto again = Load(File());
    ASSERT_NE(again, nullptr);
    auto *read = static_cast<CAgentConnectionPolicyData *>(again->data);
    EXPECT_EQ(read->settings.server_address, L"a&b<c>");
    EXPECT_EQ(read->response.server_address, L"x\"y");
    EXPECT_EQ(read->response.server_port, 9);
    EXPECT_FALSE(read->response.keepServer);
    EXPECT_EQ(read->response.error_message, L"Invalid port (65535) & more");
}

TEST_F(AgentPolicyTest, SettingsPolicyWithoutResponseWritesTheBaseResponse)
{
    auto policy = Load(Policy("agent", "settings",
                              "<settings>\n<connection_min_period>4</connection_min_period>\n"
                              "<send_events_period>120</send_events_period>\n</settings>\n"));
    ASSERT_NE(policy, nullptr);
    auto *data = static_cast<CAgentSettingsPolicyData *>(policy->data);
    EXPECT_EQ(data->settings.connection_min_period, 4);
    EXPECT_EQ(data->settings.send_events_period, 120);
    EXPECT_FALSE(data->response_present);
    data->response.send_events_period = 999; // not written: the file had no response
    ASSERT_TRUE(data->Save());
    std::string file = File();
    EXPECT_NE(file.find("<send_events_period>120</send_events_period>"), std::string::npos);
    EXPECT_EQ(file.find("999"), std::string::npos);
    EXPECT_NE(file.find("<response>\n"), std::string::npos);
}

TEST_F(AgentPolicyTest, TextPoliciesKeepTheirResult)
{
    auto policy = Load(Policy("agent", "install",
                              "<settings>\n<name>Mail &amp; more</name>\n<guid>g</guid>\n</settings>\n"
                              "<response>\n<result>old</result>\n</response>\n"));
    ASSERT_NE(policy, nullptr);
    auto *data = static_cast<CAgentInstallPolicyData *>(policy->data);
    EXPECT_EQ(data->Field(L"name"), L"Mail & more");
    EXPECT_EQ(data->Field(L"guid"), L"g");
    EXPECT_EQ(data->result, L"old");
    data->result = L"Install error <1>";
    ASSERT_TRUE(data->Save());
    auto again = Load(File());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(static_cast<CAgentInstallPolicyData *>(again->data)->result, L"Install error <1>");
    EXPECT_EQ(static_cast<CAgentInstallPolicyData *>(again->data)->Field(L"name"), L"Mail & more");
}

TEST_F(AgentPolicyTest, ScriptParametersNeedANameAndKeepTheirOrder)
{
    auto policy = Load(Policy("agent", "wmiscript",
                              "<settings>\n<output_file>out.txt</output_file>\n<param name=\"b\">2</param>\n"
                              "<param>lost</param>\n<param name=\"\">lost too</param>\n"
                              "<param NAME=\"a\">1</param>\n</settings>\n<response>\n</response>\n"));
    ASSERT_NE(policy, nullptr);
    auto *data = static_cast<CAgentWmiScriptPolicyData *>(policy->data);
    EXPECT_EQ(data->output_file, L"out.txt");
    ASSERT_EQ(data->params.size(), 2u);
    EXPECT_EQ(data->params[0], std::make_pair(std::wstring(L"b"), std::wstring(L"2")));
    EXPECT_EQ(data->params[1], std::make_pair(std::wstring(L"a"), std::wstring(L"1")));
    ASSERT_NE(data->GetParam(L"A"), nullptr);
    EXPECT_EQ(*data->GetParam(L"A"), L"1");
    EXPECT_EQ(data->GetParam(L""), nullptr);
    data->result = L"done";
    ASSERT_TRUE(data->SaveWithOutput(L"<output>x</output>\n"));
    std::string file = File();
    EXPECT_NE(file.find("<param name=\"b\">2</param>\n<param name=\"a\">1</param>\n"), std::string::npos);
    EXPECT_NE(file.find("<result>done</result>\n<output>x</output>\n</response>"), std::string::npos);
}

} // namespace
