// Names from outside that become paths. A name sent by a peer, read from an
// archive, an update index, a quarantine record or a command line is joined
// to a local folder only after this check: one component never leaves its
// folder ("." and ".." are not names, '/' would add a folder, a zero would
// cut the path short), and a control character never reaches a path, a log
// line or a terminal. Where a caller's rule differs (a Windows peer's '\',
// a length cap, UTF-8, the control characters a reader has always taken),
// it names its rule; the rule every name keeps is written once, here.
// Header-only, so that plug-ins and the management agent, which reach
// libvtux only through its C interface or not at all, check names the same
// way.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/base/utf8.h"

namespace vt {

// What one path component may hold beside the rule every component keeps
// (not empty, not "." or "..", no '/', no zero, no control character unless
// `controls`).
struct name_rule {
    // '\' is refused too: names that a Windows peer may have written.
    bool backslash = false;
    // At most this many characters; 0: no cap.
    size_t max_length = 0;
    // The name must be well-formed UTF-8 (narrow names only).
    bool utf8 = false;
    // "." and ".." pass: for components of a key path, which no file
    // system resolves.
    bool dots = false;
    // Control characters and DEL pass (a zero never does): for names that
    // their readers have always taken whole, where a control character
    // cannot lead out of the folder.
    bool controls = false;
};

// A plain name: the rule every name keeps.
inline constexpr name_rule kPlainName{};
// A file name of at most 255 bytes, as one directory entry holds it.
inline constexpr name_rule kEntryName{false, 255, false, false};
// A name a Windows peer sent ('\' is a separator too).
inline constexpr name_rule kPeerName{true, 0, false, false};
// A peer's name that must also fit one directory entry.
inline constexpr name_rule kPeerEntryName{true, 255, false, false};
// A name the registry stores: well-formed UTF-8.
inline constexpr name_rule kRegistryName{false, 0, true, false};
// One component of a registry key path: "." and ".." are plain names there.
inline constexpr name_rule kKeyComponent{false, 0, false, true};
// A name whose control characters pass: a plug-in word of the console and
// the names on a path the owner rule walks, which come from the
// administrator's command line and settings.
inline constexpr name_rule kAnyCharacterName{false, 0, false, false, true};

namespace detail {

// The code of a character, narrow ones read as unsigned bytes.
inline long char_code(char c)
{
    return static_cast<unsigned char>(c);
}
inline long char_code(wchar_t c)
{
    return static_cast<long>(c);
}

} // namespace detail

// True when the `length` characters at `name` may be one path component
// under `rule`.
template <class Char>
bool safe_path_component(const Char *name, size_t length, const name_rule &rule)
{
    if (name == nullptr || length == 0 || (rule.max_length != 0 && length > rule.max_length))
        return false;
    if (!rule.dots && name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.')))
        return false;
    for (size_t i = 0; i < length; ++i) {
        long c = detail::char_code(name[i]);
        if (c == '/' || (rule.backslash && c == '\\') || c == 0 || c < 0) // no code point is negative
            return false;
        if (!rule.controls && (c < 0x20 || c == 0x7F))
            return false;
    }
    if constexpr (sizeof(Char) == 1) {
        if (rule.utf8 && !vt_utf8_valid(name, length, true))
            return false;
    }
    return true;
}

// The same for a zero-terminated name (null: refused).
inline bool safe_path_component(const char *name, const name_rule &rule)
{
    return name != nullptr && safe_path_component(name, std::char_traits<char>::length(name), rule);
}
inline bool safe_path_component(const wchar_t *name, const name_rule &rule)
{
    return name != nullptr && safe_path_component(name, std::char_traits<wchar_t>::length(name), rule);
}
template <class Char>
bool safe_path_component(const std::basic_string<Char> &name, const name_rule &rule)
{
    return safe_path_component(name.data(), name.size(), rule);
}

// How a relative path is read.
enum class relative_form {
    // Every part is a name: a leading '/', an empty part ("a//b", "a/")
    // and "." are refused.
    exact,
    // A leading '/', empty parts and "." are dropped ("/a//./b" is "a/b");
    // ".." is still refused, and at least one part must remain.
    lenient,
};

// The parts of `path` when it may be joined below a base folder and stay
// there: read in `form`, every part a safe component under `rule` (whose
// `backslash` makes '\' a separator of the path, as '/' is). Returns false
// (and leaves `parts` empty) when it may not; `parts` may be null.
inline bool safe_relative_path(const std::string &path, relative_form form, const name_rule &rule,
                               std::vector<std::string> *parts = nullptr)
{
    std::vector<std::string> found;
    if (parts != nullptr)
        parts->clear();
    if (path.empty() || (form == relative_form::exact && path[0] == '/'))
        return false;
    name_rule part_rule = rule;
    part_rule.backslash = false; // a separator now, never inside a part
    size_t at = 0;
    for (;;) {
        size_t end = rule.backslash ? path.find_first_of("/\\", at) : path.find('/', at);
        std::string part = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
        bool skipped = form == relative_form::lenient && (part.empty() || part == ".");
        if (!skipped) {
            if (!safe_path_component(part, part_rule))
                return false;
            found.push_back(std::move(part));
        }
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    if (found.empty())
        return false;
    if (parts != nullptr)
        *parts = std::move(found);
    return true;
}

} // namespace vt
