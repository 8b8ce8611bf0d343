// vtlogd: receives log requests on the socket "vtlogd", acknowledges each,
// hands the messages to the plug-ins' receive hooks and queues them for the
// plug-ins' worker threads; reloads its settings when signalled through
// "/temp/UpdateSettings/vtlogd". Its own messages go to standard error; once
// it runs detached, the warnings of a reload and the news of a plug-in that
// is stuck or works again also go through its plug-ins as lines of its own
// source, where an administrator reads them.
//
// No sender waits for a plug-in that does not come back from a call, nor for
// a peer that does not read its answers, nor for the registry: the queue
// stops counting such a plug-in after a second (and at once one whose pace
// would keep senders waiting for longer than tens of milliseconds), a
// reload reads its settings while everything goes on and waits for a
// plug-in's call to return while the other plug-ins go on, a stop leaves
// such a worker behind when the stop's time is up (the process then ends
// without its destructors, which that worker could still meet), and an
// answer that the peer's socket cannot take at once drops the peer. Every
// line a plug-in did not get, every message it could not deliver, and
// every line a stop left it without knowing its fate is reported through
// the other plug-ins.
#include "daemons/vtlogd/logd.h"

#include "core/base/steady_clock.h"
#include "core/base/test_hooks.h"
#include "core/daemon/pid_file.h"
#include "core/ipc/request_owner.h"
#include "core/log/log_report.h"
#include "core/log/log_request_owner.h"
#include "core/log/log_stream_check.h"
#include "core/registry/notify_watch.h"
#include "core/settings/reload_keys.h"

// The connection's record, for the peer's credentials read at its accept.
#include "core/ipc/lipc_connection.h"

#include <vtux/daemon.h>
#include <vtux/gettext.h>
#include <vtux/install.h>
#include <vtux/lipc.h>
#include <vtux/request.h>
#include <vtux/version.h>
#include <vtux/xreg.h>

#include <libintl.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
VT_EXPORT xreg_notify_handle update_settings_notification = nullptr;
VT_EXPORT volatile sig_atomic_t _sepuku_request = 0;
VT_EXPORT int vtlogd_start(daemon_option *option);
VT_EXPORT int vtlogd_debug(daemon_option *option);
}

