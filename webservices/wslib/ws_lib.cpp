/*
 * Implements the library object behind the C functions at the end: a table of services indexed by
 * id, the options they read, a pool of HTTP objects, and one cookie kept in memory and in a file
 * of the cache folder. A caller creates a handle, sets options, performs services and deletes the
 * handle. Perform loads the cookie and hands over to the service, which borrows an HTTP object
 * from the pool and reads the options back from here. Separate mutexes cover transfers, the cookie
 * and the pool, so a service can save a cookie while its transfer holds the first.
 */
#include "webservices/wslib/ws_lib.h"

#include "webservices/http/easy_http_lib.h"
#include "webservices/wslib/web_service.h"
#include "webservices/http/ws_trace.h"

#include "webservices/util/atomic_file.h"

#include <vtux/md5.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

using vt_ws::wslib_trace;

namespace {

// A cookie value comes from a server and goes back into a header line: it
// must not be able to end that line.
bool usable_cookie(const char *value, size_t length)
{
    if (length > CWSLib::kMaxCookie)
        return false;
    // Refuses control characters, among them carriage return and line feed, and DEL. The cast
    // matters where char is signed: a byte such as 0xC3 would otherwise be negative, compare below
    // 0x20 and be refused.
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(value[i]) < 0x20 || value[i] == 0x7F)
            return false;
    return true;
}

} // namespace

// Turns the exceptions of construction into a null result, so none of these reach the C caller: an
// int is the code thrown by a constructor, bad_alloc a failed allocation.
CAWSLib *CAWSLib::New()
{
    wslib_trace("CAWSLib::New() ===>");
    try {
        CAWSLib *obj = new CWSLib();
        wslib_trace("CAWSLib::New() <=== pObj = %p", static_cast<void *>(obj));
        return obj;
    } catch (int code) {
        wslib_trace("CAWSLib::New() - exception caught %d", code);
    } catch (const std::bad_alloc &) {
        wslib_trace("CAWSLib::New() - exception caught %d", WSLIB_ENORESOURCES);
    }
    return nullptr;
}

int CAWSLib::Delete(CAWSLib *obj)
{
    wslib_trace("CAWSLib::Delete() ===> pObj = %p", static_cast<void *>(obj));
    delete obj;
    wslib_trace("CAWSLib::Delete() <===");
    return 0;
}

CWSLib::CWSLib()
{
    for (int id = 1; id <= kMaxServiceId; ++id) {
        if (!vt_ws_is_service_id(id))
            continue;
        WSLibRet code = WSLIB_OK;
        m_apServices[id] = vt_ws_make_service(id, this, &code);
        if (code != WSLIB_OK) {
            // The destructor does not run for an object whose constructor throws, so the services
            // made so far are deleted here.
            for (int j = 1; j < id; ++j)
                DestroyService(j);
            throw static_cast<int>(code);
        }
    }
    // The pool starts with three empty slots; AcquireHTTP fills them on demand.
    m_apHTTP.assign(3, nullptr);
}

CWSLib::~CWSLib()
{
    // Services go first: their destructors hand borrowed HTTP objects back through ReleaseHTTP,
    // which needs the pool. The loop after this one deletes what is still in the slots.
    for (int id = 1; id <= kMaxServiceId; ++id)
        DestroyService(id);
    for (CAEasyHTTPLib *&http : m_apHTTP) {
        CAEasyHTTPLib::Delete(http);
        http = nullptr;
    }
}

void CWSLib::DestroyService(int id)
{
    // Deleting a null pointer does nothing, and the slot is nulled afterwards, so an empty or
    // already destroyed id may be passed again.
    delete m_apServices[id];
    m_apServices[id] = nullptr;
}

void CWSLib::ResetOptions()
{
    vt_ws::g_wslib_debug = 0;
    m_iDebug = 0;
    m_szProxy.reset();
    m_szProxyAuth.reset();
    m_szComputerUID.reset();
    m_szComputerUIDMD5[0] = '\0';
    m_sProductId = 0;
    m_uSystemId = m_uDefaultSystemId;
    m_szCacheDir = std::string(".");
    // Only the redirect bit (4) is on; the https bit (1) and the skip-verification bit (2) are
    // off.
    m_dwFlags = 4;
    m_dwAppliedFlags = 0;
    m_szUserAgent = std::string(kDefaultUserAgent);
    m_iConnectTimeout = 10;
    m_iTimeout = 30;
    m_iUpdateFlag = 0;
}

