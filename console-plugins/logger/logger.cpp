// The logger console plug-in: its interface record, the key builders, the
// enable and status routines, and the two shapes of show-or-set handlers
// that the file, smtp and snmp groups are made of.
//
// The plug-in is a pure registry client: it writes the keys below
// "/VTUX/LoggerDaemon" and never signals the logger daemon, which reads them
// when it next loads its settings. Names and values are stored as typed.
// A command's confirmation is printed once its own key is written; a
// follow-up write that fails afterwards is reported and fails the command.
// A show command prints every value it can read and fails when any read
// failed for another reason than an absent key.
#include "console-plugins/logger/logger.h"
#include "console-plugins/common/console_print.h"
#include "core/base/ownership.h"
#include "core/settings/entry_needs.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/xreg.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Turns console commands into reads and writes of registry keys. A command handler passes its
// plug-in name or a settings row to a shared routine, which builds the key, then either reads and
// prints the value or checks and stores a new one. Show paths also compare enabled entries with
// the keys they need, so a setting that is on but without effect is reported. Registry reads made
// through read_value all land in this one buffer, so its text must be used before the next such
// read. The registry has to be initialized before any handler runs.
char buffer[1024];

namespace {

// Set only after a successful initialization, so a failed attempt is tried again on the next call.
bool g_registry_ready = false;

using key_ptr = vt::malloc_ptr<char>;

// Joins the non-null parts with single slashes, which lets callers pass null for levels they don't
// need. For example, the message base, "vtmaild.virus", "smtp" and "DestEmails" give
// "/VTUX/LoggerDaemon/Config/Messages/Enum/vtmaild.virus/smtp/DestEmails". An empty string is not
// skipped: after a non-empty key it still adds its slash.
key_ptr join(std::initializer_list<const char *> parts)
{
    std::string key;
    for (const char *p : parts) {
        if (p == nullptr)
            continue;
        if (!key.empty())
            key += '/';
        key += p;
    }
    // The copy comes from malloc because the public key builders release it to callers, who free
    // it. On failure the result is null, and the message has already been printed here.
    char *copy = strdup(key.c_str());
    if (copy == nullptr)
        console_error("Out of memory");
    return key_ptr(copy);
}

// Reads a value into the shared buffer (cut to 1023 bytes).
int read_value(const char *key)
{
    // Clearing first means a failed read can't leave the previous key's text behind to be taken
    // for this one.
    memset(buffer, 0, sizeof buffer);
    return XRegGetValue(LOCAL_MACHINE, key, buffer, sizeof buffer);
}

// Why the message entry `message`, switched on for the logger plug-in
// `plugin`, writes nothing, one line each: the plug-in is not loaded, the
// entry lacks a key it needs, the plug-in's own settings lack one. None
// for a plug-in the logger daemon does not load (snmp).
std::vector<std::string> why_idle(const char *plugin, const char *message)
{
    // An empty result means no reason was found, and the status command then prints the plain "is
    // enabled" line.
    std::vector<std::string> why;
    const vt::entry_part *part = vt::logger_part(plugin);
    if (part == nullptr)
        return why;
    vt::registry_view registry;
    // This is the same key that logger_setstatus writes when it enables a whole plug-in.
    std::string listed = std::string(vt::kLoggerPluginsKey) + "/" + plugin, ignored;
    // Only a definite absence counts as not loaded; a read that fails in another way adds no line
    // here.
    if (registry.value(listed, &ignored) == vt::settings_view::held::absent)
        why.push_back(std::string(VT_("the plugin is not loaded: the key '")) + listed + VT_("' is missing"));
    // Faults of the message entry come first and those of the plug-in's own settings are appended,
    // so both kinds go through the one formatting loop below.
    std::vector<vt::entry_fault> faults = vt::entry_part_faults(registry, *part, message);
    if (const vt::entry_part *settings = vt::logger_part(plugin, true))
        for (vt::entry_fault &f : vt::entry_part_faults(registry, *settings, settings->entry))
            faults.push_back(std::move(f));
    for (const vt::entry_fault &f : faults)
        why.push_back("'" + f.part + "' " + f.describe());
    return why;
}

} // namespace

