// The update service of protocol 1 (service 6 of the web-services library):
// locations by their remote name, "system/" files in a folder of their own,
// the optional repository layout in mirror mode with its fall-back to the
// classic paths, and the install list "VTUpdateV1.xml". The pass itself is
// the shared update machine.
#pragma once

#include "webservices/update/update_service.h"

class CWSUpdateV1 : public CWSUpdate {
public:
    static constexpr const char *kDefaultServer = "update.vantrel.com:80";
    static constexpr const char *kInstallListName = "VTUpdateV1.xml";
    static const Codes kCodes;

    explicit CWSUpdateV1(CWSLib *lib);

    WSLibRet ServiceSetOption(unsigned int option, const void *value) override;

protected:
    bool IndexRequest(int state, const vt_update::UpdLocation &loc, std::string &remote,
                      std::string &local) const override;
    int MakeListedFile(const std::string &line, vt_update::UpdLocation *loc,
                       std::unique_ptr<vt_update::UpdFile> &rec) override;
    bool NotFound(WSLibRet r) const override { return r == WSLIB_E404 || r == WSLIB_EEMPTY; }
    const char *InstallListName() const override { return kInstallListName; }
    std::string InstallListText() const override;
    int LoadInstallListText(const std::string &text) override;
    bool ReadsLocationType() const override { return true; }
    bool TracesRefusedResume() const override { return true; }

private:
    vt_update::Layout CurrentLayout() const;

    std::optional<std::string> m_szSystemDir;
    int m_iRepository = 0;
};
