// vtmond: the watchdog process. It serves the socket "vtmond", conducts the
// update hand-shake on "/temp/upra/update_status", writes the failure
// counters and samples the resident memory of the daemons into
// "/var/stats/vtmond.stats".
#include "daemons/vtmond/mond.h"

#include "core/base/error_table.h"
#include "core/base/test_hooks.h"
#include "core/ipc/request_owner.h"
#include "core/daemon/daemon_main.h"
#include "core/daemon/signal_flag.h"
#include "core/registry/notify_watch.h"
#include "core/text/install_path.h"

#include <vtux/crash.h>
#include <vtux/daemon.h>
#include <vtux/fileutil.h>
#include <vtux/gettext.h>
#include <vtux/liblog.h>
#include <vtux/libmon.h>
#include <vtux/request.h>
#include <vtux/stats.h>
#include <vtux/sync.h>
#include <vtux/util.h>
#include <vtux/version.h>
#include <vtux/xreg.h>

#include <libintl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

volatile sig_atomic_t must_exit = 0;

namespace {

constexpr const char *kStatusKey = "/temp/upra/update_status";
constexpr const char *kStatsKey = "/VTUX/WatchDog/Stats";
constexpr const char *kStatsFile = "/var/stats/vtmond.stats"; // below the installation
constexpr int kStopTimeout = 20;

char display_text[256];
lipc_handle *server = nullptr;
vt::registry_link registry(mond_log_text);
// Placed as the update daemon's key is: created when missing, its value kept.
vt::notify_watch status_watch(registry, kStatusKey, XRNT_SUBKEYS, nullptr);
libstats_handle *stats_file = nullptr;
vtevent stats_stop;
bool stats_event_ready = false;
std::thread stats_thread;
std::string stats_list;

// The product's intervals are fixed. Only the test build of the watchdog
// (vtmond_seamed, never installed) shortens them, through its test hooks
// (core/base/test_hooks.h); the installed program holds neither a lookup
// nor a name it could be tuned by.
using vt::hook::watchdog_wait;
using vt::hook::watchdog_waits;

// A watched daemon whose heartbeat (once a second) stays away this long is
// taken to hang.
int heartbeat_timeout_ms()
{
    return watchdog_wait(watchdog_waits::heartbeat_timeout_ms, 60000);
}

int stats_interval_ms()
{
    return watchdog_wait(watchdog_waits::stats_interval_ms, 300000);
}

// Turns of one second to wait for "Idle" after "Go": an installation may
// take as long as the update daemon's own wait for the hand-shake.
int idle_wait_turns()
{
    return watchdog_wait(watchdog_waits::idle_wait_turns, 1200);
}

std::string install_path(const char *relative)
{
    return vt::install_path() + relative;
}

long monotonic_seconds()
{
    using namespace std::chrono;
    return static_cast<long>(duration_cast<seconds>(steady_clock::now().time_since_epoch()).count());
}

bool read_status(char *value, uint32_t size)
{
    memset(value, 0, size);
    return XRegGetValue(LOCAL_MACHINE, kStatusKey, value, size) == 0;
}

bool runnable(const std::string &path)
{
    return access(path.c_str(), R_OK | X_OK) == 0;
}

bool agent_enabled(const char *key)
{
    char v[32] = {};
    return XRegGetValue(LOCAL_MACHINE, key, v, sizeof v) == 0 && strcasecmp(v, "y") == 0;
}

void append(std::string &list, const char *name)
{
    if (!list.empty())
        list += ";";
    list += name;
}

} // namespace

