// The watchdog vtmond: its table of watched daemons with their start and
// stop operations, the request server (watch requests, malfunction reports
// and their recovery), and the process around them.
#pragma once

#include "core/base/ownership.h"

#include <vtux/errors.h>
#include <vtux/lipc.h>
#include <vtux/request.h>
#include <vtux/stats.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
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
    // Watch connections of the daemon that closed without a goodbye.
    std::atomic<uint32_t> watch_losses{0};
    // Held by whoever acts on a fault of the daemon (a report's recovery, a
    // lost watch connection, a silent heartbeat), from the look at which
    // process runs to the last start or stop: each finds what the one
    // before it did, and none stops a process for another's fault.
    std::mutex recovering;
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

constexpr const char *kMondRoot = "/VTUX/WatchDog";  // registry key of the watchdog's settings
constexpr const char *kMondUpdateDaemon = "vtuprad"; // the watch entry of the update daemon
// The verdict on a report that comes while the watchdog, or the daemon it is
// about, shuts down.
constexpr const char *kMondShuttingDown = "request ignored. shutting down";

// Table of watched daemons (mond_table.cpp).
// Reads the default user and group, kill time-out and failure counting;
// VT_OK, or VT_EUNKNOWN when the user or group does not exist.
core_error_code mond_load_defaults();
// Adds every entry below "Watch" to the table in priority order; VT_OK, or
// VT_EUNKNOWN when the key cannot be listed.
core_error_code mond_load_table();
// The entry of that name (case-insensitive), counted as a use of the table
// until mond_release_daemon; null when there is none.
mond_daemon *mond_find_daemon(const char *name);
void mond_release_daemon(const char *name);
// Frees the table; VT_EAGAIN while an entry is in use.
core_error_code mond_free_table();
// The program at `path`, opened (close-on-exec) for the watchdog to run as
// root when the owner rule trusts it and every folder from the installation
// directory down to it; else an invalid descriptor and in *fault why, as the
// log lines say it (vt::describe: "is a symbolic link", "lies below ...").
vt::unique_fd mond_open_program(const std::string &path, std::string *fault);
// Why the watchdog does not run `path` as root; empty when it is trusted.
std::string mond_program_fault(const std::string &path);
// Runs a program with the argument text as that user and group and waits
// for it; VT_OK for exit status 0, else VT_EUNKNOWN with the status in
// *exit_code. With `program` (a descriptor of `path`, as mond_open_program
// gives it) the program is run from that descriptor, unless it is a script,
// which runs by `path`; `path` is its first argument either way. With
// `timeout_ms` above 0 a program still running then is killed: VT_ETIMEOUT.
core_error_code mond_spawn(const std::string &path, const char *arguments, uint32_t uid, uint32_t gid, int *exit_code,
                           int program = -1, int timeout_ms = 0);
// Starts the daemon with "-s" (or its alternate with "-a" under
// MOND_ALTERNATE); "already started" counts as success. A start whose
// launcher has not ended within mond_forward_timeout_ms is given up
// (logged, VT_ETIMEOUT): the recovery that waits for it holds the daemon.
core_error_code mond_start_one(mond_daemon *entry, int flags);
// Stops the daemon with "-k", run as a start runs its program (from the
// descriptor mond_open_program checked); under MOND_KILL retries until its
// kill time-out and then kills the process of its PID file. A program that
// is not trusted is not run: logged, and VT_EACCESS, or under MOND_KILL the
// kill at once. VT_OK or the failure.
core_error_code mond_stop_daemon(mond_daemon *entry, int flags);
// Start and stop by name (VT_ENOENT for an unknown one), skipping entries
// that keep running through updates under MOND_UPDATE, and those stopped in
// order (mond_stopped_in_order): a start of one is VT_ECANCEL, a stop
// under MOND_UPDATE leaves it alone. A start waits a second for the daemon
// to settle. A stop takes back the mark of an ordered stop that its own
// "-k" left: the watchdog starts again what it stops.
core_error_code mond_start_daemon(const char *name, int flags);
core_error_code mond_stop_by_name(const char *name, int flags);
// The same for every entry in table order (MOND_REVERSE: reverse for
// starts); VT_EUNKNOWN when any one failed.
core_error_code mond_start_all(int flags);
core_error_code mond_stop_all(int flags);
// What the watchdog reads of a daemon's files in the socket folder
// (mond_pid.cpp).
// The path of the entry's PID file ("<name>.pid" in the socket folder).
std::string mond_pid_file_of(const mond_daemon *entry);
// The process id of the entry's PID file and its owner; -1 when there is none.
pid_t mond_read_pid(const mond_daemon *entry, uid_t *uid, gid_t *gid);
// The process id at the start of a PID file (after the blanks the framework
// pads it with; what follows it is not looked at), and the file's owner and
// group (-1 when it cannot be opened).
pid_t mond_read_pid_file(const char *path, uid_t *uid, gid_t *gid);
// What an entry's PID file says of its daemon.
enum class mond_pid_state {
    none,     // no file: stopped in order (its stop removes the file), or never started
    held,     // its lock is held: the daemon runs
    stopping, // held and marked: the daemon runs, its stop ordered (vt::mark_pid_file_stopping)
    left,     // left behind unheld: the daemon ended without stopping
};
// With `holder`, the process that holds the lock (0 when none does).
mond_pid_state mond_pid_file_state(const mond_daemon *entry, pid_t *holder = nullptr);
// True when the daemon was stopped in order ("-k", its unit's stop) and has
// not run since: the mark its "-k" left is there, of root's or the entry's
// user, and no process holds the PID file. Such a daemon is never started
// again for a report or a lost watch.
bool mond_stopped_in_order(const mond_daemon *entry);
// Removes the mark, after the watchdog's own stop.
void mond_clear_stopped_mark(const mond_daemon *entry);
// Waits while the entry's daemon stops in order, up to its kill time-out:
// true once it has ended, false while it still stops after that (it hangs
// in its stop).
bool mond_wait_ordered_stop(const mond_daemon *entry);
// Writes each entry's failure count to its "Failures" key, when counting is on.
void mond_save_failures();
// Sets "/temp/update/<name>" to "1" for each entry that asks to hear of updates; 0.
int mond_set_update_keys();
// Names of the table in list order (for tests and the shutdown).
std::vector<std::string> mond_table_names();
// Splits an argument text at every single blank or tab (at most 126).
std::vector<std::string> mond_split_arguments(const char *text);

