// The plug-in manager of the console: finds ".plg" files, loads them with
// RTLD_NOW | RTLD_LOCAL (a plug-in binds only to itself and libvtux, never to
// the host or to another plug-in), selects the plug-in that a command-line
// word names, runs init once per process and the handlers, and unloads every
// plug-in before the console ends. Command and parameter patterns are
// compiled on first use into the plug-ins' own run-time slots and freed at
// unload. Single-threaded; a `fork` command runs in a child that the parent
// waits for.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "daemons/vtsafe/vtsafe.h"

#include "core/base/ownership.h"
#include "core/product/trusted_object.h"
#include "core/text/safe_path.h"

#include <vtux/gettext.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fnmatch.h>
#include <pcre2.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

plugin_inst *loaded_plugins_insts[kMaxPlugins];
uint32_t loaded_plugins_count = 0;
plugin_inst *active_plugin = nullptr;
vtsafe_command_t *cmd_srch_ctx = nullptr;
uint32_t cmd_srch_ctx_size = 0;
char plugin_dir[4096];
int ondemand = 0;

namespace {

// The matcher's output vector holds 40 pairs (120 integers in the old form).
constexpr uint32_t kOvectorPairs = 40;

void free_code(void *&code)
{
    pcre2_code_free(static_cast<pcre2_code *>(code));
    code = nullptr;
}

void free_match_data(void *&data)
{
    pcre2_match_data_free(static_cast<pcre2_match_data *>(data));
    data = nullptr;
}

void free_slots(vtsafe_command_t *commands, uint32_t count, int depth)
{
    // A malformed table that refers back to itself must not recurse forever.
    if (commands == nullptr || depth > 64)
        return;
    for (uint32_t i = 0; i < count; i++) {
        vtsafe_command_t &c = commands[i];
        free_code(c.compiled_pattern);
        free_match_data(c.pattern_extra);
        if (c.params != nullptr)
            for (uint32_t p = 0; p < c.param_count; p++) {
                free_code(c.params[p].compiled_regex);
                free_match_data(c.params[p].regex_extra);
            }
        free_slots(c.subcommands, c.subcommand_count, depth + 1);
    }
}

bool has_re_prefix(const char *text, bool any_case)
{
    if (text == nullptr)
        return false;
    return any_case ? strncasecmp(text, "re:", 3) == 0 : strncmp(text, "re:", 3) == 0;
}

// A word that is not a plain file name would make "<dir>/<word>.plg" point
// elsewhere: such words are never looked for on disk.
bool loadable_word(const char *word)
{
    return vt::safe_path_component(word, vt::kAnyCharacterName);
}

bool append(plugin_inst *plugin)
{
    if (loaded_plugins_count >= kMaxPlugins)
        return false;
    loaded_plugins_insts[loaded_plugins_count++] = plugin;
    return true;
}

// Runs the handler in a child; the parent takes the child's exit status.
core_error_code run_in_child(vtsafe_command_t *command, vtsafe_param_t *params, uint32_t count,
                             const char *command_word)
{
    core_error_code rc = plugins_do_init();
    if (rc != VT_OK)
        return rc;
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        vtsafe_error(VT_("fork(): %s"), strerror(errno));
        return VT_EFAULT;
    }
    if (child == 0) {
        active_plugin->iface->current_command = command_word;
        core_error_code result = plugins_execute(command, params, count);
        // The exit status keeps only the low byte: a failure whose low byte
        // is zero must still arrive as a failure.
        int status = static_cast<int>(result & 0xFFu);
        if (result != VT_OK && status == 0)
            status = 0xFF;
        fflush(nullptr);
        _exit(status);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return VT_EFAULT;
    }
    if (!WIFEXITED(status))
        return VT_EFAULT;
    return static_cast<core_error_code>(WEXITSTATUS(status));
}

} // namespace

bool vtsafe_compile(const char *pattern, void **compiled, void **extra)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_ANCHORED,
                                     &error, &offset, nullptr);
    if (code == nullptr)
        return false;
    if (extra != nullptr) {
        pcre2_match_data *data = pcre2_match_data_create(kOvectorPairs, nullptr);
        if (data == nullptr) {
            pcre2_code_free(code);
            return false;
        }
        *extra = data;
    }
    *compiled = code;
    return true;
}

