/*
 * Checks text at two levels: whether its bytes form UTF-8 sequences, and whether its characters
 * may stand in XML. The first check stops at the first bad byte and words a message for it, which
 * a C entry point passes on as the last error. The second decodes one character at a time and
 * gives only a yes or no.
 */
#include "core/settings_store/utf8.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/xmlnode.h>

#include <cstdio>
#include <cstring>

// Returns 0 and leaves msg untouched, or returns -1 with the first problem described. Positions
// are byte offsets from 0, so "a\xC0" reports position 1.
int vt_utf8_check_msg(const char *text, char *msg, size_t size)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t n = strlen(text);
    for (size_t i = 0; i < n;) {
        unsigned char b = s[i];
        unsigned need;
        if (b < 0x80) {
            ++i;
            continue;
        }
        // These two could only spell code points that fit in one byte: 0xC1 0xBF would be 0x7F.
        if (b == 0xC0 || b == 0xC1) {
            snprintf(msg, size, VT_("Invalid UTF-8 at position %u: overlong encoding (start of a 2-byte sequence but code point <= 127)"),
                     static_cast<unsigned>(i));
            return -1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
        } else if (b >= 0xF5 && b <= 0xF7) {
            // Even the lowest such sequence, 0xF5 0x80 0x80 0x80, would be 0x140000.
            snprintf(msg, size, VT_("Invalid UTF-8: 4-byte sequence with codepoint above 10FFFF detected at position %u"),
                     static_cast<unsigned>(i));
            return -1;
        } else if (b >= 0xF8 && b <= 0xFB) {
            snprintf(msg, size, VT_("Invalid UTF-8: start of 5-byte sequence detected at position %u (restricted by RFC3629)"),
                     static_cast<unsigned>(i));
            return -1;
        } else if (b == 0xFC || b == 0xFD) {
            snprintf(msg, size, VT_("Invalid UTF-8: start of 6-byte sequence detected at position %u (restricted by RFC3629)"),
                     static_cast<unsigned>(i));
            return -1;
        } else {
            // Reached by a continuation byte without a start (0x80 to 0xBF) and by 0xFE and 0xFF.
            snprintf(msg, size, VT_("Invalid UTF-8: invalid start of sequence byte detected at position %u (not part of the UTF-8 specification)"),
                     static_cast<unsigned>(i));
            return -1;
        }
        // Has to come before the loop below, which reads need bytes ahead. For "\xE2\x82" one byte
        // remains and two are needed.
        if (n - i - 1 < need) {
            snprintf(msg, size, "%s", VT_("Invalid UTF-8: incomplete UTF-8 sequence at end of data"));
            return -1;
        }
        for (unsigned k = 1; k <= need; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                snprintf(msg, size, VT_("Invalid UTF-8: invalid byte in UTF-8 sequence (sequence start at position %u, invalid byte at position %u)"),
                         static_cast<unsigned>(i), static_cast<unsigned>(i + k));
                return -1;
            }
        }
        i += need + 1;
    }
    return 0;
}

bool vt_xml_text_ok(const char *text, size_t len, bool allow_space)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < len;) {
        uint32_t c;
        // The decoder stops at a zero byte, so a sequence never runs past len+1.
        int l = vt_utf8_decode(s + i, &c);
        // A sequence may also end beyond len: with len 2, "\xE2\x82\xAC" decodes as 3 bytes and is
        // refused.
        if (l < 0 || static_cast<size_t>(l) > len - i)
            return false;
        if (!vt_xml_char_ok(c, allow_space))
            return false;
        i += static_cast<size_t>(l);
    }
    return true;
}

extern "C" int xmlnode_utf8_check(const char *text)
{
    char msg[512];
    if (vt_utf8_check_msg(text, msg, sizeof msg) == 0)
        return 0;
    // Passed through "%s" so that a percent sign in a translated message is not taken as a format
    // directive.
    vt_set_last_error(VT_EINVAL, "%s", msg);
    return -1;
}
