/*
 * Implements the static file helpers of CWSUtil: MD5 digests, patch application, directory copy
 * and removal, zip writing, CRC-32 and gzip. The public functions check their arguments and map
 * failures to small negative codes, while the shared work sits in local helpers. Directory copy
 * and removal are mutual recursion: CopyDir and RemoveDir call WalkDir with a callback, and the
 * callback calls them again for subdirectories. Patched, gzipped and gunzipped files go through
 * AtomicFile and take their final name only on success. The gzip stream functions work on
 * duplicated descriptors, so the caller's stream stays open but its file offset moves.
 */
#include "webservices/util/ws_util.h"

#include "webservices/patches/bpatch.h"
#include "webservices/patches/container.h"
#include "webservices/util/atomic_file.h"
#include "webservices/util/file_copy.h"
#include "core/base/byte_order.h"
#include "core/base/ownership.h"
#include "core/text/hex.h"

#include <minizip/zip.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

// Stands for one successful bpatch_init, whose nonzero result it keeps; PatchRelease pairs it with
// bpatch_uninit.
struct PatchContext {
    int token;
};

// Owns an open minizip archive from ZipCreate to ZipClose.
struct ZipHandle {
    zipFile zip;
};

namespace {

// Longest path in characters, without the terminating zero, that a walk or a copy accepts.
// ZipFileTime cuts longer paths to it.
constexpr size_t kMaxPath = 255;

using DigestCtx = vt::c_ptr<EVP_MD_CTX, EVP_MD_CTX_free>;

// Incremental MD5 over OpenSSL's EVP interface.
class Md5 {
public:
    // m_ok remembers the first failure, so callers can feed data without checking and learn the
    // outcome from Final alone.
    Md5() : m_ctx(EVP_MD_CTX_new()) { m_ok = m_ctx && EVP_DigestInit_ex(m_ctx.get(), EVP_md5(), nullptr) == 1; }
    void Update(const void *data, size_t n)
    {
        if (m_ok && n > 0)
            m_ok = EVP_DigestUpdate(m_ctx.get(), data, n) == 1;
    }
    // The digest is usable only when this returns true. It ends the computation, so it is called
    // once per object.
    bool Final(unsigned char digest[16])
    {
        unsigned int len = 0;
        return m_ok && EVP_DigestFinal_ex(m_ctx.get(), digest, &len) == 1 && len == 16;
    }

private:
    DigestCtx m_ctx;
    bool m_ok = false;
};

// Digest of everything a stdio stream delivers from its position on; a read
// error is a failure (a digest of part of a file would be a wrong answer).
bool md5_stream(FILE *f, unsigned char digest[16])
{
    Md5 md5;
    unsigned char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        md5.Update(buf, n);
    return !ferror(f) && md5.Final(digest);
}

// Reads from the descriptor's own offset and bypasses stdio, so bytes already sitting in a FILE
// buffer are not seen.
bool md5_fd(int fd, unsigned char digest[16])
{
    Md5 md5;
    unsigned char buf[4096];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0) {
            // A signal interrupted the read before data arrived; it is no error and the read is
            // repeated.
            if (errno == EINTR)
                continue;
            return false;
        }
        if (r == 0)
            break;
        md5.Update(buf, static_cast<size_t>(r));
    }
    return md5.Final(digest);
}

// Digest of the decompressed content read through a gzip reader on a
// duplicate of the stream's descriptor: 0, -4 no reader, -5 read error.
int md5_gz(FILE *stream, unsigned char digest[16])
{
    fflush(stream);
    // gzclose closes the descriptor it was given, so it gets a duplicate and the caller's stream
    // stays usable. Both share one file offset, which has moved on afterwards.
    int fd = dup(fileno(stream));
    if (fd < 0)
        return -4;
    gzFile gz = gzdopen(fd, "rb");
    if (!gz) {
        close(fd);
        return -4;
    }
    Md5 md5;
    unsigned char buf[1024];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0)
        md5.Update(buf, static_cast<size_t>(n));
    // zlib's reader reports a cut stream only when it is closed.
    int closed = gzclose(gz);
    // Failures of reading, closing and hashing are folded into one code. gzclose has already run
    // by now, so nothing leaks on this path.
    if (n < 0 || closed != Z_OK || !md5.Final(digest))
        return -5;
    return 0;
}

