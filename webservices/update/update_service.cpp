/*
 * Drives an update pass as a state machine over three location lists. SetNextState() moves a
 * location from m_Locations (index files still to fetch) to m_Locations2Update (files or patches
 * to download) to m_Locations2Install. For the request of m_iState, ServiceInit() sets the local
 * file, server, path and body bound, while ServiceProcess() handles the finished answer. Perform()
 * loops around these and deals with 202 answers, stalls and refused resumes. The header and
 * progress callbacks keep the byte counts that resuming and the length checks rely on, so those
 * counts must outlive a stalled request.
 */
#include "webservices/update/update_service.h"

#include "webservices/http/easy_http_lib.h"
#include "webservices/wslib/ws_lib.h"
#include "webservices/http/ws_trace.h"
#include "webservices/signature/libsig.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <climits>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

using vt_update::UpdFile;
using vt_update::UpdLocation;
using vt_update::UpdPatch;
using vt_ws::wslib_trace;

namespace {

const char *state_name(int state)
{
    // The order must match enum State, as the state is the index. The table ends at 10, so
    // kRepositoryFallback (11) and anything out of range give an empty string, never a null that
    // would reach a "%s".
    static const char *const names[] = {"unknown", "versions-id", "versions-sig", "versions-dat",
                                        "no-update", "update", "install", "patches-dat",
                                        "patches", "versions-dat-up2date", "sending-statistics"};
    return (state >= 0 && state <= 10) ? names[state] : "";
}

void make_parent_dirs(const std::string &path)
{
    // The search starts at 1 so that the leading slash of an absolute path does not yield an empty
    // name. For "/a/b/c.dat" it makes "/a", then "/a/b", parents first, and leaves the last
    // component alone. The result of mkdir is ignored because an existing directory makes it fail
    // too.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        mkdir(path.substr(0, pos).c_str(), 0755);
}

} // namespace

CWSUpdate::CWSUpdate(CWSLib *lib, const char *name, const Codes &codes, const char *default_server)
    : CWebService(lib), m_szName(name), m_codes(codes), m_szServer(default_server)
{
    m_iLoops = 0;
}

CWSUpdate::~CWSUpdate()
{
    m_Locations.clear();
    m_Locations2Update.clear();
    m_Locations2Install.clear();
    // The key handle belongs to this object and is closed only here in the destructor.
    libsig_close(m_pKey);
}

void CWSUpdate::Trace(const char *format, ...) const
{
    va_list ap;
    va_start(ap, format);
    TraceLine(m_szName, "", format, ap);
    va_end(ap);
}

std::string CWSUpdate::CacheDir() const
{
    return m_pLib->m_szCacheDir;
}

WSLibRet CWSUpdate::SetSharedOption(unsigned int option, const void *value)
{
    // Numeric options arrive as a pointer to int. A null pointer reads as 0, so it switches the
    // option off, even m_iUsePatches, which starts as 1.
    auto number = [value]() { return value ? *static_cast<const int *>(value) : 0; };
    switch (option) {
    case WSUPD_OPT_Server:
        if (value == nullptr)
            return WSLIB_EVALUE;
        m_szServer = static_cast<const char *>(value);
        return WSLIB_OK;
    case WSUPD_OPT_Callback:
        // The function pointer itself is the value, not a pointer to it. Null removes the
        // callback, after which Event() answers 0.
        m_lpfnCallback = reinterpret_cast<WSUpdateCallback>(const_cast<void *>(value));
        return WSLIB_OK;
    case WSUPD_OPT_CallbackArg:
        m_pCallbackArg = const_cast<void *>(value);
        return WSLIB_OK;
    case WSUPD_OPT_VerifySignature:
        m_iVerifySignature = number();
        return WSLIB_OK;
    case WSUPD_OPT_VersionsId:
        m_iVersionsIdStep = number();
        return WSLIB_OK;
    case WSUPD_OPT_CheckOnly:
        m_iCheckOnly = number();
        return WSLIB_OK;
    case WSUPD_OPT_Install:
        m_iInstallMode = number();
        // The state changes even when the number is 0. That does no harm to a normal pass:
        // Perform() empties m_Locations2Install before its loop, and ServiceInit() turns kInstall
        // with an empty list back into kVersionsId.
        m_iState = kInstall;
        return WSLIB_OK;
    case WSUPD_OPT_InstallList:
        m_iInstallListFile = number();
        return WSLIB_OK;
    case WSUPD_OPT_KeyPath:
        // Null is kept as "no path set", which differs from an empty path.
        m_szKeyPath = value ? std::optional<std::string>(static_cast<const char *>(value)) : std::nullopt;
        return WSLIB_OK;
    case WSUPD_OPT_Mirror:
        m_iMirror = number();
        return WSLIB_OK;
    case WSUPD_OPT_InstallAtOnce:
        m_iInstallAtOnce = number();
        return WSLIB_OK;
    case WSUPD_OPT_UsePatches:
        m_iUsePatches = number();
        return WSLIB_OK;
    case WSUPD_OPT_Header:
        return m_pHTTP->SetOption(OPT_Header, value);
    case WSUPD_OPT_HeaderW:
        return m_pHTTP->SetOption(OPT_Header_W, value);
    case WSUPD_OPT_Https:
        return m_pHTTP->SetOption(OPT_Https, value);
    default:
        return WSLIB_EVALUE;
    }
}

