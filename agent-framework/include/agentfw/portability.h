// Wide-text helpers shared by the management programs: conversions between
// wide and multibyte text, GUID text, wide-path file calls, wide formatting,
// a counting event, a timed thread join, time text and two byte codings.
// They report failure by their results and never throw.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <string>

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

// Rewrites a file safely: the text goes to a temporary file in the same
// folder (UTF-8 through PrintWideToFile and PutWideToFile), is flushed to disk and renamed over the old
// file. Nothing is visible under the final name until Commit succeeds; a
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
    FILE *stream_ = nullptr;
    std::string temp_;
    std::string target_;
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
