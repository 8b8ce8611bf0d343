#include <vt_test/private_mount.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vt_test {

PrivateTmpfs::PrivateTmpfs(const std::string &folder, size_t bytes) : folder_(folder)
{
    // A new namespace starts as a copy whose mounts may still be shared with
    // the machine's: made private first, nothing mounted here leaks out.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why_ = std::string("cannot make a private mount namespace: ") + strerror(errno);
        return;
    }
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("vt-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why_ = "cannot mount a tmpfs on " + folder + ": " + strerror(errno);
        return;
    }
    mounted_ = true;
}

PrivateTmpfs::~PrivateTmpfs()
{
    if (mounted_)
        umount2(folder_.c_str(), MNT_DETACH);
}

bool fill_file_system(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    bool full = errno == ENOSPC;
    close(fd);
    return full;
}

} // namespace vt_test
