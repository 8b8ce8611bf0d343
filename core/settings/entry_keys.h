// The settings entries whose names the administrator chooses. Below each key
// of kEntryLists the sub-keys are entries named by whoever configured them
// (a message entry of the logger, a quarantine, an update server, ...), and
// the program that reads such an entry takes the entry's own keys by name.
// Those programs take the names from the tables here, and `vtsafe conf load`
// checks a file's entries against the same tables, so that an entry name
// its reader would not take, or a key inside an entry that its reader never
// reads (a misspelling that would silently switch a setting off), is
// refused like any other key that no program reads.
//
// The same rows say which keys an entry needs to work at all (a plainlog
// entry its file, an alert entry a recipient): the plug-ins take their
// "required" options from them, and core/settings/entry_needs.h checks a
// tree against them for the load, the logger daemon and the console.
//
// And they say what each key's value leads a program running as root to:
// the registry keeps every such key root's, or its program checks the
// value where it uses it (the table of daemons/vtregd/regd_reach.cpp,
// which a test holds to these rows); a key whose name sounds as if it did
// (a "Template", a plug-in's name) says what it names instead.
//
// Names compare as the registry compares them: ASCII letters without regard
// to case, every other byte exactly. Header-only: the readers are daemons,
// logger plug-ins, the quarantine library and console plug-ins.
#pragma once

#include <vtux/liblog.h>

#include <strings.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace vt {

struct key_shape;

// What a key of an entry must hold for the entry to work: nothing; the key
// itself, whatever its value; a value that is not empty; at least one
// sub-key; at least one sub-key whose value is a yes word (member_on).
enum class key_need : uint8_t { none, key, value, member, member_on };

// What a key's value leads a program running as root to: nothing of
// root's; code that a program loads or runs, or where the code it installs
// comes from; a path that a daemon running as root writes, creates,
// removes, or reads and passes on; who is admitted.
enum class key_reach : uint8_t { nothing, code, root_path, admission };

// One key below a key or an entry, by its path below it ("LogRotate/Size");
// `below` says what lies below the key itself (null: nothing but the keys
// whose paths continue its own); `need` what the entry needs it to hold,
// and `lacking` what an entry without it lacks, in a few words; `reach`
// what its value leads root to, and `names_instead`, for a key whose name
// sounds as if it named code or a path, what it names instead.
struct shaped_key {
    const char *path;
    const key_shape *below = nullptr;
    key_need need = key_need::none;
    const char *lacking = nullptr;
    key_reach reach = key_reach::nothing;
    const char *names_instead = nullptr;
};

// What may lie below a key: keys of fixed names, and, where the sub-keys are
// entries named by the administrator, the rule of the entries' reader for
// their names and what each entry holds.
struct key_shape {
    std::span<const shaped_key> keys;
    bool (*entry_name)(std::string_view name) = nullptr; // null: no entries
    const key_shape *entry = nullptr;
};

// A key whose sub-keys are entries, and what lies below it; `reach` says
// what the name or value of an entry of any name leads root to.
struct entry_list {
    const char *key;
    const key_shape *shape;
    key_reach reach = key_reach::nothing;
};

// True when two names are one registry key's name.
inline bool same_key_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Whether a logger plug-in's key in a message entry switches the plug-in on
// for the entry, as the logger daemon reads it: a value beginning with "y"
// or "Y".
inline bool part_switched_on(std::string_view value)
{
    return !value.empty() && (value[0] == 'y' || value[0] == 'Y');
}

// Whether a member's value switches it on (a back end of a database
// entry): "y" or "yes", in any case.
inline bool member_on(std::string_view value)
{
    return same_key_name(value, "y") || same_key_name(value, "yes");
}

// A name the reader takes whatever it is (a user, an address, a server).
inline bool any_entry_name(std::string_view)
{
    return true;
}

