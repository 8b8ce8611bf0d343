// scan_bench --bombs: vtscand with the engine module over libclamav against
// clamscan (Debian's clamav) on the zip bombs of the engine's tests: two
// million directory entries naming one empty member behind 17 end records,
// alone and six copies of it in one zip; a member of 4 GiB of zeros; 100,000
// tiny members; zips four levels deep of eight copies each of the level
// below, the lowest a mebibyte of zeros; zips of members that overlap, each
// one's data quoting the next one's local header and running on into one
// shared stream of 8 MiB (2,400 members, 220 KB) or 90 MiB of zeros (250
// members, 113 KB); beside them a file as large as the first that holds no
// zip.
// Both load the same database with the same options
// (libclamav's default limits, the recursion limit 17, alerts for limits
// reached and for encrypted archives), and scan each bomb in turns, the side
// that goes first changing every round.
//
// Each row gives, over the rounds, min/median/max of each side's wall time,
// of the CPU its process spent on the scan (vtscand's, read from /proc
// before and after; clamscan's, from wait4, the loading of its database
// included, so that the time of a clamscan of an empty file is given apart),
// and of the peak memory its process reached above its size at rest:
// vtscand's high-water mark (reset through /proc/<pid>/clear_refs before
// each scan) less its resident size before it; clamscan's high-water mark
// less that of its scan of an empty file; then the ratio of the medians of
// the CPU each side spent, where clamscan's is not lost in its start-up. The verdicts are printed, the load average before
// and after. Before each round the bomb whose answer
// libclamav may cache (the one that is clean) gets another member name, and
// the nested zips another filling.
//
//   scan_bench --bombs [--rounds N] [--database DIR] [--module PATH] [--short]
//
// --module runs another build's engine module (an absolute path) in vtscand,
// to compare the module of before a change on the same bombs. --short takes
// the same paths with smaller bombs in kShortRounds rounds: 20,000 directory
// entries, 10,001 tiny members (one more than libclamav's file-count limit),
// nested zips three levels deep, 200 and 20 overlapping members, the member
// of 4 GiB as it is (libclamav stops at its file size limit).
#include "bench/scan_bombs.h"

#include "bench/bench_stats.h"
#include "bench/clamd.h"

#include <vt_test/archives.h>
#include <vt_test/scan_stack.h>
#include <vt_test/temp_install.h>

#include <vtux/libscan.h>
#include <vtux/xreg.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// The least CPU (seconds) of clamscan's beyond its start-up that a ratio is
// given for.
constexpr double kLeastComparedCpu = 0.05;

// One scan by one side: seconds of wall and CPU, KiB above rest, verdict.
struct Run {
    double wall = 0;
    double cpu = 0;
    double peak_kib = 0;
    std::string verdict;
};

// Resets a process's high-water mark to its resident size now.
bool reset_peak(pid_t pid)
{
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    return static_cast<bool>(out.flush());
}

std::string verdict_of(uint32_t result)
{
    if ((result & LIBSCAN_R_INFECTED) != 0)
        return "found";
    if ((result & LIBSCAN_R_SUSPECTED) != 0)
        return "suspected";
    if ((result & LIBSCAN_R_TOO_DEEP) != 0)
        return "not fully scanned";
    if (result == LIBSCAN_R_CLEAN)
        return "clean";
    char text[32];
    snprintf(text, sizeof text, "result 0x%x", result);
    return text;
}

Run through_vtscand(pid_t scand, const std::string &path)
{
    Run run;
    if (!reset_peak(scand))
        vt_bench::fail("cannot reset vtscand's high-water mark (run as root or as vtscand's user)");
    const long rest = vt_bench::status_kib(scand, "VmRSS");
    const double cpu = vt_bench::process_cpu_seconds(scand), wall = vt_bench::wall_seconds();
    libscan_request r;
    libscan_request_init(&r);
    r.path = path.c_str();
    r.common_flags = LIBSCAN_OBJECTS | LIBSCAN_ARCHIVES;
    core_error_code rc = libscan_send_request(&r);
    run.wall = vt_bench::wall_seconds() - wall;
    run.cpu = vt_bench::process_cpu_seconds(scand) - cpu;
    run.peak_kib = static_cast<double>(vt_bench::status_kib(scand, "VmHWM") - rest);
    run.verdict = rc == VT_OK ? verdict_of(r.result) : "failed";
    libscan_request_uninit(&r);
    return run;
}

