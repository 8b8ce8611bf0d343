// The virus-report service (service 2 of the web-services library): each
// report becomes one GET of "rtvr" on the report server carrying the
// product kind and either the virus name or the count of scanned objects.
// The reply is stored and not examined.
#pragma once

#include "webservices/wslib/web_service.h"

#include <cstdint>
#include <list>
#include <string>

class CWSRtvr : public CWebService {
public:
    static constexpr const char *kDefaultServer = "rtvr.vantrel.com:80";
    // Scan-count reports queue nothing for this long after the service was
    // made, unless they carry infections.
    static constexpr int64_t kScanReportDelay = 10800;

    explicit CWSRtvr(CWSLib *lib);

    WSLibRet ServiceSetOption(unsigned int option, const void *value) override;
    WSLibRet ServiceInit() override;
    WSLibRet ServiceProcess() override;

private:
    // One request still to send.
    struct WSRtvrItem {
        const char *product = nullptr; // "wks", "mail" or "fs"
        uint32_t scanned = 0;
        uint32_t infected = 0;
        char virus[512] = {};          // URL-encoded, cut to whole escapes
        int32_t value = 0;
    };
    WSLibRet TakeReport(const WSRtvrReport &report);

    std::string m_szServer = kDefaultServer;
    std::list<WSRtvrItem> m_lstItems;
    int32_t m_iScannedFiles = 0;
    uint32_t m_uScannedReported;
};
