// The update daemon vtuprad: its settings below "/VTUX/UpraDaemon"
// (uprad_settings.cpp), the update thread that checks, downloads and
// installs the update locations with the watchdog's hand-shake
// (uprad_update.cpp), the new-version and new-patch reports after an
// installation (uprad_reports.cpp)
// and the process around them (vtuprad.cpp).
//
// Threads: the main thread only polls the stop flag and, at a stop, stops
// the running update services under the run mutex; the update thread does
// everything else, so the settings record is read on that thread without a
// lock and changed only under its mutex.
#pragma once

#include "core/settings/reload_keys.h"
#include "core/daemon/signal_flag.h"

#include <vtux/errors.h>
#include <vtux/export.h>
#include <vtux/xreg.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The stop flag, raised by the daemon framework on SIGTERM (and SIGINT in
// the debug mode); read and written with core/daemon/signal_flag.h.
extern "C" VT_EXPORT volatile sig_atomic_t _sepuku_request;

// ---- settings (uprad_settings.cpp) -------------------------------------------

// Log levels: index into uprad_log_levels. A line is sent when its level is
// not above the configured one; "check" and "update" let every line through.
enum uprad_level : int {
    UPRAD_ERROR = 0,
    UPRAD_INFO = 1,
    UPRAD_DETAILED = 2,
    UPRAD_DEBUG = 3,
    UPRAD_CHECK = 4,
    UPRAD_UPDATE = 5,
};

struct uprad_log_level {
    const char *name;
    uint32_t type; // log_message_type of the lines sent at this level
};
extern const uprad_log_level uprad_log_levels[6];

// A secret text (decoded proxy credentials): move-only, wiped when freed,
// never logged.
class uprad_secret {
public:
    uprad_secret() = default;
    explicit uprad_secret(const char *text);
    ~uprad_secret() { clear(); }
    uprad_secret(uprad_secret &&other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
    uprad_secret &operator=(uprad_secret &&other) noexcept;
    uprad_secret(const uprad_secret &) = delete;
    uprad_secret &operator=(const uprad_secret &) = delete;

    // The text; "" when empty.
    const char *c_str() const { return text_ != nullptr ? text_ : ""; }
    bool empty() const { return text_ == nullptr || *text_ == '\0'; }
    // Wipes and frees the text.
    void clear();

private:
    char *text_ = nullptr;
};

struct uprad_location {
    std::string name;          // the sub-key name: the location on the server
    std::string path;          // the local folder it is kept in
    bool allow_insecure = false;
    time_t last_failure = 0;   // 0: none
    int failures = 0;
};

struct uprad_server {
    std::string name;
    std::string host; // "host[:port]"
    bool use_proxy = false;
    std::string proxy_host;
    uprad_secret proxy_credentials; // "[domain\]user:password", empty for no login
};

// Parts of a settings record for uprad_load_settings and uprad_free_settings.
enum : int {
    UPRAD_PART_SCALARS = 1,   // load: the scalar values; free: the user agent
    UPRAD_PART_LOCATIONS = 2,
    UPRAD_PART_SERVERS = 4,
    UPRAD_PART_KEYFILE = 8,
    UPRAD_PART_ALL = -1,
};

struct vtuprad_settings {
    std::mutex mutex; // held while a reload is applied
    std::vector<uprad_location> locations;
    std::vector<uprad_server> servers;
    unsigned check_interval = 28800; // seconds between automatic checks
    std::atomic<int> log_level{UPRAD_INFO};
    std::string key_file;            // the public key of the signature checks
    time_t last_check = 0;           // of the last full check
    time_t last_update = 0;          // of the last update that installed every location
    std::string user_agent;          // empty: none
    unsigned io_timeout = 10;        // seconds without progress
    unsigned connect_timeout = 30;   // seconds
    bool no_cache = false;
    uint32_t patches_enabled = 1;
};

// The current settings of the process.
extern vtuprad_settings uprad_settings;

// Fills the chosen parts of a record from the registry. 0, VT_EINVAL (an
// invalid log level) or VT_EFAULT (any other failure, printed on standard
// error), after which every part asked for is freed again.
core_error_code uprad_load_settings(vtuprad_settings *record, int parts);
// Frees the chosen parts (see the part bits).
void uprad_free_settings(vtuprad_settings *record, int parts);
// Under current's mutex, moves the reloaded values of fresh into current;
// the locations' failure times start from 0.
void uprad_apply_settings(vtuprad_settings *current, vtuprad_settings *fresh);
// Sends a log line of the level's type when the configured level allows it.
void uprad_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Sends one summary of a run (type 2048) whatever the level: the number 0
// with ok_text when ok, else 0x80000001 with failed_text.
void uprad_send_summary(bool ok, const char *ok_text, const char *failed_text);

// ---- the update thread (uprad_update.cpp) -----------------------------------------

enum uprad_order : int {
    UPRAD_ORDER_NONE = -1,
    UPRAD_ORDER_AUTOMATIC = 0,
    UPRAD_ORDER_MANUAL = 1,
    UPRAD_ORDER_PUSHED = 2,
    UPRAD_ORDER_EMERGENCY = 3, // only the locations due for a retry
};

// The record of one location during a run.
struct uprad_location_run {
    explicit uprad_location_run(uprad_location *loc, const uprad_server *srv);
    ~uprad_location_run(); // deletes the service
    uprad_location_run(const uprad_location_run &) = delete;
    uprad_location_run &operator=(const uprad_location_run &) = delete;

