// UTF-8 as XML 1.0 takes it. Header-only, so that the plug-ins and programs
// that reach only the core library's exported calls read it the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Decodes one character of the `left` bytes at `p` (left > 0); returns its
// length, or -1 when the bytes are not one. `strict`: well-formed only (no
// overlong forms, no surrogates, at most U+10FFFF); else any lead byte from
// 0xC2 to 0xF4 with its continuation bytes passes, as the registry has
// always taken names (`*cp` is then not checked for range).
inline int vt_utf8_decode_n(const unsigned char *p, size_t left, uint32_t *cp, bool strict = true)
{
    unsigned char b = p[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    int len;
    uint32_t c, min;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2, c = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, c = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4, c = b & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    if (static_cast<size_t>(len) > left)
        return -1;
    for (int i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) // also stops at a terminating zero
            return -1;
        c = (c << 6) | (p[i] & 0x3F);
    }
    if (strict && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
        return -1;
    *cp = c;
    return len;
}

// Decodes one well-formed character (no overlong forms, no surrogates, at
// most U+10FFFF) of a zero-terminated text; returns its length, or -1 when
// the bytes are not one. A sequence cut short ends at the terminating zero,
// which is never passed.
inline int vt_utf8_decode(const unsigned char *p, uint32_t *cp)
{
    return vt_utf8_decode_n(p, 4, cp, true);
}

// True when the `length` bytes at `text` are UTF-8 throughout, `strict` as
// vt_utf8_decode_n takes it (a zero byte is U+0000 and passes).
inline bool vt_utf8_valid(const char *text, size_t length, bool strict = true)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < length;) {
        uint32_t cp = 0;
        int n = vt_utf8_decode_n(p + i, length - i, &cp, strict);
        if (n < 0)
            return false;
        i += static_cast<size_t>(n);
    }
    return true;
}

// True when an XML 1.0 document may carry the character literally; tab, line
// feed and carriage return count only with `allow_space`.
inline bool vt_xml_char_ok(uint32_t cp, bool allow_space)
{
    if (cp < 0x20)
        return allow_space && (cp == 0x09 || cp == 0x0A || cp == 0x0D);
    return cp != 0xFFFE && cp != 0xFFFF;
}

// `text` as the text of an XML 1.0 document may hold it: every character
// the format forbids (control characters but tab, line feed and carriage
// return; U+FFFE, U+FFFF) and every byte that is not part of well-formed
// UTF-8 becomes U+FFFD; everything else stays as it is.
inline std::string vt_xml_safe_text(const std::string &text)
{
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    const auto *p = reinterpret_cast<const unsigned char *>(text.c_str());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        int length = vt_utf8_decode(p + i, &cp);
        if (length < 0 || !vt_xml_char_ok(cp, true)) {
            out += kReplacement; // one per forbidden character or stray byte
            i += length < 0 ? 1 : static_cast<size_t>(length);
            continue;
        }
        out.append(text, i, static_cast<size_t>(length));
        i += static_cast<size_t>(length);
    }
    return out;
}
