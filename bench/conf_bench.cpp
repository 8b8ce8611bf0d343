// "vtsafe conf save" and "vtsafe conf load" of 10 000 keys through a real
// vtregd, side by side in one run with "dconf dump" and "dconf load" of the
// same number of keys and values (a dconf-service on a private session bus,
// its database in a temporary config folder). Each side is timed as a whole
// command, process start included, and the two take turns going first. The
// registry holds the installation's default settings, made as the build
// makes them, and the keys below "/VTUX/Bench". A
// tenth of the keys need the escaped forms of the settings file (a name with
// a blank, a value with an outer blank or a line break). Run by hand; prints
// each round, then each side's milliseconds and the per-round ratios as
// minimum, median and maximum. --short: 2 rounds of 1 000 keys.
#include "bench/bench_stats.h"

#include <vt_test/console.h>
#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPerGroup = 10;
constexpr int kRounds = 5;
// Where the keys go. No program reads them: no installation holds ten
// thousand keys whose names it chooses, and every list whose entries an
// administrator names checks each entry's keys by the table of its reader,
// so the load takes them with --accept-unknown. The rest of the tree is
// still checked whole, as for any load.
const std::string kBranch = "/VTUX/Bench";

double timed(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
             const std::string &input = "")
{
    vt_test::RunOptions options;
    options.env = env;
    options.input = input;
    options.timeout_ms = 600000;
    auto start = Clock::now();
    vt_test::RunResult r = vt_test::run_program(argv, options);
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (r.status != 0) {
        fprintf(stderr, "%s failed (%d): %s\n", argv[0].c_str(), r.status, r.err.c_str());
        exit(1);
    }
    return s;
}

std::string key_name(int k)
{
    std::string name = k == 0 ? "key " : "k";
    name += std::to_string(k);
    return name;
}

std::string key_value(int g, int k)
{
    std::string v = "value " + std::to_string(g) + "-" + std::to_string(k);
    return k == 0 ? " " + v + "\n" : v;
}

// Marks the run inside the benchmark's own session bus.
constexpr const char *kInnerRun = "VT_CONF_BENCH_INNER";

