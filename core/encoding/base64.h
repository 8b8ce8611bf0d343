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
// The alphabet for names and URLs: "-" and "_" in place of "+" and "/".
inline constexpr char kBase64UrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// How a text is written: its alphabet, and whether it is padded with "="
// to a multiple of four characters.
struct base64_form {
    const char *alphabet = kBase64Alphabet;
    bool padded = true;
};
// The form of names and URLs: their alphabet, no padding.
inline constexpr base64_form kBase64UrlForm{kBase64UrlAlphabet, false};

// The 6-bit value of a character of `alphabet` (one of the two above); -1
// for any other byte ("=" too).
constexpr int base64_value(unsigned char c, const char *alphabet = kBase64Alphabet)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == static_cast<unsigned char>(alphabet[62]))
        return 62;
    if (c == static_cast<unsigned char>(alphabet[63]))
        return 63;
    return -1;
}

// The length of the padded text of `count` bytes.
constexpr size_t base64_encoded_size(size_t count)
{
    return (count + 2) / 3 * 4;
}

// Writes the text of `count` bytes in `form` at `out`, which must hold
// base64_encoded_size(count) characters (no terminator is written);
// returns the text's length (that size when padded).
inline size_t base64_encode(const unsigned char *data, size_t count, char *out, const base64_form &form = {})
{
    const char *alphabet = form.alphabet;
    char *p = out;
    for (size_t i = 0; i < count; i += 3) {
        size_t rest = count - i;
        uint32_t v = uint32_t(data[i]) << 16;
        if (rest > 1)
            v |= uint32_t(data[i + 1]) << 8;
        if (rest > 2)
            v |= data[i + 2];
        *p++ = alphabet[(v >> 18) & 63];
        *p++ = alphabet[(v >> 12) & 63];
        if (rest > 1 || form.padded)
            *p++ = rest > 1 ? alphabet[(v >> 6) & 63] : '=';
        if (rest > 2 || form.padded)
            *p++ = rest > 2 ? alphabet[v & 63] : '=';
    }
    return static_cast<size_t>(p - out);
}

// The text of `count` bytes in `form`.
inline std::string base64_encode(const unsigned char *data, size_t count, const base64_form &form = {})
{
    std::string out(base64_encoded_size(count), '\0');
    out.resize(base64_encode(data, count, out.data(), form));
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
    // The alphabet; with `exact`, the padding too.
    base64_form form;
    // Only the text that base64_encode writes in `form` is taken: its length
    // and padding as written, the unused bits of its last character zero, so
    // that every value has exactly one text.
    bool exact = false;
    // The text is read four characters at a time, each group on its own:
    // "=" counts as zero bits wherever it stands, and one in the third or
    // fourth place drops the byte it would complete. So "=" may end any
    // group, not only the last (the registry file's decoder; its length is
    // a multiple of four). The other rules do not apply then.
    bool group_by_group = false;
};

// True when `length` characters of text have the length and the trailing
// padding that base64_encode gives a text in `form`.
inline bool base64_exact_shape(const char *text, size_t length, const base64_form &form)
{
    size_t padding = 0;
    while (padding < length && text[length - 1 - padding] == '=')
        ++padding;
    return form.padded ? length % 4 == 0 && padding <= 2 : padding == 0 && length % 4 != 1;
}

namespace base64_detail {

// The group-by-group reading of base64_rules::group_by_group.
inline long decode_groups(const char *text, size_t length, unsigned char *out)
{
    if (length % 4 != 0)
        return -1;
    size_t written = 0;
    for (size_t i = 0; i < length; i += 4) {
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) {
            auto c = static_cast<unsigned char>(text[i + k]);
            int value = c == '=' ? 0 : base64_value(c);
            if (value < 0)
                return -1;
            group = group << 6 | static_cast<uint32_t>(value);
        }
        out[written++] = static_cast<unsigned char>(group >> 16);
        if (text[i + 2] != '=')
            out[written++] = static_cast<unsigned char>(group >> 8);
        if (text[i + 3] != '=')
            out[written++] = static_cast<unsigned char>(group);
    }
    return static_cast<long>(written);
}

} // namespace base64_detail

// Decodes `length` characters of text into `out`, which must hold
// length / 4 * 3 + 2 bytes (never more than `length` bytes are written).
// Bits of an incomplete last byte are dropped. Returns the number of bytes
// written, or -1 when the rules refuse the text (what was written then
// means nothing).
inline long base64_decode(const char *text, size_t length, unsigned char *out, const base64_rules &rules = {})
{
    if (rules.group_by_group)
        return base64_detail::decode_groups(text, length, out);
    if (rules.exact && !base64_exact_shape(text, length, rules.form))
        return -1;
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
        int value = base64_value(c, rules.form.alphabet);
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
    if (rules.exact && (pending & ((1u << bits) - 1)) != 0)
        return -1;
    return static_cast<long>(written);
}

} // namespace vt
