// Searching a layer's bytes for a record's signature so that a search that
// resumes after each hit costs what it passes over: the C library's search
// is handed a small window at a time (a checker wrapped around it looks at
// the whole range each call is given, which over the rest of the layer at
// every hit would cost its size squared).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vt_clamav {

// Where `needle` first lies whole inside data[from, to), or `to`.
inline size_t find_next(const unsigned char *data, size_t from, size_t to, std::string_view needle)
{
    constexpr size_t kWindow = 4096;
    if (needle.empty() || to < needle.size())
        return to;
    const size_t last_start = to - needle.size();
    for (size_t at = from; at <= last_start;) {
        const size_t window = std::min(kWindow, last_start - at + 1);
        const void *hit = memmem(data + at, window + needle.size() - 1, needle.data(), needle.size());
        if (hit != nullptr)
            return static_cast<size_t>(static_cast<const unsigned char *>(hit) - data);
        at += window;
    }
    return to;
}

// Where `needle` last starts before `before` and lies whole inside
// data[0, size), or SIZE_MAX.
inline size_t find_last(const unsigned char *data, size_t before, size_t size, std::string_view needle)
{
    if (needle.empty() || size < needle.size())
        return SIZE_MAX;
    const auto first = static_cast<unsigned char>(needle[0]);
    for (size_t at = std::min(before, size - needle.size() + 1); at-- > 0;)
        if (data[at] == first && memcmp(data + at, needle.data(), needle.size()) == 0)
            return at;
    return SIZE_MAX;
}

} // namespace vt_clamav
