// Wildcard matching with "*" and "?" over the whole text.
#include <vtux/util.h>

#include <cctype>

namespace {

// Matches a whole text against a wildcard pattern in one loop that backtracks without recursion,
// with or without folding case. The exported functions use two conventions: globcmp and globicmp
// return 0 on a match, as strcmp does, while the compare_ functions turn that into 1. A null text
// or pattern is no match in either.
int count_stars(const char *pattern)
{
    int stars = 0;
    for (const char *p = pattern; *p != '\0'; p++)
        stars += *p == '*';
    return stars;
}

bool same(char a, char b, bool fold)
{
    if (!fold)
        return a == b;
    // toupper() is undefined for a negative char, hence the casts for bytes above 127.
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
}

// On a mismatch the most recent "*" takes one more character of the text;
// earlier stars never need to, since the latest one can absorb anything
// they could.
int glob_match(const char *text, const char *pattern, bool fold)
{
    if (text == nullptr || pattern == nullptr || count_stars(pattern) > VT_GLOB_MAX_STARS)
        return 1;
    const char *t = text;
    const char *p = pattern;
    const char *after_star = nullptr;
    const char *star_text = nullptr;
    while (*t != '\0') {
        if (*p == '*') {
            after_star = ++p;
            star_text = t;
        } else if (*p != '\0' && (*p == '?' || same(*p, *t, fold))) {
            p++;
            t++;
        } else if (after_star != nullptr) {
            // With "abcbd" and "a*bd", the star first takes nothing; 'c' against 'd' fails, the
            // star grows to "bc", and "bd" then matches the end.
            p = after_star;
            t = ++star_text;
        } else {
            return 1;
        }
    }
    // Stars left over match the empty rest; a leftover '?' or literal still needs a character and
    // fails.
    while (*p == '*')
        p++;
    return *p == '\0' ? 0 : 1;
}

} // namespace

extern "C" {

int globcmp(const char *text, const char *pattern)
{
    return glob_match(text, pattern, false);
}

int globicmp(const char *text, const char *pattern)
{
    return glob_match(text, pattern, true);
}

int compare_glob(const char *text, const char *pattern)
{
    return globcmp(text, pattern) == 0;
}

int compare_case_glob(const char *text, const char *pattern)
{
    return globicmp(text, pattern) == 0;
}

int compare_dual_glob(const char *a, const char *b)
{
    return compare_glob(a, b) || compare_glob(b, a);
}

int compare_dual_case_glob(const char *a, const char *b)
{
    return compare_case_glob(a, b) || compare_case_glob(b, a);
}

int is_glob(const char *text)
{
    for (const char *p = text; p != nullptr && *p != '\0'; p++) {
        if (*p == '*' || *p == '?')
            return 1;
    }
    return 0;
}

} // extern "C"
