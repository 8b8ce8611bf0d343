// Internals of the logger daemon shared by its sources and tests.
#pragma once

#include <vtux/export.h>
#include <vtux/liblog.h>
#include <vtux/logger_plugin.h>

#include "core/base/ownership.h"
#include "core/log/log_takes.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// ---- messages (logd_msg.cpp)

// A new logger message from a received log request; VT_OK or the error.
core_error_code logd_msg_from_request(logger_msg_t **out, liblog_request *request);
// A new message to queue, from a received log request and its `length`
// bytes, which it keeps; made in the calling thread's region of
// logd_region.h. VT_OK or the error.
core_error_code logd_msg_queued(logger_msg_t **out, liblog_request *request, const void *bytes, uint32_t length);
// A deep copy of a message; VT_OK or VT_ENOMEM.
int logd_msg_dup(logger_msg_t **copy, const logger_msg_t *message);
// Frees a message with everything it holds (null is ignored).
void logd_msg_free(logger_msg_t *message);
// A new message from the serialised log request bytes; VT_OK or the error.
int logd_msg_from_stream(logger_msg_t **message, const void *bytes, uint32_t length);
// The name of a message source ("VTSCAND", ...) for the log lines.
const char *logd_source_name(uint32_t source);
// Names the message's source with the peer beside it ("VTSCAND (uid 1000,
// pid 42)"), for a peer that is not entitled to speak for that source; false
// when memory runs out (the message keeps its plain name).
bool logd_msg_mark_peer(logger_msg_t *message, uint32_t uid, uint32_t pid);

// The message manager and the template variables that plug-ins reach by name.
extern "C" {
VT_EXPORT extern const logger_msgmgr_t __msgmgr;
VT_EXPORT int plugin_populate_vars(logger_msg_t *message, pctx *context);
}

// Makes a message of the daemon's own (source VTLOGD) with one text, as a
// received INFO, ERROR or DEBUG message would be made; null when memory runs out.
logger_msg_t *logd_msg_own(uint32_t type, const char *text);

// ---- the daemon's own warnings (logd_warn.cpp)

// The tag that opens a text of the daemon's own on standard error: its
// kind there, where a log line gives its level instead.
enum class logd_tag { none, warning, error };

