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
// Compiled once, with trusted_object.h and checked_path.h, into the small
// static library vt_gate, which libvtux, every program and plug-in and the
// management agent (which links no library of the system) link, so that
// all apply the same rule; only `OwnerRule::product()`, which asks for the
// product user, is libvtux's.
#pragma once

#include "core/base/ownership.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace vt {

enum class OwnerFault {
    none,       // the rule holds
    unopened,   // it could not be opened; errno says why (ENOENT: it is missing)
    link,       // a symbolic link, never followed
    not_file,   // not a regular file, where one was asked
    not_folder, // not a folder, where one was asked
    owner,      // owned by none of the allowed owners
    writable,   // writable by group or others where the rule forbids it
    links,      // a file with more than one name, where the rule names owners
    outside,    // a name that does not lead below the base folder ("", ".", "..")
};

// What is wrong, as the end of a sentence about it ("program \"x\" " +
// describe(fault)); every caller prints this text, so that one fault reads
// the same everywhere. `error` (errno of the check), when not 0, is added
// to `unopened` and ignored for the other faults.
std::string describe(OwnerFault fault, int error = 0);

// The fault of `checked` found at `where` (itself, or a folder on its way):
// describe(fault), or "lies below \"<where>\", which " + describe(fault).
std::string describe(OwnerFault fault, const std::string &where, const std::string &checked, int error = 0);

enum class OwnedKind { file, folder };

class OwnerRule {
public:
    // The write bits a rule forbids.
    static constexpr mode_t kGroupOrOthers = S_IWGRP | S_IWOTH;
    static constexpr mode_t kOthers = S_IWOTH;

    // Owned by one of `owners`; nobody that `forbidden_write` names may write.
    OwnerRule(std::initializer_list<uid_t> owners, mode_t forbidden_write);
    // Any owner; only the write bits are checked.
    static OwnerRule any_owner(mode_t forbidden_write);
    // The rule of what the system acts on without a signature (scripts, the
    // update install list): root or the product user, neither group nor
    // others may write. The product user is looked up (which may ask the
    // registry) once, and only when another owner than root turns up.
    // In libvtux.
    static OwnerRule product();

    // What is wrong with the file or folder `st` describes, taken as `kind`.
    OwnerFault check(const struct stat &st, OwnedKind kind);

    // Opens `name` (relative to the folder `at`, or AT_FDCWD) for reading
    // without following a final symbolic link, and checks it on the
    // descriptor; what fails the rule by its entry in the folder (a link,
    // a FIFO, another owner's file) is not opened at all. A file is opened
    // without blocking (a FIFO put in its place meanwhile cannot hang the
    // caller) and blocks as usual once it passed. Sets
    // `*fault` and, when `st` is given, fills it from the descriptor; the
    // descriptor is invalid unless the rule holds.
    unique_fd open(int at, const char *name, OwnedKind kind, OwnerFault *fault, struct stat *st = nullptr);
    unique_fd open(const char *path, OwnedKind kind, OwnerFault *fault, struct stat *st = nullptr);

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
                         std::string *where = nullptr, struct stat *st = nullptr);

    // open_below() from the folder `base` that the caller holds open (as an
    // earlier check left it), named `base_path` in `*where`: it is judged
    // again on its descriptor, so that it is the folder checked now, however
    // its path may lead elsewhere by now.
    unique_fd open_below(int base, const std::string &base_path, const std::string &relative, OwnedKind kind,
                         OwnerFault *fault, std::string *where = nullptr, struct stat *st = nullptr);

    // Opens the file `name` in the folder `at` for writing (`access`
    // O_WRONLY or O_RDWR) as open() opens one for reading: no final link
    // followed, no wait on a FIFO in its place, and what fails the rule by
    // its entry in the folder not opened at all; kind, owner, writers and
    // names are judged again on the descriptor. Nothing is truncated or
    // written. With `create_mode` not 0 a missing file is made, exclusively,
    // with that mode less the umask (`*created`, when given, says whether it
    // was). Faults, `st` and errno as for open().
    unique_fd open_for_writing(int at, const char *name, int access, mode_t create_mode, OwnerFault *fault,
                               struct stat *st = nullptr, bool *created = nullptr);

    // open_below() of a file for writing: the folders judged as
    // open_below() judges them (a sticky folder that others may write
    // passes on the way, as the file in it is judged in turn), the file
    // opened by open_for_writing().
    unique_fd open_below_for_writing(const std::string &base, const std::string &relative, int access,
                                     mode_t create_mode, OwnerFault *fault, std::string *where = nullptr,
                                     struct stat *st = nullptr, bool *created = nullptr);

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
                        struct stat *st = nullptr);

private:
    // check(), where `on_way` says that a folder is one on the way to what a
    // walk opens, where the sticky bit lets others' write bits pass.
    OwnerFault check(const struct stat &st, OwnedKind kind, bool on_way);

    // Judges the entry `name` in the folder `at` before anything opens it
    // (a link is `link`, else check(..., on_way)), so that what fails the
    // rule by its entry is never opened; `got` gets its status. True when
    // it passed, or when it cannot be seen (the open that follows tells).
    bool entry_passes(int at, const char *name, OwnedKind kind, bool on_way, OwnerFault *fault, struct stat &got);

    // Judges what `fd` opened (check(..., on_way) on its status, into
    // `got`); a file that passed blocks as usual from now on.
    bool descriptor_passes(int fd, OwnedKind kind, bool on_way, OwnerFault *fault, struct stat &got);

    // open(), judged by check(..., on_way).
    unique_fd open_checked(int at, const char *name, OwnedKind kind, bool on_way, OwnerFault *fault, struct stat *st);

    // open_below() with the last name opened by `last`(folder, name, fault);
    // defined, and only used, with the other walks (owner_walk.cpp).
    template <typename Last>
    unique_fd walk_below(int base, const std::string &base_path, const std::string &relative, OwnerFault *fault,
                         std::string *where, Last last);

    // Whether `uid` may own what the rule judges; the first owner no other
    // one matched makes the rule ask `lookup_`, once.
    bool owner_allowed(uid_t uid);

    std::vector<uid_t> owners_;
    mode_t forbidden_;
    bool any_ = false;
    // Asked once for one more allowed owner when no other one matched.
    uid_t (*lookup_)() = nullptr;
};

} // namespace vt
