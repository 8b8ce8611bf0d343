// What the update service of protocol 1 keeps per location: the location
// with its local index files, the files and patches read from the index, the
// local and remote names of each, and the readers of the index files and of
// the install list. The readers work on texts so that they can be checked
// without a server.
#pragma once

#include <cstdio>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vt_update {

// A name from outside (index line, patch name, install list) that may be
// joined to a local folder: relative, no "." or ".." component, no empty
// component, no control character. "system/x" style prefixes stay allowed.
bool safe_relative_path(const std::string &name);

// Layout of the local cache, from the service options.
struct Layout {
    bool mirror = false;
    bool repository = false;
    const char *system_dir = nullptr; // option 607
};

struct UpdFile {
    char sign = '0';
    std::string md5;       // from the index (32 hex digits)
    std::string local_md5; // of the present target; empty when missing
    std::string upd_md5;   // of the present ".upd"; empty when missing
    std::string path;      // without a leading "system/"
    std::string base;      // after the last '/'
    std::string target, download, upd, bak, bak2, tmp1, tmp2;
    std::optional<std::string> remote;
    int size = 0;
    int received = 0;
    int skipped = 0;
    int system = 0;
};

struct UpdPatch {
    UpdPatch() = default;
    ~UpdPatch(); // deletes its download and upd files
    UpdPatch(const UpdPatch &) = delete;
    UpdPatch &operator=(const UpdPatch &) = delete;

    char sign = '*';
    std::string md5, from_md5, to_md5;
    std::string name;
    UpdFile *files[5] = {};
    std::string download, upd, remote;
    int size = 0;
    int received = 0;
};

struct UpdLocation {
    UpdLocation() = default;
    ~UpdLocation(); // deletes the four ".upd" twins of the index files
    UpdLocation(const UpdLocation &) = delete;
    UpdLocation &operator=(const UpdLocation &) = delete;

    std::optional<std::string> remote;
    std::string key;
    std::string dir;
    std::string id_path, id_upd, sig_path, sig_upd, dat_path, dat_upd, pdat_path, pdat_upd, pdat_gz;
    std::list<std::unique_ptr<UpdFile>> download;
    std::list<std::unique_ptr<UpdFile>> install;
    std::list<std::unique_ptr<UpdPatch>> patches;
    int id = 0;
    std::string md5;
    std::string sig;
    int type = 0;
    int flag = 0;
    int counters[7] = {};
};

// Makes a location record with its index paths; null when the key cannot be
// made or a repository folder is refused. key = null: MD5 of the remote name.
std::unique_ptr<UpdLocation> make_location(const char *remote, const char *key, const char *dir, int flag,
                                           const Layout &layout);
// Fills the local and remote names of a file from its listed path (which may
// begin "system/"); false when the path is refused.
bool name_file(UpdFile &file, const std::string &listed_path, const UpdLocation &location, const Layout &layout);
// Remote path of a file of the classic layout (the repository fall-back).
std::string classic_remote_path(const UpdFile &file, const UpdLocation &location);

// One line of "versions.dat" or "patches.dat": sign, MD5, path, size.
struct IndexLine {
    char sign = 0;
    std::string md5;
    std::string path;
    int size = 0;
};
// 1 skip the line (shorter than 32 characters), 0 parsed, -1 malformed.
int parse_versions_dat_line(const std::string &line, IndexLine &out);
// Splits a "patches.dat" line; false when it gives no patch (not '*', no
// three blanks, a path not "from-to-name" or a name that is refused).
struct PatchLine {
    std::string md5, from_md5, to_md5, name, listed;
    int size = 0;
};
bool parse_patch_line(const std::string &line, PatchLine &out);

// "versions.id": 0 or -2 to -11 as the service reports them. Fields read
// before a failure are set, the others keep their values.
struct VersionsId {
    int id = 0;
    std::string md5;
    std::string sig;
    int type = 0;
};
int parse_versions_id(const std::string &xml, bool honour_type, VersionsId &out);
// The trace text of a parse_versions_id result.
const char *versions_id_error(int result);

// The install list "VTUpdateV1.xml".
struct ListedFile {
    char sign;
    std::string md5;
    std::string path; // as listed, with "system/" for a system file
};
struct ListedLocation {
    std::optional<std::string> remote;
    std::string md5;
    std::string path;
    std::vector<ListedFile> files;
};
// 0, -3 not loadable, -4 no root, -1113 a location without "path"/"md5",
// -1111 a file without "md5"/"path"/"sign", a bad sign or a refused path.
int parse_install_list(const std::string &xml, std::vector<ListedLocation> &out);
// The text of the install list, attribute values escaped.
std::string format_install_list(const std::list<std::unique_ptr<UpdLocation>> &locations);

// MD5 texts compare without regard to case.
bool md5_equal(const std::string &a, const std::string &b);
// Reads a line of at most 1023 characters (the rest of a longer line comes
// as the next one); false at the end of the stream.
bool read_line(FILE *f, std::string &line, bool *error);

} // namespace vt_update
