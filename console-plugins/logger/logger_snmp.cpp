// "logger snmp": the settings of an SNMP alert output of the logger daemon
// (an outside plug-in reads them): its switches, plug-in-wide options and
// the destination host per message.
#include "console-plugins/logger/logger.h"

#include <cstring>

namespace {

// Defines the console commands that store the SNMP alert settings; nothing here sends an alert.
// The checks refuse a bad value before it is written, the LOGGER_GLOBAL lines cover the settings
// shared by all messages, and the LOGGER_MESSAGE line stores a host per message.
const char kPlugin[] = "snmp";

bool alert_type(const char *v)
{
    // Compared with regard to case, so "trap" is refused. The text must not be null.
    return strcmp(v, "TRAP") == 0 || strcmp(v, "INFORM") == 0;
}
bool version(const char *v)
{
    // Whole texts only: "2" and "v2c" are both refused.
    return strcmp(v, "1") == 0 || strcmp(v, "2c") == 0 || strcmp(v, "3") == 0;
}
bool any_text(const char *)
{
    return true;
}

// The text after the check replaces the general refusal message; where it is null, a bad value
// gives "Bad or no arguments". Retries has no confirmation text either, so setting it prints
// nothing.
LOGGER_GLOBAL(snmp_alert, kPlugin, "AlertType", "Alert type: %s", "SNMP alert type set to '%s'", alert_type,
    "Accepted values for alert type are: TRAP or INFORM", nullptr)
LOGGER_GLOBAL(snmp_version, kPlugin, "Version", "SNMP Version: %s", "SNMP version set to '%s'", version,
    "Accepted values for version are: 1, 2c or 3", nullptr)
LOGGER_GLOBAL(snmp_port, kPlugin, "Port", "Destination port: %s", "Port set to '%s'", logger_is_integer, nullptr,
    nullptr)
LOGGER_GLOBAL(snmp_timeout, kPlugin, "Timeout", "Timeout: %s", "Timeout set to '%s'", logger_is_integer, nullptr,
    nullptr)
LOGGER_GLOBAL(snmp_retries, kPlugin, "Retries", "Retries: %s", nullptr, logger_is_integer, nullptr, nullptr)

LOGGER_MESSAGE(snmp_host, kPlugin, "Host", "Destination host", "Destination host for '%s' messages set to %s",
    nullptr, any_text, nullptr)
LOGGER_STATUS_HANDLERS(snmp, kPlugin)

} // namespace

// Nine rows for nine entries; change the size together with the rows.
vtsafe_command_t snmp_commands[9] = {
    LOGGER_LEAF("enable", logger_message_opt, 1, snmp_enable),
    LOGGER_LEAF("disable", logger_message_opt, 1, snmp_disable),
    LOGGER_LEAF("status", logger_message_opt, 1, snmp_status),
    LOGGER_LEAF("alert", logger_value_opt, 1, snmp_alert),
    LOGGER_LEAF("version", logger_value_opt, 1, snmp_version),
    LOGGER_LEAF("port", logger_value_opt, 1, snmp_port),
    LOGGER_LEAF("timeout", logger_value_opt, 1, snmp_timeout),
    LOGGER_LEAF("retries", logger_value_opt, 1, snmp_retries),
    LOGGER_LEAF("host", logger_message_value, 2, snmp_host),
};
