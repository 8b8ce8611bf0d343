// soak: runs the installed suite under mixed load with faults for a given
// time and checks at the end that nothing acknowledged was lost.
//
//   soak [--seconds N] [--seed S] [--stage DIR | --build DIR] [--replace PATH=FILE]...
//        [--owe FAULT[=DAEMON]]...
//   soak --self-test
//
// --seconds: length of the load (default 1800); --seed: the seed of every
// random choice (default: a random one; printed either way, so a run can
// be repeated); --stage: a staged installation to run on (default: one
// staged from this build into a temporary folder, removed afterwards);
// --build: the build tree whose install step stages that folder instead
// (the release build of the package: there every daemon's memory is
// judged without the sanitizer's bookkeeping in it);
// --replace: puts FILE in place of PATH below the installation before the
// start (the driver's own tests run it on programs built to lose what it
// must catch); --owe: a fault the run makes before those it owes anyway, as
// kOwedFaults names them ("hung relay", "kill=vtlogd"; the driver's tests
// owe the fault their row needs). --self-test runs every check's judgement
// on records doctored to fail it, without a suite.
// Every time limit scales with the tests' time factor: the environment's
// VT_TEST_TIME_FACTOR, or, when that is not set (a run by hand), the one
// scripts/test would compute from the machine's load at the start.
// Must run as root: it mounts a file system of its own on the log folder
// inside a private mount namespace, so the machine never sees it. Exit
// status 0 when every check passed, 1 when one failed, 2 when the suite
// could not be set up. A run of 30 minutes or more also fails on a check
// that found nothing to judge ("not exercised"). The last line names the
// checks that failed.
#include "bench/soak/soak.h"

#include <vt_test/poll.h>
#include <vt_test/temp_install.h>
#include <vt_test/time_factor.h>

#include <vtux/liblog.h>
#include <vtux/libscan.h>
#include <vtux/quarantine.h>
#include <vtux/xreg.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace soak {

namespace {

const Clock::time_point g_start = Clock::now();

// True when the program (a link followed) holds the address sanitizer's
// runtime, which such a build links into every program it makes.
bool carries_sanitizer(const std::string &program)
{
    return vt_test::TempInstall::read_file(program).find("__asan_init") != std::string::npos;
}

// Sets VT_TEST_TIME_FACTOR, when the environment does not, as scripts/test
// does: 1 plus the runnable tasks other than this one per core, averaged
// over two seconds. Before anything reads the factor.
void set_time_factor()
{
    if (const char *set = getenv("VT_TEST_TIME_FACTOR"); set != nullptr && *set != '\0')
        return;
    double runnable = 0;
    constexpr int kLooks = 20;
    for (int look = 0; look < kLooks; ++look) {
        const std::string stat = vt_test::TempInstall::read_file("/proc/stat");
        const size_t at = stat.find("\nprocs_running ");
        if (at != std::string::npos)
            runnable += strtod(stat.c_str() + at + 15, nullptr) - 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    char factor[32];
    snprintf(factor, sizeof factor, "%.1f", 1 + runnable / kLooks / static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN)));
    setenv("VT_TEST_TIME_FACTOR", factor, 1);
}

// The load average, for the table's heading.
std::string load_average()
{
    std::string text = vt_test::TempInstall::read_file("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

} // namespace

double seconds_now()
{
    return seconds_at(Clock::now());
}

double seconds_at(Clock::time_point t)
{
    return std::chrono::duration<double>(t - g_start).count();
}

bool parse_options(int argc, char **argv, Options &options)
{
    std::random_device random;
    options.seed = (static_cast<uint64_t>(random()) << 32) | random();
    for (int i = 1; i < argc; i++) {
        std::string option = argv[i];
        if (option == "--self-test") {
            options.self_test = true;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "soak: %s needs a value\n", option.c_str());
            return false;
        }
        const char *value = argv[++i];
        char *end = nullptr;
        if (option == "--seconds") {
            long n = strtol(value, &end, 10);
            if (*end != '\0' || n < 30 || n > 7 * 86400) {
                fprintf(stderr, "soak: --seconds takes 30 to 604800\n");
                return false;
            }
            options.seconds = static_cast<int>(n);
        } else if (option == "--seed") {
            options.seed = strtoull(value, &end, 10);
            if (*end != '\0') {
                fprintf(stderr, "soak: --seed takes a number\n");
                return false;
            }
        } else if (option == "--stage") {
            options.stage = value;
        } else if (option == "--build") {
            options.build = value;
        } else if (option == "--owe") {
            const char *equals = strchr(value, '=');
            OwedFault owed{equals != nullptr ? std::string(value, equals) : std::string(value),
                           equals != nullptr ? std::string(equals + 1) : std::string()};
            if (std::find(kFaultClasses.begin(), kFaultClasses.end(), owed.fault) == kFaultClasses.end()) {
                fprintf(stderr, "soak: --owe takes a fault class of the run, with =DAEMON for a kill or stop\n");
                return false;
            }
            options.owed.push_back(owed);
        } else if (option == "--replace") {
            const char *equals = strchr(value, '=');
            if (equals == nullptr || equals == value || equals[1] == '\0') {
                fprintf(stderr, "soak: --replace takes PATH=FILE\n");
                return false;
            }
            options.replace[std::string(value, equals)] = equals + 1;
        } else {
            fprintf(stderr, "usage: soak [--seconds N] [--seed S] [--stage DIR | --build DIR] [--replace PATH=FILE]... "
                            "[--owe FAULT[=DAEMON]]... | --self-test\n");
            return false;
        }
    }
    if (!options.stage.empty() && !options.build.empty()) {
        fprintf(stderr, "soak: --stage and --build each say where the installation comes from; give one\n");
        return false;
    }
    // A short run samples after a third of its time instead of a minute, and
    // judges a process that lived a third of it instead of five minutes.
    options.warmup = std::min(60, options.seconds / 3);
    options.judged_life = std::min(300, options.seconds / 3);
    return true;
}

} // namespace soak

