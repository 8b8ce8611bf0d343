// Who may own a file or folder the system acts on as root, and who besides
// its owner may write to it. Every such check opens the file or folder
// without following a symbolic link and judges the descriptor it got, so
// that nothing can be swapped in between the check and the use: an owner
// that is not allowed, or a write bit the rule forbids, means that somebody
// else could have put the content there. The same holds for every folder on
// the way to it: whoever may write one of them can put another file in its
// place, so open_below() walks down from a base folder, judging each folder
// on the descriptor the next step opens from. A folder on the way that is
// writable by others but sticky (as /tmp is) passes: there only root and
// the owner of an entry may remove or rename it, and the entry the walk
// takes next is judged in turn, so nobody else can put another one in its
// place.
//
// A file that a rule naming its owners accepts has exactly one name (the
// rule of core/base/private_file.h, stated once for the system): a hard
// link needs no right on the file, only on the folder that gets the new
// name, so a second name can be anybody's doing and may sit in a folder
// no check ever saw. Folders have no such names to count; a rule of any
// owner judges write bits only and leaves the count alone.
//
// Header-only but for `OwnerRule::product()`, so that the management agent,
// which links no library of the system, applies the same rule.
#pragma once

#include "core/base/ownership.h"
#include "core/text/safe_path.h"
#include "core/text/split.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace vt {

enum class OwnerFault {
    none,     // the rule holds
    unopened, // it could not be opened; errno says why (ENOENT: it is missing)
    link,     // a symbolic link, never followed
    kind,     // not a regular file, or not a folder, as asked
    owner,    // owned by none of the allowed owners
    writable, // writable by group or others where the rule forbids it
    links,    // a file with more than one name, where the rule names owners
    outside,  // a name that does not lead below the base folder ("", ".", "..")
};

// What is wrong, as the end of a sentence about it ("program \"x\" " +
// describe(fault)); every caller prints this text, so that one fault reads
// the same everywhere. `error` (errno of the check), when not 0, is added
// to `unopened` and ignored for the other faults.
inline std::string describe(OwnerFault fault, int error = 0)
{
    switch (fault) {
    case OwnerFault::none:
        return "is trusted";
    case OwnerFault::unopened:
        return error != 0 ? std::string("cannot be opened: ") + strerror(error) : "cannot be opened";
    case OwnerFault::link:
        return "is a symbolic link";
    case OwnerFault::kind:
        return "is not of the required kind (a regular file or a folder)";
    case OwnerFault::owner:
        return "belongs to a user who may not own it";
    case OwnerFault::writable:
        return "is writable by group or others";
    case OwnerFault::links:
        return "has more than one name (a hard link)";
    case OwnerFault::outside:
        return "does not lie below the folder it must be in";
    }
    return "is not trusted";
}

// The fault of `checked` found at `where` (itself, or a folder on its way):
// describe(fault), or "lies below \"<where>\", which " + describe(fault).
inline std::string describe(OwnerFault fault, const std::string &where, const std::string &checked, int error = 0)
{
    if (where.empty() || where == checked)
        return describe(fault, error);
    return "lies below \"" + where + "\", which " + describe(fault, error);
}

enum class OwnedKind { file, folder };

class OwnerRule {
public:
    // The write bits a rule forbids.
    static constexpr mode_t kGroupOrOthers = S_IWGRP | S_IWOTH;
    static constexpr mode_t kOthers = S_IWOTH;

    // Owned by one of `owners`; nobody that `forbidden_write` names may write.
    OwnerRule(std::initializer_list<uid_t> owners, mode_t forbidden_write)
        : owners_(owners), forbidden_(forbidden_write)
    {}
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
    OwnerFault check(const struct stat &st, OwnedKind kind) { return check(st, kind, false); }

    // Opens `name` (relative to the folder `at`, or AT_FDCWD) for reading
    // without following a final symbolic link, and checks it on the
    // descriptor; what fails the rule by its entry in the folder (a link,
    // a FIFO, another owner's file) is not opened at all. A file is opened
    // without blocking (a FIFO put in its place meanwhile cannot hang the
    // caller) and blocks as usual once it passed. Sets
    // `*fault` and, when `st` is given, fills it from the descriptor; the
    // descriptor is invalid unless the rule holds.
    unique_fd open(int at, const char *name, OwnedKind kind, OwnerFault *fault, struct stat *st = nullptr)
    {
        return open_checked(at, name, kind, false, fault, st);
    }
    unique_fd open(const char *path, OwnedKind kind, OwnerFault *fault, struct stat *st = nullptr)
    {
        return open(AT_FDCWD, path, kind, fault, st);
    }

