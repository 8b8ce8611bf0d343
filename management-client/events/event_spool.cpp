/*
 * Turns the waiting events into the spool's bytes and back. SpoolBytes writes the magic and the
 * length-prefixed records without checking anything; ParseSpool applies the limits and the folder
 * rule, and one bad record discards the events already read. A record is accepted only once its
 * message parses as an event, so what reaches the queue from disk has passed the same parser as a
 * link message.
 */
#include "management-client/events/event_spool.h"

#include "core/base/byte_order.h"
#include "core/base/byte_reader.h"
#include "core/text/safe_path.h"

#include <cstring>

namespace {

void PutLength(std::string &out, size_t n)
{
    unsigned char word[4];
    vt::put_le32(word, static_cast<uint32_t>(n));
    out.append(reinterpret_cast<const char *>(word), sizeof word);
}

// A folder the queue may have made: "<base><prefix>XXXXXX", one component.
bool IsOwnFolder(const std::string &folder, const EventQueueSettings &settings)
{
    // Using <= refuses the bare base as well, so the name taken below is never empty.
    if (folder.size() <= settings.folder_base.size() ||
        folder.compare(0, settings.folder_base.size(), settings.folder_base) != 0)
        return false;
    std::string name = folder.substr(settings.folder_base.size());
    // At least one character must follow the prefix: with base "/b/" and prefix "q.", "/b/q." is
    // refused and "/b/q.x" goes on to the component check.
    if (name.size() <= settings.folder_prefix.size() ||
        name.compare(0, settings.folder_prefix.size(), settings.folder_prefix) != 0)
        return false;
    return vt::safe_path_component(name, vt::kPlainName);
}

} // namespace

std::string SpoolBytes(const std::deque<QueuedEvent> &events)
{
    std::string out(kSpoolMagic, sizeof kSpoolMagic);
    for (const QueuedEvent &e : events) {
        PutLength(out, e.message.size());
        out.append(reinterpret_cast<const char *>(e.message.data()), e.message.size());
        PutLength(out, e.folder.size());
        out += e.folder;
    }
    return out;
}

bool ParseSpool(const unsigned char *data, size_t size, const EventQueueSettings &settings,
                std::deque<QueuedEvent> &events, std::string &why)
{
    events.clear();
    auto fail = [&](const char *text) {
        events.clear();
        why = text;
        return false;
    };
    if (size < sizeof kSpoolMagic || memcmp(data, kSpoolMagic, sizeof kSpoolMagic) != 0)
        return fail("not a spool file");
    vt::byte_reader in(data + sizeof kSpoolMagic, size - sizeof kSpoolMagic);
    while (in.left() > 0) {
        uint32_t n = 0, m = 0;
        const unsigned char *message = nullptr, *folder = nullptr;
        // The limit is tested before the bytes are taken. A magic followed by a single byte fails
        // here, as no whole length is left.
        if (!in.le32(n) || n == 0 || n > kSpoolMessageLimit || !in.bytes(n, message))
            return fail("an event is cut short or too long");
        if (!in.le32(m) || m > kSpoolFolderLimit || !in.bytes(m, folder))
            return fail("an attachment folder is cut short or too long");
        QueuedEvent e;
        e.message.assign(message, message + n);
        e.folder.assign(reinterpret_cast<const char *>(folder), m);
        if (!e.folder.empty() && !IsOwnFolder(e.folder, settings))
            return fail("an attachment folder is not one of the queue's own");
        CMsgQueueData parsed;
        std::wstring guid;
        AgentLinkEvent event;
        if (!parsed.Write(message, static_cast<int>(n)) ||
            ParseAgentMessage(parsed, guid, event) != AgentLinkMessage::kEvent)
            return fail("an event is not a well-formed event message");
        events.push_back(std::move(e));
    }
    return true;
}
