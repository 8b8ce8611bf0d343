/* Typed-element container: elements of one fixed size, an array of entries
 * re-sorted after every insertion, binary search by key and a byte stream
 * form (big-endian) that carries the elements between processes. */
#ifndef VTUX_TLIST_H
#define VTUX_TLIST_H

#include <pthread.h>
#include <stdint.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

typedef struct tlist_node {
    struct tlist_node *prev;
    struct tlist_node *next;
    void *element;
} tlist_node;

/* Receives two array entries (each a tlist_node **). */
typedef int (*tlist_compare_fn)(const void *a, const void *b);
typedef void (*tlist_release_fn)(void *element);
/* mode 0 measuring: (element, NULL, 0) -> stream size; mode 0 writing:
 * (element, output position, size); mode 1 reading: (input position, zeroed
 * block of element_size bytes, byte count). Negative means failure. */
typedef int (*tlist_serialise_fn)(void *first, void *second, int n, int mode);

typedef struct tlist {
    tlist_node head; /* sentinel of the insertion-order list */
    tlist_node **entries;
    int32_t element_size;
    int32_t count;
    tlist_compare_fn compare;
    tlist_release_fn release;
    tlist_serialise_fn serialise;
    pthread_mutex_t mutex; /* created and destroyed with the container only */
    int32_t stream_element_size; /* element size as the stream form names it */
} tlist;

VT_EXPORT tlist *tlist_create(int element_size, tlist_compare_fn compare, tlist_release_fn release,
                              tlist_serialise_fn serialise);
VT_EXPORT void tlist_destroy(tlist *list);
VT_EXPORT void tlist_clear(tlist *list);
VT_EXPORT tlist_node *tlist_add(tlist *list, void *element);
VT_EXPORT tlist_node *tlist_find(tlist *list, const void *key);
VT_EXPORT void tlist_remove_at(tlist *list, int index, int free_flag);
VT_EXPORT void tlist_remove(tlist *list, tlist_node *node, int free_flag);
VT_EXPORT int tlist_move_all(tlist *destination, tlist *source);
VT_EXPORT void tlist_sort(tlist *list);
/* mode 0: write at offset length into *buffer (grown; a NULL *buffer starts
 * a new one), or with buffer == NULL only measure; returns the total length
 * or -1. mode 1: replace the contents from length bytes at *buffer; returns
 * the number of elements or -1. */
VT_EXPORT int tlist_stream(tlist *list, void **buffer, int length, int mode);

/* Cursor helpers shared with serialise callbacks: each checks `available`,
 * advances the cursor and decrements `available` on success. */
VT_EXPORT int stream_write_u32(unsigned char **cursor, uint32_t value, int *available);
VT_EXPORT int stream_read_bytes(const unsigned char **cursor, void *destination, int n, int *available);
VT_EXPORT int stream_read_u32(const unsigned char **cursor, uint32_t *result, int *available);
VT_EXPORT int stream_write_bytes(unsigned char **cursor, const void *source, int n, int *available);
VT_EXPORT int stream_write_string(unsigned char **cursor, const char *text, int *available);
/* *result becomes a new zero-terminated copy (caller frees). */
VT_EXPORT int stream_read_string(const unsigned char **cursor, char **result, int *available);

/* Library-internal: elements that hold pointers are wider in memory than the
 * stream's element-size word says; a container can name the stream's size. */
void tlist_set_stream_element_size(tlist *list, int size);

VT_EXTERN_C_END

#endif
