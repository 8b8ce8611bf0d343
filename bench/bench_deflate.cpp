// The gzip deflate engine and the deflate stream decoder against zlib
// (level 9 deflate and inflate) on the same data, side by side.
#include "webservices/streams/gzip_deflate.h"
#include "webservices/streams/streams.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// 4 MiB of mixed content: text-like runs, records and noise.
const Bytes &input()
{
    static const Bytes data = [] {
        std::mt19937 rng(1);
        Bytes d;
        static const char *words[] = {"update ", "server ", "patch ", "file ", "index ", "scan ", "\n"};
        while (d.size() < (4u << 20)) {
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
    }();
    return data;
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

void BM_EngineDeflate9(benchmark::State &state)
{
    const Bytes &in = input();
    Bytes out(in.size() + in.size() / 2 + 1024);
    for (auto _ : state) {
        FILE *i = fmemopen(const_cast<uint8_t *>(in.data()), in.size(), "rb");
        FILE *o = fmemopen(out.data(), out.size(), "wb");
        deflate_set_level(9);
        deflate_file(i, o);
        fclose(i);
        fclose(o);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_ZlibDeflate9(benchmark::State &state)
{
    const Bytes &in = input();
    for (auto _ : state)
        benchmark::DoNotOptimize(zlib_raw(in));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_StreamInflate(benchmark::State &state)
{
    const Bytes &in = input();
    Bytes packed = zlib_raw(in);
    Bytes out(in.size());
    for (auto _ : state) {
        FILE *f = fmemopen(packed.data(), packed.size(), "rb");
        CFileStream file;
        CBufferedStream buffered;
        CDeflateStream inflater;
        file.Attach(f);
        buffered.Attach(&file);
        inflater.Attach(&buffered);
        benchmark::DoNotOptimize(inflater.Read(out.data(), static_cast<int>(out.size())));
        fclose(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_ZlibInflate(benchmark::State &state)
{
    const Bytes &in = input();
    Bytes packed = zlib_raw(in);
    Bytes out(in.size());
    for (auto _ : state) {
        z_stream zs{};
        inflateInit2(&zs, -15);
        zs.next_in = packed.data();
        zs.avail_in = static_cast<uInt>(packed.size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        benchmark::DoNotOptimize(inflate(&zs, Z_FINISH));
        inflateEnd(&zs);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

} // namespace

BENCHMARK(BM_EngineDeflate9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibDeflate9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamInflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
