// Fuzz targets whose inputs start threads (a queue's sender, a loopback
// server's connection) give new threads a small stack. AddressSanitizer
// maps the shadow of a thread's whole stack afresh when the thread starts
// and again when it ends: for the default 8 MiB stack that is a megabyte of
// shadow each time, which cost more than everything else the input did.
// The code run on these threads is the same; it only overflows sooner.
#pragma once

#include <pthread.h>

#include <cstdlib>

// Makes threads created from now on, without a stack size of their own,
// take a stack of 512 KiB.
inline void UseSmallThreadStacks()
{
    constexpr size_t kStack = 512 * 1024;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        abort();
    bool ok = pthread_attr_setstacksize(&attr, kStack) == 0 && pthread_setattr_default_np(&attr) == 0;
    pthread_attr_destroy(&attr);
    if (!ok)
        abort();
}
