// The HTTP request object: numbered options, performed through its performer.
#pragma once

#include <vtux/httplib.h>

#include <atomic>
#include <list>
#include <string>

class CAPerformer;

// An HTTP request object as the library hands it out.
class CAHTTPLib {
public:
    virtual ~CAHTTPLib() = default;
    // Sets numbered option `option` (HTTP_OPT_*); HTTPLIB_OK or an error.
    virtual HTTPLibRet SetOption(unsigned int option, const void *value) = 0;
    // Performs the configured request; HTTPLIB_OK or an error.
    virtual HTTPLibRet Perform() = 0;
    // Asks a Perform in progress (on another thread) to end.
    virtual HTTPLibRet Stop() = 0;

    // A new request object, null when it cannot be made; Delete frees one (0).
    static CAHTTPLib *New();
    static int Delete(CAHTTPLib *obj);
};

// The request object over a libcurl performer.
class CHTTPLib : public CAHTTPLib {
public:
    CHTTPLib(); // throws an int code when the performer cannot be made
    ~CHTTPLib() override;
    CHTTPLib(const CHTTPLib &) = delete;
    CHTTPLib &operator=(const CHTTPLib &) = delete;

    HTTPLibRet SetOption(unsigned int option, const void *value) override;
    HTTPLibRet Perform() override;
    HTTPLibRet Stop() override;
    // Drops the extra header lines set so far.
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
    // The stop flag of the object's owner (a web service), or null. It ends a
    // Perform as Stop does, without the owner touching this object: the
    // performer's callbacks read it, and libcurl calls its progress callback
    // at least once a second even while a transfer stalls.
    const std::atomic<int> *m_pOwnerStop = nullptr;
    // True when Stop or the owner asked the Perform in progress to end.
    bool StopAsked() const { return m_bStop || (m_pOwnerStop != nullptr && *m_pOwnerStop); }
    int m_iConnectTimeout = 10000;
    int m_iIOTimeout = 30000;
    // The bound of the next Perform's body (OPT_MaxBody; negative: none),
    // the body bytes taken so far, and whether the body passed the bound.
    long long m_llMaxBody = -1;
    long long m_llBodyBytes = 0;
    bool m_bBodyTooLarge = false;

private:
    // Option helpers: add a header line, set a credential text, set a flag
    // (each marking the connection for a reset where the option asks it).
    HTTPLibRet AddHeader(const char *line);
    HTTPLibRet SetCredentials(char *&field, const char *value, const char *marker, bool reset_only_on_change);
    HTTPLibRet SetFlag(unsigned int flag, const void *value, bool reset_on_change);
};

// Converts a zero-terminated wide text (32-bit code points) to UTF-8.
std::string vt_wide_to_utf8(const wchar_t *wide);
