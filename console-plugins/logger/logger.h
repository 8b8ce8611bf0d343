// The logger console plug-in: the keys below "/VTUX/LoggerDaemon" that steer
// the logger daemon's plug-ins, and the routines every command group
// (file, smtp, snmp) shares. Nothing here is exported but the plug-in's
// interface record; the rest is hidden inside logger.plg.
#pragma once

#include <vtux/vtsafe_plugin.h>

#include <cstddef>
#include <cstdint>

// Registry bases of the keys the plug-in writes.
#define LOGGER_PLUGINS_ENUM "/VTUX/LoggerDaemon/Plugins/Enum"
#define LOGGER_MESSAGES "/VTUX/LoggerDaemon/Config/Messages/Enum"
#define LOGGER_GLOBALS "/VTUX/LoggerDaemon/Config/GlobalPluginSettings"

// ---- message names and values (logger_values.cpp, no registry)

extern const char *const logger_daemon_names[];
extern const size_t logger_daemon_count;
extern const char *const logger_kind_names[];
extern const size_t logger_kind_count;

// 1 when name is <daemon>.<kind> of the two lists (case ignored), else 0.
int logger_check_message_set(const char *name);
// The names whose settings cover an accepted name: the name as typed, then
// the covering wildcards in the lists' spelling. A new array of new
// strings (count stored), or null when the name is not accepted.
char **logger_check_message_get(const char *name, int *count);
// Frees what logger_check_message_get returned.
void logger_free_messages(char **names, int count);
// Interval and size texts: 0 (value stored when out is not null) or
// VT_EINVAL. A text is accepted only when the logger daemon reads it to
// the same value.
int logger_parse_interval(const char *text, uint64_t *seconds);
int logger_parse_filesize(const char *text, uint64_t *bytes);
// "y", "n", "yes", "no" in any case, or exactly "0" or "1".
bool logger_is_yesno(const char *text);
// "y" or "yes" in any case, or "1".
bool logger_is_yes(const char *text);
// Optional leading white space, an optional sign, at least one digit,
// nothing after.
bool logger_is_integer(const char *text);
// A list member (server, address) as the last part of a key: not empty,
// not "." or "..", no "/" and no control character.
bool logger_member_ok(const char *text);

// ---- registry routines and handler shapes (logger.cpp)

// Every command reads registry values into this buffer.
extern char buffer[1024];

// <base>/<message>/<plugin>[/<option>][/<item>], or null after "Out of
// memory". The caller frees it.
char *logger_local_key(const char *base, const char *plugin, const char *option, const char *message,
                       const char *item);
// <base>/<plugin>[/<option>][/<item>], or null after "Out of memory".
char *logger_global_key(const char *base, const char *plugin, const char *option, const char *item);
// Enables or disables a logger plug-in, or its handling of one message.
int logger_setstatus(const char *plugin, const char *message, int enable);
// Prints whether a logger plug-in, or its handling of a message, is on.
// Returns 0, or VT_EFAULT after the message for a refused name or a read
// that failed other than for an absent key (which counts as off).
int logger_getstatus(const char *plugin, const char *message);

// Reports a registry failure; returns VT_EFAULT.
int logger_registry_error(int code);

// One plug-in-wide setting: GlobalPluginSettings/<plugin>/<option>.
struct logger_global_row {
    const char *plugin;
    const char *option;
    const char *show;    // "Label: %s"
    const char *confirm; // "... set to '%s'", or null for none
    bool (*check)(const char *value);
    const char *refusal; // the text of a refused value
    int (*after)(const char *value); // follow-up after a successful write, or null
};
int logger_global_setting(vtsafe_param_t *params, uint32_t count, const logger_global_row &row);

// One per-message setting: Messages/Enum/<message>/<plugin>/<option>.
struct logger_message_row {
    const char *plugin;
    const char *option;
    const char *label;    // shown as "%s (%s): %s"
    const char *confirm;  // "... (%s) set to '%s'" (message, value)
    const char *disabled; // "... (%s) disabled" when "disable" deletes the key, else null
    bool (*check)(const char *value);
    // Follow-up after a successful write (message, value); 0 or VT_EFAULT.
    int (*after)(const char *message, const char *value);
};
// Shows the option for the message and every name covering it (absent keys
// skipped), or checks and sets it. Returns 0, or VT_EFAULT after the
// messages when anything was refused or failed.
int logger_message_setting(vtsafe_param_t *params, uint32_t count, const logger_message_row &row);

// Parameter value of the host's working copy, or null.
inline const char *logger_param(vtsafe_param_t *params, uint32_t count, uint32_t index)
{
    return index < count ? static_cast<const char *>(params[index].value) : nullptr;
}

// A command of a group's table: its word is its name; no help, no fork.
#define LOGGER_LEAF(word, params, count, handler) \
    {word, word, nullptr, 0, params, count, 0, handler, nullptr, nullptr, nullptr}

// The "enable", "disable" and "status" handlers of a group, for the logger
// plug-in named `plugin`.
#define LOGGER_STATUS_HANDLERS(prefix, plugin)                         \
    int prefix##_enable(vtsafe_param_t *p, uint32_t n)                 \
    {                                                                  \
        return logger_setstatus(plugin, logger_param(p, n, 0), 1);     \
    }                                                                  \
    int prefix##_disable(vtsafe_param_t *p, uint32_t n)                \
    {                                                                  \
        return logger_setstatus(plugin, logger_param(p, n, 0), 0);     \
    }                                                                  \
    int prefix##_status(vtsafe_param_t *p, uint32_t n)                 \
    {                                                                  \
        return logger_getstatus(plugin, logger_param(p, n, 0));        \
    }

// A handler of one plug-in-wide or per-message setting: the row's fields
// (logger_global_row, logger_message_row) follow the handler's name.
#define LOGGER_GLOBAL(name, ...)                                      \
    int name(vtsafe_param_t *p, uint32_t n)                          \
    {                                                                \
        static const logger_global_row row{__VA_ARGS__};             \
        return logger_global_setting(p, n, row);                     \
    }
#define LOGGER_MESSAGE(name, ...)                                     \
    int name(vtsafe_param_t *p, uint32_t n)                          \
    {                                                                \
        static const logger_message_row row{__VA_ARGS__};            \
        return logger_message_setting(p, n, row);                    \
    }

// The command groups' tables.
extern vtsafe_command_t file_commands[10];
extern vtsafe_command_t smtp_commands[19];
extern vtsafe_command_t snmp_commands[9];
// Parameter descriptors the groups share.
extern vtsafe_param_t logger_message_opt[1];     // message (optional)
extern vtsafe_param_t logger_message_value[2];   // message (required), value
extern vtsafe_param_t logger_value_opt[1];       // value (optional)
extern vtsafe_param_t logger_item_req[1];        // item (required)
extern vtsafe_param_t logger_message_item[2];    // message, item (both required)