// The logger's message entries: "source.kind", either part "*".
struct named_mask {
    const char *name;
    uint32_t mask;
};
inline constexpr named_mask kLogEntrySources[] = {
    {"vtmaild", LOG_SRC_VTMAILD},       {"vtfiled", LOG_SRC_VTFILED},
    {"vtlogd", LOG_SRC_VTLOGD},         {"vtscand", LOG_SRC_VTSCAND},
    {"vtmond", LOG_SRC_VTMOND},         {"vtuprad", LOG_SRC_VTUPRAD},
    {"vtsmtpd", LOG_SRC_VTSMTPD},       {"vtmilterd", LOG_SRC_VTMILTERD},
    {"vtsnmpd", LOG_SRC_VTSNMPD},       {"vtemagent", LOG_SRC_VTEMAGENT},
    {"vtemclient", LOG_SRC_VTEMCLIENT}, {"vtap", LOG_SRC_VTAP},
    {"vtradmind", LOG_SRC_VTRADMIND},   {"*", 0xFFFFFFFFu},
};
inline constexpr named_mask kLogEntryKinds[] = {
    {"info", LOG_MSG_INFO},         {"error", LOG_MSG_ERROR},
    {"debug", LOG_MSG_DEBUG},       {"virus", LOG_MSG_MALWARE},
    {"spam", LOG_MSG_SPAM},         {"cf", LOG_MSG_CONTENTFILTER},
    {"scanning", LOG_MSG_SCANNING}, {"newver", LOG_MSG_NEWVERSION},
    {"newpatch", LOG_MSG_NEWPATCH}, {"*", 0xFFFFFFFFu},
};

// The kind and source masks of a message entry's name, split at its first
// "."; false (and both 0) for a name the logger ignores.
inline bool log_entry_masks(std::string_view name, uint32_t *kinds, uint32_t *sources)
{
    *kinds = 0;
    *sources = 0;
    size_t dot = name.find('.');
    if (dot == std::string_view::npos)
        return false;
    uint32_t source = 0, kind = 0;
    for (const named_mask &s : kLogEntrySources)
        if (same_key_name(s.name, name.substr(0, dot)))
            source = s.mask;
    for (const named_mask &k : kLogEntryKinds)
        if (same_key_name(k.name, name.substr(dot + 1)))
            kind = k.mask;
    if (source == 0 || kind == 0)
        return false;
    *kinds = kind;
    *sources = source;
    return true;
}

inline bool log_entry_name(std::string_view name)
{
    uint32_t kinds, sources;
    return log_entry_masks(name, &kinds, &sources);
}

// An entry without keys of its own: its name (and value) is all.
inline constexpr key_shape kNoKeys{};
// Entries of any name, without keys of their own.
inline constexpr key_shape kNamedEntries{{}, any_entry_name, &kNoKeys};

