// The faults of a run, one at a time from one thread, each 20 to 60 s
// after the end of the last in a full run (a shorter run shortens the
// pauses in proportion; the choices and pauses drawn from the seed): kill -9
// of a daemon, SIGSTOP for 10 s, an ordered stop through the daemon's own
// "-k" (started again as its administrator would; the scan daemon's while
// scans of an infected file are under way), the log folder's file
// system full for 10 s, the SMTP server refusing for 30 s, the SMTP server
// accepting and never answering for 60 s (a hung relay, longer than the
// queue's MsgQTTL: the alert plug-in's backlog overflows), the database of
// the table log locked by another connection for 60 s, the management
// server gone for 60 s, a peer of vtlogd and one of vtregd that send
// requests and never read the answers for 30 s, and an update ordered while
// the SMTP server refuses, held until the update has restarted vtlogd.
// During each hung relay and each locked database a reload of vtlogd is
// ordered, while the plug-in concerned is inside a call that does not come
// back soon.
//
// A run owes the faults of kOwedFaults: each is made at a random turn among
// the draws, and in its order once the time left barely holds those still
// owed, so that a full run makes all of them (one of every class among
// them) and a short one the first that fit; one that could not be made
// stays owed. The faults the options owe come first, at the first turns,
// in their order (those of kOwedFaults among them are owed once). The other turns draw from a
// shuffled bag that holds each class once (kills three times) and is filled
// again when empty, so that a long run makes every class. After each fault
// the thread watches for the recovery with a generous deadline and notes
// both in the Journal. vtregd, vtmond and vtemagentd are started again here
// after 1 s, as the service manager outside the system would; every other
// daemon must be brought back by the system itself (but after an ordered
// stop). The registry's settings file is read after each kill and each
// ordered stop of vtregd.
#include "bench/soak/soak.h"

#include "core/registry/xreg_reply.h"
#include "core/settings_store/xs_owner.h"
#include "logger-plugins/tablelog/tests/sqlite_rows.h"

#include <vt_test/deaf_peer.h>
#include <vt_test/log_message.h>
#include <vt_test/poll.h>
#include <vt_test/scan_request.h>

#include <vtux/liblog.h>
#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

