// The owner rule (owner_rule.h): what it allows, and the single opens it
// judges on what they opened. The walks down to a file are owner_walk.cpp.
#include "core/product/owner_rule.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vt {

namespace {

// The fault of an open of `name` in `at` that failed with errno: a link
// (ELOOP), or what is not of `kind` (a FIFO or socket without a peer
// gives ENXIO, a folder opened for writing EISDIR, a file opened as a
// folder ENOTDIR), else `unopened`; errno is kept.
OwnerFault failed_open(int at, const char *name, OwnedKind kind, struct stat &got)
{
    // Saved first, because the fstatat() below may overwrite the errno that the caller reports.
    const int err = errno;
    OwnerFault found = OwnerFault::unopened;
    // This second look by name only explains the failure; nothing is opened on its strength. An
    // entry that has gone meanwhile stays `unopened`.
    if (fstatat(at, name, &got, AT_SYMLINK_NOFOLLOW) == 0) {
        // Tested before the kind, since a link is neither a folder nor a regular file and would
        // otherwise be reported as one of those faults.
        if (S_ISLNK(got.st_mode))
            found = OwnerFault::link;
        else if (kind == OwnedKind::folder ? !S_ISDIR(got.st_mode) : !S_ISREG(got.st_mode))
            found = kind == OwnedKind::folder ? OwnerFault::not_folder : OwnerFault::not_file;
    }
    errno = err;
    return found;
}

} // namespace

std::string describe(OwnerFault fault, int error)
{
    switch (fault) {
    case OwnerFault::none:
        return "is trusted";
    case OwnerFault::unopened:
        return error != 0 ? std::string("cannot be opened: ") + strerror(error) : "cannot be opened";
    case OwnerFault::link:
        return "is a symbolic link";
    case OwnerFault::not_file:
        return "is not a regular file";
    case OwnerFault::not_folder:
        return "is not a folder";
    case OwnerFault::owner:
        return "belongs to a user who may not own it";
    case OwnerFault::writable:
        return "is writable by group or others";
    case OwnerFault::links:
        return "has more than one name (a hard link)";
    case OwnerFault::outside:
        return "does not lie below the folder it must be in";
    }
    // Reached only by a value that is no enumerator; without a default label the compiler can warn
    // when a new fault has no text.
    return "is not trusted";
}

std::string describe(OwnerFault fault, const std::string &where, const std::string &checked, int error)
{
    // With `where` "/a/b" and `checked` "/a/b/c", a link reads: lies below "/a/b", which is a
    // symbolic link. An empty `where`, as open_path() gives for the object itself, takes the short
    // form.
    if (where.empty() || where == checked)
        return describe(fault, error);
    return "lies below \"" + where + "\", which " + describe(fault, error);
}

OwnerRule::OwnerRule(std::initializer_list<uid_t> owners, mode_t forbidden_write)
    : owners_(owners), forbidden_(forbidden_write)
{}

OwnerRule OwnerRule::any_owner(mode_t forbidden_write)
{
    OwnerRule rule({}, forbidden_write);
    rule.any_ = true;
    return rule;
}

OwnerFault OwnerRule::check(const struct stat &st, OwnedKind kind)
{
    // Judged as a target, not as a folder on the way, so a sticky folder of mode 1777 is
    // `writable` here.
    return check(st, kind, false);
}

unique_fd OwnerRule::open(int at, const char *name, OwnedKind kind, OwnerFault *fault, struct stat *st)
{
    return open_checked(at, name, kind, false, fault, st);
}

unique_fd OwnerRule::open(const char *path, OwnedKind kind, OwnerFault *fault, struct stat *st)
{
    // Only the last name of `path` is judged; open_below() and open_path() judge the folders
    // leading to it as well.
    return open(AT_FDCWD, path, kind, fault, st);
}

unique_fd OwnerRule::open_for_writing(int at, const char *name, int access, mode_t create_mode, OwnerFault *fault,
                                      struct stat *st, bool *created)
{
    struct stat own {};
    struct stat &got = st != nullptr ? *st : own;
    // O_TRUNC is absent so that existing content stays untouched until the descriptor has passed.
    // O_NONBLOCK makes a FIFO without a reader fail instead of waiting.
    const int flags = access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // A name removed between the make and the open is tried again.
    for (int tries = 0; tries < 8; ++tries) {
        unique_fd fd;
        bool made = false;
        if (create_mode != 0) {
            // O_EXCL makes the file only when the name is free, so `made` is certain. EEXIST is no
            // fault: the entry is then judged and opened like any existing file.
            fd = unique_fd(openat(at, name, flags | O_CREAT | O_EXCL, create_mode));
            made = fd.valid();
            if (!made && errno != EEXIST) {
                *fault = failed_open(at, name, OwnedKind::file, got);
                return {};
            }
        }
        if (!made) {
            if (!entry_passes(at, name, OwnedKind::file, false, fault, got))
                return {};
            fd = unique_fd(openat(at, name, flags));
            // Only a call that may create goes round again; with `create_mode` 0 a missing file
            // ends as `unopened` with ENOENT.
            if (!fd && errno == ENOENT && create_mode != 0)
                continue;
            if (!fd) {
                *fault = failed_open(at, name, OwnedKind::file, got);
                return {};
            }
        }
        // A file just made is judged too: mode 0666 under umask 0 fails kGroupOrOthers as
        // `writable`.
        if (!descriptor_passes(fd.get(), OwnedKind::file, false, fault, got))
            return {};
        if (created != nullptr)
            *created = made;
        return fd;
    }
    *fault = OwnerFault::unopened;
    errno = ENOENT;
    return {};
}