// Prints a warning or error of the daemon's to standard error after its
// tag ("WARNING: ", "ERROR: ", or none); while warnings are gathered its
// text is kept too, without the tag and its line end.
void logd_warn(logd_tag tag, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Starts gathering the texts of logd_warn (dropping any gathered before).
void logd_gather_warnings();
// Stops gathering; the texts gathered, in order.
std::vector<std::string> logd_gathered_warnings();

// ---- configurations and lists (logd_cfg.cpp)

// The configuration and list managers, and the configuration of no entry.
extern "C" {
VT_EXPORT extern const logger_cfgmgr_t logger_cfgmgr;
VT_EXPORT extern const logger_lstmgr_t logger_lstmgr;
VT_EXPORT extern logger_config_t empty_config;
}
// Owns a list from logger_lstmgr.lst_new.
inline void logd_list_free(logger_list_t *list)
{
    logger_lstmgr.lst_free(list);
}
using logd_list_ptr = vt::c_ptr<logger_list_t, logd_list_free>;

// Value texts of the option types; false when invalid.
bool logd_parse_interval(const char *text, int64_t *seconds);
bool logd_parse_size(const char *text, int64_t *bytes);
bool logd_parse_bool(const char *text, int64_t *value);
// A compiled text template (free with logd_template_free); null when it
// does not compile.
logger_template_t *logd_template_compile(const char *text);
void logd_template_free(logger_template_t *t);

// ---- settings (logd_settings.cpp)

// One loaded plug-in of a settings context.
struct logd_plugin {
    void *library = nullptr;
    logger_plugin_interface_t *iface = nullptr;
    // What this context hands over to the plug-in (set on the record when the
    // context is installed).
    std::vector<logger_config_t *> configs;
    std::vector<uintptr_t> slots;
    logger_config_t *global_loaded = nullptr;
    std::vector<logger_config_t *> extra_loaded; // per entry of extra_configs
    logger_plugin_batch_t batch = nullptr;       // its optional logger_plugin_batch
    logger_plugin_undelivered_t undelivered = nullptr; // its optional logger_plugin_undelivered
};

// One message selection: the kinds and sources it takes, and the plug-in
// configurations that serve it.
struct msg_spec {
    std::string name;
    uint32_t kind_mask = 0;
    uint32_t source_mask = 0;
    std::vector<logger_config_t *> configs; // per plug-in position, or null
    // Per plug-in position: the entry's part of that plug-in lacks a key it
    // needs, so that it writes nothing even where its configuration loaded.
    std::vector<bool> lacking;
};

// One settings context: queue limits, plug-ins and message selections.
struct logd_settings {
    pthread_mutex_t mutex;
    uint32_t MsgQMaxSize = 0;
    uint32_t MsgQTTL = 0;
    uint32_t MsgQGCCycle = 0;
    std::string base_path;
    std::vector<std::string> plugin_names; // loaded plug-ins, in order
    std::vector<logd_plugin> plugins;
    std::vector<void (*)(logger_msg_t *)> receive_hooks;
    std::vector<msg_spec> specs;
    // The lines telling of each entry in use that lacks a key it needs
    // (core/settings/entry_needs.h), as logged.
    std::vector<std::string> entry_faults;
    logd_settings() { pthread_mutex_init(&mutex, nullptr); }
    ~logd_settings() { pthread_mutex_destroy(&mutex); }
};

// Loads the settings, plug-ins and selections into a new context; VT_OK or
// the error (VT_EINCOMPLETECONFIG for missing settings).
core_error_code logd_load_settings(logd_settings *context);
// The kind of the daemon's own lines about its settings: ERROR when an
// entry that writes takes the daemon's ERROR lines, else INFO when one
// takes its INFO lines (an administrator whose only error entry lacks its
// file still reads why), else ERROR.
uint32_t logd_own_report_type(const logd_settings *context);
// Unloads the context's plug-ins and frees what it holds.
void logd_destroy_settings(logd_settings *context);
// Points every plug-in record's daemon-filled words at this context.
void logd_install_settings(logd_settings *context);
// The (source mask, kind mask) pairs that the context's configurations take;
// one pair that takes everything when a plug-in's receive hook reads every message.
std::vector<vt_log::take> logd_takes(const logd_settings *context);
// Publishes them for the logging clients (vt_log::kTakesKey); VT_OK or VT_EUNKNOWN.
core_error_code logd_publish_takes(const logd_settings *context);
// Loads the plug-in "<folder>/<name>.so" through the gate of what runs
// (core/product/trusted_object.h) and checks its interface (`force`: even
// when its version differs). VT_OK; VT_EFAULT when it is missing or cannot
// be used (it is left out); VT_EACCESS, logged with the keys that name it,
// when the gate refuses it (the settings that name it must not load).
core_error_code logd_load_plugin(const std::string &folder, const std::string &name, bool force, logd_plugin *out);
// The kind and source masks a selection's name stands for (both 0 for a
// name the daemon ignores).
void logd_parse_msg_spec(const char *name, uint32_t *kind_mask, uint32_t *source_mask);

// ---- the queue (logd_queue*.cpp; what its parts uphold together is in
// logd_queue_internal.h)

// The message queue that every plug-in thread reads from its own place.
struct logd_queue;
// One place in the queue.
struct queue_entry;
// A new queue of at most `maximum` messages, trimmed at most once per
// `cycle` seconds; destroy frees it with what it holds.
logd_queue *logd_queue_create(uint32_t maximum, uint32_t cycle);
void logd_queue_destroy(logd_queue *queue);
// The reader number of that name (a new reader starts after what is
// queued); -1 when memory runs out.
int logd_queue_add_reader(logd_queue *queue, const char *name);
void logd_queue_lock(logd_queue *queue);
// Lets the lock go, then frees the message of the caller's that a
// reservation made under it found come home.
void logd_queue_unlock(logd_queue *queue);
// The source and kind of a line, known before its message is made.
struct logd_line_kind {
    uint32_t source = 0;
    uint32_t type = 0;
};
// The caller holds the queue's lock; the message (the queue's from now on)
// waits for those of `readers` whose plug-ins take its kind (every one
// whose takes are not set). A reader that waits for messages is woken by
// logd_queue_wake once as many came as it waits for; true when that is due.
bool logd_queue_push(logd_queue *queue, logger_msg_t *message, const std::vector<int> &readers);
// The same in two steps, for a message still being prepared: reserve (the
// caller holds the lock) appends the place of a line of `kind`, which
// readers do not pass until it is filled, and gives null when none of
// `readers` takes that kind (then nothing is to be filled); fill (the
// caller does not hold the lock) puts the message there (null gives the
// place up) and tells, as push does, whether readers are to be woken. Every
// place reserved must be filled or given up, with a message of its kind.
queue_entry *logd_queue_reserve(logd_queue *queue, const std::vector<int> &readers, logd_line_kind kind);
bool logd_queue_fill(logd_queue *queue, queue_entry *place, logger_msg_t *message);
// Wakes the readers that messages were pushed for since they last waited;
// called without the queue's lock, after the sender was answered, so that
// the wake-up is not part of the sender's round trip.
void logd_queue_wake(logd_queue *queue);
// `on`: wakes every reader waiting for lines at once, and keeps readers
// from waiting again (a stop or a reload is under way) until it is called
// with false.
void logd_queue_interrupt(logd_queue *queue, bool on);
// The reader's next message, waiting up to `microseconds` (of the steady
// clock); VT_OK, a time-out (also when interrupted), or VT_EINVAL for an
// unknown reader.
core_error_code logd_queue_pop(logd_queue *queue, int reader, logger_msg_t **message, long microseconds);
// Hands back messages the reader took and is done with (the array's
// pointers are then no longer the caller's): a message the queue gave away
// goes home to the thread that queued it, to be freed there at its next
// reservation; a copy is freed at once.
void logd_queue_give_back(logd_queue *queue, int reader, logger_msg_t **messages, size_t count);
// Waits until `lines` more messages were pushed, `wait` has passed or the
// queue is interrupted.
void logd_queue_gather(logd_queue *queue, int reader, unsigned lines, std::chrono::microseconds wait);
// Up to `most` of the reader's next messages into `messages` (`count` of
// them), without waiting; VT_OK, VT_ETIMEOUT when there are none, VT_EINVAL
// for an unknown reader, or the error of a copy (the messages before it are
// in `messages`; the reader has passed the one that failed).
core_error_code logd_queue_take(logd_queue *queue, int reader, logger_msg_t **messages, size_t most, size_t *count);
// Once more than a cycle has passed since it last did, drops the oldest
// messages beyond the maximum, stopping at the first that a working
// plug-in has still to take; each is counted lost for its readers.
void logd_queue_trim_size(logd_queue *queue);
// Sets the maximum and the cycle (a reload's MsgQMaxSize and MsgQGCCycle);
// the next size check comes a cycle after the last one.
void logd_queue_set_limits(logd_queue *queue, uint32_t maximum, uint32_t cycle);
// Drops messages queued more than `age` seconds ago, counted lost for their
// readers.
void logd_queue_expire(logd_queue *queue, uint32_t age);
// Frees what came home to threads that queued nothing since the last call,
// and of what came home to the others all but about as many as they queued
// since; keeps no more spare places than the queue held at its fullest
// since (once per pass of the main loop).
void logd_queue_free_idle(logd_queue *queue);
// Whether the reader's backlog holds receivers back (its worker runs).
void logd_queue_pace(logd_queue *queue, int reader, bool pacing);

// The messages the reader's plug-in takes (its configurations' masks, as
// its calls select them): lines of other kinds are not queued for it, and
// the places it waits for that it no longer takes are left (none counted
// lost). Until set, it takes every line.
void logd_queue_set_takes(logd_queue *queue, int reader, std::vector<vt_log::take> takes);
// Why lines did not reach a plug-in: the size check, the age check, a stop
// that found the plug-in inside a call (or could not wait for it), a reload
// that removed it.
enum class logd_loss { size, age, stop, removed };
constexpr int logd_loss_kinds = 4;
// Every line still waiting for the reader is lost for `kind` (counted when
// its plug-in takes it, or its message is not there yet), and it waits for
// nothing more (a new line waits for it only if the pusher names it).
void logd_queue_drop_reader(logd_queue *queue, int reader, logd_loss kind);
// Counts `count` of the reader's lines (that its plug-in takes) lost for
// `kind`, which its worker held and cannot hand over.
void logd_queue_note_lost(logd_queue *queue, int reader, logd_loss kind, uint64_t count);
// The same for the messages themselves: those its plug-in takes count.
void logd_queue_note_lost(logd_queue *queue, int reader, logd_loss kind, logger_msg_t *const *messages,
                          size_t count);
// Counts `count` messages the reader's plug-in took and could not deliver,
// for `reason` (its own words).
void logd_queue_note_undelivered(logd_queue *queue, int reader, uint64_t count, const char *reason);
// Counts `count` lines the reader's plug-in was handed whose fate the
// daemon cannot know (a stop that left it inside a call): apart from the
// lost ones, since the plug-in may still have delivered them.
void logd_queue_note_unknown(logd_queue *queue, int reader, uint64_t count);

// A plug-in inside one call for this long is stuck: it holds no receiver
// back, and its lines wait only as long as the size and age checks allow.
constexpr std::chrono::milliseconds logd_stuck_after{1000};
// The same in the nanoseconds of logd_call_watch::since.
constexpr int64_t logd_stuck_after_ns = std::chrono::nanoseconds(logd_stuck_after).count();
// The longest receivers wait in one go for a working plug-in's room: one
// whose pace would keep them waiting longer falls behind at once, and one
// that keeps them waiting this long falls behind then; either way it then
// holds nobody back.
constexpr std::chrono::milliseconds logd_hold_most{50};
// What a reader's worker and the queue share without the queue's lock.
struct logd_call_watch {
    // When the call its worker is in began (vt_steady, nanoseconds), or 0
    // between runs; written by the worker alone.
    std::atomic<int64_t> since{0};
};
// The reader's watch, as long as the queue lives; null for an unknown reader.
logd_call_watch *logd_queue_call_watch(logd_queue *queue, int reader);
// News the daemon logs about a plug-in: it became stuck, it works again, it
// kept receivers waiting for `waited` and holds them back no more, it keeps
// pace again, it lost `count` lines for `loss` (`limit`: the MsgQMaxSize or
// MsgQTTL that dropped them), it could not deliver `count` messages for
// `reason`, or it was handed `count` lines whose fate is unknown.
enum class logd_news { stuck, works_again, lost, undelivered, behind, keeps_pace, fate_unknown };
struct logd_plugin_report {
    std::string plugin;
    int reader = -1;
    logd_news news = logd_news::stuck;
    logd_loss loss = logd_loss::size;
    uint64_t count = 0;
    uint32_t limit = 0;
    std::chrono::milliseconds waited{0};
    std::string reason;
};
// Counts every running reader whose plug-in has been inside one call for
// longer than logd_stuck_after as stuck, then hands over the news made
// since the last call, oldest first: losses once they have settled (none
// for a second, or every ten seconds while they go on), or all of them
// with `everything` (at a stop).
std::vector<logd_plugin_report> logd_queue_watch(logd_queue *queue, bool everything = false);
// Notes that the reader's plug-in handled `messages` in `spent` of its own
// time; enough notes give its pace, and so its room in the queue. `moved`:
// its last call returned within logd_stuck_after, so a stuck plug-in that
// has caught up with its room counts as working again (one that fell
// behind keeps pace again once it has caught up, whatever `moved`).
void logd_queue_note_work(logd_queue *queue, int reader, uint64_t messages, std::chrono::nanoseconds spent,
                          bool moved);
// True at once when the queue is not full; otherwise waits up to `wait` for
// the working readers to catch up, to count as stuck (each at most until
// its current call is logd_stuck_after old) or to fall behind (at once when
// its pace would keep receivers waiting longer than logd_hold_most, else
// once this wait for its room has lasted that long), and tells whether room
// came.
bool logd_queue_wait_room(logd_queue *queue, std::chrono::milliseconds wait);

// ---- workers and the plug-in lifecycle (logd_workers.cpp)

// The worker thread of one plug-in position.
struct plugin_thread_t {
    pthread_t thread;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int running;
    int reader;
    int position;
    int initialised;
    logger_plugin_interface_t *iface;
};

// The workers, the flag that ends them, and their thread function.
extern "C" {
VT_EXPORT extern plugin_thread_t *plugin_threads;
VT_EXPORT extern volatile int plugin_threads_done;
VT_EXPORT void *plugin_thread_func(void *record);
}

// The daemon's current context and queue, as the workers see them.
extern logd_settings *logd_current;
extern logd_queue *logd_the_queue;
extern int logd_thread_count;

// Initialises the current context's plug-ins; VT_OK or the error.
core_error_code logd_start_plugins(bool first_start);
// Calls init once more for each plug-in that is not initialised (its init
// failed, or logd_uninit_plugins undid it); one without init counts as
// initialised at once (a failed reload starts the settings in force again).
void logd_init_again();
// Starts a worker per initialised plug-in position (`retry`: after
// logd_init_again); VT_OK or VT_EFAULT. A worker first hands its plug-in
// what the worker of its reader held when it was ended.
core_error_code logd_start_threads(bool retry);
// Ends the workers (waking each plug-in first) and waits for them, asking
// `keep_waiting` every tenth of a second whether to wait on. A worker ended
// this way keeps what it had taken and not yet handed to its plug-in for
// the next worker of its reader. At the final stop each worker first hands
// its plug-in everything queued for it, a plug-in counted as stuck too once
// its call returns. True when every worker ended; otherwise the stop gives
// up on the workers still running: what each held and had not handed over
// counts as lost, and each closes its plug-in's open run (a batching
// plug-in's closing call), asks its plug-in what it could not deliver and
// ends, once its current call (if any) returns. A worker that has not ended
// within `settle` is left behind: the lines it handed over whose fate its
// plug-in had not settled (the line inside its call; a batching plug-in's
// run) count as of unknown fate, its thread is detached, its row stays
// running and the stop flag stays raised, and what it may still touch (its
// plug-in, the settings in force, the queue) must stay as it is.
bool logd_stop_threads(bool final_stop, const std::function<bool()> &keep_waiting, std::chrono::milliseconds settle);
// Ends the workers and waits for them as long as they take.
void logd_stop_threads();
// The readers of the plug-ins whose workers a final stop ended (the
// plug-ins it left behind excepted): those that the daemon's last lines can
// still reach.
std::vector<int> logd_readers_of_ended_workers();
// The last lines of the final stop, handed over as any line is: starts a
// worker for each of those plug-ins that hands it everything queued for it
// (the daemon's own last lines, queued before), then the stop line
// (logd_dispatch_stopped, counted as a line of the plug-in when it takes
// one) and its uninit; waits for them as logd_stop_threads does, and gives
// up on a worker still inside a call in the same way (it is left behind,
// its lines counted). True when no worker is left behind, by this stop or
// the one before.
bool logd_say_stopped(const std::function<bool()> &keep_waiting, std::chrono::milliseconds settle);
// Whether the plug-in at `position` is handed a stop line: it has
// daemon_stopped and a configuration that takes the daemon's own
// information lines.
bool logd_plugin_gets_stop_line(int position);
// Asks every worker to stop at its next call's end (closing its run), those
// inside a long call first while the others go on, the others once those
// have stopped (one of them found inside a long call by then lets the
// stopped ones go on again and is asked first in its turn), and waits, asking
// `keep_waiting` every few milliseconds, up to `within`, until all of them
// have: true when they have (none is inside a call; end them with
// logd_stop_threads, or let them go on with logd_resume_workers); false when
// one has not, and then every worker goes on as before.
bool logd_pause_workers(std::chrono::milliseconds within, const std::function<bool()> &keep_waiting);
// Lets paused workers go on.
void logd_resume_workers();
// The row of a plug-in whose worker has been inside one call for longer
// than `limit`, or null when none has.
const plugin_thread_t *logd_plugin_in_call_longer_than(std::chrono::milliseconds limit);
// Forgets a reader whose plug-in a reload removed: what it still had to
// take, queued or held by its last worker, counts as lost.
void logd_release_reader(int reader);
// Calls each plug-in's uninit (not for a worker left behind).
void logd_uninit_plugins();
// Calls uninit of every plug-in still initialised whose worker has ended,
// and frees the worker records unless a worker was left behind (a plug-in
// whose worker was left behind is not called, and the records then stay).
void logd_stop_plugins();
// True while a worker runs: after a stop, one it left inside a plug-in's call.
bool logd_workers_left_behind();
// Frees the worker records.
void logd_free_threads();
// Hands one message to the plug-in at `position` with the configurations
// that select it; VT_OK, VT_EINVAL for a bad position, VT_ENOMEM.
core_error_code logd_dispatch_message(int position, logger_msg_t *message);
// Whether the plug-in at `position` takes a message of this source and type
// (a configuration of its selects it), without allocating.
bool logd_plugin_takes(int position, uint32_t source, uint32_t type);
// The (source mask, kind mask) pairs of the configurations of the plug-in
// at `position`; none when it has no handle_message.
std::vector<vt_log::take> logd_plugin_takes(int position);
// Tells the plug-in at `position` that the daemon started or stops.
void logd_dispatch_started(int position);
void logd_dispatch_stopped(int position);
// Reader numbers that a pushed message must reach; the list stays as it is
// until the workers are freed (a reload).
const std::vector<int> &logd_active_readers();
