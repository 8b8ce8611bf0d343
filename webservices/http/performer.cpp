/*
 * Runs one request object at a time over a reused libcurl easy handle and turns the outcome into
 * an HTTPLib code. Perform() owns the header list while PerformTransfer() copies the request's
 * settings to the handle, builds the URL and calls curl_easy_perform(). During that call libcurl
 * comes back through the static callbacks: those for body, header lines and rewinding get the
 * request object, ProgressFn gets the performer, which holds the stall clock. A callback that
 * breaks the transfer off leaves the reason in a flag or in StopAsked(), where MapCurlError()
 * looks for it; a completed transfer goes through MapStatus(). The performers share libcurl's
 * global state, set up by the first and torn down with the last.
 */
#include "webservices/http/performer.h"

#include "core/base/clock.h"
#include "core/base/ownership.h"
#include "webservices/http/http_lib.h"
#include "webservices/http/ws_trace.h"

#include <cstdio>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

using vt_ws::http_trace;

namespace {

// libcurl's global state. Creating and destroying performers is meant to be
// serialised by the callers; the mutex only keeps a careless caller from
// corrupting the count.
std::mutex g_curl_mutex;
// True from a successful curl_global_init() to the matching curl_global_cleanup(); read and
// written under g_curl_mutex.
bool g_bCurlInit = false;
// Counts fully built performers. A constructor that throws has not raised it, and no destructor
// runs for that object, so the count stays balanced.
int g_iPerformers = 0;

const char kDefaultUserAgent[] = "RAZEVavEde $Revision: 1026 $";
constexpr long kMaxRedirections = 30;

// libcurl hands over header lines without a terminating NUL, so the length is tested before
// strncasecmp() may look at n bytes.
bool starts_with_nocase(const char *s, size_t len, const char *prefix)
{
    size_t n = strlen(prefix);
    return len >= n && strncasecmp(s, prefix, n) == 0;
}

// The value of a "Content-Length" header line, or -1 when it is not one.
curl_off_t content_length_of(const std::string &line)
{
    static const char name[] = "Content-Length:";
    if (strncasecmp(line.c_str(), name, sizeof name - 1) != 0)
        return -1;
    const char *p = line.c_str() + sizeof name - 1;
    while (*p == ' ' || *p == '\t')
        ++p;
    curl_off_t v = 0;
    // At least one digit is required: a name with no value gives -1, not a length of 0.
    if (*p < '0' || *p > '9')
        return -1;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Tested before multiplying, so that v * 10 + 9 cannot overflow. With a 64-bit curl_off_t
        // the last v let through is 922337203685477579; anything larger gives -1 instead of
        // wrapping.
        if (v > (std::numeric_limits<curl_off_t>::max() - 9) / 10)
            return -1;
        v = v * 10 + (*p - '0');
    }
    // Only blanks and the line end may follow the digits: "Content-Length: 12\r\n" gives 12,
    // "Content-Length: 12 x" gives -1, and PerformTransfer() then treats the line as an ordinary
    // header.
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        ++p;
    return *p == '\0' ? v : -1;
}

} // namespace

// Turns the constructor's int codes and a failed new into null, so callers test the pointer; the
// code itself is only traced.
CAPerformer *CAPerformer::CAPerformerNew()
{
    try {
        return new CCURLPerformer();
    } catch (int code) {
        http_trace("CAPerformer::CAPerformerNew() - exception caught %d", code);
    } catch (const std::bad_alloc &) {
        http_trace("CAPerformer::CAPerformerNew() - exception caught %d", HTTPLIB_ENORESOURCES);
    }
    return nullptr;
}

void CAPerformer::CAPerformerDelete(CAPerformer *performer)
{
    delete performer;
}

