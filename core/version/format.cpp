// libversion_sprintf: the small format language that prints version records.
#include <vtux/gettext.h>
#include <vtux/version.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

enum class Case { Keep, Lower, Upper };

// Collects output in a buffer that the caller has already filled with zeros, since put never
// writes a terminator itself. The size must be at least 1, because one byte is held back for the
// terminating zero.
class Writer {
public:
    Writer(char *buffer, size_t size) : buffer_(buffer), room_(size - 1) {}
    // False once the buffer is full: the item was cut and expansion stops.
    bool put(const std::string &text, Case mode = Case::Keep)
    {
        for (char ch : text) {
            // The check comes before the store, so a text that exactly fills the room still
            // succeeds. With size 8, "Vantrel" takes all 7 places and only the next character is
            // refused.
            if (used_ == room_)
                return false;
            // The cast to unsigned char matters: tolower and toupper are undefined for negative
            // char values, which bytes above 127 can be.
            if (mode == Case::Lower)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            else if (mode == Case::Upper)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            buffer_[used_++] = ch;
        }
        return true;
    }

private:
    char *buffer_;
    size_t room_;
    size_t used_ = 0;
};

std::string text_or(const char *field, const char *unset)
{
    return field[0] != '\0' ? std::string(field) : std::string(VT_(unset));
}

// A null result means the code names no text field, and the caller then tries number_field. An
// empty field still gives a non-null pointer, which text_or replaces with the placeholder set
// here.
const char *text_field(char code, const version_info &r, const char **unset)
{
    switch (code) {
    case 'c': *unset = "(COMPANY NOT SET)"; return r.company;
    case 'n': *unset = "(NAME NOT SET)"; return r.name;
    case 'd': *unset = "(DATE NOT SET)"; return r.date;
    case 'm': *unset = "(MACHINE NOT SET)"; return r.machine;
    case 't': *unset = "(DEFAULT)"; return r.textdomain;
    default: return nullptr;
    }
}

// snprintf rather than std::to_string: the latter would export template
// code of the C++ library from the core library.
std::string decimal(long long value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%lld", value);
    return text;
}

bool number_field(char code, const version_info &r, std::string &out)
{
    switch (code) {
    case 'V': out = decimal(r.major); return true;
    case 'v': out = decimal(r.minor); return true;
    case 'r': out = decimal(r.revision); return true;
    case 'b': out = decimal(r.further); return true;
    case 'R': out = decimal(r.release); return true;
    case 'D': out = decimal(r.build); return true;
    default: return false;
    }
}

// Build is printed with %u, so 3000000000 does not turn negative. A line longer than 511
// characters is cut by snprintf.
std::string version_line(const version_info &r)
{
    char line[512];
    std::snprintf(line, sizeof line, "%s %s %s %d.%d.%d.%u (%d)",
                  text_or(r.company, "(COMPANY NOT SET)").c_str(), text_or(r.name, "(NAME NOT SET)").c_str(),
                  VT_("version"), r.major, r.minor, r.revision, r.build, r.release);
    return line;
}

} // namespace

extern "C" void libversion_sprintf(char *buffer, size_t size, const char *format, const version_info *record)
{
    if (buffer == nullptr || size == 0)
        return;
    std::memset(buffer, 0, size);
    // The buffer is already zeroed here, so a null format or record, or a size of 1, leaves a
    // valid empty string.
    if (size < 2 || format == nullptr || record == nullptr)
        return;
    Writer out(buffer, size);
    Case mode = Case::Keep;
    for (const char *p = format; *p != '\0'; p++) {
        bool fits = true;
        if (*p == '\\') {
            // Stopping at a lone trailing backslash keeps the pointer from stepping past the
            // format's terminator. The same check guards a lone percent sign below.
            if (p[1] == '\0')
                break;
            ++p;
            fits = out.put(std::string(1, *p == 'n' ? '\n' : *p));
        } else if (*p != '%') {
            fits = out.put(std::string(1, *p));
        } else {
            if (p[1] == '\0')
                break;
            char code = *++p;
            const char *unset = nullptr;
            std::string number;
            // The continue skips the reset below, so the case mode lasts until the next code.
            // Literal text in between is not changed: "%Ux%c" gives "xVANTREL".
            if (code == 'l' || code == 'U') {
                mode = code == 'l' ? Case::Lower : Case::Upper;
                continue;
            }
            if (const char *field = text_field(code, *record, &unset))
                fits = out.put(text_or(field, unset), mode);
            else if (number_field(code, *record, number))
                fits = out.put(number);
            else if (code == 'F')
                fits = out.put(version_line(*record));
            else if (code == '%')
                fits = out.put("%");
            // Whatever code came last uses up the mode, even a number, "%%" or an unknown code
            // that prints nothing. So "%U%D%c" prints the company in its own case.
            mode = Case::Keep;
        }
        if (!fits)
            break;
    }
}
