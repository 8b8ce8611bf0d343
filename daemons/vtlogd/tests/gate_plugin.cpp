// A logger plug-in that stores nothing while a gate is closed: its
// handle_message waits as long as "var/gate-closed" exists below the
// installation directory, then appends the message's text as a line to
// "var/gate.log". It stands for a plug-in that cannot keep up. While
// "var/gate-slow" exists each message also takes as many milliseconds as
// the file says (one when it says nothing). Within a run
// of messages the lines are kept and appended when the run ends, as a store
// that commits once per run does; that closing write waits as long as
// "var/gate-close-held" exists (a write to a file system that hangs), and
// so does the write of its stop line, "stopped" appended to "var/gate.stop".
//
// Built a second time with GATE_NO_RUNS as "gateone", which exports no
// batch entry: its lines are appended one a call, as a plug-in that stores
// each message on its own (the database log) does.
#include <vtux/logger_plugin.h>

#include "core/text/install_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

logger_config_t g_msg_config = {nullptr, 0, 0, 0, 0, nullptr, PTHREAD_MUTEX_INITIALIZER};

std::string below_install(const char *name)
{
    return vt::install_path() + "/var/" + name;
}

bool g_in_run = false;  // between the batch calls (the worker's thread only)
std::string g_run_lines; // the run's lines, appended when it ends

bool append(const std::string &lines, const char *file = "gate.log")
{
    const std::string out = below_install(file);
    FILE *f = fopen(out.c_str(), "a");
    if (f == nullptr)
        return false;
    fputs(lines.c_str(), f);
    fclose(f);
    return true;
}

int gate_handle(logger_msg_t *message, logger_config_t **, unsigned)
{
    static const std::string gate = below_install("gate-closed");
    static const std::string slow = below_install("gate-slow");
    struct stat st;
    while (stat(gate.c_str(), &st) == 0)
        usleep(1000);
    if (FILE *f = fopen(slow.c_str(), "r")) {
        int ms = 0;
        if (fscanf(f, "%d", &ms) != 1 || ms <= 0)
            ms = 1;
        fclose(f);
        usleep(static_cast<useconds_t>(ms) * 1000);
    }
    const char *text = static_cast<const char *>(LOGGER_MSG_FIELD(message, 6));
    std::string line = std::string(text != nullptr ? text : "") + "\n";
    if (g_in_run) {
        g_run_lines += line;
        return 0;
    }
    return append(line) ? 0 : 1;
}

#ifdef GATE_NO_RUNS
constexpr const char *kName = "gateone";
#else
constexpr const char *kName = "gate";
#endif

// Waits as long as the writes are held.
void wait_while_held()
{
    static const std::string held = below_install("gate-close-held");
    struct stat st;
    while (stat(held.c_str(), &st) == 0)
        usleep(1000);
}

void gate_stopped(logger_config_t **, unsigned)
{
    wait_while_held();
    append("stopped\n", "gate.stop");
}

} // namespace

extern "C" {

#ifndef GATE_NO_RUNS
VT_EXPORT void logger_plugin_batch(int open)
{
    g_in_run = open != 0;
    if (g_in_run)
        return;
    wait_while_held();
    if (!g_run_lines.empty()) {
        append(g_run_lines);
        g_run_lines.clear();
    }
}
#endif

VT_EXPORT LOGGER_PLUGIN_SECTION uint32_t logger_plugin_interface_version = LOGGER_PLUGIN_INTERFACE_VERSION;
VT_EXPORT LOGGER_PLUGIN_SECTION logger_plugin_interface_t logger_plugin_interface = {
    kName, "Test plug-in that waits while its gate is closed", "tests", {2, 2, 0}, "0", &g_msg_config, nullptr,
    nullptr, 0, nullptr, nullptr, nullptr, nullptr, gate_handle, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
    nullptr, nullptr, nullptr, gate_stopped, nullptr, nullptr,
};

} // extern "C"
