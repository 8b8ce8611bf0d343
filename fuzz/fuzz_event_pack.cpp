// Opens arbitrary bytes as an event pack file, reads every entry and
// extracts its attachments, merges it into new files of both versions and
// adds an event to it.
#include "fuzz/agent_data_fuzz.h"

#include "agent/data/event_pack.h"

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = AgentFuzzInput("events2.dat", data, size);
    unlink((path + ".jnl").c_str());
    std::wstring wide = AgentFuzzWide(path);
    std::wstring attachment = AgentFuzzWide(AgentFuzzDir() + "/attachment");
    {
        CEventPackFile pack;
        if (!pack.OpenExisting(wide.c_str()))
            return 0;
        for (int entries = 0; entries < 1000 && !pack.AtEnd(); ++entries) {
            CFileEvent event;
            if (!pack.ReadNext(&event, true))
                break;
            std::wstring name;
            uint32_t length;
            while (pack.PeekAttachment(name, length) && pack.ExtractAttachment(attachment.c_str())) {
            }
        }
        for (int version : {1, 2}) {
            std::wstring target = AgentFuzzWide(AgentFuzzDir() + "/merged.dat");
            CEventPackFile merged;
            if (merged.Open(target.c_str(), version, true))
                merged.Merge(pack);
        }
        CFileEvent event(true);
        event.m_uCode = 301;
        event.m_uFlags = EVENT_FLAG_REPLACE;
        event.SetData(5, "hello");
        pack.AddEvent(&event, true);
    }
    CopyPackFile(AgentFuzzWide(AgentFuzzDir() + "/send.dat").c_str(), 1, wide.c_str());
    return 0;
}