// Requests (mond_requests.cpp).
// One request the server received, and what it led to.
struct mond_report {
    mond_daemon *daemon = nullptr;
    std::string object_path;
    bool has_object_path = false;
    int32_t error = 0;
    // The daemon process that took the request and failed it, as the
    // reporter names it; 0 when the request reached no process.
    pid_t process = 0;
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

// Recovery of one report (mond_recovery.cpp).
// The quarantine "deferred" (created when missing); without it the
// watchdog runs on and reports what it could not quarantine.
void mond_quarantine_open();
void mond_quarantine_close();
// Acts on a malfunction report for the process it is about, and leaves its
// answer (a daemon's reply or a verdict) in it: the daemon process that is
// there now gets the report, given its start time when it was started
// since; only a process that failed the report (or none, when the daemon
// does not run) is stopped and the daemon started again, its alternate
// instance first unless the daemon was merely down; an object that keeps
// failing is quarantined; a daemon stopped in order is left stopped.
// `quarantine_all`: every reported object is copied to the quarantine.
void mond_recover(mond_report *report, bool quarantine_all);
// The text parameter `id` of a request tree in `out`; false when it has none.
bool mond_text_param(request_node *root, uint32_t id, std::string &out);

// The request server (mond_requests.cpp).
// Sets the server that replies go through and whether every reported object
// is quarantined; VT_OK.
core_error_code mond_requests_init(lipc_handle *server, bool quarantine_all);
void mond_requests_uninit();
// Serves one request (a watch, a heartbeat or a malfunction report with its
// recovery); VT_OK, or VT_EINVAL for a request without a daemon tag.
core_error_code mond_handle_request(mond_report *report);
// Connection-closed callback: a watched daemon whose connection went is restarted.
void mond_client_gone(lipc_handle *server, lipc_connection *connection);
// How often a watch connection of the daemon `name` closed without a goodbye
// since the start; 0 for a name that is not in the table.
uint32_t mond_watch_losses(const char *name);
// Replies with the formatted text as the verdict; VT_OK, VT_EINVAL without a
// request, VT_EUNKNOWN when it cannot be sent.
core_error_code mond_reply(mond_report *report, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The text of a transport error code for the log.
const char *mond_error_name(int32_t error);
// The number of recoveries under way (updates and the shutdown wait for 0).
int mond_busy_slots();
// Restarts the watched daemons whose heartbeat has not come for the given
// time (their watch entries are dropped; a restarted daemon watches anew).
void mond_check_heartbeats(int timeout_ms);
// Counts every watched and awaited daemon as just heard from (after the
// main loop was held up, as by the update hand-shake).
void mond_touch_watches();
// Takes over the daemons an earlier watchdog watched (the file
// "vtmond.watched" of the socket folder): one that ended meanwhile is
// restarted now, one that runs is awaited until its watch request comes.
// Called once the table is loaded and the server listens.
void mond_adopt_watches();
// Restarts each awaited daemon that ended before its watch request came,
// or that sent none for `timeout_ms` (taken to hang, as a silent
// heartbeat); drops those that stopped in order. Called at each pass of
// the main loop.
void mond_check_awaited(int timeout_ms);
// Frees every watch entry and awaited daemon, giving back its use of the
// table.
void mond_free_watches();
// Time budget of one forwarded request, in milliseconds; also the time a
// daemon process that was started again is given to begin serving.
extern int mond_forward_timeout_ms;

// Log lines (mond_log.cpp, source "VTMOND"), queued for a sender thread between
// mond_log_start and mond_log_stop; lines about a quiet daemon are held
// until mond_log_held.
void mond_log_start();
void mond_log_stop();
// Queues (or, without the sender thread, sends) one line of that message type.
void mond_log_text(uint32_t type, const char *text);
// A formatted line about `about` (null: the watchdog itself); held while
// `about` is quiet (at most 16 lines, later ones dropped).
void mond_log(uint32_t type, const mond_daemon *about, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Sends the lines held about `about`, once a recovery started it again.
void mond_log_held(const mond_daemon *about);
