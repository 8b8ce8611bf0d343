/*
 * Turns virus and scan reports into queued requests for the report server and sends them one per
 * pass. Reports arrive through the option call, which sorts them by type, adds scan counts to a
 * running sum and queues an item once one is due. A pass builds its request from the front item,
 * and that item leaves the list only when the reply is processed. Reports must therefore be set
 * before a pass: with an empty list the setup fails.
 */
#include "webservices/reports/rtvr.h"

#include "core/base/clock.h"
#include "webservices/http/easy_http_lib.h"
#include "webservices/http/ws_trace.h"
#include "webservices/reports/report_fields.h"
#include "webservices/wslib/ws_lib.h"

#include <cstdio>
#include <cstring>
#include <new>

using vt_ws::wslib_trace;

CWSRtvr::CWSRtvr(CWSLib *lib) : CWebService(lib), m_uScannedReported(static_cast<uint32_t>(vt_clock::now())) {}

WSLibRet CWSRtvr::ServiceSetOption(unsigned int option, const void *value)
{
    wslib_trace("CWSRtvr::ServiceSetOption() ===> Option=%u, pOptionValue=%p", option, value);
    WSLibRet ret = WSLIB_OK;
    // TakeReport uses m_pHTTP to encode a virus name without testing it, so the HTTP object has to
    // be obtained before any option is looked at.
    if (GetHTTP(&ret) == nullptr) {
        wslib_trace("CWSRtvr::ServiceSetOption() <=== ret = %d", ret);
        return ret;
    }
    try {
        if (value == nullptr)
            ret = WSLIB_EVALUE;
        else if (option == WSRTVR_OPT_Server)
            m_szServer = static_cast<const char *>(value);
        else if (option == WSRTVR_OPT_Report)
            ret = TakeReport(*static_cast<const WSRtvrReport *>(value));
        else
            ret = WSLIB_EOPTION;
    } catch (const std::bad_alloc &) {
        ret = WSLIB_ENORESOURCES;
    }
    wslib_trace("CWSRtvr::ServiceSetOption() <=== ret = %d", ret);
    return ret;
}

// Success does not promise a queued request: a scan report that is not due yet only leaves its
// count in m_iScannedFiles.
WSLibRet CWSRtvr::TakeReport(const WSRtvrReport &report)
{
    WSRtvrItem item;
    bool infection = false;
    switch (report.uReportType) {
    case 1: item.product = "wks", infection = true; break;
    case 2: item.product = "wks"; break;
    case 5: item.product = "mail", infection = true; break;
    case 6: item.product = "mail"; break;
    case 9: item.product = "fs", infection = true; break;
    case 10: item.product = "fs"; break;
    default:
        wslib_trace("CWSRtvr::ServiceSetOption() - unknown uReportType = %d", static_cast<int>(report.uReportType));
        return WSLIB_EVALUE;
    }
    if (infection) {
        if (report.m_szVirusName == nullptr)
            return WSLIB_EVALUE;
        vt_report::url_encode_into(*m_pHTTP, report.m_szVirusName, item.virus, sizeof item.virus);
    } else {
        m_iScannedFiles += static_cast<int32_t>(report.m_uScanned);
    }
    item.infected = report.m_uInfected;
    item.value = report.m_iValue;
    uint32_t now = static_cast<uint32_t>(vt_clock::now());
    wslib_trace("CWSRtvr::ServiceSetOption() - infected files = %d, m_uScannedReported = %u, now = %u [diff=%u], "
                "m_iScannedFiles = %d",
                static_cast<int>(item.infected), m_uScannedReported, now, now - m_uScannedReported, m_iScannedFiles);
    // With nothing infected, the age must exceed 10800 seconds. A scan report of 100 objects at
    // exactly 10800 queues nothing; one of 50 a second later queues an item with scanned = 150,
    // and the sum starts again at 0. The signed cast turns a clock set back before
    // m_uScannedReported into a negative age, which is not due.
    if (item.infected != 0 || static_cast<int32_t>(now - m_uScannedReported) > kScanReportDelay) {
        item.scanned = static_cast<uint32_t>(m_iScannedFiles);
        m_iScannedFiles = 0;
        m_lstItems.push_back(item);
        ++m_iLoops;
    }
    return WSLIB_OK;
}

WSLibRet CWSRtvr::ServiceInit()
{
    if (m_lstItems.empty())
        return WSLIB_EOPTION;
    WSLibRet ret = WSLIB_OK;
    CAEasyHTTPLib *http = GetHTTP(&ret);
    if (http == nullptr) {
        wslib_trace("CWSRtvr::ServiceInit() <=== ret = %d", ret);
        return ret;
    }
    const WSRtvrItem item = m_lstItems.front();
    char product_id[16], infected[16], scanned[16];
    snprintf(product_id, sizeof product_id, "%u", static_cast<unsigned>(static_cast<int>(m_pLib->m_sProductId)));
    snprintf(infected, sizeof infected, "%u", item.infected);
    snprintf(scanned, sizeof scanned, "%u", item.scanned);
    vt_report::Fields fields(*http);
    fields.query("country_id", "0");
    fields.query("computer_id", "0");
    fields.query("computer_uid", m_pLib->m_szComputerUIDMD5);
    fields.query("product_id", product_id);
    fields.query("tip_produs", item.product);
    fields.query("tip_actiune", item.scanned != 0 ? "scans" : "infects");
    fields.query("infected", infected);
    if (item.scanned != 0)
        fields.query("scanned", scanned);
    else
        fields.query("virus_name", item.virus);
    // The outcome of adding the fields is asked for once, after the last of them; the request is
    // aimed at the server only if it is good.
    ret = fields.result();
    if (ret == WSLIB_OK)
        ret = vt_report::aim(*http, m_pLib->m_szCacheDir + "/report.dat", m_szServer, "rtvr");
    if (ret != WSLIB_OK)
        wslib_trace("CWSRtvr::ServiceInit() <=== ret = %d", ret);
    return ret;
}

WSLibRet CWSRtvr::ServiceProcess()
{
    // The front item is the one ServiceInit built the request from, so popping it lets the next
    // pass take the following one. The test is needed because pop_front on an empty list is
    // undefined.
    if (!m_lstItems.empty())
        m_lstItems.pop_front();
    return WSLIB_OK;
}