    uprad_location *location;
    const uprad_server *server;
    void *service = nullptr; // web-services object; null when none could be made
    unsigned files_counted = 0;
    unsigned files_to_download = 0;
    unsigned new_files = 0;
    unsigned already_downloaded = 0;
    bool has_downloads = false;
    bool has_installs = false;
    bool download_succeeded = false;
    uint64_t projected_size = 0;
    // The transfer under way, as the service's events name it ("avx/a.txt",
    // "avx/versions.dat"), and the most bytes it may bring: what a failure
    // for a body past its bound names.
    std::string transfer;
    uint64_t transfer_bound = 0;
};

// What a run shares with the stopping main thread and notes for the reports;
// guarded by its mutex.
struct uprad_run_state {
    std::mutex mutex;
    std::vector<std::unique_ptr<uprad_location_run>> runs;
    unsigned installed = 0;
    uprad_location_run *performing = nullptr;
    unsigned files_expected = 0;
    unsigned files_downloaded = 0;
    unsigned new_files = 0;
    std::string product_update; // local path of an installed product-update file
    bool product_update_noted = false;
    std::vector<std::string> patch_files; // local paths of installed patch files
    unsigned patches_expected = 0;
};
extern uprad_run_state uprad_state;

// The signal keys the process prepares and the update thread watches.
constexpr const char *kUpradManualKey = "/temp/upra/cupdate";
constexpr const char *kUpradPushKey = "/temp/upra/push_update";
constexpr const char *kUpradReloadKey = vt::kReloadVtuprad;
constexpr const char *kUpradStatusKey = "/temp/upra/statustext";
constexpr const char *kUpradHandshakeKey = "/temp/upra/update_status";
extern xreg_notify_handle uprad_manual_notify;
extern xreg_notify_handle uprad_push_notify;
extern xreg_notify_handle uprad_reload_notify;

// The thread body: passes until the stop flag is set.
void uprad_update_thread();
// One pass: reload, mark, the order and its run.
void uprad_pass();
// Which update the pass runs at `now`; the two functions tell (once) whether
// a manual or pushed order came. Logs the refusal of an early manual order.
uprad_order uprad_choose_order(time_t now, const std::function<bool()> &manual,
                               const std::function<bool()> &pushed);
// One run of the order: check, download, hand-shake, install, summaries.
void uprad_run_update(uprad_order order);
// The three steps of a location: 0, VT_EUNKNOWN (stopped) or VT_EFAULT.
core_error_code uprad_check_location(uprad_location *location, std::unique_ptr<uprad_location_run> *out);
core_error_code uprad_download_file(uprad_location_run *record);
core_error_code uprad_install_location(uprad_location_run *record);
// The callbacks of the update service (option 602); -1 while stopping.
int uprad_file_event(void *record, int event, void *data, void *extra);
int uprad_progress_event(void *record, int event, void *data, void *extra);
// The daemon's side of the hand-shake: writes "Pending" and waits for the
// watchdog's change (at most timeout_ms, or until the daemon stops).
// Returns the value that ended the wait, or "" when none came.
std::string uprad_set_pending(unsigned timeout_ms = 1200000);
void uprad_set_idle();
// Stops the services of the run array and the performing one (main thread).
void uprad_stop_services();
// Writes the progress text "/temp/upra/statustext".
void uprad_set_status(const char *text);

// ---- reports (uprad_reports.cpp) -------------------------------------------------

// The three lines of a product-update file, without their line ends.
struct uprad_product_update {
    std::string version;   // "A.B.C"
    std::string info_file; // the product's information file below "var/"
    std::string url;
};
// Reads a product-update file; false when a line is missing or too long, or
// the information file is not named by a bare file name.
bool uprad_parse_product_update(FILE *f, uprad_product_update *out);
// The installed version of a product information file: VERS, SUBVERS and
// RELEASE, each -1 when missing or not a decimal number.
void uprad_parse_product_info(FILE *f, long installed[3]);

// What a product-update file announces.
struct uprad_new_version {
    std::string version; // line 1
    std::string url;     // line 3
    std::string product; // the product's name
};
// Reads a product-update file and the product information file it names
// below install_dir; true when it announces a version newer than the
// installed one (*out filled).
bool uprad_read_new_version(const std::string &product_update, const std::string &install_dir,
                            uprad_new_version *out);
// Sends the new-version report for the noted product-update file, once.
void uprad_report_new_version();
// Sends one new-patch report per noted patch package whose description
// reads (a package that fails the patch manager's checks is skipped), in
// the order of installation, and empties the noted list.
void uprad_report_patches();

// ---- the process (vtuprad.cpp) ---------------------------------------------------

// Opens the clients, registers with the watchdog, loads the settings and
// prepares the signal keys; 0 or VT_EFAULT (printed on standard error).
core_error_code uprad_init();
// Runs the update thread until the stop flag is set, then stops it and
// closes everything; 0 or VT_ENOMEM when the thread cannot be started.
core_error_code uprad_run();
