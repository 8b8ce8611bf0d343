// tablelog: log messages as rows of three tables in one or more database
// back ends. Each back end is a library of its own ("tablelog_<name>.bkd")
// that turns table descriptions and rows into statements of its dialect;
// this plug-in only describes the rows and drives the transactions, one per
// message and back end, all rows of a message under one transaction id.
//
// A message that a flagged back end does not store (its transaction fails
// after the back end's own busy wait, or its commit fails) is counted for
// the daemon (logger_plugin_undelivered), once per message whatever the
// number of back ends that failed it; kinds that make no rows are no loss.
//
// Everything but init and uninit runs on the plug-in's one worker thread,
// so the back-end table and the id counter take no lock. Failures go to
// standard error, never through the logger the plug-in runs in.
#include "logger-plugins/tablelog/tablelog.h"

#include "logger-plugins/common/config_options.h"
#include "logger-plugins/common/undelivered.h"

#include "core/base/clock.h"
#include "core/base/ownership.h"
#include "core/base/test_hooks.h"
#include "core/product/trusted_object.h"

#include <vtux/gettext.h>
#include <vtux/liblog.h>

#include <dlfcn.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// Turns each log message into rows and sends them to the back ends flagged for it. tablelog_init
// loads the libraries into g_backends, builds one list of flags per message configuration and asks
// each loaded back end to create the tables. tablelog_handle_message then draws one id and, for
// each flagged back end, runs tablelog_store and commits what it leaves open. Flags and back ends
// are matched by position alone, so g_backends keeps a slot for a library that failed to load.
// tablelog_uninit frees the flags and unloads the libraries.
extern "C" VT_EXPORT logger_plugin_interface_t logger_plugin_interface;