int logger_registry_error(int code)
{
    // Every registry code becomes the same return value, so callers that must treat an absent key
    // differently have to test for XREG_ENOKEY before calling this.
    console_error("Registry error: %s", XRegErrString(code));
    return static_cast<int>(VT_EFAULT);
}

char *logger_local_key(const char *base, const char *plugin, const char *option, const char *message,
                       const char *item)
{
    // A list member is a name like any other, "disable" included.
    return join({base, message, plugin, option, item}).release();
}

char *logger_global_key(const char *base, const char *plugin, const char *option, const char *item)
{
    // Same joining as the per-message key without the message level: the plug-in list base with
    // "file" and two nulls gives "/VTUX/LoggerDaemon/Plugins/Enum/file".
    return join({base, plugin, option, item}).release();
}

int logger_setstatus(const char *plugin, const char *message, int enable)
{
    // Without a message the command concerns the whole plug-in. Its state is the presence of a key
    // in the plug-in list, not a value: enabling writes an empty value and disabling deletes the
    // key.
    if (message == nullptr) {
        key_ptr key(logger_global_key(LOGGER_PLUGINS_ENUM, plugin, nullptr, nullptr));
        if (!key)
            return static_cast<int>(VT_EFAULT);
        int rc = enable ? XRegSetValue(LOCAL_MACHINE, key.get(), "") : XRegDelKey(LOCAL_MACHINE, key.get());
        // Deleting a key that is already absent counts as success, so disabling twice is no error.
        // The same code while enabling is still a failure.
        if (rc != 0 && !(rc == XREG_ENOKEY && !enable))
            return logger_registry_error(rc);
        printf(enable ? "vtlogd: %s plugin enabled\n" : "vtlogd: %s plugin disabled\n", plugin);
        return 0;
    }
    // The name is checked before it becomes part of a key, so a refused name leaves the registry
    // untouched.
    if (!logger_check_message_set(message)) {
        console_error("Bad or no arguments");
        return static_cast<int>(VT_EFAULT);
    }
    key_ptr key(logger_local_key(LOGGER_MESSAGES, plugin, nullptr, message, nullptr));
    if (!key)
        return static_cast<int>(VT_EFAULT);
    // Disabling a message stores "n" instead of deleting the key; logger_getstatus treats both as
    // off.
    int rc = XRegSetValue(LOCAL_MACHINE, key.get(), enable ? "y" : "n");
    if (rc != 0)
        return logger_registry_error(rc);
    // Disabling ends here and leaves the plug-in's own list key in place, since other messages may
    // still use the plug-in.
    if (!enable) {
        printf("vtlogd: %s plugin for '%s' messages disabled\n", plugin, message);
        return 0;
    }
    printf("vtlogd: %s plugin for '%s' messages enabled\n", plugin, message);
    // Enabling a plug-in for any message also loads the plug-in itself.
    key_ptr dest(logger_local_key(LOGGER_MESSAGES, "smtp", "DestEmails", "vtmaild.virus", nullptr));
    key_ptr listed(logger_global_key(LOGGER_PLUGINS_ENUM, plugin, nullptr, nullptr));
    if (!dest || !listed)
        return static_cast<int>(VT_EFAULT);
    if ((rc = XRegSetValue(LOCAL_MACHINE, dest.get(), "")) != 0 ||
        (rc = XRegSetValue(LOCAL_MACHINE, listed.get(), "")) != 0)
        return logger_registry_error(rc);
    return 0;
}

