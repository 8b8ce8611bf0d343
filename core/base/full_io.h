// Whole transfers on a descriptor: the loop around read/write (their
// positioned forms, and send on a socket) that retries short transfers and
// EINTR, written once, and the sync that makes a written file durable before
// it is renamed.
// Header-only, so that every program and library of the tree can use it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace vt {

namespace full_io_detail {
// Runs `step(done)` (one transfer of what is left) until `length` bytes are
// through, an error or a transfer of nothing (end of file); the count through.
template <class Step>
size_t transfer_count(size_t length, Step step)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = step(done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// transfer_count, true when all `length` bytes went through.
template <class Step>
bool transfer(size_t length, Step step)
{
    return transfer_count(length, step) == length;
}
} // namespace full_io_detail

// Writes as many of the `length` bytes at the file position as the file
// takes; the count written, short of `length` after an error (errno tells
// which, a full disk being ENOSPC).
inline size_t write_most(int fd, const void *data, size_t length)
{
    const char *p = static_cast<const char *>(data);
    return full_io_detail::transfer_count(length, [&](size_t done) { return ::write(fd, p + done, length - done); });
}

// Writes all `length` bytes at the file position; false on an error.
inline bool write_full(int fd, const void *data, size_t length)
{
    return write_most(fd, data, length) == length;
}

// Reads exactly `length` bytes from the file position; false on an error or
// when the file ends first.
inline bool read_full(int fd, void *data, size_t length)
{
    char *p = static_cast<char *>(data);
    return full_io_detail::transfer(length, [&](size_t done) { return ::read(fd, p + done, length - done); });
}

// Writes all `length` bytes at offset `at`; false on an error.
inline bool pwrite_full(int fd, const void *data, size_t length, off_t at)
{
    const char *p = static_cast<const char *>(data);
    return full_io_detail::transfer(length, [&](size_t done) {
        return ::pwrite(fd, p + done, length - done, at + static_cast<off_t>(done));
    });
}

// Reads exactly `length` bytes at offset `at`; false on an error or when the
// file ends first.
inline bool pread_full(int fd, void *data, size_t length, off_t at)
{
    char *p = static_cast<char *>(data);
    return full_io_detail::transfer(length, [&](size_t done) {
        return ::pread(fd, p + done, length - done, at + static_cast<off_t>(done));
    });
}

// Reads up to `length` bytes at offset `at` with one read (made again only
// when a signal stops it before any byte): from a regular file a count short
// of `length` means the file ends there, so no second call is spent to see
// the end. The count read, or -1 on an error.
inline ssize_t pread_upto(int fd, void *data, size_t length, off_t at)
{
    ssize_t n;
    do
        n = ::pread(fd, data, length, at);
    while (n < 0 && errno == EINTR);
    return n;
}

// Sends all `length` bytes on a connected socket, never raising SIGPIPE when
// the peer has gone; false on an error.
inline bool send_full(int fd, const void *data, size_t length)
{
    const char *p = static_cast<const char *>(data);
    return full_io_detail::transfer(length,
                                    [&](size_t done) { return ::send(fd, p + done, length - done, MSG_NOSIGNAL); });
}

// Makes the content of the file at `path` durable (fsync through a descriptor
// of its own, without following a link at the name), for content written
// through a stream or library that closes its own descriptor; false with
// errno on failure.
inline bool sync_path(const char *path)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

} // namespace vt
