// The watchdog vtmond: its table of watched daemons with their start and
// stop operations, the request server (watch requests, malfunction reports
// and their recovery), and the process around them.
#pragma once

#include <vtux/errors.h>
#include <vtux/lipc.h>
#include <vtux/stats.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// One watched daemon.
struct mond_daemon {
    std::string name;    // display name: PID file, socket, signal key, look-ups
    std::string path;    // program to run
    std::string command; // extra argument text behind "-s", "-a" and "-k"
    bool has_command = false;
    std::string key; // registry path of the entry
    uint32_t uid = static_cast<uint32_t>(-1);
    uint32_t gid = static_cast<uint32_t>(-1);
    bool no_kill = false;
    // Changed by the request server and the recovery threads while others
    // read them.
    std::atomic<bool> no_alternate{false};
    bool no_update_restart = false;
    std::atomic<bool> quiet{false};
    bool update_notification = false;
    int32_t priority = -1;
    std::atomic<bool> alternate_running{false};
    std::atomic<int32_t> last_error{0};
    std::atomic<int32_t> failures{0};
    int32_t kill_timeout = 0;
    mond_daemon *next = nullptr;
    mond_daemon *prev = nullptr;
};

// Start and stop flags.
enum : int {
    MOND_ALTERNATE = 1,
    MOND_KILL = 2,
    MOND_UPDATE = 4,
    MOND_REVERSE = 16,
};

constexpr const char *kMondRoot = "/VTUX/WatchDog";

// Table of watched daemons (mond_table.cpp).
core_error_code mond_load_defaults();
core_error_code mond_load_table();
mond_daemon *mond_find_daemon(const char *name);
void mond_release_daemon(const char *name);
core_error_code mond_free_table();
core_error_code mond_spawn(const std::string &path, const char *arguments, uint32_t uid, uint32_t gid,
                           int *exit_code);
core_error_code mond_start_one(mond_daemon *entry, int flags);
core_error_code mond_stop_daemon(mond_daemon *entry, int flags);
core_error_code mond_start_daemon(const char *name, int flags);
core_error_code mond_stop_by_name(const char *name, int flags);
core_error_code mond_start_all(int flags);
core_error_code mond_stop_all(int flags);
pid_t mond_read_pid(const mond_daemon *entry, uid_t *uid, gid_t *gid);
// The process id at the start of a PID file, and the file's owner and group.
pid_t mond_read_pid_file(const char *path, uid_t *uid, gid_t *gid);
void mond_save_failures();
int mond_set_update_keys();
// Names of the table in list order (for tests and the shutdown).
std::vector<std::string> mond_table_names();
// Splits an argument text at every single blank or tab (at most 126).
std::vector<std::string> mond_split_arguments(const char *text);

// Requests (mond_requests.cpp).
struct mond_report {
    mond_daemon *daemon = nullptr;
    std::string object_path;
    bool has_object_path = false;
    int32_t error = 0;
    int slot = -1;
    bool replied = false;
    lipc_handle *server = nullptr;
    lipc_connection *request = nullptr;
    const void *payload = nullptr;
    uint32_t payload_len = 0;
    std::vector<unsigned char> reply;
    bool has_reply = false;
    mond_report *next = nullptr;
};

// The quarantine "deferred" (created when missing); without it the
// watchdog runs on and reports what it could not quarantine.
void mond_quarantine_open();
void mond_quarantine_close();
core_error_code mond_requests_init(lipc_handle *server, bool quarantine_all);
void mond_requests_uninit();
core_error_code mond_handle_request(mond_report *report);
void mond_client_gone(lipc_handle *server, lipc_connection *connection);
core_error_code mond_reply(mond_report *report, const char *format, ...) __attribute__((format(printf, 2, 3)));
const char *mond_error_name(int32_t error);
int mond_busy_slots();
// Restarts the watched daemons whose heartbeat has not come for the given
// time (their watch entries are dropped; a restarted daemon watches anew).
void mond_check_heartbeats(int timeout_ms);
// Counts every watched daemon as just heard from (after the main loop was
// held up, as by the update hand-shake).
void mond_touch_watches();
// Frees every watch entry, giving back its use of the table.
void mond_free_watches();
// Time budget of one forwarded request, in milliseconds.
extern int mond_forward_timeout_ms;

// Log lines (source "VTMOND"), queued for a sender thread between
// mond_log_start and mond_log_stop; nothing is sent about a quiet daemon.
void mond_log_start();
void mond_log_stop();
void mond_log_text(uint32_t type, const char *text);
void mond_log(uint32_t type, const mond_daemon *about, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
