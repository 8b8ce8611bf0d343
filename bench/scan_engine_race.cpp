// scan_bench --clamav: vtscand with the engine module over libclamav against
// Debian's clamd, both loading the same database folder with the same
// options (archives, mail, packed files, libclamav's default limits with the
// recursion limit 17, heuristic alerts, alerts for encrypted archives and
// for limits reached; 8 scanning threads each), on the same files: small
// files, 8 MiB files and archives (zip and tar.gz with a few members), with 1
// and 8 clients, on a quiet machine and beside 8 busy loops.
//
// Both run the same engine, so the race weighs the daemons' own work. Each
// row gives, over the rounds, min/median/max files per second of each side,
// the per-round ratio vtscand/clamd, and the CPU each side's daemons spent
// per file (vtscand with the logger it talks to; clamd); each daemon's
// resident size is printed after the run, the load average before and
// after. Before every round the files get new first bytes (the archives are
// made again), so that neither daemon answers from its cache of clean files;
// the sides take turns going first. The last rows are the other way round:
// the same 200 clean files (texts, office-like binaries, zips) scanned
// `--passes` times (default 10) by each side, as a server sees the same
// attachments again; the first pass (cold caches) is given alone, then the
// passes after it.
//
//   scan_bench --clamav [--small N] [--large N] [--archives N] [--rounds N] [--passes N]
//                       [--database DIR] [--module PATH] [--only-repeat] [--short]
//
// --module races another build's engine module (an absolute path) on the
// same daemons; --only-repeat runs the repeated rows alone; --short makes 100
// small files, one large, 10 archives, 20 repeated files, 2 rounds and 2
// passes, and leaves out the rows beside busy loops. Without clamd, vtscand's
// side runs alone.
//
// Without --database both load a database the benchmark writes (the test
// string anywhere in a file); with it, that folder (Debian's
// /var/lib/clamav once clamav-freshclam has filled it). A file holding
// exactly the test string stands for an infected one: every tenth small
// file, and a member of every tenth archive.
#include "bench/scan_engine_race.h"

#include "bench/bench_stats.h"
#include "bench/clamd.h"
#include "bench/scan_clients.h"

#include <vt_test/archives.h>
#include <vt_test/scan_stack.h>
#include <vt_test/temp_install.h>

#include <vtux/libscan.h>
#include <vtux/xreg.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using vt_bench::Pass;

// Deterministic filler: lines of printable text, or any bytes.
std::string filler(uint64_t seed, size_t size, bool text)
{
    std::string out(size, '\0');
    uint64_t x = seed * 6364136223846793005ull + 1442695040888963407ull;
    for (size_t i = 0; i < size; i++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        unsigned char c = static_cast<unsigned char>(x >> 56);
        out[i] = static_cast<char>(!text ? c : i % 64 == 63 ? '\n' : ' ' + c % 95);
    }
    return out;
}

std::string stamp(int round)
{
    char text[16];
    snprintf(text, sizeof text, "R%07d\n", round);
    return text;
}

// One kind of file, what a scan of all of them must find, and how the next
// round gets content neither daemon has seen.
struct FileSet {
    const char *label = "";
    std::vector<std::string> files;
    size_t infected = 0;
    std::function<void(int round)> refresh;
};

void overwrite_start(const std::string &path, const std::string &bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        vt_bench::fail("cannot rewrite " + path);
    close(fd);
}

// Files of `size` (or sizes from 512 bytes to 16 KiB when 0); with
// `every_tenth_infected`, files 0, 10, 20, ... hold just the test string.
FileSet plain_files(const vt_test::TempInstall &inst, const char *label, int count, size_t size,
                    bool every_tenth_infected)
{
    FileSet set;
    set.label = label;
    std::vector<std::string> clean;
    for (int i = 0; i < count; i++) {
        std::string name = std::string("files/") + label + "/" + std::to_string(i);
        bool infected = every_tenth_infected && i % 10 == 0;
        size_t n = size != 0 ? size : 512 + static_cast<size_t>(i) * 7919 % (16384 - 512);
        inst.write_file(name, infected ? vt_bench::test_string() : filler(static_cast<uint64_t>(i), n, size == 0));
        set.files.push_back(inst.path(name));
        set.infected += infected;
        if (!infected)
            clean.push_back(inst.path(name));
    }
    set.refresh = [clean](int round) {
        for (const std::string &path : clean)
            overwrite_start(path, stamp(round));
    };
    return set;
}

