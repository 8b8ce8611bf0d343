// Counting and listing the descriptors this process holds, for tests (and fuzz
// targets) that check that nothing leaks. Header-only.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

namespace vt_test {

// Entries of /proc/self/fd, the one the count itself opens included, so
// that two counts compare.
inline int open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        n++;
    if (d != nullptr)
        closedir(d);
    return n;
}

// Each open descriptor with what it names ("socket:[1234]", a path), the
// one the listing itself opens left out.
inline std::map<int, std::string> descriptor_targets()
{
    std::map<int, std::string> found;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return found;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d))
            continue;
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target);
        if (n >= 0)
            found[atoi(e->d_name)] = std::string(target, static_cast<size_t>(n));
    }
    closedir(d);
    return found;
}

// The descriptors of `now` that `before` did not hold (a number reused for
// something else counts as new), as "fd -> target" lines; empty when
// nothing leaked. Descriptors that went away are not leaks.
inline std::string new_descriptors(const std::map<int, std::string> &before, const std::map<int, std::string> &now)
{
    std::string text;
    for (const auto &[fd, target] : now) {
        auto was = before.find(fd);
        if (was == before.end() || was->second != target)
            text += std::to_string(fd) + " -> " + target + "\n";
    }
    return text;
}

} // namespace vt_test
