// The soak driver: the whole suite on one installation under mixed load for
// a given time while faults are injected, then checks that nothing
// acknowledged was lost and every daemon is healthy.
//
// Threads: the load workers (soak_load.cpp), the fault scheduler
// (soak_faults.cpp) and the observer (soak_observe.cpp: each daemon
// process's resources, the management events the logger makes and the agent
// takes, the update server's requests) run side by side and write what they
// saw into one Journal; the checks read it after all have stopped.
// The Journal's one mutex is never held while talking to a daemon.
//
// The checks come in two steps: gathering reads what the installation holds
// at the end (logs, database, quarantine, the server's events, ...) into
// Outputs, waiting where the system is still delivering; judging is a pure
// function of the Journal and the Outputs, one row each, so that
// `soak --self-test` can run every row's judgement on a record doctored to
// fail it (soak_self_test.cpp).
#pragma once

#include <vt_test/daemon_process.h>
#include <vt_test/mgmt_server.h>
#include <vt_test/smtp_server.h>
#include <vt_test/temp_install.h>
#include <vt_test/update_server.h>

#include <vtux/liblog.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vt_test {
class ScanRequest;
} // namespace vt_test

namespace soak {

using Clock = std::chrono::steady_clock;

// Seconds since the driver started, now and at `t`.
double seconds_now();
double seconds_at(Clock::time_point t);

// A run of this length or more must exercise every row: a row "not
// exercised" fails it.
inline constexpr int kFullRunSeconds = 1800;

// A fault a run owes: its class (kFaultClasses) and, for a kill, stop or
// ordered stop, its daemon (empty: any).
struct OwedFault {
    std::string fault, target;
    bool operator==(const OwedFault &) const = default;
};

struct Options {
    int seconds = 1800;
    uint64_t seed = 0;
    std::string stage; // empty: a temporary installation staged from the build
    // The build tree whose install step stages that installation; empty:
    // the driver's own (a release build beside it judges what the
    // sanitizer's bookkeeping hides).
    std::string build;
    int warmup = 60;   // seconds of a process's life before its first resource sample
    int judged_life = 300; // seconds a process must live to be judged
    // Files of the installation replaced before the start (path below the
    // installation -> file to put there): the driver's own tests run it on
    // programs built to lose what it must catch.
    std::map<std::string, std::string> replace;
    // Faults made first, in this order, whatever the run owes besides (the
    // driver's own tests owe the fault their row needs).
    std::vector<OwedFault> owed;
    bool self_test = false;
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
    // Descriptors on regular files that still exist, one per file: what the
    // process works on, as against a descriptor left on a file since
    // removed, a second one on the same file, a pipe or a device.
    size_t working_files = 0;
};

// Every file below a folder, its sub-folders' too (links not followed).
std::vector<std::string> files_below(const std::string &dir);

// True while the process runs (not a zombie); a process the kernel still
// has is never taken for ended because its /proc entry could not be read.
bool process_runs(pid_t pid);

// Reads /proc for the process; rss_kib -1 when it is gone.
Usage sample_usage(pid_t pid);

// Run seconds of a wall-clock time.
double run_second(const struct timespec &wall);

// The folder of the registry keys the load's one writer writes, and their
// number.
inline constexpr char kRegistryFolder[] = "/Soak/Keys";
inline constexpr int kRegistryKeys = 64;

// The addresses the alert plug-in is configured to mail an alert of each
// malware line to, and no one else.
inline const std::vector<std::string> kAlertAddresses = {"admin@vantrel.test", "security@vantrel.test"};

// The file the update server's versions install, below the installation;
// version N holds "soak signatures N".
inline constexpr char kUpdatedFile[] = "var/lib/avx/signatures.dat";

// The infected file scanned while the scan daemon is told to stop, below the
// installation, and the bytes before its virus.
inline constexpr char kStopScanFile[] = "srv/virus-stop";
inline constexpr size_t kStopScanPadding = 16 << 20;

// The name of the signature the driver gives the engine module for the
// test virus, and the threat name the scan daemon answers for every object
// that holds it: libclamav names a signature of a database that is not
// signed with ".UNOFFICIAL" after it; the stand-in engine has a name of its
// own.
inline constexpr char kSignatureName[] = "Soak.Test-Virus";
#if defined(VT_SOAK_ENGINE_MODULE)
inline constexpr char kThreatName[] = "Soak.Test-Virus.UNOFFICIAL";
#else
inline constexpr char kThreatName[] = "EICAR-Test-File";
#endif

// How far a plain-log line's stamp may lie before its sending began and
// after its acknowledgement came: the stamp is the whole second the
// plug-in wrote the line in, which it does once it takes the line from the
// queue, where a line waits at most MsgQTTL and one age check (every
// MsgQGCCycle of 5 s) before it is dropped. The stamp's second comes from
// time(), which reads the kernel's coarse clock: it lags the clock the load
// reads by up to a tick (later still on a virtual machine whose timer ticks
// wait for their CPU), so a line written a few milliseconds after a second
// began can carry the second before.
inline constexpr double kStampBefore = 1.25;
inline constexpr double kStampAfter = 26.0;

// How often the observer samples every daemon's process (seconds).
inline constexpr int kSampleEverySeconds = 5;
// How often the load holds its scans back until none is in flight, for a
// sample of the scan daemon's process without the files it is scanning
// (seconds).
inline constexpr int kQuietEverySeconds = 10;
// The daemon whose samples say whether a scan was in flight (its memory
// moves by megabytes with the files it is scanning).
inline constexpr char kQuietDaemon[] = "vtscand";

// What every excuse window adds to the fault's own measured span, at each
// end: a line or event still on its way inside a daemon when it was
// killed, a client that noticed the daemon's return a moment late. Fixed:
// the span itself is measured, so a loaded machine widens it by itself.
inline constexpr double kSlack = 3.0;

// The fault classes, each of which a full run must inject at least once.
inline const std::vector<std::string> kFaultClasses = {
    "kill", "stop",      "ordered stop",         "diskfull", "smtp", "hung relay", "locked database",
    "mgmt", "deaf peer", "update in smtp outage"};
// The faults a run owes whatever its draws: those the rows' excuses depend
// on, for each daemon an excuse names, most wanted first, then one of every
// class (a shorter run makes as many of them as fit: see soak_faults.cpp).
// A kill or an ordered stop names its daemon (a stop without a daemon
// takes any); "hung relay" is the queue overflow (a hung relay outlasts the
// queue's MsgQTTL, so that the alert plug-in loses lines and vtlogd reports
// them); "update in smtp outage" orders an update whose restart of vtlogd
// falls inside a refusing mail server.
inline const std::vector<OwedFault> kOwedFaults = {
    {"ordered stop", "vtscand"}, {"hung relay", ""},      {"ordered stop", "vtregd"},
    {"kill", "vtlogd"},          {"kill", "vtregd"},      {"update in smtp outage", ""},
    {"ordered stop", "vtlogd"},  {"kill", "vtscand"},     {"kill", "vtuprad"},
    {"ordered stop", "vtuprad"}, {"kill", "vtregd"},      {"kill", "vtlogd"},
    {"kill", "vtscand"},         {"kill", "vtuprad"},     {"stop", ""},
    {"diskfull", ""},            {"smtp", ""},            {"locked database", ""},
    {"mgmt", ""},                {"deaf peer", ""}};
// The daemons the watchdog watches, whose failure counts (under
// kWatchedKeys) say when it recovered a report about them.
inline constexpr char kWatchedKeys[] = "/VTUX/WatchDog/Watch/";
inline const std::vector<std::string> kWatchedDaemons = {"vtlogd", "vtscand", "vtuprad", "vtemclientd"};
// How late the watchdog may write a failure count after it rose: its main
// loop saves the counts every five seconds, between requests it waits a
// second for each, and a save the registry did not take is made at the
// next turn.
inline constexpr double kCountWrittenWithin = 12.0;
// The daemons whose processes an update ends and starts again: the
// watchdog's, but for the update daemon itself.
inline const std::set<std::string> kRestartedByUpdates = {"vtlogd", "vtscand", "vtemclientd", "vtfiled"};
// The queue's age limit the run sets (MsgQTTL, seconds): below a hung
// relay's length, so that its backlog overflows.
inline constexpr int kQueueTtlSeconds = 20;
// How long after a loss vtlogd may take to report it: a loss is told once
// it has settled for a second, or every ten seconds while it goes on.
inline constexpr double kReportAfter = 15.0;
// The classes during each window of which a reload of vtlogd is ordered,
// while a plug-in is inside a call that does not come back soon.
inline const std::set<std::string> kReloadedDuring = {"hung relay", "locked database"};

// A window of time in which a fault held (start and end in seconds_now()).
struct Window {
    std::string fault;  // one of kFaultClasses
    std::string target; // a daemon's name for kill and stop
    double start = 0;
    double end = 0;
    bool recovered = false; // the system (or the driver) brought it back
    double recovery = -1;   // seconds from the end of the fault to the recovery
    bool exercised = true;  // false: the fault could not be made (nothing to kill, a disk not filled, ...)
    // A kill of vtregd: when the registry had last written its settings
    // file before it died (run seconds; -1 unknown), for a kill whose file
    // could not be read (the file itself is read: Journal::registry_saves).
    double durable = -1;
    // Reloads of vtlogd ordered during the window and accepted (only for
    // the classes of kReloadedDuring).
    int reloads = 0;
    // A kill: when its signal had been sent (the process took nothing
    // after it; -1 unknown: the end stands for it). The end comes once
    // the process is gone, which a loaded machine may tell late, after
    // its successor has started taking requests.
    double signalled = -1;

