// The update thread of vtuprad. Once a pass it looks for a settings reload,
// decides whether an update runs (the automatic interval, a manual or
// pushed order, or an emergency retry of locations that failed) and runs
// it: every location is checked against the update servers in order, the
// changed files are downloaded, the watchdog stops the daemons ("Pending",
// its "Go"), the files are installed, and "Idle" lets the daemons start
// again. All transfers go through update service 6, one web-services object
// per location and run.
//
// Locking: the run mutex guards the run array, the performing record and
// the counts the service callbacks keep; it is never held while a service
// performs, so that the main thread can take it to stop the services.
#include "daemons/vtuprad/uprad.h"

#include "core/base/clock.h"
#include "core/base/error_table.h"
#include "core/base/test_hooks.h"
#include "core/text/install_path.h"

#include <vtux/gettext.h>
#include <vtux/install.h>
#include <vtux/util.h>
#include <vtux/vthttp.h>
#include <vtux/wslib.h>
#include <vtux/xreg.h>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

volatile sig_atomic_t _sepuku_request = 0;
uprad_run_state uprad_state;
xreg_notify_handle uprad_manual_notify = nullptr;
xreg_notify_handle uprad_push_notify = nullptr;
xreg_notify_handle uprad_reload_notify = nullptr;

namespace {

constexpr time_t kRetrySeconds = 300;
// Emergency runs retry a failed location this often; after that it waits
// for the next full run.
constexpr int kEmergencyRetries = 2;
constexpr time_t kOrderGapSeconds = 299;
constexpr size_t kMaxNotedPath = 4095;

// A reloaded record waiting for the next pass.
std::unique_ptr<vtuprad_settings> g_fresh;
time_t g_last_mark = 0;

bool stopping()
{
    return vt::flag_raised(&_sepuku_request);
}

const char *order_name(uprad_order order)
{
    switch (order) {
    case UPRAD_ORDER_AUTOMATIC: return VT_("Automatic");
    case UPRAD_ORDER_MANUAL: return VT_("Manual");
    case UPRAD_ORDER_PUSHED: return VT_("Pushed");
    case UPRAD_ORDER_EMERGENCY: return VT_("Emergency");
    default: return "";
    }
}

// Due for an emergency retry: failed no more often than emergency runs
// retry, the last time at least five minutes ago.
bool due(const uprad_location &loc, time_t now)
{
    return loc.last_failure != 0 && loc.failures <= kEmergencyRetries && now - loc.last_failure >= kRetrySeconds;
}

// Files of the update below "patches/" are binary patches of the
// installation, reported once installed.
bool is_patch_file(const char *path)
{
    static const char kPatches[] = "patches/";
    return strncmp(path, kPatches, sizeof kPatches - 1) == 0;
}

// The update cache "var/lib/http" below the installation, made for the
// product user and group when it is missing.
std::string cache_dir()
{
    std::string dir = vt::install_path() + "/var/lib/http";
    if (mkdir(dir.c_str(), 0750) == 0) {
        uid_t uid = vtuid(nullptr, 0);
        gid_t gid = vtgid(nullptr, 0);
        if (uid != static_cast<uid_t>(-1) && gid != static_cast<gid_t>(-1))
            (void)!chown(dir.c_str(), uid, gid);
    }
    return dir;
}

// Sets the time field to now and writes "/VTUX/UpraDaemon/<name>".
void record_time(const char *name, time_t *field)
{
    *field = vt_clock::now();
    char key[256];
    char value[20];
    snprintf(key, sizeof key, "/VTUX/UpraDaemon/%s", name);
    snprintf(value, sizeof value, "%u", static_cast<unsigned>(*field));
    XRegSetValue(LOCAL_MACHINE, key, value);
}

enum class Step { check, download };

// One option of an update service: its name for the log, and whether the
// step sets it at all.
struct service_option {
    const char *name;
    unsigned option;
    const void *value;
    bool wanted = true;
};

// Sets the wanted options in their order; null when every one was set, else
// the name of the first the service refused (the rest are left unset).
template <size_t N>
const char *set_each(void *service, const service_option (&options)[N])
{
    for (const service_option &o : options)
        if (o.wanted && WSLibSetOption(service, o.option, o.value) != WSLIB_OK)
            return o.name;
    return nullptr;
}

// Sets the options of a check or a download on the record's service; null
// when all are set, else the name of the option that was refused.
const char *set_options(uprad_location_run *rec, Step step, const std::string &cache)
{
    const vtuprad_settings &s = uprad_settings;
    int zero = 0;
    int one = 1;
    int verify = rec->location->allow_insecure ? 0 : 1;
    int check_only = step == Step::check ? 1 : 0;
    int connect = static_cast<int>(s.connect_timeout);
    int io = static_cast<int>(s.io_timeout);
    uint32_t patches = s.patches_enabled;
    WSUpdateLocation where{sizeof(WSUpdateLocation), rec->location->name.c_str(), rec->location->path.c_str(),
                           nullptr, 1};
    WSUpdateCallback callback = step == Step::check ? uprad_file_event : uprad_progress_event;
    const uprad_server &srv = *rec->server;
    const service_option options[] = {
        {"Location", WSUPD_OPT_Location, &where},
        {"Server", WSUPD_OPT_Server, srv.host.c_str()},
        {"Proxy", WSLIB_OPT_Proxy, srv.proxy_host.c_str(), srv.use_proxy},
        {"ProxyAuth", WSLIB_OPT_ProxyAuth, srv.proxy_credentials.c_str(),
         srv.use_proxy && !srv.proxy_credentials.empty()},
        {"Debug", WSLIB_OPT_Debug, &zero},
        {"CacheDir", WSLIB_OPT_CacheDir, cache.c_str(), step == Step::check},
        {"CallbackArg", WSUPD_OPT_CallbackArg, rec},
        {"Callback", WSUPD_OPT_Callback, reinterpret_cast<const void *>(callback)},
        {"VerifySignature", WSUPD_OPT_VerifySignature, &verify},
        {"VersionsId", WSUPD_OPT_VersionsId, &one},
        {"Install", WSUPD_OPT_Install, &zero},
        {"KeyPath", WSUPD_OPT_KeyPath, s.key_file.c_str()},
        {"CheckOnly", WSUPD_OPT_CheckOnly, &check_only},
        {"UsePatches", WSUPD_OPT_UsePatches, &patches},
        {"UserAgent", WSLIB_OPT_UserAgent, s.user_agent.c_str(), !s.user_agent.empty()},
        // The library's own meaning: the connect time-out, and the time a
        // transfer may go without progress.
        {"ConnectTimeout", WSLIB_OPT_ConnectTimeout, &connect, connect != 0},
        {"IOTimeout", WSLIB_OPT_Timeout, &io, io != 0},
        {"Header", WSUPD_OPT_Header,
         "Cache-Control: no-cache, no-store, must-revalidate, max-age=0, proxy-revalidate, no-transform", s.no_cache},
        {"Header", WSUPD_OPT_Header, "Pragma: no-cache", s.no_cache},
    };
    return set_each(rec->service, options);
}

// Logs an option the service refused, by its name.
void log_refused_option(const char *name)
{
    uprad_log(UPRAD_ERROR, "Internal error: failed to set an update service parameter (%s)", name);
}

// The name of the index file an index request event asks for.
const char *index_file(int event)
{
    switch (event) {
    case WSUPD_EV_VersionsIdRequest: return "versions.id";
    case WSUPD_EV_VersionsSigRequest: return "versions.sig";
    case WSUPD_EV_VersionsDatRequest: return "versions.dat";
    default: return "patches.dat.gz";
    }
}

// What the check and the download callbacks both do: note the transfer each
// request starts, with its bound, and say why an older index is refused.
void transfer_event(uprad_location_run *rec, int event, void *data, void *extra)
{
    auto *info = static_cast<const WSUpdateEventInfo *>(data);
    switch (event) {
    case WSUPD_EV_VersionsIdRequest:
    case WSUPD_EV_VersionsSigRequest:
    case WSUPD_EV_VersionsDatRequest:
    case WSUPD_EV_PatchesDatRequest:
        rec->transfer = std::string(static_cast<const char *>(data)) + "/" + index_file(event);
        rec->transfer_bound = WSUPD_INDEX_LIMIT;
        break;
    case WSUPD_EV_Progress:
        if (info->m_uReceived == 0) {
            rec->transfer = std::string(info->m_szRemote) + "/" + info->m_szPath;
            rec->transfer_bound = info->m_uSize;
        }
        break;
    case WSUPD_EV_OlderIndex:
        uprad_log(UPRAD_ERROR,
                  "WARNING: the update server '%s' offers index ID %s for location '%s', older than ID %d that the "
                  "location holds; nothing of it is installed (how to go back on purpose: \"Updates and patches\" "
                  "in the administrator's guide)",
                  rec->server->host.c_str(), info->m_szPath, rec->location->name.c_str(),
                  static_cast<int>(reinterpret_cast<intptr_t>(extra)));
        break;
    default:
        break;
    }
}

// A line before the failure line, where its code alone would not tell the
// administrator what happened.
void explain_failure(const uprad_location_run *rec, WSLibRet r)
{
    if (r == WSLIB_ETOOLARGE)
        uprad_log(UPRAD_ERROR,
                  "The update server '%s' offered more for '%s' than the %llu bytes it may hold; the transfer was "
                  "stopped and what it wrote removed",
                  rec->server->host.c_str(), rec->transfer.c_str(),
                  static_cast<unsigned long long>(rec->transfer_bound));
}

// Performs the record's service with the record noted as the performing
// one, so that a stop can reach it.
WSLibRet perform(uprad_location_run *rec)
{
    {
        std::lock_guard<std::mutex> lock(uprad_state.mutex);
        if (stopping())
            return WSLIB_ESTOPPED;
        uprad_state.performing = rec;
    }
    WSLibRet r = WSLibPerform(rec->service, WSLIB_SRV_UpdateV1);
    std::lock_guard<std::mutex> lock(uprad_state.mutex);
    uprad_state.performing = nullptr;
    return r;
}

// What failed at a location: its check, or its download or installation.
enum class Failed { check, update };

// The failure bookkeeping of a location: its failure time and count, and the
// message that tells whether an emergency run retries it. A check that
// failed because the daemon is stopping is noted without a message.
void location_failed(uprad_location *loc, Failed what)
{
    loc->last_failure = vt_clock::now();
    loc->failures++;
    if (what == Failed::check && stopping())
        return;
    const bool retried = loc->failures <= kEmergencyRetries;
    if (what == Failed::check && retried)
        uprad_log(UPRAD_ERROR,
                  "Failed to check for updates on location '%s'. It will be reprocessed in approximately 5 minutes",
                  loc->name.c_str());
    else if (what == Failed::check)
        uprad_log(UPRAD_ERROR,
                  "Failed to check for updates on location '%s'. This location will be reprocessed during the next "
                  "scheduled automatic update.",
                  loc->name.c_str());
    else if (retried)
        uprad_log(UPRAD_ERROR, "Location '%s' has failed to update properly and will be reprocessed in about 5 minutes",
                  loc->name.c_str());
    else
        uprad_log(UPRAD_ERROR,
                  "Location '%s' has failed to update properly. This location will be reprocessed during the next "
                  "scheduled automatic update",
                  loc->name.c_str());
}

// Whether a location's files can be installed: its download succeeded, or
// it had nothing to download but files fetched by an earlier run.
bool ready_to_install(const uprad_location_run &rec)
{
    return rec.has_installs && (rec.download_succeeded || (!rec.has_downloads && rec.already_downloaded > 0));
}

// Whether the order's notification fired; places it when none is.
bool order_fired(xreg_notify_handle &handle, const char *key)
{
    if (handle == nullptr) {
        handle = XRegPlaceNotify(LOCAL_MACHINE, key, XRNT_SUBKEYS);
        return false;
    }
    int rc = xreg_notify_wait(handle, 0, nullptr, nullptr, nullptr, nullptr);
    if (rc == 0)
        return true;
    if (rc != XREG_ETIMEOUT) {
        xreg_notify_cancel(handle);
        handle = nullptr;
    }
    return false;
}

// Step 1 of a pass: waits up to a second for the reload signal and loads a
// fresh record when it came.
void reload_if_signalled()
{
    if (uprad_reload_notify == nullptr) {
        uprad_reload_notify = XRegPlaceNotify(LOCAL_MACHINE, kUpradReloadKey, XRNT_SUBKEYS);
        vt_clock::sleep_ms(1000);
        return;
    }
    int rc = xreg_notify_wait(uprad_reload_notify, static_cast<int>(vt_clock::wait_ms(1000)), nullptr, nullptr,
                              nullptr, nullptr);
    if (rc == XREG_ETIMEOUT)
        return;
    if (rc != 0) {
        xreg_notify_cancel(uprad_reload_notify);
        uprad_reload_notify = nullptr;
        vt_clock::sleep_ms(1000);
        return;
    }
    std::unique_ptr<vtuprad_settings> fresh(new (std::nothrow) vtuprad_settings);
    if (fresh == nullptr) {
        uprad_log(UPRAD_ERROR, "Failed to reload settings: %s",
                  VT_("not enough free resources to complete the requested operation"));
        return;
    }
    core_error_code code = uprad_load_settings(fresh.get(), UPRAD_PART_ALL);
    if (code != VT_OK) {
        uprad_log(UPRAD_ERROR, "Failed to reload settings: %s", vt::error_name(code).c_str());
        return;
    }
    uprad_log(UPRAD_DETAILED,
              "Settings successfully reloaded. The next update will be performed using the modified settings");
    g_fresh = std::move(fresh);
}

} // namespace

