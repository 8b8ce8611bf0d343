// The web-services library object: global options, one object per service,
// the pool of HTTP objects lent to the services, and the library cookie.
#pragma once

#include <vtux/wslib.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CAEasyHTTPLib;
class CWebService;

class CAWSLib {
public:
    virtual ~CAWSLib() = default;
    virtual WSLibRet SetOption(unsigned int option, const void *value) = 0;
    virtual WSLibRet Perform(int service) = 0;
    virtual WSLibRet Stop(int service) = 0;

    static CAWSLib *New();
    static int Delete(CAWSLib *obj);
};

class CWSLib : public CAWSLib {
public:
    static constexpr int kMaxServiceId = 10;
    static constexpr const char *kDefaultUserAgent = "WSLib 1.4 [1, 0, 84, 0]";
    static constexpr const char *kCookieFile = "vtws.cookie";
    static constexpr const char *kCookieName = "VTWSCookie";
    // Longest library cookie value kept: "VTWSCookie=%s" fits a 1024-byte line.
    static constexpr size_t kMaxCookie = 1000;

    CWSLib(); // throws an int code
    ~CWSLib() override;
    CWSLib(const CWSLib &) = delete;
    CWSLib &operator=(const CWSLib &) = delete;

    WSLibRet SetOption(unsigned int option, const void *value) override;
    WSLibRet Perform(int service) override;
    WSLibRet Stop(int service) override;

    // Used by the services.
    CAEasyHTTPLib *AcquireHTTP(WSLibRet *code);
    int ReleaseHTTP(CAEasyHTTPLib *&obj);
    void SaveCookie(const char *value);
    std::string Cookie(); // the library cookie, read under m_mtxCookie

    CWebService *m_apServices[kMaxServiceId + 1] = {};
    std::vector<CAEasyHTTPLib *> m_apHTTP; // the pool; its size is m_iHTTPCount
    int m_iDebug = 0;
    std::string m_szUserAgent = kDefaultUserAgent;
    std::optional<std::string> m_szProxy;
    std::optional<std::string> m_szProxyAuth;
    std::optional<std::string> m_szComputerUID;
    char m_szComputerUIDMD5[33] = {};
    std::mutex m_mtxCookie;
    std::mutex m_mtxHTTP;
    std::mutex m_mtxPerform;
    std::optional<std::string> m_szCookie;
    int16_t m_sProductId = 0;
    unsigned int m_uSystemId = 10;
    unsigned int m_uDefaultSystemId = 10;
    std::string m_szCacheDir = ".";
    unsigned int m_dwFlags = 4;
    unsigned int m_dwAppliedFlags = 0;
    int m_iConnectTimeout = 10;
    int m_iTimeout = 30;
    int m_iUpdateFlag = 0;

private:
    void ResetOptions();
    WSLibRet CreateService(int id);
    void DestroyService(int id);
    void LoadCookie();
    std::string CookiePath() const;
};

// The services table, defined with the services (webservices/services): makes
// the service object of an id, or null when the id has no service (or
// its service cannot be made: *code then says why).
CWebService *vt_ws_make_service(int id, CWSLib *lib, WSLibRet *code);
// The ids of the services table (the library keeps one object of each).
bool vt_ws_is_service_id(int id);
