// The update service of protocol 2 (service 8 of the web-services library):
// locations named by a 32-character id below "v2/locations/", numbered and
// compressed index files, one folder per component, an audience per file,
// files fetched from the server's content-addressed repository, and the
// install list "VTUpdateV2.xml". The pass itself is the shared update
// machine; this class supplies only what protocol 2 does differently.
#pragma once

#include "webservices/update/update_service.h"

class CWSUpdateV2 : public CWSUpdate {
public:
    static constexpr const char *kDefaultServer = "update.vantrel.com:80";
    static constexpr const char *kInstallListName = "VTUpdateV2.xml";
    static const Codes kCodes;

    explicit CWSUpdateV2(CWSLib *lib);

    WSLibRet ServiceSetOption(unsigned int option, const void *value) override;

protected:
    bool IndexRequest(int state, const vt_update::UpdLocation &loc, std::string &remote,
                      std::string &local) const override;
    int MakeListedFile(const std::string &line, vt_update::UpdLocation *loc,
                       std::unique_ptr<vt_update::UpdFile> &rec) override;
    bool NotFound(WSLibRet r) const override { return r == WSLIB_E404; }
    void OnVersionsIdParsed(vt_update::UpdLocation *loc) override;
    const char *InstallListName() const override { return kInstallListName; }
    std::string InstallListText() const override;
    int LoadInstallListText(const std::string &text) override;

private:
    // Builds the install list's locations from its elements; 0 or the
    // code of the first element that does not fit.
    int LoadListedLocations(const std::vector<vt_update::ListedLocationV2> &listed);
};
