// Base of every service of the web-services library: the request loop
// (prepare, send, evaluate, repeat), the stop protocol and the library cookie.
#pragma once

#include <vtux/wslib.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <mutex>

class CAEasyHTTPLib;
class CWSLib;

class CWebService {
public:
    explicit CWebService(CWSLib *lib); // throws 1 when lib is null
    virtual ~CWebService();
    CWebService(const CWebService &) = delete;
    CWebService &operator=(const CWebService &) = delete;

    virtual WSLibRet ServiceSetOption(unsigned int option, const void *value) = 0;
    virtual WSLibRet ServiceInit() = 0;
    virtual WSLibRet ServiceProcess() = 0;
    virtual WSLibRet Perform();
    virtual WSLibRet Stop();
    virtual int SetProperty(int property, const void *value);

    // The service's HTTP object, borrowed from the library on first use.
    CAEasyHTTPLib *GetHTTP(WSLibRet *code);
    void ReleaseHTTP();
    // Set-Cookie handler given to the HTTP object.
    static void OnSetCookie(const char *name, const char *value, void *service);
    // WSLibRet of a failed HTTP request.
    static WSLibRet MapHTTPResult(int http_result);

    static constexpr int kPropertyNoCookies = 1;

protected:
    // Writes one trace line (only with the library's debug option): head,
    // separator, then the formatted message.
    static void TraceLine(const char *head, const char *separator, const char *format, va_list ap);
    // Waits ms milliseconds between two requests, ending early when a stop
    // is requested; false when one was (and is taken, as a request's end
    // takes it).
    bool PauseUnlessStopped(int ms);

    CAEasyHTTPLib *m_pHTTP = nullptr;
    CWSLib *m_pLib;
    int m_iLoops = 0;
    int m_bNoCookies = 0;
    // A stop was requested: ends the request in progress (the HTTP object
    // reads it as its owner's stop) and is taken by the next check.
    std::atomic<int> m_bStopped{0};
    // Wakes a pause when a stop is requested.
    std::mutex m_mtxPause;
    std::condition_variable m_cvPause;

private:
    void ConfigureHTTP();
    bool TakeStop();
    // Flag bits (https, skip verification, redirections) passed to this
    // service's own HTTP object so far: every lent object gets the library's
    // flags, not only the first one.
    unsigned int m_dwHTTPFlags = 0;
};
