// The text settings file's reader with every line form: no input may crash
// it, and what a load would make of a file writes out to a file that loads
// to the same keys and writes out the same again.
#include "console-plugins/conf/conf_file.h"
#include "console-plugins/conf/conf_merge.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The registry keys a load of the text into an empty registry makes; false
// when the text does not load.
bool load(const std::string &text, conf_list &registry)
{
    conf_list file;
    conf_parse_result r;
    if (conf_parse(text.data(), text.size(), file, &r) != 0 || r.unclosed_line != 0)
        return false;
    conf_prune(file);
    if (!conf_check_paths(file).empty())
        return false;
    merge_to_xml(file, registry);
    return true;
}

void unmark(conf_list &list)
{
    for (auto &n : list) {
        n->mark = CONF_MARK_NONE;
        n->visited = false;
        unmark(n->children);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    conf_list registry;
    if (!load(std::string(reinterpret_cast<const char *>(data), size), registry))
        return 0;
    unmark(registry);
    std::string first;
    if (conf_write_fresh(first, registry, "/f") != 0)
        return 0;
    // The written file loads back onto the same keys without a change ...
    conf_list file;
    conf_parse_result r;
    if (conf_parse(first.data(), first.size(), file, &r) != 0 || r.unclosed_line != 0)
        abort();
    conf_prune(file);
    merge_to_xml(file, registry);
    std::vector<conf_write> writes;
    conf_plan_writes(registry, "/VTUX", writes);
    if (!writes.empty())
        abort();
    // ... and what it loads to writes out the same text.
    conf_list again;
    if (!load(first, again))
        abort();
    unmark(again);
    std::string second;
    conf_write_fresh(second, again, "/f");
    if (second != first)
        abort();
    return 0;
}
