// The event store: every management event the agent raises or receives
// waits here for the next upload. A keyed event goes into the pack file
// "events2.dat" (where it replaces or yields to an older one with the same
// key), every other event is appended to "events_0000.dat" ...
// "events_0009.dat". While another thread holds EVENTS (most often the
// upload), events go to the overflow files "events2_cache.dat" and
// "events_cache.dat" under EVENTSCACHE instead of waiting.
//
// The store is given the engine's locks, identity and server key and owns
// the two pack objects. An event is in its file when StoreEvent returns.
// Nothing is lost silently: a refused or dropped event and a refused
// attachment are counted and written to the debug log.
#pragma once

#include "agent/data/attachment_roots.h"
#include "agent/data/event_pack.h"
#include "agent/data/file_event.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

class CDebugLog;

struct EventStoreSettings {
    pthread_mutex_t *events = nullptr;      // EVENTS
    pthread_mutex_t *events_cache = nullptr; // EVENTSCACHE
    pthread_mutex_t *boolean = nullptr;     // BOOLEAN
    bool *send_events_due = nullptr;        // guarded by BOOLEAN
    std::wstring agent_id;
    std::wstring hardware_id;
    std::wstring server_key;
    CDebugLog *log = nullptr;               // may be null
};

// Where an event came from, which decides where its attachments may lie.
enum class EventOrigin {
    kAgentLink, // a local product: below the installation's "var/tmp"
    kAgent,     // the agent itself: below its data folder, and the product list
};

class CEventStore {
public:
    static constexpr long long kSequentialFileLimit = 10485760;
    static constexpr long long kOverflowFileLimit = 20971520;

    // The attachment roots are taken from the data paths (CFileUt) as they
    // are at construction.
    explicit CEventStore(const EventStoreSettings &settings);
    ~CEventStore();
    CEventStore(const CEventStore &) = delete;
    CEventStore &operator=(const CEventStore &) = delete;

    // An event of the agent's own: a new GUID and the current time, the
    // hardware id filled by normalisation. The attachment paths move into
    // the event.
    void AddEvent(const wchar_t *source, const wchar_t *object, uint32_t code, uint32_t subcode, int32_t result,
                  int32_t flags, const wchar_t *title, const wchar_t *text, uint32_t data_size, const void *data,
                  std::list<std::wstring> *attachments);
    // Normalises and writes one event; the caller keeps it.
    void StoreEvent(CFileEvent *event, EventOrigin origin = EventOrigin::kAgentLink);
    // The same for several events that arrived together: the events
    // without a key go into their file with one open and as few writes as
    // their attachments allow. The caller keeps them.
    void StoreEvents(const std::vector<CFileEvent *> &events, EventOrigin origin = EventOrigin::kAgentLink);
    // Fills empty identity fields and the flags by code; false when the
    // event is refused (code 901 without attachments).
    bool NormalizeEvent(CFileEvent *event);
    // The sequential file to write, or an empty path when all ten are full.
    void FindEventListFile(std::wstring &path, const wchar_t *server_key);
    // Cuts back the tail of a sequential event file that a crash left short
    // and moves aside one that does not parse, so that an upload right
    // after a restart sends whole records only. For the engine's start,
    // before other threads use the store.
    void CheckEventFiles();
    // Make sure that "events2.dat" / "events2_cache.dat" is open. A file that
    // fails the pack checks is moved aside and a new one started.
    bool OpenEventsPack();
    bool OpenEventsCachePack();

    CEventPackFile &EventsPack() { return events_pack_; }
    CEventPackFile &EventsCachePack() { return cache_pack_; }
    const std::wstring &ServerKey() const { return settings_.server_key; }

    // Events refused by normalisation, events that could not be written,
    // and attachment paths refused by the attachment rules.
    uint64_t RefusedEvents() const { return refused_; }
    uint64_t DroppedEvents() const { return dropped_; }
    uint64_t RefusedAttachments() const { return refused_attachments_; }

private:
    // Opens the pack of that name in the event folder unless it is open.
    bool OpenPack(CEventPackFile &pack, const wchar_t *name);
    // Takes out (counted and logged) every attachment path outside `roots`
    // and makes the event read its files below them only.
    void FilterAttachments(CFileEvent *event, const CAttachmentRoots &roots);
    // Writes a keyed event / other events under the store's locks.
    void AddKeyed(CFileEvent *event);
    void AddUnkeyed(const std::vector<CFileEvent *> &events);
    // Appends the events to the sequential file at `path` (one open);
    // counts and logs those that could not be written.
    void AppendUnkeyed(const std::wstring &path, const std::vector<CFileEvent *> &events, size_t from,
                       size_t to);
    // Counts and logs an event that could not be stored.
    void Dropped(const CFileEvent *event, const wchar_t *why);

    EventStoreSettings settings_;
    CEventPackFile events_pack_;
    CEventPackFile cache_pack_;
    CAttachmentRoots link_roots_;
    CAttachmentRoots agent_roots_;
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> refused_attachments_{0};
};
