// Wide-text helpers shared by the management programs: conversions between
// wide and multibyte text, GUID text, wide-path file calls, wide formatting,
// a counting event, a timed thread join, time text and two byte codings.
// They report failure by their results and never throw.
#pragma once

#include "core/base/replace_file.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <dirent.h>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Upper bound of the conversions when the caller gives no capacity.
inline constexpr int kConvertNoCapacityLimit = 1000000;
// Capacity of the wide formatting helpers (characters).
inline constexpr int kWideFormatCapacity = 4096;

// Text conversion in the process's current locale.
int MultiToWide(wchar_t *dst, int capacity, const char *src);
int WideToMulti(char *dst, int capacity, const wchar_t *src);
int Utf16ToWide(wchar_t *dst, int capacity, const uint16_t *src, int count);

// Strict UTF-8 <-> wide conversions, independent of the locale (the XML
// parser delivers UTF-8; policy and configuration files are written as
// UTF-8). Invalid input gives false and leaves `out` empty.
bool Utf8ToWide(std::wstring &out, const char *src, size_t length);
bool WideToUtf8(std::string &out, const wchar_t *src, size_t length);
// The same appended to `out`, whose capacity is reused; invalid input gives
// false and leaves `out` as it was.
bool AppendUtf8ToWide(std::wstring &out, const char *src, size_t length);
bool AppendWideToUtf8(std::string &out, const wchar_t *src, size_t length);

// Writes the UTF-8 form (at most 4 bytes) of a character that has one;
// returns the end.
inline char *PutUtf8(char *to, wchar_t character)
{
    auto c = static_cast<uint32_t>(character);
    if (c < 0x80) {
        *to++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *to++ = static_cast<char>(0xC0 | (c >> 6));
        *to++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *to++ = static_cast<char>(0xE0 | (c >> 12));
        *to++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *to++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *to++ = static_cast<char>(0xF0 | (c >> 18));
        *to++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *to++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *to++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return to;
}

// Up to four ASCII characters that a UTF-8 writer must not copy as they are.
struct AsciiSpecials {
    explicit AsciiSpecials(std::string_view list)
    {
        for (size_t i = 0; i < 4; ++i)
            c[i] = i < list.size() ? list[i] : list.empty() ? '\x80' : list[0];
    }
    char c[4]; // the list, its first repeated where it is shorter (0x80 for none)
};

// Copies the leading run of `src` (of `length`) that is ASCII and holds no
// special character to `to` as bytes, in whole blocks of 16; returns the
// count. A block is tested and narrowed in a few vector steps, not character
// by character.
inline size_t CopyPlainAscii(char *to, const wchar_t *src, size_t length, const AsciiSpecials &specials)
{
    constexpr size_t kBlock = 16;
    size_t done = 0;
#if defined(__SSE2__)
    static_assert(sizeof(wchar_t) == 4, "four bytes a character");
    const __m128i above_ascii = _mm_set1_epi32(~0x7F);
    const __m128i zero = _mm_setzero_si128();
    const __m128i s0 = _mm_set1_epi8(specials.c[0]), s1 = _mm_set1_epi8(specials.c[1]);
    const __m128i s2 = _mm_set1_epi8(specials.c[2]), s3 = _mm_set1_epi8(specials.c[3]);
    for (; length - done >= kBlock; done += kBlock) {
        const auto *block = reinterpret_cast<const __m128i *>(src + done);
        __m128i a = _mm_loadu_si128(block), b = _mm_loadu_si128(block + 1);
        __m128i c = _mm_loadu_si128(block + 2), d = _mm_loadu_si128(block + 3);
        __m128i high = _mm_and_si128(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)), above_ascii);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(high, zero)) != 0xFFFF)
            break;
        // Every character is below 0x80 here, so the saturating packs keep them.
        __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
        __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, s0), _mm_cmpeq_epi8(bytes, s1)),
                                    _mm_or_si128(_mm_cmpeq_epi8(bytes, s2), _mm_cmpeq_epi8(bytes, s3)));
        if (_mm_movemask_epi8(hits) != 0)
            break;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + done), bytes);
    }
#else
    for (; length - done >= kBlock; done += kBlock) {
        const wchar_t *block = src + done;
        bool stop = false;
        for (size_t k = 0; k < kBlock && !stop; ++k) {
            auto c = static_cast<uint32_t>(block[k]);
            stop = c > 0x7F || memchr(specials.c, static_cast<int>(c), sizeof specials.c) != nullptr;
        }
        if (stop)
            break;
        for (size_t k = 0; k < kBlock; ++k)
            to[done + k] = static_cast<char>(block[k]);
    }
#endif
    return done;
}

// Appends the text as UTF-8, each character for which `escape` gives a text
// (a C string, null for none) written as that text; false, with `out` as it
// was, when a character has no UTF-8 form. Every ASCII character that
// `escape` replaces must be in `specials` (at most four): runs of other
// ASCII characters are copied in blocks without asking `escape`. One pass:
// room for one byte per character is made first, and a character that needs
// more makes room for itself and the rest.
template <typename Escape>
bool AppendUtf8Escaped(std::string &out, const wchar_t *src, size_t length, std::string_view specials,
                       Escape escape)
{
    if (src == nullptr)
        return length == 0;
    size_t base = out.size();
    out.resize(base + length);
    char *to = out.data() + base;
    char *end = out.data() + out.size();
    const AsciiSpecials set(specials);
    size_t i = 0;
    while (i < length) {
        // Room is never short here: each character so far took at least one
        // byte, so the plain ones that follow fit one byte each.
        size_t plain = CopyPlainAscii(to, src + i, length - i, set);
        to += plain;
        i += plain;
        // The next block (or the rest) one character at a time.
        size_t stop = length - i < 16 ? length : i + 16;
        for (; i < stop; ++i) {
            auto c = static_cast<uint32_t>(src[i]);
            const char *text = escape(src[i]);
            if (c < 0x80 && text == nullptr) {
                *to++ = static_cast<char>(c);
                continue;
            }
            if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
                out.resize(base);
                return false;
            }
            size_t need = text != nullptr ? strlen(text) : 4;
            size_t rest = length - i - 1;
            if (static_cast<size_t>(end - to) < need + rest) {
                size_t at = static_cast<size_t>(to - out.data());
                out.resize(at + need + rest);
                to = out.data() + at;
                end = out.data() + out.size();
            }
            if (text != nullptr) {
                memcpy(to, text, need);
                to += need;
            } else {
                to = PutUtf8(to, src[i]);
            }
        }
    }
    out.resize(static_cast<size_t>(to - out.data()));
    return true;
}

