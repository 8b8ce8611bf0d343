#include <vt_test/temp_install.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vt_test {

TempInstall::TempInstall()
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vt-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    sockdir_ = root_ + "/run";
    fs::create_directories(sockdir_);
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

void remove_tree(const std::string &path)
{
    std::error_code ec;
    fs::remove_all(path, ec); // remove_all does not follow symbolic links
}

} // namespace vt_test
