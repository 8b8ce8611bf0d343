// A fresh installation made by this build's own install step, as
// scripts/build and scripts/install make one: `cmake --install` of the
// build into the folder of a temporary installation, which the default
// settings file then names.
#pragma once

#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <vtux/elfs.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

namespace installation_test {

// A few hundred megabytes of sanitizer builds on a loaded machine.
constexpr int kInstallMs = 600000;

inline vt_test::RunResult stage(const vt_test::TempInstall &inst)
{
    return vt_test::run_program({VT_TEST_CMAKE, "--install", VT_TEST_BUILD_DIR, "--prefix", inst.root()}, {},
                                kInstallMs);
}

// Whether the engine module over libclamav was built, and so is the engine
// an installation gets.
#ifdef VT_TEST_ENGINE_MODULE
constexpr bool kEngineModule = true;
#else
constexpr bool kEngineModule = false;
#endif

// Whether the library at `path` names libclamav among the libraries it needs.
inline bool links_libclamav(const std::string &path)
{
    elfs_handle *h = elfs_open(path.c_str(), 1, 1, 0);
    if (h == nullptr)
        return false;
    const elfs_section *names = elfs_getbn(h, ".dynstr");
    static constexpr char kName[] = "libclamav.so";
    bool found = false;
    for (uint64_t at = 0; names != nullptr && names->data != nullptr && at < names->size;
         at += strnlen(reinterpret_cast<const char *>(names->data) + at, names->size - at) + 1)
        found = found || strncmp(reinterpret_cast<const char *>(names->data) + at, kName, sizeof kName - 1) == 0;
    elfs_close(h, 0);
    return found;
}

// Every entry below `root`, by its path below it ("bin/vtregd"), with what
// `facts` makes of its lstat and path.
template <class Facts>
std::map<std::string, std::string> entries_below(const std::string &root, Facts facts)
{
    std::map<std::string, std::string> entries;
    for (const std::filesystem::directory_entry &e : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st {};
        if (lstat(e.path().c_str(), &st) == 0)
            entries[e.path().string().substr(root.size() + 1)] = facts(st, e.path());
    }
    return entries;
}

// The entries that differ between two listings, one line each ("new",
// "changed" or "gone" from `before` to `after`); empty when none does.
inline std::string changes(const std::map<std::string, std::string> &before,
                           const std::map<std::string, std::string> &after)
{
    std::string text;
    for (const auto &[path, facts] : after) {
        auto was = before.find(path);
        if (was == before.end())
            text += "new " + path + "\n";
        else if (was->second != facts)
            text += "changed " + path + ": " + was->second + " -> " + facts + "\n";
    }
    for (const auto &[path, facts] : before)
        if (after.count(path) == 0)
            text += "gone " + path + "\n";
    return text;
}

// An installed program of the installation.
inline std::string program(const vt_test::TempInstall &inst, const std::string &name)
{
    return inst.path("bin/" + name);
}

} // namespace installation_test
