// Pure parts of the language and terminal helpers, reachable by tests.
#pragma once

#include <string>

namespace vt {

// "de_DE.UTF-8" -> "de_DE"; "en" for no locale, "C", "POSIX" or a language
// part that is not all letters.
std::string lang_from_locale(const char *locale);
// ESC "[" attribute;30+fg;40+bg "m", each left out when -1.
std::string text_attr_sequence(int attribute, int foreground, int background);

} // namespace vt
