// The event store. Lock rules: EVENTS guards "events2.dat" and the files
// "events_%04d.dat", EVENTSCACHE guards "events2_cache.dat" and
// "events_cache.dat". A writer that finds EVENTS taken never waits for it
// (keyed events with EVENT_FLAG_WAIT excepted) and takes EVENTSCACHE
// instead; the store never holds both. BOOLEAN may be taken under EVENTS
// (urgent events), so the order is EVENTS before BOOLEAN.
#include "agent/data/event_store.h"

#include "agent/data/data_folders.h"
#include "agent/data/debug_log.h"
#include "core/base/ownership.h"
#include "agent-framework/config/file_ut.h"
#include "agent-framework/config/product_list.h"
#include "core/base/test_hooks.h"

#include <agentfw/named_lock.h>
#include <agentmsg/guid.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <cwchar>

namespace {

// Size of a file for the room checks: -1 when it does not exist or cannot
// be read.
long long FileSize(const std::wstring &path)
{
    return CFileUt::GetFileSize(path.c_str());
}

// Events written to one file with one open at most: a file past its limit
// takes no more than one such group beyond it.
constexpr size_t kEventsPerOpen = 64;

// A new random GUID (version 4) into `out`. Events come in bursts: the random bytes
// are drawn 256 GUIDs at a time, and drawn anew in a forked child.
std::atomic<unsigned> g_fork_generation{0};

void NewEventGuid(std::wstring &out)
{
    // The handler runs in the child after a fork. The child inherits a copy of the pool, and
    // without the new generation parent and child would hand out the same GUIDs.
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, [] { ++g_fork_generation; }); });
    // Each thread has its own pool and position, so no lock is needed and no bytes are shared
    // between threads.
    thread_local unsigned char pool[4096];
    // Starts as used up, so that a thread's first call draws random bytes instead of using the
    // zeroed pool.
    thread_local size_t used = sizeof pool;
    thread_local unsigned generation = 0;
    if (used + 16 > sizeof pool || generation != g_fork_generation) {
        // Anything less than a full pool falls back to CGuid for this one GUID. `used` stays as it
        // is, so a used-up pool is drawn again at the next call.
        if (getrandom(pool, sizeof pool, 0) != static_cast<ssize_t>(sizeof pool)) {
            out = CGuid(true).GetText();
            return;
        }
        used = 0;
        generation = g_fork_generation;
    }
    unsigned char *b = pool + used;
    used += 16;
    // Byte 6 carries the version in its high half and byte 8 the variant in its top two bits: AB
    // becomes 4B, and FF becomes BF. The other 122 bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const wchar_t kHex[] = L"0123456789abcdef";
    wchar_t text[36];
    size_t at = 0;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4
        // hyphens fill the 36 characters exactly, and no terminator is stored.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text[at++] = L'-';
        text[at++] = kHex[b[i] >> 4];
        text[at++] = kHex[b[i] & 0x0F];
    }
    out.assign(text, at); // into the room the string has
}

} // namespace

// Sets up the two lists of places that attachments may come from; StoreEvents picks one by the
// origin of the event. Events point at these lists while they are stored, so the lists must not
// change during a call.
CEventStore::CEventStore(const EventStoreSettings &settings) : settings_(settings)
{
    std::wstring base = CFileUt::GetBasePath();
    link_roots_.Add(base + L"var/tmp/");
    std::wstring data;
    agent_roots_.Add(CFileUt::DataDirPath(data));
    agent_roots_.Add(base + L"etc/" + CProdInstConf::m_szFileName);
}

CEventStore::~CEventStore()
{
    // The packs stay open from one event to the next and are closed only here; false keeps the
    // files.
    events_pack_.Close(false);
    cache_pack_.Close(false);
}

void CEventStore::Dropped(const CFileEvent *event, const wchar_t *why)
{
    // Counted before the log is looked at, so the number is right without a log too.
    ++dropped_;
    if (settings_.log != nullptr)
        settings_.log->PrintChannel(2, L"", L"event %s (code %u/%u) not stored: %s", event->m_szEventGuid.c_str(),
                                    event->m_uCode, event->m_uSubcode, why);
}

