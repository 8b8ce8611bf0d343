/*
 * Exercises the static helpers of CWSUtil on real files in a temporary folder: MD5 digests,
 * patching, directory walks and copies, zip archives, CRC-32 and gzip. Inputs come from sample(),
 * which is repeatable, and expected results come from zlib, minizip or the patch maker used
 * directly, so the helpers are checked against something other than themselves. The numeric return
 * codes are part of what is checked, as is what stays on disk or in the output variables after a
 * failure.
 */
#include "webservices/util/ws_util.h"

#include "webservices/patches/tests/patch_maker.h"
#include "webservices/streams/gzip_deflate.h"

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Digests of the empty input and of "abc", in upper case because the hex functions write upper
// case and the comparison is exact.
const char kEmptyMd5[] = "D41D8CD98F00B204E9800998ECF8427E";
const char kAbcMd5[] = "900150983CD24FB0D6963F7D28E17F72";

std::string read(const std::string &path)
{
    return vt_test::TempInstall::read_file(path);
}

// Gzips a string in memory with zlib. Window bits 31 are 15 plus 16, where the 16 asks for the
// gzip wrapper. The output is sized by deflateBound, so one deflate call with Z_FINISH is enough
// to complete the stream.
std::string gzip_of(const std::string &data)
{
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Repeatable text: the same length and seed give the same string, so a test can call it again
// instead of keeping a copy. With six different characters it compresses well, yet not to almost
// nothing.
std::string sample(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, ' ');
    for (char &c : s)
        c = static_cast<char>("abcde\n"[rng() % 6]);
    return s;
}

// Sorted, because readdir promises no order and callers compare whole lists. A folder that cannot
// be opened gives an empty list.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (d) {
        struct dirent *e = readdir(d);
        if (!e)
            break;
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            out.push_back(e->d_name);
    }
    if (d)
        closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

class WsUtil : public ::testing::Test {
protected:
    vt_test::TempInstall dir;
    std::string p(const std::string &name) { return dir.path(name); }
    // Writes a file below the test folder and gives it the mode.
    void write(const std::string &name, const std::string &content, mode_t mode = 0644)
    {
        dir.write_file(name, content);
        // chmod is not subject to the umask, so the mode bits are exactly the ones asked for.
        chmod(dir.path(name).c_str(), mode);
    }
};

} // namespace

TEST_F(WsUtil, BufferDigests)
{
    // 32 hex digits and the terminating zero.
    char hex[33];
    EXPECT_EQ(CWSUtil::MD5BufferHex("", hex, 0), 0);
    EXPECT_STREQ(hex, kEmptyMd5);
    EXPECT_EQ(CWSUtil::MD5BufferHex("abc", hex, 3), 0);
    EXPECT_STREQ(hex, kAbcMd5);
    // A null buffer is refused even with length 0, while a non-null one of length 0 has a digest.
    EXPECT_EQ(CWSUtil::MD5BufferHex(nullptr, hex, 0), -1);
    unsigned char raw[16];
    EXPECT_EQ(CWSUtil::MD5BufferRaw("abc", raw, 3), 0);
    // The first and last bytes of kAbcMd5, 90 and 72 in hex.
    EXPECT_EQ(raw[0], 0x90);
    EXPECT_EQ(raw[15], 0x72);
    // Unlike the hex form, the raw form refuses an empty buffer.
    EXPECT_EQ(CWSUtil::MD5BufferRaw("abc", raw, 0), -1);
    EXPECT_EQ(CWSUtil::MD5BufferRaw("abc", nullptr, 3), -1);
}

