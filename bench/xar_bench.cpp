// Side-by-side timings, run by hand: archive create and extract of a tree of
// 2000 files (100 MB) against tar piped through gzip -9, and our SHA-1
// against OpenSSL's. Prints times and ratios (ours / theirs).
#include <vtux/xar.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern char **environ;
namespace fs = std::filesystem;

namespace {

double seconds_of(const std::function<void()> &work)
{
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Text-like content: words from a small vocabulary with some noise.
std::string file_content(size_t length, unsigned seed)
{
    static const char *words[] = {"archive ", "member ", "digest ", "stream ", "heap ", "entry ", "0x7f ", "\n"};
    std::mt19937 gen(seed);
    std::string out;
    out.reserve(length);
    while (out.size() < length)
        out += (gen() % 10 == 0) ? std::string(1, static_cast<char>(gen())) : words[gen() % 8];
    out.resize(length);
    return out;
}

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
    close(p[1]);
    pid_t b = spawn(second, p[0], out);
    close(p[0]);
    waitpid(a, nullptr, 0);
    waitpid(b, nullptr, 0);
}

} // namespace

int main()
{
    std::string root = fs::temp_directory_path() / "xar-bench-XXXXXX";
    if (mkdtemp(root.data()) == nullptr)
        return 1;
    std::string tree = root + "/tree";
    for (int i = 0; i < 2000; ++i) {
        std::string dir = tree + "/d" + std::to_string(i % 40);
        fs::create_directories(dir);
        std::ofstream(dir + "/f" + std::to_string(i), std::ios::binary) << file_content(50000, i);
    }

    std::string xar = root + "/tree.xar";
    double xar_create = seconds_of([&] {
        vtxar_archive *a = vtxar_archive_create(xar.c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP);
        vtxar_archive_add(a, tree.c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP);
        vtxar_archive_close(a);
    });
    std::string tgz = root + "/tree.tar.gz";
    double tar_create = seconds_of([&] {
        int out = open(tgz.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pipeline({"tar", "cf", "-", "-C", root, "tree"}, {"gzip", "-9"}, -1, out);
        close(out);
    });

    std::string xar_out = root + "/xar-out", tar_out = root + "/tar-out";
    fs::create_directories(xar_out);
    fs::create_directories(tar_out);
    double xar_extract = seconds_of([&] {
        vtxar_archive *a = vtxar_archive_open(xar.c_str(), 0);
        vtxar_archive_extract(a, "/tree", xar_out.c_str());
        vtxar_archive_close(a);
    });
    double tar_extract = seconds_of([&] {
        int in = open(tgz.c_str(), O_RDONLY);
        pipeline({"gzip", "-dc"}, {"tar", "xf", "-", "-C", tar_out}, in, -1);
        close(in);
    });

    std::string data = file_content(256 << 20, 99);
    unsigned char digest[64];
    double ours = seconds_of([&] {
        SHA1Context ctx;
        SHA1Reset(&ctx);
        SHA1Input(&ctx, reinterpret_cast<const uint8_t *>(data.data()), static_cast<unsigned>(data.size()));
        SHA1Result(&ctx, digest);
    });
    double openssl = seconds_of([&] {
        unsigned int size = 0;
        EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr);
    });

    printf("create  : xar %.2fs  tar+gzip -9 %.2fs  ratio %.2f  (sizes %ju / %ju bytes)\n", xar_create, tar_create,
           xar_create / tar_create, static_cast<uintmax_t>(fs::file_size(xar)), static_cast<uintmax_t>(fs::file_size(tgz)));
    printf("extract : xar %.2fs  gzip -dc|tar %.2fs  ratio %.2f\n", xar_extract, tar_extract, xar_extract / tar_extract);
    printf("sha1    : ours %.3fs  openssl %.3fs  ratio %.2f (256 MiB)\n", ours, openssl, ours / openssl);
    fs::remove_all(root);
    return 0;
}
