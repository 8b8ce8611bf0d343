# Fails when the watchdog program PROGRAM holds the name of a variable through
# which the test build shortens its waits: only that build may read them.
file(STRINGS "${PROGRAM}" found REGEX "VTMOND_(HEARTBEAT_TIMEOUT_MS|STATS_INTERVAL_MS|IDLE_WAIT_TURNS|FORWARD_TIMEOUT_MS)")
if(found)
  message(FATAL_ERROR "${PROGRAM} reads test variables: ${found}")
endif()