uprad_location_run::uprad_location_run(uprad_location *loc, const uprad_server *srv)
    : location(loc), server(srv), service(WSLibNew())
{
}

uprad_location_run::~uprad_location_run()
{
    WSLibDelete(service);
}

void uprad_set_status(const char *text)
{
    XRegSetValue(LOCAL_MACHINE, kUpradStatusKey, text);
}

int uprad_file_event(void *record, int event, void *data, void *extra)
{
    if (stopping())
        return -1;
    auto *rec = static_cast<uprad_location_run *>(record);
    auto *info = static_cast<const WSUpdateEventInfo *>(data);
    transfer_event(rec, event, data, extra);
    switch (event) {
    case WSUPD_EV_VersionsIdRequest:
    case WSUPD_EV_VersionsSigRequest:
    case WSUPD_EV_VersionsDatRequest:
    case WSUPD_EV_PatchesDatRequest:
        uprad_log(UPRAD_DETAILED, "Downloading '%s'", static_cast<const char *>(data));
        break;
    case WSUPD_EV_VersionsIdReceived:
    case WSUPD_EV_VersionsSigReceived:
        uprad_log(UPRAD_DETAILED, "Verifying '%s'", static_cast<const char *>(data));
        break;
    case WSUPD_EV_FileDownload:
    case WSUPD_EV_PatchDownload:
        rec->files_counted++;
        rec->files_to_download++;
        rec->has_downloads = true;
        rec->projected_size += info->m_uSize;
        uprad_log(UPRAD_DETAILED, "File '%s/%s' will be updated (projected download size: %d bytes)",
                  info->m_szRemote, info->m_szPath, static_cast<int>(info->m_uSize));
        if (is_patch_file(info->m_szPath)) {
            std::lock_guard<std::mutex> lock(uprad_state.mutex);
            uprad_state.patches_expected++;
        }
        break;
    case WSUPD_EV_NoUpdate:
        rec->files_counted = 0;
        break;
    case WSUPD_EV_VersionsIdParsed:
        uprad_log(UPRAD_DETAILED, "Location '%s' now at ID %d", info->m_szRemote,
                  static_cast<int>(reinterpret_cast<intptr_t>(extra)));
        break;
    case WSUPD_EV_FileReady:
        rec->files_counted++;
        rec->already_downloaded++;
        rec->has_installs = true;
        rec->projected_size += info->m_uSize;
        uprad_log(UPRAD_DETAILED, "File '%s/%s' will be installed (file already downloaded in a previous instance)",
                  info->m_szRemote, info->m_szPath);
        break;
    default:
        break;
    }
    return 0;
}

