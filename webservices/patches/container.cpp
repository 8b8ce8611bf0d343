/*
 * Turns seven container formats into a plain form that a binary patch can work on, and packs the
 * patched plain form again. Unpacking writes the container's own header ahead of the plain
 * content, so repacking recognises the format from the stream itself and needs nothing remembered
 * from the unpack. Most repackers do not recompute sizes or checksums: they compress again and
 * compare with what the header, itself part of the patched content, records. Both directions go
 * through one table of operations tried in a fixed order, each from rewound streams and an emptied
 * output, until one returns 1.
 */
#include "webservices/patches/container.h"

#include "webservices/streams/gzip_deflate.h"
#include "webservices/streams/streams.h"

#include "core/base/byte_order.h"

#include <zlib.h>

#include <unistd.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

using namespace container_detail;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kChecksummedMagic = 0xDEC001C0u;
// crc32_update inverts its register on the way in, so this value becomes 0 for zlib, the usual
// start of a CRC-32.
constexpr uint32_t kCrcStart = 0xFFFFFFFFu;

using vt::put_le32;

inline void put_le32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    // A buffer too short for the four bytes is left unchanged, with no sign to the caller.
    if (b.size() >= at + 4)
        put_le32(b.data() + at, v);
}

bool read_exact(FILE *f, void *buf, size_t n)
{
    // An empty vector may hand over a null pointer, so zero bytes count as read without calling
    // fread.
    return n == 0 || fread(buf, 1, n, f) == n;
}

bool write_all(FILE *f, const void *buf, size_t n)
{
    return n == 0 || fwrite(buf, 1, n, f) == n;
}

// Reads n bytes at the current position into a new buffer; fails when the
// stream does not hold that many bytes (checked before allocating).
bool read_bytes(FILE *f, size_t n, Bytes *out)
{
    long here = ftell(f);
    // stream_size returns to the current position, so the read below still starts at here. The
    // size check keeps a corrupt length field from causing a huge allocation.
    long size = stream_size(f);
    if (here < 0 || size < here || n > static_cast<uint64_t>(size - here))
        return false;
    out->resize(n);
    return read_exact(f, out->data(), n);
}

uint32_t crc_of(const uint8_t *p, size_t n)
{
    // The result is the raw register without the final inversion, so it can be passed as the third
    // argument of crc32_update to continue over more bytes.
    return crc32_update(p, n, kCrcStart);
}

// zlib-format inflate into exactly `expected` bytes.
bool inflate_exact(const Bytes &in, uint32_t expected, Bytes *out)
{
    // The size comes from a file header, so it is limited before memory is reserved for it.
    if (expected > kMaxPayload)
        return false;
    out->resize(expected);
    uLongf len = expected;
    // Gives zlib a valid address when no output is expected, because an empty vector may have a
    // null data pointer.
    uint8_t dummy;
    int rc = uncompress(expected ? out->data() : &dummy, &len, in.data(), static_cast<uLong>(in.size()));
    // Z_OK alone is not enough: a stream that ends before the buffer is full also returns it, and
    // only the length shows the difference.
    return rc == Z_OK && len == expected;
}

// zlib-format deflate; the result must hold exactly `expected` bytes when
// `expected` is given (the container records the size it was made with).
bool deflate_buffer(const uint8_t *in, size_t n, int level, Bytes *out, const uint32_t *expected = nullptr)
{
    // compressBound is the largest size zlib can need for n bytes, so compress2 cannot run out of
    // room; the buffer is cut to the real length afterwards.
    uLongf len = compressBound(static_cast<uLong>(n));
    out->resize(len);
    if (compress2(out->data(), &len, in, static_cast<uLong>(n), level) != Z_OK)
        return false;
    out->resize(len);
    return !expected || len == *expected;
}

// ---- fixed values of the program's own ----

constexpr uint8_t kChecksummedStart = 0xA7;

