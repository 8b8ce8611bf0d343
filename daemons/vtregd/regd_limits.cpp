// What the registry daemon refuses before it changes its tree: writes of
// the root-only keys of regd_reach.cpp by anyone but root; and changes
// that would make the settings file larger than the store loads again.
#include "daemons/vtregd/regd.h"

#include "core/settings_store/xs_results.h"
#include "core/text/split.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::uint64_t g_tree_cost = 0;

// An upper bound of what the file writer spends on one key: its element
// lines, the escaped name and link, and the value either escaped or in
// base64 lines (whichever the writer picks, the larger is counted).
std::uint64_t key_cost(const char *name, const char *link, const char *value, uint32_t count, int depth)
{
    std::uint64_t escaped = count;
    for (uint32_t i = 0; i < count; i++) {
        switch (value[i]) {
        case '"':
            escaped += 5;
            break;
        case '&':
            escaped += 4;
            break;
        case '<':
        case '>':
            escaped += 3;
            break;
        case '\r':
            escaped += 4;
            break;
        default:
            break;
        }
    }
    std::uint64_t lines = (std::uint64_t{count} + 56) / 57;
    std::uint64_t base64 = (std::uint64_t{count} + 2) / 3 * 4 + lines * (static_cast<std::uint64_t>(depth) + 4);
    std::uint64_t cost = 200 + 4 * static_cast<std::uint64_t>(depth) + 6 * strlen(name) + std::max(escaped, base64);
    if (link != nullptr)
        cost += 16 + 6 * strlen(link);
    return cost;
}

std::uint64_t node_cost(const xmlnode *n, int depth)
{
    return key_cost(n->name, n->link, n->value, n->value_size - 1, depth);
}

int depth_of(const xmlnode *n)
{
    int d = 0;
    for (; n != nullptr && n->parent != nullptr; n = n->parent)
        d++;
    return d;
}

// The cost of a key and every key below it, without recursion.
std::uint64_t subtree_cost(const xmlnode *top)
{
    std::uint64_t sum = 0;
    int depth = depth_of(top);
    const xmlnode *n = top;
    while (n != nullptr) {
        sum += node_cost(n, depth);
        if (n->child != nullptr) {
            n = n->child;
            depth++;
            continue;
        }
        while (n != top && n->next == nullptr) {
            n = n->parent;
            depth--;
        }
        n = n == top ? nullptr : n->next;
    }
    return sum;
}

// Declaration, notice and the document element.
constexpr std::uint64_t kFileFrame = 1024;

std::vector<std::string> components(const std::string &path)
{
    return path.size() > 1 ? vt::split_all(path.substr(1), '/') : std::vector<std::string>();
}

} // namespace

bool regd_write_allowed(lipc_handle *server, lipc_connection *connection, const char *path, uint32_t type)
{
    if (server == nullptr || connection == nullptr)
        return true; // a request of the daemon's own making
    uint32_t uid = 0xFFFFFFFFu;
    if (lipc_ctl_nolock(server, LIPC_CTL_GET_PEER_UID, connection, &uid) != VT_OK)
        return false;
    if (uid == 0 || uid == geteuid())
        return true;
    return !regd_root_only(path, type);
}

void regd_count_tree(xs_store *tree)
{
    xmlnode *top = nullptr;
    g_tree_cost = xs_path_get(tree, "", &top) == 0 ? subtree_cost(top) : 0;
}

bool regd_set_fits(xs_store *tree, const xmlnode *key, const char *path, const char *value, uint32_t count)
{
    std::uint64_t added = 0;
    if (key != nullptr) {
        int depth = depth_of(key);
        std::uint64_t now = node_cost(key, depth);
        std::uint64_t then = key_cost(key->name, key->link, value, count, depth);
        if (then <= now)
            return true;
        added = then - now;
    } else {
        std::vector<std::string> parts = components(path);
        std::string prefix;
        for (size_t i = 0; i < parts.size(); i++) {
            prefix += "/" + parts[i];
            xmlnode *existing = nullptr;
            if (xs_path_get(tree, prefix.c_str(), &existing) == 0)
                continue;
            bool last = i + 1 == parts.size();
            added += key_cost(parts[i].c_str(), nullptr, last ? value : "", last ? count : 0, static_cast<int>(i) + 2);
        }
    }
    return g_tree_cost + added + kFileFrame <= static_cast<std::uint64_t>(XS_MAX_FILE_SIZE);
}

regd_cost_mark regd_mark_key(xs_store *tree, const xmlnode *key, const char *path)
{
    regd_cost_mark mark;
    if (key != nullptr) {
        mark.key = key;
        mark.before = node_cost(key, depth_of(key));
        return mark;
    }
    // Everything a change creates lies below the first missing key.
    xmlnode *node = nullptr;
    for (const std::string &part : components(path)) {
        mark.anchor += "/" + part;
        if (xs_path_get(tree, mark.anchor.c_str(), &node) != 0)
            break;
    }
    return mark;
}

void regd_settle_key(xs_store *tree, const regd_cost_mark &mark)
{
    std::uint64_t after = 0;
    if (mark.key != nullptr) {
        after = node_cost(mark.key, depth_of(mark.key));
    } else {
        xmlnode *node = nullptr;
        if (xs_path_get(tree, mark.anchor.c_str(), &node) != 0)
            return;
        after = subtree_cost(node);
    }
    g_tree_cost = g_tree_cost + after >= mark.before ? g_tree_cost + after - mark.before : 0;
}

void regd_forget_subtree(const xmlnode *top)
{
    std::uint64_t cost = subtree_cost(top);
    g_tree_cost = g_tree_cost >= cost ? g_tree_cost - cost : 0;
}

void regd_count_key(const xmlnode *node)
{
    g_tree_cost += node_cost(node, depth_of(node));
}
