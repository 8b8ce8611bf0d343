// vtconsole -f over a tree of small files and a tree of large files, through
// the file daemon's stand-in and vtscand, against clamdscan with clamd
// (Debian's clamav-daemon, bench/clamd.h) over the same trees, each run as a
// process of its own. Every tenth file holds the anti-virus test string.
//
// Both daemons run the same engine where the build has the engine module
// over libclamav: vtscand loads it, and both load one database the
// benchmark writes (the test string anywhere in a file) with the same
// options (bench/clamd.h), so the ratio weighs the daemons and the console
// against clamdscan. Without the module vtscand runs the stand-in engine
// (a byte search) against clamd's full engine: that ratio says nothing of
// the daemons and is printed as such; the breakdown of one file's time still
// holds. Run by hand:
//   build-bench/bin/console_bench [small-files] [large-files] [runs]
// (defaults 10000, 100, 5; --short: 200, 2, 2). Each run times, the first
// two taking turns at going first:
//   vtconsole -f <tree>                     the whole path
//   clamdscan <tree>                        the peer
//   vtconsole -f -p <nothing> <tree>        the walk alone
//   vtconsole -f <tree>, daemon answering   the walk and the file-daemon hop
//                      without scanning
// and the report gives files per second, the ratio to clamdscan (min,
// median, max over the runs) and where one file's time goes: walk,
// file-daemon hop (connection, request, reply, output) and vtscand (the scan
// client's request, the engine, the reply).
#include "bench/bench_stats.h"
#include "bench/clamd.h"

#include <vt_test/daemon_process.h>
#include <vt_test/scan_stack.h>
#include <vt_test/temp_install.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string test_virus()
{
    std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    return s + "EICAR-STANDARD-ANTIVIRUS-" + "TEST-FILE!$H+H*";
}

void make_tree(const vt_test::TempInstall &inst, const std::string &name, int count, size_t size)
{
    std::string body(size, 'a');
    for (int i = 0; i < count; i++) {
        std::string content = body;
        if (i % 10 == 0)
            content.replace(size / 2, test_virus().size(), test_virus());
        // At most 500 files a folder, as a file server's shares hold them.
        inst.write_file(name + "/d" + std::to_string(i / 500) + "/f" + std::to_string(i), content);
    }
}

// Seconds that the program took, its output thrown away; negative when it
// failed (exit status other than those allowed).
double timed(const std::vector<std::string> &argv, std::initializer_list<int> allowed)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    bool ok = WIFEXITED(status) &&
              std::find(allowed.begin(), allowed.end(), WEXITSTATUS(status)) != allowed.end();
    return ok ? seconds : -1;
}

} // namespace

