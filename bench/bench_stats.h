// Side-by-side timing and statistics for the benchmarks run by hand. The cases of one
// comparison run interleaved, round after round with the order rotated, so
// that a busy machine weighs on each of them alike; ratios are taken per
// round (same moment, same load) and every figure is printed as
// min / median / max over the rounds, with the load average before and after.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vt_bench {

// Seconds of one run: elapsed, and CPU of this process and of the children
// it waited for (a peer run as a program counts too).
struct Sample {
    double wall = 0;
    double cpu = 0;
};

// The three figures a report gives for a series.
struct Spread {
    double min = 0, median = 0, max = 0;
};

// min / median / max of values (the median of an even count is the mean of
// the middle two); zeros for an empty series.
inline Spread spread(std::vector<double> values)
{
    Spread s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    s.min = values.front();
    s.max = values.back();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return s;
}

// Prints "<label>  min .. median .. max  (n runs)", each figure with `format`.
inline void print_spread(const char *label, const std::vector<double> &values, const char *format = "%.2f")
{
    Spread s = spread(values);
    std::string line = std::string("   %-46s min ") + format + "  median " + format + "  max " + format + "  (%zu runs)\n";
    std::printf(line.c_str(), label, s.min, s.median, s.max, values.size());
}

// The first line of /proc/loadavg: the 1, 5 and 15 minute averages.
inline std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

inline double cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9 +
           static_cast<double>(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
           static_cast<double>(children.ru_utime.tv_usec + children.ru_stime.tv_usec) * 1e-6;
}

inline double wall_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Times one call of work.
inline Sample time_once(const std::function<void()> &work)
{
    double w = wall_seconds(), c = cpu_seconds();
    work();
    return {wall_seconds() - w, cpu_seconds() - c};
}

// The short mode, "--short" anywhere on a benchmark's command line: the
// full run's code paths with a few rounds and small sizes, so that CTest
// proves in every CI run that the benchmark builds, runs to its end and
// prints its figures (the bench.* tests). Its figures judge nothing; the full
// runs are made by hand. A peer that is not installed is said so, and the
// short run measures our side alone.
inline bool short_mode(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], "--short") == 0)
            return true;
    return false;
}

// The rounds of a short run: two, so that each side of a comparison goes
// first once.
constexpr int kShortRounds = 2;

// The number of rounds: "--rounds N" on the command line, else the default;
// never fewer than 5. A short run makes kShortRounds.
inline int rounds_from_args(int argc, char **argv, int fallback = 7)
{
    if (short_mode(argc, argv))
        return kShortRounds;
    int rounds = fallback;
    for (int i = 1; i + 1 < argc; i++)
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
    return std::max(rounds, 5);
}

// Rates measured by turns, best of `rounds` rounds of each (three in a full
// run): each run returns a rate (more is better); returns the best rate of
// ours and of the peer.
inline std::pair<double, double> best_of(const std::function<double()> &ours, const std::function<double()> &peer,
                                         int rounds = 3)
{
    double a = 0, b = 0;
    for (int i = 0; i < rounds; i++) {
        a = std::max(a, ours());
        b = std::max(b, peer());
    }
    return {a, b};
}

// Runs the two sides of a comparison, `a` first in even rounds and `b`
// first in odd ones, so that neither always meets a machine the other warmed.
inline void in_turn(int round, const std::function<void()> &a, const std::function<void()> &b)
{
    if (round % 2 == 0) {
        a();
        b();
    } else {
        b();
        a();
    }
}

// Runs both sides of one round, `ours` first in even rounds and `peer` first
// in odd ones, so that neither side always meets the machine as the other
// left it; each returns its seconds. Returns {ours, peer}.
inline std::pair<double, double> alternating(int round, const std::function<double()> &ours,
                                             const std::function<double()> &peer)
{
    double a = 0, b = 0;
    in_turn(round, [&] { a = ours(); }, [&] { b = peer(); });
    return {a, b};
}

// Prints one row of a side-by-side comparison: each side's milliseconds as
// min / median / max over the rounds, and the per-round ratio ours / peer.
inline void print_pair(const char *label, const std::vector<double> &ours, const std::vector<double> &peer,
                       const char *our_name = "vtsafe", const char *peer_name = "dconf")
{
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size() && i < peer.size(); i++)
        ratios.push_back(ours[i] / peer[i]);
    Spread a = spread(ours), b = spread(peer), r = spread(ratios);
    std::printf("%-24s %s ms %8.1f %8.1f %8.1f   %s ms %8.1f %8.1f %8.1f   ratio %.2f %.2f %.2f\n", label,
                our_name, a.min * 1e3, a.median * 1e3, a.max * 1e3, peer_name, b.min * 1e3, b.median * 1e3,
                b.max * 1e3, r.min, r.median, r.max);
}

// One row of a comparison of whole commands with dconf: its label beside the
// peer ("conf save / dconf dump") and alone ("conf save"), and each side's
// seconds per round.
struct PairRow {
    const char *pair_label;
    const char *ours_label;
    const std::vector<double> &ours;
    const std::vector<double> &peer;
};

// Prints the rows side by side with the peer under one heading (print_pair),
// or, where the peer is not installed, our side's seconds alone.
inline void print_pairs(bool with_peer, std::initializer_list<PairRow> rows)
{
    if (with_peer)
        std::printf("%-24s %-37s %-37s %s\n", "", "min/median/max", "min/median/max", "vtsafe/dconf min/median/max");
    for (const PairRow &row : rows) {
        if (with_peer)
            print_pair(row.pair_label, row.ours, row.peer);
        else
            print_spread((std::string(row.ours_label) + ", s").c_str(), row.ours, "%.3f");
    }
}

