// Whole-file I/O, lock files, record locks, paths and process checks.
#include <vtux/fileutil.h>
#include <vtux/lipc.h>

#include "core/base/full_io.h"
#include "core/files/lock_file.h"
#include "core/text/parse_number.h"

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Closes a descriptor without losing the errno of the failure before it.
void close_keep_errno(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

int whole_file_lock(int fd, short type, bool wait)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // Start 0 with length 0 covers the whole file, including whatever is appended later.
    fl.l_len = 0;
    while (true) {
        int rc = fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl);
        if (rc == 0 || !wait)
            return rc;
        // When waiting, a reported deadlock or a shortage of locks is treated as passing and tried
        // again after a second, so the call can last as long as the condition does. Without wait,
        // the first result goes straight back to the caller.
        if (errno != EINTR && errno != EDEADLK && errno != ENOLCK)
            return rc;
        sleep(1);
    }
}

int range_lock_wait(int fd, short type, int64_t start, int64_t length)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = static_cast<off_t>(length);
    int rc;
    do {
        // Unlocking never has to wait, so it uses F_SETLK. Only an interrupted call is repeated;
        // unlike in whole_file_lock, a reported deadlock goes back to the caller.
        rc = fcntl(fd, type == F_UNLCK ? F_SETLK : F_SETLKW, &fl);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Each level of the recursion keeps one directory open, so the depth also bounds the descriptors
// in use. The path given by the caller is depth 0.
constexpr int kMaxTreeDepth = 32;

int remove_tree_at(int parent_fd, const char *name, const std::string &shown, int depth)
{
    // Trying the removal first settles empty directories at once, even at the depth limit. Only a
    // directory that still has entries goes on; a plain file or a missing name fails here with its
    // own errno.
    if (unlinkat(parent_fd, name, AT_REMOVEDIR) == 0)
        return 0;
    if (errno != ENOTEMPTY && errno != EEXIST)
        return -1;
    if (depth >= kMaxTreeDepth) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Entries are reached through the descriptor of their parent, and O_NOFOLLOW refuses a link
    // put in place of the directory, so the walk does not leave the tree through one.
    int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // From here the stream owns fd and closedir closes it. Only when fdopendir fails does fd have
    // to be closed by hand.
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close_keep_errno(fd);
        return -1;
    }
    int rc = 0;
    while (rc == 0) {
        // readdir returns null both at the end and on an error. Clearing errno first is what tells
        // the two apart.
        errno = 0;
        dirent *e = readdir(dir);
        if (e == nullptr) {
            if (errno != 0)
                rc = -1;
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st {};
        // The entry itself is examined, not its target, so a link to a directory is unlinked like
        // a file and what it points to stays.
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue; // vanished meanwhile
            rc = -1;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            rc = remove_tree_at(fd, e->d_name, shown + "/" + e->d_name, depth + 1);
        } else if (unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) {
            rc = -1;
        }
    }
    if (rc == 0) {
        rewinddir(dir);
        // An entry created after the scan makes this fail, and the whole call then reports -1
        // rather than success.
        if (unlinkat(parent_fd, name, AT_REMOVEDIR) != 0)
            rc = -1;
    }
    int saved = errno;
    closedir(dir);
    errno = saved;
    return rc;
}

char *dup_string(const std::string &s)
{
    // Allocated with malloc because the strings are handed out through the C interface and xfree
    // releases them with free.
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p != nullptr)
        memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Collapses runs of "/", drops "." components and a trailing "/". A "."
// at the start does not turn a relative path into an absolute one, and the
// root stays "/".
std::string normalize(const std::string &path)
{
    std::string out;
    size_t i = 0;
    bool dropped_leading_dot = false;
    while (i < path.size()) {
        if (path[i] == '/') {
            while (i < path.size() && path[i] == '/')
                i++;
            // A slash is added only after a component, or at the very start when no "." was
            // dropped. So "./a" gives "a", "/./a" gives "/a" and "a/./b" gives "a/b". A ".." is
            // kept like any other name, since resolving it would need the file system.
            if ((out.empty() && !dropped_leading_dot) || (!out.empty() && out.back() != '/'))
                out += '/';
            continue;
        }
        size_t end = path.find('/', i);
        if (end == std::string::npos)
            end = path.size();
        std::string component = path.substr(i, end - i);
        if (component == ".") {
            if (out.empty())
                dropped_leading_dot = true;
        } else {
            out += component;
        }
        i = end;
    }
    if (out.size() > 1 && out.back() == '/')
        out.pop_back();
    // Input such as "./" leaves nothing behind and becomes ".", so the result is never empty.
    if (out.empty())
        out.push_back('.');
    return out;
}

} // namespace