// clamscan as its own process, its figures from wait4.
Run through_clamscan(const std::string &database, const std::string &path)
{
    Run run;
    const double wall = vt_bench::wall_seconds();
    fflush(stdout); // the child's copy of the buffer must not be written twice
    pid_t child = fork();
    if (child < 0)
        vt_bench::fail("cannot start clamscan");
    if (child == 0) {
        if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr)
            _exit(127);
        execl("/usr/bin/clamscan", "clamscan", "--no-summary", "-d", database.c_str(), "--max-recursion=17",
              "--alert-exceeds-max=yes", "--alert-encrypted-archive=yes", path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child)
        vt_bench::fail("lost clamscan");
    run.wall = vt_bench::wall_seconds() - wall;
    run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    run.peak_kib = static_cast<double>(usage.ru_maxrss);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.verdict = code == 0 ? "clean" : code == 1 ? "found" : "error " + std::to_string(code);
    return run;
}

struct Bomb {
    const char *label;
    std::function<std::string(int round)> make;
};

// Prints one side's row; the median of its CPU seconds.
double print_row(const char *label, const char *side, const std::vector<Run> &runs, double cpu_less, double peak_less)
{
    std::vector<double> wall, cpu, peak;
    std::string verdicts;
    for (const Run &r : runs) {
        wall.push_back(r.wall);
        cpu.push_back(r.cpu - cpu_less);
        peak.push_back((r.peak_kib - peak_less) / 1024);
        if (verdicts.find(r.verdict) == std::string::npos)
            verdicts += (verdicts.empty() ? "" : ", ") + r.verdict;
    }
    vt_bench::Spread w = vt_bench::spread(wall), c = vt_bench::spread(cpu), p = vt_bench::spread(peak);
    printf("%-30s %-9s %6.2f %6.2f %6.2f  %6.2f %6.2f %6.2f  %7.1f %7.1f %7.1f  %s\n", label, side, w.min, w.median,
           w.max, c.min, c.median, c.max, p.min, p.median, p.max, verdicts.c_str());
    return c.median;
}

} // namespace

