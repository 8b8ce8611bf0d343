// The soak driver: the whole suite on one installation under mixed load for
// a given time while faults are injected, then checks that nothing
// acknowledged was lost and every daemon is healthy.
//
// Threads: the load workers (soak_load.cpp), the fault scheduler
// (soak_faults.cpp) and the observer (soak_observe.cpp: each daemon
// process's resources, the management events the logger makes) run side by
// side and write what they saw into one Journal; the checks
// (soak_checks.cpp, soak_event_checks.cpp) read it after all have stopped.
// The Journal's one mutex is never held while talking to a daemon.
#pragma once

#include <vt_test/daemon_process.h>
#include <vt_test/mgmt_server.h>
#include <vt_test/smtp_server.h>
#include <vt_test/temp_install.h>
#include <vt_test/update_server.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace soak {

using Clock = std::chrono::steady_clock;

// Seconds since the driver started.
double seconds_now();

struct Options {
    int seconds = 1800;
    uint64_t seed = 0;
    std::string stage; // empty: a temporary installation staged from the build
    int warmup = 60;   // seconds of a process's life before its first resource sample
    int judged_life = 300; // seconds a process must live to be judged
    std::string vtem;  // a management plug-in to run in place of the staged one; empty: the staged one
    std::string no_namespace; // why the driver shares the machine's mounts; empty when it does not
};

// Reads the command line; false with a message on standard error.
bool parse_options(int argc, char **argv, Options &options);

// One daemon of the run, started and stopped through its own "-s"/"-k".
struct Daemon {
    std::string name;
    std::unique_ptr<vt_test::DaemonProcess> process;
    bool driver_restarts = false; // true: nothing in the system brings it back
};

// Resident memory (KiB) and open descriptors of a process at one moment.
struct Usage {
    pid_t pid = 0;
    long rss_kib = -1;
    std::map<int, std::string> descriptors; // number -> what it names
};

// Every file below a folder, its sub-folders' too (links not followed).
std::vector<std::string> files_below(const std::string &dir);

// Reads /proc for the process; rss_kib -1 when it is gone.
Usage sample_usage(pid_t pid);

// Run seconds of a wall-clock time.
double run_second(const struct timespec &wall);

// How often the observer samples every daemon's process (seconds).
inline constexpr int kSampleEverySeconds = 5;

// A window of time in which a fault held (start and end in seconds_now()).
struct Window {
    std::string fault;  // "kill", "stop", "diskfull", "smtp", "hung relay", "locked database", "mgmt"
    std::string target; // a daemon's name for kill and stop
    double start = 0;
    double end = 0;
    bool recovered = false; // the system (or the driver) brought it back
    double recovery = -1;   // seconds from the end of the fault to the recovery
};

// What the load saw, kept for the checks.
struct Journal {
    std::mutex mutex;

    struct RegistryWrite {
        std::string value;
        double acked;
    };
    std::map<std::string, std::vector<RegistryWrite>> registry; // key -> acknowledged writes in order

    struct LogLine {
        std::string token;
        uint32_t type;
        double acked;
    };
    std::vector<LogLine> log_lines;

    std::vector<std::string> quarantined; // tokens whose add returned success
    std::vector<Window> faults;
    std::vector<double> updates_ordered; // when each order to update now was given

    // Counters of the load: name -> (done, failed).
    std::map<std::string, std::pair<uint64_t, uint64_t>> counts;
    // The failed requests of each name: when each was sent and when it failed.
    struct Failure {
        double sent, failed;
    };
    std::map<std::string, std::vector<Failure>> failures;

    // One request of the load, sent at `sent` (run seconds), done now.
    void count(const std::string &what, bool ok, double sent)
    {
        double now = seconds_now();
        std::lock_guard<std::mutex> lock(mutex);
        auto &c = counts[what];
        (ok ? c.first : c.second)++;
        if (!ok)
            failures[what].push_back({sent, now});
    }

    // One process of a daemon from when the observer first saw it to when
    // it last did, with its resources after its warm-up and at the last look.
    struct Lifetime {
        std::string daemon;
        pid_t pid = 0;
        Usage warm;          // rss_kib -1 until the warm-up is over
        double warm_at = -1;
        Usage latest;
        // Every sample: when, resident KiB, descriptors other than sockets, sockets.
        struct Sample {
            double at;
            long rss_kib;
            size_t files, sockets;
        };
        std::vector<Sample> samples; // the first taken when the process was first seen
        double first() const { return samples.front().at; }
        double last() const { return samples.back().at; }
    };
    std::vector<Lifetime> lifetimes;

