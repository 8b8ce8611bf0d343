/*
 * Submits files to a server in two passes: a check that sends descriptions only, and a perform
 * that also uploads archives. Each item set as an option is validated, its files are zipped into
 * the cache directory, and its record joins one of two lists that never mix in a batch.
 * ServiceInit builds the request from the phase, the list in use and, for crash reports, the
 * current index. Items and protocol must be set before a pass. Reset ends a batch, clearing the
 * lists and the protocol, while server and path prefix stay.
 */
#include "webservices/reports/submit.h"

#include "core/base/clock.h"
#include "webservices/http/easy_http_lib.h"
#include "webservices/http/ws_trace.h"
#include "webservices/reports/report_fields.h"
#include "webservices/util/ws_util.h"
#include "webservices/wslib/ws_lib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>

using vt_ws::wslib_trace;

namespace {

// Place names handed to Trace. They are plain text that nothing checks against the declarations,
// so their parameter lists may differ from the real ones.
const char kSetOption[] = "virtual WSLibRet CWSSubmit::ServiceSetOption(int, const void*)";
const char kPrimary[] = "WSLibRet CWSSubmit::SetPrimaryOptions()";
const char kInit[] = "virtual WSLibRet CWSSubmit::ServiceInit()";
const char kCheckFiles[] = "WSLibRet CWSSubmit::CheckFileExistence(CWSSubmit::_SubmitPaths*)";
const char kCreate[] = "WSLibRet CWSSubmit::CreateArchive(CWSSubmit::_SubmitPaths*, char*)";

// Archive names are random; a name taken already is never reused.
constexpr int kNameAttempts = 16;
// Longest form value of a virus-information item.
constexpr size_t kMaxFormValue = 1023;

// Only upper-case letters pass, so callers run the text through upper first. An empty string
// passes too, which is why the length has to be tested separately.
bool hex_digits(const std::string &s)
{
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// Changes ASCII letters only and does not depend on the locale; other bytes stay as they are.
std::string upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool given(const char *text)
{
    return text != nullptr && *text != '\0';
}

} // namespace

CWSSubmit::CWSSubmit(CWSLib *lib) : CWebService(lib)
{
    Reset(true);
}

CWSSubmit::~CWSSubmit()
{
    Reset();
}

void CWSSubmit::Trace(const char *where, const char *format, ...) const
{
    va_list ap;
    va_start(ap, format);
    TraceLine(where, " ", format, ap);
    va_end(ap);
}

std::string CWSSubmit::CacheFile(const char *name) const
{
    return m_pLib->m_szCacheDir + "/" + name;
}

std::string CWSSubmit::ArchivePath(const std::string &name) const
{
    return CacheFile(name.c_str());
}

// Adding one to the index instead of subtracting one from the size keeps an empty list from
// wrapping around: it counts as being at the last item. With three reports, index 2 is the last.
bool CWSSubmit::LastCrashItem() const
{
    return m_uCurrentCrash + 1 >= m_lstCrashReports.size();
}

// Returns the object to an empty batch in its check phase. The keep flags are read before they are
// cleared, so they cover one batch only and must be set again for the next. The protocol is
// dropped as well, and ServiceInit refuses to run until a new one is set.
void CWSSubmit::Reset(bool at_construction)
{
    m_iLoops = 0;
    m_iPhase = kCheck;
    m_iKind = kNone;
    m_iSelected = m_iCrashSelected = m_iSubmitted = 0;
    m_uCurrentCrash = 0;
    srand(static_cast<unsigned>(vt_clock::now()));
    m_szMethod = "POST";
    m_szProtocol.reset();
    // A new object has no archives yet, and a reply file in the cache directory is not its own to
    // delete.
    if (!at_construction) {
        if (!(m_iKeep & kKeepArchives)) {
            for (const auto &item : m_lstVirusInfo)
                unlink(ArchivePath(item.archive).c_str());
            for (const auto &item : m_lstCrashReports)
                unlink(ArchivePath(item.archive).c_str());
        }
        if (!(m_iKeep & kKeepReply))
            unlink(CacheFile("WSSubmit.dat").c_str());
    }
    m_lstVirusInfo.clear();
    m_lstCrashReports.clear();
    m_iKeep = 0;
}

// Unset slots are skipped, but a slot that is set must hold a non-empty path that stat can reach,
// and at least one slot must be set. The first bad slot ends the check; the trace counts slots
// from 1.
WSLibRet CWSSubmit::CheckFileExistence(const _SubmitPaths &paths)
{
    bool any = false;
    for (int i = 0; i < WSSUBMIT_PATHS; ++i) {
        if (!paths.path[i])
            continue;
        if (paths.path[i]->empty())
            return WSLIB_EVALUE;
        struct stat st;
        if (stat(paths.path[i]->c_str(), &st) != 0) {
            Trace(kCheckFiles, "File (number %d) can not be accessed", i + 1);
            return WSSUBMIT_EFILE;
        }
        any = true;
    }
    if (!any) {
        Trace(kCheckFiles, "Path list is empty");
        return WSSUBMIT_ENOPATHS;
    }
    return WSLIB_OK;
}

// Fills out while checking, so after a failure it may be half filled and must be thrown away.
// ServiceSetOption passes a local item for that reason.
WSLibRet CWSSubmit::CheckVirusInfo(const WSSubmitVirusInfo &in, VirusInfo &out)
{
    if (in.m_szDigest == nullptr || in.m_szText == nullptr)
        return WSLIB_EVALUE;
    out.digest = upper(in.m_szDigest);
    out.number = in.m_uNumber;
    out.text = in.m_szText;
    // The request value joins digest, number and text with spaces, and none of the three may be
    // missing.
    if (out.digest.size() != 32 || out.text.empty() || out.number == 0)
        return WSLIB_EVALUE;
    for (int i = 0; i < WSSUBMIT_PATHS; ++i)
        if (in.m_aszPaths[i])
            out.paths.path[i] = in.m_aszPaths[i];
    return CheckFileExistence(out.paths);
}

WSLibRet CWSSubmit::CheckCrashReport(const WSSubmitCrashReport &in, CrashReport &out)
{
    // These six texts are required. The e-mail address is optional and is copied further down only
    // when it is given.
    if (!given(in.m_szExceptionCode) || !given(in.m_szExceptionAddress) || !given(in.m_szApplicationFileName) ||
        !given(in.m_szProductName) || !given(in.m_szComponentName) || !given(in.m_szVersionName))
        return WSLIB_EVALUE;
    // Upper case comes first because hex_digits refuses small letters: "c0000005" is stored as
    // "C0000005" and passes as a code of 8 digits. An address may have 8 or 16 digits.
    out.code = upper(in.m_szExceptionCode);
    out.address = upper(in.m_szExceptionAddress);
    if ((out.address.size() != 8 && out.address.size() != 16) || !hex_digits(out.address) ||
        out.code.size() != 8 || !hex_digits(out.code))
        return WSLIB_EVALUE;
    out.application = in.m_szApplicationFileName;
    out.product = in.m_szProductName;
    out.component = in.m_szComponentName;
    out.version = in.m_szVersionName;
    if (in.m_szEmail)
        out.email = in.m_szEmail;
    for (int i = 0; i < WSSUBMIT_PATHS; ++i)
        if (in.m_aszPaths[i])
            out.paths.path[i] = in.m_aszPaths[i];
    return CheckFileExistence(out.paths);
}

// On success name holds the bare file name without its directory; ArchivePath adds that when it is
// needed. Failures after the file was made delete it again, so no partial archive stays behind.
WSLibRet CWSSubmit::CreateArchive(const _SubmitPaths &paths, const char *prefix, std::string &name)
{
    // The archive is made under a name that did not exist, so that it is
    // never written through another file or a link someone placed there.
    std::string path;
    bool made = false;
    for (int attempt = 0; attempt < kNameAttempts && !made; ++attempt) {
        char text[64];
        // The two five-digit numbers stand together without a separator: 123, 4567 and 89 with the
        // prefix "VTQ" give "VTQ_1234567_89".
        snprintf(text, sizeof text, "%s_%d%d_%d", prefix, rand() % 100000, rand() % 100000, rand() % 10000);
        name = text;
        path = ArchivePath(name);
        // O_EXCL makes the open fail if the name exists, even as a link. The descriptor is closed
        // at once, since it only claims the name; ZipCreate then opens the archive by path.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd >= 0) {
            close(fd);
            made = true;
        } else if (errno != EEXIST) {
            // Only a taken name is worth another try. Other errors, such as a missing directory or
            // no permission, would meet the next name as well.
            break;
        }
    }
    ZipHandle *zip = made ? CWSUtil::ZipCreate(path.c_str()) : nullptr;
    if (zip == nullptr) {
        if (made)
            unlink(path.c_str());
        Trace(kCreate, "Could not create archive: %s", name.c_str());
        return WSSUBMIT_EARCHIVE;
    }
    for (int i = 0; i < WSSUBMIT_PATHS; ++i) {
        if (paths.path[i] && CWSUtil::ZipAddFile(zip, paths.path[i]->c_str(), nullptr, 9) != 0) {
            CWSUtil::ZipClose(&zip);
            unlink(path.c_str());
            Trace(kCreate, "Could not add file (number %d) to archive", i + 1);
            return WSSUBMIT_EFILE;
        }
    }
    CWSUtil::ZipClose(&zip);
    return WSLIB_OK;
}