// Fills the fields that later steps rely on and fixes the flags of certain codes. It must run
// before IsKeyed is asked, because the replace and keep-first flags are set here.
bool CEventStore::NormalizeEvent(CFileEvent *event)
{
    if (event == nullptr)
        return false;
    // Done before anything can refuse the event, so that the refusal message can name it by its
    // GUID.
    if (event->m_szEventGuid.empty())
        NewEventGuid(event->m_szEventGuid);
    // The word "agent" in any case, like an empty source, stands for this agent's own id.
    if (event->m_szSourceId.empty() || wcscasecmp(event->m_szSourceId.c_str(), L"agent") == 0)
        event->m_szSourceId = settings_.agent_id;
    if (event->m_szHardwareId.empty())
        event->m_szHardwareId = settings_.hardware_id;
    // A count that the caller has set is kept; only 0 is filled in from the list.
    if (event->m_nAttachmentCount == 0)
        event->m_nAttachmentCount = static_cast<int32_t>(event->m_Attachments.size());
    switch (event->m_uCode) {
    case 101:
    case 301:
    case 310:
        // Replace and keep-first exclude each other, so setting one clears the other; the
        // remaining flags stay as the caller gave them.
        event->m_uFlags = (event->m_uFlags | EVENT_FLAG_REPLACE) & ~EVENT_FLAG_KEEP_FIRST;
        break;
    case 201:
        // Subcodes 5 to 8 let the new event replace the old one. For the others the flags are
        // assigned, not combined, so a wait or urgent flag from the caller does not survive.
        if (event->m_uSubcode >= 5 && event->m_uSubcode <= 8)
            event->m_uFlags = (event->m_uFlags | EVENT_FLAG_REPLACE) & ~EVENT_FLAG_KEEP_FIRST;
        else
            event->m_uFlags = EVENT_FLAG_KEEP_FIRST;
        break;
    case 901:
        // Judged by the count before the attachments are filtered, so an event whose files are all
        // refused later still passes here.
        if (event->m_nAttachmentCount == 0)
            return false;
        break;
    default:
        break;
    }
    return true;
}

// Removes the attachments that may not be read but keeps the event itself. The descriptor opened
// for the check is closed again at once; the file is opened anew when it is stored.
void CEventStore::FilterAttachments(CFileEvent *event, const CAttachmentRoots &roots)
{
    for (auto it = event->m_Attachments.begin(); it != event->m_Attachments.end();) {
        const wchar_t *why = L"outside the allowed folders";
        if (it->empty() || roots.Admits(*it)) {
            // A file is judged now, so that one the owner rule refuses (a
            // link, a FIFO, somebody else's file or second name in var/tmp)
            // is told as such; one that is missing is attached empty.
            if (it->empty() || it->back() == L'/')
                why = nullptr;
            else if (vt::unique_fd fd(roots.Open(*it)); fd || errno != EACCES)
                why = nullptr;
            else
                why = L"not a regular file of root's with one name";
        }
        // Only a kept entry moves the iterator on; after a removal, erase already returns the next
        // one.
        if (why == nullptr) {
            ++it;
            continue;
        }
        ++refused_attachments_;
        if (settings_.log != nullptr)
            settings_.log->PrintChannel(2, L"", L"event %s: attachment %s refused (%s)", event->m_szEventGuid.c_str(),
                                        it->c_str(), why);
        it = event->m_Attachments.erase(it);
    }
    // The later open has to apply the same rules, since the file may have changed in between. The
    // pointer leads into this store, so StoreEvents clears it before the caller gets the event
    // back.
    event->m_pAttachmentRoots = &roots;
}

void CEventStore::StoreEvent(CFileEvent *event, EventOrigin origin)
{
    StoreEvents({event}, origin);
}

void CEventStore::StoreEvents(const std::vector<CFileEvent *> &events, EventOrigin origin)
{
    const CAttachmentRoots &roots = origin == EventOrigin::kAgent ? agent_roots_ : link_roots_;
    // Keyed events are stored one by one as they are met, while the others are gathered to share
    // one lock and as few file opens as possible. Within a call, keyed events are thus written
    // before all others.
    std::vector<CFileEvent *> unkeyed;
    bool urgent = false;
    for (CFileEvent *event : events) {
        if (event == nullptr || vt::hook::stored_event_discarded())
            continue;
        if (!NormalizeEvent(event)) {
            ++refused_;
            if (settings_.log != nullptr)
                settings_.log->PrintChannel(2, L"", L"event %s (code %u/%u) refused: no attachment",
                                            event->m_szEventGuid.c_str(), event->m_uCode, event->m_uSubcode);
            continue;
        }
        FilterAttachments(event, roots);
        if (event->IsKeyed()) {
            AddKeyed(event);
            event->m_pAttachmentRoots = nullptr;
        } else {
            // Noted before the write is tried, and only for events without a key.
            urgent = urgent || (event->m_uFlags & EVENT_FLAG_URGENT) != 0;
            unkeyed.push_back(event);
        }
    }
    if (!unkeyed.empty())
        AddUnkeyed(unkeyed);
    for (CFileEvent *event : unkeyed)
        event->m_pAttachmentRoots = nullptr;
    // An urgent event makes an upload due even when it found no room.
    if (urgent) {
        // AddUnkeyed has released its lock on return, so BOOLEAN is taken here without holding
        // EVENTS or EVENTSCACHE. This lock is waited for.
        CNamedLock boolean(settings_.boolean, false, L"BOOLEAN");
        if (settings_.send_events_due != nullptr)
            *settings_.send_events_due = true;
    }
}