    // The fault's own span from its start to the recovery, with the slack.
    double excuse_from() const { return start - kSlack; }
    double excuse_to() const { return end + (recovered ? recovery : 0) + kSlack; }
    bool excuses(double t) const { return t >= excuse_from() && t <= excuse_to(); }
};

// What the load saw, kept for the checks.
struct Journal {
    std::mutex mutex;

    // The scans the driver has sent and not had answered yet (the load's,
    // the file daemon's client's and the faults'), those it ever sent, and
    // whether the load holds its scans back for a quiet sample.
    std::atomic<int> scans_in_flight{0};
    std::atomic<uint64_t> scans_sent{0};
    std::atomic<bool> hushed{false};

    // Registry: every write the load's one writer sent below its folder,
    // in order, answered or not; the writer's reads of the key just before
    // and just after each write, and the final reads; the notification
    // watches with what each delivered.
    struct RegistryWrite {
        std::string key, value;
        double sent = 0, answered = 0;
        bool acked = false;
    };
    std::vector<RegistryWrite> registry_writes;
    struct RegistryRead {
        std::string key, value;
        bool found = false; // false: the key did not exist
        double sent = 0, answered = 0;
    };
    std::vector<RegistryRead> registry_reads;
    struct Notification {
        std::string key, value;
        double at = 0;
    };
    struct Watch {
        double placed = 0;
        double lost = -1; // when the watcher found it gone; -1 while it held
        std::vector<Notification> notes; // in the order they came
    };
    std::vector<Watch> watches;
    // The registry's settings file as the driver read it: between saves
    // (whenever it changed), after each kill of vtregd and after each
    // ordered stop. `order`: when the ordered stop was given (-1 for the
    // others): every write acknowledged before it was executed before the
    // stop's save began. `values`: the writer's keys the file holds.
    struct RegistrySave {
        std::string why; // "between saves", "kill" or "ordered stop"
        double read = 0;
        double order = -1;
        bool readable = true;
        std::map<std::string, std::string> values;
    };
    std::vector<RegistrySave> registry_saves;