int md5_gz_file(const char *path, unsigned char digest[16])
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return -2;
    int rc = md5_gz(f, digest);
    fclose(f);
    return rc;
}

struct CopyDirContext {
    std::string destination;
};

// The part after the last slash, or the whole path if it has none: "a/b" gives "b", and "a/" gives
// an empty name.
std::string base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Copies one entry of a walked tree. Symbolic links are recreated as links,
// never followed, so a copy never reads or writes outside the trees.
int copy_entry(void *context, const char *path, int)
{
    auto *ctx = static_cast<CopyDirContext *>(context);
    std::string target = ctx->destination + "/" + base_name(path);
    if (target.size() > kMaxPath)
        return -1;
    struct stat st;
    // lstat and not stat, so that a link is seen as a link before the directory test below.
    if (lstat(path, &st) != 0)
        return -1;
    // The recursion: CopyDir creates the target folder and walks the source, which brings each
    // entry back here.
    if (S_ISDIR(st.st_mode))
        return CWSUtil::CopyDir(path, target.c_str());
    if (S_ISLNK(st.st_mode)) {
        // One byte more than the size lstat reported. readlink cuts silently, so a result that
        // fills the buffer means the link grew in between and may be incomplete; it also needs the
        // spare byte for the zero it does not write.
        std::vector<char> link(static_cast<size_t>(st.st_size) + 1);
        ssize_t n = readlink(path, link.data(), link.size());
        if (n < 0 || static_cast<size_t>(n) >= link.size())
            return -1;
        link[static_cast<size_t>(n)] = '\0';
        struct stat existing;
        // symlink fails when the name exists, so an old file or link is removed first. A directory
        // in its place is kept, and the copy fails with -1.
        if (lstat(target.c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode))
            unlink(target.c_str());
        return symlink(link.data(), target.c_str()) == 0 ? 0 : -1;
    }
    if (!S_ISREG(st.st_mode))
        return 0; // devices, sockets and pipes are not file content
    return file_copy(path, target.c_str());
}

// Removes one entry of a walked tree; a link is removed, never followed.
int remove_entry(void *, const char *path, int)
{
    struct stat st;
    // If lstat fails, the entry falls through to unlink and its failure is reported.
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode))
        return CWSUtil::RemoveDir(path);
    return unlink(path) == 0 ? 0 : -1;
}

// 0, -2 unreadable or cut, -3 a short write, -7 the content passes limit.
int gunzip_stream(FILE *in, FILE *out, uint64_t limit = UINT64_MAX)
{
    int fd = dup(fileno(in));
    if (fd < 0)
        return -2;
    gzFile gz = gzdopen(fd, "rb");
    if (!gz) {
        close(fd);
        return -2;
    }
    unsigned char buf[4096];
    int n, rc = 0;
    uint64_t written = 0;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) {
        // Written as a subtraction so that the sum cannot overflow; written never exceeds limit.
        // With a limit of 5000 and reads of 4096, the first leaves 904 and a second full one gives
        // -7. The first 4096 bytes are in the output by then, so the caller has to discard it.
        if (static_cast<uint64_t>(n) > limit - written) {
            rc = -7;
            break;
        }
        written += static_cast<uint64_t>(n);
        if (fwrite(buf, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            rc = -3;
            break;
        }
    }
    // After a break n is still positive and rc already set; a negative n is a read error from
    // zlib.
    if (rc == 0 && n < 0)
        rc = -2;
    // Runs on failure too, because it releases the reader and the duplicate. An earlier code is
    // kept.
    if (gzclose(gz) != Z_OK && rc == 0)
        rc = -2; // a cut stream
    return rc;
}

