// Bytes as hex digits, two per byte in order: digests in file names, update
// indexes, script results and web requests. Header-only, for the plug-ins
// and programs that reach libvtux only through its C interface.
#pragma once

#include <cstddef>
#include <string>

namespace vt {

// The case of the digits a peer or a format expects.
enum class hex_case { lower, upper };

// Writes the `count` bytes at `bytes` to `out` as 2 * count digits and a
// terminating zero (`out` holds 2 * count + 1 characters).
inline void hex_encode(const unsigned char *bytes, size_t count, char *out, hex_case form = hex_case::lower)
{
    const char *digits = form == hex_case::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * count] = '\0';
}

// The `count` bytes at `bytes` as 2 * count digits.
inline std::string hex_encoded(const unsigned char *bytes, size_t count, hex_case form = hex_case::lower)
{
    std::string out(2 * count + 1, '\0');
    hex_encode(bytes, count, out.data(), form);
    out.resize(2 * count);
    return out;
}

} // namespace vt
