// Scoped lock over one process mutex that carries the lock's name, so that a
// lock held too long can be told apart in a debugger or a log ("EVENTS",
// "CONNECTION", "MQ", ...). A null mutex is accepted and never taken.
#pragma once

#include <pthread.h>

class CNamedLock {
public:
    // With `try_only` the mutex is tried once; otherwise the constructor
    // waits for it. Locked() tells whether it was taken.
    CNamedLock(pthread_mutex_t *mutex, bool try_only, const wchar_t *name)
        : mutex_(mutex), name_(name)
    {
        if (mutex_ != nullptr)
            locked_ = (try_only ? pthread_mutex_trylock(mutex_) : pthread_mutex_lock(mutex_)) == 0;
    }
    ~CNamedLock() { Unlock(); }
    CNamedLock(const CNamedLock &) = delete;
    CNamedLock &operator=(const CNamedLock &) = delete;

    // Releases the mutex early when it was taken; later calls do nothing.
    void Unlock()
    {
        if (locked_)
            pthread_mutex_unlock(mutex_);
        locked_ = false;
    }
    bool Locked() const { return locked_; }
    const wchar_t *Name() const { return name_; }

private:
    pthread_mutex_t *mutex_;
    const wchar_t *name_;
    bool locked_ = false;
};
