// "scan_bench --bombs": the engine module over libclamav in vtscand against
// clamscan on the zip bombs of the engine's tests (scan_bombs.cpp).
#pragma once

// Runs the comparison with the options on the command line; the exit status.
int scan_bombs(int argc, char **argv);
