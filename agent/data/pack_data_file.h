// The agent's container of several files in one ("agentdata.pck" and the
// compressed attachment files of events): one gzip stream whose content is
// a sequence of entries, each a u32 name length (1 to 4095), the name, the
// u32 size and packed size (little-endian) and the file's bytes as one zlib
// stream. There is no header, count or end mark.
//
// Reading trusts nothing: every length is checked before a buffer is made,
// the stream is read once from front to back, and names are checked before
// they become paths (no "..", no control character; an absolute name only
// from a container owned by root and writable by nobody else; no link is
// followed below the target folder). A container is written to a temporary
// name and renamed into place when closed.
#pragma once

#include "agent/data/attachment_roots.h"
#include "core/base/replace_file.h"

#include <sys/stat.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

// Largest file that a container holds.
inline constexpr uint32_t kPackEntryLimit = 64u << 20;
inline constexpr uint32_t kPackNameLimit = 4095;

class CPackDataFile {
public:
    CPackDataFile() = default;
    ~CPackDataFile();
    CPackDataFile(const CPackDataFile &) = delete;
    CPackDataFile &operator=(const CPackDataFile &) = delete;

    // "rb" reads an existing container; "wb" (or "wb+") starts a new one,
    // which replaces the file at `path` when closed.
    bool Open(const wchar_t *path, const wchar_t *mode);
    // Closes; a container being written is put in place.
    bool Close();
    // Appends the whole file as one entry; an empty name means the part of
    // the path after its last separator.
    bool AddFile(const wchar_t *file_path, const wchar_t *name, const CAttachmentRoots *roots = nullptr);
    // The first / next entry's name and sizes.
    bool First(std::wstring &name, uint32_t &size, uint32_t &packed_size);
    bool Next(std::wstring &name, uint32_t &size, uint32_t &packed_size);
    // Writes the current entry's bytes to the file (to target + name when
    // the target ends with a separator); the entry is then consumed.
    bool ExtractCurrent(const wchar_t *target);
    // Reads past the current entry's bytes.
    bool SkipCurrent();
    // True when no stream is open or nothing follows the current position.
    bool AtEnd();

    // The container's status on its open descriptor (reading).
    const struct stat &Status() const { return status_; }
    // The current entry's name as stored (narrow).
    const std::string &CurrentName() const { return name_; }
    // Writes the current entry below the open folder `dir_fd` under the
    // relative name (checked by the caller), never through a link.
    bool ExtractCurrentAt(int dir_fd, const std::string &relative);

private:
    // Exactly n bytes of the uncompressed stream; false when it ends first.
    bool Read(void *buffer, size_t n);
    // Reads past n bytes.
    bool SkipBytes(uint64_t n);
    // Reads and checks an entry's name and sizes at the current position.
    bool ReadEntryHead();
    // The current entry's packed bytes, once; false when they are not all there.
    bool ReadPacked(std::vector<unsigned char> &out);

    void *gz_ = nullptr;
    bool writing_ = false;
    std::string path_;
    std::unique_ptr<vt::replacement_file> out_; // the new file while writing
    struct stat status_ {};
    uint64_t position_ = 0;       // in the uncompressed stream
    int64_t current_ = -1;        // offset of the current entry
    int64_t next_ = -1;           // offset of the next entry
    uint64_t packed_at_ = 0;      // where the current entry's bytes start
    bool consumed_ = false;       // current entry's bytes already read
    std::string name_;
    uint32_t size_ = 0;
    uint32_t packed_size_ = 0;
    int lookahead_ = -1;
};

// Builds a new container from files and folders (every regular file below
// a folder); names are relative to `base` or to the first folder listed, or
// bare file names. False for an empty list or path, or when an entry fails
// (the entries written so far stay in the container).
bool CreatePackDataFile(const wchar_t *container, const std::list<std::wstring> &paths, const wchar_t *base,
                        const CAttachmentRoots *roots = nullptr);
// Unpacks every entry below `target` (the container's folder when empty),
// replacing existing files with `overwrite`; `count` tells how many entries
// were handled. A name that fails the checks ends the call with false.
bool ExtractPackDataFile(int &count, const wchar_t *container, const wchar_t *target, bool overwrite);
bool IsAbsolutePath(const wchar_t *text);
// Leading characters that are equal when compared in upper case.
int CommonPrefixLength(const wchar_t *a, const wchar_t *b);
