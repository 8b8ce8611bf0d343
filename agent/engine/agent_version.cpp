/*
 * Both functions call prodinfo_load before they read the version record, so callers need no set-up
 * of their own.
 */
#include "agent/engine/agent_version.h"

std::string AgentCompany()
{
    prodinfo_load();
    const char *company = VTUX_VERSION.info.company;
    return company[0] != '\0' ? std::string(company) : std::string("Vantrel");
}

std::string AgentVersionText(const char *format)
{
    prodinfo_load();
    char buffer[512];
    libversion_sprintf(buffer, sizeof buffer, format, &VTUX_VERSION.info);
    return buffer;
}
