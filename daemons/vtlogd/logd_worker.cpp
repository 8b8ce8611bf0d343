// One worker thread: it takes runs of messages from its reader of the queue
// and hands them to its plug-in, telling the queue when the call it is in
// began (logd_queue_pace.cpp), asking the plug-in after each call what it
// could not deliver, stopping between two calls when a reload pauses it,
// making the stop's last calls (the stop line, uninit) when the stop asks
// for them, and trading its call state with a stop that gives up on it
// (logd_workers_internal.h). A worker given up on makes no further call but
// the one that closes its plug-in's open run: the lines the plug-in was
// handed in it are then written, or counted by the plug-in, instead of
// lost with the process.
#include "daemons/vtlogd/logd_workers_internal.h"

#include "core/base/steady_clock.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

using namespace logd_rows;

namespace {

// After a run of messages a worker gathers the next run: it sleeps until
// kGatherWake lines have come or kGatherWait has passed, and takes them
// kGatherLines at a time under the queue's lock. A line waits at most
// kGatherWait to go out; under load the worker is woken about that often
// rather than every few dozen lines, since each wake-up puts it on a
// processor that a sender or a receiver was using.
constexpr unsigned kGatherLines = 64;
constexpr unsigned kGatherWake = 1024;
constexpr std::chrono::microseconds kGatherWait{2000};
// A run ends after this long even while lines keep coming: what a plug-in
// keeps for the end of its run (a transaction, a buffered write) is then
// stored under sustained load too, and the run's time gives its pace.
constexpr std::chrono::milliseconds kLongestRun{100};
constexpr int64_t kLongestRunNs = std::chrono::nanoseconds(kLongestRun).count();

// One worker's life: it takes messages, hands them to its plug-in in runs,
// and asks the plug-in after each call what it could not deliver.
class worker {
public:
    explicit worker(plugin_thread_t *row)
        : row_(row), ctl_(control_of(row)), queue_(logd_the_queue),
          watch_(logd_queue_call_watch(queue_, row->reader)), plugin_(plugin_at(row->position))
    {
    }

    void live()
    {
        // From now on this plug-in's backlog holds senders back while it
        // works; no longer once the worker has ended.
        logd_queue_pace(queue_, row_->reader, true);
        adopt_carried();
        for (;;) {
            if (abandoned_ || (stopping() && !draining()))
                break;
            if (pausing(ctl_)) {
                park();
                continue;
            }
            if (count_ == 0 && !fetch()) {
                if (drained_ || failed_)
                    break;
                ask_undelivered();
                continue;
            }
            run();
            if (failed_)
                break;
        }
        if (drained_ && !abandoned_ && saying_stopped())
            say_stopped();
        if (failed_) {
            // The plug-in receives nothing more until its threads are started
            // again.
            usleep(50000);
        }
        finish();
    }

private:
    // What the previous worker of this reader held when it was ended comes
    // first: it is older than anything still queued.
    void adopt_carried()
    {
        for (logger_msg_t *m : take_carried(row_->reader))
            taken_[count_++] = m;
        count_takes();
    }

    // Takes messages into the empty hand; false when none came (then
    // `drained_` at the final stop once everything went to the plug-in, or
    // `failed_` when the queue failed).
    bool fetch()
    {
        next_ = 0;
        if (stopping()) {
            rc_ = logd_queue_take(queue_, row_->reader, taken_, kGatherLines, &count_);
            drained_ = count_ == 0;
        } else if (after_run_) {
            after_run_ = false;
            logd_queue_gather(queue_, row_->reader, kGatherWake, kGatherWait);
            rc_ = logd_queue_take(queue_, row_->reader, taken_, kGatherLines, &count_);
        } else {
            rc_ = logd_queue_pop(queue_, row_->reader, &taken_[0], 100000);
            count_ = rc_ == VT_OK ? 1 : 0;
        }
        failed_ = count_ == 0 && rc_ != VT_OK && rc_ != VT_ETIMEOUT;
        count_takes();
        return count_ > 0;
    }

    // Counts, for each message in hand, how many from it on its plug-in
    // takes: what the worker holds counts as lost only for those.
    void count_takes()
    {
        takes_from_[count_] = 0;
        for (size_t i = count_; i-- > 0;)
            takes_from_[i] = takes_from_[i + 1] +
                             (logd_plugin_takes(row_->position, taken_[i]->source_id, taken_[i]->type) ? 1 : 0);
    }

