// Stand-in for the mail-group library: an in-memory group tree that
// vtgmplugin_load_vtgm reads from "vtgm.groups" beside the library file and
// vtgmplugin_write_group saves back whole (temporary file and rename);
// removing a group and changing its priority save at once.
//
// File lines (tab-separated, with \t, \n and \\ escaped):
//   group <name> <priority>
//   criteria <criterion> <value>     (of the group above)
//   setting <key> <value>            (of the group above)
// A file "vtgm.fail" beside the library names entry points (one a line)
// that fail from the next load on, and "null-records" makes
// vtgm_add_group_ex and vtgm_add_criteria return NULL.
//
// vtgm_add_setting saves the groups at once, so that a test reads back what
// another process stored. The members of a group are its "Recipients"
// criteria. vtgm_set_input and vtgm_set_output name another groups file to
// read and write than the one beside the library.
#include <vtux/vtgm.h>

#include <dlfcn.h>
#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Criterion {
    vtgm_criteria node{};
    std::string name;
    std::string value;
};

struct Group {
    vtgm_group record{};
    std::string name;
    // Criterion name (lower case) -> its nodes in order.
    std::map<std::string, std::list<Criterion>> criteria;
    std::vector<std::pair<std::string, std::string>> settings;

    // Links the records to the texts and the nodes to each other; a value
    // a user changed in place stays as it is.
    void publish()
    {
        record.name = name.c_str();
        for (auto &kind : criteria) {
            vtgm_criteria *next = nullptr;
            for (auto it = kind.second.rbegin(); it != kind.second.rend(); ++it) {
                if (it->node.name == nullptr) {
                    it->node.name = it->name.c_str();
                    it->node.value = it->value.c_str();
                }
                it->node.next = next;
                next = &it->node;
            }
        }
    }
};

std::list<Group> g_groups;
std::vector<vtgm_group *> g_pointers;
std::set<std::string> g_failing;
bool g_loaded = false;

std::string g_input, g_output; // other groups files, when set
int g_last_error = 0;
std::string g_last_error_text;

int fail_with(int code, const std::string &text)
{
    g_last_error = code;
    g_last_error_text = text;
    return code;
}

// The library's own file is the one /proc/self/maps names for the mapping
// that holds this function: hosts load it from a checked descriptor
// ("/proc/self/fd/N"), a name that says nothing of where the file lies.
std::string beside_library(const char *name)
{
    const auto here = reinterpret_cast<uintptr_t>(&beside_library);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    std::string path;
    while (path.empty() && std::getline(maps, line)) {
        unsigned long long from = 0, to = 0;
        int consumed = 0;
        if (sscanf(line.c_str(), "%llx-%llx %*s %*s %*s %*s %n", &from, &to, &consumed) < 2 || here < from ||
            here >= to)
            continue;
        path = line.substr(static_cast<size_t>(consumed));
    }
    return path.substr(0, path.rfind('/') + 1) + name;
}

bool fails(const char *entry)
{
    return g_failing.count(entry) != 0;
}

std::string lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
    }
    return out;
}

Group *find(const char *name)
{
    for (Group &g : g_groups)
        if (name != nullptr && strcasecmp(g.name.c_str(), name) == 0)
            return &g;
    return nullptr;
}

Group *owner(vtgm_group *record)
{
    for (Group &g : g_groups)
        if (&g.record == record)
            return &g;
    return nullptr;
}

int save()
{
    std::string path = g_output.empty() ? beside_library("vtgm.groups") : g_output;
    std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        for (const Group &g : g_groups) {
            out << "group\t" << escape(g.name) << "\t" << g.record.priority << "\n";
            for (const auto &kind : g.criteria)
                for (const Criterion &c : kind.second)
                    if (c.node.value != nullptr && c.node.value[0] != '\0')
                        out << "criteria\t" << escape(c.name) << "\t" << escape(c.node.value) << "\n";
            for (const auto &s : g.settings)
                out << "setting\t" << escape(s.first) << "\t" << escape(s.second) << "\n";
        }
        if (!out.flush())
            return -1;
    }
    return rename(temp.c_str(), path.c_str()) == 0 ? 0 : -1;
}

Criterion &add_criterion(Group &g, const std::string &name, const std::string &value)
{
    auto &nodes = g.criteria[lower(name)];
    nodes.push_back(Criterion{{}, name, value});
    g.publish();
    return nodes.back();
}

} // namespace

