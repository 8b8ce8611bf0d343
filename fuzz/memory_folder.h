// Fuzz targets that write files for every input keep them on a memory file
// system: on a disk, each create, sync and rename waits for the device, and
// a run then tries a few hundred inputs a second instead of thousands.
#pragma once

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// Points TMPDIR at /dev/shm when TMPDIR is not set and /dev/shm is a
// writable memory file system; the temporary folders made afterwards
// (TempInstall, MemoryScratchFolder) are then in memory. A TMPDIR of the
// caller's own is kept.
inline void UseMemoryTempFolder()
{
    const char *set = getenv("TMPDIR");
    struct statfs fs;
    if ((set == nullptr || *set == '\0') && statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
        access("/dev/shm", W_OK | X_OK) == 0)
        setenv("TMPDIR", "/dev/shm", 1);
}

// A fresh folder "<prefix>-XXXXXX" of the run's own in the temporary folder
// (in memory where the machine allows), removed with all it holds when the
// run ends. Without a folder of its own a run would write into (and at its
// end remove) a shared one; aborts when none can be made.
inline std::string MemoryScratchFolder(const char *prefix)
{
    UseMemoryTempFolder();
    const char *tmp = getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr)
        abort();
    // Kept on the heap and never destroyed: a caller's static that holds
    // the path is destroyed before this clean-up runs.
    static auto *made = new std::vector<std::string>;
    made->push_back(folder);
    if (made->size() == 1)
        atexit([] {
            for (const std::string &f : *made) {
                std::error_code ignored;
                std::filesystem::remove_all(f, ignored);
            }
        });
    return folder;
}
