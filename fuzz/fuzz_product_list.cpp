// Reads arbitrary bytes as the product list, looks products up, and writes
// the list back.
#include "fuzz/agent_data_fuzz.h"

#include "agent-framework/config/product_list.h"
#include "core/product/editions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = AgentFuzzInput("products.xml", data, size);
    CProdInstConf list;
    list.Load(AgentFuzzWide(path).c_str());
    list.Find(vt::kMailEditionGuid);
    CProdInstConf::IsInstalled(vt::kSambaEditionGuid, AgentFuzzWide(path).c_str());
    std::wstring out = AgentFuzzWide(AgentFuzzDir() + "/written.xml");
    if (list.Save(out.c_str())) {
        CProdInstConf again;
        if (!again.Load(out.c_str()) || again.m_list.size() != list.m_list.size())
            abort(); // what the writer wrote must read back whole
    }
    return 0;
}