int gzip_stream(FILE *in, FILE *out)
{
    // zlib writes straight to the descriptor. Bytes still buffered in the stream would otherwise
    // land behind the compressed data.
    if (fflush(out) != 0)
        return -4;
    int fd = dup(fileno(out));
    if (fd < 0)
        return -4;
    gzFile gz = gzdopen(fd, "wb");
    if (!gz) {
        close(fd);
        return -4;
    }
    unsigned char buf[4096];
    size_t n;
    int rc = 0;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
        if (gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
            rc = -4;
            break;
        }
    }
    // fread returns 0 both at the end and on an error; only ferror tells them apart.
    if (rc == 0 && ferror(in))
        rc = -2;
    // Closing writes the remaining compressed data and the trailer, so a full disk may show up
    // only here.
    if (gzclose(gz) != Z_OK && rc == 0)
        rc = -4;
    return rc;
}

// Opens a source for reading and writes the result under a temporary name,
// renamed over the output path only when `work` succeeded.
int file_to_file(const char *in_path, const char *out_path, int (*work)(FILE *, FILE *))
{
    if (!in_path || !out_path)
        return -5;
    FILE *in = fopen(in_path, "rb");
    if (!in)
        return -5;
    AtomicFile out(out_path);
    if (!out.stream()) {
        fclose(in);
        return -6;
    }
    // Codes from the work are passed on unchanged; -5 and -6 are kept for the input and the output
    // file.
    int rc = work(in, out.stream());
    fclose(in);
    // After a failure Commit is skipped, so an existing file at the output path keeps its content.
    if (rc == 0 && !out.Commit(AtomicFile::DefaultMode()))
        rc = -6;
    return rc;
}

} // namespace

// Length 0 is accepted and gives the digest of the empty input. The output needs room for 32
// digits and a terminating zero.
int CWSUtil::MD5BufferHex(const void *data, char *output, unsigned long length)
{
    if (!data || !output)
        return -1;
    unsigned char digest[16];
    Md5 md5;
    md5.Update(data, length);
    if (!md5.Final(digest))
        return -1;
    vt::hex_encode(digest, 16, output, vt::hex_case::upper);
    return 0;
}

int CWSUtil::MD5BufferRaw(const void *data, unsigned char *output, unsigned long length)
{
    // Length 0 is an error here, while MD5BufferHex accepts it.
    if (!data || !output || length == 0)
        return -1;
    Md5 md5;
    md5.Update(data, length);
    return md5.Final(output) ? 0 : -1;
}

int CWSUtil::MD5FileHex(const char *path, char *output)
{
    if (!path || !output)
        return -1;
    FILE *f = fopen(path, "rb");
    if (!f)
        return -2;
    unsigned char digest[16];
    bool ok = md5_stream(f, digest);
    fclose(f);
    // A read error gives the same -2 as a failed open, and the output is written only after
    // success.
    if (!ok)
        return -2;
    vt::hex_encode(digest, 16, output, vt::hex_case::upper);
    return 0;
}

int CWSUtil::MD5FileRaw(const char *path, unsigned char *output)
{
    if (!path || !output)
        return -1;
    FILE *f = fopen(path, "rb");
    if (!f)
        return -2;
    // Reading the descriptor directly is right here because the stream is new and stdio has
    // buffered nothing.
    bool ok = md5_fd(fileno(f), output);
    fclose(f);
    return ok ? 0 : -2;
}

int CWSUtil::MD5GzFileHex(const char *path, char *output)
{
    if (!path || !output)
        return -1;
    unsigned char digest[16];
    // Passes on -2 for a failed open, -4 when no gzip reader could be set up and -5 for damaged
    // data. Data without a gzip header is read as it is and hashed unchanged.
    int rc = md5_gz_file(path, digest);
    if (rc == 0)
        vt::hex_encode(digest, 16, output, vt::hex_case::upper);
    return rc;
}