std::string mond_stats_default_list()
{
    std::string list;
    for (const char *n : {"vtregd", "vtmond", "vtscand", "vtlogd", "vtuprad", "vtsnmpd", "vtemagentd", "vtemclientd"})
        append(list, n);
    if (runnable(install_path("/bin/vtmaild"))) {
        append(list, "vtmaild");
        if (agent_enabled("/VTUX/Agents/CommuniGate/CommuniGateAgentEnabled"))
            append(list, "vtcgated");
        if (agent_enabled("/VTUX/Agents/Courier/CourierAgentEnabled"))
            append(list, "vtcourierd");
        if (agent_enabled("/VTUX/Agents/Milter/MilterAgentEnabled"))
            append(list, "vtmilterd");
        if (agent_enabled("/VTUX/Agents/SmtpProxy/SMTPAgentEnabled"))
            append(list, "vtsmtpd");
    }
    if (runnable(install_path("/bin/vtfiled")))
        append(list, "vtfiled");
    if (runnable(install_path("/bin/vtsad")) && runnable(install_path("/bin/vtproxyd"))) {
        append(list, "vtsad");
        append(list, "vtproxyd");
    }
    return list;
}

void mond_stats_sample(const char *name, pid_t pid, bool running)
{
    long rss = 0;
    if (running && vtget_rss(pid, &rss) != VT_OK)
        rss = 0;
    mond_log(LOG_MSG_DEBUG, nullptr, "daemon = \"%s\", RSS = %ldKB%s", name, rss, running ? "" : VT_(" (not running)"));
    uint32_t value = static_cast<uint32_t>(rss);
    if (libstats_set_current(stats_file, name, value) == VT_ENOENT && libstats_add_column(stats_file, name) == VT_OK)
        libstats_set_current(stats_file, name, value);
}

void mond_stats_round()
{
    size_t start = 0;
    while (start <= stats_list.size()) {
        size_t end = stats_list.find(';', start);
        if (end == std::string::npos)
            end = stats_list.size();
        std::string name = stats_list.substr(start, std::min<size_t>(end - start, 255));
        start = end + 1;
        if (name.empty())
            continue;
        if (name == "vtproxyd")
            name = "libhttp.so";
        if (strcasecmp(name.c_str(), "vtmond") == 0) {
            mond_stats_sample(name.c_str(), getpid(), true);
            continue;
        }
        pid_t pid = -1;
        char path[4096];
        if (daemon_sockpath((name + ".pid").c_str(), path, sizeof path) == VT_OK)
            pid = mond_read_pid_file(path, nullptr, nullptr);
        mond_stats_sample(name.c_str(), pid, pid > 0);
    }
    libstats_write_stats(stats_file);
}

void mond_stats_thread()
{
    const int interval = stats_interval_ms();
    while (vtevent_wait_single(&stats_stop, interval) == VTEVENT_TIMEDOUT)
        mond_stats_round();
}

core_error_code mond_stats_start()
{
    char *list = nullptr;
    uint32_t size = 0;
    if (XRegGetValue2(LOCAL_MACHINE, kStatsKey, &list, &size) == 0 && list != nullptr && strlen(list) <= 2047) {
        stats_list = list;
    } else {
        mond_log(LOG_MSG_DEBUG, nullptr, "failed to read key \"%s\"", kStatsKey);
        stats_list = mond_stats_default_list();
    }
    free(list);
    std::string path = install_path(kStatsFile);
    mkdir(install_path("/var").c_str(), 0755);
    mkdir(install_path("/var/stats").c_str(), 0755);
    core_error_code rc = libstats_file_open(&stats_file, path.c_str(), LIBSTATS_MODE_INTERVAL, 1, nullptr);
    if (rc != VT_OK)
        return rc;
    if (__vtevent_init(&stats_stop, nullptr) != 0) {
        libstats_file_close(stats_file);
        stats_file = nullptr;
        return VT_EUNKNOWN;
    }
    stats_event_ready = true;
    try {
        stats_thread = std::thread(mond_stats_thread);
    } catch (...) {
        return VT_EUNKNOWN;
    }
    return VT_OK;
}

void mond_stats_stop()
{
    if (stats_thread.joinable()) {
        vtevent_set(&stats_stop);
        stats_thread.join();
    }
    if (stats_event_ready) {
        vtevent_uninit(&stats_stop);
        stats_event_ready = false;
    }
    libstats_file_close(stats_file);
    stats_file = nullptr;
}

