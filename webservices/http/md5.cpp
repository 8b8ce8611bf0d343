// MD5 (RFC 1321) and the digest helpers of the update, patch and report code.
#include <vtux/md5.h>

#include "core/base/byte_order.h"
#include "core/text/hex.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace {

// Piece sizes do not affect a digest, because MD5Update carries partial blocks over from one call
// to the next.
constexpr size_t kFilePiece = 4096;
constexpr unsigned kGzPiece = 1024;

// `n` must lie between 1 and 31, as a shift by 32 would be undefined; the steps below use 4 to 23.
inline uint32_t rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// The four rounds of RFC 1321, one step per line: sine-derived constants and
// per-round shifts as the RFC lists them.
#define VT_MD5_F(x, y, z)                   (((x) & (y)) | (~(x) & (z)))
// A bitwise choice steered by z: x where the bit of z is set, y where it is clear.
#define VT_MD5_G(x, y, z)                   (((x) & (z)) | ((y) & ~(z)))
#define VT_MD5_H(x, y, z)                   ((x) ^ (y) ^ (z))
#define VT_MD5_I(x, y, z)                   ((y) ^ ((x) | ~(z)))
// Changes nothing but its first argument. The calls rotate the variable names instead of moving
// values, so four steps in a row renew all four words. The arguments are expanded more than once
// and must have no side effects.
#define VT_MD5_STEP(f, a, b, c, d, x, s, k) (a) = (b) + rotl((a) + f((b), (c), (d)) + (x) + (k), (s))

void transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t x[16];
    // The block is read as sixteen little-endian words, so the digest does not depend on the byte
    // order of the host.
    for (int i = 0; i < 16; ++i)
        x[i] = vt::get_le32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    VT_MD5_STEP(VT_MD5_F, a, b, c, d, x[0], 7, 0xd76aa478);
    VT_MD5_STEP(VT_MD5_F, d, a, b, c, x[1], 12, 0xe8c7b756);
    VT_MD5_STEP(VT_MD5_F, c, d, a, b, x[2], 17, 0x242070db);
    VT_MD5_STEP(VT_MD5_F, b, c, d, a, x[3], 22, 0xc1bdceee);
    VT_MD5_STEP(VT_MD5_F, a, b, c, d, x[4], 7, 0xf57c0faf);
    VT_MD5_STEP(VT_MD5_F, d, a, b, c, x[5], 12, 0x4787c62a);
    VT_MD5_STEP(VT_MD5_F, c, d, a, b, x[6], 17, 0xa8304613);
    VT_MD5_STEP(VT_MD5_F, b, c, d, a, x[7], 22, 0xfd469501);
    VT_MD5_STEP(VT_MD5_F, a, b, c, d, x[8], 7, 0x698098d8);
    VT_MD5_STEP(VT_MD5_F, d, a, b, c, x[9], 12, 0x8b44f7af);
    VT_MD5_STEP(VT_MD5_F, c, d, a, b, x[10], 17, 0xffff5bb1);
    VT_MD5_STEP(VT_MD5_F, b, c, d, a, x[11], 22, 0x895cd7be);
    VT_MD5_STEP(VT_MD5_F, a, b, c, d, x[12], 7, 0x6b901122);
    VT_MD5_STEP(VT_MD5_F, d, a, b, c, x[13], 12, 0xfd987193);
    VT_MD5_STEP(VT_MD5_F, c, d, a, b, x[14], 17, 0xa679438e);
    VT_MD5_STEP(VT_MD5_F, b, c, d, a, x[15], 22, 0x49b40821);

    // Each round uses every word once, in its own order. Here the index grows by 5 modulo 16: 1,
    // 6, 11, 0, 5.
    VT_MD5_STEP(VT_MD5_G, a, b, c, d, x[1], 5, 0xf61e2562);
    VT_MD5_STEP(VT_MD5_G, d, a, b, c, x[6], 9, 0xc040b340);
    VT_MD5_STEP(VT_MD5_G, c, d, a, b, x[11], 14, 0x265e5a51);
    VT_MD5_STEP(VT_MD5_G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
    VT_MD5_STEP(VT_MD5_G, a, b, c, d, x[5], 5, 0xd62f105d);
    VT_MD5_STEP(VT_MD5_G, d, a, b, c, x[10], 9, 0x02441453);
    VT_MD5_STEP(VT_MD5_G, c, d, a, b, x[15], 14, 0xd8a1e681);
    VT_MD5_STEP(VT_MD5_G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
    VT_MD5_STEP(VT_MD5_G, a, b, c, d, x[9], 5, 0x21e1cde6);
    VT_MD5_STEP(VT_MD5_G, d, a, b, c, x[14], 9, 0xc33707d6);
    VT_MD5_STEP(VT_MD5_G, c, d, a, b, x[3], 14, 0xf4d50d87);
    VT_MD5_STEP(VT_MD5_G, b, c, d, a, x[8], 20, 0x455a14ed);
    VT_MD5_STEP(VT_MD5_G, a, b, c, d, x[13], 5, 0xa9e3e905);
    VT_MD5_STEP(VT_MD5_G, d, a, b, c, x[2], 9, 0xfcefa3f8);
    VT_MD5_STEP(VT_MD5_G, c, d, a, b, x[7], 14, 0x676f02d9);
    VT_MD5_STEP(VT_MD5_G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

    // The index now starts at 5 and grows by 3 modulo 16: 5, 8, 11, 14, 1.
    VT_MD5_STEP(VT_MD5_H, a, b, c, d, x[5], 4, 0xfffa3942);
    VT_MD5_STEP(VT_MD5_H, d, a, b, c, x[8], 11, 0x8771f681);
    VT_MD5_STEP(VT_MD5_H, c, d, a, b, x[11], 16, 0x6d9d6122);
    VT_MD5_STEP(VT_MD5_H, b, c, d, a, x[14], 23, 0xfde5380c);
    VT_MD5_STEP(VT_MD5_H, a, b, c, d, x[1], 4, 0xa4beea44);
    VT_MD5_STEP(VT_MD5_H, d, a, b, c, x[4], 11, 0x4bdecfa9);
    VT_MD5_STEP(VT_MD5_H, c, d, a, b, x[7], 16, 0xf6bb4b60);
    VT_MD5_STEP(VT_MD5_H, b, c, d, a, x[10], 23, 0xbebfbc70);
    VT_MD5_STEP(VT_MD5_H, a, b, c, d, x[13], 4, 0x289b7ec6);
    VT_MD5_STEP(VT_MD5_H, d, a, b, c, x[0], 11, 0xeaa127fa);
    VT_MD5_STEP(VT_MD5_H, c, d, a, b, x[3], 16, 0xd4ef3085);
    VT_MD5_STEP(VT_MD5_H, b, c, d, a, x[6], 23, 0x04881d05);
    VT_MD5_STEP(VT_MD5_H, a, b, c, d, x[9], 4, 0xd9d4d039);
    VT_MD5_STEP(VT_MD5_H, d, a, b, c, x[12], 11, 0xe6db99e5);
    VT_MD5_STEP(VT_MD5_H, c, d, a, b, x[15], 16, 0x1fa27cf8);
    VT_MD5_STEP(VT_MD5_H, b, c, d, a, x[2], 23, 0xc4ac5665);

    // In the last round it starts at 0 and grows by 7 modulo 16: 0, 7, 14, 5, 12.
    VT_MD5_STEP(VT_MD5_I, a, b, c, d, x[0], 6, 0xf4292244);
    VT_MD5_STEP(VT_MD5_I, d, a, b, c, x[7], 10, 0x432aff97);
    VT_MD5_STEP(VT_MD5_I, c, d, a, b, x[14], 15, 0xab9423a7);
    VT_MD5_STEP(VT_MD5_I, b, c, d, a, x[5], 21, 0xfc93a039);
    VT_MD5_STEP(VT_MD5_I, a, b, c, d, x[12], 6, 0x655b59c3);
    VT_MD5_STEP(VT_MD5_I, d, a, b, c, x[3], 10, 0x8f0ccc92);
    VT_MD5_STEP(VT_MD5_I, c, d, a, b, x[10], 15, 0xffeff47d);
    VT_MD5_STEP(VT_MD5_I, b, c, d, a, x[1], 21, 0x85845dd1);
    VT_MD5_STEP(VT_MD5_I, a, b, c, d, x[8], 6, 0x6fa87e4f);
    VT_MD5_STEP(VT_MD5_I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    VT_MD5_STEP(VT_MD5_I, c, d, a, b, x[6], 15, 0xa3014314);
    VT_MD5_STEP(VT_MD5_I, b, c, d, a, x[13], 21, 0x4e0811a1);
    VT_MD5_STEP(VT_MD5_I, a, b, c, d, x[4], 6, 0xf7537e82);
    VT_MD5_STEP(VT_MD5_I, d, a, b, c, x[11], 10, 0xbd3af235);
    VT_MD5_STEP(VT_MD5_I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    VT_MD5_STEP(VT_MD5_I, b, c, d, a, x[9], 21, 0xeb86d391);

    // The rounds worked on copies, so the former state is still there to be added. This sum chains
    // each block to those before it, which is why blocks must be processed in order.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef VT_MD5_STEP
#undef VT_MD5_F
#undef VT_MD5_G
#undef VT_MD5_H
#undef VT_MD5_I

} // namespace

extern "C" {

// Must run before the first MD5Update and again before a context is reused. The count is kept in
// bits, low word first, and also tells how much of the buffer is in use.
void MD5Init(MD5Context *ctx)
{
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void MD5Update(MD5Context *ctx, const void *data, size_t length)
{
    const unsigned char *in = static_cast<const unsigned char *>(data);
    // The bytes waiting in the buffer follow from the bit count, so this must be read before the
    // count is advanced. After 100 bytes the count is 800 and the index is 36.
    size_t index = (ctx->count[0] >> 3) & 63;
    // Adding in 64 bits carries from the low word into the high one; beyond that the length wraps
    // modulo 2^64.
    uint64_t bits = (uint64_t(ctx->count[1]) << 32 | ctx->count[0]) + (uint64_t(length) << 3);
    ctx->count[0] = static_cast<uint32_t>(bits);
    ctx->count[1] = static_cast<uint32_t>(bits >> 32);
    size_t room = 64 - index;
    size_t i = 0;
    // With 36 bytes waiting, an update of 200 bytes first fills the 28 free ones, then hashes two
    // blocks straight from the input at 28 and 92, and keeps the last 44. A buffer that becomes
    // full is hashed at once, so the index stays below 64 between calls.
    if (length >= room) {
        memcpy(ctx->buffer + index, in, room);
        transform(ctx->state, ctx->buffer);
        for (i = room; i + 63 < length; i += 64)
            transform(ctx->state, in + i);
        index = 0;
    }
    // A zero length reaches no memcpy at all, so `data` may then be null.
    if (length > i)
        memcpy(ctx->buffer + index, in + i, length - i);
}

void MD5Final(unsigned char digest[16], MD5Context *ctx)
{
    unsigned char bits[8];
    // The length is saved first, because the padding passes through MD5Update and would be counted
    // as well.
    vt::put_le32(bits, ctx->count[0]);
    vt::put_le32(bits + 4, ctx->count[1]);
    size_t index = (ctx->count[0] >> 3) & 63;
    // Padding fills up to 56 modulo 64, leaving 8 bytes for the length. An index of 3 takes 53
    // bytes and ends in one block; an index of 60 takes 60 and needs a second one. The result lies
    // between 1 and 64, so the padding array suffices.
    size_t pad = index < 56 ? 56 - index : 120 - index;
    static const unsigned char padding[64] = {0x80};
    MD5Update(ctx, padding, pad);
    MD5Update(ctx, bits, 8);
    for (int i = 0; i < 4; ++i)
        vt::put_le32(digest + 4 * i, ctx->state[i]);
    // The state is gone after this, so the context needs MD5Init before further use.
    memset(ctx, 0, sizeof *ctx);
}

// Writes 32 upper-case hex digits to `text`. Empty input is accepted and gives the digest of an
// empty message, whereas MD5BufferDigest refuses it.
int MD5Buffer(const void *data, size_t length, char *text)
{
    MD5Context ctx;
    unsigned char digest[16];
    MD5Init(&ctx);
    if (length > 0)
        MD5Update(&ctx, data, length);
    MD5Final(digest, &ctx);
    vt::hex_encode(digest, 16, text, vt::hex_case::upper);
    return 0;
}

// Hashes from the current position of the stream to its end and leaves the stream open for the
// caller.
int MD5FileDescriptor(FILE *stream, char *text)
{
    if (stream == nullptr)
        return -1;
    MD5Context ctx;
    unsigned char piece[kFilePiece];
    unsigned char digest[16];
    MD5Init(&ctx);
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, stream)) > 0)
        MD5Update(&ctx, piece, n);
    MD5Final(digest, &ctx);
    vt::hex_encode(digest, 16, text, vt::hex_case::upper);
    return 0;
}

int MD5File_A(const char *path, char *text)
{
    FILE *f = path ? fopen(path, "rb") : nullptr;
    if (f == nullptr)
        return -1;
    MD5FileDescriptor(f, text);
    fclose(f);
    return 0;
}

int MD5BufferDigest(const void *data, size_t length, unsigned char digest[16])
{
    // Refused input returns before `digest` is written, so it keeps its former content.
    if (data == nullptr || digest == nullptr || length == 0)
        return -1;
    MD5Context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, data, length);
    MD5Final(digest, &ctx);
    return 0;
}

int MD5DescriptorDigest(int fd, unsigned char digest[16])
{
    if (fd < 0 || digest == nullptr)
        return -1;
    MD5Context ctx;
    unsigned char piece[kFilePiece];
    MD5Init(&ctx);
    for (;;) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n == 0)
            break;
        if (n < 0) {
            // An interrupted read delivered no bytes, so repeating it neither skips nor doubles
            // data. Other errors end with -1 and leave `digest` unwritten.
            if (errno == EINTR)
                continue;
            memset(&ctx, 0, sizeof ctx);
            return -1;
        }
        MD5Update(&ctx, piece, static_cast<size_t>(n));
    }
    MD5Final(digest, &ctx);
    return 0;
}