    // Calls the plug-in through `call` unless the stop has given up on the
    // worker; `line` tells whether the call hands the plug-in a line it
    // takes, `left` are the messages its plug-in takes that the worker then
    // still holds, not counting the one handed over, and `closing` that the
    // call closes a run. False (and the worker is done) when the stop gave
    // up, before or during the call.
    template <class Call>
    bool guarded(bool line, size_t left, bool closing, Call &&call)
    {
        const uint64_t calling =
            kCalling | (line ? kLineInCall : 0) | (uint64_t{left} << kHeldShift) | (run_handed_ << kRunShift);
        uint64_t state = ctl_.call.load(std::memory_order_acquire);
        do {
            if ((state & kModeBits) == kAbandoned) {
                // Between calls: what it holds is lost, which it counts itself.
                logd_queue_note_lost(queue_, row_->reader, logd_loss::stop, takes_from_[next_]);
                settle();
                return false;
            }
        } while (!ctl_.call.compare_exchange_weak(state, calling, std::memory_order_acq_rel));
        call();
        if (closing) {
            run_open_ = false;
            run_handed_ = 0;
        } else if (line && run_open_) {
            run_handed_++;
        }
        state = calling;
        if (!ctl_.call.compare_exchange_strong(state, kIdle | (run_handed_ << kRunShift), std::memory_order_acq_rel)) {
            // Inside the call: the stop counted what it holds after it.
            settle();
            return false;
        }
        return true;
    }

    // The stop gave up on the worker: the plug-in's open run is closed, so
    // that what it was handed in the run goes out (or is counted by the
    // plug-in itself), and asked what it could not deliver; the worker then
    // ends. The stop waits a while for this before it counts those lines as
    // of unknown fate.
    void settle()
    {
        abandoned_ = true;
        if (run_open_ && plugin_ != nullptr && plugin_->batch != nullptr) {
            plugin_->batch(0);
            run_open_ = false;
        }
        ask_undelivered();
    }

    // The stop's last calls, once everything queued went to the plug-in:
    // the stop line, guarded as a line like any other (a plug-in whose file
    // hangs is given up on and left behind, the line of unknown fate), and
    // the plug-in's uninit, so that neither is ever made where nothing
    // bounds it.
    void say_stopped()
    {
        const bool line = logd_plugin_gets_stop_line(row_->position);
        if (!guarded(line, 0, false, [&] { logd_dispatch_stopped(row_->position); }))
            return;
        ask_undelivered();
        logger_plugin_interface_t *iface = row_->iface;
        if (iface->uninit != nullptr && guarded(false, 0, false, [&] { iface->uninit(); }))
            ctl_.uninitialised.store(true, std::memory_order_release);
    }

    // The plug-in's count of what it took and could not deliver, reported
    // like the daemon's own losses.
    void ask_undelivered()
    {
        if (plugin_ == nullptr || plugin_->undelivered == nullptr)
            return;
        char reason[256] = {};
        uint64_t count = plugin_->undelivered(reason, sizeof reason);
        if (count == 0)
            return;
        reason[sizeof reason - 1] = '\0';
        logd_queue_note_undelivered(queue_, row_->reader, count, reason[0] != '\0' ? reason : "(no reason given)");
    }