int uprad_progress_event(void *record, int event, void *data, void *extra)
{
    if (stopping())
        return -1;
    auto *rec = static_cast<uprad_location_run *>(record);
    auto *info = static_cast<const WSUpdateEventInfo *>(data);
    transfer_event(rec, event, data, extra);
    if (event == WSUPD_EV_Progress) {
        if (info->m_uReceived == 0)
            uprad_log(UPRAD_DETAILED, "Downloading file '%s/%s' - %d of %d bytes downloaded so far", info->m_szRemote,
                      info->m_szPath, 0, static_cast<int>(info->m_uSize));
        if (info->m_uReceived == info->m_uSize) {
            uprad_log(UPRAD_DETAILED, "File '%s/%s' successfully downloaded", info->m_szRemote, info->m_szPath);
            rec->new_files++;
            char status[32];
            {
                std::lock_guard<std::mutex> lock(uprad_state.mutex);
                uprad_state.files_downloaded++;
                // Nothing expected (a location whose check counted no file)
                // shows no figure rather than dividing by zero.
                unsigned percent = uprad_state.files_expected == 0
                                       ? 0
                                       : uprad_state.files_downloaded * 100 / uprad_state.files_expected;
                snprintf(status, sizeof status, "2/%u", percent);
            }
            uprad_set_status(status);
        }
        rec->has_installs = true;
    } else if (event == WSUPD_EV_FileInstall) {
        const char *target = info->m_szTarget != nullptr ? info->m_szTarget : "";
        if (strlen(target) <= kMaxNotedPath) {
            std::lock_guard<std::mutex> lock(uprad_state.mutex);
            if (strcmp(info->m_szPath, "product_update") == 0) {
                uprad_state.product_update = target;
                uprad_state.product_update_noted = true;
            } else if (is_patch_file(info->m_szPath)) {
                // As many as are installed: files already downloaded by an
                // earlier run come on top of those the check expected.
                uprad_state.patch_files.push_back(target);
            }
        }
        uprad_log(UPRAD_DETAILED, "Installing file '%s/%s'", info->m_szRemote, info->m_szPath);
    }
    return 0;
}

