// Whole reads and writes on descriptors: short transfers and EINTR are
// retried until everything is moved or a real error (or the end of the
// file) stops it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vt {

// Writes all `length` bytes; false with errno on failure.
inline bool write_all(int fd, const void *data, size_t length)
{
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, p + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly `length` bytes; false with errno on failure or at an early
// end of the file.
inline bool read_all(int fd, void *data, size_t length)
{
    char *p = static_cast<char *>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::read(fd, p + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace vt
