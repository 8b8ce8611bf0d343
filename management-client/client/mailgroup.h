// The mail-group library "var/lib/mail/libvtgm.so" of the mail edition, as
// the management client uses it: loaded once in the daemon process (after it
// has detached), every entry point of the library resolved, its start-up run;
// the mail-settings policy stores group settings through it. The library is
// not known to be safe for threads: every call into it is made under one
// mutex. Without the library (not installed, a name missing, its start-up
// failing) the client runs on and mail-settings policies end with
// "internal error".
#pragma once

#include <string>

// The 26 entry points the library must export, in the order they are
// resolved.
extern const char *const kMailGroupEntryPoints[26];

// Loads the library of the installation; false (logged) when it is not there
// or unusable. Loading twice keeps the first.
bool mailgroup_load();
// Runs the library's shut-down and unloads it; harmless when not loaded.
void mailgroup_unload();
bool mailgroup_loaded();
// Whether the library knows the group.
bool mailgroup_group_exists(const std::wstring &group);
// Stores one setting ("Settings/Antivirus/Enable", ...) of a group; true only
// when the group exists and the library stored it.
bool mailgroup_set_setting(const std::wstring &group, const std::wstring &key, const std::wstring &value);