extern "C" {

vtgm_group *vtgm_get_root_group(void)
{
    return nullptr;
}

// The first call after loading: reads which entry points are to fail.
int vtgm_set(int option, void *)
{
    g_failing.clear();
    std::ifstream control(beside_library("vtgm.fail"));
    std::string line;
    while (std::getline(control, line))
        g_failing.insert(line);
    return fails("vtgm_set") || option != 3 ? -1 : 0;
}

int vtgmplugin_load(void)
{
    return fails("vtgmplugin_load") ? -1 : 0;
}

int vtgmplugin_unload(void)
{
    g_groups.clear();
    g_pointers.clear();
    g_loaded = false;
    return 0;
}

int vtgmplugin_load_vtgm(void)
{
    if (fails("vtgmplugin_load_vtgm"))
        return -1;
    g_groups.clear();
    std::ifstream in(g_input.empty() ? beside_library("vtgm.groups") : g_input);
    std::string line;
    Group *current = nullptr;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        std::string part;
        while (std::getline(fields, part, '\t'))
            f.push_back(unescape(part));
        if (f.size() == 3 && f[0] == "group") {
            g_groups.emplace_back();
            current = &g_groups.back();
            current->name = f[1];
            current->record.priority = atoi(f[2].c_str());
        } else if (f.size() == 3 && current != nullptr && f[0] == "criteria") {
            add_criterion(*current, f[1], f[2]);
        } else if (f.size() == 3 && current != nullptr && f[0] == "setting") {
            current->settings.emplace_back(f[1], f[2]);
        }
    }
    for (Group &g : g_groups)
        g.publish();
    g_loaded = true;
    return 0;
}

int vtgm_get_groups(vtgm_group_list *list)
{
    if (fails("vtgm_get_groups") || list == nullptr)
        return -1;
    g_pointers.clear();
    for (Group &g : g_groups)
        g_pointers.push_back(&g.record);
    list->groups = g_pointers.data();
    list->count = static_cast<intptr_t>(g_pointers.size());
    return 0;
}

int vtgm_get_group(int, const char *name, vtgm_group **group)
{
    Group *g = find(name);
    if (fails("vtgm_get_group") || g == nullptr)
        return 2; // no such group
    *group = &g->record;
    return 0;
}

vtgm_group *vtgm_add_group_ex(int, const char *name, int priority, const char *description)
{
    if (fails("null-records") || name == nullptr || find(name) != nullptr)
        return nullptr;
    g_groups.emplace_back();
    Group &g = g_groups.back();
    g.name = name;
    g.record.priority = priority;
    if (description != nullptr && description[0] != '\0')
        add_criterion(g, "Description", description);
    g.publish();
    return &g.record;
}

int vtgm_group_remove(const char *name)
{
    for (auto it = g_groups.begin(); it != g_groups.end(); ++it)
        if (strcasecmp(it->name.c_str(), name) == 0) {
            g_groups.erase(it);
            return save();
        }
    return 2;
}

vtgm_criteria *vtgm_add_criteria(vtgm_group *group, const char *criterion, const char *value)
{
    Group *g = owner(group);
    if (fails("null-records") || g == nullptr || criterion == nullptr || value == nullptr)
        return nullptr;
    return &add_criterion(*g, criterion, value).node;
}

int vtgm_get_criteria(vtgm_group *group, const char *criterion, vtgm_criteria **list)
{
    Group *g = owner(group);
    if (fails("vtgm_get_criteria") || g == nullptr || criterion == nullptr)
        return 3;
    auto it = g->criteria.find(lower(criterion));
    *list = it == g->criteria.end() || it->second.empty() ? nullptr : &it->second.front().node;
    return 0;
}

int vtgm_group_priority(const char *name, const char *priority)
{
    Group *g = find(name);
    if (g == nullptr)
        return 2;
    g->record.priority = atoi(priority);
    return save();
}

int vtgmplugin_write_group(vtgm_group *group)
{
    if (fails("vtgmplugin_write_group") || owner(group) == nullptr)
        return -1;
    return save();
}

int vtgm_get_setting(vtgm_group *group, const char *section, const char *key, char *buffer, size_t size)
{
    Group *g = owner(group);
    if (g == nullptr || key == nullptr || buffer == nullptr || size == 0)
        return -1;
    std::string path = section != nullptr ? std::string(section) + "/" + key : key;
    for (const auto &s : g->settings)
        if (s.first == path) {
            snprintf(buffer, size, "%s", s.second.c_str());
            return 0;
        }
    return 2;
}

int vtgm_add_setting(vtgm_group *group, const char *key, const char *value)
{
    Group *g = owner(group);
    if (fails("vtgm_add_setting") || g == nullptr || key == nullptr || value == nullptr)
        return -1;
    bool found = false;
    for (auto &s : g->settings)
        if (s.first == key) {
            s.second = value;
            found = true;
        }
    if (!found)
        g->settings.emplace_back(key, value);
    return save();
}

// The entry points below complete the library's interface; the system
// resolves them when it loads the library and calls none of them.

int vtgmplugin_unload_vtgm(void)
{
    g_groups.clear();
    g_pointers.clear();
    return 0;
}

int vtgm_set_input(const char *path)
{
    g_input = path != nullptr ? path : "";
    return 0;
}

int vtgm_set_output(const char *path)
{
    g_output = path != nullptr ? path : "";
    return 0;
}

