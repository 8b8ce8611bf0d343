// Reads arbitrary bytes as an agent-link message: the kind, then every item
// as text until one does not fit.
#include <agentfw/msg_queue.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    std::vector<unsigned char> bytes(data, data + size);
    CMsgQueueData message;
    message.Write(bytes.data(), static_cast<int>(bytes.size()));
    int32_t kind;
    if (!message.ReadKind(&kind))
        return 0;
    std::wstring text;
    wchar_t buffer[64];
    for (int i = 0; i < 1000; ++i) {
        int before = message.Position();
        if (message.GetStringBuf(buffer, 64))
            continue;
        if (!message.GetText(text)) {
            int32_t n;
            unsigned char raw[16];
            if (message.GetInt(&n) || !message.Read(raw, sizeof raw))
                break;
        }
        if (message.Position() == before)
            break;
    }
    return 0;
}
