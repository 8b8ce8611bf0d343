/*
 * Keeps the settings of one HTTP request as numbered options and hands them to a performer that
 * carries out the transfer. SetOption copies texts but borrows callbacks and contexts, and it
 * raises m_bReset when a change concerns the connection, such as a new server. Perform checks the
 * required settings, passes the object itself to the performer, then drops the header lines and
 * the body bound, so these must be set again for the next request. Stop may be called from another
 * thread meanwhile. The C functions drive the same objects through void handles.
 */
#include "webservices/http/http_lib.h"

#include "webservices/http/performer.h"
#include "webservices/http/ws_trace.h"

#include <cstdlib>
#include <cstring>
#include <new>

using vt_ws::http_trace;

namespace {

// SetOption refuses null values, so these marker texts are how a caller removes stored credentials
// or a proxy.
const char kNoHttpAuth[] = "[NO_HTTPAUTH]";
const char kNoProxy[] = "[NO_PROXY]";
const char kNoProxyAuth[] = "[NO_PROXYAUTH]";

// Two nulls count as equal and a null differs from any text, so setting a server for the first
// time registers as a change.
bool same_text(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return strcmp(a, b) == 0;
}

// Replaces an owned C text with a copy; false when memory runs out.
bool replace_text(char *&field, const char *value)
{
    // The copy is made before the old text is freed, so the field keeps its value when memory runs
    // out, and `value` may even point into the field itself. A null `value` leaves the field null.
    char *copy = nullptr;
    if (value != nullptr && (copy = strdup(value)) == nullptr)
        return false;
    free(field);
    field = copy;
    return true;
}

} // namespace