TEST_F(WsUtil, FileAndStreamDigests)
{
    write("abc", "abc");
    write("abc.gz", gzip_of("abc"));
    // 10000 characters drawn from six need well over 200 bytes, so this cut falls inside the
    // compressed data.
    write("bad.gz", gzip_of(sample(10000, 1)).substr(0, 200));
    // The preset text shows that a failed open leaves the output buffer alone.
    char hex[33] = "untouched";
    unsigned char raw[16];
    EXPECT_EQ(CWSUtil::MD5FileHex(p("missing").c_str(), hex), -2);
    EXPECT_STREQ(hex, "untouched");
    EXPECT_EQ(CWSUtil::MD5FileHex(p("abc").c_str(), hex), 0);
    EXPECT_STREQ(hex, kAbcMd5);
    EXPECT_EQ(CWSUtil::MD5FileRaw(p("abc").c_str(), raw), 0);
    EXPECT_EQ(raw[0], 0x90);
    EXPECT_EQ(CWSUtil::MD5FileRaw(p("missing").c_str(), raw), -2);
    EXPECT_EQ(CWSUtil::MD5FileHex(nullptr, hex), -1);

    EXPECT_EQ(CWSUtil::MD5GzFileHex(p("abc.gz").c_str(), hex), 0);
    EXPECT_STREQ(hex, kAbcMd5);
    EXPECT_EQ(CWSUtil::MD5GzFileHex(p("abc").c_str(), hex), 0) << "plain data passes through";
    EXPECT_STREQ(hex, kAbcMd5);
    EXPECT_EQ(CWSUtil::MD5GzFileRaw(p("abc.gz").c_str(), raw), 0);
    EXPECT_EQ(raw[15], 0x72);
    EXPECT_EQ(CWSUtil::MD5GzFileHex(p("missing").c_str(), hex), -2);
    EXPECT_EQ(CWSUtil::MD5GzFileHex(p("bad.gz").c_str(), hex), -5);

    write("xabc", "xyzabc");
    FILE *f = fopen(p("xabc").c_str(), "rb");
    // Skips "xyz", so the digest must be that of "abc".
    fseek(f, 3, SEEK_SET);
    EXPECT_EQ(CWSUtil::MD5StreamHex(f, hex), 0) << "from the stream's position";
    EXPECT_STREQ(hex, kAbcMd5);
    // The previous call has read to the end. MD5StreamRaw reads from the descriptor and not
    // through stdio's buffer, so the descriptor's own offset has to be put back.
    lseek(fileno(f), 3, SEEK_SET);
    EXPECT_EQ(CWSUtil::MD5StreamRaw(f, raw), 0);
    EXPECT_EQ(raw[0], 0x90);
    EXPECT_EQ(CWSUtil::MD5StreamRaw(nullptr, raw), -1);
    fclose(f);

    f = fopen(p("abc.gz").c_str(), "rb");
    EXPECT_EQ(CWSUtil::MD5GzStreamHex(f, hex), 0);
    EXPECT_STREQ(hex, kAbcMd5);
    EXPECT_NE(fcntl(fileno(f), F_GETFD), -1) << "the caller's stream stays open";
    fclose(f);
    EXPECT_EQ(CWSUtil::MD5GzStreamRaw(nullptr, raw), -1);
}

TEST_F(WsUtil, PatchApplyWritesTheNewFileOnlyWhenVerified)
{
    using namespace patch_maker;
    // Different seeds and lengths, so old and new share no more than chance gives them.
    std::string old_s = sample(20000, 2), new_s = sample(21000, 3);
    Bytes old_b(old_s.begin(), old_s.end()), new_b(new_s.begin(), new_s.end());
    Bytes patch = make_patch(old_b, new_b, simple_triples(old_b, new_b));
    write("old", old_s);
    write("patch", std::string(patch.begin(), patch.end()));
    write("new", "previous");
    std::string o = p("old"), n = p("new"), pt = p("patch"), uo = p("u.old"), un = p("u.new");
    // The job holds bare pointers into the strings above, which therefore have to outlive it. The
    // last member turns on the unpacking step.
    PatchJob job{28, o.c_str(), n.c_str(), pt.c_str(), uo.c_str(), un.c_str(), 1};

    Bytes broken = patch;
    // One flipped bit in the patch has to make the run fail. PatchApply commits the new file only
    // on a zero result, so the earlier content of "new" must survive.
    broken[100] ^= 1;
    write("patch", std::string(broken.begin(), broken.end()));
    testing::internal::CaptureStderr();
    EXPECT_EQ(CWSUtil::PatchApply(&job), -2);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read(n), "previous");

    write("patch", std::string(patch.begin(), patch.end()));
    EXPECT_EQ(CWSUtil::PatchApply(&job), 0);
    EXPECT_EQ(read(n), new_s);
    // Both the failed and the successful run must have cleaned up their temporary output, whose
    // name would begin with .vttmp.
    for (const std::string &name : names_in(dir.root()))
        EXPECT_NE(name.rfind(".vttmp", 0), 0u) << "temporary file left: " << name;

    PatchJob empty = job;
    // Both unpacked paths are required by the argument check, which comes before any file is
    // opened.
    empty.unpacked_new_path = "";
    EXPECT_EQ(CWSUtil::PatchApply(&empty), -1);
    EXPECT_EQ(CWSUtil::PatchApply(nullptr), -1);

    PatchContext *ctx = CWSUtil::PatchCreate();
    ASSERT_NE(ctx, nullptr);
    FILE *in = fopen(o.c_str(), "rb"), *out = tmpfile();
    EXPECT_EQ(CWSUtil::PatchUnpack(ctx, in, out), 0) << "plain text is in no container format";
    // The context is checked before the streams are used, so both functions answer -1 here.
    EXPECT_EQ(CWSUtil::PatchUnpack(nullptr, in, out), -1);
    EXPECT_EQ(CWSUtil::PatchRepack(nullptr, in, out), -1);
    fclose(in);
    fclose(out);
    CWSUtil::PatchRelease(ctx);
    // Releasing null is allowed and does nothing.
    CWSUtil::PatchRelease(nullptr);
}

