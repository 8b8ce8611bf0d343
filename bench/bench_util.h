// Pieces the side-by-side benchmark drivers share: the spread of repeated
// runs, the load average to print beside figures, CPU time of processes,
// and busy loops to run beside a benchmark ("--busy N").
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace vt_bench {

struct Spread {
    double min = 0, median = 0, max = 0;
};

// min/median/max of the values (all 0 when there are none).
inline Spread spread(std::vector<double> v)
{
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return s;
}

// The first three fields of /proc/loadavg.
inline std::string loadavg()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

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

// "--busy N" and "--runs N" from the command line (defaults given).
inline int option(int argc, char **argv, const char *name, int fallback)
{
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], name) == 0)
            return atoi(argv[i + 1]);
    return fallback;
}

} // namespace vt_bench
