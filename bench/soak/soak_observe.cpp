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
// observer reads each new folder well within that time.
#include "bench/soak/soak.h"

#include <agentfw/agent_link.h>

#include <sys/stat.h>

#include <thread>

namespace soak {

namespace {

constexpr auto kSampleEvery = std::chrono::seconds(kSampleEverySeconds);
// Well below the five minutes a sent event's folder stays.
constexpr auto kEventsEvery = std::chrono::seconds(20);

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
                const size_t dot = folder_name.find('.');
                e.edition = folder_name.substr(dot + 1, folder_name.find('.', dot + 1) - dot - 1);
                e.code = kind.code;
                e.made = run_second(st.st_mtim);
                e.tokens = tokens_in(document, "soakL");
                std::lock_guard<std::mutex> lock(journal.mutex);
                journal.made_events.emplace(key, std::move(e));
            }
        }
    }

    void run()
    {
        auto next_sample = Clock::now();
        auto next_look = Clock::now() + kEventsEvery;
        while (!stopping) {
            if (Clock::now() >= next_sample) {
                sample();
                next_sample += kSampleEvery;
            }
            if (Clock::now() >= next_look) {
                look_at_events();
                next_look += kEventsEvery;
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
}

void Observer::look_at_events()
{
    impl_->look_at_events();
}

} // namespace soak
