// A temporary installation for one test: a fresh folder with VT_INSTALL_DIR
// and VTSOCKPATH pointing into it, removed (with everything below it) and the
// environment restored when the object goes.
#pragma once

#include <string>

namespace vt_test {

class TempInstall {
public:
    TempInstall();
    ~TempInstall();
    TempInstall(const TempInstall &) = delete;
    TempInstall &operator=(const TempInstall &) = delete;

    const std::string &root() const { return root_; }      // VT_INSTALL_DIR
    const std::string &sockdir() const { return sockdir_; } // VTSOCKPATH
    // Path below the installation directory ("etc/x" -> "<root>/etc/x").
    std::string path(const std::string &relative) const;
    // Writes a file below the installation, creating its folders.
    void write_file(const std::string &relative, const std::string &content) const;
    static std::string read_file(const std::string &path);

private:
    std::string root_;
    std::string sockdir_;
    std::string old_install_;
    std::string old_sock_;
    bool had_install_ = false;
    bool had_sock_ = false;
};

// Removes a tree without following symbolic links.
void remove_tree(const std::string &path);

} // namespace vt_test
