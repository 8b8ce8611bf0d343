// Numbers from outside: a setting, a console word, a header field, a file
// name. The whole text is the number or it is refused: no blanks, no '+',
// no trailing characters, no wrap on overflow, and the range is part of the
// question, so that "65536" is no port and "" no zero. Header-only, so that
// plug-ins and programs that reach libvtux only through its C interface
// read numbers the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace vt {

// Stores in `*out` the value of the `length` characters at `text` when they
// are decimal digits (after one '-' where `low` is negative) and the value
// lies from `low` to `high`; else returns false and leaves `*out` alone.
template <class Int>
bool parse_number(const char *text, size_t length, Int low, Int high, Int *out)
{
    static_assert(std::is_integral_v<Int>, "a whole number");
    if (text == nullptr || length == 0)
        return false;
    bool negative = false;
    uint64_t cap = static_cast<uint64_t>(high); // the largest magnitude the range allows
    if constexpr (std::is_signed_v<Int>) {
        negative = text[0] == '-' && low < 0;
        if (negative)
            cap = uint64_t(0) - static_cast<uint64_t>(static_cast<int64_t>(low));
        else if (high < 0)
            return false;
    }
    size_t at = negative ? 1 : 0;
    if (at == length)
        return false;
    // Capped while it is gathered, so that no long text wraps.
    uint64_t magnitude = 0;
    for (; at < length; ++at) {
        char c = text[at];
        if (c < '0' || c > '9')
            return false;
        auto digit = static_cast<uint64_t>(c - '0');
        if (magnitude > cap / 10 || (magnitude == cap / 10 && digit > cap % 10))
            return false;
        magnitude = magnitude * 10 + digit;
    }
    Int value = static_cast<Int>(magnitude);
    if constexpr (std::is_signed_v<Int>) {
        if (negative && magnitude != 0) // -(m - 1) - 1 reaches the lowest value without overflow
            value = static_cast<Int>(-static_cast<int64_t>(magnitude - 1) - 1);
    }
    if (value < low || value > high)
        return false;
    *out = value;
    return true;
}

// The same for a zero-terminated text (null: refused).
template <class Int>
bool parse_number(const char *text, Int low, Int high, Int *out)
{
    return text != nullptr && parse_number(text, std::char_traits<char>::length(text), low, high, out);
}
template <class Int>
bool parse_number(const std::string &text, Int low, Int high, Int *out)
{
    return parse_number(text.data(), text.size(), low, high, out);
}

// The process id a PID file's `length` bytes at `text` name: blanks, then
// decimal digits, then blanks or one line end at most (the framework writes
// "%10d"; other writers end the line); the number from 1 to INT32_MAX.
// Returns -1 for any other text. Here rather than beside read_pid_file,
// so that modules below the daemon framework read the text the same way.
inline int32_t parse_pid_text(const char *text, size_t length)
{
    size_t first = 0;
    while (first < length && text[first] == ' ')
        ++first;
    size_t end = first;
    while (end < length && text[end] >= '0' && text[end] <= '9')
        ++end;
    for (size_t i = end; i < length; ++i)
        if (text[i] != ' ' && !(text[i] == '\n' && i + 1 == length))
            return -1;
    int32_t pid = 0;
    return parse_number<int32_t>(text + first, end - first, 1, INT32_MAX, &pid) ? pid : -1;
}

} // namespace vt
