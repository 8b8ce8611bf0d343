#include <vt_test/temp_install.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vt_test {

namespace {

// Folders tried at most before a test gives up on finding free keys.
constexpr int kFolderAttempts = 100;
// Times a lock file is opened anew at most while holders come and go.
constexpr int kLockAttempts = 100;

// True when no queue, semaphore set or segment of `key` exists.
bool NoObjects(key_t key)
{
    return msgget(key, 0) < 0 && errno == ENOENT && semget(key, 0, 0) < 0 && errno == ENOENT &&
           shmget(key, 0, 0) < 0 && errno == ENOENT;
}

// Holds the keys ftok(folder, id) of every id into `locks`; false (nothing
// added) when one of them is taken.
bool HoldKeys(const std::string &folder, std::initializer_list<int> ids, std::vector<IpcKeyLock> &locks)
{
    std::vector<IpcKeyLock> held;
    for (int id : ids) {
        key_t key = ftok(folder.c_str(), id);
        if (key == -1)
            throw std::runtime_error("ftok failed for " + folder);
        held.emplace_back();
        if (!held.back().acquire(key))
            return false;
    }
    for (IpcKeyLock &lock : held)
        locks.push_back(std::move(lock));
    return true;
}

} // namespace

IpcKeyLock::IpcKeyLock(IpcKeyLock &&other) noexcept : fd_(other.fd_), path_(std::move(other.path_))
{
    other.fd_ = -1;
}

IpcKeyLock &IpcKeyLock::operator=(IpcKeyLock &&other) noexcept
{
    if (this != &other) {
        release();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

bool IpcKeyLock::acquire(key_t key)
{
    release();
    char name[64];
    snprintf(name, sizeof name, "/tmp/vt-ipc-key-%08x.lock", static_cast<unsigned>(key));
    for (int attempt = 0; attempt < kLockAttempts && fd_ < 0; ++attempt) {
        int fd = open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            return false;
        }
        // A holder removes the file before it lets go: the lock of a file
        // no longer under the name holds nothing, so the name is tried again.
        struct stat locked {}, named {};
        if (fstat(fd, &locked) == 0 && stat(name, &named) == 0 && locked.st_dev == named.st_dev &&
            locked.st_ino == named.st_ino) {
            fd_ = fd;
            path_ = name;
        } else {
            close(fd);
        }
    }
    if (fd_ >= 0 && !NoObjects(key))
        release(); // left behind, or made by a test that holds no lock
    return fd_ >= 0;
}

void IpcKeyLock::release()
{
    if (fd_ < 0)
        return;
    unlink(path_.c_str());
    close(fd_);
    fd_ = -1;
    path_.clear();
}

TempInstall::TempInstall() : TempInstall(std::initializer_list<int>{})
{
}

TempInstall::TempInstall(std::initializer_list<int> ipc_key_ids)
{
    const char *tmp = getenv("TMPDIR");
    // Folders whose keys are taken stay until one is found, so that none of
    // them is made again in the same place.
    std::vector<std::string> refused;
    for (int attempt = 0; root_.empty(); ++attempt) {
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vt-test-XXXXXX";
        if (attempt == kFolderAttempts || mkdtemp(tmpl.data()) == nullptr) {
            for (const std::string &folder : refused)
                remove_tree(folder);
            throw std::runtime_error(attempt == kFolderAttempts ? "no temporary folder with free IPC keys"
                                                                : "mkdtemp failed");
        }
        if (HoldKeys(tmpl, ipc_key_ids, key_locks_))
            root_ = tmpl;
        else
            refused.push_back(tmpl);
    }
    for (const std::string &folder : refused)
        remove_tree(folder);
    sockdir_ = root_ + "/run";
    fs::create_directories(sockdir_);
    // Daemons refuse a socket folder that group or others may write to,
    // whatever the umask made of it.
    chmod(sockdir_.c_str(), 0755);
    if (const char *v = getenv("VT_INSTALL_DIR")) {
        had_install_ = true;
        old_install_ = v;
    }
    if (const char *v = getenv("VTSOCKPATH")) {
        had_sock_ = true;
        old_sock_ = v;
    }
    setenv("VT_INSTALL_DIR", root_.c_str(), 1);
    setenv("VTSOCKPATH", sockdir_.c_str(), 1);
}

TempInstall::~TempInstall()
{
    if (had_install_)
        setenv("VT_INSTALL_DIR", old_install_.c_str(), 1);
    else
        unsetenv("VT_INSTALL_DIR");
    if (had_sock_)
        setenv("VTSOCKPATH", old_sock_.c_str(), 1);
    else
        unsetenv("VTSOCKPATH");
    remove_tree(root_);
}

void TempInstall::move_sockdir(const std::string &relative)
{
    sockdir_ = path(relative);
    setenv("VTSOCKPATH", sockdir_.c_str(), 1);
}

std::string TempInstall::path(const std::string &relative) const
{
    if (relative.empty())
        return root_;
    return relative[0] == '/' ? root_ + relative : root_ + "/" + relative;
}

void TempInstall::write_file(const std::string &relative, const std::string &content) const
{
    fs::path p = path(relative);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string TempInstall::read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string TempInstall::make_keyed_folder(const std::string &relative, std::initializer_list<int> ipc_key_ids)
{
    std::vector<std::string> refused;
    std::string made;
    for (int n = 0; made.empty(); ++n) {
        if (n == kFolderAttempts)
            throw std::runtime_error("no folder with free IPC keys for " + relative);
        std::string folder = path(n == 0 ? relative : relative + "." + std::to_string(n));
        fs::create_directories(fs::path(folder).parent_path());
        if (mkdir(folder.c_str(), 0755) != 0)
            continue; // there already
        if (HoldKeys(folder, ipc_key_ids, key_locks_))
            made = folder;
        else
            refused.push_back(folder);
    }
    for (const std::string &folder : refused)
        remove_tree(folder);
    return made;
}

void remove_tree(const std::string &path)
{
    std::error_code ec;
    fs::remove_all(path, ec); // remove_all does not follow symbolic links
}

std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace vt_test
