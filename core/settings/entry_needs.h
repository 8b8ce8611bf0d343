// Whether the entries in use are whole: an entry that lacks a key its
// reader needs to work (a plainlog entry its file, an alert entry a
// recipient, the alert plug-in a server) writes nothing, and nothing else
// says so. The keys and what each must hold are the rows of
// core/settings/entry_keys.h (shaped_key::need); this table says where the
// parts of entries that need them lie and when a part is in use, and
// entry_faults finds every part in use that lacks one.
//
// `vtsafe conf load` refuses a file with such an entry, vtlogd reports each
// at its start and every reload, and the logger console shows it with the
// entry's status. A registry write that leaves an entry so is not refused:
// root and the group may switch a part off by removing what it needs.
#pragma once

#include "core/registry/xreg_owners.h"
#include "core/settings/entry_keys.h"

#include <vtux/gettext.h>
#include <vtux/xreg.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// One part of the entries of a list that works only when its keys hold
// what they need: below `list`, each entry its reader takes (or only the
// one named `entry`), and below it the part's key `part` (null: the entry
// itself) with the keys of `shape`. A part is in use while the logger
// plug-in `plugin` (when named) is listed below kLoggerPluginsKey and,
// when `switched`, while its own value switches it on (part_switched_on);
// otherwise whenever it is there (an entry named by `entry` counts as
// there while its plug-in is listed, since its plug-in then reads it).
struct entry_part {
    const char *list;
    const char *entry;
    const char *part;
    const key_shape *shape;
    const char *plugin;
    bool switched;
    const char *reader;
};

inline constexpr const char kLoggerPluginsKey[] = "/VTUX/LoggerDaemon/Plugins/Enum";
inline constexpr const char kLogEntriesKey[] = "/VTUX/LoggerDaemon/Config/Messages/Enum";
inline constexpr const char kLoggerSettingsKey[] = "/VTUX/LoggerDaemon/Config/GlobalPluginSettings";

inline constexpr entry_part kEntryParts[] = {
    {kLogEntriesKey, nullptr, "plainlog", &kPlainlogEntry, "plainlog", true, "vtlogd"},
    {kLogEntriesKey, nullptr, "smtp", &kSmtpEntry, "smtp", true, "vtlogd"},
    {kLogEntriesKey, nullptr, "tablelog", &kTablelogEntry, "tablelog", true, "vtlogd"},
    {kLoggerSettingsKey, "smtp", nullptr, &kSmtpGlobal, "smtp", false, "vtlogd"},
    {kLoggerSettingsKey, "tablelog", nullptr, &kTablelogGlobal, "tablelog", false, "vtlogd"},
    {"/VTUX/UpraDaemon/UpdateServers", nullptr, nullptr, &kUpdateServer, nullptr, false, "vtuprad"},
};

// A settings tree as the check reads it, by full key paths ("/VTUX/...").
class settings_view {
public:
    virtual ~settings_view() = default;
    enum class held { absent, present, unknown };
    // Whether the key is there, its value into `value` when it is; unknown
    // when it could not be read.
    virtual held value(const std::string &path, std::string *value) const = 0;
    // The names of its sub-keys (none when it is absent); false when they
    // could not be read.
    virtual bool children(const std::string &path, std::vector<std::string> *names) const = 0;
};

// The registry of the process's registry client (libxreg_init) as a
// settings_view: one request per key read.
class registry_view final : public settings_view {
public:
    held value(const std::string &path, std::string *value) const override
    {
        char *text = nullptr;
        int rc = xreg_get_string2(path.c_str(), &text);
        if (rc == XREG_ENOKEY)
            return held::absent;
        if (rc == XREG_ETYPE) {
            value->assign(1, '?'); // a binary value is no empty one
            return held::present;
        }
        if (rc != 0)
            return held::unknown;
        *value = text != nullptr ? text : "";
        free(text);
        return held::present;
    }
    bool children(const std::string &path, std::vector<std::string> *names) const override
    {
        names->clear();
        xreg_enum_ptr en;
        int rc = xreg_enum_open(path.c_str(), out(en));
        if (rc == XREG_ENOKEY)
            return true;
        if (rc != 0)
            return false;
        xreg_enum_entry *e = nullptr;
        while ((rc = xreg_enum_read(en.get(), &e)) == 0)
            names->emplace_back(e->name);
        return rc == XREG_ENOMORE;
    }
};

// A part in use that lacks what a key of its shape must hold.
struct entry_fault {
    const entry_part *where = nullptr;
    std::string entry; // the entry's name below where->list
    std::string part;  // the part's key ("/VTUX/.../Enum/*.error/plainlog")
    const shaped_key *key = nullptr;
    bool present = false; // the key is there, but holds too little

    // "lacks a file to write to (its key 'Path' is missing)".
    std::string describe() const
    {
        const char *state = !present                           ? VT_("is missing")
                            : key->need == key_need::value     ? VT_("is empty")
                            : key->need == key_need::member    ? VT_("has no sub-key")
                            : key->need == key_need::member_on ? VT_("switches no sub-key on")
                                                               : VT_("is missing");
        char text[512];
        snprintf(text, sizeof text, VT_("lacks %s (its key '%s' %s)"), VT_(key->lacking), key->path, state);
        return text;
    }
};

