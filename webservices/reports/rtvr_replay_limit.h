// Test seams of the virus-report queue. How many spooled reports a new
// queue hands in again, in all: the product keeps its own limit; tests and
// fuzz targets set a lower one, since a damaged spool may ask for the full
// replay on every run. Whether a new queue starts its sender thread: a fuzz
// target that opens and closes a queue for every input, with no send ever
// due, spends most of its time starting and ending that thread.
#pragma once

namespace vt_ws {

// For tests only: makes queues opened from now on replay at most `limit`
// reports (the product's limit again when `limit` is not positive); gives
// the limit in force before.
long set_rtvr_replay_limit(long limit);

// For tests only: queues opened from now on start no sender thread when
// `on` is false; their reports wait in the incoming list until the queue
// closes, which merges and spools them. Gives the setting in force before.
bool set_rtvr_sender_thread(bool on);

} // namespace vt_ws
