// Performance counters. Counters live on one process-wide list in creation
// order; each has its own mutex for its value, and the list mutex is held
// while the list changes or is flushed. The library has no timer: counters
// reach the registry only when a caller flushes them, and a rate is the
// change of the count between two flushes over the time between them.
#include <vtux/checksum.h>
#include <vtux/counters.h>
#include <vtux/xreg.h>

#include "core/base/clock.h"
#include "core/base/pthread_lock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps named counters and turns them into text in the registry. Creating a name that exists
// returns the counter already there; a flush works out the rate, formats it for the counter's kind
// and stores it under the counter's name. The locks nest in one order, list before counter, as a
// flush of the whole list does, so code holding a counter's lock must not take this one.
// Destroying a counter or calling vtcounter_uninit frees the memory, and the pointers handed out
// end with it.
pthread_mutex_t g_list_lock = PTHREAD_MUTEX_INITIALIZER;
vtcounter *g_oldest = nullptr;
vtcounter *g_newest = nullptr;

using Hold = vt::PthreadLock;

uint32_t hash_of(const char *name)
{
    return BJ_hash(name, static_cast<int>(strlen(name)));
}

// Now in the unit of a rate kind; 0 for kinds without a unit.
int64_t now_in_unit(int kind)
{
    const int64_t ms = vt_clock::now_ms();
    // The divisions drop the remainder, so a rate counts unit boundaries passed and not exact
    // time: from 10:59 to 11:01 is one hour.
    const int64_t s = ms / 1000;
    switch (kind) {
    case VTCOUNTER_PER_MS:
        return ms;
    case VTCOUNTER_PER_SECOND:
        return s;
    case VTCOUNTER_PER_MINUTE:
        return s / 60;
    case VTCOUNTER_PER_HOUR:
        return s / 3600;
    default:
        return 0;
    }
}

// Returns null for an unknown kind, for which the flush stores an empty text.
const char *unit_format(int kind)
{
    switch (kind) {
    case VTCOUNTER_COUNT:
        return "%.2f objects";
    case VTCOUNTER_PER_MS:
        return "%.2f objects/ms";
    case VTCOUNTER_PER_SECOND:
    case VTCOUNTER_FIXED_RATE:
        return "%.2f objects/s";
    case VTCOUNTER_PER_MINUTE:
        return "%.2f objects/min";
    case VTCOUNTER_PER_HOUR:
        return "%.2f objects/h";
    default:
        return nullptr;
    }
}

// Counter lock held.
void update_rate(vtcounter *c)
{
    if (c->kind == VTCOUNTER_COUNT) {
        c->rate = static_cast<float>(c->value);
        return;
    }
    // Nothing is computed for a fixed rate; rate keeps what the counter holds, which is 0 from the
    // calloc in vtcounter_create unless it is set elsewhere.
    if (c->kind == VTCOUNTER_FIXED_RATE)
        return;
    int64_t now = now_in_unit(c->kind);
    // A last_time of 0 means no flush yet: the first one just records the starting point and
    // leaves the rate alone.
    if (c->last_time != 0) {
        // Within the same unit the starting point stays, which avoids dividing by zero and carries
        // the change over to a later flush.
        if (now <= c->last_time)
            return;
        // From 0 to 10 in 5 seconds gives 2.00.
        c->rate = static_cast<float>(static_cast<double>(c->value - c->previous) /
                                     static_cast<double>(now - c->last_time));
    }
    c->last_time = now;
    c->previous = c->value;
}

// The caller holds the list mutex. A missing neighbour means c is at that end of the list, so the
// global pointer is moved instead.
void unlink_counter(vtcounter *c)
{
    (c->newer != nullptr ? c->newer->older : g_newest) = c->older;
    (c->older != nullptr ? c->older->newer : g_oldest) = c->newer;
    c->older = c->newer = nullptr;
}

