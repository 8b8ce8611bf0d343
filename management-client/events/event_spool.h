// The spool file of an event queue: the events that were still waiting when
// the queue stopped, oldest first, read back by the next start.
//
// Layout (little-endian):
//   8 bytes  "VTEMSPL1"
//   then, per event:
//     u32    message length n (1 to kSpoolMessageLimit)
//     n      the AGENT_MSG_EVENT message as it goes on the link's queue
//     u32    folder length m (0 to kSpoolFolderLimit)
//     m      the path of the event's attachment folder (none when m is 0)
// The file ends right after the last event. A file that breaks any of these
// rules, whose message is no well-formed event, or whose folder is not one
// of the queue's own is damaged as a whole.
#pragma once

#include "management-client/events/event_queue.h"

#include <cstddef>
#include <deque>
#include <string>

inline constexpr char kSpoolMagic[8] = {'V', 'T', 'E', 'M', 'S', 'P', 'L', '1'};
inline constexpr size_t kSpoolMessageLimit = CMsgQueue::kReceiveReserve;
inline constexpr size_t kSpoolFolderLimit = 4095;

// The spool file's bytes for these events.
std::string SpoolBytes(const std::deque<QueuedEvent> &events);

// Reads spool bytes into `events`; folders must be direct children of
// `settings.folder_base` whose names begin with `settings.folder_prefix`.
// False with `why` set (and `events` empty) when the bytes are damaged.
bool ParseSpool(const unsigned char *data, size_t size, const EventQueueSettings &settings,
                std::deque<QueuedEvent> &events, std::string &why);
