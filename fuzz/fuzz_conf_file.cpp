// The text settings file's reader with every line form: no input may crash
// it, and whatever it reads must write out and read back to the same text.
#include "console-plugins/conf/conf_file.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    conf_list tree;
    conf_parse_result r;
    if (conf_parse(reinterpret_cast<const char *>(data), size, tree, &r) != 0)
        return 0;
    std::string first;
    if (conf_write_fresh(first, tree, "/f") != 0)
        return 0;
    conf_list again;
    if (conf_parse(first.data(), first.size(), again, &r) != 0)
        abort();
    std::string second;
    conf_write_fresh(second, again, "/f");
    if (second != first)
        abort();
    return 0;
}
