// A file that the system reads or writes as root because of what it holds
// (the registry's settings file), found by its path and judged by the owner
// rule together with every folder from "/" down to it: whoever may write one
// of those folders can put another file, or another folder, in its place.
// The folders are walked as OwnerRule::open_path() walks them (a link is
// followed only where the folder holding it passed and the link is of an
// allowed owner); the file itself is no link, since a save renames a new
// file over its name. What the walk judged is what the caller reads and,
// through the folder it keeps, where the caller writes. The files that its
// linked keys name hold keys of the same tree, so each of them, and every
// folder from the settings folder down to it, passes the same rule
// (checked_link_guard). Compiled into vt_gate, as the rule itself.
#pragma once

#include "core/product/owner_rule.h"
#include "core/settings_store/xs_link_guard.h"

#include <sys/stat.h>

#include <string>

namespace vt {

struct checked_path {
    std::string path;  // the path as given, made absolute
    std::string name;  // its last name
    unique_fd folder;  // the folder holding it, as the walk checked it
    unique_fd file;    // the file as checked; invalid when it is missing
    struct stat st {}; // the file's status (when opened)
};

// Opens `path` (absolute, or relative to the working folder) for reading
// under `rule`: the file and each folder from "/" down to it. OwnerFault::none
// with `out` filled, or the fault with `*where` naming the path that has it
// (the file or a folder on the way) and errno kept for `unopened` (ENOENT:
// the file or a folder is missing). With `missing_ok`, a missing file in a
// folder that passed is no fault: `out->file` stays invalid and `out->path`
// is where it would be.
OwnerFault open_checked_path(OwnerRule &rule, const std::string &path, bool missing_ok, checked_path *out,
                             std::string *where);

// What an administrator types to mend `fault` at `where` (the file itself
// when `where` is `file`, else a folder on its way) for a process of root:
// "chown root:root W; chmod 0600 W" for a file another user owns or others
// may write, "chmod go-w" for such a folder; the empty text where no such
// command mends it.
std::string owner_fix(OwnerFault fault, const std::string &where, const std::string &file);

// Why a process of root may not trust the settings file at `path`, or the
// file of linked keys at `path` when `linked`, because of `fault` found at
// `where` (the file itself or a folder on its way), as one sentence for the
// reader who must mend it: "it" or "the linked file" and its path, the
// fault as describe() gives it, and the commands of owner_fix() where they
// mend it.
std::string trust_refusal(const std::string &path, bool linked, OwnerFault fault, const std::string &where, int error);

// The guard of the files that the linked keys of the settings file
// `settings` name (as open_checked_path() found it; it must outlive the
// guard): each is opened by `rule` below the settings folder that the check
// holds, judged with every folder from there down to it, and read from the
// descriptor that was judged; a save writes one only while it passes (a new
// one: while its folders do). Every fault but `unopened` is refused, in the
// words of trust_refusal() for a linked file; the first refusal of a read
// is also kept in `*refused`, when given, for the caller that reports why
// the load failed.
xs_link_guard checked_link_guard(OwnerRule rule, const checked_path &settings, std::string *refused = nullptr);

} // namespace vt
