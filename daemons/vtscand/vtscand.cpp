// vtscand: scans files for the scan client on the socket "vtscand" (or
// "vtscand2" for the alternate instance) with a pool of workers over the
// engine library; ticks once a second to log a mark, balance the pool,
// reload its settings when signalled and switch to an updated engine.
#include "daemons/vtscand/scand.h"

#include "core/base/error_table.h"
#include "core/settings/reload_keys.h"
#include "core/text/install_path.h"

#include <vtux/daemon.h>
#include <vtux/gettext.h>
#include <vtux/liblog.h>
#include <vtux/version.h>
#include <vtux/xreg.h>

#include <dlfcn.h>
#include <libintl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

extern "C" {
VT_EXPORT int scand_start(daemon_option *option);
VT_EXPORT int scand_start_alternate(daemon_option *option);
}

namespace {

constexpr const char *kDisplayName = "Vantrel Scan Daemon";
constexpr const char *kReloadKey = vt::kReloadVtscand;

// Reloads are at least this far apart; a signal that comes sooner waits
// for the quiet time's end instead of being used up, so that the setting
// written just before it is not left unread until some later refresh.
constexpr std::chrono::seconds kReloadQuietTime{4};

// Placed as the last step of scand_init that can fail, polled by reload_due while
// scand_settings_lock is held, and cancelled by scand_shutdown.
vt::notify_watch g_reload(scand_registry, kReloadKey, XRNT_SUBKEYS, "0");
// The monotonic clock: a wall clock set back must not stretch the quiet time.
std::optional<std::chrono::steady_clock::time_point> g_last_reload;
// Remembers a signal that reload_due has already taken from the watch but may not act on yet;
// scand_loop clears it when it reloads.
bool g_reload_pending = false;
// True only while the log is open, so that scand_shutdown closes it just when liblogng_init
// succeeded.
bool g_logging = false;

// Does nothing by design: with a handler in place SIGHUP no longer ends the process, as its
// default action would, and at most cuts a sleep short so that the next tick comes early.
void on_sighup(int) {}

// The result is dropped, so a key that cannot be written never stops the daemon. MainPid, which
// must be written, is set directly in scand_init instead.
void set_key(const char *key, const char *value)
{
    XRegSetValue(LOCAL_MACHINE, key, value);
}

void publish_engine(const scand_engine *engine)
{
    char count[32];
    snprintf(count, sizeof count, "%d", static_cast<int>(engine->signature_count));
    set_key("/VTUX/ScanDaemon/SigCount", count);
    set_key("/VTUX/ScanDaemon/SigVersion", engine->signature_version.c_str());
    if (engine->version != nullptr)
        set_key("/VTUX/ScanDaemon/CoreBuildString", engine->version);
}

// The caller holds scand_settings_lock. The mirror number is read first because the assignment
// resets every field.
void clear_settings(scand_settings *s, bool keep_mirror)
{
    int mirror = s->mirror;
    *s = scand_settings{};
    if (keep_mirror)
        s->mirror = mirror;
}

// Serves both a start that failed halfway and a normal end, so each resource is checked before it
// is released and its pointer or flag is reset. After a normal run scand_loop has already waited
// for the workers, so none is left to use the engine or the server freed here. It takes
// scand_settings_lock itself and must not be called with that lock held.
void scand_shutdown()
{
    signal(SIGHUP, SIG_DFL);
    if (scand_current_engine != nullptr) {
        scand_retire_engine(scand_current_engine, 1);
        scand_free_engine(scand_current_engine);
        scand_current_engine = nullptr;
    }
    if (scand_server != nullptr) {
        LIPC_server_stop(scand_server);
        LIPC_server_uninit(scand_server);
        scand_server = nullptr;
    }
    if (g_logging) {
        // Written only if "has started" was, and before the log is closed.
        if (i_vtscand_has_started)
            scand_log(LOG_MSG_INFO, "%s has stopped", kDisplayName);
        liblogng_uninit();
        g_logging = false;
    }
    {
        std::lock_guard<std::mutex> lock(scand_settings_lock);
        clear_settings(&scand_config, false);
    }
    scand_engine_watch.cancel();
    g_reload.cancel();
}

// The engine setting, for lines about the engine that a start could not use.
std::string engine_at_fault(const std::string &path)
{
    return "the engine \"" + path + "\" (\"/VTUX/ScanDaemon/Core\")";
}

// Brings the daemon up in the order log, settings, socket, engine, signal handler, keys, reload
// watch. On failure it has already called scand_shutdown, so the caller must not do so again.
core_error_code scand_init()
{
    // `at_fault` names, on standard error, the file or key behind the step
    // that failed.
    auto fail_at = [](core_error_code rc, const std::string &at_fault, const char *format, auto... args) {
        // Logged before the shutdown, which closes the log and clears the settings.
        scand_log_start_failure(at_fault, format, args...);
        scand_shutdown();
        return rc;
    };
    auto fail = [&fail_at](core_error_code rc, const char *format, auto... args) {
        return fail_at(rc, {}, format, args...);
    };
    g_logging = liblogng_init(LOG_SRC_VTSCAND) == VT_OK;
    core_error_code rc;
    {
        std::lock_guard<std::mutex> lock(scand_settings_lock);
        clear_settings(&scand_config, false);
        rc = scand_load_settings(&scand_config);
    }
    if (rc != VT_OK)
        return fail(rc, "failed to load configuration (%s)", vt::error_name(rc).c_str());
    if ((rc = LIPC_server_init(&scand_server, vtscand_socket)) != VT_OK) {
        // Keeps scand_shutdown from stopping a server that was never initialised.
        scand_server = nullptr;
        return fail_at(VT_EUNKNOWN, std::string("the socket \"") + daemon_sockpath2(vtscand_socket) + "\"",
                       "failed to initialize LIPC server (%s)", vt::error_name(rc).c_str());
    }
    if ((rc = LIPC_server_start(scand_server)) != VT_OK)
        return fail(VT_EUNKNOWN, "failed to start the LIPC server (%s)", vt::error_name(rc).c_str());
    scand_core_info info;
    std::string engine_path;
    int mirror_error = 0;
    {
        // What the later steps need is copied out here, so the engine loads without the lock. The
        // result is checked only after this block: a failure leads to scand_shutdown, which locks
        // the same non-recursive mutex and would deadlock.
        std::lock_guard<std::mutex> lock(scand_settings_lock);
        // Cleared so that a zero after a failed copy means no system call set it; saved right
        // after the call, before the string copies can change it.
        errno = 0;
        rc = scand_mirror_engine(&scand_config);
        mirror_error = errno;
        engine_path = scand_config.core_path;
        info.library_path = scand_config.copy_path;
        info.plugin_dir = scand_config.plugin_dir;
    }
    if (rc != VT_OK) {
        // The copy fails on a system call, whose errno says why, or on a
        // path without a folder.
        std::string why = mirror_error != 0 ? strerror(mirror_error) : "no folder in the path";
        return fail_at(rc, engine_at_fault(engine_path) + ": " + why, "failed to mirror the antivirus engines (%s)",
                       vt::error_name(rc).c_str());
    }
    dlerror(); // what the load leaves there is its own reason
    scand_engine *engine = scand_load_engine(info);
    if (engine == nullptr) {
        const char *reason = dlerror();
        return fail_at(VT_EUNKNOWN,
                       engine_at_fault(engine_path) + ", copied to \"" + info.library_path + "\"" +
                           (reason != nullptr ? std::string(": ") + reason : std::string()),
                       "%s", "failed to load the antivirus engines");
    }
    publish_engine(engine);
    scand_add_engine(engine);
    scand_current_engine = engine;
    {
        std::lock_guard<std::mutex> lock(scand_settings_lock);
        scand_mirror_in_service(&scand_config);
    }
    // Installed before MainPid is published, since a SIGHUP sent to that pid without a handler
    // would end the process.
    if (signal(SIGHUP, on_sighup) == SIG_ERR)
        return fail(VT_EUNKNOWN, "failed to set SIGHUP handler (%d : %s)", errno, strerror(errno));
    char pid[32];
    snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
    int set = XRegSetValue(LOCAL_MACHINE, "/VTUX/ScanDaemon/MainPid", pid);
    if (set != 0)
        return fail(VT_EUNKNOWN, "failed to set key \"%s\" (%d : %s)", "/VTUX/ScanDaemon/MainPid", set,
                    XRegErrString(set));
    // The failure text goes in as an argument to "%s", so a percent sign in it is not taken as a
    // format.
    if (g_reload.place() != 0)
        return fail(VT_EUNKNOWN, "%s", g_reload.failure().c_str());
    scand_log(LOG_MSG_INFO, "%s has started", kDisplayName);
    i_vtscand_has_started = 1;
    return VT_OK;
}

// Runs with scand_settings_lock held. The mirror number describes the running state, so it is put
// back before the load; the quiet time counts from the end of the load.
void reload_settings()
{
    int mirror = scand_config.mirror;
    clear_settings(&scand_config, false);
    scand_config.mirror = mirror;
    scand_load_settings(&scand_config);
    g_last_reload = std::chrono::steady_clock::now();
}

// Whether a reload is due: a signal came, now or within the quiet time of
// the last reload, and that time is over.
bool reload_due()
{
    // Polled on every call, even in the quiet time, so that the signal is kept in
    // g_reload_pending.
    if (g_reload.poll(0) == vt::notify_watch::poll_result::fired)
        g_reload_pending = true;
    // The first reload has no earlier one to wait for. After a reload at second 10, a signal at
    // second 11 stays pending until the first tick later than second 14.
    return g_reload_pending && (!g_last_reload || std::chrono::steady_clock::now() - *g_last_reload > kReloadQuietTime);
}

// Starts the workers, ticks until the exit flag is raised, then waits for the workers to finish.
// The result is an error only if a worker could not be started at the beginning.
core_error_code scand_loop()
{
    core_error_code result = VT_OK;
    int wanted;
    {
        std::lock_guard<std::mutex> lock(scand_settings_lock);
        wanted = scand_config.threads;
    }
    for (int i = 0; i < wanted; i++)
        if ((result = scand_add_thread()) != VT_OK) {
            // The raised flag makes the tick loop below end at once, while the wait for workers
            // already started still takes place.
            vt::raise_flag(&i_vtscand_should_exit);
            sleep(1);
            break;
        }
    unsigned long ticks = 0;
    while (!vt::flag_raised(&i_vtscand_should_exit)) {
        // The count is raised before the test, so the first mark comes on the 60th pass, about a
        // minute after the start.
        if (++ticks % 60 == 0)
            scand_log(LOG_MSG_DEBUG, "-- MARK --");
        scand_balance_threads();
        bool reloaded = false;
        int threads = 0;
        {
            std::lock_guard<std::mutex> lock(scand_settings_lock);
            if (reload_due()) {
                g_reload_pending = false;
                reload_settings();
                reloaded = true;
            }
            threads = scand_config.threads;
        }
        // Only tops the pool up: with 2 workers and a new setting of 5 it adds three, with 6
        // workers it adds none. Unlike at the start, a failure here just ends the topping up and
        // the daemon goes on.
        if (reloaded)
            for (int n = scand_worker_count(); n < threads; n++)
                if (scand_add_thread() != VT_OK)
                    break;
        scand_current_engine = scand_check_engine_update(scand_current_engine);
        sleep(1);
    }
    // scand_shutdown frees the engine and the server next, so it must not run while a worker is
    // left. There is no time limit on this wait.
    while (scand_worker_count() > 0)
        usleep(250 * 1000);
    return result;
}

// The registry is opened first and closed last, because the settings, the published keys and the
// reload watch all depend on it. The socket name is set before scand_init, which creates the
// server from it.
int start(const char *socket)
{
    daemon_set_notification_var(&i_vtscand_should_exit);
    if (libxreg_init() != 0) {
        fputs("Error: failed to connect to registry\n", stderr);
        return static_cast<int>(VT_EUNKNOWN);
    }
    char text[1024];
    libversion_sprintf(text, sizeof text, "%c %n", &VTUX_VERSION.info);
    set_key("/VTUX/Versions/ScanDaemon/Name", text);
    libversion_sprintf(text, sizeof text, "%V.%v.%r.%D (%R)", &VTUX_VERSION.info);
    set_key("/VTUX/Versions/ScanDaemon/Version", text);
    char install[4096];
    if (XRegGetValue(LOCAL_MACHINE, "/VTUX/InstallPath", install, sizeof install) == 0)
        vtux_write_about(install);
    vtscand_socket = socket;
    scand_starting = true;
    core_error_code rc = scand_init();
    scand_starting = false;
    if (rc == VT_OK) {
        daemon_detach();
        rc = scand_loop();
        // Reached only after a successful scand_init; a failed one has cleaned up itself.
        scand_shutdown();
    }
    libxreg_uninit();
    return static_cast<int>(rc);
}

} // namespace

