// Listing patch packages against the signature checks alone, side by side
// in one run (a driver of its own: each round times both sides, alternating,
// and the ratios are reported with their minimum, median and maximum).
//
//  list:   libvtpatch_init over a folder of 100 signed packages (the gate
//          copies and digests each package, then the runner reads its
//          description in a fresh script host);
//  checks: for each package, what the gate's check costs by itself: read
//          the signature, SHA-256 of the package, open the update key and
//          recover the signed text.
//
// Usage: bench_patch_list [rounds (default 7)] [packages (default 100)], or --short
// (2 rounds, 10 packages)
#include "bench/bench_stats.h"
#include "scripting/patch/tests/patch_maker.h"
#include "webservices/signature/libsig.h"

#include <vt_test/temp_install.h>
#include <vtux/vtpatch.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The gate's check of one package, without the copy and the runner.
bool check_only(const std::string &key_path, const std::string &package)
{
    std::string signature = vt_test::TempInstall::read_file(package + ".sig");
    std::string hex = patch_test::sha256_hex(package);
    libsig_handle key = libsig_open(key_path.c_str());
    char *text = nullptr;
    bool ok = key != nullptr &&
              libsig_get_checksum(key, &text, reinterpret_cast<const unsigned char *>(signature.data()),
                                  signature.size()) == 0 &&
              hex == text;
    libsig_free_checksum(key, &text);
    libsig_close(key);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    const bool brief = vt_bench::short_mode(argc, argv);
    int rounds = brief ? vt_bench::kShortRounds : argc > 1 ? atoi(argv[1]) : 7;
    int count = brief ? 10 : argc > 2 ? atoi(argv[2]) : 100;
    vt_test::TempInstall install;
    chmod(install.root().c_str(), 0755);
    install.write_file("var/lib/libvtux.so", "");
    auto key = patch_test::make_key();
    install.write_file("etc/certs/update.pem", patch_test::public_pem(key.get()));
    std::string folder = install.path("packages");
    mkdir(install.path("var").c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    std::vector<std::string> packages;
    for (int i = 0; i < count; ++i) {
        patch_test::PackageDesc desc;
        desc.id = i + 1;
        desc.files = {{"bin/tool" + std::to_string(i), std::string(20000, char('a' + i % 26)), "", -1}};
        std::string path = folder + "/patch-" + std::to_string(i + 1);
        if (!patch_test::write_package(desc, path, install.path("stage"))) {
            fprintf(stderr, "cannot build %s\n", path.c_str());
            return 1;
        }
        std::ofstream(path + ".sig", std::ios::binary) << patch_test::sign_file(key.get(), path);
        chmod((path + ".sig").c_str(), 0644);
        packages.push_back(path);
    }
    libvtpatch_set_output([](const char *) {}, [](const char *) {});
    std::string key_path = install.path("etc/certs/update.pem");

    std::vector<double> lists, checks, ratios;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        for (const auto &p : packages)
            if (!check_only(key_path, p))
                return 1;
        double c = seconds_since(start);
        start = Clock::now();
        vtpatch_list *list = libvtpatch_init(folder.c_str());
        int listed = 0;
        libvtpatch_enum(
            list, [](const char *, const vtpatch_metadata *, size_t, void *n) { return ++*static_cast<int *>(n), 0; },
            &listed);
        libvtpatch_uninit(list);
        double l = seconds_since(start);
        if (listed != count) {
            fprintf(stderr, "listed %d of %d packages\n", listed, count);
            return 1;
        }
        lists.push_back(l);
        checks.push_back(c);
        ratios.push_back(l / c);
    }
    auto report = [](const char *name, const std::vector<double> &v, double scale, const char *unit) {
        vt_bench::Spread s = vt_bench::spread(v);
        printf("%-28s min %8.3f  median %8.3f  max %8.3f %s\n", name, s.min * scale, s.median * scale,
               s.max * scale, unit);
    };
    printf("%d packages, %d rounds\n", count, rounds);
    report("list (ms)", lists, 1000, "ms");
    report("signature checks (ms)", checks, 1000, "ms");
    report("ratio list / checks", ratios, 1, "");
    return 0;
}
