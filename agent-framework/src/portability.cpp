/*
 * Lets code that works in wide strings use Linux calls that take bytes: text is converted, the
 * call is made, and results are widened again. The file and process functions send their paths
 * through NarrowPath, which refuses a name that does not fit, while MultiToWide and WideToMulti
 * cut text to the buffer. Formatting meets in FormatWideSizedV, which rewrites the format with
 * FixWideFormat before printing. CAtomicFile keeps state between calls: Open, then SetOwner if
 * wanted, then Commit, with Abort dropping whatever was not committed. The codings at the end turn
 * bytes into plain text and back.
 */
#include <agentfw/portability.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/product/trusted_object.h"
#include "core/text/split.h"

// ---------------------------------------------------------------------------
// Text conversion

int MultiToWide(wchar_t *dst, int capacity, const char *src)
{
    // A return of 0 stands for null, empty and unconvertible text alike, so callers cannot tell
    // these apart by the result.
    if (src == nullptr || *src == '\0') {
        if (dst != nullptr)
            *dst = L'\0';
        return 0;
    }
    mbstate_t state{};
    const char *p = src;
    // Without a buffer only the length is counted, leaving out the terminator; a caller has to
    // allocate one character more.
    if (dst == nullptr) {
        size_t n = mbsrtowcs(nullptr, &p, 0, &state);
        return n == static_cast<size_t>(-1) || n > INT_MAX ? 0 : static_cast<int>(n);
    }
    // One place is held back for the terminator, because mbsrtowcs writes none when it stops at
    // the limit. A capacity of 0 or less means the caller vouches for the room.
    size_t limit = capacity > 0 ? static_cast<size_t>(capacity) - 1 : kConvertNoCapacityLimit;
    size_t n = mbsrtowcs(dst, &p, limit, &state);
    // A bad sequence may leave converted characters in dst; setting n to 0 makes the result an
    // empty text instead of a partial one.
    if (n == static_cast<size_t>(-1))
        n = 0;
    dst[n] = L'\0';
    return static_cast<int>(n);
}

// Mirror of MultiToWide with capacity counted in bytes. wcsrtombs stops before a character whose
// bytes do not all fit, so a cut never splits one.
int WideToMulti(char *dst, int capacity, const wchar_t *src)
{
    if (src == nullptr || *src == L'\0') {
        if (dst != nullptr)
            *dst = '\0';
        return 0;
    }
    mbstate_t state{};
    const wchar_t *p = src;
    if (dst == nullptr) {
        size_t n = wcsrtombs(nullptr, &p, 0, &state);
        return n == static_cast<size_t>(-1) || n > INT_MAX ? 0 : static_cast<int>(n);
    }
    size_t limit = capacity > 0 ? static_cast<size_t>(capacity) - 1 : kConvertNoCapacityLimit;
    size_t n = wcsrtombs(dst, &p, limit, &state);
    if (n == static_cast<size_t>(-1))
        n = 0;
    dst[n] = '\0';
    return static_cast<int>(n);
}

// Copies 16-bit units one by one, so a surrogate pair stays two wide characters. A positive count
// is taken as the length, zeros inside included; otherwise the source must end in a zero unit.
// With a null dst the length comes back without the terminator.
int Utf16ToWide(wchar_t *dst, int capacity, const uint16_t *src, int count)
{
    if (src == nullptr)
        return 0;
    if (src[0] == 0 && (count == 0 || (count >= 2 && src[1] == 0)))
        return 0;
    size_t len = 0;
    if (count > 0)
        len = static_cast<size_t>(count);
    else
        while (src[len] != 0)
            ++len;
    if (dst == nullptr)
        return static_cast<int>(len);
    size_t n = len;
    if (capacity > 0 && n > static_cast<size_t>(capacity) - 1)
        n = static_cast<size_t>(capacity) - 1;
    for (size_t i = 0; i < n; ++i)
        dst[i] = static_cast<wchar_t>(static_cast<uint32_t>(src[i]));
    dst[n] = L'\0';
    return static_cast<int>(n);
}