// Byte tables produced by a fixed generator from a fixed seed, the same in every run. Files
// scrambled with them can be read only while the seed, the constants, the array sizes and the
// filling order all stay as they are.
struct Tables {
    uint8_t headed[256];
    uint8_t key[20];
    uint8_t state[33];
    Tables()
    {
        uint32_t x = 0x2009BEEFu;
        auto next = [&x] {
            x = x * 1103515245u + 12345u;
            // Takes bits 16 to 23 of the state; the lowest bits of such a generator repeat after
            // very short cycles.
            return static_cast<uint8_t>(x >> 16);
        };
        // The three loops draw from one sequence: headed gets the first 256 bytes, key the next
        // 20, state the last 33. Swapping two loops changes the contents of both arrays.
        for (uint8_t &b : headed)
            b = next();
        for (uint8_t &b : key)
            b = next();
        for (uint8_t &b : state)
            b = next();
    }
};

const Tables &tables()
{
    // Built on the first call; the language makes this initialisation happen once even with
    // several threads.
    static const Tables t;
    return t;
}

// Scrambles (repack) or unscrambles data in place. Each step first changes one state byte with a
// key byte, then combines it with the data byte. The state never depends on the data, so both
// directions see the same sequence and differ only in adding or subtracting. In mode 2 with s =
// 10, repacking turns 250 into 260 - 256 = 4, and unpacking turns 4 back into 250. Each call
// restarts from the fixed state, so a block must be passed whole, not in pieces.
void keystream(uint8_t *data, size_t n, unsigned mode, bool repack)
{
    const Tables &t = tables();
    uint8_t st[33];
    memcpy(st, t.state, sizeof st);
    unsigned i = 0, j = 0;
    for (size_t k = 0; k < n; k++) {
        uint8_t &s = st[j];
        uint8_t kt = t.key[i];
        // How the state byte changes: exclusive or in modes 0, 2 and 5, addition in 1 and 3,
        // subtraction in 4 and 6.
        switch (mode) {
        case 0: case 2: case 5: s = static_cast<uint8_t>(s ^ kt); break;
        case 1: case 3: s = static_cast<uint8_t>(s + kt); break;
        default: s = static_cast<uint8_t>(s - kt); break;
        }
        uint8_t &b = data[k];
        // How the data byte changes: modes 0, 1 and 4 are their own inverse, while 2 and 3 add on
        // repack and 5 and 6 subtract on repack, with unpack doing the opposite.
        switch (mode) {
        case 0: case 1: case 4: b = static_cast<uint8_t>(b ^ s); break;
        case 2: case 3: b = static_cast<uint8_t>(repack ? b + s : b - s); break;
        default: b = static_cast<uint8_t>(repack ? b - s : b + s); break;
        }
        // The two lengths share no factor, so the same pair of key and state positions comes back
        // only after 20 * 33 = 660 bytes.
        i = (i + 1) % 20;
        j = (j + 1) % 33;
    }
}

// ---- 1: checksummed container ----

constexpr size_t kChkHeader = 68;

uint32_t checksummed_check(Bytes packed)
{
    // The checksum covers the whole container with its own field, at offset 64, set to zero. The
    // parameter is a copy, so the caller's bytes keep the field.
    put_le32(packed, 64, 0);
    return crc_of(packed.data(), packed.size());
}

