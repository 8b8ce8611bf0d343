// Lines of "versions.dat" and "patches.dat" of protocol 1 and of the versions
// list of protocol 2, as an update server sends them.
#include "webservices/update/update_records.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        vt_update::IndexLine parsed;
        if (vt_update::parse_versions_dat_line(line, parsed) == 0)
            (void)vt_update::safe_relative_path(parsed.path);
        vt_update::IndexLineV2 parsed2;
        if (vt_update::parse_versions_dat_line_v2(line, parsed2) == 0)
            (void)vt_update::safe_relative_path(parsed2.path);
        vt_update::PatchLine patch;
        (void)vt_update::parse_patch_line(line, patch);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return 0;
}