// ---- events ---------------------------------------------------------------

int CWSUpdate::Event(int kind, void *info, void *extra)
{
    // Without a callback the answer is 0, which after a 202 means asking again, since Perform()
    // ends the pass there only on a non-zero answer.
    if (m_lpfnCallback == nullptr)
        return 0;
    return m_lpfnCallback(m_pCallbackArg, kind, info, extra);
}

int CWSUpdate::LocationEvent(int kind, UpdLocation *loc)
{
    // Unlike file and patch events, the info here is the plain remote path and not a
    // WSUpdateEventInfo. The location record itself travels as the extra argument.
    return Event(kind, const_cast<char *>(loc->remote ? loc->remote->c_str() : ""), loc);
}

int CWSUpdate::FileEvent(int kind, UpdLocation *loc, UpdFile *file, void *extra)
{
    // The struct lives on this stack frame and its strings point into the records, so a callback
    // must copy whatever it wants to keep after returning.
    WSUpdateEventInfo info{};
    info.m_szRemote = loc->remote ? loc->remote->c_str() : "";
    info.m_szPath = file->path.c_str();
    info.m_uSize = static_cast<uint32_t>(file->size);
    info.m_uReceived = static_cast<uint32_t>(file->received);
    info.m_szTarget = file->target.c_str();
    return Event(kind, &info, extra);
}

int CWSUpdate::PatchEvent(int kind, UpdLocation *loc, UpdPatch *patch, void *extra)
{
    WSUpdateEventInfo info{};
    info.m_szRemote = loc->remote ? loc->remote->c_str() : "";
    info.m_szPath = patch->name.c_str();
    info.m_uSize = static_cast<uint32_t>(patch->size);
    info.m_uReceived = static_cast<uint32_t>(patch->received);
    info.m_szTarget = patch->download.c_str();
    // A patch can produce up to five files, listed without gaps: the loop ends at the first null
    // entry. The remaining outputs stay null from the zeroed struct.
    for (int i = 0; i < 5 && patch->files[i]; ++i)
        info.m_aszOutputs[i] = patch->files[i]->target.c_str();
    return Event(kind, &info, extra);
}

// ---- the pass ---------------------------------------------------------------

void CWSUpdate::MoveFront(LocationList &from, LocationList &to)
{
    // Only the owning pointer moves, not the record, so raw UpdLocation pointers taken before the
    // call stay valid. The source list must not be empty.
    to.push_back(std::move(from.front()));
    from.pop_front();
}

UpdFile *CWSUpdate::CurrentFile()
{
    // The file in work is the first download of the first location waiting for update. The pointer
    // is borrowed and lasts only as long as its entry stays in the list, so it is fetched afresh
    // wherever it is needed.
    if (m_Locations2Update.empty() || m_Locations2Update.front()->download.empty())
        return nullptr;
    return m_Locations2Update.front()->download.front().get();
}

UpdPatch *CWSUpdate::CurrentPatch()
{
    if (m_Locations2Update.empty() || m_Locations2Update.front()->patches.empty())
        return nullptr;
    return m_Locations2Update.front()->patches.front().get();
}