// Runs this program again, with the same arguments, inside a session bus of
// its own, with dconf's config and runtime folders in a temporary folder:
// the bus starts dconf-service with the environment the bus itself was
// started with, so the folders are set before the bus starts, or the
// service writes into the real home. Returns the exit status of that run.
int run_inside_own_bus(int argc, char **argv)
{
    vt_test::TempInstall dirs;
    dirs.write_file("dconf-config/.keep", "");
    dirs.write_file("dconf-run/.keep", "");
    chmod(dirs.path("dconf-run").c_str(), 0700);
    setenv("XDG_CONFIG_HOME", dirs.path("dconf-config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dirs.path("dconf-run").c_str(), 1);
    setenv(kInnerRun, "1", 1);
    std::vector<char *> args{const_cast<char *>("dbus-run-session"), const_cast<char *>("--")};
    args.insert(args.end(), argv, argv + argc);
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        perror("dbus-run-session");
        return 1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char **argv)
{
    const bool have_dconf = vt_bench::installed("dconf") && vt_bench::installed("dbus-run-session");
    // dconf needs a session bus: never the caller's (its database would be
    // reset), always one of our own.
    if (have_dconf && getenv(kInnerRun) == nullptr)
        return run_inside_own_bus(argc, argv);
    const bool brief = vt_bench::short_mode(argc, argv);
    const int groups = brief ? 100 : 1000;
    const int rounds = brief ? vt_bench::kShortRounds : kRounds;
    if (!have_dconf)
        vt_bench::peer_missing("dconf", "dconf-cli, dconf-service, dbus-daemon");
    const std::string load_before = vt_bench::load_average();
    vt_test::TempInstall inst;

    // The shipped default settings, whose marks a load checks the file
    // against, made from the guide's table as the build makes them; the
    // registry's own file is the same with the benchmark's keys.
    const std::string defaults = inst.path("share/vtsettings.xml");
    inst.write_file("share/.keep", "");
    inst.write_file("etc/.keep", "");
    vt_test::RunResult made =
        vt_test::run_program({VT_TEST_TOOLS_DIR "/vtsettingsgen", "--table", VT_TEST_PROJECT_DIR "/docs/admin-guide.md",
                              "--install-dir", inst.root(), "--output", defaults});
    if (made.status != 0) {
        fprintf(stderr, "vtsettingsgen failed: %s\n", made.err.c_str());
        return 1;
    }
    xs_store *settings = xs_alloc();
    if (xs_load_from_file(settings, defaults.c_str(), 1) != 0) {
        fprintf(stderr, "cannot read %s\n", defaults.c_str());
        return 1;
    }
    std::string ini;
    for (int g = 0; g < groups; ++g) {
        ini += "[bench/g";
        ini += std::to_string(g);
        ini += "]\n";
        for (int k = 0; k < kPerGroup; ++k) {
            std::string key = kBranch + "/g" + std::to_string(g) + "/" + key_name(k);
            xs_set_string(settings, key.c_str(), key_value(g, k).c_str());
            ini += 'k';
            ini += std::to_string(k);
            ini += "='value " + std::to_string(g) + "-" + std::to_string(k) + "'\n";
        }
        ini += "\n";
    }
    const bool saved = xs_save_to_file(settings, inst.path("etc/vtsettings.xml").c_str()) == 0;
    xs_free(settings);
    if (!saved) {
        fprintf(stderr, "cannot write the registry's settings\n");
        return 1;
    }
    vt_test::DaemonProcess regd(inst, std::string(VT_TEST_BIN_DIR) + "/vtregd", "vtregd", "vtregd.pid");
    if (regd.start().status != 0 || libxreg_init() != 0) {
        fprintf(stderr, "vtregd did not start\n");
        return 1;
    }
    vt_test::Console console(inst);
    console.add_plugin("conf");
    const std::string vtsafe = vt_test::Console::program();
    const std::vector<std::string> env{"VT_INSTALL_DIR=" + inst.root(), "VTSOCKPATH=" + inst.sockdir()};
    const std::string file = inst.path("etc/bench.conf");

    // Without dconf, its side is skipped and takes no time.
    auto peer = [&](const std::vector<std::string> &argv, const std::string &input = "") {
        return have_dconf ? timed(argv, {}, input) : 0.0;
    };
    std::vector<double> save, dump, load, dload;
    printf("load average before: %s\n", load_before.c_str());
    for (int round = 0; round < rounds; ++round) {
        // A fresh file from the registry, against a dump of dconf's
        // database holding the same keys.
        unlink(file.c_str());
        peer({"/usr/bin/dconf", "load", "/"}, ini);
        auto [s, d] = vt_bench::alternating(
            round,
            [&] {
                return timed({vtsafe, "conf", "save", file}, env);
            },
            [&] {
                return peer({"/usr/bin/dconf", "dump", "/"});
            });
        // Every key written anew: into an emptied branch, and into dconf
        // after its database was reset.
        xreg_del_key(kBranch.c_str());
        peer({"/usr/bin/dconf", "reset", "-f", "/"});
        auto [l, dl] = vt_bench::alternating(
            round,
            [&] {
                return timed({vtsafe, "conf", "load", file, "--accept-unknown"}, env);
            },
            [&] {
                return peer({"/usr/bin/dconf", "load", "/"}, ini);
            });
        peer({"/usr/bin/dconf", "reset", "-f", "/"});
        // The load put every key back.
        char value[64] = {};
        std::string last = kBranch + "/g" + std::to_string(groups - 1) + "/" + key_name(kPerGroup - 1);
        if (xreg_get_string(last.c_str(), value, sizeof value) != 0 || key_value(groups - 1, kPerGroup - 1) != value) {
            fprintf(stderr, "conf load did not restore %s\n", last.c_str());
            return 1;
        }
        save.push_back(s);
        dump.push_back(d);
        load.push_back(l);
        dload.push_back(dl);
        printf("round %d (%s first): conf save %.3f s, dconf dump %.3f s; conf load %.3f s, dconf load %.3f s\n",
               round + 1, round % 2 == 0 ? "vtsafe" : "dconf", s, d, l, dl);
    }
    printf("== %d keys, %d rounds, load average %s before, %s after\n", groups * kPerGroup, rounds, load_before.c_str(),
           vt_bench::load_average().c_str());
    vt_bench::print_pairs(have_dconf, {{"conf save / dconf dump", "conf save", save, dump},
                                       {"conf load / dconf load", "conf load", load, dload}});
    libxreg_uninit();
    return 0;
}
