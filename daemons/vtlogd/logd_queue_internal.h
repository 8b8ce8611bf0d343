// The insides of the message queue, shared by its four parts:
//   logd_queue.cpp       places and cursors: reserving, filling, taking, and
//                        the wake-up of readers that wait for lines;
//   logd_queue_pace.cpp  pacing and the stuck policy: how much a working
//                        plug-in may have waiting, when receivers wait for it,
//                        when a plug-in counts as stuck or as fallen behind;
//   logd_queue_trim.cpp  trimming by size and age, and every line lost for
//                        whatever reason, counted per plug-in and reported;
//   logd_queue_home.cpp  homing of messages: places and messages go back to
//                        the thread that made them.
//
// Invariants the parts keep together:
//
// 1. One mutex (`logd_queue::mutex`) covers the list, the counts, the
//    cursors, the readers and the homes. It is never held across a
//    plug-in's call or a wait for a peer.
//
// 2. A place's message is null until its receiver fills it. Only that
//    receiver touches the message of an unfilled place, and it does so
//    without the lock: it stores the message (release), then counts the
//    fill. Everyone else looks at a place's message under the lock and
//    passes no unfilled place: readers stop at it, the size and age checks
//    stop at it, and only a filled place is taken, dropped or reused. A
//    place given up is unlinked under the lock.
//
// 3. The wake-up rule (publish, then check again). A fill stores its
//    message, then adds one to `filled`, then reads `next_wake` (the lowest
//    fill count a waiting reader waits for). A reader that finds nothing
//    ready reads `filled` before it looks at its cursor, publishes the count
//    it waits for in `next_wake`, then reads `filled` again. Every one of
//    these is sequentially consistent, so of a fill and a reader one sees
//    the other: either the fill reads the published count and wakes the
//    reader (logd_queue_wake), or the reader's second read finds the fill
//    counted and it wakes itself. A fill counted before its message is
//    stored, or a count read before the fill is counted, loses wake-ups (the
//    queue tests hold each party between its two steps to show it).
//
// 4. Each reader's cursor is the next place it has to pass, or null at the
//    end; an entry lists the readers that have still to take it (of those
//    it was queued for, the ones whose plug-ins take its kind), and the
//    last of them takes the message itself (lent to it until it gives it
//    back), the others a copy.
//
// 5. A reader's backlog is the number of entries that list it: every
//    reader is added to an entry's list once, when the place is reserved,
//    and each removal from a list (taken, left, dropped, given up) counts
//    down the backlog of the reader removed.
#pragma once

#include "daemons/vtlogd/logd.h"

#include "core/base/test_hooks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct queue_home;

// Where the test seam may hold a thread between the two steps of the
// wake-up rule (invariant 3): a fill after storing its message, a fill after
// counting itself, a reader after its look found nothing ready.
enum class logd_pause_site { fill_stored, fill_counted, reader_looked };

struct queue_entry {
    int64_t queued_at = 0; // steady clock, nanoseconds
    uint64_t number = 0;   // order of reservation, counting from 1
    logd_line_kind kind;   // its message's source and kind, known before it is there
    // Null: a place whose message is still being prepared (invariant 2).
    std::atomic<logger_msg_t *> message{nullptr};
    std::vector<int> waiting;   // reader numbers that still have to take it
    queue_home *home = nullptr; // the thread that reserved it, which frees its message
    queue_entry *prev = nullptr;
    queue_entry *next = nullptr;
};

// A thread that queues messages. Entries whose message every reader is done
// with come back to it (chained by `next`), and it frees that message when it
// reserves its next place, so that allocating and freeing stay on one thread.
struct queue_home {
    queue_entry *spent = nullptr;
    size_t reserved = 0; // places it reserved since the last pass of logd_queue_free_idle
};

// Lines a reader lost and has not had reported yet.
struct reader_losses {
    uint64_t by_queue[logd_loss_kinds] = {};
    // The MsgQMaxSize and MsgQTTL that dropped the lines counted for size
    // and age (a reload may change them: lines dropped under another are
    // reported first).
    uint32_t size_limit = 0;
    uint32_t age_limit = 0;
    uint64_t unknown = 0; // handed over, fate unknown
    // Messages its plug-in took and could not deliver, by the plug-in's reason.
    std::vector<std::pair<std::string, uint64_t>> undelivered;
    int64_t first_at = 0; // when the oldest of them was lost (0: none pending)
    int64_t last_at = 0;  // when the newest was
};

