// Typed big-endian properties, directory entries, the directory and the entry
// indexes of an archive.
#include <vtux/xar.h>

#include "core/base/byte_order.h"
#include "scripting/vfile/vt_fail.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

using vt_fail::fail;
using vt::get_be32;
using vt::get_be64;
using vt::put_be32;
using vt::put_be64;

namespace {

// The upper 16 bits of a tag give the payload's type, the lower ones tell properties of that type
// apart: 0xE7020001 gives 0xE702.
uint32_t kind_of(uint32_t tag)
{
    return tag >> 16;
}

// Relies on the kind values being one unbroken range. Callers that take only plain properties test
// for the entry kind separately.
bool known_kind(uint32_t tag)
{
    uint32_t kind = kind_of(tag);
    return kind >= XARPROP_KIND_INT && kind <= XARPROP_KIND_INTLIST;
}

// Keeps the tag and nulls the pointer, so clearing the same property twice frees nothing twice.
void clear_prop(xarprop *prop)
{
    free(prop->data);
    prop->data = nullptr;
    prop->length = 0;
    prop->intval = 0;
}

// Guards the typed setters and getters; a null property fails like one of the wrong kind.
int check_kind(const xarprop *prop, uint32_t kind)
{
    if (prop == nullptr || kind_of(prop->tag) != kind)
        return fail(VT_EINVAL);
    return 0;
}

// Replaces the payload with a copy of the bytes.
int set_bytes(xarprop *prop, const void *bytes, uint32_t length)
{
    unsigned char *copy = nullptr;
    if (length != 0) {
        copy = static_cast<unsigned char *>(malloc(length));
        if (copy == nullptr)
            return fail(VT_ENOMEM);
        memcpy(copy, bytes, length);
    }
    // The old payload goes only after the copy exists, so a failed allocation leaves the property
    // as it was and the bytes may even come from that payload. Length 0 ends with a null pointer.
    clear_prop(prop);
    prop->data = copy;
    prop->length = length;
    return 0;
}

// Overwrites the target without freeing anything, so it may be uninitialised but must not own a
// payload. After a failure it holds no payload.
int copy_prop(xarprop *to, const xarprop *from)
{
    to->tag = from->tag;
    to->intval = from->intval;
    to->data = nullptr;
    to->length = 0;
    // An integer lives in intval and has no payload to copy; its length is fixed at 8.
    if (kind_of(from->tag) == XARPROP_KIND_INT) {
        to->length = 8;
        return 0;
    }
    return set_bytes(to, from->data, from->length);
}

int write_all(VFILE *vf, const void *data, size_t length)
{
    // An empty payload may have a null pointer, so it counts as written without calling the
    // stream. Otherwise a short write is a failure.
    if (length == 0)
        return 0;
    return vfwrite(data, 1, length, vf) == static_cast<int64_t>(length) ? 0 : -1;
}

// A binary search, valid only while the list is sorted by tag; it leaves the last error alone.
xarprop *find(const xarproplist *list, uint32_t tag)
{
    if (list == nullptr || list->count == 0)
        return nullptr;
    xarprop *end = list->items + list->count;
    xarprop *at = std::lower_bound(list->items, end, tag,
                                   [](const xarprop &p, uint32_t t) { return p.tag < t; });
    // The search stops at the first tag not below the wanted one, which may be a larger tag or the
    // end.
    return at != end && at->tag == tag ? at : nullptr;
}

// Doubles from 8 until the need is met: 9 items in a full list of 8 give a capacity of 16. Growing
// may move the items, so pointers into the list do not survive an insertion.
int reserve_list(xarproplist *list, uint32_t needed)
{
    if (list->capacity >= needed)
        return 0;
    uint32_t capacity = list->capacity < 8 ? 8 : list->capacity * 2;
    while (capacity < needed)
        capacity *= 2;
    void *grown = realloc(list->items, capacity * sizeof(xarprop));
    if (grown == nullptr)
        return fail(VT_ENOMEM);
    list->items = static_cast<xarprop *>(grown);
    list->capacity = capacity;
    return 0;
}

// Leaves an empty list that can be filled again.
void clear_list(xarproplist *list)
{
    for (uint32_t i = 0; i < list->count; ++i)
        clear_prop(&list->items[i]);
    free(list->items);
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
}

// Adds or replaces a property, taking over its payload.
int list_take(xarproplist *list, xarprop *prop)
{
    // On success the payload belongs to the list and the caller must not free it; on failure it
    // still belongs to the caller.
    xarprop *present = find(list, prop->tag);
    if (present != nullptr) {
        clear_prop(present);
        *present = *prop;
        return 0;
    }
    // Room is made before the position is computed, because realloc may move the array.
    if (reserve_list(list, list->count + 1) != 0)
        return -1;
    xarprop *end = list->items + list->count;
    xarprop *at = std::lower_bound(list->items, end, prop->tag,
                                   [](const xarprop &p, uint32_t t) { return p.tag < t; });
    // Opens a gap at the sorted position: adding a type to uid, name moves only the name. The
    // ranges overlap, hence memmove; payload pointers move with their items.
    memmove(at + 1, at, static_cast<size_t>(end - at) * sizeof(xarprop));
    *at = *prop;
    ++list->count;
    return 0;
}

// Takes the payload in both outcomes: the list owns it on success, and it is freed on failure.
// Callers need no cleanup of their own.
int entry_set(xaradent *entry, xarprop *prop)
{
    int rc = list_take(&entry->properties, prop);
    if (rc != 0)
        clear_prop(prop);
    return rc;
}

void free_entry(xaradent *entry)
{
    if (entry == nullptr)
        return;
    clear_list(&entry->properties);
    free(entry);
}

int get_type(const xaradent *entry, uint64_t *type)
{
    return xaradent_propget_int(entry, XARPROP_TYPE, type);
}

// The directory must form a tree: every entry but the root names an earlier
// directory as its parent, and every listed child is an entry of that very
// directory, listed once. Ids therefore grow downwards and no cycle exists.
int check_tree(const xarad *dir)
{
    uint64_t type = 0;
    // Reads entry 0 at once, so the caller must rule out an empty directory first.
    if (get_type(dir->entries[0], &type) != 0 || type != VTXAR_ENTTYPE_DIRECTORY)
        return fail(VT_EINVAL);
    std::vector<bool> listed(dir->count, false);
    for (uint64_t k = 0; k < dir->count; ++k) {
        const xaradent *entry = dir->entries[k];
        if (k > 0) {
            // The bound is tested before the parent is used as an index. With parent < k, every
            // chain of parents moves to smaller ids and ends at the root; entry 1 naming parent 2
            // fails here.
            uint64_t parent = 0;
            if (xaradent_propget_int(entry, XARPROP_PUID, &parent) != 0 || parent >= k ||
                !xaradent_is_fsent_dir(dir->entries[parent]))
                return fail(VT_EINVAL);
            // The parent id is kept outside the property list as well, where xarad_link_last reads
            // it.
            dir->entries[k]->parent_id = parent;
        }
        const uint32_t *children = nullptr;
        uint32_t count = 0;
        // A missing list is normal for files and empty directories, though the failed look-up does
        // set the last error.
        if (xaradent_propget_intlist(entry, XARPROP_CHILDREN, &children, &count) != 0)
            continue;
        if (!xaradent_is_fsent_dir(entry))
            return fail(VT_EINVAL);
        for (uint32_t i = 0; i < count; ++i) {
            // Each id must name another entry than the root, lie inside the directory, be new and
            // point back to k. For the root of a two-entry directory, {0}, {7} and {1, 1} all
            // fail. The range test comes first because the id indexes both arrays.
            uint64_t child = children[i];
            uint64_t parent = 0;
            if (child == 0 || child >= dir->count || listed[child] ||
                xaradent_propget_int(dir->entries[child], XARPROP_PUID, &parent) != 0 || parent != k)
                return fail(VT_EINVAL);
            listed[child] = true;
        }
    }
    return 0;
}

} // namespace