int scan_bombs(int argc, char **argv)
{
    const bool brief = vt_bench::short_mode(argc, argv);
    const int rounds = brief ? vt_bench::kShortRounds : vt_bench::option(argc, argv, "--rounds", 5);
    std::string database = vt_bench::option_text(argc, argv, "--database");
    const std::string module = vt_bench::option_text(argc, argv, "--module");
    if (rounds <= 0) {
        fprintf(stderr, "usage: %s --bombs [--rounds N] [--database DIR] [--module PATH] [--short]\n", argv[0]);
        return 2;
    }
    const bool peer = access("/usr/bin/clamscan", X_OK) == 0;
    if (!peer && !brief) {
        fprintf(stderr, "clamscan is not installed (Debian package clamav)\n");
        return 1;
    }
    if (!peer)
        printf("clamscan is not installed (Debian package clamav): vtscand alone\n");
    vt_test::TempInstall inst;
    database = vt_bench::engine_database(inst, database);
    vt_test::ScanStack stack(inst, module.empty() ? "clamav/vtcore.so" : module);
    stack.scand.set_patience(300000);
    std::string failure = stack.start(vt_bench::same_engine_settings(database), "4", "*.error");
    if (!failure.empty()) {
        fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    if (libscan_init2() != VT_OK || libxreg_init() != 0)
        return 1;
    const pid_t scand = stack.scand.pid();
    const uint32_t entries = brief ? 20000 : 2000000;
    const int tiny_members = brief ? 10001 : 100000;
    const std::string entries_label = brief ? "20,000" : "2M";
    const std::string directory_label = entries_label + " entries, 17 end records";
    const std::string tiny_label = (brief ? std::string("10,001") : std::string("100,000")) + " tiny members";
    const int nested_levels = brief ? 3 : 4;
    const uint32_t small_kernel_members = brief ? 200 : 2400, large_kernel_members = brief ? 20 : 250;
    const std::string nested_label = "nested zips, 8^" + std::to_string(nested_levels) + " x 1 MiB";
    const std::string small_overlap_label = std::to_string(small_kernel_members) + " overlapping members, 8 MiB";
    const std::string large_overlap_label = std::to_string(large_kernel_members) + " overlapping members, 90 MiB";
    auto directory_bomb = [entries](int round) {
        return vt_test::zip_directory_bomb(entries, 17, std::to_string(round) + "e");
    };
    // The size of the first, no zip in it: what libclamav maps of any file
    // that large for the engine's callback, whatever it holds.
    const size_t text_size = directory_bomb(0).size();
    const std::string text_label = std::to_string((text_size + 500000) / 1000000) + " MB of text, no zip";
    const std::vector<Bomb> bombs = {
        {directory_label.c_str(), directory_bomb},
        {"six copies of it",
         [&](int round) {
             std::string one = directory_bomb(round);
             std::vector<vt_test::ArchiveMember> copies;
             for (int i = 0; i < 6; i++)
                 copies.push_back({"copy" + std::to_string(i) + ".zip", one});
             return vt_test::zip_records(copies);
         }},
        {"a member of 4 GiB", [](int) { return vt_test::zip_deflate_bomb(0xFFFFFFF0); }},
        {text_label.c_str(), [&](int round) { return std::string(text_size, 'a' + static_cast<char>(round % 26)); }},
        {tiny_label.c_str(),
         [&](int round) {
             std::vector<vt_test::ArchiveMember> tiny;
             for (int i = 0; i < tiny_members; i++)
                 tiny.push_back({std::to_string(i), round % 2 ? "x" : "y"});
             return vt_test::zip_records(tiny, {.stored = true});
         }},
        {nested_label.c_str(),
         [&](int round) { return vt_test::zip_nested_bomb(nested_levels, 8, static_cast<char>(round)); }},
        {small_overlap_label.c_str(), [&](int) { return vt_test::zip_overlap_bomb(8u << 20, small_kernel_members); }},
        {large_overlap_label.c_str(), [&](int) { return vt_test::zip_overlap_bomb(90u << 20, large_kernel_members); }},
    };

    // What each side costs at rest: vtscand after a warm-up scan, clamscan
    // scanning an empty file (its database loaded).
    inst.write_file("files/empty", "");
    through_vtscand(scand, inst.path("files/empty"));
    std::vector<double> rest_cpu, rest_peak;
    for (int r = 0; peer && r < rounds; r++) {
        Run idle = through_clamscan(database, inst.path("files/empty"));
        rest_cpu.push_back(idle.cpu);
        rest_peak.push_back(idle.peak_kib);
    }
    const double clamscan_cpu = vt_bench::spread(rest_cpu).median, clamscan_peak = vt_bench::spread(rest_peak).median;
    printf("database %s; %d rounds; vtscand at rest %ld KiB resident; clamscan of an empty file: %.2f s CPU, "
           "%.1f MiB peak (taken off clamscan's figures below)\n",
           database.c_str(), rounds, vt_bench::status_kib(scand, "VmRSS"), clamscan_cpu, clamscan_peak / 1024);
    printf("load average before: %s\n\n", vt_bench::load_average().c_str());
    printf("%-30s %-9s %20s  %20s  %23s  %s\n", "bomb", "side", "wall s min/med/max", "CPU s min/med/max",
           "peak MiB min/med/max", "verdicts");
    for (const Bomb &bomb : bombs) {
        std::vector<Run> ours, theirs;
        for (int r = 0; r < rounds; r++) {
            const std::string path = inst.path("files/bomb");
            inst.write_file("files/bomb", bomb.make(r));
            for (int k = 0; k < 2; k++) {
                if ((r + k) % 2 == 0)
                    ours.push_back(through_vtscand(scand, path));
                else if (peer)
                    theirs.push_back(through_clamscan(database, path));
            }
        }
        const double our_cpu = print_row(bomb.label, "vtscand", ours, 0, 0);
        if (peer) {
            const double their_cpu = print_row("", "clamscan", theirs, clamscan_cpu, clamscan_peak);
            // Below a twentieth of a second the scan is lost in clamscan's
            // start-up, which varies by more than that.
            if (their_cpu >= kLeastComparedCpu)
                printf("%-30s %-9s %6.2f\n", "", "CPU ratio", our_cpu / their_cpu);
            else
                printf("%-30s %-9s %6s (clamscan's scan is lost in its start-up)\n", "", "CPU ratio", "-");
        }
        fflush(stdout);
    }
    printf("\nload average after: %s\n", vt_bench::load_average().c_str());
    libscan_uninit2();
    libxreg_uninit();
    return 0;
}