    // A line was taken by a logger process at some moment between when
    // its send began and when its acknowledgement was seen (`sent` and
    // `acked`): on a loaded machine the sender may be held off the
    // processor between the two.
    struct LogLine {
        std::string token;
        uint32_t type;
        double acked;
        uint32_t source = LOG_SRC_VTMAILD;
        double sent = 0;
    };
    std::vector<LogLine> log_lines;

    std::vector<std::string> quarantined; // tokens whose add returned success
    // The copies out of the quarantine the console said it made: the token
    // of the item copied and the bytes of the file it left.
    std::vector<std::pair<std::string, std::string>> quarantine_copies;
    std::vector<Window> faults;
    std::vector<double> updates_published; // when each new version went on the server
    std::vector<double> updates_ordered;   // when each order to update now was given
    // The installed update file as the observer found it whenever it
    // changed: since when (its change time, run seconds; when it was found
    // missing for a missing file) and what it held ("" when missing).
    struct InstalledFile {
        double since = 0;
        std::string content;
    };
    std::vector<InstalledFile> installed;
    // The update server's requests as the observer saw them come: when and
    // which path.
    std::vector<std::pair<double, std::string>> update_requests;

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
        // When it started (run seconds, from the kernel's record; the first
        // look when that does not read) and its parent at the first look.
        double started = -1;
        pid_t parent = 0;
        std::string parent_name;
        Usage warm;          // rss_kib -1 until the warm-up is over
        double warm_at = -1;
        Usage latest;
        // Every sample: when, resident KiB, descriptors other than sockets
        // and working files, working files, sockets, and whether the driver
        // had no scan in flight (taken in a quiet moment of the load or after
        // it stopped).
        struct Sample {
            double at;
            long rss_kib;
            size_t files, working, sockets;
            bool quiet = false;
        };
        std::vector<Sample> samples; // the first taken when the process was first seen
        // When the observer first found the process gone (-1 while it ran,
        // or when it still ran as the observer stopped).
        double ended = -1;
        // When the observer last found the process running: it ended after
        // this and by `ended` (a busy observer looks late).
        double seen = -1;
        // How it ended, as the driver (the daemons' subreaper) reaped it: a
        // wait status, or -1 when the driver did not reap it.
        int wait_status = -1;
        // The daemon's alternate instance ("-a"), which only the watchdog's
        // recovery of a report starts, and ends once the report is retried.
        bool alternate = false;
        // Whether it may have ended between `from` and `to`.
        bool may_have_ended_within(double from, double to) const
        {
            return ended >= from && (seen >= 0 ? seen : ended) <= to;
        }
        double first() const { return samples.front().at; }
        double last() const { return samples.back().at; }
    };
    std::vector<Lifetime> lifetimes;

