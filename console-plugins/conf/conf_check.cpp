// The whole-tree check of a load (see conf_check.h).
#include "console-plugins/conf/conf_check.h"
#include "console-plugins/conf/conf_merge.h"

#include <strings.h>

#include <cstring>
#include <set>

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

bool any_subkeys(const xmlnode *node)
{
    const char *mark = xmlnode_get_mark(node, XMLNODE_MARK_SUBKEYS);
    return mark != nullptr && strcmp(mark, "any") == 0;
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
    explicit Checker(conf_tree_problems &out) : out_(out) {}

    // Lists the unknown keys of one file block. `defaults` and `registry`
    // are the same key in the default file and the registry (null where
    // they lack it); `open` says that a key above allows any name.
    void unknown(const conf_list &file, const xmlnode *defaults, const conf_list *registry, bool open,
                 const std::string &path)
    {
        conf_name_index held = registry != nullptr ? conf_name_index(*registry) : conf_name_index();
        for (const auto &entry : file) {
            const xmlnode *d = default_child(defaults, entry->name);
            const conf_node *r = registry != nullptr ? entry_of(held, entry->name) : nullptr;
            // A known key is named as the registry (or the default) spells it.
            std::string child = path + "/" + (r != nullptr ? r->name : d != nullptr ? d->name : entry->name);
            if (!open && d == nullptr && r == nullptr) {
                // Both lines of a name given twice are one key.
                if (reported_.insert(child).second)
                    out_.unknown.push_back(child);
                continue;
            }
            if (!entry->children.empty())
                unknown(entry->children, d, r != nullptr ? &r->children : nullptr, open || (d && any_subkeys(d)),
                        child);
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

    conf_tree_problems &out_;
    std::set<std::string> reported_;
};

} // namespace

conf_tree_problems conf_check_tree(const conf_list &file, const xmlnode *defaults, const conf_list &registry)
{
    conf_tree_problems problems;
    Checker checker(problems);
    checker.unknown(file, defaults, &registry, false, "/VTUX");
    if (defaults != nullptr)
        checker.needed(defaults, &file, "/VTUX");
    return problems;
}
