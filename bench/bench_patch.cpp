// Applying a binary patch to an 8 MiB file (1 MiB with --short), against
// the least work any patcher must do here: read the old file, digest old and
// new, write new. The patched file is checked against the expected new file
// first.
// Usage: bench_patch [--rounds N] [--short]
#include "bench/bench_stats.h"
#include "webservices/patches/bpatch.h"
#include "webservices/patches/tests/patch_maker.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <vector>

namespace {

using patch_maker::Bytes;

// Builds the old file, the new file and the patch between them from a generator with a fixed seed,
// so equal arguments give the same data in each run. Positions are drawn independently and may
// repeat, so at most `changes` bytes differ.
struct Files {
    Bytes old_file, new_file, patch;
    Files(size_t size, int changes)
    {
        std::mt19937 rng(3);
        old_file.resize(size);
        for (auto &b : old_file)
            b = static_cast<uint8_t>(rng() % 64);
        new_file = old_file;
        for (int i = 0; i < changes; i++)
            new_file[rng() % new_file.size()] = static_cast<uint8_t>(rng());
        patch = patch_maker::make_patch(old_file, new_file, patch_maker::simple_triples(old_file, new_file));
    }
};

// Returns an in-memory file holding b, rewound so that the next read starts at its first byte, or
// -1 on a failed or short write. Empty input gives an empty file, ready as an output. The caller
// closes it.
int memory_fd(const Bytes &b)
{
    int fd = memfd_create("bench", 0);
    if (!b.empty() && write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size()))
        return -1;
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Opening through /proc gives a new open file description with its own offset; dup would share one
// offset, and reads through one descriptor would move the others.
int reopen(int fd)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return open(path, O_RDONLY);
}

// The whole content of a descriptor.
Bytes contents(int fd)
{
    Bytes out;
    uint8_t buf[65536];
    // The offset is wherever the last writer left it, so without the rewind the read could miss
    // data.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;)
        out.insert(out.end(), buf, buf + r);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    const bool brief = vt_bench::short_mode(argc, argv);
    // Both sizes have the same density of changes, about one per 1678 bytes (1048576 / 625 =
    // 8388608 / 5000).
    const Files f = brief ? Files(1u << 20, 625) : Files(8u << 20, 5000);
    int old_fd = memory_fd(f.old_file), patch_fd = memory_fd(f.patch);
    int c = reopen(patch_fd), d = reopen(patch_fd), e = reopen(patch_fd);
    // Each call gets a fresh output file, while the input descriptors are shared by all calls and
    // not rewound here.
    auto apply = [&](bool check) {
        int new_fd = memory_fd({});
        if (bpatch_apply(old_fd, patch_fd, new_fd, c, d, e) != 0)
            vt_bench::fail("patch failed");
        if (check && contents(new_fd) != f.new_file)
            vt_bench::fail("patched file differs from the new file");
        close(new_fd);
    };
    apply(true);

    // Allocated once, outside the timed work.
    Bytes buf(f.old_file.size());
    auto floor = [&] {
        int new_fd = memory_fd({});
        // pread leaves the offset of old_fd, which apply also uses, unchanged.
        if (pread(old_fd, buf.data(), buf.size(), 0) != static_cast<ssize_t>(buf.size()))
            vt_bench::fail("short read");
        unsigned char md[16];
        unsigned int len;
        EVP_Digest(buf.data(), buf.size(), md, &len, EVP_md5(), nullptr);
        if (write(new_fd, f.new_file.data(), f.new_file.size()) != static_cast<ssize_t>(f.new_file.size()))
            vt_bench::fail("short write");
        EVP_Digest(f.new_file.data(), f.new_file.size(), md, &len, EVP_md5(), nullptr);
        close(new_fd);
    };

    std::printf("%zu MiB old file, %zu-byte patch; output checked\n", f.old_file.size() >> 20, f.patch.size());
    vt_bench::Comparison cmp("patch apply");
    int a = cmp.add("bpatch_apply", [&] { apply(false); });
    int b = cmp.add("floor: read, 2 x MD5, write", floor);
    cmp.run(vt_bench::rounds_from_args(argc, argv));
    cmp.print_times();
    cmp.ratio("apply / floor (target <= 2)", a, b);
    for (int fd : {old_fd, patch_fd, c, d, e})
        close(fd);
    return 0;
}
