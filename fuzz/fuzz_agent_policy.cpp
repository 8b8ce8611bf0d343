// The agent's reading of a policy document from the management server: the
// first byte picks the policy type, the rest is the policy element's
// content. A policy that loads writes itself back into the same file with
// its values escaped, so every value reads back as written and the saved
// file settles.
#include "agent/engine/agent_policy.h"

#include "fuzz/memory_folder.h"

#include <agentfw/portability.h>

#include <vt_test/temp_install.h>

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const char *const kTypes[] = {"settings", "install", "uninstall", "netsend", "wmiscript", "connection"};
constexpr size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

const vt_test::TempInstall *g_install = nullptr;
std::string g_folder;
std::wstring g_wide_folder;

// Loads the policy folder and saves its data; the file's bytes after the
// save, or false when it does not load or save.
bool load_and_save(std::string *saved)
{
    CAgentPolicy policy(g_wide_folder.c_str(), L"policy");
    if (!policy.Load() || !policy.data->Save())
        return false;
    *saved = vt_test::TempInstall::read_file(g_folder + "/policy.xml");
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setlocale(LC_ALL, "C.UTF-8");
    UseMemoryTempFolder();
    // Removed, with the environment put back, when the run ends.
    static vt_test::TempInstall install;
    g_install = &install;
    install.write_file("policy/policy.cnf", "<?xml version=\"1.0\"?><policyconfig></policyconfig>");
    g_folder = install.path("policy");
    Utf8ToWide(g_wide_folder, g_folder.c_str(), g_folder.size());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 4096)
        return 0;
    std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
    g_install->write_file("policy/policy.xml",
                          std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<policy app=\"agent\" type=\"") +
                              kTypes[data[0] % kTypeCount] + "\">\n" + body + "</policy>\n");
    // A policy without a response block gets the base response text in its
    // place on the first save, which reads back as a response block; from
    // the second save on the file stays as it is.
    std::string first, second, third;
    if (!load_and_save(&first))
        return 0;
    if (!load_and_save(&second) || !load_and_save(&third) || third != second)
        abort();
    return 0;
}