FileSet archives(const vt_test::TempInstall &inst, int count)
{
    FileSet set;
    set.label = "archive";
    for (int i = 0; i < count; i++) {
        set.files.push_back(inst.path("files/archive/" + std::to_string(i) + (i % 2 ? ".tgz" : ".zip")));
        set.infected += i % 10 == 0;
    }
    set.refresh = [&inst, files = set.files](int round) {
        for (size_t i = 0; i < files.size(); i++) {
            std::vector<vt_test::ArchiveMember> members;
            for (size_t m = 0; m < 3 + i % 3; m++)
                members.push_back({"doc" + std::to_string(m) + ".txt",
                                   stamp(round) + filler(i * 8 + m, 1024 + (i * 977 + m * 331) % 7168, true)});
            if (i % 10 == 0)
                members.push_back({"sample.com", vt_bench::test_string()});
            std::string bytes = i % 2 ? vt_test::tar_gz_archive(members) : vt_test::zip_archive(members);
            if (bytes.empty())
                vt_bench::fail("cannot make an archive");
            inst.write_file(files[i].substr(inst.root().size() + 1), bytes);
        }
    };
    set.refresh(0);
    return set;
}

// The same clean files (200 in a full run) that a mail or file server sees
// again and again: texts, office-like binaries (an OLE2 signature over
// random bytes) and zips of both; never refreshed, so from the second pass
// on both daemons may answer from their caches of clean files.
FileSet repeated_files(const vt_test::TempInstall &inst, size_t count)
{
    FileSet set;
    set.label = "repeat";
    for (size_t i = 0; i < count; i++) {
        std::string name = "files/repeat/" + std::to_string(i);
        std::string content;
        if (i % 3 == 0) {
            content = filler(1000 + i, 2048 + i * 97 % 30000, true);
        } else if (i % 3 == 1) {
            content = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + filler(2000 + i, 16384 + i * 131 % 65536, false);
        } else {
            content = vt_test::zip_archive({{"notes.txt", filler(3000 + i, 4096 + i * 53 % 8192, true)},
                                            {"data.bin", filler(4000 + i, 8192, false)}});
            if (content.empty())
                vt_bench::fail("cannot make a zip");
        }
        inst.write_file(name, content);
        set.files.push_back(inst.path(name));
    }
    set.refresh = [](int) {};
    return set;
}

// One side of the race: how to scan a set, and whose CPU it spends.
struct Side {
    const char *name;
    std::function<Pass(const FileSet &, int clients)> scan;
    std::vector<pid_t> daemons;
    double cpu() const
    {
        double sum = 0;
        for (pid_t pid : daemons)
            sum += vt_bench::process_cpu_seconds(pid);
        return sum;
    }
};

// The figures of one side over the rounds of a row.
struct Series {
    std::vector<double> rate, cpu_us;
};

void check(const Side &side, const FileSet &set, int clients, const Pass &p)
{
    if (p.failed != 0 || p.found != set.infected)
        fprintf(stderr, "%s, %s files, %d client(s): %zu found of %zu, %zu without a verdict\n", side.name, set.label,
                clients, p.found, set.infected, p.failed);
}

// Prints `lead` and min, median and max, each `width` wide with `decimals`,
// or dashes for a side that did not run.
void print_figures(const char *lead, const vt_bench::Spread &s, int width, int decimals, bool ran)
{
    if (ran)
        printf("%s%*.*f %*.*f %*.*f", lead, width, decimals, s.min, width, decimals, s.median, width, decimals, s.max);
    else
        printf("%s%*s %*s %*s", lead, width, "-", width, "-", width, "-");
}

