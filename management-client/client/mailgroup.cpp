/*
 * Loads the mail-group library at run time and offers group lookup and setting changes through it.
 * mailgroup_load resolves the entry points and runs the library's start-up; until that has
 * succeeded, the other functions return false or do nothing. All of them go through one shared
 * Library and hold its mutex during their calls into the loaded code.
 */
#include "management-client/client/mailgroup.h"
#include "management-client/client/policy_data.h"
#include "core/base/ownership.h"
#include "core/product/trusted_object.h"
#include "core/text/install_path.h"

#include <vtux/liblog.h>
#include <vtux/util.h>
#include <vtux/vtgm.h>

#include <dlfcn.h>

#include <mutex>

namespace {

// The numbers are positions in kMailGroupEntryPoints, so 24 has to be "vtgm_get_group" there; when
// a name is added or moved in that list, these must follow.
enum EntryPoint {
    kSet = 0,
    kPluginLoad = 18,
    kPluginUnload = 19,
    kPluginLoadVtgm = 20,
    kPluginUnloadVtgm = 21,
    kAddSetting = 22,
    kGetGroup = 24,
};

struct Library {
    std::mutex mutex;
    // Set only after a complete start-up, so it is the one sign that `entry` may be used: a failed
    // load or an unload can leave old addresses there.
    void *handle = nullptr;
    void *entry[26] = {};
};

Library &TheLibrary()
{
    static Library library;
    return library;
}

template <class F>
F Entry(const Library &library, EntryPoint which)
{
    return reinterpret_cast<F>(library.entry[which]);
}

} // namespace

const char *const kMailGroupEntryPoints[26] = {
    "vtgm_set",
    "vtgm_group_list_members",
    "vtgm_group_dump",
    "vtgm_group_add_members",
    "vtgm_group_remove_members",
    "vtgm_group_locate_member",
    "_vtgm_group_insert",
    "_vtgm_group_append",
    "vtgm_group_description",
    "vtgm_group_priority",
    "vtgm_group_setting",
    "vtgm_group_remove",
    "vtgm_group_is_empty",
    "vtgm_group_rename",
    "vtgm_set_input",
    "vtgm_set_output",
    "vtgm_get_last_error",
    "vtgm_get_last_error_ptr",
    "vtgmplugin_load",
    "vtgmplugin_unload",
    "vtgmplugin_load_vtgm",
    "vtgmplugin_unload_vtgm",
    "vtgm_add_setting",
    "vtgm_get_setting",
    "vtgm_get_group",
    "vtgm_search_group_by_name",
};

bool mailgroup_load()
{
    Library &library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    if (library.handle != nullptr)
        return true;
    std::string path = vt::install_path() + "/var/lib/mail/libvtgm.so";
    std::string fault;
    vt::OwnerFault refused = vt::OwnerFault::none;
    vt::unique_dl handle(vt::load_trusted_library(path, RTLD_LAZY | RTLD_LOCAL, &fault, &refused));
    // A library that could not be opened passes without a log line; one refused for another reason
    // is logged with that reason.
    if (!handle && refused != vt::OwnerFault::none && refused != vt::OwnerFault::unopened)
        liblogng_log_string(LOG_MSG_ERROR, "mail-group library \"%s\" not used: it %s", path.c_str(), fault.c_str());
    if (!handle)
        return false; // the mail edition's library is not installed
    // Every name must resolve before the first call is made, although the enum uses just seven of
    // the 26.
    for (int i = 0; i < 26; ++i) {
        library.entry[i] = dlsym(handle.get(), kMailGroupEntryPoints[i]);
        if (library.entry[i] == nullptr) {
            liblogng_log_string(LOG_MSG_ERROR, "mail-group library not used: it has no entry point %s",
                                kMailGroupEntryPoints[i]);
            return false;
        }
    }
    const char *failed = nullptr;
    if (Entry<vtgm_set_fn>(library, kSet)(3, nullptr) != 0)
        failed = "vtgm_set";
    else if (Entry<vtgmplugin_load_fn>(library, kPluginLoad)() != 0)
        failed = "vtgmplugin_load";
    else if (Entry<vtgmplugin_load_vtgm_fn>(library, kPluginLoadVtgm)() != 0)
        failed = "vtgmplugin_load_vtgm";
    if (failed != nullptr) {
        liblogng_log_string(LOG_MSG_ERROR, "mail-group library not used: its start-up (%s) failed", failed);
        return false;
    }
    // Until here the local handle closes the library on each early return; released, it stays open
    // until mailgroup_unload.
    library.handle = handle.release();
    return true;
}

void mailgroup_unload()
{
    Library &library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    if (library.handle == nullptr)
        return;
    // The reverse of the start-up order, and before dlclose, after which the entry addresses must
    // not be called.
    Entry<vtgmplugin_unload_vtgm_fn>(library, kPluginUnloadVtgm)();
    Entry<vtgmplugin_unload_fn>(library, kPluginUnload)();
    dlclose(library.handle);
    library.handle = nullptr;
}

bool mailgroup_loaded()
{
    Library &library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    return library.handle != nullptr;
}

bool mailgroup_group_exists(const std::wstring &group)
{
    std::string name;
    if (!NarrowText(group, name))
        return false;
    Library &library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    vtgm_group *found = nullptr;
    // The handle is tested before the entry is used, so false can mean an unknown group as well as
    // a library that is not loaded.
    return library.handle != nullptr && Entry<vtgm_get_group_fn>(library, kGetGroup)(0, name.c_str(), &found) == 0;
}

bool mailgroup_set_setting(const std::wstring &group, const std::wstring &key, const std::wstring &value)
{
    std::string g, k, v;
    if (!NarrowText(group, g) || !NarrowText(key, k) || !NarrowText(value, v))
        return false;
    Library &library = TheLibrary();
    std::lock_guard<std::mutex> lock(library.mutex);
    vtgm_group *found = nullptr;
    // Lookup and change stay under one lock, since an unload between them could leave `found`
    // pointing to something that is gone. When the lookup fails, nothing is set.
    return library.handle != nullptr && Entry<vtgm_get_group_fn>(library, kGetGroup)(0, g.c_str(), &found) == 0 &&
           Entry<vtgm_add_setting_fn>(library, kAddSetting)(found, k.c_str(), v.c_str()) == 0;
}