WSLibRet CWSUpdate::Perform()
{
    Trace("::Perform() ===>");
    m_iLoops = 1;
    // Install mode makes no request: it loads the stored list, installs it and returns before the
    // HTTP setup and the state loop.
    if (m_iInstallMode) {
        LoadInstallList();
        WSLibRet r = m_Locations2Install.empty() ? m_codes.no_files : ServiceHandleInstall();
        m_Locations2Install.clear();
        // Locations added for this call served only to admit the install
        // list (protocol 2); they are not kept for the next one.
        m_Locations.clear();
        Trace("::Perform() <==== ret = %d", r);
        return r;
    }
    m_Locations2Install.clear();
    int one = 1;
    SetProperty(kPropertyNoCookies, &one);
    WSLibRet r = WSLIB_OK;
    if (GetHTTP(&r) == nullptr)
        return r;
    // Both callbacks get this object as context. They must be in place before the first transfer,
    // as the received counts and the content length come from nowhere else.
    m_pHTTP->SetEasyOption(EASYOPT_HeaderFn, reinterpret_cast<const void *>(&WSUpdateV1QueryHeader));
    m_pHTTP->SetEasyOption(EASYOPT_HeaderFnCtx, this);
    m_pHTTP->SetEasyOption(EASYOPT_WriteNotifyFn, reinterpret_cast<const void *>(&WSUpdateProgress));
    m_pHTTP->SetEasyOption(EASYOPT_WriteNotifyFnCtx, this);

    m_i202 = 0;
    for (;;) {
        Trace("::Perform() - ServiceInit(): m_iLoops = %d, m_iState = %d", m_iLoops, m_iState);
        r = CWebService::Perform();
        // A resume value of 2 means WSUpdateV1QueryHeader() stopped the transfer because the
        // server did not continue where asked. With 0 the next turn fetches the same item from its
        // first byte.
        if (r == WSLIB_EABORTED && m_iResume == 2) {
            m_iResume = 0;
            continue;
        }
        // Statistics must not spoil an update whose files are already there, so every result
        // except a stop counts as success. This test stands before the 202 and timeout handling,
        // so neither of those repeats a statistics request.
        if (m_iState == kStatistics && r != WSLIB_ESTOPPED) {
            unlink((CacheDir() + "/t.dat").c_str());
            r = WSLIB_OK;
            break;
        }
        if (r == WSLIB_OK)
            break;
        if (r == WSLIB_E202) {
            Trace("::Perform() - HTTP 202 response received");
            m_iResume = 0;
            // With k202Asks at 4, the first three answers are each followed by a pause of 5000 ms
            // and another try, and the fourth ends the pass with WSLIB_E202. ServiceProcess()
            // zeroes the count, so only answers in a row add up.
            if (++m_i202 >= k202Asks) {
                Trace("::Perform() - HTTP 202 to the same request %d times: the pass ends", m_i202);
                break;
            }
            if (Event(WSUPD_EV_Http202, nullptr, nullptr) != 0)
                break;
            if (!PauseUnlessStopped(k202PauseMs)) {
                r = WSLIB_ESTOPPED;
                break;
            }
            m_iLoops = 2;
            continue;
        }
        // A stall and a body shorter than its Content-Length both end here, since ServiceProcess()
        // returns the same code for the latter. The callback decides whether to go on.
        if (r == WSLIB_ETIMEOUT) {
            Trace("::Perform() - HTTP IO timeout received");
            if (Event(WSUPD_EV_Stalled, nullptr, nullptr) == WSUPD_ANSWER_RESUME) {
                // A resume needs the full length from the first answer to check the second one
                // against. Without it m_iResume is not raised to 1.
                if (m_iContentLength != 0 && m_iState != kStatistics)
                    m_iResume = 1;
                m_iLoops = 2;
                {
                    // The extra scope frees the mutex before the next turn, because a transfer
                    // runs with it held, as the unlocking in WSUpdateProgress() shows.
                    std::lock_guard lock(m_pLib->m_mtxPerform);
                    m_pHTTP->Stop();
                }
                continue;
            }
            if (m_iState == kUpdate && CurrentFile())
                unlink(CurrentFile()->download.c_str());
            else if (m_iState == kPatches && CurrentPatch())
                unlink(CurrentPatch()->download.c_str());
            break;
        }
        // Whatever came with the 404 is not a patch list and must not be taken for one. The result
        // still goes to SetNextState(), which carries on without patches if NotFound() accepts it.
        if (r == WSLIB_E404 && m_iState == kPatchesDat && !m_Locations.empty())
            unlink(m_Locations.front()->pdat_received().c_str());
        m_iResume = 0;
        // A stop by the caller skips the transition function, so it can never be turned into a
        // further request.
        if (r != WSLIB_ESTOPPED)
            r = SetNextState(r);
        if (r == WSLIB_OK && m_iLoops != 0)
            continue;
        break;
    }

    // What a failed or stopped transfer wrote is of no use: no pass resumes
    // another's, and an endless body must not stay on the disk.
    if (r != WSLIB_OK)
        DropPartialDownload();
    // The lists may be emptied only now, because DropPartialDownload() finds the local file
    // through their front entries.
    m_Locations.clear();
    m_Locations2Update.clear();
    // After a failure nothing is kept for installing, so neither the install list file nor an
    // immediate install sees a half-finished pass.
    if (r != WSLIB_OK)
        m_Locations2Install.clear();
    if (!m_Locations2Install.empty())
        WriteInstallList();
    if (m_iInstallAtOnce && !m_Locations2Install.empty()) {
        r = ServiceHandleInstall();
        m_Locations2Install.clear();
    }
    m_iState = kVersionsId;
    Trace("::Perform(m_iLoops=%d) <=== ret = %d", m_iLoops, r);
    return r;
}