core_error_code uprad_check_location(uprad_location *location, std::unique_ptr<uprad_location_run> *out)
{
    uprad_log(UPRAD_INFO, "Checking for updates on location '%s'", location->name.c_str());
    if (location->allow_insecure)
        uprad_log(UPRAD_ERROR,
                  "Location '%s' allows insecure updates; its update files are not checked "
                  "against their signatures",
                  location->name.c_str());
    std::string cache = cache_dir();
    for (const uprad_server &server : uprad_settings.servers) {
        if (stopping())
            break;
        auto rec = std::make_unique<uprad_location_run>(location, &server);
        if (rec->service == nullptr)
            continue;
        if (const char *refused = set_options(rec.get(), Step::check, cache)) {
            log_refused_option(refused);
            continue;
        }
        WSLibRet r = perform(rec.get());
        if (r == WSLIB_OK) {
            location->last_failure = 0;
            location->failures = 0;
            *out = std::move(rec);
            return VT_OK;
        }
        explain_failure(rec.get(), r);
        uprad_log(UPRAD_ERROR, "Failed to check for updates on server '%s': %d - %s", server.host.c_str(), r,
                  vthttp_strerror(r));
    }
    location_failed(location, Failed::check);
    return stopping() ? VT_EUNKNOWN : VT_EFAULT;
}