    // Opens `relative` (names joined by "/", none of them empty, "." or
    // "..", none holding a zero: else `outside`) below the folder `base`.
    // `base` is opened as given (where it lies is the administrator's
    // choice) and checked as a folder; from it on, each folder on the way
    // is opened relative to the one above it with O_NOFOLLOW | O_DIRECTORY
    // and checked, and the last name is opened and checked as `kind` by
    // open() above. Nothing below `base` is reached through a link, and what
    // each step judged is the folder the next one opens from. On a fault
    // `*where`, when given, is the path that failed (`base`, a folder on the
    // way or the whole path), and errno is kept for `unopened`; `st` as for
    // open().
    unique_fd open_below(const std::string &base, const std::string &relative, OwnedKind kind, OwnerFault *fault,
                         std::string *where = nullptr, struct stat *st = nullptr)
    {
        unique_fd folder = open_base(base, fault, where);
        if (!folder)
            return {};
        return open_below(folder.get(), base, relative, kind, fault, where, st);
    }

    // open_below() from the folder `base` that the caller holds open (as an
    // earlier check left it), named `base_path` in `*where`: it is judged
    // again on its descriptor, so that it is the folder checked now, however
    // its path may lead elsewhere by now.
    unique_fd open_below(int base, const std::string &base_path, const std::string &relative, OwnedKind kind,
                         OwnerFault *fault, std::string *where = nullptr, struct stat *st = nullptr)
    {
        return walk_below(base, base_path, relative, fault, where, [&](int folder, const char *name, OwnerFault *found) {
            return open(folder, name, kind, found, st);
        });
    }

