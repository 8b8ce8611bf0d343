// Base64 text from outside (signatures of update index files).
#include "webservices/http/base64.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<unsigned char> out(text.size() + 1);
    CSignatureBase64 b64;
    size_t n = b64.Decode(text.c_str(), 0, out.data());
    // Every 4 characters give at most 3 bytes.
    if (n > (text.size() * 3) / 4 + 3)
        __builtin_trap();
    // What was decoded encodes back to a text that decodes to the same bytes.
    std::vector<char> again(4 * (n / 3 + 1) + 1);
    b64.Encode(out.data(), n, again.data());
    std::vector<unsigned char> round(std::string(again.data()).size() + 1);
    size_t m = n ? b64.Decode(again.data(), 0, round.data()) : 0;
    if (m != n || !std::equal(out.begin(), out.begin() + static_cast<long>(n), round.begin()))
        __builtin_trap();
    return 0;
}
