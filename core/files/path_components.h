// Splitting a "/"-separated path into its names, written once for every
// module that walks a path name by name.
#pragma once

#include <string>
#include <vector>

namespace vt {

// The non-empty names of a "/"-separated path, in order ("/a//b/" gives "a",
// "b"); "." and ".." are kept for the caller to judge.
inline std::vector<std::string> path_components(const std::string &path)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > at)
            parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

} // namespace vt