int do_checksummed_unpack(FILE *in, FILE *out)
{
    uint8_t h[kChkHeader];
    if (!read_exact(in, h, sizeof h) || vt::get_le32(h) != kChecksummedMagic)
        return 0;
    uint32_t flags = vt::get_le32(h + 4), total = vt::get_le32(h + 56);
    // The total includes the 68-byte header. The first test also keeps the subtraction in the
    // second from wrapping below zero.
    if (total <= kChkHeader || total - kChkHeader > kMaxPayload)
        return 0;
    Bytes packed;
    // Reads again from the start because the checksum covers the header too.
    if (fseek(in, 0, SEEK_SET) != 0 || !read_bytes(in, total, &packed))
        return 0;
    if (checksummed_check(packed) != vt::get_le32(h + 64))
        return 0;
    Bytes body(packed.begin() + kChkHeader, packed.end());
    // Scrambling is the outer layer, so it is removed before inflating; do_checksummed_repack
    // deflates first and scrambles last.
    if (flags & 2)
        checksummed_unscramble(body.data(), body.size());
    if (flags & 1) {
        uint32_t usize = vt::get_le32(h + 60);
        if (usize < 69 || usize > kMaxPayload)
            return 0;
        Bytes plain(usize);
        // The recorded size serves only as the room available; the body is cut to the length zlib
        // really produced.
        uLongf len = usize;
        if (uncompress(plain.data(), &len, body.data(), static_cast<uLong>(body.size())) != Z_OK)
            return 0;
        plain.resize(len);
        body.swap(plain);
    }
    // The header goes out unchanged: its flags tell the repacker which steps to redo, and its
    // checksum is what the repacked bytes must match.
    return write_all(out, h, sizeof h) && write_all(out, body.data(), body.size());
}

int do_checksummed_repack(FILE *in, FILE *out)
{
    uint8_t h[kChkHeader];
    if (!read_exact(in, h, sizeof h) || vt::get_le32(h) != kChecksummedMagic)
        return 0;
    long size = stream_size(in);
    if (size <= static_cast<long>(kChkHeader) || size > static_cast<long>(kMaxPayload))
        return 0;
    Bytes file;
    if (fseek(in, 0, SEEK_SET) != 0 || !read_bytes(in, static_cast<size_t>(size), &file))
        return 0;
    uint32_t flags = vt::get_le32(h + 4);
    Bytes body(file.begin() + kChkHeader, file.end());
    if (flags & 1) {
        Bytes packed;
        // Level 9 is part of the format here: another level, or a deflate implementation with
        // different output, gives other bytes and fails the checksum comparison below.
        if (!deflate_buffer(body.data(), body.size(), 9, &packed))
            return 0;
        body.swap(packed);
    }
    if (flags & 2)
        checksummed_scramble(body.data(), body.size());
    Bytes packed(h, h + kChkHeader);
    packed.insert(packed.end(), body.begin(), body.end());
    // The checksum is compared, not rewritten, so the header must already describe exactly this
    // packed body.
    if (checksummed_check(packed) != vt::get_le32(h + 64))
        return 0;
    return write_all(out, packed.data(), packed.size());
}

// ---- 2: AVXS ----

uint32_t avxs_check(const uint8_t *bytes, uint32_t packed, uint32_t unpacked)
{
    // The CRC runs over the packed bytes and then over both sizes in little-endian form, so a
    // changed size field is noticed as well.
    uint8_t sizes[8];
    put_le32(sizes, packed);
    put_le32(sizes + 4, unpacked);
    return crc32_update(sizes, 8, crc_of(bytes, packed));
}

bool avxs_header(FILE *in, uint8_t h[8])
{
    return read_exact(in, h, 8) && memcmp(h, "AVXS", 4) == 0 && vt::get_le16(h + 4) == 2;
}

// Reads one block; content receives the plain bytes (mode 0 stored, 1 deflated).
bool avxs_read_block(FILE *in, uint32_t mode, Bytes *content)
{
    uint8_t b[12];
    if (!read_exact(in, b, sizeof b))
        return false;
    uint32_t packed = vt::get_le32(b), unpacked = vt::get_le32(b + 4);
    Bytes bytes;
    if (!read_bytes(in, packed, &bytes))
        return false;
    content->clear();
    // A zero in either size means an empty block, accepted without looking at its checksum. The
    // packed bytes have been read by then, so the stream stands at the next block.
    if (packed == 0 || unpacked == 0)
        return true;
    if (avxs_check(bytes.data(), packed, unpacked) != vt::get_le32(b + 8))
        return false;
    if (mode == 0) {
        if (packed != unpacked)
            return false;
        content->swap(bytes);
        return true;
    }
    return mode == 1 && inflate_exact(bytes, unpacked, content);
}

