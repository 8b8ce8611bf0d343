// Who may own a file or folder the system acts on as root, and who besides
// its owner may write to it. Every such check opens the file or folder
// without following a symbolic link and judges the descriptor it got, so
// that nothing can be swapped in between the check and the use: an owner
// that is not allowed, or a write bit the rule forbids, means that somebody
// else could have put the content there.
//
// Header-only but for `OwnerRule::product()`, so that the management agent,
// which links no library of the system, applies the same rule.
#pragma once

#include "core/base/ownership.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <vector>

namespace vt {

enum class OwnerFault {
    none,     // the rule holds
    unopened, // it could not be opened; errno says why (ENOENT: it is missing)
    link,     // a symbolic link, never followed
    kind,     // not a regular file, or not a folder, as asked
    owner,    // owned by none of the allowed owners
    writable, // writable by group or others where the rule forbids it
};

enum class OwnedKind { file, folder };

class OwnerRule {
public:
    // The write bits a rule forbids.
    static constexpr mode_t kGroupOrOthers = S_IWGRP | S_IWOTH;
    static constexpr mode_t kOthers = S_IWOTH;

    // Owned by one of `owners`; nobody that `forbidden_write` names may write.
    OwnerRule(std::initializer_list<uid_t> owners, mode_t forbidden_write)
        : owners_(owners), forbidden_(forbidden_write)
    {
    }
    // Any owner; only the write bits are checked.
    static OwnerRule any_owner(mode_t forbidden_write)
    {
        OwnerRule rule({}, forbidden_write);
        rule.any_ = true;
        return rule;
    }
    // The rule of what the system acts on without a signature (scripts, the
    // update install list): root or the product user, neither group nor
    // others may write. The product user is looked up (which may ask the
    // registry) once, and only when another owner than root turns up.
    // In libvtux.
    static OwnerRule product();

    // What is wrong with the file or folder `st` describes, taken as `kind`.
    OwnerFault check(const struct stat &st, OwnedKind kind)
    {
        if (kind == OwnedKind::folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
            return OwnerFault::kind;
        if (!owner_allowed(st.st_uid))
            return OwnerFault::owner;
        if ((st.st_mode & forbidden_) != 0)
            return OwnerFault::writable;
        return OwnerFault::none;
    }

    // Opens `name` (relative to the folder `at`, or AT_FDCWD) for reading
    // without following a final symbolic link, and checks it on the
    // descriptor. A file is opened without blocking (a FIFO in its place
    // cannot hang the caller) and blocks as usual once it passed. Sets
    // `*fault` and, when `st` is given, fills it from the descriptor; the
    // descriptor is invalid unless the rule holds.
    unique_fd open(int at, const char *name, OwnedKind kind, OwnerFault *fault, struct stat *st = nullptr)
    {
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC |
                          (kind == OwnedKind::folder ? O_DIRECTORY : O_NONBLOCK | O_NOCTTY);
        unique_fd fd(openat(at, name, flags));
        struct stat own {};
        struct stat &got = st != nullptr ? *st : own;
        if (!fd) {
            int err = errno;
            *fault = OwnerFault::unopened;
            // A link gives ELOOP, and a file opened as a folder ENOTDIR;
            // both errors also come from the folders on the way.
            if ((err == ELOOP || err == ENOTDIR) && fstatat(at, name, &got, AT_SYMLINK_NOFOLLOW) == 0)
                *fault = S_ISLNK(got.st_mode) ? OwnerFault::link : OwnerFault::kind;
            errno = err;
            return {};
        }
        if (fstat(fd.get(), &got) != 0) {
            *fault = OwnerFault::unopened;
            return {};
        }
        *fault = check(got, kind);
        if (*fault != OwnerFault::none)
            return {};
        if (kind == OwnedKind::file) {
            int now = fcntl(fd.get(), F_GETFL);
            if (now < 0 || fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0) {
                *fault = OwnerFault::unopened;
                return {};
            }
        }
        return fd;
    }
    unique_fd open(const char *path, OwnedKind kind, OwnerFault *fault, struct stat *st = nullptr)
    {
        return open(AT_FDCWD, path, kind, fault, st);
    }

private:
    bool owner_allowed(uid_t uid)
    {
        if (any_)
            return true;
        for (uid_t allowed : owners_)
            if (uid == allowed)
                return true;
        if (lookup_ == nullptr)
            return false;
        uid_t found = lookup_();
        lookup_ = nullptr;
        owners_.push_back(found);
        return uid == found;
    }

    std::vector<uid_t> owners_;
    mode_t forbidden_;
    bool any_ = false;
    // Asked once for one more allowed owner when no other one matched.
    uid_t (*lookup_)() = nullptr;
};

} // namespace vt