    // Opens the file `name` in the folder `at` for writing (`access`
    // O_WRONLY or O_RDWR) as open() opens one for reading: no final link
    // followed, no wait on a FIFO in its place, and what fails the rule by
    // its entry in the folder not opened at all; kind, owner, writers and
    // names are judged again on the descriptor. Nothing is truncated or
    // written. With `create_mode` not 0 a missing file is made, exclusively,
    // with that mode less the umask (`*created`, when given, says whether it
    // was). Faults, `st` and errno as for open().
    unique_fd open_for_writing(int at, const char *name, int access, mode_t create_mode, OwnerFault *fault,
                               struct stat *st = nullptr, bool *created = nullptr)
    {
        struct stat own {};
        struct stat &got = st != nullptr ? *st : own;
        const int flags = access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        // A name removed between the make and the open is tried again.
        for (int tries = 0; tries < 8; ++tries) {
            unique_fd fd;
            bool made = false;
            if (create_mode != 0) {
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
                if (!fd && errno == ENOENT && create_mode != 0)
                    continue;
                if (!fd) {
                    *fault = failed_open(at, name, OwnedKind::file, got);
                    return {};
                }
            }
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

    // open_below() of a file for writing: the folders judged as
    // open_below() judges them (a sticky folder that others may write
    // passes on the way, as the file in it is judged in turn), the file
    // opened by open_for_writing().
    unique_fd open_below_for_writing(const std::string &base, const std::string &relative, int access,
                                     mode_t create_mode, OwnerFault *fault, std::string *where = nullptr,
                                     struct stat *st = nullptr, bool *created = nullptr)
    {
        unique_fd folder = open_base(base, fault, where);
        if (!folder)
            return {};
        return walk_below(folder.get(), base, relative, fault, where,
                          [&](int at, const char *name, OwnerFault *found) {
                              return open_for_writing(at, name, access, create_mode, found, st, created);
                          });
    }

    // The most symbolic links open_path() follows for one path, as the
    // kernel's own walk: a chain longer than this is taken as a loop.
    static constexpr int kMaxLinks = 40;

    // Opens the absolute `path` by a walk from "/" down: "/" and each
    // folder on the way are opened and judged as open_below() judges its
    // folders, and the last name as `kind` by open(). No open follows a
    // link. A symbolic link met on the way or at the end is followed only
    // when the folder holding it passed and the link itself is of an
    // allowed owner (in a sticky folder anybody may add a link of their
    // own): its text is read from that folder's descriptor and the walk
    // goes on with it, from "/" when it is absolute, else from the folder
    // holding it. "" and "." are skipped; ".." steps back to the folder the
    // walk came from (at "/" it stays), whatever the text before it was.
    // More than kMaxLinks links is `unopened` with ELOOP; a path that is
    // not absolute, holds a zero or ends at no name ("/", a last "..") is
    // `outside`. On a fault `*where`, when given, is the path walked to the
    // entry at fault, links replaced by where they led, or empty when it is
    // the object the path names; errno is kept for `unopened`; `st` as for
    // open().
    unique_fd open_path(const std::string &path, OwnedKind kind, OwnerFault *fault, std::string *where = nullptr,
                        struct stat *st = nullptr)
    {
        auto fail = [&](OwnerFault found, const std::string &at) {
            int err = errno;
            *fault = found;
            if (where != nullptr)
                *where = at;
            errno = err;
            return unique_fd();
        };
        if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
            return fail(OwnerFault::outside, path);
        // The folders walked into, "/" first; ".." drops the last one.
        struct Walked {
            std::string path;
            unique_fd fd;
        };
        std::vector<Walked> walked;
        walked.push_back({"/", unique_fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC))});
        struct stat got {};
        if (!walked.back().fd || fstat(walked.back().fd.get(), &got) != 0)
            return fail(OwnerFault::unopened, "/");
        if (OwnerFault found = check(got, OwnedKind::folder); found != OwnerFault::none)
            return fail(found, "/");
        std::vector<std::string> rest; // the names still to walk, the next one last
        push_names(path, &rest);
        int links = 0;
        while (!rest.empty()) {
            const std::string name = std::move(rest.back());
            rest.pop_back();
            if (name == "..") {
                if (walked.size() > 1)
                    walked.pop_back();
                continue;
            }
            const Walked &at = walked.back();
            const bool last = rest.empty();
            const std::string here = join(at.path, name);
            OwnerFault found = OwnerFault::none;
            unique_fd next =
                open_checked(at.fd.get(), name.c_str(), last ? kind : OwnedKind::folder, !last, &found, &got);
            if (found == OwnerFault::link) {
                if (!owner_allowed(got.st_uid))
                    return fail(OwnerFault::owner, here);
                if (++links > kMaxLinks) {
                    errno = ELOOP;
                    return fail(OwnerFault::unopened, here);
                }
                std::string target(PATH_MAX, '\0');
                ssize_t n = readlinkat(at.fd.get(), name.c_str(), target.data(), target.size());
                if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
                    if (n >= 0)
                        errno = n == 0 ? ENOENT : ENAMETOOLONG;
                    return fail(OwnerFault::unopened, here);
                }
                target.resize(static_cast<size_t>(n));
                if (target[0] == '/')
                    walked.erase(walked.begin() + 1, walked.end());
                push_names(target, &rest);
                continue;
            }
            if (found != OwnerFault::none)
                return fail(found, last ? std::string() : here);
            if (last) {
                if (st != nullptr)
                    *st = got;
                *fault = OwnerFault::none;
                return next;
            }
            walked.push_back({here, std::move(next)});
        }
        // The path ends at no name ("/", or a last ".."): it names no entry
        // below a folder, as for open_below().
        return fail(OwnerFault::outside, std::string());
    }

