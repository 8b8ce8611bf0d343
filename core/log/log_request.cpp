// Log requests: typed parameters in a tlist ordered by id, their two list
// types, and their stream form (the tlist stream with one record per
// parameter, all integers big-endian).
#include <vtux/liblog.h>

#include "core/log/log_internal.h"
#include "core/log/log_request_owner.h"

#include "core/base/byte_order.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// One parameter of a request. Only the id tells which member of the union is in use, so its kind,
// and for lists the list type, must be looked at before the value is touched. The parameter owns
// its text or list.
struct log_param {
    uint32_t id;
    union {
        uint32_t number;
        char *text;
        liblog_string_list *strings;
        liblog_header_list *headers;
        void *any;
    } value;
};

// Sizes of the elements as the stream form names them (32-bit words).
constexpr int kParamStreamSize = 8;
constexpr int kStringStreamSize = 4;
constexpr int kHeaderStreamSize = 8;

// The sort callback receives pointers to the list's entries, which are themselves pointers to
// nodes, hence the two steps to the element.
const log_param *param_of(const void *entry)
{
    return static_cast<const log_param *>((*static_cast<tlist_node *const *>(entry))->element);
}

int compare_params(const void *a, const void *b)
{
    // The ids are ordered as signed 32-bit numbers.
    int64_t x = static_cast<int32_t>(param_of(a)->id);
    // An id with its top bit set sorts first: 0x80000001 becomes -2147483647 and comes before id
    // 1. The order decides the order of the records in the stream, and log_text_stream relies on
    // it.
    int64_t y = static_cast<int32_t>(param_of(b)->id);
    return x < y ? -1 : x > y;
}

// A list id with some other list type is neither a string list nor a header list; setting, reading
// or measuring such a parameter fails.
bool is_string_list(uint32_t id)
{
    return LIBLOG_KIND(id) == LIBLOG_KIND_LIST && LIBLOG_LIST_TYPE(id) == 0x01;
}

bool is_header_list(uint32_t id)
{
    return LIBLOG_KIND(id) == LIBLOG_KIND_LIST && LIBLOG_LIST_TYPE(id) == 0x02;
}

// Frees a parameter together with what it owns. The list calls it for its elements, and
// liblog_request_set_param calls it for a parameter the list did not take. A value that is still
// null does no harm in any branch.
void release_param(void *element)
{
    auto *p = static_cast<log_param *>(element);
    uint32_t kind = LIBLOG_KIND(p->id);
    if (kind == LIBLOG_KIND_STRING)
        free(p->value.text);
    else if (is_string_list(p->id))
        liblog_string_list_destroy(p->value.strings);
    else if (is_header_list(p->id))
        liblog_header_list_destroy(p->value.headers);
    free(p);
}

// An item is a heap slot that holds the pointer to the text, so there are two blocks to free.
void release_string(void *element)
{
    free(*static_cast<char **>(element));
    free(element);
}

// Also takes a half-built header, whose name or value is still null.
void release_header(void *element)
{
    auto *h = static_cast<liblog_header *>(element);
    free(h->name);
    free(h->value);
    free(h);
}

// A null text counts as length 0, which matches put_text writing it as an empty one. A text longer
// than INT_MAX / 2 gives -1, which the measuring callers pass on as their failure.
int text_size(const char *text)
{
    size_t n = text == nullptr ? 0 : strlen(text);
    return n > INT_MAX / 2 ? -1 : static_cast<int>(n);
}

// Writes a length-prefixed text that may be absent (then empty).
void put_text(unsigned char **cursor, const char *text, int *available)
{
    stream_write_string(cursor, text != nullptr ? text : "", available);
}

// The list's callback for both directions. In mode 0 `first` is the element and `second` the
// output, or null to ask only for the size; otherwise `first` is the input and `second` the
// element to fill. It returns the size when measuring, else 0, or -1 on failure. "abc" measures 7:
// a length word and three bytes without a NUL.
int serialise_string(void *first, void *second, int n, int mode)
{
    if (mode == 0) {
        const char *text = *static_cast<char **>(first);
        int t = text_size(text);
        if (t < 0)
            return -1;
        if (second == nullptr)
            return 4 + t;
        auto *cursor = static_cast<unsigned char *>(second);
        put_text(&cursor, text, &n);
        return 0;
    }
    const auto *cursor = static_cast<const unsigned char *>(first);
    char *text = nullptr;
    // The text is allocated by the read and handed to the element only on success.
    if (stream_read_string(&cursor, &text, &n) < 0)
        return -1;
    *static_cast<char **>(second) = text;
    return 0;
}

