// The one writer of the agent's configuration files ("vtemagentd.xml" and
// "products.xml"), shared by the agent and the console's management
// plug-in. Writers are serialised by an advisory lock (flock) on the folder
// of the file; a file is written to a temporary name in that folder, given
// its owner, flushed to disk and renamed over the old one, so that a reader
// or a crash sees the old file or the new one, never a part. New files get
// mode 0640; an existing file keeps a narrower mode.
#pragma once

#include <sys/types.h>

#include <string>

class CConfigFolderLock {
public:
    // Waits for the lock on the folder of `file_path`.
    explicit CConfigFolderLock(const wchar_t *file_path);
    ~CConfigFolderLock();
    CConfigFolderLock(const CConfigFolderLock &) = delete;
    CConfigFolderLock &operator=(const CConfigFolderLock &) = delete;

    bool Locked() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct ConfigSaveOptions {
    // A lock the caller already holds over a read-change-write; without it
    // the writer takes the lock for the write alone.
    const CConfigFolderLock *held = nullptr;
    // Owner given to the new file before it replaces the old one; -1 keeps
    // the writer's.
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
};

enum class ConfigWriteStatus {
    kOk,
    kCannotCreate, // the temporary file could not be made or written
    kCannotChown,  // the owner could not be set; the old file is unchanged
};

// Replaces the file at `path` with `text` written as UTF-8. On failure no
// temporary file is left and the old file is unchanged; `error` receives
// errno.
ConfigWriteStatus WriteConfigFile(const wchar_t *path, const std::wstring &text, const ConfigSaveOptions &options,
                                  int *error = nullptr);

// `text` for a CDATA section: every "]]>" is split across two sections so
// that the value reads back unchanged.
std::wstring CdataEscaped(const std::wstring &text);
