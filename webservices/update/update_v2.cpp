/*
 * Adds protocol 2's own rules to the shared update machine: how options and locations are taken
 * in, where index files lie, how a list line becomes a file record, and how the install list is
 * written and read back. ServiceSetOption queues locations in m_Locations, and MakeListedFile
 * turns one line into one UpdFile or skips it. The install list is written from
 * m_Locations2Install; loading it moves the queued locations there, front to back, so they must
 * have been added in list order beforehand. A non-zero m_iMirror changes naming, filtering and the
 * handling of duplicates.
 */
#include "webservices/update/update_v2.h"

#include "webservices/http/easy_http_lib.h"
#include "webservices/update/update_text.h"
#include "core/text/format.h"

#include <cstdio>
#include <memory>
#include <vector>

using vt_update::md5_equal;
using vt_update::UpdFile;
using vt_update::UpdLocation;

namespace {

// The protocol-1 option each option of protocol 2 stands for; the location
// request (801) has a form of its own.
unsigned int shared_option(unsigned int option)
{
    static const struct {
        unsigned int v2, v1;
    } map[] = {
        {WSUPD2_OPT_Server, WSUPD_OPT_Server},
        {WSUPD2_OPT_Callback, WSUPD_OPT_Callback},
        {WSUPD2_OPT_CallbackArg, WSUPD_OPT_CallbackArg},
        {WSUPD2_OPT_VerifySignature, WSUPD_OPT_VerifySignature},
        {WSUPD2_OPT_VersionsId, WSUPD_OPT_VersionsId},
        {WSUPD2_OPT_CheckOnly, WSUPD_OPT_CheckOnly},
        {WSUPD2_OPT_Install, WSUPD_OPT_Install},
        {WSUPD2_OPT_InstallList, WSUPD_OPT_InstallList},
        {WSUPD2_OPT_KeyPath, WSUPD_OPT_KeyPath},
        {WSUPD2_OPT_Mirror, WSUPD_OPT_Mirror},
        {WSUPD2_OPT_InstallAtOnce, WSUPD_OPT_InstallAtOnce},
        {WSUPD2_OPT_UsePatches, WSUPD_OPT_UsePatches},
        {WSUPD2_OPT_Header, WSUPD_OPT_Header},
        {WSUPD2_OPT_HeaderW, WSUPD_OPT_HeaderW},
        {WSUPD2_OPT_Https, WSUPD_OPT_Https},
    };
    for (const auto &m : map)
        if (m.v2 == option)
            return m.v1;
    // 0 stands for "no counterpart", which ServiceSetOption answers with WSLIB_EVALUE.
    return 0;
}

std::string base_name(const std::string &path)
{
    // Only '/' separates: "bin/a.so" gives "a.so", a path without a slash comes back whole, and
    // one ending in a slash gives an empty name.
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// The values fill Codes by position, so their order must follow its member order.
const CWSUpdate::Codes CWSUpdateV2::kCodes = {WSLIB_EUPD2_INDEX,   WSLIB_EUPD2_SIGNATURE, WSLIB_EUPD2_MD5,
                                              WSLIB_EUPD2_NOFILES, WSLIB_EUPD2_INSTALL,   WSLIB_EUPD2_NOTINSTALLED,
                                              WSUPD2_ANSWER_SKIP_DOWNLOAD, WSLIB_EUPD2_OLDER};

CWSUpdateV2::CWSUpdateV2(CWSLib *lib) : CWSUpdate(lib, "CWSUpdateV2", kCodes, kDefaultServer) {}

WSLibRet CWSUpdateV2::ServiceSetOption(unsigned int option, const void *value)
{
    WSLibRet code = WSLIB_OK;
    // This comes before the option is looked at, so without HTTP even an unknown option returns
    // the HTTP code.
    if (GetHTTP(&code) == nullptr) {
        Trace("::ServiceSetOption() ===> ret=%d", code);
        return code;
    }
    if (option == WSUPD2_OPT_Location) {
        const auto *request = static_cast<const WSUpdateV2Location *>(value);
        if (request == nullptr || request->m_szId == nullptr)
            return WSLIB_ENORESOURCES;
        // A null component stays an empty optional, which keeps "not given" apart from a given
        // empty string.
        std::optional<std::string> components[vt_update::kComponents];
        for (int i = 0; i < vt_update::kComponents; ++i)
            if (request->m_aszComponents[i])
                components[i] = request->m_aszComponents[i];
        // The key is null and the id 0 here; LoadListedLocations makes the same call with both
        // taken from the install list.
        auto loc = vt_update::make_location_v2(vt_update::v2_location_name(request->m_szId),
                                               request->m_szRelativeWebPath, nullptr, request->m_szLocal,
                                               components, static_cast<int>(request->m_uFlag),
                                               static_cast<int>(request->m_uAudience), 0, m_iMirror != 0);
        if (!loc)
            return WSLIB_ENORESOURCES;
        m_Locations.push_back(std::move(loc));
        return WSLIB_OK;
    }
    unsigned int shared = shared_option(option);
    return shared != 0 ? SetSharedOption(shared, value) : WSLIB_EVALUE;
}

bool CWSUpdateV2::IndexRequest(int state, const UpdLocation &loc, std::string &remote, std::string &local) const
{
    // Without a remote name there is nothing to request, and both output strings stay untouched.
    if (!loc.remote)
        return false;
    std::string base = loc.web_prefix() + *loc.remote + "/";
    // With id 57 the stem "versions" and suffix ".gzip" give "versions_57.gzip" below base; with
    // id 0 they give plain "versions.gzip". versions.id does not go through here and has no number
    // in its name.
    auto numbered = [&](const char *stem, const char *suffix) {
        return loc.id != 0 ? vt::format("%s%s_%d%s", base.c_str(), stem, loc.id, suffix) : base + stem + suffix;
    };
    switch (state) {
    case kVersionsId:
        remote = base + "versions.id";
        local = loc.id_upd;
        break;
    case kVersionsSig:
        remote = numbered("versions", ".sig");
        local = loc.sig_upd;
        break;
    case kPatchesDat:
        remote = numbered("patches", ".gzip");
        local = loc.pdat_received();
        break;
    default:
        remote = numbered("versions", ".gzip");
        local = loc.gz_list ? loc.dat_upd : loc.dat_gz;
        break;
    }
    return true;
}

// Names the location's index files anew once versions.id has been read, in mirror mode only;
// otherwise the names it was made with stay.
void CWSUpdateV2::OnVersionsIdParsed(UpdLocation *loc)
{
    if (m_iMirror)
        vt_update::name_index_v2(*loc, true);
}

// Returns 0 with a filled record, 1 for a line to skip, and otherwise an error: the parser's code
// or -1. Lines must come in one by one, since in mirror mode each is compared with the records
// already in loc->download and loc->install.
int CWSUpdateV2::MakeListedFile(const std::string &line, UpdLocation *loc, std::unique_ptr<UpdFile> &rec)
{
    vt_update::IndexLineV2 parsed;
    int rc = vt_update::parse_versions_dat_line_v2(line, parsed);
    if (rc != 0)
        return rc;
    if (m_iMirror) {
        // In the repository one file serves every listed path with the same
        // content and base name: it is fetched once, and a removal does not
        // take it from a path that still lists it.
        std::string base = base_name(parsed.path);
        auto same = [&](const std::unique_ptr<UpdFile> &f) { return f->base == base && md5_equal(f->md5, parsed.md5); };
        for (const auto &f : loc->download)
            if (same(f))
                return 1;
        for (auto it = loc->install.begin(); it != loc->install.end(); ++it) {
            if (!same(*it))
                continue;
            // Only a listed removal gives way, and only to a line that is not one. After '-' for
            // a.so, a '+' line with the same MD5 erases the removal and goes on to make its own
            // record; '+' then '-', or '-' twice, keeps the first.
            if ((*it)->sign != '-' || parsed.sign == '-')
                return 1;
            loc->install.erase(it);
            break;
        }
    } else if (loc->audience != 0 && parsed.audience != loc->audience) {
        // 0 is a wildcard on the location's side only: a location of audience 2 skips a file of
        // audience 0, while a location of audience 0 takes both.
        return 1;
    }
    rec = std::make_unique<UpdFile>();
    rec->sign = parsed.sign;
    rec->md5 = parsed.md5;
    rec->size = parsed.size;
    rec->audience = parsed.audience;
    rec->component = parsed.component;
    if (!vt_update::name_file_v2(*rec, parsed.path, *loc, m_iMirror != 0)) {
        Trace("::ParseVersionsDatFile() - no file record for %s (component %d, audience %d)", parsed.path.c_str(),
              parsed.component, parsed.audience);
        // rec already holds the partly filled record here, so callers must go by the return code,
        // not by whether rec is set.
        return -1;
    }
    return 0;
}

std::string CWSUpdateV2::InstallListText() const
{
    return vt_update::format_install_list_v2(m_Locations2Install);
}

// Replaces m_Locations2Install with what the text describes. Codes -3 and -4 return before
// anything is cleared, so the present records survive them; any other parse error still clears the
// records and is then returned.
int CWSUpdateV2::LoadInstallListText(const std::string &text)
{
    std::vector<vt_update::ListedLocationV2> listed;
    int rc = vt_update::parse_install_list_v2(text, listed);
    if (rc == -3 || rc == -4)
        return rc;
    // Records of this process that the list describes again hand their
    // index twins over to the loaded records instead of deleting them.
    ClearInstallKeepingTwins([&](const UpdLocation &loc) {
        // The rc test matters because listed may be partly filled after a failed parse; no twins
        // are kept then.
        for (const auto &l : listed)
            if (rc == 0 && md5_equal(loc.key, l.md5) && loc.dir == l.local_path)
                return true;
        return false;
    });
    if (rc == 0)
        rc = LoadListedLocations(listed);
    return rc;
}

// Uses up one queued location per element. On an error, elements already handled remain in
// m_Locations2Install and are gone from m_Locations.
int CWSUpdateV2::LoadListedLocations(const std::vector<vt_update::ListedLocationV2> &listed)
{
    for (const auto &l : listed) {
        // The caller added its locations in the order of the list: each
        // element must describe the next one, folder and key included, so
        // that the list cannot point the installation anywhere else.
        if (m_Locations.empty())
            return WSLIB_EUPD2_LOCATION;
        const UpdLocation &next = *m_Locations.front();
        // Both absent or both present and equal. Comparing has_value() first ensures that neither
        // optional is dereferenced while empty.
        bool same_web =
            next.rel_web.has_value() == l.rel_web.has_value() && (!l.rel_web || *next.rel_web == *l.rel_web);
        if (next.remote.value_or("") != l.name || !same_web || next.dir != l.local_path || !md5_equal(next.key, l.md5))
            return WSLIB_EUPD2_LOCATION;
        // Ownership is taken before pop_front, which would otherwise destroy the record; its
        // components, flag and audience are still needed, as the new location takes them from the
        // caller's request and not from the list.
        std::unique_ptr<UpdLocation> replaced = std::move(m_Locations.front());
        m_Locations.pop_front();
        auto loc = vt_update::make_location_v2(l.name, l.rel_web ? l.rel_web->c_str() : nullptr, l.md5.c_str(),
                                               l.local_path.c_str(), replaced->components, replaced->flag,
                                               replaced->audience, l.id, m_iMirror != 0);
        if (!loc)
            return -1112;
        // The index files the replaced record names are the new record's now.
        replaced->hand_over_twins();
        for (const auto &lf : l.files) {
            if (!m_iMirror && loc->audience != 0 && lf.audience != loc->audience)
                continue;
            auto rec = std::make_unique<UpdFile>();
            rec->sign = lf.sign;
            rec->md5 = lf.md5;
            rec->audience = lf.audience;
            rec->component = lf.component;
            if (!vt_update::name_file_v2(*rec, lf.path, *loc, m_iMirror != 0))
                return -1111;
            // A file to be installed must have an upd_md5 equal to the listed MD5, or the whole
            // load stops. Removals have no content to compare and pass.
            if (rec->sign != '-' && !md5_equal(rec->upd_md5, rec->md5))
                return -1232;
            loc->install.push_back(std::move(rec));
        }
        m_Locations2Install.push_back(std::move(loc));
    }
    return 0;
}