struct queue_reader {
    std::string name;
    queue_entry *cursor = nullptr; // null: at the end
    // Entries whose message this reader took for good, in the order taken,
    // until it gives the messages back (chained by `next`).
    queue_entry *lent = nullptr;
    queue_entry *lent_tail = nullptr;
    std::condition_variable cond;
    uint64_t wake_at = 0; // while it waits on `cond`: the fill count that wakes it (0: not waiting)
    bool pacing = false;  // a worker takes for it: its backlog can make the queue full
    bool stuck = false;   // its plug-in is stuck
    bool behind = false;  // it kept receivers waiting logd_hold_most, or would have: it holds them back no more
    uint64_t backlog = 0; // entries that list it (invariant 5)
    // When receivers began to wait for its room in one go (0: they do not).
    int64_t held_since = 0;
    logd_call_watch watch;
    // The plug-in's measured pace: messages per second of its own time
    // (0: not measured yet), and the work noted since the last measure.
    uint64_t per_second = 0;
    uint64_t noted_messages = 0;
    int64_t noted_ns = 0;
    // What its plug-in takes (logd_queue_set_takes); unknown: everything.
    bool takes_known = false;
    std::vector<vt_log::take> takes;
    reader_losses losses;
};

struct logd_queue {
    std::mutex mutex;
    queue_entry *head = nullptr;
    queue_entry *tail = nullptr;
    size_t count = 0;
    uint32_t maximum = 0;
    uint32_t cycle = 0;
    int64_t last_size_check = 0; // steady clock, nanoseconds
    uint64_t last_number = 0;    // of the newest place
    std::vector<std::unique_ptr<queue_reader>> readers;
    std::vector<std::unique_ptr<queue_home>> homes;
    uint64_t serial = 0;          // tells this queue from one made later at the same address
    queue_entry *spare = nullptr; // entries without a message, for reuse (chained by `next`)
    size_t spare_count = 0;
    size_t peak_count = 0; // the most places held since the last pass of logd_queue_free_idle
    // Set by a stop or a reload: no reader waits until it is cleared.
    bool interrupted = false;
    // Set under `mutex` when it changes; read without it by receivers that
    // find room (a line of its own, which every receive reads).
    alignas(64) std::atomic<bool> full{false};
    // Messages put in their places (and places given up) so far, counted
    // without the lock, and the lowest count a waiting reader waits for
    // (set under `mutex`; none: UINT64_MAX). Each on a line of its own.
    alignas(64) std::atomic<uint64_t> filled{0};
    alignas(64) std::atomic<uint64_t> next_wake{UINT64_MAX};
    std::condition_variable room;            // signalled when `full` is cleared
    std::vector<logd_plugin_report> reports; // not yet handed to the daemon
    // When a reader's losses are reported (logd_queue_trim.cpp): once none
    // came for `loss_settled_ns`, or `loss_every_ns` after the first.
    int64_t loss_settled_ns = 1'000'000'000;
    int64_t loss_every_ns = 10'000'000'000;
    // The longest receivers wait in one go for a working reader's room
    // (logd_hold_most; tests of the pace's mechanics lengthen it).
    int64_t hold_most_ns = std::chrono::nanoseconds(logd_hold_most).count();
};

// ---- shared between the parts (each with the queue's lock held)

// The reader of that number; null for an unknown one.
queue_reader *reader_at(logd_queue *q, int reader);
// A reader whose backlog holds receivers back: its worker runs and its
// plug-in is neither stuck nor fallen behind.
bool working(const queue_reader &r);
// Whether the reader's plug-in takes lines of that kind (every line while
// its takes are not set).
bool takes_kind(const queue_reader &r, logd_line_kind kind);
// Takes the reader off the entry's list (it is on it), counting down its
// backlog.
void unwait(logd_queue *q, queue_entry *e, std::vector<int>::iterator reader);
// Sets or clears `full` from the working readers' backlogs.
void update_full(logd_queue *q);
// True when the entry is there and its message is ready to be taken.
bool ready(const queue_entry *e);
// Takes an entry out of the list; a reader whose cursor is on it moves on.
void unlink_entry(logd_queue *q, queue_entry *e);
// Keeps an entry whose message is gone or elsewhere for reuse.
void keep_spare(logd_queue *q, queue_entry *e);
// The calling thread's home in the queue, made on its first reservation.
queue_home *caller_home(logd_queue *q);
// An entry for a new place: one that came home (its message is freed once
// the lock is let go), a spare one, or a new one.
queue_entry *fresh_entry(logd_queue *q, queue_home *home);
// Frees a list of entries chained by `next` with their messages.
void free_with_messages(queue_entry *e);
// Counts `count` lines lost by the reader for a reason of the queue's, at
// `now` (steady nanoseconds); `limit` is the maximum or age that dropped
// them (size and age only).
void count_loss(logd_queue *q, int reader, logd_loss kind, uint64_t count, int64_t now, uint32_t limit = 0);
// A report of `news` about the reader numbered `reader`.
logd_plugin_report news_about(const queue_reader &r, int reader, logd_news news);
// Moves the reader's pending losses into the reports (`all`: whatever their
// age; else only once they are settled, see logd_queue_watch).
void report_losses(logd_queue *q, int reader, int64_t now, bool all);

// A pause point between the two steps of the wake-up rule: a test build
// may hold the thread that reaches it there (tests/logd_queue_seam.h); the
// shipped daemon goes on at once.
inline void logd_pause_point(logd_pause_site site)
{
    vt::hook::logger_queue_paused(static_cast<int>(site));
}
