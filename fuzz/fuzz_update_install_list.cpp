// The install lists "VTUpdateV1.xml" and "VTUpdateV2.xml" as found in the
// update cache.
#include "webservices/update/update_records.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<vt_update::ListedLocation> listed;
    (void)vt_update::parse_install_list(text, listed);
    std::vector<vt_update::ListedLocationV2> listed2;
    (void)vt_update::parse_install_list_v2(text, listed2);
    return 0;
}