core_error_code vtsafe_match(const char *word, void *compiled, void *extra)
{
    auto *code = static_cast<pcre2_code *>(compiled);
    auto *data = static_cast<pcre2_match_data *>(extra);
    vt::c_ptr<pcre2_match_data, pcre2_match_data_free> own;
    if (data == nullptr) {
        own.reset(pcre2_match_data_create(kOvectorPairs, nullptr));
        data = own.get();
        if (data == nullptr)
            return VT_EFAULT;
    }
    size_t length = strlen(word);
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(word), length, 0, PCRE2_ANCHORED, data, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH)
        return VT_EUNKNOWN;
    if (rc < 0)
        return VT_EFAULT;
    // Alternatives are tried in order and the first success is reported:
    // the word is accepted only when that first match covers all of it.
    const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(data);
    return ovector[0] == 0 && ovector[1] == length ? VT_OK : VT_EUNKNOWN;
}

plugin_inst *vtsafe_load_plugin(const char *path, core_error_code *error)
{
    vt::malloc_ptr<plugin_inst> plugin(static_cast<plugin_inst *>(calloc(1, sizeof(plugin_inst))));
    if (!plugin) {
        *error = VT_ENOMEM;
        return nullptr;
    }
    // The console runs as root and as members of the product group: a
    // plug-in runs with the rights of whoever runs the console, so it must
    // be root's or that user's own, in folders nobody else may write, and is
    // loaded from the descriptor that was checked. The folder is named by
    // whoever runs the console, never by a setting; the gate walks to the
    // plug-in from "/" and follows a symbolic link only where the folder
    // holding it passed. A folder named relative to the working one is
    // walked from there.
    std::string file = path;
    if (file[0] != '/') {
        std::vector<char> cwd(PATH_MAX);
        if (getcwd(cwd.data(), cwd.size()) != nullptr)
            file = std::string(cwd.data()) + "/" + file;
    }
    std::string fault;
    vt::OwnerFault refused = vt::OwnerFault::none;
    vt::unique_dl handle(vt::load_trusted_library(file, RTLD_NOW | RTLD_LOCAL, &fault, &refused));
    if (refused != vt::OwnerFault::none && (refused != vt::OwnerFault::unopened || errno != ENOENT)) {
        fprintf(stderr, VT_("Error: the plug-in '%s' %s; it is not loaded\n"), path, fault.c_str());
        *error = VT_EACCESS;
        return nullptr;
    }
    if (!handle) {
        fprintf(stderr, VT_("Error: failed to load '%s': %s %s\n"), path, path, fault.c_str());
        *error = VT_EFAULT;
        return nullptr;
    }
    auto fail = [&](core_error_code code) -> plugin_inst * {
        *error = code;
        return nullptr;
    };
    auto *iface = static_cast<vtsafe_plugin_interface_t *>(dlsym(handle.get(), "vtsafe_plugin_interface"));
    if (iface == nullptr) {
        fprintf(stderr, VT_("ERROR: '%s' is not a valid vtsafe plugin\n"), path);
        return fail(VT_EINVAL);
    }
    if (iface->interface_version != VTSAFE_PLUGIN_INTERFACE_VERSION) {
        fprintf(stderr,
                VT_("WARNING: plugin '%s' uses a different plugin interface than vtsafe and has not been loaded\n"),
                path);
        return fail(VT_EINVAL);
    }
    if (has_re_prefix(iface->name_pattern, true)) {
        int code = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(iface->name_pattern + 3), PCRE2_ZERO_TERMINATED,
                                       PCRE2_ANCHORED, &code, &offset, nullptr);
        if (re == nullptr) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(code, message, sizeof message);
            vtsafe_error(VT_("Internal error: failed to compile plugin name regexp '%s': ( p:%d ) %s"),
                         iface->name_pattern + 3, static_cast<int>(offset), reinterpret_cast<char *>(message));
            return fail(VT_EINVAL);
        }
        plugin->name_regex = re;
    }
    plugin->iface = iface;
    plugin->handle = handle.release();
    *error = VT_OK;
    return plugin.release();
}

core_error_code vtsafe_load_all()
{
    vt::unique_dir dir(opendir(plugin_dir));
    if (!dir) {
        vtsafe_error(VT_("Failed to open plugin directory '%s': %s"), plugin_dir, strerror(errno));
        return VT_EFAULT;
    }
    core_error_code result = VT_OK;
    while (dirent *entry = readdir(dir.get())) {
        if (fnmatch("*.plg", entry->d_name, 0) != 0)
            continue;
        if (loaded_plugins_count >= kMaxPlugins)
            return VT_ENOMEM;
        char path[4096];
        if (snprintf(path, sizeof path, "%s/%s", plugin_dir, entry->d_name) >= static_cast<int>(sizeof path))
            continue;
        struct stat st {};
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        plugin_inst *plugin = vtsafe_load_plugin(path, &result);
        if (plugin != nullptr)
            append(plugin);
    }
    return result;
}

