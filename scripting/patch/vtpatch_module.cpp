// Runtime script module of the patch functions (luareg_vtpatch): the list of
// patches, the number of new ones, and vtpatch_run_tool, which runs the
// outside patching tool bin/vtupd and hands each line of its output to a
// script function.
//
// The tool is started with fork/exec and an argument vector (no shell); its
// standard output comes through a pipe watched with poll, and the reading
// goes on until the tool closes it. Each script call is a protected call:
// an error there ends the tool with SIGTERM instead of unwinding past the
// child.
#include "scripting/patch/patch_internal.h"
#include "scripting/patch/tool_output.h"
#include "scripting/script/script_module.h"
#include "core/base/ownership.h"
#include "core/product/trusted_object.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vt_patch {
namespace {

constexpr size_t kReadPiece = 4095;
constexpr int kPollMs = 1000;

int script_get_info(lua_State *L)
{
    vtpatch_list *list = libvtpatch_init(nullptr);
    if (list == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    struct Walk {
        lua_State *L;
        int n;
    } walk{L, 0};
    lua_newtable(L);
    libvtpatch_enum(
        list,
        [](const char *path, const vtpatch_metadata *md, size_t, void *data) {
            auto *w = static_cast<Walk *>(data);
            lua_State *S = w->L;
            lua_createtable(S, 0, 7);
            lua_pushstring(S, path);
            lua_setfield(S, -2, "path");
            lua_pushinteger(S, md->id);
            lua_setfield(S, -2, "id");
            lua_pushinteger(S, md->priority);
            lua_setfield(S, -2, "priority");
            lua_pushinteger(S, md->flags);
            lua_setfield(S, -2, "flags");
            lua_pushnumber(S, static_cast<lua_Number>(md->date));
            lua_setfield(S, -2, "date");
            if (md->summary != nullptr) {
                lua_pushstring(S, md->summary);
                lua_setfield(S, -2, "summary");
            }
            const char *description = md->description_as_html ? md->description_as_html : md->description_as_text;
            if (description != nullptr) {
                lua_pushstring(S, description);
                lua_setfield(S, -2, "description");
            }
            lua_rawseti(S, -2, ++w->n);
            return 0;
        },
        &walk);
    libvtpatch_uninit(list);
    return 1;
}

int script_get_new_count(lua_State *L)
{
    vtpatch_list *list = libvtpatch_init(nullptr);
    int count = libvtpatch_get_new_count(list);
    libvtpatch_uninit(list);
    lua_pushinteger(L, count);
    return 1;
}

// Puts back the SIGCHLD handling it replaced, keeping errno.
class DefaultSigchld {
public:
    DefaultSigchld()
    {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ok_ = sigaction(SIGCHLD, &dfl, &old_) == 0;
    }
    ~DefaultSigchld()
    {
        int saved = errno;
        if (ok_)
            sigaction(SIGCHLD, &old_, nullptr);
        errno = saved;
    }
    bool ok() const { return ok_; }

private:
    struct sigaction old_ {};
    bool ok_ = false;
};

int fail_system()
{
    vt_set_last_error(VT_ESYSTEM, VT_("System error: %s"), strerror(errno));
    return -1;
}

// Calls the script function `name` with (kind, text); false when it raised.
bool call_script(lua_State *L, const char *name, const char *kind, const std::string &text)
{
    lua_getglobal(L, name);
    lua_pushstring(L, kind);
    lua_pushlstring(L, text.data(), text.size());
    if (lua_pcall(L, 2, 0, 0) != 0) {
        lua_pop(L, 1);
        return false;
    }
    return true;
}

// Runs the tool and feeds its lines to `name`: 0 or -1 with the last error.
int run_tool(lua_State *L, bool install, unsigned number, const char *name)
{
    std::string program = install_path("bin/vtupd");
    std::string number_text = std::to_string(number);
    const char *argv[] = {program.c_str(), install ? "-i" : "-u", number_text.c_str(), nullptr};
    // The tool installs as root: it runs from the descriptor the gate of
    // what runs checked (core/product/trusted_object.h).
    std::string fault;
    vt::OwnerFault refused = vt::OwnerFault::none;
    vt::unique_fd checked = vt::open_trusted_object(program, &fault, &refused);
    if (refused == vt::OwnerFault::unopened) {
        vt_set_last_error(VT_EFAULT, "%s", VT_("The patching tool encountered an error"));
        return -1;
    }
    if (!checked) {
        vt_set_last_error(VT_EACCESS, VT_("the program '%s' %s"), program.c_str(), fault.c_str());
        return -1;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return fail_system();
    vt::unique_fd read_end(fds[0]);
    vt::unique_fd write_end(fds[1]);
    DefaultSigchld sigchld;
    if (!sigchld.ok())
        return fail_system();
    pid_t child = fork();
    if (child < 0)
        return fail_system();
    if (child == 0) {
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        if (dup2(write_end.get(), STDOUT_FILENO) >= 0)
            fexecve(checked.get(), const_cast<char *const *>(argv), environ);
        _exit(-1);
    }
    write_end.reset();

    bool stopped = false;
    ToolOutput output([&](const char *kind, const std::string &text) { return call_script(L, name, kind, text); });
    char piece[kReadPiece];
    while (!stopped) {
        struct pollfd p {read_end.get(), POLLIN, 0};
        int ready = poll(&p, 1, kPollMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            stopped = true;
            break;
        }
        if (ready == 0)
            continue;
        ssize_t n = read(read_end.get(), piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || !output.feed(piece, static_cast<size_t>(n > 0 ? n : 0)))
            stopped = true;
        else if (n == 0)
            break; // the end of the output; a last line without its newline is dropped
    }
    if (stopped)
        kill(child, SIGTERM);
    read_end.reset();
    int status = 0;
    pid_t waited;
    do
        waited = waitpid(child, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited < 0)
        return fail_system();
    if (WIFSIGNALED(status)) {
        vt_set_last_error(VT_EUNKNOWN, "%s", VT_("The patching tool has terminated unexpectedly"));
        return -1;
    }
    if (WEXITSTATUS(status) != 0) {
        vt_set_last_error(VT_EFAULT, "%s", VT_("The patching tool encountered an error"));
        return -1;
    }
    return stopped ? -1 : 0;
}

// vtpatch_run_tool(command, number, function name).
int script_run_tool(lua_State *L)
{
    const char *command = lua_tostring(L, 1);
    luaL_argcheck(L, lua_type(L, 1) == LUA_TSTRING, 1, VT_("expected a string"));
    auto number = static_cast<unsigned>(luaL_checkinteger(L, 2));
    luaL_argcheck(L, lua_type(L, 3) == LUA_TSTRING, 3, VT_("expected a function name"));
    const char *name = lua_tostring(L, 3);
    lua_getglobal(L, name);
    luaL_argcheck(L, lua_isfunction(L, -1), 3, VT_("the specified object is not a function"));
    lua_pop(L, 1);
    // Only these two words: another one must never uninstall by mistake.
    bool install = strcasecmp(command, "install") == 0;
    luaL_argcheck(L, install || strcasecmp(command, "uninstall") == 0, 1, VT_("expected install or uninstall"));
    lua_pushinteger(L, run_tool(L, install, number, name));
    return 1;
}

} // namespace
} // namespace vt_patch

extern "C" VT_EXPORT int luareg_vtpatch(lua_State *L)
{
    script_register_function(L, "vtpatch_get_info", vt_patch::script_get_info);
    script_register_function(L, "vtpatch_get_new_count", vt_patch::script_get_new_count);
    script_register_function(L, "vtpatch_run_tool", vt_patch::script_run_tool);
    script_register_constant(L, "VTPATCH_FLAG_INSTALLED", VTPATCH_FLAG_INSTALLED);
    return 0;
}
