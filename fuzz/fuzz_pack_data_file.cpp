// Unpacks arbitrary bytes as a compressed data file into a folder of its
// own. The input file is writable by others, so that an absolute name is
// refused; every name must stay inside the target folder.
#include "fuzz/agent_data_fuzz.h"

#include "agent/data/pack_data_file.h"

#include <agentfw/dir_tree.h>

#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = AgentFuzzInput("agentdata.pck", data, size);
    chmod(path.c_str(), 0666);
    std::string target = AgentFuzzDir() + "/target";
    remove_tree(target.c_str());
    int count = 0;
    ExtractPackDataFile(count, AgentFuzzWide(path).c_str(), AgentFuzzWide(target).c_str(), true);
    CPackDataFile pack;
    if (pack.Open(AgentFuzzWide(path).c_str(), L"rb")) {
        std::wstring name;
        uint32_t length, packed;
        for (bool ok = pack.First(name, length, packed); ok && !pack.AtEnd(); ok = pack.Next(name, length, packed))
            pack.SkipCurrent();
    }
    return 0;
}
