// What the parts of the patch manager share: the signature gate, the runner,
// the journal of replacements, the runner's file functions and the output
// hooks.
#pragma once

#include <vtux/vtpatch.h>

#include "core/base/ownership.h"

#include <optional>
#include <string>

struct lua_State;

namespace vt_patch {

// ---- Folders below the installation directory ----

// <install>/<relative>.
std::string install_path(const char *relative);
// The private folder of verified copies and the journal (0700, made on
// demand together with var/patches): its path, or "" with VT_ESYSTEM.
std::string work_folder();

// ---- Signature gate ----

// A verified private copy of a package, removed when the object goes.
class VerifiedCopy {
public:
    VerifiedCopy() = default;
    ~VerifiedCopy();
    VerifiedCopy(const VerifiedCopy &) = delete;
    VerifiedCopy &operator=(const VerifiedCopy &) = delete;

    // Checks `package` and its "<package>.sig" and copies it while digesting:
    // 0 with path() naming the copy, or -1 with VT_EPATCH naming the package.
    int make(const char *package);
    const std::string &path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1; // holds a shared flock while the copy is in use
};

// Removes copies that no process uses any more (left by killed processes).
void remove_stale_copies();

// ---- Runner ----

// What the runner's "metadata" command leaves in its global table.
struct PatchInfo {
    int id = 0;
    int priority = 0;
    int flags = 0;
    std::optional<std::string> date_str, summary, text, html;
    time_t date = 0;
};

// Verifies the package and runs the runner on its copy with the command
// ("metadata", "install", "uninstall"); fills `info` when given. 0, or -1
// with the last error.
int run(const char *package, const char *command, PatchInfo *info);

// Release time of a date text read as local time; 0 when it does not read.
time_t parse_date(const char *text);

// ---- Journal ----

// Registers the journal functions of the runner's host.
void register_journal(lua_State *L);
// Settles a journal left by an interrupted process (caller holds the patch
// lock): an install is undone, an uninstall completed. 0 when there was
// none or it was settled, 1 when it was settled with files it could not
// restore, -1 when it could not be read; reports through the stderr hook.
int settle_journal();
// Points a test can stop a runner at ("planned", each mark such as
// "rename 2", "end"); only tests set the hook.
extern void (*crash_hook)(const char *point);

// ---- Runner functions ----

// Registers the seven file and output functions of the runner.
void register_runner_functions(lua_State *L);
// Moves a file, copying across file systems (owner before mode, so
// set-user-id bits survive): 0, or -1 with VT_ESYSTEM.
int move_file(const char *source, const char *destination);
// Passes a text to the stdout or stderr hook.
void print_out(const char *text);
void print_err(const char *text);

// ---- Patch lock ----

// The descriptor holding the patch lock (var/tmp/.vtpatchlock below the
// installation), tried `attempts` times one second apart; closing it
// releases the lock. Else invalid with the last error VT_EPATCH: "failed to
// acquire lock" while another process holds it or it cannot be opened, or,
// with `*refused` set, the lock's path and why the file at its name (or a
// folder on its way) is refused by the owner rule.
vt::unique_fd take_lock(int attempts, bool *refused);

} // namespace vt_patch