    // The watchdog's recoveries of a report (it stops the process that failed
    // the request, starts the daemon's alternate instance and retries the
    // request, then starts the daemon normally: up to two new processes
    // after the one a fault's own recovery started). Each raises the
    // daemon's failure count, which the watchdog writes to the registry
    // every few seconds: each rise as the observer found it, between the
    // last look that read the old count and the first that read the new.
    struct CountRise {
        std::string daemon;
        double before = 0, after = 0;
    };
    std::vector<CountRise> count_rises;

    // A management event the logger's plug-in made: its folder, edition
    // ("vtmvn", "vtsamba"), its code, the load's tokens its document holds
    // and when its document was written (run seconds). By the event's
    // folder and the document's time.
    struct MadeEvent {
        std::string folder;
        std::string edition;
        uint32_t code = 0;
        std::vector<std::string> tokens;
        double made = 0;
    };
    std::map<std::string, MadeEvent> made_events;
    // When the observer listed the events' folders (run seconds, in order):
    // a line's event can only be seen made by a look within its folder's
    // life.
    std::vector<double> event_looks;
    // The events the agent took from its link, by their folder, as its own
    // trace (a channel the driver switches on) names them, in the order the
    // agent named them: when the observer first saw the line, the line's
    // place among all it saw and the date-time the agent stamped the event
    // with (run seconds; NaN when the line names none).
    struct TakenEvent {
        double seen = 0;
        size_t order = 0;
        double stamped = 0;
    };
    std::map<std::string, TakenEvent> agent_took;
};

// Counts a scan of the driver's as in flight while it lives.
class ScanInFlight {
public:
    explicit ScanInFlight(Journal &j) : journal_(j)
    {
        ++journal_.scans_in_flight;
        ++journal_.scans_sent;
    }
    ~ScanInFlight() { --journal_.scans_in_flight; }
    ScanInFlight(const ScanInFlight &) = delete;
    ScanInFlight &operator=(const ScanInFlight &) = delete;

private:
    Journal &journal_;
};

