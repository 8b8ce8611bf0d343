/*
 * Builds the records an update run works from and reads the texts that feed them. make_location
 * turns a remote name and a folder into the paths of the index files; name_file then combines that
 * location with an index entry to give a file its local and remote names. The location comes
 * first, since name_file takes dir, remote, id and type from it, and both calls need the same
 * Layout for files and index to land in one scheme. The records own temporary files by name alone:
 * destroying a patch or location unlinks whatever names it still holds.
 */
#include "webservices/update/update_records.h"

#include "webservices/update/install_list.h"
#include "webservices/update/update_text.h"

#include "webservices/util/ws_util.h"
#include "core/text/format.h"
#include "core/text/safe_path.h"

#include <tinyxml.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vt_update {

bool safe_relative_path(const std::string &name)
{
    return vt::safe_relative_path(name, vt::relative_form::exact, vt::kPlainName);
}

// The size test has to come first: strncasecmp looks at a.size() characters only, so a would
// otherwise equal a longer b that starts with it. Two empty texts compare equal, which matters
// because the MD5 of a missing file is kept as an empty string.
bool md5_equal(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// The newline stays in the line, and the parsers below strip it themselves. *error is written only
// when false is returned: true for a stream error, false for a plain end of file. On success it
// keeps its old value.
bool read_line(FILE *f, std::string &line, bool *error)
{
    char buf[1024];
    if (fgets(buf, sizeof buf, f) == nullptr) {
        if (error)
            *error = ferror(f) != 0;
        return false;
    }
    line.assign(buf);
    return true;
}

// A caller that wants to keep one of these files must clear its name before the patch goes away.
// An empty name means there is nothing to delete.
UpdPatch::~UpdPatch()
{
    if (!download.empty())
        unlink(download.c_str());
    if (!upd.empty())
        unlink(upd.c_str());
}

// Names cleared by hand_over_twins are skipped here, so a second record naming the same files does
// not lose them when the first one dies. dat_gz is empty for protocol 1 and is passed over in the
// same way.
UpdLocation::~UpdLocation()
{
    for (const std::string *p : {&id_upd, &sig_upd, &dat_upd, &pdat_upd, &dat_gz})
        if (!p->empty())
            unlink(p->c_str());
}

// The early returns all come before the ".upd" names are set, so the destructor of a half-made
// record finds empty names and deletes nothing on disk.
std::unique_ptr<UpdLocation> make_location(const char *remote, const char *key, const char *dir, int flag,
                                           const Layout &layout)
{
    if (dir == nullptr)
        return nullptr;
    auto loc = std::make_unique<UpdLocation>();
    if (remote)
        loc->remote = remote;
    if (key) {
        if (!is_hex32(key))
            return nullptr;
        loc->key = key;
    } else {
        if (remote == nullptr)
            return nullptr;
        // Room for 32 hexadecimal digits and the closing zero.
        char text[33] = {};
        if (CWSUtil::MD5BufferHex(remote, text, strlen(remote)) != 0)
            return nullptr;
        loc->key = text;
    }
    loc->dir = dir;
    loc->flag = flag;
    std::string base;
    std::string suffix;
    // Without mirror mode several locations may share one folder, so the key is appended to keep
    // their index files apart, as in "dir/versions.id.<key>". In mirror mode the names carry no
    // key and the folder alone tells locations apart.
    if (!layout.mirror) {
        suffix = "." + loc->key;
        base = loc->dir + "/";
    } else if (!layout.repository) {
        base = loc->dir + "/";
    } else {
        // The remote name becomes folders below dir, so it is checked before make_dirs creates
        // anything. It is required here even when a key was given.
        if (!remote || !safe_relative_path(remote))
            return nullptr;
        base = loc->dir + "/" + remote + "/";
        make_dirs(loc->dir + "/" + remote);
    }
    loc->id_path = base + "versions.id" + suffix;
    loc->sig_path = base + "versions.sig" + suffix;
    loc->dat_path = base + "versions.dat" + suffix;
    loc->pdat_path = base + "patches.dat" + suffix;
    loc->id_upd = loc->id_path + ".upd";
    loc->sig_upd = loc->sig_path + ".upd";
    loc->dat_upd = loc->dat_path + ".upd";
    loc->pdat_upd = loc->pdat_path + ".upd";
    // gz_list stays false for these records, so pdat_received() gives this path and pdat_plain()
    // gives pdat_upd, the gunzipped text.
    loc->pdat_gz = loc->pdat_path + ".gz";
    return loc;
}

// The location must have a remote name, as it is dereferenced without a test; name_file checks
// that first. For remote "base", id 5 and the system file "a/b.dll" the result is
// "base_5/system/a/b.dll.gzip"; with id 0 the "_5" is left out.
std::string classic_remote_path(const UpdFile &file, const UpdLocation &location)
{
    const char *sub = file.system ? "system" : "avx";
    if (location.id != 0)
        return vt::format("%s_%d/%s/%s.gzip", location.remote->c_str(), location.id, sub, file.path.c_str());
    return vt::format("%s/%s/%s.gzip", location.remote->c_str(), sub, file.path.c_str());
}

// file.md5 must be filled in beforehand, because it is checked here and its first four digits
// become folder names. The two hashes at the end describe the disk at the time of this call and do
// not follow later changes to the files.
bool name_file(UpdFile &file, const std::string &listed_path, const UpdLocation &location, const Layout &layout)
{
    if (!safe_relative_path(listed_path) || !is_hex32(file.md5))
        return false;
    // The match is case-sensitive. "system/drv/x.dll" gives system = 1, path "drv/x.dll" and base
    // "x.dll"; a name shorter than seven characters simply fails to match.
    file.system = listed_path.compare(0, 7, "system/") == 0 ? 1 : 0;
    file.path = file.system ? listed_path.substr(7) : listed_path;
    if (file.path.empty())
        return false;
    size_t slash = file.path.rfind('/');
    file.base = slash == std::string::npos ? file.path : file.path.substr(slash + 1);
    const char *sub = file.system ? "system" : "avx";
    const std::string &md5 = file.md5;
    if (!layout.mirror) {
        // System files go to the separate system folder when the option names one, else below the
        // location's folder like the others.
        std::string dir = (file.system && layout.system_dir) ? layout.system_dir : location.dir;
        std::string stem = dir + "/" + file.path;
        file.target = stem;
        file.download = stem + ".gzip";
        file.upd = stem + ".upd";
        file.bak = stem + ".bak";
        file.bak2 = stem + ".bak2";
    } else {
        std::string stem;
        // The repository is addressed by content: base "x.dll" with an MD5 starting "ab3f" lies in
        // "v2/repository/A/B/3/F/x.dll.<md5>". The listed folder is not part of the name, so equal
        // files listed under different folders share one local copy.
        if (layout.repository)
            stem = vt::format("%s/v2/repository/%c/%c/%c/%c/%s.%s", location.dir.c_str(), upper(md5[0]), upper(md5[1]),
                              upper(md5[2]), upper(md5[3]), file.base.c_str(), md5.c_str());
        else
            stem = vt::format("%s/%s/%s", location.dir.c_str(), sub, file.path.c_str());
        // In mirror mode the kept target is the compressed file, and ".upd" without ".gzip" is a
        // separate name, so download and upd never collide.
        file.target = stem + ".gzip";
        file.download = stem + ".gzip.upd";
        file.upd = stem + ".upd";
        file.bak = stem + ".gzip.bak";
        file.bak2 = stem + ".gzip.bak2";
        file.tmp1 = stem + ".tmp.1";
        file.tmp2 = stem + ".tmp.2";
    }
    if (location.remote) {
        // The location's type picks the server's scheme, independent of layout.repository, which
        // governs local names only. A location without a remote name leaves file.remote untouched.
        if (location.type == 2)
            file.remote = vt::format("v2/repository/%c/%c/%c/%c/%s.%s.gzip", upper(md5[0]), upper(md5[1]),
                                     upper(md5[2]), upper(md5[3]), file.base.c_str(), md5.c_str());
        else
            file.remote = classic_remote_path(file, location);
    }
    file.local_md5 = md5_of(file.target, layout.mirror);
    file.upd_md5 = md5_of(file.upd, layout.mirror);
    return true;
}

// For "+ <md5> system/a.dll 1200" the three blanks give sign '+', the MD5, the path and size 1200.
// A path therefore cannot contain a blank. The fields of out are filled before the checks, so they
// are not to be used after -1.
int parse_versions_dat_line(const std::string &raw, IndexLine &out)
{
    // The length is taken with the line ending still attached.
    if (raw.size() < 32)
        return 1;
    std::string line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    size_t b1 = line.find(' ');
    if (b1 == std::string::npos)
        return -1;
    size_t b2 = line.find(' ', b1 + 1);
    if (b2 == std::string::npos)
        return -1;
    size_t b3 = line.find(' ', b2 + 1);
    if (b3 == std::string::npos)
        return -1;
    std::string sign = line.substr(0, b1);
    out.md5 = line.substr(b1 + 1, b2 - b1 - 1);
    out.path = line.substr(b2 + 1, b3 - b2 - 1);
    out.size = to_int(line.c_str() + b3 + 1);
    out.sign = sign.empty() ? '\0' : sign[0];
    if (!is_hex32(out.md5))
        return -1;
    if (out.sign != '+' && out.sign != '0' && out.sign != '-' && out.sign != '*')
        return -1;
    return 0;
}

bool parse_patch_line(const std::string &raw, PatchLine &out)
{
    std::string line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    size_t b1 = line.find(' ');
    // Each search runs only if the one before succeeded: npos + 1 wraps to 0 and would start again
    // at the beginning of the line.
    size_t b2 = b1 == std::string::npos ? b1 : line.find(' ', b1 + 1);
    size_t b3 = b2 == std::string::npos ? b2 : line.find(' ', b2 + 1);
    if (b3 == std::string::npos || line[0] != '*' || b1 != 1)
        return false;
    out.md5 = line.substr(b1 + 1, b2 - b1 - 1);
    out.listed = line.substr(b2 + 1, b3 - b2 - 1);
    out.size = to_int(line.c_str() + b3 + 1);
    const std::string &p = out.listed;
    // from (32) '-' to (32) '-' name; a patch name is a plain file name.
    if (p.size() < 67 || p[32] != '-' || p[65] != '-')
        return false;
    out.from_md5 = p.substr(0, 32);
    out.to_md5 = p.substr(33, 32);
    out.name = p.substr(p.rfind('-') + 1);
    if (!is_hex32(out.md5) || !is_hex32(out.from_md5) || !is_hex32(out.to_md5) || !safe_relative_path(out.name) ||
        p.find('/') != std::string::npos || !safe_relative_path(p))
        return false;
    return true;
}

// With web prefix "web/" and a result MD5 starting "ab3f" this gives
// "web/v1/patches/A/B/3/F/<listed>.gzip"; without a prefix the path begins with "/".
std::string patch_remote_path(const UpdLocation &location, const PatchLine &patch)
{
    std::string prefix = location.web_prefix();
    const std::string &to = patch.to_md5;
    return vt::format("%sv1/patches/%c/%c/%c/%c/%s.gzip", prefix.empty() ? "/" : prefix.c_str(), upper(to[0]),
                      upper(to[1]), upper(to[2]), upper(to[3]), patch.listed.c_str());
}

// Each missing piece has its own negative code, which versions_id_error turns into text, so a new
// check needs an entry in both places.
int parse_versions_id(const std::string &xml, bool honour_type, VersionsId &out)
{
    TiXmlDocument doc;
    TiXmlElement *root = nullptr;
    if (int rc = load_xml_root(doc, xml, &root); rc != 0)
        return rc;
    TiXmlElement *all = root->FirstChildElement("all");
    if (all == nullptr)
        return -5;
    TiXmlElement *id = all->FirstChildElement("id");
    if (id == nullptr)
        return -6;
    const char *value = id->Attribute("value");
    if (value == nullptr)
        return -7;
    out.id = to_int(value);
    TiXmlElement *md5 = all->FirstChildElement("md5");
    if (md5 == nullptr)
        return -8;
    value = md5->Attribute("value");
    if (value == nullptr)
        return -9;
    // Cuts off whatever follows the 32nd character; a shorter value is kept as it is.
    out.md5 = std::string(value).substr(0, 32);
    TiXmlElement *sig = root->FirstChildElement("sig");
    if (sig == nullptr)
        return -10;
    const char *text = sig->GetText();
    if (text == nullptr)
        return -11;
    out.sig = std::string(text).substr(0, 1023);
    TiXmlElement *type = root->FirstChildElement("type");
    const char *val = type ? type->Attribute("val") : nullptr;
    // A missing type element or "val" attribute is not an error: the type falls back to 0, as it
    // does when honour_type is false.
    out.type = (type && honour_type && val) ? to_int(val) : 0;
    return 0;
}

const char *versions_id_error(int result)
{
    switch (result) {
    case -2:
        return "pXMLDoc is NULL";
    case -3:
        return "Could not load file";
    case -4:
        return "There is no root element inside XML file";
    case -5:
        return "Could not find \"all\" node";
    case -6:
        return "could not find \"all/id\" element";
    case -7:
        return "Could not find all/id - \"value\" attribute";
    case -8:
        return "could not find \"all/md5\" element";
    case -9:
        return "Could not find all/md5 - \"value\" attribute";
    case -10:
        return "Could not find \"sig\" node";
    case -11:
        return "Could not get sig - node value";
    default:
        return "";
    }
}

int parse_install_list(const std::string &xml, std::vector<ListedLocation> &out)
{
    auto read_location = [](const TiXmlElement *l, ListedLocation *loc) {
        const char *path = l->Attribute("path");
        const char *md5 = l->Attribute("md5");
        if (!path || !md5 || !is_hex32(md5))
            return false;
        const char *remote = l->Attribute("remoteLocation");
        if (remote && *remote)
            loc->remote = remote;
        loc->md5 = md5;
        loc->path = path;
        return true;
    };
    // Attributes are used without a null test, so they must be known to exist before this is
    // called.
    auto read_file = [](const TiXmlElement *f, ListedLocation *loc) {
        loc->files.push_back(ListedFile{f->Attribute("sign")[0], f->Attribute("md5"), f->Attribute("path")});
        return true;
    };
    return parse_install_list_with(xml, out, read_location, read_file);
}

std::string format_install_list(const std::list<std::unique_ptr<UpdLocation>> &locations)
{
    auto location_attributes = [](std::string &out, const UpdLocation &loc) {
        append_attribute(out, "remoteLocation", loc.remote.value_or(""));
        append_attribute(out, "md5", loc.key);
        append_attribute(out, "path", loc.dir);
        out += vt::format(" id=\"%d\"", loc.id);
    };
    auto file_attributes = [](std::string &out, const UpdFile &f) {
        // Puts back the prefix that name_file took off, so the listed path can be passed to
        // name_file again and give the same record.
        append_attribute(out, "path", (f.system ? "system/" : "") + f.path);
    };
    return format_install_list_with("VTUpdateV1", locations, location_attributes, file_attributes);
}

} // namespace vt_update
