// Side-by-side timings, run by hand: archive create and extract of a tree of
// 1000 files (50 MB) against tar piped through gzip, both compressing at
// level 9 (the archiver's fixed zlib level, gzip -9), and our SHA-1 of
// 256 MiB against OpenSSL's. Both extracted trees are compared with the
// source first. --short: 100 files (1 MB), SHA-1 of 4 MiB.
// Usage: xar_bench [--rounds N] [--short]
#include "bench/bench_stats.h"

#include <vtux/xar.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

// Builds a tree of generated files in a temporary folder, packs it once with each archiver and
// compares both extracted copies with the source before any timing starts. Those two archives then
// stay in place as the input of the extract timings, so the create step has to come first. The tar
// side runs as two child processes joined by a pipe, while the archiver and both SHA-1
// implementations run inside this process. Without tar or gzip their half is left out and the rest
// still runs.
extern char **environ;
namespace fs = std::filesystem;

namespace {

// Level of both compressors: the archiver always deflates at 9.
const char *const kGzipLevel = "-9";

// Files below a folder, by relative path, with their contents.
std::vector<std::pair<std::string, std::string>> tree_files(const std::string &root)
{
    std::vector<std::pair<std::string, std::string>> out;
    // Only regular files are collected, so the comparison covers names and contents but not modes,
    // owners, times or empty folders.
    for (const auto &e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            out.emplace_back(fs::relative(e.path(), root).string(),
                             std::string(std::istreambuf_iterator<char>(in), {}));
        }
    // Directory iteration has no fixed order; sorting by relative path lets two equal trees
    // compare equal with a plain ==.
    std::sort(out.begin(), out.end());
    return out;
}

// Text-like content: words from a small vocabulary with some noise.
std::string file_content(size_t length, unsigned seed)
{
    static const char *words[] = {"archive ", "member ", "digest ", "stream ", "heap ", "entry ", "0x7f ", "\n"};
    // The generator depends on the seed alone, so a given length and seed give the same bytes in
    // each run.
    std::mt19937 gen(seed);
    std::string out;
    out.reserve(length);
    // About one piece in ten is a single random byte, which keeps the text from compressing too
    // well; the others are whole words.
    while (out.size() < length)
        out += (gen() % 10 == 0) ? std::string(1, static_cast<char>(gen())) : words[gen() % 8];
    // The last word may overshoot: for length 10, "archive " and "member " make 15 characters,
    // which are cut back to 10.
    out.resize(length);
    return out;
}

// Starts a program found through PATH and returns its pid, or -1 when it cannot be started. A
// negative in or out leaves the child with this process's own standard input or output.
pid_t spawn(const std::vector<std::string> &args, int in, int out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    // The argument array must end with a null pointer. Its other entries point into the strings of
    // args, which outlive the spawn call.
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// first | second, with the given ends of the pipeline.
void pipeline(const std::vector<std::string> &first, const std::vector<std::string> &second, int in, int out)
{
    int p[2];
    if (pipe(p) != 0)
        abort();
    pid_t a = spawn(first, in, p[1]);
    // Has to happen before the second program starts: a write end still open in this process, or
    // inherited by the second child, would keep that child from ever seeing end of file.
    close(p[1]);
    pid_t b = spawn(second, p[0], out);
    close(p[0]);
    // Waiting for both children makes a timed run include all of their work, not just the starting
    // of it.
    waitpid(a, nullptr, 0);
    waitpid(b, nullptr, 0);
}

} // namespace

int main(int argc, char **argv)
{
    const bool brief = vt_bench::short_mode(argc, argv);
    const int files = brief ? 100 : 1000;
    const size_t file_size = brief ? 10000 : 50000;
    const bool have_tar = vt_bench::installed("tar") && vt_bench::installed("gzip");
    if (!have_tar)
        vt_bench::peer_missing("tar | gzip", "tar, gzip");
    std::string root = fs::temp_directory_path() / "xar-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so from here on root holds the real folder name, and the
    // paths below must be built after this call.
    if (mkdtemp(root.data()) == nullptr)
        return 1;
    std::string tree = root + "/tree";
    for (int i = 0; i < files; ++i) {
        // Files are spread over 40 folders: file 41 becomes d1/f41, and 1000 files make 25 per
        // folder. The index is also the seed, so contents differ from file to file.
        std::string dir = tree + "/d" + std::to_string(i % 40);
        fs::create_directories(dir);
        std::ofstream(dir + "/f" + std::to_string(i), std::ios::binary) << file_content(file_size, i);
    }

    int runs = 0; // every run writes to fresh names, so no run pays for another's removal
    // One counter serves all stems, so the first two names may be xar-out0 and tar-out1.
    auto next = [&](const std::string &stem) { return root + "/" + stem + std::to_string(runs++); };
    std::string xar = root + "/tree.xar", tgz = root + "/tree.tar.gz";
    auto xar_create = [&](const std::string &path) {
        vtxar_archive *a = vtxar_archive_create(path.c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP);
        if (!a || vtxar_archive_add(a, tree.c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP) != 0)
            vt_bench::fail("archive create");
        vtxar_archive_close(a);
    };
    auto tar_create = [&](const std::string &path) {
        int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // With -C the stored paths start at "tree" instead of the temporary folder, so extraction
        // yields dir/tree, the same shape as on the archiver's side.
        pipeline({"tar", "cf", "-", "-C", root, "tree"}, {"gzip", kGzipLevel}, -1, out);
        close(out);
    };
    auto xar_extract = [&](const std::string &dir) {
        fs::create_directories(dir);
        // Reads the one archive at the fixed path, not those made by the create timings, so each
        // extract run has the same input.
        vtxar_archive *a = vtxar_archive_open(xar.c_str(), 0);
        if (!a || vtxar_archive_extract(a, "/tree", dir.c_str()) != 0)
            vt_bench::fail("archive extract");
        vtxar_archive_close(a);
    };
    auto tar_extract = [&](const std::string &dir) {
        fs::create_directories(dir);
        int in = open(tgz.c_str(), O_RDONLY);
        pipeline({"gzip", "-dc"}, {"tar", "xf", "-", "-C", dir}, in, -1);
        close(in);
    };

    xar_create(xar);
    auto source = tree_files(tree);
    std::string xar_check = next("xar-out");
    xar_extract(xar_check);
    if (tree_files(xar_check + "/tree") != source)
        vt_bench::fail("archive extracts to a different tree");
    fs::remove_all(xar_check);
    if (have_tar) {
        tar_create(tgz);
        std::string tar_check = next("tar-out");
        tar_extract(tar_check);
        if (tree_files(tar_check + "/tree") != source)
            vt_bench::fail("tar extracts to a different tree");
        fs::remove_all(tar_check);
    }
    // The product is computed as size_t: 1000 * 50000 / 1000000 prints 50. The tar.gz size is
    // printed as 0 when tar or gzip is missing.
    std::printf("%d files, %zu MB; level 9 on both sides; archive %ju bytes, tar.gz %ju bytes; trees checked\n", files,
                files * file_size / 1000000, static_cast<uintmax_t>(fs::file_size(xar)),
                static_cast<uintmax_t>(have_tar ? fs::file_size(tgz) : 0));

    int rounds = vt_bench::rounds_from_args(argc, argv, 5);
    vt_bench::Comparison create("create");
    int xc = create.add("xar create", [&] { xar_create(next("c.xar")); });
    // The -1 is a placeholder index; it is read only under have_tar, where a real one was stored.
    int tc = have_tar ? create.add("tar | gzip -9", [&] { tar_create(next("c.tgz")); }) : -1;
    create.run(rounds);
    create.print_times();
    if (have_tar)
        create.ratio("xar / tar+gzip", xc, tc);

    vt_bench::Comparison extract("extract");
    int xe = extract.add("xar extract", [&] { xar_extract(next("xar-out")); });
    int te = have_tar ? extract.add("gzip -dc | tar x", [&] { tar_extract(next("tar-out")); }) : -1;
    extract.run(rounds);
    extract.print_times();
    if (have_tar)
        extract.ratio("xar / gzip+tar", xe, te);

    // The larger size is 268435456 bytes, which still fits the unsigned length that SHA1Input is
    // given below.
    std::string data = file_content(brief ? 4u << 20 : 256u << 20, 99);
    unsigned char ours_digest[20], theirs_digest[20];
    unsigned int size = 0;
    vt_bench::Comparison sha1("SHA-1 of " + std::to_string(data.size() >> 20) + " MiB");
    int so = sha1.add("ours", [&] {
        SHA1Context ctx;
        SHA1Reset(&ctx);
        SHA1Input(&ctx, reinterpret_cast<const uint8_t *>(data.data()), static_cast<unsigned>(data.size()));
        SHA1Result(&ctx, ours_digest);
    });
    int st = sha1.add("OpenSSL", [&] { EVP_Digest(data.data(), data.size(), theirs_digest, &size, EVP_sha1(), nullptr); });
    sha1.run(rounds);
    // The digests are filled in by the timed functions, so they can be compared only after run; a
    // mismatch is reported before any times are printed.
    if (std::memcmp(ours_digest, theirs_digest, 20) != 0)
        vt_bench::fail("SHA-1 digests differ");
    sha1.print_times();
    sha1.ratio("ours / OpenSSL", so, st);
    // Outputs of the timed runs pile up under root until here, so the temporary folder needs room
    // for all rounds.
    fs::remove_all(root);
    return 0;
}
