/*
 * Builds binary patches in memory for tests. make_patch walks the control triples over both files,
 * collects the difference bytes and the literal bytes, and hands them with the digests to
 * assemble, which lays out the header and the blocks. The checksum is written last, because it
 * covers what the other steps put from offset 16 on. file_of and contents move byte vectors into
 * and out of streams.
 */
#include "webservices/patches/tests/patch_maker.h"

#include <vtux/checksum.h>

#include <openssl/evp.h>

#include <algorithm>

namespace patch_maker {

// Writes eight bytes, lowest first, as sign and magnitude rather than two's complement: -5 becomes
// 05, six zero bytes, then 80.
void put_number(uint8_t *out, int64_t value)
{
    // Adding 1 before negating keeps the smallest int64_t from overflowing.
    uint64_t magnitude = value < 0 ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
    for (int i = 0; i < 8; i++)
        out[i] = static_cast<uint8_t>(magnitude >> (8 * i));
    out[7] = static_cast<uint8_t>((out[7] & 0x7F) | (value < 0 ? 0x80 : 0));
}

// Returns null if no temporary file can be made; otherwise the caller closes the stream.
FILE *file_of(const Bytes &bytes)
{
    FILE *f = tmpfile();
    if (f == nullptr)
        return nullptr;
    if (!bytes.empty())
        fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    return f;
}

Bytes contents(FILE *f)
{
    fflush(f);
    long here = ftell(f);
    fseek(f, 0, SEEK_END);
    Bytes b(static_cast<size_t>(ftell(f)));
    rewind(f);
    // A short read shows as a shorter result.
    if (!b.empty())
        b.resize(fread(b.data(), 1, b.size(), f));
    fseek(f, here, SEEK_SET);
    return b;
}

Bytes md5(const Bytes &data)
{
    Bytes out(16);
    unsigned int len = 16;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
    return out;
}

std::vector<Triple> simple_triples(const Bytes &old_file, const Bytes &new_file)
{
    std::vector<Triple> t;
    int64_t n = static_cast<int64_t>(new_file.size()), o = static_cast<int64_t>(old_file.size());
    for (int64_t p = 0; p < n; p += 4096) {
        int64_t len = std::min<int64_t>(4096, n - p);
        // Old size 5000, new size 9000: the piece at 4096 gets x = 904 and y = 3192. Moving by z =
        // len - x keeps the old position equal to the new one.
        int64_t x = std::clamp<int64_t>(o - p, 0, len);
        t.push_back({x, len - x, len - x});
    }
    return t;
}

void fix_checksum(Bytes &patch)
{
    put_number(patch.data() + 8, crc16_update(2009, patch.data() + 16, static_cast<int>(patch.size() - 16)));
}

// The x and y of all triples together must not exceed the new file's size, since reads from it are
// not bounds-checked.
Bytes make_patch(const Bytes &old_file, const Bytes &new_file, const std::vector<Triple> &triples,
                 const Bytes &after_tag)
{
    Bytes control = control_block(triples), diff, extra;
    int64_t p = 0, q = 0;
    for (const Triple &t : triples) {
        for (int64_t i = 0; i < t.x; i++) {
            int64_t at = q + i;
            // A triple's z can move q before or past the old file; bytes there count as zero.
            uint8_t base = at >= 0 && at < static_cast<int64_t>(old_file.size()) ? old_file[at] : 0;
            // The difference wraps modulo 256: new 3 minus old 5 is stored as 254.
            diff.push_back(static_cast<uint8_t>(new_file[p + i] - base));
        }
        p += t.x;
        q += t.x;
        extra.insert(extra.end(), new_file.begin() + p, new_file.begin() + p + t.y);
        p += t.y;
        q += t.z;
    }
    return assemble(md5(old_file), md5(new_file), control, diff, extra, static_cast<int64_t>(new_file.size()),
                    after_tag);
}

Bytes control_block(const std::vector<Triple> &triples)
{
    Bytes control;
    for (const Triple &t : triples) {
        uint8_t num[24];
        put_number(num, t.x);
        put_number(num + 8, t.y);
        put_number(num + 16, t.z);
        control.insert(control.end(), num, num + 24);
    }
    return control;
}

Bytes assemble(const Bytes &old_md5, const Bytes &new_md5, const Bytes &control, const Bytes &diff,
               const Bytes &extra, int64_t new_size, const Bytes &after_tag)
{
    Bytes patch(80);
    std::copy_n("VTDIFF10", 8, patch.begin());
    std::copy(old_md5.begin(), old_md5.end(), patch.begin() + 16);
    std::copy(new_md5.begin(), new_md5.end(), patch.begin() + 32);
    put_number(patch.data() + 48, static_cast<int64_t>(control.size()));
    put_number(patch.data() + 56, static_cast<int64_t>(diff.size()));
    put_number(patch.data() + 64, static_cast<int64_t>(extra.size()));
    put_number(patch.data() + 72, new_size);
    for (const Bytes *b : {&control, &diff, &extra})
        patch.insert(patch.end(), b->begin(), b->end());
    const char tag[] = "VT2009";
    // Six bytes, so the terminating zero stays out.
    patch.insert(patch.end(), tag, tag + 6);
    patch.insert(patch.end(), after_tag.begin(), after_tag.end());
    fix_checksum(patch);
    return patch;
}

} // namespace patch_maker
