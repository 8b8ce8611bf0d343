// Counting and listing the descriptors this process holds, for tests (and fuzz
// targets) that check that nothing leaks. Header-only.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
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

// Each open descriptor of a process ("self" for this one) with what it
// names ("socket:[1234]", a path), the one the listing itself opens left
// out; empty when the process is gone.
inline std::map<int, std::string> descriptor_targets_in(const std::string &process)
{
    std::map<int, std::string> found;
    const std::string folder = "/proc/" + process + "/fd";
    DIR *d = opendir(folder.c_str());
    if (d == nullptr)
        return found;
    const bool self = process == "self";
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || (self && atoi(e->d_name) == dirfd(d)))
            continue;
        char target[4096];
        std::string link = folder + "/" + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target);
        if (n >= 0)
            found[atoi(e->d_name)] = std::string(target, static_cast<size_t>(n));
    }
    closedir(d);
    return found;
}

inline std::map<int, std::string> descriptor_targets()
{
    return descriptor_targets_in("self");
}

// The same for another process.
inline std::map<int, std::string> descriptor_targets_of(pid_t pid)
{
    return descriptor_targets_in(std::to_string(pid));
}

// The inodes of the connections a process holds that it accepted on the
// Unix socket bound at `path` (they carry the listener's address); a
// process's other sockets, its own outgoing connections among them, are
// left out. Empty when the process is gone.
inline std::set<std::string> accepted_connections_of(pid_t pid, const std::string &path)
{
    std::set<std::string> on_path;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, refs, protocol, flags, type, state, inode, bound;
        // A connected stream socket is in state 03; the listener is not.
        if (fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> bound && state == "03" &&
            bound == path)
            on_path.insert(inode);
    }
    std::set<std::string> held;
    for (const auto &[fd, target] : descriptor_targets_of(pid))
        if (target.rfind("socket:[", 0) == 0 && on_path.count(target.substr(8, target.size() - 9)) != 0)
            held.insert(target.substr(8, target.size() - 9));
    return held;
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