OwnerFault OwnerRule::check(const struct stat &st, OwnedKind kind, bool on_way)
{
    // The first fault found is the one reported. Kind comes before owner, so an entry of the wrong
    // kind never sets off the product user lookup.
    if (kind == OwnedKind::folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return kind == OwnedKind::folder ? OwnerFault::not_folder : OwnerFault::not_file;
    if (!owner_allowed(st.st_uid))
        return OwnerFault::owner;
    // With kGroupOrOthers (0022), mode 0644 passes and 0664 leaves 0020, hence `writable`. A
    // folder on the way passes with 1777 but not with 0777, which lacks the sticky bit.
    if ((st.st_mode & forbidden_) != 0 && !(on_way && kind == OwnedKind::folder && (st.st_mode & S_ISVTX) != 0))
        return OwnerFault::writable;
    // Compared with 1 rather than "more than 1", so a file already unlinked, with a count of 0, is
    // refused as well.
    if (kind == OwnedKind::file && !any_ && st.st_nlink != 1)
        return OwnerFault::links;
    return OwnerFault::none;
}

bool OwnerRule::entry_passes(int at, const char *name, OwnedKind kind, bool on_way, OwnerFault *fault, struct stat &got)
{
    if (fstatat(at, name, &got, AT_SYMLINK_NOFOLLOW) != 0)
        return true;
    *fault = S_ISLNK(got.st_mode) ? OwnerFault::link : check(got, kind, on_way);
    if (*fault == OwnerFault::none)
        return true;
    // check() sets no errno, so one is chosen here: ELOOP is what an open with O_NOFOLLOW gives
    // for a link.
    errno = *fault == OwnerFault::link ? ELOOP : EINVAL;
    return false;
}

// Repeats the judgement that entry_passes() made by name, because the entry may have been replaced
// before the open; this one holds for the object actually opened. The descriptor stays the
// caller's to close.
bool OwnerRule::descriptor_passes(int fd, OwnedKind kind, bool on_way, OwnerFault *fault, struct stat &got)
{
    if (fstat(fd, &got) != 0) {
        *fault = OwnerFault::unopened;
        return false;
    }
    *fault = check(got, kind, on_way);
    if (*fault != OwnerFault::none)
        return false;
    if (kind == OwnedKind::file) {
        // O_NONBLOCK served only the open. The other status flags are read first and kept, and a
        // file that cannot be set back is refused.
        int now = fcntl(fd, F_GETFL);
        if (now < 0 || fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) {
            *fault = OwnerFault::unopened;
            return false;
        }
    }
    return true;
}

unique_fd OwnerRule::open_checked(int at, const char *name, OwnedKind kind, bool on_way, OwnerFault *fault,
                                  struct stat *st)
{
    struct stat own {};
    struct stat &got = st != nullptr ? *st : own;
    // On a refusal `got` holds the status of the entry itself; open_path() reads a link's owner
    // from it before following the link.
    if (!entry_passes(at, name, kind, on_way, fault, got))
        return {};
    // O_DIRECTORY makes the open fail on anything but a folder. O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    const int flags =
        O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (kind == OwnedKind::folder ? O_DIRECTORY : O_NONBLOCK | O_NOCTTY);
    unique_fd fd(openat(at, name, flags));
    if (!fd) {
        *fault = failed_open(at, name, kind, got);
        return {};
    }
    if (!descriptor_passes(fd.get(), kind, on_way, fault, got))
        return {};
    return fd;
}

bool OwnerRule::owner_allowed(uid_t uid)
{
    if (any_)
        return true;
    for (uid_t allowed : owners_)
        if (uid == allowed)
            return true;
    if (lookup_ == nullptr)
        return false;
    // Judging can change the rule: the answer joins `owners_` and the pointer is cleared. With
    // owners {0} and a lookup giving 990, uid 990 passes and is remembered; uid 1000 afterwards
    // fails without a second lookup.
    uid_t found = lookup_();
    lookup_ = nullptr;
    owners_.push_back(found);
    return uid == found;
}

} // namespace vt