    // Hands what is in hand to the plug-in, and more while the run is young,
    // between its batch calls; the run ends early, with the rest in hand,
    // when a reload pauses the workers.
    void run()
    {
        // Everything queued by now goes to the plug-in in one run; the
        // queue's lock is taken once per handful of messages. The watch holds
        // when the plug-in's current call began: one reading of the cheap
        // clock a call (at hundreds of thousands of lines a second the
        // precise one cost a quarter of the worker's time), whose few
        // milliseconds are nothing beside the stuck limit; the run's length,
        // which gives the plug-in's pace, is read off the precise clock.
        const int64_t started = vt_steady::now_ns();
        int64_t mark = vt_steady::coarse_ns();
        const int64_t run_began = mark;
        watch_->since.store(mark, std::memory_order_relaxed);
        // Whether the plug-in's last call of the run returned in time; a line
        // that no configuration of its takes is no call.
        bool moved = false;
        auto returned = [&](bool called) {
            int64_t now = vt_steady::coarse_ns();
            if (called)
                moved = now - mark < logd_stuck_after_ns;
            mark = now;
            watch_->since.store(now, std::memory_order_relaxed);
        };
        logger_plugin_batch_t batch = plugin_ != nullptr ? plugin_->batch : nullptr;
        uint64_t handled = 0;
        bool ok = batch == nullptr || guarded(false, takes_from_[0], false, [&] {
                      run_open_ = true;
                      batch(1);
                  });
        if (ok && batch != nullptr) {
            returned(true);
            ask_undelivered();
        }
        while (ok) {
            for (; next_ < count_ && !pausing(ctl_); next_++) {
                bool called = false;
                logger_msg_t *m = taken_[next_];
                ok = guarded(takes_from_[next_] > takes_from_[next_ + 1], takes_from_[next_ + 1], false,
                             [&] { called = logd_dispatch_message(row_->position, m) == VT_OK; });
                if (!ok)
                    break;
                returned(called);
                ask_undelivered();
            }
            if (!ok)
                break;
            // What went to the plug-in goes back to the queue; the rest
            // (a pause) stays in hand.
            logd_queue_give_back(queue_, row_->reader, taken_, next_);
            std::copy(taken_ + next_, taken_ + count_, taken_);
            handled += next_;
            count_ -= next_;
            next_ = 0;
            count_takes();
            if (count_ > 0 || rc_ != VT_OK || (stopping() && !draining()) || pausing(ctl_) ||
                mark - run_began >= kLongestRunNs)
                break;
            rc_ = logd_queue_take(queue_, row_->reader, taken_, kGatherLines, &count_);
            count_takes();
            if (count_ == 0)
                break;
        }
        if (ok && batch != nullptr && guarded(false, takes_from_[0], true, [&] { batch(0); })) {
            returned(true);
            ask_undelivered();
        }
        watch_->since.store(0, std::memory_order_relaxed);
        if (handled > 0)
            logd_queue_note_work(queue_, row_->reader, handled, std::chrono::nanoseconds(vt_steady::now_ns() - started),
                                 moved);
        failed_ = rc_ != VT_OK && rc_ != VT_ETIMEOUT;
        after_run_ = true;
    }

    // Waits, paused between two calls, until the reload lets the worker go
    // on or ends it. Meanwhile it takes nothing, for the reload's sake and
    // not by its plug-in's pace: it holds no receiver back.
    void park()
    {
        logd_queue_pace(queue_, row_->reader, false);
        pthread_mutex_lock(&row_->mutex);
        ctl_.parked = true;
        pthread_cond_broadcast(&row_->cond);
        while (pausing(ctl_) && !stopping())
            pthread_cond_wait(&row_->cond, &row_->mutex);
        ctl_.parked = false;
        pthread_mutex_unlock(&row_->mutex);
        logd_queue_pace(queue_, row_->reader, true);
    }

    // The worker's end: what it holds goes to the next worker of its reader,
    // or, when the stop gave up on it, back to the queue (counted as lost
    // already); its plug-in is asked once more what it could not deliver.
    // Its end is told last: a stop that left it behind has detached its
    // thread, and may release what it used as soon as it has ended.
    void finish()
    {
        if (abandoned_) {
            logd_queue_give_back(queue_, row_->reader, taken_, count_);
            count_ = 0;
        } else {
            if (count_ > 0)
                carry(row_->reader, taken_, count_);
            count_ = 0;
            ask_undelivered();
        }
        logd_queue_pace(queue_, row_->reader, false);
        pthread_mutex_lock(&row_->mutex);
        ctl_.ended = true;
        pthread_cond_broadcast(&row_->cond);
        pthread_mutex_unlock(&row_->mutex);
    }

    plugin_thread_t *row_;
    control &ctl_;
    logd_queue *queue_;
    logd_call_watch *watch_;
    logd_plugin *plugin_;
    logger_msg_t *taken_[kGatherLines] = {};
    size_t count_ = 0; // messages in hand: taken_[0, count_)
    // For each message in hand, how many from it on its plug-in takes.
    size_t takes_from_[kGatherLines + 1] = {};
    size_t next_ = 0;  // the next of them to hand over
    // A batching plug-in's run is open (its opening call was made and its
    // closing call has not returned), and the lines it was handed in it.
    bool run_open_ = false;
    uint64_t run_handed_ = 0;
    core_error_code rc_ = VT_OK;
    bool after_run_ = false;
    bool failed_ = false;    // the queue failed: the worker ends
    bool drained_ = false;   // the final stop: everything queued went to the plug-in
    bool abandoned_ = false; // the stop gave up on it
};

} // namespace

void *plugin_thread_func(void *record)
{
    auto *row = static_cast<plugin_thread_t *>(record);
    pthread_mutex_lock(&row->mutex);
    row->running = 1;
    pthread_cond_broadcast(&row->cond);
    pthread_mutex_unlock(&row->mutex);
    worker(row).live();
    return nullptr;
}