// Strict decoder, independent of the locale. On malformed input out is cut back to its old length,
// so the text it held before the call survives and nothing partial is added. A null src is
// accepted only with length 0.
bool AppendUtf8ToWide(std::wstring &out, const char *src, size_t length)
{
    if (src == nullptr)
        return length == 0;
    // A wide text never has more characters than its UTF-8 form has bytes:
    // room for all of them is made once and the rest cut off at the end.
    size_t base = out.size();
    out.resize(base + length);
    wchar_t *to = out.data() + base;
    const auto *s = reinterpret_cast<const unsigned char *>(src);
    size_t i = 0;
    while (i < length) {
        // Sixteen ASCII bytes at a time, tested and widened in a few
        // vector steps.
        if (length - i >= 16) {
#if defined(__SSE2__)
            static_assert(sizeof(wchar_t) == 4, "four bytes a character");
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
            // movemask gathers the top bit of each byte; 0 means that all sixteen are ASCII and
            // each byte is its own code point.
            if (_mm_movemask_epi8(bytes) == 0) {
                const __m128i zero = _mm_setzero_si128();
                // Interleaving with zeros widens twice, 8 to 16 and then 16 to 32 bits, so sixteen
                // bytes fill four vectors of four characters in their original order.
                __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
                auto *wide = reinterpret_cast<__m128i *>(to);
                _mm_storeu_si128(wide, _mm_unpacklo_epi16(low, zero));
                _mm_storeu_si128(wide + 1, _mm_unpackhi_epi16(low, zero));
                _mm_storeu_si128(wide + 2, _mm_unpacklo_epi16(high, zero));
                _mm_storeu_si128(wide + 3, _mm_unpackhi_epi16(high, zero));
                to += 16;
                i += 16;
                continue;
            }
#else
            uint64_t words[2];
            memcpy(words, s + i, sizeof words);
            // The mask picks the top bit of every byte in both words. A block with any non-ASCII
            // byte falls through to the single-character path, which advances by one character
            // before the block test is tried again.
            if (((words[0] | words[1]) & 0x8080808080808080ull) == 0) {
                for (size_t k = 0; k < 16; ++k)
                    to[k] = static_cast<wchar_t>(s[i + k]);
                to += 16;
                i += 16;
                continue;
            }
#endif
        }
        // The lead byte gives the number of continuation bytes, the smallest code point that needs
        // this length, and its own payload bits. E2 82 AC has extra 2 and starts with c = 2; the
        // loop makes it 0x82 and then 0x20AC.
        uint32_t c = s[i];
        size_t extra;
        uint32_t min;
        if (c < 0x80) {
            *to++ = static_cast<wchar_t>(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, c &= 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, c &= 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, c &= 0x07;
        } else {
            out.resize(base);
            return false;
        }
        // Checked before any continuation byte is read, so a sequence cut off at the end of the
        // input is refused without reading past it. The subtraction cannot wrap because i is below
        // length.
        if (length - i - 1 < extra) {
            out.resize(base);
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                out.resize(base);
                return false;
            }
            c = (c << 6) | (s[i + k] & 0x3F);
        }
        // Refuses overlong forms, values past the Unicode range and surrogates. C0 80, for
        // instance, decodes to 0, which is below the minimum 0x80 of two-byte sequences.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out.resize(base);
            return false;
        }
        *to++ = static_cast<wchar_t>(c);
        i += extra + 1;
    }
    // Drops the places reserved for bytes that turned out to be continuations.
    out.resize(static_cast<size_t>(to - out.data()));
    return true;
}

bool Utf8ToWide(std::wstring &out, const char *src, size_t length)
{
    out.clear();
    return AppendUtf8ToWide(out, src, length);
}

bool AppendWideToUtf8(std::string &out, const wchar_t *src, size_t length)
{
    return AppendUtf8Escaped(out, src, length, {}, [](wchar_t) -> const char * { return nullptr; });
}

bool WideToUtf8(std::string &out, const wchar_t *src, size_t length)
{
    out.clear();
    return AppendWideToUtf8(out, src, length);
}

