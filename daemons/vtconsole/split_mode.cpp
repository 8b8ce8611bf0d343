// Split mode: each file argument is handed to the outside mail-splitting
// library "var/lib/mail/libmpack.so" below the installation directory.
#include "daemons/vtconsole/mpack_interface.h"
#include "daemons/vtconsole/vtconsole.h"

#include "core/product/trusted_object.h"
#include "core/text/install_path.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The objects the library made: never used, never released, kept to the
// end of the process (never destroyed, so they stay reachable).
std::vector<void *> *const g_objects = new std::vector<void *>;

// The library's messages go to standard error even when quiet.
bool split(const char *path)
{
    std::string library = vt::install_path() + "/var/lib/mail/libmpack.so";
    std::string why;
    void *handle = vt::load_trusted_library(library, RTLD_NOW | RTLD_LOCAL, &why);
    if (handle == nullptr) {
        fprintf(stderr, "Error: dlopen() has failed on \"%s\" (%s)\n", library.c_str(), why.c_str());
        return false;
    }
    auto request = reinterpret_cast<mpack_request_interface_fn>(dlsym(handle, "RequestInterface"));
    if (request == nullptr) {
        fprintf(stderr, "Error: failed to resolve symbol \"RequestInterface\"\n");
        return false;
    }
    if (dlsym(handle, "ReleaseInterface") == nullptr) {
        fprintf(stderr, "Error: failed to resolve symbol \"ReleaseInterface\"\n");
        return false;
    }
    void *interface = nullptr;
    if (request(MPACK_INTERFACE_VERSION, &interface) == 0 || interface == nullptr) {
        fprintf(stderr, "Error: RequestInterface() has failed\n");
        return false;
    }
    auto *self = static_cast<mpack_interface *>(interface);
    auto create = reinterpret_cast<mpack_create_object_fn>(self->operations[MPACK_CREATE_OBJECT]);
    void *object = create(interface, path);
    if (object == nullptr) {
        fprintf(stderr, "Error: CreateObject() has failed on \"%s\"\n", path);
        return false;
    }
    // The library stays loaded and its objects live until the process ends.
    g_objects->push_back(object);
    return true;
}

} // namespace

core_error_code vtconsole_split_mode()
{
    for (const char *path : g_settings.scan_files) {
        struct stat st {};
        if (stat(path, &st) != 0) {
            vtconsole_error("Warning: stat() has failed on \"%s\" (%d : %s)\n", path, errno, strerror(errno));
            g_settings.any_failed = true;
        } else if (!S_ISREG(st.st_mode)) {
            vtconsole_error("Warning: \"%s\" is not a regular file\n", path);
            g_settings.any_failed = true;
        } else if (!split(path)) {
            vtconsole_error("Warning: failed to split \"%s\"\n", path);
            g_settings.any_failed = true;
        }
    }
    return VT_OK;
}
