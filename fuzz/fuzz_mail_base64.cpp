// Base64 text from outside (mail bodies): the decoder stays inside its
// buffer, and what it decodes encodes to a text that decodes back to it.
#include "logger-plugins/smtp/transfer_encoders.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    vt_smtp::CMimeBase64 b64;
    std::vector<char> out(size + 1);
    int n = b64.Decode(reinterpret_cast<const char *>(data), static_cast<int>(size), out.data());
    // Four characters give at most three bytes.
    if (n < 0 || static_cast<size_t>(n) > size * 3 / 4 + 1 || out[static_cast<size_t>(n)] != '\0')
        __builtin_trap();
    std::vector<char> encoded(b64.EncodedCapacity(n));
    int e = b64.Encode(out.data(), n, encoded.data());
    std::vector<char> again(static_cast<size_t>(e) + 1);
    int m = b64.Decode(encoded.data(), e, again.data());
    if (m != n || memcmp(again.data(), out.data(), static_cast<size_t>(n)) != 0)
        __builtin_trap();
    return 0;
}
