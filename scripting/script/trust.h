// Trusted files of the script host: a file it opens by name is used only
// when it is a regular file whose real path lies below the installation
// directory, and that file and every folder from the installation directory
// down to it are owned by root or the product user and writable by neither
// group nor others. The file is opened once (without following a final
// symbolic link) and every check is tied to that descriptor, so it cannot be
// swapped between the check and the read.
#pragma once

#include <cstdio>

namespace vt_script {

enum class TrustedOpen {
    opened,  // *file is the open stream
    missing, // no such file: the search may go on
    refused, // last error VT_EACCESS with the name and the failed rule
};

// Opens `path` for reading when it is trusted.
TrustedOpen open_trusted(const char *path, FILE **file);

} // namespace vt_script
