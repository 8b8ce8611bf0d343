// Item metadata streams and item files as read from a quarantine.
#include "protection/quarantine/quar_internal.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lq_filedata *set = lq_filedata_fromstream(data, static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size));
    if (set != nullptr) {
        // What was read must stream again and read back to the same bytes.
        unsigned char *out = nullptr;
        int32_t length = 0;
        if (lq_filedata_tostream(set, &out, &length) == 0) {
            lq_filedata *again = lq_filedata_fromstream(out, length);
            unsigned char *out2 = nullptr;
            int32_t length2 = 0;
            if (again == nullptr || lq_filedata_tostream(again, &out2, &length2) != 0 || length2 != length ||
                memcmp(out, out2, size_t(length)) != 0)
                abort();
            free(out2);
            lq_filedata_destroy(again);
        }
        free(out);
        lq_filedata_destroy(set);
    }
    lq_filedata_destroy(lq_item_metadata_parse(data, size));
    return 0;
}
