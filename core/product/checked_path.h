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
// (checked_link_guard). Header-only, as the rule itself.
#pragma once

#include "core/product/owner_rule.h"
#include "core/settings_store/xs_link_guard.h"
#include "core/text/format.h"

#include <vtux/gettext.h>

#include <limits.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// Why a process of root may not trust the settings file at `path`, or the
// file of linked keys at `path` when `linked`, because of `fault` found at
// `where` (the file itself or a folder on its way), as one sentence for the
// reader who must mend it: "it" or "the linked file" and its path, the
// fault as describe() gives it, and the commands of owner_fix() where they
// mend it.
inline std::string trust_refusal(const std::string &path, bool linked, OwnerFault fault, const std::string &where,
                                 int error)
{
    const std::string what = describe(fault, where, path, error);
    const std::string fix = owner_fix(fault, where, path);
    if (!linked && fix.empty())
        return vt::format(VT_("it %s"), what.c_str());
    if (!linked)
        return vt::format(VT_("it %s; only root may own or write it and the folders on its way (%s)"), what.c_str(),
                          fix.c_str());
    if (fix.empty())
        return vt::format(VT_("the linked file \"%s\" %s"), path.c_str(), what.c_str());
    return vt::format(VT_("the linked file \"%s\" %s; only root may own or write it and the folders on its way (%s)"),
                      path.c_str(), what.c_str(), fix.c_str());
}

// The guard of the files that the linked keys of the settings file
// `settings` name (as open_checked_path() found it; it must outlive the
// guard): each is opened by `rule` below the settings folder that the check
// holds, judged with every folder from there down to it, and read from the
// descriptor that was judged; a save writes one only while it passes (a new
// one: while its folders do). Every fault but `unopened` is refused, in the
// words of trust_refusal() for a linked file; the first refusal of a read
// is also kept in `*refused`, when given, for the caller that reports why
// the load failed.
inline xs_link_guard checked_link_guard(OwnerRule rule, const checked_path &settings, std::string *refused = nullptr)
{
    const int folder = settings.folder.get();
    const size_t cut = settings.path.size() - settings.name.size() - 1;
    const std::string folder_path = cut == 0 ? "/" : settings.path.substr(0, cut);
    // The fault of the linked file `parts`: none, `unopened` (errno kept),
    // or another one, told in `*refusal`; the descriptor when it passed.
    auto walk = [rule, folder, folder_path](const std::vector<std::string> &parts, OwnerFault *fault,
                                            std::string *refusal) mutable {
        std::string relative;
        for (const std::string &part : parts)
            relative += (relative.empty() ? "" : "/") + part;
        const std::string path = (folder_path == "/" ? "/" : folder_path + "/") + relative;
        std::string where;
        unique_fd fd = rule.open_below(folder, folder_path, relative, OwnedKind::file, fault, &where);
        if (*fault != OwnerFault::none && *fault != OwnerFault::unopened) {
            int error = errno;
            *refusal = trust_refusal(path, true, *fault, where, error);
        }
        return fd;
    };
    xs_link_guard guard;
    guard.open = [walk, refused](const std::vector<std::string> &parts, std::string *refusal) mutable {
        OwnerFault fault = OwnerFault::none;
        unique_fd fd = walk(parts, &fault, refusal);
        if (refused != nullptr && !refusal->empty() && refused->empty())
            *refused = *refusal;
        return fd;
    };
    guard.refuse_write = [walk](const std::vector<std::string> &parts) mutable {
        OwnerFault fault = OwnerFault::none;
        std::string refusal;
        walk(parts, &fault, &refusal);
        return refusal;
    };
    return guard;
}

} // namespace vt