// True for a watch request (a heartbeat or a goodbye).
bool is_watch_request(const void *payload, uint32_t length)
{
    request_node *root = nullptr;
    core_error_code loaded = requestLoadTree(&root, payload, static_cast<int32_t>(length));
    vt::request_tree tree(root);
    uint32_t state = 0;
    return loaded == VT_OK && requestGetParameter(root, REQUEST_PARAM_WATCH_STATE, &state, sizeof state) == VT_OK;
}

// Receives one request within `wait_ms` and hands it to the dispatcher; with
// `held` given, a request other than a watch request is kept there instead.
// The receive result.
core_error_code take_request(int wait_ms, std::vector<mond_report *> *held)
{
    lipc_connection *request = nullptr;
    void *payload = nullptr;
    uint32_t length = 0, zero1 = 0, zero2 = 0;
    core_error_code rc = LIPC_server_recv_request(server, &request, &zero1, &zero2, &payload, &length, wait_ms);
    if (rc != VT_OK)
        return rc;
    auto *report = new (std::nothrow) mond_report;
    if (report == nullptr) {
        // Without a report the request cannot be handled; its sender learns
        // that at once instead of waiting.
        LIPC_server_send_request_reply(server, request, nullptr, nullptr, 0, -1);
        LIPC_server_destroy_request(server, request);
        return VT_OK;
    }
    report->server = server;
    report->request = request;
    report->payload = payload;
    report->payload_len = length;
    if (held == nullptr || is_watch_request(payload, length)) {
        mond_handle_request(report);
        return VT_OK;
    }
    try {
        held->push_back(report);
    } catch (const std::bad_alloc &) {
        mond_reply(report, "internal error"); // as for a report that cannot be queued
        LIPC_server_destroy_request(server, request);
        delete report;
    }
    return VT_OK;
}

void mond_update_pause()
{
    // Watched daemons stop while the hand-shake runs: those stopped for it,
    // and any stopped by their own "-k". Each says goodbye first and waits
    // for the answer; unanswered, its stop drags on and its closing watched
    // connection is taken for a crash. So watch requests are answered
    // meanwhile, while malfunction reports wait until the daemons are back.
    std::vector<mond_report *> held;
    std::atomic<bool> over{false};
    std::thread taker;
    try {
        taker = std::thread([&] {
            while (!over.load())
                if (core_error_code rc = take_request(250, &held); rc != VT_OK && rc != VT_ETIMEOUT)
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
        });
    } catch (const std::system_error &) {
        // Without it the hand-shake runs as before, goodbyes left waiting.
    }
    // Only the update daemon writes "Idle". Once its watch connection has
    // closed without a goodbye (it died; the watchdog restarts it), nobody
    // will, and the daemons stopped for it come back at once rather than
    // after the whole wait.
    const uint32_t update_daemon_losses = mond_watch_losses(kMondUpdateDaemon);
    mond_stop_all(MOND_KILL | MOND_UPDATE);
    XRegSetValue(LOCAL_MACHINE, kStatusKey, "Go");
    const int turns = idle_wait_turns();
    for (int i = 0; i < turns && !vt::flag_raised(&must_exit); i++) {
        if (mond_watch_losses(kMondUpdateDaemon) != update_daemon_losses)
            break;
        if (status_watch.poll(1000) == vt::notify_watch::poll_result::quiet)
            continue;
        char value[32];
        if (read_status(value, sizeof value) && strcasecmp(value, "idle") == 0)
            break;
    }
    mond_start_all(MOND_REVERSE | MOND_UPDATE);
    mond_set_update_keys();
    over = true;
    if (taker.joinable())
        taker.join();
    for (mond_report *report : held)
        mond_handle_request(report);
    // Heartbeats were not checked meanwhile: every watched daemon gets its
    // full time from here.
    mond_touch_watches();
}

