// Reads arbitrary bytes as an event log file and saves what it read.
#include "fuzz/agent_data_fuzz.h"

#include "agent/data/event_log.h"

#include <agentfw/exceptions.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = AgentFuzzInput("eventlog.xml", data, size);
    CFileEventLog log;
    try {
        log.OpenFile(AgentFuzzWide(path).c_str());
    } catch (const Exception &) {
    }
    size_t read = log.m_Entries.size();
    log.m_szPath = AgentFuzzWide(AgentFuzzDir() + "/written.xml");
    log.Save();
    CFileEventLog again;
    try {
        again.OpenFile(log.m_szPath.c_str());
    } catch (const Exception &) {
        abort(); // what the writer wrote must read back
    }
    if (again.m_Entries.size() != read)
        abort();
    return 0;
}