WSLibRet CWSSubmit::ServiceSetOption(unsigned int option, const void *value)
{
    // Each known option reads through the pointer, so null is refused before the switch.
    if (value == nullptr)
        return WSLIB_EVALUE;
    const char *text = static_cast<const char *>(value);
    WSLibRet ret = WSLIB_OK;
    try {
        switch (option) {
        case WSSUBMIT_OPT_VirusInfo: {
            if (m_iKind == kCrashReports) {
                // The early return leaves the items already queued untouched, so the batch can
                // still be sent.
                Trace(kSetOption, "Can not send items of different Type");
                return WSSUBMIT_EMIXED;
            }
            WSSubmitItem<VirusInfo> item;
            ret = CheckVirusInfo(*static_cast<const WSSubmitVirusInfo *>(value), item.record);
            if (ret == WSLIB_OK)
                ret = CreateArchive(item.record.paths, "VTQ", item.archive);
            if (ret != WSLIB_OK)
                break;
            // The item joins the list only after its check and its archive succeeded, so a refused
            // item changes neither the list, the kind nor the loop count.
            m_lstVirusInfo.push_back(std::move(item));
            m_iKind = kVirusInfo;
            // One check and one perform pass for all items together.
            m_iLoops = 2;
            break;
        }
        case WSSUBMIT_OPT_CrashReport: {
            if (m_iKind == kVirusInfo) {
                Trace(kSetOption, "Can not send items of different Type");
                return WSSUBMIT_EMIXED;
            }
            WSSubmitItem<CrashReport> item;
            ret = CheckCrashReport(*static_cast<const WSSubmitCrashReport *>(value), item.record);
            if (ret == WSLIB_OK)
                ret = CreateArchive(item.record.paths, "VTC", item.archive);
            if (ret != WSLIB_OK)
                break;
            m_lstCrashReports.push_back(std::move(item));
            m_iKind = kCrashReports;
            // Adding a report starts the sequence again at the first one, in step with the loop
            // count, which is recomputed for the whole list: three reports give six passes.
            m_uCurrentCrash = 0;
            // A check and a perform pass per report, one report after the other.
            m_iLoops = 2 * static_cast<int>(m_lstCrashReports.size());
            break;
        }
        case WSSUBMIT_OPT_Server:
            m_szServer = text;
            break;
        case WSSUBMIT_OPT_Protocol:
            m_szProtocol = text;
            break;
        case WSSUBMIT_OPT_PathPrefix:
            m_szPrefix = text;
            break;
        case WSSUBMIT_OPT_Keep:
            // The value points to an int of flag bits here, not to text as for the server,
            // protocol and prefix.
            m_iKeep = *static_cast<const int *>(value);
            break;
        default:
            Trace(kSetOption, "Option unknown or not yet implemented %d", static_cast<int>(option));
            ret = WSLIB_EVALUE;
            break;
        }
    } catch (const std::bad_alloc &) {
        ret = WSLIB_ENORESOURCES;
    }
    Trace(kSetOption, "<=== ret = %d", ret);
    return ret;
}