// Measures first and converts second, refusing a path that is too long: a shortened path would
// name a different file. The capacity includes the terminator, so 256 admits at most 255 bytes. On
// failure out is empty.
bool NarrowPath(std::string &out, const wchar_t *path, size_t capacity)
{
    out.clear();
    if (path == nullptr || *path == L'\0')
        return false;
    mbstate_t state{};
    const wchar_t *p = path;
    size_t n = wcsrtombs(nullptr, &p, 0, &state);
    if (n == static_cast<size_t>(-1) || n + 1 > capacity)
        return false;
    std::string result(n, '\0');
    // The measuring pass used the state and moved no pointer, but the second pass has to start
    // from a fresh state and the beginning of the path.
    state = mbstate_t{};
    p = path;
    // The limit n + 1 lets wcsrtombs write the terminator onto the string's own closing null.
    if (wcsrtombs(result.data(), &p, n + 1, &state) != n)
        return false;
    out = std::move(result);
    return true;
}

// ---------------------------------------------------------------------------
// GUID text

namespace {

int HexValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

} // namespace

// Accepts exactly 36 characters, digits in either case, without braces. Bytes are stored in the
// order they are written, so "00112233-..." begins with 00 11 22 33 and no field is byte-swapped.
int GuidFromText(const wchar_t *text, unsigned char guid[16])
{
    if (text == nullptr || guid == nullptr)
        return -1;
    size_t len = wcsnlen(text, 64);
    if (len != 36)
        return -1;
    unsigned char value[16];
    int byte = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != L'-')
                return -1;
            ++i;
            continue;
        }
        // Each group has an even number of digits, so i + 1 stays inside the text and a pair never
        // straddles a valid dash. "3f" gives 3 << 4 | 15 = 0x3F.
        int hi = HexValue(text[i]);
        int lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        value[byte++] = static_cast<unsigned char>(hi << 4 | lo);
        i += 2;
    }
    // Copied only after the whole text has passed, so a refused text leaves the caller's guid as
    // it was.
    memcpy(guid, value, sizeof value);
    return 0;
}

// dst needs room for 37 wide characters: 32 digits, 4 dashes and the terminator. The return value
// is 36, and the text reads back through GuidFromText.
int GuidToText(const unsigned char guid[16], wchar_t *dst)
{
    static const wchar_t digits[] = L"0123456789abcdef";
    int pos = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            dst[pos++] = L'-';
        dst[pos++] = digits[guid[i] >> 4];
        dst[pos++] = digits[guid[i] & 0x0F];
    }
    dst[pos] = L'\0';
    return pos;
}

wchar_t *SystemErrorText(int code, wchar_t *dst, int capacity)
{
    if (dst == nullptr)
        return nullptr;
    if (capacity <= 0) {
        *dst = L'\0';
        return dst;
    }
    std::vector<char> narrow(static_cast<size_t>(capacity), '\0');
    // This is the GNU form of strerror_r, whose result may point to a constant string instead of
    // the buffer passed in. The returned pointer is therefore what gets copied, and its length is
    // bounded separately.
    const char *text = strerror_r(code, narrow.data(), narrow.size());
    std::string bounded(text ? text : "");
    if (bounded.size() >= static_cast<size_t>(capacity))
        bounded.resize(static_cast<size_t>(capacity) - 1);
    MultiToWide(dst, capacity, bounded.c_str());
    return dst;
}

// ---------------------------------------------------------------------------
// Files and processes

int RemoveFileW(const wchar_t *path)
{
    std::string p;
    if (!NarrowPath(p, path, 256))
        return -1;
    return unlink(p.c_str()) == 0 ? 0 : -1;
}

// Creates an empty file and leaves it in place, which keeps the name taken; removing it is up to
// the caller. out must hold 256 bytes, and a null or empty prefix becomes "tmp".
char *MakeTempFile(const char *dir, const char *prefix, char *out)
{
    if (dir == nullptr || out == nullptr)
        return nullptr;
    std::string name = std::string(dir) + "/" + (prefix && *prefix ? prefix : "tmp") + "XXXXXX";
    if (name.size() >= 256)
        return nullptr;
    // mkstemp replaces the six X characters inside name itself, so name holds the real path only
    // after this call.
    int fd = mkstemp(name.data());
    if (fd < 0)
        return nullptr;
    close(fd);
    memcpy(out, name.c_str(), name.size() + 1);
    return out;
}