bool avxs_write_block(FILE *out, uint32_t mode, const Bytes &content)
{
    Bytes packed;
    const Bytes *data = &content;
    // Empty content stays at size zero even in mode 1, since deflating nothing would still produce
    // a few bytes of zlib framing.
    if (mode == 1 && !content.empty()) {
        if (!deflate_buffer(content.data(), content.size(), 9, &packed))
            return false;
        data = &packed;
    }
    uint32_t p = static_cast<uint32_t>(data->size()), u = static_cast<uint32_t>(content.size());
    uint8_t b[12];
    put_le32(b, p);
    put_le32(b + 4, u);
    // Computed afresh from the bytes written, so a block is valid in its stored form as well as in
    // its deflated form.
    put_le32(b + 8, avxs_check(data->data(), p, u));
    return write_all(out, b, sizeof b) && write_all(out, data->data(), data->size());
}

int do_avxs(FILE *in, FILE *out, bool unpack)
{
    uint8_t h[8];
    if (!avxs_header(in, h))
        return 0;
    uint32_t mode = vt::get_le16(h + 6);
    Bytes blocks[3];
    // The header keeps the original mode, but the blocks of an unpacked file are always stored.
    // Repacking therefore reads them as mode 0 and takes the header's mode only for writing. All
    // three blocks are read before the output is touched.
    for (Bytes &b : blocks)
        if (!avxs_read_block(in, unpack ? mode : 0, &b))
            return 0;
    if (!write_all(out, h, sizeof h))
        return 0;
    for (Bytes &b : blocks)
        if (!avxs_write_block(out, unpack ? 0 : mode, b))
            return 0;
    return 1;
}

// ---- 3: UNPD ----

constexpr size_t kUnpdHeader = 20;

uint32_t unpd_check(const uint8_t *payload, size_t n, const uint8_t *h)
{
    // Continues the payload's CRC over header bytes 8 to 15, the packed and the unpacked size.
    return crc32_update(h + 8, 8, crc_of(payload, n));
}

bool unpd_header(FILE *in, uint8_t h[kUnpdHeader])
{
    if (!read_exact(in, h, kUnpdHeader) || memcmp(h, "UNPD", 4) != 0 || vt::get_le16(h + 4) != 0)
        return false;
    uint32_t kind = vt::get_le16(h + 6), p = vt::get_le32(h + 8), u = vt::get_le32(h + 12);
    if (kind > 1 || p > 0x7FFFFFFFu || u > 0x7FFFFFFFu || u > kMaxPayload)
        return false;
    // Kind 0 is stored as it is, so its two sizes must agree; kind 1 is deflated.
    return kind == 1 || p == u;
}

int do_unpd_unpack(FILE *in, FILE *out)
{
    uint8_t h[kUnpdHeader];
    if (!unpd_header(in, h))
        return 0;
    uint32_t kind = vt::get_le16(h + 6), u = vt::get_le32(h + 12);
    Bytes payload, plain;
    if (!read_bytes(in, vt::get_le32(h + 8), &payload))
        return 0;
    if (unpd_check(payload.data(), payload.size(), h) != vt::get_le32(h + 16))
        return 0;
    if (kind == 1) {
        if (!inflate_exact(payload, u, &plain))
            return 0;
    } else {
        plain.swap(payload);
    }
    return write_all(out, h, sizeof h) && write_all(out, plain.data(), plain.size());
}

int do_unpd_repack(FILE *in, FILE *out)
{
    uint8_t h[kUnpdHeader];
    if (!unpd_header(in, h))
        return 0;
    uint32_t kind = vt::get_le16(h + 6), p = vt::get_le32(h + 8);
    Bytes plain, payload;
    if (!read_bytes(in, vt::get_le32(h + 12), &plain))
        return 0;
    if (kind == 1) {
        // Passing p makes the call fail unless the deflated size equals the one in the header.
        if (!deflate_buffer(plain.data(), plain.size(), 9, &payload, &p))
            return 0;
    } else {
        payload.swap(plain);
    }
    if (!write_all(out, h, sizeof h) || !write_all(out, payload.data(), payload.size()))
        return 0;
    // The checksum is tested after the output has been written. On a mismatch the output holds
    // data that try_formats discards before the next try.
    return unpd_check(payload.data(), payload.size(), h) == vt::get_le32(h + 16);
}