WSLibRet CWSSubmit::SetPrimaryOptions()
{
    WSLibRet ret = WSLIB_OK;
    CAEasyHTTPLib *http = GetHTTP(&ret);
    if (http == nullptr) {
        Trace(kPrimary, "ret = %d", ret);
        return ret;
    }
    // With no keep flag both passes write to the same reply file, which Reset deletes. With any
    // flag set, each phase gets its own file, so the perform reply does not overwrite the check
    // reply.
    m_szReplyFile = CacheFile(m_iKeep == 0           ? "WSSubmit.dat"
                              : m_iPhase == kCheck ? "WSSubmit.check.dat"
                                                   : "WSSubmit.perform.dat");
    // A prefix keeps the path's own leading slash: the URL then carries two.
    std::string path = m_szPrefix.empty() ? m_szPath : m_szPrefix + "/" + m_szPath;
    if (vt_report::aim(*http, m_szReplyFile, m_szServer, path.c_str()) != WSLIB_OK ||
        http->SetOption(OPT_Method, m_szMethod.c_str()) != WSLIB_OK)
        return WSLIB_ECOMM;
    vt_report::Fields fields(*http);
    fields.query("protocol", m_szProtocol ? m_szProtocol->c_str() : "");
    return fields.result() == WSLIB_OK ? WSLIB_OK : WSLIB_EOPTION;
}