plugin_inst *vtsafe_find_plugin(const char *word)
{
    for (uint32_t i = 0; i < loaded_plugins_count; i++) {
        plugin_inst *p = loaded_plugins_insts[i];
        if (p->name_regex != nullptr) {
            if (vtsafe_match(word, p->name_regex, nullptr) == VT_OK)
                return p;
        } else if (p->iface->name != nullptr && strcmp(p->iface->name, word) == 0) {
            return p;
        }
    }
    return nullptr;
}

core_error_code plugins_set_active(const char *word)
{
    plugin_inst *plugin = vtsafe_find_plugin(word);
    if (plugin == nullptr) {
        if (loaded_plugins_count >= kMaxPlugins)
            return VT_ENOMEM;
        if (!loadable_word(word))
            return VT_EFAULT;
        char path[4096];
        if (snprintf(path, sizeof path, "%s/%s.plg", plugin_dir, word) >= static_cast<int>(sizeof path))
            return VT_EFAULT;
        core_error_code rc = VT_OK;
        plugin = vtsafe_load_plugin(path, &rc);
        if (plugin == nullptr)
            return rc;
        append(plugin);
    }
    active_plugin = plugin;
    cmd_srch_ctx = plugin->iface->commands;
    cmd_srch_ctx_size = plugin->iface->command_count;
    return VT_OK;
}

core_error_code plugins_do_init()
{
    if (active_plugin == nullptr) {
        vtsafe_error(VT_("Internal error ( %s() called before plugins_set_active() )"), "plugins_do_init");
        return VT_EFAULT;
    }
    if (active_plugin->init_done)
        return VT_OK;
    // A failed init is reported once and still paired with uninit.
    active_plugin->init_done = 1;
    return active_plugin->iface->init != nullptr ? static_cast<core_error_code>(active_plugin->iface->init()) : VT_OK;
}

core_error_code plugins_execute(vtsafe_command_t *command, vtsafe_param_t *params, uint32_t count)
{
    if (active_plugin == nullptr) {
        vtsafe_error(VT_("Internal error ( %s() called before plugins_set_active() )"), "plugins_execute");
        return VT_EFAULT;
    }
    core_error_code rc = plugins_do_init();
    if (rc != VT_OK)
        return rc;
    return static_cast<core_error_code>(command->handler(params, count));
}

core_error_code plugins_run_handler(vtsafe_command_t *command, vtsafe_param_t *params, uint32_t count,
                                    const char *command_word)
{
    if (command->fork == 1)
        return run_in_child(command, params, count, command_word);
    if (active_plugin != nullptr)
        active_plugin->iface->current_command = command_word;
    return plugins_execute(command, params, count);
}

vtsafe_command_t *vtsafe_find_command(const char *word)
{
    if (cmd_srch_ctx == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < cmd_srch_ctx_size; i++) {
        vtsafe_command_t &c = cmd_srch_ctx[i];
        if (c.pattern == nullptr)
            continue;
        if (c.compiled_pattern == nullptr && has_re_prefix(c.pattern, false)) {
            if (!vtsafe_compile(c.pattern + 3, &c.compiled_pattern, &c.pattern_extra))
                return nullptr;
        }
        if (c.compiled_pattern != nullptr) {
            if (vtsafe_match(word, c.compiled_pattern, c.pattern_extra) == VT_OK)
                return &c;
        } else if (strcmp(c.pattern, word) == 0) {
            return &c;
        }
    }
    return nullptr;
}

int vtsafe_unload_plugin(plugin_inst *plugin)
{
    if (plugin->handle != nullptr) {
        vtsafe_plugin_interface_t *iface = plugin->iface;
        if (plugin->init_done) {
            if (iface->uninit != nullptr)
                iface->uninit();
            plugin->init_done = 0;
        }
        free_slots(iface->commands, iface->command_count, 0);
        free_slots(iface->default_command, iface->default_command != nullptr ? 1 : 0, 0);
        dlclose(plugin->handle);
        plugin->handle = nullptr;
    }
    free_code(plugin->name_regex);
    free(plugin);
    return 0;
}

void vtsafe_unload_all()
{
    for (uint32_t i = 0; i < loaded_plugins_count; i++)
        vtsafe_unload_plugin(loaded_plugins_insts[i]);
    loaded_plugins_count = 0;
    active_plugin = nullptr;
    cmd_srch_ctx = nullptr;
    cmd_srch_ctx_size = 0;
}