extern "C" {

int scand_start(daemon_option *)
{
    return start("vtscand");
}

int scand_start_alternate(daemon_option *)
{
    return start("vtscand2");
}

} // extern "C"

int vtscand_main(int argc, char **argv)
{
    // The locale and text domain are set before the options are added, because their help texts
    // are translated as they are passed in.
    setlocale(LC_ALL, "");
    bindtextdomain("vtcommon", (vt::install_path() + "/var/locale").c_str());
    char pid_file[4096];
    snprintf(pid_file, sizeof pid_file, "%s", daemon_sockpath2("vtscand.pid"));
    if (daemon_init(argc, argv, kDisplayName, pid_file, DAEMON_USAGE_TABLE) != VT_OK) {
        fputs("Daemon initialisation failed\n", stderr);
        return 1;
    }
    daemon_set_version_info(&VTUX_VERSION.info);
    daemon_add_option("-s;--start", VT_("Create a daemon process"), scand_start, 1);
    daemon_add_option("-a;--alternate", VT_("Create a daemon process on an alternate socket"), scand_start_alternate,
                      17);
    daemon_add_option("-k;--stop", VT_("Stop the daemon process"), nullptr, 4);
    daemon_add_option("-h;--help", VT_("Show this help"), nullptr, 128);
    daemon_add_option("-V;--version", VT_("Print version information"), nullptr, 2);
    int status = daemon_run();
    daemon_uninit();
    return status;
}

int main(int argc, char **argv)
{
    return vtscand_main(argc, argv);
}