// `sides`: vtscand, and clamd where it is installed.
void row(const FileSet &set, int clients, bool busy, int rounds, const std::vector<Side> &sides, int &round_number)
{
    std::unique_ptr<vt_bench::BusyLoops> loops;
    if (busy)
        loops = std::make_unique<vt_bench::BusyLoops>(8);
    const int n = static_cast<int>(sides.size());
    Series series[2];
    std::vector<double> ratio, cpu_ratio;
    for (int r = 0; r < rounds; r++) {
        set.refresh(++round_number);
        for (int k = 0; k < n; k++) {
            int s = (r + k) % n; // each round the other side goes first
            double before = sides[s].cpu();
            Pass p = sides[s].scan(set, clients);
            double cpu = sides[s].cpu() - before;
            check(sides[s], set, clients, p);
            series[s].rate.push_back(p.rate);
            series[s].cpu_us.push_back(cpu * 1e6 / static_cast<double>(set.files.size()));
        }
        if (n == 2) {
            ratio.push_back(series[0].rate.back() / series[1].rate.back());
            cpu_ratio.push_back(series[0].cpu_us.back() / series[1].cpu_us.back());
        }
    }
    const bool peer = n == 2;
    printf("%-8s %2d %-5s", set.label, clients, busy ? "busy" : "quiet");
    print_figures(" ", vt_bench::spread(series[0].rate), 8, 0, true);
    print_figures("  ", vt_bench::spread(series[1].rate), 8, 0, peer);
    print_figures("  ", vt_bench::spread(ratio), 5, 2, peer);
    printf("  %8.1f", vt_bench::spread(series[0].cpu_us).median);
    if (peer)
        printf(" %8.1f %5.2f\n", vt_bench::spread(series[1].cpu_us).median, vt_bench::spread(cpu_ratio).median);
    else
        printf(" %8s %5s\n", "-", "-");
    fflush(stdout);
}

// The same set scanned `passes` times by each side, taking turns: the
// first pass alone (cold caches), then the passes after it.
void repeated_row(const FileSet &set, int clients, int passes, const std::vector<Side> &sides)
{
    const int n = static_cast<int>(sides.size());
    const bool peer = n == 2;
    std::vector<double> rate[2], ratio;
    for (int p = 0; p < passes; p++) {
        for (int k = 0; k < n; k++) {
            int s = (p + k) % n;
            Pass r = sides[s].scan(set, clients);
            check(sides[s], set, clients, r);
            rate[s].push_back(r.rate);
        }
        if (peer)
            ratio.push_back(rate[0].back() / rate[1].back());
    }
    // The first pass alone (cold caches), or the passes after it.
    auto figures = [](const std::vector<double> &v, bool pass_one) {
        if (v.empty())
            return vt_bench::Spread{};
        return pass_one ? vt_bench::spread({v[0]}) : vt_bench::spread(std::vector<double>(v.begin() + 1, v.end()));
    };
    for (bool pass_one : {true, false}) {
        printf("%-8s %2d %-5s", set.label, clients, "quiet");
        print_figures(" ", figures(rate[0], pass_one), 8, 0, true);
        print_figures("  ", figures(rate[1], pass_one), 8, 0, peer);
        print_figures("  ", figures(ratio, pass_one), 5, 2, peer);
        if (pass_one)
            printf("  (pass 1)\n");
        else
            printf("  (passes 2-%d)\n", passes);
    }
    fflush(stdout);
}

} // namespace

