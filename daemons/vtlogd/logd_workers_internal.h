// What a worker thread (logd_worker.cpp) and the lifecycle that starts,
// pauses and stops the workers (logd_workers.cpp) share. Who writes what,
// and under which lock, is told at the head of logd_workers.cpp.
#pragma once

#include "daemons/vtlogd/logd.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace logd_rows {

struct control;

// The stop flag is raised (plugin_threads_done); at the final stop the
// workers drain their readers first, and at its last lines they then hand
// their plug-ins the stop line; a reload asks the worker of `ctl` to pause.
bool stopping();
bool draining();
bool saying_stopped();
bool pausing(const control &ctl);

// A worker's call state, which a stop that gives up on the worker trades
// for kAbandoned in one exchange: the worker is then either inside a call
// (kCalling, with kLineInCall when the call hands its plug-in a line it
// takes, and the number of messages it holds after that one, of those its
// plug-in takes, from kHeldShift up: the stop counts all of those as lost)
// or between calls (kIdle: it notices when it next begins one, and counts
// what it holds). Either way the state carries, from kRunShift up, the lines
// a batching plug-in was handed in its open run, whose fate only the run's
// closing call settles.
constexpr uint64_t kIdle = 0;
constexpr uint64_t kCalling = 1;
constexpr uint64_t kAbandoned = 2;
constexpr uint64_t kModeBits = 3;
constexpr uint64_t kLineInCall = 4;
constexpr int kHeldShift = 3;
constexpr uint64_t kHeldMask = 0xFF; // holds kGatherLines
constexpr int kRunShift = 11;

struct control {
    std::atomic<uint64_t> call{kIdle};
    // A reload asks the worker to stop at its next call's end.
    std::atomic<bool> pause_asked{false};
    // Its worker made its plug-in's uninit, at the stop's last lines.
    std::atomic<bool> uninitialised{false};
    bool parked = false; // under the row's mutex
    bool ended = false;  // under the row's mutex
    // Main thread only: the thread was detached (a stop left it behind),
    // and what the stop could not know the fate of when it gave up on it.
    bool detached = false;
    uint64_t in_doubt = 0;
};

// The control of a row of plugin_threads.
control &control_of(const plugin_thread_t *row);
// The loaded plug-in at `position` of the settings in force, or null.
logd_plugin *plugin_at(int position);
// Keeps what an ending worker of `reader` held, for the next worker of it.
void carry(int reader, logger_msg_t *const *messages, size_t count);
// What the last worker of `reader` left (then no longer kept).
std::vector<logger_msg_t *> take_carried(int reader);

} // namespace logd_rows
