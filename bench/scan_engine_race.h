// "scan_bench --clamav": vtscand with the engine module over libclamav
// against clamd on the same database (scan_engine_race.cpp).
#pragma once

// Runs the race with the options on the command line; the exit status.
int scan_engine_race(int argc, char **argv);
