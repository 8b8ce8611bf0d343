// Base64 with the standard alphabet and "=" padding, written once for every
// format of the tree that carries bytes as text: registry blobs, settings
// values, signatures of update indexes, mail bodies, the management
// messages and the scripts' functions.
//
// Encoding is the same everywhere. Decoders of older formats differ only in
// what they forgive (line breaks, white space, a high bit, text after the
// padding), so each states that in its rules instead of carrying a decoder
// of its own. Header-only, so that the management agent and the stand-ins,
// which link no core library, use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace vt {

inline constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character; -1 for any other byte ("=" too).
constexpr int base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The length of the padded text of `count` bytes.
constexpr size_t base64_encoded_size(size_t count)
{
    return (count + 2) / 3 * 4;
}

// Writes the padded text of `count` bytes at `out`, which must hold
// base64_encoded_size(count) characters (no terminator is written);
// returns that length.
inline size_t base64_encode(const unsigned char *data, size_t count, char *out)
{
    char *p = out;
    for (size_t i = 0; i < count; i += 3) {
        size_t rest = count - i;
        uint32_t v = uint32_t(data[i]) << 16;
        if (rest > 1)
            v |= uint32_t(data[i + 1]) << 8;
        if (rest > 2)
            v |= data[i + 2];
        *p++ = kBase64Alphabet[(v >> 18) & 63];
        *p++ = kBase64Alphabet[(v >> 12) & 63];
        *p++ = rest > 1 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        *p++ = rest > 2 ? kBase64Alphabet[v & 63] : '=';
    }
    return static_cast<size_t>(p - out);
}

// The padded text of `count` bytes.
inline std::string base64_encode(const unsigned char *data, size_t count)
{
    std::string out(base64_encoded_size(count), '\0');
    out.resize(base64_encode(data, count, out.data()));
    return out;
}

// What a decoder forgives. The defaults are strict: only alphabet
// characters, "=" only at the end, anything else refuses the text.
struct base64_rules {
    // Bytes passed over wherever they stand ("=" may be one of them).
    const char *skipped = "";
    // A byte with bit 7 set reads as the same byte without it.
    bool high_bit_ignored = false;
    // "=" (when not skipped) or a byte outside the alphabet ends the data,
    // keeping what came before, instead of refusing the text.
    bool ends_at_other = false;
    // An alphabet character after an "=" refuses the text.
    bool padding_last = true;
};

// Decodes `length` characters of text into `out`, which must hold
// length / 4 * 3 + 2 bytes (never more than `length` bytes are written).
// Bits of an incomplete last byte are dropped. Returns the number of bytes
// written, or -1 when the rules refuse the text (what was written then
// means nothing).
inline long base64_decode(const char *text, size_t length, unsigned char *out, const base64_rules &rules = {})
{
    size_t written = 0;
    uint32_t pending = 0;
    int bits = 0;
    bool padded = false;
    for (size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (rules.high_bit_ignored)
            c &= 0x7F;
        if (c != '\0' && std::strchr(rules.skipped, c) != nullptr) {
            padded = padded || c == '=';
            continue;
        }
        int value = base64_value(c);
        if (value < 0 && c == '=' && !rules.ends_at_other) {
            padded = true;
            continue;
        }
        if (value < 0) {
            if (rules.ends_at_other)
                break;
            return -1;
        }
        if (padded && rules.padding_last)
            return -1;
        pending = (pending << 6 | static_cast<uint32_t>(value)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[written++] = static_cast<unsigned char>(pending >> bits);
        }
    }
    return static_cast<long>(written);
}

} // namespace vt