// The judgements after a run: a row passes, fails, or had nothing to judge.
enum class Verdict { pass, fail, not_exercised };

// One row of the final table; `rule` says what makes it fail.
struct CheckRow {
    std::string check;
    Verdict verdict = Verdict::pass;
    std::string detail;
    std::string rule;
};

inline Verdict verdict_of(bool passed)
{
    return passed ? Verdict::pass : Verdict::fail;
}

// An information or error event of either edition that the server has (or
// the agent still stores): its code and edition ("vtmvn", "vtsamba": with
// the code, its key), the load's tokens it carries, the run second it was
// stamped with (NaN when it does not read) and when the server had it
// (infinity while it is stored).
struct KeptEvent {
    uint32_t code = 0;
    std::string edition;
    std::vector<std::string> tokens;
    double stamped = 0, taken = std::numeric_limits<double>::infinity();
};

// The fields of a log line by name: the source and kind (as numbers), and
// each field the load sends with a line of that kind ("message", "object",
// "malware", "status", "tried", "taken", "agent", "sender", "recipients",
// "subject", "score", "header sender", "header recipients", "rule type",
// "rule name", "rule id", "rule action", "rule value", "rule notify",
// "version", "url", "product", "patch id", "priority", "summary",
// "description"): the token among them where the kind carries it.
using LineFields = std::map<std::string, std::string>;
// What the load sends with its line of kind `type` from `source` and its
// token: the values vary with the token's number, so that a line or row that
// shows another line's field is found.
LineFields line_fields(uint32_t type, uint32_t source, const std::string &token);
// The fields of that line that the plain log shows, and that the database's
// row shows (none: it keeps no row of the kind).
LineFields plain_log_fields(uint32_t type, uint32_t source, const std::string &token);
// Each field that differs between what an output shows and what was sent:
// its name, the value shown (or "missing") and the value sent (or "none").
std::string field_differences(const LineFields &shown, const LineFields &sent);
LineFields database_fields(uint32_t type, uint32_t source, const std::string &token);

// What the installation holds at the end, read by the checks.
struct Outputs {
    std::map<std::string, int> plain_log; // token -> times in the plain logs
    std::map<std::string, int> database;  // token -> times in the database's rows
    struct Quarantine {
        bool opened = false, listed = false;
        std::set<std::string> subjects; // of the listed items
        size_t items = 0;               // listed
        size_t orphans = 0;             // files of items the index does not list
        // Each listed item copied out at the end: its subject and the bytes
        // the copy held (empty when it could not be copied).
        std::vector<std::pair<std::string, std::string>> copied;
    } quarantine;
    std::vector<KeptEvent> kept_events;
    size_t events_uploaded = 0, events_stored = 0;
    std::vector<double> event_uploads; // when the server had each upload of the agent's events
    std::string update_file;      // what the updated file held at the end
    bool update_installed = false; // it held the latest published version
    struct Answers {
        std::string down; // daemons not running, with their PIDs
        bool scanned = false, registry = false, logged = false, console = false;
    } answers;
    std::vector<std::string> crash_files; // below the installation
    // The alert mails the SMTP stand-in took: the load's token -> mails
    // that carry it; mails that carry none.
    std::map<std::string, int> alert_mails;
    size_t stray_mails = 0;
    // Alert mails whose envelope is not exactly kAlertAddresses: the token
    // (empty for a mail of no line) and the envelope's recipients.
    std::vector<std::pair<std::string, std::vector<std::string>>> misaddressed;
    // vtlogd's reports of a plug-in's lines that will never go out: the
    // plug-in, whether its queue dropped them ("lost") or it gave them up
    // ("could not deliver"), when the report was written (run seconds,
    // whole) and how many lines it counts; or of lines a stop left the
    // plug-in with inside its call, which may have gone out (`fate_unknown`,
    // never `lost`).
    struct LossReport {
        std::string plugin;
        bool lost = false;
        double at = 0;
        uint64_t count = 0;
        bool fate_unknown = false;
    };
    std::vector<LossReport> loss_reports;
    // The update runs whose own log lines say they installed something, from
    // the line that said what was to be updated to the one that said it was
    // finished (run seconds, whole): the watchdog stopped and started the
    // daemons of kRestartedByUpdates within them.
    struct UpdateRun {
        double from = 0, to = 0;
        // When the run was ordered (its first line; none when the log does
        // not show it), and whether its log said it finished: a run whose
        // last line was lost is given two minutes. The times are the run's
        // seconds, which for the update daemon's own run at its start may
        // lie before the run's first second.
        std::optional<double> ordered;
        bool finished = true;
    };
    std::vector<UpdateRun> update_runs;
    // When vtscand's log says it switched to a newly loaded engine (run
    // seconds, whole), in order.
    std::vector<double> engine_switches;
    // The watchdog's lines and the daemons' own errors and warnings of the
    // plain logs (run seconds, whole; the text from the daemon's tag on):
    // what an end no fault explains is told with.
    std::vector<std::pair<double, std::string>> daemon_lines;
    // The orders the final check gave before the installation held the
    // latest version (0: it held it without one).
    int update_orders_needed = 0;
    // The fields of the load's lines, as the plain log and the database show
    // them, by token, and each plain-log line's stamp (run seconds; NaN when
    // it does not read).
    std::map<std::string, LineFields> plain_fields, database_fields;
    std::map<std::string, double> plain_stamps;
    // The fields each alert mail of a load's line shows (its virus, object,
    // status, actions, agent and real receivers), in the order of the mails.
    std::vector<std::pair<std::string, LineFields>> alert_fields;
};

