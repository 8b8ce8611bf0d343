// The gzip deflate engine and the deflate stream decoder against zlib
// (level 9 deflate and inflate) on the same data, side by side. Before the
// timing, the engine's output is inflated by zlib and compared with the
// input (trailer included), and both decoders' outputs are compared with it.
// Usage: bench_deflate [--rounds N] [--short]
#include "bench/bench_stats.h"
#include "webservices/streams/gzip_deflate.h"
#include "webservices/streams/streams.h"

#include <zlib.h>

#include <cstdio>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Mixed content of `size` bytes (4 MiB in a full run): text-like runs,
// records and noise.
Bytes input(size_t size)
{
    std::mt19937 rng(1);
    Bytes d;
    static const char *words[] = {"update ", "server ", "patch ", "file ", "index ", "scan ", "\n"};
    while (d.size() < size) {
        switch (rng() % 4) {
        case 0:
        case 1: {
            const char *w = words[rng() % 7];
            while (*w)
                d.push_back(static_cast<uint8_t>(*w++));
            break;
        }
        case 2:
            for (int i = 0; i < 4; i++)
                d.push_back(static_cast<uint8_t>(d.size() >> (8 * i)));
            break;
        default:
            d.push_back(static_cast<uint8_t>(rng()));
        }
    }
    return d;
}

Bytes zlib_raw(const Bytes &in)
{
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&zs, in.size()));
    zs.next_in = const_cast<uint8_t *>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// The engine's output for in: raw deflate data followed by the 8-byte trailer.
Bytes engine_deflate(const Bytes &in)
{
    Bytes out(in.size() + in.size() / 2 + 1024);
    FILE *i = fmemopen(const_cast<uint8_t *>(in.data()), in.size(), "rb");
    FILE *o = fmemopen(out.data(), out.size(), "wb");
    deflate_set_level(9);
    deflate_file(i, o);
    fclose(i);
    long size = ftell(o);
    fclose(o);
    out.resize(static_cast<size_t>(size));
    return out;
}

// zlib's inflation of raw deflate data into size bytes.
Bytes zlib_inflate(const Bytes &packed, size_t size)
{
    Bytes out(size + 1);
    z_stream zs{};
    inflateInit2(&zs, -15);
    zs.next_in = const_cast<uint8_t *>(packed.data());
    zs.avail_in = static_cast<uInt>(packed.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    if (rc != Z_STREAM_END)
        out.clear();
    return out;
}

// The deflate stream's inflation, read through file -> buffered -> deflate
// as the container layer stacks them.
Bytes stream_inflate(const Bytes &packed, size_t size)
{
    Bytes out(size + 1);
    FILE *f = fmemopen(const_cast<uint8_t *>(packed.data()), packed.size(), "rb");
    CFileStream file;
    CBufferedStream buffered;
    CDeflateStream inflater;
    file.Attach(f);
    buffered.Attach(&file);
    inflater.Attach(&buffered);
    int n = inflater.Read(out.data(), static_cast<int>(out.size()));
    fclose(f);
    out.resize(static_cast<size_t>(n > 0 ? n : 0));
    return out;
}

uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

int main(int argc, char **argv)
{
    const Bytes in = input(vt_bench::short_mode(argc, argv) ? 256u << 10 : 4u << 20);
    Bytes ours = engine_deflate(in);
    if (ours.size() < 8)
        vt_bench::fail("engine wrote no trailer");
    const uint8_t *trailer = ours.data() + ours.size() - 8;
    uint32_t crc = static_cast<uint32_t>(crc32(0, in.data(), static_cast<uInt>(in.size())));
    if (le32(trailer) != crc || le32(trailer + 4) != static_cast<uint32_t>(in.size()))
        vt_bench::fail("engine trailer differs from the input's CRC-32 and length");
    if (zlib_inflate(Bytes(ours.begin(), ours.end() - 8), in.size()) != in)
        vt_bench::fail("engine output does not inflate to the input");
    Bytes packed = zlib_raw(in);
    if (zlib_inflate(packed, in.size()) != in || stream_inflate(packed, in.size()) != in)
        vt_bench::fail("inflated data differs from the input");
    std::printf("%zu bytes in; engine %zu bytes, zlib -9 %zu bytes; outputs checked\n", in.size(),
                ours.size() - 8, packed.size());

    int rounds = vt_bench::rounds_from_args(argc, argv);
    vt_bench::Comparison inflate_cmp("inflate");
    int si = inflate_cmp.add("deflate stream (file->buffered->deflate)", [&] { stream_inflate(packed, in.size()); });
    int zi = inflate_cmp.add("zlib inflate", [&] { zlib_inflate(packed, in.size()); });
    inflate_cmp.run(rounds);
    inflate_cmp.print_times();
    inflate_cmp.ratio("stream / zlib (target <= 1.1)", si, zi);

    vt_bench::Comparison deflate_cmp("deflate, level 9");
    int ed = deflate_cmp.add("gzip deflate engine", [&] { engine_deflate(in); });
    int zd = deflate_cmp.add("zlib deflate", [&] { zlib_raw(in); });
    deflate_cmp.run(rounds);
    deflate_cmp.print_times();
    deflate_cmp.ratio("engine / zlib", ed, zd);
    return 0;
}