// Prepares one pass. Once the HTTP object is there, a failure goes through Reset, so the caller
// has to set the items and the protocol again before another try.
WSLibRet CWSSubmit::ServiceInit()
{
    WSLibRet ret = WSLIB_OK;
    CAEasyHTTPLib *http = GetHTTP(&ret);
    if (http == nullptr)
        return ret;
    if (m_iKind == kNone) {
        Trace(kInit, "Must set Submit Info before Perform");
        ret = WSSUBMIT_ENOINFO;
    } else if (!m_szProtocol) {
        Trace(kInit, "Must set Protocol before Perform");
        ret = WSSUBMIT_ENOPROTOCOL;
    } else {
        ret = SetPrimaryOptions();
    }
    if (ret != WSLIB_OK) {
        Reset();
        return ret;
    }
    const bool perform = m_iPhase == kPerform;
    vt_report::Fields fields(*http);
    fields.query("type", perform ? "perform" : "check");
    // The form part takes its file from the cache directory; name is the form field, which is the
    // archive's own name for virus items and "data" for crash reports.
    auto attach = [&](const char *name, const std::string &archive) {
        std::string file = ArchivePath(archive);
        EasyHTTPFile part{name, file.c_str(), nullptr, "application/octet-stream"};
        http->SetEasyOption(EASYOPT_PostFile, &part);
    };
    if (m_iKind == kVirusInfo) {
        for (const auto &item : m_lstVirusInfo) {
            // The check pass lists every item, the perform pass only those marked accepted.
            if (perform && !item.accepted)
                continue;
            const VirusInfo &v = item.record;
            // The archive name serves as the field name, which ties the description to its upload.
            // The value is cut at 1023 characters: with a digest of 32, a one-digit number and two
            // spaces, 988 remain for the text.
            std::string value = v.digest + " " + std::to_string(v.number) + " " + v.text;
            fields.form(item.archive.c_str(), value.substr(0, kMaxFormValue).c_str());
            if (!perform)
                continue;
            // The size is read from the finished archive at this point. If the archive has gone
            // from the cache directory, the whole batch is given up, not just this item.
            struct stat st;
            if (stat(ArchivePath(item.archive).c_str(), &st) != 0) {
                Trace(kInit, "Could not access archive file %s to get file size", item.archive.c_str());
                Reset();
                return WSLIB_ECOMM;
            }
            fields.form((item.archive + "__FILE__SIZE__").c_str(),
                        std::to_string(static_cast<unsigned long>(st.st_size)).c_str());
            attach(item.archive.c_str(), item.archive);
        }
    } else {
        // One crash report goes out per pass, picked by m_uCurrentCrash, which must be below the
        // list size here because the iterator is dereferenced unchecked.
        auto it = m_lstCrashReports.begin();
        std::advance(it, static_cast<long>(m_uCurrentCrash));
        const CrashReport &c = it->record;
        // The address is encoded like every other value: as it stands it
        // could end the query or add fields of its own.
        if (c.email)
            fields.query("email", vt_report::url_encode(*http, c.email->c_str()).c_str());
        fields.form("ExceptionCode", c.code.c_str());
        fields.form("ExceptionAddress", c.address.c_str());
        fields.form("ApplicationFileName", c.application.c_str());
        fields.form("ProductName", c.product.c_str());
        fields.form("ComponentName", c.component.c_str());
        fields.form("VersionName", c.version.c_str());
        if (perform)
            attach("data", it->archive);
    }
    if (fields.result() != WSLIB_OK) {
        Reset();
        return WSLIB_EVALUE;
    }
    return WSLIB_OK;
}

// A failed pass drops the whole batch, including items not sent yet, and the original error code
// is returned after the clean-up.
WSLibRet CWSSubmit::Perform()
{
    WSLibRet ret = CWebService::Perform();
    if (ret != WSLIB_OK) {
        Reset();
        return ret;
    }
    return WSLIB_OK;
}

// Maps a decimal status text to a negative result, each range to its own block: "2" gives -10002,
// "1005" gives -10105 and "3003" gives -10303. Empty text, other characters and numbers outside
// the three ranges give WSSUBMIT_EREPLY.
WSLibRet CWSSubmit::StatusToResult(const std::string &status)
{
    int code = 0;
    for (char c : status) {
        // The limit is tested before the next digit is added, so code never exceeds 99999 and the
        // multiplication cannot overflow an int, however long the text is.
        if (c < '0' || c > '9' || code > 9999)
            return WSSUBMIT_EREPLY;
        code = code * 10 + (c - '0');
    }
    if (status.empty())
        return WSSUBMIT_EREPLY;
    if (code >= 1 && code <= 3)
        return -10000 - code;
    if (code >= 1001 && code <= 1013)
        return -10100 - (code - 1000);
    if (code >= 3001 && code <= 3005)
        return -10300 - (code - 3000);
    return WSSUBMIT_EREPLY;
}