wchar_t *MakeTempFileW(const wchar_t *dir, const wchar_t *prefix, wchar_t *out)
{
    std::string d, p;
    if (out == nullptr || !NarrowPath(d, dir, 256))
        return nullptr;
    // NarrowPath refuses empty text, so a missing prefix has to skip it and reach MakeTempFile as
    // null.
    if (prefix != nullptr && *prefix != L'\0' && !NarrowPath(p, prefix, 256))
        return nullptr;
    char name[256];
    if (MakeTempFile(d.c_str(), p.empty() ? nullptr : p.c_str(), name) == nullptr)
        return nullptr;
    // The file already exists here; if its name cannot be handed back nobody could delete it, so
    // it is removed at once.
    if (MultiToWide(out, 256, name) == 0) {
        unlink(name);
        return nullptr;
    }
    return out;
}

FILE *OpenFileW(const wchar_t *path, const wchar_t *mode)
{
    std::string p, m;
    if (!NarrowPath(p, path, 4096) || !NarrowPath(m, mode, 20))
        return nullptr;
    // The management programs' text files are UTF-8. A ",ccs=" encoding is
    // not handed to the C library (its converting streams leak memory on
    // every open); the stream stays byte-oriented and PutWideToFile writes
    // UTF-8 to it.
    std::string letters;
    // Keeps what stands before the first comma and drops blanks: "rt, ccs=UTF-8" becomes "rt".
    for (char c : m) {
        if (c == ',')
            break;
        if (c != ' ')
            letters.push_back(c);
    }
    return fopen(p.c_str(), letters.c_str());
}

int PutWideToFile(FILE *stream, const wchar_t *text)
{
    if (stream == nullptr || text == nullptr)
        return -1;
    // A mode of 0 only asks for the orientation without setting it. A wide-oriented stream must be
    // written with wide calls; a byte-oriented or still unused one gets UTF-8.
    if (fwide(stream, 0) > 0)
        return fputws(text, stream) < 0 ? -1 : 0;
    std::string utf8;
    size_t n = wcslen(text);
    if (!WideToUtf8(utf8, text, n))
        return -1;
    return fwrite(utf8.data(), 1, utf8.size(), stream) == utf8.size() ? 0 : -1;
}

int StatFileW(const wchar_t *path, struct stat *st)
{
    std::string p;
    if (st == nullptr || !NarrowPath(p, path, 4096))
        return -1;
    return stat(p.c_str(), st) == 0 ? 0 : -1;
}

int OpenFdW(const wchar_t *path, int flags)
{
    std::string p;
    if (!NarrowPath(p, path, 4096))
        return -1;
    // The mode 0 matters only if flags ask for creation; such a file would get no permission bits.
    return open(p.c_str(), flags, 0);
}

DIR *OpenDirW(const wchar_t *path)
{
    std::string p;
    if (!NarrowPath(p, path, 4096))
        return nullptr;
    return opendir(p.c_str());
}

// Returns -1 if nothing could be started or waited for, otherwise the raw status from waitpid. A
// program that exits with 3 gives 768, so callers need WIFEXITED and WEXITSTATUS.
int RunCommandW(const wchar_t *command)
{
    // The command line is split into words at blanks and started directly,
    // never through a shell, so no character of it is interpreted.
    std::string line;
    if (!NarrowPath(line, command, 1024))
        return -1;
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!word.empty())
                words.push_back(std::move(word));
            // A moved-from string has an unspecified content, so it is cleared before the next
            // word is collected.
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    if (words.empty())
        return -1;
    // The pointers lead into the strings of words, which must not be changed or resized until the
    // child has been started.
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // The PATH search is done here: execvp would hand a file the kernel
    // cannot execute (ENOEXEC) to /bin/sh.
    std::vector<std::string> candidates;
    // As in execvp, a name with a slash is used as given and PATH is not consulted.
    if (words[0].find('/') != std::string::npos) {
        candidates.push_back(words[0]);
    } else {
        const char *path = getenv("PATH");
        for (const std::string &dir : vt::split_all(path != nullptr ? path : "/bin:/usr/bin", ':'))
            candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + words[0]);
    }
    // The agent runs as root: the first candidate that the gate of what
    // runs passes (core/product/trusted_object.h) is started, from the
    // descriptor that was checked; a folder of PATH that is not absolute
    // leads nowhere the gate can judge and is passed over.
    vt::unique_fd program;
    for (const std::string &candidate : candidates) {
        std::string fault;
        program = vt::open_trusted_object(candidate, &fault);
        if (program)
            break;
    }
    if (!program)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        fexecve(program.get(), argv.data(), environ);
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be written twice. 127 is the shell's usual code for a command that
        // could not be run.
        _exit(127);
    }
    int status = 0;
    // A signal may interrupt the wait; without the retry the child would stay behind as a zombie.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

