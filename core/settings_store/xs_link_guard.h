// How a load or a save reaches the files of linked keys when the settings
// are trusted only under a rule (the registry's file, which decides what
// runs as root): a linked file holds keys of the tree as much as the file
// that links to it, so whoever may write it decides those keys. The store
// knows no rule of owners (that lives above it, in core/product); its
// caller hands it one through this guard, which the store asks before it
// reads and before it writes each linked file. Without a guard a linked
// file is reached as xs_load_from_fd and xs_save_to_file always reach it.
// For the programs that link the library (the registry daemon, the
// settings upgrade); not part of its public interface.
#pragma once

#include "core/base/ownership.h"

#include <vtux/export.h>
#include <vtux/xsettings.h>

#include <functional>
#include <string>
#include <vector>

struct xs_link_guard {
    // Opens for reading the linked file whose names below the settings
    // folder are `parts`: the descriptor to read it from, or an invalid
    // one with `*refusal` saying why the file may not be trusted (the
    // whole reason, for a reader who must mend it), or with `*refusal`
    // left empty and errno set when it could not be opened.
    std::function<vt::unique_fd(const std::vector<std::string> &parts, std::string *refusal)> open;
    // Why the linked file `parts` may not be written now, or the empty
    // text: a file that has since been opened to others is not written
    // over, which would hide what they may have put there.
    std::function<std::string(const std::vector<std::string> &parts)> refuse_write;
};

// xs_load_from_fd, each linked file opened through `guard`; a refusal
// fails the load with XS_ECONTENT ("Failed to load external link: " and
// the refusal in the store's message).
VT_EXPORT int xs_load_guarded(xs_store *store, int fd, int clear, const char *path, const xs_link_guard &guard);

// xs_save_to_file, each linked file written only when `guard` does not
// refuse it; a refused one is left as it is and reported as any linked
// file that could not be written (XS_ECONTENT, the rest saved).
VT_EXPORT int xs_save_guarded(xs_store *store, const char *path, const xs_link_guard &guard);