WSLibRet CWSUpdate::PrepareIndex(int state, UpdLocation *loc, int event)
{
    // The event goes out before the request is set up, so the callback hears of it even when
    // IndexRequest() then refuses the location.
    LocationEvent(event, loc);
    std::string remote, local;
    if (!IndexRequest(state, *loc, remote, local))
        return WSLIB_EPARAM;
    WSLibRet r = m_pHTTP->SetEasyOption(EASYOPT_LocalFile_A, local.c_str());
    if (r == WSLIB_OK)
        r = m_pHTTP->SetOption(OPT_Server, m_szServer.c_str());
    if (r == WSLIB_OK)
        r = m_pHTTP->SetOption(OPT_Path, remote.c_str());
    return r;
}

WSLibRet CWSUpdate::ServiceInitVersionsId(UpdLocation *loc)
{
    return PrepareIndex(kVersionsId, loc, WSUPD_EV_VersionsIdRequest);
}

WSLibRet CWSUpdate::ServiceInitVersionsSig(UpdLocation *loc)
{
    return PrepareIndex(kVersionsSig, loc, WSUPD_EV_VersionsSigRequest);
}

WSLibRet CWSUpdate::ServiceInitVersionsDat(UpdLocation *loc)
{
    return PrepareIndex(kVersionsDat, loc, WSUPD_EV_VersionsDatRequest);
}

WSLibRet CWSUpdate::ServiceInitPatchesDat(UpdLocation *loc)
{
    return PrepareIndex(kPatchesDat, loc, WSUPD_EV_PatchesDatRequest);
}

WSLibRet CWSUpdate::ServiceInit()
{
    // On a resume the length of the first answer has to survive, since the header callback
    // subtracts the new Content-Length from it.
    if (m_iResume == 0)
        m_iContentLength = m_iContentLength2 = 0;
    Trace("::ServiceInit() ===> m_iState == %d [%s]", m_iState, state_name(m_iState));
    // These three tests are chained on purpose, each one feeding the next. With both the id step
    // and the signature check off, a pass that starts in kVersionsId (1) goes to kVersionsSig (2)
    // and on to kVersionsDat (3) within this one call. Reordering them would request a step that
    // is switched off.
    if (m_iState == kInstall && m_Locations2Install.empty())
        m_iState = kVersionsId;
    if (m_iState == kVersionsId && !m_iVersionsIdStep)
        m_iState = kVersionsSig;
    if (m_iState == kVersionsSig && !m_iVerifySignature)
        m_iState = kVersionsDat;
    Trace("::ServiceInit() - m_iState = %d [%s]", m_iState, state_name(m_iState));
    WSLibRet code = WSLIB_OK;
    if (GetHTTP(&code) == nullptr) {
        Trace("::ServiceInit() ===> ret=%d", code);
        return code;
    }
    // A resumed body is added to the end of what the local file already holds; any other request
    // starts the file over.
    int append = m_iResume == 1 ? 1 : 0;
    m_pHTTP->SetEasyOption(EASYOPT_Append, &append);

    // This stays the result when no branch below matches, for example for a download state in
    // check-only mode or an index state with no location left.
    WSLibRet r = WSLIB_EPARAM;
    bool index = m_iState == kVersionsId || m_iState == kVersionsSig || m_iState == kVersionsDat ||
                 m_iState == kPatchesDat;
    if (!m_Locations.empty() && index) {
        if (m_iResume == 0)
            m_iBytesReceived = 0;
        else if (m_iResume == 1) {
            char range[64];
            // Offsets count from 0, so with 1000 bytes on disk "bytes=1000-" asks for exactly the
            // first missing byte onwards.
            snprintf(range, sizeof range, "Range: bytes=%lld-", static_cast<long long>(m_iBytesReceived));
            m_pHTTP->SetOption(OPT_Header, range);
        }
        UpdLocation *loc = m_Locations.front().get();
        switch (m_iState) {
        case kVersionsId:
            r = ServiceInitVersionsId(loc);
            break;
        case kVersionsSig:
            r = ServiceInitVersionsSig(loc);
            break;
        case kPatchesDat:
            r = ServiceInitPatchesDat(loc);
            break;
        default:
            r = ServiceInitVersionsDat(loc);
            break;
        }
    } else if (!m_iCheckOnly && m_iState == kPatches) {
        r = ServiceInitPatches();
    } else if (!m_iCheckOnly && m_iState == kUpdate) {
        r = ServiceInitUpdate();
    } else if (m_iState == kStatistics) {
        r = ServiceInitStatistics();
    }
    if (r == WSLIB_OK) {
        // This has to follow the state's own setup: ServiceInitUpdate() and ServiceInitPatches()
        // zero the received count on a fresh start, and BodyBound() subtracts that count.
        long long bound = BodyBound();
        r = m_pHTTP->SetOption(OPT_MaxBody, &bound);
    }
    Trace("::ServiceInit() <=== iRet = %d, m_iState = %d [%s]", r, m_iState,
          state_name(m_iState));
    return r;
}

