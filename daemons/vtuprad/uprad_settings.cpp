// Settings of the update daemon below "/VTUX/UpraDaemon": the scalar
// values with their defaults and bounds, the update locations, the update
// servers with the proxy each one uses, and the log levels that filter the
// daemon's own lines. A load fills a record from the registry; a reload
// fills a second record that the update thread applies at its next pass.
// Proxy credentials are decoded only into wiped buffers and never logged.
#include "daemons/vtuprad/uprad.h"

#include "core/base/ownership.h"
#include "core/registry/xreg_owners.h"
#include "core/registry/regfmt.h"
#include "core/registry/settings_file.h"
#include "core/settings/entry_keys.h"
#include "core/text/install_path.h"
#include "webservices/proxy/proxy_credentials.h"
#include "core/log/log_request_owner.h"

#include <vtux/encoding.h>
#include <vtux/gettext.h>
#include <vtux/liblog.h>
#include <vtux/libproxy.h>
#include <vtux/util.h>
#include <vtux/xreg.h>

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Fills a settings record part by part and writes the daemon's log lines. uprad_load_settings runs
// one loader for each requested part; the helpers throw load_failure on an unreadable or invalid
// value, and uprad_load_settings catches it, empties the requested parts and returns the code. A
// reload goes into a separate record, whose contents uprad_apply_settings moves into this global
// between two update runs. Lines logged during a load are filtered by the level in this global,
// not by the level of the record being filled.
vtuprad_settings uprad_settings;

// The position in this table is the level number: parse_level returns it, uprad_log compares it
// with the configured one, and both index the table with it. Reordering the rows would change what
// a numeric LogLevel means and which lines pass the filter.
const uprad_log_level uprad_log_levels[6] = {
    {"error", LOG_MSG_ERROR}, {"info", LOG_MSG_INFO},      {"detailed", LOG_MSG_INFO},
    {"debug", LOG_MSG_DEBUG}, {"check", LOG_MSG_UPDATE_2}, {"update", LOG_MSG_UPDATE_1},
};

namespace {

constexpr const char *kRoot = "/VTUX/UpraDaemon";
constexpr size_t kKeySize = 1024;
constexpr size_t kValueSize = 512;
constexpr unsigned kMaxTimeout = 300;

// A key of one update server's entry.
const char *server_key(vt::update_server_key key)
{
    return vt::kUpdateServerKeys[key].path;
}

// A failed load: its code, after the message went to standard error.
struct load_failure {
    core_error_code code;
};

// Throws through the loaders up to uprad_load_settings, which holds the only handler, so it may be
// called only from below that function. The separate declaration carries the format attribute,
// which GCC does not accept after the declarator of a definition.
[[noreturn]] void fail(core_error_code code, const char *format, ...) __attribute__((format(printf, 2, 3)));
void fail(core_error_code code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, VT_(format), args);
    va_end(args);
    throw load_failure{code};
}

// A failed read of a key the daemon needs ends the load. When the registry
// does not hold the key, a further line names it with the settings file,
// on standard error and in the log, so that the administrator knows what
// to add and where.
[[noreturn]] void fail_read(int rc, const char *format, const char *key)
{
    // The format must take two strings, the key and then the error text; no format attribute
    // checks the callers here.
    fprintf(stderr, VT_(format), key, XRegErrString(rc));
    if (rc == XREG_ENOKEY) {
        std::string text = vt::missing_key_text("vtuprad", key);
        fprintf(stderr, "%s\n", text.c_str());
        uprad_log(UPRAD_ERROR, "%s", text.c_str());
    }
    throw load_failure{VT_EFAULT};
}

[[noreturn]] void fail_invalid(const char *key)
{
    fail(VT_EFAULT, "Error loading settings: invalid value for key '%s'\n", key);
}

// The value of a key below the daemon's root, or the fallback.
std::string read_or(const char *name, const char *fallback, char *key)
{
    // Besides the value, the caller gets the full key path back in its own buffer, which
    // load_scalars uses to name the key in its error message.
    char value[kValueSize];
    regfmt_get_or(key, kKeySize, fallback, value, sizeof value, "%s/%s", kRoot, name);
    return value;
}

