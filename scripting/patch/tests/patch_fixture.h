// A temporary installation with an update key made by the test, and signed
// patch packages built with the XAR writer from a short description.
#pragma once

#include "scripting/patch/tests/patch_maker.h"

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

namespace patch_test {

class PatchTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // Builds the package var/patches/<name> (or below `folder`) and, with
    // `sign`, its signature; returns its path.
    std::string build(const std::string &name, const PackageDesc &desc, bool sign = true,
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