core_error_code uprad_download_file(uprad_location_run *rec)
{
    uprad_log(UPRAD_INFO, "Downloading files for location '%s' from '%s'", rec->location->name.c_str(),
              rec->server->host.c_str());
    if (const char *refused = set_options(rec, Step::download, std::string())) {
        log_refused_option(refused);
        location_failed(rec->location, Failed::update);
        return VT_EFAULT;
    }
    WSLibRet r = perform(rec);
    if (r == WSLIB_OK) {
        rec->download_succeeded = true;
        return VT_OK;
    }
    explain_failure(rec, r);
    uprad_log(UPRAD_ERROR, "Failed to update location '%s': %d - %s", rec->location->name.c_str(), r,
              vthttp_strerror(r));
    location_failed(rec->location, Failed::update);
    return stopping() ? VT_EUNKNOWN : VT_EFAULT;
}

core_error_code uprad_install_location(uprad_location_run *rec)
{
    int zero = 0;
    int one = 1;
    const service_option options[] = {
        {"Debug", WSLIB_OPT_Debug, &zero},
        {"CallbackArg", WSUPD_OPT_CallbackArg, rec},
        {"Callback", WSUPD_OPT_Callback, reinterpret_cast<const void *>(&uprad_progress_event)},
        {"Install", WSUPD_OPT_Install, &one},
    };
    // A refused option stops the installation before it begins.
    if (set_each(rec->service, options) != nullptr)
        return VT_EFAULT;
    WSLibRet r = vt::hook::install_skipped() ? WSLIB_OK : perform(rec);
    if (r != WSLIB_OK) {
        {
            // The service rolled the location back: what it announced while
            // installing was not installed, and must not be reported after a
            // later installation (nor twice once this one is retried).
            std::lock_guard<std::mutex> lock(uprad_state.mutex);
            uprad_state.product_update.clear();
            uprad_state.product_update_noted = false;
            uprad_state.patch_files.clear();
        }
        uprad_log(UPRAD_ERROR, "Failed to update location '%s': %d - %s", rec->location->name.c_str(), r,
                  vthttp_strerror(r));
        location_failed(rec->location, Failed::update);
        return stopping() ? VT_EUNKNOWN : VT_EFAULT;
    }
    bool new_version, patches;
    {
        std::lock_guard<std::mutex> lock(uprad_state.mutex);
        uprad_state.installed++;
        new_version = uprad_state.product_update_noted;
        patches = !uprad_state.patch_files.empty();
    }
    if (new_version)
        uprad_report_new_version();
    if (patches)
        uprad_report_patches();
    return VT_OK;
}

