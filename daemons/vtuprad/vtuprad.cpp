// vtuprad: the update daemon. It opens the registry, proxy, watchdog and
// logging clients, asks the watchdog to watch it, loads its settings,
// prepares the signal keys of manual and pushed orders and of a settings
// reload, and runs the update thread until it is told to stop; a stop
// interrupts a running check, download or installation.
#include "daemons/vtuprad/uprad.h"

#include "core/daemon/daemon_main.h"
#include "core/daemon/pid_file.h"
#include "core/text/install_path.h"

#include <vtux/daemon.h>
#include <vtux/gettext.h>
#include <vtux/liblog.h>
#include <vtux/libmon.h>
#include <vtux/libproxy.h>
#include <vtux/util.h>
#include <vtux/version.h>
#include <vtux/xreg.h>

#include <libintl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace {

constexpr const char *kDisplayName = "Vantrel Upra! Daemon";

bool g_watched = false;
bool g_proxy_open = false;
bool g_monitor_open = false;
bool g_logging_open = false;
std::thread g_update_thread;

// Sets a signal key to the empty text and places a notification on it
// (covering its sub-keys); the registry result.
int prepare_signal(const char *key, xreg_notify_handle *handle)
{
    int rc = XRegSetValue(LOCAL_MACHINE, key, "");
    if (rc == 0)
        rc = xreg_notify_place(key, XRNT_SUBKEYS, handle);
    if (rc != 0)
        *handle = nullptr;
    return rc;
}

void cancel(xreg_notify_handle &handle)
{
    if (handle != nullptr)
        xreg_notify_cancel(handle);
    handle = nullptr;
}

// Closes what uprad_init opened, in the reverse order.
void close_clients()
{
    cancel(uprad_manual_notify);
    cancel(uprad_push_notify);
    cancel(uprad_reload_notify);
    uprad_free_settings(&uprad_settings, UPRAD_PART_ALL);
    if (g_logging_open)
        liblogng_uninit();
    if (g_monitor_open)
        libmon_uninit();
    if (g_proxy_open)
        libproxy_uninit();
    g_logging_open = g_monitor_open = g_proxy_open = false;
}

} // namespace

core_error_code uprad_init()
{
    int rc = libxreg_init();
    if (rc != 0) {
        fprintf(stderr, VT_("Initialization error: failed to initialize registry communications: %s\n"),
                XRegErrString(rc));
        return VT_EFAULT;
    }
    g_proxy_open = libproxy_init() == VT_OK;
    g_monitor_open = libmon_init() == VT_OK;
    if (g_monitor_open)
        g_logging_open = liblogng_init(LOG_SRC_VTUPRAD) == VT_OK;
    if (!g_monitor_open || !g_logging_open) {
        close_clients();
        libxreg_uninit();
        return VT_EFAULT;
    }
    g_watched = libmon_watch_me("vtuprad") == VT_OK;
    core_error_code failed = VT_OK;
    if (uprad_load_settings(&uprad_settings, UPRAD_PART_ALL) != VT_OK) {
        failed = VT_EFAULT;
    } else if ((rc = prepare_signal(kUpradManualKey, &uprad_manual_notify)) != 0) {
        fprintf(stderr, VT_("Initialization error: failed to set forced update registry notification: %s\n"),
                XRegErrString(rc));
        failed = VT_EFAULT;
    } else if ((rc = prepare_signal(kUpradPushKey, &uprad_push_notify)) != 0) {
        fprintf(stderr, VT_("Initialization error: failed to set pushed update registry notification: %s\n"),
                XRegErrString(rc));
        failed = VT_EFAULT;
    }
    if (failed != VT_OK) {
        if (g_watched)
            libmon_unwatch_me();
        g_watched = false;
        close_clients();
        libxreg_uninit();
        return failed;
    }
    // The update thread places this one itself when it is missing.
    prepare_signal(kUpradReloadKey, &uprad_reload_notify);
    uprad_set_status("0/0");
    // A hand-shake left "Pending" or "Go" by an update daemon that died is
    // one nobody will finish: only this daemon writes "Idle", and the
    // watchdog holds the daemons it stopped until then.
    char handshake[32] = {};
    if (XRegGetValue(LOCAL_MACHINE, kUpradHandshakeKey, handshake, sizeof handshake) == 0 &&
        (strcasecmp(handshake, "Pending") == 0 || strcasecmp(handshake, "Go") == 0))
        XRegSetValue(LOCAL_MACHINE, kUpradHandshakeKey, "Idle");
    return VT_OK;
}

core_error_code uprad_run()
{
    try {
        g_update_thread = std::thread(uprad_update_thread);
    } catch (const std::system_error &e) {
        uprad_log(UPRAD_ERROR, "Could not initialize main update thread: %s", strerror(e.code().value()));
        return VT_ENOMEM;
    }
    uprad_log(UPRAD_INFO, "%s has started", kDisplayName);
    while (!vt::flag_raised(&_sepuku_request))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uprad_stop_services();
    g_update_thread.join();
    if (g_watched)
        libmon_unwatch_me();
    g_watched = false;
    cancel(uprad_manual_notify);
    cancel(uprad_push_notify);
    cancel(uprad_reload_notify);
    uprad_log(UPRAD_INFO, "%s has stopped", kDisplayName);
    close_clients();
    uprad_set_status("0/0");
    libxreg_uninit();
    return VT_OK;
}

extern "C" {

int uprad_start(daemon_option *)
{
    daemon_set_notification_var(&_sepuku_request);
    core_error_code rc = uprad_init();
    if (rc != VT_OK)
        return static_cast<int>(rc);
    daemon_detach();
    return static_cast<int>(uprad_run());
}

int uprad_debug(daemon_option *)
{
    // Before the signal keys and the watchdog: beside a running instance it
    // would take them over.
    if (int taken = vt::take_pid_file(getpid()); taken != 0)
        return taken;
    daemon_set_notification_var(&_sepuku_request);
    daemon_catch_keyboard();
    core_error_code rc = uprad_init();
    if (rc != VT_OK)
        return static_cast<int>(rc);
    return static_cast<int>(uprad_run());
}

} // extern "C"

int vtuprad_main(int argc, char **argv)
{
    setlocale(LC_ALL, "");
    bindtextdomain("vtcommon", (vt::install_path() + "/var/locale").c_str());
    return vt::run_daemon_program(argc, argv, "vtuprad.pid", "Daemon initialisation failed\n", [] {
        daemon_add_option("-s;--start", VT_("Create a daemon process"), uprad_start, DAEMON_ACTION_START);
        daemon_add_option("-k;--stop", VT_("Stop the daemon process"), nullptr, DAEMON_ACTION_STOP);
        daemon_add_option("-d;--debug", VT_("Start the process in debug mode"), uprad_debug, DAEMON_ACTION_HIDDEN);
    });
}

int main(int argc, char **argv)
{
    return vtuprad_main(argc, argv);
}
