// The scan daemon's shared state: settings, engines and their instances,
// workers. The program is split so that unit tests reach the logic.
#pragma once

#include "core/registry/notify_watch.h"
#include "core/daemon/signal_flag.h"
#include "core/settings/scan_depth.h"

#include <vtux/errors.h>
#include <vtux/lipc.h>
#include <vtux/request.h>
#include <vtux/vtcore.h>
#include <vtux/xreg.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// ---- settings (the settings lock guards them) ----

// The daemon's settings and the pool rule's counters.
struct scand_settings {
    std::string install_dir;
    std::string core_path;   // "Core"
    std::string plugin_dir;  // "Plugins"
    int threads = 4;         // "Threads"
    int max_threads = 50;    // "MaxThreads"
    double threshold = 3.0;  // "Threshold"
    int ticks_up = 5;
    int up_count = 0;
    int ticks_down = 60;
    int down_count = 0;
    int mirror = 0;          // the mirror folder of the engine in service
    int scan_depth = vt::kScanDepthDefault; // "ScanDepth"
    std::string copy_path;   // the mirrored library
    int copy_mirror = 0;     // the mirror folder it lies in
};

extern scand_settings scand_config;
extern std::mutex scand_settings_lock;  // guards scand_config and the worker list
extern std::mutex scand_creation_lock;  // serialises the creation of workers
extern volatile sig_atomic_t i_vtscand_should_exit; // core/daemon/signal_flag.h
extern int i_vtscand_has_started;
extern const char *vtscand_socket;      // "vtscand", or "vtscand2" for the alternate
extern lipc_handle *scand_server;

// Defaults with "${VTDIR}" replaced; the mirror number is the caller's.
void scand_default_settings(scand_settings *s);
// Reads the keys below "/VTUX/ScanDaemon" over the defaults and places the
// engine update notification anew. 0 or VT_ENOMEM.
core_error_code scand_load_settings(scand_settings *s);
// The daemon's standing with the registry, shared by its two notifications.
extern vt::registry_link scand_registry;
// The engine update notification on "/temp/update/vtscand" (main thread only).
extern vt::notify_watch scand_engine_watch;
// Parsers of the settings values (exposed for tests): false when the text is
// not a number (in [low, high] for whole numbers).
bool scand_parse_whole(const char *text, long low, long high, int *out);
bool scand_parse_threshold(const char *text, double *out);

// ---- engine ----

// Where an engine comes from: its library and its plug-in folder.
struct scand_core_info {
    std::string library_path;
    std::string plugin_dir;
};

struct scand_instance;

// One loaded engine library with its entry points and instances.
struct scand_engine {
    scand_core_info info;
    void *library = nullptr;
    CoreInitEx_t init = nullptr;
    CoreUninit_t uninit = nullptr;
    CoreNewInstance_t new_instance = nullptr;
    CoreDeleteInstance_t delete_instance = nullptr;
    CoreGet_t get = nullptr;
    CoreSet_t set = nullptr;
    core_handle first_instance = 0;
    uint32_t signature_count = 0;
    const char *version = nullptr; // the engine's text, or none
    std::string signature_version;
    int use_count = 0;
    bool stopping = false;
    bool retired = false;
    std::vector<scand_instance *> instances;
};

// A row of the action table: for a status with `status_mask` whose
// `done_mask` is not yet all set, answer `action`; `next` continues the row.
struct scand_action_rule {
    uint32_t status_mask;
    uint32_t done_mask;
    uint32_t action;
    const scand_action_rule *next;
};

// One object the engine reported during a scan.
struct scand_item {
    uint32_t depth = 0;
    uint32_t status = 0;
    uint32_t flags = 0;
    std::string name;    // scan_protocol::kObjectName
    std::string sub;     // scan_protocol::kMalwareName
    std::string threat;  // scan_protocol::kDetail
    uint32_t category = 0;
    scand_item *next = nullptr;
};

// The newest reported object at one archive depth.
struct scand_depth_entry {
    bool set = false;
    scand_item *head = nullptr;
};

// Threat categories, as the reply's category parameter carries them.
enum : uint32_t { SCAND_RISKWARE = 0, SCAND_SUSPECTED = 1, SCAND_VIRUS = 2, SCAND_PASSWORD = 3 };
constexpr size_t kScandItemStep = 32;    // items the pool grows by
constexpr size_t kScandDepthStep = 1024; // depth entries the table grows by

// One engine instance with the state of the scan it runs.
struct scand_instance {
    scand_engine *engine = nullptr;
    core_handle handle = 0;
    std::vector<std::unique_ptr<scand_item>> pool;
    size_t used = 0;
    scand_item *items = nullptr; // newest first
    std::vector<scand_depth_entry> depth_table;
    size_t depth_used = 0; // entries of depth_table the scan may have set
    const scand_action_rule *rules[4] = {};
    uint32_t action_bits[4] = {};
    bool archives = false;
    bool packed = false;
    bool mail = false;
    bool depth_exceeded = false;
    uint32_t scan_depth = 0;
    const char *object_path = nullptr;
    std::string engine_path; // the opened object's /proc name while it is scanned
    dev_t opened_dev = 0;    // and the identity of that object
    ino_t opened_ino = 0;
    int scan_result = 0;
};

