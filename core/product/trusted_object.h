// The one gate of everything a program of the system loads or runs: a
// plug-in, a back end, the engine module, a library, a program it starts.
// Whatever names the object (a settings key, the installation directory,
// a command line), the object is what its owner put there: the file and
// every folder from "/" down to it are opened by the owner rule, each
// owned by root or by the user the process runs as (whose own objects give
// it no right it lacks), none writable by group or others but for a sticky
// folder on the way (see owner_rule.h), and the file has a single name. No
// open follows a link: a link is read and followed only where the folder
// holding it passed, so that only its owner could have put it there (/bin
// on a merged /usr, an installation linked elsewhere), never from a folder
// others may write, whose links could lead anywhere. The object is then
// loaded or run from the descriptor that was checked ("/proc/self/fd/N",
// fexecve()), so that what was judged is what runs: a name swapped after
// the check changes nothing.
//
// Compiled into vt_gate with the owner rule (owner_rule.h), so that the
// management agent, which links no library of the system, starts programs
// through the same gate.
#pragma once

#include "core/product/owner_rule.h"

#include <string>

namespace vt {

// Opens the regular file `path` (absolute) through the gate above, by the
// owner rule's walk from "/" (OwnerRule::open_path()): a link on the way
// is followed only where the folder holding it passed, so that it is
// root's doing. On a fault the descriptor is invalid, `*fault` completes a
// sentence about the path ("\"<path>\" " + *fault), naming the folder or
// link at fault when it is one on the way, and `*kind`, when given, is the
// fault (`unopened` with errno kept: ENOENT for a missing object or
// folder).
unique_fd open_trusted_object(const std::string &path, std::string *fault, OwnerFault *kind = nullptr);

// The object `name` (a relative path, as open_below() reads it: no empty
// part, ".", "..") below the folder `folder` (absolute): the name can lead
// nowhere but below the folder, and the rest is open_trusted_object().
unique_fd open_trusted_object(const std::string &folder, const std::string &name, std::string *fault,
                              OwnerFault *kind = nullptr);

// dlopen() with `flags` of the object `path` (or `name` below `folder`, as
// open_trusted_object() takes them, `*kind` too), loaded from the
// descriptor that passed the gate. Null on failure with `*fault` set: the
// gate's text, or "cannot be loaded: " and the loader's reason (`*kind`
// then stays `none`: the object was trusted, and is no library).
void *load_trusted_library(unique_fd checked, int flags, std::string *fault);
void *load_trusted_library(const std::string &path, int flags, std::string *fault, OwnerFault *kind = nullptr);
void *load_trusted_library(const std::string &folder, const std::string &name, int flags, std::string *fault,
                           OwnerFault *kind = nullptr);

} // namespace vt