// Narrows a path for a system call. Fails (false, `out` empty) when the text
// cannot be converted or needs `capacity` bytes or more: a path that would be
// cut must never name another file.
bool NarrowPath(std::string &out, const wchar_t *path, size_t capacity);

// GUID text (36-character RFC 4122 form, no braces).
int GuidFromText(const wchar_t *text, unsigned char guid[16]);
int GuidToText(const unsigned char guid[16], wchar_t *dst);

wchar_t *SystemErrorText(int code, wchar_t *dst, int capacity);

// Wide-path file and process calls.
int RemoveFileW(const wchar_t *path);
char *MakeTempFile(const char *dir, const char *prefix, char *out);
wchar_t *MakeTempFileW(const wchar_t *dir, const wchar_t *prefix, wchar_t *out);
// A mode such as "w, ccs=utf-8" opens a byte stream; the text helpers below
// write UTF-8 to it.
FILE *OpenFileW(const wchar_t *path, const wchar_t *mode);
int StatFileW(const wchar_t *path, struct stat *st);
int OpenFdW(const wchar_t *path, int flags);
DIR *OpenDirW(const wchar_t *path);
int RunCommandW(const wchar_t *command);
int TextToIntW(const wchar_t *text);
wchar_t *GetExePathW(wchar_t *out, int size);

// Rewrites a file safely (vt::replacement_file): the text goes to a
// temporary file in the same folder (UTF-8 through PrintWideToFile and
// PutWideToFile), is flushed to disk and renamed over the old file. Nothing is visible under the final name until Commit succeeds; a
// writer that is dropped without Commit removes its temporary file.
class CAtomicFile {
public:
    CAtomicFile() = default;
    ~CAtomicFile();
    CAtomicFile(const CAtomicFile &) = delete;
    CAtomicFile &operator=(const CAtomicFile &) = delete;

    // The wide stream to write to, or null when the temporary file cannot
    // be made. A new file gets `new_mode`; an existing one keeps its mode,
    // less any bit outside `mode_limit`.
    FILE *Open(const wchar_t *path, mode_t new_mode = 0640, mode_t mode_limit = 07777);
    // Gives the temporary file (and so the final one) this owner; -1 keeps
    // a part. False when the system refuses.
    bool SetOwner(uid_t owner, gid_t group);
    bool Commit();
    void Abort();
    FILE *Stream() const { return stream_; }

private:
    std::unique_ptr<vt::replacement_file> file_;
    FILE *stream_ = nullptr; // file_'s stream
    mode_t mode_ = 0640;
};

// Wide formatting ("%s" and "%c" take wide arguments).
wchar_t *FixWideFormat(wchar_t *dst, const wchar_t *format);
int FormatWideV(wchar_t *buffer, const wchar_t *format, va_list args);
int FormatWide(wchar_t *buffer, const wchar_t *format, ...);
int FormatWideSized(wchar_t *buffer, int capacity, const wchar_t *format, ...);
int FormatWideSizedV(wchar_t *buffer, int capacity, const wchar_t *format, va_list args);
int PrintWide(const wchar_t *format, ...);
// Writes to a stream from OpenFileW: UTF-8 on a byte-oriented stream, the
// stream's own conversion on a wide-oriented one. 0 or -1.
int PutWideToFile(FILE *stream, const wchar_t *text);
int PrintWideToFile(FILE *stream, const wchar_t *format, ...);
wchar_t *IntToTextW(int value, wchar_t *dst, int radix);
char *IntToText(int value, char *dst, int radix);
void SysLogW(int level, const wchar_t *format, ...);

wchar_t *LowerTextW(wchar_t *text);
char *LowerText(char *text);

wchar_t *TimeToText(wchar_t *dst, time_t t);
wchar_t *AscTimeW(const struct tm *tm);
time_t TextToTime(const wchar_t *text);

// Threads and events.
int JoinThreadTimed(pthread_t thread, int ms);

struct SyncEvent {
    uint32_t marker;
    int32_t count;
    pthread_mutex_t mutex;
    pthread_cond_t condition;
};
inline constexpr uint32_t kSyncEventMarker = 0xac0ffee0u;

int CreateSyncEvent(SyncEvent *event, bool manualReset, bool initiallySet);
int DestroySyncEvent(SyncEvent *event);
int SetSyncEvent(SyncEvent *event);
int WaitSyncEvent(SyncEvent *event, int ms);

int NotSupported();
wchar_t *GetLoggedUserW(wchar_t *dst);

// Byte-to-text codings.
int HashEscape(char *dst, const unsigned char *src, int n);
int HashUnescape(unsigned char *dst, const char *src);
int NibbleEncode(char *dst, const unsigned char *src, int n);
int NibbleDecode(unsigned char *dst, const char *src);