int logger_getstatus(const char *plugin, const char *message)
{
    // Only the key's presence matters here, so an empty value still means enabled and an absent
    // key means disabled. Any other read failure is an error, not "disabled".
    if (message == nullptr) {
        key_ptr key(logger_global_key(LOGGER_PLUGINS_ENUM, plugin, nullptr, nullptr));
        if (!key)
            return static_cast<int>(VT_EFAULT);
        int rc = read_value(key.get());
        if (rc == 0)
            printf("vtlogd: %s plugin is enabled\n", plugin);
        else if (rc == XREG_ENOKEY)
            printf("vtlogd: %s plugin is disabled\n", plugin);
        else
            return logger_registry_error(rc);
        return 0;
    }
    int count = 0;
    // The typed name comes first, followed by the wildcards that cover it, since a setting on any
    // of them can apply to the message.
    char **names = logger_check_message_get(message, &count);
    if (names == nullptr) {
        console_error("Bad or no arguments");
        return static_cast<int>(VT_EFAULT);
    }
    int result = 0;
    // Each enabled name gets a line, but "disabled" is printed only for the typed name at index 0,
    // so wildcards that are off stay silent. A failed read sets the result and the loop goes on;
    // later successes don't clear it.
    for (int i = 0; i < count; ++i) {
        key_ptr key(logger_local_key(LOGGER_MESSAGES, plugin, nullptr, names[i], nullptr));
        // Leaves the loop rather than returning, so that the name array is still freed below.
        if (!key) {
            result = static_cast<int>(VT_EFAULT);
            break;
        }
        int rc = read_value(key.get());
        // A value counts as on only after a successful read, and only as "y" or "yes" in any case
        // or exactly "1". Anything else, such as "n" or an empty value, is off.
        bool on = rc == 0 && (strcasecmp(buffer, "y") == 0 || strcasecmp(buffer, "yes") == 0 || strcmp(buffer, "1") == 0);
        // The reasons are looked up only for an enabled entry, as a disabled one is expected to
        // write nothing.
        std::vector<std::string> idle = on ? why_idle(plugin, names[i]) : std::vector<std::string>();
        if (on && !idle.empty()) {
            printf("vtlogd: %s plugin for '%s' messages is enabled but writes nothing:\n", plugin, names[i]);
            for (const std::string &why : idle)
                printf("  %s\n", why.c_str());
        } else if (on)
            printf("vtlogd: %s plugin for '%s' messages is enabled\n", plugin, names[i]);
        else if (rc != 0 && rc != XREG_ENOKEY)
            result = logger_registry_error(rc);
        else if (i == 0)
            printf("vtlogd: %s plugin for '%s' messages is disabled\n", plugin, names[0]);
    }
    logger_free_messages(names, count);
    return result;
}

int logger_global_setting(vtsafe_param_t *params, uint32_t count, const logger_global_row &row)
{
    // Guards the row handlers against a call without the value slot. A slot that is present but
    // null is the normal show request.
    if (count < 1)
        return static_cast<int>(VT_EFAULT);
    const char *value = logger_param(params, count, 0);
    key_ptr key(logger_global_key(LOGGER_GLOBALS, row.plugin, row.option, nullptr));
    if (!key)
        return static_cast<int>(VT_EFAULT);
    // A null value asks to show the setting. Any read failure, an absent key included, is reported
    // as a registry error here.
    if (value == nullptr) {
        int rc = read_value(key.get());
        if (rc != 0)
            return logger_registry_error(rc);
        // The row supplies the format, so its show text must contain exactly one %s and no other
        // conversion.
        printf(row.show, buffer);
        putchar('\n');
        return 0;
    }
    // A row without a check accepts any text. The check runs before the write, so a refused value
    // leaves the old one in place.
    if (row.check != nullptr && !row.check(value)) {
        console_error("%s", row.refusal != nullptr ? row.refusal : "Bad or no arguments");
        return static_cast<int>(VT_EFAULT);
    }
    int rc = XRegSetValue(LOCAL_MACHINE, key.get(), value);
    if (rc != 0)
        return logger_registry_error(rc);
    // The follow-up runs only once the value is stored, and its result becomes the command's
    // result. The confirmation is printed even when the follow-up fails, because the main key has
    // changed by then.
    int after = row.after != nullptr ? row.after(value) : 0;
    if (row.confirm != nullptr) {
        printf(row.confirm, value);
        putchar('\n');
    }
    return after;
}