void CEventStore::AddKeyed(CFileEvent *event)
{
    auto add = [&](bool opened, CEventPackFile &pack) {
        if (!opened)
            Dropped(event, L"the pack file cannot be opened");
        else if (!pack.AddEvent(event, true))
            Dropped(event, L"the pack file takes no more or cannot be written");
    };
    // The second argument true means try without waiting, so only an event with EVENT_FLAG_WAIT
    // blocks here.
    CNamedLock events(settings_.events, (event->m_uFlags & EVENT_FLAG_WAIT) == 0, L"EVENTS");
    // A store set up without this lock writes straight to the main pack. Opening also happens
    // under the lock, because it may create or repair the file.
    if (events.Locked() || settings_.events == nullptr) {
        add(OpenEventsPack(), events_pack_);
        return;
    }
    // Released before EVENTSCACHE is waited for, which keeps the two from being held together.
    events.Unlock();
    CNamedLock cache(settings_.events_cache, false, L"EVENTSCACHE");
    add(OpenEventsCachePack(), cache_pack_);
}

void CEventStore::AppendUnkeyed(const std::wstring &path, const std::vector<CFileEvent *> &events, size_t from,
                                size_t to)
{
    std::string narrow;
    CDataFile file;
    // Index of the first event not yet stored. If the file cannot be opened it stays at `from`,
    // and the whole group goes through the single writes below.
    size_t done = from;
    if (NarrowAgentPath(narrow, path) && file.Open(narrow, O_RDWR | O_CREAT)) {
        std::vector<CFileEvent *> group(events.begin() + static_cast<long>(from), events.begin() + static_cast<long>(to));
        // The batch reports how many events it wrote. If 40 of 64 were written, the loop below
        // goes on with the 41st, so none is stored twice.
        done += CFileEvent::WriteBatchToFile(1, group, file);
    }
    // Closed first, because the single writes open the file by its path and may move it aside.
    file.Close();
    // What the group write left: one by one, which also moves a damaged
    // file aside.
    for (; done < to; ++done)
        if (!CFileEvent::AppendToFile(1, events[done], path.c_str()))
            Dropped(events[done], L"the event file cannot be written");
}

void CEventStore::AddUnkeyed(const std::vector<CFileEvent *> &events)
{
    // Only tried, whatever the flags say: a wait flag counts for keyed events alone.
    CNamedLock lock(settings_.events, true, L"EVENTS");
    if (lock.Locked() || settings_.events == nullptr) {
        // The file is chosen anew for every group, so that one filled by the previous group is
        // passed over. 200 events make groups of 64, 64, 64 and 8.
        for (size_t from = 0; from < events.size(); from += kEventsPerOpen) {
            size_t to = std::min(events.size(), from + kEventsPerOpen);
            std::wstring path;
            FindEventListFile(path, settings_.server_key.c_str());
            if (path.empty()) {
                for (size_t i = from; i < to; ++i)
                    Dropped(events[i], L"all event files are full");
                continue;
            }
            AppendUnkeyed(path, events, from, to);
        }
        return;
    }
    lock.Unlock();
    // Here the writer does wait, since there is no further file to turn to.
    CNamedLock cache(settings_.events_cache, false, L"EVENTSCACHE");
    std::wstring path = CAgentDataFolders::EventFilePath(settings_.server_key.c_str(), L"events_cache.dat");
    for (size_t from = 0; from < events.size(); from += kEventsPerOpen) {
        size_t to = std::min(events.size(), from + kEventsPerOpen);
        // The size is read again for each group. A file that does not exist yet gives -1, which
        // passes the check, and the append then creates it.
        const wchar_t *why = path.empty() ? L"no event folder for the server key"
                             : FileSize(path) > kOverflowFileLimit ? L"the overflow file is full"
                                                                  : nullptr;
        if (why == nullptr) {
            AppendUnkeyed(path, events, from, to);
            continue;
        }
        for (size_t i = from; i < to; ++i)
            Dropped(events[i], why);
    }
}