int64_t CWSUpdate::BodyBound()
{
    // A listed file of 5000 bytes with 1000 received leaves a bound of 4000. Statistics get the
    // whole limit, because ServiceInit() does not reset m_iBytesReceived for them and it may still
    // hold the count of the last index file. The result never drops below 0.
    int64_t bound = WSUPD_INDEX_LIMIT - m_iBytesReceived;
    if (m_iState == kUpdate && CurrentFile())
        bound = CurrentFile()->size - CurrentFile()->received;
    else if (m_iState == kPatches && CurrentPatch())
        bound = CurrentPatch()->size - CurrentPatch()->received;
    else if (m_iState == kStatistics)
        bound = WSUPD_INDEX_LIMIT;
    return std::max<int64_t>(bound, 0);
}

void CWSUpdate::DropPartialDownload()
{
    // The local name is worked out from m_iState and the front entries just as for the request, so
    // this must run before either of them changes.
    std::string remote, local;
    bool index = m_iState == kVersionsId || m_iState == kVersionsSig || m_iState == kVersionsDat ||
                 m_iState == kPatchesDat;
    if (index && !m_Locations.empty() && IndexRequest(m_iState, *m_Locations.front(), remote, local))
        unlink(local.c_str());
    else if (m_iState == kUpdate && CurrentFile())
        unlink(CurrentFile()->download.c_str());
    else if (m_iState == kPatches && CurrentPatch())
        unlink(CurrentPatch()->download.c_str());
}

WSLibRet CWSUpdate::ServiceInitUpdate()
{
    Trace("::ServiceInitUpdate() - m_pLocations2Update.size() = %d",
          static_cast<int>(m_Locations2Update.size()));
    UpdFile *file = CurrentFile();
    // A file without a remote path cannot be requested.
    if (file == nullptr || !file->remote)
        return WSLIB_EPARAM;
    UpdLocation *loc = m_Locations2Update.front().get();
    if (m_iResume == 0)
        file->received = 0;
    else if (m_iResume == 1) {
        char range[64];
        snprintf(range, sizeof range, "Range: bytes=%lld-", static_cast<long long>(file->received));
        m_pHTTP->SetOption(OPT_Header, range);
    }
    make_parent_dirs(file->target);
    WSLibRet r = m_pHTTP->SetEasyOption(EASYOPT_LocalFile_A, file->download.c_str());
    // This first progress report precedes the transfer and shows 0 bytes for a fresh start or the
    // resume offset otherwise. The callback's answer is not used here.
    FileEvent(WSUPD_EV_Progress, loc, file, const_cast<char *>(file->target.c_str()));
    if (r == WSLIB_OK)
        r = m_pHTTP->SetOption(OPT_Server, m_szServer.c_str());
    if (r == WSLIB_OK)
        r = m_pHTTP->SetOption(OPT_Path, file->remote->c_str());
    return r;
}

WSLibRet CWSUpdate::ServiceInitPatches()
{
    UpdPatch *patch = CurrentPatch();
    if (patch == nullptr)
        return WSLIB_EPARAM;
    UpdLocation *loc = m_Locations2Update.front().get();
    // Each patch keeps its own count, so a resume continues the patch that stalled and not the
    // whole set.
    if (m_iResume == 0)
        patch->received = 0;
    else if (m_iResume == 1) {
        char range[64];
        snprintf(range, sizeof range, "Range: bytes=%lld-", static_cast<long long>(patch->received));
        m_pHTTP->SetOption(OPT_Header, range);
    }
    WSLibRet r = m_pHTTP->SetEasyOption(EASYOPT_LocalFile_A, patch->download.c_str());
    PatchEvent(WSUPD_EV_Progress, loc, patch, nullptr);
    if (r == WSLIB_OK)
        r = m_pHTTP->SetOption(OPT_Server, m_szServer.c_str());
    if (r == WSLIB_OK)
        r = m_pHTTP->SetOption(OPT_Path, patch->remote.c_str());
    return r;
}

WSLibRet CWSUpdate::ServiceInitStatistics()
{
    WSLibRet r = m_pHTTP->SetEasyOption(EASYOPT_LocalFile_A, (CacheDir() + "/t.dat").c_str());
    if (r != WSLIB_OK)
        return r;
    std::string path = "uv1?oc=";
    path += m_pLib->m_szComputerUIDMD5;
    path += "&op=" + std::to_string(m_pLib->m_sProductId) + "&r=";
    for (const auto &loc : m_Locations2Install) {
        // A record is at most 1023 characters, because snprintf cuts it. A path of 1997 may
        // therefore still grow to 3020, and the final cut brings it down to 2047. Locations after
        // that point are left out.
        if (path.size() > 1997)
            break;
        char record[1024];
        // The printed keys are one higher than the array index: "2=" is counters[1], the bytes of
        // whole files, "4=" is counters[3], the bytes of patches, and "7=" is counters[6], set
        // when processing an answer failed.
        snprintf(record, sizeof record, "%s|1=%d|2=%d|3=%d|4=%d|5=%d|6=%d|7=%d;",
                 loc->remote ? loc->remote->c_str() : "", loc->counters[0], loc->counters[1], loc->counters[2],
                 loc->counters[3], loc->counters[4], loc->counters[5], loc->counters[6]);
        path += record;
    }
    if (path.size() > 2047)
        path.resize(2047);
    r = m_pHTTP->SetOption(OPT_Server, m_szServer.c_str());
    if (r == WSLIB_OK)
        r = m_pHTTP->SetOption(OPT_Path, path.c_str());
    return r;
}

