// The agent's file-path utilities: the two process-wide path settings from
// which every file of the data folder is addressed, path joining and
// splitting, and the file and directory operations the agent needs.
//
// Paths are wide texts; every path produced uses '/' only. Trees are copied,
// moved and removed with native calls that never follow a symbolic link out
// of the tree and never start a shell. A path that does not fit the
// 4096-character buffers is refused, never cut. No operation throws or logs.
#pragma once

#include <list>
#include <string>

// The installation path of the agent program ("-i" or found at start), at
// most 4096 characters; read by every part of the agent that builds a path.
extern wchar_t szInstallPath[4097];

class CFileUt {
public:
    static constexpr int kPathCapacity = 4096;

    // The installation directory ending with "/"; on first use the
    // program's own folder.
    static const wchar_t *GetBasePath();
    // Copies `path` (adding "/" when missing); null for an empty path or
    // one that does not fit, leaving the old value.
    static const wchar_t *SetBasePath(const wchar_t *path);
    static std::wstring &BasePathPlus(std::wstring &out, const wchar_t *part);
    // base + data folder + part, with "/" added at the end.
    static std::wstring &DataDirPath(std::wstring &out, const wchar_t *part = nullptr);
    // base + data folder + part.
    static std::wstring &DataFilePath(std::wstring &out, const wchar_t *part);
    // Joins with exactly one "/" between `path` and `part`.
    static std::wstring &AppendPathPart(std::wstring &path, const wchar_t *part);
    // The text before the last separator; empty when none follows the first
    // character.
    static std::wstring &GetDirectoryPart(std::wstring &out, const wchar_t *path);
    // Just after the last separator (a separator in the first position does
    // not count); the text itself when there is none.
    static const wchar_t *GetFileNamePart(const wchar_t *path);
    static bool IsPathSeparator(const wchar_t *c);
    static wchar_t *ToSlashes(wchar_t *text);
    static char *ToSlashesA(char *text);

    // mkdir with mode 0750; true when made or already there.
    static bool MakeDirectory(const wchar_t *path);
    // Every directory along the path (without its last part when
    // `strip_last`); false only for an absent or empty path.
    static bool MakeDirectoryTree(const wchar_t *path, bool strip_last);
    // As "cp -R": a file into a folder that exists or to the new name
    // (written to a temporary name and renamed, mode at most 0640), a
    // folder as a tree. A source that is a link is refused.
    static bool CopyPath(const wchar_t *source, const wchar_t *destination);
    // As "mv": rename, else copy and remove.
    static bool MovePath(const wchar_t *source, const wchar_t *destination);
    // As "rm -rf": true when the path is gone; a link is removed itself.
    static bool RemovePath(const wchar_t *path);
    static bool PathExists(const wchar_t *path);
    // Size of a regular file; -1 when it cannot be opened or is no file.
    static long long GetFileSize(const wchar_t *path);
    // Appends the entries of `directory` in the system's order (see the
    // source for the rules); a missing directory leaves the list unchanged.
    static void ListDirectory(std::list<std::wstring> &list, const wchar_t *directory, bool files,
                              bool directories, bool full_paths, bool recursive);
    // The last regular file of the listing, by name or full path.
    static std::wstring &FindFileInDirectory(std::wstring &out, const wchar_t *directory, bool name_only);
    // As above in the folder of `path`.
    static std::wstring &FindFileInPathDirectory(std::wstring &out, const wchar_t *path, bool name_only);
    // Writes the text as UTF-8, replacing the file whole.
    static bool WriteTextFile(const wchar_t *path, const wchar_t *text);

    static wchar_t m_szBasePath[kPathCapacity];
    static wchar_t m_szDataRelPath[kPathCapacity];
};

// The narrow form of a wide path for a system call; false when it cannot be
// converted or does not fit 4096 bytes.
bool NarrowAgentPath(std::string &out, const std::wstring &path);
