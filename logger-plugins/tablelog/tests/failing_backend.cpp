// The hooks of the tests' back end "tablelog_failing.bkd" (the SQLite back
// end built with the test hooks): its start fails with the code that
// "FailInit" gives, its Nth statement or row insert ("FailExecute") and its
// Nth commit ("FailCommit") fail, counted from its last start. The three
// keys sit beside the back end's own options in the registry, below the
// name "failing" that its file gives it.
#include "core/base/test_hooks.h"

#include <vtux/xreg.h>

#include <cstdlib>
#include <string>

namespace vt::hook {
inline namespace hooked {

namespace {

long g_statements = 0, g_commits = 0;
long g_fail_statement = 0, g_fail_commit = 0;

long fault_number(const char *option)
{
    const std::string key = std::string("/VTUX/LoggerDaemon/Config/GlobalPluginSettings/tablelog/Backends/failing/") +
                            option;
    char value[32] = {};
    if (libxreg_init() != 0)
        return 0;
    const bool read = XRegGetValue(LOCAL_MACHINE, key.c_str(), value, sizeof value) == 0;
    libxreg_uninit();
    return read ? strtol(value, nullptr, 10) : 0;
}

} // namespace

int backend_start_refused()
{
    g_statements = g_commits = 0;
    g_fail_statement = fault_number("FailExecute");
    g_fail_commit = fault_number("FailCommit");
    return static_cast<int>(fault_number("FailInit"));
}

bool backend_statement_failed()
{
    return ++g_statements == g_fail_statement;
}

bool backend_commit_failed()
{
    return ++g_commits == g_fail_commit;
}

} // namespace hooked
} // namespace vt::hook
