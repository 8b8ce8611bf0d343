// The agent's debug assertion.
#pragma once

// When `condition` is false, reports the expression and where it failed on
// standard error and returns; the caller then refuses what it was doing. It
// never raises a signal: the agent runs as a daemon.
void DebugAssert(bool condition, const char *expression, const char *file, int line);