// Tells on standard error (the launcher's until the daemon detaches) what a
// failed start step could not use; returns `rc`.
core_error_code start_failure(core_error_code rc, const std::string &what)
{
    fprintf(stderr, "Error: %s\n", what.c_str());
    return rc;
}

core_error_code mond_init()
{
    core_error_code rc = liblogng_init(LOG_SRC_VTMOND);
    if (rc != VT_OK)
        return rc;
    mond_log_start();
    mond_quarantine_open();
    // An unknown default user or group is told by the loader, which knows the name.
    if ((rc = mond_load_defaults()) != VT_OK || (rc = mond_load_table()) != VT_OK)
        return rc;
    char all[32] = {};
    if (XRegGetValue(LOCAL_MACHINE, "/VTUX/WatchDog/QuarantineAll", all, sizeof all) != 0)
        strcpy(all, "N");
    bool quarantine_all = strcmp(all, "y") == 0 || strcmp(all, "Y") == 0;
    if (LIPC_server_init(&server, LIBMON_WATCHDOG_SOCKET) != VT_OK)
        return start_failure(VT_EUNKNOWN, std::string("failed to create the socket \"") +
                                              daemon_sockpath2(LIBMON_WATCHDOG_SOCKET) + "\"");
    if (LIPC_server_start(server) != VT_OK) {
        LIPC_server_uninit(server);
        server = nullptr;
        return VT_EUNKNOWN;
    }
    lipc_ctl(server, LIPC_CTL_CLOSED_CALLBACK, mond_client_gone);
    mond_requests_init(server, quarantine_all);
    if (int placed = status_watch.place(); placed != 0) {
        LIPC_server_stop(server);
        LIPC_server_uninit(server);
        server = nullptr;
        mond_requests_uninit();
        // Which key, and what the registry answered: a full registry is no
        // lost one.
        return start_failure(placed == XREG_ENOMEM ? VT_ENOMEM : VT_EUNKNOWN, status_watch.failure());
    }
    if ((rc = mond_stats_start()) != VT_OK)
        return start_failure(rc, "failed to open the statistics file \"" + install_path(kStatsFile) + "\"");
    // Last, as nothing can fail after it: what it restarts runs on threads
    // that the shutdown waits for.
    mond_adopt_watches();
    mond_log(LOG_MSG_INFO, nullptr, "%s has started", display_text);
    return VT_OK;
}

void mond_loop()
{
    long last_write = monotonic_seconds();
    bool update_pending = false;
    while (!vt::flag_raised(&must_exit)) {
        // Placed again after a registry restart, the key is read as well: a
        // "Pending" written meanwhile brought no notification.
        if (status_watch.poll(0) != vt::notify_watch::poll_result::quiet) {
            char value[32];
            if (read_status(value, sizeof value) && strcasecmp(value, "pending") == 0) {
                if (mond_busy_slots() > 0) {
                    update_pending = true;
                } else {
                    // A "Pending" remembered earlier is answered by this
                    // hand-shake too; kept, it would start a second one.
                    mond_update_pause();
                    update_pending = false;
                }
            }
        } else if (update_pending && mond_busy_slots() == 0) {
            // Read again: an update daemon restarted meanwhile has given up
            // the hand-shake its predecessor asked for.
            char value[32];
            if (read_status(value, sizeof value) && strcasecmp(value, "pending") == 0)
                mond_update_pause();
            update_pending = false;
        }
        if (vt::flag_raised(&must_exit))
            break;
        mond_check_heartbeats(heartbeat_timeout_ms());
        mond_check_awaited(heartbeat_timeout_ms());
        core_error_code rc = take_request(1000, nullptr);
        if (rc != VT_OK && rc != VT_ETIMEOUT) {
            std::this_thread::sleep_for(std::chrono::seconds(5));
        } else if (monotonic_seconds() - last_write > 5) {
            // Not only after a wait that timed out: watched daemons send a
            // heartbeat every second, so with a few of them the wait hardly
            // ever times out and the counters would never be saved.
            mond_save_failures();
            last_write = monotonic_seconds();
        }
    }
}

