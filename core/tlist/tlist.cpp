// The typed-element container. Small by design: the sets it carries (the
// parameters of one log request, the fields of one quarantine item) hold tens
// of elements, so every insertion simply re-sorts the whole entry array.
#include <vtux/tlist.h>

#include "core/base/byte_order.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The nodes form a ring through the list head, so both neighbours exist and the first and last
// node need no special case. The entry array and the memory of the node are left to the caller.
void unlink_node(tlist_node *node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
}

// Grows *buffer to exactly `size` bytes.
bool grow(void **buffer, int64_t size)
{
    // Callers add up sizes in 64 bits, so a sum too large for an int arrives here unwrapped and is
    // refused.
    if (size > INT_MAX)
        return false;
    // realloc() with size 0 may free the block and return null, which would look like a failure,
    // so at least one byte is requested.
    void *p = realloc(*buffer, static_cast<size_t>(size > 0 ? size : 1));
    if (p == nullptr)
        return false;
    *buffer = p;
    return true;
}

// Adds up what write_stream() would produce after `length` existing bytes: 8 for the header and 4
// plus the size for each element. A serialise callback called with a null buffer in mode 0 reports
// the size of its element.
int measure(tlist *list, int length)
{
    int64_t total = static_cast<int64_t>(length) + 8;
    for (int i = 0; i < list->count; i++) {
        int64_t size = list->element_size;
        if (list->serialise != nullptr) {
            size = list->serialise(list->entries[i]->element, nullptr, 0, 0);
            if (size < 0)
                return -1;
        }
        total += 4 + size;
        if (total > INT_MAX)
            return -1;
    }
    return static_cast<int>(total);
}

// Writes the header and then one record per element, growing the buffer before each step. The
// result is the end offset, so it includes the bytes that were there before: 8 old bytes and one
// int give 24.
int write_stream(tlist *list, void **buffer, int length)
{
    void *out = *buffer;
    // Without a buffer there is nothing to append to, so the given length is ignored and writing
    // starts at 0.
    int64_t offset = out == nullptr ? 0 : length;
    auto fail = [&]() {
        free(out);
        return -1;
    };
    if (!grow(&out, offset + 8))
        return fail();
    auto *bytes = static_cast<unsigned char *>(out);
    // The header carries the stream element size, which can differ from the size in memory; the
    // reader compares it with its own setting.
    vt::put_be32(bytes + offset, static_cast<uint32_t>(list->stream_element_size));
    vt::put_be32(bytes + offset + 4, static_cast<uint32_t>(list->count));
    offset += 8;
    for (int i = 0; i < list->count; i++) {
        void *element = list->entries[i]->element;
        int size = list->element_size;
        if (list->serialise != nullptr) {
            // The callback runs twice for each element: first to measure, so the buffer can grow,
            // then to write into exactly that room.
            size = list->serialise(element, nullptr, 0, 0);
            if (size < 0)
                return fail();
        }
        if (!grow(&out, offset + 4 + size))
            return fail();
        // realloc() may have moved the block, so the byte pointer must be taken again after every
        // growth.
        bytes = static_cast<unsigned char *>(out);
        vt::put_be32(bytes + offset, static_cast<uint32_t>(size));
        if (list->serialise != nullptr) {
            if (list->serialise(element, bytes + offset + 4, size, 0) < 0)
                return fail();
        } else {
            memcpy(bytes + offset + 4, element, static_cast<size_t>(size));
        }
        offset += 4 + size;
    }
    *buffer = out;
    return static_cast<int>(offset);
}

// Replaces the contents with the elements of a stream and returns their number. The header is
// checked before the list is cleared, so a foreign stream leaves it unchanged; a bad record
// further on ends the call with the elements added up to then.
int read_stream(tlist *list, const unsigned char *in, int length)
{
    const unsigned char *cursor = in;
    int available = length;
    uint32_t element_size = 0, count = 0;
    if (stream_read_u32(&cursor, &element_size, &available) < 0 ||
        stream_read_u32(&cursor, &count, &available) < 0)
        return -1;
    // The writer stores ints, so a set top bit would mean a negative size or count.
    if (static_cast<int32_t>(element_size) < 0 || static_cast<int32_t>(count) < 0)
        return -1;
    if (static_cast<int32_t>(element_size) != list->stream_element_size)
        return -1;
    tlist_clear(list);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t size = 0;
        if (stream_read_u32(&cursor, &size, &available) < 0)
            return -1;
        // Once the size is known to fit the bytes that are left, it is also a valid int, and
        // neither the copy nor the cursor can pass the end of the input.
        if (static_cast<int32_t>(size) < 0 || size > static_cast<uint32_t>(available))
            return -1;
        // The block has the size of the element in memory, not that of the record, and starts
        // zeroed for the callback to fill. At least one byte is asked for, since calloc() may
        // return null for zero.
        void *block = calloc(1, static_cast<size_t>(list->element_size > 0 ? list->element_size : 1));
        if (block == nullptr)
            return -1;
        if (list->serialise != nullptr) {
            // One callback signature serves both directions, which is why the const has to go;
            // mode 1 means reading. On failure only the block itself is freed here, so the
            // callback must clean up anything it allocated for it.
            if (list->serialise(const_cast<unsigned char *>(cursor), block, static_cast<int>(size), 1) < 0) {
                free(block);
                return -1;
            }
        } else {
            // Without a callback the record is copied as it is, so it has to fill the element
            // exactly.
            if (static_cast<int32_t>(size) != list->element_size) {
                free(block);
                return -1;
            }
            memcpy(block, cursor, size);
        }
        if (tlist_add(list, block) == nullptr) {
            // The element is complete by now and may own further memory, so the release function
            // of the list comes before plain free().
            if (list->release != nullptr)
                list->release(block);
            else
                free(block);
            return -1;
        }
        // The cursor moves by the recorded size, whatever the callback really used, so the next
        // record is still found.
        cursor += size;
        available -= static_cast<int>(size);
    }
    return static_cast<int>(count);
}

} // namespace

