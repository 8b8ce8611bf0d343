// The observer: one thread that looks at the run every few seconds without
// taking part in it.
//
// Resources: each daemon's process is sampled through its whole life (a
// daemon is restarted by faults, by the watchdog and by every update, so a
// run sees several processes of most daemons); a process's first sample
// after its warm-up and its last sample are what the checks judge.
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
// The agent's log is read every second: when the observer first saw the
// agent name an event bounds when the agent took it.
//
// Updates: each request the update server gets, with the time it was first
// seen (within a second): an update run begins with its index.
#include "bench/soak/soak.h"

#include <agentfw/agent_link.h>

#include <sys/stat.h>

#include <thread>

namespace soak {

namespace {

constexpr auto kSampleEvery = std::chrono::seconds(kSampleEverySeconds);
// Well below the five minutes a sent event's folder stays.
constexpr auto kEventsEvery = std::chrono::seconds(20);
// The agent's log and the update server's requests.
constexpr auto kUpdatesEvery = std::chrono::seconds(1);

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

std::vector<std::string> agent_taken_folders(const std::string &debug_log)
{
    static const std::string kTaken = " taken, attachments:";
    static const std::string kFolders = "/vtem-events/";
    std::vector<std::string> folders;
    for (size_t at = debug_log.find(kTaken); at != std::string::npos; at = debug_log.find(kTaken, at + 1)) {
        const size_t end = debug_log.find('\n', at);
        const size_t from = at + kTaken.size();
        const std::string files = debug_log.substr(from, end == std::string::npos ? end : end - from);
        for (size_t from = files.find(' '); from != std::string::npos;) {
            const size_t to = files.find(' ', from + 1);
            const std::string path = files.substr(from + 1, to == std::string::npos ? to : to - from - 1);
            if (path.find(kFolders) != std::string::npos && path.rfind('/') != std::string::npos)
                folders.push_back(path.substr(0, path.rfind('/')));
            from = to;
        }
    }
    return folders;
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

    Impl(Suite &s, Journal &j, const Options &o) : suite(s), journal(j), options(o) {}

    void sample()
    {
        for (Daemon &d : suite.daemons()) {
            Usage u = sample_usage(d.process->pid());
            if (u.rss_kib < 0)
                continue;
            const double now = seconds_now();
            std::lock_guard<std::mutex> lock(journal.mutex);
            Journal::Lifetime *life = nullptr;
            for (auto it = journal.lifetimes.rbegin(); it != journal.lifetimes.rend() && life == nullptr; ++it)
                if (it->daemon == d.name && it->pid == u.pid)
                    life = &*it;
            if (life == nullptr) {
                journal.lifetimes.push_back({d.name, u.pid, Usage{}, -1, Usage{}, {}});
                life = &journal.lifetimes.back();
            }
            life->latest = u;
            size_t sockets = 0;
            for (const auto &[fd, target] : u.descriptors)
                sockets += target.rfind("socket:", 0) == 0;
            life->samples.push_back({now, u.rss_kib, u.descriptors.size() - sockets, sockets});
            if (life->warm_at < 0 && now - life->first() >= options.warmup) {
                life->warm = u;
                life->warm_at = now;
            }
        }
    }

    void look_at_events()
    {
        std::lock_guard<std::mutex> one(looking);
        const std::string base = suite.path("var/tmp/vtem-events");
        for (const std::string &file : files_below(base)) {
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
        for (const std::string &folder : agent_taken_folders(log))
            journal.agent_took.emplace(folder, now);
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
            if (Clock::now() >= next_sample) {
                sample();
                next_sample += kSampleEvery;
            }
            if (Clock::now() >= next_look) {
                look_at_events();
                next_look += kEventsEvery;
            }
            if (Clock::now() >= next_updates) {
                look_at_updates();
                look_at_agent();
                next_updates += kUpdatesEvery;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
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
    impl_->sample();
    impl_->look_at_updates();
}

void Observer::look_at_events()
{
    impl_->look_at_events();
}

} // namespace soak
