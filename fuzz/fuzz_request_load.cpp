// Loads arbitrary bytes as a request tree, saves what loaded and loads that
// again. (Parameters of unknown types keep only their id when saved, so a
// reload may refuse a tree that ends with one; it must not crash.)
#include <vtux/request.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4 || size > (1u << 20))
        return 0;
    // The leading length word must match; patch it so the fuzzer explores the body.
    std::vector<uint8_t> buf(data, data + size);
    uint32_t len = static_cast<uint32_t>(size);
    if (buf[0] & 1) {
        buf[0] = static_cast<uint8_t>(len);
        buf[1] = static_cast<uint8_t>(len >> 8);
        buf[2] = static_cast<uint8_t>(len >> 16);
        buf[3] = static_cast<uint8_t>(len >> 24);
    }
    request_node *root = nullptr;
    if (requestLoadTree(&root, buf.data(), static_cast<int32_t>(len)) != VT_OK)
        return 0;
    void *saved = nullptr;
    uint32_t saved_len = 0;
    if (requestSaveTree(root, &saved, &saved_len) == VT_OK) {
        const auto *w = static_cast<const uint8_t *>(saved);
        if ((w[0] | w[1] << 8 | w[2] << 16 | static_cast<uint32_t>(w[3]) << 24) != saved_len)
            abort();
        request_node *again = nullptr;
        if (requestLoadTree(&again, saved, static_cast<int32_t>(saved_len)) == VT_OK)
            __requestFreeNode(again, 1, 1);
        free(saved);
    }
    __requestFreeNode(root, 1, 1);
    return 0;
}
