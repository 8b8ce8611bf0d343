// Rule-file lines: any bytes, parsed as one line with and without a
// requested group; a rule that comes out is written back as its action text.
#include <vtux/libcf.h>

#include "protection/contentfilter/cf_internal.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int flags = data[0] & CF_LOAD_SKIP_OTHER_GROUPS;
    const char *line = reinterpret_cast<const char *>(data + 1);
    for (const char *group : {static_cast<const char *>(nullptr), "strict"}) {
        libcf_rule *r = cf::parse_line(line, size - 1, group, flags);
        if (r != nullptr) {
            libcf_rule_action_str2(r);
            char buffer[64];
            libcf_rule_replace_message2(r, "\r\n", buffer, sizeof buffer);
            libcf_unload(r);
        }
    }
    return 0;
}