// `wide` must not be null. Each code point takes one to four bytes: 0x20AC becomes E2 82 AC and
// 0x1F600 becomes F0 9F 98 80. Values above 0x1FFFFF match no branch and are dropped.
std::string vt_wide_to_utf8(const wchar_t *wide)
{
    std::string out;
    for (; *wide; ++wide) {
        uint32_t c = static_cast<uint32_t>(*wide);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c <= 0xFFFF) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c <= 0x1FFFFF) {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

CAHTTPLib *CAHTTPLib::New()
{
    http_trace("CAHTTPLib::New() ===>");
    try {
        CAHTTPLib *obj = new CHTTPLib();
        http_trace("CAHTTPLib::New() <=== %p", static_cast<void *>(obj));
        return obj;
    } catch (int code) {
        // The constructor reports a missing performer by throwing an int, which ends here as a
        // null result, so callers test the pointer and need no handler.
        http_trace("CAHTTPLib::New() - exception caught %d", code);
    } catch (const std::bad_alloc &) {
        http_trace("CAHTTPLib::New() - exception caught %d", HTTPLIB_ENORESOURCES);
    }
    return nullptr;
}

int CAHTTPLib::Delete(CAHTTPLib *obj)
{
    http_trace("CAHTTPLib::Delete() ===> pObj = %p", static_cast<void *>(obj));
    delete obj;
    http_trace("CAHTTPLib::Delete() <===");
    return 0;
}

CHTTPLib::CHTTPLib()
{
    m_pPerformer = CAPerformer::CAPerformerNew();
    if (m_pPerformer == nullptr)
        throw 1;
    m_szMethod = strdup("GET");
    if (m_szMethod == nullptr) {
        // The destructor does not run for an object whose constructor throws, so the performer
        // must be released by hand here.
        CAPerformer::CAPerformerDelete(m_pPerformer);
        throw HTTPLIB_ENORESOURCES;
    }
}

CHTTPLib::~CHTTPLib()
{
    free(m_szMethod);
    free(m_szServer);
    free(m_szPath);
    free(m_szHttpAuth);
    free(m_szProxy);
    free(m_szProxyAuth);
    m_lstHeaders.clear();
    CAPerformer::CAPerformerDelete(m_pPerformer);
}

HTTPLibRet CHTTPLib::AddHeader(const char *line)
{
    const char *colon = strchr(line, ':');
    if (colon == nullptr) {
        http_trace("CHTTPLib::SetOption() - OPT_Header value MUST contain ':' = %s", line);
        return HTTPLIB_EVALUE;
    }
    size_t name_len = static_cast<size_t>(colon - line);
    for (auto it = m_lstHeaders.begin(); it != m_lstHeaders.end(); ++it) {
        if (it->compare(0, name_len, line, name_len) == 0) {
            // Erasing invalidates the iterator, so the loop has to end right after it. The new
            // line then goes to the end of the list, not into the old place.
            m_lstHeaders.erase(it);
            break;
        }
    }
    m_lstHeaders.emplace_back(line);
    return HTTPLIB_OK;
}

HTTPLibRet CHTTPLib::SetCredentials(char *&field, const char *value, const char *marker, bool only_on_change)
{
    // The marker is tested before the colon check because it contains no colon and would otherwise
    // be refused. With `only_on_change`, clearing a field that is already null leaves the
    // connection alone; without it, even a repeated clear asks for a reset.
    if (strcmp(value, marker) == 0) {
        if (only_on_change && field == nullptr)
            return HTTPLIB_OK;
        free(field);
        field = nullptr;
        m_bReset = 1;
        return HTTPLIB_OK;
    }
    if (strchr(value, ':') == nullptr)
        return HTTPLIB_EVALUE;
    if (only_on_change && same_text(field, value))
        return HTTPLIB_OK;
    // The reset mark is set after the copy succeeds, so running out of memory changes neither the
    // text nor the connection.
    if (!replace_text(field, value))
        return HTTPLIB_ENORESOURCES;
    m_bReset = 1;
    return HTTPLIB_OK;
}

HTTPLibRet CHTTPLib::SetFlag(unsigned int flag, const void *value, bool reset_on_change)
{
    // The old flags are kept to detect a real change: switching HTTPS on twice marks a reset the
    // first time and not the second. `value` must point to an int.
    unsigned int old = m_dwFlags;
    if (*static_cast<const int *>(value))
        m_dwFlags |= flag;
    else
        m_dwFlags &= ~flag;
    if (reset_on_change && old != m_dwFlags)
        m_bReset = 1;
    return HTTPLIB_OK;
}

HTTPLibRet CHTTPLib::SetOption(unsigned int option, const void *value)
{
    http_trace("CHTTPLib::SetOption() ===> Option=%u, pOptionValue=%p", option, value);
    HTTPLibRet ret = HTTPLIB_OK;
    const char *text = static_cast<const char *>(value);
    if (value == nullptr) {
        ret = HTTPLIB_EVALUE;
    } else {
        switch (option) {
        case OPT_Debug:
            // This sets a global of the library, so it affects every request object, not just this
            // one.
            vt_ws::g_http_debug = *static_cast<const int *>(value);
            break;
        case OPT_Server:
            // Setting the same server again keeps the connection; a different text marks it for a
            // reset. The path and method below belong to a single request and never mark one.
            if (!same_text(m_szServer, text)) {
                if (!replace_text(m_szServer, text))
                    ret = HTTPLIB_ENORESOURCES;
                else
                    m_bReset = 1;
            }
            break;
        case OPT_Path:
            if (!replace_text(m_szPath, text))
                ret = HTTPLIB_ENORESOURCES;
            break;
        case OPT_Method:
            if (!replace_text(m_szMethod, text))
                ret = HTTPLIB_ENORESOURCES;
            break;
        case OPT_HttpAuth:
            ret = SetCredentials(m_szHttpAuth, text, kNoHttpAuth, false);
            break;
        case OPT_Proxy:
            ret = SetCredentials(m_szProxy, text, kNoProxy, true);
            break;
        case OPT_ProxyAuth:
            ret = SetCredentials(m_szProxyAuth, text, kNoProxyAuth, false);
            break;
        case OPT_HeaderFn:
            // For callbacks and contexts the option value is the pointer itself, not the address
            // of one. Contexts stay owned by the caller and must live as long as a Perform can use
            // them.
            m_lpfnHeaderFn = reinterpret_cast<HTTPLibHeaderFn>(const_cast<void *>(value));
            break;
        case OPT_HeaderFnCtx:
            m_pHeaderCtx = const_cast<void *>(value);
            break;
        case OPT_ReadFn:
            m_lpfnReadFn = reinterpret_cast<HTTPLibReadFn>(const_cast<void *>(value));
            break;
        case OPT_ReadFnCtx:
            m_pReadCtx = const_cast<void *>(value);
            break;
        case OPT_WriteFn:
            m_lpfnWriteFn = reinterpret_cast<HTTPLibWriteFn>(const_cast<void *>(value));
            break;
        case OPT_WriteFnCtx:
            m_pWriteCtx = const_cast<void *>(value);
            break;
        case OPT_UserAgent: {
            std::string line = std::string("User-Agent: ") + text;
            SetOption(OPT_Header, line.c_str());
            break;
        }
        case OPT_Header:
            ret = AddHeader(text);
            break;
        case OPT_Https:
            ret = SetFlag(HTTP_FLAG_HTTPS, value, true);
            break;
        case OPT_IgnoreSSL:
            ret = SetFlag(HTTP_FLAG_IGNORE_SSL, value, false);
            break;
        case OPT_Redirect:
            ret = SetFlag(HTTP_FLAG_REDIRECT, value, false);
            break;
        case OPT_KeepAlive:
            ret = SetFlag(HTTP_FLAG_KEEPALIVE, value, false);
            break;
        case OPT_Server_W:
        case OPT_Path_W:
        case OPT_Method_W:
        case OPT_HttpAuth_W:
        case OPT_Proxy_W:
        case OPT_ProxyAuth_W:
        case OPT_UserAgent_W:
        case OPT_Header_W: {
            static const unsigned int narrow[] = {OPT_Server, OPT_Path, OPT_Method, OPT_HttpAuth,
                                                  OPT_Proxy, OPT_ProxyAuth, OPT_UserAgent, OPT_Header};
            std::string utf8 = vt_wide_to_utf8(static_cast<const wchar_t *>(value));
            // The index works because the wide option numbers are consecutive and in the order of
            // the table; a new wide option must keep both in step.
            SetOption(narrow[option - OPT_Server_W], utf8.c_str());
            break;
        }
        case OPT_ConnectTimeout:
            // The value is multiplied by 1000, so 5 is stored as 5000. Values below 1 are ignored
            // with HTTPLIB_OK and the former timeout stays.
            if (*static_cast<const int *>(value) >= 1)
                m_iConnectTimeout = *static_cast<const int *>(value) * 1000;
            break;
        case OPT_IOTimeout:
            if (*static_cast<const int *>(value) >= 1)
                m_iIOTimeout = *static_cast<const int *>(value) * 1000;
            break;
        case OPT_MaxBody:
            // The value must point to a long long, unlike the int options around it.
            m_llMaxBody = *static_cast<const long long *>(value);
            break;
        default:
            ret = HTTPLIB_EOPTION;
            break;
        }
    }
    http_trace("CHTTPLib::SetOption() <=== ret = %d", ret);
    return ret;
}

HTTPLibRet CHTTPLib::Perform()
{
    http_trace("CHTTPLib::Perform() ===>");
    // A Stop made before this point is forgotten, while the owner's flag is not touched and still
    // counts through StopAsked. The body counters restart too, so each Perform is measured by
    // itself.
    m_bStop = 0;
    m_llBodyBytes = 0;
    m_bBodyTooLarge = false;
    HTTPLibRet ret;
    if (m_szServer == nullptr)
        ret = HTTPLIB_ESERVER;
    else if (m_szPath == nullptr)
        ret = HTTPLIB_EPATH;
    else if (m_pWriteCtx == nullptr)
        ret = HTTPLIB_ENODEST;
    else if (m_szMethod == nullptr ||
             (strcmp(m_szMethod, "GET") != 0 && strcmp(m_szMethod, "POST") != 0 && strcmp(m_szMethod, "HEAD") != 0))
        ret = HTTPLIB_EMETHOD;
    else
        ret = m_pPerformer->Perform(this);
    // This runs after failed checks as well, so header lines never carry over into a later
    // request. The call is virtual, so a derived class can drop its own per-request state here.
    ClearHeaders();
    m_llMaxBody = -1;
    http_trace("CHTTPLib::Perform() <=== ret = %d", ret);
    return ret;
}

HTTPLibRet CHTTPLib::Stop()
{
    // The flag is raised before the performer is told, so StopAsked is already true when the
    // performer reacts.
    m_bStop = 1;
    m_pPerformer->Stop();
    return HTTPLIB_OK;
}

void CHTTPLib::ClearHeaders()
{
    m_lstHeaders.clear();
}

extern "C" {

void *HTTPLibNew(void)
{
    return CAHTTPLib::New();
}

HTTPLibRet HTTPLibSetOption(void *handle, unsigned int option, const void *value)
{
    if (handle == nullptr)
        return HTTPLIB_EVALUE;
    // The handle is cast back to CAHTTPLib, so it must have been made from exactly that pointer
    // type, as HTTPLibNew does. A class that inherits CAHTTPLib along two paths has two such bases
    // at different addresses.
    return static_cast<CAHTTPLib *>(handle)->SetOption(option, value);
}

HTTPLibRet HTTPLibPerform(void *handle)
{
    if (handle == nullptr)
        return HTTPLIB_EVALUE;
    return static_cast<CAHTTPLib *>(handle)->Perform();
}

HTTPLibRet HTTPLibStop(void *handle)
{
    if (handle == nullptr)
        return HTTPLIB_EVALUE;
    return static_cast<CAHTTPLib *>(handle)->Stop();
}

int HTTPLibDelete(void *handle)
{
    // A null handle needs no check, since deleting null does nothing and the result is still 0.
    return CAHTTPLib::Delete(static_cast<CAHTTPLib *>(handle));
}

} // extern "C"
