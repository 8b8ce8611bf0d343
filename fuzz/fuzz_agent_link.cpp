// Reads arbitrary bytes as a message from a local product, as the agent's
// queue thread does.
#include <agentfw/agent_link.h>

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool utf8 = UseUtf8Texts();
    (void)utf8;
    if (size > (1u << 20))
        return 0;
    CMsgQueueData message;
    message.Write(data, static_cast<int>(size));
    std::wstring guid;
    AgentLinkEvent event;
    ParseAgentMessage(message, guid, event);
    return 0;
}
