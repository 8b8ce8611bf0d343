// Counting events with millisecond time-outs and waits on up to 16 at once.
//
// A multiple wait attaches a waiter to every event it waits on: a private
// waiter event W on the first one and, on each further one, a link that shares
// W's core. vtevent_set offers its signal to the attached waiters first, so
// that a signal reaches exactly one waiter or stays counted on the event.
// Lock order is always the event's mutex first, then a waiter's.
#include <vtux/sync.h>

#include "core/base/pthread_lock.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

struct vtevent_core {
    int32_t count;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    vtevent *fired_by;
};

namespace {

class CoreLock : public vt::PthreadLock {
public:
    explicit CoreLock(vtevent_core *core) : vt::PthreadLock(&core->mutex) {}
};

void link_into(vtevent *head, vtevent *link)
{
    link->next = head;
    link->prev = head->prev;
    head->prev->next = link;
    head->prev = link;
}

void unlink_from_list(vtevent *link)
{
    link->prev->next = link->next;
    link->next->prev = link->prev;
    link->next = link;
    link->prev = link;
}

bool try_consume(vtevent_core *core)
{
    if (core->count > 0) {
        core->count--;
        return true;
    }
    return false;
}

timespec deadline_after(int timeout_ms)
{
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += timeout_ms / 1000;
    at.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

// Waits until the core has a signal and consumes it: 0, or ETIMEDOUT.
int wait_on_core(vtevent_core *core, int timeout_ms)
{
    timespec deadline{};
    if (timeout_ms > 0)
        deadline = deadline_after(timeout_ms);
    CoreLock lock(core);
    while (core->count <= 0) {
        if (timeout_ms == 0)
            return ETIMEDOUT;
        int rc = timeout_ms < 0 ? pthread_cond_wait(&core->cond, &core->mutex)
                                : pthread_cond_timedwait(&core->cond, &core->mutex, &deadline);
        if (rc == ETIMEDOUT && core->count <= 0)
            return ETIMEDOUT;
    }
    core->count--;
    return 0;
}

int index_of(vtevent *event, int count, vtevent **events)
{
    for (int i = 0; i < count; i++) {
        if (events[i] == event)
            return i;
    }
    return -1;
}

} // namespace

extern "C" {

int __vtevent_init(vtevent *event, vtevent *other)
{
    std::memset(event, 0, sizeof *event);
    event->next = event;
    event->prev = event;
    if (other != nullptr) {
        event->core = other->core;
        event->shared = 1;
        return 0;
    }
    auto *core = static_cast<vtevent_core *>(std::calloc(1, sizeof(vtevent_core)));
    if (core == nullptr)
        return -1;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&core->cond, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_init(&core->mutex, nullptr);
    event->core = core;
    return 0;
}

int vtevent_uninit(vtevent *event)
{
    if (!event->shared && event->core != nullptr) {
        pthread_cond_destroy(&event->core->cond);
        pthread_mutex_destroy(&event->core->mutex);
        std::free(event->core);
    }
    std::memset(event, 0, sizeof *event);
    return 0;
}

int vtevent_set(vtevent *event)
{
    CoreLock lock(event->core);
    for (vtevent *link = event->next; link != event; link = link->next) {
        vtevent_core *waiter = link->core;
        CoreLock waiter_lock(waiter);
        if (waiter->count == 0 && waiter->fired_by == nullptr) {
            waiter->count = 1;
            waiter->fired_by = event;
            pthread_cond_signal(&waiter->cond);
            return 0;
        }
    }
    event->core->count++;
    pthread_cond_signal(&event->core->cond);
    return 0;
}

int vtevent_wait_single(vtevent *event, int timeout_ms)
{
    return wait_on_core(event->core, timeout_ms);
}

int vtevent_wait_multiple(int count, vtevent **events, int timeout_ms)
{
    if (count < 1 || count > VTEVENT_MAX_WAIT)
        return -1;
    vtevent waiter;
    if (__vtevent_init(&waiter, nullptr) != 0)
        return -1;
    vtevent links[VTEVENT_MAX_WAIT];
    int linked = 1;
    int result = -1;
    {
        CoreLock lock(events[0]->core);
        link_into(events[0], &waiter);
        if (try_consume(events[0]->core)) {
            CoreLock waiter_lock(waiter.core);
            waiter.core->fired_by = events[0];
            result = 0;
        }
    }
    for (int i = 1; i < count && result < 0; i++) {
        __vtevent_init(&links[i], &waiter);
        CoreLock lock(events[i]->core);
        link_into(events[i], &links[i]);
        linked = i + 1;
        CoreLock waiter_lock(waiter.core);
        // A signal already handed over by an earlier event wins; taking one
        // here as well would swallow it.
        if (waiter.core->count > 0 || waiter.core->fired_by != nullptr)
            break;
        if (try_consume(events[i]->core)) {
            waiter.core->fired_by = events[i];
            result = i;
        }
    }
    if (result < 0 && wait_on_core(waiter.core, timeout_ms) == 0)
        result = index_of(waiter.core->fired_by, count, events);
    for (int i = 0; i < linked; i++) {
        vtevent *link = i == 0 ? &waiter : &links[i];
        CoreLock lock(events[i]->core);
        unlink_from_list(link);
    }
    // Once unlinked nothing can hand over a signal any more; one that came
    // between the time-out and the unlinking is taken rather than lost.
    if (result < 0 && waiter.core->fired_by != nullptr)
        result = index_of(waiter.core->fired_by, count, events);
    vtevent_uninit(&waiter);
    return result < 0 ? VTEVENT_TIMEDOUT : result;
}

} // extern "C"
