// Static helpers of the web services: MD5 digests of buffers, files and
// (gzip) streams, the binary patch calls, file and directory copies, a zip
// writer over minizip, and gzip over zlib. No state, no instances.
#pragma once

#include <cstdint>
#include <cstdio>

struct tm_zip_s;

// One patch application, as the update services fill it.
struct PatchJob {
    uint32_t size; // record size; not examined
    const char *old_path;
    const char *new_path;
    const char *patch_path;
    const char *unpacked_old_path;
    const char *unpacked_new_path;
    uint32_t unpack; // 1: the old file may be a container
};

struct PatchContext; // a patch session (PatchCreate ... PatchRelease)
struct ZipHandle;    // a zip archive being written (ZipCreate ... ZipClose)

// Directory-walk callback: kind 2 a directory, 1 anything else; non-zero stops.
typedef int (*WalkCallback)(void *context, const char *path, int kind);

class CWSUtil {
public:
    CWSUtil() = delete;

    // MD5 of a buffer, a file or a stream from its position, the Gz forms of
    // the gunzipped content; 0, or a negative code (-1 a missing argument).
    // Hexadecimal digests are 32 upper-case digits and a zero (33 bytes).
    static int MD5BufferHex(const void *data, char *output, unsigned long length);
    static int MD5BufferRaw(const void *data, unsigned char *output, unsigned long length);
    static int MD5FileHex(const char *path, char *output);
    static int MD5FileRaw(const char *path, unsigned char *output);
    static int MD5GzFileHex(const char *path, char *output);
    static int MD5GzFileRaw(const char *path, unsigned char *output);
    static int MD5StreamHex(FILE *stream, char *output);
    static int MD5StreamRaw(FILE *stream, unsigned char *output);
    static int MD5GzStreamHex(FILE *stream, char *output);
    static int MD5GzStreamRaw(FILE *stream, unsigned char *output);

    // Patch sessions: create (null on failure) and release; unpack and repack
    // a container (1 handled, 0 not, -1 no session); apply one patch job
    // (0, or bpatch_run's code; -4 when the new file cannot be put in place).
    static PatchContext *PatchCreate();
    static void PatchRelease(PatchContext *context);
    static int PatchUnpack(PatchContext *context, FILE *in, FILE *out);
    static int PatchRepack(PatchContext *context, FILE *in, FILE *out);
    static int PatchApply(const PatchJob *job);

    // Files and folders: copies with permission bits, removal of a tree, a
    // walk calling back per entry, mode copy, existence; 0 or a negative code.
    static int CopyFile(const char *source, const char *destination);
    static int CopyDir(const char *source, const char *destination);
    static int RemoveDir(const char *directory);
    static int WalkDir(const char *directory, WalkCallback callback, void *context, int depth);
    static int CopyMode(const char *source, const char *destination);
    static int FileExists(const char *path);

    // A zip writer: create (null on failure), add a file (0 or a negative
    // code), close (0); the zip time of a file; the CRC-32 of a file read in
    // `buffer`-sized pieces (0 or a negative code).
    static ZipHandle *ZipCreate(const char *archive_path);
    static int ZipAddFile(ZipHandle *handle, const char *path, const char *entry_name, int level);
    static int ZipAddFileDefault(ZipHandle *handle, const char *path);
    static int ZipClose(ZipHandle **handle);
    static int ZipFileTime(const char *path, tm_zip_s *record);
    static int FileCrc32(const char *path, unsigned char *buffer, unsigned int buffer_size, unsigned long *result);

    // gzip files and streams: the output file is written beside its target and
    // renamed into place only when the whole stream was read (0; negative
    // codes for an unreadable, cut or damaged input or a failed write).
    static int GunzipFile(const char *gzip_path, const char *output_path);
    static int GunzipStream(FILE *in, FILE *out);
    // GunzipStream that writes at most `limit` bytes: -7 (and nothing more
    // written) when the content would pass it.
    static int GunzipStreamBounded(FILE *in, FILE *out, uint64_t limit);
    static int GzipFile(const char *input_path, const char *gzip_path);
    static int GzipStream(FILE *in, FILE *out);
    static int InflateBuffer(const unsigned char *input, unsigned long input_length, unsigned char *output,
                             unsigned long *output_length);
    static int DeflateBuffer(const unsigned char *input, unsigned long input_length, unsigned char *output,
                             unsigned long *output_length);
};