// The counter must be off the list and its mutex unlocked, since destroying a locked mutex is
// undefined.
void free_counter(vtcounter *c)
{
    pthread_mutex_destroy(&c->lock);
    free(c->name);
    free(c);
}

} // namespace

extern "C" {

int vtcounter_init(void)
{
    Hold list(&g_list_lock);
    g_oldest = g_newest = nullptr;
    return 0;
}

void vtcounter_uninit(void)
{
    Hold list(&g_list_lock);
    // Unlinking moves g_oldest on, so the loop never reads a pointer from a freed counter.
    while (g_oldest != nullptr) {
        vtcounter *c = g_oldest;
        unlink_counter(c);
        free_counter(c);
    }
}

vtcounter *vtcounter_create(const char *name, int kind, int value)
{
    if (name == nullptr)
        return nullptr;
    const uint32_t hash = hash_of(name);
    {
        Hold list(&g_list_lock);
        // The hash is a quick filter; different names can share one, so strcmp decides.
        for (vtcounter *c = g_oldest; c != nullptr; c = c->newer)
            if (c->name_hash == hash && strcmp(c->name, name) == 0)
                return c;
    }
    // The zeroed memory gives the counter its "never flushed" state: last_time, previous and rate
    // are 0.
    auto *c = static_cast<vtcounter *>(calloc(1, sizeof(vtcounter)));
    char *copy = strdup(name);
    if (c == nullptr || copy == nullptr) {
        // free accepts null, so this covers a failure of either allocation.
        free(c);
        free(copy);
        return nullptr;
    }
    pthread_mutex_init(&c->lock, nullptr);
    c->name = copy;
    c->name_hash = hash;
    c->value = value;
    c->kind = kind;
    Hold list(&g_list_lock);
    c->older = g_newest;
    (g_newest != nullptr ? g_newest->newer : g_oldest) = c;
    g_newest = c;
    return c;
}

void vtcounter_destroy(vtcounter *counter)
{
    if (counter == nullptr)
        return;
    {
        Hold list(&g_list_lock);
        unlink_counter(counter);
    }
    free_counter(counter);
}

int vtcounter_set(vtcounter *counter, int value)
{
    if (counter == nullptr)
        return 0;
    Hold hold(&counter->lock);
    int before = counter->value;
    counter->value = value;
    return before;
}

int vtcounter_get(vtcounter *counter)
{
    if (counter == nullptr)
        return 0;
    Hold hold(&counter->lock);
    return counter->value;
}

int vtcounter_reset(vtcounter *counter)
{
    return vtcounter_set(counter, 0);
}

int vtcounter_increment(vtcounter *counter)
{
    if (counter == nullptr)
        return 0;
    Hold hold(&counter->lock);
    return counter->value++;
}

int vtcounter_decrement(vtcounter *counter)
{
    if (counter == nullptr)
        return 0;
    Hold hold(&counter->lock);
    // A value at or below 0 is left as it is and 0 is returned: -4 stays -4.
    if (counter->value <= 0)
        return 0;
    return counter->value--;
}

int vtcounter_flush_counter(vtcounter *counter)
{
    if (counter == nullptr)
        return 0;
    char text[256] = "";
    {
        // The lock covers the rate and the text but not the registry call, so a slow write does
        // not hold up threads changing this counter.
        Hold hold(&counter->lock);
        update_rate(counter);
        if (const char *format = unit_format(counter->kind))
            snprintf(text, sizeof text, format, static_cast<double>(counter->rate));
    }
    char key[1024];
    snprintf(key, sizeof key, "%s/%s", VTCOUNTER_KEY, counter->name);
    return XRegSetValue(LOCAL_MACHINE, key, text);
}

void vtcounter_flush(void)
{
    // Held for the whole loop so that no counter is destroyed under it; creating and destroying
    // counters wait until the registry writes are done.
    Hold list(&g_list_lock);
    for (vtcounter *c = g_oldest; c != nullptr; c = c->newer)
        vtcounter_flush_counter(c);
}

} // extern "C"
