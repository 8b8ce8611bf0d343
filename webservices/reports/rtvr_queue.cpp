// The virus-report queue behind vtrtvr_*: callers only append a copy of
// their text to the incoming list under the queue's mutex and signal its
// event, so a stalled or refusing report server never blocks them. One
// sender thread per queue owns everything else: it merges equal texts
// (32-bit hash first, then the text) into pending entries with a count, and
// sends the pending entries through the process-wide web-services object
// at the configured interval, or after five minutes once a thousand reports
// wait. Entries still pending when the queue closes are kept in a gzip spool
// below the installation and handed in again by the next queue of the same
// kind. Time is read and slept through the clock seam.
#include "core/base/clock.h"
#include "core/base/ownership.h"
#include "core/base/replace_file.h"
#include "core/text/install_path.h"
#include "webservices/reports/rtvr_replay_limit.h"

#include <vtux/checksum.h>
#include <vtux/errors.h>
#include <vtux/sync.h>
#include <vtux/util.h>
#include <vtux/vthttp.h>
#include <vtux/wslib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>

namespace {

// A pending list never holds more distinct texts.
constexpr int kMaxPending = 10000;
// Pause after each report sent, so that a pass does not flood the server.
constexpr unsigned kPauseMs = 5000;
// Early sends: this many reports waiting, and this long since the last pass.
constexpr int kManyReports = 1000;
constexpr time_t kEarlySeconds = 300;
// Fields of a spool record, their terminating zero included.
constexpr size_t kMaxSpoolText = 1024;
constexpr size_t kMaxSpoolNumber = 32;
// A spool is only ever what one queue left pending; counts beyond these are
// damage, and replaying them would keep the new queue busy for nothing.
constexpr long kMaxReplayCount = kMaxPending;
constexpr long kMaxReplayTotal = 10L * kMaxPending;
std::atomic<long> g_replay_limit{kMaxReplayTotal};
std::atomic<bool> g_sender_thread{true};

struct Entry {
    std::string text;
    uint32_t hash = 0;
    int count = 1;
    int value = 0;
};

std::string spool_dir()
{
    return vt::install_path() + "/var/lib/http";
}

std::string spool_path(int kind)
{
    return spool_dir() + "/rtvr" + std::to_string(kind) + ".dat";
}

// Reads one zero-terminated field of at most max - 1 bytes; the rest of a
// longer field is skipped. False at the end of the data.
bool read_field(gzFile in, size_t max, std::string &out)
{
    out.clear();
    for (;;) {
        int c = gzgetc(in);
        if (c < 0)
            return !out.empty();
        if (c == 0)
            return true;
        if (out.size() < max - 1)
            out += static_cast<char>(c);
    }
}

// A decimal text: its value, and whether characters followed the digits.
long parse_decimal(const std::string &text, bool *trailing)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    *trailing = end == nullptr || *end != '\0';
    if (errno == ERANGE)
        v = v < 0 ? LONG_MIN : LONG_MAX;
    return v;
}

} // namespace

struct vtrtvr_queue {
    std::string server;
    int interval = 0;
    int kind = 0;
    std::deque<Entry> incoming;
    std::list<Entry> pending;
    std::unordered_multimap<uint32_t, std::list<Entry>::iterator> by_hash;
    std::thread sender;
    std::mutex mutex; // guards incoming
    vtevent event{};
    bool event_made = false;
    std::atomic<int> stop{0};
    // A request of this queue runs: only then does closing stop the
    // service, so that a stop never lingers for another queue's next send.
    std::mutex send_mutex;
    bool sending = false;
    int total = 0;
    int pending_count = 0;
    int failed = 0;

    void Drain();
    // One request of the service; false when it failed or the queue stops.
    bool Perform();
    // Ends a running request of this queue.
    void StopRequest();
    bool Due(time_t now, time_t last) const;
    void SendPass();
    void Discard(std::list<Entry>::iterator from);
    void Erase(std::list<Entry>::iterator it);
    void Run();
    void Replay();
    void Save();
};