extern "C" {

tlist *tlist_create(int element_size, tlist_compare_fn compare, tlist_release_fn release,
                    tlist_serialise_fn serialise)
{
    auto *list = static_cast<tlist *>(calloc(1, sizeof(tlist)));
    if (list == nullptr)
        return nullptr;
    // An empty list is a head linked to itself; calloc() has already set the entry array to null
    // and the count to 0.
    list->head.prev = &list->head;
    list->head.next = &list->head;
    list->element_size = element_size;
    list->stream_element_size = element_size;
    list->compare = compare;
    list->release = release;
    list->serialise = serialise;
    // The functions in this file do not lock this mutex, so a list shared between threads needs
    // locking by its users.
    pthread_mutex_init(&list->mutex, nullptr);
    return list;
}

void tlist_set_stream_element_size(tlist *list, int size)
{
    // Changes just the size written to and expected in the stream header; raw records still use
    // element_size, and reader and writer must agree on both.
    list->stream_element_size = size;
}

void tlist_destroy(tlist *list)
{
    if (list == nullptr)
        return;
    tlist_clear(list);
    pthread_mutex_destroy(&list->mutex);
    free(list);
}

void tlist_clear(tlist *list)
{
    if (list == nullptr)
        return;
    tlist_node *node = list->head.next;
    while (node != &list->head) {
        // The successor has to be read before the node is freed.
        tlist_node *next = node->next;
        if (node->element != nullptr && list->release != nullptr)
            list->release(node->element);
        free(node);
        node = next;
    }
    // Back to the state after creation, so the list can be filled again, as read_stream() does.
    list->head.prev = &list->head;
    list->head.next = &list->head;
    free(list->entries);
    list->entries = nullptr;
    list->count = 0;
}

// Appends the element and sorts the entries. Once it succeeds, the list releases the element; on
// null the element still belongs to the caller.
tlist_node *tlist_add(tlist *list, void *element)
{
    if (list == nullptr)
        return nullptr;
    auto **entries = static_cast<tlist_node **>(
        realloc(list->entries, sizeof(tlist_node *) * static_cast<size_t>(list->count + 1)));
    if (entries == nullptr)
        return nullptr;
    // Stored at once, because realloc() may have freed the old array. If the node allocation then
    // fails, the array merely has a spare slot and the count is unchanged.
    list->entries = entries;
    auto *node = static_cast<tlist_node *>(malloc(sizeof(tlist_node)));
    if (node == nullptr)
        return nullptr;
    node->element = element;
    // The node goes in just before the head, which is the end of the ring. The ring thus keeps
    // insertion order while only the entry array is sorted.
    node->next = &list->head;
    node->prev = list->head.prev;
    list->head.prev->next = node;
    list->head.prev = node;
    list->entries[list->count++] = node;
    tlist_sort(list);
    return node;
}

// Binary search over the sorted entries, so the key must look like an element to the comparison
// function. Among equal elements it is open which one is returned.
tlist_node *tlist_find(tlist *list, const void *key)
{
    if (list == nullptr || list->compare == nullptr || list->count == 0)
        return nullptr;
    tlist_node probe{nullptr, nullptr, const_cast<void *>(key)};
    // The comparison function expects a pointer to a slot holding a node pointer, so the key is
    // wrapped in a temporary node that never joins the list.
    tlist_node *probe_entry = &probe;
    void *hit = bsearch(&probe_entry, list->entries, static_cast<size_t>(list->count), sizeof(tlist_node *),
                        list->compare);
    return hit == nullptr ? nullptr : *static_cast<tlist_node **>(hit);
}

void tlist_remove_at(tlist *list, int index, int free_flag)
{
    if (list == nullptr || index < 0 || index >= list->count)
        return;
    tlist_node *node = list->entries[index];
    unlink_node(node);
    // Closing the gap keeps the order, so no new sort is needed: removing index 0 of 3 shifts two
    // pointers.
    memmove(list->entries + index, list->entries + index + 1,
            sizeof(tlist_node *) * static_cast<size_t>(list->count - index - 1));
    list->count--;
    // Without free_flag the element is left to the caller; the node itself is freed either way.
    if (free_flag && node->element != nullptr && list->release != nullptr)
        list->release(node->element);
    free(node);
}

void tlist_remove(tlist *list, tlist_node *node, int free_flag)
{
    if (list == nullptr)
        return;
    // The position is found by comparing node pointers, since sorting may have moved the entry. A
    // node that is not in this list changes nothing.
    for (int i = 0; i < list->count; i++)
        if (list->entries[i] == node) {
            tlist_remove_at(list, i, free_flag);
            return;
        }
}

int tlist_move_all(tlist *destination, tlist *source)
{
    // Lists with different element sizes are left as they are, and the result is 0 as after a
    // move.
    if (destination->element_size != source->element_size)
        return 0;
    while (source->count > 0) {
        // The first inserted element goes first, so insertion order survives.
        tlist_node *first = source->head.next;
        // Adding comes before removing, so when memory runs out the element is still in the
        // source; those moved earlier stay in the destination.
        if (tlist_add(destination, first->element) == nullptr)
            return -1;
        // The element now belongs to the destination, so only the node in the source is freed.
        tlist_remove(source, first, 0);
    }
    return 0;
}

void tlist_sort(tlist *list)
{
    // Without a comparison function the entries keep insertion order. qsort() gives no fixed order
    // to equal elements.
    if (list != nullptr && list->compare != nullptr && list->count != 0)
        qsort(list->entries, static_cast<size_t>(list->count), sizeof(tlist_node *), list->compare);
}

// Mode 0 writes, or measures when the buffer is null, and returns a byte length; mode 1 reads and
// returns the element count. Other modes give -1.
int tlist_stream(tlist *list, void **buffer, int length, int mode)
{
    if (list == nullptr || length < 0)
        return -1;
    if (mode == 0) {
        if (buffer == nullptr)
            return measure(list, length);
        return write_stream(list, buffer, length);
    }
    if (mode == 1) {
        // Null data is let through only with length 0, and read_stream() then fails on the missing
        // header before touching it.
        if (buffer == nullptr || (*buffer == nullptr && length != 0))
            return -1;
        return read_stream(list, static_cast<const unsigned char *>(*buffer), length);
    }
    return -1;
}

int stream_write_u32(unsigned char **cursor, uint32_t value, int *available)
{
    // The check comes before any change, so a refused write leaves cursor and count as they were.
    if (*available < 4)
        return -1;
    vt::put_be32(*cursor, value);
    *cursor += 4;
    *available -= 4;
    return 4;
}

int stream_read_bytes(const unsigned char **cursor, void *destination, int n, int *available)
{
    if (n < 0 || *available < n)
        return -1;
    // memcpy() must not get a null pointer even for zero bytes, so an empty read skips it.
    if (n > 0)
        memcpy(destination, *cursor, static_cast<size_t>(n));
    *cursor += n;
    *available -= n;
    return n;
}

int stream_read_u32(const unsigned char **cursor, uint32_t *result, int *available)
{
    unsigned char bytes[4];
    if (stream_read_bytes(cursor, bytes, 4, available) < 0)
        return -1;
    *result = vt::get_be32(bytes);
    return 4;
}

int stream_write_bytes(unsigned char **cursor, const void *source, int n, int *available)
{
    if (n < 0 || *available < n)
        return -1;
    if (n > 0)
        memcpy(*cursor, source, static_cast<size_t>(n));
    *cursor += n;
    *available -= n;
    return n;
}

int stream_write_string(unsigned char **cursor, const char *text, int *available)
{
    size_t length = strlen(text);
    // The whole need is checked first, so the two writes below cannot fail and leave half a
    // string. The first comparison keeps the cast and the addition within an int.
    if (length > INT_MAX - 4 || static_cast<int>(length) + 4 > *available)
        return -1;
    stream_write_u32(cursor, static_cast<uint32_t>(length), available);
    stream_write_bytes(cursor, text, static_cast<int>(length), available);
    // The 4 length bytes are not part of the result, and no terminator is written: "ab" takes 6
    // bytes and returns 2.
    return static_cast<int>(length);
}

int stream_read_string(const unsigned char **cursor, char **result, int *available)
{
    // The position is saved because reading the length already moves the cursor; a later failure
    // puts both values back.
    const unsigned char *start = *cursor;
    int before = *available;
    uint32_t length = 0;
    if (stream_read_u32(cursor, &length, available) < 0)
        return -1;
    if (length > static_cast<uint32_t>(*available)) {
        *cursor = start;
        *available = before;
        return -1;
    }
    // The extra zeroed byte becomes the terminator. The length was checked against an int, so
    // adding 1 cannot wrap. The caller has to free() the text.
    auto *text = static_cast<char *>(calloc(length + 1, 1));
    if (text == nullptr) {
        *cursor = start;
        *available = before;
        return -1;
    }
    stream_read_bytes(cursor, text, static_cast<int>(length), available);
    *result = text;
    return static_cast<int>(length);
}

} // extern "C"