// Follows the same contract as serialise_string, with two texts one after the other. The name "To"
// with the value "x" measures 8 + 2 + 1 = 11 bytes.
int serialise_header(void *first, void *second, int n, int mode)
{
    if (mode == 0) {
        const auto *h = static_cast<const liblog_header *>(first);
        int a = text_size(h->name), b = text_size(h->value);
        if (a < 0 || b < 0)
            return -1;
        if (second == nullptr)
            return 8 + a + b;
        auto *cursor = static_cast<unsigned char *>(second);
        put_text(&cursor, h->name, &n);
        put_text(&cursor, h->value, &n);
        return 0;
    }
    const auto *cursor = static_cast<const unsigned char *>(first);
    auto *h = static_cast<liblog_header *>(second);
    if (stream_read_string(&cursor, &h->name, &n) < 0)
        return -1;
    if (stream_read_string(&cursor, &h->value, &n) < 0) {
        // The name was already read when the value failed. It is freed here and set to null so
        // that nothing can free it again.
        free(h->name);
        h->name = nullptr;
        return -1;
    }
    return 0;
}

// In memory an element is a pointer, 8 bytes on a 64-bit build, while the stream names 4. The
// separate stream size keeps the written form independent of the build.
tlist *new_string_items()
{
    tlist *l = tlist_create(sizeof(char *), nullptr, release_string, serialise_string);
    if (l != nullptr)
        tlist_set_stream_element_size(l, kStringStreamSize);
    return l;
}

tlist *new_header_items()
{
    tlist *l = tlist_create(sizeof(liblog_header), nullptr, release_header, serialise_header);
    if (l != nullptr)
        tlist_set_stream_element_size(l, kHeaderStreamSize);
    return l;
}

// Treats whatever is not a string list as a header list, so the caller must have checked the id.
// Null means that the parameter has no list.
tlist *list_items(const log_param *p)
{
    if (is_string_list(p->id))
        return p->value.strings != nullptr ? p->value.strings->items : nullptr;
    return p->value.headers != nullptr ? p->value.headers->items : nullptr;
}

// The bytes write_param will need, or -1 for a parameter that cannot be written. The id word is
// included: a number takes 8 bytes, and the text "disk full" 8 + 9 = 17. The two functions must be
// changed together, since the space given to write_param comes from this measure.
int measure_param(const log_param *p)
{
    switch (LIBLOG_KIND(p->id)) {
    case LIBLOG_KIND_INT:
        return 8;
    case LIBLOG_KIND_STRING: {
        int t = text_size(p->value.text);
        return t < 0 ? -1 : 8 + t;
    }
    case LIBLOG_KIND_LIST: {
        if (!is_string_list(p->id) && !is_header_list(p->id))
            return -1;
        tlist *items = list_items(p);
        if (items == nullptr)
            return -1;
        // Without a buffer tlist_stream only measures. The nested list brings its own head, so
        // just the id word is added, and the check keeps that sum within an int.
        int size = tlist_stream(items, nullptr, 0, 0);
        return size < 0 || size > INT_MAX - 4 ? -1 : 4 + size;
    }
    default:
        return -1; // reserved kinds cannot be written
    }
}

int write_param(const log_param *p, unsigned char *out, int n)
{
    unsigned char *cursor = out;
    // Each write moves the cursor and lowers n, so from here on n is the room left for the value.
    stream_write_u32(&cursor, p->id, &n);
    switch (LIBLOG_KIND(p->id)) {
    case LIBLOG_KIND_INT:
        stream_write_u32(&cursor, p->value.number, &n);
        return 0;
    case LIBLOG_KIND_STRING:
        put_text(&cursor, p->value.text, &n);
        return 0;
    default: {
        void *stream = nullptr;
        // A null buffer makes tlist_stream allocate one, which is freed here on both paths.
        int size = tlist_stream(list_items(p), &stream, 0, 0);
        // A list of 20 bytes was measured as 24, and after the id n is 20. Any other size would
        // not fill the record exactly, so nothing is copied.
        if (size < 0 || size != n) {
            free(stream);
            return -1;
        }
        memcpy(cursor, stream, static_cast<size_t>(size));
        free(stream);
        return 0;
    }
    }
}

