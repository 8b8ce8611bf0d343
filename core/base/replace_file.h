// Replacing a file whole: the new content is written under a temporary name
// in the file's own folder and renamed over the file only when it is
// complete and on disk, so that a reader, a crash or a power cut meets the
// old file or the new one, never a part. The one writer of the tree for
// this; everything that rewrites a file in place of another goes through
// it.
//
// Durability takes two syncs: the content before the rename (else the new
// name can point at blocks that never reached the disk) and the folder
// after it (else the rename itself can be lost). Header-only, so that the
// management agent, which links no core library, uses it too.
#pragma once

#include "core/base/full_io.h"
#include "core/base/ownership.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vt {

// Makes the renames of entries of `folder` durable (fsync of the folder);
// false with errno on failure.
inline bool sync_folder(const std::string &folder)
{
    unique_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

// A new version of one file, written under a temporary name beside it.
class replacement_file {
public:
    // Makes the temporary file in the folder of `path`, named by
    // `temp_name` (its last six characters "XXXXXX"; default: the file's
    // own name followed by ".XXXXXX"), mode 0600 until commit. valid()
    // tells whether it was made (errno set when not; ENOENT for an empty
    // path).
    explicit replacement_file(std::string path, const char *temp_name = nullptr) : path_(std::move(path))
    {
        if (path_.empty()) {
            errno = ENOENT;
            return;
        }
        size_t slash = path_.rfind('/');
        folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
        temp_ = temp_name == nullptr ? path_ + ".XXXXXX"
                                     : (slash == std::string::npos ? std::string() : path_.substr(0, slash + 1)) +
                                           temp_name;
        fd_.reset(::mkostemp(temp_.data(), O_CLOEXEC));
        if (!fd_)
            temp_.clear();
    }
    ~replacement_file() { abort(); }
    replacement_file(const replacement_file &) = delete;
    replacement_file &operator=(const replacement_file &) = delete;

    // True while a temporary file is open and not yet committed or dropped.
    bool valid() const { return fd_.valid() || stream_ != nullptr; }
    // The temporary file's descriptor (-1 once a stream took it over).
    int fd() const { return fd_.get(); }
    // The final path.
    const std::string &path() const { return path_; }
    // The temporary file's path (empty when there is none).
    const std::string &temp_path() const { return temp_; }

    // A stdio stream on the temporary file, made on the first call (`mode`
    // as fdopen takes it); the stream owns the descriptor from then on.
    // Null on failure.
    FILE *stream(const char *mode = "w")
    {
        if (stream_ == nullptr && fd_) {
            stream_ = ::fdopen(fd_.get(), mode);
            if (stream_ != nullptr)
                fd_.release();
        }
        return stream_;
    }

    // Gives the file exactly `mode`, syncs and closes it, renames it over
    // the path and syncs the folder. False with errno when the file could
    // not be replaced; the temporary file is removed then and the old file
    // is left as it was. The folder sync is the last step and cannot undo
    // the rename, so a folder that refuses it (one the process cannot read,
    // a file system without folder sync) is no failure.
    bool commit(mode_t mode)
    {
        if (!valid())
            return false;
        int fd = stream_ != nullptr ? ::fileno(stream_) : fd_.get();
        bool ok = stream_ == nullptr || (::fflush(stream_) == 0 && !::ferror(stream_));
        ok = ok && ::fchmod(fd, mode & 07777) == 0 && ::fsync(fd) == 0;
        if (stream_ != nullptr)
            ok = ::fclose(std::exchange(stream_, nullptr)) == 0 && ok;
        else
            ok = fd_.close() == 0 && ok;
        if (!ok) {
            abort();
            return false;
        }
        if (::rename(temp_.c_str(), path_.c_str()) != 0) {
            abort();
            return false;
        }
        temp_.clear();
        int saved = errno;
        sync_folder(folder_);
        errno = saved;
        return true;
    }

    // Drops the temporary file; the old file stays as it was.
    void abort()
    {
        if (stream_ != nullptr)
            ::fclose(std::exchange(stream_, nullptr));
        fd_.reset();
        if (!temp_.empty()) {
            int saved = errno;
            ::unlink(temp_.c_str());
            errno = saved;
            temp_.clear();
        }
    }

private:
    std::string path_;
    std::string folder_;
    std::string temp_;
    unique_fd fd_;
    FILE *stream_ = nullptr;
};

// Replaces the file at `path` by the `size` bytes at `data`, with exactly
// `mode` (see replacement_file); false with errno on failure.
inline bool replace_file(const std::string &path, const void *data, size_t size, mode_t mode,
                         const char *temp_name = nullptr)
{
    replacement_file file(path, temp_name);
    return file.valid() && write_full(file.fd(), data, size) && file.commit(mode);
}

} // namespace vt
