// "vtsafe conf save" and "vtsafe conf load" of 10 000 keys through a real
// vtregd, side by side in one run with "dconf dump" and "dconf load" of the
// same number of keys and values (a dconf-service on a private session bus,
// its database in a temporary config folder). Each side is timed as a whole
// command, process start included, and the two take turns going first. A
// tenth of the keys need the escaped forms of the settings file (a name with
// a blank, a value with an outer blank or a line break). Run by hand; prints each round, then each side's
// milliseconds and the per-round ratios as minimum, median and maximum.
#include "bench/bench_stats.h"

#include <vt_test/console.h>
#include <vt_test/daemon_process.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>

#include <vtux/xreg.h>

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
constexpr int kGroups = 1000;
constexpr int kPerGroup = 10;
constexpr int kRounds = 5;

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

// Runs this program again inside a session bus of its own, with dconf's
// config and runtime folders in a temporary folder: the bus starts
// dconf-service with the environment the bus itself was started with, so
// the folders are set before the bus starts, or the service writes into the
// real home. Returns the exit status of that run.
int run_inside_own_bus(char *self)
{
    vt_test::TempInstall dirs;
    dirs.write_file("dconf-config/.keep", "");
    dirs.write_file("dconf-run/.keep", "");
    chmod(dirs.path("dconf-run").c_str(), 0700);
    setenv("XDG_CONFIG_HOME", dirs.path("dconf-config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dirs.path("dconf-run").c_str(), 1);
    setenv(kInnerRun, "1", 1);
    char *args[] = {const_cast<char *>("dbus-run-session"), const_cast<char *>("--"), self, nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args, environ) != 0) {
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
    // dconf needs a session bus: never the caller's (its database would be
    // reset), always one of our own.
    if (getenv(kInnerRun) == nullptr)
        return run_inside_own_bus(argv[0]);
    const std::string load_before = vt_bench::load_average();
    vt_test::TempInstall inst;

    std::string ini;
    vt_test::SettingsKeys keys{{"/VTUX/Lang", "en"}};
    for (int g = 0; g < kGroups; ++g) {
        ini += "[bench/g";
        ini += std::to_string(g);
        ini += "]\n";
        for (int k = 0; k < kPerGroup; ++k) {
            keys.emplace_back("/VTUX/Bench/g" + std::to_string(g) + "/" + key_name(k), key_value(g, k));
            ini += 'k';
            ini += std::to_string(k);
            ini += "='value " + std::to_string(g) + "-" + std::to_string(k) + "'\n";
        }
        ini += "\n";
    }
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text(keys));
    // The shipped default settings, which a load checks the file against:
    // here none marked, every key one that the registry holds.
    inst.write_file("share/vtsettings.xml", vt_test::settings_text({{"/VTUX", ""}}));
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

    std::vector<double> save, dump, load, dload;
    printf("load average before: %s\n", load_before.c_str());
    for (int round = 0; round < kRounds; ++round) {
        // A fresh file from the registry, against a dump of dconf's
        // database holding the same keys.
        unlink(file.c_str());
        timed({"/usr/bin/dconf", "load", "/"}, {}, ini);
        auto [s, d] = vt_bench::alternating(
            round, [&] { return timed({vtsafe, "conf", "save", file}, env); },
            [&] { return timed({"/usr/bin/dconf", "dump", "/"}); });
        // Every key written anew: into an emptied branch, and into dconf
        // after its database was reset.
        xreg_del_key("/VTUX/Bench");
        timed({"/usr/bin/dconf", "reset", "-f", "/"});
        auto [l, dl] = vt_bench::alternating(
            round, [&] { return timed({vtsafe, "conf", "load", file}, env); },
            [&] { return timed({"/usr/bin/dconf", "load", "/"}, {}, ini); });
        timed({"/usr/bin/dconf", "reset", "-f", "/"});
        save.push_back(s);
        dump.push_back(d);
        load.push_back(l);
        dload.push_back(dl);
        printf("round %d (%s first): conf save %.3f s, dconf dump %.3f s; conf load %.3f s, dconf load %.3f s\n",
               round + 1, round % 2 == 0 ? "vtsafe" : "dconf", s, d, l, dl);
    }
    printf("== 10000 keys, %d rounds, load average %s before, %s after\n", kRounds, load_before.c_str(),
           vt_bench::load_average().c_str());
    printf("%-24s %-37s %-37s %s\n", "", "min/median/max", "min/median/max", "vtsafe/dconf min/median/max");
    vt_bench::print_pair("conf save / dconf dump", save, dump);
    vt_bench::print_pair("conf load / dconf load", load, dload);
    libxreg_uninit();
    return 0;
}