// An SDXS container as the update server packs it: raw deflate of the
// unpacked form by the gzip engine, then the CRC-32 and length trailer.
static std::string sdxs_pack(const std::string &unpacked)
{
    FILE *in = tmpfile(), *out = tmpfile();
    fwrite(unpacked.data(), 1, unpacked.size(), in);
    // The text was just written through this stream, so it has to go back to the start before it
    // can be read.
    rewind(in);
    deflate_file(in, out);
    // deflate_file leaves the stream's position at the end of what it wrote, so ftell gives the
    // packed size.
    std::string packed(static_cast<size_t>(ftell(out)), '\0');
    rewind(out);
    EXPECT_EQ(fread(packed.data(), 1, packed.size(), out), packed.size());
    fclose(in);
    fclose(out);
    return packed;
}

TEST_F(WsUtil, PatchApplyThroughAnSdxsContainer)
{
    using namespace patch_maker;
    // The patch is made between the unpacked forms, both starting with the SDXS mark, while the
    // old file on disk is the packed one. PatchApply has to unpack it, patch it and pack the
    // result again.
    std::string old_u = "SDXS" + sample(70000, 10), new_u = "SDXS" + sample(72000, 11);
    Bytes ob(old_u.begin(), old_u.end()), nb(new_u.begin(), new_u.end());
    Bytes patch = make_patch(ob, nb, simple_triples(ob, nb));
    write("old", sdxs_pack(old_u));
    write("patch", std::string(patch.begin(), patch.end()));
    std::string o = p("old"), n = p("new"), pt = p("patch"), uo = p("u.old"), un = p("u.new");
    PatchJob job{28, o.c_str(), n.c_str(), pt.c_str(), uo.c_str(), un.c_str(), 1};
    EXPECT_EQ(CWSUtil::PatchApply(&job), 0);
    EXPECT_TRUE(read(n) == sdxs_pack(new_u)) << "the result is packed exactly as the server packs it";
    // The unpacked files are not deleted by PatchApply, so the intermediate result can be read
    // here.
    EXPECT_TRUE(read(un) == new_u);

    // Without unpacking, the patch is applied to the packed bytes themselves, whose digest differs
    // from that of the unpacked text.
    job.unpack = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(CWSUtil::PatchApply(&job), -1) << "the packed old file is not what the patch was made against";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "MD5 mismatch for the old file\n");
}