namespace {

// Says so when the option is one the entry `message` needs, its part of
// the row's plug-in is switched on, and it lacks what the option must
// hold: such an entry writes nothing. True when it said so.
bool lacking_option(const logger_message_row &row, const char *message)
{
    // No part description means nothing is known about the needs of this plug-in's entries, so
    // nothing can be lacking.
    const vt::entry_part *part = vt::logger_part(row.plugin);
    if (part == nullptr)
        return false;
    vt::registry_view registry;
    std::string value;
    // Reads the entry's own on/off value at <list>/<message>/<part>. An absent, unreadable or
    // switched-off entry ends the check without a message.
    if (registry.value(std::string(part->list) + "/" + message + "/" + part->part, &value) !=
            vt::settings_view::held::present ||
        !vt::part_switched_on(value))
        return false;
    // An entry may have several faults, but only one on the key this row shows is reported; faults
    // of other options are left to their own commands.
    for (const vt::entry_fault &f : vt::entry_part_faults(registry, *part, message))
        if (vt::same_key_name(f.key->path, row.option)) {
            console_error("%s (%s): %s %s, so it writes nothing", row.label, message, VT_("the entry is enabled and"),
                          f.describe().c_str());
            return true;
        }
    return false;
}

} // namespace

int logger_message_setting(vtsafe_param_t *params, uint32_t count, const logger_message_row &row)
{
    // Both slots must exist, though the value slot may hold null, which selects showing.
    if (count < 2)
        return static_cast<int>(VT_EFAULT);
    const char *message = logger_param(params, count, 0);
    const char *value = logger_param(params, count, 1);
    if (value == nullptr) {
        int n = 0;
        // Showing covers the typed name and its wildcards, so the user sees every level at which
        // the option may be set.
        char **names = logger_check_message_get(message, &n);
        if (names == nullptr) {
            console_error("Bad or no arguments");
            return static_cast<int>(VT_EFAULT);
        }
        int result = 0;
        for (int i = 0; i < n; ++i) {
            key_ptr key(logger_local_key(LOGGER_MESSAGES, row.plugin, row.option, names[i], nullptr));
            if (!key) {
                result = static_cast<int>(VT_EFAULT);
                break;
            }
            // A present value is printed and an absent one is skipped in silence; any other
            // failure is reported, and the remaining names are still read.
            int rc = read_value(key.get());
            if (rc == 0)
                printf("%s (%s): %s\n", row.label, names[i], buffer);
            else if (rc != XREG_ENOKEY)
                result = logger_registry_error(rc);
            // Runs for absent keys too, since a missing option is just what an enabled entry may
            // lack. A finding makes the command fail; otherwise an earlier failure in the result
            // is kept.
            if (rc == 0 || rc == XREG_ENOKEY)
                result = lacking_option(row, names[i]) ? static_cast<int>(VT_EFAULT) : result;
        }
        logger_free_messages(names, n);
        return result;
    }
    // The word "disable" is special only for rows with a disabled text, and only in this exact
    // case. For other rows it is an ordinary value that goes through the row's check.
    bool disable = row.disabled != nullptr && strcmp(value, "disable") == 0;
    // The message name is checked even for "disable", because it still forms part of the key to
    // delete; only the value check is skipped.
    if (!logger_check_message_set(message) || (!disable && row.check != nullptr && !row.check(value))) {
        console_error("Bad or no arguments");
        return static_cast<int>(VT_EFAULT);
    }
    key_ptr key(logger_local_key(LOGGER_MESSAGES, row.plugin, row.option, message, nullptr));
    if (!key)
        return static_cast<int>(VT_EFAULT);
    if (disable) {
        // An option that was already absent counts as disabled, so repeating the command succeeds.
        int rc = XRegDelKey(LOCAL_MACHINE, key.get());
        if (rc != 0 && rc != XREG_ENOKEY)
            return logger_registry_error(rc);
        printf(row.disabled, message);
        putchar('\n');
        return 0;
    }
    int rc = XRegSetValue(LOCAL_MACHINE, key.get(), value);
    if (rc != 0)
        return logger_registry_error(rc);
    // As with plug-in-wide settings, the follow-up runs after the write and before the
    // confirmation, and decides the return value.
    int after = row.after != nullptr ? row.after(message, value) : 0;
    // The confirm text must take two strings in this order, message then value; the disabled text
    // above takes the message alone.
    printf(row.confirm, message, value);
    putchar('\n');
    return after;
}