int TextToIntW(const wchar_t *text)
{
    if (text == nullptr)
        return 0;
    char narrow[256];
    // Text that cannot be converted becomes empty, for which atoi gives 0, the same result as for
    // text without a leading number.
    WideToMulti(narrow, sizeof narrow, text);
    return atoi(narrow);
}

wchar_t *GetExePathW(wchar_t *out, int size)
{
    if (out == nullptr || size <= 0 || size > 4096)
        return nullptr;
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(getpid()));
    char target[4096];
    ssize_t n = readlink(link, target, static_cast<size_t>(size));
    // readlink neither terminates nor reports a cut. A result that fills size may be shortened and
    // is refused, which also keeps target[n] inside the array.
    if (n < 0 || n >= size)
        return nullptr;
    target[n] = '\0';
    if (MultiToWide(out, size, target) == 0)
        return nullptr;
    return out;
}

// ---------------------------------------------------------------------------
// Atomic rewrite

CAtomicFile::~CAtomicFile()
{
    Abort();
}

FILE *CAtomicFile::Open(const wchar_t *path, mode_t new_mode, mode_t mode_limit)
{
    // An object can be opened again; an earlier rewrite not yet committed is given up first.
    Abort();
    std::string target;
    if (!NarrowPath(target, path, 4096))
        return nullptr;
    // The mode of the file that is there, never of one a link there names
    // (in a folder others may write, anybody can put a link at the name).
    struct stat st;
    // mode_limit applies to both sources of the mode: an existing 0644 file under a limit of 0600
    // is replaced by one with 0600. The result is kept for Commit.
    mode_ = (lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : new_mode) & mode_limit;
    auto file = std::make_unique<vt::replacement_file>(target, ".tmpXXXXXX");
    if (!file->valid() || file->stream("w") == nullptr)
        return nullptr;
    file_ = std::move(file);
    stream_ = file_->stream();
    return stream_;
}

// Works on the open replacement, so it must come between Open and Commit.
bool CAtomicFile::SetOwner(uid_t owner, gid_t group)
{
    return stream_ != nullptr && fchown(fileno(stream_), owner, group) == 0;
}

bool CAtomicFile::Commit()
{
    if (!file_)
        return false;
    bool ok = file_->commit(mode_);
    // Runs whether or not the commit succeeded, so a second Commit returns false until the next
    // Open.
    Abort();
    return ok;
}

void CAtomicFile::Abort()
{
    // stream_ was obtained from file_ and must not outlive it, so both are dropped together.
    stream_ = nullptr;
    file_.reset();
}

// ---------------------------------------------------------------------------
// Wide formatting

wchar_t *FixWideFormat(wchar_t *dst, const wchar_t *format)
{
    if (dst == nullptr)
        return nullptr;
    if (format == nullptr) {
        *dst = L'\0';
        return dst;
    }
    size_t out = 0;
    const size_t limit = kWideFormatCapacity - 1;
    for (const wchar_t *p = format; *p != L'\0' && out < limit; ++p) {
        dst[out++] = *p;
        // In wide printf functions plain %s and %c take narrow arguments, while callers here pass
        // wide ones. The added l turns "%s" into "%ls"; an existing "%ls" is left alone because l
        // follows the percent sign. dst must hold kWideFormatCapacity characters.
        if (*p == L'%' && (p[1] == L's' || p[1] == L'c') && out < limit)
            dst[out++] = L'l';
    }
    dst[out] = L'\0';
    return dst;
}

// Passes no size of its own, so buffer must have room for kWideFormatCapacity wide characters.
int FormatWideV(wchar_t *buffer, const wchar_t *format, va_list args)
{
    return FormatWideSizedV(buffer, kWideFormatCapacity, format, args);
}

