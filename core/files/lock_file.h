// The attempts of a lock file (vtfile_lock and the locks of the system's
// own built on it). A lock file often lies in a folder that others may
// write (the patch lock in the installation's "var/tmp"), where whoever
// comes first chooses what is at its name: so the caller hands in the open,
// which judges the file by the owner rule (OwnerRule::open_for_writing) and
// never follows a link or waits on a FIFO, and a file the rule refuses is
// no lock held elsewhere but a failure told at once.
#pragma once

#include "core/base/ownership.h"
#include "core/product/owner_rule.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vt {

// Takes the lock: each attempt opens the file with `open`(OwnerFault *)
// and tries a non-blocking fcntl write lock over the whole of it. A lock
// held by another process (EACCES, EAGAIN) closes the descriptor; with
// `attempts` 0 that ends the call at once, else it sleeps one second and
// tries again, `attempts` times in all. The descriptor that holds the lock
// (until it is closed), or an invalid one with errno and `*fault`: the
// rule's fault when the open refused the file (errno then ELOOP for a link,
// EINVAL for what is no regular file or lies outside, EPERM for an owner,
// writers or names the rule forbids, that of the open for `unopened`),
// else OwnerFault::none (the lock stayed held, or a lock call failed).
template <typename Open>
unique_fd lock_file(Open open, int attempts, OwnerFault *fault)
{
    *fault = OwnerFault::none;
    for (int tried = 0;;) {
        unique_fd fd = open(fault);
        if (!fd) {
            switch (*fault) {
            case OwnerFault::none:
            case OwnerFault::unopened:
                break;
            case OwnerFault::link:
                errno = ELOOP;
                break;
            case OwnerFault::not_file:
            case OwnerFault::not_folder:
            case OwnerFault::outside:
                errno = EINVAL;
                break;
            case OwnerFault::owner:
            case OwnerFault::writable:
            case OwnerFault::links:
                errno = EPERM;
                break;
            }
            return {};
        }
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (fcntl(fd.get(), F_SETLK, &whole) == 0)
            return fd;
        const int err = errno;
        fd.reset();
        errno = err;
        if ((err != EACCES && err != EAGAIN) || attempts == 0)
            return {};
        sleep(1);
        if (++tried >= attempts) {
            errno = err;
            return {};
        }
    }
}

} // namespace vt
