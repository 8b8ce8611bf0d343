// The mixed load: scan clients (archives among their files where the
// engine module reads them), registry writers, readers and a notification
// watcher, log writers of every message kind for both editions, quarantine
// adds with lists and copies, the console, the file daemon stand-in, a
// local product raising urgent management events and the update server
// publishing new versions. Each worker is a thread of
// the driver (one client library state per process, as a daemon's
// workers share theirs), except the file daemon's and the console's
// requests, which are processes of their own. Every acknowledged write is
// noted in the Journal with its time, for the checks; every answer that
// judges a file (a scan's verdict, the file daemon's allow or deny) is
// counted right or wrong against the file sent.
#include "bench/soak/soak.h"

#include <vt_test/log_message.h>
#include <vt_test/scan_request.h>
#if defined(VT_SOAK_ENGINE_MODULE)
#include <vt_test/archives.h>
#endif

#include <vtux/liblog.h>
#include <vtux/libscan.h>
#include <vtux/quarantine.h>
#include <vtux/xreg.h>

#include <sys/stat.h>
#include <unistd.h>

#include <vt_test/poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

namespace soak {

namespace {

constexpr int kScanClients = 8;
// Seconds between two new versions on the update server: a little more
// than the update daemon's shortest interval between two checks.
constexpr int kPublishEvery = 330;
// A local product of the load's own (the tests' product in miniature) that
// raises an urgent event every few seconds: the agent uploads at its next
// connection, so that its store of keyed events starts over often. The
// pauses are drawn, so that the uploads keep no step with the observer's
// samples (the store holds its pack file open between uploads).
const char kUrgentProduct[] = "3f1c2a9e-0b7d-4e21-9c55-5a0e0d50a0c1";
constexpr int kUrgentEveryMs = 2000, kUrgentSpanMs = 4000;

// The fields each kind of the load's lines carries: its name in
// line_fields and the parameter that sends it.
struct SentField {
    const char *name;
    uint32_t parameter;
};
const std::map<uint32_t, std::vector<SentField>> kSentFields = {
    {LOG_MSG_INFO, {{"message", LOG_P_MESSAGE}}},
    {LOG_MSG_ERROR, {{"message", LOG_P_MESSAGE}}},
    {LOG_MSG_MALWARE,
     {{"status", LOG_P_STATUS},
      {"malware", LOG_P_MALWARE},
      {"tried", LOG_P_TRIED_ACTION},
      {"taken", LOG_P_TAKEN_ACTION},
      {"object", LOG_P_OBJECT},
      {"agent", LOG_P_AGENT},
      {"sender", LOG_P_REAL_SENDER},
      {"recipients", LOG_P_REAL_RECIPIENTS}}},
    {LOG_MSG_SPAM,
     {{"sender", LOG_P_REAL_SENDER},
      {"recipients", LOG_P_REAL_RECIPIENTS},
      {"subject", LOG_P_SUBJECT},
      {"score", LOG_P_SPAM_SCORE},
      {"agent", LOG_P_AGENT},
      {"tried", LOG_P_TRIED_ACTION},
      {"taken", LOG_P_TAKEN_ACTION}}},
    {LOG_MSG_CONTENTFILTER,
     {{"sender", LOG_P_REAL_SENDER},
      {"recipients", LOG_P_REAL_RECIPIENTS},
      {"header sender", LOG_P_HEADER_SENDER},
      {"header recipients", LOG_P_HEADER_RECIPIENTS},
      {"subject", LOG_P_SUBJECT},
      {"rule type", LOG_P_CF_RULE_TYPE},
      {"rule name", LOG_P_CF_RULE_NAME},
      {"rule id", LOG_P_CF_RULE_ID},
      {"rule action", LOG_P_CF_RULE_ACTION},
      {"rule value", LOG_P_CF_RULE_VALUE},
      {"rule notify", LOG_P_CF_RULE_NOTIFY}}},
    {LOG_MSG_NEWVERSION, {{"version", LOG_P_NEW_VERSION}, {"url", LOG_P_URL}, {"product", LOG_P_PRODUCT}}},
    {LOG_MSG_NEWPATCH,
     {{"patch id", LOG_P_PATCH_ID},
      {"priority", LOG_P_PATCH_PRIORITY},
      {"summary", LOG_P_PATCH_SUMMARY},
      {"description", LOG_P_PATCH_DESCRIPTION}}},
};

// The load's message of kind `type` with `token`: every field of
// line_fields.
vt_test::LogMessage log_message(uint32_t type, const std::string &token, uint32_t source)
{
    const LineFields f = line_fields(type, source, token);
    vt_test::LogMessage m{source, type, {}};
    for (const SentField &field : kSentFields.at(type))
        m.fields.push_back({field.parameter, f.at(field.name), ""});
    return m;
}

const uint32_t kLogTypes[] = {LOG_MSG_INFO,          LOG_MSG_ERROR,      LOG_MSG_MALWARE, LOG_MSG_SPAM,
                              LOG_MSG_CONTENTFILTER, LOG_MSG_NEWVERSION, LOG_MSG_NEWPATCH};

// The files the scan clients send: whether each holds the test virus, and
// whether it is an archive (sent only where the engine reads archives).
struct ScanFile {
    const char *path;
    bool infected, archive;
};
const ScanFile kScanFiles[] = {
    {"srv/clean-small", false, false}, {"srv/clean-large", false, false}, {"srv/virus-small", true, false},
    {"srv/virus-large", true, false},  {"srv/virus-zip", true, true},     {"srv/virus-tgz", true, true},
    {"srv/clean-zip", false, true},
};

} // namespace

LineFields line_fields(uint32_t type, uint32_t source, const std::string &token)
{
    static const char *const kActions[] = {"clean", "quarantine", "drop", "tag"};
    static const char *const kStatus[] = {"infected", "suspicious", "heuristic"};
    static const char *const kRuleTypes[] = {"subject", "body", "header"};
    static const char *const kPriorities[] = {"high", "medium", "low"};
    const size_t digits = token.find_first_of("0123456789");
    const uint64_t n = digits == std::string::npos ? 0 : strtoull(token.c_str() + digits, nullptr, 10);
    auto numbered = [n](const char *prefix, uint64_t modulo, const char *suffix = "") {
        return prefix + std::to_string(n % modulo) + suffix;
    };
    const std::map<std::string, std::string> all = {
        {"message", token},
        {"object", token},
        {"subject", token},
        {"version", token},
        {"summary", token},
        {"malware", numbered("Soak.Virus-", 31)},
        {"status", kStatus[n % 3]},
        {"tried", kActions[n % 4]},
        {"taken", kActions[(n / 4) % 4]},
        {"agent", numbered("soak-", 5)},
        {"sender", numbered("s", 29, "@vantrel.test")},
        {"recipients", numbered("r", 23, "@vantrel.test")},
        {"score", std::to_string(n % 10)},
        {"header sender", numbered("h", 19, "@vantrel.test")},
        {"header recipients", numbered("hr", 17, "@vantrel.test")},
        {"rule type", kRuleTypes[n % 3]},
        {"rule name", numbered("rule-", 13)},
        {"rule id", std::to_string(n % 97)},
        {"rule action", kActions[(n / 3) % 4]},
        {"rule value", numbered("v", 7, "*")},
        // Alerts of content-filter rules stay off: the alert mails are the
        // malware lines' alone.
        {"rule notify", "none"},
        {"url", numbered("http://updates.invalid/", 7, "/")},
        {"product", numbered("soak-product-", 3)},
        {"patch id", std::to_string(n % 50)},
        {"priority", kPriorities[n % 3]},
        {"description", numbered("soak patch ", 11)},
    };
    LineFields f = {{"source", std::to_string(source)}, {"kind", std::to_string(type)}};
    auto kind = kSentFields.find(type);
    if (kind != kSentFields.end())
        for (const SentField &field : kind->second)
            f[field.name] = all.at(field.name);
    return f;
}

Publisher::Publisher(Suite &suite, Journal &journal) : suite_(suite), journal_(journal)
{}

bool Publisher::publish()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++version_;
    suite_.updates().publish({{'+', "signatures.dat", "soak signatures " + std::to_string(version_)}}, version_);
    const double sent = seconds_now();
    {
        std::lock_guard<std::mutex> journal_lock(journal_.mutex);
        journal_.updates_published.push_back(sent);
        journal_.updates_ordered.push_back(sent);
    }
    const bool ok = xreg_set_string("/temp/upra/cupdate", std::to_string(version_).c_str()) == 0;
    journal_.count("update ordered", ok, sent);
    last_ = sent;
    return ok;
}

