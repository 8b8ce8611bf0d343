// A registry whose every 20th save leaves out the key written last.
#include "core/base/test_hooks.h"

#include <vtux/xmlnode.h>
#include <vtux/xsettings.h>

#include <mutex>
#include <string>

namespace vt::hook {
inline namespace hooked {

namespace {

std::mutex g_mutex;
std::string g_newest; // the key written last

} // namespace

bool registry_write_lost(const char *path)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_newest = path;
    return false;
}

int registry_save(xs_store *tree, const std::function<int()> &save)
{
    static unsigned saves = 0;
    xmlnode *newest = nullptr, *parent = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (++saves % 20 == 0 && !g_newest.empty() && xs_path_get(tree, g_newest.c_str(), &newest) == 0 &&
            newest->parent != nullptr) {
            parent = newest->parent;
            xmlnode_unlink(newest);
        }
    }
    const int rc = save();
    if (parent != nullptr)
        xmlnode_add_child(parent, newest);
    return rc;
}

} // namespace hooked
} // namespace vt::hook
