// The observer: one thread that looks at the run every few seconds without
// taking part in it.
//
// Processes: every fifth of a second each daemon's PID file is read and its
// process looked at, so that the end of every process is known within
// about that (a daemon is restarted by faults and by every update, so a run
// sees several processes of most daemons; each end must be explained).
//
// Resources: each daemon's process is sampled through its whole life; a
// process's first sample after its warm-up and its last sample are what the
// checks judge.
//
// The registry's saves: the settings file is read whenever it changed (the
// registry writes it whole and renames it into place, so each read sees one
// save).
//
// Management events: the logger's management plug-in makes every event in a
// folder of its own below "var/tmp/vtem-events" ("vtlogd.<edition>.XXXXXX",
// with the event's document) and removes that folder some minutes after the
// event reached the agent. Those folders are the one place where every event
// the plug-in made can be counted: the agent keeps only one event of a key
// until its next upload, so most of them never reach the server. The
// observer reads each new folder well within that time. The agent names the
// folder of every event it takes from its link in its debug log (the driver
// turns that trace on), which it empties when it starts: the observer reads
// the log every time it reads the folders, and before the driver starts the
// agent again.
//
// The agent's log is read every second: the trace names each event with the
// date-time the agent stamped it with, in the order it took them.
//
// The watchdog's recoveries: the failure count of each daemon it watches is
// read every second (the watchdog writes it every few seconds), and each
// rise noted between the look before and the look that found it; the
// registry's own outages leave the last look that read it as the one
// before. A process's command line says whether it is a daemon's alternate
// instance.
//
// Updates: each request the update server gets, with the time it was first
// seen (within a second): an update run begins with its index; and the
// installed update file whenever it changed (its change time says when),
// so that what an update run left installed is known for the moment its
// log said it was done.
#include "bench/soak/soak.h"

#include <agentfw/agent_link.h>
#include <vtux/xreg.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

namespace soak {

namespace {

constexpr auto kSampleEvery = std::chrono::seconds(kSampleEverySeconds);
// Well below the five minutes a sent event's folder stays.
constexpr auto kEventsEvery = std::chrono::seconds(20);
// The agent's log and the update server's requests.
constexpr auto kUpdatesEvery = std::chrono::seconds(1);
// The processes and the settings file.
constexpr auto kWatchEvery = std::chrono::milliseconds(200);

// The document of each kind of text event and its code.
struct DocumentKind {
    const char *file;
    uint32_t code;
};
const DocumentKind kDocuments[] = {
    {"vtem-info-event.xml", EVENT_INFO_REPORT},
    {"vtem-error-event.xml", EVENT_ERROR_REPORT},
};

} // namespace

std::vector<std::pair<std::string, std::string>> agent_taken_folders(const std::string &debug_log)
{
    static const std::string kTaken = " taken, attachments:";
    static const std::string kStamped = " stamped ";
    static const std::string kFolders = "/vtem-events/";
    std::vector<std::pair<std::string, std::string>> folders;
    for (size_t at = debug_log.find(kTaken); at != std::string::npos; at = debug_log.find(kTaken, at + 1)) {
        const size_t line = debug_log.rfind('\n', at);
        const size_t stamped = debug_log.rfind(kStamped, at);
        const std::string stamp = stamped != std::string::npos && (line == std::string::npos || stamped > line)
                                      ? debug_log.substr(stamped + kStamped.size(), at - stamped - kStamped.size())
                                      : "";
        const size_t end = debug_log.find('\n', at);
        const size_t from = at + kTaken.size();
        const std::string files = debug_log.substr(from, end == std::string::npos ? end : end - from);
        for (size_t from = files.find(' '); from != std::string::npos;) {
            const size_t to = files.find(' ', from + 1);
            const std::string path = files.substr(from + 1, to == std::string::npos ? to : to - from - 1);
            if (path.find(kFolders) != std::string::npos && path.rfind('/') != std::string::npos)
                folders.emplace_back(path.substr(0, path.rfind('/')), stamp);
            from = to;
        }
    }
    return folders;
}

double date_time_second(const char *date_time)
{
    struct tm t = {};
    const char *end = strptime(date_time, "%Y-%m-%d %H:%M:%S", &t);
    if (end == nullptr || *end != '\0')
        return std::numeric_limits<double>::quiet_NaN();
    t.tm_isdst = -1;
    return run_second(timespec{mktime(&t), 0});
}

namespace {

// When a process started (run seconds) and its parent, from /proc; false
// when it is gone.
bool process_origin(pid_t pid, double *started, pid_t *parent, std::string *parent_name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long start_ticks = 0;
    // state, ppid, then the start time is the 20th field after the name.
    for (int i = 1; i <= 20 && fields >> field; ++i) {
        if (i == 2)
            *parent = static_cast<pid_t>(atoi(field.c_str()));
        if (i == 20)
            start_ticks = strtoull(field.c_str(), nullptr, 10);
    }
    struct timespec boot {};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    const double ago = static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9 -
                       static_cast<double>(start_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    *started = seconds_now() - ago;
    std::ifstream comm("/proc/" + std::to_string(*parent) + "/comm");
    std::getline(comm, *parent_name);
    return start_ticks != 0;
}

// True when the process was started as its daemon's alternate instance
// ("-a" or "--alternate" among its arguments).
bool started_as_alternate(pid_t pid)
{
    const std::string cmdline = vt_test::TempInstall::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (size_t at = cmdline.find('\0'); at != std::string::npos && at + 1 < cmdline.size();
         at = cmdline.find('\0', at + 1)) {
        const char *word = cmdline.c_str() + at + 1;
        if (strcmp(word, "-a") == 0 || strcmp(word, "--alternate") == 0)
            return true;
    }
    return false;
}

} // namespace

bool process_runs(pid_t pid)
{
    if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH))
        return false;
    // It exists. The observer shares the machine's descriptors and memory
    // with the load: a read that fails says nothing of the process, and a
    // process once taken for ended is never looked at again.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string id, comm, state;
    if (!(in >> id >> comm >> state))
        return !(kill(pid, 0) != 0 && errno == ESRCH);
    return state != "Z" && state != "X";
}