// A number read as "%u"; a text that is no number gives 0.
unsigned read_number(const char *name, const char *fallback)
{
    char key[kKeySize];
    std::string text = read_or(name, fallback, key);
    unsigned n = 0;
    // Trailing text is ignored: "30s" gives 30, while "abc" or an empty text gives 0. Callers
    // therefore see 0 for a malformed value and must cope with it.
    if (sscanf(text.c_str(), "%u", &n) != 1)
        n = 0;
    return n;
}

// A boolean key; a word parse_bool does not know fails the load.
bool read_flag(char *key, const char *format, const char *name, const char *leaf)
{
    char value[kValueSize];
    regfmt_get_or(key, kKeySize, "false", value, sizeof value, format, kRoot, name, leaf);
    int32_t flag = 0;
    // An absent key reads as "false" and passes; only a value that is present but not understood
    // ends the load.
    if (parse_bool(value, &flag) != VT_OK)
        fail_invalid(key);
    return flag != 0;
}

// A key that must be readable, as an owned text.
std::string read_required(char *key, const char *format, const char *name, const char *leaf = "")
{
    char *value = nullptr;
    int32_t length = 0;
    // The format must consume three strings: root, name and leaf. On success the text belongs to
    // this function, which copies it by its length and frees it.
    int rc = regfmt_dup(key, kKeySize, &value, &length, format, kRoot, name, leaf);
    if (rc != 0)
        fail_read(rc, "Error loading settings: failed to read key '%s': %s\n", key);
    std::string out(value, static_cast<size_t>(length));
    free(value);
    return out;
}

// An optional text of a server's proxy override (`leaf`, a key of the server's
// entry); empty when absent.
std::string read_override(char *key, const char *name, const char *leaf)
{
    char *value = nullptr;
    int32_t length = 0;
    regfmt_dup_or(key, kKeySize, "", &value, &length, "%s/UpdateServers/%s/%s", kRoot, name, leaf);
    // An absent key yields the empty fallback, so a null pointer is taken as a lack of memory and
    // reported as such.
    if (value == nullptr)
        throw std::bad_alloc();
    std::string out(value, static_cast<size_t>(length));
    free(value);
    return out;
}

void wipe(std::string &text)
{
    // explicit_bzero is used because a plain memset on a buffer about to be released may be
    // optimised away. The size stays the same; the content becomes zero bytes.
    if (!text.empty())
        explicit_bzero(text.data(), text.size());
}

// The proxy login handed to the web-services library; empty for none.
uprad_secret proxy_login(const char *domain, const char *user, const char *password)
{
    std::string text = vt_ws::proxy_login(domain, user, password);
    uprad_secret login(text.c_str());
    // The login now lives in the uprad_secret; this second copy would otherwise stay readable in
    // freed memory.
    wipe(text);
    return login;
}

// The proxy of one server: the process-wide proxy decides whether one is
// used; an override names another host and other credentials for it.
void resolve_proxy(uprad_server &server, bool override_on)
{
    const libproxy_settings *global = libproxy_get_settings();
    bool global_on = global != nullptr && global->proxy_on != 0;
    // An override never switches a proxy on. With the process-wide proxy off, its values are still
    // read and checked, so a missing override host fails the load, but set_options passes neither
    // host nor credentials to the service.
    server.use_proxy = global_on;
    if (!override_on) {
        if (global_on) {
            server.proxy_host = global->fmthost != nullptr ? global->fmthost : "";
            server.proxy_credentials = proxy_login(global->userdomain, global->user, global->password);
        }
        return;
    }
    char key[kKeySize];
    std::string host =
        read_required(key, "%s/UpdateServers/%s/%s", server.name.c_str(), server_key(vt::kServerOverrideHost));
    std::string user = read_override(key, server.name.c_str(), server_key(vt::kServerOverrideUser));
    std::string stored = read_override(key, server.name.c_str(), server_key(vt::kServerOverridePassword));
    std::string password;
    if (!stored.empty()) {
        int decoded = 0;
        // A text shorter than the encoding of a single character cannot be a valid one. It is not
        // given to DecodeString; decoded stays 0 and the load fails below.
        if (stored.size() >= static_cast<size_t>(EncodeString("a", nullptr)))
            decoded = DecodeString(stored.c_str(), nullptr);
        // The message names the password key because that was the last key read into the buffer.
        // Reading the domain before this point would make it name the wrong one.
        if (decoded <= 0)
            fail_invalid(key);
        // The first call only measured the text; the extra byte leaves room for a terminator. A
        // measured length of 8 gives a buffer of 9, and the second call must report 8 again.
        password.assign(static_cast<size_t>(decoded) + 1, '\0');
        if (DecodeString(stored.c_str(), password.data()) != decoded) {
            wipe(password);
            fail_invalid(key);
        }
        // Cuts the string at its first zero byte, so that size() no longer counts the terminator's
        // byte.
        password.resize(strlen(password.c_str()));
    }
    std::string domain = read_override(key, server.name.c_str(), server_key(vt::kServerOverrideDomain));
    if (!domain.empty() && user.empty()) {
        // fail throws, so the wipe at the end of the function would not be reached.
        wipe(password);
        fail(VT_EFAULT,
             "Error loading settings: update server '%s' specifies a domain but no user name for the proxy server\n",
             server.name.c_str());
    }
    server.proxy_host = host;
    server.proxy_credentials = proxy_login(domain.c_str(), user.c_str(), password.c_str());
    wipe(password);
}