WSLibRet CWSLib::CreateService(int id)
{
    // Waits for a transfer in progress, since CWebService::Perform holds this mutex while it
    // sends.
    std::lock_guard lock(m_mtxPerform);
    // Id 0 stands for no service: it puts the options back to their defaults and leaves the
    // services, the cookie and the HTTP pool as they are.
    if (id == 0) {
        ResetOptions();
        return WSLIB_OK;
    }
    if (id == 5)
        return WSLIB_OK;
    if (id < 1 || id > kMaxServiceId || !vt_ws_is_service_id(id))
        return WSLIB_EOPTION;
    // The old service is deleted before the new one is made, so options set on it are lost and
    // have to be set again.
    DestroyService(id);
    WSLibRet code = WSLIB_OK;
    m_apServices[id] = vt_ws_make_service(id, this, &code);
    return code != WSLIB_OK ? WSLIB_ENORESOURCES : WSLIB_OK;
}

WSLibRet CWSLib::SetOption(unsigned int option, const void *value)
{
    wslib_trace("CWSLib::SetOption() ===> Option=%u, pOptionValue=%p", option, value);
    WSLibRet ret = WSLIB_OK;
    const char *text = static_cast<const char *>(value);
    const int *number = static_cast<const int *>(value);
    try {
        // Tested before the option number, so a null value gives WSLIB_EVALUE even for an unknown
        // option. The type that `value` must point to depends on the option, and nothing here can
        // check it.
        if (value == nullptr) {
            ret = WSLIB_EVALUE;
        } else if (option >= 100 && option <= 1099) {
            // The hundreds select the service, which receives the full option number: 412 goes to
            // service 4. The range 100 to 1099 covers ids 1 to 10.
            int id = static_cast<int>(option / 100);
            if (id <= kMaxServiceId && m_apServices[id] != nullptr)
                ret = m_apServices[id]->ServiceSetOption(option, value);
            else
                ret = WSLIB_EOPTION;
        } else {
            switch (option) {
            case WSLIB_OPT_Debug:
                vt_ws::g_wslib_debug = *number;
                m_iDebug = *number;
                break;
            case WSLIB_OPT_Proxy:
                m_szProxy = text;
                if (strchr(text, ':') == nullptr)
                    ret = WSLIB_EVALUE;
                break;
            case WSLIB_OPT_ProxyAuth:
                m_szProxyAuth = text;
                if (strchr(text, ':') == nullptr)
                    ret = WSLIB_EVALUE;
                break;
            case WSLIB_OPT_ComputerUID:
                m_szComputerUID = text;
                // The digest is what ConfigureHTTP sends as the cuid cookie.
                // WSLIB_OPT_ComputerUIDMD5 writes the same field, so the later of the two calls
                // decides it.
                MD5Buffer(text, strlen(text), m_szComputerUIDMD5);
                wslib_trace("SetOption(): ComputerUID = %s, ComputerUIDMD5 = %s", text, m_szComputerUIDMD5);
                break;
            case WSLIB_OPT_ProductID:
                // Keeps the low 16 bits: 65537 is stored as 1.
                m_sProductId = static_cast<int16_t>(*number & 0xFFFF);
                break;
            case WSLIB_OPT_SystemID:
                m_uSystemId = *static_cast<const unsigned int *>(value);
                if (m_uSystemId >= 27)
                    ret = WSLIB_EVALUE;
                break;
            case WSLIB_OPT_CacheDir:
                m_szCacheDir = text;
                wslib_trace("SetOption(): m_szCacheDir = %s", text);
                break;
            case WSLIB_OPT_Https:
                wslib_trace("CWSLib::SetOption() - WSLIB_OPT_Https Deprecated - use service option instead");
                break;
            case WSLIB_OPT_IgnoreSSL:
                // Changes only the stored bit. A service's HTTP object gets it in ConfigureHTTP,
                // before that service's next transfer.
                m_dwFlags = *number ? (m_dwFlags | 2u) : (m_dwFlags & ~2u);
                break;
            case WSLIB_OPT_Redirect:
                m_dwFlags = *number ? (m_dwFlags | 4u) : (m_dwFlags & ~4u);
                break;
            case WSLIB_OPT_UserAgent: {
                char agent[1024];
                // The current agent is kept in parentheses behind the new text, so repeated calls
                // nest: A, then B, then C gives "C (B (A))". The buffer cuts the result at 1023
                // characters.
                snprintf(agent, sizeof agent, "%s (%s)", text, m_szUserAgent.c_str());
                m_szUserAgent = agent;
                break;
            }
            case WSLIB_OPT_ConnectTimeout:
                m_iConnectTimeout = *number;
                break;
            case WSLIB_OPT_Timeout:
                m_iTimeout = *number;
                break;
            case WSLIB_OPT_ComputerUIDMD5:
                if (strlen(text) != 32) {
                    wslib_trace("SetOption(): computer uid md5 is not 32 [%s]", text);
                    ret = WSLIB_EOPTION;
                    break;
                }
                // Raises the letters a to z to upper case and copies other characters unchanged;
                // only the length has been checked.
                for (int i = 0; i < 32; ++i)
                    m_szComputerUIDMD5[i] = static_cast<char>(
                        text[i] >= 'a' && text[i] <= 'z' ? text[i] - 'a' + 'A' : text[i]);
                m_szComputerUIDMD5[32] = '\0';
                break;
            case WSLIB_OPT_UpdateFlag:
                m_iUpdateFlag = *number;
                break;
            case WSLIB_OPT_CreateService:
                ret = CreateService(*number);
                break;
            case WSLIB_OPT_DeleteService: {
                int id = *number;
                if (id == 5) {
                    ret = WSLIB_OK;
                } else if (id >= 1 && id <= kMaxServiceId && vt_ws_is_service_id(id)) {
                    // As in CreateService, the deletion waits for a running transfer to end.
                    std::lock_guard lock(m_mtxPerform);
                    DestroyService(id);
                } else {
                    ret = WSLIB_EOPTION;
                }
                break;
            }
            default:
                ret = WSLIB_EOPTION;
                break;
            }
        }
    } catch (const std::bad_alloc &) {
        ret = WSLIB_ENORESOURCES;
    }
    wslib_trace("CWSLib::SetOption() <=== ret = %d", ret);
    return ret;
}