int vtgm_get_last_error(void)
{
    return g_last_error;
}

const char *vtgm_get_last_error_ptr(void)
{
    return g_last_error_text.c_str();
}

#ifndef VTGM_LACKS_AN_ENTRY_POINT
int vtgm_search_group_by_name(const char *part, vtgm_group **group)
{
    for (Group &g : g_groups)
        if (part != nullptr && group != nullptr && lower(g.name).find(lower(part)) != std::string::npos) {
            *group = &g.record;
            return 0;
        }
    return fail_with(2, "no group found");
}
#endif

// Members joined with ';' into the buffer.
int vtgm_group_list_members(const char *name, char *buffer, size_t size)
{
    Group *g = find(name);
    if (g == nullptr || buffer == nullptr || size == 0)
        return fail_with(2, "no such group");
    std::string list;
    for (const Criterion &c : g->criteria["recipients"])
        if (c.node.value != nullptr && c.node.value[0] != '\0') {
            if (!list.empty())
                list += ';';
            list += c.node.value;
        }
    if (list.size() >= size)
        return fail_with(-1, "buffer too small");
    memcpy(buffer, list.c_str(), list.size() + 1);
    return 0;
}

// The group's lines as the groups file holds them.
int vtgm_group_dump(const char *name, FILE *out)
{
    Group *g = find(name);
    if (g == nullptr || out == nullptr)
        return fail_with(2, "no such group");
    fprintf(out, "group\t%s\t%ld\n", escape(g->name).c_str(), static_cast<long>(g->record.priority));
    for (const auto &kind : g->criteria)
        for (const Criterion &c : kind.second)
            fprintf(out, "criteria\t%s\t%s\n", escape(c.name).c_str(), escape(c.value).c_str());
    for (const auto &s : g->settings)
        fprintf(out, "setting\t%s\t%s\n", escape(s.first).c_str(), escape(s.second).c_str());
    return 0;
}

int vtgm_group_add_members(const char *name, const char *members)
{
    Group *g = find(name);
    if (g == nullptr || members == nullptr)
        return fail_with(2, "no such group");
    std::stringstream list(members);
    std::string member;
    while (std::getline(list, member, ';'))
        if (!member.empty())
            add_criterion(*g, "Recipients", member);
    return save();
}

int vtgm_group_remove_members(const char *name, const char *members)
{
    Group *g = find(name);
    if (g == nullptr || members == nullptr)
        return fail_with(2, "no such group");
    std::stringstream list(members);
    std::string member;
    auto &nodes = g->criteria["recipients"];
    while (std::getline(list, member, ';'))
        nodes.remove_if([&](const Criterion &c) { return c.value == member; });
    g->publish();
    return save();
}

// The name of the first group that has the member.
int vtgm_group_locate_member(const char *member, char *group, size_t size)
{
    for (Group &g : g_groups)
        for (const Criterion &c : g.criteria["recipients"])
            if (member != nullptr && c.value == member && group != nullptr && g.name.size() < size) {
                memcpy(group, g.name.c_str(), g.name.size() + 1);
                return 0;
            }
    return fail_with(2, "no group has the member");
}

// A new group at a place of the list (past the end: at the end).
vtgm_group *_vtgm_group_insert(int position, const char *name)
{
    if (name == nullptr || find(name) != nullptr)
        return nullptr;
    auto at = g_groups.begin();
    for (int i = 0; i < position && at != g_groups.end(); ++i)
        ++at;
    Group &g = *g_groups.emplace(at);
    g.name = name;
    g.publish();
    return &g.record;
}

vtgm_group *_vtgm_group_append(const char *name)
{
    return _vtgm_group_insert(static_cast<int>(g_groups.size()), name);
}

int vtgm_group_description(const char *name, const char *description)
{
    Group *g = find(name);
    if (g == nullptr || description == nullptr)
        return fail_with(2, "no such group");
    g->criteria["description"].clear();
    add_criterion(*g, "Description", description);
    return save();
}

int vtgm_group_setting(const char *name, const char *key, const char *value)
{
    Group *g = find(name);
    if (g == nullptr)
        return fail_with(2, "no such group");
    return vtgm_add_setting(&g->record, key, value);
}

// 1 without members, 0 with, 2 for no such group.
int vtgm_group_is_empty(const char *name)
{
    Group *g = find(name);
    if (g == nullptr)
        return fail_with(2, "no such group");
    for (const Criterion &c : g->criteria["recipients"])
        if (!c.value.empty())
            return 0;
    return 1;
}

int vtgm_group_rename(const char *name, const char *new_name)
{
    Group *g = find(name);
    if (g == nullptr || new_name == nullptr)
        return fail_with(2, "no such group");
    if (find(new_name) != nullptr)
        return fail_with(3, "the new name is taken");
    g->name = new_name;
    g->publish();
    return save();
}

} // extern "C"