WSLibRet CWSUpdate::ServiceProcess()
{
    // The request got through, so the next one starts without a resume and with a fresh count of
    // 202 answers.
    m_iResume = 0;
    m_i202 = 0;
    WSLibRet r;
    bool index = m_iState == kVersionsId || m_iState == kVersionsSig || m_iState == kVersionsDat ||
                 m_iState == kPatchesDat;
    if (!m_Locations.empty() && index) {
        UpdLocation *loc = m_Locations.front().get();
        // A length of 0 means that none was announced, and the check is skipped. With 5000
        // announced and 4200 received the body was cut, and the timeout code lets Perform() offer
        // a resume from byte 4200.
        if (m_iContentLength != 0 && m_iContentLength != m_iBytesReceived)
            r = WSLIB_ETIMEOUT;
        else if (m_iState == kVersionsId)
            r = ServiceProcessVersionsId(loc);
        else if (m_iState == kVersionsSig) {
            // Nothing is verified yet, as the versions list that the signature covers is only
            // requested in the next state.
            LocationEvent(WSUPD_EV_VersionsSigReceived, loc);
            r = WSLIB_OK;
        }
        else if (m_iState == kVersionsDat)
            r = ServiceProcessVersionsDat(loc);
        else
            r = ServiceProcessPatchesDat(loc);
    } else if (m_iState == kPatches) {
        UpdPatch *patch = CurrentPatch();
        if (patch && m_iContentLength != 0 && m_iContentLength != patch->received)
            r = WSLIB_ETIMEOUT;
        else
            r = ServiceProcessPatches();
    } else if (m_iState == kUpdate) {
        UpdFile *file = CurrentFile();
        if (file && m_iContentLength != 0 && m_iContentLength != file->received)
            r = WSLIB_ETIMEOUT;
        else
            r = ServiceProcessUpdate();
    } else if (m_iState == kStatistics) {
        unlink((CacheDir() + "/t.dat").c_str());
        r = WSLIB_OK;
    } else {
        r = WSLIB_ECOMM;
    }
    // Only success advances the state here. On failure it stays put, so that Perform() can tell
    // which request failed.
    if (r == WSLIB_OK)
        return SetNextState(WSLIB_OK);
    if (!m_Locations2Update.empty())
        m_Locations2Update.front()->counters[6] = 1;
    return r;
}

