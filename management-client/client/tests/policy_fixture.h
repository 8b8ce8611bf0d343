// Shared by the policy tests: a policy folder written into a temporary
// installation, its settings object loaded as the client loads it, and the
// response document it writes.
#pragma once

#include "management-client/client/mailgroup.h"
#include "management-client/client/policies.h"

#include <agentfw/agent_link.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace policy_test {

// The policy file of a type with these settings elements.
inline std::string PolicyFile(const std::string &type, const std::string &settings, const std::string &app = "vtmvn")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<policy app=\"" + app + "\" type=\"" + type +
           "\">\n<settings>\n" + settings + "\n</settings>\n</policy>\n";
}

// The parts of a response document.
struct Response {
    std::string head;     // the first two lines
    std::string settings; // the lines between <settings> and </settings>
    std::string result;   // the text of <response>
    std::string whole;
};

class PolicyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseUtf8Texts();
        install_.write_file("var/tmp/.keep", "");
    }
    void TearDown() override { mailgroup_unload(); }

    // Writes the policy folder "policies/<name>" with the policy file (named
    // `file`) and a policy configuration, and loads it.
    std::unique_ptr<CVTEMPolicy> Load(const std::string &type, const std::string &settings,
                                      const std::string &app = "vtmvn", const std::string &file = "policy.xml",
                                      const std::string &name = "9a1b2c3d-0000-4000-8000-000000000001")
    {
        install_.write_file("policies/" + name + "/" + file, PolicyFile(type, settings, app));
        install_.write_file("policies/" + name + "/policy.cnf",
                            "<?xml version=\"1.0\"?>\n<policyconfig><enabled>true</enabled></policyconfig>\n");
        std::string folder = install_.path("policies/" + name);
        auto policy = std::make_unique<CVTEMPolicy>(std::wstring(folder.begin(), folder.end()).c_str(),
                                                    std::wstring(name.begin(), name.end()).c_str());
        if (!policy->Load())
            return nullptr;
        return policy;
    }
    // Saves the settings and reads the response document of `file`.
    Response Save(CBasePolicy &policy, const std::string &file = "policy.xml")
    {
        EXPECT_TRUE(policy.data->Save());
        Response r;
        r.whole = vt_test::TempInstall::read_file(install_.path("var/tmp/" + file));
        size_t open = r.whole.find("\t<settings>\n"), close = r.whole.find("\t</settings>\n");
        if (open == std::string::npos || close == std::string::npos)
            return r;
        r.head = r.whole.substr(0, open);
        r.settings = r.whole.substr(open + 12, close - open - 12);
        size_t result = r.whole.find("\t<response>", close);
        size_t end = r.whole.find("</response>", result);
        if (result != std::string::npos && end != std::string::npos)
            r.result = r.whole.substr(result + 11, end - result - 11);
        return r;
    }
    // Stages the mail-group library stand-in with one group "Sales".
    void StageMailGroups(const std::string &library = "libvtgm.so")
    {
        install_.write_file("var/lib/mail/libvtgm.so",
                            vt_test::TempInstall::read_file(std::string(VT_TEST_LIB_DIR) + "/" + library));
        install_.write_file("var/lib/mail/vtgm.groups", "group\tSales\t1\n");
    }
    std::string GroupsFile() const
    {
        return vt_test::TempInstall::read_file(install_.path("var/lib/mail/vtgm.groups"));
    }

    vt_test::TempInstall install_;
};

} // namespace policy_test