TEST_F(WsUtil, WalkDir)
{
    mkdir(p("w").c_str(), 0755);
    mkdir(p("w/sub").c_str(), 0755);
    write("w/file", "f");
    std::set<std::string> seen;
    // Records the last path component and the kind, for example "file:1" for a file and "sub:2"
    // for a directory. Returning 0 lets the walk go on.
    auto collect = [](void *ctx, const char *path, int kind) {
        static_cast<std::set<std::string> *>(ctx)->insert(std::string(strrchr(path, '/') + 1) + ":" +
                                                           std::to_string(kind));
        return 0;
    };
    // Depth 0 succeeds without visiting anything.
    EXPECT_EQ(CWSUtil::WalkDir(p("w").c_str(), collect, &seen, 0), 0);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(CWSUtil::WalkDir(p("w").c_str(), collect, &seen, 1), 0);
    // A set, since the walk follows readdir's order.
    EXPECT_EQ(seen, (std::set<std::string>{"file:1", "sub:2"}));
    EXPECT_EQ(CWSUtil::WalkDir(p("w/sub").c_str(), collect, &seen, 1), 0) << "empty directory";
    // A nonzero answer ends the walk and becomes its result, so the 7 comes back unchanged.
    auto stop = [](void *, const char *, int) { return 7; };
    EXPECT_EQ(CWSUtil::WalkDir(p("w").c_str(), stop, nullptr, 1), 7);
    // The -1 shows that the callback was not reached, as it would have given 7.
    EXPECT_EQ(CWSUtil::WalkDir(p("missing").c_str(), stop, nullptr, 1), -1);
}