WSLibRet CWSUpdate::SetNextState(WSLibRet r)
{
    Trace("::SetNextState() ===> iPerformRet = %d, m_iState = %d [%s], Loc.size()=%d, "
          "Loc2U.size()=%d, Loc2I.size()=%d",
          r, m_iState, state_name(m_iState), static_cast<int>(m_Locations.size()),
          static_cast<int>(m_Locations2Update.size()), static_cast<int>(m_Locations2Install.size()));
    // The function works in two halves. The first decides what the result means for the front
    // location; the second looks at what the lists still hold and may override that state. It also
    // sets m_iLoops.
    bool missing = NotFound(r);
    if (r != WSLIB_OK && m_iState != kStatistics) {
        // For a mirror a missing file is an error too, apart from the patch list and the patches,
        // which can be replaced by whole files.
        if (m_iMirror && m_iState != kPatchesDat && m_iState != kPatches)
            return r;
        // These four are optional: without an id, a signature, a patch list or a patch, the pass
        // goes on to the next step.
        if (missing && (m_iState == kVersionsId || m_iState == kVersionsSig || m_iState == kPatchesDat ||
                        m_iState == kPatches)) {
            // go on with the state as it is
        } else if (!missing) {
            return r;
        } else if (m_iFirstDownloadPending && !m_Locations2Update.empty() &&
                   m_Locations2Update.front()->type == 2) {
            // A file missing from a type 2 location is not final yet: the switch below rewrites
            // the remote paths and the same file is asked for again.
            m_iState = kRepositoryFallback;
        } else {
            return r;
        }
    }
    WSLibRet ret = WSLIB_OK;
    switch (m_iState) {
    case kVersionsId:
        m_iState = (m_iVerifySignature || m_iMirror) ? kVersionsSig : kVersionsDat;
        break;
    case kVersionsSig:
        m_iState = kVersionsDat;
        break;
    case kVersionsDat: {
        UpdLocation *loc = m_Locations.front().get();
        if (!loc->download.empty()) {
            // With patches on, the location stays at the front of m_Locations, because the patch
            // list is an index file and ServiceInit() takes its location from there.
            if (m_iUsePatches) {
                m_iState = kPatchesDat;
            } else {
                MoveFront(m_Locations, m_Locations2Update);
                m_iFirstDownloadPending = 1;
                m_iState = kUpdate;
            }
        } else if (!loc->install.empty()) {
            MoveFront(m_Locations, m_Locations2Install);
            m_iState = kInstall;
        } else {
            m_Locations.pop_front();
            m_iState = kNoUpdate;
        }
        break;
    }
    case kUpdate: {
        if (m_Locations2Update.empty()) {
            ret = WSLIB_ECOMM;
            break;
        }
        // While downloads remain, the state is left alone and the next request takes the new front
        // file.
        if (m_Locations2Update.front()->download.empty()) {
            MoveFront(m_Locations2Update, m_Locations2Install);
            m_iState = m_pLib->m_iUpdateFlag ? kStatistics : kInstall;
        }
        break;
    }
    case kPatchesDat: {
        // The pointer is taken before the move and read after it, which works because MoveFront()
        // hands over the owner without touching the record.
        UpdLocation *loc = m_Locations.front().get();
        MoveFront(m_Locations, m_Locations2Update);
        if (missing || loc->patches.empty()) {
            m_iFirstDownloadPending = 1;
            m_iState = kUpdate;
        } else {
            m_iState = kPatches;
        }
        break;
    }
    case kPatches: {
        if (m_Locations2Update.empty()) {
            ret = WSLIB_ECOMM;
            break;
        }
        UpdLocation *loc = m_Locations2Update.front().get();
        // Only a patch missing on the server is dropped here. Once no patches are left, whatever
        // is still in the download list is fetched whole.
        if (missing && !loc->patches.empty())
            loc->patches.pop_front();
        if (loc->patches.empty()) {
            if (!loc->download.empty()) {
                m_iFirstDownloadPending = 1;
                m_iState = kUpdate;
            } else {
                MoveFront(m_Locations2Update, m_Locations2Install);
                m_iState = kInstall;
            }
        }
        break;
    }
    case kVersionsDatUp2Date: {
        auto loc = std::move(m_Locations.front());
        m_Locations.pop_front();
        if (!loc->download.empty()) {
            m_Locations2Update.push_back(std::move(loc));
            m_iFirstDownloadPending = 1;
            m_iState = kUpdate;
        } else if (!loc->install.empty()) {
            m_Locations2Install.push_back(std::move(loc));
            m_iState = kInstall;
        } else {
            m_iState = kNoUpdate;
        }
        break;
    }
    case kStatistics:
        m_iState = kInstall;
        break;
    case kRepositoryFallback:
        for (auto &loc : m_Locations2Update) {
            if (loc->type != 2)
                continue;
            // Setting the type to 0 makes this a single retry: another "not found" fails the type
            // 2 test above and ends the pass. All waiting type 2 locations are switched together,
            // so each does not have to fail first.
            loc->type = 0;
            for (auto &f : loc->download)
                if (loc->remote)
                    f->remote = vt_update::classic_remote_path(*f, *loc);
        }
        m_iState = kUpdate;
        break;
    default:
        Trace("::SetNextState() - unknown error - m_iState = %d", m_iState);
        ret = WSLIB_ECOMM;
        break;
    }
    Trace("::SetNextState() - m_Locations.size() = %d, m_Locations2Update.size() = %d, "
          "m_Locations2Install.size() = %d",
          static_cast<int>(m_Locations.size()), static_cast<int>(m_Locations2Update.size()),
          static_cast<int>(m_Locations2Install.size()));
    int go_on = 0;
    if (ret == WSLIB_OK) {
        // Remaining locations come first, so all index files are handled before any download
        // starts. With A and B listed, A moves to m_Locations2Update with kUpdate, but B still
        // waits, so the state becomes kVersionsId again.
        if (!m_Locations.empty()) {
            go_on = 1;
            if (m_iState != kVersionsSig && m_iState != kVersionsDat && m_iState != kPatchesDat)
                m_iState = kVersionsId;
        } else if (!m_Locations2Update.empty() && !m_iCheckOnly) {
            go_on = 1;
            if (!m_Locations2Update.front()->patches.empty()) {
                m_iState = kPatches;
            } else {
                m_iState = kUpdate;
                m_iFirstDownloadPending = 1;
            }
        } else if (m_pLib->m_iUpdateFlag && !m_Locations2Install.empty() && m_Locations2Update.empty()) {
            // The flag is cleared before the request, so that the return from kStatistics does not
            // lead straight back into it.
            m_pLib->m_iUpdateFlag = 0;
            go_on = 1;
            m_iState = kStatistics;
        } else if (m_iState == kNoUpdate) {
            Event(WSUPD_EV_NoUpdate, nullptr, nullptr);
        }
    }
    // 2 means another request follows, 0 that the pass has nothing more to ask; Perform()
    // continues only on non-zero.
    m_iLoops = go_on ? 2 : 0;
    Trace("::SetNextState() <=== iContinue = %d, m_iLoops = %d, m_iState = %d [%s], iRet = %d",
          go_on, m_iLoops, m_iState, state_name(m_iState), ret);
    return ret;
}