// Reads the id first, because its kind decides how the rest is read. On failure a partly read
// value stays in the parameter for serialise_param to free, which needs a block that was zeroed
// before the call.
int read_param(const unsigned char *in, log_param *p, int n)
{
    const unsigned char *cursor = in;
    if (stream_read_u32(&cursor, &p->id, &n) < 0)
        return -1;
    switch (LIBLOG_KIND(p->id)) {
    case LIBLOG_KIND_INT:
        return stream_read_u32(&cursor, &p->value.number, &n) < 0 ? -1 : 0;
    case LIBLOG_KIND_STRING:
        return stream_read_string(&cursor, &p->value.text, &n) < 0 ? -1 : 0;
    case LIBLOG_KIND_LIST: {
        // tlist_stream takes the same pointer type for reading and writing, hence the cast.
        void *bytes = const_cast<unsigned char *>(cursor);
        if (is_string_list(p->id)) {
            liblog_string_list *l = liblog_string_list_create();
            if (l == nullptr)
                return -1;
            p->value.strings = l; // released with the parameter on failure
            return tlist_stream(l->items, &bytes, n, 1) < 0 ? -1 : 0;
        }
        if (is_header_list(p->id)) {
            liblog_header_list *l = liblog_header_list_create();
            if (l == nullptr)
                return -1;
            p->value.headers = l;
            return tlist_stream(l->items, &bytes, n, 1) < 0 ? -1 : 0;
        }
        // A list of unknown type fails the read, whereas a parameter of an unknown kind is kept
        // below.
        return -1;
    }
    // A request with such a parameter can be read but not written again, as measure_param refuses
    // the kind.
    default:
        return 0; // the id alone; the value stays absent
    }
}

// The callback of the parameter list, with the contract of serialise_string: it measures, writes
// or reads one record.
int serialise_param(void *first, void *second, int n, int mode)
{
    if (mode == 0) {
        auto *p = static_cast<const log_param *>(first);
        if (second == nullptr)
            return measure_param(p);
        return write_param(p, static_cast<unsigned char *>(second), n);
    }
    auto *p = static_cast<log_param *>(second);
    if (read_param(static_cast<const unsigned char *>(first), p, n) == 0)
        return 0;
    // Free whatever was read before the failure; the block itself is the
    // container's to free.
    uint32_t kind = LIBLOG_KIND(p->id);
    if (kind == LIBLOG_KIND_STRING)
        free(p->value.text);
    else if (is_string_list(p->id))
        liblog_string_list_destroy(p->value.strings);
    else if (is_header_list(p->id))
        liblog_header_list_destroy(p->value.headers);
    // Leaves nothing behind that a later release of the element could free a second time.
    p->value.any = nullptr;
    return -1;
}

// The comparison serves both the order of the records and find_param; the release callback makes
// the list the owner of its parameters.
tlist *new_param_list()
{
    tlist *l = tlist_create(sizeof(log_param), compare_params, release_param, serialise_param);
    if (l != nullptr)
        tlist_set_stream_element_size(l, kParamStreamSize);
    return l;
}

// The comparison looks at the id alone, so a key without a value is enough. The parameter found
// still belongs to the request.
log_param *find_param(liblog_request *request, uint32_t id)
{
    log_param key{};
    key.id = id;
    tlist_node *node = tlist_find(request->params, &key);
    return node == nullptr ? nullptr : static_cast<log_param *>(node->element);
}

// Makes a list with its container or nothing at all, so a list that exists has its items. The
// zeroed block puts the cursor at the start.
template <typename List>
List *create_list(tlist *(*make)())
{
    auto *list = static_cast<List *>(calloc(1, sizeof(List)));
    if (list == nullptr)
        return nullptr;
    list->items = make();
    if (list->items == nullptr) {
        free(list);
        return nullptr;
    }
    return list;
}

// Gives the first item, which stays the list's own. An empty list answers -1 with a null item.
template <typename List, typename Item>
int list_rewind(List *list, const Item **item)
{
    list->cursor = 0;
    if (list->items->count == 0) {
        *item = nullptr;
        return -1;
    }
    *item = static_cast<const Item *>(list->items->entries[0]->element);
    return 0;
}

// Steps on from the item given last, so a walk starts with list_rewind and goes on from there.
// With three items the cursor goes 0, 1, 2, and the next call answers -1 because 2 + 1 reaches the
// count. The cursor then stays on the last item, so an item appended later is still found.
template <typename List, typename Item>
int list_next(List *list, const Item **item)
{
    if (list->cursor + 1 >= list->items->count) {
        *item = nullptr;
        return -1;
    }
    list->cursor++;
    *item = static_cast<const Item *>(list->items->entries[list->cursor]->element);
    return 0;
}