namespace entry_needs_detail {

inline bool listed(const settings_view &tree, const char *plugin)
{
    std::string ignored;
    return tree.value(std::string(kLoggerPluginsKey) + "/" + plugin, &ignored) != settings_view::held::absent;
}

// The entry names below a list that its reader takes.
inline std::vector<std::string> entries_of(const settings_view &tree, const entry_part &part)
{
    if (part.entry != nullptr)
        return {part.entry};
    std::vector<std::string> names;
    if (!tree.children(part.list, &names))
        return {};
    for (const entry_list &l : kEntryLists)
        if (same_key_name(l.key, part.list) && l.shape->entry_name != nullptr)
            std::erase_if(names, [&](const std::string &n) { return !l.shape->entry_name(n); });
    return names;
}

inline std::string part_key(const entry_part &part, const std::string &entry)
{
    std::string key = std::string(part.list) + "/" + entry;
    return part.part != nullptr ? key + "/" + part.part : key;
}

// Whether the part of `entry` is in use.
inline bool in_use(const settings_view &tree, const entry_part &part, const std::string &entry)
{
    if (part.plugin != nullptr && !listed(tree, part.plugin))
        return false;
    std::string value;
    settings_view::held held = tree.value(part_key(part, entry), &value);
    if (part.switched)
        return held == settings_view::held::present && part_switched_on(value);
    return held != settings_view::held::absent || part.entry != nullptr;
}

// Whether the key at `path` holds what `need` asks; `present` says
// whether it is there.
inline bool holds(const settings_view &tree, const std::string &path, key_need need, bool *present)
{
    std::string value;
    settings_view::held held = tree.value(path, &value);
    *present = held != settings_view::held::absent;
    if (held == settings_view::held::unknown)
        return true;
    if (held == settings_view::held::absent)
        return need == key_need::none;
    switch (need) {
    case key_need::none:
    case key_need::key:
        return true;
    case key_need::value:
        return !value.empty();
    case key_need::member:
    case key_need::member_on: {
        std::vector<std::string> names;
        if (!tree.children(path, &names))
            return true;
        if (need == key_need::member)
            return !names.empty();
        for (const std::string &n : names) {
            std::string v;
            if (tree.value(path + "/" + n, &v) != settings_view::held::absent && member_on(v))
                return true;
        }
        return false;
    }
    }
    return true;
}

} // namespace entry_needs_detail

// What the entry `entry` of `part` lacks, whether it is in use or not.
inline std::vector<entry_fault> entry_part_faults(const settings_view &tree, const entry_part &part,
                                                  const std::string &entry)
{
    std::vector<entry_fault> faults;
    std::string key = entry_needs_detail::part_key(part, entry);
    for (const shaped_key &k : part.shape->keys) {
        bool present = false;
        if (k.need != key_need::none && !entry_needs_detail::holds(tree, key + "/" + k.path, k.need, &present))
            faults.push_back({&part, entry, key, &k, present});
    }
    return faults;
}

// Every part in use (of the parts `reader` reads, or of all with an empty
// `reader`) that lacks something, in the table's order and the tree's order
// of entries. What could not be read counts as holding what it needs.
inline std::vector<entry_fault> entry_faults(const settings_view &tree, std::string_view reader = {})
{
    std::vector<entry_fault> faults;
    for (const entry_part &part : kEntryParts) {
        if (!reader.empty() && reader != part.reader)
            continue;
        for (const std::string &entry : entry_needs_detail::entries_of(tree, part)) {
            if (!entry_needs_detail::in_use(tree, part, entry))
                continue;
            for (entry_fault &f : entry_part_faults(tree, part, entry))
                faults.push_back(std::move(f));
        }
    }
    return faults;
}

// Whether entry_faults tells that the part at `part_key` (the full key of a
// plug-in's part of a message entry, or of a plug-in's own settings) lacks
// its key `key` when that is missing: its reader then need not say so too.
inline bool missing_key_told(std::string_view part_key, std::string_view key)
{
    for (const entry_part &part : kEntryParts) {
        const std::string_view list = part.list;
        if (part_key.size() <= list.size() + 1 || !same_key_name(part_key.substr(0, list.size()), list) ||
            part_key[list.size()] != '/')
            continue;
        const std::string_view rest = part_key.substr(list.size() + 1);
        const size_t slash = rest.find('/');
        const std::string_view entry = rest.substr(0, slash);
        const std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if ((part.entry != nullptr && !same_key_name(part.entry, entry)) ||
            (part.part == nullptr ? !tail.empty() : !same_key_name(part.part, tail)))
            continue;
        for (const shaped_key &k : part.shape->keys)
            if (k.need != key_need::none && same_key_name(k.path, key))
                return true;
    }
    return false;
}

// The part of the logger plug-in `plugin` in a message entry (`settings`:
// the part of its own settings instead); null when the table has none.
inline const entry_part *logger_part(std::string_view plugin, bool settings = false)
{
    for (const entry_part &part : kEntryParts) {
        const char *name = settings ? part.entry : part.part;
        bool place = same_key_name(part.list, settings ? kLoggerSettingsKey : kLogEntriesKey);
        if (place && name != nullptr && same_key_name(name, plugin))
            return &part;
    }
    return nullptr;
}

} // namespace vt
