/* Named performance counters kept in memory and published in the registry
 * below "/temp/counters" when a caller flushes them. Each holds a count and
 * shows, by its kind, the count itself or its rate of change. */
#ifndef VTUX_COUNTERS_H
#define VTUX_COUNTERS_H

#include <pthread.h>
#include <stdint.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

/* Kinds: what a flush shows. */
#define VTCOUNTER_COUNT       0  /* the count itself, "objects" */
#define VTCOUNTER_PER_MS      1  /* "objects/ms" */
#define VTCOUNTER_PER_SECOND  2  /* "objects/s" */
#define VTCOUNTER_PER_MINUTE  4  /* "objects/min" */
#define VTCOUNTER_PER_HOUR    8  /* "objects/h" */
#define VTCOUNTER_FIXED_RATE 16  /* "objects/s", never recomputed (stays 0) */

#define VTCOUNTER_KEY "/temp/counters"

typedef struct vtcounter {
    pthread_mutex_t lock; /* guards the words below */
    char *name;
    uint32_t name_hash;  /* BJ_hash of the name */
    int previous;        /* the count at the last rate computation */
    int value;
    float rate;          /* the shown value */
    int64_t last_time;   /* of the last rate computation, in the kind's unit; 0: none */
    int kind;
    struct vtcounter *older;
    struct vtcounter *newer;
} vtcounter;

/* Empties the process-wide list. Returns 0. */
VT_EXPORT int vtcounter_init(void);
/* Destroys every counter of the list. */
VT_EXPORT void vtcounter_uninit(void);
/* The counter of that name when one exists (unchanged), else a new one at
 * the end of the list; null for a null name or no memory. */
VT_EXPORT vtcounter *vtcounter_create(const char *name, int kind, int value);
/* Unlinks and frees the counter; null is ignored. */
VT_EXPORT void vtcounter_destroy(vtcounter *counter);
/* Value operations; 0 for a null counter. set returns the previous value,
 * increment and decrement the value before (decrement stops at 0). */
VT_EXPORT int vtcounter_set(vtcounter *counter, int value);
VT_EXPORT int vtcounter_get(vtcounter *counter);
VT_EXPORT int vtcounter_reset(vtcounter *counter);
VT_EXPORT int vtcounter_increment(vtcounter *counter);
VT_EXPORT int vtcounter_decrement(vtcounter *counter);
/* Updates the rate and writes the counter's registry value; the registry
 * client's result (0 for a null counter). */
VT_EXPORT int vtcounter_flush_counter(vtcounter *counter);
/* Flushes every counter in creation order. */
VT_EXPORT void vtcounter_flush(void);

VT_EXTERN_C_END

#endif
