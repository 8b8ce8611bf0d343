// The statistics-report service (service 3 of the web-services library):
// each report becomes one GET of "rtsr" carrying the computer, the product,
// the report type and the caller's text. The reply is stored and not
// examined. vtrtsr_* drive it through the process-wide web-services object.
#pragma once

#include "webservices/wslib/web_service.h"

#include <cstdint>
#include <list>
#include <string>

class CWSRtsr : public CWebService {
public:
    static constexpr const char *kDefaultServer = "rtsr.vantrel.com:80";
    // Longest report text taken.
    static constexpr size_t kMaxText = 4095;

    explicit CWSRtsr(CWSLib *lib);

    WSLibRet ServiceSetOption(unsigned int option, const void *value) override;
    WSLibRet ServiceInit() override;
    WSLibRet ServiceProcess() override;

private:
    // One request still to send.
    struct WSRtsrItem {
        const char *type = nullptr; // "wks", "mail", "kswin", "ksunix" or "ent"
        std::string text;           // at most kMaxText characters
        int32_t value = 0;
    };

    std::string m_szServer = kDefaultServer;
    std::list<WSRtsrItem> m_lstItems;
};
