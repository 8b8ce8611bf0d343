// Splitting a text at a separator into its non-empty pieces, written once
// for every module that walks a path name by name or a list item by item.
#pragma once

#include <string>
#include <vector>

namespace vt {

// The non-empty pieces of `text` between separators, in order ("/a//b/" at
// '/' gives "a", "b"); "." and ".." names of a path are kept for the caller.
inline std::vector<std::string> split_nonempty(const std::string &text, char separator)
{
    std::vector<std::string> pieces;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(separator, at);
        if (end == std::string::npos)
            end = text.size();
        if (end > at)
            pieces.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return pieces;
}

} // namespace vt