// Frees a string or header list with its items (null: nothing).
template <typename List>
void destroy_list(List *list)
{
    if (list == nullptr)
        return;
    tlist_destroy(list->items);
    free(list);
}

// Empties a string or header list and rewinds it (null: nothing).
template <typename List>
void clear_list(List *list)
{
    if (list != nullptr) {
        tlist_clear(list->items);
        // A cursor left at 3 would make list_next skip the first items added after the clearing.
        list->cursor = 0;
    }
}

// Fills the new list `copy` with every item of `list`, each given to
// add_item(copy, element) (0: added); `copy`, or null (and `copy` freed)
// when it or an item could not be made.
template <typename List, typename AddItem>
List *copy_list(const List *list, List *copy, AddItem add_item)
{
    if (copy == nullptr)
        return nullptr;
    // The add functions duplicate the texts, so the copy shares nothing with the original, whose
    // cursor is left alone.
    for (int i = 0; i < list->items->count; i++)
        if (add_item(copy, list->items->entries[i]->element) != 0) {
            destroy_list(copy);
            return nullptr;
        }
    return copy;
}

} // namespace

// Writes by hand what the generic writer makes of three parameters. For the text "hi" the words
// are 8 and 3, then 8, id and source, then 8, id and type, then 10, id and 2, followed by the two
// bytes: 44 + 2 = 46 in all. A change to the record form in write_param or measure_param has to be
// made here too.
size_t log_text_stream(uint32_t source, uint32_t type, const char *text, size_t text_length, unsigned char *out,
                       size_t capacity)
{
    // The generic writer orders the records by id as signed numbers; these
    // three ids are positive and already in that order.
    static_assert(int32_t{LOG_P_SOURCE} < int32_t{LOG_P_TYPE} && int32_t{LOG_P_TYPE} < int32_t{LOG_P_MESSAGE});
    // The records below are laid out for exactly these kinds; another kind would need another
    // form.
    static_assert(LIBLOG_KIND(LOG_P_SOURCE) == LIBLOG_KIND_INT && LIBLOG_KIND(LOG_P_TYPE) == LIBLOG_KIND_INT &&
                  LIBLOG_KIND(LOG_P_MESSAGE) == LIBLOG_KIND_STRING);
    size_t total = kLogTextStreamFixed + text_length;
    // The length is tested before the total, so a length large enough to wrap the sum is refused
    // as well. Nothing has been written to `out` at this point.
    if (text_length > LIBLOG_MAX_TEXT || total > capacity)
        return 0;
    unsigned char *p = out;
    auto word = [&p](uint32_t v) {
        vt::put_be32(p, v);
        p += 4;
    };
    // The list head: the element size as the stream names it, then the number of records.
    word(kParamStreamSize);
    word(3);
    for (uint32_t id : {LOG_P_SOURCE, LOG_P_TYPE}) {
        word(8);
        word(id);
        word(id == LOG_P_SOURCE ? source : type);
    }
    // A record's size covers its id, length word and text but not the size word itself, just as
    // measure_param counts it.
    word(static_cast<uint32_t>(8 + text_length));
    word(LOG_P_MESSAGE);
    word(static_cast<uint32_t>(text_length));
    if (text_length > 0)
        memcpy(p, text, text_length);
    return total;
}

