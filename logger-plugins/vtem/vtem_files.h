// Files of the management statistics plug-in below the installation.
#pragma once

#include <string>

namespace vtem {

// The installation directory followed by `relative` ("/var/vtem/vtem.dat").
std::string install_path(const char *relative);
// True when the file below the installation can be read.
bool readable(const char *relative);
// Replaces the file at `path` with `content`: a temporary file in the same
// folder (mode 0640, the product user and group), synced and renamed over
// it; false, with the old file untouched, on any failure.
bool replace_file(const std::string &path, const std::string &content);

} // namespace vtem