// ---- HTTP callbacks ---------------------------------------------------------

void CWSUpdate::WSUpdateV1QueryHeader(const char *name_in, const char *value, void *context)
{
    auto *self = static_cast<CWSUpdate *>(context);
    std::string name = name_in ? name_in : "";
    // Takes off one blank left between the header name and its colon, which would defeat the
    // comparisons below.
    if (name.size() >= 2 && (name.back() == ' ' || name.back() == '\t'))
        name.pop_back();
    if (strcasecmp(name.c_str(), "Server") == 0)
        self->m_iServerHeaderSeen = 1;
    if (strcasecmp(name.c_str(), "Content-Length") != 0 || value == nullptr)
        return;
    long long parsed = strtoll(value, nullptr, 10);
    int64_t length = parsed < 0 ? 0 : parsed;
    if (self->m_iResume == 0) {
        self->m_iContentLength = self->m_iContentLength2 = length;
        return;
    }
    if (self->m_iResume != 1)
        return;
    // The full length minus the length of the rest must equal what is already on disk. With 5000
    // in full and 1000 received, a proper answer announces 4000. A server that ignores the range
    // announces 5000, the difference is 0, and appending would corrupt the file.
    int64_t d = self->m_iContentLength - length;
    int64_t *count = nullptr;
    const char *where = "STATE_IDDATSIGPDAT";
    switch (self->m_iState) {
    case kUpdate:
        count = self->CurrentFile() ? &self->CurrentFile()->received : nullptr;
        where = "STATE_UPDATE";
        break;
    case kPatches:
        count = self->CurrentPatch() ? &self->CurrentPatch()->received : nullptr;
        where = "STATE_PATCHES";
        break;
    default:
        count = &self->m_iBytesReceived;
        break;
    }
    if (count && d == *count) {
        self->m_iContentLength2 = length;
        return;
    }
    self->m_pHTTP->Stop();
    if (self->TracesRefusedResume())
        self->Trace("::WSUpdateV1QueryHeader - RESUME_ABORTED - %s", where);
    self->m_iContentLength = self->m_iContentLength2 = 0;
    if (count)
        *count = 0;
    // Tells Perform() that the abort was deliberate and calls for a restart. It also makes further
    // headers of this answer be ignored.
    self->m_iResume = 2;
}

void CWSUpdate::WSUpdateProgress(size_t bytes, void *context)
{
    auto *self = static_cast<CWSUpdate *>(context);
    auto n = static_cast<int64_t>(bytes);
    if (self->m_iState != kUpdate && self->m_iState != kPatches) {
        self->m_iBytesReceived += n;
        return;
    }
    if (self->m_Locations2Update.empty())
        return;
    UpdLocation *loc = self->m_Locations2Update.front().get();
    if (self->m_iState == kUpdate) {
        UpdFile *file = self->CurrentFile();
        if (file == nullptr)
            return;
        int64_t before = file->received;
        file->received += n;
        // The size is added only by the block that crosses it: going from 4900 to 5000 of 5000
        // adds 5000, and later bytes add nothing.
        if (before < file->size && file->received >= file->size)
            loc->counters[1] += file->size;
        // The last bytes are reported once the file is checked
        // (ServiceProcessUpdate): a body may yet turn out cut or wrong.
        if (self->m_lpfnCallback && file->received < file->size) {
            // The callback runs without the library mutex, so it does not hold up other users of
            // it. It must not throw, or the mutex would not be taken again for the caller, which
            // expects it held. Nothing after the relock touches the records.
            self->m_pLib->m_mtxPerform.unlock();
            self->FileEvent(WSUPD_EV_Progress, loc, file, const_cast<char *>(file->target.c_str()));
            self->m_pLib->m_mtxPerform.lock();
        }
    } else {
        UpdPatch *patch = self->CurrentPatch();
        if (patch == nullptr)
            return;
        int64_t before = patch->received;
        patch->received += n;
        // The same crossing test as for whole files, but booked under counters[3], which keeps
        // patch traffic apart in the statistics.
        if (before < patch->size && patch->received >= patch->size)
            loc->counters[3] += patch->size;
        if (self->m_lpfnCallback && patch->received < patch->size) {
            self->m_pLib->m_mtxPerform.unlock();
            self->PatchEvent(WSUPD_EV_Progress, loc, patch, nullptr);
            self->m_pLib->m_mtxPerform.lock();
        }
    }
}