void vtrtvr_queue::Drain()
{
    for (;;) {
        Entry e;
        {
            std::lock_guard lock(mutex);
            if (incoming.empty())
                return;
            e = std::move(incoming.front());
            incoming.pop_front();
        }
        e.hash = BJ_hash(e.text.c_str(), static_cast<int>(e.text.size()));
        e.count = 1;
        ++total;
        bool merged = false;
        auto range = by_hash.equal_range(e.hash);
        for (auto it = range.first; it != range.second && !merged; ++it) {
            if (it->second->text == e.text) {
                ++it->second->count;
                merged = true;
            }
        }
        if (merged || pending_count > kMaxPending - 1)
            continue;
        uint32_t hash = e.hash;
        pending.push_back(std::move(e));
        by_hash.emplace(hash, std::prev(pending.end()));
        ++pending_count;
    }
}

bool vtrtvr_queue::Due(time_t now, time_t last) const
{
    time_t elapsed = now - last;
    return (elapsed >= static_cast<time_t>(interval) * 3600 && (total > 0 || failed)) ||
           (elapsed >= kEarlySeconds && total >= kManyReports);
}

void vtrtvr_queue::Erase(std::list<Entry>::iterator it)
{
    auto range = by_hash.equal_range(it->hash);
    for (auto h = range.first; h != range.second; ++h) {
        if (h->second == it) {
            by_hash.erase(h);
            break;
        }
    }
    total -= it->count;
    --pending_count;
    pending.erase(it);
}

void vtrtvr_queue::Discard(std::list<Entry>::iterator from)
{
    while (from != pending.end())
        Erase(from++);
}

bool vtrtvr_queue::Perform()
{
    {
        std::lock_guard lock(send_mutex);
        if (stop)
            return false;
        sending = true;
    }
    bool ok = vthttp_perform(WSLIB_SRV_Rtvr) == 0;
    std::lock_guard lock(send_mutex);
    sending = false;
    return ok;
}

void vtrtvr_queue::StopRequest()
{
    std::lock_guard lock(send_mutex);
    stop = 1;
    if (sending)
        vthttp_stop(WSLIB_SRV_Rtvr);
}

void vtrtvr_queue::SendPass()
{
    if (vthttp_set_option(WSRTVR_OPT_Server, server.c_str()) != 0)
        return;
    const int total_seen = total;
    for (auto it = pending.begin(); it != pending.end();) {
        WSRtvrReport report{sizeof(WSRtvrReport), kind != 0 ? 9u : 5u, static_cast<uint32_t>(it->count),
                            static_cast<uint32_t>(total_seen), it->text.c_str(), it->value};
        if (vthttp_set_option(WSRTVR_OPT_Report, &report) != 0) {
            Discard(it);
            return;
        }
        if (!Perform()) {
            failed = 1;
            // Stopped: what was not sent yet is spooled by the closing queue.
            if (!stop)
                Discard(it);
            return;
        }
        failed = 0;
        for (unsigned slept = 0; slept < kPauseMs && !stop; slept += 100)
            vt_clock::sleep_ms(100);
        Erase(it++);
        // A stop keeps what was not sent yet: the closing queue spools it.
        if (stop)
            return;
    }
}

void vtrtvr_queue::Run()
{
    time_t last = vt_clock::now();
    while (!stop) {
        vtevent_wait_single(&event, static_cast<int>(vt_clock::wait_ms(1000)));
        Drain();
        time_t now = vt_clock::now();
        if (!stop && Due(now, last)) {
            SendPass();
            last = now;
        }
    }
}

// Hands the spooled reports in again; the file stays until the queue closes.
void vtrtvr_queue::Replay()
{
    gzFile in = gzopen(spool_path(kind).c_str(), "rb");
    if (in == nullptr)
        return;
    long replayed = 0;
    const long limit = g_replay_limit.load();
    std::string text, count_text, value_text;
    while (read_field(in, kMaxSpoolText, text) && !text.empty() && read_field(in, kMaxSpoolNumber, count_text) &&
           !count_text.empty() && read_field(in, kMaxSpoolNumber, value_text) && !value_text.empty()) {
        bool trailing = false;
        long count = parse_decimal(count_text, &trailing);
        if (trailing)
            count = 1;
        long value = parse_decimal(value_text, &trailing);
        if (trailing || value < INT_MIN || value > INT_MAX)
            value = 0;
        if (count > kMaxReplayCount)
            count = kMaxReplayCount;
        for (long i = 0; i < count && replayed < limit; ++i, ++replayed)
            if (vtrtvr_send_report(this, text.c_str(), static_cast<int>(value)) != 0)
                break;
    }
    gzclose(in);
}

