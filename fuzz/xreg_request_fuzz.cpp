// Parses arbitrary bytes as an xreg_request; what parses must serialise, and
// that form must parse back and serialise to the very same bytes.
#include <vtux/xreg.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > UINT32_MAX)
        return 0;
    xreg_request *req = nullptr;
    if (libxreg_req_from_buff(&req, data, static_cast<uint32_t>(size)) != 0)
        return 0;
    if (libxreg_req_unserialize(req, nullptr, 0) == 0) {
        unsigned char *first = nullptr, *second = nullptr;
        uint32_t first_len = 0, second_len = 0;
        if (libxreg_req_serialize(req, &first, &first_len) != 0)
            abort();
        xreg_request *again = nullptr;
        if (libxreg_req_from_buff(&again, first, first_len) != 0)
            abort();
        if (libxreg_req_unserialize(again, nullptr, 0) != 0 ||
            libxreg_req_serialize(again, &second, &second_len) != 0 || first_len != second_len ||
            memcmp(first, second, first_len) != 0)
            abort();
        free(first);
        free(second);
        libxreg_req_free(again);
        libxreg_request_to_reply(req, 0);
    }
    libxreg_req_free(req);
    return 0;
}