double Publisher::since_last() const
{
    double since = std::numeric_limits<double>::infinity();
    char value[32] = {};
    if (xreg_get_string("/VTUX/UpraDaemon/LastCheck", value, sizeof value) == 0 && value[0] != '\0')
        since = seconds_now() - run_second(timespec{static_cast<time_t>(strtoll(value, nullptr, 10)), 0});
    std::lock_guard<std::mutex> lock(mutex_);
    return last_ < 0 ? since : std::min(since, seconds_now() - last_);
}

void Publisher::reserve(bool reserved)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reserved_ = reserved;
}

bool Publisher::reserved() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return reserved_;
}

// In two pieces, so that this source is not itself taken for it.
std::string test_virus()
{
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

bool threats_named(const vt_test::ScanRequest &r)
{
    size_t named = 0;
    for (libscan_object **o = r.r.objects; o != nullptr && *o != nullptr; o++) {
        if (((*o)->result & LIBSCAN_R_INFECTED) == 0)
            continue;
        if ((*o)->malware_name == nullptr || strcmp((*o)->malware_name, kThreatName) != 0)
            return false;
        named++;
    }
    return named != 0;
}

std::string quarantine_file(const std::string &token)
{
    return "Subject: " + token + "\n\n" + test_virus() + "\n";
}

LineFields alert_mail_fields(uint32_t source, const std::string &token)
{
    // The mail of a line of the mail daemon names these of its fields.
    static const char *const kShown[] = {"malware", "object", "status", "taken", "tried", "agent", "recipients"};
    const LineFields sent = line_fields(LOG_MSG_MALWARE, source, token);
    LineFields shown;
    for (const char *name : kShown)
        shown[name] = sent.at(name);
    return shown;
}

std::string token(const char *prefix, uint64_t number)
{
    char text[64];
    snprintf(text, sizeof text, "%s%08llu" "Z", prefix, static_cast<unsigned long long>(number));
    return text;
}

struct Load::Impl {
    Suite &suite;
    Journal &journal;
    Publisher &publisher;
    uint64_t seed;
    int publish_every;
    int run_seconds;
    bool archives;
    double last_publish = 0;
    std::atomic<bool> stopping{false};
    std::atomic<bool> watch_stopping{false}; // the watcher ends only once the writer has
    std::vector<std::thread> threads;
    std::thread watcher;
    std::atomic<uint64_t> next_token{1};
    // The load's registry folder exists once a write of the writer's was
    // acknowledged; a dump of it asked before then fails for want of the
    // folder, not for any fault (a loaded machine can hold the writer's
    // first write past the console's first dump).
    std::atomic<bool> folder_written{false};
    std::function<void()> quiet;

    Impl(Suite &s, Journal &j, Publisher &p, uint64_t sd, int every, int seconds, bool with_archives,
         std::function<void()> on_quiet)
        : suite(s), journal(j), publisher(p), seed(sd), publish_every(every), run_seconds(seconds),
          archives(with_archives), quiet(std::move(on_quiet))
    {
    }

    // Sleeps up to `ms` on the steady clock (a loaded machine stretches
    // each short sleep), waking early when the load stops.
    void pause(int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!stopping && Clock::now() < end)
            std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), end - Clock::now()));
    }

    // Waits while the load holds its scans back.
    void wait_unhushed()
    {
        while (journal.hushed && !stopping)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    void scan_client(int id)
    {
        std::mt19937_64 rng(seed * 31 + static_cast<uint64_t>(id));
        std::vector<const ScanFile *> files;
        for (const ScanFile &f : kScanFiles)
            if (archives || !f.archive)
                files.push_back(&f);
        while (!stopping) {
            wait_unhushed();
            const ScanFile &file = *files[rng() % files.size()];
            vt_test::ScanRequest r(suite.path(file.path), 0, LIBSCAN_OBJECTS | (archives ? LIBSCAN_ARCHIVES : 0));
            double sent = seconds_now();
            bool ok;
            {
                ScanInFlight scanning(journal);
                ok = r.send() == VT_OK;
            }
            journal.count("scan", ok, sent);
            if (ok) {
                // Never excused: a daemon that cannot scan must not answer.
                bool infected = (r.r.result & LIBSCAN_R_INFECTED) != 0;
                bool clean = (r.r.result & LIBSCAN_R_CLEAN) != 0;
                journal.count("scan verdict", file.infected ? infected : clean, sent);
                if (file.infected && infected)
                    journal.count("scan threat name", threats_named(r), sent);
            }
            pause(static_cast<int>(rng() % 50));
        }
    }

    // Reads a key of the writer's folder into the journal; false when the
    // registry did not answer.
    bool read_key(const std::string &key)
    {
        Journal::RegistryRead read;
        read.key = key;
        char value[256] = {};
        read.sent = seconds_now();
        int rc = xreg_get_string(key.c_str(), value, sizeof value);
        read.answered = seconds_now();
        if (rc != 0 && rc != XREG_ENOKEY)
            return false;
        read.found = rc == 0;
        read.value = read.found ? value : "";
        std::lock_guard<std::mutex> lock(journal.mutex);
        journal.registry_reads.push_back(std::move(read));
        return true;
    }

    // The one writer of the keys: each write between a read of its key and
    // a read back, so that the checks can follow every write.
    void registry_writer()
    {
        std::mt19937_64 rng(seed * 37);
        uint64_t n = 0;
        while (!stopping) {
            std::string key = std::string(kRegistryFolder) + "/k" + std::to_string(rng() % kRegistryKeys);
            Journal::RegistryWrite write{key, "v" + std::to_string(++n)};
            read_key(key);
            write.sent = seconds_now();
            write.acked = xreg_set_string(key.c_str(), write.value.c_str()) == 0;
            write.answered = seconds_now();
            journal.count("registry set", write.acked, write.sent);
            if (write.acked)
                folder_written = true;
            {
                std::lock_guard<std::mutex> lock(journal.mutex);
                journal.registry_writes.push_back(write);
            }
            if (write.acked)
                read_key(key);
            pause(static_cast<int>(rng() % 20));
        }
    }

    // The final value of every key written.
    void read_final_values()
    {
        std::set<std::string> keys;
        {
            std::lock_guard<std::mutex> lock(journal.mutex);
            for (const Journal::RegistryWrite &w : journal.registry_writes)
                keys.insert(w.key);
        }
        for (const std::string &key : keys)
            vt_test::poll_until([&] { return read_key(key); }, 60000);
    }

    void registry_reader()
    {
        std::mt19937_64 rng(seed * 41);
        while (!stopping) {
            std::string key = std::string(kRegistryFolder) + "/k" + std::to_string(rng() % kRegistryKeys);
            char value[256];
            double sent = seconds_now();
            int rc = xreg_get_string(key.c_str(), value, sizeof value);
            journal.count("registry get", rc == 0 || rc == XREG_ENOKEY, sent);
            pause(static_cast<int>(rng() % 20));
        }
    }

    // Waits for changes below the keys' folder, each with its value, and
    // notes every watch and what it delivered; placed again whenever the
    // registry went away. After the writer stopped, it takes what is still
    // on its way until a second passes without a notification.
    void registry_watcher()
    {
        xreg_notify_handle handle{};
        bool placed = false;
        size_t watch = 0;
        for (;;) {
            if (!placed) {
                if (watch_stopping)
                    break;
                double sent = seconds_now();
                xreg_add_key(kRegistryFolder);
                placed = xreg_notify_place(kRegistryFolder, XRNT_SUBKEYS | XRNT_WITHVALUE, &handle) == 0;
                journal.count("registry notify place", placed, sent);
                if (!placed) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    continue;
                }
                std::lock_guard<std::mutex> lock(journal.mutex);
                journal.watches.push_back({seconds_now(), -1, {}});
                watch = journal.watches.size() - 1;
            }
            char *changed = nullptr, *value = nullptr;
            uint32_t type = 0, size = 0;
            const bool draining = watch_stopping;
            int rc = xreg_notify_wait(handle, draining ? 1000 : 200, &changed, &type, &value, &size);
            if (rc == 0) {
                Journal::Notification n{changed != nullptr ? changed : "",
                                        value != nullptr ? std::string(value, strnlen(value, size)) : "",
                                        seconds_now()};
                std::lock_guard<std::mutex> lock(journal.mutex);
                journal.watches[watch].notes.push_back(std::move(n));
            } else if (rc == XREG_ETIMEOUT) {
                if (draining)
                    break;
            } else {
                xreg_notify_cancel(handle);
                placed = false;
                std::lock_guard<std::mutex> lock(journal.mutex);
                journal.watches[watch].lost = seconds_now();
            }
            free(changed);
            free(value);
        }
        if (placed)
            xreg_notify_cancel(handle);
    }

    void log_writer(int id)
    {
        std::mt19937_64 rng(seed * 43 + static_cast<uint64_t>(id));
        while (!stopping) {
            uint32_t type = kLogTypes[rng() % (sizeof kLogTypes / sizeof kLogTypes[0])];
            const uint64_t n = next_token++;
            std::string t = token("soakL", n);
            // Information and errors of both editions (the events of each go
            // to a key of their own in the agent's store); the mail
            // daemon's findings; the update daemon's news.
            const uint32_t source = type == LOG_MSG_INFO || type == LOG_MSG_ERROR
                                        ? (n % 2 != 0 ? LOG_SRC_VTMAILD : LOG_SRC_VTFILED)
                                    : type == LOG_MSG_NEWVERSION || type == LOG_MSG_NEWPATCH ? LOG_SRC_VTUPRAD
                                                                                             : LOG_SRC_VTMAILD;
            double sent = seconds_now();
            bool ok = vt_test::send_log(log_message(type, t, source)) == VT_OK;
            double at = seconds_now();
            journal.count("log line", ok, sent);
            if (ok) {
                std::lock_guard<std::mutex> lock(journal.mutex);
                journal.log_lines.push_back({t, type, at, source, sent});
            }
            pause(static_cast<int>(50 + rng() % 100));
        }
    }

    void quarantine_worker()
    {
        std::mt19937_64 rng(seed * 47);
        libquar2_qdir *q = nullptr;
        double sent = seconds_now();
        bool open = libquar2_open_quarantine("malware", VTQ_CREATE, &q) == VT_OK;
        journal.count("quarantine open", open, sent);
        uint64_t n = 0;
        while (open && !stopping) {
            std::string t = token("soakQ", ++n);
            std::string file = suite.path("srv/quarantine-in");
            FILE *f = fopen(file.c_str(), "wb");
            if (f != nullptr) {
                fputs(quarantine_file(t).c_str(), f);
                fclose(f);
            }
            lq_filedata *md = lq_filedata_create();
            lq_filedata_add_param(md, QPN_SZ_SUBJECT, t.c_str());
            lq_filedata_add_param(md, QPN_SZ_OFNAME, file.c_str());
            sent = seconds_now();
            bool added = libquar2_add_file(q, file.c_str(), md, VTQ_JUST_COPY) == VT_OK;
            lq_filedata_destroy(md);
            journal.count("quarantine add", added, sent);
            if (added) {
                std::lock_guard<std::mutex> lock(journal.mutex);
                journal.quarantined.push_back(t);
            }
            if (n % 10 == 0) {
                sent = seconds_now();
                vt_test::RunResult r = suite.console({"quarantine", "list", "malware"});
                journal.count("console quarantine list", r.status == 0, sent);
            }
            if (n % 25 == 0) {
                // A copy out of the quarantine: the item stays, and a file
                // with its original name (every item's is the same) appears
                // below the folder, which the checks read and remove.
                std::string out = suite.path("srv/restored");
                mkdir(out.c_str(), 0755);
                sent = seconds_now();
                const std::string copied = token("soakQ", n / 2);
                vt_test::RunResult r = suite.console({"quarantine", "copy", "malware", "subject", copied, out});
                journal.count("quarantine copy", r.status == 0, sent);
                const std::string left = out + file;
                if (r.status == 0) {
                    std::lock_guard<std::mutex> lock(journal.mutex);
                    journal.quarantine_copies.emplace_back(copied, vt_test::TempInstall::read_file(left));
                }
                unlink(left.c_str());
            }
            pause(static_cast<int>(100 + rng() % 200));
        }
        if (open)
            libquar2_close_quarantine(q);
    }

    void console_worker()
    {
        std::mt19937_64 rng(seed * 53);
        const std::string saved = suite.path("srv/soak.conf");
        while (!stopping) {
            double sent = seconds_now();
            switch (rng() % 3) {
            case 0:
                journal.count("console info", suite.console({"info"}).status == 0, sent);
                break;
            case 1:
                if (!folder_written)
                    break;
                journal.count("console registry getkeys",
                              vt_test::run_program({suite.program("vtsafe"), "registry", "getkeys"},
                                                   vt_test::RunOptions{{"LANG=C"}, "/Soak\n", false, 60000})
                                      .status == 0,
                              sent);
                break;
            default:
                journal.count("console conf save", suite.console({"conf", "save", saved}).status == 0, sent);
                break;
            }
            pause(static_cast<int>(500 + rng() % 1500));
        }
    }

    // The file daemon stand-in scans what the command-line client hands it;
    // the client says "allow" or "deny" for the file, or that it failed.
    void file_daemon_client()
    {
        std::mt19937_64 rng(seed * 59);
        while (!stopping) {
            wait_unhushed();
            const bool virus = rng() % 2 != 0;
            double sent = seconds_now();
            vt_test::RunResult r;
            {
                ScanInFlight scanning(journal);
                r = vt_test::run_program(
                    {suite.program("vtconsole"), "-f", suite.path(virus ? "srv/virus-small" : "srv/clean-small")},
                    {"LANG=C"}, 60000);
            }
            const bool allowed = r.out.find("allow") != std::string::npos;
            const bool denied = r.out.find("deny") != std::string::npos;
            journal.count("file daemon scan", allowed || denied, sent);
            if (allowed || denied)
                journal.count("file daemon verdict", virus ? denied && !allowed : allowed && !denied, sent);
            pause(static_cast<int>(200 + rng() % 800));
        }
    }

    void urgent_product()
    {
        std::mt19937_64 rng(seed * 67);
        const std::vector<std::string> client{VT_TEST_BIN_DIR "/vt_agent_link_client", "--install", suite.root()};
        bool registered = false;
        while (!stopping) {
            std::vector<std::string> words = client;
            if (!registered)
                words.insert(words.end(), {"register", kUrgentProduct});
            words.insert(words.end(), {"event", std::string("source=") + kUrgentProduct, "code=7001", "flags=4",
                                       "title=soak", "text=soak urgent"});
            const double sent = seconds_now();
            const bool ok = vt_test::run_program(words, {}, 60000).status == 0;
            journal.count("urgent event", ok, sent);
            registered = registered || ok;
            pause(kUrgentEveryMs + static_cast<int>(rng() % kUrgentSpanMs));
        }
    }

    // Every kQuietEverySeconds: the scans held back until none of the
    // driver's is in flight (a few seconds at most), the quiet sample, and
    // the scans let go again.
    void quiet_moments()
    {
        constexpr int kQuietWithinMs = 5000;
        while (!stopping) {
            pause(kQuietEverySeconds * 1000);
            if (stopping)
                break;
            journal.hushed = true;
            if (vt_test::poll_until([&] { return journal.scans_in_flight == 0; }, kQuietWithinMs))
                quiet();
            journal.hushed = false;
        }
    }

    // A new version on the update server every few minutes, each followed
    // by an order to check now (the daemon takes one at most every five
    // minutes), none in the last minutes that the final check must wait for
    // and none while the faults hold the next turn.
    void publish_now_and_then(int every_s)
    {
        while (!stopping) {
            pause(1000);
            if (stopping || seconds_now() > last_publish)
                break;
            if (seconds_now() < every_s || publisher.since_last() < every_s || publisher.reserved())
                continue;
            publisher.publish();
        }
    }
};

