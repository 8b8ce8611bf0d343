// The queue's test seam, compiled only into the copy of the daemon's library
// that the unit tests link (a test build, VT_TEST_HOOKS): what only tests
// ask of the queue, and a hook that holds a thread at the pause points
// between the two steps of the wake-up rule (logd_queue_internal.h,
// invariant 3), so that a test can show that each step must come before the
// other.
#pragma once

#include "daemons/vtlogd/logd_queue_internal.h"

// The number of queued messages.
size_t logd_queue_size(logd_queue *queue);
// The number of spare places kept for reuse.
size_t logd_queue_spares(logd_queue *queue);
// Whether the queue counts the reader's plug-in as stuck; false for an
// unknown reader.
bool logd_queue_stuck(logd_queue *queue, int reader);
// The most places a working reader (running, not stuck) has still to pass.
uint64_t logd_queue_backlog(logd_queue *queue);
// Whether the reader waits for lines now.
bool logd_queue_waiting(logd_queue *queue, int reader);
// When the queue reports a reader's losses: once none came for `settled`,
// or `every` after the first.
void logd_queue_set_loss_report_times(logd_queue *queue, std::chrono::milliseconds settled,
                                      std::chrono::milliseconds every);
// The longest receivers wait in one go for a working reader's room
// (logd_hold_most unless a test sets it).
void logd_queue_set_hold_most(logd_queue *queue, std::chrono::milliseconds most);
// Called at every pause point by the thread that reaches it; null (the
// start) for none. The hook may block that thread.
using logd_pause_hook = void (*)(logd_pause_site site);
void logd_seam_set_pause_hook(logd_pause_hook hook);
