// Counting the descriptors this process holds, for tests (and fuzz targets)
// that check that nothing leaks. Header-only.
#pragma once

#include <dirent.h>

namespace vt_test {

// Entries of /proc/self/fd, the one the count itself opens included, so
// that two counts compare.
inline int open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        n++;
    if (d != nullptr)
        closedir(d);
    return n;
}

} // namespace vt_test
