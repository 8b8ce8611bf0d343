// Signed patch packages for tests and benchmarks: RSA keys made on the
// spot, packages built with the XAR writer from a short description, and
// their detached signatures. Free of the test framework.
#pragma once

#include <vtux/vtpatch.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace patch_test {

// One file a package installs.
struct PackageFile {
    std::string path;    // as the file list names it
    std::string content;
    std::string owner;   // "" leaves it out
    int mode = -1;       // -1 leaves it out
};

struct PackageDesc {
    int id = 1;
    int priority = VTPATCH_PRIORITY_NORMAL;
    std::string date = "10:20:30 04/05/2021";
    std::string summary = "summary";
    std::string text = "plain description";
    std::string html;                       // "" : no HTML description
    std::string platform = "linux-gcc3x";
    std::string arch = "i586";
    std::vector<PackageFile> files;
    std::string prerequisites;              // Lua table constructor, "" none
    std::map<std::string, std::string> hooks; // "postinst" -> "return 2"
    std::map<std::string, std::string> extra; // further members
};

// An RSA key pair (1024 bits keep the tests quick).
std::shared_ptr<EVP_PKEY> make_key();
// The public half in PEM form.
std::string public_pem(EVP_PKEY *key);
// The lower-case hex SHA-256 of a file.
std::string sha256_hex(const std::string &path);
// The detached signature of a package file: the key's PKCS #1 v1.5 block
// over the lower-case hex SHA-256 of the file.
std::string sign_file(EVP_PKEY *key, const std::string &path);

// What a tree holds, path by path: kind, mode, owner and bytes (or link
// target); for comparing a tree before and after an operation.
std::map<std::string, std::string> snapshot(const std::string &root);

// Writes the package described by `desc` to `path`, staging its members in
// the folder `stage` (removed afterwards): true on success.
bool write_package(const PackageDesc &desc, const std::string &path, const std::string &stage);

} // namespace patch_test
