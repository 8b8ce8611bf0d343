// Fuzz targets that write files for every input keep them on a memory file
// system: on a disk, each create, sync and rename waits for the device, and
// a run then tries a few hundred inputs a second instead of thousands.
#pragma once

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>

// Points TMPDIR at /dev/shm when TMPDIR is not set and /dev/shm is a
// writable memory file system; the temporary folders made afterwards
// (TempInstall, AgentFuzzDir) are then in memory. A TMPDIR of the caller's
// own is kept.
inline void UseMemoryTempFolder()
{
    const char *set = getenv("TMPDIR");
    struct statfs fs;
    if ((set == nullptr || *set == '\0') && statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
        access("/dev/shm", W_OK | X_OK) == 0)
        setenv("TMPDIR", "/dev/shm", 1);
}
