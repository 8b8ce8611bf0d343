// A temporary installation for one test: a fresh folder with VT_INSTALL_DIR
// and VTSOCKPATH pointing into it, removed (with everything below it) and the
// environment restored when the object goes.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace vt_test {

// A System V IPC key held for one test. ftok() keeps only the low bits of a
// folder's inode and device, so folders of tests running side by side can
// share a key; tests holding their keys here never do. A key is held through
// an flock() on "/tmp/vt-ipc-key-<key in hex>.lock", which every test uses
// whatever its TMPDIR, and is refused while another test holds it or an
// object (queue, semaphore set, segment) of the key exists.
class IpcKeyLock {
public:
    IpcKeyLock() = default;
    ~IpcKeyLock() { release(); }
    IpcKeyLock(IpcKeyLock &&other) noexcept;
    IpcKeyLock &operator=(IpcKeyLock &&other) noexcept;
    IpcKeyLock(const IpcKeyLock &) = delete;
    IpcKeyLock &operator=(const IpcKeyLock &) = delete;

    // Holds `key` (releasing what was held); false when it is taken.
    bool acquire(key_t key);
    // Lets the key go (its lock file goes too).
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::string path_;
};

class TempInstall {
public:
    TempInstall();
    // The same in a folder whose keys ftok(root(), id), one per id, are held
    // (IpcKeyLock) until the object goes: folders whose keys are taken are
    // passed over.
    explicit TempInstall(std::initializer_list<int> ipc_key_ids);
    ~TempInstall();
    TempInstall(const TempInstall &) = delete;
    TempInstall &operator=(const TempInstall &) = delete;

    const std::string &root() const { return root_; }      // VT_INSTALL_DIR
    const std::string &sockdir() const { return sockdir_; } // VTSOCKPATH
    // Points VTSOCKPATH (and sockdir()) at `relative` below the installation
    // without making it, for tests of the daemons' own handling of the
    // folder; DaemonProcess objects made afterwards use it.
    void move_sockdir(const std::string &relative);
    // Path below the installation directory ("etc/x" -> "<root>/etc/x").
    std::string path(const std::string &relative) const;
    // Writes a file below the installation, creating its folders.
    void write_file(const std::string &relative, const std::string &content) const;
    static std::string read_file(const std::string &path);
    // Makes a folder below the installation, "<relative>" or, while the keys
    // ftok(folder, id) are taken, "<relative>.1", "<relative>.2" and so on,
    // holds its keys like the root's and returns its path.
    std::string make_keyed_folder(const std::string &relative, std::initializer_list<int> ipc_key_ids);

private:
    std::vector<IpcKeyLock> key_locks_;
    std::string root_;
    std::string sockdir_;
    std::string old_install_;
    std::string old_sock_;
    bool had_install_ = false;
    bool had_sock_ = false;
};

// Removes a tree without following symbolic links.
void remove_tree(const std::string &path);

// The lines of a text file without their line ends; none when it cannot be read.
std::vector<std::string> read_lines(const std::string &path);

} // namespace vt_test
