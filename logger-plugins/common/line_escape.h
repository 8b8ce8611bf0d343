// The text of a log line: message fields reach the plug-ins as their senders
// sent them, so a line written to a text file escapes line breaks and the
// other control bytes. One message stays one line, no sender can forge the
// next line, and nothing in a log drives the terminal of whoever reads it.
#pragma once

#include <string>

namespace logger_text {

// Appends `text` to `out` with line feed and carriage return written "\n"
// and "\r", every other byte below 0x20 and 0x7F as "\xNN" (upper-case hex);
// every other byte as it is.
inline void append_escaped(std::string &out, const char *text)
{
    static const char hex[] = "0123456789ABCDEF";
    for (const char *p = text; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '\n' || c == '\r') {
            out += '\\';
            out += c == '\n' ? 'n' : 'r';
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

} // namespace logger_text
