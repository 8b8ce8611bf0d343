// Feeds arbitrary bytes to the settings-file loader; whatever loads must save
// and load again to the same tree.
#include <vtux/xsettings.h>

#include "fuzz/memory_folder.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string dump(xmlnode *root)
{
    std::string out;
    xmlnode_recurse_tree(root, [](xmlnode *n, void *u) {
        auto *o = static_cast<std::string *>(u);
        *o += n->name;
        *o += '\x01';
        o->append(n->value, n->value_size - 1);
        *o += (n->flags & XMLNODE_FLAG_BLOB) ? "\x02" : "\x03";
        *o += n->child ? "(" : ")";
        return 0;
    }, &out);
    return out;
}

const std::string &scratch_dir()
{
    static const std::string dir = MemoryScratchFolder("vt-fuzz-xs");
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfd_create("settings", 0);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    xs_store *store = xs_alloc();
    // The path names a folder that does not exist, so links never resolve.
    int rc = xs_load_from_fd(store, fd, 1, "/nonexistent-vt-fuzz/vtsettings.xml");
    close(fd);
    if (rc == 0) {
        // Drop links: their targets cannot exist here.
        xmlnode_recurse_tree(store->root, [](xmlnode *n, void *) {
            free(n->link);
            n->link = nullptr;
            return 0;
        }, nullptr);
        std::string file = scratch_dir() + "/vtsettings.xml";
        if (xs_save_to_file(store, file.c_str()) == 0) {
            xs_store *again = xs_alloc();
            if (xs_load_from_file(again, file.c_str(), 1) != 0 || dump(again->root) != dump(store->root))
                abort();
            xs_free(again);
        }
    }
    xs_free(store);
    return 0;
}
