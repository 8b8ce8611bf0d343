// "logger file": the plainlog logger plug-in (text log files), switched on
// and off globally or per message, and its five per-message options.
#include "console-plugins/logger/logger.h"
#include "core/base/ownership.h"

#include <vtux/errors.h>
#include <vtux/xreg.h>

#include <cstdlib>
#include <memory>

namespace {

// Supplies the console commands that switch text-file logging on and off and keep its options in
// the registry. Each LOGGER_MESSAGE line ties an option's key to a check of the new value and, for
// the path and the rotation limits, to a follow-up that runs once the option is stored. A
// follow-up that fails makes the command fail but leaves the stored option in place. The table at
// the end binds the command words to the handlers.
const char kPlugin[] = "plainlog";

bool any_text(const char *)
{
    return true;
}
bool interval(const char *v)
{
    // The parser takes an empty text as 0, so emptiness is refused here. "1d12h" passes as 86400 +
    // 43200 = 129600 seconds; "7d" does not, because a day count stops at 6.
    return *v != '\0' && logger_parse_interval(v, nullptr) == 0;
}
bool size(const char *v)
{
    // Same guard for sizes: "1k" passes, "1024b" does not, because a byte count stops at 1023.
    return *v != '\0' && logger_parse_filesize(v, nullptr) == 0;
}

// Setting a path switches the plug-in on for the message.
int enable_for(const char *message, const char *)
{
    return logger_setstatus(kPlugin, message, 1);
}

// Setting a rotation limit switches rotation on for the message.
int rotate_on(const char *message, const char *)
{
    vt::malloc_ptr<char> key(logger_local_key(LOGGER_MESSAGES, kPlugin, "LogRotate", message, nullptr));
    if (!key)
        return static_cast<int>(VT_EFAULT);
    // Written whatever was there before, so setting a limit also undoes an earlier "n".
    int rc = XRegSetValue(LOCAL_MACHINE, key.get(), "y");
    return rc == 0 ? 0 : logger_registry_error(rc);
}

LOGGER_MESSAGE(plainlog_path, kPlugin, "Path", "File path", "File path (%s) set to '%s'", nullptr, any_text,
    enable_for)
LOGGER_MESSAGE(plainlog_template, kPlugin, "MsgTemplate", "Template", "Template (%s) set to '%s'", nullptr, any_text,
    nullptr)
LOGGER_MESSAGE(plainlog_rotate, kPlugin, "LogRotate", "Rotate", "Rotate (%s) set to '%s'", nullptr, logger_is_yesno,
    nullptr)
LOGGER_MESSAGE(plainlog_interval, kPlugin, "LogRotate/Interval", "Interval", "Rotate interval (%s) set to '%s'",
    "Rotate interval (%s) disabled", interval, rotate_on)
LOGGER_MESSAGE(plainlog_size, kPlugin, "LogRotate/Size", "Rotate size", "Rotate size (%s) set to '%s'",
    "Rotate size (%s) disabled", size, rotate_on)
LOGGER_MESSAGE(plainlog_entries, kPlugin, "LogRotate/Entries", "Rotate entries", "Rotate entries (%s) set to '%s'",
    "Rotate entries (%s) disabled", logger_is_integer, rotate_on)
LOGGER_MESSAGE(plainlog_count, kPlugin, "LogRotate/Count", "Rotate count", "Rotate count (%s) set to '%s'",
    "Rotate count (%s) disabled", logger_is_integer, rotate_on)

LOGGER_STATUS_HANDLERS(plainlog, kPlugin)

} // namespace

// The size is spelled out: an extra row does not compile, a missing one leaves a zeroed entry.
vtsafe_command_t file_commands[10] = {
    LOGGER_LEAF("enable", logger_message_opt, 1, plainlog_enable),
    LOGGER_LEAF("disable", logger_message_opt, 1, plainlog_disable),
    LOGGER_LEAF("status", logger_message_opt, 1, plainlog_status),
    LOGGER_LEAF("path", logger_message_value, 2, plainlog_path),
    LOGGER_LEAF("template", logger_message_value, 2, plainlog_template),
    LOGGER_LEAF("rotate", logger_message_value, 2, plainlog_rotate),
    LOGGER_LEAF("interval", logger_message_value, 2, plainlog_interval),
    LOGGER_LEAF("size", logger_message_value, 2, plainlog_size),
    LOGGER_LEAF("entries", logger_message_value, 2, plainlog_entries),
    LOGGER_LEAF("count", logger_message_value, 2, plainlog_count),
};