void CEventStore::FindEventListFile(std::wstring &path, const wchar_t *server_key)
{
    path.clear();
    // Takes the first file, from events_0000.dat to events_0009.dat, that is missing or still
    // below the limit. When all ten are full the path stays empty, which the caller takes as no
    // room.
    for (int i = 0; i < 10; ++i) {
        wchar_t name[32];
        swprintf(name, 32, L"events_%04d.dat", i);
        std::wstring candidate = CAgentDataFolders::EventFilePath(server_key, name);
        // No folder for the server key gives an empty path at the first try, and the other numbers
        // would not change that.
        if (candidate.empty())
            return;
        std::string narrow;
        struct stat st;
        if (!NarrowAgentPath(narrow, candidate))
            return;
        if (stat(narrow.c_str(), &st) != 0) {
            path = candidate; // created with the version word
            return;
        }
        // Something that is no regular file counts as size -1, as a file
        // that cannot be read; the write to it then fails.
        if (!S_ISREG(st.st_mode) || st.st_size < kSequentialFileLimit) {
            path = candidate;
            return;
        }
    }
}

void CEventStore::CheckEventFiles()
{
    // Numbers 0 to 9 are the event files and 10 is the overflow file.
    for (int i = 0; i <= 10; ++i) {
        wchar_t name[32];
        swprintf(name, 32, i < 10 ? L"events_%04d.dat" : L"events_cache.dat", i);
        std::string narrow;
        if (!NarrowAgentPath(narrow, CAgentDataFolders::EventFilePath(settings_.server_key.c_str(), name)))
            continue;
        CDataFile file;
        // Opened without O_CREAT, so the check does not create missing files; empty ones have
        // nothing to check.
        if (!file.Open(narrow, O_RDWR) || file.Size() == 0)
            continue;
        // Only content that fails the check (EBADMSG) moves a file aside. Any other error, such as
        // a failed read, says nothing about the content and leaves the file in place.
        if (CheckedSequentialEnd(file) < 0 && errno == EBADMSG) {
            file.Close();
            if (MoveAsideDamaged(narrow) && settings_.log != nullptr)
                settings_.log->PrintChannel(2, L"", L"damaged event file %s moved aside", name);
        }
    }
}

bool CEventStore::OpenPack(CEventPackFile &pack, const wchar_t *name)
{
    // An open pack is used again, so the checks on opening are paid once and not for every event.
    if (pack.IsOpen())
        return true;
    std::wstring path = CAgentDataFolders::EventFilePath(settings_.server_key.c_str(), name);
    if (path.empty())
        return false;
    if (pack.Open(path.c_str(), 2, false))
        return true;
    // A file that is not a pack file is kept aside, never emptied.
    std::string narrow;
    // errno still comes from the failed Open, so nothing may be called in between. Other causes,
    // such as a missing permission, leave the file where it is.
    if (errno != EBADMSG || !NarrowAgentPath(narrow, path) || !MoveAsideDamaged(narrow))
        return false;
    if (settings_.log != nullptr)
        settings_.log->PrintChannel(2, L"", L"damaged pack file %s moved aside", path.c_str());
    // The path is free now, so this starts a new, empty version-2 file.
    return pack.Open(path.c_str(), 2, true);
}

bool CEventStore::OpenEventsPack()
{
    return OpenPack(events_pack_, L"events2.dat");
}

bool CEventStore::OpenEventsCachePack()
{
    return OpenPack(cache_pack_, L"events2_cache.dat");
}

void CEventStore::AddEvent(const wchar_t *source, const wchar_t *object, uint32_t code, uint32_t subcode,
                           int32_t result, int32_t flags, const wchar_t *title, const wchar_t *text,
                           uint32_t data_size, const void *data, std::list<std::wstring> *attachments)
{
    CFileEvent event(true);
    // Null texts become empty ones; an empty source is later replaced by the agent's id in
    // NormalizeEvent.
    event.m_szSourceId = source != nullptr ? source : L"";
    event.m_szObjectGuid = object != nullptr ? object : L"";
    event.m_uCode = code;
    event.m_uSubcode = subcode;
    event.m_uResult = static_cast<uint32_t>(result);
    event.m_uFlags = static_cast<uint32_t>(flags);
    event.m_szTitle = title != nullptr ? title : L"";
    event.m_szText = text != nullptr ? text : L"";
    if (!event.SetData(data_size, data)) {
        Dropped(&event, L"no memory for its data");
        return;
    }
    // Splicing moves the list nodes without copying, so the caller's list is empty afterwards.
    if (attachments != nullptr)
        event.m_Attachments.splice(event.m_Attachments.end(), *attachments);
    // Events made through this call count as the agent's own, so their attachments are judged by
    // agent_roots_.
    StoreEvent(&event, EventOrigin::kAgent);
}