int CWSUtil::MD5GzFileRaw(const char *path, unsigned char *output)
{
    if (!path || !output)
        return -1;
    return md5_gz_file(path, output);
}

// Starts at the stream's logical position, buffered bytes included, and leaves the stream at its
// end.
int CWSUtil::MD5StreamHex(FILE *stream, char *output)
{
    if (!stream || !output)
        return -1;
    unsigned char digest[16];
    if (!md5_stream(stream, digest))
        return -3;
    vt::hex_encode(digest, 16, output, vt::hex_case::upper);
    return 0;
}

// Starts at the descriptor's offset, which may lie beyond the stream's logical position once
// something was read through stdio. A stream without a descriptor, such as a memory stream, is
// refused with -1.
int CWSUtil::MD5StreamRaw(FILE *stream, unsigned char *output)
{
    if (!stream || !output || fileno(stream) < 0)
        return -1;
    return md5_fd(fileno(stream), output) ? 0 : -3;
}

int CWSUtil::MD5GzStreamHex(FILE *stream, char *output)
{
    if (!stream || !output)
        return -1;
    unsigned char digest[16];
    int rc = md5_gz(stream, digest);
    if (rc == 0)
        vt::hex_encode(digest, 16, output, vt::hex_case::upper);
    return rc;
}

int CWSUtil::MD5GzStreamRaw(FILE *stream, unsigned char *output)
{
    if (!stream || !output)
        return -1;
    return md5_gz(stream, output);
}

PatchContext *CWSUtil::PatchCreate()
{
    int token = bpatch_init();
    if (token == 0)
        return nullptr;
    return new (std::nothrow) PatchContext{token};
}

// Each context undoes one bpatch_init, so a context must be released once.
void CWSUtil::PatchRelease(PatchContext *context)
{
    if (!context)
        return;
    bpatch_uninit();
    delete context;
}

int CWSUtil::PatchUnpack(PatchContext *context, FILE *in, FILE *out)
{
    // The context only proves that PatchCreate succeeded; the work needs nothing from it.
    return context ? container_unpack(in, out) : -1;
}

int CWSUtil::PatchRepack(PatchContext *context, FILE *in, FILE *out)
{
    return context ? container_repack(in, out) : -1;
}

int CWSUtil::PatchApply(const PatchJob *job)
{
    // Both unpacked paths are demanded even when the job does not unpack.
    auto given = [](const char *s) { return s && *s; };
    if (!job || !given(job->old_path) || !given(job->new_path) || !given(job->patch_path) ||
        !given(job->unpacked_old_path) || !given(job->unpacked_new_path))
        return -1;
    // The new file appears under its name only once complete and verified.
    AtomicFile new_file(job->new_path);
    FILE *old_f = fopen(job->old_path, "rb");
    // Four separate opens and not four copies of one stream, so that each has its own position in
    // the patch file.
    FILE *patch[4];
    for (FILE *&p : patch)
        p = fopen(job->patch_path, "rb");
    FILE *unpacked_old = nullptr, *unpacked_new = nullptr;
    if (job->unpack == 1) {
        // Truncated and open for both writing and reading. They are left on disk afterwards, and
        // the caller decides what becomes of them.
        unpacked_old = fopen(job->unpacked_old_path, "w+b");
        unpacked_new = fopen(job->unpacked_new_path, "w+b");
    }
    bpatch_streams streams{old_f,        new_file.stream(),       patch[0], patch[1], patch[2], patch[3], unpacked_old,
                           unpacked_new, job->unpack == 1 ? 1 : 0};
    int rc = bpatch_run(&streams);
    // Null entries are normal here: without unpacking, the last two were not opened.
    for (FILE *f : {old_f, patch[0], patch[1], patch[2], patch[3], unpacked_old, unpacked_new})
        if (f)
            fclose(f);
    // Only a zero result puts the new file in place; -4 means that the patch worked but the commit
    // did not.
    if (rc == 0 && !new_file.Commit(AtomicFile::DefaultMode()))
        rc = -4;
    return rc;
}