private:
    // Adds the names of `path` to the names still to walk (`rest`, the next
    // one last) in front of those there; "" and "." add nothing.
    static void push_names(const std::string &path, std::vector<std::string> *rest)
    {
        std::vector<std::string> names = split_nonempty(path, '/');
        for (auto name = names.rbegin(); name != names.rend(); ++name)
            if (*name != ".")
                rest->push_back(std::move(*name));
    }

    // check(), where `on_way` says that a folder is one on the way to what a
    // walk opens, where the sticky bit lets others' write bits pass.
    OwnerFault check(const struct stat &st, OwnedKind kind, bool on_way)
    {
        if (kind == OwnedKind::folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
            return OwnerFault::kind;
        if (!owner_allowed(st.st_uid))
            return OwnerFault::owner;
        if ((st.st_mode & forbidden_) != 0 && !(on_way && kind == OwnedKind::folder && (st.st_mode & S_ISVTX) != 0))
            return OwnerFault::writable;
        if (kind == OwnedKind::file && !any_ && st.st_nlink != 1)
            return OwnerFault::links;
        return OwnerFault::none;
    }

    // Judges the entry `name` in the folder `at` before anything opens it
    // (a link is `link`, else check(..., on_way)), so that what fails the
    // rule by its entry is never opened; `got` gets its status. True when
    // it passed, or when it cannot be seen (the open that follows tells).
    bool entry_passes(int at, const char *name, OwnedKind kind, bool on_way, OwnerFault *fault, struct stat &got)
    {
        if (fstatat(at, name, &got, AT_SYMLINK_NOFOLLOW) != 0)
            return true;
        *fault = S_ISLNK(got.st_mode) ? OwnerFault::link : check(got, kind, on_way);
        if (*fault == OwnerFault::none)
            return true;
        errno = *fault == OwnerFault::link ? ELOOP : EINVAL;
        return false;
    }

    // The fault of an open of `name` in `at` that failed with errno: a link
    // (ELOOP), or what is not of `kind` (a FIFO or socket without a peer
    // gives ENXIO, a folder opened for writing EISDIR, a file opened as a
    // folder ENOTDIR), else `unopened`; errno is kept.
    OwnerFault failed_open(int at, const char *name, OwnedKind kind, struct stat &got)
    {
        const int err = errno;
        OwnerFault found = OwnerFault::unopened;
        if (fstatat(at, name, &got, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(got.st_mode))
                found = OwnerFault::link;
            else if (kind == OwnedKind::folder ? !S_ISDIR(got.st_mode) : !S_ISREG(got.st_mode))
                found = OwnerFault::kind;
        }
        errno = err;
        return found;
    }

    // Judges what `fd` opened (check(..., on_way) on its status, into
    // `got`); a file that passed blocks as usual from now on.
    bool descriptor_passes(int fd, OwnedKind kind, bool on_way, OwnerFault *fault, struct stat &got)
    {
        if (fstat(fd, &got) != 0) {
            *fault = OwnerFault::unopened;
            return false;
        }
        *fault = check(got, kind, on_way);
        if (*fault != OwnerFault::none)
            return false;
        if (kind == OwnedKind::file) {
            int now = fcntl(fd, F_GETFL);
            if (now < 0 || fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) {
                *fault = OwnerFault::unopened;
                return false;
            }
        }
        return true;
    }

    // open(), judged by check(..., on_way).
    unique_fd open_checked(int at, const char *name, OwnedKind kind, bool on_way, OwnerFault *fault, struct stat *st)
    {
        struct stat own {};
        struct stat &got = st != nullptr ? *st : own;
        if (!entry_passes(at, name, kind, on_way, fault, got))
            return {};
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

    // open_below() with the last name opened by `last`(folder, name, fault).
    template <typename Last>
    unique_fd walk_below(int base, const std::string &base_path, const std::string &relative, OwnerFault *fault,
                         std::string *where, Last last)
    {
        std::string walked = base_path;
        auto fail = [&](OwnerFault found, const std::string &at) {
            int err = errno;
            *fault = found;
            if (where != nullptr)
                *where = at;
            errno = err;
            return unique_fd();
        };
        // The names are the administrator's and the system's own: their
        // control characters lead nowhere and pass, as they always did.
        std::vector<std::string> names;
        if (!safe_relative_path(relative, relative_form::exact, kAnyCharacterName, &names))
            return fail(OwnerFault::outside, join(base_path, relative));
        struct stat got {};
        if (fstat(base, &got) != 0)
            return fail(OwnerFault::unopened, base_path);
        if (OwnerFault found = check(got, OwnedKind::folder); found != OwnerFault::none)
            return fail(found, base_path);
        OwnerFault found = OwnerFault::none;
        unique_fd folder;
        for (size_t i = 0; i + 1 < names.size(); ++i) {
            walked = join(walked, names[i]);
            folder =
                open_checked(i == 0 ? base : folder.get(), names[i].c_str(), OwnedKind::folder, true, &found, nullptr);
            if (found != OwnerFault::none)
                return fail(found, walked);
        }
        walked = join(walked, names.back());
        unique_fd opened = last(folder ? folder.get() : base, names.back().c_str(), &found);
        if (found != OwnerFault::none)
            return fail(found, walked);
        *fault = OwnerFault::none;
        return opened;
    }

    // The folder `base` opened as given, for a walk below it; on failure
    // `unopened` with `*where` = base and errno kept.
    static unique_fd open_base(const std::string &base, OwnerFault *fault, std::string *where)
    {
        unique_fd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder) {
            int err = errno;
            *fault = OwnerFault::unopened;
            if (where != nullptr)
                *where = base;
            errno = err;
        }
        return folder;
    }

    static std::string join(const std::string &folder, const std::string &name)
    {
        return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
    }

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
