/*
 * Carries out a general HTTP request that the caller describes option by option.
 * ServiceSetOption() gathers the values in members, ServiceInit() checks them and copies them to
 * the HTTP object shared through GetHTTP(), and ServiceProcess() then clears the request. The
 * header callback and its context skip the members and go to the HTTP object at once. Server, path
 * and local file stay set from one request to the next, while the method, fields, file parts and
 * HTTPS flag start afresh.
 */
#include "webservices/services/gen_report.h"

#include "webservices/http/easy_http_lib.h"
#include "webservices/http/ws_trace.h"

#include <new>

using vt_ws::wslib_trace;

CWSGenReport::CWSGenReport(CWSLib *lib) : CWebService(lib)
{
    ResetRequest();
}

CWSGenReport::~CWSGenReport()
{
    ResetRequest();
}

void CWSGenReport::ResetRequest()
{
    // The method has to fall back to GET together with the lists, since adding a post field or a
    // file is what turns it into POST.
    m_iHttps = 0;
    m_szMethod = "GET";
    m_lstGetFields.clear();
    m_lstPostFields.clear();
    m_lstFiles.clear();
}

WSLibRet CWSGenReport::ServiceSetOption(unsigned int option, const void *value)
{
    wslib_trace("CWSGenReport::ServiceSetOption() ===> Option=%d pOptionValue=%p", static_cast<int>(option), value);
    WSLibRet ret = WSLIB_OK;
    // Asked for before the value is looked at, so without an HTTP object the caller gets the code
    // that GetHTTP() left in ret, even for a null value or an unknown option.
    CAEasyHTTPLib *http = GetHTTP(&ret);
    if (http == nullptr) {
        wslib_trace("CWSGenReport::ServiceSetOption() <=== ret=%d", ret);
        return ret;
    }
    // Applies to every option, so a header callback can't be taken back by passing null.
    if (value == nullptr) {
        wslib_trace("CWSGenReport::ServiceSetOption() <=== ret=%d", WSLIB_EVALUE);
        return WSLIB_EVALUE;
    }
    const char *text = static_cast<const char *>(value);
    try {
        switch (option) {
        case WSGEN_OPT_Server:
            m_szServer = text;
            break;
        case WSGEN_OPT_Path:
            m_szPath = text;
            break;
        case WSGEN_OPT_LocalFile:
            m_szLocalFile = text;
            break;
        case WSGEN_OPT_GetField:
        case WSGEN_OPT_PostField: {
            // The value is a record here, not text, and both of its strings are required; an empty
            // string is accepted, a null one is not.
            const WSGenField *f = static_cast<const WSGenField *>(value);
            if (f->m_szName == nullptr || f->m_szValue == nullptr) {
                ret = WSLIB_EVALUE;
                break;
            }
            if (option == WSGEN_OPT_GetField) {
                m_lstGetFields.emplace_back(f->m_szName, f->m_szValue);
            } else {
                m_lstPostFields.emplace_back(f->m_szName, f->m_szValue);
                m_szMethod = "POST";
            }
            break;
        }
        case WSGEN_OPT_PostFile: {
            const WSGenFile *f = static_cast<const WSGenFile *>(value);
            if (f->m_szName == nullptr || f->m_szContentType == nullptr) {
                ret = WSLIB_EVALUE;
                break;
            }
            FilePart part;
            part.name = f->m_szName;
            part.content_type = f->m_szContentType;
            // Keeps a missing file name apart from an empty one, so that ServiceInit() can pass
            // null on for the former.
            part.has_file_name = f->m_szFileName != nullptr;
            if (part.has_file_name)
                part.file_name = f->m_szFileName;
            m_lstFiles.push_back(std::move(part));
            m_szMethod = "POST";
            break;
        }
        case WSGEN_OPT_HeaderFn:
            if (http->SetOption(OPT_HeaderFn, value) != 0)
                ret = WSLIB_ECOMM;
            break;
        case WSGEN_OPT_HeaderFnCtx:
            if (http->SetOption(OPT_HeaderFnCtx, value) != 0)
                ret = WSLIB_ECOMM;
            break;
        case WSGEN_OPT_Https: {
            // Read as a 32-bit number through the pointer. Anything but 0 and 1 is refused and
            // leaves the earlier setting in place.
            uint32_t flag = *static_cast<const uint32_t *>(value);
            if (flag > 1)
                ret = WSLIB_EVALUE;
            else
                m_iHttps = static_cast<int>(flag);
            break;
        }
        default:
            ret = WSLIB_EVALUE;
            break;
        }
    } catch (const std::bad_alloc &) {
        ret = WSLIB_ENORESOURCES;
    }
    wslib_trace("CWSGenReport::ServiceSetOption() <=== ret=%d", ret);
    return ret;
}

WSLibRet CWSGenReport::ServiceInit()
{
    static const char kWhere[] = "virtual WSLibRet CWSGenReport::ServiceInit()";
    // The first missing value decides the code. These three returns keep the collected fields, so
    // the caller can add what is missing and try again; a failure to set an option further down
    // clears them.
    if (m_szServer.empty()) {
        wslib_trace("%s %s", kWhere, "Must set server before Perform");
        return -9000;
    }
    if (m_szPath.empty()) {
        wslib_trace("%s %s", kWhere, "Mus set Url before Perform");
        return -9001;
    }
    if (m_szLocalFile.empty()) {
        wslib_trace("%s %s", kWhere, "Mus set LocalFile before Perform");
        return -9002;
    }
    WSLibRet ret = WSLIB_OK;
    CAEasyHTTPLib *http = GetHTTP(&ret);
    if (http == nullptr) {
        wslib_trace("CWSGenReport::ServiceInit() <=== ret=%d", ret);
        return ret;
    }
    if (http->SetOption(OPT_Server, m_szServer.c_str()) != 0 || http->SetOption(OPT_Path, m_szPath.c_str()) != 0 ||
        http->SetOption(OPT_Method, m_szMethod.c_str()) != 0 ||
        http->SetEasyOption(EASYOPT_LocalFile_A, m_szLocalFile.c_str()) != 0) {
        ResetRequest();
        wslib_trace("CWSGenReport::ServiceInit() <=== ret=%d", WSLIB_EOPTION);
        return WSLIB_EOPTION;
    }
    for (const auto &[name, value] : m_lstGetFields) {
        // The record only points into the strings of the list, which stay in place until
        // ServiceProcess() clears them.
        EasyHTTPField f{name.c_str(), value.c_str()};
        http->SetEasyOption(EASYOPT_GetField, &f);
    }
    for (const auto &[name, value] : m_lstPostFields) {
        EasyHTTPField f{name.c_str(), value.c_str()};
        http->SetEasyOption(EASYOPT_PostField, &f);
    }
    for (const FilePart &p : m_lstFiles) {
        EasyHTTPFile f{p.name.c_str(), p.has_file_name ? p.file_name.c_str() : nullptr, nullptr,
                       p.content_type.c_str()};
        http->SetEasyOption(EASYOPT_PostFile, &f);
    }
    // The server's certificate is verified like that of every other request
    // of the library; only the library's own setting turns that off.
    http->SetOption(OPT_Https, &m_iHttps);
    return WSLIB_OK;
}

WSLibRet CWSGenReport::ServiceProcess()
{
    // Without this, the next request on the same object would send the old fields and files again.
    ResetRequest();
    return WSLIB_OK;
}
