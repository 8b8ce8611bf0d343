// The HTTP request object: numbered options, performed through its performer.
#pragma once

#include <vtux/httplib.h>

#include <atomic>
#include <list>
#include <string>

class CAPerformer;

class CAHTTPLib {
public:
    virtual ~CAHTTPLib() = default;
    virtual HTTPLibRet SetOption(unsigned int option, const void *value) = 0;
    virtual HTTPLibRet Perform() = 0;
    virtual HTTPLibRet Stop() = 0;

    static CAHTTPLib *New();
    static int Delete(CAHTTPLib *obj);
};

class CHTTPLib : public CAHTTPLib {
public:
    CHTTPLib(); // throws an int code when the performer cannot be made
    ~CHTTPLib() override;
    CHTTPLib(const CHTTPLib &) = delete;
    CHTTPLib &operator=(const CHTTPLib &) = delete;

    HTTPLibRet SetOption(unsigned int option, const void *value) override;
    HTTPLibRet Perform() override;
    HTTPLibRet Stop() override;
    virtual void ClearHeaders();
    // Starts the body over for a resend; false when the source cannot.
    virtual bool RewindBody() { return false; }

    // Read and written by the performer.
    CAPerformer *m_pPerformer = nullptr;
    char *m_szMethod = nullptr;
    char *m_szServer = nullptr;
    char *m_szPath = nullptr;
    char *m_szHttpAuth = nullptr;
    char *m_szProxy = nullptr;
    char *m_szProxyAuth = nullptr;
    HTTPLibHeaderFn m_lpfnHeaderFn = nullptr;
    void *m_pHeaderCtx = nullptr;
    HTTPLibReadFn m_lpfnReadFn = nullptr;
    void *m_pReadCtx = nullptr;
    HTTPLibWriteFn m_lpfnWriteFn = nullptr;
    void *m_pWriteCtx = nullptr;
    std::list<std::string> m_lstHeaders;
    unsigned int m_dwFlags = HTTP_FLAG_REDIRECT | HTTP_FLAG_KEEPALIVE;
    int m_bReset = 0;
    int m_iHttpResponseCode = 0;
    std::atomic<int> m_bStop{0}; // written by Stop from another thread
    int m_iConnectTimeout = 10000;
    int m_iIOTimeout = 30000;

private:
    HTTPLibRet AddHeader(const char *line);
    HTTPLibRet SetCredentials(char *&field, const char *value, const char *marker, bool reset_only_on_change);
    HTTPLibRet SetFlag(unsigned int flag, const void *value, bool reset_on_change);
};

// Converts a zero-terminated wide text (32-bit code points) to UTF-8.
std::string vt_wide_to_utf8(const wchar_t *wide);