int FormatWideSizedV(wchar_t *buffer, int capacity, const wchar_t *format, va_list args)
{
    if (buffer == nullptr || format == nullptr || capacity <= 0)
        return -1;
    if (capacity > kWideFormatCapacity)
        capacity = kWideFormatCapacity;
    std::vector<wchar_t> fixed(kWideFormatCapacity);
    FixWideFormat(fixed.data(), format);
    // Unlike vsnprintf, vswprintf returns a negative value when the text does not fit, not the
    // length it would have needed.
    return vswprintf(buffer, static_cast<size_t>(capacity), fixed.data(), args);
}

int FormatWide(wchar_t *buffer, const wchar_t *format, ...)
{
    va_list args;
    va_start(args, format);
    int r = FormatWideV(buffer, format, args);
    va_end(args);
    return r;
}

int FormatWideSized(wchar_t *buffer, int capacity, const wchar_t *format, ...)
{
    va_list args;
    va_start(args, format);
    int r = FormatWideSizedV(buffer, capacity, format, args);
    va_end(args);
    return r;
}

int PrintWide(const wchar_t *format, ...)
{
    std::vector<wchar_t> buffer(kWideFormatCapacity);
    va_list args;
    va_start(args, format);
    int r = FormatWideV(buffer.data(), format, args);
    va_end(args);
    if (r < 0)
        return r;
    // Standard output stays byte-oriented (so that narrow output of the
    // same program still works) and receives the locale's encoding.
    if (fwide(stdout, 0) > 0)
        return fputws(buffer.data(), stdout) < 0 ? -1 : r;
    // Measured first and converted second; the count leaves out the terminator, hence the extra
    // byte. The function returns the number of wide characters, not of bytes written.
    int bytes = WideToMulti(nullptr, 0, buffer.data());
    std::vector<char> narrow(static_cast<size_t>(bytes) + 1);
    WideToMulti(narrow.data(), bytes + 1, buffer.data());
    return fputs(narrow.data(), stdout) < 0 ? -1 : r;
}

int PrintWideToFile(FILE *stream, const wchar_t *format, ...)
{
    if (stream == nullptr)
        return -1;
    std::vector<wchar_t> buffer(kWideFormatCapacity);
    va_list args;
    va_start(args, format);
    int r = FormatWideV(buffer.data(), format, args);
    va_end(args);
    if (r < 0)
        return r;
    return PutWideToFile(stream, buffer.data()) < 0 ? -1 : r;
}

wchar_t *IntToTextW(int value, wchar_t *dst, int radix)
{
    if (dst == nullptr)
        return nullptr;
    // Only radix 10 is served, and any other gives an empty text. The longest value, -2147483648,
    // takes 11 characters and a terminator, within the 16 that dst must offer.
    if (radix == 10)
        swprintf(dst, 16, L"%d", value);
    else
        *dst = L'\0';
    return dst;
}

char *IntToText(int value, char *dst, int radix)
{
    if (dst == nullptr)
        return nullptr;
    if (radix == 10)
        snprintf(dst, 16, "%d", value);
    else
        *dst = '\0';
    return dst;
}

void SysLogW(int level, const wchar_t *format, ...)
{
    std::vector<wchar_t> buffer(kWideFormatCapacity);
    va_list args;
    va_start(args, format);
    int r = FormatWideV(buffer.data(), format, args);
    va_end(args);
    if (r < 0)
        return;
    std::vector<char> narrow(4096);
    WideToMulti(narrow.data(), static_cast<int>(narrow.size()), buffer.data());
    // The text goes in as an argument, so percent signs in it are not read as conversions.
    // Messages beyond 4095 bytes are cut by the conversion above.
    syslog(level, "%s", narrow.data());
}

wchar_t *LowerTextW(wchar_t *text)
{
    if (text == nullptr)
        return nullptr;
    for (wchar_t *p = text; *p != L'\0'; ++p)
        if (*p >= 0 && *p < 256)
            *p = static_cast<wchar_t>(tolower(static_cast<int>(*p)));
    return text;
}

