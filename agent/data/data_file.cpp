/*
 * Owns one file descriptor for reads and writes at explicit offsets, with helpers that remove,
 * rename and set aside files by path. WriteAt asks Allowed how many bytes may go through and fails
 * when that is fewer than requested; truncation, rename and removal only announce themselves and
 * ignore the answer. Open and Adopt first close the descriptor held before.
 */
#include "agent/data/data_file.h"

#include "core/base/full_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

size_t (*g_pfnDataWriteHook)(off_t offset, size_t bytes) = nullptr;
void (*g_pfnDataWriteCut)() = nullptr;

namespace {

// The part of a change that the seam lets through: all of it when unarmed.
size_t Allowed(off_t offset, size_t bytes)
{
    return g_pfnDataWriteHook == nullptr ? bytes : g_pfnDataWriteHook(offset, bytes);
}

} // namespace

bool CDataFile::Open(const std::string &path, int flags, mode_t mode)
{
    Close();
    fd_ = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    return fd_ >= 0;
}

void CDataFile::Adopt(int fd)
{
    Close();
    fd_ = fd;
}

void CDataFile::Close()
{
    if (fd_ >= 0)
        close(fd_);
    // Forgetting the number keeps a second Close, such as the destructor's, from closing a
    // descriptor the system has since given to another file.
    fd_ = -1;
}

// A count below n means the file ended: 100 bytes asked at offset 50 of a 120-byte file give 70.
// An error after some bytes still returns -1.
ssize_t CDataFile::ReadSome(off_t offset, void *buffer, size_t n) const
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd_, static_cast<char *>(buffer) + done, n - done, offset + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

bool CDataFile::ReadAt(off_t offset, void *buffer, size_t n) const
{
    return offset >= 0 && ReadSome(offset, buffer, n) == static_cast<ssize_t>(n);
}

bool CDataFile::WriteAt(off_t offset, const void *buffer, size_t n)
{
    if (fd_ < 0 || offset < 0)
        return false;
    size_t allowed = Allowed(offset, n);
    if (!vt::pwrite_full(fd_, buffer, allowed, offset))
        return false;
    // The allowed bytes are already in the file here; EIO gives the caller a reason, since no
    // system call failed.
    if (allowed < n) {
        if (g_pfnDataWriteCut != nullptr)
            g_pfnDataWriteCut();
        errno = EIO;
        return false;
    }
    return true;
}

off_t CDataFile::Size() const
{
    struct stat st;
    return fd_ >= 0 && fstat(fd_, &st) == 0 ? st.st_size : -1;
}

bool CDataFile::Truncate(off_t length)
{
    if (fd_ < 0 || length < 0)
        return false;
    Allowed(-1, 0);
    return ftruncate(fd_, length) == 0;
}

bool RemoveDataFile(const std::string &path)
{
    Allowed(-1, 0);
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool RenameDataFile(const std::string &from, const std::string &to)
{
    Allowed(-1, 0);
    return rename(from.c_str(), to.c_str()) == 0;
}

bool MoveAsideDamaged(const std::string &path)
{
    for (int i = 0; i < 100; ++i) {
        std::string aside = path + ".bad";
        if (i > 0) {
            aside += '.';
            aside += std::to_string(i);
        }
        struct stat st;
        if (lstat(aside.c_str(), &st) == 0)
            continue;
        // Only ENOENT shows the name to be free; another lstat error ends the search, since rename
        // would replace an existing file.
        return errno == ENOENT && RenameDataFile(path, aside);
    }
    return false;
}
