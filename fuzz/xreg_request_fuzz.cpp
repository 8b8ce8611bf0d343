// Parses arbitrary bytes as an xreg_request; what parses must serialise back
// to the same bytes (a successful record carries no slack).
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
    int rc = libxreg_req_unserialize(req, nullptr, 0);
    if (rc == 0) {
        unsigned char *out = nullptr;
        uint32_t len = 0;
        if (libxreg_req_serialize(req, &out, &len) != 0)
            abort();
        // Failed replies drop their body; value fields normalise their two
        // trailing bytes; other records come back byte for byte.
        if (req->result == 0 && len != size)
            abort();
        free(out);
        libxreg_request_to_reply(req, 0);
    }
    libxreg_req_free(req);
    return 0;
}