std::string uprad_set_pending(unsigned timeout_ms)
{
    // The notification is in place before "Pending" is written, so that a
    // quick answer is never missed; the own write fires it too, hence each
    // wake-up reads the value again.
    xreg_notify_handle handle = XRegPlaceNotify(LOCAL_MACHINE, kUpradHandshakeKey, XRNT_SUBKEYS);
    XRegSetValue(LOCAL_MACHINE, kUpradHandshakeKey, "Pending");
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string answer;
    // A stop ends the wait too: the daemon must not linger for minutes.
    while (!stopping()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        int slice = static_cast<int>(std::min<long long>(left, 1000));
        if (handle != nullptr) {
            int rc = xreg_notify_wait(handle, slice, nullptr, nullptr, nullptr, nullptr);
            if (rc != 0 && rc != XREG_ETIMEOUT) {
                xreg_notify_cancel(handle);
                handle = nullptr;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        }
        char value[64] = {};
        if (XRegGetValue(LOCAL_MACHINE, kUpradHandshakeKey, value, sizeof value) == 0 &&
            strcasecmp(value, "Pending") != 0) {
            answer = value;
            break;
        }
    }
    if (handle != nullptr)
        xreg_notify_cancel(handle);
    return answer;
}

void uprad_set_idle()
{
    XRegSetValue(LOCAL_MACHINE, kUpradHandshakeKey, "Idle");
}

void uprad_stop_services()
{
    std::lock_guard<std::mutex> lock(uprad_state.mutex);
    for (const auto &rec : uprad_state.runs)
        if (rec->service != nullptr)
            WSLibStop(rec->service, WSLIB_SRV_UpdateV1);
    if (uprad_state.performing != nullptr && uprad_state.performing->service != nullptr)
        WSLibStop(uprad_state.performing->service, WSLIB_SRV_UpdateV1);
}

uprad_order uprad_choose_order(time_t now, const std::function<bool()> &manual, const std::function<bool()> &pushed)
{
    const vtuprad_settings &s = uprad_settings;
    time_t age = now - s.last_check;
    uprad_order order = UPRAD_ORDER_NONE;
    for (const uprad_location &loc : s.locations)
        if (due(loc, now))
            order = UPRAD_ORDER_EMERGENCY;
    // Without a location an automatic run would check nothing, yet record
    // the check, and a manual order right after it would be refused for
    // five minutes: the first start of an installation orders nothing.
    if (age >= static_cast<time_t>(s.check_interval) && !s.locations.empty())
        return UPRAD_ORDER_AUTOMATIC;
    if (manual()) {
        if (age > kOrderGapSeconds)
            return UPRAD_ORDER_MANUAL;
        uprad_log(UPRAD_INFO, "A manual update was ordered but the required 5 minutes since the last update check "
                              "have not yet elapsed. Please try again at a later time.");
    }
    if (pushed() && age > kOrderGapSeconds)
        return UPRAD_ORDER_PUSHED;
    return order;
}

void uprad_run_update(uprad_order order)
{
    const bool full = order != UPRAD_ORDER_EMERGENCY;
    uprad_log(UPRAD_INFO, "%s Update ordered", order_name(order));
    uprad_log(UPRAD_INFO, "Checking for updates");
    uprad_set_status("1/0");
    bool all_checked = true;
    bool any_checked = false;
    for (uprad_location &loc : uprad_settings.locations) {
        if (stopping())
            break;
        if (full) {
            loc.last_failure = 0;
            loc.failures = 0;
        } else if (!due(loc, vt_clock::now())) {
            continue;
        }
        std::unique_ptr<uprad_location_run> rec;
        if (uprad_check_location(&loc, &rec) != VT_OK) {
            all_checked = false;
            continue;
        }
        any_checked = true;
        if (rec->files_counted > 0) {
            std::lock_guard<std::mutex> lock(uprad_state.mutex);
            uprad_state.runs.push_back(std::move(rec));
        }
    }
    if (stopping())
        return;
    uprad_send_summary(all_checked, "All update locations were successfully checked",
                       "Some update locations could not be checked. This can happen if the update servers are too "
                       "busy.");
    std::vector<uprad_location_run *> runs;
    {
        std::lock_guard<std::mutex> lock(uprad_state.mutex);
        for (const auto &rec : uprad_state.runs) {
            runs.push_back(rec.get());
            if (rec->has_downloads)
                uprad_state.files_expected += rec->files_counted;
        }
    }
    if (runs.empty()) {
        // Only a server that answered can tell that nothing is new; after a
        // run in which every check failed, the failures said all there is.
        if (any_checked)
            uprad_log(UPRAD_INFO, "Check for update finished, no updates available");
        if (full)
            record_time("LastCheck", &uprad_settings.last_check);
        return;
    }
    uprad_log(UPRAD_INFO, "Done checking for updates: %u location(s) to be updated", static_cast<unsigned>(runs.size()));
    uprad_log(UPRAD_DETAILED, "Downloading files");
    uprad_set_status("2/0");
    bool all_processed = true;
    unsigned new_files = 0;
    for (uprad_location_run *rec : runs) {
        if (!rec->has_downloads || stopping())
            continue;
        if (uprad_download_file(rec) == VT_OK)
            new_files += rec->new_files;
        else
            all_processed = false;
    }
    if (stopping())
        return;
    {
        std::lock_guard<std::mutex> lock(uprad_state.mutex);
        uprad_state.new_files = new_files;
    }
    uprad_log(UPRAD_DETAILED, "Done downloading files: %u new files are available", new_files);
    bool install = false;
    for (uprad_location_run *rec : runs)
        install = install || ready_to_install(*rec);
    if (install) {
        uprad_set_pending();
        uprad_set_status("3/0");
        for (uprad_location_run *rec : runs) {
            if (stopping())
                break;
            // A location whose download failed has nothing ready: it was
            // counted as failed already.
            if (ready_to_install(*rec) && uprad_install_location(rec) != VT_OK)
                all_processed = false;
        }
        // Whatever happened, the watchdog may start the daemons again.
        uprad_set_idle();
        if (stopping())
            return;
    }
    unsigned installed;
    {
        std::lock_guard<std::mutex> lock(uprad_state.mutex);
        installed = uprad_state.installed;
    }
    uprad_log(UPRAD_INFO, "%s Update finished. %u location(s) successfully updated", order_name(order), installed);
    uprad_send_summary(all_processed, "All update locations were successfully processed",
                       "Some update locations could not be processed. This can happen if the update servers are too "
                       "busy.");
    if (full)
        record_time("LastCheck", &uprad_settings.last_check);
    if (installed == runs.size())
        record_time("LastUpdate", &uprad_settings.last_update);
}

void uprad_pass()
{
    reload_if_signalled();
    time_t now = vt_clock::now();
    if (now - g_last_mark >= 60) {
        uprad_log(UPRAD_DEBUG, "-- MARK --");
        g_last_mark = now;
    }
    if (g_fresh != nullptr) {
        uprad_apply_settings(&uprad_settings, g_fresh.get());
        g_fresh.reset();
    }
    uprad_order order = uprad_choose_order(
        vt_clock::now(), [] { return order_fired(uprad_manual_notify, kUpradManualKey); },
        [] { return order_fired(uprad_push_notify, kUpradPushKey); });
    {
        std::lock_guard<std::mutex> lock(uprad_state.mutex);
        uprad_state.runs.clear();
        uprad_state.installed = 0;
        uprad_state.performing = nullptr;
        uprad_state.files_expected = 0;
        uprad_state.files_downloaded = 0;
        uprad_state.new_files = 0;
    }
    if (order != UPRAD_ORDER_NONE && !stopping()) {
        uprad_run_update(order);
        uprad_set_status("0/0");
    }
    std::lock_guard<std::mutex> lock(uprad_state.mutex);
    uprad_state.runs.clear();
}

void uprad_update_thread()
{
    while (!stopping())
        uprad_pass();
}
