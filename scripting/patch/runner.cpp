// Patch runner host: every command on every package runs the built-in
// runner script in a fresh script host whose only resource is the verified
// private copy of the package. What a package contains and how it is
// installed is known only to the script (runner.lua); this file gives it its
// globals and reads back the metadata table it leaves.
//
// Globals of a run: PATH (the verified copy, the only package bytes anything
// reads), PACKAGE (the package file as dropped into var/patches, which names
// the installed link), COMMAND, LANG, OS, PLATFORM, ARCH, VT_EPATCH, the
// runner functions, the journal functions and those of luareg_vtpatch.
#include "scripting/patch/patch_internal.h"
#include "core/base/ownership.h"
#include "core/embed/embedded.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/util.h>
#include <vtux/vtscript.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

extern "C" const vt_embedded_blob vtpatch_runner;

namespace vt_patch {
namespace {

// The language part of the messages locale ("de_DE" -> "de").
std::string language()
{
    std::string lang = vtget_lang();
    size_t cut = lang.find_first_of("_.@");
    return cut == std::string::npos ? lang : lang.substr(0, cut);
}

std::optional<std::string> text_field(lua_State *L)
{
    if (lua_type(L, -1) != LUA_TSTRING)
        return std::nullopt;
    size_t n = 0;
    const char *s = lua_tolstring(L, -1, &n);
    return std::string(s, n);
}

// Reads the global table `metadata`: 0, or -1 with the last error.
int read_metadata(lua_State *L, PatchInfo *info)
{
    lua_getglobal(L, "metadata");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        vt_set_last_error(VT_ENOENT, nullptr);
        return -1;
    }
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        if (lua_type(L, -2) != LUA_TSTRING) {
            lua_pop(L, 3);
            vt_set_last_error(VT_EPATCH, "%s", VT_("failed to parse the metadata table (invalid key type)"));
            return -1;
        }
        std::string key = lua_tostring(L, -2);
        bool number = lua_type(L, -1) == LUA_TNUMBER;
        if (key == "id" && number)
            info->id = static_cast<int>(lua_tointeger(L, -1));
        else if (key == "priority" && number)
            info->priority = static_cast<int>(lua_tointeger(L, -1));
        else if (key == "flags" && number)
            info->flags = static_cast<int>(lua_tointeger(L, -1));
        else if (key == "date_str")
            info->date_str = text_field(L);
        else if (key == "summary")
            info->summary = text_field(L);
        else if (key == "description_as_text")
            info->text = text_field(L);
        else if (key == "description_as_html")
            info->html = text_field(L);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    info->date = info->date_str ? parse_date(info->date_str->c_str()) : 0;
    return 0;
}

} // namespace

time_t parse_date(const char *text)
{
    struct tm tm {};
    const char *end = strptime(text, "%H:%M:%S %m/%d/%Y", &tm);
    if (end == nullptr)
        return 0;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    return t == static_cast<time_t>(-1) ? 0 : t;
}

int run(const char *package, const char *command, PatchInfo *info)
{
    VerifiedCopy copy;
    if (copy.make(package) != 0)
        return -1;
    std::string script;
    if (!vt::embedded_contents(vtpatch_runner, script)) {
        vt_set_last_error(VT_ENOMEM, nullptr);
        return -1;
    }
    vt::c_ptr<vtscript_ctx, vtscript_destroy> host(vtscript_create());
    if (!host)
        return -1;
    if (vtscript_add_XAR_resource(host.get(), copy.path().c_str()) != 0)
        return -1;
    vtscript_set_script_search_paths(host.get(), ":/");
    lua_State *L = host->state;
    luareg_vtpatch(L);
    std::string lang = language();
    script_register_string(L, "PATH", copy.path().c_str());
    script_register_string(L, "PACKAGE", package);
    script_register_string(L, "COMMAND", command);
    script_register_string(L, "LANG", lang.c_str());
    script_register_string(L, "OS", vtget_os());
    script_register_string(L, "PLATFORM", vtget_platform());
    script_register_string(L, "ARCH", vtget_arch());
    script_register_constant(L, "VT_EPATCH", static_cast<int>(VT_EPATCH));
    register_runner_functions(L);
    register_journal(L);

    int exit_code = 0;
    vt_set_last_error(VT_OK, nullptr);
    if (vtscript_run_buffer(host.get(), script.data(), script.size(), 0, nullptr, &exit_code) != 0)
        return -1;
    if (exit_code != 0) {
        if (!VT_FAILED(*__debug_get_error()))
            vt_set_last_error(VT_EPATCH, VT_("the patch runner ended with %d"), exit_code);
        return -1;
    }
    if (info != nullptr)
        return read_metadata(L, info);
    return 0;
}

} // namespace vt_patch
