// "vtsafe registry getkeys" and "vtsafe registry setkeys" of 10 000 keys
// through a real vtregd, side by side in one run with "dconf dump" and
// "dconf load" of the same keys and values (a dconf-service on a private
// session bus, its database in a temporary config folder). Each side is
// timed as a whole command, process start included; a load writes every key
// anew (the branch deleted, the dconf database reset, both untimed first).
// Run by hand:
//   build-bench/bin/registry_console_bench [--rounds N] [--short]
// and it prints wall-clock milliseconds and the per-round ratios as
// min / median / max with the load average. --short: 2 rounds of 1 000 keys.
#include "bench/bench_stats.h"

#include <vt_test/console.h>
#include <vt_test/daemon_process.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>

#include <vtux/xreg.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kPerGroup = 100;

// Seconds the program took; ends the benchmark when it failed.
double timed(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
             const std::string &input = "", std::string *out = nullptr)
{
    vt_test::RunOptions options;
    options.env = env;
    options.input = input;
    options.timeout_ms = 600000;
    double start = vt_bench::wall_seconds();
    vt_test::RunResult r = vt_test::run_program(argv, options);
    double seconds = vt_bench::wall_seconds() - start;
    if (r.status != 0)
        vt_bench::fail(argv[0] + ": " + r.err);
    if (out != nullptr)
        *out = r.out;
    return seconds;
}

size_t lines(const std::string &text)
{
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    const bool have_dconf = vt_bench::installed("dconf") && vt_bench::installed("dbus-run-session") &&
                            vt_bench::installed("dbus-update-activation-environment");
    // dconf needs a session bus: run again inside one of our own.
    if (have_dconf && getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        std::vector<char *> args{const_cast<char *>("dbus-run-session"), const_cast<char *>("--")};
        for (int i = 0; i < argc; i++)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp(args[0], args.data());
        perror("dbus-run-session");
        return 1;
    }
    int rounds = vt_bench::rounds_from_args(argc, argv, 5);
    const int groups = vt_bench::short_mode(argc, argv) ? 10 : 100;
    if (!have_dconf)
        vt_bench::peer_missing("dconf", "dconf-cli, dconf-service, dbus-daemon");
    std::string load_before = vt_bench::load_average();
    vt_test::TempInstall inst;
    setenv("XDG_CONFIG_HOME", inst.path("dconf-config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", inst.path("dconf-run").c_str(), 1);
    inst.write_file("dconf-config/.keep", "");
    inst.write_file("dconf-run/.keep", "");
    chmod(inst.path("dconf-run").c_str(), 0700);
    // The bus starts dconf-service with its own environment: hand it these
    // folders, or the service would write the caller's own database.
    if (have_dconf)
        timed({"/usr/bin/dbus-update-activation-environment", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"});

    // The same keys (10 000 in a full run): lines of setkeys and a dconf key file.
    std::string dump_lines, ini;
    for (int g = 0; g < groups; g++) {
        std::string group = std::to_string(g);
        ini.append("[bench/g").append(group).append("]\n");
        for (int k = 0; k < kPerGroup; k++) {
            std::string key = std::to_string(k);
            std::string value = std::string("value ").append(group).append("-").append(key);
            dump_lines.append("/VTUX/Bench/g").append(group).append("/k").append(key).append("<>").append(value);
            dump_lines.append("\n");
            ini.append("k").append(key).append("='").append(value).append("'\n");
        }
        ini.append("\n");
    }
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/VTUX/Lang", "en"}}));
    vt_test::DaemonProcess regd(inst, std::string(VT_TEST_BIN_DIR) + "/vtregd", "vtregd", "vtregd.pid");
    if (regd.start().status != 0 || libxreg_init() != 0)
        vt_bench::fail("vtregd did not start");
    vt_test::Console console(inst);
    console.add_plugin("registry");
    const std::string vtsafe = vt_test::Console::program();
    const std::vector<std::string> env{"VT_INSTALL_DIR=" + inst.root(), "VTSOCKPATH=" + inst.sockdir()};

    // Without dconf, its side is skipped and takes no time.
    auto peer = [&](const std::vector<std::string> &argv, const std::string &input, std::string *out) {
        return have_dconf ? timed(argv, {}, input, out) : 0.0;
    };
    std::vector<double> set_ours, set_peer, get_ours, get_peer;
    for (int round = 0; round <= rounds; round++) {
        // Round 0 warms both sides up and checks their work. Each load
        // writes every key anew: into an emptied branch, and into dconf
        // after its database was reset.
        xreg_del_key("/VTUX/Bench");
        peer({"/usr/bin/dconf", "reset", "-f", "/"}, "", nullptr);
        auto [set, load] = vt_bench::alternating(
            round,
            [&] {
                return timed({vtsafe, "registry", "setkeys"}, env, dump_lines);
            },
            [&] {
                return peer({"/usr/bin/dconf", "load", "/"}, ini, nullptr);
            });
        std::string ours_out, peer_out;
        auto [get, dump] = vt_bench::alternating(
            round,
            [&] {
                return timed({vtsafe, "registry", "getkeys"}, env, "/VTUX/Bench\n", &ours_out);
            },
            [&] {
                return peer({"/usr/bin/dconf", "dump", "/"}, "", &peer_out);
            });
        if (round == 0) {
            if (lines(ours_out) != static_cast<size_t>(1 + groups + groups * kPerGroup) ||
                ours_out.find(dump_lines.substr(0, dump_lines.find('\n') + 1)) == std::string::npos)
                vt_bench::fail("getkeys did not dump the keys set");
            if (have_dconf && lines(peer_out) < static_cast<size_t>(groups * kPerGroup))
                vt_bench::fail("dconf dump did not list the keys loaded");
            continue;
        }
        set_ours.push_back(set);
        set_peer.push_back(load);
        get_ours.push_back(get);
        get_peer.push_back(dump);
    }
    printf("== %d keys, %d rounds (the two sides take turns going first), load average %s before, %s after\n",
           groups * kPerGroup, rounds, load_before.c_str(), vt_bench::load_average().c_str());
    vt_bench::print_pairs(have_dconf, {{"setkeys / dconf load", "setkeys", set_ours, set_peer},
                                       {"getkeys / dconf dump", "getkeys", get_ours, get_peer}});
    regd.stop();
    return 0;
}
