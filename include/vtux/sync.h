/* Synchronisation primitives, string lists and small text helpers. */
#ifndef VTUX_SYNC_H
#define VTUX_SYNC_H

#include <stddef.h>
#include <stdint.h>
#include <vtux/errors.h>
#include <vtux/export.h>

/* The atomic_* names below are this library's own; do not combine this
 * header with <stdatomic.h>, whose macros share some of them. */

VT_EXTERN_C_BEGIN

/* Reference-counted one-time initialisation guard. A guard whose two words
 * are zero is unused; modules keep one as a static zero-initialised object.
 * state: 0 not initialised, 1 being initialised, 2 initialised. */
typedef struct vt_once_guard {
    int32_t state;
    int32_t users;
} vt_once_guard;

/* 0: the caller must initialise (then call pthread_enter_once_done);
 * -1: already initialised (a user was added) or given up meanwhile. */
VT_EXPORT int pthread_enter_once(vt_once_guard *guard);
/* Adds a user, marks the guard initialised; returns the number of users. */
VT_EXPORT int pthread_enter_once_done(vt_once_guard *guard);
/* Removes a user; 0 when the caller must tear down, else -1. */
VT_EXPORT int pthread_leave_once(vt_once_guard *guard);

/* Indivisible read-modify-write operations on a 32-bit word. */
VT_EXPORT int32_t atomic_increment(volatile int32_t *word);
VT_EXPORT int32_t atomic_decrement(volatile int32_t *word);
VT_EXPORT int32_t atomic_exchange_add(volatile int32_t *word, int32_t value);
VT_EXPORT int32_t atomic_exchange(volatile int32_t *word, int32_t value);
VT_EXPORT int32_t atomic_compare_exchange(volatile int32_t *word, int32_t new_value, int32_t expected);
VT_EXPORT void atomic_init(void);
VT_EXPORT void atomic_uninit(void);

/* A counting signal with millisecond time-outs. Caller-owned; the core is
 * allocated by __vtevent_init. An event heads a circular list of the wait
 * links attached to it (an event alone points to itself). */
struct vtevent_core;
typedef struct vtevent {
    int32_t shared;              /* 1: uses another event's core */
    struct vtevent_core *core;
    struct vtevent *next;
    struct vtevent *prev;
} vtevent;

#define VTEVENT_TIMEDOUT 110     /* ETIMEDOUT */
#define VTEVENT_MAX_WAIT 16

VT_EXPORT int __vtevent_init(vtevent *event, vtevent *other);
VT_EXPORT int vtevent_uninit(vtevent *event);
VT_EXPORT int vtevent_set(vtevent *event);
/* Index of the event whose signal was consumed, 110 on time-out, -1 for a
 * count outside 1..16. timeout_ms: 0 do not wait, -1 no limit. */
VT_EXPORT int vtevent_wait_multiple(int count, vtevent **events, int timeout_ms);
/* 0 when signalled, 110 on time-out. */
VT_EXPORT int vtevent_wait_single(vtevent *event, int timeout_ms);

/* Growable list of private text copies; capacity is a multiple of 16. */
typedef struct string_list {
    char **items;
    int count;
    int capacity;
} string_list;

VT_EXPORT string_list *string_list_init(string_list *list);
VT_EXPORT void string_list_uninit(string_list *list);
VT_EXPORT core_error_code string_list_add(string_list *list, const char *text);
VT_EXPORT core_error_code string_list_remove(string_list *list, const char *text);
VT_EXPORT core_error_code string_list_remove_by_index(string_list *list, int index);
/* New list (free with string_list_uninit and free) of the pieces between
 * separators, empty pieces included. */
VT_EXPORT string_list *string_list_split(const char *text, char separator);
/* 0 when found; case_sensitive 0 compares ignoring case. */
VT_EXPORT core_error_code string_list_search(const string_list *list, const char *text, int case_sensitive);
/* New text (caller frees) of the items joined by separator (0: none). */
VT_EXPORT char *string_list_merge(const string_list *list, char separator);

/* Copies source into buffer with the first occurrence of pattern replaced,
 * cut to size bytes including the terminator. Returns buffer. */
VT_EXPORT char *vttoken(const char *source, const char *pattern, const char *replacement,
                        char *buffer, size_t size);
/* A new UUID in its 36-character text form, cut to size - 1 characters.
 * Returns buffer, or NULL when size is 0. */
VT_EXPORT char *vtuuid(char *buffer, size_t size);

VT_EXTERN_C_END

#endif