int main(int argc, char **argv)
{
    const bool brief = vt_bench::short_mode(argc, argv);
    int small = brief ? 200 : argc > 1 ? atoi(argv[1]) : 10000;
    int large = brief ? 2 : argc > 2 ? atoi(argv[2]) : 100;
    int runs = brief ? vt_bench::kShortRounds : argc > 3 ? atoi(argv[3]) : 5;
    const std::string bin = VT_TEST_BIN_DIR;

    vt_test::TempInstall inst;
    printf("making the trees: %d files of 1 KiB, %d files of 8 MiB\n", small, large);
    make_tree(inst, "small", small, 1024);
    make_tree(inst, "large", large, 8u << 20);
    inst.write_file("var/lib/vtfiled/.keep", "");

    const std::string module = vt_bench::clamav_module();
    const std::string database = inst.path("signatures");
    inst.write_file("signatures/bench.ndb", "Vantrel.Bench.String:0:*:" + vt_bench::hex(test_virus()) + "\n");
    vt_test::ScanStack stack(inst, module.empty() ? "vtcore.so" : module);
    // Compiling the database takes a while on a busy machine.
    stack.scand.set_patience(300000);
    std::string why = module.empty() ? stack.start({}, "4", "*.error")
                                     : stack.start(vt_bench::same_engine_settings(database), "4", "*.error");
    if (!why.empty()) {
        fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    vt_test::DaemonProcess filed(inst, bin + "/vtfiled", "vtfiled", "vtfiled.pid");
    if (filed.start().status != 0) {
        fprintf(stderr, "the file daemon's stand-in did not start\n");
        return 1;
    }
    std::string clamd_program = vt_bench::find_clamd();
    std::unique_ptr<vt_bench::Clamd> clamd;
    if (clamd_program.empty() || access("/usr/bin/clamdscan", X_OK) != 0) {
        vt_bench::peer_missing("clamd and clamdscan", "clamav-daemon, clamdscan");
    } else {
        clamd = module.empty() ? std::make_unique<vt_bench::Clamd>(clamd_program, inst.path("clamd"), test_virus())
                               : std::make_unique<vt_bench::Clamd>(clamd_program, inst.path("clamd"), database,
                                                                   vt_bench::kSameEngineOptions);
        if (!clamd->ready()) {
            fprintf(stderr, "clamd did not start:\n%s\n", clamd->output().c_str());
            return 1;
        }
    }
    std::string control = inst.path("var/lib/vtfiled/control");
    printf("%s\n", module.empty() ? "engines: the stand-in (a byte search) in vtscand, clamd's own: the ratio to "
                                    "clamdscan weighs the engines, not the daemons"
                                  : "engines: libclamav on both sides, one database, the same options");
    printf("load average before: %s\n", vt_bench::load_average().c_str());

    for (const char *tree_name : {"small", "large"}) {
        std::string tree = inst.path(tree_name);
        int files = tree_name == std::string("small") ? small : large;
        std::vector<std::string> console{bin + "/vtconsole", "-f", tree};
        std::vector<std::string> walk{bin + "/vtconsole", "-f", "-p", "*/nothing-matches", tree};
        std::vector<std::string> peer;
        if (clamd)
            peer = {"/usr/bin/clamdscan", "--config-file=" + clamd->config_file(), "--no-summary", tree};
        // The peer's time, or 1 s (never shown) without it.
        auto time_peer = [&](std::initializer_list<int> allowed) { return clamd ? timed(peer, allowed) : 1.0; };
        // Warm the page cache and both daemons, untimed.
        timed(console, {0});
        time_peer({0, 1});
        std::vector<double> ours, theirs, ratio, walk_s, hop_s;
        for (int run = 0; run < runs; run++) {
            unlink(control.c_str());
            double a, b;
            if (run % 2 == 0) {
                a = timed(console, {0});
                b = time_peer({1});
            } else {
                b = time_peer({1});
                a = timed(console, {0});
            }
            double w = timed(walk, {0});
            inst.write_file("var/lib/vtfiled/control", "reply 0 49");
            double h = timed(console, {0});
            if (a < 0 || b < 0 || w < 0 || h < 0) {
                fprintf(stderr, "a run failed (%s tree): %.3f %.3f %.3f %.3f\n", tree_name, a, b, w, h);
                return 1;
            }
            ours.push_back(files / a);
            theirs.push_back(files / b);
            ratio.push_back(b / a);
            walk_s.push_back(w);
            hop_s.push_back(h);
            printf("  %s run %d: vtconsole %.3f s, clamdscan %.3f s, walk %.3f s, walk+hop %.3f s\n", tree_name,
                   run + 1, a, b, w, h);
        }
        unlink(control.c_str());
        vt_bench::Spread o = vt_bench::spread(ours), t = vt_bench::spread(theirs), r = vt_bench::spread(ratio);
        double w = vt_bench::spread(walk_s).median, h = vt_bench::spread(hop_s).median;
        double whole = files / o.median;
        printf("%s tree, %d files:\n", tree_name, files);
        printf("  vtconsole files/s  min %.0f  median %.0f  max %.0f\n", o.min, o.median, o.max);
        if (clamd) {
            printf("  clamdscan files/s  min %.0f  median %.0f  max %.0f\n", t.min, t.median, t.max);
            printf("  ratio vtconsole/clamdscan  min %.2f  median %.2f  max %.2f\n", r.min, r.median, r.max);
        }
        printf("  one file (median): %.1f us = walk %.1f us + file-daemon hop %.1f us + vtscand %.1f us\n",
               1e6 * whole / files, 1e6 * w / files, 1e6 * (h - w) / files, 1e6 * (whole - h) / files);
    }
    printf("load average after: %s\n", vt_bench::load_average().c_str());
    return 0;
}
