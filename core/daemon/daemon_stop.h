// The framework's stop of a running daemon ("-k"), apart from the start so
// that each reads on its own (daemon_stop.cpp).
#pragma once

#include <vtux/daemon.h>

namespace vt {

// Stops the daemon of `record`'s PID file as "-k" does and prints what the
// framework prints for it; with DAEMON_ACTION_KILL in `flags` it is killed
// when its stop time-out passes. 0 (stopped, or nothing ran), or the
// failure as a status (VT_EUNKNOWN).
int daemon_stop(const daemon_record &record, int flags);

} // namespace vt