// The logger plug-ins of the suite. Each plug-in's tables of options take
// their keys from here, in the plug-in's order of options: the keys of one
// message entry's configuration (<entry>/<plug-in>/<key>) and of the
// plug-in as a whole (GlobalPluginSettings/<plug-in>/<key>).
inline constexpr shaped_key kPlainlogEntryKeys[] = {
    {"Path", nullptr, key_need::value, "a file to write to", key_reach::root_path},
    {.path = "MsgTemplate", .names_instead = "the layout of each line, a text and not a file"},
    {"LogRotate"},
    {"LogRotate/Interval"},
    {"LogRotate/Size"},
    {"LogRotate/Entries"},
    {"LogRotate/Count"},
};
// An alert template is a file below TemplatePath, which vtlogd reads as
// root and mails out.
inline constexpr shaped_key kSmtpGlobalKeys[] = {
    {"TemplatePath", nullptr, key_need::key, "the setting of its templates' folder", key_reach::root_path},
    {.path = "TemplateFile", .reach = key_reach::root_path},
    {"Servers", &kNamedEntries, key_need::member, "a server to send through"},
    {"Timeout", nullptr, key_need::key, "the setting of its time-out"},
    {"MailFrom", nullptr, key_need::key, "the setting of its sender address"},
    {"AlertSender"},
    {.path = "SenderTemplate", .reach = key_reach::root_path},
    {"AlertReceivers"},
    {.path = "ReceiverTemplate", .reach = key_reach::root_path},
    {"AddCustomHeader"},
    {"HeaderName"},
    {"HeaderValue"},
};
inline constexpr shaped_key kSmtpEntryKeys[] = {
    {"DestEmails", &kNamedEntries, key_need::member, "a recipient"},
    {.path = "TemplateFile", .reach = key_reach::root_path},
    {"OverrideGlobalHeader"},
    {"HeaderName"},
    {"HeaderValue"},
};
// The database back ends of tablelog: the keys of one back end's settings
// (GlobalPluginSettings/tablelog/Backends/<back end>/<key>), its database
// file written as root.
inline constexpr shaped_key kTablelogSqliteKeys[] = {{.path = "Path", .reach = key_reach::root_path}};
inline constexpr key_shape kTablelogSqlite{kTablelogSqliteKeys};
inline constexpr shaped_key kTablelogBackendKeys[] = {
    {.path = "sqlite", .below = &kTablelogSqlite, .reach = key_reach::code}};
inline constexpr key_shape kTablelogBackends{kTablelogBackendKeys};
inline constexpr shaped_key kTablelogBackendNames[] = {
    {.path = "sqlite", .names_instead = "whether the entry writes to a back end that root's Backends loads"}};
inline constexpr key_shape kTablelogActiveBackends{kTablelogBackendNames};
inline constexpr shaped_key kTablelogGlobalKeys[] = {
    {"BackendPath", nullptr, key_need::value, "the folder of its back ends", key_reach::code},
    {"Backends", &kTablelogBackends, key_need::member, "a back end", key_reach::code},
};
inline constexpr shaped_key kTablelogEntryKeys[] = {
    {"ActiveBackends", &kTablelogActiveBackends, key_need::member_on, "a back end switched on", key_reach::nothing,
     "which of the back ends that root's Backends loads the entry writes to"},
};

inline constexpr key_shape kPlainlogEntry{kPlainlogEntryKeys};
inline constexpr key_shape kSmtpEntry{kSmtpEntryKeys};
inline constexpr key_shape kSmtpGlobal{kSmtpGlobalKeys};
inline constexpr key_shape kTablelogEntry{kTablelogEntryKeys};
inline constexpr key_shape kTablelogGlobal{kTablelogGlobalKeys};

// Below "/VTUX/LoggerDaemon": the plug-ins to load (each a file below
// Plugins/BasePath), a message entry's key per plug-in (vtem has no
// options), the plug-ins' own settings.
inline constexpr shaped_key kLoggerPluginNames[] = {
    {.path = "plainlog", .reach = key_reach::code},
    {.path = "smtp", .reach = key_reach::code},
    {.path = "tablelog", .reach = key_reach::code},
    {.path = "vtem", .reach = key_reach::code},
};
inline constexpr char kSwitchesPlugin[] = "whether the entry's lines go to a plug-in that vtlogd loads";
inline constexpr shaped_key kLogEntryPlugins[] = {
    {.path = "plainlog", .below = &kPlainlogEntry, .names_instead = kSwitchesPlugin},
    {.path = "smtp", .below = &kSmtpEntry, .names_instead = kSwitchesPlugin},
    {.path = "tablelog", .below = &kTablelogEntry, .names_instead = kSwitchesPlugin},
    {.path = "vtem", .names_instead = kSwitchesPlugin},
};
inline constexpr char kPluginSettings[] = "the plug-in's settings, whose keys say what they reach themselves";
inline constexpr shaped_key kLoggerPluginSettings[] = {
    {.path = "smtp", .below = &kSmtpGlobal, .names_instead = kPluginSettings},
    {.path = "tablelog", .below = &kTablelogGlobal, .names_instead = kPluginSettings},
};
inline constexpr key_shape kLogEntry{kLogEntryPlugins};