// Reports a failed check of a benchmark's output and ends the program: a
// figure measured on wrong work is worth nothing.
[[noreturn]] inline void fail(const std::string &what)
{
    std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
    std::exit(1);
}

// A set of cases timed side by side.
class Comparison {
public:
    explicit Comparison(std::string title) : m_title(std::move(title)) {}

    // Adds a case; returns its index for ratio().
    int add(std::string name, std::function<void()> work)
    {
        m_cases.push_back({std::move(name), std::move(work), {}});
        return static_cast<int>(m_cases.size()) - 1;
    }

    // Runs every case once untimed (warm caches), then `rounds` timed rounds.
    void run(int rounds)
    {
        m_load_before = load_average();
        for (auto &c : m_cases)
            c.work();
        size_t n = m_cases.size();
        for (int r = 0; r < rounds; r++)
            for (size_t j = 0; j < n; j++) {
                Case &c = m_cases[(j + static_cast<size_t>(r)) % n];
                c.samples.push_back(time_once(c.work));
            }
        m_load_after = load_average();
        m_rounds = rounds;
    }

    // Prints each case's wall and CPU milliseconds.
    void print_times() const
    {
        std::printf("== %s: %d rounds, load average %s before, %s after\n", m_title.c_str(), m_rounds,
                    m_load_before.c_str(), m_load_after.c_str());
        std::printf("   %-34s %26s   %26s\n", "case", "wall ms min/median/max", "cpu ms min/median/max");
        for (const auto &c : m_cases) {
            Spread w = spread(series(c, &Sample::wall)), u = spread(series(c, &Sample::cpu));
            std::printf("   %-34s %8.2f %8.2f %8.2f   %8.2f %8.2f %8.2f\n", c.name.c_str(), w.min * 1e3,
                        w.median * 1e3, w.max * 1e3, u.min * 1e3, u.median * 1e3, u.max * 1e3);
        }
    }

    // Prints the per-round ratios case a / case b, wall and CPU; returns the
    // median wall ratio.
    double ratio(const std::string &label, int a, int b) const
    {
        std::vector<double> wall, cpu;
        const Case &x = m_cases[static_cast<size_t>(a)], &y = m_cases[static_cast<size_t>(b)];
        for (size_t r = 0; r < x.samples.size() && r < y.samples.size(); r++) {
            wall.push_back(x.samples[r].wall / y.samples[r].wall);
            cpu.push_back(x.samples[r].cpu / y.samples[r].cpu);
        }
        Spread w = spread(wall), u = spread(cpu);
        std::printf("   ratio %-45s wall %.3f %.3f %.3f   cpu %.3f %.3f %.3f\n", label.c_str(), w.min, w.median,
                    w.max, u.min, u.median, u.max);
        return w.median;
    }

private:
    struct Case {
        std::string name;
        std::function<void()> work;
        std::vector<Sample> samples;
    };

    static std::vector<double> series(const Case &c, double Sample::*field)
    {
        std::vector<double> v;
        for (const auto &s : c.samples)
            v.push_back(s.*field);
        return v;
    }

    std::string m_title;
    std::vector<Case> m_cases;
    std::string m_load_before, m_load_after;
    int m_rounds = 0;
};

// CPU seconds (user + system) this process used so far, all threads.
inline double self_cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user + system) of another process, from /proc.
inline double process_cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t p = all.rfind(')');
    if (p == std::string::npos)
        return 0;
    std::vector<std::string> f;
    std::string cur;
    for (char ch : all.substr(p + 2)) {
        if (ch == ' ') {
            f.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    if (f.size() < 13)
        return 0;
    return static_cast<double>(std::stol(f[11]) + std::stol(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Processes that spin on a core each until the object goes.
class BusyLoops {
public:
    explicit BusyLoops(int n)
    {
        for (int i = 0; i < n; i++) {
            pid_t pid = fork();
            if (pid == 0) {
                volatile unsigned long x = 0;
                for (;;)
                    x = x + 1;
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~BusyLoops()
    {
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    BusyLoops(const BusyLoops &) = delete;
    BusyLoops &operator=(const BusyLoops &) = delete;

private:
    std::vector<pid_t> pids_;
};

// Whether a program is found on the PATH, as the benchmarks start their peers.
inline bool installed(const std::string &program)
{
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        if (access(((dir.empty() ? "." : dir) + "/" + program).c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// Says that a peer is not installed, which Debian packages bring it, and
// what the run measures without it.
inline void peer_missing(const std::string &peer, const std::string &packages)
{
    std::printf("peer %s is not installed (Debian: %s): our side alone, no ratio\n", peer.c_str(), packages.c_str());
}

// "--busy N" and "--runs N" from the command line (defaults given).
inline int option(int argc, char **argv, const char *name, int fallback)
{
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], name) == 0)
            return atoi(argv[i + 1]);
    return fallback;
}

// The text after "--database" and the like on the command line, or empty.
inline std::string option_text(int argc, char **argv, const char *name)
{
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return {};
}

// "VmRSS" or "VmHWM" of a process, in KiB.
inline long status_kib(pid_t pid, const char *field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, strlen(field), field) == 0 && line[strlen(field)] == ':')
            return atol(line.c_str() + strlen(field) + 1);
    return 0;
}

} // namespace vt_bench