int parse_level(const char *text)
{
    for (int i = 0; i < 6; i++)
        if (strcasecmp(text, uprad_log_levels[i].name) == 0)
            return i;
    // Accepts exactly one digit: "3" gives 2, which is "detailed", while "0", "7" and "10" are
    // refused.
    if (text[0] >= '1' && text[0] <= '6' && text[1] == '\0')
        return text[0] - '1';
    return -1;
}

void load_scalars(vtuprad_settings *record)
{
    char key[kKeySize];
    std::string level_text = read_or("LogLevel", "info", key);
    int level = parse_level(level_text.c_str());
    if (level < 0)
        fail(VT_EINVAL, "Error loading settings: invalid value for key '%s'\n", key);
    // Stored before the first line is logged: when the record is uprad_settings itself, the new
    // level already filters the lines of this load. On a reload the running level goes on
    // filtering until the record is applied.
    record->log_level = level;
    uprad_log(UPRAD_DEBUG, "(Re)loading settings");
    uprad_log(UPRAD_DEBUG, "   %s: %s", VT_("Log level"), uprad_log_levels[level].name);

    unsigned interval = read_number("CheckSecs", "28800");
    // Both bounds are allowed: 300 and 86400 pass, 299 does not. A value outside them costs a
    // warning, not the load, and a text without a number arrives here as 0 and is treated alike.
    if (interval < 300 || interval > 86400) {
        snprintf(key, sizeof key, "%s/%s", kRoot, "CheckSecs");
        fprintf(stderr, VT_("WARNING: value for key '%s' is out of bounds, reverting to built-in default\n"), key);
        uprad_log(UPRAD_DEBUG, "The value of '%s' is out of bounds, reverting to built-in default", key);
        interval = 3600;
    }
    record->check_interval = interval;
    uprad_log(UPRAD_DEBUG, "   %s: %u", VT_("Check interval"), interval);

    int32_t no_cache = 0;
    // Unlike read_flag, a word that parse_bool does not know counts as false here and does not
    // fail the load.
    if (parse_bool(read_or("NoCache", "false", key).c_str(), &no_cache) != VT_OK)
        no_cache = 0;
    record->no_cache = no_cache != 0;
    // record_time in the update thread writes LastCheck and LastUpdate back to these keys, so a
    // reload picks up the times of the last runs.
    record->last_check = read_number("LastCheck", "0");
    record->last_update = read_number("LastUpdate", "0");
    record->patches_enabled = read_number("PatchesEnabled", "1");
    const char *agent = libproxy_get_useragent();
    record->user_agent = agent != nullptr ? agent : "";
    // Values above the limit are cut without a message: 900 becomes 300. A 0 stays 0, and
    // set_options then leaves the option unset.
    record->io_timeout = std::min(read_number("IOTimeout", "10"), kMaxTimeout);
    record->connect_timeout = std::min(read_number("ConnectTimeout", "30"), kMaxTimeout);
}

