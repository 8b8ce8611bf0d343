// The reload keys: each program that can reload its settings without a
// restart watches its own key below one registry folder, and a writer of
// its settings (the console, the management client) writes "1" there
// afterwards. Both sides take the key from here, so a daemon and its
// writers can never disagree on it.
//
// The folder is a literal macro so that the wide keys of the management
// client are made from the same text; header-only, nothing to link.
#pragma once

#define VT_RELOAD_FOLDER "/temp/UpdateSettings"

namespace vt {

// The folder of all reload keys.
inline constexpr char kReloadFolder[] = VT_RELOAD_FOLDER;

// The key of each program that reloads.
inline constexpr char kReloadVtlogd[] = VT_RELOAD_FOLDER "/vtlogd";
inline constexpr char kReloadVtscand[] = VT_RELOAD_FOLDER "/vtscand";
inline constexpr char kReloadVtuprad[] = VT_RELOAD_FOLDER "/vtuprad";
inline constexpr char kReloadVtemclientd[] = VT_RELOAD_FOLDER "/vtemclientd";
inline constexpr char kReloadHttp[] = VT_RELOAD_FOLDER "/HTTP";
inline constexpr char kReloadVtsad[] = VT_RELOAD_FOLDER "/vtsad";

// The keys that the management client writes, in the wide form its
// registry calls take: its own system's daemons, then those outside it.
inline constexpr wchar_t kReloadVtlogdW[] = L"" VT_RELOAD_FOLDER "/vtlogd";
inline constexpr wchar_t kReloadVtupradW[] = L"" VT_RELOAD_FOLDER "/vtuprad";
inline constexpr wchar_t kReloadVtmaildW[] = L"" VT_RELOAD_FOLDER "/vtmaild";
inline constexpr wchar_t kReloadVtsmtpdW[] = L"" VT_RELOAD_FOLDER "/vtsmtpd";
inline constexpr wchar_t kReloadVtfiledW[] = L"" VT_RELOAD_FOLDER "/vtfiled";

} // namespace vt
