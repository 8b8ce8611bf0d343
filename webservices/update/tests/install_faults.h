// The faults of the update tests' build (a test build of the installation's
// file operations, install_ops.cpp): the n-th following operation fails, or
// the process ends in its place, as a crash would.
#pragma once

namespace vt_update {

// Arms the fault: the n-th following operation fails with EIO (n > 0); 0
// disarms it.
void fault_arm(int n);
// True once the armed operation has failed.
bool fault_fired();
// Arms the end of the process (_exit with kFaultExitStatus) in place of the
// n-th following operation (n > 0); 0 disarms it.
void fault_arm_exit(int n);
constexpr int kFaultExitStatus = 86;

} // namespace vt_update
