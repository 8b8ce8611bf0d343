/*
 * Supplies the protocol 1 parts of the update service: it takes options, names the index files,
 * and turns versions.dat lines and install-list text into location and file records. Options must
 * be set before the records they affect, since CurrentLayout reads the mirror, repository and
 * system-folder settings at the moment a record is named. Configured locations collect in
 * m_Locations, while those loaded from a list go to m_Locations2Install, the queue that
 * InstallListText formats. File names from an index and from a list both pass through name_file,
 * which can refuse them.
 */
#include "webservices/update/update_v1.h"

#include "webservices/http/easy_http_lib.h"

#include <cstdio>
#include <memory>
#include <vector>

using vt_update::md5_equal;
using vt_update::UpdFile;
using vt_update::UpdLocation;

const CWSUpdate::Codes CWSUpdateV1::kCodes = {WSLIB_EUPD_INDEX,   WSLIB_EUPD_SIGNATURE, WSLIB_EUPD_MD5,
                                              WSLIB_EUPD_NOFILES, WSLIB_EUPD_INSTALL,   WSLIB_EUPD_NOTINSTALLED,
                                              WSUPD_ANSWER_SKIP_DOWNLOAD, WSLIB_EUPD_OLDER};

CWSUpdateV1::CWSUpdateV1(CWSLib *lib) : CWSUpdate(lib, "CWSUpdateV1", kCodes, kDefaultServer) {}

// The returned layout borrows the characters of m_szSystemDir, so it must not be kept past a
// change of that option. The repository setting has an effect only together with mirror mode.
vt_update::Layout CWSUpdateV1::CurrentLayout() const
{
    vt_update::Layout layout;
    layout.mirror = m_iMirror != 0;
    layout.repository = m_iMirror != 0 && m_iRepository != 0;
    layout.system_dir = m_szSystemDir ? m_szSystemDir->c_str() : nullptr;
    return layout;
}

WSLibRet CWSUpdateV1::ServiceSetOption(unsigned int option, const void *value)
{
    WSLibRet code = WSLIB_OK;
    if (GetHTTP(&code) == nullptr) {
        Trace("::ServiceSetOption() ===> ret=%d", code);
        return code;
    }
    switch (option) {
    case WSUPD_OPT_Location: {
        const auto *request = static_cast<const WSUpdateLocation *>(value);
        if (request == nullptr)
            return WSLIB_ENORESOURCES;
        auto loc = vt_update::make_location(request->m_szRemote, nullptr, request->m_szLocal,
                                            static_cast<int>(request->m_uFlag), CurrentLayout());
        if (!loc)
            return WSLIB_ENORESOURCES;
        m_Locations.push_back(std::move(loc));
        return WSLIB_OK;
    }
    case WSUPD_OPT_SystemDir:
        // A null value removes the system folder setting, which is not the same as setting an
        // empty one.
        m_szSystemDir = value ? std::optional<std::string>(static_cast<const char *>(value)) : std::nullopt;
        return WSLIB_OK;
    case WSUPD_OPT_Repository:
        m_iRepository = value ? *static_cast<const int *>(value) : 0;
        return WSLIB_OK;
    default:
        return SetSharedOption(option, value);
    }
}

bool CWSUpdateV1::IndexRequest(int state, const UpdLocation &loc, std::string &remote, std::string &local) const
{
    if (!loc.remote)
        return false;
    // Every index file but "versions.id" lies in the folder of the id.
    std::string numbered = loc.id != 0 ? *loc.remote + "_" + std::to_string(loc.id) : *loc.remote;
    // With remote "a/b" and id 7 the signature is asked for as "a/b_7/versions.sig"; with id 0 the
    // suffix is dropped and it is "a/b/versions.sig". Any state not listed here asks for
    // versions.dat.
    switch (state) {
    case kVersionsId:
        remote = *loc.remote + "/versions.id";
        local = loc.id_upd;
        break;
    case kVersionsSig:
        remote = numbered + "/versions.sig";
        local = loc.sig_upd;
        break;
    case kPatchesDat:
        remote = numbered + "/patches.dat.gz";
        local = loc.pdat_gz;
        break;
    default:
        remote = numbered + "/versions.dat";
        local = loc.dat_upd;
        break;
    }
    return true;
}

// Passes a nonzero parser code straight through with rec untouched. A refused path gives -1, and
// rec is then already filled in, so callers must go by the return code and not by whether rec is
// set.
int CWSUpdateV1::MakeListedFile(const std::string &line, UpdLocation *loc, std::unique_ptr<UpdFile> &rec)
{
    vt_update::IndexLine parsed;
    int rc = vt_update::parse_versions_dat_line(line, parsed);
    if (rc != 0)
        return rc;
    rec = std::make_unique<UpdFile>();
    rec->sign = parsed.sign;
    rec->md5 = parsed.md5;
    rec->size = parsed.size;
    if (!vt_update::name_file(*rec, parsed.path, *loc, CurrentLayout())) {
        Trace("::ParseVersionsDatFile() - refused path %s", parsed.path.c_str());
        return -1;
    }
    return 0;
}

std::string CWSUpdateV1::InstallListText() const
{
    return vt_update::format_install_list(m_Locations2Install);
}

int CWSUpdateV1::LoadInstallListText(const std::string &text)
{
    std::vector<vt_update::ListedLocation> listed;
    int rc = vt_update::parse_install_list(text, listed);
    // These two codes return before anything is cleared, so the records already queued for
    // installation survive a text that is not usable XML.
    if (rc == -3 || rc == -4)
        return rc;
    // Records of this process that the list describes again hand their
    // index twins over to the loaded records instead of deleting them.
    ClearInstallKeepingTwins([&](const UpdLocation &loc) {
        for (const auto &l : listed)
            if (rc == 0 && md5_equal(loc.key, l.md5) && loc.dir == l.path)
                return true;
        return false;
    });
    vt_update::Layout layout = CurrentLayout();
    for (const auto &l : listed) {
        if (rc != 0)
            break;
        // The list came from the caller's own cache folder, which only root
        // or the product user can write (LoadInstallList): its locations are
        // taken as listed, its file names checked as those of an index.
        auto loc = vt_update::make_location(l.remote ? l.remote->c_str() : nullptr, l.md5.c_str(), l.path.c_str(), 0,
                                            layout);
        if (!loc) {
            rc = -1112;
            break;
        }
        for (const auto &lf : l.files) {
            auto rec = std::make_unique<UpdFile>();
            rec->sign = lf.sign;
            rec->md5 = lf.md5;
            if (!vt_update::name_file(*rec, lf.path, *loc, layout)) {
                rc = -1111;
                break;
            }
            // A file to be put in place must have its ".upd" content match the listed checksum; a
            // '-' entry removes a file and so has no new content to compare.
            if (rec->sign != '-' && !md5_equal(rec->upd_md5, rec->md5)) {
                rc = -1232;
                break;
            }
            loc->install.push_back(std::move(rec));
        }
        m_Locations2Install.push_back(std::move(loc));
    }
    return rc;
}