namespace {

// Whether the stop was asked for: the flag is written by the daemon
// framework's signal handler, so every thread reads it whole, as an atomic.
bool stop_asked()
{
    return __atomic_load_n(&_sepuku_request, __ATOMIC_ACQUIRE) != 0;
}

constexpr const char *kReloadKey = vt::kReloadVtlogd;
constexpr long long kChecksEveryMs = 100;
// "-k" waits this long for the daemon to end.
constexpr int kStopSeconds = 5;
// Of that, counted from the stop's beginning: the time the workers get to
// write what they were handed; then the time a call still running has to
// return, so that its line (and a batching plug-in's run) is counted by what
// became of it; then the time by which the plug-ins have written the
// daemon's own last lines (the stop's losses and the stop line), and the
// little more a call of theirs still running then has; the rest is for the
// daemon's own end. No plug-in is called but by a worker that the stop can
// leave behind.
constexpr std::chrono::milliseconds kWorkersStopWithin{3000};
constexpr std::chrono::milliseconds kCallsEndWithin{500};
constexpr std::chrono::milliseconds kLastLinesWithin{3750};
constexpr std::chrono::milliseconds kLastCallsEndWithin{250};
lipc_handle *g_server = nullptr;
uint32_t g_product_uid = 0; // looked up at start; root when there is none
// Standard error leads nowhere: the daemon logs its reload warnings itself.
bool g_detached = false;

bool hand_to_hooks(logger_msg_t *message, int except_reader = -1);

// The lines about the registry go to standard error like the daemon's other
// messages and, once it is detached, also through its own plug-ins.
void log_registry_line(uint32_t type, const char *text)
{
    fprintf(stderr, "%s\n", text);
    if (g_detached && logd_current != nullptr && hand_to_hooks(logd_msg_own(type, text)))
        logd_queue_wake(logd_the_queue);
}

vt::registry_link g_registry(log_registry_line);
vt::notify_watch g_reload_watch(g_registry, kReloadKey, XRNT_SUBKEYS, nullptr);

// The serialised empty tree that acknowledges a log request, built once.
struct empty_ack {
    void *bytes = nullptr;
    uint32_t length = 0;
    empty_ack()
    {
        vt::request_tree tree;
        if (requestInitRoot(vt::out(tree)) != VT_OK)
            return;
        if (requestSaveTree(tree.get(), &bytes, &length) != VT_OK) {
            bytes = nullptr;
            length = 0;
        }
    }
    ~empty_ack() { free(bytes); }
};

// The acknowledgement: an empty serialised tree for a log request, no
// payload for anything that is not one (or when even that cannot be built).
// It goes out at once or not at all: a peer that waits for its answer has
// room for these few bytes, and one whose socket is full of answers it did
// not read (hung, stopped, hostile) loses its connection when the request is
// released, instead of holding its receiver, and the line's place, for as
// long as it does not read.
void reply_to(lipc_connection *c, bool decoded)
{
    static const empty_ack ack;
    LIPC_server_send_request_reply(g_server, c, nullptr, decoded ? ack.bytes : nullptr, decoded ? ack.length : 0, 0);
}

// Held shared while a received message takes its place in the queue of the
// settings in force, exclusively while one goes to their receive hooks (one
// message at a time, as plug-ins expect of their hooks) and by a reload
// while it puts settings it has read in force. Never held across a wait for
// a peer or the registry. Every received message takes it
// shared: each thread takes a mutex of its own (on a cache line of its
// own), so that receivers do not contend for one lock word; the exclusive
// side takes them all, in order. A waiting writer holds the mutexes it has
// taken, so that a reload gets its turn between two messages however
// steadily they come.
class handover_lock {
public:
    handover_lock() = default;
    handover_lock(const handover_lock &) = delete;
    handover_lock &operator=(const handover_lock &) = delete;
    // Lockable and SharedLockable as std::shared_mutex is.
    void lock()
    {
        for (slot &s : slots_)
            s.mutex.lock();
    }
    void unlock()
    {
        for (slot &s : slots_)
            s.mutex.unlock();
    }
    void lock_shared() { mine().lock(); }
    void unlock_shared() { mine().unlock(); }

private:
    struct alignas(64) slot {
        std::mutex mutex;
    };
    // More slots than receivers: threads beyond that share one.
    static constexpr unsigned kSlots = 8;
    std::mutex &mine()
    {
        static std::atomic<unsigned> next{0};
        thread_local unsigned index = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
        return slots_[index].mutex;
    }
    slot slots_[kSlots];
};
handover_lock g_handover;

// True when a plug-in of the settings in force has a receive hook (g_handover held).
bool has_hooks()
{
    for (auto hook : logd_current->receive_hooks)
        if (hook != nullptr)
            return true;
    return false;
}

// Receiver threads beside the main loop, so that several senders are
// acknowledged at once; the main loop keeps the periodic checks.
constexpr int kExtraReceivers = 3;

// A received request: its tree, the serialised log request in it and, once
// decode() has run, that log request itself. Whether the bytes decode is
// known at once, without decoding them, so that the sender can be answered
// before the work of decoding.
struct received {
    vt::request_tree tree;
    request_blob blob{};
    bool is_log_request = false; // the payload carries a log request that decodes
    // It gives its source and kind once: only then does it make a message
    // (one without them is refused by the conversion, and with two either
    // might count), which waits for the plug-ins that take that kind.
    bool kind_known = false;
    logd_line_kind kind;
    vt::log_request_ptr request; // refers to nothing in `tree`: freed first all the same
    received(const void *payload, uint32_t length)
    {
        if (length == 0 || requestLoadTree(vt::out(tree), payload, static_cast<int32_t>(length)) != VT_OK) {
            tree.reset();
            return;
        }
        vt_log::stream_facts facts;
        is_log_request = requestGetParameter(tree.get(), REQUEST_PARAM_LOG_REQUEST, &blob, sizeof blob) == VT_OK &&
                         blob.data != nullptr && vt_log::stream_decodes(blob.data, blob.length, &facts);
        kind_known = is_log_request && facts.kind_known();
        kind = {facts.source, facts.type};
    }
    // Decodes the log request; false (and no request) when there is none or
    // memory runs out.
    bool decode()
    {
        if (is_log_request && !request &&
            liblog_request_from_stream(vt::out(request), blob.data, static_cast<int>(blob.length)) != VT_OK)
            request.reset();
        return request != nullptr;
    }
};

// Only root and the product user speak for the daemons: a line from anyone
// else carries who sent it.
bool entitled(uint32_t uid)
{
    return uid == 0 || uid == g_product_uid;
}

// The message of a log request from the peer of `c`, carrying the request's
// bytes and, for a peer not entitled to speak for the daemons, its uid and
// pid (read once, when the connection was accepted); null when the
// request does not decode, the conversion refuses it or memory runs out.
logger_msg_t *message_of(received &in, const lipc_connection *c)
{
    logger_msg_t *message = nullptr;
    if (!in.decode() ||
        logd_msg_queued(&message, in.request.get(), in.blob.data, static_cast<uint32_t>(in.blob.length)) != VT_OK)
        return nullptr;
    if (!entitled(c->peer_uid))
        logd_msg_mark_peer(message, c->peer_uid, c->peer_pid);
    return message;
}

// hand_to_hooks with g_handover held exclusively and a message made.
bool hand_to_hooks_held(logger_msg_t *message, int except_reader)
{
    for (auto hook : logd_current->receive_hooks)
        if (hook != nullptr)
            hook(message);
    std::vector<int> others;
    if (except_reader >= 0) {
        others = logd_active_readers();
        std::erase(others, except_reader);
    }
    logd_queue_lock(logd_the_queue);
    bool wake = logd_queue_push(logd_the_queue, message, except_reader >= 0 ? others : logd_active_readers());
    logd_queue_unlock(logd_the_queue);
    return wake;
}

// Offers a message (made before, or null when it could not be) to the
// receive hooks of the settings in force and queues it for every reader but
// `except_reader`; true when a waiting reader is to be woken
// (logd_queue_wake). Takes g_handover exclusively.
bool hand_to_hooks(logger_msg_t *message, int except_reader)
{
    if (message == nullptr)
        return false;
    std::lock_guard<handover_lock> alone(g_handover);
    return hand_to_hooks_held(message, except_reader);
}

// Whether the lines of the daemon's own machinery go straight to its
// plug-ins: from the detach to the stop (g_handover held to read or change it).
bool g_own_lines = false;

// A line of the daemon's own machinery (its local-IPC server's refusals and
// closings), handed to its plug-ins as its other own lines are: through its
// own socket it waited behind the very peers it is about. Non-zero when
// taken; else the line goes to the socket.
int own_machinery_line(uint32_t type, const char *text)
{
    logger_msg_t *message = logd_msg_own(type, text);
    if (message == nullptr)
        return 0;
    std::lock_guard<handover_lock> alone(g_handover);
    if (!g_own_lines) {
        logd_msg_free(message);
        return 0;
    }
    if (hand_to_hooks_held(message, -1))
        logd_queue_wake(logd_the_queue);
    return 1;
}

// Opens or closes the way of own_machinery_line.
void take_own_lines(bool take)
{
    std::lock_guard<handover_lock> alone(g_handover);
    g_own_lines = take;
}

// The place a received line takes in the queue before its sender is
// answered, so that the order of the lines is the order of the answers.
// Whatever happens in between (the answer goes out, fails, or the peer is
// gone), the place is filled with the line's message when the guard ends
// (given up when the message cannot be made), and a reader it is due for is
// woken: no reader ever waits at a place that its receiver left. A line no
// plug-in takes gets no place, and no message is made of it. Made under the
// hand-over lock (shared).
class line_place {
public:
    line_place(received &in, const lipc_connection *c) : in_(in), connection_(c)
    {
        logd_queue_lock(logd_the_queue);
        place_ = logd_queue_reserve(logd_the_queue, logd_active_readers(), in.kind);
        logd_queue_unlock(logd_the_queue);
    }
    ~line_place()
    {
        if (place_ != nullptr && logd_queue_fill(logd_the_queue, place_, message_of(in_, connection_)))
            logd_queue_wake(logd_the_queue);
    }
    line_place(const line_place &) = delete;
    line_place &operator=(const line_place &) = delete;

private:
    received &in_;
    const lipc_connection *connection_;
    queue_entry *place_ = nullptr;
};

// Returns VT_ETIMEOUT when no request came within the wait (or the queue
// stayed full through it).
core_error_code logd_receive(int wait_ms)
{
    // A full queue takes no more requests: they wait, and their senders with
    // them, until the working plug-ins have caught up (or count as stuck).
    if (!logd_queue_wait_room(logd_the_queue, std::chrono::milliseconds(wait_ms)))
        return VT_ETIMEOUT;
    lipc_connection *c = nullptr;
    void *payload = nullptr;
    uint32_t length = 0, z1 = 0, z2 = 0;
    core_error_code rc = LIPC_server_recv_request(g_server, &c, &z1, &z2, &payload, &length, wait_ms);
    if (rc != VT_OK)
        return rc;
    received in(payload, length);
    // Receive hooks see a message before its sender is answered (a plug-in
    // may act on it at once). Without any, the sender is answered as soon
    // as its line has its place in the queue; decoding the request and
    // making the message are then no longer part of its round trip.
    bool wake = false;
    {
        std::optional<line_place> place;
        if (in.kind_known) {
            bool hooked;
            {
                std::shared_lock<handover_lock> in_force(g_handover);
                hooked = has_hooks();
                if (!hooked)
                    place.emplace(in, c);
            }
            if (hooked)
                wake = hand_to_hooks(message_of(in, c));
        }
        reply_to(c, in.is_log_request);
    }
    if (wake)
        logd_queue_wake(logd_the_queue);
    LIPC_server_destroy_request(g_server, c);
    return VT_OK;
}

core_error_code logd_init()
{
    libxreg_init();
    uid_t product = vtuid(nullptr, 0);
    g_product_uid = product == static_cast<uid_t>(-1) ? 0 : static_cast<uint32_t>(product);
    auto *ctx = new logd_settings;
    if (logd_load_settings(ctx) != VT_OK) {
        logd_destroy_settings(ctx);
        delete ctx;
        return VT_EFAULT;
    }
    logd_install_settings(ctx);
    logd_current = ctx;
    logd_publish_takes(ctx);
    logd_the_queue = logd_queue_create(ctx->MsgQMaxSize, ctx->MsgQGCCycle);
    if (logd_start_plugins(true) != VT_OK) {
        xreg_del_key(vt_log::kTakesKey);
        logd_uninit_plugins();
        logd_free_threads();
        logd_destroy_settings(ctx);
        delete ctx;
        logd_current = nullptr;
        return VT_EFAULT;
    }
    return VT_OK;
}

// Puts settings read by a reload in force; the workers have ended
// (g_handover held). The readers of the plug-ins the new settings drop go
// into `removed`. True when the new plug-ins' workers are to be started.
bool put_in_force(logd_settings *fresh, std::vector<int> *removed)
{
    logd_uninit_plugins();
    logd_settings *old = logd_current;
    std::vector<int> old_readers = logd_active_readers();
    logd_free_threads();
    logd_install_settings(fresh);
    logd_current = fresh;
    logd_queue_set_limits(logd_the_queue, fresh->MsgQMaxSize, fresh->MsgQGCCycle);
    logd_destroy_settings(old);
    delete old;
    const bool started = logd_start_plugins(false) == VT_OK;
    const std::vector<int> &now = logd_active_readers();
    for (int reader : old_readers)
        if (std::find(now.begin(), now.end(), reader) == now.end())
            removed->push_back(reader);
    return started;
}

// Readies the plug-ins of the settings in force again after a reload that
// could not read new ones, calling their init once more; the workers have
// ended (g_handover held).
void keep_in_force()
{
    logd_uninit_plugins();
    logd_warn(logd_tag::warning, "%s", VT_("reloading the settings failed; the previous settings stay in force\n"));
    logd_init_again();
}

// Logs each text as a message of the daemon's own through the plug-ins of
// the settings now in force, as a received message would go: an ERROR, or
// an INFO when no entry that writes takes the daemon's errors.
void log_own_errors(const std::vector<std::string> &texts)
{
    bool wake = false;
    uint32_t type = logd_own_report_type(logd_current);
    for (const std::string &text : texts)
        wake = hand_to_hooks(logd_msg_own(type, text.c_str())) || wake;
    if (wake)
        logd_queue_wake(logd_the_queue);
}

// Why lines did not reach a plug-in, in the words of a report line (`limit`:
// the MsgQMaxSize or MsgQTTL that dropped them).
void loss_reason(logd_loss loss, uint32_t limit, char *text, size_t size)
{
    switch (loss) {
    case logd_loss::size:
        snprintf(text, size,
                 VT_("the queue held more than MsgQMaxSize (%u) lines while the plugin was not taking them"), limit);
        return;
    case logd_loss::age:
        snprintf(text, size, VT_("they waited in the queue longer than MsgQTTL (%u seconds)"), limit);
        return;
    case logd_loss::stop:
        snprintf(text, size, "%s", VT_("the daemon stopped before the plugin could take them"));
        return;
    case logd_loss::removed:
        snprintf(text, size, "%s", VT_("a reload removed the plugin before it had taken them"));
        return;
    }
}

// The line that tells of a report, and its kind of message.
uint32_t report_text(const logd_plugin_report &r, char *text, size_t size)
{
    const char *name = r.plugin.c_str();
    auto count = static_cast<unsigned long long>(r.count);
    char why[256];
    switch (r.news) {
    case logd_news::stuck:
        snprintf(text, size,
                 VT_("plugin '%s' is stuck: one of its calls has taken more than a second; the other "
                     "plugins go on, and its lines wait in the queue until MsgQMaxSize or MsgQTTL drops them"),
                 name);
        return LOG_MSG_ERROR;
    case logd_news::works_again:
        snprintf(text, size, VT_("plugin '%s' works again"), name);
        return LOG_MSG_INFO;
    case logd_news::behind:
        snprintf(text, size,
                 VT_("plugin '%s' falls behind: it takes its lines more slowly than they come (senders "
                     "waited %lld ms for it); the other plugins go on, and its lines wait in the queue until "
                     "MsgQMaxSize or MsgQTTL drops them"),
                 name, static_cast<long long>(r.waited.count()));
        return LOG_MSG_ERROR;
    case logd_news::keeps_pace:
        snprintf(text, size, VT_("plugin '%s' keeps pace again"), name);
        return LOG_MSG_INFO;
    case logd_news::lost:
        loss_reason(r.loss, r.limit, why, sizeof why);
        snprintf(text, size, VT_("plugin '%s' lost %llu line(s): %s"), name,
                 static_cast<unsigned long long>(vt::hook::lost_lines_reported(r.count)), why);
        return LOG_MSG_ERROR;
    case logd_news::undelivered:
        snprintf(text, size, VT_("plugin '%s' could not deliver %llu line(s): %s"), name, count, r.reason.c_str());
        return LOG_MSG_ERROR;
    case logd_news::fate_unknown:
        snprintf(text, size,
                 VT_("plugin '%s' was handed %llu line(s) whose fate is unknown: the daemon stopped while the "
                     "plugin was still handling them"),
                 name, count);
        return LOG_MSG_ERROR;
    }
    return LOG_MSG_ERROR;
}

// Logs what the queue found about the plug-ins: on standard error and, once
// detached, through the other plug-ins as lines of the daemon's own (a line
// about a plug-in that is slow to write it could keep it stuck).
void log_plugin_reports(const std::vector<logd_plugin_report> &reports)
{
    bool wake = false;
    for (const logd_plugin_report &r : reports) {
        char text[768];
        uint32_t type = report_text(r, text, sizeof text);
        fprintf(stderr, "%s\n", text);
        if (g_detached)
            wake = hand_to_hooks(logd_msg_own(type, text), r.reader) || wake;
    }
    if (wake)
        logd_queue_wake(logd_the_queue);
}

// The same at the final stop, when no receiver runs any more: the lines go
// to standard error and into the queue for the plug-ins whose workers
// ended, whose workers then hand them over as the stop's last lines (no
// receive hook is called: it would be a plug-in's call on this thread,
// which nothing bounds). Without a plug-in left to write them (`none`),
// standard error alone tells them.
void queue_stop_reports(const std::vector<logd_plugin_report> &reports, bool none = false)
{
    const std::vector<int> readers = none ? std::vector<int>{} : logd_readers_of_ended_workers();
    for (const logd_plugin_report &r : reports) {
        char text[768];
        uint32_t type = report_text(r, text, sizeof text);
        fprintf(stderr, "%s\n", text);
        if (!g_detached || readers.empty())
            continue;
        logger_msg_t *own = logd_msg_own(type, text);
        if (own == nullptr)
            continue;
        std::vector<int> others = readers;
        std::erase(others, r.reader);
        logd_queue_lock(logd_the_queue);
        logd_queue_push(logd_the_queue, own, others);
        logd_queue_unlock(logd_the_queue);
    }
}

// The queue's size, age and stuck checks, with what they found logged.
void check_queue()
{
    logd_queue_trim_size(logd_the_queue);
    logd_queue_expire(logd_the_queue, logd_current->MsgQTTL);
    logd_queue_free_idle(logd_the_queue);
    log_plugin_reports(logd_queue_watch(logd_the_queue));
}

// A reload asked for and not done yet, and the plug-in it was last said to
// wait for.
bool g_reload_pending = false;
std::string g_reload_waits_for;

// The settings a pending reload read, the result of reading them and the
// warnings that gave, kept until they are put in force (or a later reload
// asks for them to be read again).
struct read_settings {
    logd_settings *context = nullptr;
    core_error_code rc = VT_OK;
    std::vector<std::string> warnings;
    read_settings() = default;
    read_settings(const read_settings &) = delete;
    read_settings &operator=(const read_settings &) = delete;
    ~read_settings() { discard(); }
    void discard()
    {
        if (context == nullptr)
            return;
        logd_destroy_settings(context);
        delete context;
        context = nullptr;
    }
    // Reads them from the registry (nothing else waits meanwhile).
    void read()
    {
        discard();
        context = new logd_settings;
        logd_gather_warnings();
        rc = logd_load_settings(context);
        warnings = logd_gathered_warnings();
        if (rc != VT_OK)
            discard();
    }
};
std::optional<read_settings> g_read;

// A reload pauses every worker at the end of its current call, so it is
// tried only while no plug-in has been inside one call for longer than
// this, and given up (the workers go on) when they have not all paused
// within it.
constexpr std::chrono::milliseconds kPauseWithin{500};

// Carries out a pending reload once no plug-in is inside a long call: a
// plug-in is replaced only when its own call has returned, and until then
// every worker goes on. The settings are read first, while every worker
// goes on and senders are answered; only putting them in force holds
// senders back, for as long as the plug-ins' init and uninit take.
void try_reload()
{
    if (const plugin_thread_t *busy = logd_plugin_in_call_longer_than(kPauseWithin)) {
        const char *name = busy->iface->name != nullptr ? busy->iface->name : "";
        if (g_reload_waits_for != name) {
            g_reload_waits_for = name;
            char text[512];
            snprintf(text, sizeof text,
                     VT_("the reload waits for plugin '%s', which is inside a call; the other plugins go on"), name);
            fprintf(stderr, "%s\n", text);
            if (g_detached && hand_to_hooks(logd_msg_own(LOG_MSG_INFO, text), busy->reader))
                logd_queue_wake(logd_the_queue);
        }
        return;
    }
    if (!g_read) {
        g_read.emplace();
        g_read->read();
    }
    if (!logd_pause_workers(kPauseWithin, [] { return !stop_asked(); }))
        return;
    logd_gather_warnings();
    std::vector<int> removed;
    const bool fresh = g_read->context != nullptr;
    // Paused between calls, the workers end at once and leave what they
    // hold to the next workers of their readers. Ending them and starting
    // the next ones waits for threads to be scheduled, which on a busy
    // machine takes a while: it is done while receivers go on queueing.
    logd_stop_threads();
    bool start = true;
    {
        std::lock_guard<handover_lock> alone(g_handover);
        if (fresh)
            start = put_in_force(std::exchange(g_read->context, nullptr), &removed);
        else
            keep_in_force();
    }
    if (start)
        logd_start_threads(false);
    // What a plug-in that the new settings drop had still to take counts as
    // lost.
    for (int reader : removed)
        logd_release_reader(reader);
    if (fresh)
        logd_publish_takes(logd_current);
    std::vector<std::string> warnings = std::move(g_read->warnings);
    for (std::string &w : logd_gathered_warnings())
        warnings.push_back(std::move(w));
    g_read.reset();
    if (g_detached)
        log_own_errors(warnings);
    g_reload_pending = false;
    g_reload_waits_for.clear();
}

// Polls the reload key's notification (placing it again after a loss of the
// registry) and publishes its handle; true when a reload was asked for.
bool reload_asked()
{
    bool fired = g_reload_watch.poll(0) == vt::notify_watch::poll_result::fired;
    update_settings_notification = g_reload_watch.handle();
    return fired;
}

// Starts the plug-in threads, the reload watch and the socket; a failure is
// told on standard error, which is still the launcher's before detaching.
int logd_open()
{
    if (logd_start_threads(false) != VT_OK) {
        fputs("Error: failed to start the logger's threads\n", stderr);
        return static_cast<int>(VT_EFAULT);
    }
    // Watched before the socket answers: a reload asked for as soon as the
    // daemon is up must not fall between its start and its first check.
    g_reload_watch.place();
    update_settings_notification = g_reload_watch.handle();
    if (LIPC_server_init(&g_server, "vtlogd") != VT_OK || LIPC_server_start(g_server) != VT_OK) {
        fprintf(stderr, "Error: failed to create the socket \"%s\"\n", daemon_sockpath2("vtlogd"));
        return static_cast<int>(VT_EFAULT);
    }
    return 0;
}

// Serves the socket opened by logd_open until the daemon is asked to end.
int logd_loop()
{
    int status = 0;
    int64_t last_checks = 0;
    std::vector<std::thread> receivers;
    for (int i = 0; i < kExtraReceivers; i++)
        receivers.emplace_back([] {
            while (!stop_asked())
                logd_receive(100);
        });
    while (!stop_asked()) {
        status = static_cast<int>(logd_receive(static_cast<int>(kChecksEveryMs)));
        // The queue checks and the registry poll cost a registry round trip;
        // under load they run every 100 ms instead of after every message,
        // so that acknowledging a request stays one local round trip.
        int64_t now = vt_steady::now_ns();
        if (static_cast<core_error_code>(status) == VT_OK && now - last_checks < kChecksEveryMs * 1'000'000)
            continue;
        last_checks = now;
        check_queue();
        if (reload_asked()) {
            g_reload_pending = true;
            g_read.reset(); // read again: they changed since
        }
        if (g_reload_pending)
            try_reload();
        status = update_settings_notification != nullptr ? 0 : XREG_ECONNLOST;
    }
    auto stop_began = vt_steady::clock::now();
    // The settings and the queue go with the stop.
    take_own_lines(false);
    for (std::thread &t : receivers)
        t.join();
    LIPC_server_stop(g_server);
    LIPC_server_uninit(g_server);
    g_server = nullptr;
    // Without a logger the clients send everything again (to the watchdog).
    xreg_del_key(vt_log::kTakesKey);
    logd_stop_threads(
        true, [stop_began] { return vt_steady::clock::now() - stop_began < kWorkersStopWithin; }, kCallsEndWithin);
    // What a plug-in has not got by now it never gets; that is told, like
    // every loss not told yet, before the stop line.
    for (int reader : logd_active_readers())
        logd_queue_drop_reader(logd_the_queue, reader, logd_loss::stop);
    queue_stop_reports(logd_queue_watch(logd_the_queue, true));
    bool ended = logd_say_stopped([stop_began] { return vt_steady::clock::now() - stop_began < kLastLinesWithin; },
                                  kLastCallsEndWithin);
    // What the last lines left untold (a plug-in whose file hung at its stop
    // line) has no plug-in left to write it.
    queue_stop_reports(logd_queue_watch(logd_the_queue, true), true);
    logd_stop_plugins();
    // A worker left inside a plug-in may come back into its plug-in, the
    // settings and the queue at any moment: they stay.
    if (ended) {
        logd_destroy_settings(logd_current);
        delete logd_current;
        logd_current = nullptr;
    }
    g_read.reset();
    g_reload_watch.cancel();
    update_settings_notification = nullptr;
    if (ended) {
        logd_queue_destroy(logd_the_queue);
        logd_the_queue = nullptr;
    }
    libxreg_uninit();
    return status;
}

} // namespace