double run_second(const struct timespec &wall)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const double run_start = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 - seconds_now();
    return static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9 - run_start;
}

struct Observer::Impl {
    Suite &suite;
    Journal &journal;
    const Options options;
    std::mutex looking; // one look at the events at a time
    std::atomic<bool> stopping{false};
    bool stopped = false;
    std::thread thread;
    size_t taken_order = 0;                       // of the agent's trace lines seen
    std::pair<ino_t, struct timespec> settings{}; // the settings file last read
    std::mutex sampling;                          // the observer's samples and the load's quiet ones
    // The installed update file as last found: exists, inode, change time, size.
    std::tuple<bool, ino_t, time_t, long, off_t> installed{};
    bool installed_seen = false;
    // The watched daemons' failure counts as last read, and when.
    std::map<std::string, std::pair<unsigned long, double>> counts;

    Impl(Suite &s, Journal &j, const Options &o) : suite(s), journal(j), options(o) {}

    // The latest lifetime of the daemon (the caller holds the journal's lock).
    Journal::Lifetime *latest(const std::string &daemon)
    {
        for (auto it = journal.lifetimes.rbegin(); it != journal.lifetimes.rend(); ++it)
            if (it->daemon == daemon)
                return &*it;
        return nullptr;
    }

    // Notes the end of each daemon's last process and the start of a new one.
    void watch_processes()
    {
        for (Daemon &d : suite.daemons()) {
            const pid_t pid = d.process->pid();
            const bool runs = process_runs(pid);
            const double now = seconds_now();
            std::lock_guard<std::mutex> lock(journal.mutex);
            Journal::Lifetime *life = latest(d.name);
            if (life != nullptr && life->ended < 0) {
                if (process_runs(life->pid)) {
                    life->seen = now;
                } else {
                    life->ended = now;
                    // The daemons end as the driver's children: how it ended
                    // tells a crash from a stop.
                    int status = 0;
                    if (waitpid(life->pid, &status, WNOHANG) == life->pid)
                        life->wait_status = status;
                }
            }
            if (runs && (life == nullptr || life->pid != pid)) {
                Journal::Lifetime fresh;
                fresh.daemon = d.name;
                fresh.pid = pid;
                if (!process_origin(pid, &fresh.started, &fresh.parent, &fresh.parent_name))
                    fresh.started = now;
                fresh.alternate = started_as_alternate(pid);
                fresh.samples.push_back({now, -1, 0, 0, 0});
                fresh.seen = now;
                journal.lifetimes.push_back(std::move(fresh));
            }
        }
    }

