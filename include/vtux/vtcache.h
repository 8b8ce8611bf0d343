/* A red-black tree keyed by machine words, a bounded keyed cache built on it
 * (limits on the number of entries and on the total of their sizes), and a
 * process-wide cache of whole small files and of named memory contents
 * ("dummy://" names). Results are core_error_code values. */
#ifndef VTUX_VTCACHE_H
#define VTUX_VTCACHE_H

#include <pthread.h>
#include <stdint.h>
#include <vtux/errors.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

/* ---- Red-black tree -------------------------------------------------------- */

typedef struct vtrb_node vtrb_node;

/* compare (a, b): -1, 0 or 1. */
typedef int (*vtrb_compare_fn)(uintptr_t a, uintptr_t b);
/* Walk callback: non-zero stops the walk and becomes its result. */
typedef int (*vtrb_walk_fn)(uintptr_t key, void *value, void *argument);

/* Keys and values are machine words that the tree neither copies nor frees.
 * No call sets compare, entry_callback or callback_arg: null stands for
 * "unset", and keys are then ordered as unsigned words. */
typedef struct vtrb_tree {
    vtrb_node *root;
    vtrb_compare_fn compare;
    vtrb_walk_fn entry_callback;
    void *callback_arg;
} vtrb_tree;

/* 0; VT_EINVAL null out; VT_ENOMEM. */
VT_EXPORT core_error_code vtrb_tree_init(vtrb_tree **tree);
/* Removes every entry (running the entry callback when one is set) and
 * frees the handle; null is ignored. */
VT_EXPORT void vtrb_tree_uninit(vtrb_tree *tree);
/* 0 inserted (*out null); 0 when the key is present, nothing changed and
 * *out the present value; VT_EINVAL null tree; VT_EUNKNOWN no memory. */
VT_EXPORT core_error_code vtrb_tree_insert(vtrb_tree *tree, uintptr_t key, void *value, void **out);
/* Removes the key, its value to *out (null when absent); 0, or VT_ENOENT
 * when out is given and receives null; VT_EINVAL null tree. */
VT_EXPORT core_error_code vtrb_tree_delete(vtrb_tree *tree, uintptr_t key, void **out);
/* 0 and *out the value; VT_ENOENT absent; VT_EINVAL null tree. */
VT_EXPORT core_error_code vtrb_tree_find(vtrb_tree *tree, uintptr_t key, void **out);
/* Calls callback (key, value, argument) in post-order (left subtree, right
 * subtree, node) and stops at the first non-zero result, which it returns;
 * a null callback means the tree's entry callback and argument. */
VT_EXPORT int vtrb_tree_walk(vtrb_tree *tree, vtrb_walk_fn callback, void *argument);

/* ---- Keyed cache ------------------------------------------------------------ */

#define VTCACHE_UNLIMITED 0xFFFFFFFFu /* max_count, max_size; an entry size never counted */

typedef struct vtcache_entry vtcache_entry;
/* Run for each entry the cache discards, with the cache's lock held. */
typedef void (*vtcache_delete_fn)(uintptr_t key, void *value);

/* Caller-allocated; every operation runs under lock. */
typedef struct vtcache {
    uint32_t max_count;
    uint32_t count;
    uint32_t max_size;
    uint32_t size; /* total of the counted entries' sizes */
    vtrb_tree *tree;
    vtcache_entry *oldest;
    vtcache_entry *newest;
    pthread_mutex_t lock;
    vtcache_delete_fn delete_proc;
} vtcache;

/* 0; VT_EINVAL null cache or a limit of 0; VT_ENOMEM. */
VT_EXPORT core_error_code vtcache_init(vtcache *cache, uint32_t max_count, uint32_t max_size);
VT_EXPORT core_error_code vtcache_uninit(vtcache *cache);
/* Makes room by discarding entries from the newest end, then adds. 0;
 * VT_EINVAL null cache or size above max_size (nothing discarded); VT_ENOMEM;
 * VT_EEXIST the key is present (its value to *out); VT_EUNKNOWN the tree
 * cannot take the key. */
VT_EXPORT core_error_code vtcache_add(vtcache *cache, uintptr_t key, void *value, uint32_t size, void **out);
/* The entry's value or null; the entry keeps its place. */
VT_EXPORT void *vtcache_find(vtcache *cache, uintptr_t key);
/* Removes the entry without running delete_proc; its value or null. */
VT_EXPORT void *vtcache_remove(vtcache *cache, uintptr_t key);
/* Discards every entry, oldest first, running delete_proc for each. */
VT_EXPORT core_error_code vtcache_flush(vtcache *cache);
VT_EXPORT void vtcache_set_delete_proc(vtcache *cache, vtcache_delete_fn callback);

/* ---- Process-wide file cache ------------------------------------------------ */

#define VTFILECACHE_MAX_SIZE 0xA00000u /* largest file and largest total */

/* 0 (also when the cache exists); VT_ENOMEM. */
VT_EXPORT core_error_code vtfilecache_init(void);
/* 0, also when there is no cache. */
VT_EXPORT core_error_code vtfilecache_uninit(void);
VT_EXPORT core_error_code vtfilecache_flush(void);
/* Copies up to length bytes of the content of path (a file, or a name
 * beginning with "dummy://" stored by vtfilecache_insert) and returns the
 * number copied, or a code: VT_EINVAL null argument, no cache, unreadable
 * file or one above VTFILECACHE_MAX_SIZE; VT_ENOENT unknown memory name;
 * VT_EUNKNOWN failed status query, open or short read; VT_ENOMEM. */
VT_EXPORT int32_t vtfilecache_read(const char *path, void *buffer, int32_t length);
/* Stores a copy of data under name; 0 also when the name is present (the
 * old content stays); VT_EINVAL null name or data, or no cache; VT_ENOMEM. */
VT_EXPORT core_error_code vtfilecache_insert(const char *name, const void *data, uint32_t size);

VT_EXTERN_C_END

#endif