int main(int argc, char **argv)
{
    using namespace soak;
    Options options;
    if (!parse_options(argc, argv, options))
        return 2;
    if (options.self_test)
        return self_test();
    set_time_factor();
    // The daemons start with no descriptor of whatever started the driver
    // (a test runner's open log, say), as the system's own start gives them
    // none: one left on a file its owner then removes reads as their leak.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // The cores this run may use (a taskset limits them), of the machine's.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
    printf("soak: %d s, seed %llu, %d of %ld cores, load average %s, time factor %.1f\n", options.seconds,
           static_cast<unsigned long long>(options.seed), usable, sysconf(_SC_NPROCESSORS_ONLN),
           load_average().c_str(), vt_test::time_factor());
    fflush(stdout);
    // A mount namespace of its own before any thread exists (unshare
    // refuses a process with threads); the daemons inherit it.
    if (unshare(CLONE_NEWNS) != 0)
        options.no_namespace = std::string("no private mount namespace: ") + strerror(errno);

    Suite suite(options);
    std::string failed = suite.start();
    if (!failed.empty()) {
        fprintf(stderr, "soak: %s\n", failed.c_str());
        return 2;
    }
    if (!suite.no_diskfull().empty())
        printf("soak: the full-disk fault is skipped: %s\n", suite.no_diskfull().c_str());
    if (liblogng_init(LOG_SRC_VTMAILD) != VT_OK || libxreg_init() != 0 || libscan_init2() != VT_OK ||
        libquar2_init() != VT_OK) {
        fprintf(stderr, "soak: the client libraries did not open\n");
        return 2;
    }
    printf("%7.1f s  suite running in %s\n", seconds_now(), suite.root().c_str());
    fflush(stdout);

#if defined(VT_SOAK_ENGINE_MODULE)
    const bool archives = true; // the engine module reads them
#else
    const bool archives = false;
#endif
    Journal journal;
    Observer observer(suite, journal, options);
    Publisher publisher(suite, journal);
    Load load(suite, journal, publisher, options.seed, options.seconds, archives,
              [&observer] { observer.sample_quiet(); });
    Faults faults(suite, journal, publisher, options, [&observer] { observer.look_at_events(); });
    const double until = seconds_now() + options.seconds;
    observer.start();
    load.start();
    faults.start(until);
    while (seconds_now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    faults.stop();
    load.stop();
    printf("%7.1f s  load stopped; waiting for every daemon\n", seconds_now());
    fflush(stdout);
    faults.settle(180000);

    RunFacts facts;
    facts.seconds = options.seconds;
    facts.judged_life = options.judged_life;
    facts.archives = archives;
    for (Daemon &d : suite.daemons()) {
        facts.daemons.push_back(d.name);
        if (carries_sanitizer(suite.program(d.name)))
            facts.sanitized.insert(d.name);
    }
    facts.no_diskfull = suite.no_diskfull();
    std::vector<CheckRow> rows = run_checks(suite, journal, observer, facts);
    printf("\nseed %llu, %d s, load average at the end %s", static_cast<unsigned long long>(options.seed),
           options.seconds, load_average().c_str());
    int bad = print_table(rows, options.seconds);
    if (bad != 0) {
        // The logs tell what happened; the installation goes with the run.
        // A run with replaced programs is meant to fail its own row, but
        // when another fails too its logs tell why.
        const std::string kept = "/tmp/soak-logs-" + std::to_string(options.seed) + "-" + std::to_string(getpid());
        if (vt_test::run_program({"/bin/cp", "-a", suite.path("var/log"), kept}).status == 0)
            printf("soak: the run's logs are kept in %s\n", kept.c_str());
    }
    libquar2_uninit();
    libscan_uninit2();
    libxreg_uninit();
    liblogng_uninit();
    suite.stop();
    // The rows that failed, by name: the driver's own tests look for theirs
    // alone.
    std::string failed_rows;
    for (const CheckRow &row : rows)
        if (fails_run(row, options.seconds))
            failed_rows += (failed_rows.empty() ? "" : ", ") + row.check;
    printf("%s\n", bad == 0 ? "soak: every check passed" : ("soak: some checks FAILED: " + failed_rows).c_str());
    return bad == 0 ? 0 : 1;
}
