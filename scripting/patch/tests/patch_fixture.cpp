/*
 * Gives each test its own temporary installation: SetUp creates the tree, installs the public half
 * of the update key and silences the patch library, and TearDown resets the output and drops the
 * tree. Packages come from build, which writes them and by default signs them with the private
 * half of that same key. Both keys are static, so they are generated once and shared by the tests
 * of a process.
 */
#include "scripting/patch/tests/patch_fixture.h"

#include <vtux/errors.h>
#include <vtux/xar.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace patch_test {

std::shared_ptr<EVP_PKEY> PatchTest::update_key()
{
    static std::shared_ptr<EVP_PKEY> key = make_key();
    return key;
}

std::shared_ptr<EVP_PKEY> PatchTest::other_key()
{
    // SetUp does not install this key, so a signature made with it does not match
    // etc/certs/update.pem.
    static std::shared_ptr<EVP_PKEY> key = make_key();
    return key;
}

void PatchTest::SetUp()
{
    install_ = std::make_unique<vt_test::TempInstall>();
    chmod(install_->root().c_str(), 0755);
    // The product user is the test's own user: files it writes are trusted.
    put("var/lib/libvtux.so", "");
    put("etc/certs/update.pem", public_pem(update_key().get()));
    mkdir(install_->path("var/tmp").c_str(), 0755);
    libvtpatch_set_output([](const char *) {}, [](const char *) {});
}

void PatchTest::TearDown()
{
    libvtpatch_set_output(nullptr, nullptr);
    install_.reset();
}

std::string PatchTest::put(const std::string &relative, const std::string &content, mode_t mode)
{
    install_->write_file(relative, content);
    std::string path = install_->path(relative);
    // chmod is not subject to the umask, so the file gets the mode asked for.
    chmod(path.c_str(), mode);
    return path;
}

std::string PatchTest::read(const std::string &relative) const
{
    return vt_test::TempInstall::read_file(install_->path(relative));
}

std::map<std::string, std::string> PatchTest::tree() const
{
    std::map<std::string, std::string> t = snapshot(install_->root());
    t.erase("var/tmp/.vtpatchlock");
    return t;
}

void PatchTest::sign(const std::string &path, EVP_PKEY *key)
{
    // The temporary stream is destroyed at the end of this statement, so the signature is flushed
    // and closed before the chmod.
    std::ofstream(path + ".sig", std::ios::binary | std::ios::trunc) << sign_file(key ? key : update_key().get(), path);
    chmod((path + ".sig").c_str(), 0644);
}

std::string PatchTest::build(const std::string &name, const PackageDesc &desc, bool sign_it,
                             const std::string &folder)
{
    mkdir(install_->path(folder).c_str(), 0755);
    std::string path = install_->path(folder + "/" + name);
    // EXPECT_TRUE records a failure without stopping, so signing still runs and the path is
    // returned.
    EXPECT_TRUE(write_package(desc, path, install_->path("stage-" + name)));
    if (sign_it)
        sign(path);
    return path;
}

uint32_t last_error()
{
    return *__debug_get_error();
}

std::string last_text()
{
    return __debug_get_errstr(*__debug_get_error());
}

} // namespace patch_test
