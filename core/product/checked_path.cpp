// The settings file and its linked files, judged by the owner rule
// (checked_path.h).
#include "core/product/checked_path.h"

#include "core/text/format.h"

#include <vtux/gettext.h>

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vt {

// Makes the path absolute, splits it at its last slash, has `rule` walk the folder, then opens the
// name relative to the folder descriptor just judged, so a folder swapped in at the same path
// afterwards is not the one used. `*where` starts as the whole path and is narrowed only when a
// folder fails, so a fault of the file itself names the file.
OwnerFault open_checked_path(OwnerRule &rule, const std::string &path, bool missing_ok, checked_path *out,
                             std::string *where)
{
    out->path = path;
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            *where = path;
            return OwnerFault::unopened;
        }
        // In "/" the working folder already ends in a slash: "a" becomes "/a" there, and "/etc/a"
        // in "/etc".
        out->path = std::string(cwd) + (cwd[1] == '\0' ? "" : "/") + path;
    }
    *where = out->path;
    // The path is absolute by now, so a slash is found: "/etc/x" cuts at 4 into "/etc" and "x",
    // while "/x" cuts at 0 and its folder is "/".
    const size_t cut = out->path.rfind('/');
    const std::string folder = cut == 0 ? "/" : out->path.substr(0, cut);
    out->name = out->path.substr(cut + 1);
    if (out->name.empty() || out->name == "." || out->name == "..") // a folder, not a file
        return OwnerFault::not_file;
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
    // errno must still be the one the open left, so nothing may come between. Only the file's own
    // absence is excused; a missing folder has already returned above.
    if (fault == OwnerFault::unopened && errno == ENOENT && missing_ok)
        return OwnerFault::none;
    return fault;
}

// Ownership and mode are mended together, whichever of the two is at fault; other faults give the
// empty text.
std::string owner_fix(OwnerFault fault, const std::string &where, const std::string &file)
{
    if (fault != OwnerFault::owner && fault != OwnerFault::writable)
        return "";
    const std::string quoted = "\"" + where + "\"";
    return "chown root:root " + quoted + "; chmod " + (where == file ? "0600 " : "go-w ") + quoted;
}

// `error` is the errno of the failed open, passed in by the caller because building the text here
// could change errno.
std::string trust_refusal(const std::string &path, bool linked, OwnerFault fault, const std::string &where, int error)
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

xs_link_guard checked_link_guard(OwnerRule rule, const checked_path &settings, std::string *refused)
{
    const int folder = settings.folder.get();
    // Takes the name and its slash off the end: "/etc/vt/a.conf" has 14 characters, less 6 and 1
    // leaves 7, "/etc/vt".
    const size_t cut = settings.path.size() - settings.name.size() - 1;
    const std::string folder_path = cut == 0 ? "/" : settings.path.substr(0, cut);
    // The fault of the linked file `parts`: none, `unopened` (errno kept),
    // or another one, told in `*refusal`; the descriptor when it passed.
    auto walk = [rule, folder, folder_path](const std::vector<std::string> &parts, OwnerFault *fault,
                                            std::string *refusal) mutable {
        // The parts {"a", "b"} become "a/b", opened below the held folder; the absolute path
        // serves the messages.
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
        // An `unopened` fault leaves the refusal empty, so a merely missing linked file is not
        // recorded here.
        if (refused != nullptr && !refusal->empty() && refused->empty())
            *refused = *refusal;
        return fd;
    };
    // The empty text lets the save go on. The descriptor from the walk closes at once, as only the
    // verdict matters.
    guard.refuse_write = [walk](const std::vector<std::string> &parts) mutable {
        OwnerFault fault = OwnerFault::none;
        std::string refusal;
        walk(parts, &fault, &refusal);
        return refusal;
    };
    return guard;
}

} // namespace vt