int CWSUtil::CopyFile(const char *source, const char *destination)
{
    return file_copy(source, destination);
}

// Merges the tree into the destination: existing entries with no counterpart in the source stay.
// Gives -1 for the folder itself, -2 when its mode cannot be copied, otherwise the result of the
// walk, which stops at the first entry that fails and leaves what was copied so far.
int CWSUtil::CopyDir(const char *source, const char *destination)
{
    if (!source || !destination)
        return -1;
    if (mkdir(destination, 0755) != 0) {
        struct stat st;
        // Merge only into a real directory, never through a link.
        if (errno != EEXIST || lstat(destination, &st) != 0 || !S_ISDIR(st.st_mode))
            return -1;
    }
    // Replaces the 0755 from above, and also the mode of a destination that already existed.
    if (file_copy_mode(source, destination) != 0)
        return -2;
    CopyDirContext ctx{destination};
    return WalkDir(source, copy_entry, &ctx, 1);
}

int CWSUtil::RemoveDir(const char *directory)
{
    if (!directory)
        return -1;
    // rmdir takes only empty directories, so the contents go first. If an entry cannot be removed,
    // the walk stops and the rest of the tree remains.
    int rc = WalkDir(directory, remove_entry, nullptr, 1);
    if (rc != 0)
        return rc;
    return rmdir(directory) == 0 ? 0 : -1;
}

// Visits one level and does not descend by itself; a callback that wants the whole tree calls back
// in, as copying and removing do. Of depth only zero or nonzero matters, and zero succeeds before
// the other arguments are looked at. The first nonzero callback result ends the walk and is
// returned.
int CWSUtil::WalkDir(const char *directory, WalkCallback callback, void *context, int depth)
{
    if (depth == 0)
        return 0;
    if (!directory || !callback || strlen(directory) > kMaxPath)
        return -1;
    vt::unique_dir dir(opendir(directory));
    if (!dir)
        return -1;
    int rc = 0;
    while (struct dirent *e = readdir(dir.get())) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        // Checked before the path is built: folder, slash and name may have 255 characters
        // together.
        if (strlen(directory) + 1 + strlen(e->d_name) > kMaxPath) {
            rc = -1;
            break;
        }
        std::string path = std::string(directory) + '/' + e->d_name;
        struct stat st;
        // stat follows links, so a link to a directory is reported as 2 and a dangling link as 1.
        // Callbacks that must not follow links have to call lstat themselves.
        int kind = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 2 : 1;
        rc = callback(context, path.c_str(), kind);
        if (rc != 0)
            break;
    }
    return rc;
}

int CWSUtil::CopyMode(const char *source, const char *destination)
{
    return file_copy_mode(source, destination);
}

int CWSUtil::FileExists(const char *path)
{
    return file_exists(path);
}

ZipHandle *CWSUtil::ZipCreate(const char *archive_path)
{
    if (!archive_path)
        return nullptr;
    auto *handle = new (std::nothrow) ZipHandle{nullptr};
    if (!handle)
        return nullptr;
    // Starts a new archive and replaces an existing file of that name.
    handle->zip = zipOpen(archive_path, APPEND_STATUS_CREATE);
    if (!handle->zip) {
        delete handle;
        return nullptr;
    }
    return handle;
}

