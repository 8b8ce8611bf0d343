// One process-wide web-services library object for C callers.
#include "webservices/proxy/proxy_credentials.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/install.h>
#include <vtux/libproxy.h>
#include <vtux/sync.h>
#include <vtux/vthttp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Keeps one library object for the whole process behind a counted guard: the first vthttp_init
// builds it from the installation and the proxy settings, and the last vthttp_uninit deletes it. A
// null g_lib means not set up, and the calls that need the library check for it first. Library
// codes do not reach the caller as they are; they become -1 plus a last error whose text comes
// from vthttp_strerror.
vt_once_guard g_guard{};
// Atomic because vthttp_stop reads it without holding the mutex.
std::atomic<void *> g_lib{nullptr};
std::mutex g_mutex; // serialises set_option and perform
char g_cache_dir[4104];

const char kNotInitialised[] = "the web services library was not properly initialised";
const char kOptionFailed[] = "failed to set a web services library option (%s)";

// Returns -1 itself, so callers can record the error and leave in one statement.
int option_failed(int code)
{
    vt_set_last_error(VT_EWSLIB, VT_(kOptionFailed), vthttp_strerror(code));
    return -1;
}

// The cache folder "var/lib/http" below the installation; made for the
// product user and group when it is missing, left alone when it exists.
void prepare_cache_dir()
{
    char install[4090]; // leaves room for the folder name in g_cache_dir
    vtget_install_path(install, sizeof install);
    // The longest result still fits: at most 4089 characters of path, 13 for "/var/lib/http" and
    // the closing zero make 4103 of 4104 bytes.
    snprintf(g_cache_dir, sizeof g_cache_dir, "%s/var/lib/http", install);
    if (mkdir(g_cache_dir, 0750) == 0) {
        uid_t uid = vtuid(nullptr, 0);
        gid_t gid = vtgid(nullptr, 0);
        // An id of -1 marks a failed lookup. To chown it would mean "leave unchanged", so
        // ownership is changed only when both ids are known.
        if (uid != static_cast<uid_t>(-1) && gid != static_cast<gid_t>(-1))
            (void)!chown(g_cache_dir, uid, gid);
    }
}

// On failure the library object may already exist and stays in g_lib; vthttp_init deletes it.
int setup()
{
    g_lib = WSLibNew();
    if (g_lib == nullptr) {
        vt_set_last_error(VT_ENOMEM, nullptr);
        return -1;
    }
    int zero = 0;
    int rc = WSLibSetOption(g_lib, WSLIB_OPT_Debug, &zero);
    if (rc != 0)
        return option_failed(rc);
    prepare_cache_dir();
    rc = WSLibSetOption(g_lib, WSLIB_OPT_CacheDir, g_cache_dir);
    if (rc != 0)
        return option_failed(rc);
    // Once this has succeeded, each way out below has to call libproxy_uninit.
    core_error_code prc = libproxy_init();
    if (prc != VT_OK) {
        vt_set_last_error(prc, nullptr);
        return -1;
    }
    if (libproxy_get_proxy_on()) {
        const char *host = libproxy_get_fmthost();
        rc = WSLibSetOption(g_lib, WSLIB_OPT_Proxy, host ? host : "");
        std::string login = vt_ws::proxy_login(libproxy_get_userdomain(), libproxy_get_user(), libproxy_get_password());
        // The login is set only if the proxy address was accepted, and an empty login means that
        // the proxy needs none.
        if (rc == 0 && !login.empty())
            rc = WSLibSetOption(g_lib, WSLIB_OPT_ProxyAuth, login.c_str());
        // The text holds the password, so it is wiped before either way out. Unlike a plain
        // memset, this call is not optimised away.
        explicit_bzero(login.data(), login.size());
        if (rc != 0) {
            libproxy_uninit();
            return option_failed(rc);
        }
    }
    libproxy_uninit();
    return 0;
}

int not_initialised()
{
    vt_set_last_error(VT_EWSLIB, "%s", VT_(kNotInitialised));
    return -1;
}

} // namespace

extern "C" {

int vthttp_init(void)
{
    // Nonzero means that an earlier use has already run the set-up. The answer is 0 even if that
    // set-up failed.
    if (pthread_enter_once(&g_guard) != 0)
        return 0;
    int rc = setup();
    if (rc != 0)
        WSLibDelete(g_lib.exchange(nullptr));
    // A failed set-up is marked as done too. It is not repeated for later callers, who find the
    // null pointer in the other functions.
    pthread_enter_once_done(&g_guard);
    return rc;
}

int vthttp_uninit(void)
{
    // Other uses remain, so the library stays. This -1 sets no last error.
    if (pthread_leave_once(&g_guard) != 0)
        return -1;
    // Waits for a running perform or option call, so the object is not deleted underneath it.
    std::lock_guard lock(g_mutex);
    WSLibDelete(g_lib.exchange(nullptr));
    return 0;
}

int vthttp_set_option(unsigned int option, const void *value)
{
    std::lock_guard lock(g_mutex);
    if (g_lib == nullptr)
        return not_initialised();
    int rc = WSLibSetOption(g_lib, option, value);
    return rc == 0 ? 0 : option_failed(rc);
}

int vthttp_perform(int service)
{
    std::lock_guard lock(g_mutex);
    if (g_lib == nullptr)
        return not_initialised();
    int rc = WSLibPerform(g_lib, service);
    if (rc != 0) {
        vt_set_last_error(VT_EWSLIB, VT_("the web services library could not complete the request (%s)"),
                          vthttp_strerror(rc));
        return -1;
    }
    return 0;
}

int vthttp_stop(int service)
{
    // Without the mutex, so that it reaches a running perform.
    void *lib = g_lib;
    if (lib == nullptr)
        return not_initialised();
    if (WSLibStop(lib, service) != 0) {
        vt_set_last_error(VT_EWSLIB, "%s", VT_("the web services library failed to stop the active request"));
        return -1;
    }
    return 0;
}

// Needs no set-up and can be called at any time. Codes not listed, such as -9000 for a missing
// server, get the default text.
const char *vthttp_strerror(int code)
{
    switch (code) {
    case 0: return VT_("success");
    case -1: return VT_("a wrong parameter was specified");
    case -2: return VT_("insufficient system resources");
    case -100: return VT_("the communication with the update server was broken");
    case -1000: return VT_("an unknown parameter was specified");
    case -1001: return VT_("an invalid parameter value was specified");
    case -1002: return VT_("the server address is not correct");
    case -1003: return VT_("the proxy address is not correct");
    case -1004: return VT_("could not connect to the update server");
    case -1005: return VT_("could not authenticate to the proxy");
    case -1011: return VT_("the update server did not answer in time");
    case -1012: return VT_("the update server broke off the transfer");
    case -1017: return VT_("access is forbidden on the update server (HTTP error 403)");
    case -1018: return VT_("the requested data was not found on the update server (HTTP error 404)");
    case -1019: return VT_("the update server kept answering that the data is not ready yet (HTTP 202)");
    case -1023: return VT_("the update server offered more than the file may hold");
    case -2000: return VT_("the 'versions.dat's contents is invalid");
    case -2001: return VT_("there is a mismatch between the 'versions.dat' and 'versions.sig' files");
    case -2002: return VT_("the md5 check has failed");
    case -2003: return VT_("there are no files to install");
    case -2004: return VT_("failed to install the downloaded files");
    case -2005: return VT_("the downloaded file was not installed");
    case -2006: return VT_("the update server offers an older index than the one installed");
    default: return VT_("unexpected error");
    }
}

} // extern "C"
