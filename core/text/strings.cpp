// Memory and string helpers with the C library's conventions.
#include <vtux/util.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

extern "C" {

void *vtmemmem(const void *data, size_t length, const void *pattern, size_t pattern_length)
{
    // An empty pattern matches at the very start of the data.
    if (pattern_length == 0)
        return const_cast<void *>(data);
    return memmem(data, length, pattern, pattern_length);
}

char *vtstrndup(const char *source, size_t n)
{
    return source != nullptr ? strndup(source, n) : nullptr;
}

wchar_t *vtwcsdup(const wchar_t *text)
{
    if (text == nullptr)
        return nullptr;
    // Counted in bytes with the terminator: where wchar_t has four bytes, L"ab" takes (2 + 1) * 4
    // = 12.
    size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
    auto *copy = static_cast<wchar_t *>(std::malloc(bytes));
    if (copy != nullptr)
        std::memcpy(copy, text, bytes);
    return copy;
}

char *vtstrcasestr(const char *text, const char *needle)
{
    if (needle == nullptr || *needle == '\0')
        return const_cast<char *>(text);
    return const_cast<char *>(strcasestr(text, needle));
}

// Cuts the text in place: strsep overwrites the delimiter it finds with a zero and moves *cursor
// past it, or sets *cursor to null after the last piece.
char *vtstrsep(char **cursor, const char *delimiters)
{
    if (cursor == nullptr)
        return nullptr;
    return strsep(cursor, delimiters);
}

void vttimeradd(const struct timeval *a, const struct timeval *b, struct timeval *result)
{
    long sec = a->tv_sec + b->tv_sec;
    long usec = a->tv_usec + b->tv_usec;
    // One carry is enough while both inputs keep their microseconds below 1000000: 1.7 s + 0.6 s
    // gives 1 s and 1300000, carried to 2 s and 300000.
    if (usec >= 1000000) {
        sec++;
        usec -= 1000000;
    }
    result->tv_sec = sec;
    result->tv_usec = usec;
}

void vttimersub(const struct timeval *a, const struct timeval *b, struct timeval *result)
{
    long sec = a->tv_sec - b->tv_sec;
    long usec = a->tv_usec - b->tv_usec;
    // Borrows a second, so the microseconds stay positive even when the difference is negative:
    // 1.0 s - 1.5 s becomes -1 s and 500000.
    if (usec < 0) {
        sec--;
        usec += 1000000;
    }
    result->tv_sec = sec;
    result->tv_usec = usec;
}

int strdup2(const char *source, size_t n, char **result)
{
    if (source == nullptr || result == nullptr)
        return -EINVAL;
    *result = strndup(source, n);
    return *result != nullptr ? 0 : -ENOMEM;
}

// Joins the texts in two passes, one for the size and one for copying. Null entries count as
// empty, *result is set only on success, and the caller frees it.
int strcat2(const char **texts, int count, char **result)
{
    if (texts == nullptr || result == nullptr || count <= 0)
        return -EINVAL;
    size_t total = 1;
    for (int i = 0; i < count; i++)
        total += texts[i] != nullptr ? std::strlen(texts[i]) : 0;
    char *joined = static_cast<char *>(std::malloc(total));
    if (joined == nullptr)
        return -ENOMEM;
    char *out = joined;
    for (int i = 0; i < count; i++) {
        if (texts[i] == nullptr)
            continue;
        size_t length = std::strlen(texts[i]);
        std::memcpy(out, texts[i], length);
        out += length;
    }
    *out = '\0';
    *result = joined;
    return 0;
}

} // extern "C"
