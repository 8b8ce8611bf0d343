// Feeds arbitrary bytes, loaded as a request tree, to the scan client's
// reader of replies, in each of its three modes.
#include <vtux/libscan.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    static const uint32_t kModes[] = {0, LIBSCAN_DETAILS, LIBSCAN_OBJECTS};
    request_node *tree = nullptr;
    if (requestLoadTree(&tree, data + 1, static_cast<int32_t>(size - 1)) != VT_OK)
        return 0;
    libscan_request r;
    libscan_request_init(&r);
    r.path = "/srv/file";
    r.common_flags = kModes[data[0] % 3];
    r.category[2].mask = data[0] >> 2 & 3;
    libscan_read_reply(&r, tree);
    libscan_request_uninit(&r);
    return 0;
}
