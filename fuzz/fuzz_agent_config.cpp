// Reads arbitrary bytes as the agent configuration file and writes it back
// with and without the language section.
#include "fuzz/agent_data_fuzz.h"

#include "agent-framework/config/agent_config.h"

#include <agentfw/exceptions.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = AgentFuzzInput("vtemagentd.xml", data, size);
    CEnterpriseAgentConfiguration config;
    try {
        config.Load(AgentFuzzWide(path).c_str());
    } catch (const Exception &) {
    }
    std::wstring out = AgentFuzzWide(AgentFuzzDir() + "/written.xml");
    if (config.SaveTo(out.c_str(), ConfigSaveOptions{}, true) == ConfigWriteStatus::kOk) {
        CEnterpriseAgentConfiguration again;
        try {
            again.Load(out.c_str());
        } catch (const Exception &) {
            abort(); // what the writer wrote must read back
        }
    }
    return 0;
}
