// Numbers from outside: a setting, a console word, a header field, a file
// name. By default the whole text is the number or it is refused: no
// blanks, no '+', no trailing characters, no wrap on overflow, and the range
// is part of the question, so that "65536" is no port and "" no zero.
// Readers that have always taken more (the blanks and sign strtol skips,
// the text after a PID file's number) name their form; whatever the form, a
// number never wraps and never leaves its range. Header-only, so that
// plug-ins and programs that reach libvtux only through its C interface
// read numbers the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace vt {

// What a number's text may hold beside its decimal digits.
struct number_form {
    // Characters skipped before the number ("": none).
    const char *blanks = "";
    // One '+' or '-' before the digits, '-' read whatever the range ("-0" is
    // zero, "-5" out of a range from 0), as strtol reads it. Without it only
    // a '-' where the range goes below zero.
    bool sign = false;
    // The number ends at the first character that is no digit, and what
    // follows is not looked at; at least one digit is still needed.
    bool prefix = false;
    // At most this many digits, leading zeros counted (0: any number).
    size_t max_digits = 0;
    // The empty text is zero (a text of blanks only is still no number).
    bool empty_is_zero = false;
};

// The whole text is digits.
inline constexpr number_form kWholeNumber{};
// Leading blanks and one sign, as strtol reads a whole text: white space
// (" \t\n\v\f\r"), one '+' or '-', then digits to the end.
inline constexpr number_form kCNumber{" \t\n\v\f\r", true, false, 0, false};
// As strtol reads the start of a text: kCNumber's blanks and sign, then
// digits, and whatever follows them is left.
inline constexpr number_form kCNumberStart{" \t\n\v\f\r", true, true, 0, false};

namespace detail {

// Where the digits of a number in `form` lie in the `length` characters at
// `text`: [*first, *end), after a '-' when `*negative`. `minus` says
// whether a bare '-' may stand before them (the form's sign aside). False
// when the text has not the form's shape (the empty text included).
inline bool number_digits(const char *text, size_t length, const number_form &form, bool minus, size_t *first,
                          size_t *end, bool *negative)
{
    size_t at = 0;
    while (at < length && text[at] != '\0' && std::strchr(form.blanks, text[at]) != nullptr)
        ++at;
    *negative = false;
    if (at < length && ((form.sign && text[at] == '+') || ((form.sign || minus) && text[at] == '-'))) {
        *negative = text[at] == '-';
        ++at;
    }
    *first = at;
    while (at < length && text[at] >= '0' && text[at] <= '9')
        ++at;
    *end = at;
    size_t digits = at - *first;
    return digits != 0 && (form.max_digits == 0 || digits <= form.max_digits) && (form.prefix || at == length);
}

} // namespace detail

// True when the `length` characters at `text` have the shape of a number
// in `form`, whatever its size: "99999999999999999999" is a number out of
// every range, "80a" is no number.
inline bool is_number_text(const char *text, size_t length, const number_form &form = kWholeNumber)
{
    size_t first = 0, end = 0;
    bool negative = false;
    if (text == nullptr)
        return false;
    return (length == 0 && form.empty_is_zero) ||
           detail::number_digits(text, length, form, true, &first, &end, &negative);
}

// Stores in `*out` the value of the `length` characters at `text` when they
// are a number in `form` (by default decimal digits, after one '-' where
// `low` is negative) and the value lies from `low` to `high`; else returns
// false and leaves `*out` alone.
template <class Int>
bool parse_number(const char *text, size_t length, Int low, Int high, Int *out, const number_form &form = kWholeNumber)
{
    static_assert(std::is_integral_v<Int>, "a whole number");
    if (text == nullptr)
        return false;
    if (length == 0) {
        Int zero = 0;
        if (!form.empty_is_zero || zero < low || zero > high)
            return false;
        *out = zero;
        return true;
    }
    bool below_zero = false; // whether the range goes below zero
    if constexpr (std::is_signed_v<Int>)
        below_zero = low < 0;
    size_t at = 0, end = 0;
    bool negative = false;
    if (!detail::number_digits(text, length, form, below_zero, &at, &end, &negative))
        return false;
    // The largest magnitude the range allows on the number's side of zero.
    uint64_t cap = 0;
    if (negative) {
        if constexpr (std::is_signed_v<Int>) {
            if (below_zero)
                cap = uint64_t(0) - static_cast<uint64_t>(static_cast<int64_t>(low));
        }
    } else {
        if constexpr (std::is_signed_v<Int>) {
            if (high < 0)
                return false;
        }
        cap = static_cast<uint64_t>(high);
    }
    // Capped while it is gathered, so that no long text wraps.
    uint64_t magnitude = 0;
    for (; at < end; ++at) {
        auto digit = static_cast<uint64_t>(text[at] - '0');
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
bool parse_number(const char *text, Int low, Int high, Int *out, const number_form &form = kWholeNumber)
{
    return text != nullptr && parse_number(text, std::char_traits<char>::length(text), low, high, out, form);
}
template <class Int>
bool parse_number(const std::string &text, Int low, Int high, Int *out, const number_form &form = kWholeNumber)
{
    return parse_number(text.data(), text.size(), low, high, out, form);
}

// The process id that the `length` bytes of a PID file at `text` name in
// `form` (kCNumberStart for the framework's "%10d" and every writer that
// ends the line), from 1 to INT32_MAX; -1 for any other text. Here rather
// than beside read_pid_file, so that modules below the daemon framework
// read the text the same way.
inline int32_t parse_pid_text(const char *text, size_t length, const number_form &form)
{
    int32_t pid = 0;
    return parse_number<int32_t>(text, length, 1, INT32_MAX, &pid, form) ? pid : -1;
}

} // namespace vt