// What the judgement knows of the run beside its record.
struct RunFacts {
    int seconds = 0;
    int judged_life = 300;
    // The daemons whose program carries the address sanitizer: its own
    // bookkeeping grows with each new path that allocates (+3 MB in four
    // minutes of vtemclientd, which a release build holds within 40 KiB
    // over thirteen), so that their memory is allowed what that took in
    // sound runs (soak_resource_checks.cpp).
    std::set<std::string> sanitized;
    bool archives = false;    // the load scans archives (the engine module reads them)
    std::vector<std::string> daemons;
    std::string no_diskfull; // why the full disk could not be tried; empty when it could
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
    // The table log's database, outside the log folder's file system.
    std::string database() const { return path("var/db/tablelog.db"); }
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
    std::string trace_agent_link();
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

// New versions on the update server, each followed by an order to update
// now: the load publishes every few minutes, and the faults once inside a
// mail server outage, for which the load leaves them the next turn.
class Publisher {
public:
    Publisher(Suite &suite, Journal &journal);
    // Publishes the next version and orders the update; false when the
    // order was not taken.
    bool publish();
    // Seconds since the last order or the update daemon's last check,
    // whichever came later (infinity before either): the daemon refuses an
    // order within five minutes of its last check.
    double since_last() const;
    // While reserved, the load leaves the next update to the faults.
    void reserve(bool reserved);
    bool reserved() const;

private:
    Suite &suite_;
    Journal &journal_;
    mutable std::mutex mutex_;
    int version_ = 1;
    double last_ = -1;
    bool reserved_ = false;
};

// The mixed load of a run of `seconds`, from start() until stop(). Every
// kQuietEverySeconds it holds its scans back until none of the driver's is
// in flight and calls `quiet` meanwhile (no call when none came to an end
// within a few seconds).
class Load {
public:
    Load(Suite &suite, Journal &journal, Publisher &publisher, uint64_t seed, int seconds, bool archives,
         std::function<void()> quiet);
    ~Load();
    void start();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Watches the run from start() until stop() (which takes a last sample of
// every process): samples every daemon's process (a new process is a new
// lifetime), reads the management events the logger's plug-in makes before
// their folders go and the agent's lines about the events it took before a
// restart empties its log, and notes the update server's requests.
// `look_at_events` reads the events and the agent's lines once more at once
// (the checks call it, and the faults before they start the agent again).
class Observer {
public:
    Observer(Suite &suite, Journal &journal, const Options &options);
    ~Observer();
    void start();
    void stop();
    void look_at_events();
    // Samples kQuietDaemon's process at once (the load calls it while it
    // holds its scans back).
    void sample_quiet();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Reads the registry's settings file into a save of the record.
Journal::RegistrySave read_registry_save(Suite &suite, const std::string &why, double order = -1);

// Injects seeded faults until `stop`, one at a time, 20 to 60 seconds apart
// in a full run (less in a shorter one), the owed ones among them (those of
// the options first), restarting
// vtregd, vtmond and vtemagentd as a service manager would and watching the
// others come back. `before_agent_start` runs before the driver starts the
// agent again after a kill.
class Faults {
public:
    Faults(Suite &suite, Journal &journal, Publisher &publisher, const Options &options,
           std::function<void()> before_agent_start);
    ~Faults();
    void start(double until);
    void stop();
    // Waits (polling) until every daemon runs again; false at the deadline.
    bool settle(int timeout_ms);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Gathers the outputs and judges every row.
std::vector<CheckRow> run_checks(Suite &suite, Journal &journal, Observer &observer, const RunFacts &facts);

// The rows, each judged from the record alone (registry in
// soak_registry_check.cpp, resources in soak_resource_checks.cpp, management
// events in soak_event_checks.cpp, alert mails in soak_alert_check.cpp, the
// fields of lines and rows in soak_content_check.cpp, updates in
// soak_update_check.cpp, the faults, the process ends and the load in
// soak_fault_checks.cpp, the rest in soak_checks.cpp).
CheckRow registry_row(const Journal &j);
std::vector<CheckRow> log_rows(const Journal &j, const Outputs &o);
CheckRow content_row(const Journal &j, const Outputs &o);
CheckRow process_row(const Journal &j, const Outputs &o);
std::vector<CheckRow> owed_rows(const Journal &j, const Outputs &o);
CheckRow quarantine_row(const Journal &j, const Outputs &o);
CheckRow events_row(const Journal &j, const Outputs &o);
CheckRow alert_row(const Journal &j, const Outputs &o);
CheckRow update_row(const Journal &j, const Outputs &o, const RunFacts &facts);
CheckRow answers_row(const Outputs &o);
std::vector<CheckRow> resource_rows(const Journal &j, const Outputs &o, const RunFacts &facts);
CheckRow crash_row(const Outputs &o);
std::vector<CheckRow> fault_rows(const Journal &j, const RunFacts &facts);
std::vector<CheckRow> load_rows(const Journal &j, const Outputs &o);
// Every row in the table's order.
std::vector<CheckRow> judge_all(const Journal &j, const Outputs &o, const RunFacts &facts);

// The management events the agent's store and the server have (gathered by
// the events check while it waits for uploads).
std::vector<KeptEvent> kept_events(Suite &suite, size_t *uploaded, size_t *stored, std::vector<double> *uploads);
// Gathers the server's events until every line's event is accounted for
// or two upload periods and some have passed.
void gather_events(Suite &suite, Journal &journal, Observer &observer, Outputs &o);
// Reads the SMTP stand-in's mails and vtlogd's reports about the alert
// plug-in, waiting until they account for every malware line or the mails
// still on their way had their time.
void gather_alerts(Suite &suite, const Journal &journal, Outputs &o);
// The plain logs, the current one and those rotated.
std::vector<std::string> plain_logs(Suite &suite);
// Reads the fields of the load's lines from the plain logs and the database.
void gather_fields(Suite &suite, Outputs &o);
// The update runs whose own lines say they installed something, from the
// update daemon's lines in the plain logs (a run whose last line is missing
// marked unfinished).
std::vector<Outputs::UpdateRun> read_update_runs(Suite &suite);
// The same runs from the given plain log lines.
std::vector<Outputs::UpdateRun> update_runs_in(const std::vector<std::string> &lines);
// Waits for the latest version to be installed: a while for the load's
// last order, then ordering again (the update daemon takes an order every
// five minutes) until it is, or a run said it installed and did not, or the
// time is up.
void gather_update(Suite &suite, Journal &j, Outputs &o);
// vtlogd's reports of each plug-in's losses, as the other plug-ins hold
// them: the table log's in the plain logs, every other plug-in's in the
// database, which lies apart from the log folder a full disk stops.
std::vector<Outputs::LossReport> read_loss_reports(Suite &suite);
// When vtscand switched engines, from its lines in the plain logs.
std::vector<double> read_engine_switches(Suite &suite);
// The watchdog's lines and the watched daemons' own errors and warnings,
// from the plain logs, in the order of their time.
std::vector<std::pair<double, std::string>> read_daemon_lines(Suite &suite);
// What the daemon lines say of `daemon` from `from` to `to` (run seconds):
// the watchdog's lines that name it and its own, at most a few.
std::string daemon_lines_about(const Outputs &o, const std::string &daemon, double from, double to);
// The run second of a plain-log line's local time stamp ("MM/DD/YYYY
// HH:MM:SS"); NaN when it does not read.
double plain_log_second(const std::string &line);

// Runs every row's judgement on a record that passes and on records
// doctored to fail each; prints what each row fails on. 0 when every
// judgement did what it must, else 1.
int self_test();

// Counts "<prefix>...Z" tokens in a text.
void count_tokens(const std::string &text, const std::string &prefix, std::map<std::string, int> &counts);
// The same tokens as a list, in order of their text, each as often as it occurs.
std::vector<std::string> tokens_in(const std::string &text, const std::string &prefix);

// The windows of one fault class (and target, when given) that were made.
std::vector<Window> windows_of(const Journal &j, const std::string &fault, const std::string &target = "");
// True when one of the windows excuses run second `t`.
bool excused(double t, const std::vector<Window> &windows);
// True when `t` lies in the slack before one of the kills ended its process
// or while it was under way: what that process held and had not yet passed
// on died with it.
bool died_with(double t, const std::vector<Window> &kills);
// The watchdog's recoveries of a report about the daemon that follow one of
// its faults (a kill, stop or ordered stop, or an update run that restarted
// it), as windows of the fault "watchdog recovery": from the earliest its
// failure count can have risen (kCountWrittenWithin before the last look
// that read the old count) to the start of the process it started last
// (the first that is no alternate instance started after every end around
// the rise), at least to the look that read the new count. A recovery
// follows a fault when it began within the fault's span or soon after.
std::vector<Window> watchdog_recoveries(const Journal &j, const Outputs &o, const std::string &daemon);
// The spans in which a daemon's process may have ended for a reason the run
// knows: its kills and ordered stops, the update runs for the daemons that
// updates restart (as windows of the fault "update") and the watchdog's
// recoveries that follow them.
std::vector<Window> ending_windows(const Journal &j, const Outputs &o, const std::string &daemon);
// The loss episodes of the run: the merged spans of the faults it made and
// the update runs that restarted vtlogd, in which a plug-in may lose lines,
// each widened by the time vtlogd takes to report.
std::vector<std::pair<double, double>> loss_episodes(const Journal &j, const Outputs &o);
// The episode that holds `t`, or episodes.size() for the time outside them
// all.
size_t episode_at(const std::vector<std::pair<double, double>> &episodes, double t);
// "<whole seconds> s", for the rows' details.
std::string at_second(double t);

// True when the row fails a run of `seconds` (a row not exercised fails a
// run of kFullRunSeconds or more).
bool fails_run(const CheckRow &row, int seconds);
// Prints the table; the number of rows that fail the run.
int print_table(const std::vector<CheckRow> &rows, int seconds);

// The token of a load item: "<prefix><number>Z", unique in every output.
std::string token(const char *prefix, uint64_t number);
// The standard anti-virus test file.
std::string test_virus();
// True when the scan's answer names the test virus's threat (kThreatName)
// for every object it found infected, and found one.
bool threats_named(const vt_test::ScanRequest &r);
// The file the load adds to the quarantine with `token`.
std::string quarantine_file(const std::string &token);
// The fields an alert mail of a malware line of `source` shows for it.
LineFields alert_mail_fields(uint32_t source, const std::string &token);

// The agent's trace of the events it took from its link, in its order: the
// event folder and the date-time the agent stamped it with (empty when the
// line names none), from the text of its debug log.
std::vector<std::pair<std::string, std::string>> agent_taken_folders(const std::string &debug_log);
// The run second of a local date-time "%Y-%m-%d %H:%M:%S"; NaN when it does
// not read.
double date_time_second(const char *date_time);

} // namespace soak
