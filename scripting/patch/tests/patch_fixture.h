// A temporary installation with an update key made by the test, and signed
// patch packages built with the XAR writer from a short description.
#pragma once

#include <vtux/vtpatch.h>

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace patch_test {

// One file a package installs.
struct FileSpec {
    std::string path;    // as the file list names it
    std::string content;
    std::string owner;   // "" leaves it out
    int mode = -1;       // -1 leaves it out
};

struct PackageSpec {
    int id = 1;
    int priority = VTPATCH_PRIORITY_NORMAL;
    std::string date = "10:20:30 04/05/2021";
    std::string summary = "summary";
    std::string text = "plain description";
    std::string html;                       // "" : no HTML description
    std::string platform = "linux-gcc3x";
    std::string arch = "i586";
    std::vector<FileSpec> files;
    std::string prerequisites;              // Lua table constructor, "" none
    std::map<std::string, std::string> hooks; // "postinst" -> "return 2"
    std::map<std::string, std::string> extra; // further members
};

// An RSA key pair (1024 bits keep the tests quick).
std::shared_ptr<EVP_PKEY> make_key();
// The public half in PEM form.
std::string public_pem(EVP_PKEY *key);
// The detached signature of a package file: the key's PKCS #1 v1.5 block
// over the lower-case hex SHA-256 of the file.
std::string sign_file(EVP_PKEY *key, const std::string &path);

// What a tree holds, path by path: kind, mode, owner and bytes (or link
// target); for comparing a tree before and after an operation.
std::map<std::string, std::string> snapshot(const std::string &root);

class PatchTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // Builds the package var/patches/<name> (or below `folder`) and, with
    // `sign`, its signature; returns its path.
    std::string build(const std::string &name, const PackageSpec &spec, bool sign = true,
                      const std::string &folder = "var/patches");
    // Signs a file with the update key (or another key).
    void sign(const std::string &path, EVP_PKEY *key = nullptr);
    // Writes a file below the installation with the given mode.
    std::string put(const std::string &relative, const std::string &content, mode_t mode = 0644);
    std::string read(const std::string &relative) const;
    // The tree of the installation without the patch lock file.
    std::map<std::string, std::string> tree() const;

    static std::shared_ptr<EVP_PKEY> update_key();
    static std::shared_ptr<EVP_PKEY> other_key();

    std::unique_ptr<vt_test::TempInstall> install_;
};

// Last error code and text of the thread.
uint32_t last_error();
std::string last_text();

} // namespace patch_test