char *LowerText(char *text)
{
    if (text == nullptr)
        return nullptr;
    for (char *p = text; *p != '\0'; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return text;
}

// ---------------------------------------------------------------------------
// Time text

wchar_t *TimeToText(wchar_t *dst, time_t t)
{
    if (dst == nullptr)
        return nullptr;
    // -1 asks for the current time. dst must hold 100 wide characters, and the text is in local
    // time.
    if (t == static_cast<time_t>(-1))
        t = time(nullptr);
    struct tm local;
    if (localtime_r(&t, &local) == nullptr || wcsftime(dst, 100, L"%Y-%m-%d %H:%M:%S", &local) == 0)
        *dst = L'\0';
    return dst;
}

wchar_t *AscTimeW(const struct tm *tm)
{
    static wchar_t shared[512];
    static std::mutex guard;
    if (tm == nullptr)
        return nullptr;
    char narrow[128];
    if (asctime_r(tm, narrow) == nullptr)
        return nullptr;
    // All calls share one buffer, so a returned text lasts only until the next call; the lock
    // covers the writing, not the caller's reading. The text keeps the newline that asctime_r puts
    // at its end.
    std::lock_guard<std::mutex> lock(guard);
    MultiToWide(shared, 512, narrow);
    return shared;
}

time_t TextToTime(const wchar_t *text)
{
    struct tm parts {};
    if (text == nullptr || swscanf(text, L"%d-%d-%d %d:%d:%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                                   &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6)
        return 0;
    // struct tm counts years from 1900 and months from 0: 2024-03 becomes 124 and 2. The -1 lets
    // mktime find out whether daylight saving time applies. This reads the format TimeToText
    // writes.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    parts.tm_isdst = -1;
    return mktime(&parts);
}

// ---------------------------------------------------------------------------
// Byte-to-text codings

int HashEscape(char *dst, const unsigned char *src, int n)
{
    int out = 0;
    for (int i = 0; i < n; ++i) {
        // A zero byte becomes "#0" and a hash "##", so the result holds no zero before its end.
        // The bytes 41 00 23 give "A#0##" and a return of 6, terminator included; a null dst only
        // measures.
        if (src[i] == 0 || src[i] == '#') {
            if (dst) {
                dst[out] = '#';
                dst[out + 1] = src[i] == 0 ? '0' : '#';
            }
            out += 2;
        } else {
            if (dst)
                dst[out] = static_cast<char>(src[i]);
            ++out;
        }
    }
    if (dst)
        dst[out] = '\0';
    return out + 1;
}

int HashUnescape(unsigned char *dst, const char *src)
{
    if (src == nullptr)
        return 0;
    int out = 0;
    for (const char *p = src; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // A hash followed by anything else stands for itself. Looking at p[1] is allowed because
        // *p is not the terminator.
        if (*p == '#' && (p[1] == '0' || p[1] == '#')) {
            c = p[1] == '0' ? 0 : '#';
            ++p;
        }
        if (dst)
            dst[out] = c;
        ++out;
    }
    // Counts the decoded bytes, which may include zeros. No terminator is added, so the caller
    // needs this length.
    return out;
}

int NibbleEncode(char *dst, const unsigned char *src, int n)
{
    if (dst != nullptr) {
        for (int i = 0; i < n; ++i) {
            dst[2 * i] = static_cast<char>('A' + (src[i] & 0x0F));
            // The low half comes first. The high half is shifted with its sign, so it runs from -8
            // to 7 and its letter from '9' to 'H': 0x2F gives "PC" and 0xF0 gives "A@".
            dst[2 * i + 1] = static_cast<char>('A' + (static_cast<signed char>(src[i]) >> 4));
        }
        dst[2 * n] = '\0';
    }
    return 2 * n + 1;
}

int NibbleDecode(unsigned char *dst, const char *src)
{
    if (src == nullptr)
        return 0;
    size_t len = strlen(src);
    size_t pairs = len / 2;
    if (dst != nullptr)
        for (size_t i = 0; i < pairs; ++i) {
            int low = src[2 * i] - 'A';
            int high = src[2 * i + 1] - 'A';
            // The sign from NibbleEncode disappears in the cast: "A@" has low 0 and high -1, and
            // -16 cut to a byte is 0xF0. An odd last character is ignored.
            dst[i] = static_cast<unsigned char>((high << 4) | (low & 0x0F));
        }
    return static_cast<int>(len / 2);
}
