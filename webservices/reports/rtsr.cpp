/*
 * Sends short text reports over HTTP. The service object keeps a queue: ServiceSetOption adds a
 * report, ServiceInit builds the request from the one in front, and ServiceProcess removes that
 * one. The C functions drive this through the shared vthttp interface: vtrtsr_init sets the
 * server, the proxy and the identifiers, vtrtsr_send_report queues one report and performs the
 * service, and vtrtsr_uninit gives everything back.
 */
#include "webservices/reports/rtsr.h"

#include "webservices/http/easy_http_lib.h"
#include "webservices/http/ws_trace.h"
#include "webservices/proxy/proxy_credentials.h"
#include "webservices/reports/report_fields.h"
#include "webservices/wslib/ws_lib.h"

#include <vtux/errors.h>
#include <vtux/vthttp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

using vt_ws::wslib_trace;

namespace {

// Longest proxy credentials text passed on.
constexpr size_t kMaxCredentials = 1023;

// Null marks an unknown type, which ServiceSetOption refuses before anything is queued.
const char *report_type_name(uint32_t type)
{
    switch (type) {
    case 3: return "wks";
    case 7: return "mail";
    case 12: return "kswin";
    case 13: return "ksunix";
    case 14: return "ent";
    default: return nullptr;
    }
}

// The proxy credentials: a user text that already ends with a colon and the
// password is passed as it is, any other is joined to the password.
std::string report_proxy_login(const char *user, const char *password)
{
    // User "bob:pw" with password "pw" passes unchanged, while user "bob" becomes "bob:pw".
    const char *colon = strrchr(user, ':');
    if (colon != nullptr && strcmp(colon + 1, password) == 0)
        return std::string(user, strnlen(user, kMaxCredentials));
    return vt_ws::proxy_credentials("", user, password);
}

} // namespace

CWSRtsr::CWSRtsr(CWSLib *lib) : CWebService(lib) {}

// Refusals and lack of memory come back as codes, and the queue grows only when the whole report
// is valid.
WSLibRet CWSRtsr::ServiceSetOption(unsigned int option, const void *value)
{
    wslib_trace("CWSRtsr::ServiceSetOption() ===> Option=%u, pOptionValue=%p", option, value);
    WSLibRet ret = WSLIB_OK;
    try {
        // Tested first because every option below reads through the pointer.
        if (value == nullptr) {
            ret = WSLIB_EVALUE;
        } else if (option == WSRTSR_OPT_Server) {
            m_szServer = static_cast<const char *>(value);
        } else if (option == WSRTSR_OPT_Report) {
            const auto *report = static_cast<const WSRtsrReport *>(value);
            WSRtsrItem item;
            item.type = report_type_name(report->uReportType);
            if (item.type == nullptr) {
                wslib_trace("CWSRtsr::ServiceSetOption() - unknown uReportType = %d",
                            static_cast<int>(report->uReportType));
                ret = WSLIB_EVALUE;
            } else if (report->m_szText == nullptr) {
                ret = WSLIB_EVALUE;
            } else {
                // Copies at most kMaxText bytes, so the caller's text need not outlive the call.
                // The limit counts bytes before URL encoding, which can make the text longer.
                item.text.assign(report->m_szText, strnlen(report->m_szText, kMaxText));
                item.value = report->m_iValue;
                m_lstItems.push_back(std::move(item));
                ++m_iLoops;
            }
        } else {
            ret = WSLIB_EOPTION;
        }
    } catch (const std::bad_alloc &) {
        // Turns a failed allocation into a result code, so that it does not leave this method as
        // an exception.
        ret = WSLIB_ENORESOURCES;
    }
    wslib_trace("CWSRtsr::ServiceSetOption() <=== ret = %d", ret);
    return ret;
}