void mond_shutdown()
{
    mond_stats_stop();
    while (mond_busy_slots() > 0) {
        lipc_connection *request = nullptr;
        void *payload = nullptr;
        uint32_t length = 0, zero1 = 0, zero2 = 0;
        core_error_code rc = LIPC_server_recv_request(server, &request, &zero1, &zero2, &payload, &length, 250);
        if (rc == VT_OK) {
            mond_report report;
            report.server = server;
            report.request = request;
            mond_reply(&report, "%s", kMondShuttingDown);
            LIPC_server_destroy_request(server, request);
        } else if (rc != VT_ETIMEOUT) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    status_watch.cancel();
    mond_free_watches();
    LIPC_server_stop(server);
    LIPC_server_uninit(server);
    server = nullptr;
    mond_requests_uninit();
    mond_free_table();
    mond_log(LOG_MSG_INFO, nullptr, "%s has stopped", display_text);
    mond_quarantine_close();
    mond_log_stop();
    liblogng_uninit();
}

int mond_start(daemon_option *)
{
    int rc = XRegInit2();
    if (rc != 0) {
        fprintf(stderr, VT_("Failed to connect to registry (%d)\n"), rc);
        return static_cast<int>(VT_EUNKNOWN);
    }
    daemon_set_notification_var(&must_exit);
    XRegSetValue(LOCAL_MACHINE, "/VTUX/Versions/WatchDog/Name", display_text);
    char text[256];
    libversion_sprintf(text, sizeof text, "%V.%v.%r.%D (%R)", &VTUX_VERSION.info);
    XRegSetValue(LOCAL_MACHINE, "/VTUX/Versions/WatchDog/Version", text);
    core_error_code init = mond_init();
    if (init != VT_OK) {
        fprintf(stderr, VT_("Failed to initialize ( %s )\n"), vt::error_name(init).c_str());
        mond_stats_stop();
        status_watch.cancel();
        if (server != nullptr) {
            LIPC_server_stop(server);
            LIPC_server_uninit(server);
            server = nullptr;
        }
        mond_requests_uninit();
        mond_free_table();
        mond_quarantine_close();
        mond_log_stop();
        liblogng_uninit();
        XRegUninit(LOCAL_MACHINE);
        return static_cast<int>(init);
    }
    daemon_detach();
    std::string self = install_path("/bin/vtmond");
    vtautorecovery_enable(self.c_str(), "-s");
    mond_loop();
    vtautorecovery_disable();
    mond_shutdown();
    XRegUninit(LOCAL_MACHINE);
    return 0;
}

int vtmond_main(int argc, char **argv)
{
    if (setenv("LD_BIND_NOW", "1", 1) != 0)
        fputs("Warning: failed to set \"LD_BIND_NOW\" to \"1\". Autorecovery will be disabled\n", stderr);
    setlocale(LC_ALL, "");
    bindtextdomain("vtcommon", install_path("/var/locale").c_str());
    libversion_sprintf(display_text, sizeof display_text, "%c %n", &VTUX_VERSION.info);
    mond_forward_timeout_ms = watchdog_wait(watchdog_waits::forward_timeout_ms, mond_forward_timeout_ms);
    return vt::run_daemon_program(argc, argv, "vtmond.pid", "Daemon initialisation failed\n", [] {
        daemon_set_stop_timeout(kStopTimeout);
        daemon_add_option("-s;--start", VT_("Create a daemon process"), mond_start, DAEMON_ACTION_START);
        daemon_add_option("-k;--stop", VT_("Stop the daemon process"), nullptr,
                          DAEMON_ACTION_STOP | DAEMON_ACTION_KILL);
    });
}

int main(int argc, char **argv)
{
    return vtmond_main(argc, argv);
}