    // A management event the logger's plug-in made: its edition ("vtmvn",
    // "vtsamba"), its code, the load's tokens its document holds and when
    // its document was written (run seconds). By the event's folder.
    struct MadeEvent {
        std::string edition;
        uint32_t code = 0;
        std::vector<std::string> tokens;
        double made = 0;
    };
    std::map<std::string, MadeEvent> made_events;
};

// The installation under test with its stand-ins and daemons.
class Suite {
public:
    explicit Suite(const Options &options);
    ~Suite();
    Suite(const Suite &) = delete;
    Suite &operator=(const Suite &) = delete;

    // Stages the installation and its settings, mounts the log folder and
    // starts the stand-ins and daemons; empty when all runs, else why not.
    std::string start();
    // Stops the daemons in the reverse order of their start.
    void stop();

    const std::string &root() const { return root_; }
    std::string path(const std::string &relative) const { return root_ + "/" + relative; }
    std::string program(const std::string &name) const { return path("bin/" + name); }
    std::vector<Daemon> &daemons() { return daemons_; }
    Daemon *daemon(const std::string &name);

    // Why the full-disk fault cannot run; empty when it can.
    const std::string &no_diskfull() const { return no_diskfull_; }
    // Fills the log folder's file system / frees it again.
    bool fill_log_folder();
    void free_log_folder();

    vt_test::SmtpServer &smtp() { return *smtp_; }
    vt_test::MgmtServer &mgmt() { return *mgmt_; }
    uint16_t mgmt_port() const { return mgmt_port_; }
    vt_test::UpdateServer &updates() { return *updates_; }

    // Runs the installed console with these words.
    vt_test::RunResult console(const std::vector<std::string> &words, int timeout_ms = 60000) const;
    // Files of the installation whose names look like core dumps or
    // sanitizer reports.
    std::vector<std::string> crash_files() const;

private:
    std::string stage();
    std::string write_settings();
    void mount_log_folder();

    Options options_;
    std::unique_ptr<vt_test::TempInstall> temp_; // the socket folder, and the root unless staged
    std::string root_;
    std::vector<Daemon> daemons_;
    std::string no_diskfull_;
    std::unique_ptr<vt_test::SmtpServer> smtp_;
    std::unique_ptr<vt_test::MgmtServer> mgmt_;
    uint16_t mgmt_port_ = 0;
    std::unique_ptr<vt_test::UpdateServer> updates_;
};

// The mixed load of a run of `seconds`, from start() until stop().
class Load {
public:
    Load(Suite &suite, Journal &journal, uint64_t seed, int seconds);
    ~Load();
    void start();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Watches the run from start() until stop() (which takes a last sample of
// every process): samples every daemon's process
// (a new process is a new lifetime) and reads the management events the
// logger's plug-in makes, before their folders go. `look_at_events` reads
// them once more at once (the checks call it).
class Observer {
public:
    Observer(Suite &suite, Journal &journal, const Options &options);
    ~Observer();
    void start();
    void stop();
    void look_at_events();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Injects one seeded fault every 20 to 60 seconds until `stop`, restarting
// vtregd, vtmond and vtemagentd as a service manager would and watching the
// others come back.
class Faults {
public:
    Faults(Suite &suite, Journal &journal, uint64_t seed);
    ~Faults();
    void start(double until);
    void stop();
    // Waits (polling) until every daemon runs again; false at the deadline.
    bool settle(int timeout_ms);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One row of the final table.
struct CheckRow {
    std::string check;
    bool passed = true;
    std::string detail;
};

// The checks at the end.
std::vector<CheckRow> run_checks(Suite &suite, Journal &journal, Observer &observer, const Options &options);

// The management events row: every acknowledged information and error line
// of the mail daemon was made into one event, and that event reached the
// server or gave way to another of its key.
CheckRow events_check(Suite &suite, Journal &journal, Observer &observer);

// Counts "<prefix>...Z" tokens in a text.
void count_tokens(const std::string &text, const std::string &prefix, std::map<std::string, int> &counts);
// The same tokens as a list, in order of their text, each as often as it occurs.
std::vector<std::string> tokens_in(const std::string &text, const std::string &prefix);

// The kills of a daemon, each from the kill to the moment its process was
// seen gone: what it acknowledged in between may have died with it.
struct KillSpan {
    double start, end;
};
std::vector<KillSpan> kill_spans(const Journal &j, const std::string &target);
// Acknowledged in the `seconds` before one of the kills, or while it was under way.
bool shortly_before(double acked, const std::vector<KillSpan> &kills, double seconds);

// Prints the table; the number of failed rows.
int print_table(const std::vector<CheckRow> &rows);

// The token of a load item: "<prefix><number>Z", unique in every output.
std::string token(const char *prefix, uint64_t number);

} // namespace soak
