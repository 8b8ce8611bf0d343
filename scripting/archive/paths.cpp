// Path normalisation and splitting for the archive code.
#include "xar_internal.h"

#include <vector>

namespace xar_path {

namespace {

// Splits at slashes and drops empty pieces and ".", so "/a//./b/" gives a, b. A ".." stays as a
// part; nothing here resolves it.
std::vector<std::string> components(const std::string &path)
{
    std::vector<std::string> parts;
    size_t at = 0;
    // The bound includes size() because substr accepts that offset: "a/" makes one last, empty
    // pass at 2, then at becomes 3.
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(at, slash - at);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        at = slash + 1;
    }
    return parts;
}

} // namespace

// Returns false only for an empty path and then leaves *result untouched. "//a/./b/" becomes
// "/a/b".
bool normalize(const std::string &path, std::string *result)
{
    if (path.empty())
        return false;
    bool absolute = path[0] == '/';
    std::string joined = absolute ? "/" : "";
    bool first = true;
    for (const auto &part : components(path)) {
        if (!first)
            joined += '/';
        joined += part;
        first = false;
    }
    // Reached by relative paths with no parts left, such as "./."; an absolute one already holds
    // "/".
    if (joined.empty())
        joined = ".";
    *result = joined;
    return true;
}

bool split(const std::string &path, std::string *directory, std::string *name)
{
    std::string normal;
    if (!normalize(path, &normal))
        return false;
    bool absolute = normal[0] == '/';
    std::vector<std::string> parts = components(normal);
    // parts.size() stands for "no .. found", as no real index reaches it.
    size_t last_up = parts.size();
    for (size_t i = 0; i < parts.size(); ++i)
        if (parts[i] == "..")
            last_up = i;
    auto join = [&](size_t from, size_t to, bool leading) {
        std::string text = leading ? "/" : "";
        for (size_t i = from; i < to; ++i) {
            if (i > from)
                text += '/';
            text += parts[i];
        }
        return text;
    };
    // The directory runs through the last "..": "../x/y" gives ".." and "x/y", while "a/.." leaves
    // the name empty.
    if (last_up < parts.size()) {
        *directory = join(0, last_up + 1, absolute);
        *name = join(last_up + 1, parts.size(), false);
    } else if (absolute) {
        *directory = parts.size() <= 1 ? "/" : join(0, parts.size() - 1, true);
        *name = parts.empty() ? "" : parts.back();
    } else {
        *directory = ".";
        *name = normal;
    }
    return true;
}

} // namespace xar_path