int scan_engine_race(int argc, char **argv)
{
    const bool brief = vt_bench::short_mode(argc, argv);
    const int small = brief ? 100 : vt_bench::option(argc, argv, "--small", 10000);
    const int large = brief ? 1 : vt_bench::option(argc, argv, "--large", 100);
    const int archive_count = brief ? 10 : vt_bench::option(argc, argv, "--archives", 1000);
    const int rounds = brief ? vt_bench::kShortRounds : vt_bench::option(argc, argv, "--rounds", 5);
    const int passes = brief ? 2 : vt_bench::option(argc, argv, "--passes", 10);
    std::string database = vt_bench::option_text(argc, argv, "--database");
    // Another build's engine module (an absolute path), to race the
    // module of before a change on the same daemons.
    std::string module = vt_bench::option_text(argc, argv, "--module");
    if (small <= 0 || large <= 0 || archive_count <= 0 || rounds <= 0 || passes < 2) {
        fprintf(stderr,
                "usage: %s --clamav [--small N] [--large N] [--archives N] [--rounds N] [--passes N] [--database DIR] "
                "[--module PATH] [--only-repeat] [--short]\n",
                argv[0]);
        return 2;
    }
    std::string clamd_program = vt_bench::find_clamd();
    if (clamd_program.empty())
        vt_bench::peer_missing("clamd", "clamav-daemon");
    vt_test::TempInstall inst;
    // Each daemon unpacks archive members into a folder of its own.
    database = vt_bench::engine_database(inst, database);

    printf("making the files...\n");
    fflush(stdout);
    const bool only_repeat = std::any_of(argv + 1, argv + argc, [](const char *a) { return strcmp(a, "--only-repeat") == 0; });
    FileSet sets[] = {plain_files(inst, "small", only_repeat ? 200 : small, 0, true),
                      plain_files(inst, "large", only_repeat ? 1 : large, 8u << 20, false),
                      archives(inst, only_repeat ? 1 : archive_count)};
    FileSet repeated = repeated_files(inst, brief ? 20 : 200);

    vt_test::ScanStack stack(inst, module.empty() ? "clamav/vtcore.so" : module);
    // Compiling a full database takes a while, more on a busy machine.
    stack.scand.set_patience(300000);
    std::string failure = stack.start(vt_bench::same_engine_settings(database), "8", "*.error");
    if (!failure.empty()) {
        fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    if (libscan_init2() != VT_OK || libxreg_init() != 0)
        return 1;
    char count[32] = {};
    XRegGetValue(LOCAL_MACHINE, "/VTUX/ScanDaemon/SigCount", count, sizeof count);
    std::unique_ptr<vt_bench::Clamd> clamd;
    if (!clamd_program.empty()) {
        clamd = std::make_unique<vt_bench::Clamd>(clamd_program, inst.path("clamd"), database,
                                                  vt_bench::kSameEngineOptions);
        if (!clamd->ready()) {
            fprintf(stderr, "clamd did not start. Its output:\n%s\n", clamd->output().c_str());
            return 1;
        }
    }
    if (atoi(count) == 0) {
        fprintf(stderr, "vtscand's engine has no signatures from %s\n", database.c_str());
        return 1;
    }

    const uint32_t common = LIBSCAN_ARCHIVES | LIBSCAN_PACKED | LIBSCAN_MAILBASES;
    std::vector<Side> sides = {
        {"vtscand",
         [&](const FileSet &set, int clients) { return vt_bench::through_daemon(set.files, clients, common); },
         {stack.scand.pid(), stack.logd.pid()}},
    };
    if (clamd)
        sides.push_back(
            {"clamd",
             [&](const FileSet &set, int clients) { return vt_bench::through_clamd(*clamd, set.files, clients); },
             {clamd->pid()}});
    printf("database %s: %s signatures; %d rounds per row\n", database.c_str(), count, rounds);
    printf("load average before: %s\n", vt_bench::load_average().c_str());
    // Untimed: both sides have scanned before the first timed round.
    std::vector<std::string> warm(sets[0].files.begin(), sets[0].files.begin() + std::min<size_t>(200, small));
    vt_bench::through_daemon(warm, 8, common);
    if (clamd)
        vt_bench::through_clamd(*clamd, warm, 8);

    printf("\n%-8s %2s %-5s %26s  %26s  %17s  %8s %8s %5s\n", "files", "cl", "load", "vtscand files/s min/med/max",
           "clamd files/s min/med/max", "ratio min/med/max", "us/file", "us/file", "cpu");
    printf("%-8s %2s %-5s %26s  %26s  %17s  %8s %8s %5s\n", "", "", "", "", "", "", "vtscand", "clamd", "ratio");
    int round_number = 0;
    if (!only_repeat)
        for (bool busy : brief ? std::vector<bool>{false} : std::vector<bool>{false, true})
            for (const FileSet &set : sets)
                for (int clients : {1, 8})
                    row(set, clients, busy, rounds, sides, round_number);
    for (int clients : {1, 8})
        repeated_row(repeated, clients, passes, sides);

    printf("\nresident size after the run (KiB, now / peak): vtscand %ld / %ld, vtlogd %ld / %ld, clamd %ld / %ld\n",
           vt_bench::status_kib(stack.scand.pid(), "VmRSS"), vt_bench::status_kib(stack.scand.pid(), "VmHWM"),
           vt_bench::status_kib(stack.logd.pid(), "VmRSS"), vt_bench::status_kib(stack.logd.pid(), "VmHWM"),
           clamd ? vt_bench::status_kib(clamd->pid(), "VmRSS") : 0L, clamd ? vt_bench::status_kib(clamd->pid(), "VmHWM") : 0L);
    printf("load average after: %s\n", vt_bench::load_average().c_str());
    libscan_uninit2();
    libxreg_uninit();
    return 0;
}
