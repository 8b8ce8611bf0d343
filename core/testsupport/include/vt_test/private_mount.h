// A small file system of its own for tests of a full disk: the calling
// thread leaves the machine's mount namespace for a private copy (the
// daemons it starts afterwards share it) and mounts a tmpfs of a given size
// on a folder there, so nothing outside ever sees the mount. Needs root.
#pragma once

#include <cstddef>
#include <string>

namespace vt_test {

class PrivateTmpfs {
public:
    // Mounts a tmpfs of `bytes` (whole pages) on the existing `folder`.
    PrivateTmpfs(const std::string &folder, size_t bytes);
    // Unmounts it (lazily: a process still holding a file does not keep it).
    ~PrivateTmpfs();
    PrivateTmpfs(const PrivateTmpfs &) = delete;
    PrivateTmpfs &operator=(const PrivateTmpfs &) = delete;

    bool mounted() const { return mounted_; }
    // Why the mount could not be made, for the test to skip with.
    const std::string &why() const { return why_; }

private:
    std::string folder_;
    bool mounted_ = false;
    std::string why_;
};

// Writes to a new file `path` until its file system is full; false when the
// file cannot be made or a write fails for another reason than ENOSPC.
bool fill_file_system(const std::string &path);

} // namespace vt_test
