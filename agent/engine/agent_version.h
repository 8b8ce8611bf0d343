// The agent's own version record (its version section, read at load time)
// and the texts the agent makes from it.
#pragma once

#include <vtux/version.h>

#include <string>

// The record's company, or "Vantrel" when the section was not read (a test
// build), so that no path is ever built from an empty company.
std::string AgentCompany();
// libversion_sprintf of the agent's record with `format`.
std::string AgentVersionText(const char *format);