namespace {

int logger_init()
{
    // Repeated calls return at once, so the registry library is initialized through this routine
    // only once.
    if (g_registry_ready)
        return 0;
    int rc = XRegRealInit(LOCAL_MACHINE);
    if (rc != 0) {
        console_error("Failed to initialize the registry library: %s", XRegErrString(rc));
        return static_cast<int>(VT_EFAULT);
    }
    g_registry_ready = true;
    return 0;
}

// The registry stays initialized and the flag stays set, so a later logger_init finds it ready.
void logger_uninit() {}

int logger_basepath(vtsafe_param_t *params, uint32_t count)
{
    const char *value = logger_param(params, count, 0);
    // Spelled out in full because it lies directly below Plugins, under none of the bases in the
    // header.
    const char *key = "/VTUX/LoggerDaemon/Plugins/BasePath";
    if (value != nullptr) {
        // The path is stored without a check, an empty one included.
        int rc = XRegSetValue(LOCAL_MACHINE, key, value);
        if (rc != 0)
            return logger_registry_error(rc);
        printf("Logger plugin base path set to '%s'\n", value);
        return 0;
    }
    int rc = read_value(key);
    if (rc != 0)
        return logger_registry_error(rc);
    printf("Logger plugin base path: '%s'\n", buffer);
    return 0;
}

vtsafe_param_t logger_basepath_param[] = {
    {VTSAFE_PARAM_STRING, nullptr, 0, nullptr, "value", nullptr, nullptr, nullptr},
};

// The numbers beside the group tables must match the array sizes declared in the header: 10, 19
// and 9. Groups have no handler of their own, while basepath has a handler and no subcommands.
vtsafe_command_t logger_commands[] = {
    {"file", "file", file_commands, 10, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
    {"smtp", "smtp", smtp_commands, 19, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
    {"snmp", "snmp", snmp_commands, 9, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
    {"basepath", "basepath", nullptr, 0, logger_basepath_param, 1, 0, logger_basepath, nullptr, nullptr, nullptr},
};

} // namespace

vtsafe_param_t logger_message_opt[1] = {
    {VTSAFE_PARAM_STRING, nullptr, 0, nullptr, "message", nullptr, nullptr, nullptr},
};
// The order fixes the indexes the handlers use: message is 0 and value is 1. The value is optional
// because leaving it out means show.
vtsafe_param_t logger_message_value[2] = {
    {VTSAFE_PARAM_STRING, nullptr, 1, nullptr, "message", nullptr, nullptr, nullptr},
    {VTSAFE_PARAM_STRING, nullptr, 0, nullptr, "value", nullptr, nullptr, nullptr},
};
vtsafe_param_t logger_value_opt[1] = {
    {VTSAFE_PARAM_STRING, nullptr, 0, nullptr, "value", nullptr, nullptr, nullptr},
};
vtsafe_param_t logger_item_req[1] = {
    {VTSAFE_PARAM_STRING, nullptr, 1, nullptr, "item", nullptr, nullptr, nullptr},
};
vtsafe_param_t logger_message_item[2] = {
    {VTSAFE_PARAM_STRING, nullptr, 1, nullptr, "message", nullptr, nullptr, nullptr},
    {VTSAFE_PARAM_STRING, nullptr, 1, nullptr, "item", nullptr, nullptr, nullptr},
};

// The 4 after the command table is its number of entries and must change along with it.
VTSAFE_PLUGIN_INTERFACE = {
    "logger",
    "re:(logger|log)",
    "Vantrel",
    "Provides Logger maintenance functionality",
    {2, 2, 0, 0},
    VTSAFE_PLUGIN_INTERFACE_VERSION,
    logger_init,
    logger_uninit,
    logger_commands,
    4,
    nullptr,
    "Logger Daemon configuration tool\n\nUsage:\n    ./vtsafe ${bold}logger${normal} [<plugin>] [<setting>]\n\nFor "
    "more information, please consult the vtsafe(8) man page\n",
    nullptr,
};
