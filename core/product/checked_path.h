// A file that the system reads or writes as root because of what it holds
// (the registry's settings file), found by its path and judged by the owner
// rule together with every folder from "/" down to it: whoever may write one
// of those folders can put another file, or another folder, in its place.
// The folders are walked as OwnerRule::open_path() walks them (a link is
// followed only where the folder holding it passed and the link is of an
// allowed owner); the file itself is no link, since a save renames a new
// file over its name. What the walk judged is what the caller reads and,
// through the folder it keeps, where the caller writes. Header-only, as the
// rule itself.
#pragma once

#include "core/product/owner_rule.h"

#include <limits.h>
#include <unistd.h>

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
inline OwnerFault open_checked_path(OwnerRule &rule, const std::string &path, bool missing_ok, checked_path *out,
                                    std::string *where)
{
    out->path = path;
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            *where = path;
            return OwnerFault::unopened;
        }
        out->path = std::string(cwd) + (cwd[1] == '\0' ? "" : "/") + path;
    }
    *where = out->path;
    const size_t cut = out->path.rfind('/');
    const std::string folder = cut == 0 ? "/" : out->path.substr(0, cut);
    out->name = out->path.substr(cut + 1);
    if (out->name.empty() || out->name == "." || out->name == "..") // a folder, not a file
        return OwnerFault::kind;
    OwnerFault fault = OwnerFault::none;
    std::string at;
    if (folder == "/")
        out->folder = rule.open("/", OwnedKind::folder, &fault);
    else
        out->folder = rule.open_path(folder, OwnedKind::folder, &fault, &at);
    if (fault != OwnerFault::none) {
        *where = folder == "/" || at.empty() ? folder : at;
        return fault;
    }
    out->file = rule.open(out->folder.get(), out->name.c_str(), OwnedKind::file, &fault, &out->st);
    if (fault == OwnerFault::unopened && errno == ENOENT && missing_ok)
        return OwnerFault::none;
    return fault;
}

// What an administrator types to mend `fault` at `where` (the file itself
// when `where` is `file`, else a folder on its way) for a process of root:
// "chown root:root W; chmod 0600 W" for a file another user owns or others
// may write, "chmod go-w" for such a folder; the empty text where no such
// command mends it.
inline std::string owner_fix(OwnerFault fault, const std::string &where, const std::string &file)
{
    if (fault != OwnerFault::owner && fault != OwnerFault::writable)
        return "";
    const std::string quoted = "\"" + where + "\"";
    return "chown root:root " + quoted + "; chmod " + (where == file ? "0600 " : "go-w ") + quoted;
}

} // namespace vt
