// What the update services keep per location: the location with its local
// index files, the files and patches read from the index, the local and
// remote names of each, and the readers of the index files and of the
// install lists of both protocols. The readers work on texts so that they
// can be checked without a server.
#pragma once

#include <cstdint>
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
    int audience = 0;  // protocol 2: toWhomItApplies, 0 to 4
    int component = 0; // protocol 2: 1 to 32, selects the folder
    std::string md5;       // from the index (32 hex digits)
    std::string local_md5; // of the present target; empty when missing
    std::string upd_md5;   // of the present ".upd"; empty when missing
    std::string path;      // without a leading "system/"
    std::string base;      // after the last '/'
    std::string target, download, upd, bak, bak2, tmp1, tmp2;
    std::optional<std::string> remote;
    int size = 0;         // of the download, as listed
    int64_t received = 0; // of the download so far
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
    int size = 0;         // of the download, as listed
    int64_t received = 0; // of the download so far
};

constexpr int kComponents = 32;

struct UpdLocation {
    UpdLocation() = default;
    // Deletes the four ".upd" twins of the index files and the gunzipped
    // intermediate of the versions list.
    ~UpdLocation();
    UpdLocation(const UpdLocation &) = delete;
    UpdLocation &operator=(const UpdLocation &) = delete;

    // Forgets the twins and the intermediate without deleting them: another
    // record that names the same files owns them now.
    void hand_over_twins()
    {
        for (std::string *p : {&id_upd, &sig_upd, &dat_upd, &pdat_upd, &dat_gz})
            p->clear();
    }
    // Where the patch list arrives, and where it is gunzipped to.
    const std::string &pdat_received() const { return gz_list ? pdat_upd : pdat_gz; }
    const std::string &pdat_plain() const { return gz_list ? pdat_gz : pdat_upd; }
    // Relative web path prefix of remote names: "%s/" or nothing.
    std::string web_prefix() const { return rel_web && !rel_web->empty() ? *rel_web + "/" : std::string(); }

    std::optional<std::string> remote; // protocol 2: the name made from the location id
    std::optional<std::string> rel_web; // protocol 2: relative web path
    std::string key;
    std::string dir;
    std::string id_path, id_upd, sig_path, sig_upd, dat_path, dat_upd, pdat_path, pdat_upd, pdat_gz;
    // Protocol 2: the versions download (the compressed list as received, or
    // in mirror mode the gunzipped list); empty for protocol 1.
    std::string dat_gz;
    // Protocol 2: the versions and patch lists travel compressed.
    bool gz_index = false;
    // Protocol 2 in mirror mode: the kept versions list and its twin stay
    // compressed, and the patch list arrives in pdat_upd.
    bool gz_list = false;
    std::optional<std::string> components[kComponents]; // protocol 2: folder per component
    int audience = 0;                                    // protocol 2: audience filter, 0 = all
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
// Where a patch lies on the server: "v1/patches/" and the four upper-cased
// leading characters of its result's MD5, below the relative web path when
// the location has one, else from the server's root.
std::string patch_remote_path(const UpdLocation &location, const PatchLine &patch);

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

// ---- protocol 2 -------------------------------------------------------------

// "v2/locations/aaaa/bbbb/cccc/<id>" of a 32-character location id; empty
// for an id of another length.
std::string v2_location_name(const std::string &location_id);
// Makes a protocol-2 location record (key = null: MD5 of the name) with its
// index paths; null when the key is malformed, no component folder is given
// or, in mirror mode, the name is refused as a folder.
std::unique_ptr<UpdLocation> make_location_v2(const std::string &name, const char *rel_web, const char *key,
                                              const char *dir, const std::optional<std::string> *components,
                                              int flag, int audience, int id, bool mirror);
// Forms the numbered index names again for the location's id (mirror mode).
void name_index_v2(UpdLocation &location, bool mirror);
// Fills the local and remote names of a protocol-2 file (component and
// audience set); false when the component has no folder, the audience is
// above 4 or the path is refused.
bool name_file_v2(UpdFile &file, const std::string &listed_path, const UpdLocation &location, bool mirror);

// One line of the protocol-2 versions list: sign, MD5, path, size,
// audience, component.
struct IndexLineV2 {
    char sign = 0;
    std::string md5;
    std::string path;
    int size = 0;
    int audience = 0;
    int component = 0;
};
// 1 skip the line (shorter than 32 characters), 0 parsed, -1 malformed
// (fewer than five blanks, a bad sign, an MD5 not 32 hexadecimal digits,
// audience or component not decimal).
int parse_versions_dat_line_v2(const std::string &line, IndexLineV2 &out);

// The install list "VTUpdateV2.xml".
struct ListedFileV2 {
    char sign;
    std::string md5;
    std::string path;
    int audience;
    int component;
};
struct ListedLocationV2 {
    std::string name;
    std::optional<std::string> rel_web;
    std::string md5;
    std::string local_path;
    int id = 0;
    std::vector<ListedFileV2> files;
};
// 0, -3 not loadable, -4 no root, -1113 a location without "name", "md5",
// "localPath" or "id", -1111 a file without "md5"/"path"/"sign", a bad sign,
// a refused path, or a component or audience out of range.
int parse_install_list_v2(const std::string &xml, std::vector<ListedLocationV2> &out);
// The text of the protocol-2 install list, attribute values escaped.
std::string format_install_list_v2(const std::list<std::unique_ptr<UpdLocation>> &locations);

// ---- shared ---------------------------------------------------------------

// MD5 texts compare without regard to case.
bool md5_equal(const std::string &a, const std::string &b);
// Reads a line of at most 1023 characters (the rest of a longer line comes
// as the next one); false at the end of the stream.
bool read_line(FILE *f, std::string &line, bool *error);

} // namespace vt_update