// Leaves the report in the queue; only ServiceProcess takes it out.
WSLibRet CWSRtsr::ServiceInit()
{
    WSLibRet ret = WSLIB_OK;
    // On null, the reason is in ret.
    CAEasyHTTPLib *http = GetHTTP(&ret);
    if (http == nullptr) {
        wslib_trace("CWSRtsr::ServiceInit() <=== ret = %d", ret);
        return ret;
    }
    if (m_lstItems.empty())
        return WSLIB_EOPTION;
    const WSRtsrItem &item = m_lstItems.front();
    // Ten digits and a zero are the most a 32-bit value needs. A negative id prints as its
    // unsigned value, so -1 becomes 4294967295.
    char product_id[16];
    snprintf(product_id, sizeof product_id, "%u", static_cast<unsigned>(static_cast<int>(m_pLib->m_sProductId)));
    // The text is encoded like every other value: as it stands it could end
    // the query or add fields of its own.
    std::string info = vt_report::url_encode(*http, item.text.c_str());
    vt_report::Fields fields(*http);
    fields.query("cuid", m_pLib->m_szComputerUIDMD5);
    fields.query("pid", product_id);
    fields.query("ptype", item.type);
    fields.query("nfo", info.c_str());
    // One check is enough for all four fields, because Fields keeps the first refusal.
    ret = fields.result();
    if (ret == WSLIB_OK)
        ret = vt_report::aim(*http, m_pLib->m_szCacheDir + "/rtsr.dat", m_szServer, "rtsr");
    if (ret != WSLIB_OK)
        wslib_trace("CWSRtsr::ServiceInit() <=== ret = %d", ret);
    return ret;
}

WSLibRet CWSRtsr::ServiceProcess()
{
    // Drops the report that ServiceInit used, which brings the next one to the front. An empty
    // queue is accepted.
    if (!m_lstItems.empty())
        m_lstItems.pop_front();
    return WSLIB_OK;
}

extern "C" {

// Returns a handle that the caller releases with vtrtsr_uninit, or null on failure. The handle
// holds nothing but value, which goes along with each report; the server and the other options are
// set on the vthttp interface, not in the handle.
int32_t *vtrtsr_init(const char *server, const char *proxy, const char *user, const char *password,
                     const char *computer_id, int product_id, int value)
{
    if (server == nullptr) {
        vt_set_last_error(VT_EINVAL, nullptr);
        return nullptr;
    }
    if (vthttp_init() != 0)
        return nullptr;
    bool ok = vthttp_set_option(WSRTSR_OPT_Server, server) == 0;
    if (ok && proxy != nullptr) {
        // With a proxy, both user and password must be given, though they may be empty. Without a
        // proxy they are ignored.
        if (user == nullptr || password == nullptr) {
            vt_set_last_error(VT_EINVAL, nullptr);
            ok = false;
        } else {
            ok = vthttp_set_option(WSLIB_OPT_Proxy, proxy) == 0 &&
                 vthttp_set_option(WSLIB_OPT_ProxyAuth, report_proxy_login(user, password).c_str()) == 0;
        }
    }
    if (ok && computer_id != nullptr && *computer_id != '\0')
        ok = vthttp_set_option(WSLIB_OPT_ComputerUID, computer_id) == 0;
    if (ok)
        ok = vthttp_set_option(WSLIB_OPT_ProductID, &product_id) == 0;
    int32_t *handle = ok ? static_cast<int32_t *>(malloc(sizeof(int32_t))) : nullptr;
    if (ok && handle == nullptr)
        vt_set_last_error(VT_ENOMEM, nullptr);
    // Each failure after vthttp_init ends here, so the init is always balanced before null is
    // returned.
    if (handle == nullptr) {
        vthttp_uninit();
        return nullptr;
    }
    *handle = value;
    return handle;
}

// Returns -1 for a null argument or a refused report, otherwise the result of performing the
// service.
int vtrtsr_send_report(int32_t *handle, const char *text)
{
    if (handle == nullptr || text == nullptr) {
        vt_set_last_error(VT_EINVAL, nullptr);
        return -1;
    }
    // Type 13 is sent as "ksunix".
    WSRtsrReport report{sizeof(WSRtsrReport), 13, text, *handle};
    if (vthttp_set_option(WSRTSR_OPT_Report, &report) != 0)
        return -1;
    return vthttp_perform(WSLIB_SRV_Rtsr);
}

int vtrtsr_stop(void)
{
    return vthttp_stop(WSLIB_SRV_Rtsr);
}

void vtrtsr_uninit(int32_t *handle)
{
    // A failed vtrtsr_init has already called vthttp_uninit, so a null handle must not do it
    // again.
    if (handle == nullptr)
        return;
    free(handle);
    vthttp_uninit();
}

} // extern "C"
