// Control bytes made visible. Message fields, names and mail texts come
// from outside; written into a log line, a console answer or a terminal,
// their control bytes could forge the next line or drive the terminal of
// whoever reads it. One escaper for every such place: they differ only in
// the bytes they write by name, the case of the hex digits and whether
// bytes from 0x80 up pass (UTF-8 text) or are escaped too (plain ASCII).
// XML markup in text is the other such place: one escaper writes the
// entities of every document the system makes, the characters it writes by
// reference a parameter. Header-only, so that plug-ins and the management
// agent, which reach libvtux only through its C interface or not at all,
// use it too.
#pragma once

#include <cstddef>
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

// Which characters append_xml_escaped writes as references beside '&', '<'
// and '>', which it always does.
struct xml_form {
    // '"' as "&quot;" (attribute values in double quotes).
    bool quot = false;
    // '\'' as "&apos;" (attribute values in single quotes).
    bool apos = false;
    // Carriage return as "&#13;": a reader would turn it into a line feed.
    bool cr = false;
    // Tab and line feed as "&#9;" and "&#10;": attribute normalisation would
    // turn them into spaces.
    bool blanks = false;
};

// Element content.
inline constexpr xml_form kXmlContent{};
// Content or an attribute value in double quotes.
inline constexpr xml_form kXmlQuoted{true, false, false, false};
// Content or an attribute value in either quotes.
inline constexpr xml_form kXmlAllQuotes{true, true, false, false};

// The reference that stands for `c` in `form`, or null when `c` stands for
// itself.
inline const char *xml_reference(long c, const xml_form &form)
{
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return form.quot ? "&quot;" : nullptr;
    case '\'':
        return form.apos ? "&apos;" : nullptr;
    case '\r':
        return form.cr ? "&#13;" : nullptr;
    case '\t':
        return form.blanks ? "&#9;" : nullptr;
    case '\n':
        return form.blanks ? "&#10;" : nullptr;
    default:
        return nullptr;
    }
}

// Appends the `length` characters at `text` (narrow or wide) to `out`, each
// that `form` names as its reference and every other as it is; a zero
// character is left out, since no XML document may hold one.
template <class Char>
void append_xml_escaped(std::basic_string<Char> &out, const Char *text, size_t length, const xml_form &form)
{
    for (size_t i = 0; i < length; ++i) {
        Char c = text[i];
        long code = sizeof(Char) == 1 ? static_cast<long>(static_cast<unsigned char>(c)) : static_cast<long>(c);
        if (code == 0)
            continue;
        if (const char *reference = xml_reference(code, form)) {
            for (const char *r = reference; *r != '\0'; ++r)
                out += static_cast<Char>(*r);
        } else {
            out += c;
        }
    }
}

// `text` (null: empty) with the references of `form`.
template <class Char>
std::basic_string<Char> xml_escaped(const Char *text, const xml_form &form)
{
    std::basic_string<Char> out;
    if (text != nullptr)
        append_xml_escaped(out, text, std::char_traits<Char>::length(text), form);
    return out;
}
template <class Char>
std::basic_string<Char> xml_escaped(const std::basic_string<Char> &text, const xml_form &form)
{
    std::basic_string<Char> out;
    append_xml_escaped(out, text.data(), text.size(), form);
    return out;
}

} // namespace vt
