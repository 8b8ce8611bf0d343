/*
 * Runs the requests of one web service: prepare, send, evaluate, and repeat while passes remain. A
 * derived class supplies ServiceInit and ServiceProcess, and Perform calls them around a transfer
 * on an HTTP object that the library owns and lends. The library's options and cookies are put
 * into that object before each transfer, and a cookie that comes back goes through OnSetCookie to
 * the library. Stop is meant to be called from another thread: m_bStopped links it to the
 * transfer, the pause and Perform, while the library's m_mtxPerform lets its services transfer
 * only one at a time.
 */
#include "webservices/wslib/web_service.h"

#include "webservices/http/easy_http_lib.h"
#include "webservices/wslib/ws_lib.h"
#include "webservices/http/ws_trace.h"

#include <chrono>
#include <cstdio>
#include <cstring>

using vt_ws::wslib_trace;

CWebService::CWebService(CWSLib *lib) : m_pLib(lib)
{
    if (lib == nullptr)
        throw 1;
}

CWebService::~CWebService()
{
    if (m_pHTTP)
        ReleaseHTTP();
}

CAEasyHTTPLib *CWebService::GetHTTP(WSLibRet *code)
{
    if (m_pHTTP == nullptr) {
        WSLibRet r = WSLIB_OK;
        m_pHTTP = m_pLib->AcquireHTTP(&r);
        if (m_pHTTP == nullptr) {
            if (code)
                *code = WSLIB_ENORESOURCES;
            return nullptr;
        }
        // The object is new, so none of the flag bits have been passed to it. Starting from zero
        // makes ConfigureHTTP pass on each bit that the library has switched on.
        m_dwHTTPFlags = 0;
        m_pHTTP->SetOwnerStop(&m_bStopped);
    }
    return m_pHTTP;
}

void CWebService::ReleaseHTTP()
{
    // The HTTP object holds a pointer to this service's m_bStopped. It is cleared while the object
    // still exists, because the library deletes the object in its ReleaseHTTP.
    if (m_pHTTP != nullptr)
        m_pHTTP->SetOwnerStop(nullptr);
    m_pLib->ReleaseHTTP(m_pHTTP);
    m_pHTTP = nullptr;
}

int CWebService::SetProperty(int property, const void *value)
{
    if (property == kPropertyNoCookies && value != nullptr)
        m_bNoCookies = *static_cast<const int *>(value);
    return 0;
}

// Static because it is registered as a plain function pointer; ConfigureHTTP registers `this` as
// the context, which arrives here as `service`. Cookies with another name are ignored.
void CWebService::OnSetCookie(const char *name, const char *value, void *service)
{
    if (strcmp(name, CWSLib::kCookieName) == 0)
        static_cast<CWebService *>(service)->m_pLib->SaveCookie(value);
}

// The flag first: the HTTP object reads it as its owner's stop in the
// transfer's callbacks, so a running request ends within a second, also one
// that stalls. Waiting for the perform lock alone would wait for the request
// to run to its end, up to its stall time-out (minutes), and a daemon asked
// to stop would not. Then, as before, Stop returns once the request is over.
WSLibRet CWebService::Stop()
{
    {
        // The flag is set under the pause mutex so that a thread in PauseUnlessStopped cannot
        // check it, miss the notification and then sleep for its full time.
        std::lock_guard pause(m_mtxPause);
        m_bStopped = 1;
    }
    m_cvPause.notify_all();
    std::lock_guard lock(m_pLib->m_mtxPerform);
    if (m_pHTTP)
        m_pHTTP->Stop();
    return WSLIB_OK;
}

bool CWebService::PauseUnlessStopped(int ms)
{
    std::unique_lock lock(m_mtxPause);
    // wait_for returns the value of the predicate, so false means that the whole time passed
    // without a stop. A flag set before the call ends the pause at once.
    if (!m_cvPause.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bStopped != 0; }))
        return true;
    m_bStopped = 0;
    return false;
}

void CWebService::TraceLine(const char *head, const char *separator, const char *format, va_list ap)
{
    if (!vt_ws::g_wslib_debug)
        return;
    char text[1024];
    vsnprintf(text, sizeof text, format, ap);
    wslib_trace("%s%s%s", head, separator, text);
}

// Translates the codes that have a library meaning, passes some through unchanged and turns the
// rest into WSLIB_ECOMM: -1003 gives WSLIB_EURL, -1012 stays -1012, -1016 gives WSLIB_ECOMM.
WSLibRet CWebService::MapHTTPResult(int http)
{
    switch (http) {
    case -1002:
        return WSLIB_ESERVER;
    case -1003:
        return WSLIB_EURL;
    case -1004:
        return WSLIB_ENODEST;
    case -1006:
        return WSLIB_EPROXY;
    case -1007:
        return WSLIB_ECONNECT;
    case -1008:
    case -1009:
    case -1010:
    case -1011:
    case -1012:
    case -1013:
    case -1014:
        return http;
    case -1015:
        return WSLIB_ELOGIN;
    case -1017:
    case -1018:
    case -1019:
    case -1022:
    case -1023:
        return http;
    default:
        return WSLIB_ECOMM;
    }
}

