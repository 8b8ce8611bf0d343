// The install list "VTUpdateV1.xml" as found in the update cache.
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
    return 0;
}