std::string CWSLib::CookiePath() const
{
    std::string path = m_szCacheDir;
    path.append("/").append(kCookieFile);
    return path;
}

void CWSLib::LoadCookie()
{
    std::lock_guard lock(m_mtxCookie);
    // An optional without a value means that the file has not been tried yet. Setting it to an
    // empty string below makes this a single attempt, and each failure after that leaves an empty
    // cookie.
    if (m_szCookie)
        return;
    m_szCookie = std::string();
    int fd = open(CookiePath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    // Checked on the open descriptor, so the type and size belong to the file being read. The
    // limit also bounds the allocation that follows.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
        static_cast<size_t>(st.st_size) <= kMaxCookie) {
        std::string value(static_cast<size_t>(st.st_size), '\0');
        size_t got = 0;
        // read may return fewer bytes than asked for, so it is repeated. If the file ends early,
        // the value is cut to the bytes that arrived.
        while (got < value.size()) {
            ssize_t n = read(fd, value.data() + got, value.size() - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        value.resize(got);
        if (usable_cookie(value.data(), value.size()))
            m_szCookie = std::move(value);
    }
    close(fd);
}

void CWSLib::SaveCookie(const char *value)
{
    size_t length = strlen(value);
    if (!usable_cookie(value, length)) {
        wslib_trace("CWSLib::SaveCookie() - cookie refused (%zu bytes)", length);
        return;
    }
    std::lock_guard lock(m_mtxCookie);
    // Memory is updated before the file, so later requests of this object send the new cookie even
    // when writing it fails.
    m_szCookie = std::string(value, length);
    // Written to a temporary file in the same folder and renamed over the
    // old one, so that a reader never sees half a cookie.
    AtomicFile file(CookiePath().c_str());
    // After a failed open or a short write Commit is not reached.
    if (file.stream() == nullptr || fwrite(value, 1, length, file.stream()) != length)
        return;
    file.Commit(0640);
}

std::string CWSLib::Cookie()
{
    std::lock_guard lock(m_mtxCookie);
    return m_szCookie.value_or(std::string());
}

WSLibRet CWSLib::Perform(int service)
{
    // Has to come before the service runs, because ConfigureHTTP takes the cookie from memory
    // through Cookie(). It reads the file only on the first call.
    LoadCookie();
    wslib_trace("CWSLib::Perform() ===> Service=%d", service);
    WSLibRet ret = WSLIB_OK;
    // An id outside the table runs nothing and returns WSLIB_OK, unlike an empty slot inside it.
    if (service >= 1 && service <= kMaxServiceId) {
        // An id without a service object (not a service, or deleted) has
        // nothing to run.
        if (m_apServices[service] != nullptr)
            ret = m_apServices[service]->Perform();
        else
            ret = WSLIB_EOPTION;
    }
    wslib_trace("CWSLib::Perform() <=== ret = %d", ret);
    m_dwAppliedFlags = m_dwFlags;
    return ret;
}

WSLibRet CWSLib::Stop(int service)
{
    wslib_trace("CWSLib::Stop() ===> Service=%d", service);
    WSLibRet ret = WSLIB_OK;
    // No library lock is taken here: CWebService::Stop must set its flag before it waits for the
    // perform mutex, or a running transfer would not be cut short.
    if (service >= 1 && service <= kMaxServiceId)
        ret = m_apServices[service] != nullptr ? m_apServices[service]->Stop() : WSLIB_EOPTION;
    wslib_trace("CWSLib::Stop() <=== ret = %d", ret);
    return ret;
}

// Lends an HTTP object from the first free slot. The pool remains its owner, and the borrower
// gives it back through ReleaseHTTP.
CAEasyHTTPLib *CWSLib::AcquireHTTP(WSLibRet *code)
{
    std::lock_guard lock(m_mtxHTTP);
    try {
        size_t slot = 0;
        while (slot < m_apHTTP.size() && m_apHTTP[slot] != nullptr)
            ++slot;
        // With three slots in use the search stops at 3, the pool grows to six, and slot 3 is the
        // first of the new null entries.
        if (slot == m_apHTTP.size())
            m_apHTTP.resize(m_apHTTP.size() + 3, nullptr);
        m_apHTTP[slot] = CAEasyHTTPLib::New();
        if (m_apHTTP[slot] == nullptr && code)
            *code = WSLIB_ENORESOURCES;
        return m_apHTTP[slot];
    } catch (const std::bad_alloc &) {
        if (code)
            *code = WSLIB_ENORESOURCES;
        return nullptr;
    }
}

// Deletes the object and frees its slot for the next AcquireHTTP. The caller's pointer is taken by
// reference and nulled too; a null or unknown pointer gives -1.
int CWSLib::ReleaseHTTP(CAEasyHTTPLib *&obj)
{
    std::lock_guard lock(m_mtxHTTP);
    for (CAEasyHTTPLib *&slot : m_apHTTP) {
        if (slot != nullptr && slot == obj) {
            CAEasyHTTPLib::Delete(slot);
            slot = nullptr;
            obj = nullptr;
            return 0;
        }
    }
    return -1;
}

extern "C" {

void *WSLibNew(void)
{
    // The handle is a CAWSLib pointer turned into void, so the functions below must cast it back
    // to exactly that type, not to CWSLib.
    return CAWSLib::New();
}

WSLibRet WSLibSetOption(void *handle, unsigned int option, const void *value)
{
    if (handle == nullptr)
        return WSLIB_EPARAM;
    return static_cast<CAWSLib *>(handle)->SetOption(option, value);
}

WSLibRet WSLibPerform(void *handle, int service)
{
    if (handle == nullptr)
        return WSLIB_EPARAM;
    return static_cast<CAWSLib *>(handle)->Perform(service);
}

WSLibRet WSLibStop(void *handle, int service)
{
    if (handle == nullptr)
        return WSLIB_EPARAM;
    return static_cast<CAWSLib *>(handle)->Stop(service);
}

int WSLibDelete(void *handle)
{
    // Needs no null check, as deleting a null pointer does nothing; the result is 0 either way.
    return CAWSLib::Delete(static_cast<CAWSLib *>(handle));
}

} // extern "C"