// ---- 4: CrAn ----

int do_cran(FILE *in, FILE *out, bool unpack)
{
    uint8_t h[16];
    if (!read_exact(in, h, sizeof h) || memcmp(h, "CrAn", 4) != 0)
        return 0;
    uint32_t p = vt::get_le32(h + 4), u = vt::get_le32(h + 8);
    uint64_t body = unpack ? p : u;
    // The stream must be exactly the header plus the body for this direction. With p = 100 and u =
    // 300, a packed file has 116 bytes and an unpacked one 316.
    if (static_cast<uint64_t>(stream_size(in)) != 16 + body || u > kMaxPayload)
        return 0;
    Bytes data, result;
    if (!read_bytes(in, body, &data))
        return 0;
    bool ok = unpack ? inflate_exact(data, u, &result) : deflate_buffer(data.data(), data.size(), 9, &result, &p);
    return ok && write_all(out, h, sizeof h) && write_all(out, result.data(), result.size());
}

// ---- 5: headed container ----

constexpr size_t kHeadedHeader = 342;

int do_headed(FILE *in, FILE *out, bool unpack)
{
    uint8_t h[kHeadedHeader];
    if (!read_exact(in, h, sizeof h))
        return 0;
    uint32_t p = vt::get_le32(h + 290), u = vt::get_le32(h + 294), t = vt::get_le32(h + 306);
    uint64_t body = unpack ? p : u;
    // This format has no magic: the sum of its sizes is what identifies it. With p = 1000, u =
    // 4000 and t = 58 a packed file must have 342 + 1000 + 58 = 1400 bytes, an unpacked one 4400.
    // The sum is made in 64 bits, so large fields cannot wrap into a match.
    if (static_cast<uint64_t>(stream_size(in)) != kHeadedHeader + body + t || u > kMaxPayload)
        return 0;
    Bytes data, trailer, result;
    if (!read_bytes(in, body, &data) || !read_bytes(in, t, &trailer))
        return 0;
    if (unpack) {
        headed_unscramble(data.data(), data.size());
        if (!inflate_exact(data, u, &result))
            return 0;
    } else {
        // Uses zlib's default level, unlike the formats that use 9; the result must have the
        // recorded size p.
        if (!deflate_buffer(data.data(), data.size(), Z_DEFAULT_COMPRESSION, &result, &p))
            return 0;
        headed_scramble(result.data(), result.size());
    }
    return write_all(out, h, sizeof h) && write_all(out, result.data(), result.size()) &&
           write_all(out, trailer.data(), trailer.size());
}

// ---- 6: block-table container ----

constexpr uint32_t kBlockMagic = 0x00005456u;
constexpr uint32_t kBlockMagic2 = 0x11223344u;
constexpr uint32_t kMaxBlock = 65534;

bool inner_record_ok(const uint8_t *b, uint32_t n)
{
    if (n < 38 || memcmp(b, "GVM\0", 4) != 0)
        return false;
    uint32_t s = vt::get_le32(b + 22), e = vt::get_le32(b + 26), l = vt::get_le32(b + 30);
    // Keeps both ranges inside the record: s to e, and the l bytes from e on. The sum is widened
    // to 64 bits so that a large l cannot wrap past the test.
    if (s >= n || e >= n || s > e || static_cast<uint64_t>(e) + l > n)
        return false;
    return crc32_update(b + e, l, crc_of(b + s, e - s)) == vt::get_le32(b + 34);
}