namespace {

// These number the global options and index both kGlobalKeys and g_global_options, so all three
// must keep the same order.
enum { G_BACKEND_PATH, G_BACKENDS, G_COUNT };

constexpr std::span<const vt::shaped_key> kGlobalKeys = vt::kTablelogGlobalKeys;
constexpr std::span<const vt::shaped_key> kEntryKeys = vt::kTablelogEntryKeys;
// Breaks the build when a key is added to or dropped from the shared key tables without the option
// arrays here following.
static_assert(kGlobalKeys.size() == G_COUNT && kEntryKeys.size() == 1);

logger_config_option_t g_global_options[G_COUNT] = {
    {logger_options::key(kGlobalKeys, G_BACKEND_PATH), "Path to backends", LOGGER_OPT_NOT_UNIQUE, LOGGER_OPT_STRING, 0,
     nullptr, 0, nullptr, logger_options::required(kGlobalKeys, G_BACKEND_PATH)},
    {logger_options::key(kGlobalKeys, G_BACKENDS), "Backend list", LOGGER_OPT_NOT_UNIQUE, LOGGER_OPT_LIST, 0, nullptr,
     0, nullptr, logger_options::required(kGlobalKeys, G_BACKENDS)},
};
logger_config_option_t g_msg_options[] = {
    {logger_options::key(kEntryKeys, 0), "Active backends", LOGGER_OPT_NOT_UNIQUE, LOGGER_OPT_LIST, 0, nullptr, 0,
     nullptr, logger_options::required(kEntryKeys, 0)},
};
logger_config_t g_global_config = {g_global_options, G_COUNT, 0, 0, 0, nullptr, PTHREAD_MUTEX_INITIALIZER};
logger_config_t g_msg_config = {g_msg_options, 1, 0, 0, 0, nullptr, PTHREAD_MUTEX_INITIALIZER};

// Ends in a slash because load_backend appends the back end's name: the options of "failing" are
// loaded from the key that ends in "Backends/failing".
constexpr const char *kBackendKeys = "/VTUX/LoggerDaemon/Config/GlobalPluginSettings/tablelog/Backends/";
constexpr const char *kBackendPathKey = "/VTUX/LoggerDaemon/Config/GlobalPluginSettings/tablelog/BackendPath";
constexpr size_t kPathMax = 4095;

// The columns of an event row, in the table's order.
enum event_column {
    // The values index g_event_columns and the copy of it that store_rows fills, so a new column
    // goes into the enum and the array at the same place. An entry missing at the array's end
    // would still compile, as a zero-filled column.
    EV_TID, EV_TIME, EV_CLIENT, EV_TYPE, EV_ERR_MSG, EV_DBG_MSG, EV_INF_MSG,
    EV_SPA_ACTION_TRIED, EV_SPA_ACTION_TAKEN, EV_SPA_REAL_SENDER, EV_SPA_REAL_RECIPIENTS, EV_SPA_HEADER_SENDER,
    EV_SPA_IP, EV_SPA_SUBJECT, EV_SPA_SCORE, EV_SPA_AGENT,
    EV_MAL_STATUS, EV_MAL_MALWARE, EV_MAL_ACTION_TRIED, EV_MAL_ACTION_TAKEN, EV_MAL_OBJECT, EV_MAL_AGENT,
    EV_MAL_F_FILENAME, EV_MAL_M_REAL_SENDER, EV_MAL_M_REAL_RECIPIENTS, EV_MAL_M_HEADER_SENDER, EV_MAL_M_IP,
    EV_MAL_M_SUBJECT,
    EV_COUNT
};

// A template that is never written to: store_rows copies it for each row and fills in the copy.
// The zero value of each entry is what a column keeps when the message has nothing for it.
tablelog_column_t g_event_columns[EV_COUNT] = {
    {"TID", TABLELOG_COL_TID, 0, {}},
    {"time", TABLELOG_COL_TIME, 0, {}},
    {"client", TABLELOG_COL_INT, 0, {}},
    {"type", TABLELOG_COL_INT, 0, {}},
    {"err_msg", TABLELOG_COL_TEXT, 0, {}},
    {"dbg_msg", TABLELOG_COL_TEXT, 0, {}},
    {"inf_msg", TABLELOG_COL_TEXT, 0, {}},
    {"spa_action_tried", TABLELOG_COL_TEXT, 0, {}},
    {"spa_action_taken", TABLELOG_COL_TEXT, 0, {}},
    {"spa_real_sender", TABLELOG_COL_TEXT, 0, {}},
    {"spa_real_recipients", TABLELOG_COL_TEXT, 0, {}},
    {"spa_header_sender", TABLELOG_COL_TEXT, 0, {}},
    {"spa_ip", TABLELOG_COL_TEXT, 0, {}},
    {"spa_subject", TABLELOG_COL_TEXT, 0, {}},
    {"spa_score", TABLELOG_COL_TEXT, 0, {}},
    {"spa_agent", TABLELOG_COL_TEXT, 0, {}},
    {"mal_status", TABLELOG_COL_TEXT, 0, {}},
    {"mal_malware", TABLELOG_COL_TEXT, 0, {}},
    {"mal_action_tried", TABLELOG_COL_TEXT, 0, {}},
    {"mal_action_taken", TABLELOG_COL_TEXT, 0, {}},
    {"mal_object", TABLELOG_COL_TEXT, 0, {}},
    {"mal_agent", TABLELOG_COL_TEXT, 0, {}},
    {"mal_f_filename", TABLELOG_COL_TEXT, 0, {}},
    {"mal_m_real_sender", TABLELOG_COL_TEXT, 0, {}},
    {"mal_m_real_recipients", TABLELOG_COL_TEXT, 0, {}},
    {"mal_m_header_sender", TABLELOG_COL_TEXT, 0, {}},
    {"mal_m_ip", TABLELOG_COL_TEXT, 0, {}},
    {"mal_m_subject", TABLELOG_COL_TEXT, 0, {}},
};
// One row for each header recipient. A message with three of them gives three rows with the same
// TID, which ties them to its row in tablelog_events.
tablelog_column_t g_rcpt_columns[] = {
    {"TID", TABLELOG_COL_INT, 0, {}},
    {"rcpt", TABLELOG_COL_TEXT, 0, {}},
};
tablelog_column_t g_header_columns[] = {
    {"TID", TABLELOG_COL_INT, 0, {}},
    {"name", TABLELOG_COL_TEXT, 0, {}},
    {"value", TABLELOG_COL_TEXT, 0, {}},
};
const tablelog_table_t kEvents = {"tablelog_events", g_event_columns, EV_COUNT};
const tablelog_table_t kRcpts = {"tablelog_rcpts", g_rcpt_columns, 2};
const tablelog_table_t kHeaders = {"tablelog_chdrs", g_header_columns, 3};

// Which message word fills which text column of the event row. Source class
// 0 means any; the mail columns belong to the mail class alone.
struct text_column {
    // An entry applies when its kind equals the message's type and its source class is 0 or that
    // of the message's source_id; both tests are in store_rows.
    uint32_t kind;
    uint32_t source_class;
    event_column column;
    int word; // of logger_msg_t
};

// Also decides which kinds are stored at all, since tablelog_kind_has_rows looks for the kind
// here. A mail-class MALWARE message fills eleven text columns, the six of any class and the five
// of mail; a file-class one fills seven. INFO and SCANNING share inf_msg, and the type column
// tells them apart.
const text_column kTextColumns[] = {
    {LOG_MSG_ERROR, 0, EV_ERR_MSG, LOGGER_MSG_TEXT},
    {LOG_MSG_DEBUG, 0, EV_DBG_MSG, LOGGER_MSG_TEXT},
    {LOG_MSG_INFO, 0, EV_INF_MSG, LOGGER_MSG_TEXT},
    {LOG_MSG_SCANNING, 0, EV_INF_MSG, LOGGER_MSG_TEXT},
    {LOG_MSG_SPAM, 0, EV_SPA_ACTION_TRIED, LOGGER_MSG_SPAM_TRIED_ACTION},
    {LOG_MSG_SPAM, 0, EV_SPA_ACTION_TAKEN, LOGGER_MSG_SPAM_TAKEN_ACTION},
    {LOG_MSG_SPAM, 0, EV_SPA_REAL_SENDER, LOGGER_MSG_SPAM_REAL_SENDER},
    {LOG_MSG_SPAM, 0, EV_SPA_REAL_RECIPIENTS, LOGGER_MSG_SPAM_REAL_RECIPIENTS},
    {LOG_MSG_SPAM, 0, EV_SPA_HEADER_SENDER, LOGGER_MSG_SPAM_HEADER_SENDER},
    {LOG_MSG_SPAM, 0, EV_SPA_IP, LOGGER_MSG_SPAM_SENDER_IP},
    {LOG_MSG_SPAM, 0, EV_SPA_SUBJECT, LOGGER_MSG_SPAM_SUBJECT},
    {LOG_MSG_SPAM, 0, EV_SPA_SCORE, LOGGER_MSG_SPAM_SCORE},
    {LOG_MSG_SPAM, 0, EV_SPA_AGENT, LOGGER_MSG_SPAM_AGENT},
    {LOG_MSG_MALWARE, 0, EV_MAL_STATUS, LOGGER_MSG_MAL_STATUS},
    {LOG_MSG_MALWARE, 0, EV_MAL_MALWARE, LOGGER_MSG_MAL_MALWARE},
    {LOG_MSG_MALWARE, 0, EV_MAL_ACTION_TRIED, LOGGER_MSG_MAL_TRIED_ACTION},
    {LOG_MSG_MALWARE, 0, EV_MAL_ACTION_TAKEN, LOGGER_MSG_MAL_TAKEN_ACTION},
    {LOG_MSG_MALWARE, 0, EV_MAL_OBJECT, LOGGER_MSG_MAL_OBJECT},
    {LOG_MSG_MALWARE, 0, EV_MAL_AGENT, LOGGER_MSG_MAL_AGENT},
    {LOG_MSG_MALWARE, LOG_SRC_CLASS_FILE, EV_MAL_F_FILENAME, LOGGER_MSG_MAL_FILENAME},
    {LOG_MSG_MALWARE, LOG_SRC_CLASS_MAIL, EV_MAL_M_REAL_SENDER, LOGGER_MSG_MAL_REAL_SENDER},
    {LOG_MSG_MALWARE, LOG_SRC_CLASS_MAIL, EV_MAL_M_REAL_RECIPIENTS, LOGGER_MSG_MAL_REAL_RECIPIENTS},
    {LOG_MSG_MALWARE, LOG_SRC_CLASS_MAIL, EV_MAL_M_HEADER_SENDER, LOGGER_MSG_MAL_HEADER_SENDER},
    {LOG_MSG_MALWARE, LOG_SRC_CLASS_MAIL, EV_MAL_M_IP, LOGGER_MSG_MAL_SENDER_IP},
    {LOG_MSG_MALWARE, LOG_SRC_CLASS_MAIL, EV_MAL_M_SUBJECT, LOGGER_MSG_MAL_SUBJECT},
};

// The header-recipient and header lists of a message: SPAM and mail-class
// MALWARE carry them.
bool message_lists(const logger_msg_t *msg, int *recipients_word, int *headers_word)
{
    if (msg->type == LOG_MSG_SPAM) {
        *recipients_word = LOGGER_MSG_SPAM_HEADER_RECIPIENTS;
        *headers_word = LOGGER_MSG_SPAM_HEADERS;
        return true;
    }
    if (msg->type == LOG_MSG_MALWARE && LOG_SRC_CLASS(msg->source_id) == LOG_SRC_CLASS_MAIL) {
        *recipients_word = LOGGER_MSG_MAL_HEADER_RECIPIENTS;
        *headers_word = LOGGER_MSG_MAL_HEADERS;
        return true;
    }
    return false;
}

// The interface and the insert_row entry point into the library's memory and are valid only while
// `library` holds it. A slot with a null iface stays in the table to keep the positions, and is
// passed over wherever back ends are used.
struct backend_slot {
    std::string name;
    vt::unique_dl library;
    tablelog_backend_interface_t *iface = nullptr; // null: not loaded
    tablelog_insert_row_fn insert_row = nullptr;   // null: rows as statement text
    unsigned failed_commits = 0;
};

std::vector<backend_slot> g_backends;
logger_plugins::undelivered_count g_undelivered;
// The state of tablelog_make_tid: the second the counter belongs to, the next counter value in
// that second, and the last id given, which outlives the change of second.
uint64_t g_tid_second = 0;
uint64_t g_tid_counter = 0;
uint64_t g_last_tid = 0;

bool is_yes(const char *value)
{
    return value != nullptr && vt::member_on(value);
}

// Inserts `row` through the back end's values entry, else as the statement
// it builds; 0 or the failure.
int insert_row(const tablelog_backend &backend, tablelog_handle handle, const tablelog_table_t &row)
{
    // This entry gets the row's values as they are, so no statement text is built, and nothing has
    // to be freed.
    if (backend.insert_row != nullptr)
        return backend.insert_row(handle, &row);
    char *statement = backend.iface->build_insert(&row);
    // A null statement means that the back end could not build one. It is turned into a failure
    // code so that tablelog_store rolls the transaction back.
    if (statement == nullptr)
        return static_cast<int>(VT_EFAULT);
    int rc = backend.iface->execute(handle, statement);
    // The caller owns the statement that build_insert returns, and it is freed whether or not the
    // execution worked.
    free(statement);
    return rc;
}

// Writes the event row first, then one row per header recipient and one per header, and stops at
// the first failure. It neither commits nor rolls back: tablelog_store has begun the transaction
// and undoes it on any result but 0.
int store_rows(uint64_t tid, const tablelog_backend &backend, logger_msg_t *msg, tablelog_handle handle)
{
    if (!tablelog_kind_has_rows(msg->type))
        return static_cast<int>(VT_EFAULT);
    tablelog_column_t values[EV_COUNT];
    memcpy(values, g_event_columns, sizeof values);
    values[EV_TID].value.number = static_cast<int64_t>(tid);
    // Read anew for each back end, so the time of one message can differ between two back ends,
    // and from the second that its TID was made of.
    values[EV_TIME].value.number = static_cast<int64_t>(vt_clock::now());
    values[EV_CLIENT].value.number = msg->source_id;
    values[EV_TYPE].value.number = msg->type;
    uint32_t source_class = LOG_SRC_CLASS(msg->source_id);
    // Columns without a matching entry keep the template's zero value. For an ERROR message only
    // err_msg gets a text, and the other text columns stay unset.
    for (const text_column &t : kTextColumns)
        if (t.kind == msg->type && (t.source_class == 0 || t.source_class == source_class))
            values[t.column].value.text = vt::hook::row_text(msg->type, g_event_columns[t.column].name,
                                                             static_cast<const char *>(LOGGER_MSG_FIELD(msg, t.word)));
    // Copies the table's name and column count, then points the copy at the filled values, so the
    // shared description stays as it is.
    tablelog_table_t row = kEvents;
    row.columns = values;
    int rc = insert_row(backend, handle, row);
    int recipients_word = 0, headers_word = 0;
    if (rc != 0 || !message_lists(msg, &recipients_word, &headers_word))
        return rc;

    // Sized for the wider of the two list tables, the three columns of a header. A recipient row
    // uses the first two, and kRcpts carries that count of 2.
    tablelog_column_t pair[3];
    if (auto *list = static_cast<liblog_string_list *>(LOGGER_MSG_FIELD(msg, recipients_word))) {
        const char *item = nullptr;
        // The list calls return 0 while they deliver an item, so an empty list ends the loop at
        // once. The test of rc stops at the first row that fails.
        for (int more = liblog_string_list_rewind(list, &item); more == 0 && rc == 0;
             more = liblog_string_list_next(list, &item)) {
            memcpy(pair, g_rcpt_columns, sizeof g_rcpt_columns);
            pair[0].value.number = static_cast<int64_t>(tid);
            pair[1].value.text = item;
            row = kRcpts;
            row.columns = pair;
            rc = insert_row(backend, handle, row);
        }
    }
    if (auto *list = static_cast<liblog_header_list *>(LOGGER_MSG_FIELD(msg, headers_word))) {
        const liblog_header *h = nullptr;
        // A failure among the recipients leaves rc set, so this loop then inserts nothing and that
        // failure is what gets returned.
        for (int more = liblog_header_list_rewind(list, &h); more == 0 && rc == 0;
             more = liblog_header_list_next(list, &h)) {
            memcpy(pair, g_header_columns, sizeof g_header_columns);
            pair[0].value.number = static_cast<int64_t>(tid);
            pair[1].value.text = h->name;
            pair[2].value.text = h->value;
            row = kHeaders;
            row.columns = pair;
            rc = insert_row(backend, handle, row);
        }
    }
    return rc;
}

// Loads one back end into its slot; false (after its warning, with nothing
// left loaded) when it cannot be used.
bool load_backend(const char *directory, backend_slot *slot)
{
    const std::string folder = directory != nullptr ? directory : "";
    const std::string file = "tablelog_" + slot->name + ".bkd";
    // Serves the messages only; the loader is given folder and file apart. Shortening it therefore
    // changes what is printed, not what is loaded.
    std::string path = folder + "/" + file;
    if (path.size() > kPathMax)
        path.resize(kPathMax);
    std::string fault;
    vt::OwnerFault refused = vt::OwnerFault::none;
    // RTLD_NOW makes a library with unresolved symbols fail here instead of in the middle of a
    // message. RTLD_LOCAL keeps the symbols that every back end exports under the same names out
    // of the global scope. The local owner closes the library on each early return below.
    vt::unique_dl library(vt::load_trusted_library(folder, file, RTLD_NOW | RTLD_LOCAL, &fault, &refused));
    // A refusal is an error, except when the file could not be opened because it does not exist:
    // that case goes on to the plain warning below. errno is read straight after the load, before
    // another call can change it.
    if (refused != vt::OwnerFault::none && (refused != vt::OwnerFault::unopened || errno != ENOENT)) {
        fprintf(stderr, VT_("ERROR: the backend '%s' that \"%s\" and \"%s%s\" name, '%s', %s; it is not loaded\n"),
                slot->name.c_str(), kBackendPathKey, kBackendKeys, slot->name.c_str(), path.c_str(), fault.c_str());
        return false;
    }
    if (!library) {
        fprintf(stderr, VT_("WARNING: Failed to load '%s': %s %s\n"), path.c_str(), path.c_str(), fault.c_str());
        return false;
    }
    const auto *version = static_cast<const uint32_t *>(dlsym(library.get(), "tablelog_backend_interface_version"));
    auto *iface = static_cast<tablelog_backend_interface_t *>(dlsym(library.get(), "tablelog_backend_interface"));
    // Compared before any field of the interface is read, as the layout may differ between
    // versions. The number holds four parts of one byte each, so 0x01000000 is printed as 1.0.0.0.
    // A library that exports no version is caught by the next check.
    if (version != nullptr && *version != TABLELOG_BACKEND_INTERFACE_VERSION) {
        uint32_t v = *version, w = TABLELOG_BACKEND_INTERFACE_VERSION;
        fprintf(stderr,
                VT_("WARNING: backend '%s' uses a different interface version (%d.%d.%d.%d) than the database plugin "
                    "(%d.%d.%d.%d) and will be unloaded\n"),
                path.c_str(), int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF), int(w >> 24),
                int((w >> 16) & 0xFF), int((w >> 8) & 0xFF), int(w & 0xFF));
        return false;
    }
    // The two pointers are tested first, so the fields are read only when there is an interface.
    // backend_init is not in the list because it may be null; the entries tested here are later
    // called without a check.
    if (version == nullptr || iface == nullptr || iface->backend_config == nullptr || iface->begin == nullptr ||
        iface->commit == nullptr || iface->rollback == nullptr || iface->execute == nullptr ||
        iface->build_insert == nullptr || iface->build_create == nullptr) {
        fprintf(stderr, VT_("WARNING: '%s' is not a valid Vantrel logger database backend and will not be loaded\n"),
                path.c_str());
        return false;
    }
    const logger_cfgmgr_t *cfg = logger_plugin_interface.cfgmgr;
    // The back end's own configuration is a template. The clone takes the values from the registry
    // and belongs to this plug-in, which frees it here on failure or later in unload_backends.
    logger_config_t *loaded = cfg->cfg_clone(iface->backend_config);
    std::string key = kBackendKeys + slot->name;
    if (loaded == nullptr || cfg->cfg_load(loaded, key.c_str()) != 0) {
        fprintf(stderr, VT_("WARNING: Failed to load configuration options for backend '%s'\n"), slot->name.c_str());
        if (loaded != nullptr)
            cfg->cfg_free(loaded);
        return false;
    }
    // Set before backend_init runs, so that the back end finds its options while it starts.
    iface->backend_config_loaded = loaded;
    int rc = iface->backend_init != nullptr ? iface->backend_init() : 0;
    if (rc != 0) {
        fprintf(stderr, VT_("WARNING: backend '%s' has failed to initialize ( code %d )\n"), slot->name.c_str(), rc);
        // Cleared before the clone is freed, so the interface never points at released memory.
        iface->backend_config_loaded = nullptr;
        cfg->cfg_free(loaded);
        return false;
    }
    // The slot is filled only once nothing can fail any more, so a non-null iface means a back end
    // that is loaded, configured and started. The values entry is optional, and a null result
    // selects statement text.
    slot->insert_row = reinterpret_cast<tablelog_insert_row_fn>(dlsym(library.get(), TABLELOG_BACKEND_INSERT_ROW));
    slot->library = std::move(library);
    slot->iface = iface;
    return true;
}

