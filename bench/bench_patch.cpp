// Applying a binary patch to an 8 MiB file, against the least work any
// patcher must do here: read the old file, digest old and new, write new.
#include "webservices/patches/bpatch.h"
#include "webservices/patches/tests/patch_maker.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <vector>

namespace {

using patch_maker::Bytes;

struct Files {
    Bytes old_file, new_file, patch;
    Files()
    {
        std::mt19937 rng(3);
        old_file.resize(8u << 20);
        for (auto &b : old_file)
            b = static_cast<uint8_t>(rng() % 64);
        new_file = old_file;
        for (int i = 0; i < 5000; i++)
            new_file[rng() % new_file.size()] = static_cast<uint8_t>(rng());
        patch = patch_maker::make_patch(old_file, new_file, patch_maker::simple_triples(old_file, new_file));
    }
};

const Files &files()
{
    static const Files f;
    return f;
}

int memory_fd(const Bytes &b)
{
    int fd = memfd_create("bench", 0);
    if (!b.empty() && write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size()))
        return -1;
    lseek(fd, 0, SEEK_SET);
    return fd;
}

int reopen(int fd)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return open(path, O_RDONLY);
}

void BM_PatchApply(benchmark::State &state)
{
    const Files &f = files();
    int old_fd = memory_fd(f.old_file), patch_fd = memory_fd(f.patch);
    int c = reopen(patch_fd), d = reopen(patch_fd), e = reopen(patch_fd);
    for (auto _ : state) {
        int new_fd = memory_fd({});
        if (bpatch_apply(old_fd, patch_fd, new_fd, c, d, e) != 0)
            state.SkipWithError("patch failed");
        close(new_fd);
    }
    for (int fd : {old_fd, patch_fd, c, d, e})
        close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.new_file.size()));
}

void BM_ReadDigestWriteFloor(benchmark::State &state)
{
    const Files &f = files();
    int old_fd = memory_fd(f.old_file);
    Bytes buf(f.old_file.size());
    for (auto _ : state) {
        int new_fd = memory_fd({});
        lseek(old_fd, 0, SEEK_SET);
        benchmark::DoNotOptimize(read(old_fd, buf.data(), buf.size()));
        unsigned char md[16];
        unsigned int len;
        EVP_Digest(buf.data(), buf.size(), md, &len, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(write(new_fd, f.new_file.data(), f.new_file.size()));
        EVP_Digest(f.new_file.data(), f.new_file.size(), md, &len, EVP_md5(), nullptr);
        close(new_fd);
    }
    close(old_fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.new_file.size()));
}

} // namespace

BENCHMARK(BM_PatchApply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDigestWriteFloor)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
