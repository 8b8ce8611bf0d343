// Pattern helpers over PCRE2. A cache holds one compiled pattern and is only
// read after it is made, so several threads may share it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <vtux/util.h>

#include "core/base/ownership.h"

#include <pcre2.h>

#include <cstring>
#include <memory>

// Runs PCRE2 patterns over zero-terminated text, either to test for a match or to find where it
// lies. The test functions can keep the compiled pattern in a cache that the caller owns and ends
// with vtregexp_free; the find functions compile on each call. The first call fills the cache and
// must finish before other threads use it.
struct vtregexp_cache {
    pcre2_code *code;
};

namespace {

using MatchData = vt::c_ptr<pcre2_match_data, pcre2_match_data_free>;
using Code = vt::c_ptr<pcre2_code, pcre2_code_free>;

Code compile(const char *pattern, bool caseless)
{
    if (pattern == nullptr)
        return nullptr;
    int error = 0;
    PCRE2_SIZE offset = 0;
    return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                              caseless ? PCRE2_CASELESS : 0u, &error, &offset, nullptr));
}

// > 0 on a match (ovector filled), PCRE2_ERROR_NOMATCH, or another error.
int search(const pcre2_code *code, const char *text, PCRE2_SIZE *start, PCRE2_SIZE *length)
{
    // Match data is written during a match, so each search makes its own and the shared compiled
    // code is only read.
    MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!data)
        return PCRE2_ERROR_NOMEMORY;
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text), std::strlen(text), 0, 0,
                         data.get(), nullptr);
    if (rc >= 0 && start != nullptr) {
        // The first pair holds the start and end byte offsets of the whole match: "o+" in "foobar"
        // gives 1 and 3, so start 1 and length 2.
        PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(data.get());
        *start = ovector[0];
        *length = ovector[1] - ovector[0];
    }
    return rc < 0 ? rc : 1;
}

core_error_code match(const char *pattern, const char *text, vtregexp_cache **cache, bool caseless)
{
    if (text == nullptr)
        return VT_EUNKNOWN;
    // Once the cache is filled, pattern and caseless are not looked at, so one cache must serve
    // one pattern in one case mode.
    if (cache != nullptr && *cache != nullptr) {
        int rc = search((*cache)->code, text, nullptr, nullptr);
        return rc > 0 ? VT_OK : rc == PCRE2_ERROR_NOMATCH ? VT_ENOENT : VT_EUNKNOWN;
    }
    Code code = compile(pattern, caseless);
    if (!code)
        return VT_EUNKNOWN;
    int rc = search(code.get(), text, nullptr, nullptr);
    if (rc != PCRE2_ERROR_NOMATCH && rc <= 0)
        return VT_EUNKNOWN;
    // A pattern that compiled is kept even when this text did not match.
    if (cache != nullptr) {
        auto *kept = new (std::nothrow) vtregexp_cache{code.get()};
        if (kept != nullptr) {
            // Ownership moves only after the allocation succeeded. Otherwise code frees the
            // pattern on return, the cache stays null, and the result below still holds.
            code.release();
            *cache = kept;
        }
    }
    return rc > 0 ? VT_OK : VT_ENOENT;
}

char *find(const char *text, const char *pattern, int *length, bool caseless)
{
    if (text == nullptr)
        return nullptr;
    // As with strstr(), an empty pattern is found at the start. The length is written only after
    // an actual search matched.
    if (pattern == nullptr || *pattern == '\0')
        return const_cast<char *>(text);
    Code code = compile(pattern, caseless);
    if (!code)
        return nullptr;
    PCRE2_SIZE start = 0, match_length = 0;
    if (search(code.get(), text, &start, &match_length) <= 0)
        return nullptr;
    if (length != nullptr)
        *length = static_cast<int>(match_length);
    return const_cast<char *>(text) + start;
}

} // namespace

extern "C" {

core_error_code vtregexp(const char *pattern, const char *text, vtregexp_cache **cache)
{
    return match(pattern, text, cache, false);
}

core_error_code vtregexp_nocase(const char *pattern, const char *text, vtregexp_cache **cache)
{
    return match(pattern, text, cache, true);
}

void vtregexp_free(vtregexp_cache *cache)
{
    if (cache == nullptr)
        return;
    pcre2_code_free(cache->code);
    delete cache;
}

char *vtregexp_strstr(const char *text, const char *pattern, int *length)
{
    return find(text, pattern, length, false);
}

char *vtregexp_strcasestr(const char *text, const char *pattern, int *length)
{
    return find(text, pattern, length, true);
}

} // extern "C"