// Calls each(name) for every sub-key of "<root>/<list>".
template <class Each>
void enumerate(const char *list, Each each)
{
    char key[kKeySize];
    snprintf(key, sizeof key, "%s/%s", kRoot, list);
    vt::xreg_enum_ptr handle;
    int rc = XRegEnumOpen2(LOCAL_MACHINE, key, vt::out(handle));
    if (rc != 0 || !handle)
        fail_read(rc != 0 ? rc : XREG_EUNKNOWN, "Error loading settings: failed to enumerate key '%s': %s\n", key);
    char name[kKeySize];
    while ((rc = XRegEnumRead(LOCAL_MACHINE, handle.get(), name, sizeof name)) == 0)
        each(std::string(name));
    // XREG_ENOMORE is the normal end of the list, and an empty list is no error. Any other code
    // fails the load, so that a half-read list is never taken for a complete one.
    if (rc != XREG_ENOMORE)
        fail(VT_EFAULT, "Error loading settings: failed to enumerate key '%s': %s\n", key, XRegErrString(rc));
}

void load_locations(vtuprad_settings *record)
{
    uprad_log(UPRAD_DEBUG, "Update locations:");
    enumerate("UpdateLocations", [&](const std::string &name) {
        char key[kKeySize];
        uprad_location loc;
        loc.name = name;
        // The path is the value of the location's own key, so the format has no slash before the
        // last "%s", which takes the empty default leaf.
        loc.path = read_required(key, "%s/UpdateLocations/%s%s", name.c_str());
        // When true, set_options turns signature verification off for this location.
        loc.allow_insecure = read_flag(key, "%s/UpdateLocations/%s/%s", name.c_str(), vt::kUpdateLocationKeys[0].path);
        record->locations.push_back(loc);
        uprad_log(UPRAD_DEBUG, "      %s: %s", VT_("Name"), loc.name.c_str());
        uprad_log(UPRAD_DEBUG, "         %s: %s", VT_("Path"), loc.path.c_str());
        uprad_log(UPRAD_DEBUG, "         %s: %s", VT_("Allows insecure updates"),
                  loc.allow_insecure ? VT_("Yes") : VT_("No"));
    });
}

void load_servers(vtuprad_settings *record)
{
    uprad_log(UPRAD_DEBUG, "Update servers:");
    enumerate("UpdateServers", [&](const std::string &name) {
        char key[kKeySize];
        uprad_server server;
        server.name = name;
        server.host = read_required(key, "%s/UpdateServers/%s/%s", name.c_str(), server_key(vt::kServerHost));
        bool override_on =
            read_flag(key, "%s/UpdateServers/%s/%s", name.c_str(), server_key(vt::kServerOverrideEnabled));
        resolve_proxy(server, override_on);
        // The order of enumeration is kept, and uprad_check_location tries the servers in that
        // order until one check succeeds.
        record->servers.push_back(std::move(server));
        // The local server was moved from, so the log lines read the stored element. The reference
        // holds only until the next push_back.
        const uprad_server &added = record->servers.back();
        uprad_log(UPRAD_DEBUG, "   %s: %s", added.name.c_str(), added.host.c_str());
        uprad_log(UPRAD_DEBUG, "      %s: %s", VT_("Using proxy"), added.use_proxy ? VT_("yes") : VT_("no"));
        if (added.use_proxy)
            uprad_log(UPRAD_DEBUG, "    %s: %s", VT_("Proxy host"), added.proxy_host.c_str());
    });
}

void load_key_file(vtuprad_settings *record)
{
    record->key_file = vt::install_path() + "/etc/certs/update.pem";
}

} // namespace

uprad_secret::uprad_secret(const char *text) : text_(strdup(text))
{
    // The text must not be null, since strdup reads it; an empty text gives an empty secret that
    // still owns memory.
    if (text_ == nullptr)
        throw std::bad_alloc();
}

uprad_secret &uprad_secret::operator=(uprad_secret &&other) noexcept
{
    // Without this test, a self-move would wipe and free the secret it is meant to keep.
    if (this != &other) {
        clear();
        text_ = std::exchange(other.text_, nullptr);
    }
    return *this;
}

void uprad_secret::clear()
{
    if (text_ != nullptr) {
        explicit_bzero(text_, strlen(text_));
        free(text_);
        // The null pointer makes a second clear harmless and keeps the memory from being freed
        // twice.
        text_ = nullptr;
    }
}

