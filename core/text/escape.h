// Control bytes made visible. Message fields, names and mail texts come
// from outside; written into a log line, a console answer or a terminal,
// their control bytes could forge the next line or drive the terminal of
// whoever reads it. One escaper for every such place: they differ only in
// the bytes they write by name, the case of the hex digits and whether
// bytes from 0x80 up pass (UTF-8 text) or are escaped too (plain ASCII).
// Header-only, so that plug-ins that reach libvtux only through its C
// interface use it too.
#pragma once

#include <cstring>
#include <string>

namespace vt {

// How append_escaped writes what it escapes.
struct escape_form {
    // The control bytes written by name ("\n", "\r", "\t"): any of "\n\r\t".
    const char *named = "";
    // "\xNN" with upper-case hex digits, else lower-case ones.
    bool upper_hex = true;
    // Bytes from 0x80 up are escaped too, else they pass as they are.
    bool escape_8bit = false;
};

// A log line: line breaks by name, the other control bytes as "\xNN".
inline constexpr escape_form kLogLineEscapes{"\n\r", true, false};
// A console answer: every control byte as "\xNN".
inline constexpr escape_form kConsoleEscapes{"", true, false};
// Plain ASCII: tab and line breaks by name, every other byte outside 32 to
// 126 as "\xnn".
inline constexpr escape_form kAsciiEscapes{"\t\n\r", false, true};

// Appends `text` (null: nothing) to `out` with every byte below 0x20, 0x7F
// and, with escape_8bit, every byte from 0x80 escaped in `form`; every other
// byte as it is.
inline void append_escaped(std::string &out, const char *text, const escape_form &form)
{
    const char *hex = form.upper_hex ? "0123456789ABCDEF" : "0123456789abcdef";
    for (const char *p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != 0x7F && (c < 0x80 || !form.escape_8bit)) {
            out += static_cast<char>(c);
        } else if (std::strchr(form.named, c) != nullptr) {
            out += '\\';
            out += c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

// `text` (null: "") escaped in `form`.
inline std::string escaped(const char *text, const escape_form &form)
{
    std::string out;
    append_escaped(out, text, form);
    return out;
}

} // namespace vt
