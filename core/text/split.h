// Splitting a text at separators into its pieces, written once for every
// module that walks a path name by name or a list item by item.
#pragma once

#include <string>
#include <vector>

namespace vt {

// Every piece of `text` between single `separator`s, empty ones included,
// in order ("a,,b" at ',' gives "a", "", "b"; "" gives one empty piece).
inline std::vector<std::string> split_all(const std::string &text, char separator)
{
    std::vector<std::string> pieces;
    size_t at = 0;
    for (;;) {
        size_t end = text.find(separator, at);
        pieces.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            return pieces;
        at = end + 1;
    }
}

// split_nonempty for narrow and wide texts alike.
template <class String>
std::vector<String> nonempty_pieces(const String &text, const typename String::value_type *separators)
{
    std::vector<String> pieces;
    size_t at = text.find_first_not_of(separators);
    while (at != String::npos) {
        size_t end = text.find_first_of(separators, at);
        pieces.push_back(text.substr(at, end == String::npos ? String::npos : end - at));
        at = end == String::npos ? end : text.find_first_not_of(separators, end);
    }
    return pieces;
}

// The non-empty pieces of `text` between runs of any of the `separators`,
// in order ("a, b,,c" at " ," gives "a", "b", "c").
inline std::vector<std::string> split_nonempty(const std::string &text, const char *separators)
{
    return nonempty_pieces(text, separators);
}
// The same for a wide text (the management client's policy lists).
inline std::vector<std::wstring> split_nonempty(const std::wstring &text, const wchar_t *separators)
{
    return nonempty_pieces(text, separators);
}

// The non-empty pieces of `text` between separators, in order ("/a//b/" at
// '/' gives "a", "b"); "." and ".." names of a path are kept for the caller.
inline std::vector<std::string> split_nonempty(const std::string &text, char separator)
{
    const char separators[] = {separator, '\0'};
    return split_nonempty(text, separators);
}

} // namespace vt
