// Item metadata: a typed-element container of parameters kept sorted by id,
// and the list of infected objects, with their stream forms. Both come from
// item files, which hold what was caught: every read is bounded.
#include "core/base/byte_order.h"

#include <vtux/quarantine.h>
#include <vtux/tlist.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

// Keeps typed parameters and infected-object records in tlist containers and moves them to and
// from byte streams. The container does the generic work and calls back into this code to compare,
// release, size, write and read an element. A parameter's id carries its type, and that type
// selects the value field, the stream layout and the way the value is freed. An object list can
// itself be a parameter's value, so streaming a set runs a second, nested container stream inside
// the element callback. Once added, texts, records and lists belong to their container and go when
// it is destroyed.
struct lq_objinfo_list {
    tlist *items;
    // Index of the entry lq_objinfo_list_next hands out next; it stops at the item count.
    uint32_t cursor;
};

namespace {

// Sizes of one element as the stream forms name them.
constexpr int kFiledataStreamSize = 8;
constexpr int kObjinfoStreamSize = 16;
// A set holds a handful of parameters; the container re-sorts on every
// insertion, so a stream claiming thousands is refused before reading.
constexpr uint32_t kMaxParams = 1024;

uint32_t type_of(uint32_t id)
{
    // The type is part of the id itself, so no separate tag is stored and changing an id's type
    // bits would change how its value is read and freed.
    return id & VTQ_PARAMTYPE_MASK;
}

char *copy_text(const char *text)
{
    if (text == nullptr)
        return nullptr;
    size_t n = strlen(text);
    auto *copy = static_cast<char *>(malloc(n + 1));
    if (copy != nullptr)
        memcpy(copy, text, n + 1);
    return copy;
}

void free_objinfo_texts(lq_objinfo *info)
{
    free(info->virus_name);
    free(info->object_name);
    free(info->status);
    free(info->action);
}

void release_objinfo(void *element)
{
    auto *info = static_cast<lq_objinfo *>(element);
    free_objinfo_texts(info);
    free(info);
}

// Frees what a parameter owns, leaving the element itself.
void release_value(lq_param *p)
{
    switch (type_of(p->id)) {
    case VTQ_PT_STRING:
        free(p->value.text);
        break;
    case VTQ_PT_LIST:
        if (p->id == QPN_LS_OBJINFO)
            lq_objinfo_list_destroy(p->value.list);
        break;
    case VTQ_PT_STRUCT:
        free(p->value.pointer);
        break;
    default:
        break;
    }
    p->value.pointer = nullptr;
}

void release_param(void *element)
{
    release_value(static_cast<lq_param *>(element));
    free(element);
}

// The arguments point at slots that hold node pointers, so it takes two steps to reach the
// element: slot to node, node to parameter.
int compare_params(const void *a, const void *b)
{
    auto *pa = static_cast<const lq_param *>((*static_cast<tlist_node *const *>(a))->element);
    auto *pb = static_cast<const lq_param *>((*static_cast<tlist_node *const *>(b))->element);
    // By id; a plain comparison stays consistent for ids from a stream too.
    return pa->id < pb->id ? -1 : pa->id > pb->id ? 1 : 0;
}

// Stream size of a text: its bytes plus 4, without the terminator, so "abc" gives 7. Null counts
// as empty and gives 4. The limit of INT_MAX / 2 keeps the addition from overflowing.
int text_size(const char *text)
{
    size_t n = text ? strlen(text) : 0;
    return n > INT_MAX / 2 ? -1 : static_cast<int>(n) + 4;
}

// Null is written as an empty text, which matches the 4 bytes text_size reserves for it.
int write_text(unsigned char **cursor, const char *text, int *available)
{
    return stream_write_string(cursor, text ? text : "", available);
}

// One callback serves three jobs: mode 0 without a second pointer returns the size, mode 0 with
// one writes the element there, and mode 1 reads. The arguments swap roles: first is the element
// when sizing or writing, but the bytes when reading. The four texts must be written and read in
// the same order.
int lq_objinfo_list_element_io(void *first, void *second, int n, int mode)
{
    if (mode == 0 && second == nullptr) {
        auto *e = static_cast<lq_objinfo *>(first);
        int a = text_size(e->virus_name), b = text_size(e->object_name), c = text_size(e->status),
            d = text_size(e->action);
        // Each size may be near INT_MAX / 2, so four of them can exceed an int; the sum is checked
        // in 64 bits before it is made as an int. Texts "abc", "", "" and null give 7 + 4 + 4 + 4
        // = 19.
        if (a < 0 || b < 0 || c < 0 || d < 0 || int64_t(a) + b + c + d > INT_MAX)
            return -1;
        return a + b + c + d;
    }
    if (mode == 0) {
        auto *e = static_cast<lq_objinfo *>(first);
        auto *out = static_cast<unsigned char *>(second);
        int left = n;
        if (write_text(&out, e->virus_name, &left) < 0 || write_text(&out, e->object_name, &left) < 0 ||
            write_text(&out, e->status, &left) < 0 || write_text(&out, e->action, &left) < 0)
            return -1;
        return n - left;
    }
    if (mode == 1) {
        const auto *in = static_cast<const unsigned char *>(first);
        auto *e = static_cast<lq_objinfo *>(second);
        int left = n;
        if (stream_read_string(&in, &e->virus_name, &left) < 0 || stream_read_string(&in, &e->object_name, &left) < 0 ||
            stream_read_string(&in, &e->status, &left) < 0 || stream_read_string(&in, &e->action, &left) < 0) {
            free_objinfo_texts(e);
            return -1;
        }
        return n - left;
    }
    return -1;
}

// Follows the same mode convention for parameters. The stream form is the id in 4 bytes, then the
// value, so an integer takes 8 bytes and the text "abc" takes 4 + 7 = 11.
int lq_filedata_element_io(void *first, void *second, int n, int mode)
{
    if (mode == 0 && second == nullptr) {
        auto *p = static_cast<lq_param *>(first);
        switch (type_of(p->id)) {
        case VTQ_PT_INT:
            return 8;
        case VTQ_PT_STRING: {
            int t = text_size(p->value.text);
            return t < 0 ? -1 : 4 + t;
        }
        case VTQ_PT_LIST: {
            if (p->id != QPN_LS_OBJINFO || p->value.list == nullptr)
                return -1;
            int inner = tlist_stream(p->value.list->items, nullptr, 0, 0);
            // The nested list reports its own size; the bound leaves room for the 4 bytes of the
            // id.
            return inner < 0 || inner > INT_MAX - 4 ? -1 : 4 + inner;
        }
        default:
            return -1;
        }
    }
    if (mode == 0) {
        auto *p = static_cast<lq_param *>(first);
        auto *out = static_cast<unsigned char *>(second);
        int left = n;
        if (stream_write_u32(&out, p->id, &left) < 0)
            return -1;
        switch (type_of(p->id)) {
        case VTQ_PT_INT:
            return stream_write_u32(&out, static_cast<uint32_t>(p->value.integer), &left) < 0 ? -1 : n - left;
        case VTQ_PT_STRING:
            return write_text(&out, p->value.text, &left) < 0 ? -1 : n - left;
        case VTQ_PT_LIST: {
            void *inner = nullptr;
            // The list is streamed into a temporary block first and then copied behind the id, so
            // the copy is bounded by the space left. The block is freed whether or not the copy
            // succeeded.
            int length = p->value.list ? tlist_stream(p->value.list->items, &inner, 0, 0) : -1;
            int rc = length < 0 ? -1 : stream_write_bytes(&out, inner, length, &left);
            free(inner);
            return rc < 0 ? -1 : n - left;
        }
        default:
            return -1;
        }
    }
    if (mode == 1) {
        const auto *in = static_cast<const unsigned char *>(first);
        auto *p = static_cast<lq_param *>(second);
        int left = n;
        // The id has to come first, because its type decides how the remaining bytes are read.
        if (stream_read_u32(&in, &p->id, &left) < 0)
            return -1;
        switch (type_of(p->id)) {
        case VTQ_PT_INT: {
            uint32_t v = 0;
            if (stream_read_u32(&in, &v, &left) < 0)
                return -1;
            p->value.integer = static_cast<int32_t>(v);
            return 0;
        }
        case VTQ_PT_STRING:
            return stream_read_string(&in, &p->value.text, &left) < 0 ? -1 : 0;
        case VTQ_PT_LIST: {
            if (p->id != QPN_LS_OBJINFO)
                return -1;
            lq_objinfo_list *list = lq_objinfo_list_create();
            void *bytes = const_cast<unsigned char *>(in);
            // The nested read is limited to what is left of this element after the id, so an inner
            // list cannot claim bytes of the next parameter. On failure the partly filled list is
            // destroyed and never attached to the parameter.
            if (list == nullptr || tlist_stream(list->items, &bytes, left, 1) < 0) {
                lq_objinfo_list_destroy(list);
                return -1;
            }
            p->value.list = list;
            return 0;
        }
        default:
            return 0; // kept with its id and no value; the container skips its bytes
        }
    }
    return -1;
}

tlist *new_set()
{
    tlist *set = tlist_create(sizeof(lq_param), compare_params, release_param, lq_filedata_element_io);
    if (set != nullptr)
        tlist_set_stream_element_size(set, kFiledataStreamSize);
    return set;
}

// A value for a parameter of the id's type: a text is copied, a list taken.
bool make_value(uint32_t id, const void *value, lq_param &p)
{
    switch (type_of(id)) {
    case VTQ_PT_INT:
        // The integer travels in the pointer itself and is not dereferenced: a caller passes 5 as
        // a pointer with the value 5. Only the low 32 bits are kept.
        p.value.integer = static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
        return true;
    case VTQ_PT_STRING:
        p.value.text = copy_text(static_cast<const char *>(value));
        // A null text is accepted and stored as null; a null copy counts as failure only when
        // there was a text to copy.
        return p.value.text != nullptr || value == nullptr;
    case VTQ_PT_LIST:
        if (id != QPN_LS_OBJINFO)
            return false;
        p.value.list = static_cast<lq_objinfo_list *>(const_cast<void *>(value));
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" {

lq_filedata *lq_filedata_create(void)
{
    return new_set();
}

void lq_filedata_destroy(lq_filedata *set)
{
    tlist_destroy(set);
}

// The comparison looks at the id alone, so a key with nothing else filled in is enough. The result
// is the set's own element, not a copy, and must not be freed by the caller.
lq_param *lq_filedata_get_param(lq_filedata *set, uint32_t id)
{
    lq_param key{};
    key.id = id;
    tlist_node *node = tlist_find(set, &key);
    return node == nullptr ? nullptr : static_cast<lq_param *>(node->element);
}

// Replaces the value of a parameter already in the set; a missing id returns -1 and is not added.
int lq_filedata_set_param(lq_filedata *set, uint32_t id, const void *value)
{
    lq_param *p = lq_filedata_get_param(set, id);
    if (p == nullptr)
        return -1;
    uint32_t type = type_of(id);
    // Unsupported types are refused before the release below, so the old value survives such a
    // call.
    if (type != VTQ_PT_INT && type != VTQ_PT_STRING && id != QPN_LS_OBJINFO)
        return -1;
    release_value(p);
    return make_value(id, value, *p) ? 0 : -1;
}

int lq_filedata_add_param(lq_filedata *set, uint32_t id, const void *value)
{
    if (set == nullptr)
        return -1;
    auto *p = static_cast<lq_param *>(calloc(1, sizeof(lq_param)));
    if (p == nullptr)
        return -1;
    p->id = id;
    if (!make_value(id, value, *p)) {
        free(p);
        return -1;
    }
    if (tlist_add(set, p) == nullptr) {
        // Only a text was copied here and needs freeing. A list still belongs to the caller when
        // adding fails; it passes to the set only on success.
        if (type_of(id) == VTQ_PT_STRING)
            free(p->value.text);
        free(p);
        return -1;
    }
    return 0;
}

int lq_filedata_tostream(lq_filedata *set, unsigned char **buffer, int32_t *length)
{
    if (set == nullptr || buffer == nullptr || length == nullptr || *length < 0)
        return -1;
    // Streamed into a buffer of its own, so that a failure never frees
    // the caller's.
    void *fresh = nullptr;
    int n = tlist_stream(set, &fresh, 0, 0);
    // The sum is taken in 64 bits so that the check itself cannot overflow.
    if (n < 0 || int64_t(*length) + n > INT32_MAX) {
        free(fresh);
        return -1;
    }
    if (*buffer != nullptr) {
        auto *grown = static_cast<unsigned char *>(realloc(*buffer, size_t(n)));
        if (grown == nullptr) {
            free(fresh);
            return -1;
        }
        memcpy(grown, fresh, size_t(n));
        free(fresh);
        *buffer = grown;
    } else {
        *buffer = static_cast<unsigned char *>(fresh);
    }
    *length += n;
    return 0;
}

lq_filedata *lq_filedata_fromstream(const unsigned char *buffer, int32_t length)
{
    // The element count sits big-endian in bytes 4 to 7, so at least 8 bytes are needed before it
    // can be read.
    if (buffer == nullptr || length < 8)
        return nullptr;
    uint32_t count = vt::get_be32(buffer + 4);
    if (count > kMaxParams)
        return nullptr;
    lq_filedata *set = new_set();
    void *bytes = const_cast<unsigned char *>(buffer);
    if (set == nullptr || tlist_stream(set, &bytes, length, 1) < 0) {
        tlist_destroy(set);
        return nullptr;
    }
    return set;
}

// Prints nothing: it returns the number of parameters, 0 for a null set, and ignores the second
// argument.
int lq_filedata_display(lq_filedata *set, int)
{
    return set == nullptr ? 0 : set->count;
}

lq_objinfo *lq_mkobjinfo_4p(const char *virus_name, const char *object_name, const char *status,
                            const char *action)
{
    auto *e = static_cast<lq_objinfo *>(calloc(1, sizeof(lq_objinfo)));
    if (e == nullptr)
        return nullptr;
    e->virus_name = copy_text(virus_name ? virus_name : "");
    e->object_name = copy_text(object_name ? object_name : "");
    e->status = copy_text(status ? status : "");
    e->action = copy_text(action ? action : "");
    // Null arguments were turned into empty texts above, so a null field here can only mean a
    // failed allocation. The record came zeroed from calloc, so releasing it half filled is fine.
    if (!e->virus_name || !e->object_name || !e->status || !e->action) {
        release_objinfo(e);
        return nullptr;
    }
    return e;
}

lq_objinfo_list *lq_objinfo_list_create(void)
{
    auto *list = static_cast<lq_objinfo_list *>(calloc(1, sizeof(lq_objinfo_list)));
    if (list == nullptr)
        return nullptr;
    // The list gets no comparison function, unlike a parameter set. Its release callback frees
    // each record together with its four texts.
    list->items = tlist_create(sizeof(lq_objinfo), nullptr, release_objinfo, lq_objinfo_list_element_io);
    if (list->items == nullptr) {
        free(list);
        return nullptr;
    }
    tlist_set_stream_element_size(list->items, kObjinfoStreamSize);
    return list;
}

void lq_objinfo_list_destroy(lq_objinfo_list *list)
{
    if (list == nullptr)
        return;
    tlist_destroy(list->items);
    free(list);
}

// On success the list owns the entry and the caller must not free it.
int lq_objinfo_list_add(lq_objinfo_list *list, lq_objinfo *entry)
{
    if (list == nullptr || entry == nullptr)
        return -1;
    return tlist_add(list->items, entry) == nullptr ? -1 : 0;
}

lq_objinfo *lq_objinfo_list_rewind(lq_objinfo_list *list)
{
    if (list == nullptr)
        return nullptr;
    list->cursor = 0;
    return list->items->count == 0 ? nullptr : static_cast<lq_objinfo *>(list->items->entries[0]->element);
}

// Returns the entry at the cursor, then advances. With two entries at cursor 0, calls give entries
// 0 and 1, then null, and keep giving null until a rewind or another add. The entry stays owned by
// the list.
lq_objinfo *lq_objinfo_list_next(lq_objinfo_list *list)
{
    if (list == nullptr || list->cursor >= uint32_t(list->items->count))
        return nullptr;
    return static_cast<lq_objinfo *>(list->items->entries[list->cursor++]->element);
}

} // extern "C"