namespace soak {

namespace {

// Deadlines of a quiet machine running sanitizer builds; poll_until scales
// them by the tests' time factor.
constexpr int kRecoveryMs = 120000;
constexpr int kDeliveryMs = 180000;
// The locked database: each hold well below the 5 s the table log's back end
// waits for a busy database, and below the 3 s a stopping vtlogd gives its
// plug-ins to write what was queued for them (an ordered update restarts it
// at any moment of a hold: the insert must get in and the lines behind it go
// out before that time is up); the gaps long enough for the waiting insert
// to get in, and the lock taken back after the insert's short write.
constexpr auto kLockHold = std::chrono::seconds(2);
constexpr auto kLockGap = std::chrono::milliseconds(300);
constexpr int kLockWaitMs = 10000;
// The bag the classes are drawn from.
const std::vector<std::string> kBag = {"kill", "kill",       "kill", "stop",      "ordered stop",   "diskfull",
                                       "smtp", "hung relay", "mgmt", "deaf peer", "locked database"};
// The pauses between faults in a full run, and the seconds each owed fault
// is reckoned to take with its recovery.
constexpr int kPauseMinMs = 20000, kPauseSpanMs = 40000;
double owed_seconds(const OwedFault &f)
{
    if (f.fault == "hung relay" || f.fault == "locked database" || f.fault == "mgmt")
        return 95;
    if (f.fault == "update in smtp outage")
        return 100;
    if (f.fault == "smtp" || f.fault == "deaf peer")
        return 45;
    return f.fault == "ordered stop" ? 15 : 25;
}
// The update daemon takes an order to update at most every five minutes.
constexpr double kUpdateEvery = 330;
// How long an update may take to restart vtlogd once ordered: its check,
// download and the watchdog's hand-shake.
constexpr int kUpdateRestartMs = 180000;
// How far into a hung relay or a locked database the reload is ordered:
// the plug-in has been inside its call for a while.
constexpr auto kReloadAfter = std::chrono::seconds(20);
// The scans under way when the scan daemon is told to stop, and how long
// they run before.
constexpr int kScansInStop = 8;
constexpr int kScansBeforeStopMs = 300;
// How long the deaf peers keep their connections.
constexpr auto kDeafFor = std::chrono::seconds(30);

// A registry request for the value of `key`, as the registry client sends
// it; empty when it cannot be made.
std::vector<uint8_t> registry_get_payload(const char *key)
{
    std::vector<uint8_t> out;
    xreg_request *request = nullptr;
    if (libxreg_request_create(key, XRRT_GETKEY, &request) != 0)
        return out;
    vt::malloc_ptr<void> payload;
    uint32_t length = 0;
    if (libxreg_req_serialize(request, nullptr, nullptr) == 0 &&
        xreg_wrap_payload(request->serialized, request->serialized_length, &payload, &length) == 0) {
        const auto *bytes = static_cast<const uint8_t *>(payload.get());
        out.assign(bytes, bytes + length);
    }
    libxreg_req_free(request);
    return out;
}

// A debugging line of no load token, as the logging client sends it.
std::vector<uint8_t> log_line_payload()
{
    liblog_request *r = vt_test::make_log_request(vt_test::log_text(LOG_SRC_VTTESTD, "soak deaf peer", LOG_MSG_DEBUG));
    std::vector<uint8_t> out = r != nullptr ? vt_test::log_request_payload(r) : std::vector<uint8_t>{};
    liblog_request_destroy(r);
    return out;
}

bool exists(pid_t pid)
{
    return process_runs(pid);
}

// Daemons detach by a double fork and end up children of the driver (the
// subreaper); their zombies are reaped by name so that the console's and
// other programs' children stay for run_program to wait for.
void reap_daemons(const std::vector<Daemon> &daemons)
{
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return;
    const pid_t self = getpid();
    while (struct dirent *e = readdir(d)) {
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(in, line);
        size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size())
            continue;
        std::string comm = line.substr(open + 1, close - open - 1);
        char state = line[close + 2];
        pid_t parent = static_cast<pid_t>(atoi(line.c_str() + close + 4));
        if (state != 'Z' || parent != self)
            continue;
        for (const Daemon &dm : daemons)
            if (comm == dm.name.substr(0, 15))
                waitpid(pid, nullptr, WNOHANG);
    }
    closedir(d);
}

// True once a process other than `old` runs the daemon and, for a daemon
// with a socket, the socket accepts.
bool back(const Daemon &d, pid_t old)
{
    pid_t now = d.process->pid();
    if (now <= 0 || now == old || !exists(now))
        return false;
    return d.process->socket_path().ends_with("/") || vt_test::wait_for_socket(d.process->socket_path(), 100);
}

} // namespace

Journal::RegistrySave read_registry_save(Suite &suite, const std::string &why, double order)
{
    Journal::RegistrySave save;
    save.why = why;
    save.order = order;
    save.read = seconds_now();
    vt::xs_store_ptr store(xs_alloc());
    save.readable =
        store != nullptr && xs_load_from_file(store.get(), suite.path("etc/vtsettings.xml").c_str(), 1) == 0;
    for (int k = 0; save.readable && k < kRegistryKeys; ++k) {
        const std::string key = std::string(kRegistryFolder) + "/k" + std::to_string(k);
        char *value = nullptr;
        if (xs_get_string_alloc(store.get(), key.c_str(), &value) == 0 && value != nullptr)
            save.values[key] = value;
        free(value);
    }
    return save;
}

struct Faults::Impl {
    Suite &suite;
    Journal &journal;
    Publisher &publisher;
    std::mt19937_64 rng;
    std::function<void()> before_agent_start;
    std::atomic<bool> stopping{false};
    std::thread thread;
    double until = 0;
    double scale = 1;             // of the pauses: the run's share of a full run
    std::vector<std::string> bag; // the classes not yet drawn in this round
    std::vector<OwedFault> first; // the options' owed faults not yet made, in their order
    std::vector<OwedFault> owed;  // the other owed faults not yet made, most wanted first