    // Reads the settings file once more when a save replaced it.
    void look_at_settings()
    {
        struct stat st {};
        if (stat(suite.path("etc/vtsettings.xml").c_str(), &st) != 0)
            return;
        if (st.st_ino == settings.first && st.st_mtim.tv_sec == settings.second.tv_sec &&
            st.st_mtim.tv_nsec == settings.second.tv_nsec)
            return;
        settings = {st.st_ino, st.st_mtim};
        Journal::RegistrySave save = read_registry_save(suite, "between saves");
        std::lock_guard<std::mutex> lock(journal.mutex);
        journal.registry_saves.push_back(std::move(save));
    }

    // Reads the installed update file once more when it changed.
    void look_at_installed()
    {
        struct stat st {};
        const bool exists = stat(suite.path(kUpdatedFile).c_str(), &st) == 0;
        const auto key = std::make_tuple(exists, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_size);
        if (installed_seen && key == installed)
            return;
        installed_seen = true;
        installed = key;
        Journal::InstalledFile file{exists ? run_second(st.st_ctim) : seconds_now(),
                                    exists ? vt_test::TempInstall::read_file(suite.path(kUpdatedFile)) : ""};
        std::lock_guard<std::mutex> lock(journal.mutex);
        journal.installed.push_back(std::move(file));
    }

    // Samples each daemon's process.
    void sample()
    {
        for (Daemon &d : suite.daemons())
            sample_daemon(d);
    }

    // A sample of the daemon's process; of kQuietDaemon, noted as quiet when
    // no scan of the driver's was in flight from before it to after it (the
    // load holds its scans back for that now and then, and sends none once
    // it stopped).
    void sample_daemon(Daemon &d)
    {
        const uint64_t sent = journal.scans_sent;
        const bool idle_before = journal.scans_in_flight == 0;
        Usage u = sample_usage(d.process->pid());
        const bool quiet =
            d.name == kQuietDaemon && idle_before && journal.scans_in_flight == 0 && journal.scans_sent == sent;
        if (u.rss_kib < 0)
            return;
        const double now = seconds_now();
        std::lock_guard<std::mutex> lock(journal.mutex);
        Journal::Lifetime *life = nullptr;
        for (auto it = journal.lifetimes.rbegin(); it != journal.lifetimes.rend() && life == nullptr; ++it)
            if (it->daemon == d.name && it->pid == u.pid)
                life = &*it;
        if (life == nullptr) {
            Journal::Lifetime fresh;
            fresh.daemon = d.name;
            fresh.pid = u.pid;
            if (!process_origin(u.pid, &fresh.started, &fresh.parent, &fresh.parent_name))
                fresh.started = now;
            fresh.alternate = started_as_alternate(u.pid);
            journal.lifetimes.push_back(std::move(fresh));
            life = &journal.lifetimes.back();
        }
        // The watch's first look holds no resources.
        if (!life->samples.empty() && life->samples.front().rss_kib < 0)
            life->samples.clear();
        life->latest = u;
        size_t sockets = 0;
        for (const auto &[fd, target] : u.descriptors)
            sockets += target.rfind("socket:", 0) == 0;
        life->samples.push_back(
            {now, u.rss_kib, u.descriptors.size() - sockets - u.working_files, u.working_files, sockets, quiet});
        if (life->warm_at < 0 && now - life->first() >= options.warmup) {
            life->warm = u;
            life->warm_at = now;
        }
    }