int MD5PathDigest(const char *path, unsigned char digest[16])
{
    if (path == nullptr)
        return -1;
    // O_CLOEXEC keeps the descriptor from passing to a program started by another thread during
    // the hashing.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int r = MD5DescriptorDigest(fd, digest);
    close(fd);
    return r;
}

int MD5GzStreamDigest(FILE *stream, unsigned char digest[16])
{
    if (stream == nullptr)
        return -1;
    // gzclose closes the descriptor it was given, so zlib gets a duplicate and the caller's stream
    // stays open. Both share one file offset: reading starts where the descriptor stands, not
    // where stdio's buffer does, and moves the caller's position.
    int fd = dup(fileno(stream));
    if (fd < 0)
        return -2;
    gzFile gz = gzdopen(fd, "rb");
    if (gz == nullptr) {
        // When gzdopen fails it has not taken over the descriptor, so it is closed here.
        close(fd);
        return -2;
    }
    MD5Context ctx;
    unsigned char piece[kGzPiece];
    MD5Init(&ctx);
    int n;
    // The digest covers the decompressed bytes. zlib hands input without a gzip header through
    // unchanged, so a plain file gets the digest of its own content.
    while ((n = gzread(gz, piece, kGzPiece)) > 0)
        MD5Update(&ctx, piece, static_cast<size_t>(n));
    // zlib's reader stops quietly at a stream cut short (it allows for a
    // file still being written); for a digest that is a broken stream.
    int err = Z_OK;
    // The error must be fetched before gzclose, which frees the state that holds it.
    gzerror(gz, &err);
    gzclose(gz);
    if (n < 0 || (err != Z_OK && err != Z_STREAM_END)) {
        memset(&ctx, 0, sizeof ctx);
        return -3;
    }
    MD5Final(digest, &ctx);
    return 0;
}

int MD5GzStreamText(FILE *stream, char *text)
{
    unsigned char digest[16];
    int r = MD5GzStreamDigest(stream, digest);
    // Hex digits are written on success alone; otherwise `text` is untouched and the caller gets
    // the code of MD5GzStreamDigest: -1 for a null stream, -2 when it cannot be opened for zlib,
    // -3 for broken data.
    if (r == 0)
        vt::hex_encode(digest, 16, text, vt::hex_case::upper);
    return r;
}

} // extern "C"