extern "C" {

int vtlogd_start(daemon_option *)
{
    daemon_set_notification_var(&_sepuku_request);
    core_error_code rc = logd_init();
    if (rc != VT_OK)
        return static_cast<int>(rc);
    // The socket is made before detaching, so that a start that cannot make
    // it fails with its reason instead of reporting success and vanishing.
    if (int opened = logd_open(); opened != 0)
        return opened;
    daemon_detach();
    g_detached = true;
    take_own_lines(true);
    liblogng_set_report_sink(own_machinery_line);
    // Told on the launcher's terminal already; now where the log is read.
    log_own_errors(logd_current->entry_faults);
    return logd_loop();
}

int vtlogd_debug(daemon_option *)
{
    // Before the socket: beside a running instance it would take it over.
    if (int taken = vt::take_pid_file(getpid()); taken != 0)
        return taken;
    daemon_set_notification_var(&_sepuku_request);
    daemon_catch_keyboard();
    core_error_code rc = logd_init();
    if (rc != VT_OK)
        return static_cast<int>(rc);
    if (int opened = logd_open(); opened != 0)
        return opened;
    return logd_loop();
}

} // extern "C"

int vtlogd_main(int argc, char **argv)
{
    // The lines of its own machinery (refused connections) carry its name.
    liblogng_set_source(LOG_SRC_VTLOGD);
    setlocale(LC_ALL, "");
    bindtextdomain("vtcommon", "/usr/share/Vantrel/locale");
    textdomain("vtcommon");
    char pid_file[4096];
    snprintf(pid_file, sizeof pid_file, "%s", daemon_sockpath2("vtlogd.pid"));
    if (daemon_init(argc, argv, "Vantrel Logger Daemon", pid_file, 1) != VT_OK) {
        fputs(VT_("Daemon initialisation failed\n"), stderr);
        return 0;
    }
    daemon_set_stop_timeout(kStopSeconds);
    daemon_set_version_info(&VTUX_VERSION.info);
    daemon_add_option("-s;--start", VT_("Create a daemon process"), vtlogd_start, 1);
    daemon_add_option("-k;--stop", VT_("Stop the daemon process"), nullptr, 4);
    daemon_add_option("-d;--debug", VT_("Start the process in debug mode"), vtlogd_debug, 16);
    daemon_add_option("-h;--help", VT_("Show this help"), nullptr, 128);
    daemon_add_option("-V;--version", VT_("Print version information"), nullptr, 2);
    int status = daemon_run();
    daemon_uninit();
    // A worker left inside a plug-in's call could meet the destructors that
    // ending normally runs (the plug-ins' own among them).
    if (logd_workers_left_behind()) {
        fflush(nullptr);
        _exit(status);
    }
    return status;
}

int main(int argc, char **argv)
{
    return vtlogd_main(argc, argv);
}
