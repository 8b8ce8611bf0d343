// "versions.id" documents as an update server sends them.
#include "webservices/update/update_records.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    vt_update::VersionsId id;
    (void)vt_update::parse_versions_id(text, size % 2 == 0, id);
    return 0;
}
