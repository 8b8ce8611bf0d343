// Positioned file I/O for the agent's event files, and the one place where
// they are changed. Every write, truncation, rename and removal of an event
// file passes through CDataFile or the helpers below, so that a test can end
// the process at any chosen change (the fault seam) and check what a crash
// leaves behind. Offsets are 64-bit; short reads and writes are continued.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Test seam, unarmed (null) in the agent: called before every change of an
// event file with the file offset and the number of bytes about to be
// written (offset -1 and 0 bytes for a truncation, rename or removal). The
// hook may end the process; when it returns a value n below `bytes`, only
// the first n bytes are written and the write then fails, as a write cut
// short by a crash would leave it.
extern size_t (*g_pfnDataWriteHook)(off_t offset, size_t bytes);
// Test seam, unarmed in the agent: called right after a write that the hook
// above cut short, where a test ends the process.
extern void (*g_pfnDataWriteCut)();

class CDataFile {
public:
    CDataFile() = default;
    ~CDataFile() { Close(); }
    CDataFile(const CDataFile &) = delete;
    CDataFile &operator=(const CDataFile &) = delete;

    // Opens with open(2) flags (O_CLOEXEC and O_NOFOLLOW are added); new
    // files get `mode`. False (errno set) on failure.
    bool Open(const std::string &path, int flags, mode_t mode = 0640);
    // Takes over an open descriptor.
    void Adopt(int fd);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    // Exactly n bytes at offset; false on a short read or an error.
    bool ReadAt(off_t offset, void *buffer, size_t n) const;
    // Up to n bytes; the count read, -1 on error.
    ssize_t ReadSome(off_t offset, void *buffer, size_t n) const;
    // Exactly n bytes at offset (through the fault seam).
    bool WriteAt(off_t offset, const void *buffer, size_t n);
    // Size of the file, -1 on error.
    off_t Size() const;
    bool Truncate(off_t length);

private:
    int fd_ = -1;
};

// Removes a file through the fault seam; true when it is gone (or was).
bool RemoveDataFile(const std::string &path);
// Renames through the fault seam.
bool RenameDataFile(const std::string &from, const std::string &to);
// Moves a damaged file aside to "<path>.bad" (or "<path>.bad.1" to ".bad.99"
// when that is taken), so that it is kept and a new file can take its
// place. False when no free name is left or the rename fails.
bool MoveAsideDamaged(const std::string &path);
