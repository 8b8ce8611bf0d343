// The console host vtsafe: its plug-in manager (plugin_manager.cpp), its
// command line (command_line.cpp) and its help and listings (help.cpp).
// One process runs one command line; every state below is process-wide.
#pragma once

#include <vtux/errors.h>
#include <vtux/vtsafe_plugin.h>

#include <cstdint>

// One loaded plug-in.
struct plugin_inst {
    vtsafe_plugin_interface_t *iface;
    void *handle;
    int init_done;
    void *name_regex; // compiled name pattern, or null when `name` selects it
};

constexpr uint32_t kMaxPlugins = 1024;

// ---- host state (plugin_manager.cpp) ----
extern plugin_inst *loaded_plugins_insts[kMaxPlugins];
extern uint32_t loaded_plugins_count;
extern plugin_inst *active_plugin;
extern vtsafe_command_t *cmd_srch_ctx;
extern uint32_t cmd_srch_ctx_size;
extern char plugin_dir[4096];
extern int ondemand;

// ---- options and argument vector (command_line.cpp) ----
extern int show_help, show_ver, dump_tree, dryrun, verbosity;
extern int g_argc;
extern char **g_argv;

// ---- plug-in manager ----
// Loads one ".plg" file; a new plugin_inst, or null with *error set.
plugin_inst *vtsafe_load_plugin(const char *path, core_error_code *error);
// Loads every "*.plg" of plugin_dir; the last load's result or VT_ENOMEM at the limit.
core_error_code vtsafe_load_all();
// The first loaded plug-in that the word selects, or null.
plugin_inst *vtsafe_find_plugin(const char *word);
// Selects (loading "<plugin_dir>/<word>.plg" when needed) the plug-in and
// resets the command search to its top-level commands; 0 or a code.
core_error_code plugins_set_active(const char *word);
// Runs the active plug-in's init once per process; 0 or init's result.
core_error_code plugins_do_init();
// Runs the command's handler after plugins_do_init; the handler's result.
core_error_code plugins_execute(vtsafe_command_t *command, vtsafe_param_t *params, uint32_t count);
// Runs the command in this process or, with `fork`, in a child; its result.
core_error_code plugins_run_handler(vtsafe_command_t *command, vtsafe_param_t *params, uint32_t count,
                                    const char *command_word);
// The first entry of the current command table that accepts the word, or null.
vtsafe_command_t *vtsafe_find_command(const char *word);
// 0 when the pattern matches the whole word, VT_EUNKNOWN when it does not,
// VT_EFAULT on a matcher error.
core_error_code vtsafe_match(const char *word, void *compiled, void *extra);
// Compiles an anchored pattern into *compiled (and match data into *extra
// when extra is given); false when it does not compile.
bool vtsafe_compile(const char *pattern, void **compiled, void **extra);
// Calls uninit when init ran, frees the run-time slots, closes the library.
int vtsafe_unload_plugin(plugin_inst *plugin);
void vtsafe_unload_all();

// ---- command line ----
// The whole program; returns the exit status.
int vtsafe_main(int argc, char **argv);
// 0, or VT_EINVAL for an invalid option; moves *cursor past the options.
core_error_code vtsafe_parse_options(int *cursor);
// Processes every action from *cursor; 0 or the first failure's code.
core_error_code vtsafe_parse_action(int *cursor, int check_only);
// Processes the commands of one action (separated by lone "," words).
core_error_code vtsafe_parse_command(int *cursor, const char *plugin_word, int check_only);
// Parses one command's parameters from *cursor and, unless checking, runs it.
core_error_code vtsafe_run_command(int *cursor, const char *plugin_word, const char *command_word,
                                   vtsafe_command_t *command, int check_only);
// Parses the parameter at *cursor into the working copy `param` (1-based index).
core_error_code vtsafe_parse_param(int *cursor, const char *plugin_word, const char *command_word,
                                   vtsafe_param_t *param, uint32_t index);
// A backslash followed by "," or ":" becomes that character, in place.
char *vtsafe_unescape_word(char *text);

// ---- output (help.cpp) ----
void vtsafe_usage();
void vtsafe_plugin_help(const plugin_inst *plugin);
// Help of the command named by `words` (count of them) below the plug-in.
void vtsafe_command_help(const plugin_inst *plugin, char **words, uint32_t count);
void vtsafe_version_list();
void vtsafe_dump_tree();
// Prints a help template (bold, underline, reverse, normal, blue, binname
// set); the text as it stands when it cannot be expanded.
void vtsafe_print_template(const char *text);
// Writes "Error: " and the formatted text with a line end to standard error.
void vtsafe_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
