// The management client's reading of a policy document from the management
// server: the first byte picks the application and policy type, the rest is
// the settings element's content. A loaded policy writes its response
// document, whose values are escaped, so it must read back as XML.
#include "management-client/client/policies.h"

#include <agentfw/agent_link.h>
#include <agentfw/xml_data.h>

#include <vt_test/temp_install.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *const kTypes[] = {"mail-alerts",    "file-logging",  "update-settings",
                              "protocol-smtp",  "protocol-samba", "mail-settings",
                              "53fa89b8-1ff6-4a25-abfd-ccc682a9f9b1"};
constexpr size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

std::string g_root;   // the temporary installation
std::string g_folder; // its policy folder

void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0)
        abort();
}

std::wstring wide(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A private installation and socket folder: the client's log requests
    // and files never reach a real one. It goes when the run ends.
    static vt_test::TempInstall install;
    g_root = install.root();
    const std::string name = "9a1b2c3d-0000-4000-8000-000000000001";
    for (const std::string &sub : {std::string("/var"), std::string("/var/tmp"), std::string("/policies"), "/policies/" + name})
        if (mkdir((g_root + sub).c_str(), 0700) != 0)
            abort();
    g_folder = g_root + "/policies/" + name;
    write_file(g_folder + "/policy.cnf",
               "<?xml version=\"1.0\"?>\n<policyconfig><enabled>true</enabled></policyconfig>\n");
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
    write_file(g_folder + "/policy.xml", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<policy app=\"") +
                                             app + "\" type=\"" + type + "\">\n<settings>\n" + settings +
                                             "\n</settings>\n</policy>\n");
    CVTEMPolicy policy(wide(g_folder).c_str(), L"9a1b2c3d-0000-4000-8000-000000000001");
    if (!policy.Load())
        return 0;
    const std::string response = g_root + "/var/tmp/policy.xml";
    unlink(response.c_str());
    if (!policy.data->Save())
        return 0;
    CXMLData reader;
    if (!reader.ParseFile(wide(response).c_str(), true))
        abort();
    return 0;
}
