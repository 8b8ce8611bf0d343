// Script module "vtgm": the mail groups of the mail edition, kept by the
// outside mail-group library, which the module loads on first use and calls
// through the entry points it looks up by name.
//
// The loaded library belongs to the process, not to a script state: one
// host's vtgm_unload unloads it for every host. The state is not locked;
// scripts using the module run in one thread at a time. The module never
// frees what the library returns. Every change is written to the library's
// storage with vtgmplugin_write_group, settings included.
#include "scripting/script/script_module.h"
#include "core/product/trusted_object.h"
#include "core/text/install_path.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/util.h>
#include <vtux/vtgm.h>

#include <dlfcn.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

namespace vt_script {
namespace {

// The process-wide state of the library. The function pointers may be called only after load() has
// returned true: an unload or a failed load does not clear them, and they then point into a closed
// library until the next load fills them again.
struct Library {
    // True only once every step of load() has succeeded; handle alone is not enough, as it is
    // already set while the symbols are being looked up.
    bool loaded = false;
    void *handle = nullptr;
    vtgm_get_root_group_fn get_root_group;
    vtgm_get_groups_fn get_groups;
    vtgm_get_group_fn get_group;
    vtgm_set_fn set;
    vtgmplugin_load_fn plugin_load;
    vtgmplugin_unload_fn plugin_unload;
    vtgmplugin_load_vtgm_fn load_tree;
    vtgm_add_group_ex_fn add_group;
    vtgm_group_remove_fn remove_group;
    vtgm_add_criteria_fn add_criteria;
    vtgm_get_criteria_fn get_criteria;
    vtgm_group_priority_fn set_priority;
    vtgmplugin_write_group_fn write_group;
    vtgm_get_setting_fn get_setting;
    vtgm_add_setting_fn add_setting;
};

Library g_lib;

// The size told to the library when it fills in a setting; the buffer itself is one byte larger.
constexpr size_t kSettingBuffer = 4096;
// Longest section name, in bytes and without the terminating zero, that script_get_setting passes
// on; the rest is cut off.
constexpr size_t kMaxSection = 255;

// Common way out for the failing steps of load(): drops the library, sets the last error and
// returns false, so that load() can return the result directly. The text is translated here, so
// callers pass it untranslated.
bool load_failed(const char *text)
{
    // The handle is null when the library could not be opened at all, and then there is nothing to
    // close.
    if (g_lib.handle != nullptr)
        dlclose(g_lib.handle);
    g_lib.handle = nullptr;
    vt_set_last_error(VT_EUNKNOWN, "%s", VT_(text));
    return false;
}

// Fn is deduced from the slot, so the compiler cannot tell whether the name belongs to a function
// of that type; slot and name must be matched by hand.
template <class Fn> bool resolve(Fn *slot, const char *name)
{
    *slot = reinterpret_cast<Fn>(dlsym(g_lib.handle, name));
    return *slot != nullptr;
}

// Loads the library when it is not loaded yet; false with the last error.
bool load()
{
    if (g_lib.loaded)
        return true;
    const std::string path = vt::install_path() + "/var/lib/mail/libvtgm.so";
    std::string fault;
    vt::OwnerFault refused = vt::OwnerFault::none;
    g_lib.handle = vt::load_trusted_library(path, RTLD_LAZY, &fault, &refused);
    // Sorts out why the handle is null. A refusal other than unopened reports VT_EACCESS with the
    // path and the reason; none and unopened fall through to the general load failure below.
    if (g_lib.handle == nullptr && refused != vt::OwnerFault::none && refused != vt::OwnerFault::unopened) {
        vt_set_last_error(VT_EACCESS, VT_("the group management library '%s' %s"), path.c_str(), fault.c_str());
        return false;
    }
    if (g_lib.handle == nullptr)
        return load_failed("failed to load the group management library");
    vtgmplugin_unload_fn unload_again = nullptr;
    // The chain stops at the first name that is not found. Slots filled before that keep their
    // addresses after load_failed closes the library, which is harmless only because loaded stays
    // false and callers test load() first.
    if (!resolve(&g_lib.get_root_group, "vtgm_get_root_group") || !resolve(&g_lib.get_groups, "vtgm_get_groups") ||
        !resolve(&g_lib.get_group, "vtgm_get_group") || !resolve(&g_lib.set, "vtgm_set") ||
        !resolve(&g_lib.plugin_load, "vtgmplugin_load") || !resolve(&g_lib.plugin_unload, "vtgmplugin_unload") ||
        !resolve(&g_lib.load_tree, "vtgmplugin_load_vtgm") || !resolve(&unload_again, "vtgmplugin_unload") ||
        !resolve(&g_lib.add_group, "vtgm_add_group_ex") || !resolve(&g_lib.remove_group, "vtgm_group_remove") ||
        !resolve(&g_lib.add_criteria, "vtgm_add_criteria") || !resolve(&g_lib.get_criteria, "vtgm_get_criteria") ||
        !resolve(&g_lib.set_priority, "vtgm_group_priority") ||
        !resolve(&g_lib.write_group, "vtgmplugin_write_group") || !resolve(&g_lib.get_setting, "vtgm_get_setting") ||
        !resolve(&g_lib.add_setting, "vtgm_add_setting"))
        return load_failed("failed to resolve group management symbols");
    // A nonzero result from this call or either of the next two closes the library again, so the
    // next load() starts from the beginning.
    if (g_lib.set(3, nullptr) != 0)
        return load_failed("failed to disable group management statistics");
    if (g_lib.plugin_load() != 0)
        return load_failed("failed to load the group management plugin");
    if (g_lib.load_tree() != 0)
        return load_failed("failed to load the group management tree");
    // Set last, so that a partly prepared library never counts as loaded.
    g_lib.loaded = true;
    return true;
}

int push_false(lua_State *L)
{
    lua_pushboolean(L, 0);
    return 1;
}

// The group of that name, or null with the last error set to the library's code.
vtgm_group *group_named(const char *name)
{
    vtgm_group *group = nullptr;
    int rc = g_lib.get_group(0, name, &group);
    // A zero code with a null group is a failure too, so callers can rely on a non-null result
    // being usable.
    if (rc != 0 || group == nullptr) {
        vt_set_last_error(static_cast<core_error_code>(rc), VT_("failed to get group \"%s\""), name);
        return nullptr;
    }
    return group;
}

// The nodes of one criterion; false with the last error.
bool criteria_of(vtgm_group *group, const char *criterion, vtgm_criteria **list)
{
    *list = nullptr;
    // The list can still be null after success if the library stores nothing in it; the loops of
    // the callers then run zero times.
    int rc = g_lib.get_criteria(group, criterion, list);
    if (rc != 0) {
        vt_set_last_error(static_cast<core_error_code>(rc), VT_("failed to get criteria \"%s\""), criterion);
        return false;
    }
    return true;
}

// Callers change the group first and write it here second, so false means the change was made in
// the library's group but not stored. The name serves only the error text.
bool write_group(vtgm_group *group, const char *name)
{
    if (g_lib.write_group(group) != 0) {
        vt_set_last_error(VT_EUNKNOWN, VT_("the backend has failed to write the group \"%s\""), name);
        return false;
    }
    return true;
}

// The first word of a pattern: leading blanks skipped, cut at the next one.
void first_word(const char *pattern, char *word, size_t size)
{
    // For "  foo bar" the skip leads to "foo" and the cut leaves out " bar". A pattern of blanks
    // alone gives an empty word.
    pattern += strspn(pattern, " \t");
    size_t n = strcspn(pattern, " \t");
    snprintf(word, size, "%.*s", static_cast<int>(n), pattern);
}

int script_load(lua_State *L)
{
    lua_pushboolean(L, load());
    return 1;
}

int script_unload(lua_State *)
{
    // Does nothing when the library is not loaded, so repeated unloads are harmless.
    if (g_lib.loaded) {
        // Must come before dlclose, because the function's code is inside the library being
        // closed.
        g_lib.plugin_unload();
        dlclose(g_lib.handle);
        g_lib.handle = nullptr;
        g_lib.loaded = false;
    }
    return 0;
}

int script_groups(lua_State *L)
{
    if (!load())
        return push_nil(L);
    vtgm_group_list list{};
    if (g_lib.get_groups(&list) != 0) {
        vt_set_last_error(VT_EUNKNOWN, "%s", VT_("failed to retreive the list of groups"));
        return push_nil(L);
    }
    // A negative count is taken as 0 for the size hint, and the loop below then does not run. An
    // empty list gives an empty table, while nil means failure.
    lua_createtable(L, static_cast<int>(list.count > 0 ? list.count : 0), 0);
    for (intptr_t i = 0; i < list.count; ++i) {
        vtgm_group *group = list.groups[i];
        lua_createtable(L, 0, 3);
        lua_pushstring(L, group->name);
        lua_setfield(L, -2, "name");
        lua_pushinteger(L, group->priority);
        lua_setfield(L, -2, "priority");
        vtgm_criteria *description = nullptr;
        // The description is optional: if it cannot be read or has no value, the key is left out
        // and the group is still listed.
        if (g_lib.get_criteria(group, "Description", &description) == 0 && description != nullptr &&
            description->value != nullptr) {
            lua_pushstring(L, description->value);
            lua_setfield(L, -2, "description");
        }
        // Lua arrays start at 1, hence i + 1. The call also pops the group's table, which leaves
        // the outer one on top for the next round.
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

int script_group_add(lua_State *L)
{
    // The arguments are checked before load(), so a wrong call raises an error without bringing in
    // the library.
    const char *name = luaL_checkstring(L, 1);
    int priority = static_cast<int>(luaL_checkinteger(L, 2));
    const char *description = luaL_checkstring(L, 3);
    if (!load())
        return push_false(L);
    vtgm_group *group = g_lib.add_group(0, name, priority, description);
    if (group == nullptr) {
        vt_set_last_error(VT_EUNKNOWN, "%s", VT_("failed to add a new group"));
        return push_false(L);
    }
    lua_pushboolean(L, write_group(group, name));
    return 1;
}

int script_group_remove(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    if (!load())
        return push_false(L);
    // Works by name, without group_named or write_group, so the result rests on the library's
    // return code alone. The priority change below does the same.
    int rc = g_lib.remove_group(name);
    if (rc != 0)
        vt_set_last_error(static_cast<core_error_code>(rc), "%s", VT_("failed to remove the group"));
    lua_pushboolean(L, rc == 0);
    return 1;
}

int script_group_set_priority(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    int priority = static_cast<int>(luaL_checkinteger(L, 2));
    if (!load())
        return push_false(L);
    char text[8];
    snprintf(text, sizeof text, "%d", priority);
    int rc = g_lib.set_priority(name, text);
    if (rc != 0)
        vt_set_last_error(static_cast<core_error_code>(rc), "%s", VT_("failed to change the group priority"));
    lua_pushboolean(L, rc == 0);
    return 1;
}

// Shared by the recipient and sender lists. The result is nil both on failure and when no node has
// a non-empty value; only on failure is the last error set here.
int list_criteria(lua_State *L, const char *criterion)
{
    const char *name = luaL_checkstring(L, 1);
    // group_named calls through the looked-up pointers, so it may run only after load() has
    // succeeded. If it has not, the group stays null and the error from load() stands.
    vtgm_group *group = load() ? group_named(name) : nullptr;
    vtgm_criteria *list = nullptr;
    if (group == nullptr || !criteria_of(group, criterion, &list))
        return push_nil(L);
    bool any = false;
    for (vtgm_criteria *node = list; node != nullptr; node = node->next)
        any |= node->value != nullptr && node->value[0] != '\0';
    if (!any)
        return push_nil(L);
    lua_newtable(L);
    int n = 0;
    for (vtgm_criteria *node = list; node != nullptr; node = node->next) {
        // Names are compared without regard to case. Empty values have to be skipped because
        // remove_criterion leaves its nodes in the list with an empty value.
        if (node->name == nullptr || strcasecmp(node->name, criterion) != 0 || node->value == nullptr ||
            node->value[0] == '\0')
            continue;
        lua_pushstring(L, node->value);
        // n counts the values kept, not the nodes passed, so the table has no holes: nodes with
        // "a", "" and "b" give "a" at 1 and "b" at 2.
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

// Stores just the first word of the pattern, so two patterns need two calls. The script gets true
// only if the criterion was added and the group was also written.
int add_criterion(lua_State *L, const char *criterion)
{
    const char *name = luaL_checkstring(L, 1);
    const char *pattern = luaL_checkstring(L, 2);
    vtgm_group *group = load() ? group_named(name) : nullptr;
    if (group == nullptr)
        return push_false(L);
    char word[4096];
    first_word(pattern, word, sizeof word);
    // The word has at most 4095 characters; with the five of "glob:" and the terminating zero that
    // makes 4101 bytes, so nothing is cut here.
    char value[4104];
    // A word that is_glob accepts is stored with a prefix, so "*foo" would become "glob:*foo";
    // others are stored unchanged. The format is one of two literals and the word only an
    // argument, so a percent sign in it does no harm.
    snprintf(value, sizeof value, is_glob(word) ? "glob:%s" : "%s", word);
    if (g_lib.add_criteria(group, criterion, value) == nullptr) {
        vt_set_last_error(VT_EUNKNOWN, VT_("failed to set criteria \"%s\""), criterion);
        return push_false(L);
    }
    lua_pushboolean(L, write_group(group, name));
    return 1;
}

int remove_criterion(lua_State *L, const char *criterion)
{
    const char *name = luaL_checkstring(L, 1);
    const char *pattern = luaL_checkstring(L, 2);
    vtgm_group *group = load() ? group_named(name) : nullptr;
    vtgm_criteria *list = nullptr;
    if (group == nullptr || !criteria_of(group, criterion, &list))
        return push_false(L);
    char word[4096];
    first_word(pattern, word, sizeof word);
    for (vtgm_criteria *node = list; node != nullptr; node = node->next) {
        if (node->name != nullptr && node->value != nullptr && strcasecmp(node->name, criterion) == 0 &&
            strcasecmp(node->value, word) == 0) {
            // The node is emptied, not unlinked, and list_criteria then passes over it. The search
            // ends at this first match, so a duplicate with the same value stays until a further
            // call.
            node->value = "";
            lua_pushboolean(L, write_group(group, name));
            return 1;
        }
    }
    vt_set_last_error(VT_ENOENT, VT_("could not find a criteria named \"%s\" and with a value of \"%s\""), criterion,
                      word);
    return push_false(L);
}

int script_recipients(lua_State *L) { return list_criteria(L, "Recipients"); }
// The key is singular here but plural for recipients. Both strings go to the library as they are
// and are also compared with the node names, so they must not be made alike.
int script_senders(lua_State *L) { return list_criteria(L, "Sender"); }
int script_recipient_add(lua_State *L) { return add_criterion(L, "Recipients"); }
int script_sender_add(lua_State *L) { return add_criterion(L, "Sender"); }
int script_recipient_remove(lua_State *L) { return remove_criterion(L, "Recipients"); }
int script_sender_remove(lua_State *L) { return remove_criterion(L, "Sender"); }

int script_get_setting(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    const char *path = luaL_checkstring(L, 2);
    vtgm_group *group = load() ? group_named(name) : nullptr;
    if (group == nullptr)
        return push_nil(L);
    char section[kMaxSection + 1] = {};
    const char *key = path;
    // Splits at the last slash: "a/b/c" gives the section "a/b" and the key "c". Without a slash
    // the whole path is the key.
    const char *slash = strrchr(path, '/');
    if (slash != nullptr) {
        size_t length = static_cast<size_t>(slash - path);
        // Limits the length before the cast to int, so a very long path cannot turn into a
        // negative precision. A section of 300 bytes is cut to 255.
        snprintf(section, sizeof section, "%.*s", static_cast<int>(length < kMaxSection ? length : kMaxSection),
                 path);
        key = slash + 1;
    }
    // One byte more than the size told to the library and zeroed throughout, so the text stays
    // terminated even if all 4096 bytes are filled.
    char value[kSettingBuffer + 1] = {};
    // An empty section, from a path without a slash or with its only slash in front, is passed as
    // null.
    if (g_lib.get_setting(group, section[0] != '\0' ? section : nullptr, key, value, kSettingBuffer) != 0) {
        vt_set_last_error(VT_ENOENT, VT_("could not get the setting \"%s\""), path);
        return push_nil(L);
    }
    lua_pushstring(L, value);
    return 1;
}

int script_set_setting(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    const char *setting = luaL_checkstring(L, 2);
    const char *value = luaL_checkstring(L, 3);
    vtgm_group *group = load() ? group_named(name) : nullptr;
    if (group == nullptr)
        return push_false(L);
    // Fits the nine characters of "Settings/", a setting path of up to 4096 and the terminating
    // zero; a longer path is cut.
    char key[4106];
    // The path stays whole behind the prefix, so "a/b" becomes "Settings/a/b", whereas
    // script_get_setting splits it and adds no prefix.
    snprintf(key, sizeof key, "Settings/%s", setting);
    if (g_lib.add_setting(group, key, value) != 0) {
        vt_set_last_error(VT_ENOENT, VT_("could not set the setting \"%s\""), setting);
        return push_false(L);
    }
    lua_pushboolean(L, write_group(group, name));
    return 1;
}

// Has no closing null entry, because vt_open_vtgm goes through the array by its length; a null
// entry would be registered like the others.
const luaL_Reg kFunctions[] = {
    {"vtgm_load", script_load},
    {"vtgm_unload", script_unload},
    {"vtgm_groups", script_groups},
    {"vtgm_group_add", script_group_add},
    {"vtgm_group_remove", script_group_remove},
    {"vtgm_group_set_priority", script_group_set_priority},
    {"vtgm_group_recipients", script_recipients},
    {"vtgm_group_recipient_add", script_recipient_add},
    {"vtgm_group_recipient_remove", script_recipient_remove},
    {"vtgm_group_senders", script_senders},
    {"vtgm_group_sender_add", script_sender_add},
    {"vtgm_group_sender_remove", script_sender_remove},
    {"vtgm_group_get_setting", script_get_setting},
    {"vtgm_group_set_setting", script_set_setting},
};

} // namespace
} // namespace vt_script

// Only registers the functions. The library is not opened here but by the first function that
// calls load().
extern "C" int vt_open_vtgm(lua_State *L)
{
    for (const luaL_Reg &f : vt_script::kFunctions)
        script_register_function(L, f.name, f.func);
    return 0;
}
