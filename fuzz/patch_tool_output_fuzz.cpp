// Feeds arbitrary output of the patching tool, cut into arbitrary pieces, to
// the line splitter of vtpatch_run_tool: every line passed on is at most one
// buffer long and holds no line break, and the splitter never crashes.
#include "scripting/patch/tool_output.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte picks the buffer size, the second the piece size.
    size_t max_line = 1 + data[0] % 64;
    size_t piece = 1 + data[1] % 32;
    data += 2;
    size -= 2;
    vt_patch::ToolOutput split(
        [&](const char *kind, const std::string &text) {
            if ((strcmp(kind, "msg") != 0 && strcmp(kind, "err") != 0) || text.size() > max_line ||
                text.find('\n') != std::string::npos || text.find('\r') != std::string::npos)
                abort();
            return true;
        },
        max_line);
    for (size_t at = 0; at < size; at += piece)
        split.feed(reinterpret_cast<const char *>(data) + at, size - at < piece ? size - at : piece);
    return 0;
}
