// Pieces shared by the store's tree code and its file code.
#pragma once

#include <string>
#include <vector>

// Splits a link target into the components of a path below dir (the folder
// of the settings file). Relative targets are taken below dir; an absolute
// one must lie below it. "..", control characters and an empty remainder are
// refused. Returns false when the target may not be used.
bool xs_link_components(const std::string &dir, const char *target, std::vector<std::string> *out);

// dir of a file path: everything before its last "/", "." when there is none.
std::string xs_dir_of(const char *path);

struct xs_store;
// Whether a link target, split into `parts` by xs_link_components below the
// store's folder, names a settings file that a save can write: with the
// ".xml" suffix, not the store's own file, in a folder that exists, and
// either new or an existing settings file. 0, or XS_EBADNAME (with a
// message in the store).
int xs_check_link_target(xs_store *store, const char *target, const std::vector<std::string> &parts);
