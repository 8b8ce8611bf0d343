// A fresh installation made by this build's own install step, as
// scripts/build and scripts/install make one: `cmake --install` of the
// build into the folder of a temporary installation, which the default
// settings file then names.
#pragma once

#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <string>

namespace installation_test {

// A few hundred megabytes of sanitizer builds on a loaded machine.
constexpr int kInstallMs = 600000;

inline vt_test::RunResult stage(const vt_test::TempInstall &inst)
{
    return vt_test::run_program({VT_TEST_CMAKE, "--install", VT_TEST_BUILD_DIR, "--prefix", inst.root()}, {},
                                kInstallMs);
}

// An installed program of the installation.
inline std::string program(const vt_test::TempInstall &inst, const std::string &name)
{
    return inst.path("bin/" + name);
}

} // namespace installation_test