extern std::mutex scand_engine_lock;              // guards the engines and their use counts
extern std::vector<scand_engine *> scand_engines; // load order
extern int scand_loaded_libraries;
extern scand_engine *scand_current_engine;

// Copies the engine library into the one of two mirror folders beside it
// ("tmp0", "tmp1") that the engine in service does not use, and keeps the
// copy's path; VT_OK or VT_EUNKNOWN. Until scand_mirror_in_service, every
// copy goes to that same folder, so a copy that never goes into service
// never overwrites the library in service.
core_error_code scand_mirror_engine(scand_settings *s);
// The last copy is the engine in service: the next copy goes to the other folder.
void scand_mirror_in_service(scand_settings *s);
// Loads an engine library and its entry points; null when it cannot be used.
scand_engine *scand_load_engine(const scand_core_info &info);
// Unloads and frees an engine without instances (null is ignored).
void scand_free_engine(scand_engine *engine);
// Makes the engine the current one, the one new instances come from.
void scand_add_engine(scand_engine *engine);
// Takes the engine out of use; with `stop` waits until no instance uses it.
void scand_retire_engine(scand_engine *engine, int stop);
// A new instance of the current engine, set up for scans; null on failure.
scand_instance *scand_get_instance();
// Ends an instance and gives back its use of the engine.
void scand_release_instance(scand_instance *instance);
// The instance when its engine is still in force, else a fresh one from the
// current engine (the old one released); null on failure.
scand_instance *scand_check_instance(scand_instance *instance);
// Scans the instance's object path; VT_OK or VT_EUNKNOWN (the engine's
// result in scan_result).
core_error_code scand_scan(scand_instance *instance);
// The engine's part of scand_scan, over the object opened as engine_path.
core_error_code scand_scan_opened(scand_instance *instance);
// The engine's report callback: records reported objects and answers the
// action to take.
uint32_t scand_engine_callback(uint32_t event, core_object_info *info);
// Clears the results of the last scan.
void scand_reset_instance(scand_instance *instance);
// After an engine update notice: a newly loaded engine made current (once
// at most two libraries are loaded, and unless it has no signatures while
// `current` is in service), else `current`.
scand_engine *scand_check_engine_update(scand_engine *current);
// The signature version from "<dir>/update.txt" ("0.00000" when none).
std::string scand_read_signature_version(const std::string &plugin_dir);
// The category of a reported object.
uint32_t scand_category(uint32_t status, uint32_t flags, const char *threat);
// The row of the action table for two action bits.
const scand_action_rule *scand_action_row(uint32_t bits);
// The action of the first entry of a row that applies to the status;
// CORE_ANSWER_NONE when none does.
uint32_t scand_walk_row(const scand_action_rule *row, uint32_t status);
// Prepares a bare instance record (item pool, depth table) for an engine
// instance handle; used by scand_get_instance and by tests.
bool scand_prepare_instance(scand_instance *instance);

// ---- requests and workers ----

// One worker thread and the request it serves.
struct scand_worker {
    scand_instance *instance = nullptr;
    lipc_connection *connection = nullptr;
    void *payload = nullptr;
    uint32_t length = 0;
    int pipe_fds[2] = {-1, -1};
    uint64_t elapsed_us = 0;
};

extern std::vector<scand_worker *> scand_workers;
extern int scand_pending_removal; // workers asked to end (0 or 1)

// Builds the reply payload for a request payload with the given instance
// (scan included). Empty reply: *reply null and *length 0.
core_error_code scand_process_request(scand_instance *instance, const void *payload, uint32_t length,
                                      void **reply, uint32_t *reply_length);
// Answers the worker's request and releases it; VT_OK or the failure.
core_error_code scand_handle_request(scand_worker *worker);
// Starts one worker and waits for its start-up hand-shake; VT_OK or VT_EUNKNOWN.
core_error_code scand_add_thread();
// One tick of the main loop: adds or removes a worker by the balance rule.
void scand_balance_threads();
// One tick of the balance rule: +1 add a worker, -1 mark one for removal,
// 0 nothing; updates the up and down counts in the settings.
int scand_balance_decide(scand_settings *s, int waiting, int workers);
// The number of running workers.
int scand_worker_count();

// ---- logging ----
// Set while the daemon starts, until it detaches: its standard error is
// still the launching terminal's, and each ERROR line goes there as well, so
// that a start that fails says why even with the logger down.
extern std::atomic<bool> scand_starting;
// Logs one formatted line of that message type.
void scand_log(uint32_t type, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Logs the ERROR line of a failed start step in the log's words; while
// starting, standard error gets it followed by `at_fault` (the file or key
// that made the step fail), when that is not empty.
void scand_log_start_failure(const std::string &at_fault, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
