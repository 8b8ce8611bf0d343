// Settings handle: owns the settings record in generations that live while
// readers hold them, indexes lists by element name, and reloads when the
// structure's reload key changes.
#include "core/settings/settings_internal.h"

#include <vtux/containers.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

using vt_settings::CText;
using vt_settings::slot_at;

namespace {

// A list element that can be found by name. The name is a private copy that free_element frees.
// The record either lies in a loaded list of the generation or was fetched for this element alone,
// and the owned flag tells which.
struct IndexedElement {
    char *name;
    void *record;
    bool owned; // fetched by name: the element owns its record
    // Raised by get_enum_by_name and lowered when the record is given back. While it is above
    // zero, drop_index detaches the element instead of freeing it.
    int readers;
};

} // namespace

// Name index over one list of a generation. An element moves from elements to detached when the
// index is emptied while it has readers, so a record already handed out can still be matched by
// its pointer when it comes back.
struct setts_named_list {
    int id;
    const char *key;
    int slot_offset;
    const setts_structure *nested;
    lh_table *index;
    std::vector<IndexedElement *> elements;
    std::vector<IndexedElement *> detached;
};

namespace {

// Descriptors below this could be taken for an error code of the settings
// API by a caller of get_settings_notify_fd.
constexpr int kMinNotifyFd = SETTS_ENOMEM + 1;
constexpr size_t kReloadStack = 0x20000;
// Longest single wait of the reload thread, and so roughly how long a stop request can go
// unnoticed if nothing wakes the thread.
constexpr int kWaitMs = 1000;

// Holds the handle's mutex for the enclosing scope, so early returns release it too. Copying is
// disabled because a second destructor would unlock the mutex twice.
class HandleLock {
public:
    explicit HandleLock(settings_handle *h) : m_(&h->mutex) { pthread_mutex_lock(m_); }
    ~HandleLock() { pthread_mutex_unlock(m_); }
    HandleLock(const HandleLock &) = delete;
    HandleLock &operator=(const HandleLock &) = delete;

private:
    pthread_mutex_t *m_;
};

// Releases the element itself, and the record only if the element owns it. A record that belongs
// to a loaded list is left alone, since freeing the generation's record data takes care of it.
void free_element(IndexedElement *el, const setts_structure *nested)
{
    if (el->owned && el->record != nullptr) {
        free_setts_data(el->record, nested->entries, nested->entry_count);
        free(el->record);
    }
    free(el->name);
    delete el;
}

// Empties the index: elements without readers go, held ones are detached.
void drop_index(setts_named_list &l)
{
    for (IndexedElement *el : l.elements) {
        // The entry leaves the index while its name still exists, because free_element below frees
        // that name.
        lh_remove(l.index, el->name, nullptr);
        if (el->readers > 0)
            l.detached.push_back(el);
        else
            free_element(el, l.nested);
    }
    l.elements.clear();
}

// Frees detached elements along with indexed ones and ignores reader counts, so callers either
// check held() first or are tearing the handle down.
void free_named_lists(setts_generation *g)
{
    for (int i = 0; i < g->list_count; ++i) {
        setts_named_list &l = g->lists[i];
        for (IndexedElement *el : l.elements)
            free_element(el, l.nested);
        for (IndexedElement *el : l.detached)
            free_element(el, l.nested);
        lh_destroy(l.index, nullptr, nullptr);
    }
    delete[] g->lists;
    g->lists = nullptr;
    g->list_count = 0;
}

// Accepts null. Reader counts are not looked at here, so any pointer into the record or its
// elements is dead afterwards.
void free_generation(setts_generation *g, const setts_structure &s)
{
    if (g == nullptr)
        return;
    free_named_lists(g);
    free_setts_data(g->record, s.entries, s.entry_count);
    free(g->record);
    delete g;
}

// Builds an empty generation: a zeroed record plus one index for each list entry flagged as
// indexed. Returns null when memory runs out, with nothing left allocated for the caller to clean
// up.
setts_generation *new_generation(const setts_structure &s)
{
    auto *g = new (std::nothrow) setts_generation{};
    if (g == nullptr)
        return nullptr;
    g->record_size = s.record_size;
    g->record = calloc(1, static_cast<size_t>(s.record_size));
    int lists = 0;
    for (int i = 0; i < s.entry_count; ++i)
        if (s.entries[i].value_kind == SETTS_KIND_LIST && (s.entries[i].flags & SETTS_FLAG_INDEXED) != 0)
            ++lists;
    g->lists = lists > 0 ? new (std::nothrow) setts_named_list[static_cast<size_t>(lists)] : nullptr;
    // Either allocation may have failed while the other succeeded. Both free and delete[] accept
    // null, so one branch covers all the combinations.
    if (g->record == nullptr || (lists > 0 && g->lists == nullptr)) {
        free(g->record);
        delete[] g->lists;
        delete g;
        return nullptr;
    }
    int list_id = 0;
    for (int i = 0; i < s.entry_count; ++i) {
        const setts_entry &e = s.entries[i];
        if (e.value_kind != SETTS_KIND_LIST)
            continue;
        // Ids start at 1 and count unindexed lists as well. If the table's first list is unindexed
        // and its second is indexed, the second still gets id 2, so adding or moving a list entry
        // changes the ids callers must pass.
        ++list_id;
        if ((e.flags & SETTS_FLAG_INDEXED) == 0)
            continue;
        setts_named_list &l = g->lists[g->list_count];
        l.id = list_id;
        l.key = e.key;
        l.slot_offset = e.value_offset;
        l.nested = e.nested;
        l.index = lh_create_string_hash(4);
        // The count grows as lists are filled in, so cleanup after a failure walks just the lists
        // whose fields have been set; new[] leaves the plain fields of the others uninitialised.
        ++g->list_count;
        if (l.index == nullptr) {
            free_generation(g, s);
            return nullptr;
        }
    }
    return g;
}

// A generation is held while its record or one of its elements has readers.
// Elements fetched by name count too: they own their records, but they are
// freed with the generation's lists.
bool held(const setts_generation *g)
{
    if (g->readers > 0)
        return true;
    for (int i = 0; i < g->list_count; ++i) {
        const setts_named_list &l = g->lists[i];
        for (const IndexedElement *el : l.elements)
            if (el->readers > 0)
                return true;
        for (const IndexedElement *el : l.detached)
            if (el->readers > 0)
                return true;
    }
    return false;
}

// Finds an indexed list by its id. Ids can have gaps where unindexed lists stand, so the id cannot
// serve as an array position. A null generation or an unindexed list gives null.
setts_named_list *find_list(setts_generation *g, int id)
{
    if (g == nullptr)
        return nullptr;
    for (int i = 0; i < g->list_count; ++i)
        if (g->lists[i].id == id)
            return &g->lists[i];
    return nullptr;
}

// Returns the entry that holds an element's name as text, or -1. In a table accepted by
// setts_validate this can only be entry 0, because later entries may not have a name.
int name_entry(const setts_structure *nested)
{
    for (int i = 0; i < nested->entry_count; ++i)
        if (nested->entries[i].name_kind == SETTS_KIND_TEXT)
            return i;
    return -1;
}

// Creates an element and enters it in both the vector and the hash index. On any error the record
// still belongs to the caller, even if owned was passed as true.
int add_indexed(setts_named_list &l, const char *name, void *record, bool owned)
{
    auto *el = new (std::nothrow) IndexedElement{};
    if (el == nullptr)
        return -SETTS_ENOMEM;
    el->name = strdup(name);
    el->record = record;
    el->owned = owned;
    if (el->name == nullptr) {
        delete el;
        return -SETTS_ENOMEM;
    }
    l.elements.push_back(el);
    if (lh_add(l.index, el->name, el) != 0) {
        l.elements.pop_back();
        // Clearing the flag keeps free_element away from the record. get_enum_by_name frees the
        // record itself after a failure, so freeing it here would do so twice.
        el->owned = false;
        free_element(el, l.nested);
        return SETTS_EHASHADD;
    }
    return 0;
}

// Runs after the record has been read. For each indexed list it takes the name out of every loaded
// element and indexes the element without taking ownership. It stops at the first error, leaving
// the elements added so far in place.
int index_lists(setts_generation *g)
{
    for (int i = 0; i < g->list_count; ++i) {
        setts_named_list &l = g->lists[i];
        if (l.index == nullptr)
            return SETTS_ENOHASH;
        int n = name_entry(l.nested);
        if (n < 0)
            return SETTS_EHASHTYPE;
        int offset = l.nested->entries[n].name_offset;
        const auto *list = static_cast<const setts_list *>(slot_at(g->record, l.slot_offset));
        for (int k = 0; k < list->count; ++k) {
            void *element = list->elements[k];
            // The slot holds a char pointer rather than the characters, hence the double pointer.
            // Elements without a name are indexed under the empty string.
            const char *name = *static_cast<char *const *>(slot_at(element, offset));
            int rc = add_indexed(l, name != nullptr ? name : "", element, false);
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

// Re-reads the whole record; the caller holds the lock and current is not null. If someone still
// reads the current generation, it is retired to the older list and a fresh one is filled, so
// their pointers stay valid. Otherwise the same record is emptied and refilled in place.
int load_locked(settings_handle *h)
{
    const setts_structure &s = h->structure;
    // Tells the reload thread to repeat a full load on a change, until get_enum_by_name has to
    // fetch an element and resets the flag.
    h->full_load = 1;
    setts_generation *g = h->current;
    if (held(g)) {
        setts_generation *fresh = new_generation(s);
        if (fresh == nullptr)
            return SETTS_ENOMEM;
        // Drop the old generation's index so that by-name readers of it are
        // found among the detached elements when they give them back.
        for (int i = 0; i < g->list_count; ++i)
            drop_index(g->lists[i]);
        // Retired generations form a doubly linked list with the newest at its head, which lets
        // unlink_older remove one from the middle without a search.
        g->prev = nullptr;
        g->next = h->older;
        if (h->older != nullptr)
            h->older->prev = g;
        h->older = g;
        h->current = fresh;
        g = fresh;
    } else {
        for (int i = 0; i < g->list_count; ++i)
            drop_index(g->lists[i]);
        // Without readers nobody can be looking at the old values, so they are freed before the
        // read overwrites their pointers.
        free_setts_data(g->record, s.entries, s.entry_count);
    }
    int rc = read_setts_values(g->record, s.entries, s.entry_count, nullptr);
    if (rc == 0)
        rc = index_lists(g);
    return rc;
}

// Forgets the indexed elements of the current generation but keeps its record. The next
// get_enum_by_name then misses the index and reads fresh values, which is how changes arrive when
// elements are fetched one by one.
void release_all_locked(settings_handle *h)
{
    setts_generation *g = h->current;
    for (int i = 0; g != nullptr && i < g->list_count; ++i)
        drop_index(g->lists[i]);
}

// The generation must be in the older list: a null prev is taken to mean that it is the head.
void unlink_older(settings_handle *h, setts_generation *g)
{
    if (g->prev != nullptr)
        g->prev->next = g->next;
    else
        h->older = g->next;
    if (g->next != nullptr)
        g->next->prev = g->prev;
}

// Lowers the count of a detached element holding the record; frees it at 0.
bool release_detached(setts_named_list &l, const void *record)
{
    for (auto it = l.detached.begin(); it != l.detached.end(); ++it) {
        IndexedElement *el = *it;
        // Compared by pointer, because a newer element of the same name may have taken its place
        // in the index.
        if (el->record != record)
            continue;
        if (el->readers > 0)
            --el->readers;
        if (el->readers == 0) {
            // The erase invalidates the iterator, so the element pointer was saved before it and
            // the loop is left right after.
            l.detached.erase(it);
            free_element(el, l.nested);
        }
        return true;
    }
    return false;
}

// Writes one element back to the registry. If its table has a name slot, the list's key is passed
// as the path; otherwise the name is known just to the index and has to be joined to the key here.
int write_element(setts_named_list &l, IndexedElement *el)
{
    const setts_structure *nested = l.nested;
    bool named = nested->entry_count > 0 && nested->entries[0].name_kind != SETTS_KIND_NONE;
    CText path(named ? strdup(l.key) : setts_join_path(l.key, nullptr, el->name));
    if (!path)
        return SETTS_ENOMEM;
    return write_setts_values(el->record, nested->entries, nested->entry_count, path.get());
}

// The acquire load pairs with the release store in uninit_settings.
bool stop_requested(settings_handle *h)
{
    return __atomic_load_n(&h->stop, __ATOMIC_ACQUIRE) != 0;
}

void sleep_ms(int ms)
{
    // Splitting the time keeps the nanoseconds below one billion: 1000 ms becomes 1 s and 0 ns,
    // 1500 ms becomes 1 s and 500000000 ns.
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep writes the remaining time back into ts, so the
    // retry sleeps just the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Waits for the reload key to change, then either reloads everything or drops the index, and
// signals the pipe. A timeout just leads to another round, while other errors replace the
// notification handle.
void *settings_reload_thread(void *arg)
{
    auto *h = static_cast<settings_handle *>(arg);
    while (!stop_requested(h)) {
        xreg_notify_handle notify = __atomic_load_n(&h->notify, __ATOMIC_ACQUIRE);
        int rc;
        if (notify != nullptr) {
            rc = xreg_notify_wait(notify, kWaitMs, nullptr, nullptr, nullptr, nullptr);
        } else {
            sleep_ms(kWaitMs);
            // Stands for a failed wait, so that the branch below tries to place a new
            // notification. With the sleep before it, that happens about once a second while
            // placing keeps failing.
            rc = XREG_EUNKNOWN;
        }
        // Checked again because uninit_settings wakes the wait by writing the reload key. Without
        // this check that wake-up would start a reload during teardown.
        if (stop_requested(h))
            break;
        if (rc == 0) {
            // Held across the pipe write as well, since get_settings_notify_fd sets pipe_write
            // under the same lock.
            HandleLock lock(h);
            if (h->full_load)
                load_locked(h);
            else
                release_all_locked(h);
            // The write end does not block: a reader that has not drained
            // the pipe yet still has a reload to notice.
            if (h->pipe_write >= 0) {
                ssize_t n = write(h->pipe_write, "1", 1);
                (void)n;
            }
        } else if (rc != XREG_ETIMEOUT) {
            if (notify != nullptr)
                xreg_notify_cancel(notify);
            xreg_notify_handle again = XRegPlaceNotify(LOCAL_MACHINE, h->structure.reload_key, XRNT_KEYONLY);
            __atomic_store_n(&h->notify, again, __ATOMIC_RELEASE);
        }
    }
    return nullptr;
}

// Starts the reload thread once. A structure without a reload key, or a thread that is already
// running, counts as success, so repeated calls do no harm.
int init_reload_locked(settings_handle *h)
{
    const char *key = h->structure.reload_key;
    if (key == nullptr || h->thread_started)
        return 0;
    if (xreg_add_key(key) != 0)
        return 0;
    xreg_notify_handle notify = XRegPlaceNotify(LOCAL_MACHINE, key, XRNT_KEYONLY);
    if (notify == nullptr)
        return SETTS_EWRITE;
    // Published before the thread exists. Otherwise its first round could find null, sleep, and
    // place a second notification.
    __atomic_store_n(&h->notify, notify, __ATOMIC_RELEASE);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kReloadStack);
    int rc = pthread_create(&h->thread, &attr, settings_reload_thread, h);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // Undoes the publication as well, so that uninit_settings does not cancel the same handle
        // again.
        xreg_notify_cancel(notify);
        __atomic_store_n(&h->notify, static_cast<xreg_notify_handle>(nullptr), __ATOMIC_RELEASE);
        return SETTS_EINVAL;
    }
    h->thread_started = 1;
    return 0;
}

// Moves a descriptor to kMinNotifyFd or above.
int raise_fd(int fd)
{
    if (fd >= kMinNotifyFd)
        return fd;
    // The duplicate gets the lowest free number from the minimum up. Close-on-exec does not carry
    // over to a duplicate, so this variant sets it anew. The original is closed even if
    // duplication fails, which leaves the caller just the result to check.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, kMinNotifyFd);
    close(fd);
    return moved;
}

// Writing the key is the whole signal: reload threads that watch it wake up and refresh their
// handles.
int write_reload_key(const char *key)
{
    if (key == nullptr)
        return SETTS_EINVAL;
    return XRegSetValue(LOCAL_MACHINE, key, "1") == 0 ? 0 : SETTS_EWRITE;
}

} // namespace

namespace vt_settings {

namespace {

// Smallest slot that setts_validate accepts for a kind. Custom slots have no minimum because their
// layout is known to their handlers alone.
int min_slot_size(int kind)
{
    switch (kind) {
    case SETTS_KIND_NONE:
    case SETTS_KIND_CUSTOM:
        return 0;
    case SETTS_KIND_TEXT:
        return static_cast<int>(sizeof(char *));
    case SETTS_KIND_LIST:
        return static_cast<int>(sizeof(setts_list));
    case SETTS_KIND_NETWORK:
        return static_cast<int>(sizeof(setts_network));
    default:
        return 4;
    }
}

// Slot sizes of one table: the distance from each slot's offset to the next
// slot offset of the record, the last one's to the record size.
std::vector<int> slot_sizes(const setts_structure *s)
{
    struct Slot {
        int offset;
        int index; // entry * 2 + (0 name, 1 value)
    };
    std::vector<Slot> slots;
    for (int i = 0; i < s->entry_count; ++i) {
        const setts_entry &e = s->entries[i];
        if (e.name_kind != SETTS_KIND_NONE)
            slots.push_back({e.name_offset, i * 2});
        if (e.value_kind != SETTS_KIND_NONE)
            slots.push_back({e.value_offset, i * 2 + 1});
    }
    // Tables need not list their slots in offset order. With a record of 24 bytes and offsets 0, 8
    // and 20, the sizes come out as 8, 12 and 4. Of two slots at one offset, the earlier gets size
    // 0.
    std::stable_sort(slots.begin(), slots.end(), [](const Slot &a, const Slot &b) { return a.offset < b.offset; });
    // Two numbers for each entry, name first and then value. Sides without a slot keep 0.
    std::vector<int> sizes(static_cast<size_t>(s->entry_count) * 2, 0);
    for (size_t k = 0; k < slots.size(); ++k) {
        int end = k + 1 < slots.size() ? slots[k + 1].offset : s->record_size;
        sizes[static_cast<size_t>(slots[k].index)] = end - slots[k].offset;
    }
    return sizes;
}

} // namespace

// Fills the caller's slot_sizes arrays, nested tables first. An array needs room for two ints per
// entry, so 3 entries take 6. Tables without an array are skipped, and a table nested in itself is
// not entered again.
int setts_compute_slot_sizes(const setts_structure *s)
{
    for (int i = 0; i < s->entry_count; ++i) {
        const setts_structure *nested = s->entries[i].nested;
        if (s->entries[i].value_kind == SETTS_KIND_LIST && nested != nullptr && nested != s)
            setts_compute_slot_sizes(nested);
    }
    if (s->slot_sizes != nullptr) {
        std::vector<int> sizes = slot_sizes(s);
        std::copy(sizes.begin(), sizes.end(), s->slot_sizes);
    }
    return 0;
}

// Checks a table and, through its lists, the nested ones. Top-level tables face stricter rules:
// each entry there needs a key and a value, while nested entries may lack either.
int setts_validate(const setts_structure *s, bool top_level)
{
    if (s == nullptr || s->entries == nullptr || s->entry_count <= 0 || s->record_size <= 0 ||
        s->record_size % 4 != 0)
        return SETTS_EINVAL;
    // Computed afresh instead of read from slot_sizes, which may be null.
    std::vector<int> sizes = slot_sizes(s);
    for (int i = 0; i < s->entry_count; ++i) {
        const setts_entry &e = s->entries[i];
        for (int side = 0; side < 2; ++side) {
            int kind = side == 0 ? e.name_kind : e.value_kind;
            int offset = side == 0 ? e.name_offset : e.value_offset;
            if (kind < SETTS_KIND_NONE || kind > SETTS_KIND_NETWORK)
                return SETTS_EINVAL;
            if (kind == SETTS_KIND_NONE)
                continue;
            int size = sizes[static_cast<size_t>(i) * 2 + static_cast<size_t>(side)];
            // A last slot that starts beyond the record gets a negative size: offset 20 in a
            // 16-byte record gives -4, which fails even the zero minimum of custom slots.
            if (offset < 0 || size < min_slot_size(kind) || offset + size > s->record_size)
                return SETTS_EINVAL;
        }
        // Names belong to the first entry; write_element looks at entry 0 alone to tell whether a
        // table has one.
        if (e.name_kind != SETTS_KIND_NONE && i != 0)
            return SETTS_EINVAL;
        if (e.name_kind == SETTS_KIND_CUSTOM && (!e.name_load || !e.name_free || !e.name_store))
            return SETTS_EINVAL;
        if (e.value_kind == SETTS_KIND_CUSTOM && (!e.value_load || !e.value_free || !e.value_store))
            return SETTS_EINVAL;
        if (e.name_kind == SETTS_KIND_NONE && e.value_kind == SETTS_KIND_NONE)
            return SETTS_EINVAL;
        if (e.key != nullptr && e.key[0] == '\0')
            return SETTS_EINVAL;
        if (e.name_kind == SETTS_KIND_LIST)
            return SETTS_EINVAL;
        if (e.value_kind == SETTS_KIND_LIST) {
            if (e.key == nullptr || e.name_kind != SETTS_KIND_NONE)
                return SETTS_EINVAL;
            if (e.nested == nullptr || e.nested == s || setts_validate(e.nested, false) != 0)
                return SETTS_EINVAL;
        }
        if (top_level && (e.key == nullptr || e.value_kind == SETTS_KIND_NONE))
            return SETTS_EINVAL;
        // Plain values need a default text. Lists, custom values and entries that carry a name are
        // exempt.
        if (e.value_kind != SETTS_KIND_CUSTOM && e.value_kind != SETTS_KIND_LIST &&
            e.name_kind == SETTS_KIND_NONE && e.default_text == nullptr)
            return SETTS_EINVAL;
    }
    return 0;
}

} // namespace vt_settings

extern "C" {

// Prepares a handle whose record holds the defaults, without loading stored values or building the
// name index; load_settings does both. On failure after the handle has been cleared, current is
// null, which makes uninit_settings a no-op.
int init_settings(settings_handle *handle, const setts_structure *structure)
{
    if (handle == nullptr || structure == nullptr || structure->entries == nullptr ||
        structure->entry_count <= 0 || structure->record_size <= 0)
        return SETTS_EINVAL;
    vt_settings::setts_compute_slot_sizes(structure);
    if (vt_settings::setts_validate(structure, true) != 0)
        return SETTS_EINVAL;
    if (XRegInit2() != 0)
        return SETTS_EINIT;
    char *root = nullptr;
    // Reads the root key just to learn whether the registry answers; the value is thrown away.
    // From here on, each failing return undoes XRegInit2.
    if (XRegGetValue2(LOCAL_MACHINE, "/VTUX", &root, nullptr) != 0) {
        XRegUninit(LOCAL_MACHINE);
        return SETTS_ECONNECT;
    }
    free(root);
    // Overwrites whatever the handle held, so a handle in use has to go through uninit_settings
    // before it is initialised again.
    memset(static_cast<void *>(handle), 0, sizeof *handle);
    // Copies the structure but not what it points to: the entries, nested tables and key strings
    // must outlive the handle.
    handle->structure = *structure;
    // Zero is a valid descriptor, so the cleared handle would look as if its pipe were already
    // open.
    handle->pipe_read = -1;
    handle->pipe_write = -1;
    handle->current = new_generation(handle->structure);
    if (handle->current == nullptr) {
        XRegUninit(LOCAL_MACHINE);
        return SETTS_ENOMEM;
    }
    int rc = read_default_values(handle->current->record, structure->entries, structure->entry_count);
    if (rc != 0) {
        free_generation(handle->current, handle->structure);
        handle->current = nullptr;
        XRegUninit(LOCAL_MACHINE);
        return rc;
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so a thread that already holds the handle's mutex can call these functions
    // without blocking itself.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&handle->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return 0;
}

// Stops the thread, then frees every generation whether or not it has readers, so records and
// elements must not be used afterwards. A second call returns early because current is null.
void uninit_settings(settings_handle *handle)
{
    if (handle == nullptr || handle->current == nullptr)
        return;
    // Waits for a call in progress to finish. The lock is not kept, because the reload thread may
    // need it before it can end and be joined.
    pthread_mutex_lock(&handle->mutex);
    pthread_mutex_unlock(&handle->mutex);
    // Set before the key is written, so the thread finds the flag when that write wakes it.
    __atomic_store_n(&handle->stop, 1, __ATOMIC_RELEASE);
    if (handle->thread_started) {
        // Wakes the thread at once instead of after its wait times out.
        if (handle->structure.reload_key != nullptr)
            XRegSetValue(LOCAL_MACHINE, handle->structure.reload_key, "0");
        pthread_join(handle->thread, nullptr);
        handle->thread_started = 0;
    }
    // Read after the join, since the thread may have replaced the handle in its last rounds.
    xreg_notify_handle notify = __atomic_load_n(&handle->notify, __ATOMIC_ACQUIRE);
    if (notify != nullptr)
        xreg_notify_cancel(notify);
    handle->notify = nullptr;
    if (!handle->full_load)
        release_all_locked(handle);
    free_generation(handle->current, handle->structure);
    handle->current = nullptr;
    while (handle->older != nullptr) {
        setts_generation *g = handle->older;
        handle->older = g->next;
        free_generation(g, handle->structure);
    }
    if (handle->pipe_read >= 0)
        close(handle->pipe_read);
    if (handle->pipe_write >= 0)
        close(handle->pipe_write);
    handle->pipe_read = handle->pipe_write = -1;
    pthread_mutex_destroy(&handle->mutex);
    XRegUninit(LOCAL_MACHINE);
}

int load_settings(settings_handle *handle)
{
    if (handle == nullptr || handle->current == nullptr)
        return SETTS_EINVAL;
    HandleLock lock(handle);
    return load_locked(handle);
}

// Writes the caller's record out without touching the handle's own copy. Other handles learn of
// the new values when they load again, for instance after notify_reload_settings.
int store_settings(settings_handle *handle, const void *record)
{
    if (handle == nullptr || record == nullptr)
        return SETTS_EINVAL;
    HandleLock lock(handle);
    return write_setts_values(record, handle->structure.entries, handle->structure.entry_count, nullptr);
}

int remove_settings(settings_handle *handle, const void *record)
{
    if (handle == nullptr)
        return SETTS_EINVAL;
    HandleLock lock(handle);
    const setts_structure &s = handle->structure;
    if (record != nullptr)
        return setts_remove_values(record, s.entries, s.entry_count, nullptr);
    // Without a record, the key of each top-level entry is deleted. Results are ignored, so a key
    // that does not exist is no error.
    for (int i = 0; i < s.entry_count; ++i)
        if (s.entries[i].key != nullptr)
            XRegDelKey(LOCAL_MACHINE, s.entries[i].key);
    return 0;
}

// Gives back one read of a record. The current generation stays even with no readers left, while
// an older one is freed once neither its record nor any of its elements is held.
int release_settings(settings_handle *handle, const void *record)
{
    if (handle == nullptr || record == nullptr)
        return SETTS_EINVAL;
    HandleLock lock(handle);
    if (handle->current != nullptr && handle->current->record == record) {
        if (handle->current->readers > 0)
            --handle->current->readers;
        return 0;
    }
    for (setts_generation *g = handle->older; g != nullptr; g = g->next) {
        if (g->record != record)
            continue;
        if (g->readers > 0)
            --g->readers;
        if (!held(g)) {
            unlink_older(handle, g);
            free_generation(g, handle->structure);
        }
        return 0;
    }
    return SETTS_EINVAL;
}

// Returns the element's record from the index, or reads it from the registry and indexes it. A
// non-null result counts as one reader and has to be returned through release_enum_by_name with
// the same list id, name and record.
void *get_enum_by_name(settings_handle *handle, int list_id, const char *name)
{
    if (handle == nullptr || name == nullptr)
        return nullptr;
    HandleLock lock(handle);
    setts_named_list *l = find_list(handle->current, list_id);
    if (l == nullptr)
        return nullptr;
    auto *el = static_cast<IndexedElement *>(lh_lookup(l->index, name));
    if (el == nullptr) {
        // From now on a change just empties the index instead of loading the whole record, until
        // load_settings is called again.
        handle->full_load = 0;
        CText path(setts_join_path(l->key, nullptr, name));
        if (!path)
            return nullptr;
        char *probe = nullptr;
        // The key must exist; a name that is not stored ends in null here, before any record is
        // allocated.
        if (XRegGetValue2(LOCAL_MACHINE, path.get(), &probe, nullptr) != 0)
            return nullptr;
        free(probe);
        void *record = calloc(1, static_cast<size_t>(l->nested->record_size));
        if (record == nullptr)
            return nullptr;
        int rc = read_setts_values(record, l->nested->entries, l->nested->entry_count, path.get());
        if (rc < 0) {
            free_setts_data(record, l->nested->entries, l->nested->entry_count);
            free(record);
            return nullptr;
        }
        IndexedElement *added = nullptr;
        // Owned from here on, freed with the element when indexing fails.
        if (add_indexed(*l, name, record, true) != 0) {
            free_setts_data(record, l->nested->entries, l->nested->entry_count);
            free(record);
            return nullptr;
        }
        added = l->elements.back();
        el = static_cast<IndexedElement *>(lh_lookup(l->index, name));
        if (el != added)
            return nullptr;
    }
    ++el->readers;
    return el->record;
}

// Looks for the record in the current index, then among the current detached elements, then in
// older generations, since reloads may have moved it since it was fetched.
int release_enum_by_name(settings_handle *handle, int list_id, const char *name, const void *record)
{
    if (handle == nullptr || record == nullptr)
        return SETTS_EINVAL;
    HandleLock lock(handle);
    setts_named_list *l = find_list(handle->current, list_id);
    if (l != nullptr) {
        auto *el = name != nullptr ? static_cast<IndexedElement *>(lh_lookup(l->index, name)) : nullptr;
        // After a reload the name can lead to a newer element, so the record must match too.
        // Otherwise the wrong reader count would drop.
        if (el != nullptr && el->record == record) {
            if (el->readers > 0)
                --el->readers;
            return 0;
        }
        if (release_detached(*l, record))
            return 0;
    }
    for (setts_generation *g = handle->older; g != nullptr; g = g->next) {
        setts_named_list *old = find_list(g, list_id);
        if (old == nullptr || !release_detached(*old, record))
            continue;
        if (!held(g)) {
            unlink_older(handle, g);
            free_generation(g, handle->structure);
        }
        return 0;
    }
    return SETTS_ENOGROUP;
}

// Writes an element that is already in the index; one that has not been loaded or fetched gives
// SETTS_ENOGROUP instead of being read first.
int store_enum_by_name(settings_handle *handle, int list_id, const char *name)
{
    if (handle == nullptr || name == nullptr || name[0] == '\0')
        return SETTS_EINVAL;
    HandleLock lock(handle);
    setts_named_list *l = find_list(handle->current, list_id);
    if (l == nullptr)
        return SETTS_ENOHASH;
    auto *el = static_cast<IndexedElement *>(lh_lookup(l->index, name));
    if (el == nullptr)
        return SETTS_ENOGROUP;
    return write_element(*l, el);
}

// Carries on after a failed element and reports the first error: results of 0, 5 and 7 return 5
// with all three attempted.
int store_enum_all(settings_handle *handle)
{
    if (handle == nullptr)
        return SETTS_EINVAL;
    HandleLock lock(handle);
    int first_error = 0;
    setts_generation *g = handle->current;
    for (int i = 0; g != nullptr && i < g->list_count; ++i) {
        for (IndexedElement *el : g->lists[i].elements) {
            int rc = write_element(g->lists[i], el);
            if (rc != 0 && first_error == 0)
                first_error = rc;
        }
    }
    return first_error;
}

// Elements with readers are detached rather than freed, and go when their last reader returns
// them.
int release_enum_all(settings_handle *handle)
{
    if (handle == nullptr)
        return SETTS_EINVAL;
    HandleLock lock(handle);
    release_all_locked(handle);
    return 0;
}

int init_reload_settings(settings_handle *handle)
{
    if (handle == nullptr)
        return SETTS_EINVAL;
    HandleLock lock(handle);
    return init_reload_locked(handle);
}

// Returns a descriptor that becomes readable after a reload, creating the pipe on first use. The
// handle owns it and uninit_settings closes it. Error codes are positive too, which is why the
// read end is moved above their range.
int get_settings_notify_fd(settings_handle *handle)
{
    if (handle == nullptr)
        return SETTS_EINVAL;
    HandleLock lock(handle);
    if (handle->pipe_read >= 0)
        return handle->pipe_read;
    if (__atomic_load_n(&handle->notify, __ATOMIC_ACQUIRE) == nullptr && init_reload_locked(handle) != 0)
        return SETTS_EINVAL;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return SETTS_EINVAL;
    int read_end = raise_fd(fds[0]);
    // The reload thread writes while holding the lock, so a full pipe with a blocking write end
    // would stall it and all the calls that wait for the lock.
    if (read_end < 0 || fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
        if (read_end >= 0)
            close(read_end);
        close(fds[1]);
        return SETTS_EINVAL;
    }
    // Stored once both ends are ready, so a failed attempt leaves -1 behind and the next call
    // starts over.
    handle->pipe_read = read_end;
    handle->pipe_write = fds[1];
    return read_end;
}

int notify_reload_settings(settings_handle *handle)
{
    if (handle == nullptr)
        return SETTS_EINVAL;
    return write_reload_key(handle->structure.reload_key);
}

// For callers that have a structure but no handle.
int notify_reload_structure(const setts_structure *structure)
{
    if (structure == nullptr)
        return SETTS_EINVAL;
    return write_reload_key(structure->reload_key);
}

} // extern "C"