void unload_backends()
{
    for (backend_slot &slot : g_backends) {
        if (slot.iface == nullptr)
            continue;
        // The interface lies inside the library, so the configuration pointer is fetched and
        // cleared before the library goes. After the reset only the local copy may be used.
        logger_config_t *loaded = slot.iface->backend_config_loaded;
        slot.iface->backend_config_loaded = nullptr;
        slot.library.reset();
        logger_plugin_interface.cfgmgr->cfg_free(loaded);
    }
    g_backends.clear();
}

} // namespace

bool tablelog_kind_has_rows(uint32_t kind)
{
    for (const text_column &t : kTextColumns)
        if (t.kind == kind)
            return true;
    return false;
}

// With second 1700000000 the first ids are 170000000000000 and 170000000000001. If the clock then
// falls back by a second, the formula gives 169999999900000, which is not above the last id, so
// 170000000000002 is returned. After 100001 ids in one second the last equals the first id of the
// next second, which is then moved up by one in the same way.
uint64_t tablelog_make_tid()
{
    uint64_t second = static_cast<uint64_t>(vt_clock::now());
    if (second != g_tid_second) {
        g_tid_second = second;
        g_tid_counter = 0;
    }
    uint64_t tid = second * 100000 + g_tid_counter++;
    if (tid <= g_last_tid)
        tid = g_last_tid + 1;
    g_last_tid = tid;
    return tid;
}