// Takes the global state, the easy handle and the URL buffer in that order. The destructor does
// not run after a throw, so each failure gives back by hand what was taken before it.
CCURLPerformer::CCURLPerformer()
{
    http_trace("CCURLPerformer::CCURLPerformer() ===>");
    std::lock_guard lock(g_curl_mutex);
    if (!g_bCurlInit) {
        g_bCurlInit = true;
        if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
            g_bCurlInit = false;
            throw 1;
        }
    }
    m_pCurl = curl_easy_init();
    if (m_pCurl == nullptr) {
        // With other performers alive their handles still depend on the global state, so it is
        // undone only at a count of 0.
        if (g_iPerformers == 0) {
            curl_global_cleanup();
            g_bCurlInit = false;
        }
        throw 1;
    }
    m_szUrl = static_cast<char *>(malloc(1024));
    if (m_szUrl == nullptr) {
        curl_easy_cleanup(m_pCurl);
        if (g_iPerformers == 0) {
            curl_global_cleanup();
            g_bCurlInit = false;
        }
        throw HTTPLIB_ENORESOURCES;
    }
    m_uUrlSize = 1024;
    m_bTimedOut = 0;
    ++g_iPerformers;
    http_trace("CCURLPerformer::CCURLPerformer() <===");
}

CCURLPerformer::~CCURLPerformer()
{
    http_trace("CCURLPerformer::~CCURLPerformer() ===>");
    {
        // The easy handle has to go before curl_global_cleanup(). Both happen under the lock, so a
        // constructor on another thread cannot find the flag set while the state is being torn
        // down.
        std::lock_guard lock(g_curl_mutex);
        curl_easy_cleanup(m_pCurl);
        if (--g_iPerformers == 0) {
            curl_global_cleanup();
            g_bCurlInit = false;
        }
    }
    free(m_szUrl);
    http_trace("CCURLPerformer::~CCURLPerformer() <===");
}

int CCURLPerformer::Reset()
{
    http_trace("CCURLPerformer::Reset() ===>");
    Stop();
    http_trace("CCURLPerformer::Reset() <===");
    return 0;
}

int CCURLPerformer::Stop()
{
    http_trace("CCURLPerformer::Stop() ===>");
    http_trace("CCURLPerformer::Stop() <===");
    return 0;
}

// 206 is a success because it answers a request for a range. A status without a case, such as 204
// or a 302 that was not followed, becomes HTTPLIB_EHTTP.
int CCURLPerformer::MapStatus(int status)
{
    switch (status) {
    case 200:
    case 206:
        return HTTPLIB_OK;
    case 202:
        return HTTPLIB_E202;
    case 400:
        return HTTPLIB_E400;
    case 403:
        return HTTPLIB_E403;
    case 404:
        return HTTPLIB_E404;
    default:
        return HTTPLIB_EHTTP;
    }
}

int CCURLPerformer::MapCurlError(CURLcode code, const CHTTPLib *pObj)
{
    switch (code) {
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
        return HTTPLIB_ENORESOURCES;
    case CURLE_URL_MALFORMAT:
        return HTTPLIB_EPATH;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HTTPLIB_EPROXY;
    case CURLE_COULDNT_RESOLVE_HOST:
        return HTTPLIB_ESERVER;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
        return HTTPLIB_ECONNECT;
    case CURLE_HTTP_RETURNED_ERROR:
        return HTTPLIB_EHTTP;
    // WriteFn has only a short count to report a stop, a passed bound and a failing sink. The stop
    // is tested first, so a stopped transfer is not reported as too large.
    case CURLE_WRITE_ERROR:
        if (pObj && pObj->StopAsked())
            return HTTPLIB_ESTOPPED;
        return pObj && pObj->m_bBodyTooLarge ? HTTPLIB_ETOOLARGE : HTTPLIB_EWRITE;
    case CURLE_FILESIZE_EXCEEDED:
        // The owner's header callback may have stopped the transfer first
        // (a refused resume restarts from byte 0): the stop decides.
        return pObj && pObj->StopAsked() ? HTTPLIB_ESTOPPED : HTTPLIB_ETOOLARGE;
    case CURLE_READ_ERROR:
        return HTTPLIB_EREAD;
    case CURLE_OPERATION_TIMEDOUT:
        return HTTPLIB_ETIMEOUT;
    case CURLE_ABORTED_BY_CALLBACK:
        // ProgressFn returns 1 both for a stall and for a stop; this flag tells them apart and is
        // cleared once read. The abort from ReadFn also ends up here, with the flag at 0, as a
        // stop.
        if (m_bTimedOut) {
            m_bTimedOut = 0;
            return HTTPLIB_ETIMEOUT;
        }
        return HTTPLIB_ESTOPPED;
    case CURLE_GOT_NOTHING:
        return HTTPLIB_EEMPTY;
    case CURLE_SEND_ERROR:
        return HTTPLIB_ESEND;
    case CURLE_RECV_ERROR:
        return HTTPLIB_ERECV;
    case CURLE_LOGIN_DENIED:
        return HTTPLIB_ELOGIN;
    default:
        return HTTPLIB_EFAILED;
    }
}