// Writes the pending entries to a temporary file renamed over the spool.
void vtrtvr_queue::Save()
{
    std::string dir = spool_dir();
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return;
    vt::replacement_file file(spool_path(kind));
    if (!file.valid())
        return;
    // The gzip writer closes a descriptor of its own.
    vt::unique_fd gz_fd(dup(file.fd()));
    bool ok = gz_fd.valid();
    gzFile out = gz_fd ? gzdopen(gz_fd.get(), "wb9") : nullptr;
    if (out != nullptr)
        gz_fd.release();
    ok = ok && out != nullptr;
    for (auto it = pending.begin(); ok && it != pending.end(); ++it) {
        char field[kMaxSpoolText];
        for (const std::string &text :
             {it->text.substr(0, kMaxSpoolText - 1), std::to_string(it->count), std::to_string(it->value)}) {
            memset(field, 0, sizeof field);
            memcpy(field, text.data(), text.size());
            if (gzwrite(out, field, static_cast<unsigned>(text.size() + 1)) != static_cast<int>(text.size() + 1))
                ok = false;
        }
    }
    if (out != nullptr && gzclose(out) != Z_OK)
        ok = false;
    if (ok)
        file.commit(0640);
}

long vt_ws::set_rtvr_replay_limit(long limit)
{
    return g_replay_limit.exchange(limit > 0 ? limit : kMaxReplayTotal);
}

bool vt_ws::set_rtvr_sender_thread(bool on)
{
    return g_sender_thread.exchange(on);
}

extern "C" {

vtrtvr_queue *vtrtvr_init(const char *server, int kind, int interval_hours)
{
    vt_set_last_error(VT_OK, nullptr);
    if (server == nullptr) {
        vt_set_last_error(VT_EINVAL, nullptr);
        return nullptr;
    }
    if (vthttp_init() != 0)
        return nullptr;
    auto *q = new (std::nothrow) vtrtvr_queue;
    if (q == nullptr) {
        vt_set_last_error(VT_ESYSTEM, nullptr);
        vthttp_uninit();
        return nullptr;
    }
    try {
        q->server = server;
        q->kind = kind;
        q->interval = interval_hours;
        q->event_made = __vtevent_init(&q->event, nullptr) == 0;
        if (!q->event_made)
            throw std::bad_alloc();
        if (g_sender_thread)
            q->sender = std::thread([q] { q->Run(); });
    } catch (...) {
        vt_set_last_error(VT_ENOMEM, nullptr);
        if (q->event_made)
            vtevent_uninit(&q->event);
        delete q;
        vthttp_uninit();
        return nullptr;
    }
    q->Replay();
    return q;
}

int vtrtvr_send_report(vtrtvr_queue *queue, const char *text, int value)
{
    if (queue == nullptr || text == nullptr) {
        vt_set_last_error(VT_EINVAL, nullptr);
        return -1;
    }
    try {
        Entry e;
        e.text = text;
        e.value = value;
        std::lock_guard lock(queue->mutex);
        queue->incoming.push_back(std::move(e));
    } catch (const std::bad_alloc &) {
        vt_set_last_error(VT_ENOMEM, nullptr);
        return -1;
    }
    vtevent_set(&queue->event);
    return 0;
}

void vtrtvr_uninit(vtrtvr_queue *queue)
{
    if (queue == nullptr)
        return;
    queue->StopRequest();
    vtevent_set(&queue->event);
    if (queue->sender.joinable())
        queue->sender.join();
    // Reports handed in after the sender's last look are kept as well.
    queue->Drain();
    queue->Save();
    vtevent_uninit(&queue->event);
    delete queue;
    vthttp_uninit();
}

} // extern "C"