TEST_F(WsUtil, CopyDirMergesAndNeverFollowsLinksOutOfTheTree)
{
    mkdir(p("outside").c_str(), 0755);
    write("outside/secret", "outside data");
    // The modes differ from the 0755 that CopyDir creates folders with and that dst already has,
    // so the mode check below proves that the source's mode was applied.
    mkdir(p("src").c_str(), 0750);
    mkdir(p("src/a").c_str(), 0700);
    write("src/a/one", "1", 0640);
    write("src/two", sample(9000, 4), 0755);
    ASSERT_EQ(symlink(p("outside").c_str(), p("src/link").c_str()), 0);
    mkdir(p("dst").c_str(), 0755);
    // Has no counterpart in src and must still be there after the merge.
    write("dst/kept", "kept");

    EXPECT_EQ(CWSUtil::CopyDir(p("src").c_str(), p("dst").c_str()), 0);
    EXPECT_EQ(read(p("dst/a/one")), "1");
    EXPECT_EQ(read(p("dst/two")), sample(9000, 4));
    EXPECT_EQ(read(p("dst/kept")), "kept");
    struct stat st;
    // lstat looks at the link itself; stat would report the folder it points to.
    ASSERT_EQ(lstat(p("dst/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "a link is copied as a link";
    ASSERT_EQ(stat(p("dst").c_str(), &st), 0);
    // dst existed with 0755, so the mode of an existing destination is replaced too.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(stat(p("dst/two").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // Removing the copy removes the link, not what it points to.
    EXPECT_EQ(CWSUtil::RemoveDir(p("dst").c_str()), 0);
    EXPECT_NE(access(p("dst").c_str(), F_OK), 0);
    EXPECT_EQ(read(p("outside/secret")), "outside data");

    // A destination that is a link to a folder is not merged into.
    ASSERT_EQ(symlink(p("outside").c_str(), p("dst2").c_str()), 0);
    // The mkdir fails because the name exists, and lstat then shows a link rather than a
    // directory, so nothing is copied.
    EXPECT_EQ(CWSUtil::CopyDir(p("src").c_str(), p("dst2").c_str()), -1);
    EXPECT_EQ(names_in(p("outside")), (std::vector<std::string>{"secret"}));
}

TEST_F(WsUtil, CopyDirStopsAtOverlongPaths)
{
    // The source path of the entry is 255 characters; its target would be 256.
    mkdir(p("s").c_str(), 0755);
    std::string dest = p("dd");
    // Fills the source path up to exactly 255 characters: the folder, one slash and the name. "dd"
    // is one character longer than "s", which makes the target 256. The temporary folder's own
    // path has to be well short of 255 for the subtraction to work.
    std::string name(255 - p("s").size() - 1, 'n');
    ASSERT_LE(name.size(), 255u);
    write("s/" + name, "x");
    // The walk accepts the entry at the limit of 255; the refusal comes from the check on the
    // target path.
    EXPECT_EQ(CWSUtil::CopyDir(p("s").c_str(), dest.c_str()), -1);
}

TEST_F(WsUtil, ZipArchiveReadsBack)
{
    std::string text = sample(50000, 5);
    write("data.txt", text);
    write("raw.bin", "stored bytes");
    ZipHandle *zip = CWSUtil::ZipCreate(p("out.zip").c_str());
    ASSERT_NE(zip, nullptr);
    // Stored under the last path component, "data.txt", and compressed at level 9.
    EXPECT_EQ(CWSUtil::ZipAddFileDefault(zip, p("data.txt").c_str()), 0);
    // Level 0 stores the bytes uncompressed, and the given entry name replaces the file's own.
    EXPECT_EQ(CWSUtil::ZipAddFile(zip, p("raw.bin").c_str(), "dir/renamed.bin", 0), 0);
    EXPECT_EQ(CWSUtil::ZipAddFile(zip, nullptr, nullptr, 9), -1);
    // A null archive answers 1, apart from the -1 for a null path.
    EXPECT_EQ(CWSUtil::ZipAddFile(nullptr, p("raw.bin").c_str(), nullptr, 9), 1);
    EXPECT_EQ(CWSUtil::ZipClose(&zip), 0);
    // Closing also clears the caller's pointer.
    EXPECT_EQ(zip, nullptr);

    unzFile uz = unzOpen(p("out.zip").c_str());
    ASSERT_NE(uz, nullptr);
    struct Entry {
        const char *name;
        std::string content;
        unsigned long method;
    } expected[] = {{"data.txt", text, Z_DEFLATED}, {"dir/renamed.bin", "stored bytes", 0}};
    ASSERT_EQ(unzGoToFirstFile(uz), UNZ_OK);
    for (const Entry &e : expected) {
        char name[256];
        unz_file_info info;
        ASSERT_EQ(unzGetCurrentFileInfo(uz, &info, name, sizeof name, nullptr, 0, nullptr, 0), UNZ_OK);
        EXPECT_STREQ(name, e.name);
        EXPECT_EQ(info.compression_method, e.method);
        ASSERT_EQ(unzOpenCurrentFile(uz), UNZ_OK);
        std::string got(info.uncompressed_size, '\0');
        EXPECT_EQ(unzReadCurrentFile(uz, got.data(), static_cast<unsigned>(got.size())),
                  static_cast<int>(got.size()));
        EXPECT_EQ(unzCloseCurrentFile(uz), UNZ_OK) << "CRC checked on close";
        EXPECT_EQ(got, e.content);
        // After the last entry this reports the end of the list, which may be ignored because the
        // loop is bounded by the expected entries.
        unzGoToNextFile(uz);
    }
    unzClose(uz);
}

TEST_F(WsUtil, ZipFileTimeOfAMissingFileIsTimeZero)
{
    tm_zip t{};
    EXPECT_EQ(CWSUtil::ZipFileTime(p("missing").c_str(), &t), 0);
    // The expected fields are computed rather than written down, because time zero falls on the
    // last day of 1969 in time zones west of Greenwich and on the first of 1970 elsewhere.
    time_t zero = 0;
    struct tm local;
    localtime_r(&zero, &local);
    EXPECT_EQ(t.tm_year, static_cast<uInt>(local.tm_year));
    EXPECT_EQ(t.tm_mday, static_cast<uInt>(local.tm_mday));
    write("f", "x");
    EXPECT_EQ(CWSUtil::ZipFileTime((p("f") + "/").c_str(), &t), 1) << "one trailing slash is dropped";
    // "-" is treated as no file at all, so the time stays zero.
    EXPECT_EQ(CWSUtil::ZipFileTime("-", &t), 0);
}

TEST_F(WsUtil, FileCrc32)
{
    std::string data = sample(10000, 6);
    write("c", data);
    // The small buffer forces many rounds: 10000 bytes are 30 full reads of 333 and one of 10, and
    // the running CRC must equal one taken over the whole.
    unsigned char buf[333];
    // Starts nonzero, so that the final check for 0 cannot pass merely because nothing was
    // written.
    unsigned long crc = 1;
    EXPECT_EQ(CWSUtil::FileCrc32(p("c").c_str(), buf, sizeof buf, &crc), 0);
    EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
    EXPECT_EQ(CWSUtil::FileCrc32(p("missing").c_str(), buf, sizeof buf, &crc), -1);
    EXPECT_EQ(crc, 0u);
}

TEST_F(WsUtil, GzipFilesRoundTripAndFailuresLeaveNoOutput)
{
    std::string data = sample(30000, 7);
    write("plain", data);
    EXPECT_EQ(CWSUtil::GzipFile(p("plain").c_str(), p("plain.gz").c_str()), 0);
    EXPECT_EQ(CWSUtil::GunzipFile(p("plain.gz").c_str(), p("back").c_str()), 0);
    EXPECT_EQ(read(p("back")), data);
    // A missing input gives -5 and an output that cannot be created gives -6, both before any
    // decompression.
    EXPECT_EQ(CWSUtil::GunzipFile(p("missing").c_str(), p("x").c_str()), -5);
    EXPECT_EQ(CWSUtil::GunzipFile(p("plain.gz").c_str(), p("no/folder/x").c_str()), -6);
    // The header is intact but the stream ends early, so the failure shows up during the work and
    // not when opening.
    write("cut.gz", gzip_of(sample(30000, 8)).substr(0, 100));
    EXPECT_EQ(CWSUtil::GunzipFile(p("cut.gz").c_str(), p("cut").c_str()), -2);
    EXPECT_NE(access(p("cut").c_str(), F_OK), 0) << "a failed decompression leaves no output";
}

TEST_F(WsUtil, BufferDeflateAndInflate)
{
    std::string data = sample(20000, 9);
    const auto *in = reinterpret_cast<const unsigned char *>(data.data());
    unsigned long bound = 0;
    // A null output asks for the required size only.
    EXPECT_EQ(CWSUtil::DeflateBuffer(in, data.size(), nullptr, &bound), 0);
    EXPECT_GT(bound, 0u);
    std::vector<unsigned char> packed(bound);
    // One byte below the bound is refused, even though the compressed data would be much smaller.
    unsigned long len = bound - 1;
    EXPECT_EQ(CWSUtil::DeflateBuffer(in, data.size(), packed.data(), &len), -8);
    len = bound;
    EXPECT_EQ(CWSUtil::DeflateBuffer(in, data.size(), packed.data(), &len), 0);
    // Cut to the real length, because InflateBuffer looks for the size in the last four bytes.
    packed.resize(len);

    unsigned long size = 0;
    EXPECT_EQ(CWSUtil::InflateBuffer(packed.data(), packed.size(), nullptr, &size), 0);
    EXPECT_EQ(size, data.size());
    std::string out(size, '\0');
    unsigned long out_len = size - 1;
    EXPECT_EQ(CWSUtil::InflateBuffer(packed.data(), packed.size(), reinterpret_cast<unsigned char *>(out.data()),
                                     &out_len),
              -8);
    out_len = size;
    EXPECT_EQ(CWSUtil::InflateBuffer(packed.data(), packed.size(), reinterpret_cast<unsigned char *>(out.data()),
                                     &out_len),
              0);
    EXPECT_EQ(out, data);
    // Three bytes cannot hold the four-byte size field.
    EXPECT_EQ(CWSUtil::InflateBuffer(packed.data(), 3, nullptr, &size), -100);
    std::vector<unsigned char> zlib_wrapped(compressBound(static_cast<uLong>(data.size())));
    uLongf zlen = zlib_wrapped.size();
    // Its last four bytes are a checksum and not a size. Depending on their value the call fails
    // on the buffer size or on the header, so only failure itself is checked.
    compress2(zlib_wrapped.data(), &zlen, in, static_cast<uLong>(data.size()), 9);
    out_len = size;
    EXPECT_NE(CWSUtil::InflateBuffer(zlib_wrapped.data(), zlen, reinterpret_cast<unsigned char *>(out.data()),
                                     &out_len),
              0)
        << "only the gzip wrapper carries the size";
    packed[packed.size() / 2] ^= 0x55;
    // Set again before each call, since InflateBuffer overwrites it with the number of bytes it
    // produced.
    out_len = size;
    EXPECT_EQ(CWSUtil::InflateBuffer(packed.data(), packed.size(), reinterpret_cast<unsigned char *>(out.data()),
                                     &out_len),
              -100)
        << "a damaged input is reported";
}
