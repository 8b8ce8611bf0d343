// The gate's loads of libraries (trusted_object.h): from the descriptor
// that passed it, never by a name the loader may know for another file.
#include "core/product/trusted_object.h"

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

namespace {

// The text of /proc/self/maps, empty when it cannot be read.
std::string read_own_maps()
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
bool library_is_file(void *library, const struct stat &st, const std::string &maps)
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

} // namespace

void *load_trusted_library(unique_fd checked, int flags, std::string *fault)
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
            maps = read_own_maps();
        bool same = library_is_file(found, st, maps);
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

void *load_trusted_library(const std::string &path, int flags, std::string *fault, OwnerFault *kind)
{
    return load_trusted_library(open_trusted_object(path, fault, kind), flags, fault);
}

void *load_trusted_library(const std::string &folder, const std::string &name, int flags, std::string *fault,
                           OwnerFault *kind)
{
    return load_trusted_library(open_trusted_object(folder, name, fault, kind), flags, fault);
}

} // namespace vt
