// The folder that holds the sockets and PID files of the daemons
// ("/var/run/Vantrel", or the one VTSOCKPATH names). On a "/run" in memory
// it is gone after every reboot, so a daemon makes it when it is missing.
// Root's daemons create, remove and lock files there, and their clients
// trust the sockets they find there: a folder that another user can write
// to, or a link that another user could point elsewhere, would let that
// user plant a socket or swap a PID file, so such a folder is refused and
// nothing is made in it or through it. The group may write to it: an
// administrator can hand the folder to the product group (0775), so that a
// daemon the watchdog runs as the product user makes its socket there too.
//
// Header-only, so that the daemon framework in libvtux and the management
// agent, which links no library of the system, apply the one rule.
#pragma once

#include "core/base/ownership.h"
#include "core/product/owner_rule.h"

#include <vtux/gettext.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace vt {

namespace runtime_folder_detail {

constexpr mode_t kMode = 0755;

inline std::string line(const char *format, const std::string &folder, const char *detail = "")
{
    char text[4096 + 256];
    snprintf(text, sizeof text, format, folder.c_str(), detail);
    return text;
}

// Makes each missing folder of `path` (the last one included), mode 0755
// whatever the umask; false with errno when one cannot be made.
inline bool make_folders(const std::string &path)
{
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        std::string part = path.substr(0, end);
        if (!part.empty() && part.back() != '/') {
            if (mkdir(part.c_str(), kMode) == 0) {
                // Opened without following a link: only what was just made
                // gets its mode.
                unique_fd made(open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (made.valid())
                    fchmod(made.get(), kMode);
            } else if (errno != EEXIST) {
                return false;
            }
        }
        if (end == std::string::npos)
            return true;
    }
}

} // namespace runtime_folder_detail

// The folder of the socket or PID file `file`: the text before its last
// "/" without trailing slashes; "/" for a file in the root folder and "."
// for a bare name.
inline std::string folder_of(const std::string &file)
{
    size_t slash = file.rfind('/');
    if (slash == std::string::npos)
        return ".";
    size_t end = file.find_last_not_of('/', slash);
    return end == std::string::npos ? "/" : file.substr(0, end + 1);
}

// Makes `folder` ready for sockets and PID files: when it is missing, it is
// created with its missing parents, owned by the caller, mode 0755. An
// existing one is taken as it is when it is a folder (not a link to one),
// owned by root or the caller and not writable by others.
// Returns the empty text when the folder can be used, else the line for
// standard error (translated, naming the folder, ending in a newline).
inline std::string prepare_runtime_folder(const std::string &folder)
{
    using namespace runtime_folder_detail;
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT || !make_folders(folder))
            return line(VT_("Error: cannot create the socket folder \"%s\": %s\n"), folder, strerror(errno));
    }
    OwnerRule rule({0, geteuid()}, OwnerRule::kOthers);
    OwnerFault fault = OwnerFault::none;
    unique_fd fd = rule.open(folder.c_str(), OwnedKind::folder, &fault);
    if (fault != OwnerFault::none)
        return line(VT_("Error: the socket folder \"%s\" %s; it is not used\n"), folder,
                    describe(fault, errno).c_str());
    return {};
}

} // namespace vt
