// The part of a daemon program's main that every daemon shares: the daemon
// framework set up under the program's name, its own options followed by
// help and version, the run and the clean-up. Header-only, so that each
// program names itself from its own version record.
#pragma once

#include <vtux/daemon.h>
#include <vtux/gettext.h>
#include <vtux/version.h>

#include <cstdio>

namespace vt {

// Runs the daemon framework with the PID file `pid_name` in the socket
// folder and the name "<company> <product>" of the program's version record.
// `add_options` registers the program's own options (and settings of the
// framework) ahead of -h and -V. When the set-up fails, prints
// `init_failure` to standard error and returns 1; else the run's status.
inline int run_daemon_program(int argc, char **argv, const char *pid_name, const char *init_failure,
                              void (*add_options)())
{
    char name[256];
    libversion_sprintf(name, sizeof name, "%c %n", &VTUX_VERSION.info);
    if (daemon_init(argc, argv, name, daemon_sockpath2(pid_name), DAEMON_USAGE_TABLE) != VT_OK) {
        fputs(init_failure, stderr);
        return 1;
    }
    daemon_set_version_info(&VTUX_VERSION.info);
    add_options();
    daemon_add_option("-h;--help", VT_("Show this help"), nullptr, DAEMON_ACTION_HELP);
    daemon_add_option("-V;--version", VT_("Print version information"), nullptr, DAEMON_ACTION_VERSION);
    int status = daemon_run();
    daemon_uninit();
    return status;
}

} // namespace vt
