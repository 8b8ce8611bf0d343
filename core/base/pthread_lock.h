// Holds a C pthread mutex for one scope, for records of the C interface that
// embed or point to their own pthread_mutex_t. A null mutex is no lock.
#pragma once

#include <pthread.h>

namespace vt {

class PthreadLock {
public:
    explicit PthreadLock(pthread_mutex_t *mutex) : mutex_(mutex)
    {
        if (mutex_ != nullptr)
            pthread_mutex_lock(mutex_);
    }
    ~PthreadLock()
    {
        if (mutex_ != nullptr)
            pthread_mutex_unlock(mutex_);
    }
    PthreadLock(const PthreadLock &) = delete;
    PthreadLock &operator=(const PthreadLock &) = delete;

private:
    pthread_mutex_t *mutex_;
};

} // namespace vt