Load::Load(Suite &suite, Journal &journal, Publisher &publisher, uint64_t seed, int seconds, bool archives,
           std::function<void()> quiet)
    : impl_(std::make_unique<Impl>(suite, journal, publisher, seed, kPublishEvery, seconds, archives, std::move(quiet)))
{
}

Load::~Load()
{
    stop();
}

void Load::start()
{
    Suite &s = impl_->suite;
    std::string big(2 << 20, 'a');
    auto write = [&](const char *name, const std::string &content) {
        FILE *f = fopen(s.path(name).c_str(), "wb");
        if (f != nullptr) {
            fwrite(content.data(), 1, content.size(), f);
            fclose(f);
        }
    };
    write("srv/clean-small", "Nothing to see here.\n");
    write("srv/clean-large", big);
    write("srv/virus-small", test_virus());
    write("srv/virus-large", big + test_virus());
    write(kStopScanFile, std::string(kStopScanPadding, 'a') + test_virus());
#if defined(VT_SOAK_ENGINE_MODULE)
    write("srv/virus-zip",
          vt_test::zip_archive({{"readme.txt", "Nothing to see here.\n"}, {"deep/attachment.com", test_virus()}}));
    write("srv/virus-tgz", vt_test::tar_gz_archive({{"notes.txt", "Nothing to see here.\n"},
                                                    {"attachment.com", big.substr(0, 4096) + test_virus()}}));
    write("srv/clean-zip", vt_test::zip_archive({{"readme.txt", "Nothing to see here.\n"}}));
#endif

    Impl *i = impl_.get();
    i->last_publish = seconds_now() + i->run_seconds - 360;
    for (int c = 0; c < kScanClients; c++)
        i->threads.emplace_back([i, c] { i->scan_client(c); });
    i->threads.emplace_back([i] { i->registry_writer(); });
    i->threads.emplace_back([i] { i->registry_reader(); });
    i->watcher = std::thread([i] { i->registry_watcher(); });
    for (int c = 0; c < 2; c++)
        i->threads.emplace_back([i, c] { i->log_writer(c); });
    i->threads.emplace_back([i] { i->quarantine_worker(); });
    i->threads.emplace_back([i] { i->console_worker(); });
    i->threads.emplace_back([i] { i->file_daemon_client(); });
    i->threads.emplace_back([i] { i->urgent_product(); });
    i->threads.emplace_back([i] { i->publish_now_and_then(i->publish_every); });
    i->threads.emplace_back([i] { i->quiet_moments(); });
}

void Load::stop()
{
    impl_->stopping = true;
    impl_->journal.hushed = false;
    for (auto &t : impl_->threads)
        if (t.joinable())
            t.join();
    impl_->threads.clear();
    impl_->watch_stopping = true;
    if (impl_->watcher.joinable()) {
        impl_->watcher.join();
        impl_->read_final_values();
    }
}

} // namespace soak