int tablelog_store(uint64_t tid, const tablelog_backend &backend, logger_msg_t *msg, tablelog_handle *handle)
{
    // When begin fails there is no transaction to undo, so its code is returned without a
    // rollback.
    int rc = backend.iface->begin(handle, tid);
    if (rc != 0)
        return rc;
    rc = store_rows(tid, backend, msg, *handle);
    // The code returned is that of the failed row; the rollback's own outcome does not replace it.
    if (rc != 0)
        backend.iface->rollback(*handle);
    return rc;
}

extern "C" {

int tablelog_init(void);
void tablelog_uninit(void);
int tablelog_check_global_config(logger_config_t *global);
int tablelog_handle_message(logger_msg_t *msg, logger_config_t **configs, unsigned count);

VT_EXPORT uint64_t logger_plugin_undelivered(char *reason, size_t size);
// The daemon's header gives the type of this entry, and no call in this file would show a
// mismatch, so the signature is checked here.
static_assert(std::is_same_v<decltype(&logger_plugin_undelivered), logger_plugin_undelivered_t>);

VT_EXPORT LOGGER_PLUGIN_SECTION uint32_t logger_plugin_interface_version = LOGGER_PLUGIN_INTERFACE_VERSION;

// The fields left null here that tablelog_init reads, such as the loaded global configuration and
// the two managers, must be filled in before it is called; without them it returns VT_EINVAL.
VT_EXPORT LOGGER_PLUGIN_SECTION logger_plugin_interface_t logger_plugin_interface = {
    "tablelog",
    "Database logging facility for Vantrel Logger Daemon",
    "Vantrel logging team",
    {2, 1, 0},
    "0",
    &g_msg_config,
    &g_global_config,
    nullptr, // no extra configurations
    0,
    tablelog_init,
    tablelog_uninit,
    nullptr, // per-message configurations are taken as loaded
    tablelog_check_global_config,
    tablelog_handle_message,
    nullptr, // no wake-up: every wait is the back end's
    nullptr, // msg_configs to lstmgr: the daemon's
    nullptr,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr, // no start and stop lines, no receive hook
    nullptr,
    nullptr,
    nullptr, // msgmgr: the daemon's
};

// Refuses a missing list silently and an empty one with a warning, since without a back end no
// message could be stored.
int tablelog_check_global_config(logger_config_t *global)
{
    const logger_list_t *backends = logger_options::list(global, G_BACKENDS);
    if (backends == nullptr)
        return static_cast<int>(VT_EINVAL);
    if (backends->count == 0) {
        fputs(VT_("WARNING: you have not specified any backends thus rendering the database logging plugin "
                  "useless\n"),
              stderr);
        return static_cast<int>(VT_EINVAL);
    }
    return 0;
}

// Succeeds when at least one back end loads; the others have given their warnings and are skipped
// later. The loading must come before the table creation, which needs the started interfaces.
int tablelog_init(void)
{
    const logger_plugin_interface_t &self = logger_plugin_interface;
    const logger_list_t *names = logger_options::list(self.global_config_loaded, G_BACKENDS);
    const logger_config_option_t *path = logger_options::at(self.global_config_loaded, G_BACKEND_PATH);
    if (names == nullptr || path == nullptr || self.cfgmgr == nullptr || self.lstmgr == nullptr)
        return static_cast<int>(VT_EINVAL);
    g_backends.clear();
    size_t loaded = 0;
    for (uint32_t i = 0; i < names->count; i++) {
        backend_slot slot;
        try {
            slot.name = names->names[i];
            // Added before it is loaded, and kept when the load fails, so that slot i always
            // belongs to name i. With "a" and "b" configured and "a" unusable, "b" stays at index
            // 1, where the flags expect it.
            g_backends.push_back(std::move(slot));
        } catch (const std::bad_alloc &) {
            fprintf(stderr, VT_("WARNING: Failed to load '%s': not enough free memory\n"), names->names[i]);
            g_backends.clear();
            return static_cast<int>(VT_ENOMEM);
        }
        loaded += load_backend(path->text, &g_backends.back());
    }
    if (loaded == 0) {
        fputs(VT_("WARNING: failed to load any of the configured backends. This renders the database logging "
                  "plugin useless\n"),
              stderr);
        g_backends.clear();
        return static_cast<int>(VT_EFAULT);
    }
    for (uint32_t i = 0; i < self.msg_config_count; i++) {
        const logger_config_t *config = self.msg_configs[i];
        // Merges the configured names with this configuration's own list into one list of flags.
        // It is kept as an integer in the slot under the configuration's index, where
        // tablelog_handle_message reads it, and is freed in tablelog_uninit.
        logger_list_t *flags = self.lstmgr->lst_merge(names, logger_options::list(config, 0), "n");
        self.msg_config_slots[config->index] = reinterpret_cast<uintptr_t>(flags);
    }
    for (const backend_slot &slot : g_backends) {
        tablelog_handle handle = nullptr;
        // The id 1 only labels this transaction; it does not come from tablelog_make_tid and
        // leaves its state alone.
        if (slot.iface == nullptr || slot.iface->begin(&handle, 1) != 0)
            continue;
        for (const tablelog_table_t *table : {&kEvents, &kRcpts, &kHeaders})
            if (char *statement = slot.iface->build_create(table)) {
                slot.iface->execute(handle, statement);
                free(statement);
            }
        // A failure is only a warning: the back end stays in use, and messages it cannot store are
        // counted as they come.
        if (slot.iface->commit(handle) != 0)
            fprintf(stderr, VT_("WARNING: backend '%s' could not create its tables\n"), slot.name.c_str());
    }
    return 0;
}

void tablelog_uninit(void)
{
    const logger_plugin_interface_t &self = logger_plugin_interface;
    for (uint32_t i = 0; i < self.msg_config_count; i++) {
        uintptr_t &slot = self.msg_config_slots[self.msg_configs[i]->index];
        self.lstmgr->lst_free(reinterpret_cast<logger_list_t *>(slot));
        // A zero slot reads as "no flags" in tablelog_handle_message, so the freed list cannot be
        // reached through it.
        slot = 0;
    }
    unload_backends();
}

int tablelog_handle_message(logger_msg_t *msg, logger_config_t **configs, unsigned count)
{
    // Drawn once, before the loops, so the message has the same TID in every back end. Kinds
    // without rows use up an id too, so gaps between ids are normal.
    uint64_t tid = tablelog_make_tid();
    const logger_plugin_interface_t &self = logger_plugin_interface;
    bool lost = false;
    char why[160] = {};
    for (unsigned c = 0; c < count; c++) {
        const auto *flags = reinterpret_cast<const logger_list_t *>(self.msg_config_slots[configs[c]->index]);
        if (flags == nullptr)
            continue;
        // The second bound keeps the index inside the table should the list of flags be longer
        // than the list of back ends.
        for (uint32_t i = 0; i < flags->count && i < g_backends.size(); i++) {
            backend_slot &slot = g_backends[i];
            if (!is_yes(flags->values[i]) || slot.iface == nullptr)
                continue;
            tablelog_handle handle = nullptr;
            int rc = tablelog_store(tid, {slot.iface, slot.insert_row}, msg, &handle);
            // Only a store that returned 0 leaves a transaction open, so only then is there
            // something to commit. After any other result tablelog_store has already rolled back,
            // or nothing was begun.
            if (rc == 0 && slot.iface->commit(handle) != 0) {
                fprintf(stderr,
                        VT_("WARNING: backend '%s' failed to commit transaction %llu; the message is not stored "
                            "(%u failed commits)\n"),
                        slot.name.c_str(), static_cast<unsigned long long>(tid), ++slot.failed_commits);
                snprintf(why, sizeof why, VT_("the database back end '%s' did not commit them"), slot.name.c_str());
                lost = true;
            } else if (rc != 0 && tablelog_kind_has_rows(msg->type)) {
                fprintf(stderr, VT_("WARNING: backend '%s' did not store transaction %llu ( code %d )\n"),
                        slot.name.c_str(), static_cast<unsigned long long>(tid), rc);
                snprintf(why, sizeof why, VT_("the database back end '%s' did not store them (code 0x%08X)"),
                         slot.name.c_str(), static_cast<unsigned>(rc));
                lost = true;
            }
        }
    }
    // Added after both loops, so a message that two back ends failed still counts as one. The
    // reason is that of the last failure, cut to fit the buffer; earlier ones appear only on
    // standard error.
    if (lost)
        g_undelivered.add(1, "%s", why);
    return 0;
}

uint64_t logger_plugin_undelivered(char *reason, size_t size)
{
    return g_undelivered.take(reason, size);
}

} // extern "C"