    void look_at_events()
    {
        std::lock_guard<std::mutex> one(looking);
        const std::string base = suite.path("var/tmp/vtem-events");
        const double listed = seconds_now();
        const std::vector<std::string> files = files_below(base);
        {
            std::lock_guard<std::mutex> lock(journal.mutex);
            journal.event_looks.push_back(listed);
        }
        for (const std::string &file : files) {
            const std::string folder = file.substr(0, file.rfind('/'));
            const std::string folder_name = folder.substr(folder.rfind('/') + 1);
            const std::string name = file.substr(file.rfind('/') + 1);
            if (folder_name.rfind("vtlogd.", 0) != 0)
                continue;
            for (const DocumentKind &kind : kDocuments) {
                struct stat st {};
                if (name != kind.file || stat(file.c_str(), &st) != 0)
                    continue;
                // A name mkdtemp draws again later is another event.
                const std::string key = folder + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                                        std::to_string(st.st_mtim.tv_nsec);
                {
                    std::lock_guard<std::mutex> lock(journal.mutex);
                    if (journal.made_events.count(key) != 0)
                        continue;
                }
                // The document is written whole before the event is sent,
                // and never again.
                std::string document = vt_test::TempInstall::read_file(file);
                if (document.find("</event>") == std::string::npos)
                    continue;
                Journal::MadeEvent e;
                e.folder = folder;
                const size_t dot = folder_name.find('.');
                e.edition = folder_name.substr(dot + 1, folder_name.find('.', dot + 1) - dot - 1);
                e.code = kind.code;
                e.made = run_second(st.st_mtim);
                e.tokens = tokens_in(document, "soakL");
                std::lock_guard<std::mutex> lock(journal.mutex);
                journal.made_events.emplace(key, std::move(e));
            }
        }
        // After the folders: an event the agent names was made before.
        look_at_agent();
    }

    void look_at_agent()
    {
        const std::string log = vt_test::TempInstall::read_file(suite.path("var/log/vtemagentd.log"));
        const double now = seconds_now();
        std::lock_guard<std::mutex> lock(journal.mutex);
        for (const auto &[folder, stamp] : agent_taken_folders(log))
            if (journal.agent_took.count(folder) == 0)
                journal.agent_took[folder] = {now, taken_order++, date_time_second(stamp.c_str())};
    }

    // Reads the watched daemons' failure counts, noting each rise.
    void look_at_failure_counts()
    {
        for (const std::string &daemon : kWatchedDaemons) {
            char value[32] = {};
            if (xreg_get_string((kWatchedKeys + daemon + "/Failures").c_str(), value, sizeof value) != 0)
                continue;
            const unsigned long count = strtoul(value, nullptr, 10);
            const double now = seconds_now();
            auto last = counts.find(daemon);
            if (last != counts.end() && count > last->second.first) {
                std::lock_guard<std::mutex> lock(journal.mutex);
                journal.count_rises.push_back({daemon, last->second.second, now});
            }
            counts[daemon] = {count, now};
        }
    }

    void look_at_updates()
    {
        const std::vector<std::string> paths = suite.updates().requested();
        const double now = seconds_now();
        std::lock_guard<std::mutex> lock(journal.mutex);
        for (size_t i = journal.update_requests.size(); i < paths.size(); ++i)
            journal.update_requests.emplace_back(now, paths[i]);
    }

    void run()
    {
        auto next_sample = Clock::now();
        auto next_look = Clock::now() + kEventsEvery;
        auto next_updates = Clock::now();
        while (!stopping) {
            watch_processes();
            look_at_settings();
            look_at_installed();
            if (Clock::now() >= next_sample) {
                std::lock_guard<std::mutex> one(sampling);
                sample();
                next_sample += kSampleEvery;
            }
            if (Clock::now() >= next_look) {
                look_at_events();
                next_look += kEventsEvery;
            }
            if (Clock::now() >= next_updates) {
                look_at_updates();
                look_at_failure_counts();
                look_at_agent();
                next_updates += kUpdatesEvery;
            }
            std::this_thread::sleep_for(kWatchEvery);
        }
    }
};

Observer::Observer(Suite &suite, Journal &journal, const Options &options)
    : impl_(std::make_unique<Impl>(suite, journal, options))
{
}

Observer::~Observer()
{
    stop();
}

void Observer::start()
{
    impl_->thread = std::thread([this] { impl_->run(); });
}

void Observer::stop()
{
    if (impl_->stopped)
        return;
    impl_->stopped = true;
    impl_->stopping = true;
    if (impl_->thread.joinable())
        impl_->thread.join();
    // The last sample of every process, taken when the checks judge them.
    impl_->watch_processes();
    impl_->look_at_failure_counts();
    impl_->look_at_installed();
    std::lock_guard<std::mutex> one(impl_->sampling);
    impl_->sample();
    impl_->look_at_updates();
}

void Observer::sample_quiet()
{
    std::lock_guard<std::mutex> one(impl_->sampling);
    if (Daemon *d = impl_->suite.daemon(kQuietDaemon))
        impl_->sample_daemon(*d);
}

void Observer::look_at_events()
{
    impl_->look_at_events();
}

} // namespace soak
