// The one-time-initialisation guard and the 32-bit atomic operations.
#include <vtux/sync.h>

#include <pthread.h>
#include <time.h>

namespace {

constexpr int32_t kUninitialised = 0;
constexpr int32_t kInitialising = 1;
constexpr int32_t kInitialised = 2;

// A thread that finds another one initialising looks again at this pace.
void nap_150ms()
{
    timespec pause{0, 150 * 1000 * 1000};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

pthread_mutex_t process_mutex;

} // namespace

extern "C" {

int pthread_enter_once(vt_once_guard *guard)
{
    int32_t expected = kUninitialised;
    if (__atomic_compare_exchange_n(&guard->state, &expected, kInitialising, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return 0;
    for (;;) {
        int32_t state = __atomic_load_n(&guard->state, __ATOMIC_ACQUIRE);
        if (state == kInitialised) {
            __atomic_add_fetch(&guard->users, 1, __ATOMIC_ACQ_REL);
            return -1;
        }
        if (state != kInitialising)
            return -1;
        nap_150ms();
    }
}

int pthread_enter_once_done(vt_once_guard *guard)
{
    int32_t users = __atomic_add_fetch(&guard->users, 1, __ATOMIC_ACQ_REL);
    __atomic_store_n(&guard->state, kInitialised, __ATOMIC_RELEASE);
    return users;
}

int pthread_leave_once(vt_once_guard *guard)
{
    // Only a user that is there can leave: an uninit without its init (say
    // after a failed init) must not take the count below zero, or the next
    // module user would never be the last one and the module would never be
    // torn down or set up again.
    int32_t users = __atomic_load_n(&guard->users, __ATOMIC_ACQUIRE);
    do {
        if (users <= 0)
            return -1;
    } while (!__atomic_compare_exchange_n(&guard->users, &users, users - 1, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE));
    if (users - 1 == 0) {
        int32_t expected = kInitialised;
        if (__atomic_compare_exchange_n(&guard->state, &expected, kUninitialised, false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return 0;
    }
    return -1;
}

int32_t atomic_increment(volatile int32_t *word)
{
    return __atomic_add_fetch(word, 1, __ATOMIC_SEQ_CST);
}

int32_t atomic_decrement(volatile int32_t *word)
{
    return __atomic_sub_fetch(word, 1, __ATOMIC_SEQ_CST);
}

int32_t atomic_exchange_add(volatile int32_t *word, int32_t value)
{
    return __atomic_fetch_add(word, value, __ATOMIC_SEQ_CST);
}

int32_t atomic_exchange(volatile int32_t *word, int32_t value)
{
    return __atomic_exchange_n(word, value, __ATOMIC_SEQ_CST);
}

int32_t atomic_compare_exchange(volatile int32_t *word, int32_t new_value, int32_t expected)
{
    int32_t old = expected;
    __atomic_compare_exchange_n(word, &old, new_value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old;
}

void atomic_init(void)
{
    pthread_mutex_init(&process_mutex, nullptr);
}

void atomic_uninit(void)
{
    pthread_mutex_destroy(&process_mutex);
}

} // extern "C"
