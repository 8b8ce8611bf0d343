// File operations of an installation, with a seam through which tests make
// the n-th operation fail. Unarmed (always, outside tests) each call is the
// plain system call behind one relaxed atomic load.
#pragma once

namespace vt_update {

// Arms the seam: the n-th following operation fails with EIO (n > 0);
// 0 disarms it.
void fault_arm(int n);
// True once the armed operation has failed.
bool fault_fired();
// Arms the seam to end the process (_exit with kFaultExitStatus) in place of
// the n-th following operation, as a crash would (n > 0); 0 disarms it.
void fault_arm_exit(int n);
constexpr int kFaultExitStatus = 86;

int op_unlink(const char *path);
int op_rename(const char *from, const char *to);
int op_link(const char *from, const char *to);
int op_copy(const char *from, const char *to);      // content and mode
int op_copy_mode(const char *from, const char *to); // mode only
int op_sync(const char *path);                      // content made durable

} // namespace vt_update
