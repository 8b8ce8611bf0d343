// How many spooled reports a new virus-report queue hands in again, in all.
// The product keeps its own limit; tests and fuzz targets set a lower one,
// since a damaged spool may ask for the full replay on every run.
#pragma once

namespace vt_ws {

// For tests only: makes queues opened from now on replay at most `limit`
// reports (the product's limit again when `limit` is not positive); gives
// the limit in force before.
long set_rtvr_replay_limit(long limit);

} // namespace vt_ws