    Impl(Suite &s, Journal &j, Publisher &p, const Options &options, std::function<void()> before)
        : suite(s), journal(j), publisher(p), rng(options.seed * 61 + 7), before_agent_start(std::move(before)),
          scale(std::min(1.0, options.seconds / static_cast<double>(kFullRunSeconds))), first(options.owed)
    {
        std::vector<OwedFault> named = first;
        for (const OwedFault &f : kOwedFaults)
            if (auto same = std::find(named.begin(), named.end(), f); same != named.end())
                named.erase(same);
            else
                owed.push_back(f);
    }

    // Sleeps `ms` unless the run stops first; false when it did.
    bool hold(int ms)
    {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            if (stopping)
                return false;
            reap_daemons(suite.daemons());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    void note(Window w)
    {
        std::lock_guard<std::mutex> lock(journal.mutex);
        journal.faults.push_back(std::move(w));
    }

    // Notes the window as not made when the daemon's process `old` does not
    // run; true then.
    bool not_running(Window &w, pid_t old)
    {
        if (old > 0 && exists(old))
            return false;
        w.target += " (not running)";
        w.end = seconds_now();
        w.exercised = false;
        note(w);
        return true;
    }

    void kill_daemon(Daemon &d)
    {
        Window w{"kill", d.name, seconds_now(), 0, false, -1};
        pid_t old = d.process->pid();
        if (not_running(w, old))
            return;
        kill(old, SIGKILL);
        w.signalled = seconds_now();
        vt_test::poll_until([&] { return !exists(old); }, 10000);
        reap_daemons(suite.daemons());
        w.end = seconds_now();
        if (d.name == "vtregd") {
            // What the next process loads: the file as the registry last
            // saved it.
            struct stat st {};
            if (stat(suite.path("etc/vtsettings.xml").c_str(), &st) == 0)
                w.durable = run_second(st.st_mtim);
            Journal::RegistrySave save = read_registry_save(suite, "kill");
            save.read = w.end; // ties it to its kill
            std::lock_guard<std::mutex> lock(journal.mutex);
            journal.registry_saves.push_back(std::move(save));
        }
        if (d.name == "vtemagentd" && before_agent_start)
            before_agent_start(); // its next start empties its log
        if (d.driver_restarts) {
            // The service manager's restart delay.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            w.recovered = d.process->start().status == 0;
        } else {
            w.recovered = vt_test::poll_until([&] { return back(d, old); }, kRecoveryMs);
        }
        w.recovery = seconds_now() - w.end;
        if (!w.recovered && !d.driver_restarts) {
            // Nothing brought it back: started here so that the run goes on;
            // the table shows the missing recovery.
            d.process->start();
        }
        note(w);
    }

    void stop_daemon(Daemon &d)
    {
        Window w{"stop", d.name, seconds_now(), 0, false, -1};
        pid_t p = d.process->pid();
        if (p <= 0 || kill(p, SIGSTOP) != 0) {
            w.target += " (not running)";
            w.end = seconds_now();
            w.exercised = false;
            note(w);
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(10));
        kill(p, SIGCONT);
        w.end = seconds_now();
        // Still the same process, or one the watchdog put in its place.
        w.recovered = vt_test::poll_until(
            [&] {
                pid_t now = d.process->pid();
                return now > 0 && exists(now) &&
                       (d.process->socket_path().ends_with("/") ||
                        vt_test::wait_for_socket(d.process->socket_path(), 100));
            },
            kRecoveryMs);
        w.recovery = seconds_now() - w.end;
        note(w);
    }

    // The daemon's own "-k", as its administrator stops it, then started
    // again (a service manager's delay first for those it restarts): the
    // watchdog leaves a daemon that said goodbye alone.
    void ordered_stop(Daemon &d)
    {
        Window w{"ordered stop", d.name, seconds_now(), 0, false, -1};
        pid_t old = d.process->pid();
        if (not_running(w, old))
            return;
        // The scan daemon is told to stop while scans of an infected file
        // are under way: what it answers meanwhile must still be right. Half
        // the scanners read a file long enough to be under way when the stop
        // comes, half one short enough that some of theirs end within the
        // stop however busy the machine is.
        std::atomic<bool> gone{false};
        std::vector<std::thread> scans;
        if (d.name == "vtscand") {
            for (int i = 0; i < kScansInStop; ++i)
                scans.emplace_back([this, &gone, i] {
                    const char *file = i % 2 == 0 ? kStopScanFile : "srv/virus-large";
                    while (!gone) {
                        vt_test::ScanRequest r(suite.path(file), 0);
                        const double sent = seconds_now();
                        bool ok;
                        {
                            ScanInFlight scanning(journal);
                            ok = r.send() == VT_OK;
                        }
                        journal.count("scan", ok, sent);
                        if (ok)
                            journal.count("scan verdict", (r.r.result & LIBSCAN_R_INFECTED) != 0, sent);
                        if (ok && (r.r.result & LIBSCAN_R_INFECTED) != 0)
                            journal.count("scan threat name", threats_named(r), sent);
                    }
                });
            hold(kScansBeforeStopMs);
        }
        const double order = seconds_now();
        d.process->run({"-k"});
        const bool ended = vt_test::poll_until([&] { return !exists(old); }, kRecoveryMs);
        gone = true;
        for (std::thread &t : scans)
            t.join();
        if (!ended) {
            // The table shows the missing recovery; the run goes on.
            w.target += " (did not end: killed)";
            kill(old, SIGKILL);
            vt_test::poll_until([&] { return !exists(old); }, 10000);
        }
        reap_daemons(suite.daemons());
        w.end = seconds_now();
        if (d.name == "vtregd") {
            Journal::RegistrySave save = read_registry_save(suite, "ordered stop", order);
            std::lock_guard<std::mutex> lock(journal.mutex);
            journal.registry_saves.push_back(std::move(save));
        }
        if (d.name == "vtemagentd" && before_agent_start)
            before_agent_start();
        if (d.driver_restarts)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        if (!back(d, old))
            d.process->start();
        w.recovered = ended && vt_test::poll_until([&] { return back(d, old); }, kRecoveryMs);
        w.recovery = seconds_now() - w.end;
        note(w);
    }

    // A line logged after the fault until `arrived` finds it in an output.
    bool line_arrives(const std::string &t, const std::function<bool(const std::string &)> &arrived)
    {
        return vt_test::poll_until(
            [&] {
                vt_test::send_log(vt_test::log_text(LOG_SRC_VTTESTD, t));
                return arrived(t);
            },
            kRecoveryMs);
    }

    bool in_plain_log(const std::string &t)
    {
        return vt_test::TempInstall::read_file(suite.path("var/log/vantrel.log")).find(t) != std::string::npos;
    }

    bool in_database(const std::string &t)
    {
        return !tablelog_test::query(suite.database(),
                                     "SELECT inf_msg FROM tablelog_events WHERE inf_msg LIKE '%" + t + "%'")
                    .empty();
    }

    void disk_full(uint64_t n)
    {
        Window w{"diskfull", "var/log", seconds_now(), 0, false, -1};
        bool full = suite.fill_log_folder();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        suite.free_log_folder();
        w.end = seconds_now();
        w.exercised = full;
        w.recovered = line_arrives(token("soakD", n), [this](const std::string &t) { return in_plain_log(t); });
        w.recovery = seconds_now() - w.end;
        note(w);
    }

    // Orders a reload of vtlogd `after` into the window `w`, on a thread of
    // its own so that the window keeps its shape; join it before noting
    // the window.
    std::thread reload_during(Window &w, std::chrono::seconds after)
    {
        return std::thread([this, &w, after] {
            auto at = Clock::now() + after;
            while (Clock::now() < at && !stopping)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (stopping)
                return;
            vt_test::RunResult r = suite.console({"refresh", "vtlogd"});
            w.reloads += r.status == 0;
            printf("%7.1f s  reload of vtlogd ordered: %s\n", seconds_now(),
                   r.status == 0 ? "accepted" : ("refused, " + r.out + r.err).c_str());
            fflush(stdout);
        });
    }

    // The mail server out of order for a while (`begin` makes it so, `end`
    // undoes it); recovered once an alert mail arrives again (the log
    // writers send malware lines, each an alert mail).
    void smtp_outage(Window w, std::chrono::seconds length, const std::function<void()> &begin,
                     const std::function<void()> &end)
    {
        begin();
        std::thread reload;
        if (kReloadedDuring.count(w.fault) != 0)
            reload = reload_during(w, kReloadAfter);
        std::this_thread::sleep_for(length);
        if (reload.joinable())
            reload.join();
        size_t before = suite.smtp().messages().size();
        end();
        w.end = seconds_now();
        w.recovered = vt_test::poll_until([&] { return suite.smtp().messages().size() > before; }, kDeliveryMs);
        w.recovery = seconds_now() - w.end;
        note(w);
    }

    void smtp_refuses()
    {
        smtp_outage({"smtp", "refusing", seconds_now(), 0, false, -1}, std::chrono::seconds(30),
                    [this] { suite.smtp().set_reply("GREETING", "554 soak refuses"); },
                    [this] { suite.smtp().set_reply("GREETING", "220 localhost scripted"); });
    }

    // Connections are taken and get no greeting: the alert plug-in waits in
    // each for its time-out.
    void smtp_hangs()
    {
        smtp_outage({"hung relay", "silent", seconds_now(), 0, false, -1}, std::chrono::seconds(60),
                    [this] { suite.smtp().silent_on("GREETING"); },
                    [this] { suite.smtp().speak_again(); });
    }

    void database_locked(uint64_t n)
    {
        Window w{"locked database", "tablelog.db", seconds_now(), 0, false, -1};
        // Another program takes the database's write lock again and again
        // (a reporting job, a backup), each time for less than the table
        // log's back end waits for a busy database: its rows come late,
        // none is refused, so every loss check stays as it is.
        size_t holds = 0;
        std::thread reload = reload_during(w, kReloadAfter);
        {
            vt::sqlite_ptr db;
            bool opened =
                sqlite3_open_v2(suite.database().c_str(), vt::out(db), SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
            if (opened)
                sqlite3_busy_timeout(db.get(), kLockWaitMs);
            const auto end = Clock::now() + std::chrono::seconds(60);
            while (opened && Clock::now() < end &&
                   sqlite3_exec(db.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK) {
                holds++;
                std::this_thread::sleep_for(kLockHold);
                sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
                std::this_thread::sleep_for(kLockGap);
            }
        }
        reload.join();
        w.end = seconds_now();
        w.exercised = holds != 0;
        w.recovered =
            holds != 0 && line_arrives(token("soakB", n), [this](const std::string &t) { return in_database(t); });
        w.recovery = seconds_now() - w.end;
        note(w);
    }

    // The mail server refuses while an update is ordered and restarts
    // vtlogd: the lines of the alert plug-in that the stop leaves are
    // counted and told at the stop. Made once the restart came within the
    // outage.
    void update_in_outage()
    {
        Window w{"update in smtp outage", "refusing", seconds_now(), 0, false, -1};
        const Daemon *logd = suite.daemon("vtlogd");
        const pid_t old = logd->process->pid();
        suite.smtp().set_reply("GREETING", "554 soak refuses");
        // The plug-in gives up on a few mails before the stop.
        hold(5000);
        const bool ordered = publisher.publish();
        const bool restarted = ordered && vt_test::poll_until(
                                              [&] {
                                                  const pid_t now = logd->process->pid();
                                                  return now > 0 && now != old && exists(now);
                                              },
                                              kUpdateRestartMs);
        hold(5000);
        size_t before = suite.smtp().messages().size();
        suite.smtp().set_reply("GREETING", "220 localhost scripted");
        w.end = seconds_now();
        w.exercised = restarted;
        w.recovered = vt_test::poll_until([&] { return suite.smtp().messages().size() > before; }, kDeliveryMs);
        w.recovery = seconds_now() - w.end;
        printf("%7.1f s  update in an smtp outage: %s\n", seconds_now(),
               !ordered    ? "the order was not taken"
               : restarted ? "vtlogd restarted"
                           : "vtlogd NOT restarted");
        note(w);
    }

    void mgmt_gone()
    {
        Window w{"mgmt", "unreachable", seconds_now(), 0, false, -1};
        suite.mgmt().stop();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        size_t before = suite.mgmt().connections();
        suite.mgmt().start(suite.mgmt_port());
        w.end = seconds_now();
        w.recovered = vt_test::poll_until([&] { return suite.mgmt().connections() > before; }, kDeliveryMs);
        w.recovery = seconds_now() - w.end;
        note(w);
    }

    // A peer of vtlogd and one of vtregd that send requests on one
    // connection each and never read the answers; each daemon must drop
    // its peer once its answers stop going out, and answer everyone else
    // meanwhile (the load's rows judge that).
    void deaf_peers()
    {
        Window w{"deaf peer", "vtlogd, vtregd", seconds_now(), 0, false, -1};
        const Daemon *logd = suite.daemon("vtlogd");
        const Daemon *regd = suite.daemon("vtregd");
        vt_test::DeafPeer to_logd(logd->process->socket_path(), log_line_payload());
        vt_test::DeafPeer to_regd(regd->process->socket_path(), registry_get_payload("/Soak/Keys/k0"));
        w.exercised = to_logd.ok() && to_regd.ok();
        hold(static_cast<int>(std::chrono::milliseconds(kDeafFor).count()));
        w.end = seconds_now();
        w.recovered =
            w.exercised && vt_test::poll_until([&] { return to_logd.dropped() && to_regd.dropped(); }, kRecoveryMs);
        w.recovery = seconds_now() - w.end;
        printf("%7.1f s  deaf peers: %d requests to vtlogd%s, %d to vtregd%s\n", seconds_now(), to_logd.sent(),
               to_logd.dropped() ? " (dropped)" : "", to_regd.sent(), to_regd.dropped() ? " (dropped)" : "");
        note(w);
    }

    // The owed fault to make now, if any: the options' first, then the
    // others in their order once the time left barely holds those still
    // owed, else at a random turn among the draws.
    const OwedFault *owed_now(double left, const std::function<bool(const std::string &)> &fits)
    {
        for (const OwedFault &f : first)
            if (fits(f.fault))
                return &f;
        const double pause = (kPauseMinMs + kPauseSpanMs / 2) / 1000.0 * scale;
        double needed = 0;
        std::vector<const OwedFault *> fitting;
        for (const OwedFault &f : owed) {
            needed += owed_seconds(f) + pause;
            if (fits(f.fault))
                fitting.push_back(&f);
        }
        if (fitting.empty())
            return nullptr;
        if (needed >= 0.8 * left)
            return fitting.front();
        const double draws = (left - needed) / (pause + 40);
        if (static_cast<double>(rng() % 1000) / 1000.0 * (static_cast<double>(owed.size()) + draws) <
            static_cast<double>(owed.size()))
            return fitting[rng() % fitting.size()];
        return nullptr;
    }

    void run()
    {
        uint64_t n = 0;
        while (!stopping) {
            int pause_ms = static_cast<int>((kPauseMinMs + static_cast<int>(rng() % (kPauseSpanMs + 1))) * scale);
            if (!hold(pause_ms))
                return;
            // Only what fits before the end, with room for the recovery:
            // the first class of the bag that does.
            double left = until - seconds_now();
            auto fits = [&](const std::string &kind) {
                if (kind == "kill" || kind == "stop" || kind == "ordered stop")
                    return left > 15;
                if (kind == "diskfull")
                    return left > 25 && suite.no_diskfull().empty();
                if (kind == "smtp" || kind == "deaf peer")
                    return left > 45;
                if (kind == "update in smtp outage")
                    // The update daemon's own check at its start counts too.
                    return left > 120 && seconds_now() >= kUpdateEvery && publisher.since_last() >= kUpdateEvery;
                return left > 75;
            };
            const OwedFault *due = owed_now(left, fits);
            if (due != nullptr) {
                const OwedFault f = *due;
                make_owed(f, n);
                continue;
            }
            if (bag.empty()) {
                for (const std::string &kind : kBag)
                    if (kind != "diskfull" || suite.no_diskfull().empty())
                        bag.push_back(kind);
                std::shuffle(bag.begin(), bag.end(), rng);
            }
            auto drawn = std::find_if(bag.begin(), bag.end(), fits);
            if (drawn == bag.end() && !fits("kill"))
                return;
            std::string kind = drawn != bag.end() ? *drawn : "kill";
            if (drawn != bag.end())
                bag.erase(drawn);
            make(kind, drawn_daemon(), n);
        }
    }

    // A daemon of the suite's own drawn for a fault (the file daemon stands in
    // for a program outside it).
    Daemon &drawn_daemon()
    {
        std::vector<Daemon *> ds;
        for (Daemon &d : suite.daemons())
            if (d.name != "vtfiled")
                ds.push_back(&d);
        return *ds[rng() % ds.size()];
    }

    // An owed fault; it stays owed when it could not be made.
    void make_owed(const OwedFault &f, uint64_t &n)
    {
        Daemon &target = !f.target.empty() ? *suite.daemon(f.target)
                         : f.fault == "stop"  ? drawn_daemon()
                                              : *suite.daemon("vtlogd");
        make(f.fault, target, n);
        std::lock_guard<std::mutex> lock(journal.mutex);
        if (!journal.faults.back().exercised)
            return;
        for (std::vector<OwedFault> *list : {&first, &owed})
            if (auto made = std::find(list->begin(), list->end(), f); made != list->end()) {
                list->erase(made);
                break;
            }
        if (f.fault == "update in smtp outage")
            publisher.reserve(false);
    }

    void make(const std::string &kind, Daemon &target, uint64_t &n)
    {
        {
            const bool named = kind == "kill" || kind == "stop" || kind == "ordered stop";
            printf("%7.1f s  fault: %s%s%s\n", seconds_now(), kind.c_str(), named ? " " : "",
                   named ? target.name.c_str() : "");
            fflush(stdout);
            if (kind == "kill")
                kill_daemon(target);
            else if (kind == "stop")
                stop_daemon(target);
            else if (kind == "ordered stop")
                ordered_stop(target);
            else if (kind == "update in smtp outage")
                update_in_outage();
            else if (kind == "diskfull")
                disk_full(++n);
            else if (kind == "smtp")
                smtp_refuses();
            else if (kind == "hung relay")
                smtp_hangs();
            else if (kind == "locked database")
                database_locked(++n);
            else if (kind == "deaf peer")
                deaf_peers();
            else
                mgmt_gone();
            std::lock_guard<std::mutex> lock(journal.mutex);
            const Window &w = journal.faults.back();
            printf("%7.1f s  %s: %s%s", seconds_now(), w.fault.c_str(), w.exercised ? "" : "not made, ",
                   w.recovered ? "recovered" : "NOT recovered");
            if (w.recovered)
                printf(" after %.1f s", w.recovery);
            printf("\n");
            fflush(stdout);
        }
    }
};

Faults::Faults(Suite &suite, Journal &journal, Publisher &publisher, const Options &options,
               std::function<void()> before_agent_start)
    : impl_(std::make_unique<Impl>(suite, journal, publisher, options, std::move(before_agent_start)))
{
}

Faults::~Faults()
{
    stop();
}

void Faults::start(double until)
{
    impl_->until = until;
    // The load leaves the next update to the owed one.
    impl_->publisher.reserve(true);
    impl_->thread = std::thread([this] {
        impl_->run();
        impl_->publisher.reserve(false);
    });
}

void Faults::stop()
{
    impl_->stopping = true;
    if (impl_->thread.joinable())
        impl_->thread.join();
}

bool Faults::settle(int timeout_ms)
{
    return vt_test::poll_until(
        [&] {
            reap_daemons(impl_->suite.daemons());
            for (Daemon &d : impl_->suite.daemons()) {
                pid_t p = d.process->pid();
                if (p <= 0 || !exists(p))
                    return false;
            }
            return true;
        },
        timeout_ms);
}

} // namespace soak
