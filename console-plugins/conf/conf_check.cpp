// The whole-tree check of a load (see conf_check.h).
#include "console-plugins/conf/conf_check.h"
#include "console-plugins/conf/conf_merge.h"

#include <strings.h>

#include <cstring>
#include <set>
#include <string_view>

namespace {

// The entry of that name in the list that carries its sub-keys (the block
// of a name given both as a value line and as a block), or null.
const conf_node *entry_of(const conf_name_index &names, const std::string &name)
{
    const conf_node *found = names.find(name);
    if (found != nullptr && !found->is_block && found->twin != nullptr)
        return found->twin;
    return found;
}

// Where a file block lies in the tables of entries: below the key or entry
// whose shape is `shape`, at `prefix` within its keys of fixed names
// ("LogRotate/" below a plainlog configuration); no shape outside the keys
// of entries.
struct place {
    const vt::key_shape *shape = nullptr;
    std::string prefix;
};

bool starts_with_name(std::string_view path, std::string_view prefix)
{
    return path.size() > prefix.size() && path[prefix.size()] == '/' &&
           vt::same_key_name(path.substr(0, prefix.size()), prefix);
}

// Whether the reader of the entries takes `name` at `at`; `next` then
// says where its own sub-keys lie.
bool read_below(const place &at, const std::string &name, place *next)
{
    std::string path = at.prefix + name;
    bool read = false;
    for (const vt::shaped_key &k : at.shape->keys) {
        if (vt::same_key_name(k.path, path)) {
            if (k.below != nullptr) {
                *next = {k.below, ""};
                return true;
            }
            read = true;
        } else if (starts_with_name(k.path, path)) {
            read = true;
        }
    }
    if (read) {
        *next = {at.shape, path + "/"};
        return true;
    }
    if (at.prefix.empty() && at.shape->entry_name != nullptr && at.shape->entry_name(name)) {
        *next = {at.shape->entry, ""};
        return true;
    }
    return false;
}

const xmlnode *default_child(const xmlnode *parent, const std::string &name)
{
    xmlnode *child = nullptr;
    if (parent == nullptr || xmlnode_find_child(const_cast<xmlnode *>(parent), name.c_str(), &child) != 0)
        return nullptr;
    return child;
}

class Checker {
public:
    Checker(conf_tree_problems &out, std::span<const vt::entry_list> lists) : out_(out), lists_(lists) {}

    // Lists the unknown keys of one file block. `defaults` and `registry`
    // are the same key in the default file and the registry (null where
    // they lack it); `at` is where the block lies in the tables of entries.
    void unknown(const conf_list &file, const xmlnode *defaults, const conf_list *registry, const place &at,
                 const std::string &path)
    {
        conf_name_index held = registry != nullptr ? conf_name_index(*registry) : conf_name_index();
        for (const auto &entry : file) {
            const xmlnode *d = default_child(defaults, entry->name);
            const conf_node *r = registry != nullptr ? entry_of(held, entry->name) : nullptr;
            // A known key is named as the registry (or the default) spells it.
            std::string child = path + "/" + (r != nullptr ? r->name : d != nullptr ? d->name : entry->name);
            place next;
            bool read = at.shape != nullptr ? read_below(at, entry->name, &next) : list_at(child, &next);
            if (d == nullptr && r == nullptr && !read) {
                // Both lines of a name given twice are one key.
                if (reported_.insert(child).second)
                    out_.unknown.push_back(child);
                continue;
            }
            if (!entry->children.empty())
                unknown(entry->children, d, r != nullptr ? &r->children : nullptr, next, child);
        }
    }

    // Finds the first needed key below `defaults` that the file block lacks.
    bool needed(const xmlnode *defaults, const conf_list *file, const std::string &path)
    {
        conf_name_index names = file != nullptr ? conf_name_index(*file) : conf_name_index();
        for (const xmlnode *d = defaults->child; d != nullptr; d = d->next) {
            if (skipped(d->name))
                continue;
            std::string child = path + "/" + d->name;
            const conf_node *f = file != nullptr ? entry_of(names, d->name) : nullptr;
            const char *by = xmlnode_get_mark(d, XMLNODE_MARK_NEEDED);
            if (by != nullptr && f == nullptr) {
                out_.missing = child;
                out_.missing_by = by;
                return true;
            }
            if (d->child != nullptr && needed(d, f != nullptr ? &f->children : nullptr, child))
                return true;
        }
        return false;
    }

private:
    static bool skipped(const char *name)
    {
        for (const char *skip : conf_skip_names)
            if (strcasecmp(name, skip) == 0)
                return true;
        return false;
    }

    // Whether `path` is a key whose sub-keys are entries; `next` then
    // holds what lies below it.
    bool list_at(const std::string &path, place *next) const
    {
        for (const vt::entry_list &l : lists_)
            if (vt::same_key_name(l.key, path)) {
                *next = {l.shape, ""};
                return true;
            }
        return false;
    }

    conf_tree_problems &out_;
    std::span<const vt::entry_list> lists_;
    std::set<std::string> reported_;
};

// The value line and the block of the key at `path` ("/VTUX/..."), which
// are one node unless the file gives the name both ways; false when the
// file lacks the key.
bool find_key(const conf_list &tree, const std::string &path, const conf_node **value_line, const conf_node **block)
{
    const std::string top = "/VTUX";
    if (path.size() <= top.size() || !vt::same_key_name(std::string_view(path).substr(0, top.size()), top) ||
        path[top.size()] != '/')
        return false;
    const conf_list *list = &tree;
    const conf_node *node = nullptr;
    for (size_t from = top.size() + 1; from <= path.size();) {
        size_t end = path.find('/', from);
        if (end == std::string::npos)
            end = path.size();
        node = conf_name_index(*list).find(path.substr(from, end - from));
        if (node == nullptr)
            return false;
        *value_line = node->twin != nullptr && node->is_block ? node->twin : node;
        *block = node->twin != nullptr && !node->is_block ? node->twin : node;
        list = &(*block)->children;
        from = end + 1;
    }
    return node != nullptr;
}

} // namespace

conf_tree_view::held conf_tree_view::value(const std::string &path, std::string *value) const
{
    const conf_node *line = nullptr, *block = nullptr;
    if (!find_key(tree_, path, &line, &block))
        return held::absent;
    *value = line->value.present ? line->value.bytes : "";
    return held::present;
}

bool conf_tree_view::children(const std::string &path, std::vector<std::string> *names) const
{
    names->clear();
    const conf_node *line = nullptr, *block = nullptr;
    if (find_key(tree_, path, &line, &block))
        for (const auto &child : block->children)
            if (child->twin == nullptr || child->is_block) // a name given twice is one key
                names->push_back(child->name);
    return true;
}

conf_tree_problems conf_check_tree(const conf_list &file, const xmlnode *defaults, const conf_list &registry,
                                   std::span<const vt::entry_list> lists)
{
    conf_tree_problems problems;
    Checker checker(problems, lists);
    checker.unknown(file, defaults, &registry, place(), "/VTUX");
    if (defaults != nullptr)
        checker.needed(defaults, &file, "/VTUX");
    problems.lacking = vt::entry_faults(conf_tree_view(file));
    // A needed key the default file marks is told once, as missing.
    std::erase_if(problems.lacking, [&](const vt::entry_fault &f) {
        return vt::same_key_name(f.part + "/" + f.key->path, problems.missing);
    });
    return problems;
}