extern "C" {

liblog_string_list *liblog_string_list_create(void)
{
    return create_list<liblog_string_list>(new_string_items);
}

// Keeps a copy, so the caller's text may change or go away afterwards.
int liblog_string_list_add(liblog_string_list *list, const char *text)
{
    if (list == nullptr || text == nullptr)
        return -1;
    // Both allocations are tried before the check, so one exit can free whichever succeeded.
    auto *slot = static_cast<char **>(malloc(sizeof(char *)));
    char *copy = strdup(text);
    if (slot == nullptr || copy == nullptr) {
        free(slot);
        free(copy);
        return -1;
    }
    *slot = copy;
    if (tlist_add(list->items, slot) == nullptr) {
        // The list did not take the slot, so it and the copy are still ours to free.
        release_string(slot);
        return -1;
    }
    return 0;
}

void liblog_string_list_destroy(liblog_string_list *list)
{
    destroy_list(list);
}

void liblog_string_list_clear(liblog_string_list *list)
{
    clear_list(list);
}

// Null comes back for a null list as well as for a failed copy.
liblog_string_list *liblog_string_list_dup(const liblog_string_list *list)
{
    if (list == nullptr)
        return nullptr;
    return copy_list(list, liblog_string_list_create(), [](liblog_string_list *copy, const void *item) {
        return liblog_string_list_add(copy, *static_cast<char *const *>(item));
    });
}

// The elements are slots, so this unwraps one level to give the text itself. It remains the list's
// and is valid until the list is cleared or destroyed. The list must not be null here.
int liblog_string_list_rewind(liblog_string_list *list, const char **item)
{
    char *const *slot = nullptr;
    int rc = list_rewind(list, &slot);
    *item = rc == 0 ? *slot : nullptr;
    return rc;
}

int liblog_string_list_next(liblog_string_list *list, const char **item)
{
    char *const *slot = nullptr;
    int rc = list_next(list, &slot);
    *item = rc == 0 ? *slot : nullptr;
    return rc;
}

liblog_header_list *liblog_header_list_create(void)
{
    return create_list<liblog_header_list>(new_header_items);
}

int liblog_header_list_add(liblog_header_list *list, const char *name, const char *value)
{
    if (list == nullptr || name == nullptr || value == nullptr)
        return -1;
    auto *h = static_cast<liblog_header *>(calloc(1, sizeof(liblog_header)));
    if (h == nullptr)
        return -1;
    h->name = strdup(name);
    h->value = strdup(value);
    // tlist_add is reached only with both copies made, so a header in the list that came this way
    // has its two texts. On failure release_header copes with whichever is missing.
    if (h->name == nullptr || h->value == nullptr || tlist_add(list->items, h) == nullptr) {
        release_header(h);
        return -1;
    }
    return 0;
}

void liblog_header_list_destroy(liblog_header_list *list)
{
    destroy_list(list);
}

void liblog_header_list_clear(liblog_header_list *list)
{
    clear_list(list);
}

liblog_header_list *liblog_header_list_dup(const liblog_header_list *list)
{
    if (list == nullptr)
        return nullptr;
    return copy_list(list, liblog_header_list_create(), [](liblog_header_list *copy, const void *item) {
        auto *h = static_cast<const liblog_header *>(item);
        return liblog_header_list_add(copy, h->name, h->value);
    });
}

int liblog_header_list_rewind(liblog_header_list *list, const liblog_header **item)
{
    return list_rewind(list, item);
}

int liblog_header_list_next(liblog_header_list *list, const liblog_header **item)
{
    return list_next(list, item);
}

// Sets a number or text, replacing the earlier value, but for a list id adds one item, so repeated
// calls build up the list. `extra` matters only for header lists, where it is the header's value
// and `value` its name. A reserved kind gives -1, and other unsupported ids give VT_EINVAL.
core_error_code liblog_request_set_param(liblog_request *request, uint32_t id, const void *value, const void *extra)
{
    if (request == nullptr)
        return VT_EINVAL;
    uint32_t kind = LIBLOG_KIND(id);
    if (kind == LIBLOG_KIND_RESERVED)
        return static_cast<core_error_code>(-1);
    if (kind != LIBLOG_KIND_INT && kind != LIBLOG_KIND_STRING && !is_string_list(id) && !is_header_list(id))
        return VT_EINVAL;
    log_param *p = find_param(request, id);
    bool fresh = p == nullptr;
    if (fresh) {
        p = static_cast<log_param *>(calloc(1, sizeof(log_param)));
        if (p == nullptr)
            return static_cast<core_error_code>(-1);
        p->id = id;
        // The list is made before the parameter joins the request, so list parameters set here
        // have one even if adding the first item fails.
        if (is_string_list(id) || is_header_list(id)) {
            if (is_string_list(id))
                p->value.strings = liblog_string_list_create();
            else
                p->value.headers = liblog_header_list_create();
            if (p->value.any == nullptr) {
                free(p);
                return VT_ENOMEM;
            }
        }
        // The parameter can join before it has its value, because the order depends on the id
        // alone. From here on the request owns it, and a failure below leaves it in place.
        if (tlist_add(request->params, p) == nullptr) {
            release_param(p);
            return static_cast<core_error_code>(-1);
        }
    }
    switch (kind) {
    case LIBLOG_KIND_INT:
        // The number itself travels in the pointer argument and is not an address: a caller passes
        // 5 as the pointer value 5. Only the low 32 bits are kept.
        p->value.number = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
        return VT_OK;
    case LIBLOG_KIND_STRING:
        free(p->value.text);
        // A null value removes the text and reports -1. The parameter stays in the request, and
        // the stream then carries it as an empty text.
        p->value.text = value != nullptr ? strdup(static_cast<const char *>(value)) : nullptr;
        return p->value.text != nullptr ? VT_OK : static_cast<core_error_code>(-1);
    default:
        if (is_string_list(id))
            return liblog_string_list_add(p->value.strings, static_cast<const char *>(value)) == 0
                       ? VT_OK
                       : static_cast<core_error_code>(-1);
        return liblog_header_list_add(p->value.headers, static_cast<const char *>(value),
                                      static_cast<const char *>(extra)) == 0
                   ? VT_OK
                   : static_cast<core_error_code>(-1);
    }
}

// Texts and lists are handed out as the request's own pointers, not as copies, so the caller must
// not free them. An absent id or a null request gives VT_ENOENT, even when `result` is null too.
core_error_code liblog_request_get_param(liblog_request *request, uint32_t id, void *result)
{
    log_param *p = request != nullptr ? find_param(request, id) : nullptr;
    if (p == nullptr)
        return VT_ENOENT;
    uint32_t kind = LIBLOG_KIND(id);
    if (result == nullptr || (kind != LIBLOG_KIND_INT && kind != LIBLOG_KIND_STRING && kind != LIBLOG_KIND_LIST &&
                              kind != LIBLOG_KIND_RESERVED))
        return VT_EINVAL;
    // `result` must point to a uint32_t for a number and to a pointer for the other kinds, as the
    // write differs in size.
    if (kind == LIBLOG_KIND_INT)
        *static_cast<uint32_t *>(result) = p->value.number;
    else
        *static_cast<void **>(result) = p->value.any;
    return VT_OK;
}

// Empties the list but keeps the parameter, which is then written as an empty list. The answer is
// 0 even when there was nothing to clear.
int liblog_request_clear_list(liblog_request *request, uint32_t id)
{
    if (request == nullptr || LIBLOG_KIND(id) != LIBLOG_KIND_LIST)
        return 0;
    log_param *p = find_param(request, id);
    if (p == nullptr)
        return 0;
    if (is_string_list(id))
        liblog_string_list_clear(p->value.strings);
    else if (is_header_list(id))
        liblog_header_list_clear(p->value.headers);
    return 0;
}

// With a null *buffer the stream is allocated and the caller frees it; otherwise *length gives the
// room in the caller's buffer. *length must be set in both cases, as a negative value is refused,
// and on success it holds the bytes written.
int liblog_request_to_stream(liblog_request *request, void **buffer, int *length)
{
    if (request == nullptr || buffer == nullptr || length == nullptr || *length < 0)
        return -1;
    int total = tlist_stream(request->params, buffer, *buffer != nullptr ? *length : 0, 0);
    if (total < 0)
        return -1;
    *length = total;
    return 0;
}

// Bad arguments and malformed bytes are reported as VT_ENOMEM too, so the code does not tell the
// cause. *result is set only on success.
core_error_code liblog_request_from_stream(liblog_request **result, const void *buffer, int length)
{
    if (result == nullptr || buffer == nullptr || length < 0)
        return VT_ENOMEM;
    vt::log_request_ptr request(liblog_request_new());
    if (!request)
        return VT_ENOMEM;
    void *bytes = const_cast<void *>(buffer);
    // If the read stops half way, the owner pointer destroys the request with the parameters it
    // already has.
    if (tlist_stream(request->params, &bytes, length, 1) < 0)
        return VT_ENOMEM;
    *result = request.release();
    return VT_OK;
}

void liblog_request_destroy(liblog_request *request)
{
    if (request == nullptr)
        return;
    // Releases the parameters with their texts and lists, so pointers from
    // liblog_request_get_param end here.
    tlist_destroy(request->params);
    free(request);
}

// Prints nothing; the answer is the number of parameters, and 0 for a null request.
int liblog_request_display(liblog_request *request)
{
    if (request == nullptr)
        return 0;
    return request->params->count;
}

// An empty request (library-internal): the client adds the fixed parameters.
liblog_request *liblog_request_new(void)
{
    auto *request = static_cast<liblog_request *>(calloc(1, sizeof(liblog_request)));
    if (request == nullptr)
        return nullptr;
    // As with create_list, a request is never handed out without its list, which find_param and
    // the stream functions use unchecked.
    request->params = new_param_list();
    if (request->params == nullptr) {
        free(request);
        return nullptr;
    }
    return request;
}

} // extern "C"
