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
// Header-only, like the owner rule, so that the management agent, which
// links no library of the system, starts programs through the same gate.
#pragma once

#include "core/product/owner_rule.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vt {

// Opens the regular file `path` (absolute) through the gate above, by the
// owner rule's walk from "/" (OwnerRule::open_path()): a link on the way
// is followed only where the folder holding it passed, so that it is
// root's doing. On a fault the descriptor is invalid, `*fault` completes a
// sentence about the path ("\"<path>\" " + *fault), naming the folder or
// link at fault when it is one on the way, and `*kind`, when given, is the
// fault (`unopened` with errno kept: ENOENT for a missing object or
// folder).
inline unique_fd open_trusted_object(const std::string &path, std::string *fault, OwnerFault *kind = nullptr)
{
    OwnerFault ignored = OwnerFault::none;
    OwnerFault &found = kind != nullptr ? *kind : ignored;
    std::string where;
    unique_fd fd =
        OwnerRule({0, geteuid()}, OwnerRule::kGroupOrOthers).open_path(path, OwnedKind::file, &found, &where);
    if (found != OwnerFault::none) {
        int error = errno;
        *fault = describe(found, where, path, error);
        errno = error;
    }
    return fd;
}

// The object `name` (a relative path, as open_below() reads it: no empty
// part, ".", "..") below the folder `folder` (absolute): the name can lead
// nowhere but below the folder, and the rest is open_trusted_object().
inline unique_fd open_trusted_object(const std::string &folder, const std::string &name, std::string *fault,
                                     OwnerFault *kind = nullptr)
{
    if (!safe_relative_path(name, relative_form::exact, kAnyCharacterName)) {
        if (kind != nullptr)
            *kind = OwnerFault::outside;
        *fault = describe(OwnerFault::outside);
        return {};
    }
    return open_trusted_object(folder + "/" + name, fault, kind);
}

namespace detail {

// The text of /proc/self/maps, empty when it cannot be read.
inline std::string read_own_maps()
{
    std::string text;
    unique_fd maps(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
    if (!maps)
        return text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(maps.get(), chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    return text;
}

// Whether the loaded object `library` was mapped from the file `st`
// describes: the mapping that holds its dynamic section, as `maps` (the
// text of /proc/self/maps) tells its device and inode.
inline bool library_is_file(void *library, const struct stat &st, const std::string &maps)
{
    struct link_map *map = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        return false;
    const auto at = reinterpret_cast<uintptr_t>(map->l_ld);
    size_t line = 0;
    while (line < maps.size()) {
        size_t end = maps.find('\n', line);
        if (end == std::string::npos)
            end = maps.size();
        unsigned long long from = 0, to = 0, offset = 0, inode = 0;
        unsigned major_id = 0, minor_id = 0;
        char perms[8];
        if (sscanf(maps.c_str() + line, "%llx-%llx %7s %llx %x:%x %llu", &from, &to, perms, &offset, &major_id,
                   &minor_id, &inode) == 7 &&
            at >= from && at < to)
            return inode == st.st_ino && major_id == major(st.st_dev) && minor_id == minor(st.st_dev);
        line = end + 1;
    }
    return false;
}

} // namespace detail

// dlopen() with `flags` of the object `path` (or `name` below `folder`, as
// open_trusted_object() takes them, `*kind` too), loaded from the
// descriptor that passed the gate. Null on failure with `*fault` set: the
// gate's text, or "cannot be loaded: " and the loader's reason (`*kind`
// then stays `none`: the object was trusted, and is no library).
inline void *load_trusted_library(unique_fd checked, int flags, std::string *fault)
{
    if (!checked)
        return nullptr;
    struct stat st {};
    if (fstat(checked.get(), &st) != 0) {
        *fault = std::string("cannot be loaded: ") + strerror(errno);
        return nullptr;
    }
    // The loader finds an object by its names before it opens anything, and
    // a library once loaded through a descriptor that has since been closed
    // and taken again keeps that name: it would be handed out in place of
    // the file behind the new descriptor. A name that finds an object other
    // than this file is passed over for another number (the descriptors
    // stay open while a free one is sought, so that each try takes a new
    // one); one that finds this very file loads it as dlopen() always does.
    // The probes load nothing, so the process's mappings are read once.
    std::vector<unique_fd> held;
    std::string name = "/proc/self/fd/" + std::to_string(checked.get());
    std::string maps;
    for (;;) {
        void *found = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (found == nullptr)
            break;
        if (maps.empty())
            maps = detail::read_own_maps();
        bool same = detail::library_is_file(found, st, maps);
        dlclose(found);
        if (same)
            break;
        int again = fcntl(checked.get(), F_DUPFD_CLOEXEC, 0);
        if (again < 0) {
            *fault = std::string("cannot be loaded: ") + strerror(errno);
            return nullptr;
        }
        held.emplace_back(again);
        name = "/proc/self/fd/" + std::to_string(again);
    }
    dlerror();
    void *library = dlopen(name.c_str(), flags);
    if (library == nullptr) {
        // The loader's reason names the descriptor; the caller names the file.
        const char *reason = dlerror();
        std::string why = reason != nullptr ? reason : "";
        if (why.rfind(name + ": ", 0) == 0)
            why.erase(0, name.size() + 2);
        *fault = "cannot be loaded: " + why;
    }
    return library;
}
inline void *load_trusted_library(const std::string &path, int flags, std::string *fault, OwnerFault *kind = nullptr)
{
    return load_trusted_library(open_trusted_object(path, fault, kind), flags, fault);
}
inline void *load_trusted_library(const std::string &folder, const std::string &name, int flags, std::string *fault,
                                  OwnerFault *kind = nullptr)
{
    return load_trusted_library(open_trusted_object(folder, name, fault, kind), flags, fault);
}

} // namespace vt