int do_blocktable(FILE *in, FILE *out, bool unpack)
{
    // The 20-byte header and the first 24-byte table entry; at least one entry is required, so a
    // valid file has all 44 bytes.
    uint8_t first[44];
    if (!read_exact(in, first, sizeof first))
        return 0;
    const uint32_t mask = blocktable_mask();
    uint32_t k = vt::get_le32(first + 12);
    // The size at offset 8 is stored combined with the mask and must equal the size of the stream
    // being read, whether packed or unpacked.
    if (vt::get_le32(first) != kBlockMagic || vt::get_le32(first + 4) != kBlockMagic2 || k < 1 || k > 65534 ||
        (vt::get_le32(first + 8) ^ mask) != static_cast<uint64_t>(stream_size(in)))
        return 0;
    Bytes table;
    if (fseek(in, 0, SEEK_SET) != 0 || !read_bytes(in, 20 + size_t{24} * k, &table))
        return 0;
    // The table checksum starts at offset 44, after the first entry; with a single entry it covers
    // no bytes.
    if ((crc_of(table.data() + 44, table.size() - 44) ^ mask) != vt::get_le32(table.data() + 16))
        return 0;
    if (!write_all(out, table.data(), table.size()))
        return 0;
    Bytes work(65535), result;
    // Advances by the packed sizes in both directions, because the scrambling mode of a block
    // depends on its place in the packed file.
    uint64_t offset = table.size(); // block offset in the packed file
    for (uint32_t j = 0; j < k; j++) {
        const uint8_t *entry = table.data() + 20 + size_t{24} * j;
        uint32_t packed = vt::get_le32(entry + 16), unpacked = vt::get_le32(entry + 20);
        if (packed > kMaxBlock || unpacked > kMaxBlock)
            return 0;
        uint32_t n = unpack ? packed : unpacked;
        if (!read_exact(in, work.data(), n))
            return 0;
        // With two entries the table ends at 20 + 48 = 68, so the first block uses mode 68 % 7 =
        // 5. If it is 100 bytes packed, the next starts at 168 and uses mode 0.
        unsigned mode = static_cast<unsigned>(offset % 7);
        if (unpack) {
            blocktable_unscramble(work.data(), n, mode);
            Bytes data(work.begin(), work.begin() + n);
            if (!inflate_exact(data, unpacked, &result) || !inner_record_ok(result.data(), unpacked))
                return 0;
        } else {
            // The record is checked in its plain form, so here before deflating and in the unpack
            // branch after inflating. The deflated size must equal the table's, or the offsets and
            // modes of later blocks would be wrong.
            if (!inner_record_ok(work.data(), n) ||
                !deflate_buffer(work.data(), n, Z_DEFAULT_COMPRESSION, &result, &packed))
                return 0;
            blocktable_scramble(result.data(), result.size(), mode);
        }
        if (!write_all(out, result.data(), result.size()))
            return 0;
        offset += packed;
    }
    long size = ftell(out);
    if (size < 0)
        return 0;
    // Records the size of the file just written, which the size test at the start of the opposite
    // direction needs. The field lies before offset 44, so the table checksum remains valid.
    put_le32(table, 8, static_cast<uint32_t>(size) ^ mask);
    return fseek(out, 0, SEEK_SET) == 0 && write_all(out, table.data(), 44) && fseek(out, 0, SEEK_END) == 0;
}

// ---- 7: SDXS ----

int do_sdxs_unpack(FILE *in, FILE *out)
{
    // Reads pass from the inflater through the buffer to the file. The objects are destroyed in
    // reverse order, so none outlives the one it reads from.
    CFileStream file;
    CBufferedStream buffered;
    CDeflateStream inflater;
    file.Attach(in);
    if (!buffered.Attach(&file))
        return 0;
    inflater.Attach(&buffered);
    uint8_t magic[4];
    // The magic is inside the compressed data, so it can be seen only after inflating. It is
    // written out with the rest, which leaves the complete plain stream for repacking.
    if (inflater.Read(magic, 4) != 4 || memcmp(magic, "SDXS", 4) != 0)
        return 0;
    if (!write_all(out, magic, 4))
        return 0;
    // A decoder error ends the output early; the digest check of the patch
    // step catches the shortened file.
    uint8_t piece[4096];
    int n;
    while ((n = inflater.Read(piece, sizeof piece)) > 0)
        if (!write_all(out, piece, static_cast<size_t>(n)))
            return 0;
    return 1;
}