int CCURLPerformer::Perform(CHTTPLib *pO)
{
    http_trace("CCURLPerformer::Perform() ===> pObj = %p", static_cast<void *>(pO));
    // libcurl does not copy the list given to CURLOPT_HTTPHEADER. Owned here, outside
    // PerformTransfer(), it outlives the transfer and is freed whichever way that method returns.
    vt::c_ptr<curl_slist, curl_slist_free_all> headers;
    int ret = PerformTransfer(pO, vt::out(headers));
    // The request belongs to the caller and may be gone before the next transfer, so no pointer to
    // it is kept.
    m_pObj = nullptr;
    return ret;
}

int CCURLPerformer::PerformTransfer(CHTTPLib *pO, curl_slist **headers)
{
    if (pO->m_bReset || m_pCurl == nullptr) {
        pO->m_bReset = 0;
        Reset();
    }
    if (m_pCurl == nullptr)
        return HTTPLIB_ENORESOURCES;

    CURLcode code = CURLE_OK;
    auto fail = [&](CURLcode c) {
        http_trace("CCURLPerformer::Perform() <=== exception catched (uCode = %d)", static_cast<int>(c));
        return MapCurlError(c, pO);
    };
// curl_easy_setopt() is variadic, so the value must already have the type the option expects,
// hence the 1L and the casts. A failure returns from PerformTransfer() at once. The do/while makes
// it a single statement, as the unbraced if/else pairs below need.
#define VT_SETOPT(label, option, value)                                          \
    do {                                                                         \
        http_trace("CCURLPerformer::Perform() - [setting] %s", label);           \
        if ((code = curl_easy_setopt(m_pCurl, option, value)) != CURLE_OK)       \
            return fail(code);                                                   \
    } while (0)

    VT_SETOPT("WriteFn", CURLOPT_WRITEFUNCTION, &CCURLPerformer::WriteFn);
    VT_SETOPT("WriteFnCtx", CURLOPT_WRITEDATA, static_cast<void *>(pO));
    VT_SETOPT("ReadFn", CURLOPT_READFUNCTION, &CCURLPerformer::ReadFn);
    VT_SETOPT("ReadFnCtx", CURLOPT_READDATA, static_cast<void *>(pO));
    VT_SETOPT("SeekFn", CURLOPT_SEEKFUNCTION, &CCURLPerformer::SeekFn);
    VT_SETOPT("SeekFnCtx", CURLOPT_SEEKDATA, static_cast<void *>(pO));
    VT_SETOPT("HeaderFn", CURLOPT_HEADERFUNCTION, &CCURLPerformer::HeaderFn);
    VT_SETOPT("HeaderFnCtx", CURLOPT_HEADERDATA, static_cast<void *>(pO));
    // Keeps libcurl from using signals for its time-outs, which would affect the whole process and
    // its other threads.
    VT_SETOPT("NoSignal", CURLOPT_NOSIGNAL, 1L);
    // libcurl leaves progress reports off by default; without this 0 it would not call ProgressFn.
    VT_SETOPT("NoProgress", CURLOPT_NOPROGRESS, 0L);
    VT_SETOPT("ProgressFn", CURLOPT_XFERINFOFUNCTION, &CCURLPerformer::ProgressFn);
    VT_SETOPT("ProgressFnCtx", CURLOPT_XFERINFODATA, static_cast<void *>(this));
    // The status-line handling expects HTTP/1.1, and only plain HTTP and
    // HTTPS may be used, also after a redirection.
    VT_SETOPT("Http Version 1.1", CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    VT_SETOPT("Protocols", CURLOPT_PROTOCOLS_STR, "http,https");
    VT_SETOPT("Redirect Protocols", CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    VT_SETOPT("Max Redirections", CURLOPT_MAXREDIRS, kMaxRedirections);

    bool post = false;
    if (strcmp(pO->m_szMethod, "GET") == 0) {
        VT_SETOPT("Http Method GET", CURLOPT_HTTPGET, 1L);
    } else if (strcmp(pO->m_szMethod, "POST") == 0) {
        post = true;
        VT_SETOPT("Http Method POST", CURLOPT_POST, 1L);
        // With no field buffer libcurl fetches the POST body through ReadFn. Its size is set
        // further down.
        VT_SETOPT("Http Post Fields to NULL", CURLOPT_POSTFIELDS, static_cast<const char *>(nullptr));
    } else if (strcmp(pO->m_szMethod, "HEAD") == 0) {
        VT_SETOPT("Http Method HEAD", CURLOPT_NOBODY, 1L);
    }

    size_t need = strlen(pO->m_szServer) + strlen(pO->m_szPath) + 12;
    if (need > m_uUrlSize) {
        size_t size = (need + 1023) / 1024 * 1024;
        free(m_szUrl);
        m_szUrl = static_cast<char *>(malloc(size));
        if (m_szUrl == nullptr) {
            // The next request needs at least 12 bytes, so a size of 0 makes it allocate again
            // instead of writing through the null pointer.
            m_uUrlSize = 0;
            return HTTPLIB_ENORESOURCES;
        }
        m_uUrlSize = size;
    }
    snprintf(m_szUrl, m_uUrlSize, (pO->m_dwFlags & HTTP_FLAG_HTTPS) ? "https://%s/%s" : "http://%s/%s",
             pO->m_szServer, pO->m_szPath);
    // libcurl copies this string, so the buffer can be rewritten for the next request.
    VT_SETOPT("URL", CURLOPT_URL, m_szUrl);

    // The handle keeps what an earlier request of the object set: without a
    // proxy or credentials now, they are taken off again, so that a removed
    // proxy is not used and removed credentials are not sent any more.
    if (pO->m_szHttpAuth) {
        VT_SETOPT("Http Auth", CURLOPT_USERPWD, pO->m_szHttpAuth);
        // With CURLAUTH_ANY libcurl first learns which methods the server offers, so a request may
        // take more than one round.
        VT_SETOPT("Http Auth Method to ANY", CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    } else {
        VT_SETOPT("No Http Auth", CURLOPT_USERPWD, static_cast<const char *>(nullptr));
    }
    if (pO->m_szProxy) {
        VT_SETOPT("Proxy", CURLOPT_PROXY, pO->m_szProxy);
    } else {
        VT_SETOPT("No Proxy", CURLOPT_PROXY, static_cast<const char *>(nullptr));
    }
    if (pO->m_szProxy && pO->m_szProxyAuth) {
        VT_SETOPT("Proxy Auth", CURLOPT_PROXYUSERPWD, pO->m_szProxyAuth);
        VT_SETOPT("Proxy Auth Method to ANY", CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    } else {
        VT_SETOPT("No Proxy Auth", CURLOPT_PROXYUSERPWD, static_cast<const char *>(nullptr));
    }

    // The header list: "Expect:" keeps libcurl from waiting for a
    // "100-continue"; each line is preceded by its bare name, which removes
    // libcurl's own header of that name.
    auto append = [&](const char *line) {
        // A failed append returns null and leaves the old list intact. *headers changes only on
        // success, so Perform() can still free what was built.
        curl_slist *next = curl_slist_append(*headers, line);
        if (next == nullptr)
            return false;
        *headers = next;
        return true;
    };
    if (!append("Expect:"))
        return HTTPLIB_ENORESOURCES;
    if (pO->m_lstHeaders.empty())
        VT_SETOPT("User-Agent", CURLOPT_USERAGENT, kDefaultUserAgent);
    // Stays 0 for a POST without a usable Content-Length line, which then announces an empty body.
    // Of several such lines the last one counts.
    curl_off_t post_size = 0;
    for (const std::string &line : pO->m_lstHeaders) {
        // Without a colon there is no header name to replace, so the line is dropped.
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // A POST body's size goes to libcurl itself, which then writes the
        // Content-Length line (also as 0 while it negotiates authentication).
        curl_off_t length = post ? content_length_of(line) : -1;
        if (length >= 0) {
            post_size = length;
            continue;
        }
        std::string name = line.substr(0, colon + 1);
        if (!append(name.c_str()) || !append(line.c_str()))
            return HTTPLIB_ENORESOURCES;
    }
    if (!append("Connection: Keep-Alive"))
        return HTTPLIB_ENORESOURCES;
    VT_SETOPT("Header", CURLOPT_HTTPHEADER, *headers);
    if (post)
        VT_SETOPT("Post Size", CURLOPT_POSTFIELDSIZE_LARGE, post_size);

    if (pO->m_dwFlags & HTTP_FLAG_IGNORE_SSL) {
        VT_SETOPT("Ignore SSL Verify Peer", CURLOPT_SSL_VERIFYPEER, 0L);
        VT_SETOPT("Ignore SSL Verify Host", CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        VT_SETOPT("SSL Verify Peer", CURLOPT_SSL_VERIFYPEER, 1L);
        VT_SETOPT("SSL Verify Host", CURLOPT_SSL_VERIFYHOST, 2L);
    }
    if (pO->m_dwFlags & HTTP_FLAG_REDIRECT)
        VT_SETOPT("Allow Http Redirection", CURLOPT_FOLLOWLOCATION, 1L);
    else
        VT_SETOPT("Deny Http Redirection", CURLOPT_FOLLOWLOCATION, 0L);
    // Decides whether the connection is kept for a later request; the Keep-Alive line above is
    // sent either way.
    if (pO->m_dwFlags & HTTP_FLAG_KEEPALIVE)
        VT_SETOPT("Allow Http Keep Alive", CURLOPT_FORBID_REUSE, 0L);
    else
        VT_SETOPT("Deny Http Keep Alive", CURLOPT_FORBID_REUSE, 1L);

    // Whole seconds, rounded down: 2500 ms becomes 2.
    VT_SETOPT("Connect Timeout", CURLOPT_CONNECTTIMEOUT, static_cast<long>(pO->m_iConnectTimeout / 1000));
    // Less than 1 byte per second over the time below ends in CURLE_OPERATION_TIMEDOUT, which maps
    // to the same HTTPLIB_ETIMEOUT as a stall found by ProgressFn.
    VT_SETOPT("IO Low Speed", CURLOPT_LOW_SPEED_LIMIT, 1L);
    VT_SETOPT("IO Low Speed Time", CURLOPT_LOW_SPEED_TIME, static_cast<long>(pO->m_iIOTimeout / 1000));
    // A body announced beyond the bound is refused before any of it is
    // written; one that brings more than it announced (or announces
    // nothing) is cut where it passes the bound, in WriteFn.
    VT_SETOPT("Max Body", CURLOPT_MAXFILESIZE_LARGE,
              static_cast<curl_off_t>(pO->m_llMaxBody >= 0 ? pO->m_llMaxBody : 0));
#undef VT_SETOPT

    // The stall state starts afresh for each transfer. libcurl counts bytes from 0 again, so old,
    // higher totals would hide new progress, and an old time would count the pause between two
    // requests as a stall.
    m_pObj = pO;
    m_tLastProgress = vt_clock::steady_ms();
    m_dLastDownload = 0.0;
    m_dLastUpload = 0.0;
    m_bTimedOut = 0;
    http_trace("CCURLPerformer::Perform() - [setting] %s", "Performing ...");
    code = curl_easy_perform(m_pCurl);
    if (code != CURLE_OK)
        return fail(code);
    http_trace("CCURLPerformer::Perform() <=== pO->m_iHttpResponseCode = %d", pO->m_iHttpResponseCode);
    // HeaderFn stored this status; after redirections or authentication rounds it is that of the
    // last response.
    return MapStatus(pO->m_iHttpResponseCode);
}

size_t CCURLPerformer::WriteFn(char *data, size_t size, size_t count, void *obj)
{
    CHTTPLib *pO = static_cast<CHTTPLib *>(obj);
    // Nothing past the bound reaches the sink: a server that never ends its
    // body cannot make the object write without end.
    long long n = static_cast<long long>(size * count);
    // Subtracting keeps the test free of overflow. With a bound of 100 and 90 bytes passed on, a
    // chunk of 10 is accepted and one of 11 is refused whole. A bound of 0 means "no limit" to
    // CURLOPT_MAXFILESIZE_LARGE, so it takes effect here, at the first byte; a negative one
    // switches the test off.
    if (pO->m_llMaxBody >= 0 && n > pO->m_llMaxBody - pO->m_llBodyBytes) {
        pO->m_bBodyTooLarge = true;
        return 0;
    }
    pO->m_llBodyBytes += n;
    size_t r;
    if (pO->m_lpfnWriteFn)
        r = pO->m_lpfnWriteFn(data, size, count, pO->m_pWriteCtx);
    else
        r = fwrite(data, size, count, static_cast<FILE *>(pO->m_pWriteCtx));
    // A result other than the chunk's size makes libcurl fail with CURLE_WRITE_ERROR. The chunk
    // has already gone to the sink when the stop is seen here.
    return pO->StopAsked() ? 0 : r;
}

size_t CCURLPerformer::ReadFn(char *buffer, size_t size, size_t count, void *obj)
{
    CHTTPLib *pO = static_cast<CHTTPLib *>(obj);
    // Returning 0 would mean the end of the body, so a stop needs the abort code.
    if (pO->StopAsked())
        return CURL_READFUNC_ABORT;
    if (pO->m_lpfnReadFn)
        return pO->m_lpfnReadFn(buffer, size, count, pO->m_pReadCtx);
    if (pO->m_pReadCtx)
        return fread(buffer, size, count, static_cast<FILE *>(pO->m_pReadCtx));
    return 0;
}

int CCURLPerformer::SeekFn(void *obj, curl_off_t offset, int origin)
{
    CHTTPLib *pO = static_cast<CHTTPLib *>(obj);
    // Only a rewind to the very start is offered, which is what sending the whole body again
    // takes.
    if (offset == 0 && origin == SEEK_SET && pO->RewindBody())
        return CURL_SEEKFUNC_OK;
    return CURL_SEEKFUNC_CANTSEEK;
}

size_t CCURLPerformer::HeaderFn(char *line, size_t size, size_t count, void *obj)
{
    CHTTPLib *pO = static_cast<CHTTPLib *>(obj);
    size_t len = size * count;
    bool status_line = false;
    // "HTTP/1.1 200" is 12 characters long, with the status code starting at index 9.
    if (len >= 12 && starts_with_nocase(line, len, "HTTP/1.")) {
        status_line = true;
        int status = 0;
        // Ending before index 18 allows nine digits at most, which fit an int. Each response
        // brings its own status line, so a later status replaces an earlier one.
        for (size_t i = 9; i < len && i < 18 && line[i] >= '0' && line[i] <= '9'; ++i)
            status = status * 10 + (line[i] - '0');
        pO->m_iHttpResponseCode = status;
    }
    if (pO->m_lpfnHeaderFn) {
        // The blank line that closes a header block has no colon and is not passed to the owner; a
        // status line is passed even without one.
        bool has_colon = false;
        for (size_t i = 0; i < len && line[i] != '\0'; ++i) {
            if (line[i] == ':') {
                has_colon = true;
                break;
            }
        }
        if (status_line || has_colon)
            pO->m_lpfnHeaderFn(line, len, pO->m_pHeaderCtx);
    }
    // The full length is returned whatever the owner's callback did; a stop it asks for is picked
    // up by the other callbacks.
    return len;
}

int CCURLPerformer::ProgressFn(void *performer, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    CCURLPerformer *self = static_cast<CCURLPerformer *>(performer);
    int64_t now = vt_clock::steady_ms();
    double down = static_cast<double>(dlnow), up = static_cast<double>(ulnow);
    // Growth in either direction counts as progress, so a long upload with no reply yet is not a
    // stall.
    if (down > self->m_dLastDownload || up > self->m_dLastUpload) {
        self->m_dLastDownload = down;
        self->m_dLastUpload = up;
        self->m_tLastProgress = now;
    }
    // The time-out counts in whole seconds (one below 1000 ms is 0: at once).
    if (now - self->m_tLastProgress >= int64_t{self->m_pObj->m_iIOTimeout / 1000} * 1000) {
        // With m_iIOTimeout at 2500 this is reached after 2000 ms without growth. The flag has to
        // be set before returning, because libcurl itself reports only an abort.
        self->m_bTimedOut = 1;
        return 1;
    }
    // Polled here as well, so that a stop is noticed while no body data flows.
    if (self->m_pObj->StopAsked())
        return 1;
    return 0;
}
