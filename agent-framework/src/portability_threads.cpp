// Threads and events of the portability layer: a timed join and events
// that reset by themselves or stay set until reset.
#include <agentfw/portability.h>

#include <cerrno>
#include <ctime>

#include <unistd.h>

// A negative ms waits without limit and 0 gives up without trying. Otherwise it polls every 100
// ms: 250 means three tries and about 300 ms. After -1 from a timeout the thread is still
// joinable.
int JoinThreadTimed(pthread_t thread, int ms)
{
    if (ms < 0)
        return pthread_join(thread, nullptr);
    if (ms == 0)
        return -1;
    while (ms > 0) {
        int r = pthread_tryjoin_np(thread, nullptr);
        if (r == 0)
            return 0;
        if (r != EBUSY)
            return r;
        usleep(100 * 1000);
        ms -= 100;
    }
    return -1;
}

int CreateSyncEvent(SyncEvent *event, bool manualReset, bool initiallySet)
{
    if (event == nullptr || manualReset || initiallySet)
        return -1;
    // The marker shows an event already set up; creating it again succeeds and keeps its count.
    if (event->marker == kSyncEventMarker)
        return 0;
    memset(static_cast<void *>(event), 0, sizeof *event);
    int r = pthread_cond_init(&event->condition, nullptr);
    if (r != 0)
        return r;
    r = pthread_mutex_init(&event->mutex, nullptr);
    if (r != 0) {
        pthread_cond_destroy(&event->condition);
        return r;
    }
    // Set last, so a half-made event is never accepted by the other functions.
    event->marker = kSyncEventMarker;
    return 0;
}

int DestroySyncEvent(SyncEvent *event)
{
    if (event == nullptr || event->marker != kSyncEventMarker)
        return 0;
    pthread_mutex_destroy(&event->mutex);
    int r = pthread_cond_destroy(&event->condition);
    // Clears the marker too, so later calls see no event. No thread may still be waiting.
    memset(static_cast<void *>(event), 0, sizeof *event);
    return r;
}

int SetSyncEvent(SyncEvent *event)
{
    if (event == nullptr || event->marker != kSyncEventMarker)
        return -1;
    pthread_mutex_lock(&event->mutex);
    // Sets are counted, not merged: two sets let two waits through, even if nobody was waiting
    // yet.
    ++event->count;
    pthread_cond_signal(&event->condition);
    pthread_mutex_unlock(&event->mutex);
    return 0;
}

int WaitSyncEvent(SyncEvent *event, int ms)
{
    if (event == nullptr || event->marker != kSyncEventMarker)
        return -1;
    pthread_mutex_lock(&event->mutex);
    struct timespec deadline {};
    if (ms >= 0) {
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        // The nanoseconds must stay below one second: 0.7 s plus 1500 ms carries to 2.2 s.
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    // A condition variable may wake without a signal, and another waiter
    // may take the count first: only a taken count or the deadline ends
    // the wait.
    int r = 0;
    while (event->count <= 0) {
        r = ms < 0 ? pthread_cond_wait(&event->condition, &event->mutex)
                   : pthread_cond_timedwait(&event->condition, &event->mutex, &deadline);
        if (r != 0)
            break;
    }
    // A count that arrives just as the deadline passes still wins over the timeout.
    if (event->count > 0) {
        --event->count;
        r = 0;
    }
    pthread_mutex_unlock(&event->mutex);
    return r;
}

int NotSupported()
{
    return -1;
}

wchar_t *GetLoggedUserW(wchar_t *dst)
{
    if (dst != nullptr)
        *dst = L'\0';
    return dst;
}