using Operation = int (*)(FILE *, FILE *);

// Turns a failed or impossible vector allocation into 0, so a damaged size field counts as a
// format that does not match; other exceptions pass through.
int guarded(Operation op, FILE *in, FILE *out)
{
    try {
        return op(in, out);
    } catch (const std::bad_alloc &) {
        return 0;
    } catch (const std::length_error &) {
        return 0;
    }
}

// Every try starts from the beginning of both streams with an empty output.
bool start_try(FILE *in, FILE *out)
{
    if (fseek(in, 0, SEEK_SET) != 0 || fseek(out, 0, SEEK_SET) != 0)
        return false;
    // ftruncate works on the descriptor, so bytes of an earlier try still in the stream's buffer
    // have to leave it first, or they could land in the file after the cut.
    fflush(out);
    if (ftruncate(fileno(out), 0) != 0) {
        // not a regular file: it is rewound, not emptied
    }
    return true;
}

int try_formats(const Operation *ops, FILE *in, FILE *out)
{
    if (!in || !out)
        return 0;
    // The count must match the length of both operation tables.
    for (int i = 0; i < 7; i++) {
        if (!start_try(in, out))
            break;
        if (guarded(ops[i], in, out) == 1) {
            fflush(out);
            return 1;
        }
    }
    // After a total failure the input is rewound and the output emptied, with no remains of the
    // last try.
    start_try(in, out);
    return 0;
}

} // namespace

uint32_t crc32_update(const void *bytes, size_t count, uint32_t reg)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    // zlib's crc32 takes and returns the inverted register, so it is inverted on entry and exit.
    // Starting from 0xFFFFFFFF, the text 123456789 gives 0x340BC6D9, the complement of the usual
    // 0xCBF43926. A count of zero returns reg unchanged.
    uint32_t crc = ~reg;
    while (count > 0) {
        // zlib takes the length as a 32-bit number, so larger buffers are fed in pieces of at most
        // 1 GiB.
        uInt piece = count > 0x40000000u ? 0x40000000u : static_cast<uInt>(count);
        crc = static_cast<uint32_t>(crc32(crc, p, piece));
        p += piece;
        count -= piece;
    }
    return ~crc;
}

// Size in bytes, with the position put back afterwards. Failure gives 0, which a caller cannot
// tell from an empty stream.
long stream_size(FILE *stream)
{
    long here = ftell(stream);
    if (here < 0 || fseek(stream, 0, SEEK_END) != 0)
        return 0;
    long size = ftell(stream);
    fseek(stream, here, SEEK_SET);
    return size < 0 ? 0 : size;
}

