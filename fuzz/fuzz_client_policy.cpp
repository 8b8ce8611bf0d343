// The management client's reading of a policy document from the management
// server: the first byte picks the application and policy type, the rest is
// the settings element's content. A loaded policy writes its response
// document, whose values are escaped, so it must read back as XML.
#include "management-client/client/policies.h"

#include "fuzz/memory_folder.h"

#include <agentfw/agent_link.h>
#include <agentfw/xml_data.h>

#include <vt_test/temp_install.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

const char *const kTypes[] = {"mail-alerts",    "file-logging",  "update-settings",
                              "protocol-smtp",  "protocol-samba", "mail-settings",
                              "53fa89b8-1ff6-4a25-abfd-ccc682a9f9b1"};
constexpr size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

const char kName[] = "9a1b2c3d-0000-4000-8000-000000000001";
const std::string kPolicy = std::string("policies/") + kName; // the policy folder, below
const vt_test::TempInstall *g_install = nullptr;               // the temporary installation
std::string g_folder;

std::wstring wide(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A private installation and socket folder: the client's log requests
    // and files never reach a real one. It is made in memory, as every
    // input writes two files there, and goes when the run ends.
    UseMemoryTempFolder();
    static vt_test::TempInstall install;
    g_install = &install;
    std::error_code error;
    if (!std::filesystem::create_directories(install.path("var/tmp"), error))
        abort();
    install.write_file(kPolicy + "/policy.cnf",
                       "<?xml version=\"1.0\"?>\n<policyconfig><enabled>true</enabled></policyconfig>\n");
    g_folder = install.path(kPolicy);
    UseUtf8Texts();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 4096)
        return 0;
    const char *app = data[0] & 0x80 ? "vtsamba" : "vtmvn";
    const char *type = kTypes[(data[0] & 0x7F) % kTypeCount];
    std::string settings(reinterpret_cast<const char *>(data) + 1, size - 1);
    g_install->write_file(kPolicy + "/policy.xml",
                          std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<policy app=\"") + app +
                              "\" type=\"" + type + "\">\n<settings>\n" + settings + "\n</settings>\n</policy>\n");
    CVTEMPolicy policy(wide(g_folder).c_str(), wide(kName).c_str());
    if (!policy.Load())
        return 0;
    const std::string response = g_install->path("var/tmp/policy.xml");
    unlink(response.c_str());
    if (!policy.data->Save())
        return 0;
    CXMLData reader;
    if (!reader.ParseFile(wide(response).c_str(), true))
        abort();
    return 0;
}
