/* Two intrusive containers for passing records between threads: synclist, a
 * circular doubly linked list guarded by a mutex, and queue, a bounded
 * blocking first-in-first-out queue with an orderly shutdown. Neither
 * allocates or frees the records it holds; each record carries the
 * container's link words. */
#ifndef VTUX_QUEUE_H
#define VTUX_QUEUE_H

#include <pthread.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

/* ---- Locked list ---------------------------------------------------------- */

/* The link of the list head and of every record on a list. An empty list and
 * a record on no list point to themselves. */
typedef struct synclist {
    struct synclist *prev; /* head: the last record */
    struct synclist *next; /* head: the first record */
    /* head: its own mutex; record: the mutex of the list it is on, or null */
    pthread_mutex_t *lock;
} synclist;

/* 0, or -12 when the mutex cannot be allocated. */
VT_EXPORT int synclist_init(synclist *list);
/* 0 (also without mutex); -16 while someone holds the mutex. Records are not
 * touched. */
VT_EXPORT int synclist_uninit(synclist *list);
/* 1 when empty, else 0. */
VT_EXPORT int synclist_is_empty(synclist *list);
VT_EXPORT void synclist_add_head(synclist *list, synclist *record);
VT_EXPORT void synclist_add_tail(synclist *list, synclist *record);
/* The first (last) record, unlinked, or null when the list is empty. */
VT_EXPORT synclist *synclist_remove_head(synclist *list);
VT_EXPORT synclist *synclist_remove_tail(synclist *list);
/* Unlinks the record from the list it is on (none: nothing happens); 0. */
VT_EXPORT int synclist_remove_item(synclist *record);
/* Lock or unlock the list for several steps at once; -22 for a null list
 * or one without mutex. */
VT_EXPORT int synclist_lock(synclist *list);
VT_EXPORT int synclist_unlock(synclist *list);

/* ---- Bounded queue ------------------------------------------------------- */

#define QUEUE_MAGIC 5678

/* Queued records begin with this link word. */
typedef struct queue_link {
    struct queue_link *next;
} queue_link;

typedef struct queue {
    int magic; /* QUEUE_MAGIC while initialised */
    pthread_mutex_t mutex;
    pthread_cond_t not_full;  /* writers wait on it */
    pthread_cond_t not_empty; /* readers wait on it */
    int closing;
    int writers_waiting;
    int readers_waiting;
    int length;
    int capacity; /* full when length equals it; a negative one is never reached */
    queue_link *head;
    queue_link *tail;
} queue;

/* 0; 22 null queue; 16 already initialised. */
VT_EXPORT int queue_init(queue *q, int capacity);
/* 0 queued (waits while full); 22 null, uninitialised or closing queue. */
VT_EXPORT int enqueue(queue *q, void *record);
/* The first record, waiting while empty; null for a null or uninitialised
 * queue, or a closing queue that is empty. */
VT_EXPORT void *dequeue(queue *q);
/* The first record, or null at once when there is none. */
VT_EXPORT void *try_dequeue(queue *q);
/* Closes the queue, waits until it is empty and no thread waits in it, and
 * tears it down; the records left must be taken out by readers meanwhile.
 * Returns the result of releasing the process-wide mutex, 0 for null. */
VT_EXPORT int queue_uninit(queue *q);

VT_EXTERN_C_END

#endif
