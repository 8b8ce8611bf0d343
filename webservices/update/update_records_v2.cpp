// What protocol 2 keeps differently: locations named by a 32-character id,
// numbered index names, one folder per component, an audience per file, the
// server's content-addressed repository, and the install list
// "VTUpdateV2.xml".
#include "webservices/update/update_records.h"

#include "webservices/update/install_list.h"
#include "webservices/update/update_text.h"
#include "webservices/util/ws_util.h"
#include "core/text/format.h"

#include <tinyxml.h>

#include <cstring>

namespace vt_update {

namespace {

constexpr int kMaxAudience = 4;

// Components count from 1 while the folder array counts from 0: component 3 uses components[2],
// and a 0 let through would index before the array.
bool valid_component(int component)
{
    return component >= 1 && component <= kComponents;
}

bool valid_audience(int audience)
{
    return audience >= 0 && audience <= kMaxAudience;
}

} // namespace

// An id starting "0123456789ab" gives "v2/locations/0123/4567/89ab/<id>": the first twelve
// characters form three folder levels, and the whole id is repeated as the last one.
std::string v2_location_name(const std::string &id)
{
    if (id.size() != 32)
        return std::string();
    return "v2/locations/" + id.substr(0, 4) + "/" + id.substr(4, 4) + "/" + id.substr(8, 4) + "/" + id;
}

// Only sets strings, so files already on disk under earlier names are not renamed. It needs dir,
// plus key outside mirror mode, or remote and id in mirror mode. When the id of a mirrored
// location changes, this must run again, since the list names contain it.
void name_index_v2(UpdLocation &loc, bool mirror)
{
    loc.gz_index = true;
    // This flag swaps the roles of pdat_upd and pdat_gz: the patch list arrives in pdat_upd in
    // mirror mode and in pdat_gz otherwise.
    loc.gz_list = mirror;
    if (!mirror) {
        // The key keeps locations that share a folder apart. The id does not appear in these
        // names, so a new id leaves them as they are.
        const std::string &d = loc.dir, &k = loc.key;
        loc.id_path = vt::format("%s/versions.id.%s", d.c_str(), k.c_str());
        loc.sig_path = vt::format("%s/versions.sig.%s", d.c_str(), k.c_str());
        loc.dat_path = vt::format("%s/versions.dat.%s", d.c_str(), k.c_str());
        loc.dat_gz = vt::format("%s/versions.%s.gzip", d.c_str(), k.c_str());
        loc.pdat_path = vt::format("%s/patches.dat.%s", d.c_str(), k.c_str());
        loc.pdat_gz = vt::format("%s/patches.dat.%s.gz", d.c_str(), k.c_str());
    } else {
        std::string base = loc.dir + "/" + loc.remote.value_or("");
        loc.id_path = base + "/versions.id";
        loc.sig_path = base + "/versions.sig";
        // For id 7 the kept list is "versions_7.gzip", its twin "versions_7.gzip.upd" and the
        // gunzipped text "versions_7.upd", three different files in one folder. The patch list
        // follows the same pattern.
        loc.dat_path = vt::format("%s/versions_%d.gzip", base.c_str(), loc.id);
        loc.dat_gz = vt::format("%s/versions_%d.upd", base.c_str(), loc.id);
        loc.pdat_path = vt::format("%s/patches_%d.gzip", base.c_str(), loc.id);
        loc.pdat_gz = vt::format("%s/patches_%d.upd", base.c_str(), loc.id);
    }
    // The twins are derived last, from the paths chosen above, so each always lies beside the file
    // it may replace.
    loc.id_upd = loc.id_path + ".upd";
    loc.sig_upd = loc.sig_path + ".upd";
    loc.dat_upd = loc.dat_path + ".upd";
    loc.pdat_upd = loc.pdat_path + ".upd";
}

// components must point to kComponents entries, as the whole array is read and copied. A refusal
// returns before name_index_v2 has set the names, so the destructor of the unfinished record has
// nothing to delete.
std::unique_ptr<UpdLocation> make_location_v2(const std::string &name, const char *rel_web, const char *key,
                                              const char *dir, const std::optional<std::string> *components, int flag,
                                              int audience, int id, bool mirror)
{
    if (name.empty() || dir == nullptr || components == nullptr)
        return nullptr;
    // One folder is enough for the location to be accepted; files of a component without a folder
    // are turned away later by name_file_v2.
    bool any = false;
    for (int i = 0; i < kComponents; ++i)
        any = any || components[i].has_value();
    if (!any)
        return nullptr;
    auto loc = std::make_unique<UpdLocation>();
    loc->remote = name;
    if (rel_web)
        loc->rel_web = rel_web;
    if (key) {
        if (!is_hex32(key))
            return nullptr;
        loc->key = key;
    } else {
        char text[33] = {};
        if (CWSUtil::MD5BufferHex(name.data(), text, name.size()) != 0)
            return nullptr;
        loc->key = text;
    }
    loc->dir = dir;
    loc->flag = flag;
    loc->audience = audience;
    loc->id = id;
    for (int i = 0; i < kComponents; ++i)
        loc->components[i] = components[i];
    if (mirror) {
        // The name becomes folders below the local directory.
        if (!safe_relative_path(name))
            return nullptr;
        make_dirs(loc->dir + "/" + name);
    }
    // Comes last because the names are built from the remote, key, dir and id set above.
    name_index_v2(*loc, mirror);
    return loc;
}

// component, audience and md5 must be set before the call. As in name_file, local_md5 and upd_md5
// are a snapshot of the disk at this moment.
bool name_file_v2(UpdFile &file, const std::string &listed_path, const UpdLocation &location, bool mirror)
{
    // The order matters: the component's range is checked before it serves as an index, and the
    // MD5 before its first four digits are read.
    if (!valid_component(file.component) || !valid_audience(file.audience) ||
        !location.components[file.component - 1] || !safe_relative_path(listed_path) || !is_hex32(file.md5))
        return false;
    // Protocol 2 does not split off "system/"; such a prefix stays part of the path, and the
    // component decides the folder.
    file.system = 0;
    file.path = listed_path;
    size_t slash = file.path.rfind('/');
    file.base = slash == std::string::npos ? file.path : file.path.substr(slash + 1);
    const std::string &md5 = file.md5;
    // Base "x.dll" with an MD5 starting "ab3f" gives "v2/repository/A/B/3/F/x.dll.<md5>". The same
    // text names the file on the server and, in mirror mode, below the local folder.
    std::string repository = vt::format("v2/repository/%c/%c/%c/%c/%s.%s", upper(md5[0]), upper(md5[1]), upper(md5[2]),
                                        upper(md5[3]), file.base.c_str(), md5.c_str());
    if (!mirror) {
        std::string stem = *location.components[file.component - 1] + "/" + file.path;
        file.target = stem;
        file.download = stem + ".gzip";
        file.upd = stem + ".upd";
        file.bak = stem + ".bak";
        file.bak2 = stem + ".bak2";
        // Cleared so that a record used before in mirror mode does not keep its old temporary
        // names.
        file.tmp1.clear();
        file.tmp2.clear();
    } else {
        // Neither component nor audience enters the name, so entries with equal base name and MD5
        // share one target, download and backup.
        std::string stem = location.dir + "/" + repository;
        file.target = stem + ".gzip";
        file.download = stem + ".gzip.upd";
        file.upd = stem + ".upd";
        file.bak = stem + ".gzip.bak";
        file.bak2 = stem + ".gzip.bak2";
        file.tmp1 = stem + ".tmp.1";
        file.tmp2 = stem + ".tmp.2";
    }
    file.remote = location.web_prefix() + repository + ".gzip";
    file.local_md5 = md5_of(file.target, mirror);
    file.upd_md5 = md5_of(file.upd, mirror);
    return true;
}

// Traced for "+ <md5> a/b.dll 1200 0 3": five blanks separate six fields, giving size 1200,
// audience 0 and component 3. Ranges are not checked here; name_file_v2 refuses an audience or
// component outside them. After -1 some fields of out may already be overwritten.
int parse_versions_dat_line_v2(const std::string &raw, IndexLineV2 &out)
{
    if (raw.size() < 32)
        return 1;
    std::string line = raw;
    // The component is the last field and is read strictly, so the line ending has to go first.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    size_t blank[5];
    size_t from = 0;
    for (size_t &b : blank) {
        b = line.find(' ', from);
        if (b == std::string::npos)
            return -1;
        from = b + 1;
    }
    // Gives the text between blank i and the next one, so i may run from 0 to 3. The sign before
    // the first blank and the component after the last are cut out separately.
    auto field = [&](int i) { return line.substr(blank[i] + 1, blank[i + 1] - blank[i] - 1); };
    std::string sign = line.substr(0, blank[0]);
    out.sign = sign.empty() ? '\0' : sign[0];
    out.md5 = field(0);
    out.path = field(1);
    out.size = to_int(field(2).c_str());
    if (!strict_int(field(3), &out.audience) || !strict_int(line.substr(blank[4] + 1), &out.component))
        return -1;
    if (!is_hex32(out.md5))
        return -1;
    if (out.sign != '+' && out.sign != '0' && out.sign != '-' && out.sign != '*')
        return -1;
    return 0;
}

int parse_install_list_v2(const std::string &xml, std::vector<ListedLocationV2> &out)
{
    auto read_location = [](const TiXmlElement *l, ListedLocationV2 *loc) {
        const char *name = l->Attribute("name");
        const char *md5 = l->Attribute("md5");
        const char *local = l->Attribute("localPath");
        const char *id = l->Attribute("id");
        // The id is required and must be a number because mirror mode builds it into the list
        // names. An empty name is refused here, as make_location_v2 would refuse it too.
        if (!name || !*name || !md5 || !is_hex32(md5) || !local || !id || !strict_int(id, &loc->id))
            return false;
        loc->name = name;
        loc->md5 = md5;
        loc->local_path = local;
        // Optional: without the attribute rel_web stays unset. An empty value is stored, but
        // web_prefix() treats it like a missing one.
        if (const char *rel_web = l->Attribute("relativeWebPath"))
            loc->rel_web = rel_web;
        return true;
    };
    auto read_file = [](const TiXmlElement *f, ListedLocationV2 *loc) {
        const char *audience = f->Attribute("toWhomItApplies");
        const char *component = f->Attribute("component");
        ListedFileV2 file{};
        // Audience must be 0 to 4 and component 1 to 32, the same limits as in name_file_v2, so a
        // listed entry can later select its folder. A failing entry is not added to loc->files.
        if (!audience || !strict_int(audience, &file.audience) || !valid_audience(file.audience) || !component ||
            !strict_int(component, &file.component) || !valid_component(file.component))
            return false;
        file.sign = f->Attribute("sign")[0];
        file.md5 = f->Attribute("md5");
        file.path = f->Attribute("path");
        loc->files.push_back(std::move(file));
        return true;
    };
    return parse_install_list_with(xml, out, read_location, read_file);
}

std::string format_install_list_v2(const std::list<std::unique_ptr<UpdLocation>> &locations)
{
    auto location_attributes = [](std::string &out, const UpdLocation &loc) {
        append_attribute(out, "name", loc.remote.value_or(""));
        append_attribute(out, "md5", loc.key);
        append_attribute(out, "localPath", loc.dir);
        out += vt::format(" id=\"%d\"", loc.id);
        // Written only when set, so that reading the list back leaves an unset path unset.
        if (loc.rel_web)
            append_attribute(out, "relativeWebPath", *loc.rel_web);
    };
    auto file_attributes = [](std::string &out, const UpdFile &f) {
        // The path goes out unchanged, since name_file_v2 removed no prefix from it; audience and
        // component must go with it because parse_install_list_v2 refuses a file lacking either.
        append_attribute(out, "path", f.path);
        out += vt::format(" toWhomItApplies=\"%d\" component=\"%d\"", f.audience, f.component);
    };
    return format_install_list_with("VTUpdateV2", locations, location_attributes, file_attributes);
}

} // namespace vt_update