// One quarantine's limits (Quarantine/Directories/<name>/<key>), in the
// quarantine library's order, and the quarantines of the installation:
// "deferred" for the watchdog, "malware" and "spam" for the mail and file
// daemons, each the folder of its name below BasePath, written as root.
enum quarantine_limit_key { kQuarantineMaxEntries, kQuarantineMaxSize, kQuarantineTTL };
inline constexpr shaped_key kQuarantineLimitKeys[] = {{"MaxEntries"}, {"MaxSize"}, {"TTL"}};
inline constexpr key_shape kQuarantineLimits{kQuarantineLimitKeys};
inline constexpr shaped_key kQuarantineNames[] = {
    {.path = "malware", .below = &kQuarantineLimits, .reach = key_reach::root_path},
    {.path = "spam", .below = &kQuarantineLimits, .reach = key_reach::root_path},
    {.path = "deferred", .below = &kQuarantineLimits, .reach = key_reach::root_path},
};

// The update daemon's locations and servers (UpraDaemon/UpdateLocations/
// <name>/<key>, UpraDaemon/UpdateServers/<name>/<key>): whether a location
// installs what nobody signed, and the host the updates come from.
inline constexpr shaped_key kUpdateLocationKeys[] = {{.path = "AllowInsecureUpdate", .reach = key_reach::code}};
enum update_server_key {
    kServerHost,
    kServerOverrideEnabled,
    kServerOverrideHost,
    kServerOverrideUser,
    kServerOverridePassword,
    kServerOverrideDomain,
};
inline constexpr shaped_key kUpdateServerKeys[] = {
    {"Host", nullptr, key_need::value, "a host to download from", key_reach::code},
    {"ProxyOverride/Enabled"},
    {"ProxyOverride/Host"},
    {"ProxyOverride/User"},
    {"ProxyOverride/Password"},
    {"ProxyOverride/UserDomain"},
};
inline constexpr key_shape kUpdateLocation{kUpdateLocationKeys};
inline constexpr key_shape kUpdateServer{kUpdateServerKeys};

inline constexpr key_shape kLoggerPluginsShape{kLoggerPluginNames};
inline constexpr key_shape kLogEntriesShape{{}, log_entry_name, &kLogEntry};
inline constexpr key_shape kLoggerSettingsShape{kLoggerPluginSettings};
inline constexpr key_shape kQuarantinesShape{kQuarantineNames};
inline constexpr key_shape kUpdateLocationsShape{{}, any_entry_name, &kUpdateLocation};
inline constexpr key_shape kUpdateServersShape{{}, any_entry_name, &kUpdateServer};

// Every key below which entries are read, but the watchdog's table, which
// a settings file never holds. The registry's users and interfaces are
// names only (a user name or number, an interface, a remote user holding
// its password as its value); an update location's value is the folder
// vtuprad writes as root.
inline constexpr entry_list kEntryLists[] = {
    {"/VTUX/Registry/LocalUsers", &kNamedEntries, key_reach::admission},
    {"/VTUX/Registry/Interfaces", &kNamedEntries},
    {"/VTUX/Registry/RemoteUsers", &kNamedEntries, key_reach::admission},
    {"/VTUX/LoggerDaemon/Plugins/Enum", &kLoggerPluginsShape},
    {"/VTUX/LoggerDaemon/Config/Messages/Enum", &kLogEntriesShape},
    {"/VTUX/LoggerDaemon/Config/GlobalPluginSettings", &kLoggerSettingsShape},
    {"/VTUX/Quarantine/Directories", &kQuarantinesShape},
    {"/VTUX/UpraDaemon/UpdateLocations", &kUpdateLocationsShape, key_reach::root_path},
    {"/VTUX/UpraDaemon/UpdateServers", &kUpdateServersShape},
};

} // namespace vt