// A lock on a byte range of a file that also excludes threads. POSIX record locks belong to the
// process, so two threads would both be granted the range; the mutex keeps them apart. The
// descriptor is borrowed: the caller keeps it open while the lock is in use and closes it
// afterwards.
struct lq_reclock {
    int fd;
    int64_t start;
    int64_t length;
    pthread_mutex_t mutex;
    bool held;
};

extern "C" {

int64_t vtfile_size(const char *path)
{
    struct stat st {};
    if (path == nullptr || stat(path, &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

ssize_t vtfile_read(const char *path, void *buffer, size_t size)
{
    int64_t file_size = vtfile_size(path);
    if (file_size < 0)
        return -1;
    // The buffer size is a cap: a 10000-byte file read into 4096 bytes gives the first 4096 and no
    // error. The result is either this full count or -1, and no terminator is added.
    size_t want = static_cast<uint64_t>(file_size) < size ? static_cast<size_t>(file_size) : size;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    bool whole = vt::read_full(fd, buffer, want);
    close_keep_errno(fd);
    return whole ? static_cast<ssize_t>(want) : -1;
}

ssize_t vtfile_write(const char *path, const void *data, size_t length, int append)
{
    // Null data is accepted with length 0, which creates an empty file, or empties an existing one
    // unless append is set.
    if (path == nullptr || (data == nullptr && length != 0)) {
        errno = EINVAL;
        return -1;
    }
    // Without append the old content is gone as soon as the open succeeds, so a write that fails
    // later does not bring it back. The mode applies only to a newly created file.
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0)
        return -1;
    bool whole = vt::write_full(fd, data, length);
    close_keep_errno(fd);
    return whole ? static_cast<ssize_t>(length) : -1;
}

int MD5Sum(const char *path, unsigned char digest[16])
{
    if (path == nullptr || digest == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // If the context cannot be set up, the loop and the final step are skipped, and control still
    // reaches the common cleanup, where freeing a null context does nothing.
    int rc = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 ? 0 : -1;
    unsigned char block[4096];
    while (rc == 0) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            rc = -1;
        if (n <= 0)
            break;
        if (EVP_DigestUpdate(ctx, block, static_cast<size_t>(n)) != 1)
            rc = -1;
    }
    unsigned int len = 0;
    // The digest is written only here, after the whole file has been read, so a read error leaves
    // the caller's array unchanged.
    if (rc == 0 && EVP_DigestFinal_ex(ctx, digest, &len) != 1)
        rc = -1;
    EVP_MD_CTX_free(ctx);
    close_keep_errno(fd);
    return rc;
}

int vtfile_remove_tree(const char *path)
{
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    return remove_tree_at(AT_FDCWD, path, path, 0);
}

int vtfile_lock(const char *path, int attempts)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The folder as the caller names it; the file itself is never reached
    // through a link, never waited on as a FIFO, and used only when it is
    // the caller's or root's, as nobody else can have put it there.
    const char *slash = strrchr(path, '/');
    // "a.lock" gives the folder ".", "/a.lock" gives "/", and "/run/a.lock" gives "/run".
    const std::string folder = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
    const char *name = slash == nullptr ? path : slash + 1;
    vt::unique_fd at(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at)
        return -1;
    vt::OwnerRule rule({0, geteuid()}, vt::OwnerRule::kGroupOrOthers);
    vt::OwnerFault fault = vt::OwnerFault::none;
    // release() hands the descriptor over to the caller, who has to close it. The folder's
    // descriptor is closed on return.
    return vt::lock_file(
               [&](vt::OwnerFault *found) {
                   // A path ending in a slash has an empty name, and "." and ".." name
                   // directories. None of them can be a lock file in this folder, so they are
                   // refused before any open.
                   if (*name == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
                       *found = vt::OwnerFault::outside;
                       return vt::unique_fd();
                   }
                   return rule.open_for_writing(at.get(), name, O_WRONLY, 0644, found);
               },
               attempts, &fault)
        .release();
}

int fd_lock(int fd, const char *mode)
{
    if (mode == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The first letter picks the lock: "w" for writing, "u" to unlock, anything else for reading.
    // A "w" in second place means wait, so "w" tries once, "ww" waits for a write lock and "rw"
    // waits for a read lock.
    short type = F_RDLCK;
    if (mode[0] == 'w')
        type = F_WRLCK;
    else if (mode[0] == 'u')
        type = F_UNLCK;
    bool wait = mode[0] != '\0' && mode[1] == 'w';
    return whole_file_lock(fd, type, wait);
}

int fd_is_locked(int fd)
{
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_GETLK asks whether a write lock could be placed and overwrites fl with a lock that stands
    // in the way. Locks of the calling process are not reported. A failed query counts as locked,
    // while a read lock held elsewhere gives 0.
    if (fcntl(fd, F_GETLK, &fl) != 0)
        return 1;
    return fl.l_type == F_WRLCK ? 1 : 0;
}

int fd_close_on_exec(int fd, int on)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0)
        return -1;
    // The other descriptor flags are read first and kept. On success the return value is the new
    // state, 1 or 0, not a plain 0.
    flags = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    if (fcntl(fd, F_SETFD, flags) != 0)
        return -1;
    return on ? 1 : 0;
}

int lq_reclock_create(lq_reclock **result, int fd, int64_t start, int64_t length)
{
    if (result == nullptr) {
        errno = EINVAL;
        return -1;
    }
    auto *lock = new (std::nothrow) lq_reclock{fd, start, length, {}, false};
    if (lock == nullptr || pthread_mutex_init(&lock->mutex, nullptr) != 0) {
        delete lock;
        errno = ENOMEM;
        return -1;
    }
    *result = lock;
    return 0;
}

int lq_reclock_destroy(lq_reclock *lock)
{
    if (lock != nullptr) {
        // This neither drops the range lock nor closes the descriptor. The lock must be released
        // first, because destroying a locked mutex is undefined.
        pthread_mutex_destroy(&lock->mutex);
        delete lock;
    }
    return 0;
}

int lq_reclock_acquire(lq_reclock *lock)
{
    if (lock == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The mutex comes before the file lock and stays locked after a successful return, until
    // lq_reclock_release. The thread that acquired the lock must therefore be the one to release
    // it. On failure the mutex is given back, with errno preserved.
    pthread_mutex_lock(&lock->mutex);
    if (range_lock_wait(lock->fd, F_WRLCK, lock->start, lock->length) != 0) {
        int err = errno;
        pthread_mutex_unlock(&lock->mutex);
        errno = err;
        return -1;
    }
    lock->held = true;
    return 0;
}

int lq_reclock_release(lq_reclock *lock)
{
    if (lock == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The range is unlocked while the mutex is still held. In the other order, another thread of
    // this process could acquire the lock in between and then lose its range to this unlock.
    range_lock_wait(lock->fd, F_UNLCK, lock->start, lock->length);
    lock->held = false;
    pthread_mutex_unlock(&lock->mutex);
    return 0;
}

int lq_reclock_move(lq_reclock *lock, int fd)
{
    if (lock == nullptr || !lock->held) {
        errno = EINVAL;
        return -1;
    }
    // The range in the new file is locked before the old one is let go, so there is no moment
    // without a lock, and a failure leaves the old one in force. Only the holder may call this, as
    // the mutex is not taken here. The descriptor must refer to a different file, since unlocking
    // the range in the same file would drop the new lock as well.
    if (range_lock_wait(fd, F_WRLCK, lock->start, lock->length) != 0)
        return -1;
    range_lock_wait(lock->fd, F_UNLCK, lock->start, lock->length);
    lock->fd = fd;
    return 0;
}

core_error_code vtget_rss(pid_t pid, long *result)
{
    // Cleared first, so the caller finds 0 after any failure. A null result is accepted.
    if (result != nullptr)
        *result = 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return VT_EUNKNOWN;
    long pages = 0;
    // The starred fields are read but not stored, and only the 24th, the resident size in pages,
    // is kept. Skipped fields do not add to the count, so success is exactly 1.
    int n = fscanf(f,
                   "%*d %*s %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d "
                   "%*d %*d %*u %*u %ld",
                   &pages);
    fclose(f);
    if (n != 1)
        return VT_EUNKNOWN;
    // Pages are counted as 4 KiB each and 12 is added: 100 pages give 412.
    if (result != nullptr)
        *result = pages * 4 + 12;
    return VT_OK;
}

// Signals the process named in a PID file, but only if it runs the expected program. Signal 0
// makes it a pure check. It returns -2 when the process is gone, -1 when another program has the
// PID or the final kill fails, and another negative errno value for most other failures.
int check_pidfile_process(const char *pid_file, const char *program, int signal_number)
{
    if (pid_file == nullptr || *pid_file == '\0' || program == nullptr || *program == '\0')
        return -EINVAL;
    // PID files lie in a folder the group may write: never through a link,
    // never waiting on a FIFO, only a regular file.
    vt::unique_fd file(open(pid_file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!file || fstat(file.get(), &st) != 0)
        return -errno;
    // At most 12 bytes are accepted, so the 13-byte buffer below always keeps a terminating zero.
    if (!S_ISREG(st.st_mode) || st.st_size > 12 || st.st_size == 0)
        return -EINVAL;
    char text[13] = {};
    if (pread(file.get(), text, static_cast<size_t>(st.st_size), 0) != st.st_size)
        return -EINVAL;
    pid_t pid = vt::parse_pid_text(text, static_cast<size_t>(st.st_size), vt::kCNumberStart);
    if (pid <= 0)
        return -EINVAL;
    // Only ESRCH means that there is no such process. With EPERM it exists but belongs to someone
    // else, and the check goes on.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        return -2;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    char cmdline[4096] = {};
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    // The process can end between these steps. The open then fails with ENOENT or the read with
    // ESRCH, and both are reported as gone.
    if (fd < 0)
        return errno == ENOENT ? -2 : -errno;
    ssize_t n = read(fd, cmdline, sizeof cmdline - 1);
    int err = errno;
    close(fd);
    if (n < 0)
        return err == ESRCH ? -2 : -err;
    // Arguments in cmdline are separated by zero bytes, so this takes the first one, cuts it at a
    // space and drops the folder: "/usr/sbin/prog -d" gives "prog". An empty command line gives an
    // empty name, which cannot match, as program is not empty.
    std::string first(cmdline, strnlen(cmdline, static_cast<size_t>(n)));
    first = first.substr(0, first.find(' '));
    size_t slash = first.rfind('/');
    std::string base = slash == std::string::npos ? first : first.substr(slash + 1);
    if (base != program)
        return -1;
    return kill(static_cast<pid_t>(pid), signal_number);
}

int is_tty(int fd)
{
    termios t{};
    return tcgetattr(fd, &t) == 0 ? 1 : 0;
}

int unblock_signal(int signal_number)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    return sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void xfree(void *pointer)
{
    free(pointer);
}

int vt_path_normalize(const char *path, char **result)
{
    if (path == nullptr || *path == '\0' || result == nullptr) {
        vt_set_last_error(VT_EINVAL, "vt_path_normalize: no path given");
        return -1;
    }
    char *out = dup_string(normalize(path));
    if (out == nullptr) {
        vt_set_last_error(VT_ENOMEM, "vt_path_normalize: out of memory");
        return -1;
    }
    *result = out;
    return 0;
}

int vt_path_split(const char *path, char **directory, char **name)
{
    if (path == nullptr || *path == '\0' || directory == nullptr || name == nullptr) {
        vt_set_last_error(VT_EINVAL, "vt_path_split: missing argument");
        return -1;
    }
    std::string p = normalize(path);
    std::string dir, base;
    // The last ".." component, if any.
    size_t dotdot = std::string::npos;
    // Whole components are compared, so a name such as "..a" does not count as "..".
    for (size_t i = 0; i < p.size();) {
        size_t end = p.find('/', i);
        if (end == std::string::npos)
            end = p.size();
        if (p.compare(i, end - i, "..") == 0)
            dotdot = end;
        i = end + 1;
    }
    // The split falls after the last "..", so the name part never climbs: "a/../b/c" gives "a/.."
    // and "b/c", and ".." alone gives an empty name. Otherwise an absolute path splits at its last
    // slash, while a relative one stays whole under ".", so "a/b" gives "." and "a/b".
    if (dotdot != std::string::npos) {
        dir = p.substr(0, dotdot);
        base = dotdot < p.size() ? p.substr(dotdot + 1) : "";
    } else if (p[0] == '/') {
        size_t slash = p.rfind('/');
        dir = slash == 0 ? "/" : p.substr(0, slash);
        base = p.substr(slash + 1);
    } else {
        dir = ".";
        base = p;
    }
    char *d = dup_string(dir);
    char *n = dup_string(base);
    // The caller gets both strings or neither. Freeing the one that is null does nothing, and the
    // outputs are set only after this check.
    if (d == nullptr || n == nullptr) {
        free(d);
        free(n);
        vt_set_last_error(VT_ENOMEM, "vt_path_split: out of memory");
        return -1;
    }
    *directory = d;
    *name = n;
    return 0;
}

int vt_script_daemon_is_running(const char *pid_file)
{
    if (pid_file == nullptr)
        return 0;
    int fd = open(pid_file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int rc = fcntl(fd, F_GETLK, &fl);
    // Closing any descriptor of a file drops all record locks the process has on it, so the
    // process that holds the PID file's lock must not call this.
    close(fd);
    // The daemon counts as running while another process holds any lock on the file, read or
    // write. The PID inside is not looked at, so a file left behind without a lock gives 0.
    return rc == 0 && fl.l_type != F_UNLCK ? 1 : 0;
}

const char *vt_script_daemon_pidfile(const char *name, char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return nullptr;
    // Terminated first, so the caller gets an empty string if no path is written.
    buffer[0] = '\0';
    lipc_sockpath(name, buffer, size); // the socket folder's rule, as daemon_sockpath applies it
    return buffer;
}

} // extern "C"