// Adds one file as one entry. Without an entry name the last path component is used; a given name
// may contain folders, like "dir/renamed.bin". Gives 1 for a null handle, -1001 for a handle
// without an archive, -1 for other failures before the entry is closed, and minizip's own code
// from closing it.
int CWSUtil::ZipAddFile(ZipHandle *handle, const char *path, const char *entry_name, int level)
{
    if (!handle)
        return 1;
    if (!path)
        return -1;
    if (!handle->zip)
        return -1001;
    std::string name = entry_name ? entry_name : base_name(path);
    zip_fileinfo info;
    memset(&info, 0, sizeof info);
    ZipFileTime(path, &info.tmz_date);
    // Level 0 selects method 0, which stores the bytes as they are. Negative window bits make zlib
    // write raw deflate data, since a zip entry carries its own header and checksum.
    if (zipOpenNewFileInZip3(handle->zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                             level != 0 ? Z_DEFLATED : 0, level, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr,
                             0) != ZIP_OK)
        return -1;
    FILE *f = fopen(path, "rb");
    if (!f)
        return -1;
    std::vector<unsigned char> buf(16384);
    int rc = 0;
    for (;;) {
        size_t n = fread(buf.data(), 1, buf.size(), f);
        if (n > 0 && zipWriteInFileInZip(handle->zip, buf.data(), static_cast<unsigned>(n)) != ZIP_OK) {
            rc = -1;
            break;
        }
        // A short read is the end of the file or an error. A file of exactly 16384 bytes takes a
        // second read, which returns 0 and writes nothing.
        if (n < buf.size()) {
            if (ferror(f))
                rc = -1;
            break;
        }
    }
    fclose(f);
    if (rc != 0)
        return rc; // the open entry is finished by zipClose
    return zipCloseFileInZip(handle->zip);
}

int CWSUtil::ZipAddFileDefault(ZipHandle *handle, const char *path)
{
    return ZipAddFile(handle, path, nullptr, 9);
}

// Accepts null and an already closed handle. The pointer is cleared, so closing twice does no
// harm.
int CWSUtil::ZipClose(ZipHandle **handle)
{
    if (handle && *handle) {
        if ((*handle)->zip)
            zipClose((*handle)->zip, nullptr);
        delete *handle;
        *handle = nullptr;
    }
    return 0;
}

// Returns 1 when the time came from the file and 0 when it did not; the record is then filled from
// time zero, so it holds defined values in both cases.
int CWSUtil::ZipFileTime(const char *path, tm_zip *record)
{
    time_t when = 0;
    int used = 0;
    if (path && strcmp(path, "-") != 0) {
        std::string name(path, strnlen(path, kMaxPath));
        // stat fails for a regular file written with a trailing slash, so "f/" is looked up as
        // "f". One slash is dropped, not several.
        if (!name.empty() && name.back() == '/')
            name.pop_back();
        struct stat st;
        if (stat(name.c_str(), &st) == 0) {
            when = st.st_mtime;
            used = 1;
        }
    }
    struct tm local;
    localtime_r(&when, &local);
    if (record) {
        // Copied as struct tm counts them: months from 0 and years from 1900, so the year 2000 is
        // 100.
        record->tm_sec = static_cast<uInt>(local.tm_sec);
        record->tm_min = static_cast<uInt>(local.tm_min);
        record->tm_hour = static_cast<uInt>(local.tm_hour);
        record->tm_mday = static_cast<uInt>(local.tm_mday);
        record->tm_mon = static_cast<uInt>(local.tm_mon);
        record->tm_year = static_cast<uInt>(local.tm_year);
    }
    return used;
}

// The caller supplies the read buffer, whose size affects speed but not the result. The result is
// stored even on failure: 0 if the file was not read, or the CRC of the part before a read error.
// It counts only when the return value is 0.
int CWSUtil::FileCrc32(const char *path, unsigned char *buffer, unsigned int buffer_size, unsigned long *result)
{
    uLong crc = 0;
    int rc = -1;
    FILE *f = path && buffer && buffer_size ? fopen(path, "rb") : nullptr;
    if (f) {
        size_t n;
        while ((n = fread(buffer, 1, buffer_size, f)) > 0)
            crc = crc32(crc, buffer, static_cast<uInt>(n));
        rc = ferror(f) ? -1 : 0;
        fclose(f);
    }
    if (result)
        *result = crc;
    return rc;
}

int CWSUtil::GunzipFile(const char *gzip_path, const char *output_path)
{
    return file_to_file(gzip_path, output_path, GunzipStream);
}