// The parts are bits that can be combined. The loaders append to the lists, so a record's
// locations and servers must be empty beforehand, or the entries would appear twice.
core_error_code uprad_load_settings(vtuprad_settings *record, int parts)
{
    core_error_code rc = VT_OK;
    try {
        if (parts & UPRAD_PART_SCALARS)
            load_scalars(record);
        if (parts & UPRAD_PART_LOCATIONS)
            load_locations(record);
        if (parts & UPRAD_PART_SERVERS)
            load_servers(record);
        if (parts & UPRAD_PART_KEYFILE)
            load_key_file(record);
        uprad_log(UPRAD_DEBUG, "Settings successfully loaded");
    } catch (const load_failure &f) {
        rc = f.code;
    } catch (const std::bad_alloc &) {
        fputs(VT_("Error loading settings: not enough free resources\n"), stderr);
        rc = VT_EFAULT;
    }
    // Empties all requested parts, including those that loaded before the failure, so the caller
    // never gets half a list. The numbers already stored in the record stay.
    if (rc != VT_OK)
        uprad_free_settings(record, parts);
    return rc;
}

void uprad_free_settings(vtuprad_settings *record, int parts)
{
    if (parts & UPRAD_PART_SCALARS)
        record->user_agent.clear();
    if (parts & UPRAD_PART_LOCATIONS)
        record->locations.clear();
    if (parts & UPRAD_PART_SERVERS)
        record->servers.clear();
    if (parts & UPRAD_PART_KEYFILE)
        record->key_file.clear();
}

// Must run on the update thread while no uprad_location_run exists: each run keeps pointers into
// the location and server lists, which are replaced here. uprad_pass meets this by clearing the
// runs at its end and applying before the next order is chosen.
void uprad_apply_settings(vtuprad_settings *current, vtuprad_settings *fresh)
{
    std::lock_guard<std::mutex> lock(current->mutex);
    // Failure times and counts are kept in the locations, so those of the old list go with it, and
    // retries it was waiting for are dropped.
    current->locations = std::move(fresh->locations);
    current->servers = std::move(fresh->servers);
    current->key_file = std::move(fresh->key_file);
    current->log_level = fresh->log_level.load();
    current->check_interval = fresh->check_interval;
    current->no_cache = fresh->no_cache;
    current->patches_enabled = fresh->patches_enabled;
    current->user_agent = std::move(fresh->user_agent);
    current->io_timeout = fresh->io_timeout;
    current->connect_timeout = fresh->connect_timeout;
    current->last_check = fresh->last_check;
    current->last_update = fresh->last_update;
}

void uprad_log(int level, const char *format, ...)
{
    // The level indexes the table below, so one out of range is dropped before it can read past
    // the end.
    if (level < UPRAD_ERROR || level > UPRAD_UPDATE)
        return;
    int configured = uprad_settings.log_level.load();
    // At "info" (1), a "detailed" line (2) is dropped. A configured level of UPRAD_CHECK or above
    // switches the filter off and lets every level through.
    if (configured < UPRAD_CHECK && level > configured)
        return;
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, VT_(format), args);
    va_end(args);
    // The finished text goes in as an argument, so a percent sign in a path or server name is not
    // read as a format. Texts longer than 4095 bytes were cut by vsnprintf.
    liblogng_log_string(uprad_log_levels[level].type, "%s", text);
}

void uprad_send_summary(bool ok, const char *ok_text, const char *failed_text)
{
    // Sent past uprad_log, so the configured level does not hold the summary back. The owner
    // releases the request on every path.
    vt::log_request_ptr request(liblog_request_create(uprad_log_levels[UPRAD_CHECK].type));
    if (!request)
        return;
    uint32_t number = ok ? 0 : 0x80000001u;
    // The number itself travels in the pointer argument, not the address of a variable. The
    // request is sent only when both parameters were accepted.
    if (liblog_request_set_param(request.get(), LOG_P_NUMBER, reinterpret_cast<const void *>(uintptr_t{number}),
                                 nullptr) == VT_OK &&
        liblog_request_set_param(request.get(), LOG_P_MESSAGE, VT_(ok ? ok_text : failed_text), nullptr) == VT_OK)
        liblogng_send_request(request.get());
}
