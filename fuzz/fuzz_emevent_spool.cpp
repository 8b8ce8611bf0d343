// Reads arbitrary bytes as the spool file of an event queue, as a queue does
// when it starts.
#include "management-client/events/event_spool.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool utf8 = UseUtf8Texts();
    (void)utf8;
    EventQueueSettings settings;
    settings.folder_base = "/opt/Vantrel/var/tmp/vtem-events/";
    settings.folder_prefix = "vtemclientd.vtmvn.";
    std::deque<QueuedEvent> events;
    std::string why;
    ParseSpool(data, size, settings, events, why);
    return 0;
}