int CWSUtil::GunzipStream(FILE *in, FILE *out)
{
    if (!in || !out)
        return -2;
    return gunzip_stream(in, out);
}

// Gives -7 once the content would pass the limit, which keeps a small input from growing into a
// huge output. Content of exactly the limit is accepted.
int CWSUtil::GunzipStreamBounded(FILE *in, FILE *out, uint64_t limit)
{
    if (!in || !out)
        return -2;
    return gunzip_stream(in, out, limit);
}

int CWSUtil::GzipFile(const char *input_path, const char *gzip_path)
{
    return file_to_file(input_path, gzip_path, GzipStream);
}

int CWSUtil::GzipStream(FILE *in, FILE *out)
{
    if (!in || !out)
        return -4;
    return gzip_stream(in, out);
}

// Works in two steps: with a null output it stores the size to allocate, with a buffer it
// decompresses and stores the number of bytes produced. Gives -8 for a buffer that is too small,
// -7 when out of memory and -100 for everything else.
int CWSUtil::InflateBuffer(const unsigned char *input, unsigned long input_length, unsigned char *output,
                           unsigned long *output_length)
{
    if (!input || !output_length)
        return -100;
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    // The gzip wrapper that DeflateBuffer writes: the size is read from its
    // trailer, which a zlib wrapper does not have.
    int rc = inflateInit2(&zs, 15 + 16);
    if (rc == Z_MEM_ERROR)
        return -7;
    if (rc != Z_OK)
        return -100;
    if (input_length < 4) {
        inflateEnd(&zs);
        return -100;
    }
    // A gzip stream ends with the uncompressed length modulo 2^32, low byte first: 20 4E 00 00 in
    // hex reads as 0x4E20, that is 20000.
    const unsigned char *t = input + input_length - 4;
    unsigned long size = vt::get_le32(t);
    // Nothing is decompressed for this answer, so a damaged input can give a wrong size without an
    // error.
    if (!output) {
        inflateEnd(&zs);
        *output_length = size;
        return 0;
    }
    if (*output_length < size) {
        inflateEnd(&zs);
        return -8;
    }
    zs.next_in = const_cast<unsigned char *>(input);
    zs.avail_in = static_cast<uInt>(input_length);
    zs.next_out = output;
    zs.avail_out = static_cast<uInt>(*output_length);
    // All input and output space is present, so one call has to finish. Z_STREAM_END comes only
    // after zlib has compared the CRC and the length in the trailer.
    rc = inflate(&zs, Z_FINISH);
    *output_length = zs.total_out;
    inflateEnd(&zs);
    // A damaged or cut input is reported, not passed off as complete.
    return rc == Z_STREAM_END ? 0 : -100;
}

int CWSUtil::DeflateBuffer(const unsigned char *input, unsigned long input_length, unsigned char *output,
                           unsigned long *output_length)
{
    if (!output_length || (!input && input_length))
        return -100;
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    // 31 is 15 plus 16, the largest window with the gzip wrapper that InflateBuffer expects.
    int rc = deflateInit2(&zs, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    if (rc == Z_MEM_ERROR)
        return -7;
    if (rc != Z_OK)
        return -100;
    // Asked after the setup, because the bound depends on the stream's parameters and wrapper.
    unsigned long bound = deflateBound(&zs, input_length);
    if (!output) {
        deflateEnd(&zs);
        *output_length = bound;
        return 0;
    }
    // The whole bound is demanded although the result is usually smaller, since only that
    // guarantees that the single call below completes. On success the length shrinks to the bytes
    // really written.
    if (*output_length < bound) {
        deflateEnd(&zs);
        return -8;
    }
    zs.next_in = const_cast<unsigned char *>(input);
    zs.avail_in = static_cast<uInt>(input_length);
    zs.next_out = output;
    zs.avail_out = static_cast<uInt>(*output_length);
    rc = deflate(&zs, Z_FINISH);
    *output_length = zs.total_out;
    deflateEnd(&zs);
    return rc == Z_STREAM_END ? 0 : -100;
}