// True (and the flag cleared) when a stop was requested.
bool CWebService::TakeStop()
{
    std::lock_guard lock(m_pLib->m_mtxPerform);
    return m_bStopped.exchange(0) != 0;
}

void CWebService::ConfigureHTTP()
{
    CWSLib *lib = m_pLib;
    m_pHTTP->SetOption(OPT_Debug, &lib->m_iDebug);
    m_pHTTP->SetOption(OPT_UserAgent, lib->m_szUserAgent.c_str());
    static const struct {
        unsigned int bit;
        unsigned int option;
    } flags[] = {{1, OPT_Https}, {2, OPT_IgnoreSSL}, {4, OPT_Redirect}};
    for (const auto &f : flags) {
        // The exclusive or picks the bits that differ from what this object was last given. With
        // library flags 4 and object flags 6 the result is 2, so only OPT_IgnoreSSL is set, to 0.
        if (((lib->m_dwFlags ^ m_dwHTTPFlags) & f.bit) != 0) {
            int on = (lib->m_dwFlags & f.bit) ? 1 : 0;
            m_pHTTP->SetOption(f.option, &on);
            m_dwHTTPFlags = (m_dwHTTPFlags & ~f.bit) | (lib->m_dwFlags & f.bit);
        }
    }
    m_pHTTP->SetOption(OPT_ConnectTimeout, &lib->m_iConnectTimeout);
    m_pHTTP->SetOption(OPT_IOTimeout, &lib->m_iTimeout);
    if (!m_bNoCookies) {
        char cookie[1024];
        snprintf(cookie, sizeof cookie, "%s=%s", CWSLib::kCookieName, lib->Cookie().c_str());
        m_pHTTP->SetEasyOption(EASYOPT_Cookie, cookie);
        snprintf(cookie, sizeof cookie, "cuid=%s", lib->m_szComputerUIDMD5);
        m_pHTTP->SetEasyOption(EASYOPT_Cookie, cookie);
        snprintf(cookie, sizeof cookie, "puid=%d", lib->m_sProductId);
        m_pHTTP->SetEasyOption(EASYOPT_Cookie, cookie);
        snprintf(cookie, sizeof cookie, "sys=%d", static_cast<int>(lib->m_uSystemId));
        m_pHTTP->SetEasyOption(EASYOPT_Cookie, cookie);
        m_pHTTP->SetEasyOption(EASYOPT_CookieFn, reinterpret_cast<const void *>(&CWebService::OnSetCookie));
        m_pHTTP->SetEasyOption(EASYOPT_CookieFnCtx, this);
    }
    if (lib->m_szProxy) {
        m_pHTTP->SetOption(OPT_Proxy, lib->m_szProxy->c_str());
        if (lib->m_szProxyAuth)
            m_pHTTP->SetOption(OPT_ProxyAuth, lib->m_szProxyAuth->c_str());
    }
}

WSLibRet CWebService::Perform()
{
    wslib_trace("CWebService::Perform() ===>");
    WSLibRet code = WSLIB_OK;
    if (GetHTTP(&code) == nullptr) {
        wslib_trace("CWebService::Perform - intialising HTTP object() <=== ret = %d", code);
        return code;
    }
    WSLibRet ret;
    for (;;) {
        wslib_trace("CWebService::Perform(m_iLoops=%d) - ServiceInit()", m_iLoops);
        ret = ServiceInit();
        if (ret != WSLIB_OK) {
            wslib_trace("CWebService::Perform() <=== ret = %d", ret);
            return ret;
        }
        ConfigureHTTP();

        wslib_trace("CWebService::Perform() - Performing HTTP Request");
        int http;
        {
            std::lock_guard lock(m_pLib->m_mtxPerform);
            // Checked with the lock held, right before sending: a stop that came during
            // ServiceInit or while another service was transferring still prevents this request.
            if (m_bStopped.exchange(0)) {
                wslib_trace("CWebService::Perform() <=== service stopped");
                return WSLIB_ESTOPPED;
            }
            http = m_pHTTP->Perform();
        }
        if (http != 0) {
            wslib_trace("CWebService::Perform() <=== http ret = %d", http);
            // A -1014 with a stop pending is the interrupted transfer, not an error to report. It
            // falls through to TakeStop below, which clears the flag and yields WSLIB_ESTOPPED;
            // without a stop the code is returned as it is.
            if (!(http == -1014 && m_bStopped))
                return MapHTTPResult(http);
        }

        wslib_trace("CWebService::Perform() - ServiceProcess()");
        if (TakeStop())
            return WSLIB_ESTOPPED;
        ret = ServiceProcess();
        --m_iLoops;
        // The count is lowered before it is tested, so at least one pass runs. Unless the service
        // changes it, 3 gives three passes (2, 1, 0) and 0 gives one (-1).
        if (ret != WSLIB_OK || m_iLoops <= 0)
            break;
    }
    wslib_trace("CWebService::Perform(m_iLoops=%d) <=== ret = %d", m_iLoops, ret);
    return ret;
}