extern "C" {

// Entries are refused because they are held in xaradent, not xarprop. Apart from integers, which
// start as 0 with length 8, the new property has an empty payload.
VT_EXPORT xarprop *xarprop_alloc(uint32_t tag)
{
    if (!known_kind(tag) || kind_of(tag) == XARPROP_KIND_ENTRY) {
        fail(VT_EINVAL);
        return nullptr;
    }
    auto *prop = static_cast<xarprop *>(calloc(1, sizeof(xarprop)));
    if (prop == nullptr) {
        fail(VT_ENOMEM);
        return nullptr;
    }
    prop->tag = tag;
    if (kind_of(tag) == XARPROP_KIND_INT)
        prop->length = 8;
    return prop;
}

// The narrower check comes first; xarprop_alloc then does the work.
VT_EXPORT xarprop *xarprop_intlist_alloc(uint32_t tag)
{
    if (kind_of(tag) != XARPROP_KIND_INTLIST) {
        fail(VT_EINVAL);
        return nullptr;
    }
    return xarprop_alloc(tag);
}

VT_EXPORT void xarprop_free(xarprop *prop)
{
    if (prop == nullptr)
        return;
    clear_prop(prop);
    free(prop);
}

VT_EXPORT int xarprop_intlist_add(xarprop *prop, uint32_t value)
{
    if (check_kind(prop, XARPROP_KIND_INTLIST) != 0)
        return -1;
    // Keeps the 32-bit byte length from wrapping around to a small value.
    if (prop->length > UINT32_MAX - 4)
        return fail(VT_ENOSPC);
    // The result goes to a separate pointer, so the old list stays valid when memory runs out.
    void *grown = realloc(prop->data, prop->length + 4u);
    if (grown == nullptr)
        return fail(VT_ENOMEM);
    prop->data = static_cast<unsigned char *>(grown);
    // Values are kept in the machine's byte order; they turn big-endian only in xarprop_to_file
    // and back in xarprop_from_buffer.
    memcpy(prop->data + prop->length, &value, 4);
    prop->length += 4;
    return 0;
}

// Hands out a pointer into the property, not a copy; a later add may move it. Either output may be
// null, and an empty list gives a null pointer and count 0.
VT_EXPORT int xarprop_intlist_get(const xarprop *prop, const uint32_t **values, uint32_t *count)
{
    if (check_kind(prop, XARPROP_KIND_INTLIST) != 0)
        return -1;
    if (values != nullptr)
        *values = reinterpret_cast<const uint32_t *>(prop->data);
    if (count != nullptr)
        *count = prop->length / 4;
    return 0;
}

VT_EXPORT int xarprop_setval_int(xarprop *prop, uint64_t value)
{
    if (check_kind(prop, XARPROP_KIND_INT) != 0)
        return -1;
    prop->intval = value;
    prop->length = 8;
    return 0;
}

VT_EXPORT int xarprop_setval_string(xarprop *prop, const char *text)
{
    if (check_kind(prop, XARPROP_KIND_STRING) != 0 || text == nullptr)
        return fail(VT_EINVAL);
    // The closing zero is part of the payload, and the limit leaves room for the 8-byte prefix
    // within 32 bits.
    size_t length = strlen(text) + 1;
    if (length > UINT32_MAX - 8)
        return fail(VT_EINVAL);
    return set_bytes(prop, text, static_cast<uint32_t>(length));
}

// Null bytes are accepted with length 0, which stores an empty value.
VT_EXPORT int xarprop_setval_bstring(xarprop *prop, const void *bytes, uint32_t length)
{
    if (check_kind(prop, XARPROP_KIND_BSTRING) != 0 || (bytes == nullptr && length != 0))
        return fail(VT_EINVAL);
    return set_bytes(prop, bytes, length);
}

// With a null output this only checks the kind.
VT_EXPORT int xarprop_getval_int(const xarprop *prop, uint64_t *value)
{
    if (check_kind(prop, XARPROP_KIND_INT) != 0)
        return -1;
    if (value != nullptr)
        *value = prop->intval;
    return 0;
}

VT_EXPORT int xarprop_getval_string(const xarprop *prop, const char **text)
{
    // A string property that was allocated but not yet set has no payload and fails here; an empty
    // string has its zero byte and passes.
    if (check_kind(prop, XARPROP_KIND_STRING) != 0 || prop->data == nullptr)
        return fail(VT_EINVAL);
    if (text != nullptr)
        *text = reinterpret_cast<const char *>(prop->data);
    return 0;
}

// Unlike the string getter, this accepts an empty value and then gives a null pointer with length
// 0. The bytes remain the property's own.
VT_EXPORT int xarprop_getval_bstring(const xarprop *prop, const unsigned char **bytes, uint32_t *length)
{
    if (check_kind(prop, XARPROP_KIND_BSTRING) != 0)
        return -1;
    if (bytes != nullptr)
        *bytes = prop->data;
    if (length != nullptr)
        *length = prop->length;
    return 0;
}

// Reads one item: a 4-byte tag, a 4-byte length and the payload. The target must be initialised,
// since its old payload is freed on success; on failure it is unchanged.
VT_EXPORT int xarprop_from_buffer(xarprop *prop, const unsigned char *buffer, size_t length, size_t *used)
{
    if (prop == nullptr || buffer == nullptr || length < 8)
        return fail(VT_EINVAL);
    uint32_t tag = get_be32(buffer);
    uint32_t n = get_be32(buffer + 4);
    // The subtraction cannot wrap because length is at least 8. With 9 bytes left and a stated
    // length of 50, 50 > 1 refuses the item.
    if (n > length - 8 || !known_kind(tag) || kind_of(tag) == XARPROP_KIND_ENTRY)
        return fail(VT_EINVAL);
    const unsigned char *payload = buffer + 8;
    xarprop parsed = {tag, n, 0, nullptr};
    switch (kind_of(tag)) {
    case XARPROP_KIND_INT:
        if (n != 8)
            return fail(VT_EINVAL);
        parsed.intval = get_be64(payload);
        break;
    case XARPROP_KIND_STRING:
        // The zero-length test must come first, or payload[n - 1] would read outside the payload.
        // The final zero lets getters hand the payload out as a C string.
        if (n == 0 || payload[n - 1] != 0)
            return fail(VT_EINVAL);
        if (set_bytes(&parsed, payload, n) != 0)
            return -1;
        break;
    case XARPROP_KIND_BSTRING:
        if (set_bytes(&parsed, payload, n) != 0)
            return -1;
        break;
    default: // integer list
        if (n % 4 != 0)
            return fail(VT_EINVAL);
        if (set_bytes(&parsed, payload, n) != 0)
            return -1;
        // set_bytes copied the big-endian words; each is rewritten in the machine's order, which
        // the list getter relies on.
        for (uint32_t i = 0; i < n; i += 4) {
            uint32_t value = get_be32(payload + i);
            memcpy(parsed.data + i, &value, 4);
        }
        break;
    }
    clear_prop(prop);
    *prop = parsed;
    // Tells the caller where the next item starts; it is at least 8, so a parsing loop moves
    // forward.
    if (used != nullptr)
        *used = 8 + static_cast<size_t>(n);
    return 0;
}

VT_EXPORT int xarprop_to_file(const xarprop *prop, VFILE *vf)
{
    if (prop == nullptr || vf == nullptr)
        return fail(VT_EINVAL);
    unsigned char head[16];
    put_be32(head, prop->tag);
    switch (kind_of(prop->tag)) {
    // Prefix and value fit in the 16-byte head and go out in one write.
    case XARPROP_KIND_INT:
        put_be32(head + 4, 8);
        put_be64(head + 8, prop->intval);
        return write_all(vf, head, 16);
    case XARPROP_KIND_INTLIST: {
        put_be32(head + 4, prop->length);
        if (write_all(vf, head, 8) != 0)
            return -1;
        // The words are converted in a separate buffer, so writing leaves the property unchanged.
        std::vector<unsigned char> words(prop->length);
        for (uint32_t i = 0; i + 4 <= prop->length; i += 4) {
            uint32_t value = 0;
            memcpy(&value, prop->data + i, 4);
            put_be32(words.data() + i, value);
        }
        return write_all(vf, words.data(), words.size());
    }
    case XARPROP_KIND_STRING:
    case XARPROP_KIND_BSTRING:
        put_be32(head + 4, prop->length);
        if (write_all(vf, head, 8) != 0)
            return -1;
        return write_all(vf, prop->data, prop->length);
    default:
        return fail(VT_EINVAL);
    }
}

// Must match what xarprop_to_file writes, prefix included, because xaradent_to_file states the
// total before the properties follow. A string "a" measures 8 + 2 = 10.
VT_EXPORT uint64_t xarprop_measure(const xarprop *prop)
{
    if (prop == nullptr)
        return 0;
    return 8 + static_cast<uint64_t>(kind_of(prop->tag) == XARPROP_KIND_INT ? 8 : prop->length);
}

VT_EXPORT xarproplist *xarproplist_alloc(void)
{
    auto *list = static_cast<xarproplist *>(calloc(1, sizeof(xarproplist)));
    if (list == nullptr)
        fail(VT_ENOMEM);
    return list;
}

VT_EXPORT void xarproplist_free(xarproplist *list)
{
    if (list == nullptr)
        return;
    clear_list(list);
    free(list);
}

VT_EXPORT int xarproplist_add(xarproplist *list, const xarprop *prop)
{
    if (list == nullptr || prop == nullptr || !known_kind(prop->tag))
        return fail(VT_EINVAL);
    // The list gets its own copy, so the caller keeps and still frees the property passed in.
    xarprop copy;
    if (copy_prop(&copy, prop) != 0)
        return -1;
    if (list_take(list, &copy) != 0) {
        clear_prop(&copy);
        return -1;
    }
    return 0;
}

// The result points into the list and stays its property; adding another item may move it.
VT_EXPORT xarprop *xarproplist_get(const xarproplist *list, uint32_t tag)
{
    xarprop *prop = find(list, tag);
    if (prop == nullptr)
        fail(VT_ENOENT);
    return prop;
}

// Parses every item of the buffer; the list ends sorted, each tag once.
VT_EXPORT int xarproplist_from_buff(xarproplist *list, const unsigned char *buffer, size_t length)
{
    if (list == nullptr || (buffer == nullptr && length != 0))
        return fail(VT_EINVAL);
    // Items are gathered in a separate list, so a failure halfway leaves the caller's list as it
    // was.
    xarproplist parsed = {nullptr, 0, 0};
    size_t at = 0;
    while (at < length) {
        xarprop prop = {0, 0, 0, nullptr};
        size_t used = 0;
        if (xarprop_from_buffer(&prop, buffer + at, length - at, &used) != 0 ||
            reserve_list(&parsed, parsed.count + 1) != 0) {
            // This item is not in the list yet and has to be cleared on its own, for instance when
            // only the list's growth failed.
            clear_prop(&prop);
            clear_list(&parsed);
            return -1;
        }
        parsed.items[parsed.count++] = prop;
        at += used;
    }
    // Items are appended in file order, and find needs them in tag order.
    std::stable_sort(parsed.items, parsed.items + parsed.count,
                     [](const xarprop &a, const xarprop &b) { return a.tag < b.tag; });
    // After sorting, equal tags are neighbours, so one pass finds them. A repeated tag in the
    // bytes is an error here, whereas list_take would replace the first.
    for (uint32_t i = 1; i < parsed.count; ++i) {
        if (parsed.items[i].tag == parsed.items[i - 1].tag) {
            clear_list(&parsed);
            return fail(VT_EINVAL);
        }
    }
    clear_list(list);
    *list = parsed;
    return 0;
}

// Writes in list order, so the bytes come out sorted by tag. A failure may leave earlier items
// already written.
VT_EXPORT int xarproplist_to_file(const xarproplist *list, VFILE *vf)
{
    if (list == nullptr || vf == nullptr)
        return fail(VT_EINVAL);
    for (uint32_t i = 0; i < list->count; ++i)
        if (xarprop_to_file(&list->items[i], vf) != 0)
            return -1;
    return 0;
}

VT_EXPORT uint64_t xarproplist_measure(const xarproplist *list)
{
    uint64_t total = 0;
    if (list != nullptr)
        for (uint32_t i = 0; i < list->count; ++i)
            total += xarprop_measure(&list->items[i]);
    return total;
}

VT_EXPORT int xaradent_propset_int(xaradent *entry, uint32_t tag, uint64_t value)
{
    if (entry == nullptr || kind_of(tag) != XARPROP_KIND_INT)
        return fail(VT_EINVAL);
    // An integer carries no payload, so the property can be built in place without allocating.
    xarprop prop = {tag, 8, value, nullptr};
    return entry_set(entry, &prop);
}

VT_EXPORT int xaradent_propset_string(xaradent *entry, uint32_t tag, const char *text)
{
    if (entry == nullptr || kind_of(tag) != XARPROP_KIND_STRING || text == nullptr)
        return fail(VT_EINVAL);
    xarprop prop = {tag, 0, 0, nullptr};
    if (xarprop_setval_string(&prop, text) != 0)
        return -1;
    return entry_set(entry, &prop);
}

VT_EXPORT int xaradent_propset_bstring(xaradent *entry, uint32_t tag, const void *bytes, uint32_t length)
{
    if (entry == nullptr || kind_of(tag) != XARPROP_KIND_BSTRING)
        return fail(VT_EINVAL);
    xarprop prop = {tag, 0, 0, nullptr};
    if (xarprop_setval_bstring(&prop, bytes, length) != 0)
        return -1;
    return entry_set(entry, &prop);
}

// Appends one value to the list instead of replacing it, and creates the list with the first
// value.
VT_EXPORT int xaradent_propset_intlist(xaradent *entry, uint32_t tag, uint32_t value)
{
    if (entry == nullptr || kind_of(tag) != XARPROP_KIND_INTLIST)
        return fail(VT_EINVAL);
    xarprop *present = find(&entry->properties, tag);
    // The stored property is extended in place; if that fails, the earlier values remain.
    if (present != nullptr)
        return xarprop_intlist_add(present, value);
    xarprop prop = {tag, 0, 0, nullptr};
    if (xarprop_intlist_add(&prop, value) != 0)
        return -1;
    return entry_set(entry, &prop);
}

VT_EXPORT xarprop *xaradent_propget(const xaradent *entry, uint32_t tag)
{
    if (entry == nullptr) {
        fail(VT_EINVAL);
        return nullptr;
    }
    return xarproplist_get(&entry->properties, tag);
}

// A tag of another kind gives VT_EINVAL before the look-up, and a missing one VT_ENOENT, so
// callers can tell misuse from absence.
VT_EXPORT int xaradent_propget_int(const xaradent *entry, uint32_t tag, uint64_t *value)
{
    if (kind_of(tag) != XARPROP_KIND_INT)
        return fail(VT_EINVAL);
    xarprop *prop = xaradent_propget(entry, tag);
    return prop != nullptr ? xarprop_getval_int(prop, value) : -1;
}

VT_EXPORT int xaradent_propget_string(const xaradent *entry, uint32_t tag, const char **text)
{
    if (kind_of(tag) != XARPROP_KIND_STRING)
        return fail(VT_EINVAL);
    xarprop *prop = xaradent_propget(entry, tag);
    return prop != nullptr ? xarprop_getval_string(prop, text) : -1;
}

VT_EXPORT int xaradent_propget_bstring(const xaradent *entry, uint32_t tag, const unsigned char **bytes,
                                       uint32_t *length)
{
    if (kind_of(tag) != XARPROP_KIND_BSTRING)
        return fail(VT_EINVAL);
    xarprop *prop = xaradent_propget(entry, tag);
    return prop != nullptr ? xarprop_getval_bstring(prop, bytes, length) : -1;
}

VT_EXPORT int xaradent_propget_intlist(const xaradent *entry, uint32_t tag, const uint32_t **values,
                                       uint32_t *count)
{
    if (kind_of(tag) != XARPROP_KIND_INTLIST)
        return fail(VT_EINVAL);
    xarprop *prop = xaradent_propget(entry, tag);
    return prop != nullptr ? xarprop_intlist_get(prop, values, count) : -1;
}

// Changes only a property the entry already has; a missing one stays missing and gives VT_ENOENT.
VT_EXPORT int xaradent_setval_int(xaradent *entry, uint32_t tag, uint64_t value)
{
    xarprop *prop = xaradent_propget(entry, tag);
    return prop != nullptr ? xarprop_setval_int(prop, value) : -1;
}

VT_EXPORT int xaradent_setval_string(xaradent *entry, uint32_t tag, const char *text)
{
    xarprop *prop = xaradent_propget(entry, tag);
    return prop != nullptr ? xarprop_setval_string(prop, text) : -1;
}

VT_EXPORT int xaradent_setval_bstring(xaradent *entry, uint32_t tag, const void *bytes, uint32_t length)
{
    xarprop *prop = xaradent_propget(entry, tag);
    return prop != nullptr ? xarprop_setval_bstring(prop, bytes, length) : -1;
}

// Replaces the entry's properties, so the entry must be initialised; if parsing fails it keeps the
// old ones.
VT_EXPORT int xaradent_from_buffer(xaradent *entry, const unsigned char *buffer, size_t length, size_t *used)
{
    if (entry == nullptr || buffer == nullptr || length < 8)
        return fail(VT_EINVAL);
    uint32_t tag = get_be32(buffer);
    uint32_t n = get_be32(buffer + 4);
    if (tag != XARPROP_ENTRY || n > length - 8)
        return fail(VT_EINVAL);
    if (xarproplist_from_buff(&entry->properties, buffer + 8, n) != 0)
        return -1;
    entry->tag = tag;
    entry->length = n;
    // Without a uid property the entry keeps the id it already had.
    uint64_t id = 0;
    if (xaradent_propget_int(entry, XARPROP_UID, &id) == 0)
        entry->id = id;
    if (used != nullptr)
        *used = 8 + static_cast<size_t>(n);
    return 0;
}

VT_EXPORT int xaradent_to_file(xaradent *entry, VFILE *vf)
{
    if (entry == nullptr || vf == nullptr)
        return fail(VT_EINVAL);
    // The length precedes the properties in the stream, so it is measured before anything is
    // written, and a total beyond 32 bits fails with no output.
    uint64_t length = xarproplist_measure(&entry->properties);
    if (length > UINT32_MAX)
        return fail(VT_EINVAL);
    entry->length = static_cast<uint32_t>(length);
    unsigned char head[8];
    put_be32(head, XARPROP_ENTRY);
    put_be32(head + 4, entry->length);
    if (write_all(vf, head, 8) != 0)
        return -1;
    return xarproplist_to_file(&entry->properties, vf);
}

VT_EXPORT int xaradent_is_fsent_dir(const xaradent *entry)
{
    // Uses find instead of a getter so that a missing type simply means no and leaves the last
    // error alone.
    xarprop *prop = entry != nullptr ? find(&entry->properties, XARPROP_TYPE) : nullptr;
    return prop != nullptr && kind_of(prop->tag) == XARPROP_KIND_INT && prop->intval == VTXAR_ENTTYPE_DIRECTORY;
}

VT_EXPORT int xarad_init(xarad *dir)
{
    if (dir == nullptr)
        return fail(VT_EINVAL);
    // Overwrites the structure without freeing, so it may be uninitialised but must not hold
    // entries.
    memset(dir, 0, sizeof *dir);
    // The first allocation gets id 0, which the root must have.
    xaradent *root = xarad_adent_alloc(dir);
    if (root == nullptr || xaradent_propset_int(root, XARPROP_UID, 0) != 0 ||
        xaradent_propset_int(root, XARPROP_TYPE, VTXAR_ENTTYPE_DIRECTORY) != 0) {
        xarad_destroy(dir);
        return -1;
    }
    dir->root = root;
    return 0;
}

// Frees the entries too, so pointers to them held elsewhere, as in an index, become invalid. The
// zeroed structure can be destroyed again or reused.
VT_EXPORT void xarad_destroy(xarad *dir)
{
    if (dir == nullptr)
        return;
    for (uint64_t i = 0; i < dir->count; ++i)
        free_entry(dir->entries[i]);
    free(dir->entries);
    memset(dir, 0, sizeof *dir);
}

VT_EXPORT xaradent *xarad_adent_alloc(xarad *dir)
{
    if (dir == nullptr) {
        fail(VT_EINVAL);
        return nullptr;
    }
    // Growth moves only the array of pointers; each entry is its own allocation, so entry pointers
    // handed out earlier stay valid.
    if (dir->count == dir->capacity) {
        uint64_t capacity = dir->capacity < 16 ? 16 : dir->capacity * 2;
        void *grown = realloc(dir->entries, capacity * sizeof(xaradent *));
        if (grown == nullptr) {
            fail(VT_ENOMEM);
            return nullptr;
        }
        dir->entries = static_cast<xaradent **>(grown);
        dir->capacity = capacity;
    }
    auto *entry = static_cast<xaradent *>(calloc(1, sizeof(xaradent)));
    if (entry == nullptr) {
        fail(VT_ENOMEM);
        return nullptr;
    }
    entry->tag = XARPROP_ENTRY;
    // next_id moves in step with count, which makes an entry's id equal its position;
    // xarad_adent_get depends on this.
    entry->id = dir->next_id++;
    dir->entries[dir->count++] = entry;
    return entry;
}

VT_EXPORT xaradent *xarad_adent_get(const xarad *dir, uint64_t id)
{
    if (dir == nullptr || id >= dir->count) {
        fail(VT_ENOENT);
        return nullptr;
    }
    // The id is used directly as an index, with no search.
    return dir->entries[id];
}

// Creates the entry with its uid and parent, but does not list it in the parent; xarad_link_last
// does that as a separate step.
VT_EXPORT xaradent *xarad_adent_add_fsent(xarad *dir, const xaradent *parent)
{
    if (dir == nullptr || parent == nullptr) {
        fail(VT_EINVAL);
        return nullptr;
    }
    uint64_t parent_id = parent->id;
    xaradent *entry = xarad_adent_alloc(dir);
    if (entry == nullptr)
        return nullptr;
    entry->parent_id = parent_id;
    if (xaradent_propset_int(entry, XARPROP_UID, entry->id) != 0 ||
        xaradent_propset_int(entry, XARPROP_PUID, parent_id) != 0) {
        // Removes the half-made entry and gives its id back.
        xarad_trim_last(dir);
        return nullptr;
    }
    return entry;
}

VT_EXPORT int xarad_link_last(xarad *dir)
{
    if (dir == nullptr || dir->count < 2)
        return fail(VT_EINVAL);
    // Works on the newest entry only, so it must be called before another one is added.
    xaradent *last = dir->entries[dir->count - 1];
    xaradent *parent = xarad_adent_get(dir, last->parent_id);
    // Children lists hold 32-bit ids, so a larger id cannot be stored.
    if (parent == nullptr || last->id > UINT32_MAX)
        return fail(VT_EINVAL);
    return xaradent_propset_intlist(parent, XARPROP_CHILDREN, static_cast<uint32_t>(last->id));
}

// The root cannot be trimmed, hence the minimum of 2. Only the entry goes: a children list that
// already names it is not changed here.
VT_EXPORT int xarad_trim_last(xarad *dir)
{
    if (dir == nullptr || dir->count < 2)
        return fail(VT_EINVAL);
    free_entry(dir->entries[--dir->count]);
    // The next entry takes the freed id, keeping ids equal to positions.
    dir->next_id = dir->count;
    return 0;
}

// Entries go out by position, the order in which xarad_from_buffer expects their uids.
VT_EXPORT int xarad_to_file(xarad *dir, VFILE *vf)
{
    if (dir == nullptr || vf == nullptr)
        return fail(VT_EINVAL);
    for (uint64_t i = 0; i < dir->count; ++i)
        if (xaradent_to_file(dir->entries[i], vf) != 0)
            return -1;
    return 0;
}

VT_EXPORT int xarad_from_buffer(xarad *dir, const unsigned char *buffer, size_t length)
{
    if (dir == nullptr || buffer == nullptr)
        return fail(VT_EINVAL);
    // The new directory is built apart, and the caller's one is replaced only when all checks have
    // passed.
    xarad parsed;
    memset(&parsed, 0, sizeof parsed);
    size_t at = 0;
    while (at < length) {
        xaradent *entry = xarad_adent_alloc(&parsed);
        size_t used = 0;
        uint64_t id = 0;
        if (entry == nullptr || xaradent_from_buffer(entry, buffer + at, length - at, &used) != 0) {
            xarad_destroy(&parsed);
            // A failed allocation of the entry keeps its own error; a failure while parsing it is
            // reported as VT_EINVAL.
            return entry == nullptr ? -1 : fail(VT_EINVAL);
        }
        // Each entry after the first must carry a uid equal to its position: a second entry with
        // uid 5 is refused. The first is the root by position and gets id 0.
        uint64_t k = parsed.count - 1;
        if (k > 0 && (xaradent_propget_int(entry, XARPROP_UID, &id) != 0 || id != k)) {
            xarad_destroy(&parsed);
            return fail(VT_EINVAL);
        }
        entry->id = k;
        at += used;
    }
    // An empty buffer yields no entries and is refused before check_tree would read entry 0.
    if (parsed.count == 0 || check_tree(&parsed) != 0) {
        xarad_destroy(&parsed);
        return fail(VT_EINVAL);
    }
    parsed.root = parsed.entries[0];
    // Frees what the caller's directory held, so it must be initialised, if only with zeros; old
    // entry pointers are invalid from here on.
    xarad_destroy(dir);
    *dir = parsed;
    return 0;
}

} // extern "C"