namespace container_detail {

uint32_t blocktable_mask()
{
    return 0x5A17C3E9u;
}

void checksummed_scramble(uint8_t *body, size_t n)
{
    uint8_t k = kChecksummedStart;
    // Runs from the last byte to the first, each byte combined with the scrambled one after it.
    // The bytes 01 02 (hex) become A4 A5: 02 ^ A7 = A5, then 01 ^ A5 = A4.
    for (size_t i = n; i-- > 0;) {
        body[i] = static_cast<uint8_t>(body[i] ^ k);
        k = body[i];
    }
}

void checksummed_unscramble(uint8_t *body, size_t n)
{
    uint8_t k = kChecksummedStart;
    for (size_t i = n; i-- > 0;) {
        // The scrambled byte is saved before it is overwritten, since it is the key of the byte
        // before it.
        uint8_t c = body[i];
        body[i] = static_cast<uint8_t>(c ^ k);
        k = c;
    }
}

void headed_scramble(uint8_t *data, size_t n)
{
    const uint8_t *s = tables().headed;
    // Goes downwards so that data[i - 1] is still plain when it is subtracted; headed_unscramble
    // goes upwards so that it is plain again when added. Byte 0 is never changed, and the loop
    // does nothing for n of 0 or 1.
    for (size_t i = n; i-- > 1;)
        data[i] = static_cast<uint8_t>((data[i] ^ s[i % 256]) - data[i - 1]);
}

void headed_unscramble(uint8_t *data, size_t n)
{
    const uint8_t *s = tables().headed;
    for (size_t i = 1; i < n; i++)
        data[i] = static_cast<uint8_t>((data[i] + data[i - 1]) ^ s[i % 256]);
}

void blocktable_scramble(uint8_t *data, size_t n, unsigned mode)
{
    keystream(data, n, mode % 7, true);
}

void blocktable_unscramble(uint8_t *data, size_t n, unsigned mode)
{
    keystream(data, n, mode % 7, false);
}

} // namespace container_detail

// These entry points return 1 on success and 0 otherwise. They read the header at the current
// position, so a direct caller must rewind the streams first, as try_formats does.
int checksummed_unpack(FILE *in, FILE *out) { return guarded(do_checksummed_unpack, in, out); }
int checksummed_repack(FILE *in, FILE *out) { return guarded(do_checksummed_repack, in, out); }
int avxs_unpack(FILE *in, FILE *out) { return guarded([](FILE *i, FILE *o) { return do_avxs(i, o, true); }, in, out); }
int avxs_repack(FILE *in, FILE *out) { return guarded([](FILE *i, FILE *o) { return do_avxs(i, o, false); }, in, out); }
int unpd_unpack(FILE *in, FILE *out) { return guarded(do_unpd_unpack, in, out); }
int unpd_repack(FILE *in, FILE *out) { return guarded(do_unpd_repack, in, out); }
int cran_unpack(FILE *in, FILE *out) { return guarded([](FILE *i, FILE *o) { return do_cran(i, o, true); }, in, out); }
int cran_repack(FILE *in, FILE *out) { return guarded([](FILE *i, FILE *o) { return do_cran(i, o, false); }, in, out); }
int headed_unpack(FILE *in, FILE *out) { return guarded([](FILE *i, FILE *o) { return do_headed(i, o, true); }, in, out); }
int headed_repack(FILE *in, FILE *out) { return guarded([](FILE *i, FILE *o) { return do_headed(i, o, false); }, in, out); }
int blocktable_unpack(FILE *in, FILE *out)
{
    return guarded([](FILE *i, FILE *o) { return do_blocktable(i, o, true); }, in, out);
}
int blocktable_repack(FILE *in, FILE *out)
{
    return guarded([](FILE *i, FILE *o) { return do_blocktable(i, o, false); }, in, out);
}
int sdxs_unpack(FILE *in, FILE *out) { return guarded(do_sdxs_unpack, in, out); }

int sdxs_repack(FILE *in, FILE *out)
{
    // deflate_file takes no level, so it is set beforehand. No test for the SDXS magic is made
    // here, so this operation must stay last in container_repack's table, or it could take files
    // meant for the formats after it.
    deflate_set_level(9);
    return deflate_file(in, out) == 0;
}

int container_unpack(FILE *in, FILE *out)
{
    static const Operation ops[7] = {checksummed_unpack, avxs_unpack, unpd_unpack, cran_unpack,
                                     headed_unpack,      blocktable_unpack, sdxs_unpack};
    return try_formats(ops, in, out);
}

int container_repack(FILE *in, FILE *out)
{
    // Same order as in container_unpack, so a format is tried at the same place in both
    // directions.
    static const Operation ops[7] = {checksummed_repack, avxs_repack, unpd_repack, cran_repack,
                                     headed_repack,      blocktable_repack, sdxs_repack};
    return try_formats(ops, in, out);
}
