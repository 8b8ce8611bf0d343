// Flags that a signal handler raises and other threads read: a daemon's
// stop request above all. A signal runs its handler on whichever thread it
// interrupts, and the flag's readers are other threads (a daemon's main
// loop, its workers), for which a plain volatile access is a data race. So
// each such flag is a volatile sig_atomic_t, the type a handler may write,
// and is read and written only through these lock-free atomic operations,
// which a handler may use as well.
#pragma once

#include <csignal>

static_assert(__atomic_always_lock_free(sizeof(sig_atomic_t), nullptr),
              "a signal handler may only use lock-free atomic operations");

namespace vt {

// Raises the flag; safe in a signal handler.
inline void raise_flag(volatile sig_atomic_t *flag)
{
    __atomic_store_n(flag, 1, __ATOMIC_SEQ_CST);
}

// Lowers the flag again (before a new run that reads it).
inline void lower_flag(volatile sig_atomic_t *flag)
{
    __atomic_store_n(flag, 0, __ATOMIC_SEQ_CST);
}

// True once the flag was raised.
inline bool flag_raised(const volatile sig_atomic_t *flag)
{
    return __atomic_load_n(flag, __ATOMIC_SEQ_CST) != 0;
}

} // namespace vt
