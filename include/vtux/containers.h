/* General containers: a height-balanced binary search tree of caller-owned
 * items with an optional built-in lock, and a hash table with linear
 * hashing keyed through caller-supplied hash and compare functions. Neither
 * copies keys or items. */
#ifndef VTUX_CONTAINERS_H
#define VTUX_CONTAINERS_H

#include <pthread.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

/* ---- AVL tree ------------------------------------------------------------ */

/* compare (a, b): negative, 0 or positive; a is the searched or new item. */
typedef int (*avl_compare_fn)(const void *a, const void *b);

typedef struct avl_node {
    void *item;
    int height; /* a leaf has 0; an absent child counts -1 */
    struct avl_node *left;
    struct avl_node *right;
} avl_node;

typedef struct avl_tree {
    pthread_mutex_t *lock; /* owned by the tree; null for an unlocked tree */
    avl_node *root;
    avl_compare_fn compare;
    /* +1 per avl_insert call and -1 per avl_erase call whatever their
     * result; 0 after avl_clear and avl_clear_keys. Changed atomically, so
     * that it can be read without the lock. */
    int count;
} avl_tree;

VT_EXPORT int avl_create(avl_tree *tree, avl_compare_fn compare, int locked);
/* 0 inserted, 1 an equal item is present, -1 no memory. */
VT_EXPORT int avl_insert(avl_tree *tree, void *item);
/* 0 removed (the item itself is not freed), 2 not present. */
VT_EXPORT int avl_erase(avl_tree *tree, const void *item);
VT_EXPORT void *avl_search(avl_tree *tree, const void *item);
/* Toggles: 4 removed, 3 inserted, -1 no memory. */
VT_EXPORT int avl_remove_all(avl_tree *tree, void *item);
/* Frees every node and every item (with free); the tree stays usable. */
VT_EXPORT int avl_clear_keys(avl_tree *tree);
/* Frees every node (not the items) and the lock: the tree's life ends. */
VT_EXPORT int avl_clear(avl_tree *tree);
VT_EXPORT void avl_print_keys(avl_tree *tree);

/* ---- Hash table with linear hashing -------------------------------------- */

typedef int (*lh_hash_fn)(const void *key);
/* compare (key, entry key): 0 when equal. */
typedef int (*lh_compare_fn)(const void *key, const void *entry_key);
typedef void (*lh_free_fn)(void *pointer);

typedef struct lh_entry {
    struct lh_entry *next;
    struct lh_entry *prev;
    void *data;
    void *key;
} lh_entry;

typedef struct lh_bucket {
    int count;
    lh_entry *sentinel; /* of a circular doubly linked chain */
} lh_bucket;

typedef struct lh_table {
    int split;     /* buckets already split in this round: 0 <= split < 2^level */
    int level;     /* 2^level + split buckets; starts at 2 */
    int max_chain; /* chain length that triggers growth */
    int items;
    lh_bucket *buckets;
    lh_hash_fn hash;
    lh_compare_fn compare;
    lh_free_fn key_free; /* used when a call passes no key destructor */
} lh_table;

VT_EXPORT lh_table *lh_create(int max_chain, lh_hash_fn hash, lh_compare_fn compare);
VT_EXPORT lh_table *lh_create_string_hash(int max_chain);
VT_EXPORT int lh_default_string_hash(const void *text);
/* 0; -22 table or key null; -12 no memory. Equal keys may coexist. */
VT_EXPORT int lh_add(lh_table *table, void *key, void *data);
VT_EXPORT void *lh_lookup(lh_table *table, const void *key);
/* The data of the removed entry, or null when none. */
VT_EXPORT void *lh_remove(lh_table *table, const void *key, lh_free_fn key_free);
VT_EXPORT void lh_destroy(lh_table *table, lh_free_fn key_free, lh_free_fn data_free);

VT_EXTERN_C_END

#endif
